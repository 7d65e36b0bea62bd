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
    {"ReDimOfNoArray", {"dim x as integer", "redim x(3)"}, true, "2:7 Array type required"},
    {"ParenIndexOutOfRange", {"dim a(2)", "a(3) = 1"}, false, "2:3 Index out of range"},
};

// BasicScript as Visual Basic users write it.
const TCorpusCase kIdioms[] = {
    {"ParenthesisArrays",
     {"Dim a(4), i", "For i = 0 To UBound(a)", "  a(i) = i * i", "Next",
      "Writeln(a(3)) : Writeln(LBound(a) & \" \" & UBound(a))", "Dim m(2, 2) As String",
      "m(1, 2) = \"x\" : m(2, 0) = \"y\"", "Writeln(m(1, 2) & m(2, 0) & UBound(m, 2))", "Dim d() As Integer",
      "ReDim d(2)", "d(2) = 5", "ReDim Preserve d(5)", "Writeln(d(2) & \" \" & UBound(d))", "ReDim d(1)",
      "Writeln(d(1) & \" \" & UBound(d))", "ReDim e(3)", "e(3) = \"z\" : Writeln(e(3))"},
     "9|0 4|xy2|5 5|0 1|z"},
    // ReDim takes the bracket form of Dim: a count of elements per
    // dimension; it makes an array of the bracket Dim resizable.
    {"BracketReDim",
     {"Dim d[4] As Integer", "d[1] = 7 : Writeln(Length(d) & \" \" & UBound(d))", "ReDim Preserve d[6]",
      "d[5] = 9 : Writeln(d[1] & \" \" & d[5] & \" \" & Length(d) & \" \" & UBound(d))", "ReDim d[2]",
      "Writeln(d[1] & \" \" & UBound(d))", "Dim m[2, 3] As String", "m[1, 2] = \"x\"", "ReDim Preserve m[3, 3]",
      "m[2, 0] = \"y\" : Writeln(m[1, 2] & m[2, 0] & UBound(m) & UBound(m, 2))", "ReDim e[2]",
      "e[1] = \"z\" : Writeln(e[1] & UBound(e))"},
     "4 3|7 9 6 5|0 1|xy22|z1"},
    {"BracketReDimInSubs",
     {"Dim g[2] As Integer", "Sub Grow()", "  ReDim Preserve g[5]", "End Sub", "Sub Own()", "  Dim g[3]",
      "  ReDim g[7] : Writeln(UBound(g))", "End Sub", "g[1] = 3 : Own : Writeln(UBound(g))",
      "Grow : g[4] = 8 : Writeln(g[1] & g[4] & UBound(g))"},
     "6|1|384"},
    {"SubCallsAndSet",
     {"Sub Show(a, b)", "  Writeln(a & \"-\" & b)", "End Sub", "Show 1, 2", "Call Show(3, 4)", "Show (5), 6", "Dim x",
      "Set x = \"set\"", "Writeln(x)", "If x = \"set\" Then Show 7, 8 Else Show 9, 10"},
     "1-2|3-4|5-6|set|7-8"},
    {"WhileWend",
     {"Dim i As Integer = 0", "While i < 3", "  i = i + 1", "Wend", "Writeln(i)", "While i > 0 : i = i - 2 : Wend",
      "Writeln(i)"},
     "3|-1"},
    {"CaseIs",
     {"Function Grade(n)", "  Select Case n", "    Case Is < 0, 1000 : Return \"bad\"",
      "    Case Is >= 90 : Return \"A\"", "    Case 50 To 89 : Return \"B\"", "    Case Else : Return \"C\"",
      "  End Select", "End Function", "Writeln(Grade(95) & Grade(60) & Grade(10) & Grade(-5) & Grade(1000))"},
     "ABCbadbad"},
    {"PowerAndShortCircuit",
     {"Dim x As Integer = 0", "Writeln(2 ^ 10) : Writeln(-2 ^ 2) : Writeln(2 ^ -1) : Writeln(2 ^ 3 ^ 2)",
      "If x <> 0 AndAlso 10 \\ x > 1 Then Writeln(\"no\") Else Writeln(\"guarded\")",
      "If x = 0 OrElse 10 \\ x > 1 Then Writeln(\"short\")", "Dim v = 0", "Writeln(v <> 0 AndAlso 1 \\ v = 1)"},
     "1024|-4|0.5|64|guarded|short|False"},
    {"ForLoopsLeaveTheVariablePastTheLimit",
     {"Dim i As Integer, s As String = \"\"", "For i = 1 To 3 : s = s & i : Next", "Writeln(s & \"/\" & i)",
      "For i = 3 To 1 Step -1 : s = s & i : Next", "Writeln(s & \"/\" & i)", "For i = 1 To 2.5 : s = s & \"x\" : Next",
      "Writeln(s & \"/\" & i)", "Dim lim As Double = 1.5", "For i = 0 To lim : Next : Writeln(i)",
      "For i = 1 To 10 : If i = 4 Then Exit For", "Next : Writeln(i)", "Dim v = \"3\"",
      "For i = 1 To v : Next : Writeln(i)"},
     "123/4|123321/0|123321xx/3|2|4|4"},
    {"ThrowNew",
     {"Try", "  Throw New Exception(\"bad value\")", "Catch e", "  Writeln(e.Message)", "End Try"},
     "bad value"},
    {"StringIndexes",
     {"Dim s As String = \"abc\"", "s(1) = \"k\" : s[2] = \"z\"", "Writeln(s)", "Dim t = \"xyz\"",
      "t(3) = \"Q\" : t[1] = \"P\"", "Writeln(t & \" \" & t(2))", "Writeln(Ord(Copy(s, 2, 1)))"},
     "kzc|PyQ y|122"},
    {"StringFunctions",
     {"Dim s As String = \"Hello World\"",
      "Writeln(Len(s)) : Writeln(Left(s, 5)) : Writeln(Right(s, 5)) : Writeln(Mid(s, 7, 3)) : Writeln(Mid(s, 7))",
      "Writeln(InStr(s, \"o\")) : Writeln(InStr(6, s, \"o\")) : Writeln(InStr(s, \"z\"))",
      "Writeln(UCase(s)) : Writeln(LCase(s))", "Writeln(CStr(12.5) & \"/\" & CStr(True))",
      "Writeln(CInt(\"12\") + CInt(2.5) + CInt(3.5))", "Writeln(Val(\"12.5abc\") + Val(\" 4 2\") + Val(\"x\"))",
      "Writeln(\"[\" & Str(42) & \"][\" & Str(-3) & \"]\")", "Writeln(Len(12345))"},
     "11|Hello|World|Wor|World|5|8|0|HELLO WORLD|hello world|12.5/True|18|54.5|[ 42][-3]|5"},
};

