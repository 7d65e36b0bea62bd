// Answer bytes that an instrument's description leaves unexamined or
// undefined (a status byte no one reads, a weekday, a date of making, the
// bytes behind the CR of a text line): the simulated instruments always fill
// them with a byte unlike every byte of the request, so that a driver that
// takes such a byte for an echo of its request, or compares it at all,
// fails against them.
//
//   answer.push_back(UnexaminedByte(Request));  // the status of a check
#pragma once

#include <algorithm>
#include <cstdint>

#include "sim/peer.h"

// A5h, or the first byte after it that the request does not hold.
inline uint8_t UnexaminedByte(const TSimBytes& Request) {
  uint8_t b = 0xA5;
  for (int n = 0; n < 256 && std::find(Request.begin(), Request.end(), b) != Request.end(); ++n)
    b = static_cast<uint8_t>(b + 1);
  return b;
}
