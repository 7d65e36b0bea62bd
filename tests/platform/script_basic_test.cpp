// BasicScript programs: the PascalScript corpus rewritten, with the same
// output, and the language's own statements; compile and runtime errors
// with their line and column.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/script_run.h"

namespace {

class BasicCorpus : public testing::TestWithParam<TCorpusCase> {};

TEST_P(BasicCorpus, ProducesExpectedOutput) {
  TScriptRun r = RunScript(GetParam().Lines, "BasicScript");
  ASSERT_TRUE(r.Compiled) << r.Error;
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Output, GetParam().Output);
}

const TCorpusCase kCorpus[] = {
    {"LoopsAndArithmetic",
     {"dim i as integer, s as integer",
      "dim f as double",
      "s = 0",
      "for i = 1 to 10 : s = s + i * i : next",
      "writeln(s)",
      "for i = 10 to 8 step -1",
      "  writeln(i)",
      "next i",
      "i = 0",
      "while i < 5",
      "  i = i + 2",
      "end while",
      "writeln(i)",
      "do",
      "  i = i - 1",
      "loop until i <= 3",
      "writeln(i)",
      "writeln(7 \\ 2) : writeln(-7 \\ 2) : writeln(-7 mod 3) : writeln(7 / 2)",
      "f = 1.5e2 : writeln(f + 1)",
      "writeln(&HFF) : writeln(1 * 16) : writeln(255 \\ 16)",
      "writeln(6 and 3) : writeln(6 or 3) : writeln(6 xor 3)"},
     "385|10|9|8|6|3|3|-3|-1|3.5|151|255|16|15|2|7|5"},
    {"BreakContinue",
     {"dim i as integer, n as integer", "for i = 1 to 100", "  if i mod 2 = 0 then continue for",
      "  if i > 9 then exit for", "  n = n + i", "next", "writeln(n) : writeln(i)", "i = 0", "do", "  i = i + 1",
      "  if i = 4 then exit do", "loop", "writeln(i)", "do", "  i = i - 2", "  if i = 2 then continue do",
      "loop until i <= 0", "writeln(i)"},
     "25|11|4|0"},
    {"CaseStatement",
     {"sub Show(x as integer)",
      "  select case x",
      "    case 1",
      "      writeln(\"one\")",
      "    case 2, 3",
      "      writeln(\"two-three\")",
      "    case 4 to 6, 9",
      "      writeln(\"range\")",
      "    case else",
      "      writeln(\"other\") : writeln(x)",
      "  end select",
      "end sub",
      "dim s as string",
      "show(1) : show(3) : show(5) : show(9) : show(7)",
      "s = \"beta\"",
      "select case s",
      "  case \"alpha\" : writeln(\"A\")",
      "  case \"beta\", \"gamma\" : writeln(\"B\")",
      "end select",
      "select case \"q\"",
      "  case \"a\" to \"m\" : writeln(\"low\")",
      "  case \"n\" to \"z\" : writeln(\"high\")",
      "end select"},
     "one|two-three|range|range|other|7|B|high"},
    {"NestedRoutinesAndVarParams",
     {"dim acc as integer",
      "sub Add(k as integer)",
      "  acc = acc + k",
      "end sub",
      "function Outer(n as integer) as integer",
      "  acc = 0",
      "  while n > 0",
      "    Add(n) : n = n - 1",
      "  end while",
      "  Outer = acc",
      "end function",
      "sub Swap(byref a as integer, byref b as integer)",
      "  dim t as integer = a",
      "  a = b : b = t",
      "end sub",
      "sub Twice(byref s as string, byval times as integer = 2)",
      "  dim i as integer, r as string",
      "  for i = 1 to times",
      "    r = r & s",
      "  next",
      "  s = r",
      "end sub",
      "function Fact(n as integer) as integer",
      "  if n <= 1 then return 1 else return n * Fact(n - 1)",
      "end function",
      "function FirstOver(lim as integer) as integer",
      "  dim i as integer",
      "  for i = 1 to 100",
      "    if i * i > lim then return i",
      "  next",
      "  return -1",
      "end function",
      "dim x as integer, y as integer, s as string",
      "writeln(Outer(4))",
      "x = 1 : y = 2 : Swap(x, y) : writeln(x) : writeln(y)",
      "s = \"ab\" : Twice(s) : writeln(s) : Twice(s, 3) : writeln(s)",
      "writeln(Fact(10)) : writeln(FirstOver(50))"},
     "10|2|1|abab|abababababab|3628800|8"},
    {"Strings",
     {"dim s as string, t as string, c as char, i as integer", "s = \"It's\"", "writeln(s) : writeln(Length(s))",
      "writeln(s[1]) : s[1] = \"i\" : writeln(s)", "t = \"A\" & Chr(66) & Chr(&H43) & \"D\"", "writeln(t)",
      "writeln(Copy(t, 2, 2))", "writeln(Copy(t, 3, 100)) : writeln(Copy(t, 9, 1) = \"\")",
      "c = Chr(72) : writeln(c & \"i\") : writeln(Ord(\"a\"))",
      "writeln(\"abc\" < \"abd\") : writeln(\"b\" > \"abc\") : writeln(s = \"it's\")",
      "t = \"\" : for i = 1 to 5 : t = t & Chr(Ord(\"0\") + i) : next", "writeln(t) : SetLength(t, 2) : writeln(t)",
      "writeln(Length(Chr(13) & Chr(10)))", "' a comment", "rem a remark",
      "writeln(High(t)) : writeln(Low(t)) ' trailing"},
     "It's|4|I|it's|ABCD|BC|CD|True|Hi|97|True|True|True|12345|12|2|2|1"},
    {"Arrays",
     {"dim a[5] as integer, b[5] as integer", "dim m[3, 2] as string", "dim i as integer, j as integer",
      "sub Fill(byref x[5] as integer)", "  dim k as integer", "  for k = Low(x) to High(x)", "    x[k] = (k + 1) * 10",
      "  next", "end sub", "Fill(a)", "writeln(a[2]) : writeln(Length(a))",
      "for i = 0 to 2 : for j = 0 to 1 : m[i, j] = Chr(65 + i) + Chr(48 + j) : next : next",
      "writeln(m[2, 1] & m[0][0])", "b = a : b[0] = 99 : writeln(a[0]) : writeln(b[0])",
      "a[1] = a[1] + 5 : writeln(a[1])"},
     "30|5|C1A0|10|99|25"},
    {"TryExceptFinallyRaise",
     {"dim n as integer",
      "sub Fail(msg as string)",
      "  throw Exception.Create(msg)",
      "end sub",
      "try",
      "  Fail(\"boom\")",
      "  writeln(\"not here\")",
      "catch e as Exception",
      "  writeln(\"caught \" & e.Message)",
      "end try",
      "try",
      "  try",
      "    n = 10 \\ n",
      "  finally",
      "    writeln(\"finally\")",
      "  end try",
      "catch",
      "  writeln(\"outer\")",
      "end try",
      "try",
      "  try",
      "    Fail(\"inner\")",
      "  catch",
      "    throw",
      "  end try",
      "catch e",
      "  writeln(e.Message)",
      "end try",
      "n = 0",
      "while true",
      "  try",
      "    n = n + 1",
      "    if n = 3 then exit while",
      "  finally",
      "    writeln(n)",
      "  end try",
      "end while"},
     "caught boom|finally|outer|inner|1|2|3"},
    {"WithAndBooleans",
     {"const Limit = 10, Name = \"kv\", Big = &H100000000", "dim b as boolean, x as integer = 7",
      "b = x > 5 and not x = 8", "writeln(b) : writeln(b or x \\ 0 = 1) : writeln(not b and x \\ 0 = 1)",
      "writeln(x >= 1 and x <= 3 or x = 7) : writeln(x = 8 or x = 9)", "writeln(\"k\" >= \"a\" and \"k\" <= \"z\")",
      "writeln(Limit * 2) : writeln(Name) : writeln(Big)", "writeln(true xor false)"},
     "True|True|False|True|False|True|20|kv|4294967296|True"},
    {"IntegerWidths",
     {"dim i as integer, b as byte, w as word, c as cardinal, si as shortint, s as single, v as variant",
      "i = 2147483647 : i = i + 1 : writeln(i)", "b = 250 : b = b + 10 : writeln(b)", "w = 0 : w = w - 1 : writeln(w)",
      "c = -1 : writeln(c)", "si = 200 : writeln(si)", "s = 0.1 : writeln(s = 0.1)", "v = 5 : v = v + 2.5 : writeln(v)",
      "v = \"x\" : v = v + 1 : writeln(v)", "v = \"3\" : writeln(v * 2)", "writeln(-(-2147483647 - 1))"},
     "-2147483648|4|65535|4294967295|-56|False|7.5|x1|6|2147483648"},
    {"VariantsAsStrings",
     {"dim v, s as string", "v = 1234 : writeln(v[2]) : writeln(Length(v))", "s = \"n=\" & v : writeln(s)",
      "v = \"abc\" : writeln(v[3] & v)"},
     "2|4|n=1234|cabc"},
    {"ForwardAndMutualRecursion",
     {"function IsEven(n as integer) as boolean", "  if n = 0 then", "    IsEven = true", "  else",
      "    IsEven = IsOdd(n - 1)", "  end if", "end function", "function IsOdd(n as integer) as boolean",
      "  if n = 0 then return false", "  return IsEven(n - 1)", "end function",
      "writeln(IsEven(10)) : writeln(IsOdd(7))"},
     "True|True"},
    {"NoMainBlock", {"sub P", "  writeln(\"never\")", "end sub"}, ""},
    // The language's own: ElseIf chains, exit sub, a step held in a
    // variable, loop conditions at the head and the foot, the one-line if
    // with ':' and else, & with numbers, any letter case.
    {"BasicStatements",
     {"Sub Report(n As Integer)",
      "  If n < 0 Then",
      "    Writeln(\"negative\") : Exit Sub",
      "  ElseIf n = 0 Then",
      "    Writeln(\"zero\")",
      "  ElseIf n < 10 Then",
      "    Writeln(\"small\")",
      "  Else",
      "    Writeln(\"big\")",
      "  End If",
      "  WRITELN(\"n=\" & N)",
      "End Sub",
      "Dim i, s As String  ' i is a Variant",
      "Dim st As Integer = -2",
      "report(-1) : report(0) : report(5) : report(50)",
      "For i = 10 To 1 Step st",
      "  s = s & i & \",\"",
      "Next",
      "Writeln(s)",
      "i = 0",
      "Do While i < 3 : i = i + 1 : Loop",
      "Writeln(i)",
      "Do Until i = 0",
      "  i = i - 1",
      "Loop",
      "Writeln(i)",
      "Do",
      "  i = i + 5",
      "Loop While i < 12",
      "Writeln(i)",
      "If i = 15 Then Writeln(\"yes\") : Writeln(\"again\") Else Writeln(\"no\")",
      "If i = 0 Then Writeln(\"no\") Else Writeln(\"else\")",
      "Writeln(7 \\ 2 & \"/\" & 7 mod 2 & \"/\" & 7 / 2)",
      "For i = 0.5 To 1.6 Step 0.5 : Writeln(i) : Next",
      "For i = 3 To 1 : Writeln(\"never\") : Next",
      "Dim n As Integer = 3",
      "For i = 1 To n : n = 10 : Next : Writeln(i)",
      "Dim big As Long = 2147483647 : big = big + 1 : Writeln(big)",
      "Try",
      "  Throw Exception.Create(\"x\")",
      "Catch e",
      "  Writeln(e.Message)",
      "Finally",
      "  Writeln(\"fin\")",
      "End Try"},
     "negative|zero|n=0|small|n=5|big|n=50|10,8,6,4,2,|3|0|15|yes|again|else|3/1/3.5|0.5|1|1.5|4|2147483648|x|fin"},
};

