#include "platform/rtl/float_text.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Enough digits that rounding at any place a double can matter sees the
// exact binary value (glibc prints exact decimal expansions).
constexpr int kExactDigits = 80;

// |value| as 0.Digits * 10^Exponent with kExactDigits + 1 digits.
void ExactDigits(double value, std::string& digits, int& exponent) {
  char buf[kExactDigits + 16];
  std::snprintf(buf, sizeof buf, "%.*e", kExactDigits, std::fabs(value));
  digits.clear();
  const char* p = buf;
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') digits.push_back(*p);
  exponent = (*p == 'e') ? std::atoi(p + 1) + 1 : 1;
}

// Keeps the first `keep` digits, rounding half away from zero; may carry
// into a new leading digit (then exponent grows by one).
void RoundDigits(std::string& digits, int& exponent, int keep) {
  if (keep < 0) {
    digits.clear();
    return;
  }
  if (keep >= static_cast<int>(digits.size())) return;
  bool up = digits[keep] >= '5';
  digits.resize(keep);
  if (up) {
    int i = keep - 1;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i >= 0) {
      digits[i]++;
    } else {
      // every kept digit was a 9 and is now a 0: the carry makes "10...0"
      // of the same length, one place further up
      exponent++;
      if (digits.empty())
        digits.assign(1, '1');
      else
        digits[0] = '1';
    }
  }
}

void StripZeros(TFloatDigits& d) {
  while (!d.Digits.empty() && d.Digits.back() == '0') d.Digits.pop_back();
  if (d.Digits.empty()) d.Exponent = 0;
}

TFloatDigits Start(double value) {
  TFloatDigits d;
  d.NaN = std::isnan(value);
  d.Inf = std::isinf(value);
  d.Negative = std::signbit(value);
  return d;
}

locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool SameText(const std::string& s, size_t pos, const char* word) {
  size_t n = std::strlen(word);
  if (s.size() - pos < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

TFloatDigits FloatToDigits(double value, int Precision) {
  TFloatDigits d = Start(value);
  if (d.NaN || d.Inf || value == 0) return d;
  if (Precision < 1) Precision = 1;
  if (Precision > 40) Precision = 40;
  ExactDigits(value, d.Digits, d.Exponent);
  // Pascal first writes the value with 17 significant digits and rounds that
  // text, so a value just below a decimal tie at 17 digits rounds up.
  RoundDigits(d.Digits, d.Exponent, 17);
  RoundDigits(d.Digits, d.Exponent, Precision);
  StripZeros(d);
  return d;
}

TFloatDigits FloatToFixedDigits(double value, int Decimals) {
  TFloatDigits d = Start(value);
  if (d.NaN || d.Inf || value == 0) return d;
  if (Decimals < 0) Decimals = 0;
  if (Decimals > 40) Decimals = 40;
  ExactDigits(value, d.Digits, d.Exponent);
  // Pascal's fixed form writes at most 21 significant digits.
  RoundDigits(d.Digits, d.Exponent, 21);
  int keep = d.Exponent + Decimals;
  if (keep == 0) {
    // Only the rounding digit is left: the result is 0 or one unit.
    if (d.Digits[0] >= '5') {
      d.Digits.assign(1, '1');
      d.Exponent++;
    } else {
      d.Digits.clear();
    }
  } else {
    RoundDigits(d.Digits, d.Exponent, keep);
  }
  StripZeros(d);
  return d;
}

std::string NonFiniteText(double value) {
  if (std::isnan(value)) return "Nan";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return "";
}

std::string FloatToStrGeneral(double value, int Precision) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  if (Precision < 1) Precision = 1;
  if (Precision > 17) Precision = 17;
  TFloatDigits d = FloatToDigits(value, Precision);
  if (d.Digits.empty()) return "0";
  std::string r = d.Negative ? "-" : "";
  int e = d.Exponent - 1;  // scientific exponent
  const std::string& g = d.Digits;
  if (e >= -5 && e < Precision) {
    if (d.Exponent <= 0) {
      r += "0.";
      r.append(-d.Exponent, '0');
      r += g;
    } else if (d.Exponent >= static_cast<int>(g.size())) {
      r += g;
      r.append(d.Exponent - g.size(), '0');
    } else {
      r += g.substr(0, d.Exponent);
      r += '.';
      r += g.substr(d.Exponent);
    }
  } else {
    r += g[0];
    if (g.size() > 1) {
      r += '.';
      r += g.substr(1);
    }
    r += 'E';
    if (e < 0) r += '-';
    r += std::to_string(e < 0 ? -e : e);
  }
  return r;
}

std::string FloatToStr(double value) { return FloatToStrGeneral(value, 15); }

double StrToDoubleC(const char* Text, char** End) { return strtod_l(Text, End, CLocale()); }

void Val(const std::string& s, double& value, int& Code) {
  value = 0;
  const size_t n = s.size();
  size_t i = 0;
  auto fail = [&](size_t pos) { Code = static_cast<int>(pos) + 1; };
  while (i < n && s[i] == ' ') ++i;  // tabs are not skipped for reals
  size_t start = i;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (SameText(s, i, "nan") && i + 3 == n && i == start) {
    value = std::nan("");
    Code = 0;
    return;
  }
  if (SameText(s, i, "inf") && i + 3 == n) {
    value = neg ? -HUGE_VAL : HUGE_VAL;
    Code = 0;
    return;
  }
  std::string text = neg ? "-" : "";
  size_t digits = 0;
  for (; i < n && IsDigit(s[i]); ++i, ++digits) text += s[i];
  if (i < n && s[i] == '.') {
    text += '.';
    for (++i; i < n && IsDigit(s[i]); ++i, ++digits) text += s[i];
  }
  if (digits == 0) return fail(i);
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    text += 'e';
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) text += s[i++];
    size_t exp = 0;
    for (; i < n && IsDigit(s[i]); ++i, ++exp) text += s[i];
    if (exp == 0) return fail(i);
  }
  if (i < n) return fail(i);
  errno = 0;
  double v = StrToDoubleC(text.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v)) return fail(n);
  value = v;
  Code = 0;
}

