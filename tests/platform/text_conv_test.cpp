/*
 * Checks the Pascal-style text routines: number parsing and printing, trimming, case, 1-based
 * string helpers and substring search. Conversions are compared row by row with a golden table,
 * where kStrToIntMends replaces the expected StrToInt result for the texts it lists. The other
 * tests state their expected values directly, and the search is measured against std::string::find
 * on random input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "platform/rtl/float_text.h"
#include "platform/rtl/str_utils.h"
#include "tests/platform/golden_file.h"

namespace {

// Turns each backslash-t pair into a real tab, which a tab-separated field cannot hold itself.
// Every replacement shortens the text, so searching again from the start still ends.
std::string Unescape(std::string s) {
  for (size_t p; (p = s.find("\\t")) != std::string::npos;) s.replace(p, 2, 1, '\t');
  return s;
}

// Free Pascal 3.2.2 wraps decimal texts beyond 32 bits in StrToInt
// ("9223372036854775807" gives -1); we refuse them.
const std::map<std::string, std::string> kStrToIntMends = {
    {"9223372036854775807", "!\"9223372036854775807\" is an invalid integer"},
    {"-9223372036854775808", "!\"-9223372036854775808\" is an invalid integer"},
};

TEST(TextConversionTest, MatchesPascalTable) {
  int rows = 0;
  for (const std::string& line : ReadGoldenLines("text_conv.txt")) {
    std::vector<std::string> f = SplitTabs(line);
    // The columns are the input, Val as real, Val as integer, StrToInt and StrToFloat. A wrong
    // count ends the test here, because f[4] is read below.
    ASSERT_EQ(f.size(), 5u) << line;
    const std::string s = Unescape(f[0]);

    double d;
    int code;
    Val(s, d, code);
    // A success is written as "0 " and the value, a failure as the bare code, so d is not looked
    // at after a failed Val.
    EXPECT_EQ(code == 0 ? "0 " + FloatToStr(d) : std::to_string(code), f[1]) << "Val real of " << f[0];

    int64_t i;
    Val(s, i, code);
    EXPECT_EQ(code == 0 ? "0 " + std::to_string(i) : std::to_string(code), f[2]) << "Val integer of " << f[0];

    std::string got;
    try {
      got = IntToStr(StrToInt(s));
    } catch (const EConvertError& e) {
      got = "!" + e.Message();
    }
    // The lookup uses the raw first column, before its tabs are unescaped.
    auto mend = kStrToIntMends.find(f[0]);
    EXPECT_EQ(Unescape(got), Unescape(mend != kStrToIntMends.end() ? mend->second : f[3])) << "StrToInt of " << f[0];

    try {
      got = FloatToStr(StrToFloat(s));
    } catch (const EConvertError& e) {
      got = "!" + e.Message();
    }
    EXPECT_EQ(got, Unescape(f[4])) << "StrToFloat of " << f[0];
    rows++;
  }
  // Without this a golden file with no rows would pass.
  EXPECT_GT(rows, 40);
}

// Free Pascal accepts a lone ".", a mantissa-less "e5" and "1e+" as numbers;
// we reject them at the position where a digit is missing.
TEST(TextConversionTest, IncompleteRealsFail) {
  // Codes are 1-based positions. Where the text runs out they point one past its end, as 2 for "."
  // does; "-.e1" stops at the e, position 3. "1e400" is complete but too large for a double, and
  // also gives one past its five characters.
  struct Case {
    const char* text;
    int code;
  } cases[] = {{".", 2}, {"e5", 1}, {"1e+", 4}, {"-.e1", 3}, {"1e400", 6}};
  for (const Case& c : cases) {
    double d = 5;
    int code = 0;
    Val(c.text, d, code);
    EXPECT_EQ(code, c.code) << c.text;
    double v;
    EXPECT_FALSE(TryStrToFloat(c.text, v)) << c.text;
  }
}

TEST(TextConversionTest, IntegerHelpers) {
  EXPECT_EQ(StrToIntDef("x", -3), -3);
  EXPECT_EQ(StrToIntDef(" 42", -3), 42);
  // Sixteen F digits fill all 64 bits and read as -1; a seventeenth digit no longer fits and
  // throws.
  EXPECT_EQ(StrToInt64("$FFFFFFFFFFFFFFFF"), -1);
  EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_THROW(StrToInt64("$1FFFFFFFFFFFFFFFF"), EConvertError);
  EXPECT_THROW(StrToInt("$100000000"), EConvertError);
  EXPECT_THROW(StrToInt("2147483648"), EConvertError);
  int32_t v = 9;
  EXPECT_FALSE(TryStrToInt("", v));
  // A failed TryStrToInt leaves its output as it was.
  EXPECT_EQ(v, 9);
  EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  // The second argument is a minimum width, not a limit. Negative values show the full width of
  // their type: eight digits for 32 bits, sixteen for 64.
  EXPECT_EQ(IntToHex(255, 1), "FF");
  EXPECT_EQ(IntToHex(-1, 2), "FFFFFFFF");
  EXPECT_EQ(IntToHex(int64_t{-1}, 2), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(IntToHex(uint32_t{0xABCDEF}, 0), "ABCDEF");
}

TEST(StringHelpersTest, TrimAndCaseKeepHighBytes) {
  const std::string cyr = "\xCF\xF0\xE8\xE2\xE5\xF2";  // Windows-1251 text
  EXPECT_EQ(Trim(" \t\x01" + cyr + " \x1F\x20"), cyr);
  // The length is given because the literal starts with a NUL, which would otherwise end it at
  // once.
  EXPECT_EQ(Trim(std::string("\x00 ab", 4)), "ab");
  EXPECT_EQ(TrimLeft("  a b  "), "a b  ");
  EXPECT_EQ(TrimRight("  a b \r\n"), "  a b");
  // 0xA0 is the no-break space of Windows-1251; it lies above 0x20 and is kept.
  EXPECT_EQ(Trim("\xA0x\xA0"), "\xA0x\xA0");
  EXPECT_EQ(UpperCase("abc-XYZ " + cyr), "ABC-XYZ " + cyr);
  EXPECT_EQ(LowerCase("ABC-xyz " + cyr), "abc-xyz " + cyr);
  EXPECT_EQ(CompareText("Device", "DEVICE"), 0);
  EXPECT_LT(CompareText("abc", "abd"), 0);
  EXPECT_GT(CompareText("abcd", "ABC"), 0);
  EXPECT_TRUE(SameText("tick", "TICK"));
  // These bytes are the small and capital forms of one Cyrillic letter, but only ASCII letters are
  // folded.
  EXPECT_FALSE(SameText("\xE0", "\xC0"));
}

TEST(StringHelpersTest, ReplaceAndOneBasedHelpers) {
  EXPECT_EQ(StringReplace("a-b-c", "-", "+", 0), "a+b-c");
  EXPECT_EQ(StringReplace("a-b-c", "-", "+", rfReplaceAll), "a+b+c");
  EXPECT_EQ(StringReplace("Ab ab AB", "ab", "x", rfReplaceAll | rfIgnoreCase), "x x x");
  EXPECT_EQ(StringReplace("Ab ab", "ab", "x", rfReplaceAll), "Ab x");
  // Inserted text is not searched again, or this replacement would never end.
  EXPECT_EQ(StringReplace("aaa", "a", "aa", rfReplaceAll), "aaaaaa");
  EXPECT_EQ(StringReplace("abc", "", "x", rfReplaceAll), "abc");
  EXPECT_EQ(StringOfChar('*', 3), "***");
  EXPECT_EQ(StringOfChar('*', -1), "");

  EXPECT_EQ(Copy("abcdef", 2, 3), "bcd");
  EXPECT_EQ(Copy("abcdef", 5, 100), "ef");
  EXPECT_EQ(Copy("abcdef", 7, 1), "");
  // A start of 0 counts as 1 and does not shorten the count; Delete with index 0, below, does
  // nothing instead.
  EXPECT_EQ(Copy("abcdef", 0, 2), "ab");
  EXPECT_EQ(Pos("cd", "abcdcd"), 3);
  EXPECT_EQ(Pos("x", "abc"), 0);
  EXPECT_EQ(Pos("", "abc"), 0);
  std::string s = "abcdef";
  Delete(s, 2, 2);
  EXPECT_EQ(s, "adef");
  Delete(s, 10, 1);
  Delete(s, 0, 1);
  EXPECT_EQ(s, "adef");
  Insert("XY", s, 2);
  EXPECT_EQ(s, "aXYdef");
  Insert("!", s, 100);
  EXPECT_EQ(s, "aXYdef!");
}

// The search finds the first place a plain search finds, with and without
// regard to case, from any start: texts and patterns of few letters (many
// partial matches, periodic patterns) of every small length, at random; and
// longer texts where the upper case is rare (a letter's one form far from
// the other's places).
TEST(StringHelpersTest, SearchFindsTheFirstPlace) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(101);
  const std::string letters = "aAbB";
  auto text = [&](size_t Length, size_t Kinds, bool RareUpper) {
    std::string t;
    for (size_t i = 0; i < Length; ++i) {
      const char c = letters[random() % Kinds];
      t += RareUpper && random() % 64 != 0 ? LowerCase(std::string(1, c))[0] : c;
    }
    return t;
  };
  const std::function<void()> nothing = [] {};
  for (int round = 0; round < 20000; ++round) {
    const size_t kinds = round % 2 == 0 ? 2 : 4;
    const bool longer = round % 4 == 1;
    const std::string s = text(random() % (longer ? 600 : 40), kinds, longer);
    const std::string sub = text(1 + random() % 12, kinds, false);
    // The start can be one past the end of the text, where nothing may be found.
    const size_t from = random() % (s.size() + 2);
    for (const bool ignoreCase : {false, true}) {
      // Upper-casing both sides keeps their lengths, so a plain find gives the expected position
      // for the search that ignores case too.
      const std::string hay = ignoreCase ? UpperCase(s) : s, needle = ignoreCase ? UpperCase(sub) : sub;
      const size_t expected = from > hay.size() ? std::string::npos : hay.find(needle, from);
      ASSERT_EQ(TTextSearch(sub, ignoreCase).Find(s, from, nothing), expected)
          << "'" << sub << "' in '" << s << "' from " << from << (ignoreCase ? " ignoring case" : "");
    }
  }
  // One form of the letter at each place of a long text, the other at its
  // end.
  for (size_t at = 0; at < 600; ++at) {
    for (const char* forms : {"Aa", "aA"}) {
      // The first match starts at the last of the leading b's, index at. The closing letter makes
      // a second match at 601, which a search trying one letter form before the other could
      // wrongly return.
      const std::string s = std::string(at + 1, 'b') + forms[0] + std::string(600 - at, 'b') + forms[1];
      ASSERT_EQ(TTextSearch("ba", true).Find(s, 0, nothing), at) << forms << " " << at;
    }
  }
  // The partial match at 1 breaks at its sixth letter, and the real one starts inside it, so the
  // search must not skip past position 4.
  EXPECT_EQ(Pos("abcabd", "abcabcabdabd"), 4);
  EXPECT_EQ(FindInParts("xx", "x", 2, nothing), std::string::npos);
  EXPECT_EQ(TTextSearch("", false).Find("abc", 0, nothing), std::string::npos);
}

}  // namespace
