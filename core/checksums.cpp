#include "core/checksums.h"

uint8_t Sum8(const uint8_t* Buf, uint16_t Len) {
  uint8_t s = 0;
  for (uint16_t i = 0; i < Len; ++i) s = static_cast<uint8_t>(s + Buf[i]);
  return s;
}
