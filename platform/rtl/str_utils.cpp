#include "platform/rtl/str_utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/rtl/float_text.h"

namespace {

char UpChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool IsBlank(char c) { return static_cast<unsigned char>(c) < 33; }

std::string Hex(uint64_t v, int Digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  std::string r(buf);
  if (Digits > 32) Digits = 32;
  if (static_cast<int>(r.size()) < Digits) r.insert(0, Digits - r.size(), '0');
  return r;
}

// Whether the digits of an integer text (after blanks and sign) are decimal.
bool IsDecimalText(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size()) return true;
  if (s[i] == '$' || s[i] == '&' || s[i] == '%' || s[i] == 'x' || s[i] == 'X') return false;
  return !(s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X'));
}

[[noreturn]] void InvalidInteger(const std::string& s) { throw EConvertError("\"" + s + "\" is an invalid integer"); }

}  // namespace

std::string IntToStr(int64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  return buf;
}

std::string IntToHex(int32_t value, int Digits) { return Hex(static_cast<uint32_t>(value), Digits); }
std::string IntToHex(uint32_t value, int Digits) { return Hex(value, Digits); }
std::string IntToHex(int64_t value, int Digits) { return Hex(static_cast<uint64_t>(value), Digits); }
std::string IntToHex(uint64_t value, int Digits) { return Hex(value, Digits); }

bool TryStrToInt64(const std::string& s, int64_t& value) {
  int64_t v;
  int code;
  Val(s, v, code);
  if (code != 0) return false;
  value = v;
  return true;
}

