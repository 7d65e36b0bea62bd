// Formula evaluation as the poll pass does it: the channel's formula was
// compiled when the channel was made, and each raw value is evaluated from
// the compiled steps. Compiling is measured apart (it happens once per
// channel at start-up).
#include <benchmark/benchmark.h>

#include "core/channels/calc.h"
#include "core/channels/channel.h"

namespace {

void EvaluateFormula(benchmark::State& state, const char* expr, double target) {
  TCalcProgram program;
  program.Compile(expr, kFormulaVariable);
  double value = 12.0, result = 0.0;
  for (auto _ : state) {
    if (program.Run(value, result) != ceNone) state.SkipWithError("formula failed");
    benchmark::DoNotOptimize(result);
    value += 0.25;
  }
  if (target > 0) state.counters["target_ns"] = target;
}

void CompileFormula(benchmark::State& state, const char* expr) {
  TCalcProgram program;
  for (auto _ : state) {
    program.Compile(expr, kFormulaVariable);
    benchmark::DoNotOptimize(program);
  }
}

constexpr const char* kPolynomial = "((VALUE*0.001+0.25)*VALUE-3.5)*VALUE/(VALUE+1)";

BENCHMARK_CAPTURE(EvaluateFormula, Scale, "VALUE*0.1", 15);
BENCHMARK_CAPTURE(EvaluateFormula, CurrentLoop, "(VALUE-4)*100/16", 0);
BENCHMARK_CAPTURE(EvaluateFormula, Polynomial, kPolynomial, 60);
BENCHMARK_CAPTURE(CompileFormula, Polynomial, kPolynomial);

}  // namespace
