// Shared time services: waits in milliseconds, setting the system clock, a
// millisecond stopwatch on the midnight tick, and date arithmetic on day
// counts. The tick and TickDelta live in platform/rtl/clock.h, date encoding
// and decoding in platform/rtl/datetime.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/clock.h"

// ---- waits --------------------------------------------------------------

// Suspends the calling thread through the process clock (nanosleep on the real
// one); 0 or a negative count returns at once; a signal may end it early.
void SleepMs(int32_t ms);
// The same wait by one select() without descriptors on the real clock (a
// signal may end it early); on an installed test clock it sleeps on that.
void Delay(int32_t ms);

// ---- setting the machine's clock ----------------------------------------

// What really changes the machine's clock; tests install a recording fake.
class ISystemClockSetter {
 public:
  virtual ~ISystemClockSetter() = default;
  // Sets the clock to these seconds since 1970-01-01 00:00 UTC, 0
  // microseconds: 0 when it was set, else the system's error number (EPERM
  // without the right to set the clock) and the clock is as it was.
  virtual int SetUtcSeconds(int64_t Seconds) = 0;
};

// Sets the real-time clock; the kernel's time-zone setting stays as it is.
class TSystemClockSetter : public ISystemClockSetter {
 public:
  int SetUtcSeconds(int64_t Seconds) override;
};

// Records every request and leaves the machine's clock alone; answers with
// the error number FailWith gave (0 at first).
class TRecordingClockSetter : public ISystemClockSetter {
 public:
  int SetUtcSeconds(int64_t Seconds) override;
  std::vector<int64_t> Calls() const;
  void FailWith(int Error);

 private:
  mutable std::mutex FLock;
  std::vector<int64_t> FCalls;
  int FError = 0;
};

// The process-wide setter (the real one unless a test installed another).
ISystemClockSetter& SystemClockSetter();
// Installs a setter; nullptr restores the real one. The object is borrowed.
void SetSystemClockSetter(ISystemClockSetter* Setter);

// Installs a setter for the lifetime of the guard.
class TClockSetterGuard {
 public:
  explicit TClockSetterGuard(ISystemClockSetter* s) { SetSystemClockSetter(s); }
  ~TClockSetterGuard() { SetSystemClockSetter(nullptr); }
  TClockSetterGuard(const TClockSetterGuard&) = delete;
  TClockSetterGuard& operator=(const TClockSetterGuard&) = delete;
};

// Converts a local time (milliseconds dropped) to UTC seconds with the
// system's time-zone rules.
int64_t LocalToUtcSeconds(TDateTime LocalTime);
// Sets the machine's clock to a local time, milliseconds dropped: 0, or the
// system's error number when the clock was not set.
int SetSystemClock(TDateTime LocalTime);

// ---- stopwatch ----------------------------------------------------------

// A millisecond stopwatch on the midnight tick (GetTickCount / TickDelta).
class TTimer {
 public:
  TTimer() = default;
  // Stores the interval and takes the current tick as the start.
  void Start(uint32_t Interval);
  // True when TickDelta(start, current tick) is strictly above the interval.
  bool Expired() const;
  uint32_t StartTick() const { return FStart; }
  uint32_t Interval() const { return FInterval; }

 private:
  uint32_t FStart = 0;
  uint32_t FInterval = 0;
};

// ---- date arithmetic ----------------------------------------------------

// Seconds since 1970 to a day count, without a time-zone shift. An
// instrument's 32-bit count of seconds is unsigned: it goes past 2038.
TDateTime UnixToDateTime(int64_t Seconds);
// Whole hours / days between two times (order does not matter); a NaN raises
// EInvalidOp.
int64_t HoursBetween(TDateTime A, TDateTime B);
int32_t DaysBetween(TDateTime A, TDateTime B);
// Same date and hour, the minute rounded down to a multiple of Step, seconds
// and milliseconds 0; the input unchanged when that fails (Step 0 included).
TDateTime TruncToMinutes(int32_t Step, TDateTime T);
// The start of T's hour; the input unchanged when that fails.
TDateTime TruncToHour(TDateTime T);
// The date part in the default short date format; "??.??.????" when the value
// is no date, "!!.!!.!!!!" on any other failure.
std::string DateToText(TDateTime T);
// The date and time as the drivers log them: "dd-mm-yyyy hh:nn:ss"
// ("05-03-2024 07:08:09"), milliseconds dropped.
std::string DateTimeText(TDateTime T);

// A database timestamp: six 16-bit words in this order.
struct TTimestampRec {
  uint16_t Year = 0, Month = 0, Day = 0;
  uint16_t Hour = 0, Minute = 0, Second = 0;
};
// Encodes the record with milliseconds 0; an invalid date or time raises
// EConvertError.
TDateTime TimestampToDateTime(const TTimestampRec& Ts);
