// The TS30 heat computer as a Modbus RTU slave: its identification text
// (function 11h), its register map and its hour, day and month records
// (function 41h).
//
// Register map (register numbers from 0; a 32-bit value takes two
// registers, the high word first; floats are IEEE single precision):
//   holding 19 .. 28     formulas of W1 and W2: m1 and m2 of W1, m1 and m2 of
//                        W2, h1 and h2 of W1, h1 and h2 of W2, kind of W1,
//                        kind of W2 (kind 0 .. 5: "0", m*h, m*h - m*h,
//                        m*(h-h), (m-m)*h, (m-m)*(h-h))
//   holding 60 .. 64     formula of W3: m1, m2, h1, h2, kind
//   holding 65 .. 70     the sums W4, W5, W6: two registers each, the first
//                        W number and the second one signed (low bytes)
//   holding 80 .. 82     summer cold-water temperature on (1), first and
//                        last summer month
//   holding 83 .. 85     per pipe, what the archive keeps: 1 volume, 0 mass
//   holding 32768        serial number (32-bit)
//   holding 32784        the clock, Unix seconds (32-bit), running
//   holding 49160        cold-water temperature in winter (float)
//   holding 49248        cold-water temperature in summer (float)
//   input 32768 / 49212  W1 .. W3, integer parts (32-bit) / fractions (floats)
//   input 32774          M1 .. M3 in thousandths (32-bit)
//   input 32780          V1 .. V3 in thousandths (32-bit)
//   input 32786          Tnar, Tpr in seconds (32-bit)
//   input 32830 / 49234  W4 .. W6, integer parts / fractions (model 3)
//   input 49164          E1 .. E3 (floats)
//   input 49170          Qm1 .. Qm3 (floats)
//   input 49176          Qv1 .. Qv3 (floats)
//   input 49222          t1 .. t3 (floats)
//   input 49228          E4 .. E6 (floats, model 3)
//
// An archive request (function 41h) carries 11 bytes: 0, the kind (0 hour,
// 1 day, 2 month), 0, 1, 1, 0, 0, then the hour, day, month and year - 2000
// of the record's start. The answer has 54 data bytes for an hour record, 61
// for a day or month record: the kind, the end of the record's period (Unix
// seconds), the heat of W4, W5 and W6, the totals of pipes 1 to 3 in
// thousandths, t1 .. t3 in hundredths (signed 16-bit), a status word, the
// two time counters in seconds, zeros after; every number big-endian. A
// record the computer does not keep is answered with the next one it keeps
// of that kind, or with zeros (time 0) when there is none; a request of
// another form gets exception 3.
//
//   TSimTS30 ts30;                               // model 3, system type A-2
//   ts30.SetInputFloats(49170, {1.5f, 0, 0});    // Qm1
//   ts30.AddRecord(TSimTS30::kHour, start, record);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/rtl/datetime.h"
#include "sim/line/modbus_slave.h"

struct TSimTS30Record {
  std::array<uint32_t, 3> Heat{};   // W4, W5, W6
  std::array<uint32_t, 3> Total{};  // pipes 1 .. 3, thousandths
  std::array<int16_t, 3> Temp{};    // t1 .. t3, hundredths
  uint16_t Status = 0;
  uint32_t Tnar = 0, Tpr = 0;  // seconds
};

class TSimTS30 : public TSimModbusSlave {
 public:
  static constexpr uint8_t kHour = 0, kDay = 1, kMonth = 2;

  // A model 3 computer ("TSR-030" version "v2.1.0.3.17", serial number
  // 300123) of system type A-2 (W1 = m1 * (h1 - h2), W2 = 0, W3 = m3 * (h3 -
  // h0), W4 = W1, W5 = W3, W6 = 0), volume in the archive of every pipe,
  // cold water 5 degrees in winter and 15 from June to August, its clock on
  // the host's.
  TSimTS30();

  // The identification text; the answer carries it and a zero byte.
  void SetIdent(const std::string& Text);
  // Formula W (1 .. 3) of kind Kind with its mass and enthalpy numbers.
  void SetFormula(int W, uint16_t Kind, uint16_t M1, uint16_t M2, uint16_t H1, uint16_t H2);
  // Sum W (4 .. 6): its two registers as they are.
  void SetSum(int W, uint16_t A, uint16_t B);
  // 32-bit values and floats from register Reg on.
  void SetHoldingLongs(uint16_t Reg, const std::vector<uint32_t>& Values);
  void SetHoldingFloats(uint16_t Reg, const std::vector<float>& Values);
  void SetInputLongs(uint16_t Reg, const std::vector<uint32_t>& Values);
  void SetInputFloats(uint16_t Reg, const std::vector<float>& Values);
  // The clock runs this far (days) from the host's.
  void SetClockOffset(TDateTime Offset);
  // A record of Kind for the period starting at Start.
  void AddRecord(uint8_t Kind, TDateTime Start, const TSimTS30Record& Record);
  // The requests for records seen, as "kind yyyy-mm-dd hh".
  std::vector<std::string> RecordRequests() const;

  // Unix seconds of a local time, and back.
  static int64_t UnixSeconds(TDateTime T);

 protected:
  TSimBytes Reply(const TSimBytes& Request) override;
  TSimBytes UserReply(const TSimBytes& Pdu) override;
  size_t UserRequestSize() const override { return 15; }
  // Tags: the flows, temperatures, masses and volumes (the values a master
  // scales by powers of ten); the energies, heat values and time counters,
  // which it converts, keep their values, as do the configuration and the
  // clock.
  void TagRegisters(bool Holding, uint16_t First, std::vector<uint16_t>& Regs) override;

 private:
  static std::vector<uint16_t> Words(const std::vector<uint32_t>& Values);
  static std::vector<uint16_t> Words(const std::vector<float>& Values);
  // The end of the period of a record of Kind that starts at Start.
  static TDateTime PeriodEnd(uint8_t Kind, TDateTime Start);

  TDateTime FClockOffset = 0;
  std::array<std::map<int64_t, TSimTS30Record>, 3> FRecords;  // by the start in Unix seconds
  std::vector<std::string> FRecordRequests;
};
