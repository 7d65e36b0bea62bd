// Scripts of every language through a description file: the corpus writes
// the same log lines as run by the engine alone, compile errors name the
// description file's line.
#include "tests/core/script_host_fixture.h"
#include "tests/platform/script_corpus.h"

namespace {

// The description has no devices and no pass is run: loading the list is enough to execute the
// script body. The notice lines are joined with '|', so two lines a and b are compared as "a|b".
// The log is cleared per case, or the output of earlier scripts would be counted in.
TEST_F(ScriptHostTest, CorpusOfEveryLanguageWritesItsLines) {
  for (const auto& l : kCorpora) {
    for (const TCorpusCase& c : l.Corpus) {
      Log.Clear();
      auto list = Load("", c.Lines, l.Language);
      EXPECT_EQ(list->ErrorText, "") << l.Language << " " << c.Name;
      std::string written;
      for (const std::string& line : At(LOG_NOTICE)) written += (written.empty() ? "" : "|") + line;
      EXPECT_EQ(written, c.Output) << l.Language << " " << c.Name;
    }
  }
}

TEST_F(ScriptHostTest, CompileErrorsOfEveryLanguageNameTheDescriptionFileLine) {
  std::string devices;
  for (int i = 1; i < 40; ++i) devices += "; line " + std::to_string(i) + "\n";  // [CODE:...] is line 40
  const struct {
    const char* Language;
    std::vector<std::string> Script;
    const char* Error;  // after the file name
  } cases[] = {
      {"C++Script",
       {"int n;", "{", "  n = \"text\";", "}"},
       "(43:7) Error: Incompatible types: 'Integer' and 'String'"},
      {"c++script", {"{", "  Writeln(1)", "}"}, "(43:1) Error: ';' expected but '}' found"},
      {"C++Script", {"#include \"a\", \"b\"", "{ }"}, "(41:1) Error: units are not supported"},
      {"BasicScript",
       {"dim n as integer", "", "n = \"text\""},
       "(43:5) Error: Incompatible types: 'Integer' and 'String'"},
      {"BasicScript", {"if true then", "  writeln(1)", "end sub"}, "(43:5) Error: 'IF' expected but 'sub' found"},
      {"BasicScript", {"imports \"a\""}, "(41:1) Error: units are not supported"},
  };
  for (const auto& c : cases) {
    auto list = Load(devices, c.Script, c.Language);
    EXPECT_EQ(list->ErrorText, "script error: " + Dir.File("dev.ini") + c.Error) << c.Language;
  }
  // The log is not cleared between the cases, so this covers all six loads.
  EXPECT_TRUE(At(LOG_INFO).empty());
}

TEST_F(ScriptHostTest, EventsAndHandlersInEveryLanguage) {
  // The text after the semicolon becomes the channel's name, and 10 is the address under which the
  // test later sets the value 7; together they give "counter 7".
  const char kDevice[] = "#1,FAKE:1\n>1.1.1.1:5,10 ; counter\n";
  const struct {
    // Each script has two handlers and a main body. The body runs during loading and writes the
    // warning, while the handlers wait for the pass and the time change. The expected "LINUX" ties
    // the test to that platform.
    const char* Language;
    std::vector<std::string> Script;
  } cases[] = {
      {"C++Script",
       {"void OnChannelChange(TChannel Ch) {", "  Writeln(Format(\"%s %d\", [Ch.Name, Ch.Value]));", "}",
        "void OnTimeChange(double Shift) { Writeln(Round(Shift / OneSecond)); }",
        "{ AddLog(LOG_WARNING, OS + \" \" + IntToStr(DeviceList.Count)); }"}},
      {"BasicScript",
       {"Sub OnChannelChange(Ch As TChannel)", "  Writeln(Format(\"%s %d\", [Ch.Name, Ch.Value]))", "End Sub",
        "Sub OnTimeChange(Shift As Double) : Writeln(Round(Shift / OneSecond)) : End Sub",
        "AddLog(LOG_WARNING, OS & \" \" & DeviceList.Count)"}},
  };
  for (const auto& c : cases) {
    Log.Clear();
    auto list = LoadOk(kDevice, c.Script, c.Language);
    Fake(*list, 0)->SetLong(10, 7);
    list->Poll();
    // 90 seconds expressed in days. The script divides by OneSecond and rounds, which absorbs the
    // error of the division and gives exactly 90.
    list->TimeChanged(90 * (1.0 / 86400));
    EXPECT_EQ(At(LOG_WARNING), std::vector<std::string>{"LINUX 1"}) << c.Language;
    EXPECT_EQ(At(LOG_NOTICE), (std::vector<std::string>{"counter 7", "90"})) << c.Language;
  }
}

// An untyped or Variant parameter of ONCHANNELCHANGE gets the channel with its
// class: its members (properties, index properties, methods, the owner's)
// resolve at run time; an unknown member is an error that names it.
TEST_F(ScriptHostTest, UntypedChannelParameterReachesItsMembersInEveryLanguage) {
  const char kDevice[] = "#1,FAKE:1\n>1.2.3.4:5,10 ; counter\n";
  // The three bodies do the same in each syntax. The first line prints "1.4 counter 7 1"; the
  // second stores 7+1 through the index property and reads 8 back through Value, or prints 0 if
  // the address did not match. The unknown member comes last, so both lines are in the log before
  // the error.
  const std::vector<std::string> pascal = {
      "  Writeln(Format('%d.%d %s %d %d', [Ch.A1, Ch.A4, Ch.Name, Ch.Values[0], Ch.Owner.HUXAddress]));",
      "  Ch.Values[0] := Ch.Value + 1; Writeln(IIF(Ch.AddrIs(1, 2, 3, 4), Ch.Value, 0));", "  Writeln(Ch.Voltage);"};
  const std::vector<std::string> cpp = {
      "  Writeln(Format(\"%d.%d %s %d %d\", [Ch.A1, Ch.A4, Ch.Name, Ch.Values[0], Ch.Owner.HUXAddress]));",
      "  Ch.Values[0] = Ch.Value + 1; Writeln(IIF(Ch.AddrIs(1, 2, 3, 4), Ch.Value, 0));", "  Writeln(Ch.Voltage);"};
  const std::vector<std::string> basic = {
      "  Writeln(Format(\"%d.%d %s %d %d\", [Ch.A1, Ch.A4, Ch.Name, Ch.Values(0), Ch.Owner.HUXAddress]))",
      "  Ch.Values(0) = Ch.Value + 1 : Writeln(IIF(Ch.AddrIs(1, 2, 3, 4), Ch.Value, 0))", "  Writeln(Ch.Voltage)"};
  // Wraps a shared body in the head and tail of one handler; the body is copied, so it can be used
  // for both forms of the parameter.
  auto with = [](std::string head, const std::vector<std::string>& body, std::string tail) {
    std::vector<std::string> r{std::move(head)};
    r.insert(r.end(), body.begin(), body.end());
    r.push_back(std::move(tail));
    return r;
  };
  const struct {
    const char* Language;
    std::vector<std::string> Script;
  } cases[] = {
      {"PascalScript", with("procedure OnChannelChange(Ch); begin", pascal, "end;")},
      {"PascalScript", with("procedure OnChannelChange(Ch: Variant); begin", pascal, "end;")},
      {"C++Script", with("void OnChannelChange(Ch) {", cpp, "}")},
      {"C++Script", with("void OnChannelChange(Variant Ch) {", cpp, "}")},
      {"BasicScript", with("Sub OnChannelChange(Ch)", basic, "End Sub")},
      {"BasicScript", with("Sub OnChannelChange(Ch As Object)", basic, "End Sub")},
  };
  for (const auto& c : cases) {
    Log.Clear();
    // Loading must succeed although the script names an unknown member: with such a parameter the
    // error appears only when the handler runs.
    auto list = LoadOk(kDevice, c.Script, c.Language);
    Fake(*list, 0)->SetLong(10, 7);
    list->Poll();
    // Each language occurs twice, so the first script line is added to the message to tell the
    // untyped form from the typed one.
    EXPECT_EQ(At(LOG_NOTICE), (std::vector<std::string>{"1.4 counter 7 1", "8"})) << c.Language << " " << c.Script[0];
    EXPECT_EQ(At(LOG_ERR), std::vector<std::string>{"Undeclared identifier: 'VOLTAGE'"}) << c.Language << " " << c.Script[0];
  }
}

}  // namespace