INSTANTIATE_TEST_SUITE_P(Programs, BasicCorpus, testing::ValuesIn(kCorpus),
                         [](const testing::TestParamInfo<TCorpusCase>& i) { return std::string(i.param.Name); });

class BasicErrors : public testing::TestWithParam<TErrorCase> {};

TEST_P(BasicErrors, ReportsPlaceAndMessage) {
  TScriptRun r = RunScript(GetParam().Lines, "BasicScript");
  EXPECT_EQ(r.Compiled, !GetParam().CompileError);
  EXPECT_EQ(r.Error, GetParam().Error);
}

const TErrorCase kErrors[] = {
    {"UndeclaredName", {"dim i as integer", "j = i + 2"}, true, "2:1 Undeclared identifier: 'j'"},
    {"MissingEndIf", {"if true then", "  writeln(1)"}, true, "2:13 'END' expected but 'end of file' found"},
    {"WrongEnd", {"sub P", "end function"}, true, "2:5 'SUB' expected but 'function' found"},
    {"TwoStatementsOnALine", {"writeln(1) writeln(2)"}, true, "1:12 End of line expected but 'writeln' found"},
    {"Imports", {"imports \"a\"", "writeln(1)"}, true, "1:1 units are not supported"},
    {"StringToInteger", {"dim i as integer = \"abc\""}, true, "1:20 Incompatible types: 'Integer' and 'String'"},
    {"UnterminatedString", {"writeln(\"abc)"}, true, "1:9 Unterminated string"},
    {"ExitForOutsideLoop", {"writeln(1)", "exit for"}, true, "2:1 BREAK outside a loop"},
    {"NextWithoutFor", {"next"}, true, "1:1 Statement expected but 'next' found"},
    {"ConditionTwice", {"dim i", "do while i < 1", "loop until i = 1"}, true, "3:6 Loop condition given twice"},
    {"DivisionByZero", {"dim a as integer = 1", "", "writeln(a \\ (a - 1))"}, false, "3:11 Division by zero"},
    {"UncaughtThrow", {"writeln(1)", "throw Exception.Create(\"stop here\")"}, false, "2:1 stop here"},
};

INSTANTIATE_TEST_SUITE_P(Errors, BasicErrors, testing::ValuesIn(kErrors),
                         [](const testing::TestParamInfo<TErrorCase>& i) { return std::string(i.param.Name); });

// Text that nests beyond the limit is refused at compile time rather than
// exhausting the stack of the parser, the compiler or the interpreter.
TEST(BasicLanguage, DeepNestingIsACompileError) {
  std::string chain = "x = 1";
  for (int i = 0; i < 5000; i++) chain += " + 1";
  std::vector<std::string> nested;
  for (int i = 0; i < 3000; i++) nested.push_back("if true then");
  const std::vector<std::vector<std::string>> texts = {
      {"dim x", chain},
      {"dim x", "x = " + std::string(3000, '(') + "1"},
      {"dim x", "x = " + std::string(3000, '-') + "1"},
      nested,
  };
  for (auto& text : texts) {
    TScriptRun r = RunScript(text, "BasicScript");
    EXPECT_FALSE(r.Compiled);
    EXPECT_NE(r.Error.find("Nesting too deep"), std::string::npos) << r.Error;
  }
}

}  // namespace
