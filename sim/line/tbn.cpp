/*
 * Simulates KM-5 and PM-5 heat meters that share a line and take 16-byte requests closed by an XOR
 * and a sum. Reply handles broadcasts by going through the meters itself and leaves the rest to
 * the base class, with AddressOf and AnswerFor as its hooks. On both paths Data fills the payload
 * and Frame wraps it. An archive record is read in two steps: command 34h finds its position by
 * date and 41h takes that position.
 */
#include "sim/line/tbn.h"

#include <cstring>

#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "sim/models.h"

namespace {

// Both the capacity of the event log and the modulus of its entry numbers, which run 0 .. 4095.
constexpr uint16_t kLogSize = 4096;

uint8_t Bcd(int V) { return static_cast<uint8_t>((V / 10) << 4 | V % 10); }
// Digits above 9 are not refused: 1Fh gives 25. Dates and times made from the result are judged by
// the encoding functions.
int FromBcd(uint8_t B) { return (B >> 4) * 10 + (B & 0x0F); }

uint8_t Xor(const uint8_t* B, size_t Len) {
  uint8_t x = 0;
  for (size_t i = 0; i < Len; ++i) x ^= B[i];
  return x;
}

uint8_t Sum(const uint8_t* B, size_t Len) {
  uint8_t s = 0;
  for (size_t i = 0; i < Len; ++i) s = static_cast<uint8_t>(s + B[i]);
  return s;
}

void PutU16(TSimBytes& B, size_t At, uint16_t V) {
  B[At] = static_cast<uint8_t>(V & 0xFF);
  B[At + 1] = static_cast<uint8_t>(V >> 8);
}

// Lowest byte first, so 00012345h goes out as 45 23 01 00.
void PutU32(TSimBytes& B, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[At + static_cast<size_t>(i)] = static_cast<uint8_t>(V >> (8 * i));
}

void PutFloat(TSimBytes& B, size_t At, float V) {
  uint32_t u;
  std::memcpy(&u, &V, 4);
  PutU32(B, At, u);
}

uint32_t GetU32(const uint8_t* B) {
  return static_cast<uint32_t>(B[0]) | static_cast<uint32_t>(B[1]) << 8 | static_cast<uint32_t>(B[2]) << 16 |
         static_cast<uint32_t>(B[3]) << 24;
}

// A whole request with sound check bytes.
bool Sound(const TSimBytes& R) { return R.size() == 16 && Xor(R.data(), 14) == R[14] && Sum(R.data(), 14) == R[15]; }

// A date from the BCD day, month and year - 2000 bytes; false when invalid.
bool DateOfBytes(const uint8_t* DMY, TDateTime& T) {
  // Bytes 15h 03h 24h give 15 March 2024; a day that the month lacks gives false.
  return TryEncodeDate(2000 + FromBcd(DMY[2]), FromBcd(DMY[1]), FromBcd(DMY[0]), T);
}

}  // namespace

// ---- the meter ----

TSimKM5Meter TSimKM5Meter::KM5(uint32_t Address, uint8_t Variant, const std::string& Version) {
  TSimKM5Meter m;
  m.Address = Address;
  // The type code counts from 0, so a KM-5-4 has code 3.
  m.TypeCode = static_cast<uint8_t>(Variant - 1);
  m.Version = Version;
  m.SetEEPROMFloat(0x46, 6.0f);   // Gmax1, m3/h
  m.SetEEPROMFloat(0x44, 4.0f);   // Gmin1, % of Gmax1
  m.SetEEPROMFloat(0x4B, 10.0f);  // Gmax2
  m.SetEEPROMFloat(0x49, 2.0f);   // Gmin2, % of Gmax2
  m.SetEEPROMByte(0x1E, 0x00);
  return m;
}

TSimKM5Meter TSimKM5Meter::PM5(uint32_t Address, const std::string& Version) {
  TSimKM5Meter m = KM5(Address, 1, Version);
  // The type code can't tell a PM-5 from the first KM-5 variant, as both have 0; this flag does,
  // through the letter in the version answer.
  m.IsPM5 = true;
  m.TypeCode = 0;
  return m;
}

