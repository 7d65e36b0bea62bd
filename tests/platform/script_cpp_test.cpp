// C++Script programs: the PascalScript corpus rewritten, with the same
// output, and the language's own statements; compile and runtime errors
// with their line and column.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/script_run.h"

namespace {

class CppCorpus : public testing::TestWithParam<TCorpusCase> {};

TEST_P(CppCorpus, ProducesExpectedOutput) {
  TScriptRun r = RunScript(GetParam().Lines, "C++Script");
  ASSERT_TRUE(r.Compiled) << r.Error;
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Output, GetParam().Output);
}

const TCorpusCase kCorpus[] = {
    {"LoopsAndArithmetic",
     {"int i, s;", "double f;", "{", "  s = 0;", "  for (i = 1; i <= 10; i++) s += i * i;", "  Writeln(s);",
      "  for (i = 10; i >= 8; i--) Writeln(i);", "  i = 0; while (i < 5) i = i + 2; Writeln(i);",
      "  do i--; while (i > 3); Writeln(i);", "  Writeln(7 / 2); Writeln(-7 / 2); Writeln(-7 % 3); Writeln(7.0 / 2);",
      "  f = 1.5e2; Writeln(f + 1);",
      "  Writeln(0xFF); Writeln(1 << 4); Writeln(255 >> 4); Writeln(6 & 3); Writeln(6 | 3); Writeln(6 ^ 3);", "}"},
     "385|10|9|8|6|3|3|-3|-1|3.5|151|255|16|15|2|7|5"},
    {"BreakContinue",
     {"int i, n;", "{", "  for (i = 1; i <= 100; i++) {", "    if (i % 2 == 0) continue;", "    if (i > 9) break;",
      "    n += i;", "  }", "  Writeln(n); Writeln(i);",
      "  i = 0; while (true) { i++; if (i == 4) break; } Writeln(i);",
      "  do { i -= 2; if (i == 2) continue; } while (i > 0); Writeln(i);", "}"},
     "25|11|4|0"},
    {"CaseStatement",
     {"void Show(int x) {", "  switch (x) {", "    case 1: Writeln(\"one\"); break;",
      "    case 2: case 3: Writeln(\"two-three\"); break;", "    case 4: case 5: case 6: case 9:",
      "      Writeln(\"range\");", "      break;", "    default:", "      Writeln(\"other\"); Writeln(x);", "  }", "}",
      "string s;", "{", "  Show(1); Show(3); Show(5); Show(9); Show(7);", "  s = \"beta\";",
      "  switch (s) { case \"alpha\": Writeln(\"A\"); break; case \"beta\": case \"gamma\": Writeln(\"B\"); }",
      "  switch ('q') { case 'a': Writeln(\"low\"); case 'q': Writeln(\"high\"); }", "}"},
     "one|two-three|range|range|other|7|B|high"},
    {"NestedRoutinesAndVarParams",
     {"int acc;",
      "void Add(int k) { acc += k; }",
      "int Outer(int n) {",
      "  acc = 0;",
      "  while (n > 0) { Add(n); n--; }",
      "  return acc;",
      "}",
      "void Swap(int &a, int &b) {",
      "  int t = a;",
      "  a = b; b = t;",
      "}",
      "void Twice(string &s, const int times = 2) {",
      "  string r;",
      "  for (int i = 1; i <= times; i++) r += s;",
      "  s = r;",
      "}",
      "int Fact(int n) {",
      "  if (n <= 1) return 1; else return n * Fact(n - 1);",
      "}",
      "int FirstOver(int lim) {",
      "  for (int i = 1; i <= 100; i++) if (i * i > lim) return i;",
      "  return -1;",
      "}",
      "int x, y; string s;",
      "{",
      "  Writeln(Outer(4));",
      "  x = 1; y = 2; Swap(x, y); Writeln(x); Writeln(y);",
      "  s = \"ab\"; Twice(s); Writeln(s); Twice(s, 3); Writeln(s);",
      "  Writeln(Fact(10)); Writeln(FirstOver(50));",
      "}"},
     "10|2|1|abab|abababababab|3628800|8"},
    {"Strings",
     {"string s, t; char c; int i;", "{", "  s = \"It's\";", "  Writeln(s); Writeln(Length(s));",
      "  Writeln(s[1]); s[1] = 'i'; Writeln(s);", "  t = \"A\\x42\\x43D\";", "  Writeln(t);",
      "  Writeln(Copy(t, 2, 2));", "  Writeln(Copy(t, 3, 100)); Writeln(Copy(t, 9, 1) == \"\");",
      "  c = Chr(72); Writeln(c + \"i\"); Writeln(Ord('a'));",
      "  Writeln(\"abc\" < \"abd\"); Writeln(\"b\" > \"abc\"); Writeln(s == \"it\\'s\");",
      "  t = \"\"; for (i = 1; i <= 5; i++) t += Chr(Ord('0') + i);", "  Writeln(t); SetLength(t, 2); Writeln(t);",
      "  Writeln(Length(\"\\r\\n\"));", "  /* block", "     comment */ // line", "  Writeln(High(t)); Writeln(Low(t));",
      "}"},
     "It's|4|I|it's|ABCD|BC|CD|True|Hi|97|True|True|True|12345|12|2|2|1"},
    {"Arrays",
     {"int a[5], b[5];", "string m[3][2];", "int i, j;", "void Fill(int x[5]) {",
      "  for (int k = Low(x); k <= High(x); k++) x[k] = (k + 1) * 10;", "}", "{", "  Fill(a);",
      "  Writeln(a[2]); Writeln(Length(a));",
      "  for (i = 0; i <= 2; i++) for (j = 0; j <= 1; j++) m[i][j] = Chr(65 + i) + Chr(48 + j);",
      "  Writeln(m[2][1] + m[0][0]);", "  b = a; b[0] = 99; Writeln(a[0]); Writeln(b[0]);",
      "  a[1] += 5; Writeln(a[1]);", "}"},
     "30|5|C1A0|10|99|25"},
    {"TryExceptFinallyRaise",
     {"int n;",
      "void Fail(string msg) {",
      "  throw Exception.Create(msg);",
      "}",
      "{",
      "  try { Fail(\"boom\"); Writeln(\"not here\"); }",
      "  catch (Exception e) { Writeln(\"caught \" + e.Message); }",
      "  try {",
      "    try { n = 10 / n; }",
      "    finally { Writeln(\"finally\"); }",
      "  } catch {",
      "    Writeln(\"outer\");",
      "  }",
      "  try { try { Fail(\"inner\"); } catch { throw; } }",
      "  catch (e) { Writeln(e.Message); }",
      "  n = 0;",
      "  while (true)",
      "    try { n++; if (n == 3) break; }",
      "    finally { Writeln(n); }",
      "}"},
     "caught boom|finally|outer|inner|1|2|3"},
    {"WithAndBooleans",
     {"#define Limit 10", "#define Name \"kv\"", "#define Big 0x100000000", "bool b; int x = 7;", "{",
      "  b = x > 5 && !(x == 8);", "  Writeln(b); Writeln(b || x / 0 == 1); Writeln(!b && x / 0 == 1);",
      "  Writeln(x >= 1 && x <= 3 || x == 7); Writeln(x == 8 || x == 9);", "  Writeln('k' >= 'a' && 'k' <= 'z');",
      "  Writeln(Limit * 2); Writeln(Name); Writeln(Big);", "  Writeln(true ^ false);", "}"},
     "True|True|False|True|False|True|20|kv|4294967296|True"},
    {"IntegerWidths",
     {"int i; byte b; word w; cardinal c; shortint si; float s; variant v;", "{", "  i = 2147483647; i++; Writeln(i);",
      "  b = 250; b += 10; Writeln(b);", "  w = 0; w--; Writeln(w);", "  c = -1; Writeln(c);",
      "  si = 200; Writeln(si);", "  s = 0.1; Writeln(s == 0.1);", "  v = 5; v += 2.5; Writeln(v);",
      "  v = \"x\"; v += 1; Writeln(v);", "  v = \"3\"; Writeln(v * 2);", "  Writeln(-(-2147483647 - 1));", "}"},
     "-2147483648|4|65535|4294967295|-56|False|7.5|x1|6|2147483648"},
    {"VariantsAsStrings",
     {"variant v; string s;", "{", "  v = 1234; Writeln(v[2]); Writeln(Length(v));", "  s = \"n=\" + v; Writeln(s);",
      "  v = \"abc\"; Writeln(v[3] + v);", "}"},
     "2|4|n=1234|cabc"},
    {"ForwardAndMutualRecursion",
     {"bool IsOdd(int n);", "bool IsEven(int n) {", "  if (n == 0) return true; else return IsOdd(n - 1);", "}",
      "bool IsOdd(int n) {", "  if (n == 0) return false;", "  return IsEven(n - 1);", "}", "{",
      "  Writeln(IsEven(10)); Writeln(IsOdd(7));", "}"},
     "True|True"},
    {"NoMainBlock", {"void P() {", "  Writeln(\"never\");", "}"}, ""},
    // The language's own: switch with break and continue inside a loop,
    // for loops whose step runs after continue, declarations in blocks,
    // integer division, escapes, precedence.
    {"CStatements",
     {"int Sum(int n) {",
      "  int total = 0;",
      "  for (int i = 0; i < n; i++) { if (i == 2) continue; total += i; }",
      "  for (int i = n; i > 0; --i) total *= 1;",
      "  return total;",
      "}",
      "{",
      "  int k = 0;",
      "  while (k < 6) {",
      "    k++;",
      "    switch (k) {",
      "      case 1: continue;",
      "      case 2: if (k == 2) break; Writeln(\"never\");",
      "      case 4: Writeln(\"four\"); break;",
      "      default: Writeln(k);",
      "    }",
      "  }",
      "  Writeln(Sum(5));",
      "  Writeln(7 / 2 * 2); Writeln(7.0 / 2); Writeln(7 / 2.0);",
      "  Writeln(\"tab\\there \\\"q\\\" \\\\\");",
      "  Writeln(1 + 2 * 3 << 1); Writeln(5 & 3 | 8); Writeln(!false);",
      "  k = 10; k -= 3; k *= 2; k /= 4; Writeln(k);",
      "  for (;;) { k++; if (k > 5) break; }",
      "  Writeln(k);",
      "  Writeln(NULL == nil);",
      "  long big = 2147483647; big++; Writeln(big);",
      "  try { throw Exception.Create(\"x\"); } catch (e) { Writeln(e.Message); } finally { Writeln(\"fin\"); }",
      "}"},
     "3|four|5|6|8|6|3.5|3.5|tab\there \"q\" \\|14|9|True|3|6|True|2147483648|x|fin"},
};

