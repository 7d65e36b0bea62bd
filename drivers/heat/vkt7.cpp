// VKT7 — VKT-7 heat computers: up to 16 instruments on one serial line (RS485 with their
// addresses, or a single instrument on RS232 at address 0).
// Line: serial 8N1 at SPEED, behind a converter unit on the bus ([HUX]) or on the device's own line
//   ([DIRECT], PORT); first period 10 s.
// Channels: Addr low byte = instrument index, high byte = element 0 .. 43, or 44 for the instrument
//   clock; dtFloat or dtDouble. The information item "vkt7" has one character per instrument: '+'
//   read, 'V' read but firmware without a clock, 'S' read but without a serial number, '-' no
//   answer, '?' not read yet, '*' everywhere while the line is down.
// Parameters: ADDR0, ADDR1 ... (none: one instrument at 0), SNUM0, SNUM1 ... (empty: serial number
//   for the archive sources), PERIOD (10: minutes for one round), RETRY (3), TIMEOUT (300: ms), SPEED
//   (19200: 1200, 2400, 4800, 9600 or 19200), HOURARC (0), DAYARC (1); and the line keys of every
//   serial instrument.
//
// The instrument speaks a Modbus-like protocol: requests start with FF FF,
// then the address, the function (03h read, 10h write), a register and a
// CRC-16; every read goes through registers that select a data type, an
// element list and a date. Answers start with the address (a write's answer
// repeats the register): one naming another instrument or register is
// refused. A read's answer names nothing else: while an answer of the
// instrument given up may still come, every read (with the writes that select
// what it reads) is made again until two readings agree.
//
// Every poll visits one instrument in list order. The first good visit reads
// its version block, decimal-point positions and active-element list; then
// every visit reads the current values and current totals of the elements
// that configured channels name, and (firmware 1.7 and later) the instrument
// clock with the start of its hour and day archives.
//
// Archives: every instrument offers two sources, one per thermal system,
// "VKT7_VD<tv>_<serial>", with hour records (HOURARC) and day records
// (DAYARC); a day the instrument has no day record for is built from its hour
// records, and report days also carry the archived totals.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/support/number_helpers.h"
#include "core/support/time_helpers.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rounding.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

// ---- the element table ----

enum : uint8_t { efCurrent = 1, efTotal = 2, efArchive = 4 };
enum TVKT7ValueType : uint8_t { vtNone, vtInteger, vtFloat, vtOther };

struct TVKT7Element {
  uint8_t Flags = 0;
  int8_t Dot = -1;  // index into the decimal-point positions; -1: none
  uint8_t Type = vtNone;
  uint8_t TV = 0;  // bit 0: thermal system 1, bit 1: thermal system 2
  int16_t ArcParam = -1;
  int16_t TotalParam = -1;
};

constexpr int32_t kTableSize = 83;

constexpr std::array<TVKT7Element, kTableSize> MakeElementTable() {
  std::array<TVKT7Element, kTableSize> t{};
  constexpr uint8_t CA = efCurrent | efArchive, TA = efTotal | efArchive;
  auto set = [&t](int e, uint8_t flags, int dot, uint8_t type, uint8_t tv, int arc, int total) {
    t[static_cast<size_t>(e)] =
        TVKT7Element{flags, static_cast<int8_t>(dot), type, tv, static_cast<int16_t>(arc), static_cast<int16_t>(total)};
  };
  // The two thermal systems have the same elements 22 apart (dots 9 apart).
  for (int s = 0; s < 2; ++s) {
    const int o = 22 * s, d = 9 * s;
    const uint8_t tv = static_cast<uint8_t>(1 << s);
    set(o + 0, CA, d + 0, vtInteger, tv, 1, -1);
    set(o + 1, CA, d + 0, vtInteger, tv, 2, -1);
    set(o + 2, CA, d + 0, vtInteger, tv, 14, -1);
    set(o + 3, TA, d + 1, vtInteger, tv, 27, 5);
    set(o + 4, TA, d + 1, vtInteger, tv, 28, 6);
    set(o + 5, TA, d + 1, vtInteger, tv, 32, 38);
    set(o + 6, TA, d + 2, vtInteger, tv, 25, 3);
    set(o + 7, TA, d + 2, vtInteger, tv, 26, 4);
    set(o + 8, TA, d + 2, vtInteger, tv, 31, 37);
    set(o + 9, CA, d + 3, vtInteger, tv, 10, -1);
    set(o + 10, CA, d + 3, vtInteger, tv, 11, -1);
    set(o + 11, TA, s ? 16 : 7, vtInteger, tv, 50, 52);
    set(o + 12, TA, s ? 17 : 8, vtInteger, tv, 30, 8);
    set(o + 13, TA, s ? 17 : 8, vtInteger, tv, 51, 23);
    set(o + 14, CA, s ? 13 : 4, vtInteger, tv, 49, -1);
    set(o + 17, TA, -1, vtInteger, tv, 29, 9);
    set(o + 18, TA, -1, vtInteger, tv, 54, 53);
    for (int e = o + 19; e <= o + 21; ++e) set(e, efCurrent, -1, vtFloat, tv, -1, -1);
  }
  // 15 and 16 belong to both systems; 37 and 38 are never asked for.
  set(15, CA, 5, vtInteger, 3, 16, -1);
  set(16, CA, 6, vtInteger, 3, 13, -1);
  set(37, 0, -1, vtInteger, 0, -1, -1);
  set(38, 0, -1, vtInteger, 0, -1, -1);
  set(77, CA, -1, vtOther, 1, -1, -1);
  set(78, CA, -1, vtOther, 2, -1, -1);
  set(79, efArchive, -1, vtOther, 1, -1, -1);
  set(80, efArchive, -1, vtOther, 2, -1, -1);
  set(81, efCurrent | efTotal | efArchive, -1, vtFloat, 3, -1, -1);
  set(82, CA, -1, vtInteger, 3, 12, -1);
  return t;
}

constexpr std::array<TVKT7Element, kTableSize> kElements = MakeElementTable();

// ---- the instrument's registers and data types ----

