#include "platform/rtl/format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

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
    return FOut;
  }

 private:
  [[noreturn]] void BadIndex() const { throw EConvertError("Invalid argument index in format \"" + FFmt + "\""); }
  [[noreturn]] void BadSpecifier() const { throw EConvertError("Invalid format specifier : \"" + FFmt + "\""); }

  char Peek() const { return FPos < FFmt.size() ? FFmt[FPos] : '\0'; }

  // Before the result grows by More characters.
  void Grow(uint64_t More) const {
    if (FBetween) (*FBetween)(static_cast<size_t>(std::min<uint64_t>(FOut.size() + More, SIZE_MAX)));
  }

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
      if (v > 100000) BadSpecifier();
    }
    return v;
  }

  void Specifier() {
    bool left = false;
    int64_t num = Number();
    if (Peek() == ':') {
      ++FPos;
      if (num < 0) BadSpecifier();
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
      if (prec < 0) prec = -1;
    }
    if (FPos >= FFmt.size()) BadSpecifier();
    char type = FFmt[FPos++];
    if (type >= 'a' && type <= 'z') type = static_cast<char>(type - 32);
    std::string text;
    switch (type) {
      case '%':
        text = "%";
        break;
      case 'D': {
        const int64_t v = Integer();
        Grow(static_cast<uint64_t>(std::max<int64_t>(prec, 0)));
        text = IntText(v, prec);
        break;
      }
      case 'U': {
        int64_t v = Integer();
        uint64_t u = (v >= INT32_MIN && v <= INT32_MAX) ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v);
        Grow(static_cast<uint64_t>(std::max<int64_t>(prec, 0)));
        text = ZeroPad(std::to_string(u), prec);
        break;
      }
      case 'X': {
        int64_t v = Integer();
        text = (v >= INT32_MIN && v <= INT32_MAX) ? IntToHex(static_cast<int32_t>(v), 0) : IntToHex(v, 0);
        Grow(static_cast<uint64_t>(std::max<int64_t>(prec, 0)));
        text = ZeroPad(text, prec);
        break;
      }
      case 'S': {
        const Variant& a = NextArg();
        if (a.Type() != TVarType::String) BadIndex();
        const std::string& all = a.RawStr();
        const size_t keep =
            prec >= 0 && static_cast<uint64_t>(prec) < all.size() ? static_cast<size_t>(prec) : all.size();
        Grow(keep);
        text.assign(all, 0, keep);
        break;
      }
      case 'F':
        text = FloatToStrFixed(Float(), prec < 0 ? 2 : static_cast<int>(prec), false);
        break;
      case 'N':
        text = FloatToStrFixed(Float(), prec < 0 ? 2 : static_cast<int>(prec), true);
        break;
      case 'E':
        text = FloatToStrExp(Float(), prec < 0 ? 17 : static_cast<int>(prec), 3);
        break;
      case 'G':
        text = FloatToStrGeneral(Float(), prec < 0 ? 17 : static_cast<int>(prec));
        break;
      default:
        BadSpecifier();
    }
    if (width > static_cast<int64_t>(text.size())) {
      Grow(static_cast<uint64_t>(width));
      const size_t pad = static_cast<size_t>(width) - text.size();
      if (!left) FOut.append(pad, ' ');
      FOut += text;
      if (left) FOut.append(pad, ' ');
      return;
    }
    Grow(text.size());
    FOut += text;
  }

  int64_t Integer() {
    const Variant& a = NextArg();
    if (a.Type() != TVarType::Integer) BadIndex();
    return a.RawInt();
  }

  double Float() {
    const Variant& a = NextArg();
    if (a.Type() != TVarType::Float) BadIndex();
    return a.RawFloat();
  }

  static std::string ZeroPad(std::string digits, int64_t prec) {
    if (prec > static_cast<int64_t>(digits.size())) digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    return digits;
  }

  static std::string IntText(int64_t v, int64_t prec) {
    uint64_t mag = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
    std::string text(v < 0 ? "-" : "");
    return text += ZeroPad(std::to_string(mag), prec);
  }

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
  va_copy(ap2, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string r;
  if (n < 0) {
    va_end(ap2);
    return r;
  }
  if (static_cast<size_t>(n) < sizeof buf) {
    r.assign(buf, static_cast<size_t>(n));
  } else {
    r.resize(static_cast<size_t>(n));
    std::vsnprintf(r.data(), r.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return r;
}
