// VIST — VIS.T heat computer speaking HLink, with one to three metering systems (VDs, numbered
// from 0).
// Line: serial 8N1 at 19200 or 9600 baud (SPEED, or found by calling at 19200, then 9600), behind a
//   converter unit on the bus ([HUX]) or on the device's own line ([DIRECT], PORT); first period
//   20 s, 20 s after a failed poll.
// Channels: the low byte '2', '3' or '4' selects VD 1 .. 3 (protocol VD 0 .. 2) and the high byte
//   is the parameter; any other low byte is the parameter of VD 1. Parameters 0 .. 7 are the
//   totals, 8 .. 22 the current values (22 the flag word), 23 the computer's clock; dtFloat and
//   dtDouble.
// Parameters: PERIOD (10: minutes after a good poll, 0: only on request), TIMEOUT (600: ms, the
//   link's time base), SPEED (0: find it), NAMEVD0 .. NAMEVD2 (empty: the names the computer
//   reports); and the line keys of every serial instrument and the archives.
//
// Requests are text commands ended by CR, answered by a text that ends with
// the prompt '>' (values as {KEY=VALUE} items) or by one binary packet "HPT",
// Len, Sum, type, data. An answer names its kind only: a packet its type, a
// text its items; neither names its VD. Every poll is one session: the empty
// line and "CALL 255" open it, the computer is identified once (HLink
// version, type, version and serial texts, the VDs, their names and
// configuration), then per VD the totals (/MON G) and current values (/MON
// TC, or /MON C before HLink 102) and the clock are read; the empty line and
// "END" close it. Each VD is an archive source.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/support/number_helpers.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/line_toolkit.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rounding.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr int32_t kAttempts = 4;
constexpr size_t kMaxVD = 3;
constexpr size_t kValues = 23;
constexpr uint8_t ptSpec = 30, ptVDSpec = 31, ptConfig = 32, ptVDConfig = 33, ptTotals = 10, ptCurrent = 11,
                  ptCurrentTime = 13;
constexpr uint8_t kSpeed19200 = 7, kSpeed9600 = 5;
// The kinds of answer on the line: text answers, and packets by type. A late
// answer of one kind is never taken for another's (a packet of another type,
// or a text for a packet, is refused; a packet read as a text lacks the item
// asked), so a request given up puts in doubt only later requests of its
// kind.
constexpr uint32_t kTextUnit = 0;
constexpr uint32_t PacketUnit(uint8_t Type) { return 0x100u + Type; }
// Attempts of one packet request in all while its answer is in doubt: its
// own and one for every reading after the first.
constexpr int64_t kDoubtAttempts = kAttempts + kWholeReads - 1;
// What a channel reads before the computer is identified, and for a VD the
// computer does not have.
constexpr double kValueBeforeIdentified = 0.2, kValueOfMissingVD = 0.1;

// Field sizes of the /MON packets (0: no field).
using TSizes = std::array<uint8_t, 16>;
constexpr TSizes kTotalSizes = {5, 5, 5, 5, 5, 5, 5, 9, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr TSizes kCurrentSizes = {5, 5, 5, 5, 5, 5, 3, 3, 3, 3, 2, 2, 2, 5, 5, 0};

// Numbers in the packets' byte order: LSBFirst true, least significant byte
// first. A short packet raises the exchange error through the reader.
uint64_t VISTGetBytes(TByteReader& R, size_t Count, bool LSBFirst) {
  const std::span<const uint8_t> b = R.Bytes(Count);
  uint64_t v = 0;
  for (size_t i = 0; i < Count; ++i) v = v << 8 | b[LSBFirst ? Count - 1 - i : i];
  return v;
}
uint16_t VISTGetWord(TByteReader& R, bool LSBFirst) { return static_cast<uint16_t>(VISTGetBytes(R, 2, LSBFirst)); }
int16_t VISTGet16(TByteReader& R, bool LSBFirst) { return static_cast<int16_t>(VISTGetWord(R, LSBFirst)); }
int32_t VISTGet32(TByteReader& R, bool LSBFirst) { return static_cast<int32_t>(VISTGetBytes(R, 4, LSBFirst)); }
int64_t VISTGet64(TByteReader& R, bool LSBFirst) { return static_cast<int64_t>(VISTGetBytes(R, 8, LSBFirst)); }

// Value K of a /MON packet's data P: byte 0 bit 7 the byte order, bytes 3 ..
// 4 the presence mask (big-endian), the present fields from byte 5 on; a
// field is a mantissa and an unsigned decimal exponent byte. A field whose
// presence bit is clear reads 0.
double DecodeHPTValue(std::span<const uint8_t> P, size_t K, const TSizes& Sizes) {
  TByteReader r(P);
  const bool lsb = (r.U8() & 0x80) != 0;
  r.Skip(2);
  const uint16_t mask = r.U16BE();
  if (K >= Sizes.size() || Sizes[K] == 0 || (mask >> K & 1) == 0) return 0.0;
  for (size_t k = 0; k < K; ++k)
    if (mask >> k & 1) r.Skip(Sizes[k]);
  double mantissa = 0;
  switch (Sizes[K]) {
    case 2: mantissa = r.U8(); break;
    case 3: mantissa = VISTGet16(r, lsb); break;
    case 5: mantissa = VISTGet32(r, lsb); break;
    case 9: mantissa = static_cast<double>(VISTGet64(r, lsb)); break;
    default: return 0.0;
  }
  return mantissa / Power10(r.U8());
}

// The text of the item Key in an answer ({KEY=VALUE}); false without one.
bool FindAnswerValue(const std::string& Answer, const std::string& Key, std::string& Value) {
  for (size_t at = Answer.find('{'); at != std::string::npos; at = Answer.find('{', at)) {
    ++at;
    const size_t end = Answer.find('}', at);
    const std::string item = Answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == Key) {
      Value = item.substr(eq + 1);
      return true;
    }
  }
  return false;
}

// The VD number of a prompt: between the first ':' and the first ']'; -1
// without one.
int32_t ParseVDN(const std::string& Answer) {
  const size_t colon = Answer.find(':'), bracket = Answer.find(']');
  if (colon == std::string::npos || bracket == std::string::npos || bracket < colon) return -1;
  int32_t n;
  return TryStrToInt(Answer.substr(colon + 1, bracket - colon - 1), n) ? n : -1;
}

std::string HexDumpText(const uint8_t* P, size_t Len) {
  std::string s;
  for (size_t i = 0; i < Len; ++i) s += StrFmt("%.2X(%c)", P[i], static_cast<char>(P[i]));
  return s;
}

