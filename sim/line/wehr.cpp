/*
 * Plays Wehrle pulse-counter units that share a line. RequestEnd cuts a frame by its length byte,
 * AddressOf accepts it only when its framing and sum hold, and AnswerFor builds the unit's answer,
 * relying on those checks for its indexing. Requests may start with any number of zeros, so each
 * of these finds 0xAA through StartOf first. Reading the counters and setting the clock both
 * change the unit, so the order of requests shows in later answers.
 */
#include "sim/line/wehr.h"

#include <algorithm>
#include <cmath>

#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "sim/models.h"

namespace {

constexpr size_t kZeros = 23;

// Starting at 1 gives the "plus 1"; the sum wraps at 8 bits. Command 5 to address 123456 is AA 05
// 40 E2 01 00, which adds up to 1D2h, so the sum byte is D3h.
uint8_t SumPlusOne(const uint8_t* B, size_t Len) {
  uint8_t s = 1;
  for (size_t i = 0; i < Len; ++i) s = static_cast<uint8_t>(s + B[i]);
  return s;
}

// Where 0xAA stands in a request (after its leading zeros).
size_t StartOf(const TSimBytes& R) {
  size_t p = 0;
  while (p < R.size() && R[p] == 0) ++p;
  // Equals R.size() when there is nothing but zeros, so callers check the size before they index.
  return p;
}

}  // namespace

// Counts is the base at Since and the hourly pulses come on top, whole pulses only: 100 an hour
// give 150 after 90 minutes. With Since unset the count stands still, and a host time before Since
// adds nothing. The sum is made in 64 bits and wraps to 32.
uint32_t TSimWehrleMeter::CountNow(size_t C) const {
  if (Since <= 0) return Counts[C];
  const double hours = static_cast<double>(DateTimeToMs(Now()) - DateTimeToMs(Since)) / 3600000.0;
  const double added = hours > 0 ? std::floor(PulsesPerHour[C] * hours) : 0.0;
  return static_cast<uint32_t>(static_cast<uint64_t>(Counts[C]) + static_cast<uint64_t>(added));
}

TSimBytes TSimWehrleLine::RequestFrame(uint32_t Address, uint8_t Cmd, const TSimBytes& Data) {
  TSimBytes f(kZeros + 8 + Data.size(), 0);
  uint8_t* p = f.data() + kZeros;
  p[0] = 0xAA;
  p[1] = Cmd;
  for (size_t i = 0; i < 3; ++i) p[2 + i] = static_cast<uint8_t>(Address >> (8 * i));
  p[5] = static_cast<uint8_t>(Data.size());
  std::copy(Data.begin(), Data.end(), p + 6);
  p[6 + Data.size()] = SumPlusOne(p, 6 + Data.size());
  f.back() = 0xE5;
  return f;
}

// Rewrites the sum byte alone. The stop byte after it is not part of the sum, so a changed one
// survives.
void TSimWehrleLine::Seal(TSimBytes& F, const TSimBytes& /*Request*/) const {
  if (F.size() < 8) return;
  F[F.size() - 2] = SumPlusOne(F.data(), F.size() - 2);
}

// Returns true when a byte under the sum has changed and the frame needs sealing again; BadStop
// touches only the last byte, so its sum still holds.
bool TSimWehrleLine::ApplyFault(const TSimFault& Fault, TSimBytes& F, const TSimBytes& /*Request*/) {
  if (F.size() < 8) return false;
  switch (Fault.Code) {
    case BadStart: F[0] = 0x68; return true;
    case BadStop: F.back() = 0xE4; return false;
    case LongAnswer: {
      // The length field is one byte, so Param 300 gives 44 data bytes. A longer answer keeps its
      // old bytes, the former sum and stop byte among them, and is padded with 0x77; a shorter one
      // is cut.
      const size_t k = static_cast<size_t>(Fault.Param) & 0xFF;
      F.resize(6 + k + 2, 0x77);
      F[5] = static_cast<uint8_t>(k);
      F.back() = 0xE5;
      return true;  // sealed again
    }
    default: return false;
  }
}

TSimCut TSimWehrleLine::RequestEnd(const TSimBytes& P) {
  const size_t p = StartOf(P);
  if (p == P.size()) return TSimCut::NeedMore();
  // Drops the leading zeros together with the wrong byte, so the search goes on behind it.
  if (P[p] != 0xAA) return TSimCut::Noise(p + 1);
  if (P.size() < p + 6) return TSimCut::NeedMore();
  // Eight bytes stand around the data: with 23 zeros and 5 data bytes the request ends after 36.
  const size_t len = p + 8 + P[p + 5];
  return P.size() < len ? TSimCut::NeedMore() : TSimCut::Request(len);
}

std::string TSimWehrleLine::Describe(const TSimBytes& R) {
  const size_t p = StartOf(R);
  if (R.size() < p + 8) return "";
  const uint32_t a = R[p + 2] | R[p + 3] << 8 | R[p + 4] << 16;
  return StrFmt("wehrle %u command %02X", static_cast<unsigned>(a), R[p + 1]);
}

std::optional<uint32_t> TSimWehrleLine::AddressOf(const TSimBytes& R) {
  const size_t p = StartOf(R);
  if (R.size() < p + 8 || R[p] != 0xAA) return std::nullopt;
  const size_t n = R[p + 5];
  if (R.size() != p + 8 + n || R.back() != 0xE5) return std::nullopt;
  if (SumPlusOne(R.data() + p, 6 + n) != R[p + 6 + n]) return std::nullopt;
  return static_cast<uint32_t>(R[p + 2] | R[p + 3] << 8 | R[p + 4] << 16);
}

