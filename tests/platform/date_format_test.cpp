/*
 * Holds the Pascal-style date formatter against a table of patterns and expected texts, then
 * against a few fixed patterns.
 */
#include "platform/rtl/date_format.h"

#include <gtest/gtest.h>

#include "platform/rtl/datetime.h"
#include "tests/platform/golden_file.h"

namespace {

TEST(FormatDateTimeTest, MatchesPascalTable) {
  int rows = 0;
  for (const std::string& line : ReadGoldenLines("datetime.txt")) {
    std::vector<std::string> f = SplitTabs(line);
    ASSERT_EQ(f.size(), 3u) << line;
    TDateTime t = DoubleFromHex(f[1]);
    std::string got;
    // The first column is either one of three function names or a FormatDateTime pattern, so a
    // pattern spelt like one of these names could not be tested.
    if (f[0] == "DateToStr") got = DateToStr(t);
    else if (f[0] == "TimeToStr") got = TimeToStr(t);
    else if (f[0] == "DateTimeToStr") got = DateTimeToStr(t);
    else {
      got = FormatDateTime(f[0], t);
      TLargestGrowth growth;
      EXPECT_EQ(FormatDateTime(f[0], t, growth.Check()), got) << f[0];
      // Equality means the growth check heard of the final length and of nothing larger.
      EXPECT_EQ(growth.Largest, got.size()) << f[0];
    }
    EXPECT_EQ("[" + got + "]", f[2]) << f[0] << " of " << f[1];
    rows++;
  }
  // An emptied or shortened table would otherwise pass with few comparisons made.
  EXPECT_GT(rows, 400);
}

TEST(FormatDateTimeTest, LogTimeStampAndHighBytes) {
  TDateTime t = EncodeDateTime(2026, 12, 14, 9, 5, 7, 3);
  EXPECT_EQ(FormatDateTime("dd-mm-yy hh:nn:ss.zzz", t), "14-12-26 09:05:07.003");
  // Windows-1251 letters in a pattern are copied unchanged.
  EXPECT_EQ(FormatDateTime("dd \xE3.", t), "14 \xE3.");
  // An unterminated quote runs to the end of the pattern.
  EXPECT_EQ(FormatDateTime("yyyy 'rest", t), "2026 rest");
}

}  // namespace
