// Pascal string helpers on byte strings (Windows-1251 texts are never
// converted: only ASCII letters change case, only bytes below 33 are blanks).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/rtl/exception.h"
#include "platform/rtl/growth_check.h"

std::string IntToStr(int64_t value);
// Upper-case hexadecimal with at least Digits digits (more when needed);
// negative values are written as their two's complement of the argument's
// width: IntToHex(-1, 2) is "FFFFFFFF", IntToHex(int64_t{-1}, 2) 16 "F".
std::string IntToHex(int32_t value, int Digits);
std::string IntToHex(uint32_t value, int Digits);
std::string IntToHex(int64_t value, int Digits);
std::string IntToHex(uint64_t value, int Digits);

// Pascal integer syntax (see Val): leading blanks, sign, decimal, "$1F",
// "0x1F", "&17", "%101". Decimal values must fit the result; the other
// bases may give the full width ("$FFFFFFFF" is -1 as a 32-bit integer).
// Failures raise EConvertError "\"<s>\" is an invalid integer".
bool TryStrToInt(const std::string& s, int32_t& value);
bool TryStrToInt64(const std::string& s, int64_t& value);
int32_t StrToInt(const std::string& s);
int64_t StrToInt64(const std::string& s);
int32_t StrToIntDef(const std::string& s, int32_t Default);
int64_t StrToInt64Def(const std::string& s, int64_t Default);

// Remove bytes below 33 at both ends / at the start / at the end.
std::string Trim(const std::string& s);
std::string TrimLeft(const std::string& s);
std::string TrimRight(const std::string& s);

// Only a-z / A-Z change.
std::string UpperCase(const std::string& s);
std::string LowerCase(const std::string& s);
// Compares without regard to ASCII case: < 0, 0 or > 0.
int CompareText(const std::string& a, const std::string& b);
bool SameText(const std::string& a, const std::string& b);

enum TReplaceFlag : unsigned { rfReplaceAll = 1, rfIgnoreCase = 2 };
using TReplaceFlags = unsigned;
// Replaces the first (or, with rfReplaceAll, every) occurrence of OldPattern;
// with rfIgnoreCase the search ignores ASCII case. An empty OldPattern
// changes nothing.
std::string StringReplace(const std::string& s, const std::string& OldPattern, const std::string& NewPattern,
                          TReplaceFlags Flags);
// The same with the search of TTextSearch, Between called between its
// steps and before the result grows, with the length it is about to reach.
// A replacement that may take long or grow large (a long pattern in a long
// text, many places) can be ended there by an exception of Between.
std::string StringReplace(const std::string& s, const std::string& OldPattern, const std::string& NewPattern,
                          TReplaceFlags Flags, const TGrowthCheck& Between);

std::string StringOfChar(char c, int Count);

// 1-based helpers. Copy clips Index and Count to the string (Index below 1
// counts as 1); Pos returns 0 when Sub does not occur (or is empty); Delete
// and Insert do nothing outside the string (Insert past the end appends).
std::string Copy(const std::string& s, int Index, int Count);
int Pos(const std::string& Sub, const std::string& s);
// Pos calling Between every few million byte comparisons: a search that
// may take long (a long Sub in a long s) can be ended there by an exception
// of Between.
int Pos(const std::string& Sub, const std::string& s, const std::function<void()>& Between);

// A search for one text (Sub, which must outlive the search) in others, in
// time linear in the text and Sub whatever they hold and without memory of
// its own (two-way string matching), optionally without regard to ASCII case.
class TTextSearch {
 public:
  TTextSearch(std::string_view Sub, bool IgnoreCase);
  // The first place (counted from 0) of Sub in s at or after From; npos when
  // Sub does not occur there (or is empty). Between is called before the
  // search and every few million byte comparisons. A search that finds Sub
  // looks at the text only a little past the place (in proportion to the way
  // there): searches one after another along a text take time linear in it.
  size_t Find(std::string_view s, size_t From, const std::function<void()>& Between) const;

 private:
  std::string_view FSub;
  const unsigned char* FFold;  // the byte each byte is compared as
  size_t FSuffix = 0;          // where the right part of the critical factorization starts
  size_t FPeriod = 1;          // the period of Sub, or the shift after a mismatch in the left part
  bool FPeriodic = false;      // whether Sub's left part repeats in its right part
};

// The first place (counted from 0) of Sub in s at or after From, searched as
// TTextSearch does; npos when Sub does not occur there (or is empty).
size_t FindInParts(std::string_view s, std::string_view Sub, size_t From, const std::function<void()>& Between);
void Delete(std::string& s, int Index, int Count);
void Insert(const std::string& Sub, std::string& s, int Index);
