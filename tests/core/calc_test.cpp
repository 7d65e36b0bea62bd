#include "core/calc.h"

#include <gtest/gtest.h>

#include "core/equ_table.h"
#include "tests/support/comma_locale.h"

namespace {

struct CalcCase {
  const char* Expr;
  double Value;  // of VALUE
  int32_t Error;
  double Result;  // checked when Error is 0
  int32_t Pos;    // where reading stopped (checked when not 0)
};

class CalcTable : public ::testing::TestWithParam<CalcCase> {};

TEST_P(CalcTable, Evaluates) {
  const CalcCase& c = GetParam();
  TCalc calc;
  calc.SetVariable("VALUE", c.Value);
  calc.SetExpression(c.Expr);
  calc.Calculate();
  EXPECT_EQ(calc.GetError(), c.Error) << c.Expr;
  if (c.Error == ceNone) {
    EXPECT_DOUBLE_EQ(calc.GetResult(), c.Result) << c.Expr;
  }
  if (c.Pos != 0) {
    EXPECT_EQ(calc.GetPos(), c.Pos) << c.Expr;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formulas, CalcTable,
    ::testing::Values(
        // precedence and parentheses
        CalcCase{"2+3*4", 0, ceNone, 14, 0}, CalcCase{"(2+3)*4", 0, ceNone, 20, 0},
        CalcCase{"10/4", 0, ceNone, 2.5, 0}, CalcCase{"10-4-3", 0, ceNone, 3, 0},
        CalcCase{"24/4/3", 0, ceNone, 2, 0}, CalcCase{"((1+2)*(3+4))", 0, ceNone, 21, 0},
        CalcCase{" 1 +\t2 ", 0, ceNone, 3, 0}, CalcCase{"12.", 0, ceNone, 12, 0},
        // the variable
        CalcCase{"VALUE*2", 1.5, ceNone, 3, 0}, CalcCase{"(VALUE-4)*100/16", 12, ceNone, 50, 0},
        CalcCase{"VALUE*0.1", 25, ceNone, 2.5, 0},
        CalcCase{"VALUE2", 7, ceNone, 7, 0},  // digits end the name; the rest is not examined
        CalcCase{"VALUE*2)", 4, ceNone, 8, 0}, CalcCase{"1 2", 0, ceNone, 1, 0},
        CalcCase{"value*2", 1.5, ceUnknownName, 0, 6}, CalcCase{"2*X", 0, ceUnknownName, 0, 4},
        // errors and where reading stopped
        CalcCase{"7/0", 0, ceDivByZero, 0, 4}, CalcCase{"1/VALUE", 0, ceDivByZero, 0, 8},
        CalcCase{"-1", 0, ceOperandExpected, 0, 2}, CalcCase{"", 0, ceOperandExpected, 0, 1},
        CalcCase{"2+", 0, ceOperandExpected, 0, 3}, CalcCase{"2*)", 0, ceOperandExpected, 0, 4},
        CalcCase{".5", 0, ceBadChar, 0, 1}, CalcCase{"2+$", 0, ceBadChar, 0, 3},
        CalcCase{"(2+3", 0, ceCloseExpected, 0, 5}, CalcCase{"((2)", 0, ceCloseExpected, 0, 5},
        CalcCase{"2+3,5", 0, ceBadChar, 0, 4}));

TEST(Calc, StartsWithVariableAOfOne) {
  TCalc calc;
  calc.SetExpression("A+1");
  calc.Calculate();
  EXPECT_EQ(calc.GetError(), ceNone);
  EXPECT_DOUBLE_EQ(calc.GetResult(), 2.0);
}

TEST(Calc, DivisionByZeroKeepsLeftOperandAndNextExpressionStartsClean) {
  TCalc calc;
  calc.SetExpression("7/0");
  calc.Calculate();
  EXPECT_EQ(calc.GetError(), ceDivByZero);
  EXPECT_DOUBLE_EQ(calc.GetResult(), 7.0);
  calc.SetExpression("7/2");
  EXPECT_EQ(calc.GetError(), ceNone);
  calc.Calculate();
  EXPECT_EQ(calc.GetError(), ceNone);
  EXPECT_DOUBLE_EQ(calc.GetResult(), 3.5);
}

TEST(Calc, ExpressionIsCutTo255Characters) {
  TCalc calc;
  std::string e = "1";
  for (int i = 0; i < 127; i++) e += "+1";  // 255 characters: 128
  calc.SetExpression(e + "+1000");
  calc.Calculate();
  EXPECT_EQ(calc.GetError(), ceNone);
  EXPECT_DOUBLE_EQ(calc.GetResult(), 128.0);
  EXPECT_EQ(calc.GetExpression().size(), 255u);
}

TEST(Calc, ReadsDecimalPointsWhateverTheProcessLocale) {
  TCommaLocale comma;
  KELVA_REQUIRE_COMMA_LOCALE(comma);
  const struct {
    const char* Expr;
    int32_t Error;
    double Result;
  } cases[] = {{"VALUE*0.1", ceNone, 2.5}, {"12.75-0.25", ceNone, 12.5}, {"12.", ceNone, 12}, {"2+3,5", ceBadChar, 0}};
  for (const auto& c : cases) {
    TCalc calc;
    calc.SetVariable("VALUE", 25);
    calc.SetExpression(c.Expr);
    calc.Calculate();
    EXPECT_EQ(calc.GetError(), c.Error) << c.Expr;
    if (c.Error == ceNone) {
      EXPECT_DOUBLE_EQ(calc.GetResult(), c.Result) << c.Expr;
    }
  }
}

TEST(EquTable, ResolvesUpToThreeLevels) {
  TEQUTable t;
  t.Add("A", "B");
  t.Add("B", "C");
  t.Add("C", "5");
  EXPECT_EQ(t.Resolve("A"), "5");
  EXPECT_EQ(t.Resolve("C"), "5");
  EXPECT_EQ(t.Resolve("7"), "7");
  EXPECT_EQ(t.Resolve("Z"), "Z");

  TEQUTable deep;
  deep.Add("A", "B");
  deep.Add("B", "C");
  deep.Add("C", "D");
  deep.Add("D", "5");
  EXPECT_EQ(deep.Resolve("A"), "D");  // the caller reports it as no number
}

TEST(EquTable, FirstNameWinsAndTextsAreCutTo30) {
  TEQUTable t;
  t.Add("X", "1");
  t.Add("X", "2");
  t.Add(std::string(35, 'N'), std::string(35, '7'));
  EXPECT_EQ(t.Resolve("X"), "1");
  EXPECT_EQ(t.Items(2).Name, std::string(30, 'N'));
  EXPECT_EQ(t.Items(2).Value, std::string(30, '7'));
  EXPECT_EQ(t.Resolve(std::string(30, 'N')), std::string(30, '7'));
  // a number is never substituted, even when an equate has its text as name
  t.Add("12", "13");
  EXPECT_EQ(t.Resolve("12"), "12");
}

}  // namespace
