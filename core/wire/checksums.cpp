/*
 * Computes the check values of frames and uses the Modbus CRC to split a buffer into consecutive
 * frames. The CRC-8 runs through a table worked out at compile time, while the CRC-16 shifts bit
 * by bit.
 */
#include "core/wire/checksums.h"

#include <algorithm>

namespace {

struct TCRC8Table {
  uint8_t v[256];
  constexpr TCRC8Table() : v() {
    for (int i = 0; i < 256; ++i) {
      uint8_t crc = static_cast<uint8_t>(i);
      // Eight shifts per index, low bit first, do in advance what CRC8 would otherwise repeat for
      // every byte.
      for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
      v[i] = crc;
    }
  }
};
constexpr TCRC8Table kCRC8{};

}  // namespace

const uint8_t CRC8Table[256] = {
#define R(i) kCRC8.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

uint8_t CRC8(const uint8_t* Buf, uint16_t Len) {
  uint8_t crc = 0;
  for (uint16_t i = 0; i < Len; ++i) crc = CRC8Table[crc ^ Buf[i]];
  return crc;
}

uint16_t CRC16(const uint8_t* Buf, int32_t Len, uint16_t Init) {
  uint16_t crc = Init;
  for (int32_t i = 0; i < Len; ++i) {
    crc ^= Buf[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

// HeadLen must not exceed Shortest, because the loop checks only that Shortest bytes remain before
// it compares Head.
size_t CRC16Frames(const uint8_t* Buf, size_t Len, const uint8_t* Head, size_t HeadLen, size_t Shortest,
                   size_t Longest) {
  size_t frames = 0;
  for (size_t at = 0; at + Shortest <= Len && std::equal(Head, Head + HeadLen, Buf + at);) {
    // A frame followed by its own CRC, low byte first, gives 0, so the length grows until that
    // happens.
    size_t n = Shortest;
    while (n <= Longest && at + n <= Len && CRC16(Buf + at, static_cast<int32_t>(n), 0xFFFF) != 0) ++n;
    // No length fits here: the search ends and the frames counted so far stand.
    if (n > Longest || at + n > Len) break;
    ++frames;
    at += n;
  }
  return frames;
}

uint8_t Sum8(const uint8_t* Buf, uint16_t Len) {
  uint8_t s = 0;
  for (uint16_t i = 0; i < Len; ++i) s = static_cast<uint8_t>(s + Buf[i]);
  return s;
}

uint8_t Xor8(const uint8_t* Buf, uint16_t Len) {
  uint8_t s = 0;
  for (uint16_t i = 0; i < Len; ++i) s ^= Buf[i];
  return s;
}