void Val(const std::string& s, int64_t& value, int& Code) {
  value = 0;
  const size_t n = s.size();
  size_t i = 0;
  auto fail = [&](size_t pos) { Code = static_cast<int>(pos) + 1; };
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  unsigned base = 10;
  if (i < n && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i < n && s[i] == '&') {
    base = 8;
    ++i;
  } else if (i < n && s[i] == '%') {
    base = 2;
    ++i;
  } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i < n && (s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  }
  if (i >= n) return fail(n);
  uint64_t acc = 0;
  // Decimal: at most 2^63 (for the negative limit); other bases: 64 bits.
  const uint64_t limit = base == 10 ? (neg ? (uint64_t{1} << 63) : INT64_MAX) : UINT64_MAX;
  for (; i < n; ++i) {
    char c = s[i];
    unsigned dgt;
    if (IsDigit(c)) dgt = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') dgt = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') dgt = static_cast<unsigned>(c - 'A' + 10);
    else return fail(i);
    if (dgt >= base) return fail(i);
    if (acc > (limit - dgt) / base) return fail(i);
    acc = acc * base + dgt;
  }
  uint64_t u = neg ? (~acc + 1) : acc;
  value = static_cast<int64_t>(u);
  Code = 0;
}

bool TryStrToFloat(const std::string& s, double& value) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) < 33) --e;
  if (b == e) return false;
  int code;
  double v;
  Val(s.substr(b, e - b), v, code);
  if (code != 0) return false;
  value = v;
  return true;
}

double StrToFloat(const std::string& s) {
  double v;
  if (!TryStrToFloat(s, v)) throw EConvertError("\"" + s + "\" is an invalid float");
  return v;
}

namespace {

// Groups integer digits by three with ",".
std::string Group(const std::string& digits) {
  std::string r;
  size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) r += ',';
    r += digits[i];
  }
  return r;
}