bool TryStrToInt(const std::string& s, int32_t& value) {
  int64_t v;
  if (!TryStrToInt64(s, v)) return false;
  if (v >= INT32_MIN && v <= INT32_MAX) {
    value = static_cast<int32_t>(v);
    return true;
  }
  if (!IsDecimalText(s) && v > INT32_MAX && v <= int64_t{UINT32_MAX}) {
    value = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  return false;
}

int32_t StrToInt(const std::string& s) {
  int32_t v;
  if (!TryStrToInt(s, v)) InvalidInteger(s);
  return v;
}

int64_t StrToInt64(const std::string& s) {
  int64_t v;
  if (!TryStrToInt64(s, v)) InvalidInteger(s);
  return v;
}

int32_t StrToIntDef(const std::string& s, int32_t Default) {
  int32_t v;
  return TryStrToInt(s, v) ? v : Default;
}

int64_t StrToInt64Def(const std::string& s, int64_t Default) {
  int64_t v;
  return TryStrToInt64(s, v) ? v : Default;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string TrimLeft(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  return s.substr(b);
}

std::string TrimRight(const std::string& s) {
  size_t e = s.size();
  while (e > 0 && IsBlank(s[e - 1])) --e;
  return s.substr(0, e);
}

// The loops over long texts read and write through plain pointers: a
// build without optimisation keeps them fast too.
std::string UpperCase(const std::string& s) {
  std::string r = s;
  for (char *p = r.data(), *e = p + r.size(); p != e; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
  return r;
}

std::string LowerCase(const std::string& s) {
  std::string r = s;
  for (char *p = r.data(), *e = p + r.size(); p != e; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
  return r;
}

int CompareText(const std::string& a, const std::string& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const char *pa = a.data(), *pb = b.data();
  for (size_t i = 0; i < n; ++i) {
    if (pa[i] == pb[i]) continue;
    const int ca = static_cast<unsigned char>(UpChar(pa[i]));
    const int cb = static_cast<unsigned char>(UpChar(pb[i]));
    if (ca != cb) return ca - cb;
  }
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

bool SameText(const std::string& a, const std::string& b) { return CompareText(a, b) == 0; }

std::string StringReplace(const std::string& s, const std::string& OldPattern, const std::string& NewPattern,
                          TReplaceFlags Flags) {
  return StringReplace(s, OldPattern, NewPattern, Flags, [](size_t) {});
}

std::string StringReplace(const std::string& s, const std::string& OldPattern, const std::string& NewPattern,
                          TReplaceFlags Flags, const TGrowthCheck& Between) {
  if (OldPattern.empty()) return s;
  const TTextSearch search(OldPattern, (Flags & rfIgnoreCase) != 0);
  std::string r;
  const std::function<void()> part = [&] { Between(r.size()); };
  size_t from = 0;
  for (;;) {
    const size_t p = search.Find(s, from, part);
    if (p == std::string::npos) break;
    Between(r.size() + (p - from) + NewPattern.size());
    r.append(s, from, p - from);
    r += NewPattern;
    from = p + OldPattern.size();
    if (!(Flags & rfReplaceAll)) break;
  }
  Between(r.size() + (s.size() - from));
  r.append(s, from, std::string::npos);
  return r;
}

std::string StringOfChar(char c, int Count) { return Count > 0 ? std::string(static_cast<size_t>(Count), c) : ""; }

std::string Copy(const std::string& s, int Index, int Count) {
  if (Index < 1) Index = 1;
  if (Count <= 0 || Index > static_cast<int>(s.size())) return "";
  return s.substr(static_cast<size_t>(Index - 1), static_cast<size_t>(Count));
}

int Pos(const std::string& Sub, const std::string& s) {
  return Pos(Sub, s, [] {});
}

namespace {

// The bytes as they are, and with a-z as A-Z.
struct TFoldTables {
  unsigned char Same[256], Upper[256];
  TFoldTables() {
    for (int c = 0; c < 256; ++c) {
      Same[c] = static_cast<unsigned char>(c);
      Upper[c] = static_cast<unsigned char>(UpChar(static_cast<char>(c)));
    }
  }
};
const TFoldTables kFold;

// The start of the right part of a critical factorization of x (m bytes,
// compared as f folds them) and, in Period, the period of the longer of
// the two maximal suffixes it is chosen from (Crochemore and Perrin).
size_t CriticalFactorization(const unsigned char* x, size_t m, const unsigned char* f, size_t& Period) {
  if (m < 3) {
    Period = 1;
    return m - 1;
  }
  // The maximal suffix for the byte order and for the reverse order; a
  // suffix start of SIZE_MAX is "before the first byte" (it wraps to 0 when
  // a step is added).
  size_t starts[2], periods[2];
  for (int reverse = 0; reverse < 2; ++reverse) {
    size_t ms = SIZE_MAX, j = 0, k = 1, p = 1;
    while (j + k < m) {
      const unsigned char a = f[x[j + k]], b = f[x[ms + k]];
      if (reverse ? b < a : a < b) {
        // the suffix is smaller: the period is the whole prefix so far
        j += k;
        k = 1;
        p = j - ms;
      } else if (a == b) {
        // a repetition of the current period
        if (k != p) {
          ++k;
        } else {
          j += p;
          k = 1;
        }
      } else {
        // the suffix is larger: start again here
        ms = j++;
        k = p = 1;
      }
    }
    starts[reverse] = ms;
    periods[reverse] = p;
  }
  const int longer = starts[1] + 1 < starts[0] + 1 ? 0 : 1;
  Period = periods[longer];
  return starts[longer] + 1;
}

// Byte comparisons between two calls of the check of a long search.
constexpr size_t kSearchPart = size_t{4} << 20;

}  // namespace

TTextSearch::TTextSearch(std::string_view Sub, bool IgnoreCase)
    : FSub(Sub), FFold(IgnoreCase ? kFold.Upper : kFold.Same) {
  const size_t m = Sub.size();
  if (m == 0) return;
  const auto* x = reinterpret_cast<const unsigned char*>(Sub.data());
  FSuffix = CriticalFactorization(x, m, FFold, FPeriod);
  // Whether the left part is a repetition of the period reaching into the
  // right part: then a mismatch on the left shifts by the period only, and
  // the part of the right already matched is remembered.
  if (FFold == kFold.Same) {
    FPeriodic = std::memcmp(x, x + FPeriod, FSuffix) == 0;
  } else {
    const unsigned char* f = FFold;
    const size_t suffix = FSuffix, period = FPeriod;
    size_t i = 0;
    while (i < suffix && f[x[i]] == f[x[i + period]]) ++i;
    FPeriodic = i == suffix;
  }
  if (!FPeriodic) FPeriod = std::max(FSuffix, m - FSuffix) + 1;
}

namespace {

// The bytes compared one by one before a run of equal bytes is compared in
// blocks (only bytes compared as they are), and the size of a block.
constexpr size_t kBytesBeforeBlocks = 16, kBlock = 64;

// The places of a text, from the front on, that hold one byte in one or two
// forms (a letter compared without regard to case), each found by memchr
// once. A form's next place, once found, is kept until the places asked for
// pass it. A form that has none nearby is looked for further only as far
// again as it has been looked for ahead of the place asked for: the search
// for a form missing from the rest of a text (or far off) costs no more
// than the way to the other form's next place, so a search that ends soon
// does not look through the whole text, however often it is started.
class TBytePlaces {
 public:
  TBytePlaces(const unsigned char* Text, size_t End, unsigned char Byte, unsigned char Other)
      : FText(Text), FEnd(End), FForms{{Byte}, {Other}}, FCount(Other == Byte ? 1 : 2) {}

  // The first place at or after At (not below the At of the last call) that
  // holds either form; End when none does.
  size_t Next(size_t At) {
    for (;;) {
      size_t found = FEnd;        // the nearest place found
      size_t unknown = FEnd;      // where the form least far looked for may be
      TForm* shortest = nullptr;  // that form
      for (int i = 0; i < FCount; ++i) {
        TForm& form = FForms[i];
        if (form.Found && form.To <= At) form.Found = false;
        if (form.To < At) form.To = At;
        if (form.Found) {
          found = std::min(found, form.To - 1);
        } else if (form.To < unknown) {
          unknown = form.To;
          shortest = &form;
        }
      }
      // The place found is the next even where another form's look ends at
      // it: a place holds one form only.
      if (shortest == nullptr || found <= unknown) return found;
      TForm& form = *shortest;
      const size_t rest = FEnd - form.To;
      const size_t step = FCount == 1 ? rest : std::min(rest, std::max(kLookAhead, form.To - At));
      const void* q = std::memchr(FText + form.To, form.Byte, step);
      form.Found = q != nullptr;
      form.To = q != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(q) - FText) + 1 : form.To + step;
    }
  }

 private:
  // The bytes a form is first looked for ahead of the place asked for.
  static constexpr size_t kLookAhead = 64;
  struct TForm {
    unsigned char Byte;
    size_t To = 0;  // the places before To hold no Byte (but, when Found, To - 1 does)
    bool Found = false;
  };
  const unsigned char* FText;
  size_t FEnd;
  TForm FForms[2];
  int FCount;
};

// The end of the run of bytes from i on (below m) where x and y are equal.
size_t MatchForward(const unsigned char* x, const unsigned char* y, size_t i, size_t m, const unsigned char* f,
                    bool Plain) {
  const size_t bytes = std::min(m, i + kBytesBeforeBlocks);
  while (i < bytes && f[x[i]] == f[y[i]]) ++i;
  if (Plain && i == bytes)
    while (m - i >= kBlock && std::memcmp(x + i, y + i, kBlock) == 0) i += kBlock;
  while (i < m && f[x[i]] == f[y[i]]) ++i;
  return i;
}

// The start of the run of bytes before k (down to Low) where x and y are equal.
size_t MatchBackward(const unsigned char* x, const unsigned char* y, size_t k, size_t Low, const unsigned char* f,
                     bool Plain) {
  const size_t bytes = k - std::min(k - Low, kBytesBeforeBlocks);
  while (k > bytes && f[x[k - 1]] == f[y[k - 1]]) --k;
  if (Plain && k == bytes)
    while (k - Low >= kBlock && std::memcmp(x + k - kBlock, y + k - kBlock, kBlock) == 0) k -= kBlock;
  while (k > Low && f[x[k - 1]] == f[y[k - 1]]) --k;
  return k;
}

}  // namespace

size_t TTextSearch::Find(std::string_view s, size_t From, const std::function<void()>& Between) const {
  const size_t m = FSub.size(), n = s.size();
  if (m == 0 || From > n || n - From < m) return std::string::npos;
  const auto* h = reinterpret_cast<const unsigned char*>(s.data());
  const auto* x = reinterpret_cast<const unsigned char*>(FSub.data());
  const unsigned char* f = FFold;
  const bool plain = f == kFold.Same;
  // The byte the right part starts with, as compared: places where the text
  // has another byte there are passed at once (for a letter compared without
  // regard to case, places with either of its two forms).
  const unsigned char first = f[x[FSuffix]];
  const bool twoForms = !plain && first >= 'A' && first <= 'Z';
  const size_t last = n - m;  // the last place Sub can start
  TBytePlaces places(h + FSuffix, last + 1, first, twoForms ? static_cast<unsigned char>(first + 32) : first);
  Between();
  size_t work = 0;    // bytes looked at since the last check
  size_t memory = 0;  // the bytes of Sub known to match at j (a periodic Sub only)
  for (size_t j = From; j <= last;) {
    if (work >= kSearchPart) {
      Between();
      work = 0;
    }
    if (memory == 0) {
      const size_t p = places.Next(j);
      if (p > last) break;
      work += p - j;
      j = p;
    }
    // the right part from left to right
    const size_t right = std::max(FSuffix, memory);
    const size_t i = MatchForward(x, h + j, right, m, f, plain);
    work += i - right + 1;
    if (i < m) {
      j += i - FSuffix + 1;
      memory = 0;
      continue;
    }
    // the left part from right to left, down to what is known to match
    const size_t k = MatchBackward(x, h + j, FSuffix, memory, f, plain);
    work += FSuffix - k + 1;
    if (k <= memory) return j;
    j += FPeriod;
    if (FPeriodic) memory = m - FPeriod;
  }
  return std::string::npos;
}

size_t FindInParts(std::string_view s, std::string_view Sub, size_t From, const std::function<void()>& Between) {
  return TTextSearch(Sub, false).Find(s, From, Between);
}

int Pos(const std::string& Sub, const std::string& s, const std::function<void()>& Between) {
  const size_t p = FindInParts(s, Sub, 0, Between);
  return p == std::string::npos ? 0 : static_cast<int>(p) + 1;
}

void Delete(std::string& s, int Index, int Count) {
  if (Index < 1 || Count <= 0 || Index > static_cast<int>(s.size())) return;
  s.erase(static_cast<size_t>(Index - 1), static_cast<size_t>(Count));
}

void Insert(const std::string& Sub, std::string& s, int Index) {
  if (Index < 1) Index = 1;
  if (Index > static_cast<int>(s.size())) Index = static_cast<int>(s.size()) + 1;
  s.insert(static_cast<size_t>(Index - 1), Sub);
}
