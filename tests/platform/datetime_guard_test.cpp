/*
 * Checks that decoding turns numbers far outside the date range into zeros, keeps 23:59:59.999
 * whole and does not slip below a full minute.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/rtl/datetime.h"

TEST(DateTime, ValuesThatAreNoDatesDecodeAsZeros) {
  for (double t : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300, -1e18}) {
    TDateParts p = DecodeDateTime(t);
    EXPECT_EQ(p.Year, 0);
    EXPECT_EQ(p.Month, 0);
    EXPECT_EQ(p.Hour, 0);
    EXPECT_EQ(DateTimeToMs(t), 0);
  }
  TDateParts p = DecodeDateTime(EncodeDateTime(2026, 12, 14, 23, 59, 59, 999));
  EXPECT_EQ(p.Year, 2026);
  EXPECT_EQ(p.MSec, 999);
  // 10:00 plus n minutes never decodes a millisecond early
  for (int n = 0; n < 600; ++n) {
    // Most fractions n / 1440.0 are inexact in binary, so a sum can fall just short of its minute;
    // cutting it off would give second 59 and millisecond 999 where 0 and 0 are expected.
    TDateParts q = DecodeDateTime(EncodeDate(2026, 1, 1) + EncodeTime(10, 0, 0, 0) + n / 1440.0);
    EXPECT_EQ(q.Sec, 0) << n;
    EXPECT_EQ(q.MSec, 0) << n;
  }
}
