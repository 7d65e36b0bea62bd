// WAF2 — instrument answering one fixed request with five counters, twelve values, a status byte
// and the hour.
// Line: serial 9600 baud 8N2, behind a converter unit on the bus ([HUX]) or on the device's own
//   line ([DIRECT], PORT); first period 1 s, 30 s after a failure.
// Channels: Addr = value index 0 .. 20 (a larger Addr delivers 0); dtFloat and dtDouble. Every
//   channel reads 0 until the first good poll.
//   0, 1    counters 1 and 2 × factor(digit 0 / 1) × 0.001
//   2, 3    counters 3 and 4 × factor(digit 0 / 1) × 0.01
//   4       counter 5 / 3600
//   5, 6    value 0 - value 1, value 2 + value 3
//   7 .. 16 singles; 17, 18 singles / 100
//   19      the status byte; 20 the answer's date and hour
// Parameters: PERIOD (10: minutes between polls); and the line keys of every serial instrument.
//
// Every poll sends the same 34-byte request and collects 148 bytes: the
// line gives the request back first (34 bytes, not looked at), then the
// 114-byte answer. The answer carries five big-endian counters (four scaled
// by factors chosen by digit codes of the answer, one in seconds), twelve
// big-endian singles, a status byte and the hour the answer was made.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "core/wire/byte_codec.h"
#include "core/channels/channel_value.h"
#include "core/wire/checksums.h"
#include "core/device/tc_error.h"
#include "drivers/driver_table.h"
#include "framework/line/line_toolkit.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/rounding.h"

namespace {

constexpr size_t kRequestLen = 34, kAnswerLen = 114, kReceiveLen = kRequestLen + kAnswerLen;
constexpr size_t kValueCount = 21;
constexpr int32_t kAttempts = 4, kRounds = 100, kRoundMs = 10;
constexpr uint32_t kFullLen = 80;

// The three check bytes of Len bytes: X (the XOR of the bytes), NOT T and T,
// where T is the sum of the bytes plus twice X.
std::array<uint8_t, 3> WAFCheck(const uint8_t* Buf, uint16_t Len) {
  const uint8_t x = Xor8(Buf, Len);
  const uint8_t t = static_cast<uint8_t>(Sum8(Buf, Len) + x + x);
  return {x, static_cast<uint8_t>(~t), t};
}

// The factor of a digit code: 1 for 0 .. 3, 10 for 4 .. 7, 100 above.
double WAFFactor(uint8_t Digit) {
  if (Digit <= 3) return 1.0;
  return Digit <= 7 ? 10.0 : 100.0;
}

// The hour of the answer: year - 1900, month, day, hour; 0 when invalid.
TDateTime WAFDate(const uint8_t* P) {
  TDateTime date, time;
  if (!TryEncodeDate(P[0] + 1900, P[1], P[2], date) || !TryEncodeTime(P[3], 0, 0, 0, time)) return 0.0;
  return date + time;
}

std::array<uint8_t, kRequestLen> WAFRequest() {
  std::array<uint8_t, kRequestLen> r{};
  r[0] = 0x68;
  r[1] = 0x00;
  r[2] = static_cast<uint8_t>(kRequestLen);
  r[3] = 0x68;
  r[4] = 0x00;
  r[5] = 0x02;
  r[29] = 0x20;
  const std::array<uint8_t, 3> c = WAFCheck(r.data(), 30);
  r[30] = c[0];
  r[31] = c[1];
  r[32] = c[2];
  r[33] = 0x16;
  return r;
}

class TWAF02Device : public TNYLDevice {
 public:
  TWAF02Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {}

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    GetParamPeriod(PeriodMinutes, 10);
  }

  void DoIO() override;

  // An address beyond its values is never ready; a channel of a type
  // without a value carries the device's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    return (GetDataSize(DType) == 0 || Addr < kValueCount) && TNYLDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override { return RealValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (RealValueSize(DType) == 0) return;
    PutChannelValue(Buf, DType, Addr < kValueCount ? Values[Addr] : 0.0);
  }

 private:
  // One request and its answer A (114 bytes) checked.
  void Exchange(const std::array<uint8_t, kRequestLen>& Request, uint8_t* A);
  void Decode(const uint8_t* A);
  // R: the single at A[6] times 100, rounded; false when that is no whole
  // number (the single is no finite number or too large).
  static bool DigitRule(const uint8_t* A, int64_t& Rule);

  double PeriodMinutes = 10;
  bool ModeSet = false;
  std::array<double, kValueCount> Values{};
};

