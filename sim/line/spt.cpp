/*
 * Simulates a heat computer that is read through nine-byte binary requests. The meter structure
 * keeps flash and RAM as sparse byte maps and archive records under a composite key, and its
 * setters encode values into the bytes a master would read. RequestEnd cuts a request, Reply
 * checks it, looks the bytes up and wraps them with Frame. A session start must come first: it
 * sets FSession, which opens the other functions and selects the thermal system for records. With
 * tags on, stored values are overwritten in the outgoing copy only.
 */
#include "sim/line/spt.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "sim/models.h"

namespace {

constexpr uint32_t kTotals1 = 16970, kTotals2 = 26491;
constexpr uint16_t kCurrent1 = 0x200, kCurrent2 = 0x230, kIncrements1 = 0x520, kIncrements2 = 0x568, kClock = 0xF3;
constexpr size_t kRequestLen = 9;
// Tag fields (sim/tags.h): the current values, the totals, and a record's
// floats (this plus the record's function).
constexpr int kCurrentField = 1, kTotalField = 20, kRecordField = 100;

// The check of a frame: NOT of the 8-bit sum of bytes 1 .. Len - 3.
uint8_t Check(const TSimBytes& F) {
  // The start byte, the check's own slot and the stop byte stay out of the sum, so the slot may
  // hold anything. A session request for system 0 sums FFh + 3Fh to 3Eh, and its check is C1h.
  // Writing i + 2 < size keeps short frames from underflowing.
  uint8_t s = 0;
  for (size_t i = 1; i + 2 < F.size(); ++i) s = static_cast<uint8_t>(s + F[i]);
  return static_cast<uint8_t>(~s);
}

// Grows B with zeros when needed but never shrinks it, so values can be appended or written over.
void Put(std::vector<uint8_t>& B, size_t At, const std::array<uint8_t, 4>& V) {
  if (B.size() < At + 4) B.resize(At + 4, 0);
  std::copy(V.begin(), V.end(), B.begin() + static_cast<std::ptrdiff_t>(At));
}

// Flag word and byte 3, then the floats from byte 4.
std::vector<uint8_t> Block(uint32_t Flags, uint8_t Byte3, const std::vector<float>& Values) {
  // Only the low 24 bits of Flags are kept; the fourth byte belongs to Byte3.
  std::vector<uint8_t> b = {static_cast<uint8_t>(Flags), static_cast<uint8_t>(Flags >> 8),
                            static_cast<uint8_t>(Flags >> 16), Byte3};
  for (size_t i = 0; i < Values.size(); ++i) Put(b, 4 + 4 * i, TSimSPTMeter::Float(Values[i]));
  return b;
}

}  // namespace

// ---- the computer ----

std::array<uint8_t, 4> TSimSPTMeter::Float(float V) {
  // The shuffle relies on the host storing floats low byte first. For example -1.5 is 00 00 C0 BF
  // in memory and becomes 00 00 C0 7F.
  uint8_t i[4];
  std::memcpy(i, &V, 4);
  // IEEE: i2 bit 7 is the low exponent bit, i3 the sign and 7 exponent bits.
  return {i[0], i[1], static_cast<uint8_t>((i[2] & 0x7F) | (i[3] & 0x80)),
          static_cast<uint8_t>((i[3] << 1) | (i[2] >> 7))};
}

void TSimSPTMeter::SetParam(int N, const std::string& Text) {
  // The whole 16-byte record is rewritten, so a shorter text leaves nothing of a longer one.
  // Parameter 32 starts at flash 512 and its text at 516.
  std::vector<uint8_t> rec(16, 0);
  for (size_t i = 0; i < 8; ++i) rec[4 + i] = i < Text.size() ? static_cast<uint8_t>(Text[i]) : 0x00;
  SetFlash(static_cast<uint32_t>(16 * N), rec);
}

