/*
 * Expands Pascal format strings, and separately printf-style ones. Run copies plain text up to the
 * next '%' and leaves each specifier to Specifier, which parses it, fetches its arguments and
 * appends the padded piece to FOut. FPos only moves forward through the format, while FArg steps
 * through the arguments and can be set by an explicit index. A formatter serves one Run, since the
 * result is moved out at its end. A bad specifier or argument raises EConvertError, so no partial
 * text is returned.
 */
#include "platform/rtl/format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/rtl/float_text.h"
#include "platform/rtl/str_utils.h"

namespace {

class TFormatter {
 public:
  TFormatter(const std::string& fmt, const std::vector<Variant>& args, const TGrowthCheck* between)
      : FFmt(fmt), FArgs(args), FBetween(between) {}

  std::string Run() {
    const size_t n = FFmt.size();
    while (FPos < n) {
      if (FFmt[FPos] == '%') {
        ++FPos;
        Specifier();
        continue;
      }
      const void* pct = std::memchr(FFmt.data() + FPos, '%', n - FPos);
      const size_t end = pct ? static_cast<size_t>(static_cast<const char*>(pct) - FFmt.data()) : n;
      Grow(end - FPos);
      FOut.append(FFmt, FPos, end - FPos);
      FPos = end;
    }
    return std::move(FOut);
  }

 private:
  [[noreturn]] void BadIndex() const { throw EConvertError("Invalid argument index in format \"" + FFmt + "\""); }
  [[noreturn]] void BadSpecifier() const { throw EConvertError("Invalid format specifier : \"" + FFmt + "\""); }

  char Peek() const { return FPos < FFmt.size() ? FFmt[FPos] : '\0'; }

  // Before the result grows by More characters.
  void Grow(uint64_t More) const {
    // The sum is taken in 64 bits and clamped, so narrowing it to size_t cannot wrap to a small
    // length.
    if (FBetween) (*FBetween)(static_cast<size_t>(std::min<uint64_t>(FOut.size() + More, SIZE_MAX)));
  }

  // An explicit index is stored untested, so FArg may lie past the end: with two arguments "%7:d"
  // fails here, when the argument is fetched.
  const Variant& NextArg() {
    if (FArg >= FArgs.size()) BadIndex();
    return FArgs[FArg++];
  }

  // Digits, "*" (the next argument, an integer) or nothing (-1).
  int64_t Number() {
    if (Peek() == '*') {
      ++FPos;
      const Variant& a = NextArg();
      if (a.Type() != TVarType::Integer) BadSpecifier();
      return a.RawInt();
    }
    if (Peek() < '0' || Peek() > '9') return -1;
    int64_t v = 0;
    while (Peek() >= '0' && Peek() <= '9') {
      v = v * 10 + (FFmt[FPos++] - '0');
      // Testing after each digit keeps v from overflowing: 100000 passes, 100001 raises. A value
      // taken through "*" does not pass this limit.
      if (v > 100000) BadSpecifier();
    }
    return v;
  }