void TWAF02Device::Exchange(const std::array<uint8_t, kRequestLen>& Request, uint8_t* A) {
  if (!Purge() || !SENDBLOCK(Request.data(), kRequestLen))
    throw ETCError("Can't send request of current parameters", ETCError::PathFailed);
  // The line gives the request back before the answer.
  std::array<uint8_t, kReceiveLen> buf{};
  const size_t got = CollectRounds(*this, buf.data(), kReceiveLen, kRounds, kRoundMs);
  if (got < kReceiveLen)
    throw ETCError("Can't read answer, received only " + std::to_string(got) + " byte[s]", ETCError::AnswerFailed);
  std::copy(buf.begin() + kRequestLen, buf.end(), A);
  if (A[0] != 0x68 || A[3] != 0x68 || A[113] != 0x16) throw ETCError("Bad signature in answer", ETCError::AnswerFailed);
  TByteReader r(A, kAnswerLen);
  r.Seek(13);
  const uint32_t fullLen = r.U32BE();
  if (fullLen != kFullLen) throw ETCError("Bad answer size FullLen=" + std::to_string(fullLen), ETCError::AnswerFailed);
  const std::array<uint8_t, 3> c = WAFCheck(A, 110);
  if (A[110] != c[0] || A[111] != c[1] || A[112] != c[2]) throw ETCError("Bad checksum", ETCError::AnswerFailed);
  int64_t rule;
  if (!DigitRule(A, rule)) throw ETCError("Bad value in answer", ETCError::AnswerFailed);
}

bool TWAF02Device::DigitRule(const uint8_t* A, int64_t& Rule) {
  TByteReader r(A, kAnswerLen);
  r.Seek(6);
  return TryRound(static_cast<double>(r.F32BE()) * 100.0, Rule);
}

void TWAF02Device::Decode(const uint8_t* A) {
  TByteReader r(A, kAnswerLen);
  // R picks the digit rule: above 116 each counter pair has its own digit.
  int64_t rule = 0;
  DigitRule(A, rule);
  const uint8_t a = A[18] >> 4, b = A[20] >> 4;
  const uint8_t d0 = rule > 116 ? a : std::max(a, b), d1 = rule > 116 ? b : std::max(a, b);
  r.Seek(30);
  std::array<int32_t, 5> n{};
  for (int32_t& v : n) v = r.S32BE();
  Values[0] = n[0] * WAFFactor(d0) * 0.001;
  Values[1] = n[1] * WAFFactor(d1) * 0.001;
  Values[2] = n[2] * WAFFactor(d0) * 0.01;
  Values[3] = n[3] * WAFFactor(d1) * 0.01;
  Values[4] = n[4] / 3600.0;
  Values[5] = Values[0] - Values[1];
  Values[6] = Values[2] + Values[3];
  r.Seek(58);
  for (size_t i = 7; i <= 18; ++i) Values[i] = static_cast<double>(r.F32BE());
  Values[17] /= 100;
  Values[18] /= 100;
  Values[19] = A[106];
  Values[20] = WAFDate(A + 25);
}

void TWAF02Device::DoIO() {
  TNYLDevice::DoIO();
  try {
    if (!ModeSet) {
      if (!SetMode(5, 8, 2)) throw ETCError("Can't set NYL mode", ETCError::PathFailed);
      ModeSet = true;
    }
    const std::array<uint8_t, kRequestLen> request = WAFRequest();
    std::array<uint8_t, kAnswerLen> a{};
    RepeatAttempts(*this, kAttempts, [&] { Exchange(request, a.data()); }, {.Again = [&](const ETCError& e) {
      DebugLog(e.GetText());
      return true;
    }});
    Decode(a.data());
    DebugLog("Data read successfuly");
    SetPeriod(PeriodMinutes / 1440.0);
    SetState(stOk);
  } catch (const ETCError& e) {
    HandleTCError(*this, e);
    SetPeriod(30.0 / 86400.0);
  }
}

}  // namespace

extern const TDriverDescriptor WAF2Driver = {"WAF2", "TWAF02Device", "WAF2", 1, CreateDevice<TWAF02Device>};