void TSimSPTMeter::SetTotal(int Tv, int I, int32_t Whole, float Fraction) {
  std::vector<uint8_t> b(8);
  // Shifting an unsigned copy gives a negative total its two's complement bytes, low byte first.
  const uint32_t u = static_cast<uint32_t>(Whole);
  for (size_t k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(u >> (8 * k));
  Put(b, 4, Float(Fraction));
  SetFlash((Tv == 0 ? kTotals1 : kTotals2) + 8u * static_cast<uint32_t>(I), b);
}

void TSimSPTMeter::SetCurrent(int Tv, uint32_t Flags, uint8_t Byte3, const std::vector<float>& Values) {
  // Eleven floats and the four leading bytes fill 48 bytes, so a block of TV1 ends exactly where
  // that of TV2 starts, at 230h. A longer list for TV1 would overwrite it.
  SetRAM(Tv == 0 ? kCurrent1 : kCurrent2, Block(Flags, Byte3, Values));
}

void TSimSPTMeter::SetIncrements(int Tv, const std::vector<float>& Values) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < Values.size(); ++i) Put(b, 4 * i, Float(Values[i]));
  SetRAM(Tv == 0 ? kIncrements1 : kIncrements2, b);
}

void TSimSPTMeter::AddRecord(uint8_t Fn, int Tv, TDateTime End, uint32_t Flags, const std::vector<float>& Values) {
  std::vector<uint8_t> b = Block(Flags, 0, Values);
  // The size follows Model, so Model must be set before records are added. Missing floats read as
  // zero bytes and surplus ones are cut off.
  b.resize(Model == Model941 ? 64 : 68, 0);
  // A record with the same function, system and end time replaces the earlier one.
  Records[{Fn, Tv, DateTimeToMs(End)}] = b;
}

void TSimSPTMeter::SetRAM(uint16_t At, const std::vector<uint8_t>& Bytes) {
  // The cast wraps addresses past FFFFh to 0, as the RAM read in Reply does.
  for (size_t i = 0; i < Bytes.size(); ++i) RAM[static_cast<uint16_t>(At + i)] = Bytes[i];
}

void TSimSPTMeter::SetFlash(uint32_t At, const std::vector<uint8_t>& Bytes) {
  for (size_t i = 0; i < Bytes.size(); ++i) Flash[At + static_cast<uint32_t>(i)] = Bytes[i];
}

TSimSPTMeter TSimSPTMeter::SPT941() {
  TSimSPTMeter m;
  m.Model = Model941;
  m.Version = 5;
  m.SetParam(32, "1");
  m.SetParam(33, "3");
  m.SetParam(68, "00004711");
  for (int i = 0; i < 3; ++i) {
    // With i = 1 this sets parameters 45, 46 and 47 to "20", "0.2" and "10".
    m.SetParam(41 + 4 * i, std::to_string(10 * (i + 1)));
    m.SetParam(42 + 4 * i, "0." + std::to_string(i + 1));
    m.SetParam(43 + 4 * i, std::to_string(5 * (i + 1)));
  }
  m.SetParam(58, "5");
  m.SetParam(59, "0.1");
  m.SetCurrent(0, 0, 7, {70.5f, 40.25f, 12.5f, 1.5f, 1.25f, 0.75f});
  for (int i = 0; i < 8; ++i) m.SetTotal(0, i, 1000 * (i + 1), 0.5f);
  m.SetIncrements(0, {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f});
  return m;
}