void TSimKM5Meter::SetEEPROMFloat(uint8_t Cell, float V) {
  uint32_t u;
  std::memcpy(&u, &V, 4);
  // A cell is two bytes, so a float takes two cells: cell 46h fills byte addresses 8Ch .. 8Fh,
  // lowest byte first.
  for (int i = 0; i < 4; ++i) EEPROM[static_cast<uint16_t>(2 * Cell + i)] = static_cast<uint8_t>(u >> (8 * i));
}

// Sets the cell's first byte only; if the second was never set, command 0Eh reads it as FFh.
void TSimKM5Meter::SetEEPROMByte(uint8_t Cell, uint8_t V) { EEPROM[static_cast<uint16_t>(2 * Cell)] = V; }

TSimKM5Meter::TRecord& TSimKM5Meter::AddRecord(uint8_t Kind, TDateTime Start, uint8_t Variant,
                                               const std::array<float, 14>& Values) {
  TRecord r;
  r.Kind = Kind;
  r.Start = Start;
  r.Variant = Variant;
  r.Values = Values;
  const TDateParts p = DecodeDateTime(Start);
  // The stamp names the hour that ends the record: one starting at 23:00 carries 24h, as day,
  // month and year records do. Command 34h searches by the same convention.
  r.Stamp = {0, Bcd(p.Day), Bcd(p.Month), Bcd(p.Year - 2000), 0, Bcd(Kind == kHour ? p.Hour + 1 : 24), 0, 0};
  // The place in Archive is the position that 34h reports and 41h expects, so the order of the
  // calls matters.
  Archive.push_back(r);
  return Archive.back();
}

// Entries form a ring from LogFirst to LogLast. When 4096 are held, the number after LogLast is
// LogFirst: with 0 .. 4095 in use, entry 0 is erased, LogFirst becomes 1 and the new event is
// stored as 0.
void TSimKM5Meter::AddEvent(uint8_t Code, uint8_t Info, TDateTime Time) {
  uint16_t n = LogFirst;
  if (!Log.empty()) {
    n = static_cast<uint16_t>((LogLast + 1) % kLogSize);
    if (Log.size() >= kLogSize) {
      Log.erase(LogFirst);
      LogFirst = static_cast<uint16_t>((LogFirst + 1) % kLogSize);
    }
  }
  Log[n] = {Code, Info, Time};
  LogLast = n;
}

// ---- the line ----

std::array<uint8_t, 8> TSimKM5Line::TimeBytes(TDateTime T, uint8_t B0, uint8_t B4) {
  const TDateParts p = DecodeDateTime(T);
  return {B0, Bcd(p.Day), Bcd(p.Month), Bcd(p.Year - 2000), B4, Bcd(p.Hour), Bcd(p.Min), Bcd(p.Sec)};
}

// Four address bytes, the command and two check bytes leave 1, 25 or 65 bytes of payload.
size_t TSimKM5Line::AnswerLength(uint8_t Cmd) { return Cmd == 0x30 ? 8 : Cmd < 0x40 ? 32 : 72; }

TSimBytes TSimKM5Line::RequestFrame(uint32_t Address, uint8_t Cmd, const TSimBytes& Data) {
  TSimBytes f(16, 0);
  PutU32(f, 0, Address);
  f[4] = Cmd;
  // Nine bytes fit between the command and the check bytes; more are dropped, and fewer leave
  // zeros.
  for (size_t i = 0; i < Data.size() && i < 9; ++i) f[5 + i] = Data[i];
  f[14] = Xor(f.data(), 14);
  // The sum covers the same 14 bytes as the XOR and leaves the XOR byte out.
  f[15] = Sum(f.data(), 14);
  return f;
}

TSimBytes TSimKM5Line::Frame(uint32_t Address, uint8_t Cmd, const TSimBytes& Data) const {
  const size_t len = AnswerLength(Cmd);
  TSimBytes f(len, 0);
  // the four bytes before the command are not for the master: they echo
  // nothing of the request (the address inverted)
  PutU32(f, 0, ~Address);
  f[4] = Cmd;
  // Stops before the last two bytes, which Seal fills.
  for (size_t i = 0; i < Data.size() && 5 + i < len - 2; ++i) f[5 + i] = Data[i];
  Seal(f, {});
  return f;
}

