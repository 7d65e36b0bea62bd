/*
 * Stateless helpers for choosing values, converting text to numbers, testing floats and computing
 * powers. The checked conversions raise EConvertError on bad input, and their Def variants turn
 * that into the caller's default.
 */
#include "core/support/number_helpers.h"

#include <cmath>
#include <cstring>

#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"

int32_t IfThenInt(bool Cond, int32_t A, int32_t B) { return Cond ? A : B; }
std::string IfThenStr(bool Cond, const std::string& A, const std::string& B) { return Cond ? A : B; }

// The comparison is strict, and a NaN on either side makes it false, so B is returned.
float PickWithinTolerance(float A, float B, float Tolerance) { return std::fabs(A - B) < Tolerance ? A : B; }

uint8_t HexDigit(char Ch) {
  if (Ch >= '0' && Ch <= '9') return static_cast<uint8_t>(Ch - '0');
  if (Ch >= 'A' && Ch <= 'F') return static_cast<uint8_t>(Ch - 'A' + 10);
  if (Ch >= 'a' && Ch <= 'f') return static_cast<uint8_t>(Ch - 'a' + 10);
  throw EConvertError("can't convert hex char");
}

int32_t HexDigitDef(char Ch, int32_t Default) {
  try {
    return HexDigit(Ch);
  } catch (const EConvertError&) {
    return Default;
  }
}

int64_t HexToInt64(const std::string& S) {
  size_t len = S.size();
  // "1FH" is read as "1F" and gives 1 * 16 + 15 = 31; a lower-case 'h' or a sign raises.
  if (len > 0 && S[len - 1] == 'H') --len;
  uint64_t v = 0;
  // Unsigned, so overflow wraps and drops the leading digits; sixteen 'F' digits come out as -1.
  for (size_t i = 0; i < len; ++i) v = v * 16 + HexDigit(S[i]);
  return static_cast<int64_t>(v);
}

double StrToFloatChecked(const std::string& S) {
  double v = 0;
  int code = 0;
  Val(S, v, code);
  if (code != 0) throw EConvertError(StrFmt("can't convert to float:'%s' pos:%d", S.c_str(), code));
  return v;
}

double StrToFloatDef(const std::string& S, double Default) {
  try {
    return StrToFloatChecked(S);
  } catch (...) {
    return Default;
  }
}

std::string FloatToShortStr(double X) { return FloatToStr(X); }

bool IsNaNSingle(const float& X) {
  uint32_t u;
  std::memcpy(&u, &X, 4);
  // All exponent bits set means NaN or infinity; a non-zero fraction tells NaN. The double tests
  // below work the same way.
  return (u & 0x7F800000u) == 0x7F800000u && (u & 0x007FFFFFu) != 0;
}

bool IsNaNDouble(double X) {
  uint64_t u;
  std::memcpy(&u, &X, 8);
  return (u & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (u & 0x000FFFFFFFFFFFFFull) != 0;
}

bool IsInfDouble(double X) {
  uint64_t u;
  std::memcpy(&u, &X, 8);
  return (u & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (u & 0x000FFFFFFFFFFFFFull) == 0;
}

bool IsBadFloat(double X) { return IsNaNDouble(X) || IsInfDouble(X); }

double Power10(int32_t n) {
  // Power10(25) therefore gives 10^20, while negative powers are computed as asked.
  if (n > 20) n = 20;
  // In extended precision, as the run-time library computes exp and ln, so
  // that whole powers come out exact (10^3 is 1000, not 1000.0000000000007).
  return static_cast<double>(std::exp(static_cast<long double>(n) * std::log(10.0L)));
}

// Beyond the range of double the result becomes infinity, from n = 1024 on, or falls to zero for
// very negative n.
double Power2(int32_t n) { return static_cast<double>(std::exp(static_cast<long double>(n) * std::log(2.0L))); }