INSTANTIATE_TEST_SUITE_P(Programs, CppCorpus, testing::ValuesIn(kCorpus),
                         [](const testing::TestParamInfo<TCorpusCase>& i) { return std::string(i.param.Name); });

class CppErrors : public testing::TestWithParam<TErrorCase> {};

TEST_P(CppErrors, ReportsPlaceAndMessage) {
  TScriptRun r = RunScript(GetParam().Lines, "C++Script");
  EXPECT_EQ(r.Compiled, !GetParam().CompileError);
  EXPECT_EQ(r.Error, GetParam().Error);
}

const TErrorCase kErrors[] = {
    {"UndeclaredName", {"{", "  int i;", "  j = i + 2;", "}"}, true, "3:3 Undeclared identifier: 'j'"},
    {"MissingSemicolon", {"{", "  Writeln(1)", "}"}, true, "3:1 ';' expected but '}' found"},
    {"MissingBraceAtEof", {"void P() {", "  Writeln(1);"}, true, "2:14 '}' expected but 'end of file' found"},
    {"StringToInteger", {"int i;", "{", "  i = \"abc\";", "}"}, true, "3:7 Incompatible types: 'Integer' and 'String'"},
    {"Include", {"#include \"a\", \"b\"", "{ }"}, true, "1:1 units are not supported"},
    {"BadEscape", {"{ Writeln(\"a\\q\"); }"}, true, "1:13 Invalid escape sequence"},
    {"UnterminatedString", {"{", "  Writeln(\"abc);", "}"}, true, "2:11 Unterminated string"},
    {"UnterminatedComment", {"{", "  /* open", "}"}, true, "2:3 Unterminated comment"},
    {"BreakOutsideLoop", {"{", "  break;", "}"}, true, "2:3 BREAK outside a loop"},
    {"ContinueInSwitchOutsideLoop",
     {"{", "  switch (1) { case 1: continue; }", "}"},
     true,
     "2:24 CONTINUE outside a loop"},
    {"RedeclaredWithOtherType",
     {"void P() {", "  int i;", "  string i;", "}"},
     true,
     "3:10 Identifier redeclared: 'i'"},
    {"IllegalCharacter", {"{", "  Writeln(1 @ 2);", "}"}, true, "2:13 Illegal character '@'"},
    {"DefineEndsAtLineEnd", {"#define A 1 2", "{ }"}, true, "1:13 End of line expected but '2' found"},
    {"SecondMainBlock",
     {"{ Writeln(1); }", "void P() { }", "{ Writeln(2); }"},
     true,
     "3:1 The main block is given twice"},
    {"DivisionByZero", {"{", "  int a = 1;", "  int b = a / (a - 1);", "}"}, false, "3:13 Division by zero"},
    {"IndexOutOfRange", {"int a[3];", "{", "  a[3] = 1;", "}"}, false, "3:5 Index out of range"},
};

