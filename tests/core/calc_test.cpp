/*
 * Checks the formula calculator, its compiled form and the table of equates that replaces names by
 * texts. Tables of cases fix results, error codes and stop positions; then an evaluator that works
 * straight from the text serves as the yardstick for TCalcProgram over many formulas and values.
 * TCalc takes its variable and expression first, then Calculate, and only then are the error and
 * the result read.
 */
#include "core/channels/calc.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/channels/equ_table.h"
#include "tests/support/comma_locale.h"

namespace {

struct CalcCase {
  const char* Expr;
  double Value;  // of VALUE
  int32_t Error;
  double Result;  // checked when Error is 0
  // Counts from 1, so a text read to its end stops at its length plus 1: "7/0" gives 4.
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
  // After an error the result is a leftover operand, which other tests check, so it is not
  // compared here.
  if (c.Error == ceNone) {
    EXPECT_DOUBLE_EQ(calc.GetResult(), c.Result) << c.Expr;
  }
  if (c.Pos != 0) {
    EXPECT_EQ(calc.GetPos(), c.Pos) << c.Expr;
  }
}

// An operator is consumed before the error is found, a bad character is not: "-1" stops at 2
// because there is no unary minus, while ".5" stops at 1. A name is read whole before it is
// refused, so "value*2" stops at 6. Text after a complete formula is not an error as long as its
// first token can be read: "VALUE*2)" gives 8, but "2+3,5" fails on the comma.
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
  // The operand left of the failed division stays as the result.
  EXPECT_DOUBLE_EQ(calc.GetResult(), 7.0);
  calc.SetExpression("7/2");
  // SetExpression alone must clear the old error, before Calculate runs.
  EXPECT_EQ(calc.GetError(), ceNone);
  calc.Calculate();
  EXPECT_EQ(calc.GetError(), ceNone);
  EXPECT_DOUBLE_EQ(calc.GetResult(), 3.5);
}

TEST(Calc, ExpressionIsCutTo255Characters) {
  TCalc calc;
  std::string e = "1";
  for (int i = 0; i < 127; i++) e += "+1";  // 255 characters: 128
  // The cut falls just before "+1000"; a result of 1128 would mean that the tail was read.
  calc.SetExpression(e + "+1000");
  calc.Calculate();
  EXPECT_EQ(calc.GetError(), ceNone);
  EXPECT_DOUBLE_EQ(calc.GetResult(), 128.0);
  EXPECT_EQ(calc.GetExpression().size(), 255u);
}

// The formula evaluated directly while its text is read, as the
// calculator did before formulas were compiled: the reference for the
// compiled form (result bits, error and position).
class TReadingEvaluator {
 public:
  TReadingEvaluator(const std::string& Expr, double Var) : FExpr(Expr.substr(0, 255)), FVar(Var) {}
  // Reads the first token ahead, as the parsing methods expect to find one in FToken. Position and
  // error are kept in the object, so an object serves for one run only. Pos is the place after the
  // last token read, which may be one token beyond the last operand used.
  int32_t Run(double& Result, int32_t& Pos) {
    NextToken();
    Result = FError != ceNone ? 0.0 : Expression();
    Pos = FPos;
    return FError;
  }

