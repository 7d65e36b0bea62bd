// WEHR — Wehrle meter units: meters with 8 pulse inputs that share one serial line.
// Line: serial 8N1 at SPEED, behind a converter unit on the bus ([HUX]) or on the device's own line
//   ([DIRECT], PORT); first period 1 s.
// Channels: low byte the meter's index, high byte the value: 0-7 the totals of the inputs (m3),
//   8-15 their flows (m3/h); dtFloat or dtDouble. The information item "weh" has one character
//   per meter.
// Parameters: ADDR0, ADDR1 ... (ADDR0 0: 24-bit addresses), PERIOD (60: minutes for one round),
//   RETRY (4), TIMEOUT (1000: ms), SPEED (4800: 300, 600, 1200, 2400, 4800 or 9600), SYNTIME (0),
//   USEATTR (0), SNUM<n>.<i> and TYPE<n>.<i> (empty: the archive texts of input i of meter n); and
//   the line keys of every serial instrument.
//
// Each meter counts the volume pulses of its inputs, has an accuracy class,
// a pulse weight and its own clock. A request is 23 zero bytes, 0xAA, the
// command, the meter's 24-bit address, the data length n, n data bytes, the
// sum + 1 and 0xE5; the answer is 0x55, four bytes of the meter's own, the
// data length k, k data bytes, the sum + 1 and 0xE5. Commands: 5 the accuracy
// class (read once), 3 the pulse code and the eight counters, 2 the meter's
// clock, 0x81 sets it. An answer names neither its command nor its meter
// (the four bytes of the meter's own are not looked at), so the line is
// told of no units (SetAnswerUnit), one meter's answer passing for another's:
// a request goes out only once no earlier answer may still come late but one
// of that same request (ReadMeterAnswer), so that the answer it takes is its
// own, also of counters that move at every reading.
//
// One meter is read per poll in the order of ADDR0, ADDR1 ...; the flow of
// an input is the volume counted since the meter's previous read divided by
// the time between the two. With SYNTIME a meter's clock more than 30
// minutes off is set once the host clock has been set. Every input is a day
// archive source "WEHR_VD<input>_<address>"; the meters keep no archive, so
// yesterday's record holds the total of the last reading.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/device/tc_error.h"
#include "core/support/number_helpers.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "framework/line/yesterday_archive.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr size_t kInputs = 8;
constexpr uint8_t cmdClock = 2, cmdCounters = 3, cmdClass = 5, cmdSetClock = 0x81;
// The data bytes each command's answer must hold at least: the pulse code and
// eight records of nine bytes; the five clock bytes; the class byte.
constexpr size_t kCountersData = 1 + 9 * kInputs, kClockData = 5, kClassData = 1;
constexpr size_t kZeros = 23;
constexpr uint8_t kRequestStart = 0xAA, kAnswerStart = 0x55, kStop = 0xE5;
constexpr int32_t kRetryPauseMs = 2000;
constexpr int64_t kClockOffMinutes = 30;
constexpr uint32_t kDefaultSpeed = 4800;
constexpr size_t kAttrWidth = 19;

const TMeterListRule kRule = [] {
  TMeterListRule r;
  r.MaxMeters = 256;  // the channel address holds the index in a byte
  r.SayCut = true;
  r.FirstAlwaysTaken = true;
  r.FirstZeroEnds = true;
  r.FoundText = "found configuration for %d Wehrle device[s]";
  r.ToDebugLog = true;
  return r;
}();

struct TWEHMeter : TMeterState {  // DeviceTime: the meter's clock at its last read
  bool NeedClass = true;
  uint8_t AccuracyClass = 0;
  uint8_t PulseCode = 0;
  std::array<uint32_t, kInputs> Counts{};
  std::array<double, kInputs> Flows{-1, -1, -1, -1, -1, -1, -1, -1};  // -1: not known
  std::array<std::string, kInputs> SNum, SType;
  TDateTime LastReadTime = 0.0;  // host time of the last counters answer; 0: none
};

double PulseWeight(uint8_t Code) { return Code == 1 ? 0.1 : Code == 2 ? 0.01 : 0.001; }

// A meter's row in the status output's sub-device table.
class TWEHDataItem : public TSubDevice {
 public:
  // Meter is borrowed: the meter list is fixed once the parameters are read.
  explicit TWEHDataItem(const TWEHMeter& Meter) : FMeter(Meter) {}

  std::string GetColumnText(int32_t Col) override {
    if (Col == 0) return StrFmt("%u", FMeter.Address);
    if (Col == 1) return StateText();
    if (Col < 2 || Col > 4) return "";
    if (State != stOk) return "n\\a";
    if (Col == 2) return FMeter.AccuracyClass == 1 ? "A" : "B";
    if (Col == 3) return FloatToShortStr(PulseWeight(FMeter.PulseCode));
    return DateTimeText(FMeter.DeviceTime);
  }

