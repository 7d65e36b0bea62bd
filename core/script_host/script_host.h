// The script of a device list: compiled from the [CODE] section, its main
// block run at load in the main thread, its event procedures and timers
// called from the polling thread afterwards. The standard library is the
// parent of every script; the host adds the names of the list (devices,
// channels, state and type constants, a few functions).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/variant.h"
#include "platform/script/script.h"

class IPollingThread;
struct TChannel;

class TScriptHost {
 public:
  // RegisterNames adds the names of the device list the script serves to a
  // new script before it compiles. Thread: where the list keeps its polling
  // thread (borrowed); read at every call, since the thread comes after the
  // load.
  TScriptHost(std::function<void(TScript&)> RegisterNames, IPollingThread* const* Thread);
  ~TScriptHost();
  TScriptHost(const TScriptHost&) = delete;
  TScriptHost& operator=(const TScriptHost&) = delete;

  // The script text, the language named by the [CODE] line ("PascalScript"
  // when none), the line number of the [CODE] line and the file holding it.
  void SetText(const std::vector<std::string>& Lines, const std::string& Language, int32_t CodeLine,
               const std::string& FileName);
  // Registers the names, compiles, finds the event procedures and runs the
  // main block, logging the two success lines. Raises Exception with the
  // message the parser puts behind "script error: ".
  void Start();

  // The script's procedure or function of that name (any letter case), or
  // nullptr when the script has none.
  const TScriptProc* FindScriptProc(const std::string& Name) const;
  // Calls a procedure with positional arguments (nothing for nullptr); any
  // failure is logged at LOG_ERR with its message alone.
  void CallScriptProc(const TScriptProc* Proc, const std::vector<Variant>& Args);

  bool HasProc(const std::string& Name) const { return FindScriptProc(Name) != nullptr; }
  void CallProc(const std::string& Name, const std::vector<Variant>& Args) {
    CallScriptProc(FindScriptProc(Name), Args);
  }

  // The two events (nothing when the script lacks the procedure).
  void OnChannelChange(TChannel* Channel);
  void OnTimeChange(double Delta);

  const std::vector<std::string>& Lines() const { return FLines; }
  const std::string& Language() const { return FLanguage; }

 private:
  std::function<void(TScript&)> FRegisterNames;
  IPollingThread* const* FThread;  // borrowed
  std::unique_ptr<TScript> FScript;
  std::vector<std::string> FLines;
  std::string FLanguage;
  int32_t FCodeLine = 0;
  std::string FFileName;
  const TScriptProc* FOnTimeChange = nullptr;
  const TScriptProc* FOnChannelChange = nullptr;
  std::atomic<bool> FMainTimeUp{false};  // the main block ran out of its time
};

// The longest a script's main block may run.
constexpr int32_t kMainBlockLimitMs = 30000;

// While the configuration loads, a script's main block runs in the loading
// thread: it ends with "Script terminated" once Flag is set (borrowed;
// nullptr: never), and every WarnMs (10000 unless set) that it still runs a
// warning names its file. Once it has run LimitMs (kMainBlockLimitMs unless
// set) it is stopped, and the load fails with "script main block stopped
// after <time>" at the place it was stopped.
void SetMainBlockTerminateFlag(const std::atomic<bool>* Flag);
void SetMainBlockWarnInterval(int32_t WarnMs);
void SetMainBlockTimeLimit(int32_t LimitMs);
// "30 s" for 30000, "1500 ms" for 1500.
std::string MainBlockLimitText(int32_t LimitMs);