// Blanks and control characters off both ends.
std::string TrimControls(const std::string& S) {
  size_t from = 0, to = S.size();
  while (from < to && static_cast<uint8_t>(S[from]) <= ' ') ++from;
  while (to > from && static_cast<uint8_t>(S[to - 1]) <= ' ') --to;
  return S.substr(from, to - from);
}

// The head of an hour archive.
struct THead {
  bool LSBFirst = false;
  uint32_t Mask = 0;
  uint16_t TotalRecords = 0;
  std::array<uint8_t, 6> LastUpDate{};
  std::array<double, 8> Totals{};  // in the order of kTotalIDs
  std::array<double, 4> Scale{};   // 10 ^ E0 .. E3
  bool operator==(const THead&) const = default;
};

// Sizes of the record fields 0 .. 21 and their parameter numbers (0: not
// stored).
constexpr uint8_t kRecordSizes[22] = {1, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2, 1, 1, 1, 4, 4, 1, 1, 1, 1, 3, 1};
constexpr int32_t kRecordIDs[22] = {29, 27, 28, 32, 25, 26, 31, 1, 2, 14, 13, 10, 11, 22, 30, 48, 33, 34, 35, 36, 0, 0};
// The head's totals: the Mask bit each belongs to and its parameter number,
// in the order they are added to the newest record.
constexpr uint8_t kTotalBits[8] = {1, 2, 3, 4, 5, 6, 0, 14};
constexpr int32_t kTotalIDs[8] = {5, 6, 38, 3, 4, 37, 9, 8};
constexpr size_t kHeadSize = 62, kRecordFields = 7;

// False for a head too short for its content.
bool DecodeHead(std::span<const uint8_t> P, THead& h) {
  if (P.size() < kHeadSize) return false;
  TByteReader r(P);
  r.Seek(4);
  h.LSBFirst = (r.U8() & 0x80) != 0;
  r.Seek(6);
  h.Mask = static_cast<uint32_t>(VISTGet32(r, h.LSBFirst));
  h.TotalRecords = VISTGetWord(r, h.LSBFirst);
  r.Seek(16);
  for (uint8_t& b : h.LastUpDate) b = r.U8();
  std::array<int32_t, 7> t{};
  for (int32_t& v : t) v = VISTGet32(r, h.LSBFirst);
  const int64_t t14 = VISTGet64(r, h.LSBFirst);
  for (double& v : h.Scale) v = Power10(r.U8());
  // Fields 1 .. 6 divide by E0, E1, E2, E0, E1, E2; field 0 is hundredths.
  for (size_t i = 0; i < 6; ++i) h.Totals[i] = t[i] / h.Scale[i % 3];
  h.Totals[6] = t[6] * 0.01;
  h.Totals[7] = static_cast<double>(t14) / h.Scale[3];
  return true;
}

// The bytes a record needs for the fields its Mask announces.
size_t RecordSize(uint32_t Mask) {
  size_t n = kRecordFields;
  for (size_t k = 0; k < 22; ++k)
    if (Mask >> k & 1) n += kRecordSizes[k];
  return n;
}

// The fields of a record (checked long enough) that carry a value.
void DecodeRecord(std::span<const uint8_t> P, const THead& H, TARCRecord& Rec) {
  TByteReader r(P);
  r.Seek(kRecordFields);
  for (size_t k = 0; k < 22; ++k) {
    if ((H.Mask >> k & 1) == 0) continue;
    double v = 0;
    bool stored = kRecordIDs[k] != 0;
    switch (k) {
      case 0:
      case 16:
      case 17:
      case 18:
      case 19: v = r.U8() * 0.01; break;
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6: v = VISTGet32(r, H.LSBFirst) / H.Scale[(k - 1) % 3]; break;
      case 7:
      case 8:
      case 9:
      case 10: {
        const int16_t x = VISTGet16(r, H.LSBFirst);
        stored = x != -1000;
        v = x * 0.1;
        break;
      }
      case 11:
      case 12:
      case 13: {
        const uint8_t x = r.U8();
        stored = x != 0;
        v = x * 0.1;
        break;
      }
      case 14: v = VISTGet32(r, H.LSBFirst) / H.Scale[3]; break;
      // Its bytes go the other way round.
      case 15: v = static_cast<uint32_t>(VISTGet32(r, !H.LSBFirst)); break;
      default: r.Skip(kRecordSizes[k]); break;
    }
    if (stored) Rec.Add(TArchiveDevice::MakeArcFieldDouble(kRecordIDs[k], v));
  }
}

// The kind of a VD by its name.
std::string VDKindText(const std::string& Name) {
  for (const char* kind : {"Отопление", "ГВС", "ХВС"}) {
    const std::string k = Win1251(kind);
    if (Name.compare(0, k.size(), k) == 0) return k;
  }
  return Name;
}

struct TVD {
  std::string Name;  // at most 23 characters
  std::array<double, kValues> Values{};
};

struct TVDConfig {
  bool Valid = false;
  uint16_t DUFD = 0, DURT = 0;
  double GMNF = 0, GMNR = 0, GMXF = 0, GMXR = 0;
};

class TVISTDevice : public TNYLDevice {
 public:
  TVISTDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {
    AllNotReady = true;
    // Late answers that come together settle as many answers of their kind
    // given up as they hold whole.
    SetAnswerCounter(WholeAnswers);
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    GetParamPeriod(PeriodMinutes, 10);
    // Milliseconds, fractions too (the unit is rounded once); at most 60 s.
    double timeout = 600;
    GetParamFloat("TIMEOUT", timeout, 600,
                  {.Min = 0, .Max = static_cast<double>(kMaxTimeoutMs), .AboveTakesMax = true});
    int64_t unit = 0;
    TimeUnit = TryRound(timeout / 30.0, unit) ? static_cast<int32_t>(unit) : 20;
    for (size_t i = 0; i < kMaxVD; ++i) {
      GetParamStr("NAMEVD" + IntToStr(static_cast<int32_t>(i)), NameVD[i], "");
      NameVD[i] = NameVD[i].substr(0, 20);
    }
  }

  void DoIO() override;

