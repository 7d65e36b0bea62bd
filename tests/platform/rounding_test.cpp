/*
 * Compares Round, Trunc, Int and Frac with a table of expected texts and checks the edges of the
 * 64-bit range, where the first two raise EInvalidOp and TryRound returns false instead.
 */
#include "platform/rtl/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "platform/rtl/float_text.h"
#include "tests/platform/golden_file.h"

namespace {

TEST(RoundingTest, MatchesPascalTable) {
  int rows = 0;
  for (const std::string& line : ReadGoldenLines("round.txt")) {
    std::istringstream in(line);
    std::string hex, round, trunc, ipart, fpart;
    in >> hex >> round >> trunc >> ipart >> fpart;
    double d = DoubleFromHex(hex);
    EXPECT_EQ(std::to_string(Round(d)), round) << hex;
    EXPECT_EQ(std::to_string(Trunc(d)), trunc) << hex;
    EXPECT_EQ(FloatToStr(Int(d)), ipart) << hex;
    EXPECT_EQ(FloatToStr(Frac(d)), fpart) << hex;
    rows++;
  }
  EXPECT_GT(rows, 60);
}

TEST(RoundingTest, OutOfRangeRaisesInvalidOp) {
  // 9223372036854775808.0 is 2^63, one more than INT64_MAX; its negative is INT64_MIN itself and
  // is accepted below.
  for (double d : {1e19, -1e19, 9223372036854775808.0, std::nan(""), HUGE_VAL}) {
    EXPECT_THROW(Round(d), EInvalidOp) << d;
    EXPECT_THROW(Trunc(d), EInvalidOp) << d;
    // The 7 must survive: a failed TryRound leaves its output alone.
    int64_t r = 7;
    EXPECT_FALSE(TryRound(d, r));
    EXPECT_EQ(r, 7);
  }
  EXPECT_EQ(Round(-9223372036854775808.0), INT64_MIN);
  try {
    Round(1e30);
  } catch (const EInvalidOp& e) {
    EXPECT_EQ(e.Message(), "Invalid floating point operation");
  }
}

}  // namespace
