// The clock seam: wall-clock time, the millisecond tick since local midnight,
// the monotonic clock and sleeping all go through one replaceable object, so
// tests run on fake time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

using TDateTime = double;  // days since 1899-12-30, local time

// What ends a sleep early from another thread: once woken it stays woken,
// and every sleep on it after that returns at once.
class TSleepBreak {
 public:
  void Wake();
  bool Woken() const { return FWoken.load(); }
  // Waits until woken or ms have passed; true when woken.
  bool WaitMs(int32_t ms);

 private:
  std::atomic<bool> FWoken{false};
  std::mutex FLock;
  std::condition_variable FChanged;
};

class IClock {
 public:
  virtual ~IClock() = default;
  // Current local time as a day count.
  virtual TDateTime Now() = 0;
  // Milliseconds on a monotonic clock (never steps).
  virtual uint64_t MonoMs() = 0;
  // Suspends the calling thread; may end early on a signal.
  virtual void SleepMs(int32_t ms) = 0;
  // Suspends the calling thread for ms unless Break is woken first (or
  // already); true when woken. By default a plain SleepMs when not woken.
  virtual bool SleepMsUnless(int32_t ms, TSleepBreak& Break);
};

// The process-wide clock (the system clock unless a test installed another).
IClock& Clock();
// Installs a clock; nullptr restores the system clock. The object is borrowed.
void SetClock(IClock* clock);

// Shortcuts through the current clock.
TDateTime Now();
uint64_t MonoMs();
// Milliseconds since local midnight (0 .. 86 399 999), taken from Now().
uint32_t GetTickCount();
// Distance between two ticks: New - Old, or Old - New when the tick went back.
uint32_t TickDelta(uint32_t Old, uint32_t New);

// The system's time-zone conversions. The C library keeps one time-zone
// state for the process and mktime reads the zone anew at every call, so
// every thread goes through these, which take one lock around the call.
bool SystemLocalTime(time_t T, struct tm& Out);  // localtime_r; false when it fails
time_t SystemMakeTime(struct tm& T);             // mktime

// The local time's offset from UTC, asked of the system (localtime_r) at
// most once per UTC second: within one second the offset cannot change, and
// a clock that is set, forwards or back, lands on another second. Not
// shared between threads (the system clock keeps one per thread).
class TLocalOffsetCache {
 public:
  // Seconds east of UTC in force at the UTC time Secs (seconds since 1970).
  int64_t Offset(int64_t Secs);
  // How often the system was asked.
  int64_t Refreshes() const { return FRefreshes; }

 private:
  int64_t FSecs = 0;
  bool FValid = false;
  int64_t FOffset = 0;
  int64_t FRefreshes = 0;
};

// The local time of the UTC time Secs + Usec as a day count (whole
// milliseconds), with the offset from Cache.
TDateTime LocalDateTime(int64_t Secs, int64_t Usec, TLocalOffsetCache& Cache);

// Real clock: local time from the system, CLOCK_MONOTONIC, nanosleep.
class TSystemClock : public IClock {
 public:
  TDateTime Now() override;
  uint64_t MonoMs() override;
  void SleepMs(int32_t ms) override;
  bool SleepMsUnless(int32_t ms, TSleepBreak& Break) override { return Break.WaitMs(ms); }
};

// Fake clock for tests: time moves only when a test advances it or when code
// sleeps on it (sleeping advances both clocks at once and returns).
class TFakeClock : public IClock {
 public:
  explicit TFakeClock(TDateTime start = 45000.5) : FNow(start) {}
  TDateTime Now() override {
    std::lock_guard<std::mutex> g(FLock);
    return FNow;
  }
  uint64_t MonoMs() override {
    std::lock_guard<std::mutex> g(FLock);
    return FMono;
  }
  void SleepMs(int32_t ms) override {
    if (ms > 0) Advance(ms);
    FSleeps.fetch_add(1);
  }
  // Moves both clocks forward.
  void Advance(int64_t ms) {
    std::lock_guard<std::mutex> g(FLock);
    FNow += static_cast<double>(ms) / 86400000.0;
    FMono += static_cast<uint64_t>(ms);
  }
  // Sets the wall clock only (a clock step); the monotonic clock stays.
  void SetNow(TDateTime t) {
    std::lock_guard<std::mutex> g(FLock);
    FNow = t;
  }
  int Sleeps() const { return FSleeps.load(); }

 private:
  std::mutex FLock;
  TDateTime FNow;
  uint64_t FMono = 1000000;
  std::atomic<int> FSleeps{0};
};

// Installs a fake clock for the lifetime of the guard.
class TClockGuard {
 public:
  explicit TClockGuard(IClock* c) { SetClock(c); }
  ~TClockGuard() { SetClock(nullptr); }
  TClockGuard(const TClockGuard&) = delete;
  TClockGuard& operator=(const TClockGuard&) = delete;
};