  // A value the instrument does not have (a parameter above the clock, a VD
  // it does not have) is never ready; a channel of a type without a value
  // carries the instrument's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    size_t n, p;
    SplitVISTAddress(Addr, n, p);
    if (GetDataSize(DType) != 0 && (p > kValues || (Identified && n > VDTable.size()))) return false;
    return TNYLDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override { return RealValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (RealValueSize(DType) == 0) return;
    size_t n, p;
    SplitVISTAddress(Addr, n, p);
    double v = 0.0;
    if (!Identified)
      v = kValueBeforeIdentified;
    else if (n > VDTable.size())
      v = kValueOfMissingVD;
    else if (p < kValues)
      v = VDTable[n - 1].Values[p];
    else if (p == kValues)
      v = DeviceTime;
    PutChannelValue(Buf, DType, v);
  }

  uint8_t GetChannelState(uint8_t /*DType*/, uint16_t Addr) override {
    size_t n, p;
    SplitVISTAddress(Addr, n, p);
    if (State != stOk || !Identified || n > VDTable.size() || p < 14 || p > 20) return State;
    // The first of the three flag bits of each parameter.
    static const int kBits[7] = {2, 10, 18, 26, 5, 13, 21};
    int64_t f = 0;
    if (!TryRound(VDTable[n - 1].Values[22], f)) f = 0;
    const uint32_t flags = static_cast<uint32_t>(f);
    return (flags >> kBits[p - 14] & 7) != 0 ? stWrong : State;
  }

  // ---- the hour archive of every VD ----

  bool StopArchiveRead(TDateTime Time) override {
    const TDateParts p = DecodeDateTime(Time);
    return p.Year == 0 || p.Min == 58 || p.Min == 59;
  }
  TArchiveIdentity GetArchiveIdentity(int32_t Index) override;
  // The computer's clock as of now: the archive waits while it shows
  // minute 58 or 59, however long ago the clock was read.
  bool HasArchive(int32_t /*Index*/) override {
    return State == stOk && DeviceTime != 0.0 && !StopArchiveRead(ClockNow());
  }
  bool GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) override;
  TDateTime GetDeviceClock(int32_t /*Index*/) override { return ClockNow(); }
  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override;
  int32_t GetArchiveChannel(int32_t Index) override { return Index + 50; }

 private:
  // VD number N (1 .. 3) and parameter P of a channel address.
  static void SplitVISTAddress(uint16_t Addr, size_t& N, size_t& P) {
    const uint8_t low = Addr & 0xFF;
    if (low >= '2' && low <= '4') {
      N = low - '1';
      P = Addr >> 8;
    } else {
      N = 1;
      P = low;
    }
  }

  // ---- the HLink text layer ----
  bool SendLine(const std::string& Cmd);
  bool ReceiveAnswer(std::string& S);
  std::string GetAnswerValue(const std::string& Answer, const std::string& Key);
  int32_t GetAnswerInt(const std::string& Answer, const std::string& Key, int32_t Default);
  bool ReadBinary(std::vector<uint8_t>& Buf, uint8_t Type);

  // ---- requests with attempts ----
  // Cmd with its attempts; with Left, at most that many, counted down.
  std::string StringRequest(const std::string& Cmd, int64_t* Left = nullptr);
  // Cmd with its attempts, answered by a packet of Type; Decode takes what
  // is read of its data (an exchange error from it, a packet too short for
  // its content, fails the attempt) and gives the result. A packet names
  // its kind only: it is taken as SureAnswer takes an answer, two readings
  // agreeing on what Decode gives (Same(before, now, ms from the first
  // asking to the second answer)), never on bytes nothing reads.
  template <class TDecode, class TSame>
  auto BinaryRequest(const std::string& Cmd, uint8_t Type, TDecode&& Decode, TSame&& Same);
  // The answer of one request that names only its kind, made sure on its
  // own. Ask() sends the request and reads its answer (an ETCError when it
  // got none, up to kAttempts in all; one that did not come may be held on
  // its way, and is waited for before the request is asked again). The
  // answer is taken when no answer of its kind was in doubt before or after
  // it and no late answer showed meanwhile (a line that brings one is purged
  // first: it is in no answer of the asking), or when it agrees with the
  // answer read before (Agrees(before, now)). Else another request's late
  // answer may have been taken for it: nothing of it is given up and the
  // same request is asked again, kWholeReads times at most, from the second
  // time on once the answers in doubt have passed (they show, settling their
  // own, or their time does; all of a request's waits for them end
  // DoubtWaitMs after its first asking); then the request fails with Text.
  template <class TAsk, class TAgrees>
  auto SureAnswer(const std::string& Text, TAsk&& Ask, TAgrees&& Agrees) -> decltype(Ask());
  // The repeat of a request whose answer did not come waits for that answer
  // first (AwaitDoubt), as it may be held on its way: asked again at once,
  // the repeat's answer would come behind it. All of a request's waits end
  // DoubtWaitMs after the rule is made.
  TRepeatRule HeldAnswerRule() {
    return {.Again = [this, until = MonoMs() + DoubtWaitMs](const ETCError&) {
      if (AnswerMissing) AwaitDoubt(until);
      return true;
    }};
  }
  // Waits while an answer of the unit asked is in doubt, at most until Until
  // (monotonic ms); a late answer that shows meanwhile is dropped and
  // settles its own. (The line's WaitOutDoubt waits only for answers in
  // doubt that all pass within its limit: this one waits for them to show.)
  void AwaitDoubt(uint64_t Until);
  // How many whole answers of Unit the bytes From .. From + Len hold from
  // their start: packets of its type whose sum holds, or text answers.
  static size_t WholeAnswers(uint32_t Unit, const uint8_t* From, size_t Len);
  template <class TDecode>
  auto BinaryRequest(const std::string& Cmd, uint8_t Type, TDecode&& Decode) {
    return BinaryRequest(Cmd, Type, std::forward<TDecode>(Decode),
                         [](const auto& A, const auto& B, int64_t /*Ms*/) { return A == B; });
  }
  void SelectVD(int32_t N);
  // The name the computer gives the selected VD ("?").
  std::string ReadVDName();

  // ---- the session ----
  void Call();
  void Hangup();
  void SetLineSpeed();
  bool DetectSpeed();
  void Identify();
  // What a /MON TC (or /MON C) packet carries: the clock (/MON TC only)
  // and the current values.
  struct TCurrent {
    std::array<uint8_t, 6> Clock{};
    std::array<double, 15> Values{};
  };
  // The totals and current values of VD I; Current: those of its packet.
  void ReadVD(size_t I, TCurrent& Current);
  void ReadClockTexts();
  TDateTime PacketTime(const uint8_t* P);
  TDateTime TextToDateTime(const std::string& D, const std::string& T);
  void CheckOK(const std::string& Answer);
  // The head of VD Index's hour archive, in a session already open; false
  // when it is too short for its content.
  bool ReadHead(int32_t Index, THead& Head);
  // A read of VD Index's record that ended without its record (a stamp that
  // did not match, a head or record too short): the fourth in a row stores
  // an empty record (true), the ones before fail with Text.
  bool BadRead(size_t Index, const std::string& Text, const std::string& EmptyText);
  // The computer's clock as last read plus the time since (0 before a read).
  TDateTime ClockNow() const {
    return DeviceTime == 0.0 ? 0.0 : DeviceTime + static_cast<double>(MonoMs() - DeviceTimeRead) / 86400000.0;
  }
  // No archive request goes out while the computer's clock shows minute 58
  // or 59; its seconds come whole, so it may be a second ahead of ClockNow.
  bool QuietMinutes() { return StopArchiveRead(ClockNow()) || StopArchiveRead(ClockNow() + 1.0 / 86400.0); }
  // Runs Read in a session of its own; a failure goes to the debug log
  // ("VISTARCHIVE: " and the exchange error, else Unknown) and gives false.
  bool ArchiveSession(const std::function<bool()>& Read, const char* Unknown);

  bool ModeSet = false;
  bool Identified = false;
  bool AutoSpeed = false;
  double PeriodMinutes = 10;
  int32_t HLinkVersion = 0;
  std::string VISTVersion, VISTType, SerialNumber;
  int32_t CurrentVDN = 0;
  std::vector<TVD> VDTable;
  TDateTime DeviceTime = 0.0;
  uint64_t DeviceTimeRead = 0;  // when DeviceTime was read, monotonic ms
  std::array<uint8_t, kMaxVD> BadTimeCount{};
  std::array<TVDConfig, kMaxVD> VDConfig{};
  uint16_t accDay = 0, accHour = 0;
  int32_t TimeUnit = 20;
  std::array<std::string, kMaxVD> NameVD;
  std::string LastCommand;
  // Nothing came of the answer to the last request sent (no whole packet
  // head, no byte of a text): it may be held on its way.
  bool AnswerMissing = false;
};

