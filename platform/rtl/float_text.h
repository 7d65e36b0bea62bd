// Floating-point numbers to text and back, as the Pascal run-time library
// writes and reads them. "." is the only decimal separator and "," the only
// thousands separator, whatever the process locale.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/exception.h"
#include "platform/rtl/growth_check.h"

// A number cut to decimal digits: Digits holds the significant digits without
// leading zeros ("" for zero), the value is 0.Digits * 10^Exponent.
struct TFloatDigits {
  bool Negative = false;
  bool NaN = false;
  bool Inf = false;
  std::string Digits;
  int Exponent = 0;
};

// Rounds |value| to 17 significant digits and that to Precision (1 .. 40),
// halves away from zero (as Pascal's general and exponent forms do); trailing
// zeros are removed.
TFloatDigits FloatToDigits(double value, int Precision);
// Rounds |value| to 21 significant digits and that to Decimals digits after
// the point (0 .. 40), halves away from zero; trailing zeros are removed.
TFloatDigits FloatToFixedDigits(double value, int Decimals);

// "Nan", "+Inf" or "-Inf" for non-finite values; "" for finite ones.
std::string NonFiniteText(double value);

// Pascal FloatToStr: 15 significant digits, trailing zeros dropped; the plain
// form for decimal exponents -5 .. 14 ("0.00001", "100000000000000"), the
// exponent form otherwise ("1E15", "1.25E-6"); "Nan", "+Inf", "-Inf".
std::string FloatToStr(double value);

// Pascal FloatToStrF(value, ffGeneral, Precision, 0): as FloatToStr with
// Precision significant digits (clipped to 1 .. 17).
std::string FloatToStrGeneral(double value, int Precision);

// Pascal FloatToStrF(value, ffFixed / ffNumber, 18, Decimals): rounded half
// away from zero to Decimals places (0 .. 18); Thousands puts "," between
// groups of three integer digits. A value that rounds to zero has no sign.
std::string FloatToStrFixed(double value, int Decimals, bool Thousands);
// Pascal FloatToStrF(value, ffExponent, Precision, ExpDigits): Precision
// significant digits (2 .. 17) with trailing zeros kept, "E", the exponent's
// sign and at least ExpDigits digits: "1.5000E+003".
std::string FloatToStrExp(double value, int Precision, int ExpDigits);
// The same with Between called with the result's length before it is made.
std::string FloatToStrExp(double value, int Precision, int ExpDigits, const TGrowthCheck& Between);

// Pascal FormatFloat: a pattern of '0' (digit), '#' (optional digit), '.'
// (decimal point), ',' (thousands separators), 'E+'/'E-'/'e+'/'e-' (exponent),
// quoted text and up to three sections ("pos;neg;zero"). Halves round away
// from zero; a negative value without its own section gets a leading "-"
// even when it rounds to zero ("-0.00"); values of 1E18 and more are written
// as by FloatToStr. An empty pattern is FloatToStr.
std::string FormatFloat(const std::string& Pattern, double value);
// The same with Between called now and then while the pattern is read and
// once with the whole result's length.
std::string FormatFloat(const std::string& Pattern, double value, const TGrowthCheck& Between);

// Pascal Val for reals: leading spaces, sign, digits, optional fraction and
// exponent, or Nan/Inf. Code is 0 on success, otherwise the 1-based position
// of the first character that does not fit (length + 1 when the text ends
// too early or the value overflows).
void Val(const std::string& s, double& value, int& Code);
// Pascal Val for integers: leading spaces and tabs, sign, decimal or $hex, 0x/x hex,
// &octal, %binary. Decimal values must fit into 64 signed bits, the other
// bases into 64 bits (taken as two's complement: "$FFFFFFFFFFFFFFFF" is -1).
void Val(const std::string& s, int64_t& value, int& Code);

// The C library's strtod as if the process ran in the C locale: "." is the
// decimal point whatever locale is set. Reads the longest prefix of Text that
// is a number; End (when not null) gets the first character after it (Text
// when there is none). errno is ERANGE on overflow and underflow.
double StrToDoubleC(const char* Text, char** End);

// Surrounding characters below 33 are ignored. StrToFloat raises
// EConvertError "\"<s>\" is an invalid float".
bool TryStrToFloat(const std::string& s, double& value);
double StrToFloat(const std::string& s);
