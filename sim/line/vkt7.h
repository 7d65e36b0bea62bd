// VKT-7 heat computers sharing one serial line (RS485; 8N1), each answering
// to its own one-byte address. A request is FF FF, the address, the function,
// the register (high byte first), 00 00 and, for a write, a byte count and the
// data, then a CRC-16 (reflected A001h from FFFFh, low byte first) over the
// bytes from the address on. The session-start write (register 3FFFh, byte
// count CCh) carries the four bytes 80 00 00 00. Requests with a bad CRC and
// requests for an address no instrument has are not answered.
//
// Answers: a write is confirmed with the address, 10h, the register, a
// quantity and the CRC; a read answers with the address, 03h, the byte
// count, the data and the CRC. An exception answer is the address, the
// function with bit 7 set (83h, 90h) and the code; a write's exception answer
// then carries a byte and the CRC, a read's two bytes. What a master does not
// look at (the quantity, the byte after a write's exception code, the two
// bytes after a read's) echoes nothing of the request: A5h 5Ah, A5h, and a
// read exception's two bytes are no CRC.
//
// Registers: 3FFFh the element list to read (six-byte items: element number
// and length, little-endian, at bytes 0-1 and 4-5); 3FFDh the data type (0
// hour archive, 1 day archive, 3 totals archive, 4 current values, 5 current
// totals, 6 properties); 3FFBh the archive date (day, month, year - 2000,
// hour; exception 3 when the selected archive has no record for it); 3FFEh
// the values of the listed elements, per item its value (length bytes,
// little-endian; a float element as an IEEE single), its quality byte and a
// 00h; 3FFCh the active-element list; 3FF9h the version block; 3FF6h the
// clock block (start of the hour archive, the clock, start of the day
// archive, each as four date bytes with the hour; from firmware 1.7 on).
// Properties are the decimal-point positions, one byte per element 57 and
// 59 .. 76 except 68.
//
// Faults: ErrorAnswer with Param gives the exception answer with that code
// (5: the instrument is busy); BadCheck, Truncate, Delay, Silence, and the
// model's own ShortData (a read answer two data bytes short, its byte count
// and CRC made to match), OtherAddress (the answer names the next address)
// and OtherRegister (a write's answer names the next register).
//
//   TSimVKT7Line line;
//   line.AddMeter(TSimVKT7Meter::Standard(5));
//   rig.Line(line);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/rtl/clock.h"
#include "sim/line/meter_line.h"

struct TSimVKT7Meter {
  // Data types of register 3FFDh.
  static constexpr uint16_t kHour = 0, kDay = 1, kTotals = 3, kCurrent = 4, kCurrentTotals = 5, kProperties = 6;

  // One entry of the active-element list.
  struct TElement {
    uint16_t Number = 0;
    uint16_t Length = 4;
    bool Float = false;  // the value is an IEEE single (else an integer of Length bytes)
  };
  // A value as the instrument keeps it: the integer it stores (a float
  // element: the number) and its quality byte.
  struct TValue {
    double Raw = 0;
    uint8_t Quality = 0xC0;
  };
  using TValues = std::map<uint16_t, TValue>;

  // An instrument with both thermal systems (TV2 false: only TV1), firmware
  // 1.7, model 1, serial "00012345", report day 1, two decimals for every
  // property, no values yet. Active: elements 0 .. 20 and 77, with TV2 also
  // 22 .. 41 without 37 and 38, and 78; then 81.
  static TSimVKT7Meter Standard(uint8_t Address, bool TV2 = true);

  // Sets one value of a value set (and makes the element active when it is
  // not: integer of 4 bytes, or a float).
  void Set(TValues& In, uint16_t Element, double Raw, uint8_t Quality = 0xC0);
  bool IsActive(uint16_t Element) const;

  uint8_t Address = 0;
  uint8_t Version = 0x17;
  uint8_t Model = 1;
  std::array<uint8_t, 2> Schema{};
  uint8_t ReportDay = 1;
  std::string Serial = "00012345";  // eight characters
  size_t VersionBlockSize = 16;     // bytes of the version block
  std::array<uint8_t, 18> Dots{};   // properties
  std::vector<TElement> Active;
  TValues Current, CurrentTotals;
  TDateTime ClockOffset = 0;  // the instrument's clock minus the host's, days
  TDateTime BeginHour = 0;    // 0: the oldest hour record
  TDateTime BeginDay = 0;     // 0: the oldest day record
  // Archive records by their time in ms: hour records by their hour, day and
  // totals records by their date.
  std::map<int64_t, TValues> Hours, Days, Totals;
};

// What a session of one instrument has selected.
struct TSimVKT7Session {
  uint16_t Type = TSimVKT7Meter::kCurrent;
  std::vector<std::array<uint8_t, 6>> List;
  bool Dated = false;
  TDateTime Date = 0;
};

class TSimVKT7Line : public TSimMeterLine<TSimVKT7Meter, uint8_t, TSimVKT7Session> {
 public:
  // The code of the Model fault that drops the last two data bytes of a read answer.
  static constexpr int ShortData = 1, OtherAddress = 2, OtherRegister = 3;

  // The whole read and write requests to an instrument.
  static TSimBytes ReadFrame(uint8_t Address, uint16_t Reg);
  static TSimBytes WriteFrame(uint8_t Address, uint16_t Reg, uint8_t Count, const TSimBytes& Data);
  // Four date bytes of T (day, month, year - 2000, hour).
  static TSimBytes DateBytes(TDateTime T);
  static int64_t Key(TDateTime T);

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  std::optional<uint8_t> AddressOf(const TSimBytes& Request) override;
  TSimBytes AnswerFor(TSimVKT7Meter& Meter, const TSimBytes& Request) override;
  TSimBytes ErrorAnswer(const TSimBytes& Request, int Code) override;
  int AddressAt(const TSimBytes& /*Frame*/) const override { return 0; }
  void Seal(TSimBytes& Frame, const TSimBytes& Request) const override;
  bool ApplyFault(const TSimFault& Fault, TSimBytes& Frame, const TSimBytes& Request) override;

 private:
  // The data of a read; Code > 0: the exception answer instead.
  TSimBytes Read(TSimVKT7Meter& M, uint16_t Reg, int& Code);
  // A write; Code > 0: the exception answer.
  void Write(TSimVKT7Meter& M, uint16_t Reg, const TSimBytes& Data, int& Code);
  // The selected record, or nullptr.
  const TSimVKT7Meter::TValues* Selected(TSimVKT7Meter& M);
  static TSimBytes Frame(uint8_t Address, uint8_t Func, const TSimBytes& Body);
  // A read's exception answer ends in two bytes that are no CRC.
  static void UnsealReadException(TSimBytes& Frame);
  static constexpr uint8_t kUnlooked = 0xA5;
};
