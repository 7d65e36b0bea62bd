// The SPT941 (one thermal system) and SPT943 (two) heat computers on a
// serial line at 2400 baud, 8N1. A request is 10h FFh, the function code,
// four data bytes, the check (the bitwise NOT of the 8-bit sum of the bytes
// from FFh to the last data byte) and 16h; bytes before a 10h are noise (the
// sixteen FFh of the handshake). An answer is 10h, the computer's address,
// a function byte, the data, the check over address .. data and 16h; the
// function byte is the request's with bit 7 flipped (a master looks at it
// only for the error mark, so it echoes nothing of the request); an error
// answer has the function 21h and the error code as its one data byte:
// 0 a broken request, 1 protected, 2 an invalid value, 3 no such data.
// Requests with a bad check or stop byte are not answered.
//
// Functions: 3Fh session start (data: the thermal system 0, 1 or 2 as a
// 32-bit little-endian number; answers the model code 2992h (SPT941) or
// 2B54h (SPT943) little-endian and the version byte; it is answered only
// while DTR is on, and the computer answers nothing else until a session was
// started); 45h flash pages (data: the page number little-endian in two
// bytes, the page count, 0; 64 bytes per page); 52h RAM (data: the address
// little-endian, the count, 0); 48h, 59h and 4Dh the hour, day and month
// record that ends at the time given (data: year - 1900, month, day, hour),
// from the thermal system the session was started for (system 1 for 0 and 1,
// system 2 for 2): the 24-bit flag word, a byte and 10 (SPT941, 64 bytes) or
// 16 (SPT943, 68 bytes) floats.
//
// Memory: parameter n of the database is a 16-byte record at flash address
// 16n with its text in bytes 4 .. 11; the totals of TV1 are eight-byte
// numbers (a 32-bit integer and a float) at flash 16970 + 8i, those of TV2 at
// 26491 + 8i; the current data of TV1 at RAM 200h (flag word, a byte, floats),
// of TV2 at 230h; the increments of the totals at 520h (TV1) and 568h (TV2),
// nine floats each; the clock at F3h: year - 2000, month, day, hour, minute,
// second. Floats are IEEE singles with sign and exponent moved: bytes 0, 1
// and the low 7 bits of byte 2 the mantissa, bit 7 of byte 2 the sign, byte
// 3 the exponent. Erased flash reads FFh, unset RAM 00h.
//
// Faults: BadCheck, WrongAddress, ErrorAnswer (code Param), Truncate, Delay,
// Silence.
//
//   TSimSPT line(TSimSPTMeter::SPT943());
//   device.SetTransport(std::make_unique<TSimNYLLine>(line), TNYLDevice::trInProcess);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/rtl/clock.h"
#include "sim/line/instrument.h"

struct TSimSPTMeter {
  static constexpr uint16_t Model941 = 0x2992, Model943 = 0x2B54;
  static constexpr uint8_t fnSession = 0x3F, fnFlash = 0x45, fnRAM = 0x52, fnHour = 0x48, fnDay = 0x59, fnMonth = 0x4D,
                           fnError = 0x21;

  // A computer with its parameter database (units, schemas, flow limits,
  // cold-water settings, serial number), running current values and totals.
  static TSimSPTMeter SPT941();
  static TSimSPTMeter SPT943();

  // The computer's float bytes of V.
  static std::array<uint8_t, 4> Float(float V);

  // The text of parameter N of the database (at most 8 characters).
  void SetParam(int N, const std::string& Text);
  // Total I of thermal system Tv (0, 1): Whole plus Fraction.
  void SetTotal(int Tv, int I, int32_t Whole, float Fraction);
  // The current data block of thermal system Tv.
  void SetCurrent(int Tv, uint32_t Flags, uint8_t Byte3, const std::vector<float>& Values);
  // The nine increments of the totals of Tv.
  void SetIncrements(int Tv, const std::vector<float>& Values);
  // A record of function Fn (48h, 59h, 4Dh) of thermal system Tv that ends
  // at End.
  void AddRecord(uint8_t Fn, int Tv, TDateTime End, uint32_t Flags, const std::vector<float>& Values);
  void SetRAM(uint16_t At, const std::vector<uint8_t>& Bytes);
  void SetFlash(uint32_t At, const std::vector<uint8_t>& Bytes);

  uint16_t Model = Model943;
  uint8_t Version = 11;
  uint8_t Address = 0;  // the NT the answers carry
  std::map<uint32_t, uint8_t> Flash;
  std::map<uint16_t, uint8_t> RAM;
  // The computer's clock runs this many days ahead of the host's.
  double ClockOffset = 0.0;
  // The clock bytes as given, instead of the clock.
  std::optional<std::array<uint8_t, 6>> ClockBytes;
  // Records by (function, thermal system, end time in ms).
  std::map<std::tuple<uint8_t, int, int64_t>, std::vector<uint8_t>> Records;
};

class TSimSPT : public TSimInstrument {
 public:
  explicit TSimSPT(const TSimSPTMeter& Meter = TSimSPTMeter::SPT943()) : FMeter(Meter) {}

  void Edit(const std::function<void(TSimSPTMeter&)>& Change);
  TSimSPTMeter Meter() const;
  // The thermal system the last session was started for (0, 1, 2); -1: none.
  int Session() const;

  // A whole request frame for the function and its four data bytes.
  static TSimBytes RequestFrame(uint8_t Fn, const std::array<uint8_t, 4>& Data);
  // A whole answer frame (address 0).
  static TSimBytes AnswerFrame(uint8_t Fn, const TSimBytes& Data);

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;
  TSimBytes ErrorAnswer(const TSimBytes& Request, int Code) override;
  int CheckAt(const TSimBytes& Frame) const override { return static_cast<int>(Frame.size()) - 2; }
  int AddressAt(const TSimBytes& /*Frame*/) const override { return 1; }
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;

 private:
  // With tags on (sim/tags.h): the tags of the current values in a RAM
  // read from From, the increments of the totals 0; the tags of the totals'
  // integer parts in a flash read, their fractions 0.
  void TagRAM(uint16_t From, TSimBytes& Out);
  void TagFlash(uint32_t From, TSimBytes& Out);

  TSimBytes Frame(uint8_t Fn, const TSimBytes& Data) const;
  TSimBytes Error(uint8_t Code) const { return Frame(TSimSPTMeter::fnError, {Code}); }
  TSimBytes Clock() const;

  TSimSPTMeter FMeter;
  int FSession = -1;
};
