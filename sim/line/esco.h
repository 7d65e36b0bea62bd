// ESCO-T heat meters sharing one serial line, each at its own 8-bit address.
// A request is 14 bytes: 00, the meter's address, a command, ten data bytes
// and the 8-bit sum of the thirteen bytes before it; the answer is 14 bytes
// too: two bytes, the command with bit 7 set, ten data bytes and the sum.
// Every answer byte a master does not look at (the first two, the data bytes
// outside the value) echoes nothing of the request: it is the request's byte
// at its place XOR 5Ah. A request with a wrong sum, or for an address no
// meter has, gets no answer.
//
// Commands: 'G' (47h) with a 16-bit register (most significant byte first)
// answers the register's value in the meter's float (exponent byte with the
// sign in bit 7, two mantissa bytes, one unused byte) at data bytes 2 .. 5;
// 'M' (4Dh) with 00 28 answers the two error words (32-bit, least significant
// byte first) at data bytes 2 .. 9; 'P' (50h) with 01 47 and a total code
// answers the total as 14 packed decimal digits at data bytes 3 .. 9. A
// register or total the meter lacks gets no answer. Faults: BadCheck, Truncate,
// Silence, Delay, ErrorAnswer (the command without bit 7).
//
//   TSimESCOLine line;
//   line.AddMeter(TSimESCOMeter::Typical(1));
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "sim/line/meter_line.h"

struct TSimESCOMeter {
  uint8_t Address = 1;
  double ClockOffset = 0.0;              // the meter has no clock on the line
  std::map<uint16_t, double> Registers;  // by register, sent in the meter's float
  std::array<int32_t, 2> Errors{};
  std::map<uint8_t, uint64_t> Totals;  // by total code, sent as 14 decimal digits

  // Flows, temperatures, masses, pressures and totals of a working meter.
  static TSimESCOMeter Typical(uint8_t Address);
  // A value as the meter's float: exponent byte, mantissa, one unused byte.
  static std::array<uint8_t, 4> FloatBytes(double Value);
};

class TSimESCOLine : public TSimMeterLine<TSimESCOMeter, uint8_t> {
 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  std::optional<uint8_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimESCOMeter& Meter, const TSimBytes& Request) override;
  TSimBytes ErrorAnswer(const TSimBytes& Request, int Code) override;
  int AddressAt(const TSimBytes&) const override { return 1; }
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;
};
