// Formula evaluation as the poll pass does it: one calculator, the
// expression set and evaluated once per channel value.
#include <benchmark/benchmark.h>

#include "core/calc.h"

namespace {

void EvaluateFormula(benchmark::State& state, const char* expr) {
  TCalc calc;
  double value = 12.0;
  for (auto _ : state) {
    calc.SetExpression(expr);
    calc.SetVariable("VALUE", value);
    calc.Calculate();
    benchmark::DoNotOptimize(calc.GetResult());
    value += 0.25;
  }
  if (calc.GetError() != ceNone) state.SkipWithError("formula failed");
}

BENCHMARK_CAPTURE(EvaluateFormula, Scale, "VALUE*0.1");
BENCHMARK_CAPTURE(EvaluateFormula, CurrentLoop, "(VALUE-4)*100/16");
BENCHMARK_CAPTURE(EvaluateFormula, Polynomial, "((VALUE*0.001+0.25)*VALUE-3.5)*VALUE/(VALUE+1)");

}  // namespace
