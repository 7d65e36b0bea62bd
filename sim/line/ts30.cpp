/*
 * Serves a Modbus master from two stores: register words held by the slave base class, and archive
 * records held here in one ordered map per kind. The setters split 32-bit values and floats into
 * word pairs and hand them to SetHolding or SetInput. Reply refreshes the clock registers before
 * the base class builds the answer, TagRegisters changes words of a register read, and UserReply
 * answers the archive function from the maps. MakeTS30Line builds a computer whose records are
 * counted back from the host's clock.
 */
#include "sim/line/ts30.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/rtl/clock.h"
#include "platform/rtl/format.h"
#include "sim/models.h"

namespace {

// Tag fields of the records (sim/tags.h), each kind's ten apart.
constexpr int kRecordTotal = 100, kRecordTemp = 105;

// Appends the low Bytes bytes of V, highest first: PutBE(a, 3600, 4) adds 00 00 0E 10. Bits above
// the field are dropped.
void PutBE(TSimBytes& B, uint64_t V, int Bytes) {
  for (int i = Bytes - 1; i >= 0; --i) B.push_back(static_cast<uint8_t>(V >> (8 * i)));
}

}  // namespace

TSimTS30::TSimTS30() {
  SetIdent("TSR-030 v2.1.0.3.17");
  SetFormula(1, 3, 1, 0, 1, 2);
  SetFormula(2, 0, 0, 0, 0, 0);
  SetFormula(3, 3, 3, 0, 3, 0);
  SetSum(4, 1, 0);
  SetSum(5, 3, 0);
  SetSum(6, 0, 0);
  SetHolding(80, {1, 6, 8});
  SetHolding(83, {1, 1, 1});
  SetHoldingLongs(32768, {300123});
  SetHoldingFloats(49160, {5.0f});
  SetHoldingFloats(49248, {15.0f});
  // A vector made from a count holds zeros: three 32-bit values clear the six registers 32768 to
  // 32773.
  SetInputLongs(32768, std::vector<uint32_t>(3));
  SetInputLongs(32774, std::vector<uint32_t>(3));
  SetInputLongs(32780, std::vector<uint32_t>(3));
  SetInputLongs(32786, std::vector<uint32_t>(2));
  SetInputLongs(32830, std::vector<uint32_t>(3));
  for (uint16_t reg : {49164, 49170, 49176, 49212, 49222, 49228, 49234}) SetInputFloats(reg, std::vector<float>(3));
  SetClockOffset(0);
}

void TSimTS30::SetIdent(const std::string& Text) {
  TSimBytes data(Text.begin(), Text.end());
  data.push_back(0);
  SetSlaveId(data);
}

// W1 and W2 share interleaved blocks while W3 has one of its own with the kind last. For W = 2, i
// is 1, so the masses go to 21 and 22, the enthalpies to 25 and 26 and the kind to 28. A number
// other than 1 or 3 is taken as 2.
void TSimTS30::SetFormula(int W, uint16_t Kind, uint16_t M1, uint16_t M2, uint16_t H1, uint16_t H2) {
  if (W == 3) {
    SetHolding(60, {M1, M2, H1, H2, Kind});
    return;
  }
  const uint16_t i = W == 1 ? 0 : 1;
  SetHolding(static_cast<uint16_t>(19 + 2 * i), {M1, M2});
  SetHolding(static_cast<uint16_t>(23 + 2 * i), {H1, H2});
  SetHolding(static_cast<uint16_t>(27 + i), {Kind});
}

void TSimTS30::SetSum(int W, uint16_t A, uint16_t B) { SetHolding(static_cast<uint16_t>(65 + 2 * (W - 4)), {A, B}); }

std::vector<uint16_t> TSimTS30::Words(const std::vector<uint32_t>& Values) {
  std::vector<uint16_t> w;
  for (uint32_t v : Values) {
    w.push_back(static_cast<uint16_t>(v >> 16));
    w.push_back(static_cast<uint16_t>(v & 0xFFFF));
  }
  return w;
}

// Copies the bits of each float, since a cast would convert its value: 1.5f is 3FC00000h and gives
// the words 3FC0h and 0000h.
std::vector<uint16_t> TSimTS30::Words(const std::vector<float>& Values) {
  std::vector<uint32_t> bits;
  for (float f : Values) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    bits.push_back(b);
  }
  return Words(bits);
}

void TSimTS30::SetHoldingLongs(uint16_t Reg, const std::vector<uint32_t>& Values) { SetHolding(Reg, Words(Values)); }
void TSimTS30::SetHoldingFloats(uint16_t Reg, const std::vector<float>& Values) { SetHolding(Reg, Words(Values)); }
void TSimTS30::SetInputLongs(uint16_t Reg, const std::vector<uint32_t>& Values) { SetInput(Reg, Words(Values)); }
void TSimTS30::SetInputFloats(uint16_t Reg, const std::vector<float>& Values) { SetInput(Reg, Words(Values)); }

