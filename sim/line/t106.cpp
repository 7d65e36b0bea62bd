/*
 * Simulates a serial line of TEM-106 meters by answering read commands from byte images kept in
 * each meter. RequestEnd cuts a frame out of the stream by its length byte, AddressOf checks it,
 * and AnswerFor has Data fetch the payload and Seal close the frame. Day records reach the archive
 * through WriteDay, which takes its position from the pointer stored in main memory itself, so a
 * pointer placed there moves the next write. Tags are laid over the answer's copy and leave the
 * stored bytes as they were.
 */
#include "sim/line/t106.h"

#include <cstring>
#include <iterator>
#include <optional>

#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "sim/models.h"

// Count values of 4 bytes from At on (of the main memory or of a day record)
// that carry tags: Singles, the integer parts of totals (their Single
// fractions from FracAt on are 0 with tags on), or 32-bit integers.
struct TSimTEM106TagItem {
  // At and FracAt are offsets from the base that TagItems is given: 0 for main memory, the
  // record's own archive address for a day record.
  int Field;
  uint32_t At;
  int Count;
  enum { Single, Total, Integer } Kind;
  uint32_t FracAt = 0;
};

namespace {

// Packs two decimal digits, so 37 becomes 37h. V must lie in 0 .. 99; 100 would give A0h, which is
// no BCD.
uint8_t Bcd(int V) { return static_cast<uint8_t>((V / 10) << 4 | V % 10); }

uint8_t Sum(const uint8_t* B, size_t Len) {
  uint8_t s = 0;
  for (size_t i = 0; i < Len; ++i) s = static_cast<uint8_t>(s + B[i]);
  return s;
}

// Writes the low Bytes bytes of V, highest first: V = 1234h with Bytes = 2 shifts by 8 and then 0
// and stores 12h, 34h. Nothing is checked here, so the caller must leave room after At.
template <class C>
void PutBE(C& B, size_t At, uint32_t V, int Bytes) {
  for (int i = 0; i < Bytes; ++i) B[At + static_cast<size_t>(i)] = static_cast<uint8_t>(V >> (8 * (Bytes - 1 - i)));
}

// Copies the bit pattern instead of converting the number. PutBE then orders the bytes by shifts,
// so the host's byte order plays no part.
uint32_t FloatBits(float V) {
  uint32_t u;
  std::memcpy(&u, &V, 4);
  return u;
}

constexpr uint16_t kClockAt = 1154, kPointerAt = 1272;

// Tag fields (sim/tags.h) of the main memory, and of the day records.
enum : int {
  // Numbers run on from memory into day records, so a day temperature never shares a field number
  // with a running one.
  kTemperature = 1,
  kPressure,
  kFlow,
  kPower,
  kVolume,
  kMass,
  kEnergy,
  kTime,
  kDayTemperature,
  kDayVolume,
  kDayMass,
  kDayFlow
};

// What of the main memory carries tags: the running values (a total's
// integer part at 24 bytes behind its fraction). The configuration, the
// serial number, the clock and the day pointer keep their bytes.
constexpr TSimTEM106TagItem kMemoryTags[] = {
    {kTemperature, 512, 7, TSimTEM106TagItem::Single}, {kPressure, 564, 7, TSimTEM106TagItem::Single},
    {kFlow, 648, 12, TSimTEM106TagItem::Single},       {kPower, 696, 6, TSimTEM106TagItem::Single},
    {kVolume, 792, 6, TSimTEM106TagItem::Total, 768},  {kMass, 840, 6, TSimTEM106TagItem::Total, 816},
    {kEnergy, 888, 6, TSimTEM106TagItem::Total, 864},  {kTime, 1024, 31, TSimTEM106TagItem::Integer},
};
// What of a day record carries tags: the temperatures, flows and the
// volume and mass totals. The energies (which a master converts to other
// units), pressures, time counters, error bytes and the stamp keep theirs.
constexpr TSimTEM106TagItem kDayTags[] = {
    {kDayTemperature, 286, 7, TSimTEM106TagItem::Single},
    {kDayVolume, 28, 6, TSimTEM106TagItem::Total, 4},
    {kDayMass, 76, 6, TSimTEM106TagItem::Total, 52},
    {kDayFlow, 338, 6, TSimTEM106TagItem::Single},
};
// What the answer's bytes 1, 2 and 4 hold: the request's, XOR this.
constexpr uint8_t kNoEcho = 0x5A;

}  // namespace