TSimSPTMeter TSimSPTMeter::SPT943() {
  TSimSPTMeter m;
  m.Model = Model943;
  m.Version = 11;
  m.SetParam(32, "2");
  m.SetParam(82, "0");
  m.SetParam(132, "2");
  m.SetParam(39, "00012345");
  for (int tv = 0; tv < 2; ++tv)
    for (int i = 0; i < 3; ++i) {
      // Each system has its own run of parameters in groups of four, the fourth left unset. For tv
      // = 1 and i = 2, parameters 153 .. 155 get "31", "0.3" and "15".
      const int base = tv == 0 ? 95 : 145;
      m.SetParam(base + 4 * i, std::to_string(10 * (i + 1) + tv));
      m.SetParam(base + 1 + 4 * i, "0." + std::to_string(i + 1));
      m.SetParam(base + 2 + 4 * i, std::to_string(5 * (i + 1)));
    }
  m.SetParam(43, "5");
  m.SetParam(44, "0.1");
  for (int tv = 0; tv < 2; ++tv) {
    std::vector<float> v;
    for (int i = 0; i < 11; ++i) v.push_back(static_cast<float>(10 * (tv + 1) + i) + 0.5f);
    m.SetCurrent(tv, 0, static_cast<uint8_t>(tv + 1), v);
    for (int i = 0; i < 9; ++i) m.SetTotal(tv, i, 1000 * (i + 1) + 100 * tv, 0.5f);
    m.SetIncrements(tv, std::vector<float>(9, 0.25f));
  }
  return m;
}

// ---- the line ----

void TSimSPT::Edit(const std::function<void(TSimSPTMeter&)>& Change) {
  auto g = Hold();
  Change(FMeter);
}

TSimSPTMeter TSimSPT::Meter() const {
  auto g = Hold();
  // The caller gets a copy, so changes to it don't reach the line; those go through Edit.
  return FMeter;
}

int TSimSPT::Session() const {
  auto g = Hold();
  return FSession;
}

TSimBytes TSimSPT::RequestFrame(uint8_t Fn, const std::array<uint8_t, 4>& Data) {
  TSimBytes f = {0x10, 0xFF, Fn, Data[0], Data[1], Data[2], Data[3], 0, 0x16};
  f[7] = Check(f);
  return f;
}

TSimBytes TSimSPT::AnswerFrame(uint8_t Fn, const TSimBytes& Data) {
  TSimBytes f = SimFrame({0x10, 0x00, Fn}, Data);
  f.push_back(0);
  f.push_back(0x16);
  // The check comes last because Check leaves out the final two bytes, which must already be in
  // place.
  f[f.size() - 2] = Check(f);
  return f;
}

TSimBytes TSimSPT::Frame(uint8_t Fn, const TSimBytes& Data) const {
  // The function byte is looked at only for the error mark: any other
  // answer's echoes nothing of the request (bit 7 flipped).
  const uint8_t named = Fn == TSimSPTMeter::fnError ? Fn : static_cast<uint8_t>(Fn ^ 0x80);
  TSimBytes f = AnswerFrame(named, Data);
  // AnswerFrame made the check for address 0, so it has to be made again once the real address is
  // in.
  f[1] = FMeter.Address;
  Seal(f, {});
  return f;
}

void TSimSPT::Seal(TSimBytes& F, const TSimBytes& /*Request*/) const {
  // A whole frame has at least five bytes: start, address, function, check and stop. Anything
  // shorter is left alone.
  if (F.size() >= 5) F[F.size() - 2] = Check(F);
}

TSimCut TSimSPT::RequestEnd(const TSimBytes& Pending) {
  // Dropping one byte at a time lets the search stop at the next 10h. Pending must not be empty
  // here.
  if (Pending[0] != 0x10) return TSimCut::Noise(1);
  return Pending.size() < kRequestLen ? TSimCut::NeedMore() : TSimCut::Request(kRequestLen);
}

std::string TSimSPT::Describe(const TSimBytes& R) {
  if (R.size() != kRequestLen) return "";
  return StrFmt("spt function %02X data %02X %02X %02X %02X", R[2], R[3], R[4], R[5], R[6]);
}

TSimBytes TSimSPT::ErrorAnswer(const TSimBytes& R, int Code) {
  // The same frame test as in Reply, so a broken request stays unanswered even when an error
  // answer is wanted.
  if (R.size() != kRequestLen || R[7] != Check(R) || R[8] != 0x16) return {};
  return Error(static_cast<uint8_t>(Code));
}

