#include "platform/rtl/float_text.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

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
  while (i < n && s.data()[i] == ' ') ++i;  // tabs are not skipped for reals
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
  // The digits are taken in runs through a plain pointer (a long text is
  // read fast in a build without optimisation too).
  const char* q = s.data();
  auto digitsFrom = [&](size_t From) {
    size_t k = From;
    while (k < n && q[k] >= '0' && q[k] <= '9') ++k;
    return k;
  };
  std::string text = neg ? "-" : "";
  const size_t intStart = i;
  i = digitsFrom(i);
  size_t digits = i - intStart;
  text.append(q + intStart, digits);
  if (i < n && q[i] == '.') {
    const size_t fracStart = ++i;
    i = digitsFrom(i);
    digits += i - fracStart;
    text += '.';
    text.append(q + fracStart, i - fracStart);
  }
  if (digits == 0) return fail(i);
  if (i < n && (q[i] == 'e' || q[i] == 'E')) {
    text += 'e';
    ++i;
    if (i < n && (q[i] == '+' || q[i] == '-')) text += q[i++];
    const size_t expStart = i;
    i = digitsFrom(i);
    if (i == expStart) return fail(i);
    text.append(q + expStart, i - expStart);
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
    if (IsDigit(c))
      dgt = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      dgt = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      dgt = static_cast<unsigned>(c - 'A' + 10);
    else
      return fail(i);
    if (dgt >= base) return fail(i);
    if (acc > (limit - dgt) / base) return fail(i);
    acc = acc * base + dgt;
  }
  uint64_t u = neg ? (~acc + 1) : acc;
  value = static_cast<int64_t>(u);
  Code = 0;
}

bool TryStrToFloat(const std::string& s, double& value) {
  const auto* q = reinterpret_cast<const unsigned char*>(s.data());
  size_t b = 0, e = s.size();
  while (b < e && q[b] < 33) ++b;
  while (e > b && q[e - 1] < 33) --e;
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
  const std::string& g = d.Digits;
  const int n = static_cast<int>(g.size());
  intPart.assign(static_cast<size_t>(std::max(d.Exponent, 0)), '0');
  for (int k = 0; k < d.Exponent && k < n; ++k) intPart[static_cast<size_t>(k)] = g[static_cast<size_t>(k)];
  fracPart.assign(static_cast<size_t>(std::max(decimals, 0)), '0');
  for (int k = std::max(d.Exponent, 0); k < n && k < d.Exponent + decimals; ++k)
    fracPart[static_cast<size_t>(k - d.Exponent)] = g[static_cast<size_t>(k)];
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

namespace {

std::string ExpText(double value, int Precision, int ExpDigits, const TGrowthCheck* Between) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  if (Precision < 2) Precision = 2;
  if (Precision > 17) Precision = 17;
  TFloatDigits d = FloatToDigits(value, Precision);
  std::string g = d.Digits;
  int e = g.empty() ? 0 : d.Exponent - 1;
  g.resize(Precision, '0');
  const std::string ed = std::to_string(e < 0 ? -e : e);
  const size_t zeros = ExpDigits > static_cast<int>(ed.size()) ? static_cast<size_t>(ExpDigits) - ed.size() : 0;
  std::string r = (d.Negative && !d.Digits.empty()) ? "-" : "";
  // The whole length is known before the text is made: a check can refuse
  // a width of millions of exponent digits before they are written.
  if (Between) (*Between)(r.size() + g.size() + 3 + zeros + ed.size());
  r.reserve(r.size() + g.size() + 3 + zeros + ed.size());
  r += g[0];
  r += '.';
  r.append(g, 1, std::string::npos);
  r += 'E';
  r += e < 0 ? '-' : '+';
  r.append(zeros, '0');
  return r += ed;
}

}  // namespace

std::string FloatToStrExp(double value, int Precision, int ExpDigits) {
  return ExpText(value, Precision, ExpDigits, nullptr);
}

std::string FloatToStrExp(double value, int Precision, int ExpDigits, const TGrowthCheck& Between) {
  return ExpText(value, Precision, ExpDigits, &Between);
}

