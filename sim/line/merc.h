// Mercury 230 electricity meters sharing one serial line. A request is the
// meter's network address, a command, its data and a CRC-16 (reflected
// polynomial A001h from FFFFh, low byte first); the answer is the address,
// the answer data and the CRC, or the address, a status byte and the CRC.
// Status codes of a refused request: 1 illegal command or parameter, 3
// access denied, 5 the data channel is not open.
//
// Commands: 00h check, answered with a status byte no one reads; 01h open
// the data channel with an access level byte and a six-byte password (level
// 1 and the meter's password open it: status 0; anything else leaves it
// closed: status 3). With the channel open: 04h 00h the clock (eight bytes: packed
// BCD seconds, minutes, hours, a byte no one reads, day, month, year - 2000,
// another byte no one reads), 05h an energy array (data: array number in the
// high four bits, month in the low ones, then the tariff 0 .. 4; sixteen
// bytes, four registers, each with its bytes in the order 1 0 3 2 of
// significance counted from the least significant), 08h parameters: 00h
// serial number (four bytes 0 .. 99 and three bytes no one reads), 02h
// voltage and current ratios (two big-endian words), 03h firmware version (3
// bytes), 12h variant (6 bytes, 3 on older meters), 17h tariff flags (2
// bytes: bit 0 of the second set for one tariff, the rest no one reads), 11h
// and a selector: an auxiliary value of three bytes b0 b1 b2 worth b0 * 65536
// + b2 * 256 + b1 (the two top bits of b0 are direction flags of powers).
// The bytes no one reads are filled as sim/line/unexamined.h says.
//
// What a meter has follows its variant bytes: bit 4 of byte 1 a single-phase
// meter (only the sum and phase 1), bit 6 of byte 2 a clock (the clock and
// energy arrays 3, 4 and 5). Angles (selectors 51h .. 53h) only on meters
// with the six-byte variant. A request for another address, or with a bad
// CRC, gets no answer. Faults: BadCheck (the CRC's high byte), WrongAddress,
// ErrorAnswer (status Param), Truncate, Split, Delay, Silence.
//
//   TSimMercury230 line;
//   line.AddMeter(TSimMercuryMeter::ThreePhase(17));
//   device.SetTransport(std::make_unique<TSimNYLLine>(line), TNYLDevice::trInProcess);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/line/meter_line.h"

struct TSimMercuryMeter {
  using TRegisters = std::array<uint32_t, 4>;  // A+, A-, R+, R-; FFFFFFFFh: not kept
  // (array, month, tariff)
  using TEnergyKey = std::tuple<uint8_t, uint8_t, uint8_t>;

  uint8_t Address = 1;
  std::array<uint8_t, 6> Password = {0xB7, 0xE2, 0xD9, 0x4A, 0x0C, 0x61};  // access level 1
  std::array<uint8_t, 4> Serial = {1, 23, 45, 67};
  uint16_t Ku = 1, Ki = 1;
  std::array<uint8_t, 3> Version = {7, 1, 0};
  std::array<uint8_t, 6> Variant = {0xB4, 0x80, 0x42, 0x15, 0x00, 0x00};
  bool ShortVariant = false;  // an older meter: the variant in three bytes, no angles
  bool SingleTariff = false;
  // Auxiliary values by selector, as b0 * 65536 + b2 * 256 + b1.
  std::map<uint8_t, uint32_t> Aux;
  // Energy registers; an array the meter has but that is not set here reads 0.
  std::map<TEnergyKey, TRegisters> Energy;
  // The meter's clock runs this many days ahead of the host's.
  double ClockOffset = 0.0;
  // The clock answer as given, instead of the clock and its bytes no one
  // reads.
  std::optional<std::array<uint8_t, 8>> ClockBytes;

  bool SinglePhase() const { return (Variant[1] & 0x10) != 0; }
  bool HasClock() const { return (Variant[2] & 0x40) != 0; }

  // A three-phase meter with clock and four tariffs, under load: 230 V,
  // currents of a few amperes, powers, power factors, 50 Hz, energy totals.
  static TSimMercuryMeter ThreePhase(uint8_t Address);
  // A single-phase meter without clock, with one tariff.
  static TSimMercuryMeter SinglePhaseNoClock(uint8_t Address);
};

// The line keeps beside each meter whether its data channel is open.
class TSimMercury230 : public TSimMeterLine<TSimMercuryMeter, uint8_t, bool> {
 public:
  static constexpr uint8_t StOk = 0, StIllegal = 1, StDenied = 3, StClosed = 5;

  bool ChannelOpen(uint8_t Address) const;

  // The frame of an answer: address, data, CRC.
  static TSimBytes Frame(uint8_t Address, const TSimBytes& Data);

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  std::optional<uint8_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimMercuryMeter& Meter, const TSimBytes& Request) override;
  TSimBytes ErrorAnswer(const TSimBytes& Request, int Code) override;
  int CheckAt(const TSimBytes& Frame) const override { return static_cast<int>(Frame.size()) - 1; }
  int AddressAt(const TSimBytes& /*Frame*/) const override { return 0; }
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;

 private:
  TSimBytes Data(TSimMercuryMeter& M, const TSimBytes& Request);
  TSimBytes Parameter(const TSimMercuryMeter& M, const TSimBytes& Request);
  TSimBytes EnergyArray(const TSimMercuryMeter& M, uint8_t Array, uint8_t Month, uint8_t Tariff);
  TSimBytes ClockAnswer(const TSimMercuryMeter& M, const TSimBytes& Request);
};