// ---- the HLink text layer ----

bool TVISTDevice::SendLine(const std::string& Cmd) {
  AnswerMissing = false;
  SleepUnlessStopped(10 * TimeUnit);
  Purge();
  if (Cmd.rfind("/ARC/", 0) == 0 && QuietMinutes())
    throw ETCError("no archive request in minutes 58 and 59 of the computer's clock", ETCError::AnswerFailed);
  LastCommand = Cmd.substr(0, 255);
  return SendString(Cmd + '\r');
}

bool TVISTDevice::ReceiveAnswer(std::string& S) {
  uint8_t buf[MaxLine];
  const size_t got =
      CollectRounds(*this, buf, sizeof buf, LinePasses, TimeUnit,
                    [](const uint8_t* B, size_t Got, size_t Want) { return B[Got - 1] == '>' ? Got : Want; });
  S.assign(reinterpret_cast<const char*>(buf), got);
  AnswerMissing = got == 0;
  if (got > 0 && buf[got - 1] == '>') return true;
  DebugLog(StrFmt("can't read string, received:%d contents:'%s' cmd:'%s'", static_cast<int>(S.size()), S.c_str(),
                  LastCommand.c_str()));
  return false;
}

std::string TVISTDevice::GetAnswerValue(const std::string& Answer, const std::string& Key) {
  std::string v;
  if (!FindAnswerValue(Answer, Key, v))
    throw ETCError(StrFmt("can't read value of parameter '%s' from answer '%s'", Key.c_str(), Answer.c_str()),
                   ETCError::AnswerFailed);
  return v;
}

int32_t TVISTDevice::GetAnswerInt(const std::string& Answer, const std::string& Key, int32_t Default) {
  std::string v;
  int32_t n;
  return FindAnswerValue(Answer, Key, v) && TryStrToInt(v, n) ? n : Default;
}

bool TVISTDevice::ReadBinary(std::vector<uint8_t>& Buf, uint8_t Type) {
  uint8_t h[6];
  std::string fail;
  const uint32_t limit = 25u * static_cast<uint32_t>(TimeUnit);
  if (!RECIVEBLOCK(h, 6, limit)) {
    AnswerMissing = true;
    fail = "device not answer";
  } else if (h[0] != 'H' || h[1] != 'P' || h[2] != 'T') {
    std::string rest;
    if (h[0] == 'H' && h[1] == 'L' && h[2] == '0' && ReceiveAnswer(rest)) {
      const std::string text = std::string(reinterpret_cast<const char*>(h), 6) + rest;
      const std::string cmd = LastCommand;
      std::string ask;
      try {
        ask = StringRequest("?");
      } catch (const std::exception&) {
      }
      fail = "received unknown answer:'" + text + "' ask:'" + ask + "' cmd:'" + cmd + "'";
    } else {
      fail = "bad 'HPT' signature:" + HexDumpText(h, 6);
    }
  } else if (h[5] != Type) {
    fail = "bad packet type";
  } else if (h[3] <= 2) {
    fail = "zero size of binary packet";
  } else {
    std::vector<uint8_t> data(h[3] - 2u);
    if (!RECIVEBLOCK(data.data(), static_cast<uint16_t>(data.size()), limit)) {
      fail = "can't read binary packet";
    } else if (static_cast<uint8_t>(h[5] + Sum8(data.data(), static_cast<uint16_t>(data.size()))) != h[4]) {
      fail = "bad value of CRC";
    } else {
      Buf = std::move(data);
      return true;
    }
  }
  DebugLog("ReadBinary():" + fail);
  return false;
}

// ---- requests with attempts ----

std::string TVISTDevice::StringRequest(const std::string& Cmd, int64_t* Left) {
  const int64_t attempts = Left != nullptr ? std::min<int64_t>(kAttempts, *Left) : kAttempts;
  return RepeatAttempts(
      *this, attempts,
      [&] {
        const std::string text = "can't read string for request: " + Cmd;
        if (Left != nullptr) --*Left;
        SetAnswerUnit(kTextUnit);
        if (!SendLine(Cmd)) throw ETCError(text, ETCError::PathFailed);
        std::string answer;
        if (!ReceiveAnswer(answer)) throw ETCError(text, ETCError::AnswerFailed);
        if (MoreAfterAnswer()) throw ETCError(text + ": more bytes after the answer", ETCError::AnswerFailed);
        return answer;
      },
      HeldAnswerRule());
}

