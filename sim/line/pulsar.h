// Pulsar radio concentrators sharing one serial line (19200 baud, 8N1). A
// concentrator collects the counters of eight radio modules, two counter
// channels each, and keeps a clock and a day archive of every channel.
//
// A request is the concentrator's address as four packed BCD bytes (eight
// decimal digits, most significant first), a command, the length of the
// whole frame, the command's data, a request number (two bytes, low first)
// and a CRC-16 (reflected polynomial A001h from FFFFh, low byte first). The
// answer has the same layout: the address, the command, a length byte, the
// answer data, two bytes in the place of the request number and the CRC;
// the length and those two bytes are the concentrator's own, never the
// request's (a running pattern, as every byte said below to be its own). A
// request the concentrator refuses gets the error answer: command 00h and
// two data bytes (the error code, low byte first).
//
// Commands: 01h channel values (data: a channel mask of four bytes, bit c
// in byte c div 8; answer: a Single per channel in the mask, low byte first,
// channel 0 first; a channel without a value reads F0h FFh FFh FFh); 04h the
// clock (six bytes: year - 2000, month, day, hour, minute, second); 05h set
// the clock (six bytes in the same layout; answer four bytes, the first 1
// when the clock was set, 0 when the time is not valid, then three of its
// own); 0Ah a parameter (data: its number and 0; answer eight bytes): 5 the
// firmware version word (low byte first) and six bytes of its own, 10 .. 17
// radio module 0 .. 7: the time of its last report in the clock's layout,
// its battery level (byte 6) and one byte of its own; 06h an archive value
// (data: the channel mask, the archive kind as a word, low byte first, 2 for
// days, then the begin and the end time; answer fourteen bytes: ten of its
// own, never the mask or the begin time, and the channel's value at that
// midnight as a Single, the no-value bytes when the archive has none). Error
// codes: 1 an unknown command or parameter, 2 a request the command does not
// take (length, mask or kind).
//
// One request of another kind is the model query: the address, 03h 02h 46h
// 00h 01h and the CRC (no length, no request number); its answer is ten
// bytes: the address, two bytes of its own (never 03h 02h), the model word
// (low byte first) and the CRC.
//
// A request for another address, or with a bad CRC, gets no answer. Faults:
// BadCheck (the CRC's high byte), WrongAddress (the last address byte),
// ErrorAnswer (the error answer with code Param), Truncate, Split, Delay,
// Silence.
//
//   TSimPulsarLine line;
//   line.AddMeter(TSimPulsarMeter::Flat(12345678));
//   device.SetTransport(std::make_unique<TSimNYLLine>(line), TNYLDevice::trInProcess);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "platform/rtl/datetime.h"
#include "sim/line/meter_line.h"
#include "sim/line/unexamined.h"

struct TSimPulsarMeter {
  using TQuad = std::array<uint8_t, 4>;
  using TTimeBytes = std::array<uint8_t, 6>;

  uint32_t Address = 1;  // decimal, at most eight digits
  uint16_t Model = 0x0021;
  uint16_t Version = 0x0104;
  // The counter readings, and the four bytes sent instead of a value.
  std::array<float, 16> Values{};
  std::map<int, TQuad> RawValues;
  // How many minutes before the concentrator's clock each module last
  // reported (negative: the module never reported, its time is all zero),
  // and the time bytes sent instead.
  std::array<double, 8> ModuleAge{};
  std::map<int, TTimeBytes> ModuleBytes;
  std::array<uint8_t, 8> Battery{};
  // The concentrator's clock runs this many days ahead of the host's; the
  // clock answer as given instead.
  double ClockOffset = 0.0;
  std::optional<TTimeBytes> ClockBytes;
  // The readings at midnight by channel and day (whole days of TDateTime).
  std::map<std::pair<int, int32_t>, float> Days;

  void AddDay(int Channel, TDateTime Midnight, float Value);

  // A concentrator whose channel c reads 100 c + 0.5, modules that reported
  // five minutes ago with battery level 50 (3.0 V), version 1.4.
  static TSimPulsarMeter Flat(uint32_t Address);
};

class TSimPulsarLine : public TSimMeterLine<TSimPulsarMeter, uint32_t> {
 public:
  static constexpr uint8_t ErUnknown = 1, ErRefused = 2;

  // The concentrator's clock now.
  TDateTime Clock(uint32_t Address) const { return MeterClock(Address); }

  // The four address bytes of an address.
  static TSimBytes AddressField(uint32_t Address);
  // An answer frame: address, command, length, data, request number, CRC
  // (a test's own answer; the model's carries its own bytes for the length
  // and the number).
  static TSimBytes Frame(uint32_t Address, uint8_t Cmd, const TSimBytes& Data, uint16_t Number);
  static TSimPulsarMeter::TTimeBytes TimeBytes(TDateTime T);

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  std::optional<uint32_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimPulsarMeter& Meter, const TSimBytes& Request) override;
  TSimBytes ErrorAnswer(const TSimBytes& Request, int Code) override;
  int CheckAt(const TSimBytes& Frame) const override { return static_cast<int>(Frame.size()) - 1; }
  int AddressAt(const TSimBytes& /*Frame*/) const override { return 3; }
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;

 private:
  // The answer data of a request, or an error code.
  TSimBytes Data(TSimPulsarMeter& M, const TSimBytes& Request, int& Error);
  TSimBytes Parameter(const TSimPulsarMeter& M, uint8_t Number, int& Error);
  TSimBytes Archive(const TSimPulsarMeter& M, const TSimBytes& Request, int& Error);
  // The answer frame to Request with the concentrator's own length byte and
  // number.
  TSimBytes AnswerFrame(uint32_t Address, uint8_t Cmd, const TSimBytes& Data, const TSimBytes& Request);

  TSimFiller FFill;
};
