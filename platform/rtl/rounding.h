// Pascal's rounding functions on doubles.
#pragma once

#include <cstdint>

#include "platform/rtl/exception.h"

// A result that does not fit (NaN, infinity, beyond 64 bits), as Pascal's
// "Invalid floating point operation".
class EInvalidOp : public Exception {
 public:
  EInvalidOp() : Exception("Invalid floating point operation") {}
};

// Nearest integer, halves to the even neighbour (2.5 -> 2, 3.5 -> 4,
// -2.5 -> -2). Raises EInvalidOp when the result does not fit into int64.
int64_t Round(double x);
// Non-raising form: false when the result does not fit.
bool TryRound(double x, int64_t& result);
// Integer part toward zero; raises EInvalidOp when it does not fit.
int64_t Trunc(double x);
// Integer part / fraction as doubles (both keep the sign of x).
double Int(double x);
double Frac(double x);
