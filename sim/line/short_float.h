// The three-byte float of the TERM-02 and ESCO-T meters: an exponent byte
// (bit 7 the sign, bits 0 .. 6 the power of two plus 64) and a 16-bit
// mantissa of 1/65536ths, most significant byte first; 0 is 40h 00 00. The
// simulators encode it themselves, apart from the daemon's decoder.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

inline std::array<uint8_t, 3> SimShortFloat(double Value) {
  if (Value == 0.0) return {0x40, 0, 0};
  int exp = 0;
  const double frac = std::frexp(std::fabs(Value), &exp);  // 0.5 <= frac < 1
  const long mant = std::min<long>(std::lround(frac * 65536.0), 0xFFFF);
  return {static_cast<uint8_t>((Value < 0 ? 0x80 : 0) | ((exp + 64) & 0x7F)), static_cast<uint8_t>(mant >> 8),
          static_cast<uint8_t>(mant & 0xFF)};
}