// ---- a day record ----

std::array<uint8_t, TSimTEM106Day::kSize> TSimTEM106Day::Bytes() const {
  // Starting from zeros matters: bytes 148 .. 155, 368 .. 376 and 378 .. 383 are not assigned
  // below and go out as 0.
  std::array<uint8_t, kSize> b{};
  const TDateParts p = DecodeDateTime(Stamp);
  b[0] = Bcd(Hour);
  b[1] = Bcd(p.Day);
  b[2] = Bcd(p.Month);
  // A year before 2000, as the default Stamp gives, is stored as 00 because Bcd can't take a
  // negative number.
  b[3] = Bcd(p.Year >= 2000 ? p.Year - 2000 : 0);
  // Each quantity is a block of six 4-byte numbers, fractions first and integer parts 24 bytes
  // later. Volume channel 2 thus has its fraction at 12 and its integer part at 36.
  for (size_t k = 0; k < 6; ++k) {
    PutBE(b, 4 + 4 * k, FloatBits(VolumeFrac[k]), 4);
    PutBE(b, 28 + 4 * k, static_cast<uint32_t>(VolumeInt[k]), 4);
    PutBE(b, 52 + 4 * k, FloatBits(MassFrac[k]), 4);
    PutBE(b, 76 + 4 * k, static_cast<uint32_t>(MassInt[k]), 4);
    PutBE(b, 100 + 4 * k, FloatBits(EnergyFrac[k]), 4);
    PutBE(b, 124 + 4 * k, static_cast<uint32_t>(EnergyInt[k]), 4);
    // Five blocks of 24 bytes, one per counter. The last, c = 4 and k = 5, starts at 276 and ends
    // right before the codes at 280.
    for (size_t c = 0; c < 5; ++c) PutBE(b, 160 + 24 * c + 4 * k, static_cast<uint32_t>(Counters[c][k]), 4);
    b[280 + k] = Codes[k];
    PutBE(b, 314 + 4 * k, FloatBits(Pressures[k]), 4);
    PutBE(b, 338 + 4 * k, FloatBits(FlowValues[k]), 4);
    b[362 + k] = Errors[k];
  }
  PutBE(b, 156, static_cast<uint32_t>(CommonTime), 4);
  for (size_t k = 0; k < 7; ++k) PutBE(b, 286 + 4 * k, FloatBits(Temperatures[k]), 4);
  b[377] = Flag;
  return b;
}

// ---- the meter ----

TSimTEM106Meter::TSimTEM106Meter(uint8_t AAddress, int32_t Serial) : Address(AAddress) {
  // Memory has its 65536 bytes by now, since members are initialised before the constructor's
  // body. The pointer starts as 251000h, which is 200000h + 51000h.
  PutInt(338, Serial);
  SetDayPointer(0);
}

void TSimTEM106Meter::PutBytes(uint16_t At, const std::vector<uint8_t>& Bytes) {
  // Bytes that would fall past the end of memory are dropped; the sum is wider than 16 bits, so it
  // does not wrap to address 0.
  for (size_t i = 0; i < Bytes.size() && At + i < Memory.size(); ++i) Memory[At + i] = Bytes[i];
}

// These three do not check the address: the last one that fits is 65532 for four bytes and 65534
// for two.
void TSimTEM106Meter::PutSingle(uint16_t At, float V) { PutBE(Memory, At, FloatBits(V), 4); }
void TSimTEM106Meter::PutInt(uint16_t At, int32_t V) { PutBE(Memory, At, static_cast<uint32_t>(V), 4); }
void TSimTEM106Meter::PutShort(uint16_t At, int16_t V) { PutBE(Memory, At, static_cast<uint16_t>(V), 2); }

