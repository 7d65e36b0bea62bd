// The corpus of every language (script_corpus.h) run against its expected
// Writeln output, and the error cases of every language; the PascalScript
// error cases: compile and runtime errors with their line and column.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/script/stdlib.h"
#include "tests/platform/script_corpus.h"

namespace {

// The language and the program arrive as a tuple built by InLanguage. RunScript gets no parent
// library here, so a corpus program has only Writeln on top of what a bare TScript offers.
TEST_P(ScriptCorpus, ProducesExpectedOutput) {
  const TCorpusCase& c = std::get<1>(GetParam());
  TScriptRun r = RunScript(c.Lines, std::get<0>(GetParam()));
  // A program that fails to compile writes nothing, so the test stops here and prints the compile
  // error with its place instead of adding a useless output mismatch.
  ASSERT_TRUE(r.Compiled) << r.Error;
  // Checked apart from the output because lines written before a runtime error stay in Output: a
  // program that raises after its last Writeln would otherwise pass.
  EXPECT_EQ(r.Error, "");
  // The lines are joined with '|', but only once Output is non-empty. A program writing '' and
  // then 'a' therefore yields "a", not "|a", so an expected text cannot show empty leading lines.
  EXPECT_EQ(r.Output, c.Output);
}

// Differs from the corpus test only in the third argument, which makes the standard library the
// parent of the script. Each run builds its own TScript, so script variables do not carry over
// from one case to the next.
TEST_P(ScriptIdioms, ProducesExpectedOutput) {
  const TCorpusCase& c = std::get<1>(GetParam());
  TScriptRun r = RunScript(c.Lines, std::get<0>(GetParam()), &ScriptStdLib());
  ASSERT_TRUE(r.Compiled) << r.Error;
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Output, c.Output);
}