INSTANTIATE_TEST_SUITE_P(Errors, CppErrors, testing::ValuesIn(kErrors),
                         [](const testing::TestParamInfo<TErrorCase>& i) { return std::string(i.param.Name); });

// Text that nests beyond the limit is refused at compile time rather than
// exhausting the stack of the parser, the compiler or the interpreter.
TEST(CppLanguage, DeepNestingIsACompileError) {
  std::string chain = "  x = 1";
  for (int i = 0; i < 5000; i++) chain += " + 1";
  std::vector<std::string> nested = {"{"};
  for (int i = 0; i < 3000; i++) nested.push_back("if (true) {");
  const std::vector<std::vector<std::string>> texts = {
      {"int x;", "{", chain + ";", "}"},
      {"int x;", "{", "  x = " + std::string(3000, '(') + "1;", "}"},
      nested,
  };
  for (auto& text : texts) {
    TScriptRun r = RunScript(text, "C++Script");
    EXPECT_FALSE(r.Compiled);
    EXPECT_NE(r.Error.find("Nesting too deep"), std::string::npos) << r.Error;
  }
}

TEST(CppLanguage, LanguageNameIgnoresLetterCase) {
  EXPECT_EQ(RunScript({"{ Writeln(1 + 1); }"}, "c++script").Output, "2");
  EXPECT_EQ(RunScript({"Writeln(1 + 1)"}, "BASICSCRIPT").Output, "2");
}

}  // namespace