void TSimTEM106Meter::SetSystems(const std::vector<TSystem>& Systems) {
  Memory[0] = static_cast<uint8_t>(Systems.size());
  // One system is spread over four columns of six bytes. System 1 has its type at 2 and its masks
  // at 8, 14 and 20; a seventh system would run into the next column, hence the limit.
  for (size_t j = 0; j < Systems.size() && j < 6; ++j) {
    Memory[1 + j] = Systems[j].Type;
    Memory[7 + j] = Systems[j].Flows;
    Memory[13 + j] = Systems[j].Temperatures;
    Memory[19 + j] = Systems[j].Pressures;
  }
}

// For Base 768 and K = 2 the fraction goes to 776 and the integer part to 800. kMemoryTags relies
// on the same distance of 24.
void TSimTEM106Meter::SetTotal(uint16_t Base, int K, int32_t IntPart, float Frac) {
  PutSingle(static_cast<uint16_t>(Base + 4 * K), Frac);
  PutInt(static_cast<uint16_t>(Base + 24 + 4 * K), IntPart);
}

// Record 1 gives 200000h + 51000h + 180h = 251180h. RecNum is expected in 0 .. 367, which WriteDay
// ensures by its modulo.
void TSimTEM106Meter::SetDayPointer(int RecNum) {
  SetRawPointer(kPointerOffset + kDayBase + static_cast<uint32_t>(RecNum) * TSimTEM106Day::kSize);
}

void TSimTEM106Meter::SetRawPointer(uint32_t Value) { PutBE(Memory, kPointerAt, Value, 4); }

// The inverse of SetDayPointer. A pointer into the middle of a record rounds down to that record;
// one below the ring wraps in the unsigned subtraction to a huge number, which PutDay then
// ignores.
int TSimTEM106Meter::DayPointer() const {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | Memory[kPointerAt + static_cast<size_t>(i)];
  return static_cast<int>((v - kPointerOffset - kDayBase) / TSimTEM106Day::kSize);
}

void TSimTEM106Meter::PutDay(int RecNum, const std::array<uint8_t, TSimTEM106Day::kSize>& Bytes) {
  if (RecNum < 0 || RecNum >= kDayRecords) return;
  std::copy(Bytes.begin(), Bytes.end(), Archive.begin() + static_cast<ptrdiff_t>(RecNum) * TSimTEM106Day::kSize);
}

void TSimTEM106Meter::WriteDay(const TSimTEM106Day& Day) {
  // The position is read before the write and the pointer moved after it, so it names the record
  // written next. After record 367 it returns to 0 and the oldest day is overwritten.
  const int n = DayPointer();
  PutDay(n, Day.Bytes());
  SetDayPointer((n + 1) % kDayRecords);
}

// ---- the line ----

std::array<uint8_t, 6> TSimTEM106Line::ClockBytes(TDateTime T) {
  // Seconds come first here, whereas a day record's stamp begins with the hour. The year must be
  // 2000 or later.
  const TDateParts p = DecodeDateTime(T);
  return {Bcd(p.Sec), Bcd(p.Min), Bcd(p.Hour), Bcd(p.Day), Bcd(p.Month), Bcd(p.Year - 2000)};
}

TSimBytes TSimTEM106Line::RequestFrame(uint8_t Address, uint8_t Cmd, const TSimBytes& Data) {
  TSimBytes f = SimFrame(
      {0x55, Address, static_cast<uint8_t>(Address ^ 0xFF), 0x0F, Cmd, static_cast<uint8_t>(Data.size())}, Data);
  // Address 1, command 1 and data 02 00 04 sum to 6Dh modulo 256, so the check byte is 92h and the
  // whole frame sums to FFh.
  f.push_back(static_cast<uint8_t>(0xFF - Sum(f.data(), f.size())));
  return f;
}

// Overwrites the last byte, which must already be there as a place for the check byte.
void TSimTEM106Line::Seal(TSimBytes& F, const TSimBytes& /*Request*/) const {
  if (F.size() < 2) return;
  F.back() = static_cast<uint8_t>(0xFF - Sum(F.data(), F.size() - 1));
}

