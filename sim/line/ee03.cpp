/*
 * Simulates several electricity meters on one serial line. RequestEnd cuts a request out of the
 * pending bytes by its command, AddressOf checks the sum and names the meter, and AnswerFor builds
 * the counters, a refusal or the clock answer. Energy is not counted in the background: Run adds
 * what has built up since the session's Since whenever the counters are read, so Counters and
 * Since belong together and have to change together. Meter and SetCounters take Hold() themselves,
 * while the request handlers here do not.
 */
#include "sim/line/ee03.h"

#include <algorithm>
#include <cmath>

#include "platform/rtl/clock.h"
#include "sim/line/unexamined.h"
#include "sim/models.h"

namespace {

uint8_t Sum(const uint8_t* P, size_t N) {
  unsigned s = 0;
  for (size_t i = 0; i < N; ++i) s += P[i];
  return static_cast<uint8_t>(s & 0xFF);
}

uint8_t Bcd(unsigned V) { return static_cast<uint8_t>((V / 10 % 10) << 4 | (V % 10)); }

// A packed BCD byte's value; -1 when a digit is above 9.
int FromBcd(uint8_t B) {
  // Both digits are checked first, since 5Ah would otherwise pass as 60.
  if ((B >> 4) > 9 || (B & 0x0F) > 9) return -1;
  return (B >> 4) * 10 + (B & 0x0F);
}

constexpr uint32_t kCounterWrap = 100000000;  // eight decimal digits
// Address, command, length, eight data bytes and the sum: 1 + 1 + 1 + 8 + 1.
constexpr size_t kClockRequest = 12;

}  // namespace

TSimEE800xMeter TSimEE800xMeter::Make(uint8_t Address, const std::array<uint32_t, 4>& Counters, double LoadKW,
                                      int Tariff) {
  TSimEE800xMeter m;
  m.Address = Address;
  m.Counters = Counters;
  m.LoadKW = LoadKW;
  m.Tariff = Tariff;
  return m;
}

TSimBytes TSimEE800x::Frame(const TSimBytes& Request, const TSimBytes& Data) {
  // Four head bytes, the data and the sum; f[2] keeps the zero it is created with, which is the
  // code for done. The length is a single byte, so Data must stay within 255 bytes.
  TSimBytes f(4 + Data.size() + 1);
  f[0] = f[1] = UnexaminedByte(Request);
  f[3] = static_cast<uint8_t>(Data.size());
  std::copy(Data.begin(), Data.end(), f.begin() + 4);
  f.back() = Sum(f.data(), f.size() - 1);
  return f;
}

TSimBytes TSimEE800x::Refusal(const TSimBytes& Request, uint8_t Code) {
  const uint8_t unread = UnexaminedByte(Request);
  TSimBytes f = {unread, unread, Code};
  f.push_back(Sum(f.data(), f.size()));
  return f;
}

TSimEE800xMeter TSimEE800x::Meter(uint8_t Address) const {
  auto g = Hold();
  const TSimEE800xMeter* m = Find(Address);
  if (m == nullptr) return {};
  // Works on copies of the meter and of Since, so looking at a meter changes nothing and the same
  // span is still counted at the next request.
  TSimEE800xMeter now = *m;
  TDateTime since = Session(*m).Since;
  Run(now, since);
  return now;
}

void TSimEE800x::SetCounters(uint8_t Address, const std::array<uint32_t, 4>& Counters) {
  auto g = Hold();
  TSimEE800xMeter* m = Find(Address);
  if (m == nullptr) return;
  m->Counters = Counters;
  // Without this the next Run would add energy from before the setting to the new counters.
  Session(*m).Since = Now();
}

void TSimEE800x::Run(TSimEE800xMeter& M, TDateTime& Since) {
  const TDateTime now = Now();
  // Time without load is dropped here, so a load that starts later does not count it; a clock that
  // went back starts afresh.
  if (M.LoadKW <= 0.0 || now <= Since) {
    Since = now;
    return;
  }
  // Whole hundredths of a kWh since Since; the rest counts on.
  const double perDay = M.LoadKW * 100.0 * 24.0;
  // Times are in days. 2.4 kW makes 5760 hundredths a day, one every 15 s: after 40 s two are
  // counted, Since moves on 30 s and 10 s stay for later. The 1e-6 keeps a product just under a
  // whole number from losing a unit.
  const double hundredths = std::floor((now - Since) * perDay + 1e-6);
  if (hundredths < 1.0) return;
  uint32_t& c = M.Counters[static_cast<size_t>(M.Tariff & 3)];
  // Added in 64 bits before wrapping: 99999999 + 2 gives 1.
  c = static_cast<uint32_t>((c + static_cast<uint64_t>(hundredths)) % kCounterWrap);
  Since += hundredths / perDay;
}