 private:
  enum { tkValue, tkPlus, tkMinus, tkMul, tkDiv, tkOpen, tkClose, tkEnd };
  // Puts the next token in FToken and moves FPos past it. On an error FToken keeps its old value,
  // so callers must test FError before they look at FToken.
  void NextToken() {
    const int32_t len = static_cast<int32_t>(FExpr.size());
    while (FPos <= len && (FExpr[FPos - 1] == ' ' || FExpr[FPos - 1] == '\t')) FPos++;
    if (FPos > len) {
      FToken = tkEnd;
      return;
    }
    const char c = FExpr[FPos - 1];
    const char* ops = "()*+-/";
    // Paired by index with the characters in ops; both lists must keep the same order.
    const int tokens[] = {tkOpen, tkClose, tkMul, tkPlus, tkMinus, tkDiv};
    for (int i = 0; i < 6; ++i) {
      if (c == ops[i]) {
        FToken = tokens[i];
        FPos++;
        return;
      }
    }
    // Both tests are false past the end of the text, which is what stops the reading loops.
    auto digit = [&](int32_t p) { return p <= len && FExpr[p - 1] >= '0' && FExpr[p - 1] <= '9'; };
    auto letter = [&](int32_t p) { return p <= len && std::isalpha(static_cast<unsigned char>(FExpr[p - 1])); };
    std::string text;
    if (digit(FPos)) {
      while (digit(FPos)) text += FExpr[FPos++ - 1];
      // A number takes one point at most, and one without a point gets ".0" added: "12" is
      // converted as "12.0". In "1.5.5" the second point is left over and becomes a bad character.
      if (FPos <= len && FExpr[FPos - 1] == '.') {
        text += FExpr[FPos++ - 1];
        while (digit(FPos)) text += FExpr[FPos++ - 1];
      } else {
        text += ".0";
      }
      if (!ReadCalcNumber(text, FNum)) {
        FError = ceBadNumber;
        return;
      }
      FToken = tkValue;
      return;
    }
    if (letter(FPos)) {
      while (letter(FPos)) text += FExpr[FPos++ - 1];
      // Case matters, and a digit ends the name: "VALUE2" gives VALUE and then a separate number 2
      // that nothing takes.
      if (text != "VALUE") {
        FError = ceUnknownName;
        return;
      }
      FNum = FVar;
      FToken = tkValue;
      return;
    }
    FError = ceBadChar;
  }
  double Factor() {
    if (FToken == tkValue) {
      // Saved first, because NextToken overwrites FNum when another number follows.
      double v = FNum;
      NextToken();
      return v;
    }
    if (FToken != tkOpen) {
      FError = ceOperandExpected;
      return 0.0;
    }
    NextToken();
    // After a bad character FToken is still tkOpen and the position has not moved, so going on
    // would recurse without end.
    if (FError != ceNone) return 0.0;
    double v = Expression();
    if (FError != ceNone) return v;
    if (FToken != tkClose) {
      FError = ceCloseExpected;
      return v;
    }
    NextToken();
    return v;
  }
  // Works from left to right, so 24/4/3 is 2. When the right operand fails, the left value is
  // returned as it stands.
  double Term() {
    double v = Factor();
    while (FError == ceNone && (FToken == tkMul || FToken == tkDiv)) {
      const int op = FToken;
      NextToken();
      if (FError != ceNone) break;
      double r = Factor();
      if (FError != ceNone) break;
      // The comparison with 0.0 also holds for -0.0, so both divisors give the error and not an
      // infinity.
      if (op == tkMul)
        v *= r;
      else if (r == 0.0)
        FError = ceDivByZero;
      else
        v /= r;
    }
    return v;
  }
  // Takes whole terms as operands, which gives * and / their precedence: 2+3*4 adds 12 to 2. In
  // "1+7/0" the failed term is dropped and 1 remains.
  double Expression() {
    double v = Term();
    while (FError == ceNone && (FToken == tkPlus || FToken == tkMinus)) {
      const int op = FToken;
      NextToken();
      if (FError != ceNone) break;
      double r = Term();
      if (FError != ceNone) break;
      v = op == tkPlus ? v + r : v - r;
    }
    return v;
  }

  std::string FExpr;
  double FVar;
  int FToken = tkEnd;
  double FNum = 0.0;
  int32_t FPos = 1;
  int32_t FError = ceNone;
};