// Splits rounded digits into the integer part ("" for zero) and exactly
// `decimals` fraction digits.
void SplitFixed(const TFloatDigits& d, int decimals, std::string& intPart, std::string& fracPart) {
  intPart.clear();
  fracPart.clear();
  const std::string& g = d.Digits;
  const int n = static_cast<int>(g.size());
  for (int k = 0; k < d.Exponent; ++k) intPart += k < n ? g[k] : '0';
  for (int k = d.Exponent; k < d.Exponent + decimals; ++k) fracPart += (k >= 0 && k < n) ? g[k] : '0';
}

}  // namespace

std::string FloatToStrFixed(double value, int Decimals, bool Thousands) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  if (Decimals < 0) Decimals = 0;
  if (Decimals > 18) Decimals = 18;
  TFloatDigits d = FloatToFixedDigits(value, Decimals);
  std::string ip, fp;
  SplitFixed(d, Decimals, ip, fp);
  if (ip.empty()) ip.assign(1, '0');
  std::string r = (d.Negative && !d.Digits.empty()) ? "-" : "";
  r += Thousands ? Group(ip) : ip;
  if (Decimals > 0) r += "." + fp;
  return r;
}

std::string FloatToStrExp(double value, int Precision, int ExpDigits) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  if (Precision < 2) Precision = 2;
  if (Precision > 17) Precision = 17;
  TFloatDigits d = FloatToDigits(value, Precision);
  std::string g = d.Digits;
  int e = g.empty() ? 0 : d.Exponent - 1;
  g.resize(Precision, '0');
  std::string r = (d.Negative && !d.Digits.empty()) ? "-" : "";
  r += g[0];
  r += '.';
  r += g.substr(1);
  r += 'E';
  r += e < 0 ? '-' : '+';
  std::string ed = std::to_string(e < 0 ? -e : e);
  if (static_cast<int>(ed.size()) < ExpDigits) ed.insert(0, ExpDigits - ed.size(), '0');
  return r + ed;
}

