// The CRC-16 of Modbus RTU and of the meters that use the same check:
// reflected polynomial A001h from FFFFh, no final XOR, sent low byte first.
// The simulators compute it themselves, apart from the daemon's checksums.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t SimCrc16(const uint8_t* B, size_t Len) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < Len; ++i) {
    crc ^= B[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc & 1) ? static_cast<uint16_t>(crc >> 1 ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}
