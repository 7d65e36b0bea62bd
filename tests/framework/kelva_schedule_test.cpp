/*
 * Drives a schedule of daily time points with a fake clock and checks when a tick fires, how many
 * points fit and which parameters supply them. A tick compares the clock with the time of the tick
 * before, so each test sets the clock, builds the schedule, moves the clock and then ticks. The
 * log lines are compared as whole texts, which makes their wording and order part of what is
 * checked.
 */
#include "framework/voice/kelva_schedule.h"

#include <gtest/gtest.h>

#include "core/support/logger.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/win1251.h"

namespace {

// A time on one fixed day. Adding 1 gives the same time on the next day, since a TDateTime counts
// in days.
TDateTime At(int H, int M, int S) { return EncodeDate(2024, 3, 5) + EncodeTime(H, M, S, 0); }

// The point is 00:00:30. It is due when it lies after the previous tick and not after the current
// one: 00:00:20 to 00:00:30 fires, 00:00:30 to 00:00:40 does not.
TEST(KelvaSchedule, FiresWhenAPointComesDue) {
  struct {
    const char* What;
    TDateTime Prev, Cur;
    bool Due;
  } cases[] = {
      {"across midnight", At(23, 59, 50), At(0, 0, 40) + 1, true},
      {"before the point", At(23, 59, 50), At(0, 0, 20) + 1, false},
      {"on the point", At(0, 0, 20), At(0, 0, 30), true},
      {"past the point already", At(0, 0, 30), At(0, 0, 40), false},
      {"clock set back at noon past the point", At(12, 0, 0), At(0, 0, 20) + 0.5, false},
      {"same tick", At(0, 0, 30), At(0, 0, 30), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    // The schedule must be built while the clock stands at Prev, because its first tick has no
    // other source for the previous time.
    TFakeClock fake(c.Prev);
    TClockGuard guard(&fake);
    KelvaSchedule s;
    ASSERT_TRUE(s.Add(At(0, 0, 30)));
    fake.SetNow(c.Cur);
    EXPECT_EQ(s.Tick(TDataSource(1, 1)), c.Due);
    EXPECT_FALSE(s.Tick(TDataSource(1, 1)));  // fires once
  }
}

TEST(KelvaSchedule, HoldsTwelvePointsAndLogsItsTicks) {
  TFakeClock fake(At(10, 0, 0));
  TClockGuard guard(&fake);
  KelvaSchedule s;
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(s.Add(At(11, i, 0)));
  EXPECT_FALSE(s.Add(At(12, 0, 0)));
  EXPECT_EQ(s.GetCount(), 12);
  // The points were added with a date but are kept as the time of day only.
  EXPECT_EQ(s.GetPoint(1), EncodeTime(11, 1, 0, 0));

  TDataSource d(7, 1);
  d.DeviceID = "HEQL";
  d.Debug = 1;
  TLogCapture log;
  // Between 10:00:00 and 11:00:30 only point 0 (11:00:00) is passed; the next one is at 11:01:00.
  fake.SetNow(At(11, 0, 30));
  EXPECT_TRUE(s.Tick(d));
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                             "HEQL[7] Tick: curTime=11:00:30 prevTime=10:00:00 pointCount=12 point0=11:00:00 "
                             "curTime2=30-12-99 11:00:30",
                             "HEQL[7] TICK run TK !",
                         }));
}

TEST(KelvaSchedule, ReadsItsPointsFromTheTimeParameters) {
  using Lines = std::vector<std::string>;
  // The log holds Windows-1251 bytes, so the expected texts are converted before they are
  // compared.
  const std::string on = Win1251("Тест-контроль включен. Моменты тестирования:");
  const std::string byDefault = Win1251("По умолчанию - 1:00");
  Lines twelve = {"X[1] " + on};
  // Hours repeat after ten, as i % 10 keeps them to one digit: entries 11 and 12 are 00:00:00 and
  // 01:00:00 again, and equal points are kept.
  for (int i = 0; i < 12; ++i)
    twelve.push_back("X[1] " + std::to_string(i + 1) + ": 0" + std::to_string(i % 10) + ":00:00");
  // Keys are read from TIME0 upwards until one is missing or bad. Points read before that stay;
  // with none read, the single default of 1:00 is used.
  struct {
    const char* What;
    std::vector<std::pair<std::string, std::string>> Params;
    bool ReportBadTime;
    Lines Log;
    std::vector<TDateTime> Points;
  } cases[] = {
      {"TIME0 missing", {{"TIME1", "08:30"}}, true, {"X[1] " + on, "X[1] " + byDefault}, {EncodeTime(1, 0, 0, 0)}},
      {"a bad text ends the reading",
       {{"TIME0", "08:30"}, {"TIME1", "half past"}, {"TIME2", "09:00"}},
       true,
       {"X[1] " + on, "X[1] 1: 08:30:00", "X[1] half past: not a valid time string, yeah"},
       {EncodeTime(8, 30, 0, 0)}},
      {"silently", {{"TIME0", "half past"}}, false, {"X[1] " + on, "X[1] " + byDefault}, {EncodeTime(1, 0, 0, 0)}},
      {"the thirteenth key is never read", {}, true, twelve, {}},
  };
  // Fills the last case, so its place in the table matters. Thirteen keys are given and twelve
  // points expected.
  for (int i = 0; i < 13; ++i)
    cases[3].Params.emplace_back("TIME" + std::to_string(i), "0" + std::to_string(i % 10) + ":00");
  for (int i = 0; i < 12; ++i) cases[3].Points.push_back(EncodeTime(i % 10, 0, 0, 0));
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    TDataSource d(1, 1);
    d.DeviceID = "X";
    d.Debug = 1;
    for (const auto& [n, v] : c.Params) d.AddParameter(n, v);
    TLogCapture log;
    KelvaSchedule s;
    s.ReadPoints(d, c.ReportBadTime);
    EXPECT_EQ(log.Texts(), c.Log);
    // Stops here on a wrong count, so the loop below never asks for a point that is not there.
    ASSERT_EQ(s.GetCount(), c.Points.size());
    for (size_t i = 0; i < c.Points.size(); ++i) EXPECT_DOUBLE_EQ(s.GetPoint(i), c.Points[i]) << i;
  }
}

}  // namespace