// PascalScript as Delphi users write it.
const TCorpusCase kIdioms[] = {
    {"VariantArithmetic",
     {"var w, v: Variant; i: Integer;", "begin", "  w := '10'; i := w + 5; Writeln(i);",
      "  Writeln(w + 5); Writeln(5 + w); Writeln(w + '5'); Writeln(w + 2.5);", "  v := 'abc'; Writeln(v + 1);", "end."},
     "15|15|15|105|12.5|abc1"},
    {"DynamicArrays",
     {"var a, b: array of Integer; m: array of array of String; i: Integer;",
      "function Sum(const x: array of Integer): Integer;", "var k: Integer;", "begin", "  Result := 0;",
      "  for k := Low(x) to High(x) do Result := Result + x[k];", "end;", "var st: array[1..3] of Integer;", "begin",
      "  Writeln(Length(a)); Writeln(High(a));", "  SetLength(a, 3);",
      "  for i := Low(a) to High(a) do a[i] := (i + 1) * 10;", "  Writeln(Sum(a));",
      "  SetLength(a, 5); Writeln(Length(a)); Writeln(a[2] + a[4]);", "  b := a; b[0] := 99; Writeln(a[0]);",
      "  SetLength(b, 1); b[0] := 7; Writeln(a[0]);",
      "  SetLength(m, 2, 3); m[1][2] := 'x'; m[1, 0] := 'y'; Writeln(Length(m[1])); Writeln(m[1][0] + m[1, 2]);",
      "  st[1] := 1; st[2] := 2; st[3] := 3; Writeln(Sum(st));", "end."},
     "0|-1|60|5|30|99|99|3|yx|6"},
    {"TypeSection",
     {"type",
      "  TColor = (clRed, clGreen, clBlue);",
      "  TPoint = record",
      "    X, Y: Integer;",
      "    Name: String;",
      "  end;",
      "  TRow = array[1..3] of Integer;",
      "  TPoints = array of TPoint;",
      "var c: TColor; p, q: TPoint; r: TRow; l: TPoints;",
      "function Shift(pt: TPoint; d: Integer): TPoint;",
      "begin",
      "  Result := pt; Result.X := Result.X + d;",
      "end;",
      "begin",
      "  c := clBlue; Writeln(Ord(c)); Writeln(Ord(High(TColor)));",
      "  for c := clRed to clBlue do",
      "    case c of",
      "      clRed: Writeln('red');",
      "      clGreen, clBlue: Writeln('other');",
      "    end;",
      "  p.X := 1; p.Y := 2; p.Name := 'a';",
      "  q := p; q.X := 5; Writeln(p.X); Writeln(q.X + q.Y); Writeln(q.Name);",
      "  q := Shift(p, 10); Writeln(q.X); Writeln(p.X);",
      "  r[2] := 7; Writeln(r[2] + Length(r));",
      "  SetLength(l, 2); l[1].X := 9; l[1].Name := 'n'; Writeln(l[1].X + l[0].X); Writeln(l[1].Name);",
      "end."},
     "2|2|red|other|other|1|7|a|11|1|10|9|n"},
    // High and Low of a type name give the bounds of the type; of a string
    // 1 and its length; SetLength gives each dimension its own length.
    {"BoundsOfTypesAndValues",
     {"type TColor = (clRed, clGreen, clBlue);", "var s: String; st: array[2..5] of Byte;",
      "  a: array of array of array of Integer;", "begin",
      "  Writeln(High(Byte)); Writeln(Low(ShortInt)); Writeln(High(Word)); Writeln(Low(Integer));",
      "  Writeln(High(Cardinal)); Writeln(High(Int64)); Writeln(Ord(Low(TColor)));",
      "  s := 'abcd'; Writeln(Low(s)); Writeln(High(s)); Writeln(Low(st)); Writeln(High(st));",
      "  SetLength(a, 2, 3, 4); a[1, 2, 3] := 7;",
      "  Writeln(Length(a)); Writeln(Length(a[1])); Writeln(Length(a[1][2])); Writeln(a[1][2][3] + a[0, 0, 0]);",
      "end."},
     "255|-128|65535|-2147483648|4294967295|9223372036854775807|0|1|4|2|5|2|3|4|7"},
    {"TypedConstantArrays",
     {"const", "  Primes: array[0..4] of Integer = (2, 3, 5, 7, 11);",
      "  Names: array[1..2] of String = ('alpha', 'beta');",
      "  Grid: array[0..1, 0..2] of Integer = ((1, 2, 3), (4, 5, 6));", "  Scale: Double = 2.5;",
      "type TPair = array[0..1] of String;", "const Pair: TPair = ('x', 'y');", "var i, s: Integer;", "begin",
      "  s := 0; for i := Low(Primes) to High(Primes) do s := s + Primes[i]; Writeln(s);",
      "  Writeln(Names[2]); Writeln(Grid[1, 2] + Grid[0][0]); Writeln(Scale * 2); Writeln(Pair[0] + Pair[1]);", "end."},
     "28|beta|7|5|xy"},
    {"NullAndEmpty",
     {"var v: Variant;", "begin", "  Writeln(VarIsEmpty(v)); Writeln(VarIsNull(v));",
      "  v := Null; Writeln(VarIsNull(v)); Writeln(VarIsEmpty(v)); Writeln(VarToStr(v) = '');",
      "  v := 0; Writeln(VarIsNull(v)); Writeln(VarIsEmpty(v));", "end."},
     "True|False|True|False|True|False|False"},
    // Null equals Null and nothing else (Unassigned, 0 and '' included);
    // Unassigned is the empty Variant.
    {"NullEqualsOnlyNull",
     {"var v, w: Variant; i: Integer;", "begin", "  v := Null; w := Unassigned; i := 0;",
      "  Writeln(v = Null); Writeln(v <> Null); Writeln(Null = v); Writeln(Null = Null);",
      "  Writeln(v = 0); Writeln(v <> 0); Writeln(v = ''); Writeln(i = v); Writeln(v = w); Writeln(v <> w);",
      "  Writeln(VarIsEmpty(w)); Writeln(w = Null); Writeln(w = 0);", "  w := 'x'; Writeln(w = Null);",
      "  if v = Null then Writeln('null');", "end."},
     "True|False|True|True|False|True|False|False|False|True|True|False|True|False|null"},
    {"FloatToStrFAndQuotedStr",
     {"begin", "  Writeln(FloatToStrF(3.14159, ffFixed, 8, 2));",
      "  Writeln(FloatToStrF(1234567.891, ffNumber, 12, 1));", "  Writeln(FloatToStrF(2.5, ffGeneral, 15, 0));",
      "  Writeln(FloatToStrF(1500, ffExponent, 5, 3));", "  Writeln(QuotedStr('it''s')); Writeln(QuotedStr(''));",
      "end."},
     "3.14|1,234,567.9|2.5|1.5000E+003|'it''s'|''"},
};

