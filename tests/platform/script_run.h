// Runs a script text with a Writeln that collects the lines it writes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/script/script.h"

struct TScriptRun {
  bool Compiled = false;
  std::string Output;  // Writeln lines joined with '|'
  std::string Error;   // compile error "line:col message" or runtime error "line:col message"
};

inline TScriptRun RunScript(const std::vector<std::string>& lines, const std::string& language = "",
                            const TScriptLibrary* parent = nullptr) {
  TScriptRun r;
  TScript s(parent);
  s.AddFunction("procedure Writeln(S: Variant)", [&](void*, const std::string&, TScriptArgs& a) {
    if (!r.Output.empty()) r.Output += "|";
    r.Output += a[0].AsString();
    return Variant();
  });
  s.SetLanguage(language);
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

// A program and the lines it writes.
struct TCorpusCase {
  const char* Name;
  std::vector<std::string> Lines;
  const char* Output;
};

// A program and the error it ends with.
struct TErrorCase {
  const char* Name;
  std::vector<std::string> Lines;
  bool CompileError;
  const char* Error;
};

// The programs of every language, each run in its language (the tests are
// in script_pascal_test.cpp, the cases of each language in its own file).
class ScriptCorpus : public testing::TestWithParam<std::tuple<std::string, TCorpusCase>> {};
// The forms of each language as its users write them, run with the standard
// library (the cases of each language in its own file).
class ScriptIdioms : public testing::TestWithParam<std::tuple<std::string, TCorpusCase>> {};
class ScriptErrors : public testing::TestWithParam<std::tuple<std::string, TErrorCase>> {};

// The cases of one language as test parameters.
template <typename TCases>
auto InLanguage(const char* language, const TCases& cases) {
  return testing::Combine(testing::Values(std::string(language)), testing::ValuesIn(cases));
}

// Programs cut anywhere (after a line, in the middle of one) compile or give
// a compile error with a place inside the text; none crashes a parser.
template <typename TCases>
void ExpectCutProgramsCompileOrFail(const std::string& language, const TCases& cases) {
  for (const TCorpusCase& c : cases) {
    for (size_t n = 1; n <= c.Lines.size(); n++) {
      for (size_t cut : {c.Lines[n - 1].size(), c.Lines[n - 1].size() / 2, c.Lines[n - 1].size() / 3}) {
        std::vector<std::string> lines(c.Lines.begin(), c.Lines.begin() + static_cast<std::ptrdiff_t>(n));
        lines.back().resize(cut);
        TScript s;
        s.SetLanguage(language);
        s.SetLines(lines);
        if (s.Compile()) continue;
        int line = std::stoi(s.ErrorPos());
        EXPECT_TRUE(line >= 1 && line <= static_cast<int>(n)) << language << " " << c.Name << " " << n << ":" << cut;
      }
    }
  }
}

// A test's name: its case's name.
struct TCaseName {
  template <typename P>
  std::string operator()(const testing::TestParamInfo<P>& i) const {
    return std::get<1>(i.param).Name;
  }
};
