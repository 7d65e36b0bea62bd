// The TEM-05 heat meter: it sends its 344-byte data block by itself, over
// and over, at 9600 baud 8N1, without a check sum or an address. The block
// (little-endian, unsigned):
//
//   16 version, 17 scheme, 18 and 19 the size codes of the forward and the
//   return flow meter; 24 the minutes and 25 (3 bytes) the whole hours of
//   the operating time; 3-byte counters at 32, 35, 38, 41, 44 (channel 1:
//   hourly volume, hourly energy, energy, volume, mass) and 47, 50, 53, 56,
//   59 (channel 2, the same); 2-byte temperatures in 1/100 degree at 206
//   (forward), 208 (return) and 210 (cold water). Other bytes are the
//   meter's own and are sent as Filler.
//
// The NYL-TEM converter on the bus keeps the same bytes at the same offsets
// of its image: Image() gives the 512 bytes to load into it.
//
//   TSimTEM05 meter(TSimTEM05Data{.T1 = 7512});
//   meter.StartTransmitting(1000);
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/line/timed_source.h"

struct TSimTEM05Data {
  uint8_t Version = 5, Scheme = 1, SizeForward = 9, SizeReturn = 9;
  uint8_t Minutes = 0;
  uint32_t Hours = 0;
  // Channel 1, then channel 2: hourly volume, hourly energy, energy,
  // volume, mass (raw counts of 3 bytes).
  std::array<uint32_t, 5> Channel1{}, Channel2{};
  uint16_t T1 = 7000, T2 = 4000, TCold = 500;  // 1/100 degree
  uint8_t Filler = 0x00;
};

class TSimTEM05 final : public TSimTimedSource {
 public:
  static constexpr size_t BlockLen = 344;

  explicit TSimTEM05(const TSimTEM05Data& Data = {}) : FData(Data) {}
  ~TSimTEM05() override { StopRealTime(); }

  void Edit(const std::function<void(TSimTEM05Data&)>& Change);
  TSimTEM05Data Data() const;
  // The block the meter sends now, and the converter's 512-byte image of it.
  TSimBytes Block() const;
  std::array<uint8_t, 512> Image() const;

  TSimBytes NextBlock() override { return Block(); }

 private:
  TSimTEM05Data FData;
};
