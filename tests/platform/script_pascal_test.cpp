// PascalScript programs run against their expected Writeln output; compile
// and runtime errors with their line and column.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/script/script.h"

namespace {

struct TRun {
  bool Compiled = false;
  std::string Output;  // Writeln lines joined with '|'
  std::string Error;   // compile error "line:col message" or runtime error "line:col message"
};

TRun RunScript(const std::vector<std::string>& lines) {
  TRun r;
  TScript s;
  s.AddFunction("procedure Writeln(S: Variant)", [&](void*, const std::string&, TScriptArgs& a) {
    if (!r.Output.empty()) r.Output += "|";
    r.Output += a[0].AsString();
    return Variant();
  });
  s.SetLines(lines);
  r.Compiled = s.Compile();
  if (!r.Compiled) {
    r.Error = s.ErrorPos() + " " + s.ErrorMsg();
    return r;
  }
  try {
    s.Execute();
  } catch (EScriptError& e) {
    r.Error = std::to_string(e.Line()) + ":" + std::to_string(e.Col()) + " " + e.Message();
  }
  return r;
}

struct TCorpusCase {
  const char* Name;
  std::vector<std::string> Lines;
  const char* Output;
};

class ScriptCorpus : public testing::TestWithParam<TCorpusCase> {};

TEST_P(ScriptCorpus, ProducesExpectedOutput) {
  TRun r = RunScript(GetParam().Lines);
  ASSERT_TRUE(r.Compiled) << r.Error;
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Output, GetParam().Output);
}