bool TSimTEM106Line::ApplyFault(const TSimFault& Fault, TSimBytes& F, const TSimBytes& /*Request*/) {
  // Six header bytes and a check byte are the least a frame has; below that the length byte at 5
  // can't be relied on.
  if (F.size() < 7) return false;
  switch (Fault.Code) {
    case BadSignature: F[0] = 0x55; return true;
    case ShortData:
      if (F[5] == 0) return false;
      // Takes the data byte just before the check byte and lowers the length to match. The old
      // check byte no longer fits, so the frame has to be sealed again.
      F.erase(F.end() - 2);
      F[5] = static_cast<uint8_t>(F[5] - 1);
      return true;
    // No data is added, so the length promises more bytes than the frame carries.
    case LongLength: F[5] = 80; return true;
    default: return false;
  }
}

TSimCut TSimTEM106Line::RequestEnd(const TSimBytes& Pending) {
  // Dropping a single byte lets the cutting find the next 55h after garbage. Pending must hold at
  // least one byte.
  if (Pending[0] != 0x55) return TSimCut::Noise(1);
  if (Pending.size() < 6) return TSimCut::NeedMore();
  // Six header bytes, the data and the check byte: N = 3 makes 10. Only the length is judged here;
  // the contents are left to AddressOf.
  const size_t len = 7 + static_cast<size_t>(Pending[5]);
  return Pending.size() < len ? TSimCut::NeedMore() : TSimCut::Request(len);
}

std::string TSimTEM106Line::Describe(const TSimBytes& R) {
  if (R.size() < 7) return "";
  return StrFmt("tem106 %u command %u", static_cast<unsigned>(R[1]), static_cast<unsigned>(R[4]));
}

std::optional<uint8_t> TSimTEM106Line::AddressOf(const TSimBytes& R) {
  // The size test comes first because it guards the indexing after it. No address means that no
  // meter answers.
  if (R.size() < 7 || R[0] != 0x55 || R[2] != static_cast<uint8_t>(R[1] ^ 0xFF) || R[3] != 0x0F ||
      R.size() != 7u + R[5] || Sum(R.data(), R.size()) != 0xFF)
    return std::nullopt;
  return R[1];
}

TSimBytes TSimTEM106Line::AnswerFor(TSimTEM106Meter& M, const TSimBytes& R) {
  TSimBytes d;
  // The data lies between the six header bytes and the check byte; the range is valid because
  // AddressOf has matched the size to the length byte. An empty result is silence.
  if (!Data(M, R[4], TSimBytes(R.begin() + 6, R.end() - 1), d)) return {};
  // Bytes 1 to 4 are not for the master to look at: they echo nothing of
  // the request.
  TSimBytes f = SimFrame({0xAA, static_cast<uint8_t>(R[1] ^ kNoEcho), static_cast<uint8_t>(R[2] ^ kNoEcho), 0xC3,
                          static_cast<uint8_t>(R[4] ^ kNoEcho), static_cast<uint8_t>(d.size())},
                         d);
  // Holds the place of the check byte; without it Seal would overwrite the last data byte.
  f.push_back(0);
  Seal(f, R);
  return f;
}

void TSimTEM106Line::TagItems(const TSimTEM106Meter& M, const TSimTEM106TagItem* Items, size_t Count, uint64_t Base,
                              uint64_t From, int64_t Index, TSimBytes& D) {
  // Offset of byte At of the item's block in D, when its 4 bytes are all there.
  auto inside = [&](uint32_t At) -> std::optional<size_t> {
    // A read from 510 of 8 bytes covers 510 .. 517: the temperature at 512 is tagged at offset 2,
    // while the one at 516 runs past the end and is left alone.
    const uint64_t a = Base + At;
    if (a < From || a + 4 > From + D.size()) return std::nullopt;
    return static_cast<size_t>(a - From);
  };
  for (size_t i = 0; i < Count; ++i) {
    const TSimTEM106TagItem& item = Items[i];
    for (int k = 0; k < item.Count; ++k) {
      const uint32_t at = item.At + 4 * static_cast<uint32_t>(k);
      const TSimTagKey key{item.Field, M.Address, Index + k};
      // The fraction is cleared on its own, before the integer part is looked for, so a read that
      // holds only fractions also shows zeros.
      if (item.Kind == TSimTEM106TagItem::Total) {
        if (auto frac = inside(item.FracAt + 4 * static_cast<uint32_t>(k))) PutBE(D, *frac, 0, 4);
      }
      const auto off = inside(at);
      if (!off) continue;
      if (item.Kind == TSimTEM106TagItem::Single)
        PutBE(D, *off, FloatBits(static_cast<float>(TagReal(key.Field, key.Unit, 0, key.Index))), 4);
      else
        PutBE(D, *off, static_cast<uint32_t>(Tag(key.Field, key.Unit, 0, 7, key.Index)), 4);
    }
  }
}