constexpr uint16_t regSession = 0x3FFF;  // write: element list; session start
constexpr uint16_t regValues = 0x3FFE;   // read: values of the listed elements
constexpr uint16_t regType = 0x3FFD;     // write: data type
constexpr uint16_t regActive = 0x3FFC;   // read: active-element list
constexpr uint16_t regDate = 0x3FFB;     // write: archive date
constexpr uint16_t regVersion = 0x3FF9;  // read: version block
constexpr uint16_t regClock = 0x3FF6;    // read: clock and archive starts

constexpr uint16_t typeHourArchive = 0, typeDayArchive = 1, typeTotalsArchive = 3, typeCurrent = 4,
                   typeCurrentTotals = 5, typeProperties = 6;

// Exception codes of the instrument.
constexpr int32_t exNoRecord = 3, exBusy = 5;

constexpr size_t kValueCount = 44;  // elements 0 .. 43 are kept
constexpr size_t kClockValue = 44;  // channel element of the instrument clock
constexpr size_t kMaxActive = 44;
constexpr int32_t kHourAttempts = 4;

// An exception answer of the instrument; the code is its value.
class EVKT7Exception : public EADRTCError {
 public:
  EVKT7Exception(int32_t Addr, int32_t ACode)
      : EADRTCError("answer with exception is accepted, code:", ETCError::AnswerFailed, Addr, ACode) {}
};

// The polling thread is stopping.
struct TStopped {};

using TItem = std::array<uint8_t, 6>;  // element (LE), byte 2, flags, length (LE)

struct TVKT7Value {
  double Value = 0;
  uint8_t Quality = 0x40;
  uint8_t Wanted = 0;
};

// The element-value block: elements 0 .. 43 and the first value byte of
// elements 77 and 78.
struct TVKT7Values {
  std::array<TVKT7Value, kValueCount> Elements{};
  std::array<uint8_t, 2> Extra{};
};

// The answer to a read of archived values: the values of the date written,
// or the instrument's word that it has no record (for the date, or no values
// for it).
struct TArchiveAnswer {
  enum TOutcome : uint8_t { Values, NoDate, NoValues } Outcome = Values;
  std::vector<uint8_t> Data;
  bool operator==(const TArchiveAnswer&) const = default;
};

// DeviceTime: the instrument clock (firmware 1.7 and later).
struct TVKT7Meter : TMeterState {
  bool Configured = false;
  uint8_t Version = 0;  // high nibble major, low nibble minor
  uint8_t Model = 0;
  bool ModFlag = false;  // element 79 active
  bool PFlag = false;    // element 82 active
  std::string ID;        // at most 8 characters
  std::string SNum;      // at most 6 characters
  uint8_t ReportDay = 0;
  std::array<uint8_t, 2> Schema{};
  std::array<uint8_t, 18> Dots{};
  TDateTime BeginHour = 0, BeginDay = 0;
  bool WantCurrent = false, WantTotals = false;
  std::array<bool, 2> ArcTV{true, true};
  std::vector<TItem> Active;  // at most kMaxActive
  TVKT7Values Values;
};

// The hour records of one day, and the day record they make.
class THourArchiveAcc : public TOwnedList<TARCRecord> {
 public:
  void BuildDayRecord(TARCRecord& Day) const;

 private:
  enum TRule { ruSum, ruAverage, ruWeighted, ruDifference, ruAnyPositive };
  struct TRow {
    int32_t ParamID;
    TRule Rule;
    int32_t Weight;
  };
  static bool Find(const TARCRecord& R, int32_t ParamID, double& Value);
  static double Round2(double V);
};

bool THourArchiveAcc::Find(const TARCRecord& R, int32_t ParamID, double& Value) {
  for (const auto& f : R)
    if (f->ParamID == ParamID) {
      Value = f->AsDouble();
      return true;
    }
  return false;
}

double THourArchiveAcc::Round2(double V) {
  int64_t r;
  return TryRound(V * 100.0, r) ? static_cast<double>(r) / 100.0 : V;
}

void THourArchiveAcc::BuildDayRecord(TARCRecord& Day) const {
  static constexpr TRow kRules[] = {
      {1, ruWeighted, 27},    {2, ruWeighted, 28}, {14, ruWeighted, 32}, {27, ruSum, 0}, {28, ruSum, 0},
      {32, ruSum, 0},         {25, ruSum, 0},      {26, ruSum, 0},       {31, ruSum, 0}, {10, ruAverage, 0},
      {11, ruAverage, 0},     {50, ruSum, 0},      {30, ruSum, 0},       {51, ruSum, 0}, {49, ruDifference, 0},
      {16, ruAverage, 0},     {13, ruAverage, 0},  {29, ruSum, 0},       {54, ruSum, 0}, {12, ruAverage, 0},
      {55, ruAnyPositive, 0},
  };
  for (const TRow& rule : kRules) {
    double value = 0, sum = 0, weighted = 0, weights = 0;
    int32_t n = 0;
    if (rule.Rule == ruDifference) {
      double a, b;
      if (Find(Day, 1, a) && Find(Day, 2, b)) {
        value = a - b;
        n = 1;
      }
    } else if (rule.Rule == ruAnyPositive) {
      for (const auto& hour : *this) {
        double v;
        if (!Find(*hour, rule.ParamID, v)) continue;
        ++n;
        if (v > 0) {
          value = 1;
          n = static_cast<int32_t>(Count());
          break;
        }
      }
    } else {
      for (const auto& hour : *this) {
        double v, w = 0;
        if (!Find(*hour, rule.ParamID, v)) continue;
        if (rule.Rule == ruWeighted && !Find(*hour, rule.Weight, w)) continue;
        sum += v;
        weighted += v * w;
        weights += w;
        ++n;
      }
      if (rule.Rule == ruSum)
        value = sum;
      else if (rule.Rule == ruAverage)
        value = n > 1 ? Round2(sum / n) : sum;
      else if (n > 0)
        value = Round2(weights != 0 ? weighted / weights : sum / n);
    }
    if (n > 0) Day.Add(TArchiveDevice::MakeArcFieldDouble(rule.ParamID, value));
  }
}

