/*
 * Maps bytes by range, leaving ASCII other than 0 unchanged.
 */
#include "core/wire/code_page.h"

char DosToWin(char Ch) {
  uint8_t b = static_cast<uint8_t>(Ch);
  if (b == 0) return '.';
  if (b < 0x80) return Ch;
  // 0x80..0xAF become 0xC0..0xEF; the letters from 0xE0 continue at 0xF0.
  if (b <= 0xAF) return static_cast<char>(b + 0x40);
  if (b >= 0xE0 && b <= 0xEF) return static_cast<char>(b + 0x10);
  if (b == 0xF0) return static_cast<char>(0xA8);
  if (b == 0xF1) return static_cast<char>(0xB8);
  return Ch;
}

std::string DosToWinStr(const std::string& S) {
  std::string r(S);
  for (char& c : r) c = DosToWin(c);
  return r;
}
