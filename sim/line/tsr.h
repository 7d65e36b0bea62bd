// The TSR heat computer on a serial line. A request is
//
//   L  command  data (L - 4 bytes)  sub-address  check
//
// with L the length of the whole request and check = (256 - XOR of the
// bytes before it) mod 256; a request with a wrong length or check is not
// answered. Every answer starts with the start flag 00h, after a few bytes
// of line noise (Noise):
//
//   text commands   the text, then 00h: 'O' type and version, 'P' serial
//                   number, 9Eh volume units, A9h heat units, D5h scheme (code
//                   page 866), 'B' date "dd.mm.yy", 'C' time "hh:nn:ss", and
//                   the current values by command and sub-address
//   08h, 18h        data: address high byte, address low byte and R filler
//                   bytes; answered with the address (high byte first), R
//                   bytes of the main (08h) or second (18h) half of the
//                   archive memory from that address, and one byte more,
//                   which carries nothing: A0h .. BFh, another at every
//                   answer, never a byte of its request
//
// Archive memory: hour records of 42 bytes in a ring of 1428 from 2048, day
// records of 40 bytes in a ring of 60 from 62048; the record of a time sits
// at the computer's day number (365 a year, one more every fourth year, one
// more after February of a Gregorian leap year), times 24
// plus the hour for hour records. A record's first four bytes are its day,
// month, year - 2000 and hour (23 for day records).
//
// Faults: Silence, Delay, Truncate; Once() answers the next request of a
// command with a text of the test's; Unanswered names the text requests
// (command, sub-address) the computer never answers, as a computer may leave
// a unit of a channel it does not have.
//
//   TSimTSR tsr;
//   tsr.Edit([](TSimTSRData& d) { d.Texts[{0x30, 1}] = "12.5"; });
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/clock.h"
#include "sim/line/instrument.h"

struct TSimTSRData {
  // Texts by (command, sub-address): identification, units, values.
  std::map<std::pair<uint8_t, uint8_t>, std::string> Texts;
  // The clock runs this many days ahead of the host's.
  double ClockOffset = 0.0;
  // Bytes before the start flag of every answer.
  std::vector<uint8_t> Noise = {0xFF, 0x55};
  // The address echo of archive answers is off by this much.
  int32_t AddressSkew = 0;
  // Text requests (command, sub-address) never answered.
  std::set<std::pair<uint8_t, uint8_t>> Unanswered;
};

class TSimTSR : public TSimInstrument {
 public:
  static constexpr uint32_t kHourBase = 2048, kHourCount = 1428, kHourSize = 42;
  static constexpr uint32_t kDayBase = 62048, kDayCount = 60, kDaySize = 40;

  // A computer "TSR-022 1.02", serial number 000123, volume units m3, heat
  // units GJ, scheme Б-2.
  TSimTSR();

  void Edit(const std::function<void(TSimTSRData&)>& Change);
  // The computer's clock shows T now.
  void SetClock(TDateTime T);
  // The next request of Cmd (any sub-address) is answered with Text.
  void Once(uint8_t Cmd, const std::string& Text);

  // The memory address of the hour (day) record of T.
  static uint32_t HourAddress(TDateTime T);
  static uint32_t DayAddress(TDateTime T);
  // Puts both halves of a record at Address (each cut or padded with 0 to
  // Size bytes).
  void PutRecord(uint32_t Address, uint32_t Size, const std::vector<uint8_t>& Main, const std::vector<uint8_t>& Second);
  // The record of T: Main with its first four bytes set to T's stamp.
  void PutHourRecord(TDateTime T, const std::vector<uint8_t>& Main, const std::vector<uint8_t>& Second);
  void PutDayRecord(TDateTime T, const std::vector<uint8_t>& Main, const std::vector<uint8_t>& Second);

  // Writes V into a record half at At: a Single (least significant byte
  // first), or a number of Width bytes, most significant first.
  static void PutSingle(std::vector<uint8_t>& Half, size_t At, float V);
  static void PutNumber(std::vector<uint8_t>& Half, size_t At, uint32_t V, size_t Width);

  // A request frame (the computer's view of it, with its check).
  static TSimBytes Frame(uint8_t Cmd, uint8_t Sub, const TSimBytes& Data = {});

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;
  int CheckAt(const TSimBytes& /*Frame*/) const override { return -1; }

 private:
  std::string Text(uint8_t Cmd, uint8_t Sub);
  // Main with its first four bytes set to T's date and Hour.
  void PutStamped(uint32_t Address, uint32_t Size, TDateTime T, uint8_t Hour, const std::vector<uint8_t>& Main,
                  const std::vector<uint8_t>& Second);

  TSimTSRData FData;
  uint8_t FFill = 0;  // the byte after an archive half
  std::map<uint8_t, std::deque<std::string>> FOnce;
  std::vector<uint8_t> FMain, FSecond;  // the two halves of the archive memory
};