namespace {

// How many characters of a pattern FormatFloat reads between two checks.
constexpr size_t kCheckEvery = size_t{1} << 16;

// The check now and then while a pattern is read; Length: the result so far.
void CheckNowAndThen(const TGrowthCheck* Between, size_t i, size_t Length) {
  if (Between && i % kCheckEvery == 0) (*Between)(Length);
}

struct TFloatPattern {
  int IntPlaces = 0;      // '0' and '#' before the point
  int MinInt = 0;         // places from the first '0' on
  int DecPlaces = 0;      // '0' and '#' after the point
  int MinDec = 0;         // up to the last '0' after the point
  bool Thousands = false;
  bool Exponent = false;  // "E+", "E-", "e+", "e-"
  int ExpDigits = 0;
};

std::vector<std::string> SplitSections(const std::string& pattern, const TGrowthCheck* Between) {
  std::vector<std::string> out(1);
  char quote = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    CheckNowAndThen(Between, i, 0);
    const char c = pattern[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';') {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  return out;
}

bool IsExpAt(const std::string& sec, size_t i) {
  return (sec[i] == 'E' || sec[i] == 'e') && i + 1 < sec.size() && (sec[i + 1] == '+' || sec[i + 1] == '-');
}

TFloatPattern Analyse(const std::string& sec, const TGrowthCheck* Between) {
  TFloatPattern p;
  bool afterPoint = false;
  int firstZero = -1;
  char quote = 0;
  for (size_t i = 0; i < sec.size(); ++i) {
    CheckNowAndThen(Between, i, 0);
    char c = sec[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (p.Exponent) {
      if (c == '0') p.ExpDigits++;
    } else if (c == '0' || c == '#') {
      if (afterPoint) {
        p.DecPlaces++;
        if (c == '0') p.MinDec = p.DecPlaces;
      } else {
        if (c == '0' && firstZero < 0) firstZero = p.IntPlaces;
        p.IntPlaces++;
      }
    } else if (c == '.') {
      afterPoint = true;
    } else if (c == ',' && !afterPoint) {
      p.Thousands = true;
    } else if (IsExpAt(sec, i)) {
      p.Exponent = true;
      ++i;
    }
  }
  p.MinInt = firstZero < 0 ? 0 : p.IntPlaces - firstZero;
  return p;
}

}  // namespace

namespace {

std::string FormattedFloat(const std::string& Pattern, double value, const TGrowthCheck* Between) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  if (Pattern.empty()) return FloatToStr(value);
  std::vector<std::string> secs = SplitSections(Pattern, Between);
  std::string sec = secs[0];
  bool sign = value < 0;
  if (value < 0 && secs.size() >= 2 && !secs[1].empty()) {
    sec = secs[1];
    sign = false;
  } else if (value == 0 && secs.size() >= 3 && !secs[2].empty()) {
    sec = secs[2];
  }
  TFloatPattern p = Analyse(sec, Between);
  std::string digits, frac;  // integer digits (with leading zeros) and fraction digits
  int expo = 0;
  if (p.Exponent) {
    int prec = 1 + p.DecPlaces;
    TFloatDigits d = FloatToDigits(value, prec);
    expo = d.Digits.empty() ? 0 : d.Exponent - 1;
    std::string g = d.Digits;
    g.resize(prec, '0');
    digits = g.substr(0, 1);
    frac = g.substr(1);
    while (static_cast<int>(frac.size()) > p.MinDec && frac.back() == '0') frac.pop_back();
  } else {
    if (std::fabs(value) >= 1e18) return FloatToStr(value);
    TFloatDigits d = FloatToFixedDigits(value, p.DecPlaces);
    SplitFixed(d, p.DecPlaces, digits, frac);
    // Pascal keeps the optional places of a value that rounds to zero.
    if (!(d.Digits.empty() && value != 0))
      while (static_cast<int>(frac.size()) > p.MinDec && frac.back() == '0') frac.pop_back();
  }
  if (static_cast<int>(digits.size()) < p.MinInt) digits.insert(0, p.MinInt - digits.size(), '0');

  const int nDigits = static_cast<int>(digits.size());
  std::string r = sign ? "-" : "";
  auto emitDigit = [&](int idx) {
    if (p.Thousands && idx > 0 && (nDigits - idx) % 3 == 0) r += ',';
    r += digits[idx];
  };
  int intSeen = 0, decSeen = 0;
  bool afterPoint = false, inExp = false;
  char quote = 0;
  for (size_t i = 0; i < sec.size(); ++i) {
    // The result grows by a few characters for each one of the pattern.
    CheckNowAndThen(Between, i, r.size());
    char c = sec[i];
    if (quote) {
      if (c == quote) quote = 0;
      else r += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (inExp) {
      if (c != '0') r += c;
    } else if (c == '0' || c == '#') {
      if (afterPoint) {
        if (decSeen < static_cast<int>(frac.size())) r += frac[decSeen];
        decSeen++;
      } else {
        int extra = nDigits - p.IntPlaces;
        if (intSeen == 0)
          for (int k = 0; k < extra; ++k) emitDigit(k);
        int idx = extra + intSeen;
        if (idx >= 0) emitDigit(idx);
        intSeen++;
      }
    } else if (c == '.') {
      if (!afterPoint && !frac.empty()) r += '.';
      afterPoint = true;
    } else if (c == ',' && !afterPoint) {
      // grouping is placed with the digits
    } else if (IsExpAt(sec, i)) {
      r += c;
      if (sec[i + 1] == '+' || expo < 0) r += expo < 0 ? '-' : '+';
      std::string ed = std::to_string(expo < 0 ? -expo : expo);
      if (static_cast<int>(ed.size()) < p.ExpDigits) ed.insert(0, p.ExpDigits - ed.size(), '0');
      r += ed;
      inExp = true;
      ++i;
    } else {
      r += c;
    }
  }
  if (Between) (*Between)(r.size());
  return r;
}

}  // namespace

std::string FormatFloat(const std::string& Pattern, double value) { return FormattedFloat(Pattern, value, nullptr); }

std::string FormatFloat(const std::string& Pattern, double value, const TGrowthCheck& Between) {
  return FormattedFloat(Pattern, value, &Between);
}
