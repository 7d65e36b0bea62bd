/*
 * Decodes UTF-8 one character at a time into a code point and looks up the Windows-1251 byte for
 * it, writing '?' where there is none.
 */
#include "platform/rtl/win1251.h"

#include <cstdint>

namespace {

// Unicode code points of the bytes 80h..BFh of Windows-1251 (0: unused).
constexpr uint16_t kUpper[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0,      0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

char ToByte(uint32_t Cp) {
  if (Cp < 0x80) return static_cast<char>(Cp);
  // The 64 letters from U+0410 to U+044F lie in the same order as bytes C0h to FFh, so an offset
  // is enough.
  if (Cp >= 0x0410 && Cp <= 0x044F) return static_cast<char>(0xC0 + (Cp - 0x0410));
  // The 0 of the unused entry cannot match here, because code point 0 has returned above.
  for (int i = 0; i < 64; ++i)
    if (kUpper[i] == Cp) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

std::string Win1251(std::string_view Utf8) {
  std::string out;
  out.reserve(Utf8.size());
  for (size_t i = 0; i < Utf8.size();) {
    const auto b = static_cast<uint8_t>(Utf8[i]);
    uint32_t cp = b;
    size_t n = 1;
    if (b >= 0xF0) {
      cp = b & 0x07;
      n = 4;
    } else if (b >= 0xE0) {
      cp = b & 0x0F;
      n = 3;
    } else if (b >= 0xC0) {
      cp = b & 0x1F;
      n = 2;
    } else if (b >= 0x80) {
      out += '?';  // a continuation byte without its lead
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text gives one '?' and ends the loop, before the bytes
    // behind the end are read.
    if (i + n > Utf8.size()) {
      out += '?';
      break;
    }
    // Each continuation byte adds six bits: D0h 90h gives 10h, then 410h, which becomes byte C0h.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(Utf8[i + k]) & 0x3F);
    out += ToByte(cp);
    i += n;
  }
  return out;
}
