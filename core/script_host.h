// The script of a device list: compiled from the [CODE] section, its main
// block run at load, its event procedures called from the polling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/variant.h"

class TDeviceList;
struct TChannel;

class TScriptHost {
 public:
  explicit TScriptHost(TDeviceList* List);
  ~TScriptHost();
  TScriptHost(const TScriptHost&) = delete;
  TScriptHost& operator=(const TScriptHost&) = delete;

  // The script text, the language named by the [CODE] line ("PascalScript"
  // when none) and the description-file line number of the [CODE] line.
  void SetText(const std::vector<std::string>& Lines, const std::string& Language, int32_t CodeLine,
               const std::string& FileName);
  // Registers the names, compiles, finds the event procedures and runs the
  // main block, logging the two success lines. Raises Exception with the
  // message the parser puts behind "script error: ".
  void Start();

  // True when the script has a procedure or function of that name.
  bool HasProc(const std::string& Name) const;
  // Calls a procedure with positional arguments; any failure is logged at
  // LOG_ERR with its message alone.
  void CallProc(const std::string& Name, const std::vector<Variant>& Args);

  // The two events (nothing when the script lacks the procedure).
  void OnChannelChange(TChannel* Channel);
  void OnTimeChange(double Delta);

  const std::vector<std::string>& Lines() const { return FLines; }
  const std::string& Language() const { return FLanguage; }

 private:
  TDeviceList* FList;  // borrowed: the list owns the script
  std::vector<std::string> FLines;
  std::string FLanguage;
  int32_t FCodeLine = 0;
  std::string FFileName;
};
