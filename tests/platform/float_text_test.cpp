/*
 * Checks two ways of turning a double into text, the general form and a pattern, against tables
 * that give the doubles as hex bits, so no decimal parsing can alter the input. Fixed cases then
 * cover the limits where the notation changes.
 */
#include "platform/rtl/float_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/format.h"
#include "tests/platform/golden_file.h"

namespace {

TEST(FloatToStrTest, MatchesPascalTable) {
  int rows = 0;
  for (const std::string& line : ReadGoldenLines("float_to_str.txt")) {
    // The first space ends the hex digits; the rest of the line is the expected text.
    size_t sp = line.find(' ');
    ASSERT_NE(sp, std::string::npos) << line;
    double d = DoubleFromHex(line.substr(0, sp));
    EXPECT_EQ(FloatToStr(d), line.substr(sp + 1)) << line.substr(0, sp);
    rows++;
  }
  EXPECT_GT(rows, 500);
}

TEST(FloatToStrTest, ThresholdsOfThePlainForm) {
  // 1e15 needs 16 digits before the point and takes the exponent form, while 999999999999999 has
  // 15 and stays plain. At the small end the switch lies between 0.00001 and 1.25E-6.
  EXPECT_EQ(FloatToStr(1e15), "1E15");
  EXPECT_EQ(FloatToStr(999999999999999.0), "999999999999999");
  EXPECT_EQ(FloatToStr(1e-5), "0.00001");
  EXPECT_EQ(FloatToStr(1.25e-6), "1.25E-6");
  EXPECT_EQ(FloatToStr(-0.0), "0");
  // The 16th digit is a tie here: Pascal rounds it away from zero.
  EXPECT_EQ(FloatToStr(100000000000000.5), "100000000000001");
}

}  // namespace

namespace {

TEST(FormatFloatTest, MatchesPascalTable) {
  int rows = 0;
  for (const std::string& line : ReadGoldenLines("format_float.txt")) {
    std::vector<std::string> f = SplitTabs(line);
    ASSERT_EQ(f.size(), 3u) << line;
    const std::string got = FormatFloat(f[0], DoubleFromHex(f[1]));
    EXPECT_EQ(StrFmt("[%s]", got.c_str()), f[2]) << "FormatFloat(\"" << f[0] << "\", " << f[1] << ")";
    TLargestGrowth growth;
    EXPECT_EQ(FormatFloat(f[0], DoubleFromHex(f[1]), growth.Check()), got) << f[0];
    EXPECT_EQ(growth.Largest, got.size()) << f[0];
    rows++;
  }
  EXPECT_GT(rows, 300);
}

TEST(FormatFloatTest, LargeValuesAndEmptyPattern) {
  // At 1e20 the pattern gives way to the exponent form; an empty pattern also yields the general
  // form.
  EXPECT_EQ(FormatFloat("0.0", 1e20), "1E20");
  EXPECT_EQ(FormatFloat("", 12.5), "12.5");
  EXPECT_EQ(FormatFloat("0.00", std::nan("")), "Nan");
}

}  // namespace
