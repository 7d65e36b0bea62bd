/*
 * Simulates a heat computer that is steered by its control lines and by two-byte commands, and
 * wraps it in a UDP converter box with sample readings. The setters fill four stored blocks at any
 * time; a command selects one of them, and a later command sends it. Sent works on a copy, puts
 * tags into it when they are on, and computes the check last, so the stored blocks keep their
 * plain values. The selection outlives a send and is cleared by each change of the control lines.
 */
#include "sim/line/vuq.h"

#include <utility>
#include <vector>

#include "sim/line/nyld_udp_box.h"
#include "sim/models.h"

TSimVUQ51::TSimVUQ51() {
  for (size_t b = 0; b < FBlocks.size(); ++b) FBlocks[b].assign(kSizes[b], 0);
}

// Bytes that would run past the end of the block are dropped without notice. Anything put into
// bytes 2 and 3 is overwritten by the check in the copy that goes out.
void TSimVUQ51::SetBytes(TBlock Block, size_t Offset, const TSimBytes& Bytes) {
  auto g = Hold();
  TSimBytes& b = FBlocks[Block];
  for (size_t i = 0; i < Bytes.size() && Offset + i < b.size(); ++i) b[Offset + i] = Bytes[i];
}

// The highest byte goes first: 7250 in four bytes is stored as 00 00 1C 52.
void TSimVUQ51::SetNumber(TBlock Block, size_t Offset, uint64_t Value, int Bytes) {
  TSimBytes be;
  for (int i = Bytes - 1; i >= 0; --i) be.push_back(static_cast<uint8_t>(Value >> (8 * i)));
  SetBytes(Block, Offset, be);
}

// The last byte of the frame is left out of the sum. Settings that hold only E1 = 3 and E2 = 2 add
// up to 1 + 3 + 2 = 6, so the check is 00 06.
void TSimVUQ51::Check(TBlock Block, TSimBytes& F) {
  uint32_t sum = Block == kHour ? 90 : 1;
  for (size_t i = 4; i + 1 < F.size(); ++i) sum += F[i];
  F[2] = static_cast<uint8_t>(sum >> 8);
  F[3] = static_cast<uint8_t>(sum);
}

TSimBytes TSimVUQ51::BlockFrame(TBlock Block) const {
  auto g = Hold();
  TSimBytes f = FBlocks[Block];
  Check(Block, f);
  return f;
}

TSimBytes TSimVUQ51::Sent(TBlock Block) {
  TSimBytes f = FBlocks[Block];
  // the values (big-endian, 4 bytes but the 6 at 16 of the summators) by offset
  static const std::vector<std::pair<size_t, int>> kSummatorValues = {{4, 4}, {8, 4}, {12, 4}, {16, 6}};
  // Offset 4, the error word, is absent on purpose: it keeps its stored value when tags are on.
  static const std::vector<std::pair<size_t, int>> kCurrentValues = {{16, 4}, {20, 4}, {24, 4}, {28, 4}, {32, 4},
                                                                     {40, 4}, {44, 4}, {56, 4}, {60, 4}};
  if (Tagged() && (Block == kSummators || Block == kCurrent))
    for (const auto& [at, bytes] : Block == kSummators ? kSummatorValues : kCurrentValues) {
      // Block number times 100 plus offset gives each value a tag number of its own: 104 for the
      // first summator, 216 for the first current value.
      const uint64_t tag = Tag(static_cast<int>(Block) * 100 + static_cast<int>(at), 0, 0, 7);
      for (int i = 0; i < bytes; ++i)
        f[at + static_cast<size_t>(i)] = static_cast<uint8_t>(tag >> (8 * (bytes - 1 - i)));
    }
  Check(Block, f);
  return f;
}

TSimBytes TSimVUQ51::Invitation() {
  TSimBytes f = {0x56, 0x55, 0x51, 0x35, 0x31, 0x02, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0, 0x0D};
  // Bytes 5 .. 11 add up to 152h, of which 52h is kept.
  for (size_t i = 5; i <= 11; ++i) f[12] = static_cast<uint8_t>(f[12] + f[i]);
  return f;
}

