/*
 * Plays a heat computer that answers CR-ended text commands with prompted text or binary packets.
 * RequestEnd cuts a command out of the pending bytes, Reply strips its CR and AnswerTo picks the
 * answer, which Text or Packet then wraps. Three fields carry state between commands: FCalled
 * (session open), FVD (selected VD) and FSet (archive record chosen). CALL 255 has to come first,
 * and a record is sent after a SET has chosen it. Edit changes the shared FData while the peer is
 * in use, so answers follow the data as it stands at that moment.
 */
#include "sim/line/vist.h"

#include <string>

#include "platform/rtl/clock.h"
#include "platform/rtl/format.h"
#include "platform/rtl/win1251.h"
#include "sim/models.h"

namespace {

// Bytes per present field, mantissa plus one exponent byte: 5 means a four-byte mantissa, 2 a
// one-byte one. Values subtracts the exponent byte again.
constexpr uint8_t kTotalSizes[8] = {5, 5, 5, 5, 5, 5, 5, 9};
constexpr uint8_t kCurrentSizes[15] = {5, 5, 5, 5, 5, 5, 3, 3, 3, 3, 2, 2, 2, 5, 5};

// Writes at a fixed offset, over filler already there, and grows B with zeros when it is too
// short. 500 in four bytes gives 00 00 01 F4.
void PutBE(TSimBytes& B, size_t At, uint64_t V, size_t Count) {
  if (B.size() < At + Count) B.resize(At + Count, 0);
  for (size_t i = 0; i < Count; ++i) B[At + i] = static_cast<uint8_t>(V >> (8 * (Count - 1 - i)));
}

// Count bytes of V, least significant first when LSB.
void PutNumber(TSimBytes& B, uint64_t V, size_t Count, bool LSB) {
  // Negative numbers arrive as two's complement, so their low bytes are right at any Count: -2 in
  // two bytes is FF FE, most significant first.
  for (size_t i = 0; i < Count; ++i) B.push_back(static_cast<uint8_t>(V >> (8 * (LSB ? i : Count - 1 - i))));
}

void PutStamp(TSimBytes& B, TDateTime T) {
  const TDateParts p = DecodeDateTime(T);
  // The year goes out as its distance from 2000, so one byte holds 2000 to 2255.
  for (uint16_t v : {p.Hour, p.Min, p.Sec, p.Day, p.Month, static_cast<uint16_t>(p.Year - 2000)})
    B.push_back(static_cast<uint8_t>(v));
}

// Indexed by the same k as the bits of Mask and the entries of Fields; the three must stay in
// step.
constexpr uint8_t kRecordSizes[22] = {1, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2, 1, 1, 1, 4, 4, 1, 1, 1, 1, 3, 1};

// Start of T's hour.
TDateTime HourOf(TDateTime T) {
  const TDateParts p = DecodeDateTime(T);
  return EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, 0, 0, 0);
}

}  // namespace

TDateTime TSimVIST::ClockNow() const { return FData.Clock != 0.0 ? FData.Clock : Now(); }

TDateTime TSimVIST::LastUpDate(const TSimVISTArchive& A) const {
  return A.LastUpDate != 0.0 ? A.LastUpDate : HourOf(ClockNow());
}

int32_t TSimVIST::TotalRecords(const TSimVISTArchive& A) const {
  if (A.TotalRecords >= 0) return A.TotalRecords;
  // Both end hours count, hence the + 1: First at 10:20 and a newest stamp of 12:00 give 3
  // records. The 0.5 absorbs rounding errors of the day fractions. A First in a later hour than
  // the newest stamp gives none.
  const double hours = (HourOf(LastUpDate(A)) - HourOf(A.First)) * 24.0;
  return hours < 0 ? 0 : static_cast<int32_t>(hours + 0.5) + 1;
}

// The counter may wrap freely, as the mask keeps its low five bits; the values repeat after 32
// calls.
uint8_t TSimVIST::Filler() { return static_cast<uint8_t>(0xA0 | (FFill++ & 0x1F)); }

void TSimVIST::PutFiller(TSimBytes& B, size_t Count) {
  for (size_t i = 0; i < Count; ++i) B.push_back(Filler());
}

