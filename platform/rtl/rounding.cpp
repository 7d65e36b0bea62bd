/*
 * Rounds and splits doubles by Pascal's rules, testing the range before each cast to int64_t
 * because C++ leaves an out-of-range conversion undefined.
 */
#include "platform/rtl/rounding.h"

#include <cmath>

namespace {

// -2^63 <= r < 2^63 for an integral double r.
bool FitsInt64(double r) { return r >= -9223372036854775808.0 && r < 9223372036854775808.0; }

}  // namespace

bool TryRound(double x, int64_t& result) {
  if (!std::isfinite(x)) return false;
  double f = std::floor(x);
  double diff = x - f;  // exact for doubles
  double r = f;
  // For -2.5, f is -3 and diff 0.5; -3 is odd, so r becomes -2.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0)) r = f + 1;
  if (!FitsInt64(r)) return false;
  result = static_cast<int64_t>(r);
  return true;
}

int64_t Round(double x) {
  int64_t r;
  if (!TryRound(x, r)) throw EInvalidOp();
  return r;
}

int64_t Trunc(double x) {
  double r = std::trunc(x);
  if (!std::isfinite(r) || !FitsInt64(r)) throw EInvalidOp();
  return static_cast<int64_t>(r);
}

double Int(double x) { return std::trunc(x); }

double Frac(double x) { return x - std::trunc(x); }