std::string TVISTDevice::ReadVDName() {
  // The name answer names neither its VD nor its request: while a text
  // answer is in doubt the name is taken when a second asking gives the same.
  // The readings share the attempts: the request's own and one for every
  // reading after the first.
  const std::string unsure = "can't read string for request: ?: no two answers agree while a late answer may come";
  int64_t left = kDoubtAttempts;
  SetAnswerUnit(kTextUnit);
  const std::optional<std::string> name = ReadAnswer(*this, [&] {
    if (left <= 0) throw ETCError(unsure, ETCError::AnswerFailed);
    return TrimControls(GetAnswerValue(StringRequest("?", &left), "NAME")).substr(0, 20);
  });
  if (!name) throw ETCError(unsure, ETCError::AnswerFailed);
  return *name;
}

void TVISTDevice::AwaitDoubt(uint64_t Until) {
  while (AnswerInDoubt()) {
    const uint64_t now = MonoMs();
    if (now >= Until || IsTerminated()) return;
    int32_t count = 0;
    if (!WaitingData(count)) return;
    if (count > 0) {
      // A late answer: dropped, it settles its own.
      if (!Purge()) return;
      continue;
    }
    // Looked at as often as an answer's bytes are (a line that cannot wait
    // for bytes lets the step pass).
    const uint64_t step =
        std::clamp<uint64_t>(static_cast<uint64_t>(std::max(TimeUnit, 1)), 1, INYLTransport::StopStepMs);
    WaitLine(static_cast<uint32_t>(std::min(Until - now, step)));
  }
}

template <class TAsk, class TAgrees>
auto TVISTDevice::SureAnswer(const std::string& Text, TAsk&& Ask, TAgrees&& Agrees) -> decltype(Ask()) {
  using TAnswer = decltype(Ask());
  std::optional<TAnswer> before;
  const uint64_t doubtUntil = MonoMs() + DoubtWaitMs;
  for (int32_t failed = 0, doubted = 0;;) {
    if (AnswersAwaited() > 0) Purge();
    const uint32_t late = LateAnswersSeen();
    const bool doubt = AnswerInDoubt();
    std::optional<TAnswer> got;
    try {
      got.emplace(Ask());
    } catch (const ETCError&) {
      RequestGivenUp();
      if (++failed >= kAttempts || IsTerminated()) throw;
      // An answer that did not come may be held on its way: asked again at
      // once, the repeat's answer would come behind it.
      if (AnswerMissing) AwaitDoubt(doubtUntil);
      continue;
    }
    if ((!doubt && LateAnswersSeen() == late && !AnswerInDoubt()) || ReadingsAgree(before && Agrees(*before, *got)))
      return std::move(*got);
    before = std::move(got);
    RequestDone();
    if (++doubted >= kWholeReads || IsTerminated()) break;
    // Read again at once: a value that does not move agrees. Two that do
    // not agree wait for the answers in doubt to pass.
    if (doubted > 1) {
      DebugLog("answers read while a late answer may come do not agree: the answers in doubt are waited out");
      AwaitDoubt(doubtUntil);
    }
  }
  throw ETCError(Text + ": no two answers agree while a late answer may come", ETCError::AnswerFailed);
}

size_t TVISTDevice::WholeAnswers(uint32_t Unit, const uint8_t* From, size_t Len) {
  size_t whole = 0;
  for (size_t at = 0; at < Len;) {
    const uint8_t* f = From + at;
    const size_t left = Len - at;
    const bool packet = left >= 3 && f[0] == 'H' && f[1] == 'P' && f[2] == 'T';
    size_t n = 0;
    if (Unit == kTextUnit) {
      if (packet) break;
      const auto* prompt = static_cast<const uint8_t*>(std::memchr(f, '>', left));
      if (prompt != nullptr) n = static_cast<size_t>(prompt - f) + 1;
    } else if (packet && left >= 6 && f[3] > 2 && PacketUnit(f[5]) == Unit && left >= f[3] + 4u &&
               static_cast<uint8_t>(f[5] + Sum8(f + 6, static_cast<uint16_t>(f[3] - 2u))) == f[4]) {
      n = f[3] + 4u;
    }
    if (n == 0) break;
    ++whole;
    at += n;
  }
  return whole;
}

template <class TDecode, class TSame>
auto TVISTDevice::BinaryRequest(const std::string& Cmd, uint8_t Type, TDecode&& Decode, TSame&& Same) {
  using TResult = std::decay_t<decltype(Decode(std::span<const uint8_t>{}))>;
  const std::string text = "can't read binary packet for request: " + Cmd;
  struct TReading {
    TResult Value{};
    uint64_t AskedMs = 0, AnsweredMs = 0;
  };
  SetAnswerUnit(PacketUnit(Type));
  return SureAnswer(
             text,
             [&] {
               TReading r;
               r.AskedMs = MonoMs();
               SetAnswerUnit(PacketUnit(Type));
               if (!SendLine(Cmd)) throw ETCError(text, ETCError::PathFailed);
               std::vector<uint8_t> data;
               if (!ReadBinary(data, Type)) throw ETCError(text, ETCError::AnswerFailed);
               if (MoreAfterAnswer()) throw ETCError(text + ": more bytes after the answer", ETCError::AnswerFailed);
               try {
                 r.Value = Decode(std::span<const uint8_t>(data));
               } catch (const ETCError& e) {
                 DebugLog("ReadBinary():" + e.GetText());
                 throw ETCError(text, ETCError::AnswerFailed);
               }
               r.AnsweredMs = MonoMs();
               return r;
             },
             [&](const TReading& A, const TReading& B) {
               return Same(A.Value, B.Value, static_cast<int64_t>(B.AnsweredMs - A.AskedMs));
             })
      .Value;
}

void TVISTDevice::SelectVD(int32_t N) {
  RepeatAttempts(
      *this, kAttempts,
      [&] {
        const std::string text = "can't set VDN number " + IntToStr(N);
        SetAnswerUnit(kTextUnit);
        if (!SendLine("VDN " + IntToStr(N))) throw ETCError(text, ETCError::PathFailed);
        std::string answer;
        if (!ReceiveAnswer(answer)) throw ETCError(text, ETCError::AnswerFailed);
        if (MoreAfterAnswer()) throw ETCError(text + ": more bytes after the answer", ETCError::AnswerFailed);
        CurrentVDN = ParseVDN(answer);
        if (CurrentVDN != N) throw ETCError(text, ETCError::AnswerFailed);
      },
      HeldAnswerRule());
}

