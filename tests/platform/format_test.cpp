/*
 * Runs Format over a table of patterns, packed arguments and expected texts, where a raised
 * EConvertError is turned into text and compared like any result. A row is formatted twice,
 * without and with a growth check, and both must agree. Separate cases cover broken patterns and
 * StrFmt.
 */
#include "platform/rtl/format.h"

#include <gtest/gtest.h>

#include "tests/platform/golden_file.h"

namespace {

// "I5|F3FF8...|Sabc" -> arguments.
std::vector<Variant> ParseArgs(const std::string& desc) {
  std::vector<Variant> args;
  if (desc.empty()) return args;
  size_t start = 0;
  for (;;) {
    size_t p = desc.find('|', start);
    std::string a = desc.substr(start, p == std::string::npos ? std::string::npos : p - start);
    // The first letter picks the type: I5 gives the integer 5, F takes the hex bits of a double,
    // and other letters make the rest a string. A string argument therefore cannot contain '|'.
    switch (a[0]) {
      case 'I':
        args.emplace_back(static_cast<int64_t>(std::stoll(a.substr(1))));
        break;
      case 'F':
        args.emplace_back(DoubleFromHex(a.substr(1)));
        break;
      default:
        args.emplace_back(a.substr(1));
        break;
    }
    if (p == std::string::npos) return args;
    start = p + 1;
  }
}

TEST(FormatTest, MatchesPascalTable) {
  int rows = 0;
  for (const std::string& line : ReadGoldenLines("format.txt")) {
    std::vector<std::string> f = SplitTabs(line);
    ASSERT_EQ(f.size(), 3u) << line;
    std::string got, checked;
    TLargestGrowth growth;
    try {
      got = StrFmt("[%s]", Format(f[0], ParseArgs(f[1])).c_str());
    } catch (const EConvertError& e) {
      // A row that expects an error has '!' and the message in place of the bracketed text.
      got = "!" + e.Message();
    }
    try {
      const std::string text = Format(f[0], ParseArgs(f[1]), growth.Check());
      // A lower bound is enough here: the check may be told of more than the finished text holds.
      EXPECT_GE(growth.Largest, text.size()) << f[0];
      checked = StrFmt("[%s]", text.c_str());
    } catch (const EConvertError& e) {
      checked = "!" + e.Message();
    }
    EXPECT_EQ(got, f[2]) << "Format(\"" << f[0] << "\", " << f[1] << ")";
    EXPECT_EQ(checked, got) << f[0];
    rows++;
  }
  EXPECT_GT(rows, 300);
}

// Free Pascal 3.2.2 silently drops an unknown type letter or a lone "%" at
// the end; we report the broken pattern instead.
TEST(FormatTest, BrokenSpecifiersRaise) {
  for (const char* fmt : {"%q", "abc%", "%5", "%.2", "%p"}) {
    try {
      Format(fmt, {Variant(1)});
      ADD_FAILURE() << fmt;
    } catch (const EConvertError& e) {
      // The message quotes the whole pattern, so "abc%" is named in full and not just its last
      // sign.
      EXPECT_EQ(e.Message(), std::string("Invalid format specifier : \"") + fmt + "\"");
    }
  }
}

TEST(FormatTest, StrFmtFormatsLongTexts) {
  // 2.25 is exact in binary, so one decimal is a tie and goes to the even digit, 2.2.
  EXPECT_EQ(StrFmt("%s[%d] %.1f", "DEV", 7, 2.25), "DEV[7] 2.2");
  std::string longText(2000, 'x');
  EXPECT_EQ(StrFmt("<%s>", longText.c_str()), "<" + longText + ">");
}

}  // namespace
