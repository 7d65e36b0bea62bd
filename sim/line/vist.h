// The VIS.T heat computer on its serial line, speaking HLink. Requests are
// text commands ended by CR. Text answers end with the prompt "[VDN:n]>"
// and carry values as {KEY=VALUE} items; binary answers are one packet:
// "HPT", Len (the bytes after it), Sum (8-bit sum of the type and the data),
// the type, the data. The computer answers nothing until "CALL 255" opens a
// session and nothing after "END"; an empty line is never answered.
//
// Only the answers to CALL 255 and VDN name the selected VD in their prompt;
// the prompt of every other text answer, and the VDN item of the name,
// name a VD the computer does not have (nothing reads them as the selected
// VD). Every byte of a packet that carries nothing (the unused bytes of a
// value block and of the head, the low bits of their byte-order byte, the
// byte after a record's stamp, the bytes around the configuration words and
// limits, bytes after the texts and words) holds A0h .. BFh, another at
// every answer: no character of a request, and no packet reads the same
// twice but for what it carries.
//
//   CALL 255     {OK}
//   VER, VDC     {VER=n}, {VDC=n}
//   VDN i        selects VD i: {OK}; a VD it does not have: {ERR}
//   ?            {NAME=...}{VDN=...} of the selected VD
//   DATE, TIME   {DATE=dd-mm-yy}, {TIME=hh:nn:ss}
//   /SYS CFG 0   type 32: two big-endian words (days, hours of the report)
//   /SYS SPC 0   type 30: version, type and serial texts, each ended by NUL
//   /SYS SPC 1   type 31: per flow j = 0, 1 the big-endian 32-bit maximum
//                at 21 + 33j, its decimal exponent at 25 + 33j and the
//                minimum at 35 + 33j
//   /SYS CFG 1   type 33: two big-endian words at 12 and 14
//   /MON G       type 10: the totals of the selected VD
//   /MON TC      type 13 (HLink 102 on): the clock (hour, minute, second,
//                day, month, year - 2000), then the current values
//   /MON C       type 11: the current values
//   /ARC/DLD H   type 20: the head of the selected VD's hour archive
//   /ARC/DLD SET n   {OK} and record n back from the newest (0) is the
//                one sent next; {ERR} when the archive has no record n
//   /ARC/DLD =   type 21: that record
// Anything else is answered with a text line beginning "HL0".
//
// Totals and current values go in one value block: byte 0 bit 7 set when
// the numbers are least significant byte first, bytes 1 .. 2 zero, bytes
// 3 .. 4 the big-endian presence mask, then every present field as its
// mantissa and an unsigned decimal exponent byte: the totals 4-byte signed
// mantissas, the last an 8-byte one; the current values 4-byte (0 .. 5, 13,
// 14), 2-byte signed (6 .. 9) and 1-byte unsigned (10 .. 12) mantissas.
//
// The hour archive: the head holds at 4 bit 7 the byte order of the head's
// and the records' numbers (set: least significant byte first), at 6 the
// 32-bit Mask of the record fields, at 10 the 16-bit count of records, at
// 16 the stamp of the newest (hour, minute, second, day, month, year -
// 2000), at 22 .. 45 six 32-bit totals, at 46 a 32-bit total, at 50 a 64-bit
// total and at 58 .. 61 four decimal exponents. A record is its stamp (the
// end of its hour), a byte 0 and the fields of the Mask: field k is 1, 4 or
// 2 bytes (sizes 1, 4 x 6, 2 x 4, 1 x 3, 4, 4, 1 x 4, 3, 1); field 15 has its
// bytes in the order opposite to the head's.
//
// Faults: the peer's queue (BadCheck spoils a packet's Sum); SpoiledSums
// spoils the Sum of the next packets only; Answers replaces the answer to a
// command (an empty one: silence, as of a computer that never answers
// /SYS CFG 0, /SYS SPC 1 or /SYS CFG 1, which it may leave unanswered).
//
//   TSimVIST vist;
//   vist.Edit([](TSimVISTData& d) { d.VDs[0].Totals[0] = {true, 12345, 2}; });
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/rtl/datetime.h"
#include "sim/line/instrument.h"

