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
};

INSTANTIATE_TEST_SUITE_P(Cpp, ScriptCorpus, InLanguage("C++Script", kCppCorpus), TCaseName());
INSTANTIATE_TEST_SUITE_P(Cpp, ScriptErrors, InLanguage("C++Script", kErrors), TCaseName());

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