// ---- the session ----

void TVISTDevice::Call() {
  std::string answer;
  int32_t t = 0;
  RepeatAttempts(*this, 2,
                 [&] {
                   DebugLog("calling VIST, try " + IntToStr(++t));
                   SetAnswerUnit(kTextUnit);
                   if (!SendLine("")) throw ETCError("can't send request", ETCError::PathFailed);
                   RequestDone();  // the empty line is not answered
                   SleepUnlessStopped(5 * TimeUnit);
                   if (!SendLine("CALL 255")) throw ETCError("can't send request", ETCError::PathFailed);
                   if (!ReceiveAnswer(answer)) throw ETCError("can't receive answer", ETCError::AnswerFailed);
                   if (MoreAfterAnswer()) throw ETCError("more bytes after the answer", ETCError::AnswerFailed);
                 },
                 {.StopAware = false, .Again = [&](const ETCError& e) {
                    if (e.Code == ETCError::PathFailed) return false;
                    DebugLog(e.GetText());
                    return true;
                  }});
  CurrentVDN = ParseVDN(answer);
  if (CurrentVDN < 0) throw ETCError("strange number VDN in call answer", ETCError::AnswerFailed);
}

void TVISTDevice::Hangup() {
  // Neither line is answered: a failure reported after the hangup gives
  // nothing up (the request that failed was given up where it failed).
  SetAnswerUnit(kTextUnit);
  SendLine("");
  RequestDone();
  SendLine("END");
  RequestDone();
  CloseConnection();
}

bool TVISTDevice::DetectSpeed() {
  static const struct {
    const char* Text;
    uint8_t Code;
  } kTries[] = {{"try 19200 bps...", kSpeed19200}, {"try 9600 bps...", kSpeed9600}};
  for (const auto& t : kTries) {
    DebugLog(t.Text);
    if (!SetMode(t.Code, 8, 1)) throw ETCError("can't set NYLD mode", ETCError::PathFailed);
    try {
      Call();
      Hangup();
      return true;
    } catch (const std::exception&) {
      // the next speed
    }
  }
  return false;
}

void TVISTDevice::SetLineSpeed() {
  if (!CanSetMode()) {
    ModeSet = true;
    return;
  }
  const TSpeedParam speed =
      SpeedFromParam(*this, 0, {0, 9600, 19200}, 19200, "ERROR: Not supported transfer rate, use 19200 !", true);
  if (speed.Supported && speed.Given == 0) AutoSpeed = true;
  if (AutoSpeed) {
    if (!DetectSpeed()) throw ETCError("can't determinate datarate speed", ETCError::AnswerFailed);
    ModeSet = true;
    return;
  }
  DebugLog("use transfer rate: " + speed.Text + " bps");
  if (!SetMode(speed.Supported && speed.Given == 9600 ? kSpeed9600 : kSpeed19200, 8, 1))
    throw ETCError("can't set mode", ETCError::PathFailed);
  ModeSet = true;
}

void TVISTDevice::Identify() {
  DebugLog("reading version of HLink protocol");
  HLinkVersion = GetAnswerInt(StringRequest("VER"), "VER", -1);
  if (HLinkVersion == -1) throw ETCError("can't read version of HLink protocol", ETCError::AnswerFailed);

  DebugLog("reading configuration");
  try {
    const std::array<uint16_t, 2> words = BinaryRequest("/SYS CFG 0", ptConfig, [](std::span<const uint8_t> P) {
      TByteReader r(P);
      std::array<uint16_t, 2> w{};
      for (uint16_t& x : w) x = r.U16BE();
      return w;
    });
    accDay = words[0];
    accHour = words[1];
  } catch (const std::exception&) {
    accDay = accHour = 0;
    DebugLog("can't read accDay, accHour");
  }

  DebugLog("reading specifications");
  // Three texts, each ended by NUL, from data byte 0 and never past 254.
  const std::array<std::string, 3> texts = BinaryRequest("/SYS SPC 0", ptSpec, [](std::span<const uint8_t> P) {
    std::array<std::string, 3> t;
    for (size_t i = 0, n = 0; i < P.size() && i <= 254 && n < t.size(); ++i) {
      if (P[i] == 0)
        ++n;
      else
        t[n] += static_cast<char>(P[i]);
    }
    return t;
  });
  VISTVersion = texts[0];
  VISTType = texts[1];
  SerialNumber = texts[2];
  if (VISTType.substr(0, 3) != Win1251("ВИС")) VISTType = Win1251("ВИС.Т ") + VISTType;
  VISTType = VISTType.substr(0, 255);

  int32_t vdc = 1;
  if (HLinkVersion >= 101) {
    vdc = GetAnswerInt(StringRequest("VDC"), "VDC", 0);
    // A count below 1 is no count either.
    if (vdc <= 0) throw ETCError("can't read VDC count", ETCError::AnswerFailed);
  }
  if (vdc > static_cast<int32_t>(kMaxVD)) vdc = kMaxVD;
  DebugLog(StrFmt("detected: HLinkVersion=%d VISTVersion='%s' VISTType='%s' SerialNumber='%s' VDC=%d", HLinkVersion,
                  VISTVersion.c_str(), VISTType.c_str(), SerialNumber.c_str(), vdc));
  VDTable.resize(static_cast<size_t>(vdc));

  for (size_t i = 0; i < VDTable.size(); ++i) {
    SelectVD(static_cast<int32_t>(i));
    std::string name = NameVD[i];
    if (name.empty()) name = ReadVDName();
    VDTable[i].Name = name;
    DebugLog("VDC" + IntToStr(static_cast<int32_t>(i)) + ": " + name);
    // Kept only when both packets are read.
    TVDConfig c;
    try {
      // Per flow j: the maximum and the minimum over 10 ^ the exponent.
      const std::array<double, 4> limits = BinaryRequest("/SYS SPC 1", ptVDSpec, [](std::span<const uint8_t> P) {
        TByteReader r(P);
        std::array<double, 4> l{};
        for (size_t j = 0; j < 2; ++j) {
          r.Seek(25 + 33 * j);
          const double scale = Power10(r.U8());
          r.Seek(21 + 33 * j);
          l[j] = r.S32BE() / scale;
          r.Seek(35 + 33 * j);
          l[2 + j] = r.S32BE() / scale;
        }
        return l;
      });
      c.GMXF = limits[0];
      c.GMXR = limits[1];
      c.GMNF = limits[2];
      c.GMNR = limits[3];
      const std::array<uint16_t, 2> du = BinaryRequest("/SYS CFG 1", ptVDConfig, [](std::span<const uint8_t> P) {
        TByteReader r(P);
        r.Seek(12);
        std::array<uint16_t, 2> w{};
        for (uint16_t& x : w) x = r.U16BE();
        return w;
      });
      c.DUFD = du[0];
      c.DURT = du[1];
      c.Valid = true;
      VDConfig[i] = c;
    } catch (const std::exception&) {
      // the VD stays without its configuration
    }
  }
  CreateReaders(static_cast<int32_t>(VDTable.size()));
  Identified = true;
}