  void Specifier() {
    bool left = false;
    // What this number means depends on the next character: the 1 in "%1:8d" is an index, the 8 in
    // "%8d" a width.
    int64_t num = Number();
    if (Peek() == ':') {
      ++FPos;
      if (num < 0) BadSpecifier();
      // Later specifiers go on from here: "%1:s %s" takes arguments 1 and 2, counted from 0.
      FArg = static_cast<size_t>(num);
      num = -1;
    }
    if (num < 0) {
      if (Peek() == '-') {
        left = true;
        ++FPos;
      }
      num = Number();
    }
    int64_t width = num;
    int64_t prec = -1;
    if (Peek() == '.') {
      ++FPos;
      prec = Number();
      // A bare "." reads as -1 already; a negative "*" is brought to the same "not given".
      if (prec < 0) prec = -1;
    }
    if (FPos >= FFmt.size()) BadSpecifier();
    char type = FFmt[FPos++];
    if (type >= 'a' && type <= 'z') type = static_cast<char>(type - 32);
    // A piece is a sign, zeros and a body; the body of "s" is a part of
    // the argument, taken from it as the piece is added.
    std::string_view sign, text;
    std::string body;
    uint64_t zeros = 0;
    switch (type) {
      case '%': text = "%"; break;
      case 'D': {
        const int64_t v = Integer();
        if (v < 0) sign = "-";
        // Negating as unsigned also works for the lowest int64, whose magnitude has no signed
        // form; for -5, ~v is 4 and adding 1 gives 5.
        body = std::to_string(v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v));
        break;
      }
      case 'U': {
        const int64_t v = Integer();
        // Going through 32 bits makes -1 print as 4294967295 instead of 18446744073709551615.
        body = std::to_string((v >= INT32_MIN && v <= INT32_MAX) ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v));
        break;
      }
      case 'X': {
        const int64_t v = Integer();
        body = (v >= INT32_MIN && v <= INT32_MAX) ? IntToHex(static_cast<int32_t>(v), 0) : IntToHex(v, 0);
        break;
      }
      case 'S': {
        const Variant& a = NextArg();
        if (a.Type() != TVarType::String) BadIndex();
        text = a.RawStr();
        if (prec >= 0 && static_cast<uint64_t>(prec) < text.size()) text = text.substr(0, static_cast<size_t>(prec));
        break;
      }
      case 'F': body = FloatToStrFixed(Float(), prec < 0 ? 2 : static_cast<int>(prec), false); break;
      case 'N': body = FloatToStrFixed(Float(), prec < 0 ? 2 : static_cast<int>(prec), true); break;
      case 'E': body = FloatToStrExp(Float(), prec < 0 ? 17 : static_cast<int>(prec), 3); break;
      case 'G': body = FloatToStrGeneral(Float(), prec < 0 ? 17 : static_cast<int>(prec)); break;
      default: BadSpecifier();
    }
    // text only views body, so body must stay unchanged until the piece is appended.
    if (type != 'S' && type != '%') text = body;
    // the precision of an integer is its least number of digits
    if ((type == 'D' || type == 'U' || type == 'X') && prec > static_cast<int64_t>(text.size()))
      zeros = static_cast<uint64_t>(prec) - text.size();
    const uint64_t length = sign.size() + zeros + text.size();
    // For "%6.3d" of -5 the length is 1 + 2 + 1 = 4, so pad is 2 and the piece "  -005".
    const uint64_t pad = width > 0 && static_cast<uint64_t>(width) > length ? static_cast<uint64_t>(width) - length : 0;
    // the whole piece is checked before any of it is added
    Grow(length + pad);
    if (!left) FOut.append(pad, ' ');
    FOut += sign;
    FOut.append(zeros, '0');
    FOut += text;
    if (left) FOut.append(pad, ' ');
  }

  int64_t Integer() {
    const Variant& a = NextArg();
    if (a.Type() != TVarType::Integer) BadIndex();
    return a.RawInt();
  }

  double Float() {
    const Variant& a = NextArg();
    // An Integer argument is refused too, not converted.
    if (a.Type() != TVarType::Float) BadIndex();
    return a.RawFloat();
  }

  // The format and arguments are held by reference and must outlive the formatter.
  const std::string& FFmt;
  const std::vector<Variant>& FArgs;
  const TGrowthCheck* FBetween;
  size_t FPos = 0;
  size_t FArg = 0;
  std::string FOut;
};

}  // namespace

std::string Format(const std::string& Fmt, const std::vector<Variant>& Args) {
  return TFormatter(Fmt, Args, nullptr).Run();
}

std::string Format(const std::string& Fmt, const std::vector<Variant>& Args, const TGrowthCheck& Between) {
  return TFormatter(Fmt, Args, &Between).Run();
}

std::string StrFmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  va_list ap2;
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string r;
  if (n < 0) {
    va_end(ap2);
    return r;
  }
  // n leaves out the terminating zero: 511 characters fit into buf, 512 take the second pass.
  if (static_cast<size_t>(n) < sizeof buf) {
    r.assign(buf, static_cast<size_t>(n));
  } else {
    r.resize(static_cast<size_t>(n));
    std::vsnprintf(r.data(), r.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return r;
}
