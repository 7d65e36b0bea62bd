/*
 * Compiles a device list's script and runs its main block under a time limit, then serves event
 * calls. Start hands the script two flags to stop on: the load's own, and FMainTimeUp, which a
 * watch thread sets when the limit passes. Afterwards the time flag is taken away, and
 * CallScriptProc gives the script the polling thread's flag in place of the load's. The limits and
 * the load's flag are process-wide settings that Start reads, so they have to be set before it.
 */
#include "core/script_host/script_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/device/data_source.h"
#include "core/support/logger.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/script/stdlib.h"

namespace {

// A part of the error position that is no number counts 0.
int32_t PosPart(const std::string& Text) { return StrToIntDef(Trim(Text), 0); }

std::atomic<const std::atomic<bool>*> gMainBlockStop{nullptr};
std::atomic<int32_t> gMainBlockWarnMs{10000};
std::atomic<int32_t> gMainBlockLimitMs{kMainBlockLimitMs};

// While a main block runs, a warning naming its file every interval: a block
// that never ends would otherwise hold up the load without a word. At the
// limit it sets TimeUp, which stops the block.
class TMainBlockWatch {
 public:
  TMainBlockWatch(const std::string& FileName, int32_t IntervalMs, int32_t LimitMs, std::atomic<bool>& TimeUp)
      : FFileName(FileName), FInterval(IntervalMs), FLimit(LimitMs), FTimeUp(TimeUp), FThread([this] { Run(); }) {}
  // FDone is set under the lock so that Run can't miss the wake-up between testing it and going to
  // sleep. The join ends every use of TimeUp and of the fields before they go.
  ~TMainBlockWatch() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FDone = true;
    }
    FWake.notify_all();
    FThread.join();
  }
  TMainBlockWatch(const TMainBlockWatch&) = delete;
  TMainBlockWatch& operator=(const TMainBlockWatch&) = delete;

 private:
  void Run() {
    using std::chrono::milliseconds;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + milliseconds(FLimit);
    std::unique_lock<std::mutex> lock(FLock);
    for (int64_t n = 1;; ++n) {
      // Deadlines count from the start, so they don't drift. With 10000 and 30000 ms, warnings
      // come at 10 s and 20 s; at 30 s the limit is tested first and ends the loop without a
      // third.
      const auto warn = start + milliseconds(n * FInterval);
      if (FWake.wait_until(lock, std::min(warn, limit), [this] { return FDone; })) return;
      if (std::chrono::steady_clock::now() >= limit) {
        FTimeUp = true;
        return;
      }
      Log(LOG_WARNING, StrFmt("the main block of the script in '%s' is still running (%lld s)", FFileName.c_str(),
                              static_cast<long long>(n * FInterval / 1000)));
    }
  }

  std::string FFileName;
  int64_t FInterval;
  int64_t FLimit;
  std::atomic<bool>& FTimeUp;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FDone = false;
  std::thread FThread;  // last: starts once the fields above exist
};

}  // namespace

void SetMainBlockTerminateFlag(const std::atomic<bool>* Flag) { gMainBlockStop = Flag; }

// At least 1 ms: with 0 each deadline would be the start itself, and the watch would warn without
// pausing until the limit.
void SetMainBlockWarnInterval(int32_t Ms) { gMainBlockWarnMs = Ms > 0 ? Ms : 1; }

void SetMainBlockTimeLimit(int32_t Ms) { gMainBlockLimitMs = Ms > 0 ? Ms : 1; }

std::string MainBlockLimitText(int32_t Ms) { return Ms % 1000 == 0 ? StrFmt("%d s", Ms / 1000) : StrFmt("%d ms", Ms); }

TScriptHost::TScriptHost(std::function<void(TScript&)> RegisterNames, IPollingThread* const* Thread)
    : FRegisterNames(std::move(RegisterNames)), FThread(Thread) {}

TScriptHost::~TScriptHost() = default;

void TScriptHost::SetText(const std::vector<std::string>& Lines, const std::string& Language, int32_t CodeLine,
                          const std::string& FileName) {
  FLines = Lines;
  FLanguage = Language;
  FCodeLine = CodeLine;
  FFileName = FileName;
}

