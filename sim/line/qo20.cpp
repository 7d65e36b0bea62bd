/*
 * Turns a set of readings into the instrument's 90-byte block, built anew at each call. Edit and
 * Data take the same hold as Block, so a block never shows half a change. Block fills the fixed
 * offsets first and seals last, because the check byte covers all bytes before it.
 */
#include "sim/line/qo20.h"

#include <memory>

#include "sim/line/short_float.h"
#include "sim/models.h"

namespace {

uint8_t Packed(uint32_t V) { return static_cast<uint8_t>((V / 10 % 10) << 4 | (V % 10)); }

// Count packed BCD bytes of V at B[At], most significant first.
void PutBCD(TSimBytes& B, size_t At, uint32_t V, size_t Count) {
  // Works from the last byte backwards, two digits at a time: 12345 in three bytes gives 01h 23h
  // 45h. Higher digits that do not fit are dropped.
  for (size_t i = Count; i-- > 0; V /= 100) B[At + i] = Packed(V % 100);
}

void PutFloat(TSimBytes& B, size_t At, double V) {
  const std::array<uint8_t, 3> f = SimShortFloat(V);
  for (size_t i = 0; i < 3; ++i) B[At + i] = f[i];
}

// The 1-Wire CRC-8, bit by bit.
uint8_t OneWireCRC(const uint8_t* P, size_t Len) {
  uint8_t crc = 0;
  for (size_t i = 0; i < Len; ++i) {
    uint8_t b = P[i];
    for (int bit = 0; bit < 8; ++bit, b >>= 1) {
      // Data bits go in lowest first, and the choice must be made before the shift discards the
      // register's low bit.
      const bool mix = ((crc ^ b) & 1) != 0;
      crc >>= 1;
      if (mix) crc ^= 0x8C;
    }
  }
  return crc;
}

}  // namespace

void TSimQO20::Edit(const std::function<void(TSimQO20Data&)>& Change) {
  auto g = Hold();
  Change(FData);
}

TSimQO20Data TSimQO20::Data() const {
  auto g = Hold();
  return FData;
}

void TSimQO20::Seal(TSimBytes& Block) { Block[BlockLen - 1] = OneWireCRC(Block.data(), BlockLen - 1); }

TSimBytes TSimQO20::Block() const {
  auto g = Hold();
  TSimBytes b(BlockLen, 0);
  b[0] = 0x59;
  for (size_t i = 0; i < 3; ++i) PutFloat(b, 8 + 3 * i, FData.Direct[i]);
  for (size_t i = 0; i < 6; ++i) {
    // The three groups advance together: for i = 5 they start at 32, 55 and 74, the last ending at
    // 76, just before the counters.
    PutFloat(b, 17 + 3 * i, FData.Rates[i]);
    PutBCD(b, 35 + 4 * i, FData.Whole[i], 4);
    PutFloat(b, 59 + 3 * i, FData.Fraction[i]);
  }
  PutBCD(b, 77, FData.Tenths[0], 3);
  PutBCD(b, 80, FData.Tenths[1], 3);
  for (size_t i = 0; i < 6; ++i) b[83 + i] = Packed(FData.Clock[i]);
  Seal(b);
  return b;
}

namespace {

// A QO20 with some flow, its block once a second on real time.
std::unique_ptr<TSimPeer> MakeQO20Line() {
  TSimQO20Data d;
  d.Direct = {1.5, 62.25, 41.75};
  d.Rates = {0.0025, 0.002, 0.5, 0.25, 0.125, 0.0625};
  d.Whole = {1234, 5678, 90, 12, 345, 6789};
  d.Fraction = {0.5, 0.25, 0.75, 0.125, 0.5, 0.0};
  d.Tenths = {12345, 678};
  // 12:30:00 on 15 July 2009.
  d.Clock = {0, 30, 12, 15, 7, 9};
  auto meter = std::make_unique<TSimQO20>(d);
  meter->StartTransmitting(1000);
  meter->RunOnRealTime();
  return meter;
}

}  // namespace

extern const TSimModelInfo SimQO20Model = {"qo20", TSimFrontKind::Tcp, MakeQO20Line,
                                           "converter box over TCP with a QO20 sending its block every second"};
