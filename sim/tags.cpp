/*
 * Hands out numbers whose significant digits identify a field and its answer count, and reads them
 * back through a map from digit string to tag. Next computes such a number, NextIn searches a raw
 * range for one; both draw codes and counts from FKeys and register the result in FGiven, where
 * Read looks it up.
 */
#include "sim/tags.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace {

// V in Width digits 1 to 9 (base nine); none when it does not fit.
std::optional<uint64_t> ZeroFree(uint64_t V, int Width) {
  // Lowest digit first, each moved from 0..8 to 1..9: with Width 2, 0 gives 11, 10 gives 22 and 80
  // gives 99, while 81 leaves 1 in V and so gives none.
  uint64_t out = 0, scale = 1;
  for (int i = 0; i < Width; ++i) {
    out += (V % 9 + 1) * scale;
    V /= 9;
    scale *= 10;
  }
  if (V != 0) return std::nullopt;
  return out;
}

uint64_t Pow10(int N) {
  uint64_t p = 1;
  while (N-- > 0) p *= 10;
  return p;
}

}  // namespace

uint64_t TSimTags::Next(const TSimTagKey& Key, int Digits) {
  Digits = std::min(Digits, 7);  // what a shown value keeps
  auto [it, added] = FKeys.try_emplace(Key, FKeys.size(), 0);
  const uint64_t count = it->second.second++;
  const int codeDigits = Digits <= 5 ? 2 : 3;
  const std::optional<uint64_t> code = ZeroFree(it->second.first, codeDigits);
  const std::optional<uint64_t> n = ZeroFree(count, Digits - codeDigits);
  // With 5 digits, the first key's second answer has code 11 and n 112, so the tag is 11112. The
  // count has advanced even when the fallback is returned.
  if (Digits < 3 || !code || !n) return Pow10(std::max(Digits, 1) - 1);
  const uint64_t tag = *code * Pow10(Digits - codeDigits) + *n;
  FGiven[std::to_string(tag)] = {Key, count};
  return tag;
}

std::optional<uint64_t> TSimTags::NextIn(const TSimTagKey& Key, uint64_t Lo, uint64_t Hi,
                                         const std::function<double(uint64_t)>& Shown) {
  if (Hi < Lo) return std::nullopt;
  const uint64_t n = Hi - Lo + 1;
  // a stride near 3/8 of the range and prime to its size visits every raw
  // value once, each far from the one before
  uint64_t stride = std::max<uint64_t>(1, n * 3 / 8);
  while (std::gcd(stride, n) != 1) ++stride;
  uint64_t& step = FRanges[{Lo, Hi}];
  for (; step < n; ++step) {
    const uint64_t raw = Lo + step * stride % n;
    const std::string d = Digits(Shown(raw));
    // "1" is how the fallback of Next reads back, so it must not name a field.
    if (d.empty() || d == "1" || FGiven.count(d)) continue;
    auto [it, added] = FKeys.try_emplace(Key, FKeys.size(), 0);
    FGiven[d] = {Key, it->second.second++};
    // The return bypasses the loop's increment; without this the next call would try the same raw
    // value again.
    ++step;
    return raw;
  }
  return std::nullopt;
}

std::optional<TSimTagged> TSimTags::Read(double Shown) const {
  auto it = FGiven.find(Digits(Shown));
  if (it == FGiven.end()) return std::nullopt;
  return it->second;
}

uint64_t TSimTags::Answers(const TSimTagKey& Key) const {
  auto it = FKeys.find(Key);
  return it == FKeys.end() ? 0 : it->second.second;
}

std::string TSimTags::Digits(double V) {
  if (!std::isfinite(V) || V == 0) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6e", std::fabs(V));
  std::string d;
  for (const char* p = buf; *p != 0 && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') d.push_back(*p);
  while (!d.empty() && d.back() == '0') d.pop_back();
  return d;
}
