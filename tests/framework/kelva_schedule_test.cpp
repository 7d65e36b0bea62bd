#include "framework/kelva_schedule.h"

#include <gtest/gtest.h>

#include "core/logger.h"
#include "platform/rtl/datetime.h"

namespace {

TDateTime At(int H, int M, int S) { return EncodeDate(2024, 3, 5) + EncodeTime(H, M, S, 0); }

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
  EXPECT_EQ(s.GetPoint(1), EncodeTime(11, 1, 0, 0));

  TDataSource d(7, 1);
  d.DeviceID = "HEQL";
  d.Debug = 1;
  TLogCapture log;
  fake.SetNow(At(11, 0, 30));
  EXPECT_TRUE(s.Tick(d));
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                             "HEQL[7] Tick: curTime=11:00:30 prevTime=10:00:00 pointCount=12 point0=11:00:00 "
                             "curTime2=30-12-99 11:00:30",
                             "HEQL[7] TICK run TK !",
                         }));
}

}  // namespace
