/*
 * Plays WOP-G4 meters on one line, which may echo requests. RequestEnd cuts frames by their first
 * byte; Reply then either answers discovery itself or leaves the request to TSimMeterLine, and
 * puts the echo in front. Frames are built so that all their bytes sum to 0 modulo 256, which
 * Sound tests on the way in. With the echo on, a reply is two frames in a row, so AddressAt and
 * ApplyFault must first find where the answer starts.
 */
#include "sim/line/wop4.h"

#include <algorithm>

#include "platform/rtl/format.h"
#include "sim/line/nyld_udp_box.h"
#include "sim/models.h"

namespace {

uint8_t Sum(const TSimBytes& B, size_t Len) {
  uint8_t s = 0;
  for (size_t i = 0; i < Len; ++i) s = static_cast<uint8_t>(s + B[i]);
  return s;
}

uint32_t AddressIn(const TSimBytes& B) {
  return static_cast<uint32_t>(B[2]) | static_cast<uint32_t>(B[3]) << 8 | static_cast<uint32_t>(B[4]) << 16 |
         static_cast<uint32_t>(B[5]) << 24;
}

void PutAddress(TSimBytes& B, size_t At, uint32_t A) {
  for (size_t i = 0; i < 4; ++i) B[At + i] = static_cast<uint8_t>(A >> (8 * i));
}

bool Sound(const TSimBytes& R) { return R.size() >= 7 && R[0] == R.size() && Sum(R, R.size()) == 0; }

}  // namespace

// The check byte is the negated sum of the six before it: 'S' to address 7 is 07 53 07 00 00 00,
// sum 61h, so 9Fh closes it.
TSimBytes TSimWopLine::RequestFrame(uint32_t Address, uint8_t Cmd) {
  TSimBytes f(7, 0);
  f[0] = 7;
  f[1] = Cmd;
  PutAddress(f, 2, Address);
  f[6] = static_cast<uint8_t>(-Sum(f, 6));
  return f;
}

// The length byte counts the whole frame, so Data can hold at most 248 bytes.
TSimBytes TSimWopLine::AnswerFrame(uint32_t Address, const TSimBytes& Data) const {
  TSimBytes f(7 + Data.size(), 0);
  f[0] = static_cast<uint8_t>(f.size());
  f[1] = 0xFF;
  PutAddress(f, 2, Address);
  std::copy(Data.begin(), Data.end(), f.begin() + 6);
  Seal(f, {});
  return f;
}

// A sound echo sums to 0, so sealing echo and answer together gives the same check byte as sealing
// the answer alone.
void TSimWopLine::Seal(TSimBytes& F, const TSimBytes& /*Request*/) const {
  if (F.empty()) return;
  F.back() = 0;
  F.back() = static_cast<uint8_t>(-Sum(F, F.size() - 1));
}

int TSimWopLine::AddressAt(const TSimBytes& F) const {
  // the answer after an echo of the request
  return FLineEcho && F.size() > 7 && F[1] != 0xFF ? static_cast<int>(F[0]) + 2 : 2;
}

bool TSimWopLine::ApplyFault(const TSimFault& Fault, TSimBytes& F, const TSimBytes& Request) {
  const size_t at = FLineEcho ? Request.size() : 0;  // the answer's first byte
  if (F.size() < at + 7) return false;
  TSimBytes answer(F.begin() + static_cast<long>(at), F.end());
  if (Fault.Code == BadLength) answer[0] = static_cast<uint8_t>(answer[0] + 1);
  if (Fault.Code == BadCommand) answer[1] = 0xFE;
  Seal(answer, Request);
  F.resize(at);
  F.insert(F.end(), answer.begin(), answer.end());
  // The answer was already sealed above, apart from the echo, so no further sealing is asked for.
  return false;
}

TSimCut TSimWopLine::RequestEnd(const TSimBytes& P) {
  if (P.empty()) return TSimCut::NeedMore();
  // No frame is shorter than 7 bytes, so this cannot be a length; one byte is dropped and the next
  // is tried.
  if (P[0] < 7) return TSimCut::Noise(1);
  return P.size() < P[0] ? TSimCut::NeedMore() : TSimCut::Request(P[0]);
}

std::string TSimWopLine::Describe(const TSimBytes& R) {
  if (R.size() < 7) return "";
  return StrFmt("wop %u command %c", static_cast<unsigned>(AddressIn(R)), R[1]);
}

std::optional<uint32_t> TSimWopLine::AddressOf(const TSimBytes& R) {
  if (!Sound(R)) return std::nullopt;
  return AddressIn(R);
}

// Discovery by the line's only meter; the echo goes before every answer.
TSimBytes TSimWopLine::Reply(const TSimBytes& R) {
  TSimBytes answer;
  if (Sound(R) && R[1] == 'N' && AddressIn(R) == 0) {
    int count = 0;
    uint32_t address = 0;
    ForEachMeter([&](TSimWopMeter& m) {
      ++count;
      address = m.Address;
    });
    // With no meter or several, answer stays empty and only the echo, if on, goes out.
    if (count == 1) {
      TSimBytes d(5, 0);
      PutAddress(d, 1, address);
      answer = AnswerFrame(0, d);
    }
  } else {
    answer = TSimMeterLine::Reply(R);
  }
  if (!FLineEcho) return answer;
  TSimBytes out = R;
  out.insert(out.end(), answer.begin(), answer.end());
  return out;
}

TSimBytes TSimWopLine::AnswerFor(TSimWopMeter& M, const TSimBytes& R) {
  if (R[1] != 'S' || R.size() != 7) return {};
  TSimBytes d(10, 0);
  // tagged: the counter reading (the second value is too small for a tag)
  uint64_t v = Tag(1, M.Address, M.Reading, 7);
  // Takes two decimal digits at a time, lowest first: 12345678 becomes 78 56 34 12 00. Digits
  // beyond the tenth are dropped.
  for (size_t i = 0; i < 5; ++i, v /= 100) {
    const unsigned two = static_cast<unsigned>(v % 100);
    d[i] = static_cast<uint8_t>((two / 10) << 4 | two % 10);
  }
  d[5] = static_cast<uint8_t>(M.Second);
  d[6] = M.Half ? 0x80 : 0x00;
  return AnswerFrame(M.Address, d);
}

namespace {

// Two WOP-G4 meters at addresses 7 and 8 on the line of a converter box
// over UDP; the line echoes every request.
class TSimWopUdpBox : public TSimNYLDUdpBox {
 public:
  // The -3 goes out as FDh, so the two meters cover both signs and both states of the half bit.
  TSimWopUdpBox() : TSimNYLDUdpBox(FLine) {
    FLine.AddMeter({.Address = 7, .Reading = 12345678, .Second = 21, .Half = true});
    FLine.AddMeter({.Address = 8, .Reading = 98765432, .Second = -3, .Half = false});
    FLine.SetLineEcho(true);
  }

 private:
  TSimWopLine FLine;
};

}  // namespace

extern const TSimModelInfo SimWopModel = {
    "wop_meter", TSimFrontKind::Udp, MakeSimModel<TSimWopUdpBox>,
    "WOP-G4 meters on one line (addresses 7 and 8) that echoes requests, behind a converter box over UDP"};
