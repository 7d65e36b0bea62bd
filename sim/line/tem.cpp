/*
 * Builds the TEM-05's data block from a settable copy of the meter's values. Edit, Data and Block
 * each take the peer's lock, so a block cannot mix values from before and after an edit. A block
 * is made afresh at each tick, so an edit shows in the next one.
 */
#include "sim/line/tem.h"

#include <algorithm>
#include <memory>

#include "sim/models.h"

namespace {

// Low byte first; bits above Len bytes are dropped. 12345 (3039h) in three bytes becomes 39 30 00,
// and a counter of 1000000h becomes zero.
void Put(TSimBytes& B, size_t At, uint32_t V, size_t Len) {
  for (size_t i = 0; i < Len; ++i) B[At + i] = static_cast<uint8_t>(V >> (8 * i));
}

}  // namespace

void TSimTEM05::Edit(const std::function<void(TSimTEM05Data&)>& Change) {
  auto g = Hold();
  Change(FData);
}

TSimTEM05Data TSimTEM05::Data() const {
  auto g = Hold();
  return FData;
}

TSimBytes TSimTEM05::Block() const {
  auto g = Hold();
  TSimBytes b(BlockLen, FData.Filler);
  b[16] = FData.Version;
  b[17] = FData.Scheme;
  b[18] = FData.SizeForward;
  b[19] = FData.SizeReturn;
  b[24] = FData.Minutes;
  Put(b, 25, FData.Hours, 3);
  for (size_t i = 0; i < 5; ++i) {
    Put(b, 32 + 3 * i, FData.Channel1[i], 3);
    Put(b, 47 + 3 * i, FData.Channel2[i], 3);
  }
  Put(b, 206, FData.T1, 2);
  Put(b, 208, FData.T2, 2);
  Put(b, 210, FData.TCold, 2);
  return b;
}

// The block fills bytes 0 .. 343; the rest of the image stays zero whatever Filler is.
std::array<uint8_t, 512> TSimTEM05::Image() const {
  std::array<uint8_t, 512> image{};
  const TSimBytes b = Block();
  std::copy(b.begin(), b.end(), image.begin());
  return image;
}

namespace {

// A TEM-05 with DN 50 flow meters, its block once a second on real time.
std::unique_ptr<TSimPeer> MakeTEM05Line() {
  TSimTEM05Data d;
  d.Minutes = 30;
  d.Hours = 12345;
  d.Channel1 = {1500, 2500, 31000, 1234567, 1200000};
  d.Channel2 = {1400, 500, 6000, 1200000, 1190000};
  d.T1 = 7512;
  d.T2 = 4250;
  d.TCold = 820;
  auto meter = std::make_unique<TSimTEM05>(d);
  meter->StartTransmitting(1000);
  meter->RunOnRealTime();
  return meter;
}

}  // namespace

extern const TSimModelInfo SimTEM05Model = {"tem05", TSimFrontKind::Tcp, MakeTEM05Line,
                                            "converter box over TCP with a TEM-05 sending its block every second"};
