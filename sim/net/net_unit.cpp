/*
 * Checks a datagram, asks the virtual Reply for the answer data and wraps it into a sealed frame.
 * Derived units replace the data and inherit the checks. Duplicates and held answers leave through
 * Send, beside the frame that is returned to the peer base.
 */
#include "sim/net/net_unit.h"

#include <algorithm>

namespace {

uint8_t SumOf(const TSimBytes& B, size_t Count) {
  uint8_t s = 0;
  for (size_t i = 0; i < Count && i < B.size(); ++i) s = static_cast<uint8_t>(s + B[i]);
  return s;
}

}  // namespace

TSimBytes TSimNetUnit::AnswerFrame(uint8_t Cmd, uint8_t ID, const TSimBytes& Data) {
  TSimBytes f = SimFrame({Cmd, ID, static_cast<uint8_t>(Data.size())}, Data);
  // Adding the negated sum brings the total to 0 modulo 256: 53h, 01h and 00h sum to 54h, so the
  // check byte is ACh.
  f.push_back(static_cast<uint8_t>(-SumOf(f, f.size())));
  return f;
}

void TSimNetUnit::Seal(TSimBytes& F, const TSimBytes&) const {
  if (F.empty()) return;
  F.back() = static_cast<uint8_t>(-SumOf(F, F.size() - 1));
}

std::optional<TSimBytes> TSimNetUnit::Reply(uint8_t, uint16_t, const TSimBytes&) {
  TSimBytes d(FAnswerLen, 0);
  // Data longer than FAnswerLen is cut, shorter data keeps the zeros behind it.
  std::copy_n(FAnswerData.begin(), std::min<size_t>(FAnswerData.size(), FAnswerLen), d.begin());
  return d;
}

TSimAnswer TSimNetUnit::Answer(const TSimBytes& R) {
  TSimAnswer a;
  // The size is tested first so that R[10] can be read. With 2 data bytes the frame must be
  // exactly 14 long.
  if (R.size() < 12 || R.size() != 12u + R[10] || SumOf(R, R.size()) != 0) return a;
  const bool mine = std::equal(FMac.begin(), FMac.end(), R.begin() + 1);
  const bool all = std::all_of(R.begin() + 1, R.begin() + 7, [](uint8_t b) { return b == 0xFF; });
  if (!mine && !all) return a;
  const uint16_t adr = static_cast<uint16_t>(R[8] | R[9] << 8);
  const TSimBytes data(R.begin() + 11, R.end() - 1);
  std::optional<TSimBytes> reply = Reply(R[0], adr, data);
  if (!reply) return a;
  a.Frame = AnswerFrame(R[0], R[7], *reply);
  // This copy goes out at once, ahead of the returned frame and without the frame faults the base
  // applies later.
  if (FDuplicates) Send(a.Frame);
  if (FHoldCount > 0) {
    FHeld.push_back(a.Frame);
    // An empty frame reads as silence to the base.
    a.Frame.clear();
    if (static_cast<int>(FHeld.size()) >= FHoldCount) {
      // With a count of 3, answers A, B, C leave as C, B, A, and holding then ends.
      for (auto it = FHeld.rbegin(); it != FHeld.rend(); ++it) Send(*it);
      FHeld.clear();
      FHoldCount = 0;
    }
  }
  return a;
}

bool TSimNetUnit::ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes&) {
  if (Frame.size() < 4) return false;
  if (Fault.Code == kStrangeHeader) {
    Frame[2] = 68;
    return true;
  }
  if (Fault.Code == kWrongLength) {
    // The extra byte goes before the check byte, and returning true has the frame sealed again, so
    // only its length is unexpected.
    Frame.insert(Frame.end() - 1, 0x00);
    ++Frame[2];
    return true;
  }
  return false;
}