class TVKT7Device : public TMeterListDevice<TNYLDevice, TVKT7Meter> {
 public:
  TVKT7Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    GetParamPeriod(CyclePeriod, 10);
    GetParamBounded("TIMEOUT", Timeout, 300, kMaxTimeoutMs);
    GetParamBounded("RETRY", RetryCount, 3, kMaxRetries);
    DebugLog("count of retry requests: " + IntToStr(RetryCount));
    SpeedCode =
        SpeedFromParam(*this, 19200, {1200, 2400, 4800, 9600, 19200}, 19200, "ERROR: Not supported transfer rate", true)
            .Code;
    bool hour = false, day = true;
    GetParamBool("HOURARC", hour, false);
    GetParamBool("DAYARC", day, true);
    ArcTypes = (hour ? 1u << atHour : 0u) | (day ? 1u << atDay : 0u);

    FirstMeterState = stOff;  // until its first visit
    SourcesPerMeter = 2;      // one per thermal system
    InformName = "vkt7";
    ErrorMark = '*';
    ModeFailText = "can't set NYLD mode";
    TMeterListRule rule;
    rule.Mask = 0xFF;
    rule.NoKeysText = "parameter[s] ADDRx not found, use address 0 (RS232)";
    rule.FoundText = "found configuration for %d VKT7 device[s] (RS485)";
    rule.ToDebugLog = true;
    std::vector<std::string> serials;  // SNUMn of each instrument; none for the RS232 one
    SetMeters(ReadMeterList(*this, rule, [&](size_t N, uint32_t) {
      std::string s;
      if (N != kDefaultMeter) GetParamStr("SNUM" + IntToStr(static_cast<int64_t>(N)), s, "");
      serials.push_back(s.substr(0, 6));
    }));
    for (size_t i = 0; i < Meters.size(); ++i) Meters[i].SNum = serials[i];
    CreateReaders(static_cast<int32_t>(2 * Meters.size()));
  }

  // Every channel of an element or the clock of a listed instrument is
  // ready (one of an instrument not visited yet is off); any other value
  // never is. A channel of a type without a value is ready at any address
  // with the state of the device or its instrument.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    return (GetDataSize(DType) == 0 || (MeterOfChannel(Addr) != nullptr && ValueOfChannel(Addr) <= kClockValue)) &&
           TNYLDevice::IsDataReady(DType, Addr);
  }

  void PrepareChannel(uint8_t DType, uint16_t Addr) override {
    TMeterListDevice::PrepareChannel(DType, Addr);
    TVKT7Meter* m = MeterOfChannel(Addr);
    const size_t e = ValueOfChannel(Addr);
    if (!m || e >= kValueCount) return;
    m->Values.Elements[e].Wanted = 1;
    if (kElements[e].Flags & efCurrent) m->WantCurrent = true;
    if (kElements[e].Flags & efTotal) m->WantTotals = true;
  }

  // 0.1 beyond the list and beyond the clock.
  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (DType != dtFloat && DType != dtDouble) return;
    const TVKT7Meter* m = MeterOfChannel(Addr);
    const size_t e = ValueOfChannel(Addr);
    double value = 0.1;
    if (m && e == kClockValue)
      value = m->DeviceTime;
    else if (m && e < kValueCount)
      value = m->Values.Elements[e].Value;
    PutChannelValue(Buf, DType, value);
  }

  // Beyond the clock: the device's state, whatever the instrument's.
  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    return ValueOfChannel(Addr) > kClockValue ? State : TMeterListDevice::GetChannelState(DType, Addr);
  }

  // ---- archives ----

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override {
    if (!ValidSource(Index)) {
      return {};
    }
    TArchiveIdentity Id;
    const TVKT7Meter& m = Meters[static_cast<size_t>(Index / 2)];
    const int32_t tv = Index % 2;
    Id.DevID = Format("VKT7_VD%d_%s", {Variant(tv), Variant(m.ID)});
    Id.TypeSet = ArcTypes;
    Id.DevClassID = 1;
    Id.TypeName = Format(Win1251("ВКТ-7-%.2d"), {Variant(int32_t{m.Model})}) + (m.PFlag ? "P" : "");
    Id.SerNum = m.ID;
    Id.Version = VersionText(m);
    Id.Description = Win1251("Схема:") + IntToStr(m.Schema[static_cast<size_t>(tv)]) + " TV" + IntToStr(tv + 1);
    Id.HDevNumber = Index / 2 + 1;
    Id.Attrs.Add(11, IntToStr(tv + 1));                             // VDIX
    Id.Attrs.Add(12, IntToStr(m.ReportDay));                        // REPD
    Id.Attrs.Add(atagDeviceAddress, IntToStr(m.Address));           // DVAD
    Id.Attrs.Add(15, IntToStr(m.Schema[static_cast<size_t>(tv)]));  // CTYP
    return Id;
  }

  // A source of an instrument read, with a clock and a serial number, and a
  // thermal system it uses.
  bool HasArchive(int32_t Index) override {
    if (!TMeterListDevice::HasArchive(Index)) return false;
    const TVKT7Meter& m = *MeterOfSource(Index);
    return m.Version >= 0x17 && m.ID.size() > 1 && m.ArcTV[static_cast<size_t>(Index % 2)];
  }

  bool GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) override {
    if (!ValidSource(Index) || (Type != atHour && Type != atDay)) return false;
    const TVKT7Meter& m = *MeterOfSource(Index);
    const TDateTime clock = GetDeviceClock(Index);
    if (Type == atHour) {
      Start = m.BeginHour;
      if (HoursBetween(Start, clock) > 1151) Start = MsToDateTime(DateTimeToMs(clock) - int64_t{1151} * 3600000);
    } else {
      Start = m.BeginDay;
      if (DaysBetween(Start, clock) > 127) Start = MsToDateTime(DateTimeToMs(clock) - int64_t{127} * 86400000);
    }
    return true;
  }

  int32_t GetArchiveChannel(int32_t Index) override { return Index / 2; }

  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override {
    if (!ValidSource(Index) || (Type != atHour && Type != atDay)) return false;
    TVKT7Meter& m = *MeterOfSource(Index);
    const int32_t tv = Index % 2;
    SetAnswerUnit(m.Address);
    try {
      ReadArchiveRecord(m, Index, tv, Type, Time, Rec);
      return true;
    } catch (const EVKT7Exception& e) {
      if (e.Value == exNoRecord) {
        DebugAddr(m.Address, "archive record not found");
        return true;
      }
      DebugAddr(m.Address, e.GetText());
    } catch (const EADRTCError& e) {
      // an answer refused: it may answer an earlier request, and its own may come yet
      RequestGivenUp();
      DebugAddr(m.Address, e.GetText());
    } catch (const TStopped&) {
    } catch (const ETCError& e) {
      RequestGivenUp();
      DebugLog(e.GetText());
    } catch (const std::exception& e) {
      DebugLog(e.what());
    } catch (...) {
      DebugLog("unknown exception at GetArchiveRecord()");
    }
    return false;
  }

 private:
  bool ValidSource(int32_t Index) { return MeterOfSource(Index) != nullptr; }

  static std::string VersionText(const TVKT7Meter& M) {
    return IntToStr(M.Version >> 4) + "." + IntToStr(M.Version & 0x0F) + (M.ModFlag ? "M" : "");
  }

  // ---- frames ----

  // The pause the instrument needs before a request, and the line's input
  // dropped behind it.
  void Pause(uint8_t Addr) {
    SleepMs(300);
    if (!Purge()) throw EADRTCError("can't reset buffer", ETCError::PathFailed, Addr);
  }

  // Sends one request frame: the pause (unless taken just before, see
  // ReadSure), the frame.
  void Send(uint8_t Addr, const std::vector<uint8_t>& Frame) {
    if (!Paused) Pause(Addr);
    Paused = false;
    if (!SENDBLOCK(Frame.data(), static_cast<uint16_t>(Frame.size())))
      throw EADRTCError("can't send request", ETCError::PathFailed, Addr);
  }

  void Receive(uint8_t Addr, uint8_t* Buf, uint16_t Len, const char* Failure) {
    if (!RECIVEBLOCK(Buf, Len, static_cast<uint32_t>(std::max(Timeout, 0))))
      throw EADRTCError(Failure, ETCError::AnswerFailed, Addr);
  }

  static void Seal(std::vector<uint8_t>& Frame) {
    // the two leading FFh are not covered
    const uint16_t crc = CRC16(Frame.data() + 2, static_cast<int32_t>(Frame.size() - 2), 0xFFFF);
    Frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    Frame.push_back(static_cast<uint8_t>(crc >> 8));
  }

  // The whole answers of instrument Unit (0: of any) that Bytes hold from
  // their start: each frames itself (its function gives its length) and
  // ends in its check.
  static size_t WholeAnswers(uint32_t Unit, const uint8_t* Bytes, size_t Len) {
    size_t whole = 0;
    for (size_t at = 0; at + 2 <= Len;) {
      const uint8_t* f = Bytes + at;
      if (Unit != 0 && f[0] != Unit) break;
      size_t n = 0;
      if (f[1] == 0x03 && at + 3 <= Len) n = f[2] + 5u;
      if (f[1] == 0x10) n = 8;
      if (f[1] == 0x83) n = 5;
      if (f[1] == 0x90) n = 6;
      if (n == 0 || at + n > Len || CRC16(f, static_cast<int32_t>(n), 0xFFFF) != 0) break;
      ++whole;
      at += n;
    }
    return whole;
  }

  static void CheckSum(uint8_t Addr, const uint8_t* Buf, size_t Len) {
    if (CRC16(Buf, static_cast<int32_t>(Len), 0xFFFF) != 0)
      throw EADRTCError("incorrect check sum", ETCError::AnswerFailed, Addr);
  }

  // The answer taken is whole: more bytes right behind it mean that it, or
  // they, answer an earlier request, and it is not taken.
  void AnswerEnds(uint8_t Addr) {
    if (MoreAfterAnswer()) throw EADRTCError("more bytes after the answer", ETCError::AnswerFailed, Addr);
  }

  // An answer starts with its instrument's address: one of another
  // instrument (a late answer on a shared line) is not taken. A single
  // instrument asked at address 0 may answer with its own.
  static void CheckAddress(uint8_t Addr, const uint8_t* Ans) {
    if (Addr != 0 && Ans[0] != Addr)
      throw EADRTCError(StrFmt("answer of instrument %u", static_cast<unsigned>(Ans[0])), ETCError::AnswerFailed, Addr);
  }

  static std::string FunctionText(uint8_t F) {
    return Format("strange function number: 0x%.2x", {Variant(int32_t{F})});
  }

  void SRWrite(uint8_t Addr, uint16_t Reg, uint8_t BC, const std::vector<uint8_t>& Data) {
    std::vector<uint8_t> f = {0xFF, 0xFF, Addr, 0x10, static_cast<uint8_t>(Reg >> 8), static_cast<uint8_t>(Reg & 0xFF),
                              0x00, 0x00, BC};
    f.insert(f.end(), Data.begin(), Data.end());
    Seal(f);
    Send(Addr, f);
    uint8_t ans[8];
    Receive(Addr, ans, 2, "not answer at SRWrite()");
    CheckAddress(Addr, ans);
    if (ans[1] == 0x10) {
      Receive(Addr, ans + 2, 6, "incomlete answer");
      CheckSum(Addr, ans, 8);
      // the answer repeats the register written: another register's is a
      // late answer of an earlier write
      if ((ans[2] << 8 | ans[3]) != Reg) {
        LateAnswerTaken();
        throw EADRTCError(StrFmt("answer for register %.4X", static_cast<unsigned>(ans[2] << 8 | ans[3])),
                          ETCError::AnswerFailed, Addr);
      }
      AnswerEnds(Addr);
    } else if (ans[1] == 0x90) {
      Receive(Addr, ans + 2, 4, "incomlete answer");
      CheckSum(Addr, ans, 6);
      AnswerEnds(Addr);
      throw EVKT7Exception(Addr, ans[2]);
    } else {
      throw EADRTCError(FunctionText(ans[1]), ETCError::AnswerFailed, Addr);
    }
  }

  std::vector<uint8_t> SRRead(uint8_t Addr, uint16_t Reg) {
    std::vector<uint8_t> f = {0xFF, 0xFF, Addr, 0x03, static_cast<uint8_t>(Reg >> 8), static_cast<uint8_t>(Reg & 0xFF),
                              0x00, 0x00};
    Seal(f);
    Send(Addr, f);
    std::vector<uint8_t> ans(3);
    Receive(Addr, ans.data(), 3, "not answer at SRRead()");
    CheckAddress(Addr, ans.data());
    if (ans[1] == 0x83) {
      // The rest of an exception answer (its check) is not looked at: what
      // comes of it is taken off the line, so that the line is seen quiet
      // behind the answer.
      WaitForAnswer(static_cast<uint32_t>(std::max(Timeout, 0)), SpeedCode, 0, 2);
      for (uint8_t b = 0, n = 0; n < 2 && ReceiveByte(b); ++n) {
      }
      AnswerEnds(Addr);
      throw EVKT7Exception(Addr, ans[2]);
    }
    if (ans[1] != 0x03) throw EADRTCError(FunctionText(ans[1]), ETCError::AnswerFailed, Addr);
    const uint16_t n = ans[2];
    ans.resize(n + 5u);
    Receive(Addr, ans.data() + 3, static_cast<uint16_t>(n + 2), "incomlete answer");
    CheckSum(Addr, ans.data(), ans.size());
    AnswerEnds(Addr);
    return std::vector<uint8_t>(ans.begin() + 3, ans.begin() + 3 + n);
  }

  void SelectType(uint8_t Addr, uint16_t Type) {
    SRWrite(Addr, regType, 2, {static_cast<uint8_t>(Type & 0xFF), static_cast<uint8_t>(Type >> 8)});
  }

  static std::vector<uint8_t> Flatten(const std::vector<TItem>& Items) {
    std::vector<uint8_t> out;
    for (const TItem& i : Items) out.insert(out.end(), i.begin(), i.end());
    return out;
  }

  void WriteElements(uint8_t Addr, const std::vector<TItem>& Items) {
    SRWrite(Addr, regSession, static_cast<uint8_t>(6 * Items.size()), Flatten(Items));
  }

  // A read of the values with one repeat when the instrument is busy.
  std::vector<uint8_t> ReadValuesOnceMore(uint8_t Addr) {
    try {
      return SRRead(Addr, regValues);
    } catch (const EVKT7Exception& e) {
      if (e.Value != exBusy) throw;
    }
    return SRRead(Addr, regValues);
  }

  // A read's answer names neither the register nor the data type and date
  // the writes before it selected: while an answer of the instrument given up
  // may still come, Read() (the writes that select and the read) runs again
  // until two of its wholes agree (Same), at most a few times; when none do
  // the phase fails as if unanswered. The pause before the first request is
  // taken before the readings begin: a late answer that comes in it came
  // before any of their requests went out and is no answer of theirs (it
  // settles the request given up before them).
  template <class TWhole, class TRead, class TSame>
  TWhole ReadSure(uint8_t Addr, TRead&& Read, TSame&& Same) {
    TWhole whole{};
    // the line settled first, as the readings would settle it
    if (AnswersAwaited() > 0) Purge();
    Pause(Addr);
    Paused = true;
    struct TUnpause {
      bool& Flag;
      ~TUnpause() { Flag = false; }
    } unpause{Paused};
    if (!ReadWhole(
            *this, whole,
            [&](TWhole& W) {
              W = Read();
              return true;
            },
            Same))
      throw EADRTCError("no two readings agree while a late answer may come", ETCError::AnswerFailed, Addr);
    return whole;
  }
  template <class TWhole, class TRead>
  TWhole ReadSure(uint8_t Addr, TRead&& Read) {
    return ReadSure<TWhole>(Addr, Read, std::equal_to<TWhole>());
  }

  // The selected archive's values of Date: Outcome tells a record missing.
  TArchiveAnswer ReadArchived(uint8_t Addr, const std::vector<uint8_t>& Date) {
    try {
      SRWrite(Addr, regDate, 4, Date);
    } catch (const EVKT7Exception& e) {
      if (e.Value != exNoRecord) throw;
      return {TArchiveAnswer::NoDate, {}};
    }
    try {
      return {TArchiveAnswer::Values, ReadValuesOnceMore(Addr)};
    } catch (const EVKT7Exception& e) {
      if (e.Value != exNoRecord) throw;
      return {TArchiveAnswer::NoValues, {}};
    }
  }

  // ---- dates ----

  static std::vector<uint8_t> TimeToVKT7Date(TDateTime T) {
    const TDateParts p = DecodeDateTime(T);
    const int32_t year = p.Year >= 2000 ? p.Year - 2000 : p.Year - 1900;
    return {static_cast<uint8_t>(p.Day), static_cast<uint8_t>(p.Month), static_cast<uint8_t>(year),
            static_cast<uint8_t>(p.Hour)};
  }

  static TDateTime VKT7DateToTime(const uint8_t* B) {
    TDateTime date, time;
    if (!TryEncodeDate(2000 + B[2], B[1], B[0], date) || !TryEncodeTime(B[3], 0, 0, 0, time)) return 0.0;
    return date + time;
  }

  // Two readings of the clock block agree when they are the same but for
  // what the clock moves between them: its hour and the hour archive's start
  // an hour on, the day archive's start a day on.
  static bool SameClockBlock(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
    if (A.size() != B.size() || !std::equal(A.begin() + 12, A.end(), B.begin() + 12)) return false;
    for (size_t at : {size_t{0}, size_t{4}, size_t{8}}) {
      if (std::memcmp(A.data() + at, B.data() + at, 4) == 0) continue;
      const TDateTime a = VKT7DateToTime(A.data() + at), b = VKT7DateToTime(B.data() + at);
      if (a == 0 || b == 0 || DateTimeToMs(b) - DateTimeToMs(a) != (at == 8 ? 86400000 : 3600000)) return false;
    }
    return true;
  }

  // ---- elements ----

  // The items of the active-element list asked for in a read of data type
  // Type for the thermal systems in Mask; Wanted: only the elements that
  // channels name.
  static std::vector<TItem> FilterElements(const TVKT7Meter& M, uint16_t Type, uint8_t Mask, bool Wanted) {
    std::vector<TItem> out;
    for (TItem item : M.Active) {
      const uint8_t e = item[0];
      if (e >= kTableSize) continue;
      const TVKT7Element& el = kElements[e];
      uint8_t kind = 0;
      if (Type < 3)
        kind = efArchive;
      else if (Type == typeCurrent)
        kind = efCurrent;
      else if (Type == typeTotalsArchive || Type == typeCurrentTotals)
        kind = efTotal;
      if (!(el.Flags & kind)) continue;
      const bool wanted =
          Wanted ? e < kValueCount && M.Values.Elements[e].Wanted != 0 : e < kValueCount || e == 77 || e == 78;
      if (!wanted || !(el.TV & Mask)) continue;
      item[3] |= 0x40;
      out.push_back(item);
    }
    return out;
  }

  static uint16_t ItemLength(const TItem& I) { return static_cast<uint16_t>(I[4] | I[5] << 8); }

  // An answer to a read of the listed items' values holds per item its value
  // bytes, its quality byte and one more byte: one too short for the list is
  // refused before anything is taken from it.
  static void CheckValuesLength(uint8_t Addr, const std::vector<TItem>& Items, const std::vector<uint8_t>& Data) {
    size_t p = 0;
    for (const TItem& item : Items) {
      const size_t len = ItemLength(item);
      if (p + len + 1 > Data.size())
        throw EADRTCError("strange length of answer (read values)", ETCError::AnswerFailed, Addr);
      p += len + 2;
    }
  }

  // Decodes the answer to a read of the listed items' values (refused whole
  // when too short for the list).
  static void DecodeValues(uint8_t Addr, const std::vector<TItem>& Items, const std::vector<uint8_t>& Data,
                           TVKT7Values& To, const std::array<uint8_t, 18>& Dots) {
    CheckValuesLength(Addr, Items, Data);
    size_t p = 0;
    for (const TItem& item : Items) {
      const uint8_t e = item[0];
      const size_t len = ItemLength(item);
      const uint8_t* v = Data.data() + p;
      if (e < kValueCount) {
        TVKT7Value& value = To.Elements[e];
        const TVKT7Element& el = kElements[e];
        value.Quality = v[len];
        bool decoded = true;
        double x = 0;
        if (el.Type == vtInteger && len == 1) {
          x = v[0];
        } else if (el.Type == vtInteger && len == 2) {
          x = static_cast<int16_t>(v[0] | v[1] << 8);
        } else if (el.Type == vtInteger && len == 4) {
          x = static_cast<int32_t>(static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 |
                                   static_cast<uint32_t>(v[2]) << 16 | static_cast<uint32_t>(v[3]) << 24);
        } else if (el.Type == vtFloat && len == 4) {
          float f;
          std::memcpy(&f, v, 4);
          x = f;
        } else {
          decoded = false;
        }
        if (decoded) {
          if (el.Dot >= 0) {
            x /= Power10(Dots[static_cast<size_t>(el.Dot)]);
            if (!std::isfinite(x)) x = 0;
          }
          value.Value = x;
        }
      } else if (e == 77 || e == 78) {
        To.Extra[static_cast<size_t>(e - 77)] = v[0];
      }
      p += len + 2;
    }
  }

  // ---- the visit ----

  // Runs one exchange phase (Body gets the attempt's number), repeated after
  // an instrument error until the attempts are used up (then the error goes
  // on).
  template <class TBody>
  void Phase(const TVKT7Meter& M, TBody&& Body) {
    int32_t n = 0;
    Repeat(M.Address, AttemptsOf(RetryCount), [&] { Body(n++); });
  }

  // A line fault (the request could not be sent) puts the device in error;
  // any other failure fails the instrument.
  TMeterOutcome PollMeter(TVKT7Meter& M) override {
    SetControlLines(true);
    SetAnswerUnit(M.Address);
    try {
      Visit(M);
      return TMeterOutcome::Read;
    } catch (const ETCError& e) {
      DebugAddr(M.Address, "attempts is completed, can't read data:" + e.GetText());
      return e.Code == ETCError::PathFailed ? TMeterOutcome::LineFailed : TMeterOutcome::AnswerFailed;
    }
  }

  // Only an element of quality C0h is good.
  uint8_t ValueState(TVKT7Meter& M, size_t Value, uint8_t) override {
    return Value < kValueCount && M.Values.Elements[Value].Quality != 0xC0 ? stWrong : State;
  }

  char MeterMark(const TVKT7Meter& M) const override {
    if (M.State != stOk) return TMeterListDevice::MeterMark(M);
    return M.Version < 0x17 ? 'V' : M.ID.size() == 1 ? 'S' : '+';
  }

  void Visit(TVKT7Meter& M) {
    const uint8_t a = M.Address;
    Phase(M, [&](int32_t n) {
      DebugAddr(a, "connecting, attempt " + IntToStr(n));
      SRWrite(a, regSession, 0xCC, {0x80, 0x00, 0x00, 0x00});
    });
    if (!M.Configured) Configure(M);
    if (M.WantCurrent || M.WantTotals) {
      Phase(M, [&](int32_t n) {
        for (uint16_t type : {typeCurrent, typeCurrentTotals}) {
          if (!(type == typeCurrent ? M.WantCurrent : M.WantTotals)) continue;
          DebugAddr(a, Format("reading current data type %d, attempt %d", {Variant(int32_t{type}), Variant(n)}));
          const std::vector<TItem> items = FilterElements(M, type, 3, true);
          if (items.empty()) {
            SelectType(a, type);
            continue;
          }
          // Two readings agree only when they are the same: the current
          // totals and the report day's have one shape, and a month's
          // consumption may be a small part of a total.
          const std::vector<uint8_t> values = ReadSure<std::vector<uint8_t>>(a, [&] {
            SelectType(a, type);
            DebugLog("write list of elements for reading");
            WriteElements(a, items);
            DebugLog("reading values of the elements");
            std::vector<uint8_t> d = SRRead(a, regValues);
            CheckValuesLength(a, items, d);
            return d;
          });
          DecodeValues(a, items, values, M.Values, M.Dots);
        }
      });
    }
    if (M.Version >= 0x17) {
      Phase(M, [&](int32_t n) {
        DebugAddr(a, "reading current date and time, attempt " + IntToStr(n));
        const std::vector<uint8_t> ans = ReadSure<std::vector<uint8_t>>(
            a,
            [&] {
              std::vector<uint8_t> d = SRRead(a, regClock);
              if (d.size() < 12)
                throw EADRTCError("strange length of answer (read date and time)", ETCError::AnswerFailed, a);
              return d;
            },
            SameClockBlock);
        M.BeginHour = VKT7DateToTime(ans.data());
        M.DeviceTime = VKT7DateToTime(ans.data() + 4);
        M.BeginDay = VKT7DateToTime(ans.data() + 8);
        DebugAddr(a, "BeginHourArchive=" + DateTimeText(M.BeginHour) + " BeginDayArchive=" + DateTimeText(M.BeginDay));
        DebugAddr(a, "data read successfully, IntDateTime=" + DateTimeText(M.DeviceTime));
      });
    } else {
      M.DeviceTime = 0;
      DebugAddr(a, "old version FW, reading DateTime unsupported");
    }
  }

  void Configure(TVKT7Meter& M) {
    const uint8_t a = M.Address;
    Phase(M, [&](int32_t n) {
      DebugAddr(a, "read version, attempt " + IntToStr(n));
      const std::vector<uint8_t> v = ReadSure<std::vector<uint8_t>>(a, [&] { return SRRead(a, regVersion); });
      M.ID.clear();
      if (v.size() >= 16) {
        M.Version = v[0];
        M.Schema[0] = (v[2] >> 1) & 0x0F;
        M.Schema[1] = (v[4] >> 1) & 0x0F;
        M.ReportDay = v[14];
        M.Model = v[15];
        M.ID.assign(v.begin() + 5, v.begin() + 13);
        while (M.ID.size() > 1 && M.ID[0] == '0') M.ID.erase(0, 1);
        if (M.ID.size() == 1 && !M.SNum.empty()) M.ID = ("SN" + M.SNum).substr(0, 8);
      } else {
        M.Version = 0x14;
        M.Model = 0;
      }
    });
    Phase(M, [&](int32_t n) {
      DebugAddr(a, "read properties, attempt " + IntToStr(n));
      static constexpr uint8_t kDotElements[18] = {57, 59, 60, 61, 62, 63, 64, 65, 66,
                                                   67, 69, 70, 71, 72, 73, 74, 75, 76};
      std::vector<uint8_t> items;
      for (uint8_t e : kDotElements) items.insert(items.end(), {e, 0x00, 0x00, 0x40, 0x01, 0x00});
      const std::vector<uint8_t> ans = ReadSure<std::vector<uint8_t>>(a, [&] {
        SelectType(a, typeProperties);
        SRWrite(a, regSession, 108, items);
        std::vector<uint8_t> d = SRRead(a, regValues);
        if (d.size() != 54)
          throw EADRTCError("strange length of answer (read dots position)", ETCError::AnswerFailed, a);
        return d;
      });
      for (size_t i = 0; i < 18; ++i) M.Dots[i] = ans[3 * i];
    });
    Phase(M, [&](int32_t n) {
      DebugLog("reading list of the active elements, attempt " + IntToStr(n));
      const std::vector<uint8_t> list = ReadSure<std::vector<uint8_t>>(a, [&] { return SRRead(a, regActive); });
      M.Active.clear();
      for (size_t at = 0; at + 6 <= list.size() && M.Active.size() < kMaxActive; at += 6) {
        TItem item;
        std::copy_n(list.begin() + static_cast<std::ptrdiff_t>(at), 6, item.begin());
        M.Active.push_back(item);
      }
      auto has = [&M](uint16_t e) {
        return std::any_of(M.Active.begin(), M.Active.end(), [e](const TItem& i) { return (i[0] | i[1] << 8) == e; });
      };
      M.ArcTV[1] = has(39);
      M.ModFlag = has(79);
      M.PFlag = has(82);
    });
    const char* pattern = M.ArcTV[1]
                              ? "version=%s model=%d ID=%s sch_tv1=%d sch_tv2=%d report=%d active_elements=%d"
                              : "version=%s model=%d ID=%s sch_tv1=%d sch_tv2=no_use report=%d active_elements=%d";
    std::vector<Variant> args = {Variant(VersionText(M)), Variant(int32_t{M.Model}), Variant(M.ID),
                                 Variant(int32_t{M.Schema[0]})};
    if (M.ArcTV[1]) args.push_back(Variant(int32_t{M.Schema[1]}));
    args.push_back(Variant(int32_t{M.ReportDay}));
    args.push_back(Variant(static_cast<int32_t>(M.Active.size())));
    DebugAddr(a, Format(pattern, args));
    M.Configured = true;
  }

  // ---- archive records ----

  // The fields of a decoded archive record of thermal system TV.
  void AddArchiveFields(const TVKT7Values& V, int32_t TV, TARCRecord& Rec) const {
    for (size_t e = 0; e < kValueCount; ++e) {
      const TVKT7Value& v = V.Elements[e];
      const int16_t param = kElements[e].ArcParam;
      if ((v.Quality == 0xC0 || v.Quality == 0x50) && param >= 0) Rec.Add(MakeArcFieldDouble(param, v.Value));
    }
    const uint8_t extra = V.Extra[static_cast<size_t>(TV)];
    if (extra == 0x20) Rec.Add(MakeArcFieldInt(0, 55));
    if (extra == 0x2A) Rec.Add(MakeArcFieldInt(1, 55));
  }

  void ReadArchiveRecord(TVKT7Meter& M, int32_t Index, int32_t TV, int32_t Type, TDateTime Time, TARCRecord& Rec) {
    const uint8_t a = M.Address;
    const uint8_t mask = static_cast<uint8_t>(TV + 1);
    const uint16_t type = Type == atHour ? typeHourArchive : typeDayArchive;
    DebugAddr(a, std::string(Type == atHour ? "reading hour archive TV" : "reading day archive TV") + IntToStr(TV) +
                     " for " + DateTimeText(Time));
    const std::vector<TItem> items = FilterElements(M, type, mask, false);
    if (items.empty()) {
      SelectType(a, type);
      DebugAddr(a, "count of elements for read = 0, data not found");
      return;
    }
    // the type, the list and the date written again with every reading
    const TArchiveAnswer got = ReadSure<TArchiveAnswer>(a, [&] {
      SelectType(a, type);
      WriteElements(a, items);
      return ReadArchived(a, TimeToVKT7Date(Time));
    });
    if (got.Outcome == TArchiveAnswer::NoValues) throw EVKT7Exception(a, exNoRecord);
    if (got.Outcome == TArchiveAnswer::Values) {
      TVKT7Values values;
      for (auto& v : values.Elements) v.Quality = 0;
      DecodeValues(a, items, got.Data, values, M.Dots);
      AddArchiveFields(values, TV, Rec);
    } else if (Type == atDay) {
      DebugAddr(a, "day archive record not found, try read hour records");
      TDateTime first = 0;
      GetDateTimeFirstRecord(Index, atHour, first);
      if (DateTimeToMs(Time) > DateTimeToMs(first)) {
        if (!DayFromHours(M, TV, Time, Rec)) return;
      } else {
        DebugAddr(a, "hour archive record not found, first hour record DT=" + DateTimeText(first));
      }
    } else {
      DebugAddr(a, "hour archive record not found");
    }
    ReadReportDayTotals(M, TV, Type, Time, Rec);
    DebugAddr(a, "archive record read successfully, field[s] count: " + IntToStr(static_cast<int64_t>(Rec.Count())));
  }

  // The day record of Time built from the instrument's hour records; false
  // when the instrument lists no element to read.
  bool DayFromHours(TVKT7Meter& M, int32_t TV, TDateTime Time, TARCRecord& Rec) {
    const uint8_t a = M.Address;
    THourArchiveAcc hours;
    SelectType(a, typeHourArchive);
    const std::vector<TItem> items = FilterElements(M, typeHourArchive, static_cast<uint8_t>(TV + 1), false);
    if (items.empty()) {
      DebugAddr(a, "count of elements for read = 0, data not found");
      return false;
    }
    WriteElements(a, items);
    std::vector<uint8_t> date = TimeToVKT7Date(Time);
    for (uint8_t h = 0; h < 24; ++h) {
      date[3] = h;
      RepeatAttempts(*this, kHourAttempts,
                     [&] {
                       // the hour's date written again with every reading
                       const TArchiveAnswer got = ReadSure<TArchiveAnswer>(a, [&]() -> TArchiveAnswer {
                         try {
                           SRWrite(a, regDate, 4, date);
                         } catch (const EVKT7Exception& e) {
                           if (e.Value != exNoRecord) throw;
                           return {TArchiveAnswer::NoDate, {}};
                         }
                         DebugAddr(a, "date/time of hour archive record write successfully, hour: " + IntToStr(h));
                         try {
                           std::vector<uint8_t> d = SRRead(a, regValues);
                           CheckValuesLength(a, items, d);
                           return {TArchiveAnswer::Values, std::move(d)};
                         } catch (const EVKT7Exception& e) {
                           if (e.Value != exNoRecord) throw;
                           return {TArchiveAnswer::NoValues, {}};
                         }
                       });
                       if (got.Outcome != TArchiveAnswer::Values) {
                         DebugAddr(a, "hour archive record not found for hour: " + IntToStr(h));
                         return;
                       }
                       TVKT7Values values;
                       for (auto& v : values.Elements) v.Quality = 0;
                       DecodeValues(a, items, got.Data, values, M.Dots);
                       auto record = std::make_unique<TARCRecord>();
                       AddArchiveFields(values, TV, *record);
                       hours.Add(std::move(record));
                     },
                     {.Again = [&](const ETCError& e) {
                       DebugAddr(a, e.GetText());
                       return true;
                     }});
      if (IsTerminated()) throw TStopped();
    }
    if (!hours.Empty()) hours.BuildDayRecord(Rec);
    return true;
  }

  static bool IsReportDay(const TVKT7Meter& M, int32_t Type, const std::vector<uint8_t>& Date) {
    const int32_t day = Date[0], month = Date[1], year = 2000 + Date[2];
    const bool last = month >= 1 && month <= 12 && day == DaysInMonth(year, month);
    if (day != M.ReportDay && !(M.ReportDay == 31 && last)) return false;
    return Type != atHour || Date[3] == 23;
  }

  void ReadReportDayTotals(TVKT7Meter& M, int32_t TV, int32_t Type, TDateTime Time, TARCRecord& Rec) {
    const uint8_t a = M.Address;
    const std::vector<uint8_t> date = TimeToVKT7Date(Time);
    if (!IsReportDay(M, Type, date)) return;
    DebugAddr(a, "report day: read archive of summators");
    const std::vector<TItem> items = FilterElements(M, typeTotalsArchive, static_cast<uint8_t>(TV + 1), false);
    if (items.empty()) {
      SelectType(a, typeTotalsArchive);
      return;
    }
    const TArchiveAnswer got = ReadSure<TArchiveAnswer>(a, [&] {
      SelectType(a, typeTotalsArchive);
      WriteElements(a, items);
      return ReadArchived(a, date);
    });
    if (got.Outcome != TArchiveAnswer::Values) {
      DebugAddr(a, "archive itog record not found");
      return;
    }
    TVKT7Values values;
    for (auto& v : values.Elements) v.Quality = 0;
    DecodeValues(a, items, got.Data, values, M.Dots);
    for (size_t e = 0; e < kValueCount; ++e) {
      const TVKT7Value& v = values.Elements[e];
      const int16_t param = kElements[e].TotalParam;
      if ((v.Quality == 0xC0 || v.Quality == 0x50) && param >= 0) Rec.Add(MakeArcFieldDouble(param, v.Value));
    }
  }

  uint32_t ArcTypes = 0;  // bit n: archive type n
  bool Paused = false;    // the pause before the next request is taken, nothing sent since
  int32_t RetryCount = 1;
  int32_t Timeout = 300;
};

}  // namespace

extern const TDriverDescriptor VKT7Driver = {"VKT7", "TVKT7Device", "VKT7", 10, CreateDevice<TVKT7Device>};
