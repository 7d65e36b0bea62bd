/*
 * Plays one WAF2 instrument: cuts its fixed 34-byte request out of the incoming bytes and answers
 * with a 114-byte block built from FData. RequestEnd settles only where a request ends; Reply then
 * compares it whole with RequestFrame, so one wrong byte leaves at most the echo. Edit, Data and
 * AnswerBlock each take the Hold() guard around FData. Request and answer both carry the bytes of
 * Check, which must be computed after the bytes they cover are in place.
 */
#include "sim/line/waf2.h"

#include <cstring>
#include <string>

#include "platform/rtl/datetime.h"
#include "sim/models.h"

namespace {

void PutU32(TSimBytes& B, size_t At, uint32_t V) {
  for (size_t i = 0; i < 4; ++i) B[At + i] = static_cast<uint8_t>(V >> (24 - 8 * i));
}

// The float's bits go out unchanged, high byte first: 1.17f is sent as 3F 95 C2 8F.
void PutSingle(TSimBytes& B, size_t At, float V) {
  uint32_t u;
  std::memcpy(&u, &V, 4);
  PutU32(B, At, u);
}

}  // namespace

void TSimWAF2::Edit(const std::function<void(TSimWAF2Data&)>& Change) {
  auto g = Hold();
  Change(FData);
}

TSimWAF2Data TSimWAF2::Data() const {
  auto g = Hold();
  return FData;
}

// Both sums wrap at 8 bits. For the request's first 30 bytes the XOR is 00 and the sum 114h, kept
// as 14h, so T is 14h and the three bytes are 00 EB 14.
std::array<uint8_t, 3> TSimWAF2::Check(const uint8_t* Buf, size_t Len) {
  uint8_t x = 0, s = 0;
  for (size_t i = 0; i < Len; ++i) {
    x ^= Buf[i];
    s = static_cast<uint8_t>(s + Buf[i]);
  }
  const uint8_t t = static_cast<uint8_t>(s + 2 * x);
  return {x, static_cast<uint8_t>(t ^ 0xFF), t};
}

TSimBytes TSimWAF2::RequestFrame() {
  TSimBytes f(RequestLen, 0);
  f[0] = 0x68;
  f[2] = RequestLen;
  f[3] = 0x68;
  f[5] = 0x02;
  f[29] = 0x20;
  const auto c = Check(f.data(), 30);
  std::copy(c.begin(), c.end(), f.begin() + 30);
  f[33] = 0x16;
  return f;
}

namespace {

// The clock's date and hour as the answer carries them.
std::array<uint8_t, 4> ClockDate() {
  const TDateParts p = DecodeDateTime(Now());
  return {static_cast<uint8_t>(p.Year - 1900), static_cast<uint8_t>(p.Month), static_cast<uint8_t>(p.Day),
          static_cast<uint8_t>(p.Hour)};
}

}  // namespace

TSimBytes TSimWAF2::AnswerBlock() const {
  auto g = Hold();
  TSimBytes a(AnswerLen, 0);
  a[0] = 0x68;
  a[2] = AnswerLen;
  a[3] = 0x68;
  PutSingle(a, 6, FData.Rule);
  PutU32(a, 13, FData.FullLen);
  // The cast keeps only the digit's low four bits, moved to the high nibble: 4 becomes 40h.
  a[18] = static_cast<uint8_t>(FData.DigitA << 4);
  a[20] = static_cast<uint8_t>(FData.DigitB << 4);
  const std::array<uint8_t, 4> date = FData.DateFromClock ? ClockDate() : FData.Date;
  std::copy(date.begin(), date.end(), a.begin() + 25);
  for (size_t i = 0; i < FData.Counters.size(); ++i) PutU32(a, 30 + 4 * i, static_cast<uint32_t>(FData.Counters[i]));
  for (size_t i = 0; i < FData.Singles.size(); ++i) PutSingle(a, 58 + 4 * i, FData.Singles[i]);
  a[106] = FData.Status;
  const auto c = Check(a.data(), 110);
  std::copy(c.begin(), c.end(), a.begin() + 110);
  // Lies outside the checked bytes 0 .. 109, so another Stop value leaves the check bytes right.
  a[113] = FData.Stop;
  return a;
}

TSimCut TSimWAF2::RequestEnd(const TSimBytes& Pending) {
  if (Pending[0] != 0x68) return TSimCut::Noise(1);
  return Pending.size() < RequestLen ? TSimCut::NeedMore() : TSimCut::Request(RequestLen);
}

std::string TSimWAF2::Describe(const TSimBytes& Request) {
  return Request == RequestFrame() ? "waf2 current values" : "";
}

TSimBytes TSimWAF2::Reply(const TSimBytes& Request) {
  TSimBytes out;
  if (FData.Echo) out = Request;
  if (Request != RequestFrame()) return out;
  TSimBytes a = AnswerBlock();
  if (Tagged()) {
    // tagged: the four scaled counters and the twelve singles (the seconds
    // counter is shown divided by 3600, the status byte and the hour as they are)
    for (size_t i = 0; i < 4; ++i) PutU32(a, 30 + 4 * i, static_cast<uint32_t>(Tag(static_cast<int>(i), 0, 0, 7)));
    for (size_t i = 0; i < FData.Singles.size(); ++i)
      PutSingle(a, 58 + 4 * i, static_cast<float>(TagReal(static_cast<int>(10 + i), 0, FData.Singles[i])));
    // The check bytes from AnswerBlock belong to the untagged values, so they must be computed
    // again.
    const auto c = Check(a.data(), 110);
    std::copy(c.begin(), c.end(), a.begin() + 110);
  }
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

namespace {

// A WAF2 with running counters and values, its date the clock's hour.
std::unique_ptr<TSimPeer> MakeWAF2Line() {
  TSimWAF2Data d;
  d.DateFromClock = true;
  // The last counter is in seconds: 7200 is shown as 2 hours.
  d.Counters = {1234567, 234567, 345678, 45678, 7200};
  for (size_t i = 0; i < d.Singles.size(); ++i) d.Singles[i] = 10.5f + static_cast<float>(i);
  d.Status = 1;
  return std::make_unique<TSimWAF2>(d);
}

}  // namespace

extern const TSimModelInfo SimWAF2Model = {"waf2", TSimFrontKind::Tcp, MakeWAF2Line,
                                           "WAF2 instrument behind a converter box over TCP"};