struct TSimVISTField {
  bool Present = false;
  int64_t Mantissa = 0;
  uint8_t Exponent = 0;
};

struct TSimVISTArchive {
  bool LSBFirst = false;
  uint32_t Mask = 0;
  std::array<int32_t, 7> Totals{};  // at 22, 26 .. 46
  int64_t Total64 = 0;              // at 50
  std::array<uint8_t, 4> Exponents{};
  std::array<int64_t, 22> Fields{};  // every record's fields
  // The stamp of the newest record; 0: the start of the clock's hour.
  TDateTime LastUpDate = 0.0;
  // The records kept; -1: every hour from the stamp First to the newest.
  int32_t TotalRecords = -1;
  TDateTime First = 0.0;
  // Record stamps are this many hours off.
  int32_t StampShift = 0;
};

struct TSimVISTVD {
  std::string Name = "VD";
  std::array<TSimVISTField, 8> Totals{};
  std::array<TSimVISTField, 15> Current{};
  // /SYS SPC 1 and /SYS CFG 1.
  std::array<int32_t, 2> GMax{}, GMin{};
  std::array<uint8_t, 2> GExponent{};
  uint16_t DUFD = 0, DURT = 0;
  TSimVISTArchive Archive;
};

struct TSimVISTData {
  int32_t HLink = 102;
  int32_t VDC = 1;  // the count VDC reports
  std::vector<TSimVISTVD> VDs = std::vector<TSimVISTVD>(1);
  std::string Version = "3.2", Type = "T-09", Serial = "12345";
  uint16_t Days = 0, Hours = 0;  // /SYS CFG 0
  bool LSBFirst = false;         // numbers of the value blocks
  // The clock; 0: the host's.
  TDateTime Clock = 0.0;
  // The next packets sent carry a Sum one off.
  int32_t SpoiledSums = 0;
  // Answers in place of the computer's own, by command (no CR).
  std::map<std::string, TSimBytes> Answers;
};

class TSimVIST : public TSimInstrument {
 public:
  explicit TSimVIST(const TSimVISTData& Data = {}) : FData(Data) {}

  void Edit(const std::function<void(TSimVISTData&)>& Change);
  TSimVISTData Data() const;

  // A packet of Type around Data.
  static TSimBytes Packet(uint8_t Type, const TSimBytes& Data);
  // A text answer with the prompt of VD Vdn.
  static TSimBytes Text(const std::string& Body, int32_t Vdn);

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimBytes Reply(const TSimBytes& Request) override;
  int CheckAt(const TSimBytes& Frame) const override;

 private:
  // The value fields of one table (0 totals, 1 current values); tagged as
  // the table's field k of the VD chosen.
  TSimBytes Values(const TSimVISTField* Fields, const uint8_t* Sizes, size_t Count, int Table);
  TSimBytes ClockBytes() const;
  TSimBytes AnswerTo(const std::string& Cmd);
  TDateTime ClockNow() const;
  TDateTime LastUpDate(const TSimVISTArchive& A) const;
  int32_t TotalRecords(const TSimVISTArchive& A) const;
  TSimBytes Head(const TSimVISTArchive& A);
  TSimBytes Record(const TSimVISTArchive& A, int32_t Back);
  // A byte that carries nothing: A0h .. BFh, the next at every call.
  uint8_t Filler();
  // Count such bytes.
  void PutFiller(TSimBytes& B, size_t Count);
  // A VD the computer does not have, for prompts that name none.
  int32_t OtherVD() const { return static_cast<int32_t>(FData.VDs.size()) + 4; }

  TSimVISTData FData;
  bool FCalled = false;
  int32_t FVD = 0;
  int32_t FSet = -1;
  uint8_t FFill = 0;
};
