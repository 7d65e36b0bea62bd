// Wehrle meter units sharing one serial line, each answering to its own
// 24-bit address. A unit counts the volume pulses of 8 inputs; its counters
// run on the host's (fake) time at each input's rate, and may also move at
// every reading (PulsesPerReading: pulses that come while the counters are
// asked, so that no two readings give the same counts). A request is 23 zero
// bytes (any number of leading zeros is taken), 0xAA, the command, the
// address (least significant byte first), the data length n, n data bytes,
// the 8-bit sum of the bytes from 0xAA through the data plus 1, and 0xE5.
// The answer is 0x55, four bytes of the unit's own (never the request's
// command or address: a running pattern), the data length k, k data bytes,
// the sum of the bytes before it plus 1, and 0xE5.
//
// Commands: 5 the accuracy class (one byte), 3 the pulse-weight code and
// eight records of nine bytes (the count, least significant byte first, and
// five bytes of the unit's own, the pattern again), 2 the clock (year -
// 2000, month, day, hour, minute), 0x81 sets the clock from five such bytes
// (answered with no data).
//
// Faults: BadCheck (the sum byte one off), Truncate, Delay, Silence, and the
// model's own: BadStart (the answer starts with 0x68), BadStop (the last
// byte is not 0xE5), LongAnswer (the answer carries Param data bytes,
// sealed: a length the command does not give). Beside them, per unit: one
// whose every answer has its sum byte one off (BadSum), beside good ones; a
// silent unit is an address the line has no unit at.
//
//   TSimWehrleLine line;
//   line.AddMeter(TSimWehrleMeter{.Address = 123456});
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/rtl/clock.h"
#include "sim/line/meter_line.h"
#include "sim/line/unexamined.h"

struct TSimWehrleMeter {
  uint32_t Address = 0;
  uint8_t AccuracyClass = 1;
  uint8_t PulseCode = 2;  // 1: 0.1 m3, 2: 0.01 m3, other: 0.001 m3 per pulse
  // The counts at Since and the pulses each input adds per hour from then.
  std::array<uint32_t, 8> Counts{};
  std::array<double, 8> PulsesPerHour{};
  TDateTime Since = 0;
  TDateTime ClockOffset = 0;  // the meter's clock minus the host's, days
  // A clock answer fixed in advance (dropped when the clock is set).
  std::optional<std::array<uint8_t, 5>> ClockBytes;
  std::set<uint8_t> Ignores;  // commands this meter does not answer
  // The pulses each input adds at every counters answer, after it.
  std::array<uint32_t, 8> PulsesPerReading{};
  bool BadSum = false;  // every answer's sum byte one off

  // The count of input C now.
  uint32_t CountNow(size_t C) const;
};

class TSimWehrleLine : public TSimMeterLine<TSimWehrleMeter, uint32_t> {
 public:
  static constexpr int BadStart = 1, BadStop = 2, LongAnswer = 3;

  // The whole request (with its 23 zero bytes).
  static TSimBytes RequestFrame(uint32_t Address, uint8_t Cmd, const TSimBytes& Data = {});
  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  std::optional<uint32_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimWehrleMeter& Meter, const TSimBytes& Request) override;
  int CheckAt(const TSimBytes& Frame) const override { return static_cast<int>(Frame.size()) - 2; }
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;
  bool ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& Request) override;

 private:
  TSimFiller FFill;
};
