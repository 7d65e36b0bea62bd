/*
 * Checks the script standard library from the script's side, mostly by running one PascalScript
 * expression per table row and comparing its result as text. Eval wraps an expression in a
 * function, calls it and folds value, compile error and runtime error into one string, so a row
 * can expect any of the three. Compiled hands back the script itself for longer programs, whose
 * functions the tests then call by name. Both helpers put each new script under the one object
 * that ScriptStdLib returns. The table rows run under a fake clock, which makes results that
 * depend on the current time repeatable.
 */
#include <gtest/gtest.h>

#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/script/script.h"
#include "platform/script/stdlib.h"

namespace {

// Compiles Lines against the standard library; ASSERTs success.
std::unique_ptr<TScript> Compiled(std::vector<std::string> Lines) {
  auto s = std::make_unique<TScript>(&ScriptStdLib());
  s->SetLines(std::move(Lines));
  // A function that returns a value cannot use ASSERT_TRUE. A failure is recorded here, but the
  // caller still receives the script and goes on with it uncompiled.
  EXPECT_TRUE(s->Compile()) << s->ErrorPos() << " " << s->ErrorMsg();
  return s;
}

// The value of a PascalScript expression as text ("error: <msg>" when it raises).
std::string Eval(const std::string& Expr, const std::string& Vars = "") {
  auto s = std::make_unique<TScript>(&ScriptStdLib());
  s->SetLines({"function F: Variant;", Vars.empty() ? "" : "var " + Vars + ";", "begin",
               "  Result := " + Expr + ";", "end;"});
  // The prefix keeps a rejected expression apart from one that raises. The place is left out, as
  // it would refer to the wrapper and not to the expression.
  if (!s->Compile()) return "compile: " + s->ErrorMsg();
  try {
    return s->Call("F", {}).AsString();
  } catch (const EScriptError& e) {
    return "error: " + e.Message();
  }
}

// Result is compared exactly, including the "error: " or "compile: " prefix that Eval adds.
struct TCase {
  const char* Expr;
  const char* Result;
};

class StdLibExpr : public ::testing::TestWithParam<TCase> {};

TEST_P(StdLibExpr, Evaluates) {
  // The rows depend on this moment. 2024-03-05 is a Tuesday, day 3 when Sunday is 1, and
  // 07:08:09.250 is 25200000 + 480000 + 9000 + 250 = 25689250 milliseconds, the value expected of
  // Time * 86400000.
  TFakeClock clock(EncodeDateTime(2024, 3, 5, 7, 8, 9, 250));
  // The guard is given the address of clock, so it must be declared after it: locals are destroyed
  // in reverse order, and the guard goes first.
  TClockGuard guard(&clock);
  EXPECT_EQ(Eval(GetParam().Expr), GetParam().Result) << GetParam().Expr;
}

// No name generator is passed, so gtest numbers the rows and an inserted row renumbers those after
// it. Some rows sit on edges: Round takes a half to the even neighbour (2.5 to 2, 3.5 to 4), the
// digits of IntToHex are a minimum (-1 with 2 still gives FFFFFFFF), 67108865 is 64 * 1024 * 1024
// + 1, and the long StringReplace would grow 2000 characters to 2000 * 40000 = 80000000.
INSTANTIATE_TEST_SUITE_P(
    Table, StdLibExpr,
    ::testing::Values(
        // conversions
        TCase{"IntToStr(-42)", "-42"}, TCase{"IntToHex(255, 4)", "00FF"}, TCase{"IntToHex(-1, 2)", "FFFFFFFF"},
        TCase{"FloatToStr(2.5)", "2.5"}, TCase{"FloatToStr(1/3)", "0.333333333333333"},
        TCase{"StrToInt(' 12')", "12"}, TCase{"StrToInt('x')", "error: \"x\" is an invalid integer"},
        TCase{"StrToIntDef('x', 7)", "7"}, TCase{"StrToFloat('1.25') * 2", "2.5"},
        TCase{"VarToStr(Null) + '|'", "|"}, TCase{"VarToStr(3)", "3"},
        TCase{"Format('%d %s', [5, 'doors'])", "5 doors"}, TCase{"Format('%.2f|%5s|%x', [2.345, 'ab', 255])", "2.35|   ab|FF"},
        TCase{"Format('no args', [])", "no args"},
        TCase{"Format('%d', ['x'])", "error: Invalid argument index in format \"%d\""},
        TCase{"FormatFloat('0.00', 3.14159)", "3.14"},
        TCase{"FormatDateTime('yyyy-mm-dd hh:nn:ss', Now)", "2024-03-05 07:08:09"},
        TCase{"DateToStr(EncodeDate(2024, 3, 5))", "5-3-24"}, TCase{"TimeToStr(EncodeTime(7, 8, 9, 0))", "07:08:09"},
        TCase{"DateTimeToStr(Now)", "5-3-24 07:08:09"},
        // strings (Length, Copy, Chr, Ord come from the compiler)
        TCase{"Length('abc') + Pos('c', 'abc')", "6"}, TCase{"Copy('abcdef', 2, 3)", "bcd"},
        TCase{"UpperCase('aBc') + LowerCase('XyZ')", "ABCxyz"}, TCase{"'[' + Trim('  a b  ') + ']'", "[a b]"},
        TCase{"TrimLeft('  a ') + '|' + TrimRight(' a  ') + '|'", "a | a|"},
        TCase{"Chr(65) + IntToStr(Ord('a'))", "A97"}, TCase{"CompareText('abc', 'ABC')", "0"},
        TCase{"CompareText('a', 'b') < 0", "True"}, TCase{"StringOfChar('*', 3)", "***"},
        TCase{"StringReplace('a-b-c', '-', '+', [rfReplaceAll])", "a+b+c"},
        TCase{"StringReplace('a-b-c', '-', '+', [])", "a+b-c"},
        TCase{"StringReplace('aXa', 'x', '_', [rfReplaceAll, rfIgnoreCase])", "a_a"},
        // a string longer than SetLength makes is refused, made or grown
        TCase{"Length(StringOfChar('a', 300000000))", "error: String too long"},
        TCase{"Length(StringOfChar('a', 67108865))", "error: String too long"},
        TCase{"Length(StringReplace(StringOfChar('a', 2000), 'a', StringOfChar('b', 40000), [rfReplaceAll]))",
              "error: String too long"},
        // math
        TCase{"Round(2.5)", "2"}, TCase{"Round(3.5)", "4"}, TCase{"Round(-2.5)", "-2"}, TCase{"Trunc(-2.7)", "-2"},
        TCase{"Int(2.7)", "2"}, TCase{"Frac(2.75)", "0.75"}, TCase{"Abs(-3)", "3"}, TCase{"Abs(-2.5)", "2.5"},
        TCase{"Sqrt(16)", "4"}, TCase{"Sqrt(-1)", "error: Invalid floating point operation"},
        TCase{"Round(Sin(Pi / 2) * 1000)", "1000"}, TCase{"Round(Cos(0))", "1"}, TCase{"Round(Tan(Pi / 4) * 100)", "100"},
        TCase{"Round(ArcTan(1) * 4 * 1000)", "3142"}, TCase{"Round(Exp(Ln(10)))", "10"},
        TCase{"Ln(0)", "error: Invalid floating point operation"}, TCase{"Power(2, 10)", "1024"},
        TCase{"Min(3, 2)", "2"}, TCase{"Max(3, 2.5)", "3"}, TCase{"Min(1.5, 2)", "1.5"},
        TCase{"Random(1)", "0"}, TCase{"(Random >= 0) and (Random < 1)", "True"},
        // date and time
        TCase{"Date = EncodeDate(2024, 3, 5)", "True"},
        TCase{"Round(Time * 86400000)", "25689250"}, TCase{"DayOfWeek(EncodeDate(2024, 3, 5))", "3"},
        TCase{"IsLeapYear(2024) and not IsLeapYear(1900)", "True"}, TCase{"DaysInMonth(2024, 2)", "29"},
        TCase{"EncodeDate(2024, 2, 30)", "error: Invalid argument to date encode"},
        // errors
        TCase{"IIF(1)", "compile: Undeclared identifier: 'IIF'"}));

TEST(StdLib, VarParametersAndOrdinals) {
  auto s = Compiled({"function F: String;", "var s: String; y, m, d, h, n, sec, ms: Word; i: Integer;", "begin",
                     "  s := 'abcdef'; Delete(s, 2, 3); Insert('XY', s, 2);",
                     "  DecodeDate(EncodeDate(2023, 12, 31), y, m, d);",
                     "  DecodeTime(EncodeTime(23, 59, 58, 999), h, n, sec, ms);",
                     "  i := 5; Inc(i); Inc(i, 10); Dec(i, 2);",
                     "  Result := Format('%s %d-%d-%d %d:%d:%d.%d %d %d %d', [s, y, m, d, h, n, sec, ms, i, High(Byte), Low(ShortInt)]);",
                     "end;"});
  // Delete takes "bcd" out of 'abcdef', and Insert puts XY before the second character of 'aef'.
  // The counter goes 5, 6, 16, 14.
  EXPECT_EQ(s->Call("F", {}).AsString(), "aXYef 2023-12-31 23:59:58.999 14 255 -128");
}

TEST(StdLib, RaiseExceptionIsCaughtByTheScript) {
  auto s = Compiled({"function F: String;", "begin", "  try", "    RaiseException('boom');", "  except",
                     "    on E: Exception do Result := 'caught ' + E.Message;", "  end;", "end;",
                     "procedure G;", "begin", "  RaiseException('stop here');", "end;"});
  EXPECT_EQ(s->Call("F", {}).AsString(), "caught boom");
  try {
    // G has no handler, so the exception leaves the script and reaches C++ as an EScriptError with
    // the script's own text.
    s->Call("G", {});
    FAIL() << "no error";
  } catch (const EScriptError& e) {
    EXPECT_EQ(e.Message(), "stop here");
  }
}

TEST(StdLib, ArrayConstructorsOnlyForOpenArrays) {
  // A bracket list is accepted as an array only where a library function takes an open array.
  // Elsewhere it is read as a set, hence the message for IntToStr([1]). A script cannot declare an
  // "array of const" parameter itself.
  const struct {
    std::vector<std::string> Lines;
    const char* Error;
  } cases[] = {
      {{"var s: String;", "begin s := Format('%d', 5); end."}, "Array constructor expected"},
      {{"var s: String;", "begin s := IntToStr([1]); end."}, "Set constructors are allowed only after IN"},
      {{"procedure P(A: array of const);", "begin end;", "begin end."}, "Dynamic arrays are not supported"},
      {{"var s: String;", "begin s := Format('%d', [1..2]); end."}, "Ranges are allowed only in sets and case labels"},
  };
  for (const auto& c : cases) {
    // Built by hand because Compiled would record the expected compile failure as a test failure.
    TScript s(&ScriptStdLib());
    s.SetLines(c.Lines);
    EXPECT_FALSE(s.Compile());
    EXPECT_EQ(s.ErrorMsg(), c.Error);
  }
}

TEST(StdLib, OneLibraryForAllThreads) { EXPECT_EQ(&ScriptStdLib(), &ScriptStdLib()); }

}  // namespace