TSimCut TSimEE800x::RequestEnd(const TSimBytes& Pending) {
  if (Pending.size() < 2) return TSimCut::NeedMore();
  // An unknown command is cut as three bytes, which lets AnswerFor refuse it.
  const size_t len = Pending[1] == cmdClock ? kClockRequest : 3;
  return Pending.size() < len ? TSimCut::NeedMore() : TSimCut::Request(len);
}

std::optional<uint8_t> TSimEE800x::AddressOf(const TSimBytes& R) {
  if (R.size() == kClockRequest) {
    if (Sum(R.data(), R.size() - 1) != R.back()) return std::nullopt;
  } else if (R.size() != 3 || static_cast<uint8_t>(R[0] + R[1]) != R[2]) {
    return std::nullopt;
  }
  return R[0];
}

TSimBytes TSimEE800x::AnswerFor(TSimEE800xMeter& M, const TSimBytes& Request) {
  const uint8_t cmd = Request[1];
  if (cmd == cmdClock) return TakeClock(M, Request);
  if (cmd != cmdTariffs) return Refusal(Request, CodeUnknown);
  Run(M, Session(M).Since);
  TSimBytes data;
  // tagged: each counter names its tariff and meter in 7 of its 8 digits
  for (size_t t = 0; t < M.Counters.size(); ++t) {
    auto c = static_cast<uint32_t>(Tag(1 + static_cast<int>(t), M.Address, M.Counters[t], 7));
    // The lowest two digits go first: 123456 is sent as 56h 34h 12h 00h.
    for (int i = 0; i < 4; ++i, c /= 100) data.push_back(Bcd(c % 100));
  }
  return Frame(Request, data);
}

TSimBytes TSimEE800x::TakeClock(TSimEE800xMeter& M, const TSimBytes& R) {
  // Taken or not, the answer is four bytes no one reads.
  const TSimBytes answer(4, UnexaminedByte(R));
  if (R.size() != kClockRequest || R[2] != 8) return answer;
  const TSimBytes data(R.begin() + 3, R.begin() + 10);
  int v[7];
  bool digits = true;
  for (size_t i = 0; i < 7; ++i) {
    v[i] = FromBcd(data[i]);
    // One bad digit clears the flag, and the short circuit below then keeps -1 away from the date
    // and time encoders.
    digits = digits && v[i] >= 0;
  }
  TDateTime date = 0.0, time = 0.0;
  // second, minute, hour, weekday, day, month, year
  const bool valid = digits && v[3] >= 1 && v[3] <= 7 && TryEncodeDate(2000 + v[6], v[5], v[4], date) &&
                     TryEncodeTime(v[2], v[1], v[0], 0, time);
  SetMeterClock(M, data, valid ? std::optional(date + time) : std::nullopt);
  if (!valid) return answer;
  std::array<uint8_t, 7> set{};
  std::copy(data.begin(), data.end(), set.begin());
  M.ClockSet = set;
  return answer;
}

TSimBytes TSimEE800x::ErrorAnswer(const TSimBytes& Request, int Code) {
  if (Addressed(Request) == nullptr) return {};
  return Refusal(Request, static_cast<uint8_t>(Code));
}

void TSimEE800x::Seal(TSimBytes& F, const TSimBytes& /*Request*/) const {
  if (F.size() < 2) return;
  // Overwrites the last byte rather than adding one, so F must already have its place for the sum.
  F.back() = Sum(F.data(), F.size() - 1);
}

namespace {

// A line of EE800x meters: meter 17 under a load of 2.4 kW in tariff 1 and
// meter 18 under 0.6 kW in tariff 2.
std::unique_ptr<TSimPeer> MakeEE800xLine() {
  auto line = std::make_unique<TSimEE800x>();
  line->AddMeter(TSimEE800xMeter::Make(17, {123456, 65432, 100, 0}, 2.4, 0));
  line->AddMeter(TSimEE800xMeter::Make(18, {5000, 1200, 0, 0}, 0.6, 1));
  return line;
}

}  // namespace

// A const at namespace scope is local to its file unless declared extern.
extern const TSimModelInfo SimEE800xModel = {"ee800x", TSimFrontKind::Tcp, MakeEE800xLine,
                                             "converter box over TCP with EE800x meters 17 and 18 (under load)"};
