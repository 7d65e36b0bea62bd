// WOP-G4 meters sharing one serial line at 300 baud, each answering to its
// own 32-bit address. A request is its length (7 + n), the command, the
// address (least significant byte first), n data bytes and a check byte that
// makes all its bytes sum to 0. The answer is its length (7 + k), 0xFF, the
// address of the request, k data bytes and the same kind of check byte.
//
// Commands: 'N' to address 0 is answered by the line's only meter with five
// bytes, its address in bytes 1 to 4 (with several meters on the line they
// garble each other and nothing whole comes back); 'S' gives ten bytes: the
// counter reading in ten packed BCD digits (least significant byte first,
// four decimals), the second value as a signed byte and bit 7 of the next
// byte for a half, three bytes not used. With LineEcho the line sends every
// request back before the answer.
//
// Faults: BadCheck (the check byte one off), WrongAddress (the address's
// first byte), Truncate, Delay, Silence, and the model's own: BadLength (the
// length byte one more), BadCommand (0xFE for 0xFF); both sealed again.
//
//   TSimWopLine line;
//   line.AddMeter(TSimWopMeter{.Address = 7, .Reading = 12345678});
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/clock.h"
#include "sim/line/meter_line.h"

struct TSimWopMeter {
  uint32_t Address = 0;
  uint64_t Reading = 0;       // the counter reading in 1/10000 units (ten digits)
  int8_t Second = 0;          // the second value's whole part
  bool Half = false;          // ... and half a unit more
  TDateTime ClockOffset = 0;  // the meters keep no clock; the line wants it
};

class TSimWopLine : public TSimMeterLine<TSimWopMeter, uint32_t> {
 public:
  static constexpr int BadLength = 1, BadCommand = 2;

  // The request frame (no data).
  static TSimBytes RequestFrame(uint32_t Address, uint8_t Cmd);
  // The line sends each request back before its answer.
  void SetLineEcho(bool On) {
    auto g = Hold();
    FLineEcho = On;
  }

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;
  std::optional<uint32_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimWopMeter& Meter, const TSimBytes& Request) override;
  int AddressAt(const TSimBytes& Frame) const override;
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;
  bool ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& Request) override;

 private:
  TSimBytes AnswerFrame(uint32_t Address, const TSimBytes& Data) const;
  bool FLineEcho = false;
};
