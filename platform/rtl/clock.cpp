/*
 * Sends time queries and sleeps through one replaceable clock pointer, with a built-in system
 * clock standing in while the pointer is null. Local time is the UTC second plus a cached zone
 * offset, turned into a day count, and the millisecond tick is cut from that count's fraction.
 * Zone conversions share one process-wide lock, which the per-thread offset cache keeps from being
 * taken at every reading.
 */
#include "platform/rtl/clock.h"

#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>

namespace {
TSystemClock gSystemClock;
std::atomic<IClock*> gClock{nullptr};
}  // namespace

IClock& Clock() {
  IClock* c = gClock.load(std::memory_order_acquire);
  return c ? *c : gSystemClock;
}

// The release store pairs with the acquire load in Clock, so a thread that sees the new pointer
// also sees the finished object behind it.
void SetClock(IClock* clock) { gClock.store(clock, std::memory_order_release); }

void TSleepBreak::Wake() {
  {
    // Setting the flag under the lock keeps a waiter from missing the notification between testing
    // the flag and going to sleep.
    std::lock_guard<std::mutex> g(FLock);
    FWoken.store(true);
  }
  FChanged.notify_all();
}

bool TSleepBreak::WaitMs(int32_t ms) {
  std::unique_lock<std::mutex> g(FLock);
  if (ms > 0) FChanged.wait_for(g, std::chrono::milliseconds(ms), [&] { return FWoken.load(); });
  return FWoken.load();
}

bool IClock::SleepMsUnless(int32_t ms, TSleepBreak& Break) {
  if (!Break.Woken()) SleepMs(ms);
  return Break.Woken();
}

TDateTime Now() { return Clock().Now(); }
uint64_t MonoMs() { return Clock().MonoMs(); }

uint32_t GetTickCount() {
  // Rounded to the millisecond first, so a time of day never reads a
  // millisecond early through floating-point error.
  double t = Now();
  double frac = t - std::floor(t);
  auto ms = static_cast<int64_t>(std::llround(frac * 86400000.0));
  // Rounding can reach a whole day: 23:59:59.9996 gives 86400000, which wraps to 0.
  if (ms >= 86400000) ms -= 86400000;
  if (ms < 0) ms = 0;
  return static_cast<uint32_t>(ms);
}

uint32_t TickDelta(uint32_t Old, uint32_t New) { return New >= Old ? New - Old : Old - New; }

namespace {

std::mutex& TimeZoneLock() {
  static std::mutex m;
  return m;
}

}  // namespace

bool SystemLocalTime(time_t T, struct tm& Out) {
  std::lock_guard<std::mutex> g(TimeZoneLock());
  return localtime_r(&T, &Out) != nullptr;
}

time_t SystemMakeTime(struct tm& T) {
  std::lock_guard<std::mutex> g(TimeZoneLock());
  return mktime(&T);
}

int64_t TLocalOffsetCache::Offset(int64_t Secs) {
  // FValid is needed because FSecs starts at 0, which is itself a real second.
  if (!FValid || Secs != FSecs) {
    struct tm lt;
    FOffset = SystemLocalTime(static_cast<time_t>(Secs), lt) ? static_cast<int64_t>(lt.tm_gmtoff) : 0;
    FSecs = Secs;
    FValid = true;
    ++FRefreshes;
  }
  return FOffset;
}

TDateTime LocalDateTime(int64_t Secs, int64_t Usec, TLocalOffsetCache& Cache) {
  // Local wall-clock seconds since the epoch, then the Pascal day count.
  int64_t local = Secs + Cache.Offset(Secs);
  double days = static_cast<double>(local) / 86400.0 + 25569.0;
  // Microseconds are cut, not rounded: 1999 counts as 1 ms.
  return days + static_cast<double>(Usec / 1000) / 86400000.0;
}

TDateTime TSystemClock::Now() {
  thread_local TLocalOffsetCache cache;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return LocalDateTime(tv.tv_sec, tv.tv_usec, cache);
}

uint64_t TSystemClock::MonoMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

void TSystemClock::SleepMs(int32_t ms) {
  if (ms <= 0) return;
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);  // a signal ends the wait early
}