TSimCut TSimVUQ51::RequestEnd(const TSimBytes& Pending) {
  if (Pending[0] != 0x21) return TSimCut::Noise(1);
  // The second byte is not judged here: an unknown command is still taken as a whole request, and
  // Reply leaves it unanswered.
  return Pending.size() < 2 ? TSimCut::NeedMore() : TSimCut::Request(2);
}

TSimBytes TSimVUQ51::Reply(const TSimBytes& Request) {
  if (!ControlLines() || Request.size() != 2) return {};
  switch (Request[1]) {
    case 0x01: FSelected = Summators; return Invitation();
    case 0x02: FSelected = Hour; return Invitation();
    case 0x03: FSelected = Current; return Invitation();
    case 0xFE:
      // The last hour has a send command of its own, so FEh gets no answer while it is selected,
      // and A5h none while anything else is.
      if (FSelected == None) return Sent(kSpec);
      if (FSelected == Summators) return Sent(kSummators);
      if (FSelected == Current) return Sent(kCurrent);
      return {};
    case 0xA5: return FSelected == Hour ? Sent(kHour) : TSimBytes{};
  }
  return {};
}

TSimBytes TSimVUQ51::ControlLinesChanged(bool On) {
  FSelected = None;
  return On ? Invitation() : TSimBytes{};
}

// The length tells the frames apart, as no block is 14 bytes long. The place is the invitation's
// sum or the low byte of a block's check; -1 means there is none.
int TSimVUQ51::CheckAt(const TSimBytes& Frame) const { return Frame.size() == 14 ? 12 : Frame.size() > 4 ? 3 : -1; }

bool TSimVUQ51::ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& /*Request*/) {
  if (Fault.Code != kWrongInvitation || Frame.size() != 14) return false;
  Frame[12] = static_cast<uint8_t>(Frame[12] + 1);
  Frame.push_back(0x11);
  Frame.push_back(0x22);
  return false;
}

namespace {

// The box with a VUQ51 on its line, showing a heating circuit at work:
// E1 = 3, E2 = 2; flow and return temperatures, flows, heat power, totals.
class TSimVUQ51UdpBox : public TSimNYLDUdpBox {
 public:
  TSimVUQ51UdpBox() : TSimNYLDUdpBox(FMeter) {
    FMeter.SetLong(TSimVUQ51::kSpec, 34, 3);
    FMeter.SetLong(TSimVUQ51::kSpec, 50, 2);
    FMeter.SetLong(TSimVUQ51::kCurrent, 4, 0x01000201);
    FMeter.SetLong(TSimVUQ51::kCurrent, 16, 125000);
    FMeter.SetLong(TSimVUQ51::kCurrent, 20, 121000);
    FMeter.SetLong(TSimVUQ51::kCurrent, 24, 7250);
    FMeter.SetLong(TSimVUQ51::kCurrent, 28, 4825);
    FMeter.SetLong(TSimVUQ51::kCurrent, 32, 500);
    FMeter.SetLong(TSimVUQ51::kCurrent, 40, 620);
    FMeter.SetLong(TSimVUQ51::kCurrent, 44, 410);
    FMeter.SetLong(TSimVUQ51::kCurrent, 56, 151000);
    FMeter.SetLong(TSimVUQ51::kCurrent, 60, 3);
    FMeter.SetLong(TSimVUQ51::kSummators, 4, 15205);
    FMeter.SetLong(TSimVUQ51::kSummators, 8, 123456);
    FMeter.SetLong(TSimVUQ51::kSummators, 12, 876000);
    // This total is too large for 32 bits, hence the six-byte field.
    FMeter.SetNumber(TSimVUQ51::kSummators, 16, 9876543200000ull, 6);
  }

 private:
  TSimVUQ51 FMeter;
};

}  // namespace

extern const TSimModelInfo SimVUQ51Model = {"vuq51", TSimFrontKind::Udp, MakeSimModel<TSimVUQ51UdpBox>,
                                            "converter box over UDP (port 1030) with a VUQ51 heat computer"};