bool TSimTEM106Line::Data(TSimTEM106Meter& M, uint8_t Cmd, const TSimBytes& Req, TSimBytes& D) {
  if (M.Ignores.count(Cmd)) return false;
  switch (Cmd) {
    case 1: {
      if (Req.size() != 3 || Req[2] > 64) return false;
      const size_t at = static_cast<size_t>(Req[0] << 8 | Req[1]), n = Req[2];
      // The read may end exactly at the last byte: FFFFh with N = 1 passes, with N = 2 it gets no
      // answer.
      if (at + n > M.Memory.size()) return false;
      // The clock is written into memory before the copy, so a read across it sees the current
      // time. This replaces clock bytes put there earlier unless ClockRuns is off.
      if (M.ClockRuns) {
        const auto c = ClockBytes(ClockOf(M));
        std::copy(c.begin(), c.end(), M.Memory.begin() + kClockAt);
      }
      D.assign(M.Memory.begin() + static_cast<ptrdiff_t>(at), M.Memory.begin() + static_cast<ptrdiff_t>(at + n));
      if (Tagged()) TagItems(M, kMemoryTags, std::size(kMemoryTags), 0, at, 0, D);
      return true;
    }
    case 2: {
      // The sum is computed as int and can't wrap: 192 + 64 = 256 is the last range allowed.
      if (Req.size() != 2 || Req[1] > 64 || Req[0] + Req[1] > 256) return false;
      D.assign(M.Registers.begin() + Req[0], M.Registers.begin() + Req[0] + Req[1]);
      return true;
    }
    case 3: {
      if (Req.size() != 5 || Req[0] > 64) return false;
      const uint32_t at = static_cast<uint32_t>(Req[1]) << 24 | static_cast<uint32_t>(Req[2]) << 16 |
                          static_cast<uint32_t>(Req[3]) << 8 | Req[4];
      // Addresses outside the ring read as FFh, just like records not written yet.
      D.assign(Req[0], 0xFF);
      for (size_t i = 0; i < D.size(); ++i) {
        // Widened to 64 bits so that a read near FFFFFFFFh does not wrap round to low addresses.
        const uint64_t a = static_cast<uint64_t>(at) + i;
        if (a >= TSimTEM106Meter::kDayBase && a - TSimTEM106Meter::kDayBase < M.Archive.size())
          D[i] = M.Archive[static_cast<size_t>(a - TSimTEM106Meter::kDayBase)];
      }
      if (!Tagged()) return true;
      // the records the read touches that hold a day (their stamp set)
      for (uint64_t r = at < TSimTEM106Meter::kDayBase ? 0 : (at - TSimTEM106Meter::kDayBase) / TSimTEM106Day::kSize;
           r < TSimTEM106Meter::kDayRecords; ++r) {
        const uint64_t base = TSimTEM106Meter::kDayBase + r * TSimTEM106Day::kSize;
        if (base >= static_cast<uint64_t>(at) + D.size()) break;
        // Byte 1 is the BCD day, which is FFh only while the record is empty.
        if (M.Archive[r * TSimTEM106Day::kSize + 1] == 0xFF) continue;
        // An item has at most seven values, so steps of 16 keep the records' indexes apart: record
        // 2 uses 32 .. 38 for its temperatures.
        TagItems(M, kDayTags, std::size(kDayTags), base, at, static_cast<int64_t>(r) * 16, D);
      }
      return true;
    }
    default: return false;
  }
}

