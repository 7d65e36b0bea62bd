// The HOV2 heating regulator on a serial line, 8N1 at any speed. A request
// is the address (0), the command, a zero byte, the data and the CRC-16 of
// the bytes before it (Modbus polynomial from FFFFh) sent high byte first; a
// request with a bad check is not answered. An answer is three bytes of the
// regulator's own, the data and the CRC-16 in the same way. The regulator's
// own bytes (here and in the data below) are a running pattern, never the
// request's bytes in their place.
//
//   80h  contour, mode   answer without data; contour 0 or 1 takes the mode
//   51h  52h 00h 02h     5 data bytes: three of its own (never 52h, 00h,
//                        02h), mode of contour 0, mode of contour 1
//   10h  sensor 1 .. 8   4 data bytes: one of its own (never the sensor
//                        number), then the temperature as e, h, l (below)
//
// A temperature t is mantissa × 2^exponent / 16384 with a mantissa of 14
// bits: h holds the mantissa's high 6 bits and its sign in bit 7, l its low
// byte, e the exponent's size in bits 0 .. 6 and its sign in bit 7.
//
// The commands received are the peer's request record.
// Faults: Silence, Delay, Truncate, BadCheck (the last byte).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/line/instrument.h"
#include "sim/line/unexamined.h"

struct TSimHOV2Data {
  std::array<uint8_t, 2> Modes = {1, 1};
  std::array<double, 8> Temperatures{};
};

class TSimHOV2 : public TSimInstrument {
 public:
  explicit TSimHOV2(const TSimHOV2Data& Data = {}) : FData(Data) {}

  void Edit(const std::function<void(TSimHOV2Data&)>& Change);
  TSimHOV2Data Data() const;

  // The three bytes e, h, l of a temperature.
  static std::array<uint8_t, 3> EncodeTemperature(double T);

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;

 private:
  TSimHOV2Data FData;
  TSimFiller FFill;
};