namespace {

// How many characters of a pattern FormatFloat reads between two checks (a
// power of two).
constexpr size_t kCheckEvery = size_t{1} << 16;

struct TFloatPattern {
  int IntPlaces = 0;  // '0' and '#' before the point
  int MinInt = 0;     // places from the first '0' on
  int DecPlaces = 0;  // '0' and '#' after the point
  int MinDec = 0;     // up to the last '0' after the point
  bool Thousands = false;
  bool Exponent = false;  // "E+", "E-", "e+", "e-"
  int ExpDigits = 0;
};

// The first three sections of a pattern ("pos;neg;zero": a ';' outside
// quotes ends one); the sections after them are never used, so the pattern
// is read only up to the third section's end. Absent sections are empty;
// Count is the number of sections present (at most 3).
struct TSections {
  std::string_view Part[3];
  int Count = 1;
};

TSections SplitSections(std::string_view pattern, const TGrowthCheck* Between) {
  TSections out;
  const char* q = pattern.data();
  const size_t n = pattern.size();
  // The next ';', '"' and '\'' at or after i (n: none), found by memchr and
  // kept until passed: each character is looked at once.
  const char marks[3] = {';', '"', '\''};
  size_t next[3] = {0, 0, 0};
  bool known[3] = {false, false, false};
  auto nextOf = [&](int k, size_t i) {
    if (!known[k] || next[k] < i) {
      const void* at = i < n ? std::memchr(q + i, marks[k], n - i) : nullptr;
      next[k] = at != nullptr ? static_cast<size_t>(static_cast<const char*>(at) - q) : n;
      known[k] = true;
    }
    return next[k];
  };
  size_t start = 0;
  for (size_t i = 0; i < n;) {
    if (Between) (*Between)(0);
    const size_t semicolon = nextOf(0, i), quote = std::min(nextOf(1, i), nextOf(2, i));
    if (quote < semicolon) {
      // quoted text: up to its closing quote
      const void* close = quote + 1 < n ? std::memchr(q + quote + 1, q[quote], n - quote - 1) : nullptr;
      i = close != nullptr ? static_cast<size_t>(static_cast<const char*>(close) - q) + 1 : n;
      continue;
    }
    if (semicolon == n) break;
    out.Part[out.Count - 1] = pattern.substr(start, semicolon - start);
    if (out.Count == 3) return out;
    ++out.Count;
    start = i = semicolon + 1;
  }
  out.Part[out.Count - 1] = pattern.substr(start);
  return out;
}

// The end of the run of the character c from i on (n characters), compared
// in blocks where the run is long.
size_t RunEnd(const char* q, size_t n, size_t i, char c) {
  static const std::string zeros(64, '0'), hashes(64, '#');
  const std::string* block = c == '0' ? &zeros : c == '#' ? &hashes : nullptr;
  if (block != nullptr)
    while (n - i >= 64 && std::memcmp(q + i, block->data(), 64) == 0) i += 64;
  while (i < n && q[i] == c) ++i;
  return i;
}

// Whether an exponent ("E+", "E-", "e+", "e-") starts at q[i] (n characters).
bool IsExpAt(const char* q, size_t n, size_t i) {
  return (q[i] == 'E' || q[i] == 'e') && i + 1 < n && (q[i + 1] == '+' || q[i + 1] == '-');
}

TFloatPattern Analyse(std::string_view sec, const TGrowthCheck* Between) {
  TFloatPattern p;
  const char* q = sec.data();
  const size_t n = sec.size();
  bool afterPoint = false;
  int firstZero = -1;
  char quote = 0;
  for (size_t i = 0; i < n; ++i) {
    if (Between && (i & (kCheckEvery - 1)) == 0) (*Between)(0);
    const char c = q[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (p.Exponent) {
      if (c == '0') p.ExpDigits++;
    } else if (c == '0' || c == '#') {
      // a run of one of them at once
      const size_t end = RunEnd(q, n, i, c);
      const int places = static_cast<int>(end - i);
      if (afterPoint) {
        p.DecPlaces += places;
        if (c == '0') p.MinDec = p.DecPlaces;
      } else {
        if (c == '0' && firstZero < 0) firstZero = p.IntPlaces;
        p.IntPlaces += places;
      }
      i = end - 1;
    } else if (c == '.') {
      afterPoint = true;
    } else if (c == ',' && !afterPoint) {
      p.Thousands = true;
    } else if (IsExpAt(q, n, i)) {
      p.Exponent = true;
      ++i;
    }
  }
  p.MinInt = firstZero < 0 ? 0 : p.IntPlaces - firstZero;
  return p;
}

// Drops the zeros at the end of Frac down to Keep characters.
void DropZeros(std::string& Frac, int Keep) {
  const char* f = Frac.data();
  size_t n = Frac.size();
  while (n > static_cast<size_t>(std::max(Keep, 0)) && f[n - 1] == '0') --n;
  Frac.resize(n);
}

std::string FormattedFloat(std::string_view Pattern, double value, const TGrowthCheck* Between) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  if (Pattern.empty()) return FloatToStr(value);
  const TSections secs = SplitSections(Pattern, Between);
  std::string_view sec = secs.Part[0];
  bool sign = value < 0;
  if (value < 0 && secs.Count >= 2 && !secs.Part[1].empty()) {
    sec = secs.Part[1];
    sign = false;
  } else if (value == 0 && secs.Count >= 3 && !secs.Part[2].empty()) {
    sec = secs.Part[2];
  }
  TFloatPattern p = Analyse(sec, Between);
  std::string digits, frac;  // integer digits (with leading zeros) and fraction digits
  int expo = 0;
  if (p.Exponent) {
    int prec = 1 + p.DecPlaces;
    TFloatDigits d = FloatToDigits(value, prec);
    expo = d.Digits.empty() ? 0 : d.Exponent - 1;
    std::string& g = d.Digits;
    g.resize(prec, '0');
    digits.assign(1, g[0]);
    frac.assign(g, 1);
    DropZeros(frac, p.MinDec);
  } else {
    if (std::fabs(value) >= 1e18) return FloatToStr(value);
    TFloatDigits d = FloatToFixedDigits(value, p.DecPlaces);
    SplitFixed(d, p.DecPlaces, digits, frac);
    // Pascal keeps the optional places of a value that rounds to zero.
    if (!(d.Digits.empty() && value != 0)) DropZeros(frac, p.MinDec);
  }
  if (static_cast<int>(digits.size()) < p.MinInt) digits.insert(0, p.MinInt - digits.size(), '0');

  const int nDigits = static_cast<int>(digits.size());
  std::string r = sign ? "-" : "";
  // Before the result grows by More characters.
  auto grow = [&](size_t More) {
    if (Between) (*Between)(r.size() + More);
  };
  // The integer digits From .. To - 1, a "," before each group of three
  // when the pattern groups them.
  auto putDigits = [&](int From, int To) {
    if (From >= To) return;
    // the separators come before the digits idx (From .. To - 1, above 0)
    // with nDigits - idx a multiple of 3
    size_t commas = 0;
    if (p.Thousands && To > std::max(From, 1)) {
      const int high = nDigits - std::max(From, 1), low = nDigits - To + 1;
      commas = static_cast<size_t>(high / 3 - (low - 1) / 3);
    }
    const size_t at = r.size();
    grow(static_cast<size_t>(To - From) + commas);
    r.resize(at + static_cast<size_t>(To - From) + commas);
    char* o = r.data() + at;
    const char* dg = digits.data();
    for (int idx = From; idx < To; ++idx) {
      if (p.Thousands && idx > 0 && (nDigits - idx) % 3 == 0) *o++ = ',';
      *o++ = dg[idx];
    }
  };
  const char* q = sec.data();
  const size_t n = sec.size();
  int intSeen = 0, decSeen = 0;
  bool afterPoint = false, inExp = false;
  size_t nextCheck = 0;
  // The pattern is read in runs: quoted text, places, and other characters
  // are each added at once.
  for (size_t i = 0; i < n;) {
    if (Between && i >= nextCheck) {
      (*Between)(r.size());
      nextCheck = i + kCheckEvery;
    }
    const char c = q[i];
    if (c == '"' || c == '\'') {
      const void* close = std::memchr(q + i + 1, c, n - i - 1);
      const size_t end = close != nullptr ? static_cast<size_t>(static_cast<const char*>(close) - q) : n;
      grow(end - i - 1);
      r.append(q + i + 1, end - i - 1);
      i = end + 1;
    } else if (inExp) {
      // the exponent's zeros are written with it
      if (c != '0') r += c;
      ++i;
    } else if (c == '0' || c == '#') {
      // a run of places (and, before the point, of the grouping marks among them)
      size_t end = i;
      int places = 0;
      for (;;) {
        if (end < n && (q[end] == '0' || q[end] == '#')) {
          const size_t runEnd = RunEnd(q, n, end, q[end]);
          places += static_cast<int>(runEnd - end);
          end = runEnd;
        } else if (end < n && q[end] == ',' && !afterPoint) {
          end = RunEnd(q, n, end, ',');
        } else {
          break;
        }
      }
      if (afterPoint) {
        const int to = std::min(static_cast<int>(frac.size()), decSeen + places);
        if (to > decSeen) {
          grow(static_cast<size_t>(to - decSeen));
          r.append(frac, static_cast<size_t>(decSeen), static_cast<size_t>(to - decSeen));
        }
        decSeen += places;
      } else {
        // the first place also takes the digits the pattern has no place for
        const int extra = nDigits - p.IntPlaces;
        putDigits(intSeen == 0 ? 0 : std::max(extra + intSeen, 0), extra + intSeen + places);
        intSeen += places;
      }
      i = end;
    } else if (c == '.') {
      if (!afterPoint && !frac.empty()) r += '.';
      afterPoint = true;
      ++i;
    } else if (c == ',' && !afterPoint) {
      // grouping is placed with the digits
      ++i;
    } else if (IsExpAt(q, n, i)) {
      r += c;
      if (q[i + 1] == '+' || expo < 0) r += expo < 0 ? '-' : '+';
      const std::string ed = std::to_string(expo < 0 ? -expo : expo);
      const size_t zeros = p.ExpDigits > static_cast<int>(ed.size()) ? static_cast<size_t>(p.ExpDigits) - ed.size() : 0;
      grow(zeros + ed.size());
      r.append(zeros, '0');
      r += ed;
      inExp = true;
      i += 2;
    } else {
      // a run of characters written as they are
      size_t end = i + 1;
      for (; end < n; ++end) {
        const char e = q[end];
        if (e == '"' || e == '\'' || e == '0' || e == '#' || e == '.' || (e == ',' && !afterPoint) ||
            IsExpAt(q, n, end))
          break;
      }
      grow(end - i);
      r.append(q + i, end - i);
      i = end;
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
