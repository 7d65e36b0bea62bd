// Numbers in configuration texts, formulas and scripts are read with "." as
// the decimal point whatever the locale the process runs under.
#include <gtest/gtest.h>

#include "platform/rtl/float_text.h"
#include "platform/script/script.h"
#include "tests/platform/script_run.h"
#include "tests/support/comma_locale.h"

namespace {

TEST(NumberLocale, ReaderTakesThePointAndStopsAtAComma) {
  TCommaLocale comma;
  KELVA_REQUIRE_COMMA_LOCALE(comma);
  // Used pins down where reading stopped: "1,5" gives 1 after one character, "12.75e1x" gives
  // 127.5 after seven and leaves the x, and "x" gives 0 with the end still at the start.
  const struct {
    const char* Text;
    double Value;
    size_t Used;  // characters read
  } cases[] = {{"1.5", 1.5, 3}, {"12.75e1x", 127.5, 7}, {"1,5", 1, 1}, {"2.5E-1", 0.25, 6}, {"x", 0, 0}};
  for (const auto& c : cases) {
    char* end = nullptr;
    EXPECT_DOUBLE_EQ(StrToDoubleC(c.Text, &end), c.Value) << c.Text;
    EXPECT_EQ(static_cast<size_t>(end - c.Text), c.Used) << c.Text;
  }
  EXPECT_DOUBLE_EQ(StrToFloat("0.125"), 0.125);
}

// The sum is 2.5 + 15 = 17.5. A reader that followed the comma locale would stop at the point of
// 1.25 and take 1, so the exact output shows that both constants were read in full.
TEST(NumberLocale, ScriptFloatConstants) {
  TCommaLocale comma;
  KELVA_REQUIRE_COMMA_LOCALE(comma);
  const struct {
    const char* Language;
    std::vector<std::string> Lines;
  } cases[] = {{"PascalScript", {"begin", "  Writeln(1.25 * 2 + 1.5e1);", "end."}},
               {"C++Script", {"{", "  Writeln(1.25 * 2 + 1.5e1);", "}"}},
               {"BasicScript", {"Writeln(1.25 * 2 + 1.5e1)"}}};
  for (const auto& c : cases) {
    TScriptRun r = RunScript(c.Lines, c.Language);
    EXPECT_EQ(r.Error, "") << c.Language;
    EXPECT_EQ(r.Output, "17.5") << c.Language;
  }
}

}  // namespace
