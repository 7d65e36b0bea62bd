// EE800x electricity meters sharing one serial line (8 data bits, no
// parity, one stop bit). A read request is three bytes: the meter's address,
// the command and their sum modulo 256. The answer is two bytes no one reads
// (where the address and the command would be), a code byte (0: done), the
// data length L, L data bytes and the 8-bit sum of every byte before it; a
// refused request is answered with the two bytes no one reads, the code (1:
// a command the meter lacks) and the sum of those three.
//
// Commands: 05h the four tariff energy counters (16 data bytes: four
// counters of four packed BCD bytes, least significant byte first, in
// hundredths of a kWh); 04h sets the clock: twelve bytes, the address, 04h,
// the length 08h, the BCD second, minute, hour, weekday (Monday 1 .. Sunday
// 7), day, month, year - 2000, a zero byte and the sum of the eleven bytes
// before it; the meter takes it (or not, when its data is no time) and
// answers four bytes no one reads. A request with a bad sum, or for an
// address without a meter, gets no answer. The bytes no one reads are filled
// as sim/line/unexamined.h says.
//
// A meter under load counts the energy of its load (kW) into the counter
// of its running tariff as the clock seam's time passes. Faults: BadCheck
// (the last byte), WrongAddress, ErrorAnswer (the code Param), Truncate,
// Delay, Silence.
//
//   TSimEE800x line;
//   line.AddMeter(TSimEE800xMeter::Make(17, {123456, 0, 0, 0}));
//   device.SetTransport(std::make_unique<TSimNYLLine>(line), TNYLDevice::trInProcess);
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/rtl/datetime.h"
#include "sim/line/meter_line.h"

struct TSimEE800xMeter {
  uint8_t Address = 1;
  // Tariff energies 1 .. 4 in hundredths of a kWh (eight decimal digits).
  std::array<uint32_t, 4> Counters{};
  // The load in kW, counted into tariff Tariff (0 .. 3) while time passes.
  double LoadKW = 0.0;
  int Tariff = 0;
  // The meter's clock runs this many days ahead of the host's.
  double ClockOffset = 0.0;
  // The clock bytes of the last clock setting taken (second .. year).
  std::optional<std::array<uint8_t, 7>> ClockSet;

  static TSimEE800xMeter Make(uint8_t Address, const std::array<uint32_t, 4>& Counters = {}, double LoadKW = 0.0,
                              int Tariff = 0);
};

// What the line keeps beside a meter: the time its load counts from (the
// meter's adding).
struct TSimEE800xLoad {
  TDateTime Since = Now();
};

class TSimEE800x : public TSimMeterLine<TSimEE800xMeter, uint8_t, TSimEE800xLoad> {
 public:
  static constexpr uint8_t cmdClock = 0x04, cmdTariffs = 0x05;
  static constexpr uint8_t CodeUnknown = 1;

  // The meter as it is now (its counters with the load counted in).
  TSimEE800xMeter Meter(uint8_t Address) const override;
  // Sets the counters of a meter (its load counts from now).
  void SetCounters(uint8_t Address, const std::array<uint32_t, 4>& Counters);

  // The whole answer frame to Request with the data: the two bytes no one
  // reads, code 0, length, data, sum.
  static TSimBytes Frame(const TSimBytes& Request, const TSimBytes& Data);

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  std::optional<uint8_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimEE800xMeter& Meter, const TSimBytes& Request) override;
  TSimBytes ErrorAnswer(const TSimBytes& Request, int Code) override;
  int CheckAt(const TSimBytes& Frame) const override { return static_cast<int>(Frame.size()) - 1; }
  int AddressAt(const TSimBytes& /*Frame*/) const override { return 0; }
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;

 private:
  // Counts the load into the running tariff from Since up to now.
  static void Run(TSimEE800xMeter& M, TDateTime& Since);
  static TSimBytes Refusal(const TSimBytes& Request, uint8_t Code);
  TSimBytes TakeClock(TSimEE800xMeter& M, const TSimBytes& Request);
};