void TSimKM5Line::Seal(TSimBytes& F, const TSimBytes& /*Request*/) const {
  if (F.size() < 3) return;
  F[F.size() - 2] = Xor(F.data(), F.size() - 2);
  F[F.size() - 1] = Sum(F.data(), F.size() - 2);
}

bool TSimKM5Line::ApplyFault(const TSimFault& Fault, TSimBytes& F, const TSimBytes& /*Request*/) {
  if (Fault.Code != BadSum || F.empty()) return false;
  // Adding 1 modulo 256 breaks the sum whatever it was, while the XOR byte still fits.
  F.back() = static_cast<uint8_t>(F.back() + 1);
  return false;  // not sealed again
}

// There is no start byte to look for, so any 16 bytes count as a request and a bad one is used up
// whole.
TSimCut TSimKM5Line::RequestEnd(const TSimBytes& Pending) {
  return Pending.size() < 16 ? TSimCut::NeedMore() : TSimCut::Request(16);
}

std::string TSimKM5Line::Describe(const TSimBytes& R) {
  if (R.size() != 16) return "";
  const uint32_t a = GetU32(R.data());
  return a == Broadcast ? StrFmt("km5 broadcast command %02X", R[4])
                        : StrFmt("km5 %08X command %02X", static_cast<unsigned>(a), R[4]);
}

TSimBytes TSimKM5Line::ErrorAnswer(const TSimBytes& R, int Code) {
  const TSimKM5Meter* m = Addressed(R);
  if (m == nullptr) return {};
  TSimBytes f = Frame(m->Address, R[4], {});
  // The code takes the command's place, though the length still follows the command. The check
  // bytes were made for the old byte, hence the second Seal.
  f[4] = static_cast<uint8_t>(Code);
  Seal(f, R);
  return f;
}

std::optional<uint32_t> TSimKM5Line::AddressOf(const TSimBytes& R) {
  if (!Sound(R) || GetU32(R.data()) == Broadcast) return std::nullopt;
  return GetU32(R.data());
}

TSimBytes TSimKM5Line::AnswerFor(TSimKM5Meter& M, const TSimBytes& R) {
  TSimBytes d;
  if (!Data(M, R[4], R.data() + 5, d)) return {};
  return Frame(M.Address, R[4], d);
}

TSimBytes TSimKM5Line::Reply(const TSimBytes& R) {
  // Requests with bad check bytes also go this way; AddressOf then finds no address for them.
  if (!Sound(R) || GetU32(R.data()) != Broadcast) return TSimMeterLine::Reply(R);
  const uint8_t cmd = R[4];
  const uint8_t* req = R.data() + 5;
  if (cmd == 0x26) {
    TSimBytes unused;
    ForEachMeter([&](TSimKM5Meter& m) { Data(m, cmd, req, unused); });
    return {};  // every meter takes the time; none answers
  }
  if (cmd != 0x00) return {};
  // The answers are laid over each other by OR, which works because they have the same length. The
  // XOR byte is then set to one more than the right value, since the overlaid check bytes could
  // fit by chance.
  TSimBytes out;
  int answers = 0;
  ForEachMeter([&](TSimKM5Meter& m) {
    TSimBytes d;
    Data(m, cmd, req, d);
    TSimBytes f = Frame(m.Address, cmd, d);
    if (out.empty())
      out = f;
    else
      for (size_t i = 0; i < f.size(); ++i) out[i] |= f[i];
    ++answers;
  });
  // Several meters at once garble the answer.
  if (answers > 1) out[out.size() - 2] = static_cast<uint8_t>(Xor(out.data(), out.size() - 2) + 1);
  return out;
}

