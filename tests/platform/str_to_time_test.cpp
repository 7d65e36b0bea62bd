/*
 * Feeds TryStrToTime a table of texts and checks its verdict and, for the accepted ones, the time
 * it yields.
 */
#include <gtest/gtest.h>

#include "platform/rtl/datetime.h"

namespace {

TEST(StrToTime, ReadsHoursMinutesAndSeconds) {
  struct {
    const char* Text;
    bool Ok;
    int H, M, S, Z;
  } cases[] = {
      {"8:30", true, 8, 30, 0, 0},       {"08:30:00", true, 8, 30, 0, 0}, {" 23:59:59 ", true, 23, 59, 59, 0},
      {"0:00:01.5", true, 0, 0, 1, 500}, {"24:00", false, 0, 0, 0, 0},    {"8:60", false, 0, 0, 0, 0},
      {"8", false, 0, 0, 0, 0},          {"8:30x", false, 0, 0, 0, 0},    {"", false, 0, 0, 0, 0},
      {"8:30:", false, 0, 0, 0, 0},      {"-1:30", false, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TDateTime t = -1;
    ASSERT_EQ(TryStrToTime(c.Text, t), c.Ok);
    if (c.Ok) {
      // Compared as milliseconds rather than as raw day fractions; "0:00:01.5" must match 1 s and
      // 500 ms.
      EXPECT_EQ(DateTimeToMs(t), DateTimeToMs(EncodeTime(c.H, c.M, c.S, c.Z)));
    }
  }
}

}  // namespace
