/*
 * Simulates electricity meters whose answers repeat the address and command of the request.
 * FMeters holds a TState for each address: the meter and the time Since up to which its load is
 * counted. Reply tries the scripted answers first, then lets Addressed check the sum and find the
 * state, and goes on to the clock, a refusal or the counters. Run brings the counters up to date
 * only when they are asked for, so whatever replaces them must also reset Since.
 */
#include "sim/line/ee800x.h"

#include <cmath>

#include "platform/rtl/clock.h"

namespace {

// Addition modulo 256: 200 and 100 give 44.
uint8_t Sum(const uint8_t* P, size_t N) {
  unsigned s = 0;
  for (size_t i = 0; i < N; ++i) s += P[i];
  return static_cast<uint8_t>(s & 0xFF);
}

// Only the two lowest digits are kept: 56 becomes 56h, and so does 156.
uint8_t Bcd(unsigned V) { return static_cast<uint8_t>((V / 10 % 10) << 4 | (V % 10)); }

// A packed BCD byte's value; -1 when a digit is above 9.
int FromBcd(uint8_t B) {
  if ((B >> 4) > 9 || (B & 0x0F) > 9) return -1;
  return (B >> 4) * 10 + (B & 0x0F);
}

constexpr uint32_t kCounterWrap = 100000000;  // eight decimal digits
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

TSimBytes TSimEE800x::Frame(uint8_t Address, uint8_t Cmd, const TSimBytes& Data) {
  TSimBytes f = {Address, Cmd, 0, static_cast<uint8_t>(Data.size())};
  f.insert(f.end(), Data.begin(), Data.end());
  f.push_back(Sum(f.data(), f.size()));
  return f;
}

TSimBytes TSimEE800x::Refusal(uint8_t Address, uint8_t Cmd, uint8_t Code) {
  TSimBytes f = {Address, Cmd, Code};
  f.push_back(Sum(f.data(), f.size()));
  return f;
}

void TSimEE800x::AddMeter(const TSimEE800xMeter& Meter) {
  auto g = Hold();
  // Adding a meter at an address already taken replaces the old one, and its load counts from now.
  FMeters[Meter.Address] = TState{Meter, Now()};
}

TSimEE800xMeter TSimEE800x::Meter(uint8_t Address) const {
  auto g = Hold();
  auto it = FMeters.find(Address);
  if (it == FMeters.end()) return {};
  // A copy, so that this const method leaves the stored counters and Since alone.
  TState s = it->second;
  Run(s);
  return s.Meter;
}

void TSimEE800x::SetCounters(uint8_t Address, const std::array<uint32_t, 4>& Counters) {
  auto g = Hold();
  auto it = FMeters.find(Address);
  if (it == FMeters.end()) return;
  it->second.Meter.Counters = Counters;
  it->second.Since = Now();
}

void TSimEE800x::Run(TState& S) {
  const TDateTime now = Now();
  TSimEE800xMeter& m = S.Meter;
  // Since still moves to now, so idle time is not charged to a load set later.
  if (m.LoadKW <= 0.0 || now <= S.Since) {
    S.Since = now;
    return;
  }
  // Whole hundredths of a kWh since Since; the rest counts on.
  const double perDay = m.LoadKW * 100.0 * 24.0;
  // 0.6 kW makes 1440 hundredths a day, one a minute: after 90 s one is counted, Since moves on 60
  // s and the other 30 s wait for the next call.
  const double hundredths = std::floor((now - S.Since) * perDay + 1e-6);
  // Since stays put here; moving it would lose the fraction, and frequent reads would never add up
  // to a unit.
  if (hundredths < 1.0) return;
  // The mask keeps the index within the four counters.
  uint32_t& c = m.Counters[static_cast<size_t>(m.Tariff & 3)];
  c = static_cast<uint32_t>((c + static_cast<uint64_t>(hundredths)) % kCounterWrap);
  S.Since += hundredths / perDay;
}

TSimCut TSimEE800x::RequestEnd(const TSimBytes& Pending) {
  if (Pending.size() < 2) return TSimCut::NeedMore();
  const size_t len = Pending[1] == cmdClock ? kClockRequest : 3;
  return Pending.size() < len ? TSimCut::NeedMore() : TSimCut::Request(len);
}

// Null stands for a bad length, a bad sum and an unknown address alike, and the callers answer all
// three with silence.
TSimEE800x::TState* TSimEE800x::Addressed(const TSimBytes& R) {
  if (R.size() < 3) return nullptr;
  if (R.size() == kClockRequest) {
    if (Sum(R.data(), R.size() - 1) != R.back()) return nullptr;
  } else if (R.size() != 3 || static_cast<uint8_t>(R[0] + R[1]) != R[2]) {
    return nullptr;
  }
  auto it = FMeters.find(R[0]);
  return it == FMeters.end() ? nullptr : &it->second;
}

TSimBytes TSimEE800x::Reply(const TSimBytes& Request) {
  // An empty scripted answer does not silence the meter: the request goes on to the code below.
  if (TSimBytes s = TSimInstrument::Reply(Request); !s.empty()) return s;
  TState* s = Addressed(Request);
  if (s == nullptr) return {};
  const uint8_t address = s->Meter.Address, cmd = Request[1];
  if (cmd == cmdClock) return SetClock(*s, Request);
  if (cmd != cmdTariffs) return Refusal(address, cmd, CodeUnknown);
  Run(*s);
  TSimBytes data;
  // c is a copy, so dividing it down leaves the stored counter whole; 65432 is sent as 32h 54h 06h
  // 00h.
  for (uint32_t c : s->Meter.Counters)
    for (int i = 0; i < 4; ++i, c /= 100) data.push_back(Bcd(c % 100));
  return Frame(address, cmd, data);
}

TSimBytes TSimEE800x::SetClock(TState& S, const TSimBytes& R) {
  const uint8_t address = S.Meter.Address;
  if (R.size() != kClockRequest || R[2] != 8) return Refusal(address, cmdClock, CodeBadData);
  int v[7];
  for (int i = 0; i < 7; ++i) {
    v[i] = FromBcd(R[3 + static_cast<size_t>(i)]);
    if (v[i] < 0) return Refusal(address, cmdClock, CodeBadData);
  }
  TDateTime date = 0.0, time = 0.0;
  // second, minute, hour, weekday, day, month, year
  if (v[3] < 1 || v[3] > 7 || !TryEncodeDate(2000 + v[6], v[5], v[4], date) ||
      !TryEncodeTime(v[2], v[1], v[0], 0, time))
    return Refusal(address, cmdClock, CodeBadData);
  // Reached only when every check has passed, so a refused setting leaves ClockSet and ClockOffset
  // as they were.
  std::array<uint8_t, 7> set{};
  for (size_t i = 0; i < set.size(); ++i) set[i] = R[3 + i];
  S.Meter.ClockSet = set;
  // Kept as a difference in days: a clock set six hours ahead gives 0.25.
  S.Meter.ClockOffset = date + time - Now();
  // Code 0 turns the refusal's four-byte form into the acknowledgement: meter 17 answers 11h 04h
  // 00h 15h.
  return Refusal(address, cmdClock, 0);
}

TSimBytes TSimEE800x::ErrorAnswer(const TSimBytes& Request, int Code) {
  TState* s = Addressed(Request);
  if (s == nullptr) return {};
  return Refusal(s->Meter.Address, Request[1], static_cast<uint8_t>(Code));
}

void TSimEE800x::Seal(TSimBytes& F, const TSimBytes& /*Request*/) const {
  if (F.size() < 2) return;
  F.back() = Sum(F.data(), F.size() - 1);
}