bool TSimKM5Line::Data(TSimKM5Meter& M, uint8_t Cmd, const uint8_t* Req, TSimBytes& D) {
  if (M.Ignores.count(Cmd)) return false;
  // Zeros fill the whole payload, so a case below sets only the bytes that carry something.
  D.assign(AnswerLength(Cmd) - 7, 0);
  switch (Cmd) {
    case 0x00:  // identify
      PutU32(D, 0, M.Address);
      D[4] = M.TypeCode;
      return true;
    case 0x09:  // version
      // A short version is padded with spaces and a long one cut to five characters.
      for (size_t i = 0; i < 5; ++i) D[i] = i < M.Version.size() ? static_cast<uint8_t>(M.Version[i]) : ' ';
      D[6] = M.IsPM5 ? 'R' : 'K';
      return true;
    case 0x0E: {  // EEPROM
      const size_t count = Req[1];
      // The payload has 25 bytes; a longer read gets no answer. Bytes never set read as FFh, and
      // those beyond the count stay 0.
      if (count > D.size()) return false;
      for (size_t i = 0; i < count; ++i) {
        auto it = M.EEPROM.find(static_cast<uint16_t>(2 * Req[0] + i));
        D[i] = it == M.EEPROM.end() ? 0xFF : it->second;
      }
      return true;
    }
    case 0x5D:  // current values
      for (size_t i = 0; i < M.Current.size(); ++i)
        PutFloat(D, 4 * i, static_cast<float>(TagReal(1 + static_cast<int>(i), M.Address, M.Current[i])));
      return true;
    case 0x08:  // status words
      PutU32(D, 0, M.Status[0]);
      PutU32(D, 4, M.Status[1]);
      return true;
    case 0x5F: {  // clock and totals
      const auto t = TimeBytes(ClockOf(M));
      std::copy(t.begin(), t.end(), D.begin());
      for (size_t i = 0; i < M.Totals.size(); ++i)
        PutFloat(D, 8 + 4 * i, static_cast<float>(TagReal(40 + static_cast<int>(i), M.Address, M.Totals[i])));
      return true;
    }
    case 0x26: {  // set clock: 0, 0, day, month, year - 2000, hour, minute, second
      TDateTime date, time;
      // The time is looked at only when the date is valid. The eight bytes are passed on either
      // way, with no time when they don't make one.
      const bool valid =
          DateOfBytes(Req + 2, date) && TryEncodeTime(FromBcd(Req[5]), FromBcd(Req[6]), FromBcd(Req[7]), 0, time);
      SetMeterClock(M, TSimBytes(Req, Req + 8), valid ? std::optional(date + time) : std::nullopt);
      return true;
    }
    case 0x33:  // event-log bounds
      if (Req[0] != 4) return false;
      D[0] = M.Log.empty() ? 0x00 : 0x40;
      PutU16(D, 1, M.LogFirst);
      PutU16(D, 11, M.LogLast);
      return true;
    case 0x37: {  // event-log entry
      if (Req[0] != 4) return false;
      // The entry number comes low byte first; a number not in the log gets silence.
      auto it = M.Log.find(static_cast<uint16_t>(Req[1] | Req[2] << 8));
      if (it == M.Log.end()) return false;
      const auto t = TimeBytes(it->second.Time, it->second.Code, it->second.Info);
      std::copy(t.begin(), t.end(), D.begin());
      return true;
    }
    case 0x34: {  // archive search: kind, day, month, year, hour (the hour that ends the record)
      const uint8_t kind = Req[0];
      TDateTime start;
      // A failed search is still answered: the payload stays zero, and D[0] is 40h only for a
      // record found.
      if (kind > TSimKM5Meter::kYear || !DateOfBytes(Req + 1, start)) return true;
      const TDateParts p = DecodeDateTime(start);
      if (kind == TSimKM5Meter::kHour) {
        const int hour = FromBcd(Req[4]);
        if (hour < 1 || hour > 24) return true;
        // Hour 1 ends at 01:00 and so starts at midnight; hour 24 starts at 23:00.
        start += (hour - 1) / 24.0;
      } else if (kind == TSimKM5Meter::kMonth) {
        // Month and year records start on their first day, so any date within the period finds
        // them.
        start = EncodeDate(p.Year, p.Month, 1);
      } else if (kind == TSimKM5Meter::kYear) {
        start = EncodeDate(p.Year, 1, 1);
      }
      for (size_t i = 0; i < M.Archive.size(); ++i) {
        const auto& r = M.Archive[i];
        // Compared in whole milliseconds, because starts reached by different sums of day
        // fractions can differ in their last bits. The first match wins.
        if (r.Kind != kind || DateTimeToMs(r.Start) != DateTimeToMs(start)) continue;
        D[0] = 0x40;
        PutU16(D, 1, static_cast<uint16_t>(i));
        std::copy(r.Stamp.begin(), r.Stamp.end(), D.begin() + 3);
        break;
      }
      return true;
    }
    case 0x41: {  // archive record: kind, position
      const size_t pos = static_cast<size_t>(Req[1] | Req[2] << 8);
      // The kind must match as well, so a position found for another kind gets no answer.
      if (pos >= M.Archive.size() || M.Archive[pos].Kind != Req[0]) return false;
      const auto& r = M.Archive[pos];
      D[0] = r.Kind;
      D[4] = r.Variant;
      // Fourteen values from byte 8 on end at byte 63, within the 65 of the payload.
      for (size_t i = 0; i < r.Values.size(); ++i)
        PutFloat(
            D, 8 + 4 * i,
            static_cast<float>(TagReal(80 + static_cast<int>(i), M.Address, r.Values[i], static_cast<int64_t>(pos))));
      return true;
    }
    default: return false;
  }
}

