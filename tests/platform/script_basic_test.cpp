// BasicScript: the corpus (script_corpus.h) run in the language, compile
// and runtime errors with their line and column, nesting limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/script_corpus.h"

namespace {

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

INSTANTIATE_TEST_SUITE_P(Basic, ScriptCorpus, InLanguage("BasicScript", kBasicCorpus), TCaseName());
INSTANTIATE_TEST_SUITE_P(Basic, ScriptErrors, InLanguage("BasicScript", kErrors), TCaseName());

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