// The offsets of the head follow from the order of these pushes alone, so a field added or resized
// moves all that come after it.
TSimBytes TSimVIST::Head(const TSimVISTArchive& A) {
  TSimBytes d;
  PutFiller(d, 4);
  // Bit 7 is cleared from the filler first, as it would otherwise read as least significant byte
  // first.
  d.push_back(static_cast<uint8_t>((A.LSBFirst ? 0x80 : 0) | (Filler() & 0x7F)));
  PutFiller(d, 1);
  PutNumber(d, A.Mask, 4, A.LSBFirst);
  PutNumber(d, static_cast<uint16_t>(TotalRecords(A)), 2, A.LSBFirst);
  PutFiller(d, 4);
  PutStamp(d, LastUpDate(A));
  for (int32_t t : A.Totals) PutNumber(d, static_cast<uint32_t>(t), 4, A.LSBFirst);
  PutNumber(d, static_cast<uint64_t>(A.Total64), 8, A.LSBFirst);
  d.insert(d.end(), A.Exponents.begin(), A.Exponents.end());
  return d;
}

TSimBytes TSimVIST::Record(const TSimVISTArchive& A, int32_t Back) {
  TSimBytes d;
  // Stamps are in days, so hours are divided by 24: with the newest at 12:00 and no shift, Back =
  // 2 is stamped 10:00.
  PutStamp(d, HourOf(LastUpDate(A)) + (A.StampShift - Back) / 24.0);
  PutFiller(d, 1);
  for (size_t k = 0; k < 22; ++k)
    if (A.Mask >> k & 1)
      PutNumber(d, static_cast<uint64_t>(A.Fields[k]), kRecordSizes[k], k == 15 ? !A.LSBFirst : A.LSBFirst);
  return d;
}

void TSimVIST::Edit(const std::function<void(TSimVISTData&)>& Change) {
  auto g = Hold();
  Change(FData);
}

// Returns a copy taken under the same guard Edit uses; changing the copy does not reach the peer.
TSimVISTData TSimVIST::Data() const {
  auto g = Hold();
  return FData;
}

TSimBytes TSimVIST::Packet(uint8_t Type, const TSimBytes& Data) {
  // Len counts Sum and the type besides the data, hence + 2; Data may hold at most 253 bytes for
  // it to fit. Sum starts as the type and adds the data modulo 256: type 32 with data 00 01 00 09
  // A0 A1 gives Len 8 and Sum 6Bh.
  TSimBytes p = {'H', 'P', 'T', static_cast<uint8_t>(Data.size() + 2), Type, Type};
  for (uint8_t b : Data) p[4] = static_cast<uint8_t>(p[4] + b);
  p.insert(p.end(), Data.begin(), Data.end());
  return p;
}

TSimBytes TSimVIST::Text(const std::string& Body, int32_t Vdn) {
  const std::string s = Body + "\r\n[VDN:" + std::to_string(Vdn) + "]>";
  return TSimBytes(s.begin(), s.end());
}

TSimCut TSimVIST::RequestEnd(const TSimBytes& Pending) {
  for (size_t i = 0; i < Pending.size(); ++i)
    if (Pending[i] == '\r') return TSimCut::Request(i + 1);
  // Without a CR, up to 255 bytes wait for more; a longer run is dropped as noise so that it
  // cannot grow without end.
  return Pending.size() > 255 ? TSimCut::Noise(Pending.size()) : TSimCut::NeedMore();
}

int TSimVIST::CheckAt(const TSimBytes& Frame) const {
  // 4 is the index of Sum. Text answers have no checksum and give -1, which Reply also uses to
  // tell them from packets.
  return Frame.size() > 5 && Frame[0] == 'H' && Frame[1] == 'P' && Frame[2] == 'T' ? 4 : -1;
}

TSimBytes TSimVIST::Values(const TSimVISTField* Fields, const uint8_t* Sizes, size_t Count, int Table) {
  // The last two zeros hold the place of the mask, which is known after the loop.
  TSimBytes b = {static_cast<uint8_t>((FData.LSBFirst ? 0x80 : 0) | (Filler() & 0x7F)), Filler(), Filler(), 0, 0};
  uint16_t mask = 0;
  for (size_t k = 0; k < Count; ++k) {
    // An absent field takes no bytes; its clear mask bit is all that tells a reader to skip it.
    if (!Fields[k].Present) continue;
    mask = static_cast<uint16_t>(mask | 1u << k);
    const size_t n = Sizes[k] - 1u;
    // tagged: a mantissa of two bytes carries 4 digits, of three or more 6
    const int digits = n >= 3 ? 6 : n == 2 ? 4 : 0;
    // The tag number is distinct per table and field: totals use 1 to 8, current values 17 to 31.
    // One-byte mantissas go out untagged.
    const uint64_t mantissa =
        digits > 0 ? Tag(Table * 16 + static_cast<int>(k) + 1, FVD, static_cast<uint64_t>(Fields[k].Mantissa), digits)
                   : static_cast<uint64_t>(Fields[k].Mantissa);
    for (size_t i = 0; i < n; ++i) {
      const size_t shift = 8 * (FData.LSBFirst ? i : n - 1 - i);
      b.push_back(static_cast<uint8_t>(mantissa >> shift));
    }
    b.push_back(Fields[k].Exponent);
  }
  b[3] = static_cast<uint8_t>(mask >> 8);
  b[4] = static_cast<uint8_t>(mask);
  return b;
}

