// Mercury 200 single-phase electricity meters sharing one serial line. A
// request is the meter's four-byte network address (most significant byte
// first), a command, its data and a CRC-16 (reflected polynomial A001h from
// FFFFh, low byte first); the answer repeats the address, then a command
// byte a master does not look at (the request's with bit 7 flipped: it
// echoes nothing), the answer data and the CRC.
//
// Commands: 21h the clock (seven packed BCD bytes: day of week 0 Sunday ..
// 6 Saturday, hours, minutes, seconds, day, month, year - 2000); 02h sets
// the clock with seven bytes in that layout (no answer data); 27h the
// energies of tariffs 1 to 4 (four bytes each, eight BCD digits, most
// significant first, in units of 10 Wh); 28h the version (six bytes, major
// and minor first); 29h the battery voltage (two BCD bytes: volts and
// hundredths); 2Dh the model byte; 2Eh the number of tariffs; 32h with a
// month 0 .. 11 the tariff energies kept for that month (as for 27h); 63h
// voltage, current and power (seven BCD bytes: volts x 10 in two, amperes
// x 100 in two, watts in three).
//
// A request for another address, with a bad CRC or an unknown command gets
// no answer. Faults: BadCheck (the CRC's high byte), WrongAddress (the
// address's low byte), Truncate, Split, Delay, Extra, Silence.
//
//   TSimMercury200 line;
//   line.AddMeter(TSimMercury200Meter::Typical(234567));
//   rig.Line(line);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "sim/line/meter_line.h"

struct TSimMercury200Meter {
  using TTariffs = std::array<uint32_t, 4>;  // units of 10 Wh, at most 99999999

  uint32_t Address = 1;
  std::array<uint8_t, 6> Version = {7, 5, 0, 0, 0, 0};
  uint8_t Model = 4;
  uint8_t Tariffs = 4;
  uint32_t Voltage = 2301;  // V x 10
  uint32_t Current = 512;   // A x 100
  uint32_t Power = 1178;    // W
  uint32_t Battery = 312;   // V x 100
  TTariffs Energy{};
  std::map<uint8_t, TTariffs> MonthEnergy;  // by month 0 .. 11; a month not set reads 0
  // The meter's clock runs this many days ahead of the host's.
  double ClockOffset = 0.0;
  // The clock answer as given, instead of the clock.
  std::optional<std::array<uint8_t, 7>> ClockBytes;

  // A meter with four tariffs and energies in every month.
  static TSimMercury200Meter Typical(uint32_t Address);
};

class TSimMercury200 : public TSimMeterLine<TSimMercury200Meter, uint32_t> {
 public:
  static constexpr uint8_t cmdSetClock = 0x02, cmdClock = 0x21, cmdEnergy = 0x27, cmdVersion = 0x28, cmdBattery = 0x29,
                           cmdModel = 0x2D, cmdTariffs = 0x2E, cmdMonth = 0x32, cmdPower = 0x63;

  // An answer frame: address, command, data, CRC.
  static TSimBytes Frame(uint32_t Address, uint8_t Cmd, const TSimBytes& Data);

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  std::optional<uint32_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimMercury200Meter& Meter, const TSimBytes& Request) override;
  int CheckAt(const TSimBytes& Frame) const override { return static_cast<int>(Frame.size()) - 1; }
  int AddressAt(const TSimBytes& /*Frame*/) const override { return 3; }
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;

 private:
  std::optional<TSimBytes> Data(TSimMercury200Meter& M, const TSimBytes& Request);
  // The tariffs' BCD bytes; tagged as Field + tariff of the request Index.
  TSimBytes TariffBytes(const TSimMercury200Meter& M, int Field, const TSimMercury200Meter::TTariffs& T, int64_t Index);
};
