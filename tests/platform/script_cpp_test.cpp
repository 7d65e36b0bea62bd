// C++Script: the corpus (script_corpus.h) run in the language, compile and
// runtime errors with their line and column, nesting limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/script_corpus.h"

namespace {

const TErrorCase kErrors[] = {
    {"UndeclaredName", {"{", "  int i;", "  j = i + 2;", "}"}, true, "3:3 Undeclared identifier: 'j'"},
    {"MissingSemicolon", {"{", "  Writeln(1)", "}"}, true, "3:1 ';' expected but '}' found"},
    {"MissingBraceAtEof", {"void P() {", "  Writeln(1);"}, true, "2:14 '}' expected but 'end of file' found"},
    {"StringToInteger", {"int i;", "{", "  i = \"abc\";", "}"}, true, "3:7 Incompatible types: 'Integer' and 'String'"},
    {"Include", {"#include \"a\", \"b\"", "{ }"}, true, "1:1 units are not supported"},
    {"BadEscape", {"{ Writeln(\"a\\q\"); }"}, true, "1:13 Invalid escape sequence"},
    {"UnterminatedString", {"{", "  Writeln(\"abc);", "}"}, true, "2:11 Unterminated string"},
    {"UnterminatedComment", {"{", "  /* open", "}"}, true, "2:3 Unterminated comment"},
    {"ConditionNotBoolean", {"{", "  if (\"a\") Writeln(1);", "}"}, true, "2:7 Type of expression must be BOOLEAN"},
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
    {"InitialiserCount", {"int a[2] = {1, 2, 3};", "{ }"}, true, "1:12 Number of elements (3) differs from declaration (2)"},
    {"ConditionalWithoutColon", {"{", "  int x = 1 ? 2;", "}"}, true, "2:16 ':' expected but ';' found"},
};

// C++Script as C users write it.
const TCorpusCase kIdioms[] = {
    {"SwitchFallsThrough",
     {"string Names(int x) {", "  string s = \"\";", "  switch (x) {", "    case 1: s = s + \"one \";",
      "    case 2: s = s + \"two \"; break;", "    case 3: s = s + \"three \";", "    default: s = s + \"other \";", "  }",
      "  return s;", "}", "string Middle(int x) {", "  string s = \"\";",
      "  switch (x) { case 1: s += \"1\"; break; default: s += \"d\"; case 2: s += \"2\"; }", "  return s;", "}",
      "{", "  Writeln(Names(1)); Writeln(Names(2)); Writeln(Names(3)); Writeln(Names(9));",
      "  Writeln(Middle(1)); Writeln(Middle(2)); Writeln(Middle(5));", "}"},
     "one two |two |three other |other |1|2|d2"},
    {"Conditional",
     {"int a = 5;", "{", "  Writeln(a > 3 ? \"big\" : \"small\");", "  Writeln(a % 2 == 0 ? 1 : 2.5);",
      "  int b = a < 0 ? -a : a * 2; Writeln(b);", "  Writeln(a > 9 ? \"x\" : a > 4 ? \"y\" : \"z\");",
      "  Writeln(a ? \"nonzero\" : \"zero\");", "}"},
     "big|2.5|10|y|nonzero"},
    {"CompoundAssignments",
     {"{", "  int x = 17;", "  x %= 5; Writeln(x); x <<= 3; Writeln(x); x >>= 2; Writeln(x);",
      "  x |= 3; Writeln(x); x &= 5; Writeln(x); x ^= 1; Writeln(x);", "}"},
     "2|16|4|7|5|4"},
    {"ArrayInitialisers",
     {"int a[5] = {1, 2, 3, 4, 5};", "string names[] = {\"alpha\", \"beta\"};",
      "int Sum() { int s = 0; for (int i = 0; i < 5; i++) s += a[i]; return s; }", "{",
      "  Writeln(Sum()); Writeln(names[1]); Writeln(Length(names));", "  int m[2][2] = {{1, 2}, {3, 4}};",
      "  Writeln(m[1][0] + m[0][1]);", "  double f[3] = {0.5, 1, 2};", "  Writeln(f[0] + f[1] + f[2]);", "}"},
     "15|beta|2|5|3.5"},
    {"CountingLoops",
     {"int n = 3;", "{", "  int i; int s = 0;", "  for (i = 0; i < 5; i++) s += i; Writeln(s); Writeln(i);",
      "  for (i = 10; i > 7; i--) Writeln(i);", "  for (i = 0; i <= n; ++i) { if (i == 2) continue; s += 100; } Writeln(s);",
      "  for (i = 0; i < 10; i++) { if (i == 3) break; } Writeln(i);", "  for (i = 0; i < 6; i++) { i += 1; } Writeln(i);",
      "  for (i = 0; i < n; i++) n = 2; Writeln(i);", "  for (i = 5; i < 3; i++) Writeln(\"never\"); Writeln(i);", "}"},
     "10|5|10|9|8|310|3|6|2|5"},
};

// The prefix Cpp separates these tests from those that other languages make from the same suites.
// kErrors and kIdioms sit in an unnamed namespace, so another test source can use the same names.
INSTANTIATE_TEST_SUITE_P(Cpp, ScriptCorpus, InLanguage("C++Script", kCppCorpus), TCaseName());
// Some results traced: Names(1) falls from case 1 into case 2 and gives "one two ", and Middle(5)
// enters at default in the middle and falls into case 2, giving "d2". The compound assignments run
// 17 % 5 = 2, 2 << 3 = 16, 16 >> 2 = 4, 4 | 3 = 7, 7 & 5 = 5, 5 ^ 1 = 4. Loop conditions are
// evaluated anew on each pass: with n lowered from 3 to 2 in the body, i ends at 2. A loop that is
// never entered still runs its initialiser, so i is 5 at the end.
INSTANTIATE_TEST_SUITE_P(Cpp, ScriptIdioms, InLanguage("C++Script", kIdioms), TCaseName());
INSTANTIATE_TEST_SUITE_P(Cpp, ScriptErrors, InLanguage("C++Script", kErrors), TCaseName());

// Programs added to the idiom table are used here too, so they have to pass both tests.
TEST(CppLanguage, CutIdiomsCompileOrGiveAnError) { ExpectCutProgramsCompileOrFail("C++Script", kIdioms); }

// Text that nests beyond the limit is refused at compile time rather than
// exhausting the stack of the parser, the compiler or the interpreter.
TEST(CppLanguage, DeepNestingIsACompileError) {
  // Left without its semicolon, which is added where the program is put together. The 5000
  // additions nest to the left, one level for each.
  std::string chain = "  x = 1";
  for (int i = 0; i < 5000; i++) chain += " + 1";
  // The first brace opens the main block, so the if statements stand where statements are allowed;
  // none of the braces is closed, and the depth limit has to be met before the end of the text.
  std::vector<std::string> nested = {"{"};
  for (int i = 0; i < 3000; i++) nested.push_back("if (true) {");
  // The declaration of x stands outside the main block, so the assignment is valid apart from its
  // depth. The second program also leaves 3000 brackets open, and its error must still be the one
  // about nesting.
  const std::vector<std::vector<std::string>> texts = {
      {"int x;", "{", chain + ";", "}"},
      {"int x;", "{", "  x = " + std::string(3000, '(') + "1;", "}"},
      nested,
  };
  for (auto& text : texts) {
    TScriptRun r = RunScript(text, "C++Script");
    // Refusal has to come from the compiler, before anything of the program runs.
    EXPECT_FALSE(r.Compiled);
    // A search is enough, as the line and column depend on where the limit was met.
    EXPECT_NE(r.Error.find("Nesting too deep"), std::string::npos) << r.Error;
  }
}

// The names are given in lower and upper case, and the programs follow the form of their language,
// a braced block with semicolons and a bare statement. Both print 1 + 1 = 2.
TEST(CppLanguage, LanguageNameIgnoresLetterCase) {
  EXPECT_EQ(RunScript({"{ Writeln(1 + 1); }"}, "c++script").Output, "2");
  EXPECT_EQ(RunScript({"Writeln(1 + 1)"}, "BASICSCRIPT").Output, "2");
}

}  // namespace
