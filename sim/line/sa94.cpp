/*
 * Answers a byte protocol whose one piece of state between requests is whether the computer is
 * selected. RequestEnd cuts the incoming bytes into requests of one or three bytes by the first
 * byte alone, and Reply then handles deselection and selection before it checks the selected flag,
 * since both must work in either state. Parameter requests go on to Param, which picks raw bytes,
 * the clock or a converted float.
 */
#include "sim/line/sa94.h"

#include <cstring>
#include <string>

#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "sim/models.h"

namespace {

uint8_t BCD(int V) { return static_cast<uint8_t>((V / 10) << 4 | (V % 10)); }

}  // namespace

void TSimSA94::Edit(const std::function<void(TSimSA94Data&)>& Change) {
  auto g = Hold();
  Change(FData);
}

TSimSA94Data TSimSA94::Data() const {
  auto g = Hold();
  return FData;
}

bool TSimSA94::Selected() const {
  auto g = Hold();
  return FSelected;
}

std::array<uint8_t, 4> TSimSA94::Float(float V) {
  uint32_t u;
  std::memcpy(&u, &V, 4);
  const uint32_t exponent = (u >> 23) & 0xFF, sign = u >> 31, fraction = u & 0x7FFFFF;
  // Zero and subnormal values have no implied leading one, so they are all sent as zero. Otherwise
  // 1.5 (exponent 127, fraction 400000h) becomes 81h 40h 00h 00h, and -1.5 has C0h as its second
  // byte.
  if (exponent == 0) return {0, 0, 0, 0};
  return {static_cast<uint8_t>(exponent + 2), static_cast<uint8_t>(sign << 7 | fraction >> 16),
          static_cast<uint8_t>(fraction >> 8), static_cast<uint8_t>(fraction)};
}

TSimBytes TSimSA94::Selection(uint32_t Address) {
  // Seven address bits go in each of the last two bytes: 300 gives C0h 02h 2Ch.
  return {static_cast<uint8_t>(0xC0 | (Address >> 14)), static_cast<uint8_t>((Address >> 7) & 0x7F),
          static_cast<uint8_t>(Address & 0x7F)};
}

TSimCut TSimSA94::RequestEnd(const TSimBytes& Pending) {
  const uint8_t b = Pending[0];
  // FFh has to be tested before the C0h range below, or a deselection would wait for two more
  // bytes.
  if (b == 0xFF || (b >= 0x80 && b <= 0x8F)) return TSimCut::Request(1);
  if (b == 0xB7 || b >= 0xC0) return Pending.size() < 3 ? TSimCut::NeedMore() : TSimCut::Request(3);
  // Dropping a single byte lets the next one be tried as the start of a request.
  return TSimCut::Noise(1);
}

std::string TSimSA94::Describe(const TSimBytes& R) {
  if (R.size() == 1 && R[0] == 0xFF) return "sa94 deselect";
  if (R.size() == 1) return StrFmt("sa94 parameter %d", R[0] & 0x0F);
  if (R[0] == 0xB7) return "sa94 type block";
  return StrFmt("sa94 select %02X %02X %02X", R[0], R[1], R[2]);
}

TSimBytes TSimSA94::Param(uint8_t I) {
  // Raw bytes take precedence over everything, the clock parameters 10 and 11 included.
  auto raw = FData.RawParams.find(I);
  if (raw != FData.RawParams.end()) return TSimBytes(raw->second.begin(), raw->second.end());
  if (I == 10 || I == 11) {
    const TDateParts p = DecodeDateTime(Now() + FData.ClockOffset);
    if (I == 10) return {0, BCD(p.Hour), BCD(p.Min), BCD(p.Sec)};
    return {0, BCD(p.Day), BCD(p.Month), BCD(p.Year % 100)};
  }
  const auto f = Float(static_cast<float>(TagReal(1 + I, 0, FData.Params[I])));
  return TSimBytes(f.begin(), f.end());
}

TSimBytes TSimSA94::Reply(const TSimBytes& R) {
  if (R.size() == 1 && R[0] == 0xFF) {
    FSelected = false;
    return {};
  }
  if (R.size() == 3 && R[0] >= 0xC0) {
    if (R != Selection(FData.Address)) return {};
    FSelected = true;
    return {FData.Status};
  }
  if (!FSelected) return {};
  // RequestEnd lets through only 80h to 8Fh here besides FFh, and the mask keeps the index within
  // the 16 parameters.
  if (R.size() == 1) return Param(R[0] & 0x0F);
  if (R == TSimBytes{0xB7, 0x40, 0x02}) {
    TSimBytes b(128, 0x20);
    b[1] = static_cast<uint8_t>(FData.Letter);
    b[2] = static_cast<uint8_t>(FData.Type);
    b[3] = static_cast<uint8_t>(FData.Version[0]);
    b[4] = static_cast<uint8_t>(FData.Version[1]);
    b[8] = static_cast<uint8_t>(FData.Version[2]);
    b[9] = static_cast<uint8_t>(FData.Version[3]);
    return b;
  }
  return {};
}

namespace {

// An SA-94/2 at address 5 with its clock on the host's.
std::unique_ptr<TSimPeer> MakeSA94Line() {
  TSimSA94Data d;
  for (size_t i = 0; i < d.Params.size(); ++i) d.Params[i] = 1.5f + static_cast<float>(i);
  // The two per-second parameters replace the loop's 1.5 and 2.5; the rest go on from 3.5.
  d.Params[0] = 0.25f;
  d.Params[1] = 0.125f;
  return std::make_unique<TSimSA94>(d);
}

}  // namespace

extern const TSimModelInfo SimSA94Model = {"sa94", TSimFrontKind::Tcp, MakeSA94Line,
                                           "SA-94/2 heat computer at address 5 behind a converter box over TCP"};