// Each row of kIdioms becomes one test named after its Name field, for example
// Pascal/ScriptIdioms.ProducesExpectedOutput/DynamicArrays, so names must be unique in the table
// and valid as gtest names. The expected texts also fix semantics that are easy to break: in
// DynamicArrays "b := a" shares the elements, so b[0] := 99 shows up in a[0], while SetLength(b,
// 1) detaches b, so b[0] := 7 leaves a[0] at 99.
INSTANTIATE_TEST_SUITE_P(Pascal, ScriptIdioms, InLanguage("PascalScript", kIdioms), TCaseName());

// Only equality takes Null: an order with it stays a conversion error.
TEST(PascalLanguage, NullHasNoOrder) {
  TScriptRun r = RunScript({"var v: Variant;", "begin", "  v := Null;", "  Writeln(v < 1);", "end."}, "PascalScript",
                           &ScriptStdLib());
  // The comparison has to compile, because what a Variant holds is known only when the script
  // runs. The error below therefore comes from Execute, not from Compile.
  ASSERT_TRUE(r.Compiled) << r.Error;
  EXPECT_EQ(r.Error, "4:13 Could not convert variant of type (Null) into type (Double)");
}

// The prefix Pascal serves three suites in this file; gtest needs it to be unique only within one
// suite.
INSTANTIATE_TEST_SUITE_P(Pascal, ScriptCorpus, InLanguage("PascalScript", kPascalCorpus), TCaseName());

// One body serves compile and runtime errors, since RunScript gives both the form "line:col
// message". Output is not compared, so what a program writes before it fails, like the 1 in
// UncaughtRaise, has no effect on the result.
TEST_P(ScriptErrors, ReportsPlaceAndMessage) {
  const TErrorCase& c = std::get<1>(GetParam());
  TScriptRun r = RunScript(c.Lines, std::get<0>(GetParam()));
  // The text alone does not tell in which phase the error came, so the phase is checked here. A
  // mismatch does not end the test, and the message is still compared.
  EXPECT_EQ(r.Compiled, !c.CompileError);
  EXPECT_EQ(r.Error, c.Error);
}