TSimBytes TSimVIST::ClockBytes() const {
  const TDateParts p = DecodeDateTime(FData.Clock != 0.0 ? FData.Clock : Now());
  return {static_cast<uint8_t>(p.Hour), static_cast<uint8_t>(p.Min),   static_cast<uint8_t>(p.Sec),
          static_cast<uint8_t>(p.Day),  static_cast<uint8_t>(p.Month), static_cast<uint8_t>(p.Year - 2000)};
}

TSimBytes TSimVIST::Reply(const TSimBytes& Request) {
  // RequestEnd ends a request at its CR, so there is a last byte to drop.
  TSimBytes a = AnswerTo(std::string(Request.begin(), Request.end() - 1));
  // Text answers and silence do not use up the count of spoiled sums.
  if (FData.SpoiledSums > 0 && CheckAt(a) == 4) {
    --FData.SpoiledSums;
    ++a[4];
  }
  return a;
}

TSimBytes TSimVIST::AnswerTo(const std::string& Cmd) {
  const std::string& cmd = Cmd;
  if (cmd.empty()) return {};
  if (cmd == "CALL 255") {
    // A repeated CALL 255 also resets the selection to VD 0 and forgets the chosen record.
    FCalled = true;
    FVD = 0;
    FSet = -1;
  } else if (!FCalled) {
    return {};
  }
  // Looked up after the session check, so a replaced CALL 255 still opens the session, while a
  // closed one stays silent. A replaced VDN selects nothing.
  if (auto a = FData.Answers.find(cmd); a != FData.Answers.end()) return a->second;
  if (cmd == "CALL 255") return Text("{OK}", FVD);
  if (cmd == "END") {
    FCalled = false;
    return {};
  }
  const size_t vds = FData.VDs.size();
  // Edit may shrink VDs below the selected index; VD 0 then stands in, so VDs must not be empty.
  const TSimVISTVD& vd = FData.VDs[static_cast<size_t>(FVD) < vds ? static_cast<size_t>(FVD) : 0];
  const TSimBytes clock = ClockBytes();
  if (cmd == "VER") return Text(StrFmt("{VER=%d}", FData.HLink), OtherVD());
  if (cmd == "VDC") return Text(StrFmt("{VDC=%d}", FData.VDC), OtherVD());
  if (cmd.rfind("VDN ", 0) == 0) {
    const std::string n = cmd.substr(4);
    // Compared as text, so "VDN 1" matches but "VDN 01" gets {ERR}.
    for (size_t i = 0; i < vds; ++i)
      if (n == std::to_string(i)) {
        FVD = static_cast<int32_t>(i);
        return Text("{OK}", FVD);
      }
    return Text("{ERR}", FVD);
  }
  if (cmd == "?") return Text("{NAME=" + vd.Name + "}{VDN=" + std::to_string(OtherVD()) + "}", OtherVD());
  if (cmd == "DATE") return Text(StrFmt("{DATE=%.2d-%.2d-%.2d}", clock[3], clock[4], clock[5]), OtherVD());
  if (cmd == "TIME") return Text(StrFmt("{TIME=%.2d:%.2d:%.2d}", clock[0], clock[1], clock[2]), OtherVD());
  if (cmd == "/SYS CFG 0") {
    TSimBytes d;
    PutBE(d, 0, FData.Days, 2);
    PutBE(d, 2, FData.Hours, 2);
    PutFiller(d, 2);
    return Packet(32, d);
  }
  if (cmd == "/SYS SPC 0") {
    TSimBytes d;
    for (const std::string* s : {&FData.Version, &FData.Type, &FData.Serial}) {
      d.insert(d.end(), s->begin(), s->end());
      d.push_back(0);
    }
    PutFiller(d, 3);
    return Packet(30, d);
  }
  if (cmd == "/SYS SPC 1") {
    TSimBytes d;
    // Filler first, then the limits over it: maxima at 21 and 54, exponents at 25 and 58, minima
    // at 35 and 68.
    PutFiller(d, 99);
    for (size_t j = 0; j < 2; ++j) {
      PutBE(d, 21 + 33 * j, static_cast<uint32_t>(vd.GMax[j]), 4);
      d[25 + 33 * j] = vd.GExponent[j];
      PutBE(d, 35 + 33 * j, static_cast<uint32_t>(vd.GMin[j]), 4);
    }
    return Packet(31, d);
  }
  if (cmd == "/SYS CFG 1") {
    TSimBytes d;
    PutFiller(d, 16);
    PutBE(d, 12, vd.DUFD, 2);
    PutBE(d, 14, vd.DURT, 2);
    return Packet(33, d);
  }
  if (cmd == "/ARC/DLD H") return Packet(20, Head(vd.Archive));
  if (cmd.rfind("/ARC/DLD SET ", 0) == 0) {
    const std::string n = cmd.substr(13);
    // Six digits at most keep the number far from overflow. Once -1, back stays -1, so one bad
    // character refuses the whole number; a refused SET leaves FSet as it was.
    int64_t back = n.empty() || n.size() > 6 ? -1 : 0;
    for (char c : n) back = c >= '0' && c <= '9' && back >= 0 ? back * 10 + (c - '0') : -1;
    if (back < 0 || back >= TotalRecords(vd.Archive)) return Text("{ERR}", OtherVD());
    FSet = static_cast<int32_t>(back);
    return Text("{OK}", OtherVD());
  }
  // Before a SET this falls through to the unknown-command text. VDN keeps FSet, so after a change
  // of VD the same position is read from the other archive.
  if (cmd == "/ARC/DLD =" && FSet >= 0) return Packet(21, Record(vd.Archive, FSet));
  if (cmd == "/MON G") return Packet(10, Values(vd.Totals.data(), kTotalSizes, 8, 0));
  if (cmd == "/MON C") return Packet(11, Values(vd.Current.data(), kCurrentSizes, 15, 1));
  if (cmd == "/MON TC" && FData.HLink >= 102) {
    TSimBytes d = clock;
    const TSimBytes v = Values(vd.Current.data(), kCurrentSizes, 15, 1);
    d.insert(d.end(), v.begin(), v.end());
    return Packet(13, d);
  }
  return Text("HL0 unknown command '" + cmd + "'", OtherVD());
}

