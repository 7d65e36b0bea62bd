// Checksums shared by the drivers.
#pragma once

#include <cstdint>

// Sum of all bytes modulo 256.
uint8_t Sum8(const uint8_t* Buf, uint16_t Len);