// The suites are shared with the other script languages. The prefix Basic keeps the test names
// apart, and TCaseName supplies the last part of the name, which gtest requires to be unique
// within an instantiation and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Basic, ScriptCorpus, InLanguage("BasicScript", kBasicCorpus), TCaseName());
// The expected output joins the printed lines with '|'. Some results worth knowing before changing
// a case: Dim a(4) has a last index of 4, but Dim d[4] holds four elements and ends at 3. Power
// binds tighter than the minus sign and groups from the left, so -2 ^ 2 is -4 and 2 ^ 3 ^ 2 is 64.
// CInt rounds halves to even: 12 + 2 + 4 = 18. Val skips blanks and stops at a letter: 12.5 + 42 +
// 0 = 54.5. A For loop leaves its variable one step past the limit, so 1 To 2.5 ends with 3.
INSTANTIATE_TEST_SUITE_P(Basic, ScriptIdioms, InLanguage("BasicScript", kIdioms), TCaseName());
// The texts are compared with their positions, so even a change of indentation in a program above
// alters the expected column.
INSTANTIATE_TEST_SUITE_P(Basic, ScriptErrors, InLanguage("BasicScript", kErrors), TCaseName());

// The idiom table serves a second time as input here, so a program added to it must also pass this
// test.
TEST(BasicLanguage, CutIdiomsCompileOrGiveAnError) { ExpectCutProgramsCompileOrFail("BasicScript", kIdioms); }

// Text that nests beyond the limit is refused at compile time rather than
// exhausting the stack of the parser, the compiler or the interpreter.
TEST(BasicLanguage, DeepNestingIsACompileError) {
  // The sum has no brackets, yet it nests: operators of equal rank group from the left, and 5000
  // additions make a tree about 5000 levels deep.
  std::string chain = "x = 1";
  for (int i = 0; i < 5000; i++) chain += " + 1";
  std::vector<std::string> nested;
  // These blocks are never closed. The depth limit must therefore strike before the parser reaches
  // the end of the text, or the message would be about a missing END.
  for (int i = 0; i < 3000; i++) nested.push_back("if true then");
  // An entry is one whole program, a list of lines. x is declared first so that an undeclared name
  // cannot be the error found. The brackets are left open like the blocks, while the row of minus
  // signs leaves nothing to close.
  const std::vector<std::vector<std::string>> texts = {
      {"dim x", chain},
      {"dim x", "x = " + std::string(3000, '(') + "1"},
      {"dim x", "x = " + std::string(3000, '-') + "1"},
      nested,
  };
  for (auto& text : texts) {
    TScriptRun r = RunScript(text, "BasicScript");
    // Compiled must be false: a script that failed while running would also carry an error text,
    // but too late to protect the compiler.
    EXPECT_FALSE(r.Compiled);
    // The message is searched for and not compared whole, because the position before it differs
    // from text to text.
    EXPECT_NE(r.Error.find("Nesting too deep"), std::string::npos) << r.Error;
  }
}

}  // namespace