void TScriptHost::Start() {
  FOnTimeChange = FOnChannelChange = nullptr;
  FScript = std::make_unique<TScript>(&ScriptStdLib());
  uint32_t tick = GetTickCount();
  if (FRegisterNames) FRegisterNames(*FScript);
  FScript->SetLines(FLines);
  FScript->SetLanguage(FLanguage);
  if (!FScript->Compile()) {
    const std::string& pos = FScript->ErrorPos();
    const size_t colon = pos.find(':');
    int32_t line = PosPart(pos.substr(0, colon));
    const int32_t col = colon == std::string::npos ? 0 : PosPart(pos.substr(colon + 1));
    std::string unit = FScript->ErrorUnit();
    if (unit.empty()) {
      line += FCodeLine;
      unit = FFileName;
    }
    const std::string msg = StrFmt("%s(%d:%d) Error: %s", unit.c_str(), line, col, FScript->ErrorMsg().c_str());
    FScript.reset();
    throw Exception(msg);
  }
  Log(LOG_INFO, StrFmt("script compiled successfully (%u ms)", TickDelta(tick, GetTickCount())));
  FOnTimeChange = FindScriptProc("ONTIMECHANGE");
  FOnChannelChange = FindScriptProc("ONCHANNELCHANGE");
  tick = GetTickCount();
  // The main block runs in the thread that loads the configuration: the
  // load's stop flag ends it, and so does the end of its time.
  const int32_t limit = gMainBlockLimitMs.load();
  // Cleared before the watch starts, or a time-out of an earlier Start would stop this block at
  // once.
  FMainTimeUp = false;
  FScript->SetTerminateFlag(gMainBlockStop.load());
  FScript->SetTimeUpFlag(&FMainTimeUp);
  try {
    // Lives only inside the try block: its thread is joined before the handler runs, so
    // FMainTimeUp no longer changes when it is read there.
    TMainBlockWatch watch(FFileName, gMainBlockWarnMs.load(), limit, FMainTimeUp);
    FScript->Execute();
  } catch (const EScriptError& e) {
    FScript->SetTimeUpFlag(nullptr);
    const std::string what =
        FMainTimeUp ? "script main block stopped after " + MainBlockLimitText(limit) : std::string(e.what());
    // Placed like a compile error: the line of the file that holds [CODE].
    if (e.Line() <= 0) {
      // Without a line there is nothing to place: a time-out names the file alone, another error
      // goes on unchanged.
      if (FMainTimeUp) throw Exception(StrFmt("%s Error: %s", FFileName.c_str(), what.c_str()));
      throw;
    }
    throw Exception(StrFmt("%s(%d:%d) Error: %s", FFileName.c_str(), e.Line() + FCodeLine, e.Col(), what.c_str()));
  }
  // The watch may have set the flag just as the block finished; detached, it can't stop later
  // event calls.
  FScript->SetTimeUpFlag(nullptr);
  Log(LOG_INFO, StrFmt("script initialized successfully (%u ms)", TickDelta(tick, GetTickCount())));
}

const TScriptProc* TScriptHost::FindScriptProc(const std::string& Name) const {
  return FScript ? FScript->FindProc(Name) : nullptr;
}

void TScriptHost::CallScriptProc(const TScriptProc* Proc, const std::vector<Variant>& Args) {
  if (!FScript || Proc == nullptr) return;
  // Calls after loading run in the polling thread: its stop request ends a
  // script that loops.
  const IPollingThread* thread = FThread != nullptr ? *FThread : nullptr;
  // Set anew at each call, which also replaces the load's flag left by Start; without a polling
  // thread there is no stop flag.
  FScript->SetTerminateFlag(thread != nullptr ? thread->TerminateFlag() : nullptr);
  try {
    FScript->CallProc(Proc, Args);
  } catch (const std::exception& e) {
    Log(LOG_ERR, e.what());
  }
}

void TScriptHost::OnChannelChange(TChannel* Channel) {
  // A non-null procedure means FScript exists: Start clears both pointers before it replaces the
  // script and sets them only after a successful compile.
  if (FOnChannelChange) CallScriptProc(FOnChannelChange, {FScript->ObjectValue(Channel, "TChannel")});
}

void TScriptHost::OnTimeChange(double Delta) {
  if (FOnTimeChange) CallScriptProc(FOnTimeChange, {Variant(Delta)});
}