namespace {

// TEM-106 heat meters at addresses 1 and 2 on one RS485 line, each with a
// supply-and-flow system and a dead-end hot water system, running values,
// its clock on the host's and day records of the last sixty days.
std::unique_ptr<TSimPeer> MakeTEM106Line() {
  auto line = std::make_unique<TSimTEM106Line>();
  // Cutting off the fraction gives today's midnight.
  const TDateTime today = static_cast<double>(static_cast<int64_t>(Now()));
  for (uint8_t a = 1; a <= 2; ++a) {
    TSimTEM106Meter m(a, 106000 + a);
    // The masks share out the inputs: the first system has flows 0 and 1, the second flow 2 and
    // sensors 2 and 3.
    m.SetSystems({{2, 0x03, 0x03, 0x03}, {8, 0x04, 0x0C, 0x0C}});
    m.PutBytes(762, {3, 3, 3, 0, 0, 0});
    for (uint16_t k = 0; k < 6; ++k) {
      m.PutSingle(static_cast<uint16_t>(308 + 4 * k), 10.0f);  // upper flow limits, m3/h
      m.Memory[332 + k] = 100;
      m.Memory[1214 + k] = 4;
      m.PutShort(static_cast<uint16_t>(750 + 2 * k), 50);
    }
    for (uint16_t k = 0; k < 7; ++k) {
      // Adding the address tells the meters apart: at k = 3 meter 1 shows 41 degrees and meter 2
      // shows 42.
      m.PutSingle(static_cast<uint16_t>(512 + 4 * k), 70.0f - 10.0f * k + a);
      m.PutSingle(static_cast<uint16_t>(564 + 4 * k), 0.6f - 0.05f * k);
    }
    for (uint16_t k = 0; k < 12; ++k) m.PutSingle(static_cast<uint16_t>(648 + 4 * k), 1.5f + 0.25f * k);
    for (uint16_t k = 0; k < 6; ++k) {
      m.PutSingle(static_cast<uint16_t>(696 + 4 * k), 0.1f * (k + 1));
      m.SetTotal(768, k, 12000 * a + 100 * k, 0.5f);
      m.SetTotal(816, k, 11000 * a + 100 * k, 0.25f);
      m.SetTotal(864, k, 30000 * a + 10 * k, 0.75f);
    }
    for (uint16_t k = 0; k < 31; ++k) m.PutInt(static_cast<uint16_t>(1024 + 4 * k), 3600 * 24 * 100 + k);
    // Oldest first, because WriteDay appends. The sixty days fill records 0 .. 59 and leave the
    // pointer at 60.
    for (int d = 60; d >= 1; --d) {
      TSimTEM106Day day;
      // The stamp is the day after the one covered, so d = 1 is yesterday's record and carries
      // today's date.
      day.Stamp = today - d + 1;
      day.Codes = {3, 3, 3, 0, 0, 0};
      for (size_t k = 0; k < 6; ++k) {
        day.VolumeInt[k] = 12000 * a - 200 * d;
        day.MassInt[k] = 11000 * a - 190 * d;
        day.EnergyInt[k] = 30000 * a - 50 * d;
        day.FlowValues[k] = 1.5f + 0.01f * static_cast<float>(d);
        day.Pressures[k] = 0.6f - 0.05f * static_cast<float>(k);
        // Counters gain 86400 seconds a day, from 40 days at d = 60 to 99 at d = 1, just short of
        // the running counters' 100.
        for (auto& c : day.Counters) c[k] = 86400 * (100 - d);
      }
      for (size_t k = 0; k < 7; ++k) day.Temperatures[k] = 70.0f - 10.0f * static_cast<float>(k) + 0.1f * d;
      day.CommonTime = 86400 * (100 - d);
      m.WriteDay(day);
    }
    line->AddMeter(m);
  }
  return line;
}

}  // namespace

// A const at namespace scope is local to its source file by default; extern makes it visible to
// others.
extern const TSimModelInfo SimTEM106Model = {
    "tem106", TSimFrontKind::Tcp, MakeTEM106Line,
    "TEM-106 heat meters 1 and 2 on one RS485 line, behind a converter box over TCP"};
