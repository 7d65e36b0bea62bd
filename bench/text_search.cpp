// StringReplace of a script over long texts, as a script calls it
// (rfReplaceAll, with and without rfIgnoreCase): texts of one letter, of a
// short run of letters doubled, and of records, with letters that appear in
// one case only, so that a case-blind search meets each place in one of the
// letter's two forms. The time per text should grow with its length alone.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/script/script.h"
#include "platform/script/stdlib.h"

namespace {

const std::vector<std::string> kScript = {
    "function ReplaceIgnoringCase(s, p: String): Integer;",
    "begin",
    "  Result := Length(StringReplace(s, p, 'x', [rfReplaceAll, rfIgnoreCase]));",
    "end;",
    "function Replace(s, p: String): Integer;",
    "begin",
    "  Result := Length(StringReplace(s, p, 'x', [rfReplaceAll]));",
    "end;",
    "begin",
    "end.",
};

std::string Doubled(std::string s, int Times) {
  for (int i = 0; i < Times; ++i) s += s;
  return s;
}

// Records of a meter list of Bytes bytes at least, the field names in
// lower case, the values in mixed case.
std::string Records(size_t Bytes) {
  std::string s;
  for (int i = 0; s.size() < Bytes; ++i) {
    const std::string n = std::to_string(i);
    s += "id=" + n + ";name=Flat " + n + ";kind=MERC230;state=Ok;value=" + n + ".5\r\n";
  }
  return s;
}

void Run(benchmark::State& state, const char* Fn, const std::string& Text, const char* Pattern) {
  TScript script(&ScriptStdLib());
  script.SetLines(kScript);
  if (!script.Compile()) throw std::runtime_error(script.ErrorPos() + " " + script.ErrorMsg());
  script.Execute();
  const TScriptProc* proc = script.FindProc(Fn);
  const TScriptArgs args{Variant(Text), Variant(Pattern)};
  for (auto _ : state) benchmark::DoNotOptimize(script.CallProc(proc, args));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Text.size()));
}

void BM_OneLetterOtherCase(benchmark::State& state) {
  Run(state, "ReplaceIgnoringCase", std::string(static_cast<size_t>(state.range(0)), 'a'), "A");
}
BENCHMARK(BM_OneLetterOtherCase)->Arg(160000)->Arg(320000)->Arg(640000)->Arg(16000000)->Unit(benchmark::kMillisecond);

void BM_DoubledRun(benchmark::State& state) { Run(state, "ReplaceIgnoringCase", Doubled("abcdefghij", 17), "e"); }
BENCHMARK(BM_DoubledRun)->Unit(benchmark::kMillisecond);

void BM_DoubledRunExact(benchmark::State& state) { Run(state, "Replace", Doubled("abcdefghij", 17), "e"); }
BENCHMARK(BM_DoubledRunExact)->Unit(benchmark::kMillisecond);

void BM_DoubledMixedCase(benchmark::State& state) { Run(state, "ReplaceIgnoringCase", Doubled("aBcDeFgHiJ", 17), "f"); }
BENCHMARK(BM_DoubledMixedCase)->Unit(benchmark::kMillisecond);

void BM_Records(benchmark::State& state) { Run(state, "ReplaceIgnoringCase", Records(4 << 20), "name"); }
BENCHMARK(BM_Records)->Unit(benchmark::kMillisecond);

void BM_RecordsExact(benchmark::State& state) { Run(state, "Replace", Records(4 << 20), "name"); }
BENCHMARK(BM_RecordsExact)->Unit(benchmark::kMillisecond);

}  // namespace
