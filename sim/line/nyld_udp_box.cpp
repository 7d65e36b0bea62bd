/*
 * Works the box as one datagram in, one out, with the instrument's output queued in between. Bytes
 * from the instrument wait in FComing until their due time, Gather moves them to FLine, and a 'P'
 * answer carries them off, so a master must keep sending 'P' frames, empty ones if need be, to
 * collect late bytes. A 'T' frame can queue output too, and a 'B' frame throws both stores away.
 * Seal closes the 'B' and 'P' answers with their check byte.
 */
#include "sim/line/nyld_udp_box.h"

#include <algorithm>

#include "platform/rtl/clock.h"
#include "sim/models.h"

namespace {

uint8_t Sum(const TSimBytes& F, size_t Len) {
  uint8_t s = 0;
  for (size_t i = 0; i < Len; ++i) s = static_cast<uint8_t>(s + F[i]);
  return s;
}

// Reads bytes 1 to 6, so the caller must have checked the length first, as Answer does.
bool HardwareAll(const TSimBytes& R) {
  return std::all_of(R.begin() + 1, R.begin() + 7, [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

size_t TSimNYLDUdpBox::Gathered() const {
  auto g = Hold();
  return FLine.size();
}

int TSimNYLDUdpBox::Resets() const {
  auto g = Hold();
  return FResets;
}

void TSimNYLDUdpBox::Gather() {
  const uint64_t now = MonoMs();
  // FComing is sorted by due time, so the first piece not yet due ends the search.
  while (!FComing.empty() && FComing.front().Due <= now) {
    FLine.insert(FLine.end(), FComing.front().Bytes.begin(), FComing.front().Bytes.end());
    FComing.pop_front();
  }
}

TSimAnswer TSimNYLDUdpBox::Answer(const TSimBytes& R) {
  TSimAnswer a;
  if (R.size() < 12 || Sum(R, R.size()) != 0 || !HardwareAll(R)) return a;
  if (R[0] == 'T') {
    if (R.size() != 12 || R[7] != 0 || R[8] != 0 || R[9] != 1) return a;
    TSimBytes sent = FInstrument.SetControlLines(R[11] == 0x00);
    if (!sent.empty()) {
      const uint64_t now = MonoMs();
      // upper_bound places the piece behind those with the same due time, which keeps equal times
      // in the order they came.
      auto pos =
          std::upper_bound(FComing.begin(), FComing.end(), now, [](uint64_t D, const TPiece& P) { return D < P.Due; });
      FComing.insert(pos, {std::move(sent), now, true});
    }
    a.Frame = {'T', 'O', 'K'};
    return a;
  }
  const size_t n = R[10];
  // Eleven bytes before the data and the check byte after it make 12: a 'B' frame with 6 data
  // bytes is 18 long.
  if (R.size() != n + 12) return a;
  const uint8_t id = R[7];
  if (R[0] == 'B') {
    FLine.clear();
    FComing.clear();
    ++FResets;
    if (n == 6) {
      static const char kParity[4] = {'N', 'O', 'E', 'M'};
      // Starting from the instrument's present mode keeps whatever the frame does not set.
      TSimLineMode m = FInstrument.LineMode();
      m.Baud = static_cast<int32_t>(6250000 / (static_cast<uint32_t>(R[11] | (R[12] << 8)) + 1u));
      m.Parity = kParity[R[14] & 3];
      m.StopBits = R[15] ? 2 : 1;
      FInstrument.SetLineMode(m);
    }
    a.Frame = {'B', id, 0, 0};
  } else if (R[0] == 'P') {
    // As on the line: a piece that may not be overtaken holds the later ones
    // behind it, an overtakable one lets them pass.
    uint64_t at = MonoMs(), inOrder = 0;
    // Find the latest due time among queued pieces that may not be overtaken; new ordered pieces
    // cannot come before it.
    for (const TPiece& p : FComing)
      if (!p.Overtakable) inOrder = std::max(inOrder, p.Due);
    for (auto& c : FInstrument.FeedStream(R.data() + 11, n)) {
      at += static_cast<uint64_t>(std::max(c.DelayMs, 0));
      uint64_t due = at;
      // Delays add up from piece to piece. At time 1000, ordered pieces with delays 10 and 5 are
      // due at 1010 and 1015; if an ordered piece already waits for 1050, they move to 1050 and
      // 1055. An overtakable piece keeps its own time and does not push the later ones.
      if (!c.Overtakable) due = at = inOrder = std::max(at, inOrder);
      auto pos =
          std::upper_bound(FComing.begin(), FComing.end(), due, [](uint64_t D, const TPiece& P) { return D < P.Due; });
      FComing.insert(pos, {c.Bytes, due, c.Overtakable});
    }
    // Gathering after the feed lets a piece without delay go out in this same answer.
    Gather();
    const size_t k = std::min(FLine.size(), MaxLineBytes);
    // The length byte counts 8 fixed bytes and k line bytes; with k at most 247 it reaches 255 and
    // still fits. Bytes beyond k stay in FLine for the next 'P'.
    a.Frame = {'P', id, static_cast<uint8_t>(8 + k), 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(k)};
    a.Frame.insert(a.Frame.end(), FLine.begin(), FLine.begin() + static_cast<std::ptrdiff_t>(k));
    FLine.erase(FLine.begin(), FLine.begin() + static_cast<std::ptrdiff_t>(k));
    // Holds the place of the check byte, since Seal overwrites the last byte.
    a.Frame.push_back(0);
  } else {
    return a;
  }
  Seal(a.Frame, R);
  return a;
}

void TSimNYLDUdpBox::Seal(TSimBytes& F, const TSimBytes&) const {
  if (F.size() < 4 || F[0] == 'T') return;
  // The check byte brings the 8-bit sum to 0: a 'B' answer with ID 1 sums to 43h and gets BDh.
  F.back() = static_cast<uint8_t>(-Sum(F, F.size() - 1));
}

bool TSimNYLDUdpBox::ApplyFault(const TSimFault& Fault, TSimBytes& F, const TSimBytes&) {
  if (F.size() < 4 || F[0] == 'T') return false;
  if (Fault.Code == kWrongCommand) {
    F[0] = static_cast<uint8_t>(F[0] + 1);
    return true;
  }
  if (Fault.Code == kOversizeCount && F[0] == 'P' && F.size() > 11) {
    F[10] = static_cast<uint8_t>(Fault.Param);
    return true;
  }
  return false;
}

std::string TSimNYLDUdpBox::Describe(const TSimBytes& R) {
  if (R.size() < 12) return "";
  switch (R[0]) {
    case 'B': return R[10] == 6 ? "reset with line mode" : "reset";
    case 'P': return "data packet " + std::to_string(R[8] | (R[9] << 8)) + ", " + std::to_string(R[10]) + " bytes";
    case 'T': return R.size() > 11 && R[11] == 0 ? "control output on" : "control output off";
  }
  return "";
}

namespace {

// The box with its own line, an instrument that echoes every byte.
class TSimEchoUdpBox : public TSimNYLDUdpBox {
 public:
  // The base only binds its reference while FEcho is not yet built; the echo is set in the body,
  // when it is.
  TSimEchoUdpBox() : TSimNYLDUdpBox(FEcho) { FEcho.SetEcho(true); }

 private:
  TSimInstrument FEcho;
};

}  // namespace

extern const TSimModelInfo SimNYLDUdpModel = {"nyld-udp", TSimFrontKind::Udp, MakeSimModel<TSimEchoUdpBox>,
                                              "converter box over UDP (port 1030), an echoing line"};