void TSimTS30::SetClockOffset(TDateTime Offset) {
  auto g = Hold();
  FClockOffset = Offset;
}

void TSimTS30::AddRecord(uint8_t Kind, TDateTime Start, const TSimTS30Record& Record) {
  auto g = Hold();
  // The test keeps the index within the three maps; a record of another kind is dropped. A second
  // record with the same start replaces the first.
  if (Kind <= kMonth) FRecords[Kind][UnixSeconds(Start)] = Record;
}

std::vector<std::string> TSimTS30::RecordRequests() const {
  auto g = Hold();
  return FRecordRequests;
}

// 25569 is 1 January 1970 as a TDateTime. Rounding matters because fractions such as 1/24 are
// inexact in binary, and cutting could give a key one second short. No time zone is applied.
int64_t TSimTS30::UnixSeconds(TDateTime T) { return std::llround((T - 25569.0) * 86400.0); }

// Months differ in length, so their end comes from the calendar: a start in December 2024 gives 1
// January 2025.
TDateTime TSimTS30::PeriodEnd(uint8_t Kind, TDateTime Start) {
  if (Kind == kHour) return Start + 1.0 / 24.0;
  if (Kind == kDay) return Start + 1.0;
  const TDateParts p = DecodeDateTime(Start);
  return p.Month == 12 ? EncodeDate(p.Year + 1, 1, 1) : EncodeDate(p.Year, p.Month + 1, 1);
}

TSimBytes TSimTS30::Reply(const TSimBytes& Request) {
  // The clock runs: its registers hold the time of the request.
  SetHoldingLongs(32784, {static_cast<uint32_t>(UnixSeconds(Now() + FClockOffset))});
  return TSimModbusSlave::Reply(Request);
}

void TSimTS30::TagRegisters(bool Holding, uint16_t First, std::vector<uint16_t>& Regs) {
  if (Holding) return;
  // the first register of three values each, and whether they are floats
  static constexpr std::pair<uint16_t, bool> kTagged[] = {
      {49170, true}, {49176, true}, {49222, true}, {32774, false}, {32780, false}};
  for (const auto& [reg, isFloat] : kTagged)
    for (uint16_t i = 0; i < 3; ++i) {
      const uint16_t at = static_cast<uint16_t>(reg + 2 * i);
      // Regs holds just the registers read, from First on, and a value is replaced only when both
      // its words are there. A read of four registers from 49171 changes 49172 and 49173 and
      // leaves the halves at either end.
      if (at < First || at + 2u > First + Regs.size()) continue;
      const std::vector<uint16_t> w = isFloat ? Words(std::vector<float>{static_cast<float>(TagReal(at, 0, 0))})
                                              : Words(std::vector<uint32_t>{static_cast<uint32_t>(Tag(at, 0, 0, 7))});
      std::copy(w.begin(), w.end(), Regs.begin() + (at - First));
    }
}

