// The bytes of an answer that a protocol leaves unexamined, or does not
// define (a status byte no one reads, a weekday, a date of making, the bytes
// behind the CR of a text line), as the simulated instruments fill them:
// never the byte of the request they might be taken to repeat. A real
// instrument may put anything there; a driver that compares such a byte with
// its request fails against the models, and one that wants two answers to
// agree in these bytes never sees two agree (TSimFiller).
//
//   TSimFiller fill;
//   answer[1] = fill.Next(request[1]);          // never the request's command
//   answer.push_back(UnexaminedByte(Request));  // unlike every request byte
#pragma once

#include <algorithm>
#include <cstdint>

#include "sim/peer.h"

// A running pattern.
class TSimFiller {
 public:
  // The next byte of the pattern; never Echo (when it is a byte).
  uint8_t Next(int Echo = -1) {
    FNext = static_cast<uint8_t>(FNext + kStep);
    if (FNext == Echo) FNext = static_cast<uint8_t>(FNext + kStep);
    return FNext;
  }
  // Two bytes of the pattern as a word; never Echo.
  uint16_t NextWord(int Echo = -1) {
    uint16_t w = 0;
    do w = static_cast<uint16_t>(Next() | Next() << 8);
    while (w == Echo);
    return w;
  }

 private:
  // An odd step runs through every byte value.
  static constexpr uint8_t kStep = 0x3B;
  uint8_t FNext = 0xA5;
};

// A5h, or the first byte after it that the request does not hold.
inline uint8_t UnexaminedByte(const TSimBytes& Request) {
  uint8_t b = 0xA5;
  for (int n = 0; n < 256 && std::find(Request.begin(), Request.end(), b) != Request.end(); ++n)
    b = static_cast<uint8_t>(b + 1);
  return b;
}
