/*
 * Checks tick arithmetic, interval timers, waits, the setting of the system clock and date
 * conversions. The timer tests run on a fake clock that a guard installs for the life of the
 * fixture, so time moves there only by the test's steps and waits. The clock-setting tests swap in
 * a recording setter in the same way, and the one test of the real setter runs in a forked child.
 * The date tests are tables and single calls that share no state.
 */
#include "core/support/time_helpers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <string>

#include "platform/rtl/datetime.h"
#include "platform/rtl/rounding.h"

namespace {

constexpr double kDay = 46000.0;  // any date; ticks are taken from the time of day

// A tick is a millisecond of the day, added as a fraction: tick 43200000 gives day + 0.5.
TDateTime AtTick(double day, uint32_t tick) { return day + static_cast<double>(tick) / 86400000.0; }

// The delta is a plain distance that does not wrap at midnight: ticks 0 and 86399999 are 86399999
// apart in either order, not 1.
TEST(TickDelta, DistanceEitherWay) {
  struct {
    uint32_t from, to, delta;
  } const cases[] = {{1000, 400, 600}, {400, 1000, 600}, {5, 5, 0}, {86399999, 0, 86399999}, {0, 86399999, 86399999}};
  for (auto& c : cases) EXPECT_EQ(TickDelta(c.from, c.to), c.delta) << c.from << " -> " << c.to;
}

class TimerOnFakeClock : public ::testing::Test {
 protected:
  // Declared before the guard, which takes its address, so the clock is also destroyed after it.
  // Each test starts at tick 1000.
  TFakeClock clock{AtTick(kDay, 1000)};
  TClockGuard guard{&clock};
};

TEST_F(TimerOnFakeClock, NewTimerIsZero) {
  TTimer t;
  // The clock stands at tick 1000, so zero shows that only Start takes the current tick.
  EXPECT_EQ(t.StartTick(), 0u);
  EXPECT_EQ(t.Interval(), 0u);
}

TEST_F(TimerOnFakeClock, ExpiresStrictlyAfterInterval) {
  TTimer t;
  t.Start(500);
  EXPECT_EQ(t.StartTick(), 1000u);
  // At tick 1500 the distance is 500, equal to the interval and not yet past it; at 1501 it is 501
  // and the timer expires.
  clock.Advance(500);
  EXPECT_FALSE(t.Expired());
  clock.Advance(1);
  EXPECT_TRUE(t.Expired());
}

TEST_F(TimerOnFakeClock, ZeroIntervalExpiresOneMillisecondLater) {
  TTimer t;
  t.Start(0);
  EXPECT_FALSE(t.Expired());
  clock.Advance(1);
  EXPECT_TRUE(t.Expired());
}

TEST_F(TimerOnFakeClock, AcrossMidnightMeasuresNearlyADay) {
  clock.SetNow(AtTick(kDay, 86399000));
  TTimer t;
  t.Start(5000);
  EXPECT_EQ(t.StartTick(), 86399000u);
  // Only 1.5 s pass, but the tick falls from 86399000 to 500 and the distance becomes 86398500, so
  // the 5 s timer has expired.
  clock.SetNow(AtTick(kDay + 1, 500));
  EXPECT_EQ(TickDelta(t.StartTick(), GetTickCount()), 86398500u);
  EXPECT_TRUE(t.Expired());
}

// Direction does not count: from 50000 back to 45000 is 5000, within the interval of 10000, and
// back to 39999 is 10001, beyond it.
TEST_F(TimerOnFakeClock, ClockSetBackIsMeasuredAsDistance) {
  clock.SetNow(AtTick(kDay, 50000));
  TTimer t;
  t.Start(10000);
  clock.SetNow(AtTick(kDay, 45000));  // 5 s back
  EXPECT_FALSE(t.Expired());
  clock.SetNow(AtTick(kDay, 39999));  // 10.001 s back
  EXPECT_TRUE(t.Expired());
}

TEST_F(TimerOnFakeClock, WaitsGoThroughTheClock) {
  uint64_t mono = clock.MonoMs();
  SleepMs(250);
  Delay(40);
  SleepMs(0);
  Delay(-5);
  // 250 + 40 = 290. The zero and the negative wait neither move the clock nor count as sleeps.
  EXPECT_EQ(clock.MonoMs() - mono, 290u);
  EXPECT_EQ(clock.Sleeps(), 2);
  EXPECT_EQ(GetTickCount(), 1290u);
}

// Only lower bounds are checked, since a busy machine may make a wait longer than asked.
TEST(WaitsOnRealClock, WaitAtLeastTheGivenTime) {
  uint64_t t0 = MonoMs();
  Delay(30);
  uint64_t t1 = MonoMs();
  SleepMs(30);
  uint64_t t2 = MonoMs();
  EXPECT_GE(t1 - t0, 29u);  // the monotonic clock counts whole milliseconds
  EXPECT_GE(t2 - t1, 29u);
}

TEST(SystemClock, SetsLocalTimeWithoutMilliseconds) {
  TRecordingClockSetter fake;
  TClockSetterGuard guard(&fake);
  // The 900 ms must be cut, not rounded: rounding would give second 1 below.
  SetSystemClock(EncodeDateTime(2026, 3, 7, 12, 0, 0, 900));
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  time_t secs = static_cast<time_t>(calls[0]);
  struct tm lt;
  // The setter received UTC seconds; turning them back to local time lets the test hold in any
  // time zone.
  localtime_r(&secs, &lt);
  EXPECT_EQ(lt.tm_year + 1900, 2026);
  EXPECT_EQ(lt.tm_mon + 1, 3);
  EXPECT_EQ(lt.tm_mday, 7);
  EXPECT_EQ(lt.tm_hour, 12);
  EXPECT_EQ(lt.tm_min, 0);
  EXPECT_EQ(lt.tm_sec, 0);
  EXPECT_EQ(&SystemClockSetter(), &fake);
}

TEST(SystemClock, AFailingSetterGivesItsError) {
  TRecordingClockSetter fake;
  TClockSetterGuard guard(&fake);
  EXPECT_EQ(SetSystemClock(EncodeDateTime(2026, 3, 7, 12, 0, 0, 0)), 0);
  fake.FailWith(EPERM);
  EXPECT_EQ(SetSystemClock(EncodeDateTime(2026, 3, 7, 12, 0, 0, 0)), EPERM);
  // The refused call is recorded too, so both calls count.
  EXPECT_EQ(fake.Calls().size(), 2u);
}

// The real setter, only in a child process that holds no capability at all
// (so the machine's clock cannot change): the call reaches the system, whose
// refusal is the missing right, and it comes back as the result.
TEST(SystemClock, TheRealSetterReportsTheSystemsRefusal) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's exit code carries the verdict: 0 for EPERM, 1 for another result, 2 when the
    // check is impossible here. It leaves with _exit so that the parent's exit handlers and
    // buffered output are not run a second time.
    if (getuid() == 0 && setuid(65534) != 0) _exit(2);
    std::ifstream status("/proc/self/status");
    std::string line;
    bool none = false;
    // The mask after "CapEff:" must hold nothing but zeros and blanks. If the file or the line is
    // missing, none stays false and the real setter is not called.
    while (std::getline(status, line))
      if (line.rfind("CapEff:", 0) == 0) none = line.find_first_not_of("0\t ", 7) == std::string::npos;
    if (!none) _exit(2);
    TSystemClockSetter real;
    // It passes the current time, so even a call that succeeded would leave the clock about where
    // it was.
    _exit(real.SetUtcSeconds(static_cast<int64_t>(std::time(nullptr))) == EPERM ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 2) GTEST_SKIP() << "no process without capabilities here";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Day 25569 is 1 January 1970 counted from 30 December 1899; 43200 s is half a day, hence 25569.5.
TEST(DateArithmetic, UnixToDateTime) {
  EXPECT_EQ(UnixToDateTime(0), 25569.0);
  EXPECT_EQ(UnixToDateTime(86400), 25570.0);
  EXPECT_EQ(UnixToDateTime(-86400), 25568.0);
  EXPECT_EQ(UnixToDateTime(43200), 25569.5);
  EXPECT_DOUBLE_EQ(UnixToDateTime(1772884800), EncodeDateTime(2026, 3, 7, 12, 0, 0, 0));
  // an instrument's unsigned count goes past 2038
  EXPECT_DOUBLE_EQ(UnixToDateTime(uint32_t{4294967295}), EncodeDateTime(2106, 2, 7, 6, 28, 15, 0));
}

// Doubles near 46088 are about 7e-12 of a day apart, so a whole span can come out a hair short.
// Such a shortfall is forgiven (2 days - 1e-11 counts as 48 hours), while a full second is not: 3
// hours less 1 s counts as 2.
TEST(DateArithmetic, HoursAndDaysBetween) {
  double a = EncodeDateTime(2026, 3, 7, 10, 0, 0, 0);
  struct {
    double a, b;
    int64_t hours;
    int32_t days;
  } const cases[] = {
      {a, a + 0.125 - 1e-12, 3, 0},  // a little below 3 hours still counts 3
      {a + 0.125, a, 3, 0},
      {a, a + 3.0 / 24 - 1.0 / 86400, 2, 0},
      {a, a + 2 - 1e-11, 48, 2},
      {a, a + 1.99, 47, 1},
      {a, a, 0, 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(HoursBetween(c.a, c.b), c.hours) << c.b - c.a;
    EXPECT_EQ(DaysBetween(c.a, c.b), c.days) << c.b - c.a;
  }
  EXPECT_THROW(HoursBetween(a, std::numeric_limits<double>::quiet_NaN()), EInvalidOp);
}

TEST(DateArithmetic, TruncToMinutesAndHour) {
  double t = EncodeDateTime(2026, 3, 7, 10, 44, 59, 999);
  struct {
    int32_t step;
    int expectMin;
  } const cases[] = {{15, 30}, {1, 44}, {7, 42}, {60, 0}, {90, 0}, {-15, 30}};
  // The minute goes down to a multiple of the step within its hour: 44 gives 30 for 15 and 42 for
  // 7. Steps of 60 and more give 0, and -15 acts like 15.
  for (auto& c : cases)
    EXPECT_DOUBLE_EQ(TruncToMinutes(c.step, t), EncodeDateTime(2026, 3, 7, 10, c.expectMin, 0, 0)) << c.step;
  // A zero step leaves the time as it is, milliseconds included.
  EXPECT_EQ(TruncToMinutes(0, t), t);
  EXPECT_DOUBLE_EQ(TruncToHour(t), EncodeDateTime(2026, 3, 7, 10, 0, 0, 0));
  // Values that are no date come back unchanged.
  EXPECT_EQ(TruncToMinutes(15, 1e20), 1e20);
  EXPECT_EQ(TruncToHour(-1e9), -1e9);
  EXPECT_TRUE(std::isnan(TruncToHour(std::numeric_limits<double>::quiet_NaN())));
}

// Day and month have no leading zeros and the year has two digits; a value that is no date gives
// question marks instead of an exception.
TEST(DateArithmetic, DateToText) {
  EXPECT_EQ(DateToText(EncodeDateTime(2026, 3, 7, 23, 59, 0, 0)), "7-3-26");
  EXPECT_EQ(DateToText(EncodeDate(2005, 12, 17)), "17-12-05");
  EXPECT_EQ(DateToText(1e20), "??.??.????");
  EXPECT_EQ(DateToText(std::numeric_limits<double>::quiet_NaN()), "??.??.????");
}

TEST(DateArithmetic, DateTimeText) {
  const struct {
    TDateTime Time;
    const char* Text;
  } cases[] = {
      {EncodeDateTime(2024, 3, 5, 7, 8, 9, 0), "05-03-2024 07:08:09"},
      {EncodeDateTime(2026, 12, 31, 23, 59, 59, 999), "31-12-2026 23:59:59"},
      {EncodeDate(2000, 1, 1), "01-01-2000 00:00:00"},
      {0.0, "30-12-1899 00:00:00"},
  };
  // Milliseconds are cut, so 23:59:59.999 on 31 December does not roll into the next year.
  for (const auto& c : cases) EXPECT_EQ(DateTimeText(c.Time), c.Text) << c.Text;
}

TEST(DateArithmetic, TimestampToDateTime) {
  EXPECT_EQ(TimestampToDateTime({2026, 3, 7, 9, 5, 4}), EncodeDateTime(2026, 3, 7, 9, 5, 4, 0));
  // Each record has one field out of range: 29 February in a common year, month 13, hour 24, year
  // 0.
  const TTimestampRec bad[] = {
      {2026, 2, 29, 0, 0, 0}, {2026, 13, 1, 0, 0, 0}, {2026, 3, 7, 24, 0, 0}, {0, 1, 1, 0, 0, 0}};
  for (auto& b : bad) EXPECT_THROW(TimestampToDateTime(b), EConvertError) << b.Year << "-" << b.Month;
}

}  // namespace
