// The QO20 instrument: it sends a 90-byte data block by itself, over and
// over, at 1200 baud 8N1, without an address. The block:
//
//   0        start byte 59h; 1 .. 7 not used
//   8 .. 16  three short floats (3 bytes each)
//   17 .. 34 six rates per second as short floats
//   35 .. 58 six totals' integer parts, 8-digit packed BCD (4 bytes each,
//            most significant first)
//   59 .. 76 the six totals' fractions as short floats
//   77, 80   two counters in tenths, 6-digit packed BCD (3 bytes each)
//   83 .. 88 the clock: second, minute, hour, day, month, year of the
//            century (below 95: 20xx), packed BCD each
//   89       check byte: the 1-Wire CRC-8 (reflected polynomial 8Ch, start
//            0) of the first 89 bytes, so that the CRC of all 90 is 0
//
// The short float: exponent byte (bit 7 the sign, bits 0 .. 6 the power of
// two + 64), then a 16-bit mantissa in 1/65536ths, most significant first.
//
//   TSimQO20 meter;
//   meter.StartTransmitting(1000);
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/line/timed_source.h"

struct TSimQO20Data {
  std::array<double, 3> Direct{};
  std::array<double, 6> Rates{};  // per second
  std::array<uint32_t, 6> Whole{};
  std::array<double, 6> Fraction{};
  std::array<uint32_t, 2> Tenths{};
  // second, minute, hour, day, month, year of the century
  std::array<uint8_t, 6> Clock = {0, 30, 12, 15, 7, 9};
};

class TSimQO20 final : public TSimTimedSource {
 public:
  static constexpr size_t BlockLen = 90;

  explicit TSimQO20(const TSimQO20Data& Data = {}) : FData(Data) {}
  ~TSimQO20() override { StopRealTime(); }

  void Edit(const std::function<void(TSimQO20Data&)>& Change);
  TSimQO20Data Data() const;
  // The block the instrument sends now.
  TSimBytes Block() const;
  // Sets the check byte of a 90-byte block after its bytes were changed.
  static void Seal(TSimBytes& Block);

  TSimBytes NextBlock() override { return Block(); }

 private:
  TSimQO20Data FData;
};
