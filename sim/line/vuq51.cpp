/*
 * Simulates a heat computer that answers two-byte commands while its control lines are up. Setters
 * write into four stored blocks, Reply keeps track of the selected one, and BlockFrame makes the
 * copy that is sent, check included.
 */
#include "sim/line/vuq51.h"

TSimVUQ51::TSimVUQ51() {
  for (size_t b = 0; b < FBlocks.size(); ++b) FBlocks[b].assign(kSizes[b], 0);
}

void TSimVUQ51::SetBytes(TBlock Block, size_t Offset, const TSimBytes& Bytes) {
  auto g = Hold();
  TSimBytes& b = FBlocks[Block];
  for (size_t i = 0; i < Bytes.size() && Offset + i < b.size(); ++i) b[Offset + i] = Bytes[i];
}

void TSimVUQ51::SetNumber(TBlock Block, size_t Offset, uint64_t Value, int Bytes) {
  TSimBytes be;
  for (int i = Bytes - 1; i >= 0; --i) be.push_back(static_cast<uint8_t>(Value >> (8 * i)));
  SetBytes(Block, Offset, be);
}

// The check is computed on the copy at every call, so setters need not keep it up to date. The sum
// starts at byte 4, past the check itself, and stops before the last byte; with all data zero it
// is 1, or 90 (00 5A) for the last hour.
TSimBytes TSimVUQ51::BlockFrame(TBlock Block) const {
  auto g = Hold();
  TSimBytes f = FBlocks[Block];
  uint32_t sum = Block == kHour ? 90 : 1;
  for (size_t i = 4; i + 1 < f.size(); ++i) sum += f[i];
  f[2] = static_cast<uint8_t>(sum >> 8);
  f[3] = static_cast<uint8_t>(sum);
  return f;
}

TSimBytes TSimVUQ51::Invitation() {
  TSimBytes f = {0x56, 0x55, 0x51, 0x35, 0x31, 0x02, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0, 0x0D};
  for (size_t i = 5; i <= 11; ++i) f[12] = static_cast<uint8_t>(f[12] + f[i]);
  return f;
}

TSimCut TSimVUQ51::RequestEnd(const TSimBytes& Pending) {
  if (Pending[0] != 0x21) return TSimCut::Noise(1);
  return Pending.size() < 2 ? TSimCut::NeedMore() : TSimCut::Request(2);
}

TSimBytes TSimVUQ51::Reply(const TSimBytes& Request) {
  if (!ControlLines() || Request.size() != 2) return {};
  switch (Request[1]) {
    case 0x01: FSelected = Summators; return Invitation();
    case 0x02: FSelected = Hour; return Invitation();
    case 0x03: FSelected = Current; return Invitation();
    // Sending does not clear the selection, so a repeated FEh gives the same block again.
    case 0xFE:
      if (FSelected == None) return BlockFrame(kSpec);
      if (FSelected == Summators) return BlockFrame(kSummators);
      if (FSelected == Current) return BlockFrame(kCurrent);
      return {};
    case 0xA5: return FSelected == Hour ? BlockFrame(kHour) : TSimBytes{};
  }
  return {};
}

TSimBytes TSimVUQ51::ControlLinesChanged(bool On) {
  // Cleared on the way up and on the way down, so the first FEh after raising the lines gets the
  // settings.
  FSelected = None;
  return On ? Invitation() : TSimBytes{};
}

int TSimVUQ51::CheckAt(const TSimBytes& Frame) const { return Frame.size() == 14 ? 12 : Frame.size() > 4 ? 3 : -1; }

bool TSimVUQ51::ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& /*Request*/) {
  if (Fault.Code != kWrongInvitation || Frame.size() != 14) return false;
  // The right sum is 52h, so 53h goes out.
  Frame[12] = static_cast<uint8_t>(Frame[12] + 1);
  Frame.push_back(0x11);
  Frame.push_back(0x22);
  return false;
}