TSimBytes TSimSPT::Clock() const {
  if (FMeter.ClockBytes) return TSimBytes(FMeter.ClockBytes->begin(), FMeter.ClockBytes->end());
  const TDateParts p = DecodeDateTime(Now() + FMeter.ClockOffset);
  return {static_cast<uint8_t>(p.Year - 2000), static_cast<uint8_t>(p.Month), static_cast<uint8_t>(p.Day),
          static_cast<uint8_t>(p.Hour),        static_cast<uint8_t>(p.Min),   static_cast<uint8_t>(p.Sec)};
}

TSimBytes TSimSPT::Reply(const TSimBytes& R) {
  if (R.size() != kRequestLen || R[7] != Check(R) || R[8] != 0x16) return {};
  const uint8_t fn = R[2];
  const uint8_t* d = R.data() + 3;
  const bool is941 = FMeter.Model == TSimSPTMeter::Model941;
  if (fn == TSimSPTMeter::fnSession) {
    if (!ControlLines()) return {};
    const uint32_t n = d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
    // A refused number leaves the earlier session as it was, since FSession is set only after this
    // test.
    if (n > (is941 ? 1u : 2u)) return Error(2);
    FSession = static_cast<int>(n);
    return Frame(fn, {static_cast<uint8_t>(FMeter.Model), static_cast<uint8_t>(FMeter.Model >> 8), FMeter.Version});
  }
  if (FSession < 0) return {};
  switch (fn) {
    case TSimSPTMeter::fnFlash: {
      const uint32_t page = d[0] | d[1] << 8;
      if (d[2] != 1) return Error(2);
      TSimBytes out(64);
      for (uint32_t i = 0; i < 64; ++i) {
        // Bytes nobody set read as erased flash. Page 265 covers 16960 .. 17023 and so includes
        // the start of the TV1 totals.
        auto it = FMeter.Flash.find(page * 64 + i);
        out[i] = it == FMeter.Flash.end() ? 0xFF : it->second;
      }
      if (Tagged()) TagFlash(page * 64, out);
      return Frame(fn, out);
    }
    case TSimSPTMeter::fnRAM: {
      const uint16_t at = static_cast<uint16_t>(d[0] | d[1] << 8);
      if (d[2] == 0) return Error(2);
      TSimBytes out(d[2]);
      for (size_t i = 0; i < out.size(); ++i) {
        const uint16_t a = static_cast<uint16_t>(at + i);
        // The clock hides whatever RAM holds at F3h .. F8h, and a read may start inside it: F5h
        // gives the day.
        if (a >= kClock && a < kClock + 6) {
          out[i] = Clock()[a - kClock];
          continue;
        }
        auto it = FMeter.RAM.find(a);
        out[i] = it == FMeter.RAM.end() ? 0x00 : it->second;
      }
      if (Tagged()) TagRAM(at, out);
      return Frame(fn, out);
    }
    case TSimSPTMeter::fnHour:
    case TSimSPTMeter::fnDay:
    case TSimSPTMeter::fnMonth: {
      TDateTime end;
      if (!TryEncodeDate(1900 + d[0], d[1], d[2], end) || d[3] > 23) return Error(2);
      end += d[3] / 24.0;
      // Sessions 0 and 1 both read the first system's records, which are stored under index 0.
      const int tv = FSession == 2 ? 1 : 0;
      auto it = FMeter.Records.find({fn, tv, DateTimeToMs(end)});
      if (it == FMeter.Records.end()) return Error(3);
      TSimBytes out = it->second;
      // tagged: the floats (not the flag word)
      if (Tagged())
        for (size_t i = 0; 8 + 4 * i <= out.size(); ++i) {
          // The tag's last argument is the end time in whole minutes times 100 plus the float's
          // index. The index stays below 100, so records of different minutes don't share a
          // number.
          const auto f = TSimSPTMeter::Float(static_cast<float>(
              TagReal(kRecordField + fn, tv, 0, DateTimeToMs(end) / 60000 * 100 + static_cast<int64_t>(i))));
          std::copy(f.begin(), f.end(), out.begin() + static_cast<std::ptrdiff_t>(4 + 4 * i));
        }
      return Frame(fn, out);
    }
    default: return Error(0);
  }
}

