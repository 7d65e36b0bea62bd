/*
 * Picks bits, BCD digits and little-endian numbers out of raw buffers. No length is passed, so the
 * caller must make sure that the bytes exist. The signed and float readers reinterpret the bits of
 * the unsigned ones.
 */
#include "core/wire/bytes.h"

#include <cstring>

bool GetBit(const uint8_t* Buf, uint16_t n) { return (Buf[n / 8] >> (n % 8)) & 1; }

void SetBit(uint8_t* Buf, uint16_t n, bool v) {
  uint8_t mask = static_cast<uint8_t>(1u << (n % 8));
  // Cleared first, so v = false needs no further step; the other seven bits stay. For n = 10 this
  // is byte 1, mask 0x04.
  Buf[n / 8] = static_cast<uint8_t>(Buf[n / 8] & ~mask);
  if (v) Buf[n / 8] = static_cast<uint8_t>(Buf[n / 8] | mask);
}

// 47 gives (4 << 4) + 7 = 0x47.
uint8_t ByteToBCD(uint8_t b) { return static_cast<uint8_t>(((b / 10) << 4) + (b % 10)); }
uint8_t BCDToByte(uint8_t b) { return static_cast<uint8_t>((b >> 4) * 10 + (b & 0x0F)); }
uint16_t HiWordOf(uint32_t x) { return static_cast<uint16_t>(x >> 16); }
uint16_t LoWordOf(uint32_t x) { return static_cast<uint16_t>(x & 0xFFFF); }

float BufToSingle(const uint8_t* Buf) {
  uint32_t u = BufToLongWord(Buf);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

uint32_t BufToLongWord(const uint8_t* Buf) {
  return static_cast<uint32_t>(Buf[0]) | (static_cast<uint32_t>(Buf[1]) << 8) |
         (static_cast<uint32_t>(Buf[2]) << 16) | (static_cast<uint32_t>(Buf[3]) << 24);
}

int32_t BufToLongInt(const uint8_t* Buf) { return static_cast<int32_t>(BufToLongWord(Buf)); }
uint16_t BufToWord(const uint8_t* Buf) { return static_cast<uint16_t>(Buf[0] | (Buf[1] << 8)); }
int16_t BufToSmallInt(const uint8_t* Buf) { return static_cast<int16_t>(BufToWord(Buf)); }