namespace {

// A VIS.T with two VDs (heating and hot water) on the host's clock, each with
// its hour archive.
std::unique_ptr<TSimPeer> MakeVISTLine() {
  TSimVISTData d;
  d.VDC = 2;
  d.VDs.resize(2);
  d.VDs[0].Name = Win1251("Отопление");
  d.VDs[1].Name = Win1251("ГВС");
  d.Days = 1;
  d.Hours = 9;
  for (size_t v = 0; v < 2; ++v) {
    TSimVISTVD& vd = d.VDs[v];
    for (size_t k = 0; k < 8; ++k) vd.Totals[k] = {true, static_cast<int64_t>(123456 * (k + 1) + 1000 * v), 2};
    for (size_t k = 0; k < 15; ++k) vd.Current[k] = {true, static_cast<int64_t>(10 * (k + 1) + v), 1};
    vd.Current[14] = {true, 0, 0};  // flags
    vd.GMax = {500, 500};
    vd.GMin = {5, 5};
    vd.GExponent = {1, 1};
    // An hour archive of two days that grows by a record every hour.
    TSimVISTArchive& a = vd.Archive;
    a.Mask = 0x4003F;
    // TotalRecords and LastUpDate keep their defaults, so the count follows the clock: 49 records
    // at first, both end hours included.
    a.First = Now() - 2.0;
    a.Exponents = {2, 2, 2, 3};
    a.Totals = {123456, 23456, 3456, 456, 56, 6, 1500};
    a.Total64 = 987654321;
    a.Fields = {{150, 1200, 1100, 300, 4500, 4400, 120}};
    a.Fields[14] = 5000;
    a.Fields[18] = 7;
  }
  return std::make_unique<TSimVIST>(d);
}

}  // namespace

extern const TSimModelInfo SimVISTModel = {
    "vist", TSimFrontKind::Tcp, MakeVISTLine,
    "VIS.T heat computer with two VDs (0 and 1) behind a converter box over TCP"};
