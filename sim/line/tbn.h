// KM-5 and PM-5 heat meters sharing one serial line (9600 baud, 8N1), each
// answering to its own 32-bit address. A request is 16 bytes: the address
// (little-endian; 51 52 53 54 is the broadcast address), the command, nine
// data bytes, the XOR and the sum of the 14 bytes before. An answer starts
// with four bytes a master does not look at (the meter's address inverted:
// they echo nothing of the request) and the command again and carries L - 7
// data bytes and the same two check bytes: L is 8 for command 30h, 32 for
// the other commands below 40h and 72 from 40h on. Requests with bad check bytes
// and requests for an address that no meter has are not answered.
//
// The meters know: 00h identify (address, type code; also by broadcast,
// where several meters answer at once and garble each other), 09h version
// text ('R' at data byte 6 for a PM-5), 0Eh EEPROM bytes (the address counts
// 16-bit cells), 5Dh sixteen current values, 08h two status words, 5Fh clock
// and seven totals, 26h set clock (broadcast, no answer), 33h/37h event-log
// bounds and entries (a ring numbered 0 .. 4095), 34h archive search by time
// and 41h archive record by position. Times travel as eight bytes: day,
// month, year - 2000 at +1 .. +3 and hour, minute, second at +5 .. +7, in
// BCD. Archive records are stamped by the hour that ends them (1 .. 24):
// hour records with their own date, day, month and year records with hour 24
// of their first day.
//
// Faults: BadCheck (the XOR byte), ErrorAnswer (the command byte of the
// answer is Param: the meter is busy), Truncate, Delay, Silence, and the
// model's own BadSum (the sum byte one off).
//
//   TSimKM5Line line;
//   line.AddMeter(TSimKM5Meter::KM5(0x00012345, 4));
//   device.SetTransport(std::make_unique<TSimNYLLine>(line), TNYLDevice::trInProcess);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/rtl/clock.h"
#include "sim/line/meter_line.h"

struct TSimKM5Meter {
  // Archive kinds of the search and record commands.
  static constexpr uint8_t kHour = 0, kDay = 1, kMonth = 2, kYear = 3;

  struct TRecord {
    uint8_t Kind = kHour;
    TDateTime Start = 0;  // the start of the period the record covers
    uint8_t Variant = 0;  // the meter's variant code in the record
    std::array<float, 14> Values{};
    // The eight time bytes the search answers with (set by AddRecord).
    std::array<uint8_t, 8> Stamp{};
  };
  struct TEvent {
    uint8_t Code = 0;
    uint8_t Info = 0;
    TDateTime Time = 0;
  };

  // A KM-5 of variant 1 .. 6 (type code Variant - 1), or a PM-5.
  static TSimKM5Meter KM5(uint32_t Address, uint8_t Variant, const std::string& Version = "02.28");
  static TSimKM5Meter PM5(uint32_t Address, const std::string& Version = "02.30");

  // EEPROM cell Cell and the ones after it hold V (little-endian).
  void SetEEPROMFloat(uint8_t Cell, float V);
  void SetEEPROMByte(uint8_t Cell, uint8_t V);
  // A record of Kind for the period starting at Start; its position is its
  // index. Returns it for changes (Stamp).
  TRecord& AddRecord(uint8_t Kind, TDateTime Start, uint8_t Variant, const std::array<float, 14>& Values);
  // Appends an entry to the event log ring (the oldest is dropped when full).
  void AddEvent(uint8_t Code, uint8_t Info, TDateTime Time);

  uint32_t Address = 0;
  uint8_t TypeCode = 0;
  bool IsPM5 = false;
  std::string Version;  // five characters
  // EEPROM bytes by byte address (2 x cell); missing bytes read FFh.
  std::map<uint16_t, uint8_t> EEPROM;
  // Commands this meter does not answer.
  std::set<uint8_t> Ignores;
  std::array<float, 16> Current{};
  std::array<uint32_t, 2> Status{};
  std::array<float, 7> Totals{};
  TDateTime ClockOffset = 0;  // the meter's clock minus the host's, days
  std::vector<TRecord> Archive;
  // The event log: entries by number; LogFirst .. LogLast when not empty.
  std::map<uint16_t, TEvent> Log;
  uint16_t LogFirst = 0, LogLast = 0;
};

class TSimKM5Line : public TSimMeterLine<TSimKM5Meter, uint32_t> {
 public:
  // The code of the Model fault that puts the sum byte one off.
  static constexpr int BadSum = 1;
  static constexpr uint32_t Broadcast = 0x54535251;

  // The eight time bytes of T (byte 0 and 4 are B0 and B4).
  static std::array<uint8_t, 8> TimeBytes(TDateTime T, uint8_t B0 = 0, uint8_t B4 = 0);
  // The whole request frame for Address, Cmd and up to nine data bytes.
  static TSimBytes RequestFrame(uint32_t Address, uint8_t Cmd, const TSimBytes& Data);
  static size_t AnswerLength(uint8_t Cmd);

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  // Broadcasts: identify (every meter answers at once) and set clock.
  TSimBytes Reply(const TSimBytes& Request) override;
  std::optional<uint32_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimKM5Meter& Meter, const TSimBytes& Request) override;
  TSimBytes ErrorAnswer(const TSimBytes& Request, int Code) override;
  int CheckAt(const TSimBytes& Frame) const override { return static_cast<int>(Frame.size()) - 2; }
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;
  bool ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& Request) override;

 private:
  // The data bytes of a meter's answer; false: the meter stays silent.
  bool Data(TSimKM5Meter& M, uint8_t Cmd, const uint8_t* Req, TSimBytes& Out);
  TSimBytes Frame(uint32_t Address, uint8_t Cmd, const TSimBytes& Data) const;
};