TSimBytes TSimTS30::UserReply(const TSimBytes& Pdu) {
  static const uint8_t kFixed[7] = {0, 0, 0, 1, 1, 0, 0};
  // The size is tested first, because everything below indexes up to Pdu[12].
  if (Pdu.size() != 13 || Pdu[3] > kMonth) return ExceptionPdu(Pdu, 3);
  // The fixed bytes start at Pdu[2]; i = 1 is the kind, which has been checked already.
  for (size_t i = 0; i < 7; ++i)
    if (i != 1 && Pdu[2 + i] != kFixed[i]) return ExceptionPdu(Pdu, 3);
  const uint8_t kind = Pdu[3];
  TDateTime start;
  if (!TryEncodeDate(2000 + Pdu[12], Pdu[11], Pdu[10], start) || Pdu[9] > 23) return ExceptionPdu(Pdu, 3);
  start += Pdu[9] / 24.0;
  // Logged after the checks, so a request refused with an exception does not show up in
  // RecordRequests.
  FRecordRequests.push_back(StrFmt("%d %04d-%02d-%02d %02d", kind, 2000 + Pdu[12], Pdu[11], Pdu[10], Pdu[9]));

  TSimBytes a = {Pdu[0], Pdu[1], kind};
  const auto& records = FRecords[kind];
  // Finds the first record starting at or after the time asked for. With records of 10:00 and
  // 12:00, a request for 11:00 gets the one of 12:00, and its end time, 13:00, tells the master
  // which it is.
  const auto it = records.lower_bound(UnixSeconds(start));
  if (it == records.end()) {
    // These four zeros are the end time 0; the resize at the end adds the rest.
    a.resize(a.size() + 4);
  } else {
    const TDateTime kept = 25569.0 + static_cast<double>(it->first) / 86400.0;
    PutBE(a, static_cast<uint64_t>(UnixSeconds(PeriodEnd(kind, kept))), 4);
    const TSimTS30Record& r = it->second;
    for (uint32_t v : r.Heat) PutBE(a, v, 4);
    // tagged: the totals and temperatures (in thousandths and hundredths)
    for (size_t i = 0; i < 3; ++i)
      PutBE(a, Tag(kRecordTotal + 10 * kind + static_cast<int>(i), 0, r.Total[i], 7, it->first), 4);
    // The cast to 16 bits keeps a negative temperature from being sign-extended into a huge raw
    // value: -150 becomes FF6Ah.
    for (size_t i = 0; i < 3; ++i)
      PutBE(a, Tag(kRecordTemp + 10 * kind + static_cast<int>(i), 0, static_cast<uint16_t>(r.Temp[i]), 4, it->first),
            2);
    PutBE(a, r.Status, 2);
    PutBE(a, r.Tnar, 4);
    PutBE(a, r.Tpr, 4);
  }
  // The fields above make 45 data bytes, so an hour record gets 9 zeros and the others 16. The 2
  // stands for the two bytes repeated from the request.
  a.resize(2 + (kind == kHour ? 54 : 61), 0);
  return a;
}

namespace {

// A TS30 heat computer (model 3, system type A-2) with running values, its
// clock on the host's, hour records of the last two days, day records of the
// last sixty days and month records of the last year.
std::unique_ptr<TSimPeer> MakeTS30Line() {
  auto ts30 = std::make_unique<TSimTS30>();
  ts30->SetInputFloats(49170, {1.25f, 1.2f, 0.05f});
  ts30->SetInputFloats(49176, {1.3f, 1.25f, 0.05f});
  ts30->SetInputFloats(49222, {72.5f, 48.25f, 55.0f});
  ts30->SetInputLongs(32774, {12345678, 11987654, 456789});
  ts30->SetInputLongs(32780, {12600000, 12200000, 470000});
  ts30->SetInputLongs(32786, {31536000, 3600});
  ts30->SetInputFloats(49164, {1520.5f, 0, 80.25f});
  ts30->SetInputLongs(32768, {1520000000, 0, 80000000});
  ts30->SetInputFloats(49212, {0.5f, 0, 0.25f});
  const TDateTime now = Now();
  // Cuts to the whole hour: 45000.53 x 24 is 1080012.72, and 1080012 / 24 gives 45000.5, which is
  // noon.
  const TDateTime hour = static_cast<double>(static_cast<int64_t>(now * 24.0)) / 24.0;
  const TDateTime today = static_cast<double>(static_cast<int64_t>(now));
  TSimTS30Record rec;
  rec.Total = {1250, 1200, 50};
  rec.Temp = {7250, 4825, 5500};
  for (int h = 48; h >= 1; --h) {
    rec.Heat = {static_cast<uint32_t>(100000000 + h * 1000), 0, static_cast<uint32_t>(5000000 + h)};
    rec.Tnar = 3600;
    ts30->AddRecord(TSimTS30::kHour, hour - h / 24.0, rec);
  }
  for (int d = 60; d >= 1; --d) {
    rec.Heat = {static_cast<uint32_t>(2400000000u + d * 1000), 0, static_cast<uint32_t>(120000000 + d)};
    rec.Tnar = 86400;
    ts30->AddRecord(TSimTS30::kDay, today - d, rec);
  }
  const TDateParts p = DecodeDateTime(now);
  for (int back = 12; back >= 1; --back) {
    // Counts months from year 0, so that going back crosses the year's end: three months before
    // March 2024 is 24287, which splits into year 2023 and month 11 + 1.
    const int month = p.Year * 12 + p.Month - 1 - back;
    rec.Heat = {static_cast<uint32_t>(4000000000u - back * 1000), 0, static_cast<uint32_t>(360000000 + back)};
    rec.Tnar = 2592000;
    ts30->AddRecord(TSimTS30::kMonth, EncodeDate(month / 12, month % 12 + 1, 1), rec);
  }
  return ts30;
}

}  // namespace

// A const object at namespace scope is local to its source file unless declared extern.
extern const TSimModelInfo SimTS30Model = {
    "ts30", TSimFrontKind::Tcp, MakeTS30Line,
    "TS30 heat computer (Modbus RTU slave 1, model 3) behind a converter box over TCP"};