const TCorpusCase kCorpus[] = {
    {"LoopsAndArithmetic",
     {"program Loops;", "var i, s: Integer; f: Double;", "begin", "  s := 0;",
      "  for i := 1 to 10 do s := s + i * i;", "  Writeln(s);", "  for i := 10 downto 8 do Writeln(i);",
      "  i := 0; while i < 5 do i := i + 2; Writeln(i);", "  repeat i := i - 1 until i <= 3; Writeln(i);",
      "  Writeln(7 div 2); Writeln(-7 div 2); Writeln(-7 mod 3); Writeln(7 / 2);", "  f := 1.5e2; Writeln(f + 1);",
      "  Writeln($FF); Writeln(1 shl 4); Writeln(255 shr 4); Writeln(6 and 3); Writeln(6 or 3); Writeln(6 xor 3);",
      "end."},
     "385|10|9|8|6|3|3|-3|-1|3.5|151|255|16|15|2|7|5"},
    {"BreakContinue",
     {"var i, n: Integer;", "begin", "  for i := 1 to 100 do begin", "    if i mod 2 = 0 then continue;",
      "    if i > 9 then break;", "    n := n + i;", "  end;", "  Writeln(n); Writeln(i);",
      "  i := 0; while True do begin Inc(i); if i = 4 then Break; end; Writeln(i);",
      "  repeat Dec(i, 2); if i = 2 then Continue; until i <= 0; Writeln(i);", "end."},
     "25|11|4|0"},
    {"CaseStatement",
     {"procedure Show(x: Integer);", "begin", "  case x of", "    1: Writeln('one');", "    2, 3: Writeln('two-three');",
      "    4..6, 9: Writeln('range');", "  else", "    Writeln('other'); Writeln(x);", "  end;", "end;",
      "var s: String;", "begin", "  Show(1); Show(3); Show(5); Show(9); Show(7);", "  s := 'beta';", "  case s of",
      "    'alpha': Writeln('A');", "    'beta', 'gamma': Writeln('B');", "  end;", "  case 'q' of 'a'..'m': Writeln('low'); 'n'..'z': Writeln('high'); end;",
      "end."},
     "one|two-three|range|range|other|7|B|high"},
    {"NestedRoutinesAndVarParams",
     {"function Outer(n: Integer): Integer;", "var acc: Integer;", "  procedure Add(k: Integer);", "  begin",
      "    acc := acc + k;", "  end;", "begin", "  acc := 0;", "  while n > 0 do begin Add(n); n := n - 1; end;",
      "  Result := acc;", "end;", "procedure Swap(var a, b: Integer);", "var t: Integer;", "begin", "  t := a; a := b; b := t;",
      "end;", "procedure Twice(var s: String; const times: Integer = 2);", "var i: Integer; r: String;", "begin",
      "  for i := 1 to times do r := r + s;", "  s := r;", "end;", "function Fact(n: Integer): Integer;", "begin",
      "  if n <= 1 then Fact := 1 else Fact := n * Fact(n - 1);", "end;", "function FirstOver(lim: Integer): Integer;",
      "var i: Integer;", "begin", "  Result := -1;", "  for i := 1 to 100 do if i * i > lim then begin Result := i; Exit; end;",
      "end;", "var x, y: Integer; s: String;", "begin", "  Writeln(Outer(4));", "  x := 1; y := 2; Swap(x, y); Writeln(x); Writeln(y);",
      "  s := 'ab'; Twice(s); Writeln(s); Twice(s, 3); Writeln(s);", "  Writeln(Fact(10)); Writeln(FirstOver(50));", "end."},
     "10|2|1|abab|abababababab|3628800|8"},
    {"Strings",
     {"var s, t: String; c: Char; i: Integer;", "begin", "  s := 'It''s';", "  Writeln(s); Writeln(Length(s));",
      "  Writeln(s[1]); s[1] := 'i'; Writeln(s);", "  t := 'A'#66#$43'D';", "  Writeln(t);", "  Writeln(Copy(t, 2, 2));",
      "  Writeln(Copy(t, 3, 100)); Writeln(Copy(t, 9, 1) = '');", "  c := Chr(72); Writeln(c + 'i'); Writeln(Ord('a'));",
      "  Writeln('abc' < 'abd'); Writeln('b' > 'abc'); Writeln(s = 'it''s');", "  t := ''; for i := 1 to 5 do t := t + Chr(Ord('0') + i);",
      "  Writeln(t); SetLength(t, 2); Writeln(t);", "  Writeln(Length(#13#10));", "  { braces } (* star comment *) // line",
      "  Writeln(High(t)); Writeln(Low(t));", "end."},
     "It's|4|I|it's|ABCD|BC|CD|True|Hi|97|True|True|True|12345|12|2|2|1"},
    {"Arrays",
     {"var a: array[1..5] of Integer;", "    m: array[0..2, 0..1] of String;", "    b: array[1..5] of Integer;",
      "    i, j: Integer;", "procedure Fill(var x: array[1..5] of Integer);", "var k: Integer;", "begin",
      "  for k := Low(x) to High(x) do x[k] := k * 10;", "end;", "begin", "  Fill(a);", "  Writeln(a[3]); Writeln(Length(a));",
      "  for i := 0 to 2 do for j := 0 to 1 do m[i, j] := Chr(65 + i) + Chr(48 + j);", "  Writeln(m[2, 1] + m[0][0]);",
      "  b := a; b[1] := 99; Writeln(a[1]); Writeln(b[1]);", "  Inc(a[2], 5); Writeln(a[2]);", "end."},
     "30|5|C1A0|10|99|25"},
    {"TryExceptFinallyRaise",
     {"var n: Integer;", "procedure Fail(msg: String);", "begin", "  raise Exception.Create(msg);", "end;", "begin",
      "  try", "    Fail('boom');", "    Writeln('not here');", "  except", "    on E: Exception do Writeln('caught ' + E.Message);",
      "  end;", "  try", "    try", "      n := 10 div n;", "    finally", "      Writeln('finally');", "    end;", "  except",
      "    Writeln('outer');", "  end;", "  try", "    try Fail('inner') except raise; end;", "  except on E: Exception do Writeln(E.Message); end;",
      "  n := 0;", "  while True do", "    try", "      Inc(n);", "      if n = 3 then Break;", "    finally", "      Writeln(n);",
      "    end;", "end."},
     "caught boom|finally|outer|inner|1|2|3"},
    {"WithAndBooleans",
     {"const Limit = 10; Name = 'kv'; Big: Int64 = $100000000;", "var b: Boolean; x: Integer = 7;", "begin",
      "  b := (x > 5) and not (x = 8);", "  Writeln(b); Writeln(b or (x div 0 = 1)); Writeln(not b and (x div 0 = 1));", "  Writeln(x in [1..3, 7]); Writeln(x in [8, 9]);",
      "  Writeln('k' in ['a'..'z']);", "  Writeln(Limit * 2); Writeln(Name); Writeln(Big);", "  Writeln(True xor False);", "end."},
     "True|True|False|True|False|True|20|kv|4294967296|True"},
    {"IntegerWidths",
     {"var i: Integer; b: Byte; w: Word; c: Cardinal; si: ShortInt; s: Single; v: Variant;", "begin",
      "  i := 2147483647; i := i + 1; Writeln(i);", "  b := 250; b := b + 10; Writeln(b);", "  w := 0; w := w - 1; Writeln(w);",
      "  c := -1; Writeln(c);", "  si := 200; Writeln(si);", "  s := 0.1; Writeln(s = 0.1);", "  v := 5; v := v + 2.5; Writeln(v);",
      "  v := 'x'; v := v + 1; Writeln(v);", "  v := '3'; Writeln(v * 2);", "  Writeln(-(-2147483647 - 1));", "end."},
     "-2147483648|4|65535|4294967295|-56|False|7.5|x1|6|2147483648"},
    {"VariantsAsStrings",
     {"var v: Variant; s: String;", "begin", "  v := 1234; Writeln(v[2]); Writeln(Length(v));", "  s := 'n=' + v; Writeln(s);",
      "  v := 'abc'; Writeln(v[3] + v);", "end."},
     "2|4|n=1234|cabc"},
    {"ForwardAndMutualRecursion",
     {"function IsOdd(n: Integer): Boolean; forward;", "function IsEven(n: Integer): Boolean;", "begin",
      "  if n = 0 then Result := True else Result := IsOdd(n - 1);", "end;", "function IsOdd(n: Integer): Boolean;", "begin",
      "  if n = 0 then Result := False else Result := IsEven(n - 1);", "end;", "begin", "  Writeln(IsEven(10)); Writeln(IsOdd(7));",
      "end."},
     "True|True"},
    {"NoMainBlock", {"procedure P;", "begin", "  Writeln('never');", "end;"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Programs, ScriptCorpus, testing::ValuesIn(kCorpus),
                         [](const testing::TestParamInfo<TCorpusCase>& i) { return std::string(i.param.Name); });

struct TErrorCase {
  const char* Name;
  std::vector<std::string> Lines;
  bool CompileError;
  const char* Error;
};

class ScriptErrors : public testing::TestWithParam<TErrorCase> {};

TEST_P(ScriptErrors, ReportsPlaceAndMessage) {
  TRun r = RunScript(GetParam().Lines);
  EXPECT_EQ(r.Compiled, !GetParam().CompileError);
  EXPECT_EQ(r.Error, GetParam().Error);
}

const TErrorCase kErrors[] = {
    {"UndeclaredName", {"var i: Integer;", "begin", "  i := 1;", "  j := i + 2;", "end."}, true,
     "4:3 Undeclared identifier: 'j'"},
    {"UndeclaredInExpression", {"begin", "  Writeln(1 + Foo);", "end."}, true, "2:15 Undeclared identifier: 'Foo'"},
    {"MissingEnd", {"begin", "  if True then begin", "    Writeln(1);", "end."}, true, "4:4 'END' expected but '.' found"},
    {"MissingEndAtEof", {"procedure P;", "begin", "  Writeln(1);"}, true, "3:14 'END' expected but 'end of file' found"},
    {"StringToInteger", {"var i: Integer;", "begin", "  i := 'abc';", "end."}, true,
     "3:8 Incompatible types: 'Integer' and 'String'"},
    {"FloatToInteger", {"var i: Integer;", "begin", "  i := 1.5;", "end."}, true,
     "3:8 Incompatible types: 'Integer' and 'Double'"},
    {"ConditionNotBoolean", {"begin", "  if 1 then Writeln(1);", "end."}, true, "2:6 Type of expression must be BOOLEAN"},
    {"VarParamNeedsVariable", {"procedure P(var x: Integer); begin end;", "begin", "  P(1 + 2);", "end."}, true,
     "3:7 Variable required"},
    {"TooManyArguments", {"procedure P(x: Integer); begin end;", "begin", "  P(1, 2);", "end."}, true,
     "3:8 Too many actual parameters"},
    {"Redeclared", {"var a: Integer;", "    A: String;", "begin end."}, true, "2:5 Identifier redeclared: 'A'"},
    {"BreakOutsideLoop", {"begin", "  Break;", "end."}, true, "2:3 BREAK outside a loop"},
    {"UsesClause", {"uses Foo;", "begin end."}, true, "1:1 units are not supported"},
    {"BadCharacter", {"begin", "  Writeln(1 ? 2);", "end."}, true, "2:13 Illegal character '?'"},
    {"UnterminatedString", {"begin", "  Writeln('abc);", "end."}, true, "2:11 Unterminated string"},
    {"AssignToConst", {"const C = 1;", "begin", "  C := 2;", "end."}, true, "3:3 Left side cannot be assigned to"},
    {"DivisionByZero", {"var a, b: Integer;", "begin", "  a := 1;", "  b := a div (a - 1);", "end."}, false,
     "4:10 Division by zero"},
    {"IndexOutOfRange", {"var a: array[1..3] of Integer; i: Integer;", "begin", "  i := 4;", "  a[i] := 1;", "end."}, false,
     "4:5 Index out of range"},
    {"StringIndexOutOfRange", {"var s: String;", "begin", "  s := 'ab';", "  Writeln(s[3]);", "end."}, false,
     "4:13 String index out of range"},
    {"UncaughtRaise", {"begin", "  Writeln(1);", "  raise Exception.Create('stop here');", "end."}, false,
     "3:3 stop here"},
    {"BadVariantConversion", {"var v: Variant; i: Integer;", "begin", "  v := 'abc';", "  i := v;", "end."}, false,
     "4:3 Invalid variant type cast"},
    {"DeepRecursion", {"function F(n: Integer): Integer;", "begin", "  Result := F(n + 1);", "end;", "begin", "  F(0);", "end."},
     false, "3:13 Stack overflow"},
};

// Text that nests beyond the limit is refused at compile time rather than
// exhausting the stack of the compiler or the interpreter.
TEST(ScriptLimits, DeepNestingIsACompileError) {
  std::string chain = "  x := 1";
  for (int i = 0; i < 5000; i++) chain += " + 1";
  std::string parens(3000, '(');
  const std::vector<std::vector<std::string>> texts = {
      {"var x: Integer;", "begin", chain + ";", "end."},
      {"var x: Integer;", "begin", "  x := " + parens + "1;", "end."},
  };
  for (size_t i = 0; i < texts.size(); i++) {
    TRun r = RunScript(texts[i]);
    EXPECT_FALSE(r.Compiled) << i;
    EXPECT_NE(r.Error.find("Nesting too deep"), std::string::npos) << r.Error;
  }
  std::vector<std::string> nested = {"begin"};
  for (int i = 0; i < 3000; i++) nested.push_back("if True then");
  nested.push_back("Writeln(1);");
  nested.push_back("end.");
  TRun r = RunScript(nested);
  EXPECT_FALSE(r.Compiled);
  EXPECT_NE(r.Error.find("Nesting too deep"), std::string::npos) << r.Error;
}

INSTANTIATE_TEST_SUITE_P(Errors, ScriptErrors, testing::ValuesIn(kErrors),
                         [](const testing::TestParamInfo<TErrorCase>& i) { return std::string(i.param.Name); });

}  // namespace