void TVISTDevice::ReadVD(size_t I, TCurrent& Current) {
  SelectVD(static_cast<int32_t>(I));
  // Each packet's values are taken once the whole packet decoded.
  const std::array<double, 8> totals = BinaryRequest("/MON G", ptTotals, [](std::span<const uint8_t> P) {
    std::array<double, 8> v{};
    for (size_t k = 0; k < v.size(); ++k) v[k] = DecodeHPTValue(P, k, kTotalSizes);
    return v;
  });
  std::copy(totals.begin(), totals.end(), VDTable[I].Values.begin());
  const bool timed = HLinkVersion >= 102;
  // The clock of /MON TC moves between two readings by no more than the
  // time they took (its seconds come whole: a second more).
  Current = BinaryRequest(
      timed ? "/MON TC" : "/MON C", timed ? ptCurrentTime : ptCurrent,
      [&](std::span<const uint8_t> P) {
        TCurrent c;
        const size_t from = timed ? 6 : 0;
        TByteReader(P).Skip(from);
        std::copy_n(P.begin(), from, c.Clock.begin());
        for (size_t k = 0; k < c.Values.size(); ++k) c.Values[k] = DecodeHPTValue(P.subspan(from), k, kCurrentSizes);
        return c;
      },
      [&](const TCurrent& A, const TCurrent& B, int64_t Ms) {
        if (A.Values != B.Values) return false;
        if (!timed || A.Clock == B.Clock) return A.Clock == B.Clock;
        const TDateTime a = PacketTime(A.Clock.data()), b = PacketTime(B.Clock.data());
        if (a == 0.0 || b == 0.0) return false;
        const int64_t moved = DateTimeToMs(b) - DateTimeToMs(a);
        return moved >= 0 && moved <= Ms + 1000;
      });
  std::copy(Current.Values.begin(), Current.Values.end(), VDTable[I].Values.begin() + 8);
}

TDateTime TVISTDevice::PacketTime(const uint8_t* P) {
  TDateTime d, t;
  if (TryEncodeDate(2000 + P[5], P[4], P[3], d) && TryEncodeTime(P[0], P[1], P[2], 0, t)) return d + t;
  DebugLog(StrFmt("exception on date/time encoding: year=%u month=%u day=%u hour=%u minute=%u second=%u", P[5], P[4],
                  P[3], P[0], P[1], P[2]));
  return 0.0;
}

TDateTime TVISTDevice::TextToDateTime(const std::string& D, const std::string& T) {
  int32_t day, month, year, hour, minute, second;
  TDateTime d, t;
  auto part = [](const std::string& S, size_t From, int32_t& V) {
    return S.size() >= From + 2 && TryStrToInt(S.substr(From, 2), V);
  };
  if (part(D, 0, day) && part(D, 3, month) && part(D, 6, year) && part(T, 0, hour) && part(T, 3, minute) &&
      part(T, 6, second) && TryEncodeDate(2000 + year, month, day, d) && TryEncodeTime(hour, minute, second, 0, t))
    return d + t;
  DebugLog("Exception at date/time conversion1: DateStr=" + D + " TimeStr=" + T);
  return 0.0;
}

void TVISTDevice::ReadClockTexts() {
  for (int32_t round = 0; round < 4; ++round) {
    const std::string date = GetAnswerValue(StringRequest("DATE"), "DATE");
    const std::string time = GetAnswerValue(StringRequest("TIME"), "TIME");
    if (!date.empty() && !time.empty()) {
      DeviceTime = TextToDateTime(date, time);
      DeviceTimeRead = MonoMs();
      return;
    }
  }
  throw ETCError("can't read internal DateTime", ETCError::AnswerFailed);
}

void TVISTDevice::CheckOK(const std::string& Answer) {
  if (Answer.find("{OK}") == std::string::npos) throw ETCError("bad VIST answer: " + Answer, ETCError::AnswerFailed);
}

// ---- the hour archive ----

TArchiveIdentity TVISTDevice::GetArchiveIdentity(int32_t Index) {
  TArchiveIdentity Id;
  if (Index < 0 || static_cast<size_t>(Index) >= VDTable.size()) return Id;
  const std::string& name = VDTable[static_cast<size_t>(Index)].Name;
  const TVDConfig& c = VDConfig[static_cast<size_t>(Index)];
  Id.DevID = "VIST_VD" + IntToStr(Index) + "_" + SerialNumber;
  Id.TypeSet = 1u << atHour;
  Id.DevClassID = 1;
  Id.TypeName = VISTType;
  Id.SerNum = SerialNumber;
  Id.Version = VISTVersion;
  Id.Description = name + "(" + IntToStr(Index) + ")";
  Id.HDevNumber = 1;
  Id.Attrs.Add(10, name);              // SYST
  Id.Attrs.Add(15, VDKindText(name));  // CTYP
  Id.Attrs.Add(11, IntToStr(Index));   // VDIX
  if (c.Valid) {
    Id.Attrs.Add(4, FloatToShortStr(c.GMNF));            // GMNF
    Id.Attrs.Add(5, FloatToShortStr(c.GMNR));            // GMNR
    Id.Attrs.Add(6, FloatToShortStr(c.GMXF));            // GMXF
    Id.Attrs.Add(7, FloatToShortStr(c.GMXR));            // GMXR
    if (c.DUFD != 0) Id.Attrs.Add(1, IntToStr(c.DUFD));  // DUFD
    if (c.DURT != 0) Id.Attrs.Add(2, IntToStr(c.DURT));  // DURT
  }
  if (accDay != 0) {
    Id.Attrs.Add(13, IntToStr(accHour));  // REPT
    Id.Attrs.Add(12, IntToStr(accDay));   // REPD
  }
  return Id;
}