namespace {

// The offset of the 4 bytes at At in a read of Size bytes from From, when
// they are all in it.
std::optional<size_t> Inside(uint32_t At, uint32_t From, size_t Size) {
  // A read of 8 bytes from 202h holds the float at 204h, at offset 2, but not all of the one at
  // 208h, which therefore stays untagged.
  if (At < From || At + 4 > From + Size) return std::nullopt;
  return At - From;
}

}  // namespace

void TSimSPT::TagRAM(uint16_t From, TSimBytes& Out) {
  const size_t floats = FMeter.Model == TSimSPTMeter::Model941 ? 6 : 11;
  for (int tv = 0; tv < 2; ++tv) {
    const uint16_t current = tv == 0 ? kCurrent1 : kCurrent2, increments = tv == 0 ? kIncrements1 : kIncrements2;
    for (size_t i = 0; i < floats; ++i)
      if (auto at = Inside(current + 4u + 4u * static_cast<uint32_t>(i), From, Out.size())) {
        const auto f = TSimSPTMeter::Float(static_cast<float>(TagReal(kCurrentField + static_cast<int>(i), tv, 0)));
        std::copy(f.begin(), f.end(), Out.begin() + static_cast<std::ptrdiff_t>(*at));
      }
    // the increments are 0: a total is then its tagged integer part alone
    for (uint32_t a = increments; a < increments + 36u; ++a)
      if (a >= From && a < From + Out.size()) Out[a - From] = 0;
  }
}

void TSimSPT::TagFlash(uint32_t From, TSimBytes& Out) {
  for (int tv = 0; tv < 2; ++tv)
    for (uint32_t i = 0; i < 9; ++i) {
      // Total 6 of TV1 lies at 17018, so its fraction, 17022 .. 17025, crosses the page end at
      // 17024. That is why the fraction is cleared byte by byte, while the integer parts fit
      // within one page.
      const uint32_t total = (tv == 0 ? kTotals1 : kTotals2) + 8 * i;
      if (auto at = Inside(total, From, Out.size())) {
        const auto v = static_cast<uint32_t>(Tag(kTotalField + static_cast<int>(i), tv, 0, 7));
        for (size_t k = 0; k < 4; ++k) Out[*at + k] = static_cast<uint8_t>(v >> (8 * k));
      }
      // the fraction is 0
      for (uint32_t a = total + 4; a < total + 8; ++a)
        if (a >= From && a < From + Out.size()) Out[a - From] = 0;
    }
}

namespace {

// An SPT943 heat computer (address 0) with its clock on the host's and hour
// records of both thermal systems for the last two days, its DTR on.
std::unique_ptr<TSimPeer> MakeSPTLine() {
  TSimSPTMeter m = TSimSPTMeter::SPT943();
  // Cuts the present time down to the whole hour, because Reply can only look up records that end
  // on one.
  const TDateTime hour = static_cast<double>(static_cast<int64_t>(Now() * 24.0)) / 24.0;
  for (int tv = 0; tv < 2; ++tv)
    for (int h = 48; h >= 1; --h) {
      std::vector<float> v;
      // The value tells where it came from: system index 1, float 3 and h = 5 give 103.05, in the
      // record that ended four hours before the last full hour.
      for (int i = 0; i < 16; ++i) v.push_back(static_cast<float>(tv * 100 + i) + static_cast<float>(h) / 100.0f);
      m.AddRecord(TSimSPTMeter::fnHour, tv, hour - (h - 1) / 24.0, 0, v);
    }
  // The constructor copies m, so the records have to be in it by now.
  auto spt = std::make_unique<TSimSPT>(m);
  // kelva-sim serves no configuration channel (UDP port 1030) through which
  // the daemon would switch the box's control output: the box holds it on.
  spt->SetControlLines(true);
  return spt;
}

}  // namespace

extern const TSimModelInfo SimSPT943Model = {
    "spt943", TSimFrontKind::Tcp, MakeSPTLine,
    "SPT943 heat computer (two thermal systems) behind a converter box over TCP"};
