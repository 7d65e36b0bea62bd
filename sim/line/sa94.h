// The SA-94 heat computer on a serial line at 2400 or 4800 baud, 8E1.
// Requests and answers are plain bytes without framing or check bytes:
//
//   selection   C0h OR (address shr 14), (address shr 7) AND 7Fh, address AND
//               7Fh; the computer with that address answers its status byte
//               and is selected
//   parameter   80h OR i (i = 0 .. 15), answered by a selected computer with
//               four bytes: a0 the binary exponent + 2 (0: the value 0), a1
//               the sign (bit 7) and the fraction's top 7 bits, a2 and a3 the
//               rest of the fraction; parameter 10 is the time (a0, then
//               hour, minute, second in packed BCD), 11 the date (a0, then
//               day, month, year of the century in packed BCD)
//   type block  B7h 40h 02h, answered by a selected computer with 128 bytes:
//               b1 a letter or blank, b2 the type ('1', '2', '3', '4', 'U'),
//               b3 b4 and b8 b9 the version
//   deselect    FFh, not answered
//
// Parameters 0 and 1 are per second. Unselected, the computer answers only
// its selection.
//
// Faults: Truncate, Delay, Silence.
//
//   TSimSA94 line(TSimSA94Data{.Address = 300});
//   line.Edit([](TSimSA94Data& d) { d.Params[0] = 2.0f; });
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "sim/line/instrument.h"

struct TSimSA94Data {
  uint32_t Address = 5;
  uint8_t Status = 0x02;
  std::array<float, 16> Params{};  // 10 and 11 are the clock
  // Raw answers of parameters, in place of the value.
  std::map<uint8_t, std::array<uint8_t, 4>> RawParams;
  // The clock runs this many days ahead of the host's.
  double ClockOffset = 0.0;
  // b1, b2, b3, b4, b8, b9 of the type block.
  char Letter = 'M', Type = '2', Version[4] = {'5', '1', '0', '3'};
};

class TSimSA94 : public TSimInstrument {
 public:
  explicit TSimSA94(const TSimSA94Data& Data = {}) : FData(Data) {}

  void Edit(const std::function<void(TSimSA94Data&)>& Change);
  TSimSA94Data Data() const;
  bool Selected() const;

  // The computer's four bytes of V.
  static std::array<uint8_t, 4> Float(float V);
  // The selection request of Address.
  static TSimBytes Selection(uint32_t Address);

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;

 private:
  TSimBytes Param(uint8_t I);

  TSimSA94Data FData;
  bool FSelected = false;
};