// The flag after the lines is true for a compile error and false for one raised while running.
// Lines and columns count from 1, and the column depends on the kind of error: StringToInteger
// points at the value (3:8, the opening quote), DivisionByZero at the operator (4:10, the "div"),
// IndexOutOfRange at the index (4:5) and BadVariantConversion at the start of the assignment
// (4:3). MissingEndAtEof gives 3:14, one past the 13 characters of the last line. Changing the
// blanks in a program shifts its expected column.
const TErrorCase kErrors[] = {
    {"UndeclaredName",
     {"var i: Integer;", "begin", "  i := 1;", "  j := i + 2;", "end."},
     true,
     "4:3 Undeclared identifier: 'j'"},
    {"UndeclaredInExpression", {"begin", "  Writeln(1 + Foo);", "end."}, true, "2:15 Undeclared identifier: 'Foo'"},
    {"MissingEnd",
     {"begin", "  if True then begin", "    Writeln(1);", "end."},
     true,
     "4:4 'END' expected but '.' found"},
    {"MissingEndAtEof",
     {"procedure P;", "begin", "  Writeln(1);"},
     true,
     "3:14 'END' expected but 'end of file' found"},
    {"StringToInteger",
     {"var i: Integer;", "begin", "  i := 'abc';", "end."},
     true,
     "3:8 Incompatible types: 'Integer' and 'String'"},
    {"FloatToInteger",
     {"var i: Integer;", "begin", "  i := 1.5;", "end."},
     true,
     "3:8 Incompatible types: 'Integer' and 'Double'"},
    {"IntrinsicArgumentType",
     {"begin", "  Writeln(Length(5));", "end."},
     true,
     "2:18 Incompatible types: 'String' and 'Integer'"},
    {"ConditionNotBoolean",
     {"begin", "  if 1 then Writeln(1);", "end."},
     true,
     "2:6 Type of expression must be BOOLEAN"},
    {"VarParamNeedsVariable",
     {"procedure P(var x: Integer); begin end;", "begin", "  P(1 + 2);", "end."},
     true,
     "3:7 Variable required"},
    {"TooManyArguments",
     {"procedure P(x: Integer); begin end;", "begin", "  P(1, 2);", "end."},
     true,
     "3:8 Too many actual parameters"},
    {"Redeclared", {"var a: Integer;", "    A: String;", "begin end."}, true, "2:5 Identifier redeclared: 'A'"},
    {"BreakOutsideLoop", {"begin", "  Break;", "end."}, true, "2:3 BREAK outside a loop"},
    {"UsesClause", {"uses Foo;", "begin end."}, true, "1:1 units are not supported"},
    {"BadCharacter", {"begin", "  Writeln(1 ? 2);", "end."}, true, "2:13 Illegal character '?'"},
    {"UnterminatedString", {"begin", "  Writeln('abc);", "end."}, true, "2:11 Unterminated string"},
    {"AssignToConst", {"const C = 1;", "begin", "  C := 2;", "end."}, true, "3:3 Left side cannot be assigned to"},
    {"DivisionByZero",
     {"var a, b: Integer;", "begin", "  a := 1;", "  b := a div (a - 1);", "end."},
     false,
     "4:10 Division by zero"},
    {"IndexOutOfRange",
     {"var a: array[1..3] of Integer; i: Integer;", "begin", "  i := 4;", "  a[i] := 1;", "end."},
     false,
     "4:5 Index out of range"},
    {"StringIndexOutOfRange",
     {"var s: String;", "begin", "  s := 'ab';", "  Writeln(s[3]);", "end."},
     false,
     "4:13 String index out of range"},
    {"UncaughtRaise",
     {"begin", "  Writeln(1);", "  raise Exception.Create('stop here');", "end."},
     false,
     "3:3 stop here"},
    {"BadVariantConversion",
     {"var v: Variant; i: Integer;", "begin", "  v := 'abc';", "  i := v;", "end."},
     false,
     "4:3 Invalid variant type cast"},
    {"DeepRecursion",
     {"function F(n: Integer): Integer;", "begin", "  Result := F(n + 1);", "end;", "begin", "  F(0);", "end."},
     false,
     "3:13 Stack overflow"},
    {"ConstArrayCount",
     {"const A: array[0..2] of Integer = (1, 2);", "begin end."},
     true,
     "1:35 Number of elements (2) differs from declaration (3)"},
    {"DynamicIndexOutOfRange",
     {"var a: array of Integer;", "begin", "  SetLength(a, 2);", "  a[2] := 1;", "end."},
     false,
     "4:5 Index out of range"},
    {"UnknownField",
     {"type T = record X: Integer; end;", "var r: T;", "begin", "  r.Y := 1;", "end."},
     true,
     "4:5 Undeclared identifier: 'Y'"},
    {"ParenthesesAreNoIndex",
     {"var a: array[0..1] of Integer;", "begin", "  a(0) := 1;", "end."},
     true,
     "3:4 Left side cannot be assigned to"},
    {"StaticArrayTooLarge", {"var a: array[0..9999, 0..9999] of Integer;", "begin end."}, true, "1:8 Array too large"},
    {"DynamicArrayTooLarge",
     {"var a: array of array of Integer;", "begin", "  SetLength(a, 100000, 100000);", "end."},
     false,
     "3:3 Array too large"},
    {"DynamicArrayOfGigabytes",
     {"var a: array of Integer;", "begin", "  SetLength(a, 16000000);", "end."},
     false,
     "3:3 Array too large"},
};

