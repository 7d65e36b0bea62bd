#include "platform/rtl/str_utils.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/rtl/float_text.h"

namespace {

char UpChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char LowChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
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

std::string UpperCase(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = UpChar(c);
  return r;
}

std::string LowerCase(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = LowChar(c);
  return r;
}

int CompareText(const std::string& a, const std::string& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int ca = static_cast<unsigned char>(UpChar(a[i]));
    int cb = static_cast<unsigned char>(UpChar(b[i]));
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
  const bool ignoreCase = (Flags & rfIgnoreCase) != 0;
  const std::string hay = ignoreCase ? UpperCase(s) : s;
  const std::string needle = ignoreCase ? UpperCase(OldPattern) : OldPattern;
  std::string r;
  const std::function<void()> part = [&] { Between(r.size()); };
  size_t from = 0;
  for (;;) {
    const size_t p = FindInParts(hay, needle, from, part);
    if (p == std::string::npos) break;
    Between(r.size() + (p - from) + NewPattern.size());
    r.append(s, from, p - from);
    r += NewPattern;
    from = p + needle.size();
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
  if (Sub.empty()) return 0;
  size_t p = s.find(Sub);
  return p == std::string::npos ? 0 : static_cast<int>(p) + 1;
}

size_t FindInParts(std::string_view s, std::string_view Sub, size_t From, const std::function<void()>& Between) {
  if (Sub.empty() || Sub.size() > s.size()) return std::string::npos;
  // A part tries Starts places; each costs at most Sub.size() comparisons.
  constexpr size_t kPartBytes = size_t{4} << 20;
  const size_t starts = std::max<size_t>(1, kPartBytes / Sub.size());
  const size_t last = s.size() - Sub.size();  // the last place Sub can start
  for (size_t from = From; from <= last; from += starts) {
    Between();
    const size_t len = std::min(starts, last - from + 1) + Sub.size() - 1;
    const size_t p = s.substr(from, len).find(Sub);
    if (p != std::string_view::npos) return from + p;
  }
  return std::string::npos;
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
