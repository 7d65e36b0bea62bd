/*
 * Waits go through the process clock, so an installed test clock can stand in for real time;
 * setting the machine's clock goes through a replaceable setter held in one atomic pointer.
 * SetSystemClock decodes a local day count, converts it to UTC seconds and hands these to the
 * current setter. The remaining functions are arithmetic on day counts, most of them guarded by a
 * range check before a value is decoded.
 */
#include "core/support/time_helpers.h"

#include <sys/select.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/rtl/clock.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/rounding.h"

namespace {
TSystemClockSetter gRealSetter;
// Null stands for gRealSetter, so the real setter needs no registration.
std::atomic<ISystemClockSetter*> gSetter{nullptr};

// Day counts of 0001-01-01 and 10000-01-01: the values that decode to a date.
constexpr double kFirstDay = -693593.0;
constexpr double kPastLastDay = 2958466.0;

// The upper bound is exclusive: 2958465.75 is still a date, 2958466.0 is not. NaN and infinities
// are refused first.
bool IsDate(TDateTime T) { return std::isfinite(T) && T >= kFirstDay && T < kPastLastDay; }
}  // namespace

void SleepMs(int32_t ms) {
  if (ms <= 0) return;
  Clock().SleepMs(ms);
}

void Delay(int32_t ms) {
  if (ms <= 0) return;
  // select() knows nothing of an installed test clock and would really wait, so any clock other
  // than TSystemClock does the sleeping itself.
  if (dynamic_cast<TSystemClock*>(&Clock()) == nullptr) {
    Clock().SleepMs(ms);
    return;
  }
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  // The part below a second goes into microseconds, kept under one million: 2500 ms gives 2 s and
  // 500000 us.
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  select(0, nullptr, nullptr, nullptr, &tv);  // a signal ends the wait early
}

// The time zone is not passed back: the C library refuses a time given
// together with one (EINVAL), and leaving it out keeps it as it is.
int TSystemClockSetter::SetUtcSeconds(int64_t Seconds) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(Seconds);
  ts.tv_nsec = 0;
  return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : errno;
}

int TRecordingClockSetter::SetUtcSeconds(int64_t Seconds) {
  std::lock_guard<std::mutex> g(FLock);
  FCalls.push_back(Seconds);
  return FError;
}

void TRecordingClockSetter::FailWith(int Error) {
  std::lock_guard<std::mutex> g(FLock);
  FError = Error;
}

std::vector<int64_t> TRecordingClockSetter::Calls() const {
  std::lock_guard<std::mutex> g(FLock);
  return FCalls;
}

ISystemClockSetter& SystemClockSetter() {
  ISystemClockSetter* s = gSetter.load(std::memory_order_acquire);
  return s ? *s : gRealSetter;
}

// The release store pairs with the acquire load in SystemClockSetter, so a thread that sees the
// new pointer also sees the object as it was built before this call.
void SetSystemClockSetter(ISystemClockSetter* Setter) { gSetter.store(Setter, std::memory_order_release); }

int64_t LocalToUtcSeconds(TDateTime LocalTime) {
  TDateParts p = DecodeDateTime(LocalTime);
  struct tm t = {};
  // struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
  t.tm_year = p.Year - 1900;
  t.tm_mon = p.Month - 1;
  t.tm_mday = p.Day;
  t.tm_hour = p.Hour;
  t.tm_min = p.Min;
  t.tm_sec = p.Sec;
  // Negative means that it is not known whether daylight saving time applies; 0 or 1 would assert
  // one of the two.
  t.tm_isdst = -1;
  return static_cast<int64_t>(SystemMakeTime(t));
}

int SetSystemClock(TDateTime LocalTime) { return SystemClockSetter().SetUtcSeconds(LocalToUtcSeconds(LocalTime)); }

void TTimer::Start(uint32_t Interval) {
  FInterval = Interval;
  FStart = GetTickCount();
}

// With an interval of 1000, a delta of 1000 is not yet expired and 1001 is.
bool TTimer::Expired() const { return TickDelta(FStart, GetTickCount()) > FInterval; }

// 25569 is the day count of 1970-01-01, so 43200 seconds give 25569.5, noon of that day.
TDateTime UnixToDateTime(int64_t Seconds) { return static_cast<double>(Seconds) / 86400.0 + 25569.0; }

// The 1e-8 makes a difference computed a hair below a whole hour or day count
// as that whole number.
int64_t HoursBetween(TDateTime A, TDateTime B) { return Trunc(std::fabs(A - B) * 24.0 + 1e-8); }

// Counts elapsed 24-hour spans, not changes of date: 23:00 to 01:00 the next day gives 0.
int32_t DaysBetween(TDateTime A, TDateTime B) { return static_cast<int32_t>(Trunc(std::fabs(A - B) + 1e-8)); }

TDateTime TruncToMinutes(int32_t Step, TDateTime T) {
  if (Step == 0 || !IsDate(T)) return T;
  try {
    TDateParts p = DecodeDateTime(T);
    // Integer division drops the remainder: minute 47 with Step 15 gives 47 / 15 * 15 = 45.
    return EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Min / Step * Step, 0, 0);
  } catch (const Exception&) {
    return T;
  }
}

TDateTime TruncToHour(TDateTime T) {
  if (!IsDate(T)) return T;
  try {
    TDateParts p = DecodeDateTime(T);
    return EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, 0, 0, 0);
  } catch (const Exception&) {
    return T;
  }
}

std::string DateToText(TDateTime T) {
  try {
    // Thrown only to reach the handler below, which turns it into the question marks.
    if (!IsDate(T)) throw EConvertError("invalid date");
    TDateParts p = DecodeDateTime(T);
    if (p.Year == 0) throw EConvertError("invalid date");
    return DateToStr(T);
  } catch (const Exception&) {
    return "??.??.????";
  } catch (...) {
    return "!!.!!.!!!!";
  }
}

std::string DateTimeText(TDateTime T) { return FormatDateTime("dd-mm-yyyy hh:nn:ss", T); }

TDateTime TimestampToDateTime(const TTimestampRec& Ts) {
  return EncodeDateTime(Ts.Year, Ts.Month, Ts.Day, Ts.Hour, Ts.Minute, Ts.Second, 0);
}