TSimBytes TSimWehrleLine::AnswerFor(TSimWehrleMeter& M, const TSimBytes& R) {
  const size_t p = StartOf(R);
  const uint8_t cmd = R[p + 1];
  // Comes before the switch, so an ignored command 3 does not move the counters either. An empty
  // result means no answer, unlike the frame with data length 0 that 0x81 gives.
  if (M.Ignores.count(cmd)) return {};
  TSimBytes d;
  switch (cmd) {
    case 5: d = {M.AccuracyClass}; break;
    case 3:
      d.push_back(M.PulseCode);
      for (size_t c = 0; c < 8; ++c) {
        // tagged: the counts (a master scales them by the pulse weight)
        const uint32_t n = static_cast<uint32_t>(Tag(1 + static_cast<int>(c), M.Address, M.CountNow(c), 7));
        for (size_t i = 0; i < 9; ++i) d.push_back(i < 4 ? static_cast<uint8_t>(n >> (8 * i)) : FFill.Next());
        // Added after n was taken, so this answer shows the old count and the next one the pulses.
        M.Counts[c] += M.PulsesPerReading[c];
      }
      break;
    case 2:
      if (M.ClockBytes) {
        d.assign(M.ClockBytes->begin(), M.ClockBytes->end());
      } else {
        const TDateParts t = DecodeDateTime(ClockOf(M));
        d = {static_cast<uint8_t>(t.Year - 2000), static_cast<uint8_t>(t.Month), static_cast<uint8_t>(t.Day),
             static_cast<uint8_t>(t.Hour), static_cast<uint8_t>(t.Min)};
      }
      break;
    case 0x81: {
      if (R[p + 5] != 5) return {};
      const TSimBytes data(R.begin() + static_cast<long>(p) + 6, R.begin() + static_cast<long>(p) + 11);
      TDateTime date, time;
      std::optional<TDateTime> at;
      if (TryEncodeDate(2000 + data[0], data[1], data[2], date) && TryEncodeTime(data[3], data[4], 0, 0, time))
        at = date + time;
      // Reached for an impossible date too, with at left empty; the request is still answered.
      SetMeterClock(M, data, at);
      M.ClockBytes.reset();
      break;
    }
    default: return {};
  }
  TSimBytes f = {0x55};
  // The request's byte at the same place is handed to Next, as the answer must not repeat it.
  for (size_t i = 1; i < 5; ++i) f.push_back(FFill.Next(R[p + i]));
  f.push_back(static_cast<uint8_t>(d.size()));
  f.insert(f.end(), d.begin(), d.end());
  f.push_back(static_cast<uint8_t>(SumPlusOne(f.data(), f.size()) + (M.BadSum ? 1 : 0)));
  f.push_back(0xE5);
  return f;
}

namespace {

// A line of two Wehrle units at addresses 123456 and 123457, their inputs
// counting at a few hundred pulses an hour.
std::unique_ptr<TSimPeer> MakeWehrleLine() {
  auto line = std::make_unique<TSimWehrleLine>();
  for (uint32_t k = 0; k < 2; ++k) {
    TSimWehrleMeter m;
    m.Address = 123456 + k;
    m.PulseCode = static_cast<uint8_t>(1 + k);
    m.Since = Now();
    for (size_t c = 0; c < 8; ++c) {
      // Makes every input of both units distinct: input 2 of the second starts at 22000 and gains
      // 300 an hour.
      m.Counts[c] = 10000 * (k + 1) + 1000 * static_cast<uint32_t>(c);
      m.PulsesPerHour[c] = 100.0 * static_cast<double>(c + 1);
    }
    line->AddMeter(m);
  }
  return line;
}

// A line where one unit reads and two do not: 123456, whose counters also
// move at every reading, 78, whose answers all carry a wrong sum byte, and
// no unit at 77 (silent).
std::unique_ptr<TSimPeer> MakeWehrleMixedLine() {
  auto line = std::make_unique<TSimWehrleLine>();
  TSimWehrleMeter good;
  good.Address = 123456;
  good.Since = Now();
  for (size_t c = 0; c < 8; ++c) {
    good.Counts[c] = 10000 + 1000 * static_cast<uint32_t>(c);
    good.PulsesPerHour[c] = 100.0 * static_cast<double>(c + 1);
    good.PulsesPerReading[c] = static_cast<uint32_t>(c + 1);
  }
  line->AddMeter(good);
  TSimWehrleMeter wrong;
  wrong.Address = 78;
  wrong.BadSum = true;
  line->AddMeter(wrong);
  return line;
}

}  // namespace

extern const TSimModelInfo SimWehrleModel = {
    "wehrle_meter", TSimFrontKind::Tcp, MakeWehrleLine,
    "Wehrle pulse-counter units on one line (addresses 123456 and 123457), behind a converter box over TCP"};
extern const TSimModelInfo SimWehrleMixedModel = {
    "wehrle_mixed", TSimFrontKind::Tcp, MakeWehrleMixedLine,
    "Wehrle units on one line behind a converter box over TCP: 123456 (counters that move at every reading), "
    "78 (every answer with a wrong check sum), none at 77 (silent)"};