// Text that nests beyond the limit is refused at compile time rather than
// exhausting the stack of the compiler or the interpreter.
TEST(ScriptLimits, DeepNestingIsACompileError) {
  // Addition groups from the left, so 5000 times " + 1" makes each sum the left operand of the
  // next: deep nesting without a single bracket in the text.
  std::string chain = "  x := 1";
  for (int i = 0; i < 5000; i++) chain += " + 1";
  // These parentheses are never closed. The limit has to stop the parser on its way in; if it read
  // on to the "1;", it would report a missing ')' and the search for the message below would fail.
  std::string parens(3000, '(');
  const std::vector<std::vector<std::string>> texts = {
      {"var x: Integer;", "begin", chain + ";", "end."},
      {"var x: Integer;", "begin", "  x := " + parens + "1;", "end."},
  };
  for (size_t i = 0; i < texts.size(); i++) {
    TScriptRun r = RunScript(texts[i]);
    EXPECT_FALSE(r.Compiled) << i;
    // Only the message is searched for, not the whole text, because the place in front of it
    // depends on where the limit is reached.
    EXPECT_NE(r.Error.find("Nesting too deep"), std::string::npos) << r.Error;
  }
  // The same limit for statements: each "if True then" is the body of the one before, 3000 deep,
  // around a single Writeln. Apart from its depth the program is valid, so depth is the only
  // reason to refuse it.
  std::vector<std::string> nested = {"begin"};
  for (int i = 0; i < 3000; i++) nested.push_back("if True then");
  nested.push_back("Writeln(1);");
  nested.push_back("end.");
  TScriptRun r = RunScript(nested);
  // RunScript returns before Execute when compiling fails, so the nested statements are never run.
  EXPECT_FALSE(r.Compiled);
  EXPECT_NE(r.Error.find("Nesting too deep"), std::string::npos) << r.Error;
}

// Programs cut anywhere (after a line, in the middle of one) compile or
// give a compile error with a place inside the text; none crashes a parser.
TEST(ScriptLimits, CutProgramsCompileOrGiveAnError) {
  // For each program and each n up to its line count, the first n lines are compiled with the last
  // one kept whole, cut to a half and cut to a third: "end." becomes "end.", "en" and "e". Nothing
  // is executed. When compiling fails, the line number before the ':' in ErrorPos must lie between
  // 1 and n.
  for (const auto& l : kCorpora) ExpectCutProgramsCompileOrFail(l.Language, l.Corpus);
  // The helper compiles without a parent library, even for these programs. A name that is unknown
  // for that reason is just another compile error, and passes as long as its line is inside the
  // text.
  ExpectCutProgramsCompileOrFail("PascalScript", kIdioms);
}

// The test body knows no language of its own: it travels in the tuple next to the case, so a new
// Pascal error case needs only a row in kErrors.
INSTANTIATE_TEST_SUITE_P(Pascal, ScriptErrors, InLanguage("PascalScript", kErrors), TCaseName());

}  // namespace
