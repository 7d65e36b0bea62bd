// The corpus of every language (script_corpus.h) run against its expected
// Writeln output, and the error cases of every language; the PascalScript
// error cases: compile and runtime errors with their line and column.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/script_corpus.h"

namespace {

TEST_P(ScriptCorpus, ProducesExpectedOutput) {
  const TCorpusCase& c = std::get<1>(GetParam());
  TScriptRun r = RunScript(c.Lines, std::get<0>(GetParam()));
  ASSERT_TRUE(r.Compiled) << r.Error;
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Output, c.Output);
}


INSTANTIATE_TEST_SUITE_P(Pascal, ScriptCorpus, InLanguage("PascalScript", kPascalCorpus), TCaseName());

TEST_P(ScriptErrors, ReportsPlaceAndMessage) {
  const TErrorCase& c = std::get<1>(GetParam());
  TScriptRun r = RunScript(c.Lines, std::get<0>(GetParam()));
  EXPECT_EQ(r.Compiled, !c.CompileError);
  EXPECT_EQ(r.Error, c.Error);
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
    TScriptRun r = RunScript(texts[i]);
    EXPECT_FALSE(r.Compiled) << i;
    EXPECT_NE(r.Error.find("Nesting too deep"), std::string::npos) << r.Error;
  }
  std::vector<std::string> nested = {"begin"};
  for (int i = 0; i < 3000; i++) nested.push_back("if True then");
  nested.push_back("Writeln(1);");
  nested.push_back("end.");
  TScriptRun r = RunScript(nested);
  EXPECT_FALSE(r.Compiled);
  EXPECT_NE(r.Error.find("Nesting too deep"), std::string::npos) << r.Error;
}

// Programs cut anywhere (after a line, in the middle of one) compile or
// give a compile error with a place inside the text; none crashes a parser.
TEST(ScriptLimits, CutProgramsCompileOrGiveAnError) {
  for (const auto& l : kCorpora) {
    for (const TCorpusCase& c : l.Corpus) {
      for (size_t n = 1; n <= c.Lines.size(); n++) {
        for (size_t cut : {c.Lines[n - 1].size(), c.Lines[n - 1].size() / 2, c.Lines[n - 1].size() / 3}) {
          std::vector<std::string> lines(c.Lines.begin(), c.Lines.begin() + n);
          lines.back().resize(cut);
          TScript s;
          s.SetLanguage(l.Language);
          s.SetLines(lines);
          if (s.Compile()) continue;
          int line = std::stoi(s.ErrorPos());
          EXPECT_TRUE(line >= 1 && line <= static_cast<int>(n)) << l.Language << " " << c.Name << " " << n << ":" << cut;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pascal, ScriptErrors, InLanguage("PascalScript", kErrors), TCaseName());

}  // namespace
