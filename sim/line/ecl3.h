// The ECL heating controller on a serial line at 1200 baud, 8O1. A request
// is five bytes: command, register, two data bytes and the XOR of the four;
// a request whose XOR fails is not answered. The answer is five bytes too:
// the status (1: done), a byte the master does not look at (the register
// XOR 5Ah: it echoes nothing of the request), the 16-bit value high byte
// first and the byte that makes the XOR of all five 0.
//
//   83h  E0h slave address, E4h type number, EAh software version (high
//        byte), ECh hardware letter (high byte), EDh serial number (high
//        byte: the digits before the last two, low byte: the last two)
//   80h  09h application word (letter index, number), 0Ah card version
//   CEh  the temperature registers: the sensor's value × 128, signed
//   CDh  28h the circuit modes: high byte circuit 1, low byte circuit 2
//   DDh  28h the two data bytes become the modes of circuits 1 and 2
//   20h  the status word; 22h the state word
//   CFh  62h, 64h, 66h the clock: second × 256 + minute, hour × 256 + day,
//        month × 256 + year - 1900 (the data bytes are FFh FFh)
//   DFh  the same registers written: the data bytes are the word
//
// An unknown command or register is answered with status 00h. A status
// set with SetStatus is the status of every answer until it is set back to
// 1. A shorted line (SetShorted) gives every request back as it came.
// The clock runs on from the time it was set, with the host's clock, unless
// fixed clock words are given.
//
// Faults: Silence, Delay, Truncate, BadCheck (the last byte).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/rtl/clock.h"
#include "sim/line/instrument.h"

struct TSimECLData {
  uint16_t TypeNumber = 361;
  uint16_t Serial = 0x0C22;  // "1234"
  uint8_t SWVersion = 14, HWVersion = 'B', CardVersion = 41, SlaveAddress = 0;
  uint16_t AppWord = 0x0242;          // "C66"
  std::map<uint8_t, uint16_t> Temps;  // register -> raw word
  uint8_t Mode1 = 1, Mode2 = 1;
  uint16_t StatusWord = 0, StateWord = 0;
  // Read as the clock words in place of the running clock (a broken clock).
  std::optional<std::array<uint16_t, 3>> ClockWords;
};

class TSimECL : public TSimInstrument {
 public:
  explicit TSimECL(const TSimECLData& Data = {}) : FData(Data) {}

  void Edit(const std::function<void(TSimECLData&)>& Change);
  TSimECLData Data() const;
  // The status of every answer from now on (1: done).
  void SetStatus(uint8_t Status);
  // The line gives every request back.
  void SetShorted(bool On);
  // The controller clock reads Clock now and runs on from there.
  void SetClock(TDateTime Clock);
  TDateTime Clock() const;

  // The request of command A, register B and data C, D, with its check byte.
  static TSimBytes Frame(uint8_t A, uint8_t B, uint8_t C, uint8_t D);

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;

 private:
  // The value of a read; false for an unknown command or register.
  bool Read(uint8_t A, uint8_t B, uint16_t& W) const;
  bool Write(uint8_t A, uint8_t B, uint8_t C, uint8_t D);

  TSimECLData FData;
  uint8_t FStatus = 1;
  bool FShorted = false;
  TDateTime FClockOffset = 0;  // controller clock - host clock
};
