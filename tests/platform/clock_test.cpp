// Local time through the cached offset: the same day counts as asking the
// system for every value, across both changes of daylight saving time and
// when the clock is set back; the system is asked at most once a second.
#include "platform/rtl/clock.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/rtl/datetime.h"

namespace {

// Central European time by its POSIX rule (needs no time-zone database):
// summer time from the last Sunday of March 01:00 UTC to the last Sunday of
// October 01:00 UTC.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* Zone) {
    if (const char* old = std::getenv("TZ")) FOld = old;
    setenv("TZ", Zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (FOld)
      setenv("TZ", FOld->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> FOld;
};

// The day count as it is made by asking the system for this very value.
TDateTime Uncached(int64_t Secs, int64_t Usec) {
  time_t t = static_cast<time_t>(Secs);
  struct tm lt;
  localtime_r(&t, &lt);
  double days = static_cast<double>(Secs + lt.tm_gmtoff) / 86400.0 + 25569.0;
  return days + static_cast<double>(Usec / 1000) / 86400000.0;
}

constexpr int64_t kSpringChange = 1711846800;  // 2024-03-31 01:00:00 UTC
constexpr int64_t kAutumnChange = 1729990800;  // 2024-10-27 01:00:00 UTC

struct TStep {
  int64_t Secs;
  int64_t Usec;
  int Day, Hour, Min, Sec, MSec;  // the local wall clock
};

TEST(LocalOffsetCache, FollowsDaylightSavingChangesAndClockSteps) {
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // In this order through one cache: forwards over the spring change, the
  // clock set back over it, forwards over the autumn change, and back.
  const TStep steps[] = {
      {kSpringChange - 1, 250000, 31, 1, 59, 59, 250},  {kSpringChange - 1, 999999, 31, 1, 59, 59, 999},
      {kSpringChange, 0, 31, 3, 0, 0, 0},                {kSpringChange + 1, 1000, 31, 3, 0, 1, 1},
      {kSpringChange - 3600, 500000, 31, 1, 0, 0, 500}, {kAutumnChange - 1, 500000, 27, 2, 59, 59, 500},
      {kAutumnChange, 0, 27, 2, 0, 0, 0},                {kAutumnChange + 3599, 0, 27, 2, 59, 59, 0},
      {kAutumnChange + 3600, 0, 27, 3, 0, 0, 0},         {kAutumnChange - 1, 0, 27, 2, 59, 59, 0},
  };
  TLocalOffsetCache cache;
  for (const TStep& s : steps) {
    const TDateTime t = LocalDateTime(s.Secs, s.Usec, cache);
    EXPECT_EQ(t, Uncached(s.Secs, s.Usec)) << s.Secs;
    const TDateParts p = DecodeDateTime(t);
    EXPECT_EQ(p.Year, 2024);
    EXPECT_EQ(p.Month, s.Day == 31 ? 3 : 10);
    EXPECT_EQ(p.Day, s.Day) << s.Secs;
    EXPECT_EQ(p.Hour, s.Hour) << s.Secs;
    EXPECT_EQ(p.Min, s.Min) << s.Secs;
    EXPECT_EQ(p.Sec, s.Sec) << s.Secs;
    EXPECT_EQ(p.MSec, s.MSec) << s.Secs;
  }
}

TEST(LocalOffsetCache, AsksTheSystemOnlyWhenTheSecondChanges) {
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  TLocalOffsetCache cache;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(cache.Offset(kSpringChange - 1), 3600);
  EXPECT_EQ(cache.Refreshes(), 1);
  EXPECT_EQ(cache.Offset(kSpringChange), 7200);
  EXPECT_EQ(cache.Offset(kSpringChange), 7200);
  EXPECT_EQ(cache.Refreshes(), 2);
}

TEST(SystemClock, NowIsTheLocalTimeOfTheSystemClock) {
  TSystemClock clock;
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  const TDateTime now = clock.Now();
  gettimeofday(&after, nullptr);
  EXPECT_GE(now, Uncached(before.tv_sec, before.tv_usec));
  EXPECT_LE(now, Uncached(after.tv_sec, after.tv_usec));
}

}  // namespace