 private:
  const TWEHMeter& FMeter;
};

// The whole answers that Bytes hold from their start (answers held behind a
// late one come with it): each 0x55, four bytes, the data length k, k data
// bytes, their sum + 1 and 0xE5.
size_t WholeAnswers(uint32_t /*Unit*/, const uint8_t* Bytes, size_t Len) {
  size_t whole = 0;
  for (size_t at = 0; at + 8 <= Len;) {
    const uint8_t* f = Bytes + at;
    const size_t k = f[5];
    if (f[0] != kAnswerStart || at + 8 + k > Len || f[7 + k] != kStop ||
        static_cast<uint8_t>(Sum8(f, static_cast<uint16_t>(6 + k)) + 1) != f[6 + k])
      break;
    ++whole;
    at += 8 + k;
  }
  return whole;
}

class TWEHRLEDevice : public TYesterdayArchive<TMeterListDevice<TNYLDevice, TWEHMeter>> {
 public:
  TWEHRLEDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TYesterdayArchive(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
    for (const char* h : {"Адрес", "Состояние", "Класс точности", "Вес импульса,м3", "Внутреннее время"})
      SubDeviceHeadings.push_back(Win1251(h));
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    GetParamPeriod(CyclePeriod, 60);
    GetParamBool("SYNTIME", SynTime, false);
    GetParamBounded("RETRY", Retry, 4, kMaxRetries);
    DebugLog("count of retry requests: " + IntToStr(Retry));
    GetParamBounded("TIMEOUT", Timeout, 1000, kMaxTimeoutMs);
    GetParamBool("USEATTR", UseAttr, false);
    SpeedCode = SpeedFromParam(*this, kDefaultSpeed, {300, 600, 1200, 2400, 4800, 9600}, kDefaultSpeed,
                               "ERROR: Not supported transfer rate", true)
                    .Code;
    std::vector<std::array<std::string, kInputs>> snum, stype;
    const std::vector<uint32_t> list = ReadMeterList(*this, kRule, [&](size_t N, uint32_t) {
      snum.emplace_back();
      stype.emplace_back();
      if (!UseAttr) return;
      const std::string m = IntToStr(static_cast<int64_t>(N == kDefaultMeter ? 0 : N));
      for (size_t c = 0; c < kInputs; ++c) {
        const std::string at = m + "." + IntToStr(static_cast<int64_t>(c));
        GetParamStr("SNUM" + at, snum.back()[c], "");
        GetParamStr("TYPE" + at, stype.back()[c], "");
        snum.back()[c].resize(std::min(snum.back()[c].size(), kAttrWidth));
        stype.back()[c].resize(std::min(stype.back()[c].size(), kAttrWidth));
      }
    });
    SetMeters(list);
    for (size_t i = 0; i < Meters.size(); ++i) {
      Meters[i].SNum = snum[i];
      Meters[i].SType = stype[i];
    }
    SubDevices.clear();
    for (const TWEHMeter& m : Meters) SubDevices.push_back(std::make_unique<TWEHDataItem>(m));
    SourcesPerMeter = kInputs;
    CreateReaders(static_cast<int32_t>(Meters.size() * kInputs));
    InformName = "weh";
    ModeFailText = "can't set NYLD mode";
    OutOfRangeState = stNotConnected;
  }

  // A device in error has every meter in error; the rows follow the meters.
  void DoIO() override {
    TMeterListDevice::DoIO();
    for (size_t i = 0; i < Meters.size(); ++i) {
      if (State == stError) Meters[i].State = stError;
      SubDevices[i]->State = Meters[i].State;
    }
  }