bool TVISTDevice::ArchiveSession(const std::function<bool()>& Read, const char* Unknown) {
  try {
    Call();
    bool result;
    try {
      result = Read();
    } catch (...) {
      Hangup();
      throw;
    }
    Hangup();
    return result;
  } catch (const ETCError& e) {
    DebugLog("VISTARCHIVE: " + e.GetText());
  } catch (const std::exception&) {
    DebugLog(Unknown);
  }
  return false;
}

bool TVISTDevice::ReadHead(int32_t Index, THead& Head) {
  SelectVD(Index);
  const std::optional<THead> head = BinaryRequest("/ARC/DLD H", 20, [](std::span<const uint8_t> P) {
    THead h;
    return DecodeHead(P, h) ? std::optional<THead>(h) : std::nullopt;
  });
  if (head) Head = *head;
  return head.has_value();
}

bool TVISTDevice::BadRead(size_t Index, const std::string& Text, const std::string& EmptyText) {
  if (++BadTimeCount[Index] < 4) throw ETCError(Text, ETCError::AnswerFailed);
  DebugLog(EmptyText);
  return true;
}

bool TVISTDevice::GetDateTimeFirstRecord(int32_t Index, int32_t /*Type*/, TDateTime& Start) {
  DebugLog("reading date time at first archive for VDC=" + IntToStr(Index));
  return ArchiveSession(
      [&] {
        THead head;
        if (!ReadHead(Index, head)) {
          // Nothing to tell: the records are asked for all the same, and a
          // head that stays short makes them empty records in the end.
          DebugLog("bad size of archive record");
          Start = 0.0;
          return true;
        }
        // TotalRecords 0 gives the hour after the newest.
        Start = PacketTime(head.LastUpDate.data()) - (static_cast<int32_t>(head.TotalRecords) - 1) / 24.0;
        DebugLog("found first archive record at DT=" + DateTimeText(Start));
        return true;
      },
      "unknown error at GetDateTimeFirstRecord()");
}

bool TVISTDevice::GetArchiveRecord(int32_t Index, int32_t /*Type*/, TDateTime Time, TARCRecord& Rec) {
  DebugLog("reading hour archive VDC=" + IntToStr(Index) + " for " + DateTimeText(Time));
  if (Index < 0 || static_cast<size_t>(Index) >= VDTable.size()) return false;
  const size_t vd = static_cast<size_t>(Index);
  const std::string shortText = "bad size of archive record";
  const std::string shortEmpty = "bad size of archive record, insert null record";
  return ArchiveSession(
      [&] {
        THead head;
        if (!ReadHead(Index, head)) {
          BadRead(vd, shortText, shortEmpty);
          DebugLog("archive record read succefully");
          return true;
        }
        const TDateTime last = TruncToHour(PacketTime(head.LastUpDate.data()));
        DebugLog("head readed: LastUpDate=" + DateTimeText(last) + " TotalRecords=" + IntToStr(head.TotalRecords));
        // The instrument stamps the record of an hour with the hour's end.
        const TDateTime stamp = Time + 1.0 / 24.0;
        if (DateTimeToMs(stamp) - DateTimeToMs(last) > 1) throw ETCError("Internal error", ETCError::AnswerFailed);
        const uint16_t delta = static_cast<uint16_t>(HoursBetween(Time, last) - 1);
        if (delta >= head.TotalRecords) {
          DebugLog("archive record not found");
        } else {
          bool matched = false, cut = false;
          for (int32_t attempt = 0; attempt < 5 && !matched && !cut; ++attempt) {
            CheckOK(StringRequest("/ARC/DLD SET " + IntToStr(delta)));
            // The record as far as anything reads it: its stamp and its
            // fields (shorter when it came short).
            const std::vector<uint8_t> rec = BinaryRequest("/ARC/DLD =", 21, [&](std::span<const uint8_t> P) {
              std::vector<uint8_t> r(P.begin(),
                                     P.begin() + static_cast<long>(std::min(P.size(), RecordSize(head.Mask))));
              if (r.size() > 6) r[6] = 0;
              return r;
            });
            // The computer's own answer (its sum is right): asking again
            // gives the same.
            cut = rec.size() < RecordSize(head.Mask);
            if (cut) continue;
            const TDateTime recTime = TruncToHour(PacketTime(rec.data()));
            DebugLog("read archive record: " + DateTimeText(recTime - 1.0 / 24.0) + " DeltaSet=" + IntToStr(delta));
            if (!SameTime(recTime, stamp)) continue;
            matched = true;
            BadTimeCount[vd] = 0;
            DecodeRecord(rec, head, Rec);
            if (SameTime(stamp, last)) {
              DebugLog("reading last hour record, need add integrator values...");
              for (size_t i = 0; i < 8; ++i)
                if (head.Mask >> kTotalBits[i] & 1) Rec.Add(MakeArcFieldDouble(kTotalIDs[i], head.Totals[i]));
            }
          }
          if (cut)
            BadRead(vd, shortText, shortEmpty);
          else if (!matched)
            BadRead(vd, "Unknown datetime at readed archive record",
                    "unknown datetime at readed archive record, insert null record");
        }
        DebugLog("archive record read succefully");
        return true;
      },
      "unknown error at GetArchiveRecord()");
}

void TVISTDevice::DoIO() {
  TNYLDevice::DoIO();
  try {
    if (!ModeSet) SetLineSpeed();
    Call();
    try {
      if (!Identified) Identify();
      TCurrent current;
      for (size_t i = 0; i < VDTable.size(); ++i) ReadVD(i, current);
      if (HLinkVersion >= 102) {
        DeviceTime = PacketTime(current.Clock.data());
        DeviceTimeRead = MonoMs();
      } else {
        ReadClockTexts();
      }
      DebugLog("data read successfully, internal DateTime: " + DateTimeText(DeviceTime));
      SetState(stOk);
      SetPeriod(PeriodMinutes / 1440.0);
    } catch (...) {
      Hangup();
      throw;
    }
    Hangup();
  } catch (const ETCError& e) {
    HandleTCError(*this, e);
    SetPeriod(20.0 / 86400.0);
  } catch (const EParameterError&) {
    throw;  // SPEED is no number: the poll pass fails the parameters
  } catch (const std::exception& e) {
    DebugLog(e.what());
    SetState(stFailure);
  }
  SetAllDataReady();
}

}  // namespace

extern const TDriverDescriptor VISTDriver = {"VIST", "TVISTDevice", "VIST", 20, CreateDevice<TVISTDevice>};
