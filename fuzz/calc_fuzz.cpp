// The formula calculator: the first byte picks the variable's value, the
// rest is the formula. The compiled program must give what reading the text
// gives.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/channels/calc.h"
#include "fuzz/harness.h"

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  static const double values[] = {0.0, 1.0, -1.0, 2.5, 1e300, -1e-300, 65535.0, NAN};
  double var = values[in.Byte() % 8];
  std::string expr = FuzzText(in.Rest());
  TCalc calc;
  calc.SetVariable("VALUE", var);
  calc.SetExpression(expr);
  calc.Calculate();
  TCalcProgram prog;
  prog.Compile(expr, "VALUE");
  double result = 0;
  int32_t pos = 0;
  int32_t err = prog.Run(var, result, &pos);
  // both ways read the same text: the same error, the same bits
  if (err != calc.GetError() || pos != calc.GetPos()) std::abort();
  double a = calc.GetResult();
  if (err == ceNone && std::memcmp(&a, &result, sizeof a) != 0) std::abort();
  double n;
  (void)ReadCalcNumber(expr, n);
}
