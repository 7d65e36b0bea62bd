// Pascal's Format and a printf-style helper, both independent of the process
// locale.
#pragma once

#include <string>
#include <vector>

#include "platform/rtl/exception.h"
#include "platform/rtl/growth_check.h"
#include "platform/rtl/variant.h"

// Pascal Format: "%[index:][-][width][.precision]type" with the types
//   d  integer; precision = minimum digits ("%.3d" of -5 is "-005")
//   u  integer as unsigned (32 bits when the value fits into 32 bits)
//   x  integer in upper-case hexadecimal (32 bits when it fits), precision =
//      minimum digits
//   s  text; precision = maximum characters
//   f  float, precision decimals (default 2)
//   n  as f with "," between thousands
//   e  float "1.5000000000000000E+003", precision significant digits
//      (2 .. 17, default 17)
//   g  float in the shorter form, precision significant digits (default 17)
//   %  a percent sign
// Width and precision may be "*" (taken from the next integer argument);
// "-" justifies left. Type letters may be upper case. Arguments must be of
// the matching kind (integer for d/u/x, float for e/f/g/n, text for s).
// A missing or incompatible argument raises EConvertError
// "Invalid argument index in format \"<fmt>\""; a broken or unknown
// specifier raises EConvertError "Invalid format specifier : \"<fmt>\"".
std::string Format(const std::string& Fmt, const std::vector<Variant>& Args);
// The same with Between called before every piece of the result (a run of
// plain text, a specifier, its zeros and its padding) is added.
std::string Format(const std::string& Fmt, const std::vector<Variant>& Args, const TGrowthCheck& Between);

// printf-style formatting into a std::string (C conventions, "C" numbers:
// glibc's printf follows LC_NUMERIC, which the daemon never changes).
std::string StrFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