TEST(CalcProgram, GivesWhatReadingTheTextGivesForEveryValue) {
  // Some formulas fail for certain values only: "1/(VALUE-4)" divides by zero just at 4. In
  // "1/VALUE*$" the value decides which error comes first: division by zero at 0, the bad
  // character otherwise. A compiled program has to keep that order.
  const char* formulas[] = {
      "VALUE*0.1", "VALUE*2", "(VALUE-4)*100/16", "VALUE/1000", "VALUE+273.15", "VALUE*0.001",
      "((VALUE*0.001+0.25)*VALUE-3.5)*VALUE/(VALUE+1)", "0.5*VALUE*VALUE-2*VALUE+7", "100/VALUE", "VALUE/VALUE",
      "1/(VALUE-4)", "1+7/0", "(7/0)", "2*(3+4/VALUE)", "1/VALUE*$", "1/VALUE+(2", "VALUE-VALUE-VALUE",
      "VALUE2", "VALUE*2)", "1 2", "(1+2$", "2+3,5", "1.5.5", "12.", "1e5", "value", "", "-1", "(", "()",
      "((((VALUE))))", "3-VALUE*VALUE/2+VALUE", "99999999999999999999999999999*VALUE", "VALUE/0.0", "0/0",
  };
  const double values[] = {0.0, -0.0, 1.25, -3.0, 4.0, 12.0, 1e300, -1e300, 1e-310,
                           std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  std::string big = "1" + std::string(400, '0');
  std::vector<std::string> all(std::begin(formulas), std::end(formulas));
  all.push_back(big);
  // The cut to 255 characters removes "1*VALUE" here, so the formula is 1 for every value.
  all.push_back("1." + std::string(400, '0') + "1*VALUE");
  for (const std::string& f : all) {
    // Compiled once and run for all values, so nothing from one run may leak into the next.
    TCalcProgram program;
    program.Compile(f, "VALUE");
    for (double v : values) {
      double want = 0.0, got = 0.0;
      int32_t wantPos = 0, gotPos = 0;
      const int32_t wantError = TReadingEvaluator(f, v).Run(want, wantPos);
      const int32_t gotError = program.Run(v, got, &gotPos);
      EXPECT_EQ(gotError, wantError) << f << " with " << v;
      EXPECT_EQ(gotPos, wantPos) << f << " with " << v;
      // Compares bits, since NaN never equals itself and 0.0 == -0.0 would hide a wrong sign.
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << f << " with " << v << ": " << got << " " << want;
    }
  }
}

// Results that an error leaves: each level keeps the operand it holds.
TEST(CalcProgram, ErrorsLeaveTheOperandHeldAtTheOuterLevel) {
  // In "(2*3)*4$" the bad character is met while reading on after 4, before the product is formed,
  // so 6 remains.
  struct {
    const char* Expr;
    int32_t Error;
    double Result;
  } cases[] = {{"1+7/0", ceDivByZero, 1}, {"(7/0)", ceDivByZero, 7}, {"3*(1+2/0)", ceDivByZero, 3},
               {"(1+2$", ceBadChar, 1}, {"(2*3)*4$", ceBadChar, 6}, {"(", ceOperandExpected, 0}};
  for (const auto& c : cases) {
    TCalc calc;
    calc.SetExpression(c.Expr);
    calc.Calculate();
    EXPECT_EQ(calc.GetError(), c.Error) << c.Expr;
    EXPECT_EQ(calc.GetResult(), c.Result) << c.Expr;
  }
}

TEST(CalcProgram, CompiledForTheVariableNameOfTheCalculation) {
  TCalc calc;
  calc.SetExpression("X*2");
  calc.SetVariable("X", 3);
  calc.Calculate();
  EXPECT_EQ(calc.GetError(), ceNone);
  EXPECT_EQ(calc.GetResult(), 6.0);
  calc.SetVariable("Y", 3);  // the same text, another name
  calc.Calculate();
  EXPECT_EQ(calc.GetError(), ceUnknownName);
  TCalcProgram none;
  double r = 5;
  EXPECT_FALSE(none.Compiled());
  // A program that was never compiled answers like an empty formula.
  EXPECT_EQ(none.Run(1, r), ceOperandExpected);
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

  // One link more than the table follows: the search stops at D after three steps and sets no
  // error.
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
  // Index 2 shows that the second X was stored too; it is only never found, because the first
  // match wins.
  EXPECT_EQ(t.Items(2).Name, std::string(30, 'N'));
  EXPECT_EQ(t.Items(2).Value, std::string(30, '7'));
  EXPECT_EQ(t.Resolve(std::string(30, 'N')), std::string(30, '7'));
  // a number is never substituted, even when an equate has its text as name
  t.Add("12", "13");
  EXPECT_EQ(t.Resolve("12"), "12");
}

TEST(Calc, ReadsDecimalPointsWhateverTheProcessLocale) {
  TCommaLocale comma;
  KELVA_REQUIRE_COMMA_LOCALE(comma);
  // "2+3,5" must stay an error even where the comma is the locale's decimal sign.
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

}  // namespace