namespace {

// A line of three heat meters: a KM-5-4 at address 00012345h, a KM-5-6 at
// 00012346h and a PM-5 at 00020001h, each with running values, its clock on
// the host's, hour records of the last two days, day records of the last
// sixty days, month records of the last year and a few event-log entries.
std::unique_ptr<TSimPeer> MakeKM5Line() {
  auto line = std::make_unique<TSimKM5Line>();
  const TDateTime now = Now();
  const TDateTime today = static_cast<double>(static_cast<int64_t>(now));
  const TSimKM5Meter meters[] = {TSimKM5Meter::KM5(0x00012345, 4), TSimKM5Meter::KM5(0x00012346, 6),
                                 TSimKM5Meter::PM5(0x00020001)};
  for (size_t k = 0; k < std::size(meters); ++k) {
    TSimKM5Meter m = meters[k];
    const float base = static_cast<float>(k + 1);
    for (size_t i = 0; i < m.Current.size(); ++i) m.Current[i] = base * 10.0f + static_cast<float>(i) / 4.0f;
    for (size_t i = 0; i < m.Totals.size(); ++i) m.Totals[i] = base * 1000.0f + static_cast<float>(i) * 100.0f;
    m.Status = {0x00000001u, 0x00000000u};
    std::array<float, 14> v{};
    for (int h = 48; h >= 1; --h) {
      // Cutting to whole hours puts the start on the hour: at 10:30, h = 1 gives 09:00.
      const TDateTime start = static_cast<double>(static_cast<int64_t>((now - h / 24.0) * 24.0)) / 24.0;
      for (size_t i = 0; i < v.size(); ++i) v[i] = base + static_cast<float>(i) + static_cast<float>(h) / 100.0f;
      m.AddRecord(TSimKM5Meter::kHour, start, m.IsPM5 ? 0 : m.TypeCode, v);
    }
    for (int d = 60; d >= 1; --d) {
      for (size_t i = 0; i < v.size(); ++i) v[i] = base * 24.0f + static_cast<float>(i) + static_cast<float>(d);
      m.AddRecord(TSimKM5Meter::kDay, today - d, m.IsPM5 ? 0 : m.TypeCode, v);
    }
    const TDateParts p = DecodeDateTime(now);
    for (int back = 12; back >= 1; --back) {
      // Months are counted from year 0, so going back crosses the year's end: three months before
      // March 2024 is 24287, which splits into 2023 and 11, December.
      const int month = (p.Year * 12 + p.Month - 1 - back);
      for (size_t i = 0; i < v.size(); ++i) v[i] = base * 720.0f + static_cast<float>(i + back);
      m.AddRecord(TSimKM5Meter::kMonth, EncodeDate(month / 12, month % 12 + 1, 1), m.IsPM5 ? 0 : m.TypeCode, v);
    }
    // Oldest first, since AddEvent numbers events in the order of the calls.
    for (int e = 5; e >= 1; --e) m.AddEvent(static_cast<uint8_t>(e), static_cast<uint8_t>(k), now - e / 24.0);
    line->AddMeter(m);
  }
  return line;
}

}  // namespace

// The description gives the addresses in decimal: 74565 is 00012345h and 131073 is 00020001h.
extern const TSimModelInfo SimKM5Model = {
    "km5", TSimFrontKind::Tcp, MakeKM5Line,
    "KM-5 meters 74565 and 74566 and PM-5 meter 131073 on one line, behind a converter box over TCP"};