  // A meter's counts and flows, as Single or Double.
  bool Serves(uint8_t DType, uint16_t Addr) override {
    return GetDataSize(DType) == 0 || ValueOfChannel(Addr) < 2 * kInputs;
  }

  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if (!TMeterListDevice::IsDataReady(DType, Addr)) return false;
    if (State == stError) return true;
    const TWEHMeter& m = *MeterOfChannel(Addr);
    const size_t c = ValueOfChannel(Addr);
    if (c < kInputs || c >= 2 * kInputs) return true;
    return m.Flows[c - kInputs] >= 0 || m.State == stFailure;
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (DType != dtFloat && DType != dtDouble) return;
    const TWEHMeter* m = MeterOfChannel(Addr);
    const size_t c = ValueOfChannel(Addr);
    double v = 0;
    if (m != nullptr && c < kInputs)
      v = m->Counts[c] * PulseWeight(m->PulseCode);
    else if (m != nullptr && c < 2 * kInputs)
      v = m->Flows[c - kInputs];
    PutChannelValue(Buf, DType, v);
  }

  // The next read of each meter only takes its counts.
  void ShiftTime(TDateTime Delta) override {
    TMeterListDevice::ShiftTime(Delta);
    for (TWEHMeter& m : Meters) m.LastReadTime = 0;
  }

  // ---- archives: one day source per input ----

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override {
    const TWEHMeter* m = MeterOfSource(Index);
    if (m == nullptr) return {};
    const size_t c = static_cast<size_t>(Index) % kInputs;
    TArchiveIdentity Id;
    Id.DevID = StrFmt("WEHR_VD%d_%u", static_cast<int>(c), m->Address);
    Id.TypeSet = 1u << atDay;
    Id.DevClassID = 1;
    Id.TypeName = Win1251("ФЯ-4");
    Id.SerNum = StrFmt("%u", m->Address);
    Id.HDevNumber = HDevNumber(Index);
    Id.Attrs.Add(11, IntToStr(static_cast<int64_t>(c + 1)));  // VDIX
    Id.Attrs.Add(15, "0");                                    // CTYP
    if (UseAttr) {
      Id.Attrs.Add(10, m->SType[c]);  // SYST
      Id.Attrs.Add(18, m->SNum[c]);   // SRSN
      Id.Attrs.Add(19, m->SType[c]);  // SRTP
    }
    Id.Attrs.Add(4, FloatToShortStr(PulseWeight(m->PulseCode)));  // GMNF
    return Id;
  }

  bool GetArchiveRecord(int32_t Index, int32_t /*Type*/, TDateTime Time, TARCRecord& Rec) override {
    const TWEHMeter* m = MeterOfSource(Index);
    if (m == nullptr) return false;
    const size_t c = static_cast<size_t>(Index) % kInputs;
    DebugLog(StrFmt("reading day archive (devn=%u cntn=%u) for %s", static_cast<unsigned>(Index / kInputs),
                    static_cast<unsigned>(c), DateTimeText(Time).c_str()));
    return YesterdayRecord(Time, m->Counts[c] * PulseWeight(m->PulseCode), Rec,
                           [this](const std::string& Line) { DebugLog(Line); });
  }

 protected:
  char MeterMark(const TWEHMeter& M) const override {
    return M.State == stError ? '-' : TMeterListDevice::MeterMark(M);
  }

  // A failed answer fails the meter; a line that cannot carry the request
  // puts the device and every meter in error.
  TMeterOutcome PollMeter(TWEHMeter& M) override {
    try {
      ReadMeter(M);
      DebugAddr(static_cast<int32_t>(M.Address),
                "data read successfully, internal DateTime: " + DateTimeText(M.DeviceTime));
      return TMeterOutcome::Read;
    } catch (const EADRTCError& e) {
      DebugAddr(e.Addr, "trys is completed, can't read data:" + e.GetText());
      if (e.Code != ETCError::PathFailed) return TMeterOutcome::AnswerFailed;
      SetState(stError);
      return TMeterOutcome::Kept;
    }
  }

 private:
  void ReadMeter(TWEHMeter& M) {
    if (M.NeedClass) {
      M.AccuracyClass = ReadSure(M.Address, cmdClass, kClassData)[0];
      M.NeedClass = false;
    }
    // the pulse code and the counts; the rest of each input's record is not used
    const std::vector<uint8_t> a = ReadSure(M.Address, cmdCounters, kCountersData);
    const TDateTime t = Now();
    M.PulseCode = a[0];
    const double weight = PulseWeight(M.PulseCode);
    TByteReader r(a.data(), a.size());
    for (size_t c = 0; c < kInputs; ++c) {
      r.Seek(1 + 9 * c);
      const uint32_t n = r.U32();
      if (M.LastReadTime > 0) {
        const double hours = 24.0 * (t - M.LastReadTime);
        const int64_t diff = static_cast<int64_t>(n) - static_cast<int64_t>(M.Counts[c]);
        M.Flows[c] = hours > 0 ? static_cast<double>(diff) * weight / hours : -1;
      }
      M.Counts[c] = n;
    }
    M.LastReadTime = t;
    M.DeviceTime = DecodeClock(ReadSure(M.Address, cmdClock, kClockData).data());
    if (ClockNeedsSetting(SynTime, *this, M.DeviceTime, kClockOffMinutes)) {
      const TDateParts h = DecodeDateTime(Now());
      Request(M.Address, cmdSetClock,
              {static_cast<uint8_t>(h.Year - 2000), static_cast<uint8_t>(h.Month), static_cast<uint8_t>(h.Day),
               static_cast<uint8_t>(h.Hour), static_cast<uint8_t>(h.Min)},
              0);
      DebugAddr(static_cast<int32_t>(M.Address), "synchronization of time is executed");
    }
  }

  // The five clock bytes (year - 2000, month, day, hour, minute); 0 when
  // they are no time.
  TDateTime DecodeClock(const uint8_t* P) const {
    try {
      return EncodeDate(2000 + P[0], P[1], P[2]) + EncodeTime(P[3], P[4], 0, 0);
    } catch (const Exception& e) {
      DebugLog(e.Message());
      return 0.0;
    }
  }

  // The request's bytes: the zeros, the frame and its sum.
  static std::string Frame(uint32_t Address, uint8_t Cmd, std::initializer_list<uint8_t> Data) {
    TByteWriter w;
    for (size_t i = 0; i < kZeros; ++i) w.U8(0);
    w.U8(kRequestStart).U8(Cmd);
    w.U8(static_cast<uint8_t>(Address)).U8(static_cast<uint8_t>(Address >> 8)).U8(static_cast<uint8_t>(Address >> 16));
    w.U8(static_cast<uint8_t>(Data.size()));
    for (uint8_t b : Data) w.U8(b);
    w.U8(static_cast<uint8_t>(Sum8(w.Data().data() + kZeros, static_cast<uint16_t>(w.Size() - kZeros)) + 1));
    w.U8(kStop);
    return std::string(w.Data().begin(), w.Data().end());
  }

  // A request without data read sure on its own (ReadMeterAnswer): the
  // first Want data bytes of its answer.
  std::vector<uint8_t> ReadSure(uint32_t Address, uint8_t Cmd, size_t Want) {
    return ReadMeterAnswer(
        *this, Address, [&] { return Request(Address, Cmd, {}, Want); }, Frame(Address, Cmd, {}));
  }

  // One request with its repeats: the first Want data bytes of the answer
  // (the fields the command gives lie at fixed places). An answer with fewer
  // data bytes fails; the clock setting's answer, Want 0, carries nothing
  // that is used.
  std::vector<uint8_t> Request(uint32_t Address, uint8_t Cmd, std::initializer_list<uint8_t> Data, size_t Want) {
    const std::string w = Frame(Address, Cmd, Data);
    const auto addr = static_cast<int32_t>(Address);
    auto fail = [addr](const std::string& Text, uint8_t Code) { throw EADRTCError(Text, Code, addr); };
    const auto limit = static_cast<uint32_t>(std::max(Timeout, 0));
    bool again = false;
    return Repeat(addr, AttemptsOf(Retry), [&] {
      // A repeat goes out 2000 ms after the attempt before failed at
      // the soonest; the line settles meanwhile, so that a late answer
      // coming in the pause is dropped as it comes rather than found
      // at its end (the settle then waits on from there).
      if (std::exchange(again, true)) {
        const uint64_t from = MonoMs();
        if (!Purge()) fail("can't reset input buffer", ETCError::PathFailed);
        const uint64_t spent = MonoMs() - from;
        if (spent < kRetryPauseMs) SleepMs(static_cast<int32_t>(kRetryPauseMs - spent));
      }
      if (!Purge()) fail("can't reset input buffer", ETCError::PathFailed);
      if (!SENDBLOCK(reinterpret_cast<const uint8_t*>(w.data()), static_cast<uint16_t>(w.size())))
        fail("can't send request", ETCError::PathFailed);
      uint8_t a[6 + 255 + 2];
      if (!RECIVEBLOCK(a, 6, limit)) fail("can't read answer 1", ETCError::AnswerFailed);
      if (a[0] != kAnswerStart) fail("strange start signature:" + IntToStr(a[0]), ETCError::AnswerFailed);
      const size_t k = a[5];
      if (!RECIVEBLOCK(a + 6, static_cast<uint16_t>(k + 2), limit)) fail("can't read answer 2", ETCError::AnswerFailed);
      if (a[7 + k] != kStop) fail("strange stop signature:" + IntToStr(a[7 + k]), ETCError::AnswerFailed);
      if (static_cast<uint8_t>(Sum8(a, static_cast<uint16_t>(6 + k)) + 1) != a[6 + k])
        fail("incorrect check sum", ETCError::AnswerFailed);
      if (k < Want) fail("incorrect answer length", ETCError::AnswerFailed);
      // bytes right behind it: it may be an earlier request's answer
      if (MoreAfterAnswer()) fail("more bytes after the answer", ETCError::AnswerFailed);
      return std::vector<uint8_t>(a + 6, a + 6 + Want);
    });
  }

  int32_t Retry = 4;
  int32_t Timeout = 1000;
  bool SynTime = false;
  bool UseAttr = false;
};

}  // namespace

extern const TDriverDescriptor WEHRDriver = {"WEHR", "TWEHRLEDevice", "WEHR", 1, CreateDevice<TWEHRLEDevice>};
