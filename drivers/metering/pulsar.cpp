// PULSAR — Pulsar radio concentrators: up to 128 concentrators on one serial line, each collecting
// 16 counter channels from 8 radio modules.
// Line: serial 19200 baud 8N1, behind a converter unit on the bus ([HUX]) or the device's own
//   converter ([DIRECT], PORT); first period 10 s.
// Channels (dtDouble): low byte the meter's index in the ADDR list, high byte the value: 0-15 the
//   counters (-1: the meter has no value), 16-23 the modules' last report times, 24-31 their
//   battery voltages (V), 32 the meter clock. A counter or battery channel whose module has not
//   reported for more than 90 minutes (by the meter clock) is in state 4. The information item
//   "pulsar" has one character per meter: '+' read, 'T' read with its clock more than 60 minutes
//   off, '-' failed, '?' not read yet.
// Parameters: ADDR0, ADDR1 ... (none: one concentrator at 0), PERIOD (10: minutes for one round),
//   RETRY (4), TIMEOUT (300: ms), SYNTIME (0), USEATTR (0), SNUM<n>.<c> and TYPE<n>.<c> (empty: the
//   archive texts of channel c); and the line keys of every serial instrument.
//
// A concentrator (a meter here) keeps a clock and a day archive of every
// channel. Requests and answers carry the meter's address as four packed BCD
// bytes (eight decimal digits), a command, the frame length, the data, a
// request number and a CRC-16 (Modbus polynomial, low byte first); an answer
// with command 0 is the meter's refusal with two data bytes. An answer names
// its meter (checked) and nothing of its request (its request number is not
// looked at): a request goes out only once no answer of the meter given up
// may still come late but one of that same request (ReadMeterAnswer), so that
// the answer it takes is its own.
//
// One meter is read per poll, in the order of ADDR0, ADDR1 ...: once its
// model and firmware version, then the 16 counter values, each module's last
// report time and battery voltage, and the clock, which SYNTIME sets when it
// is more than 60 minutes off. The period is 10 s until every meter was read
// once, then PERIOD minutes divided by the number of meters.
//
// Each channel of each meter is an archive source "DAV2_VD<c>_P<address>"
// with a day archive (the counter reading at the end of the day).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr size_t kChannels = 16, kModules = 8;
// The speed code of 19200 baud.
constexpr uint8_t kSpeed19200 = 7;
// Addresses have eight decimal digits.
constexpr uint32_t kAddressLimit = 100000000;

// Commands; an answer with command 0 is an error answer.
constexpr uint8_t cmdError = 0x00, cmdValues = 0x01, cmdClock = 0x04, cmdSetClock = 0x05, cmdArchive = 0x06,
                  cmdParam = 0x0A;
// Parameters: the firmware version, the first radio module.
constexpr uint8_t parVersion = 5, parModule = 10;
// The archive kind of days.
constexpr uint16_t kDayKind = 2;
// The field of a day record.
constexpr int32_t fDayValue = 5;

// Value indexes of a channel address.
constexpr size_t kTimes = 16, kUbat = 24, kClock = 32;

// Minutes off after which a clock is wrong and a module's data is old.
constexpr int64_t kClockLimit = 60, kOldLimit = 90;

// The wait before a request.
constexpr int32_t kRequestPause = 50;

struct TPULSMeter : TMeterState {
  std::array<float, kChannels> Values{};
  std::array<float, kModules> Ubat{};
  std::array<TDateTime, kModules> Times{};
  std::array<std::string, kChannels> SType, SNum;
  uint16_t Version = 0, Model = 0;
  bool NeedInfo = true;
  bool ClockWrong = false;
};

// A counter value's four bytes (low byte first); none for the no-value
// marker (first byte F0h .. FFh, the others FFh) and any other pattern that
// is no finite number.
std::optional<float> CounterValue(TByteReader& R) {
  const float v = R.F32();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Six bytes: year - 2000, month, day, hour, minute, second; 0 when they are
// no time.
TDateTime DecodeTime(TByteReader& R) {
  const auto b = R.Bytes(6);
  TDateTime date = 0.0, time = 0.0;
  if (!TryEncodeDate(2000 + b[0], b[1], b[2], date) || !TryEncodeTime(b[3], b[4], b[5], 0, time)) return 0.0;
  return date + time;
}

void EncodeTime(TByteWriter& W, TDateTime T) {
  const TDateParts p = DecodeDateTime(T);
  W.U8(static_cast<uint8_t>(p.Year - 2000)).U8(static_cast<uint8_t>(p.Month)).U8(static_cast<uint8_t>(p.Day));
  W.U8(static_cast<uint8_t>(p.Hour)).U8(static_cast<uint8_t>(p.Min)).U8(static_cast<uint8_t>(p.Sec));
}

// Value V of a channel address of meter M (0 beyond the values).
double Reading(const TPULSMeter& M, size_t V) {
  if (V < kTimes) return M.Values[V];
  if (V < kUbat) return M.Times[V - kTimes];
  if (V < kClock) return M.Ubat[V - kUbat];
  return V == kClock ? M.DeviceTime : 0.0;
}

// The data of channel C is old: its module has not reported within 90
// minutes of the meter clock (or either time is not known).
bool Old(const TPULSMeter& M, size_t C) {
  const TDateTime t = M.Times[C / 2];
  return t == 0.0 || M.DeviceTime == 0.0 || WholeMinutesApart(t, M.DeviceTime) > kOldLimit;
}

std::vector<uint8_t> AddressField(uint32_t Address);

// The whole answers of meter Unit that Bytes hold from their start (answers
// held behind a late one come with it): each the meter's address field and
// a CRC that checks (the shortest that does: the model's answer is ten
// bytes), at most as long as the longest answer (the 16 counter values).
size_t WholeAnswers(uint32_t Unit, const uint8_t* Bytes, size_t Len) {
  const std::vector<uint8_t> field = AddressField(Unit);
  return CRC16Frames(Bytes, Len, field.data(), field.size(), 10, 10 + 4 * kChannels);
}

class TPULSDevice : public TMeterListDevice<TNYLDevice, TPULSMeter> {
 public:
  TPULSDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
  }

  uint16_t GetDataSize(uint8_t DType) override { return DType == dtDouble ? 8 : 0; }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (DType != dtDouble) return;
    const TPULSMeter* m = MeterOfChannel(Addr);
    PutChannelValue(Buf, dtDouble, m ? Reading(*m, ValueOfChannel(Addr)) : 0.0);
  }

  void ReadParameters() override;

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override;
  bool HasArchive(int32_t Index) override;
  bool GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) override;
  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override;

 private:
  bool Serves(uint8_t DType, uint16_t Addr) override {
    return DType != dtDouble || ValueOfChannel(Addr) <= kClock;  // a type without a value: the state
  }
  uint8_t ValueState(TPULSMeter& M, size_t V, uint8_t /*DType*/) override {
    if (V < kTimes) {
      if (Old(M, V)) return stFailure;
      return M.Values[V] < 0 ? stWrong : State;
    }
    if (V >= kUbat && V < kClock && Old(M, (V - kUbat) * 2)) return stFailure;
    return State;
  }
  char MeterMark(const TPULSMeter& M) const override {
    return M.State == stOk && M.ClockWrong ? 'T' : TMeterListDevice::MeterMark(M);
  }

  // One request with its repeats, read sure as ReadMeterAnswer reads; K data bytes
  // are expected, and Answer gets the Count of them from From (the bytes
  // the command gives). False: the meter answered with an error (Answer:
  // its 2 bytes).
  bool Request(uint32_t Address, uint8_t Cmd, const std::vector<uint8_t>& Data, size_t K, std::vector<uint8_t>& Answer,
               size_t From = 0, size_t Count = SIZE_MAX);
  bool Attempt(uint32_t Address, const std::vector<uint8_t>& Frame, size_t K, std::vector<uint8_t>& Answer);
  uint16_t ReadModel(uint32_t Address);
  // The whole answer A is the meter's (address, CRC), and nothing came
  // behind it.
  void CheckAnswer(uint32_t Address, const std::vector<uint8_t>& A);

  TMeterOutcome PollMeter(TPULSMeter& M) override;
  void ReadValues(TPULSMeter& M);
  void ReadModules(TPULSMeter& M);
  void ReadClock(TPULSMeter& M);
  void SetClock(TPULSMeter& M);

  int32_t Retry = 4;
  int32_t Timeout = 300;
  uint16_t RequestNumber = 0;
  bool SynTime = false;
  bool UseAttr = false;
};

// The address field: the decimal digits of the address as packed BCD.
std::vector<uint8_t> AddressField(uint32_t Address) {
  std::vector<uint8_t> f;
  for (uint32_t div = 1000000; div >= 1; div /= 100) {
    const uint32_t pair = Address / div % 100;
    f.push_back(static_cast<uint8_t>(pair / 10 << 4 | pair % 10));
  }
  return f;
}

void TPULSDevice::ReadParameters() {
  TNYLDevice::ReadParameters();
  GetParamPeriod(CyclePeriod, 10.0);
  GetParamBounded("RETRY", Retry, 4, kMaxRetries);
  GetParamBounded("TIMEOUT", Timeout, 300, kMaxTimeoutMs);
  GetParamBool("SYNTIME", SynTime, false);
  GetParamBool("USEATTR", UseAttr, false);
  SpeedCode = kSpeed19200;
  ModeFailText = "can't set NYLD mode";
  InformName = "pulsar";
  SourcesPerMeter = kChannels;

  TMeterListRule list;
  list.MaxMeters = 128;
  list.FoundText = "found configuration for %d Pulsar device[s]";
  // A longer address keeps its last eight digits.
  list.Address = [this](uint32_t Value, size_t N) {
    if (Value < kAddressLimit) return Value;
    DeviceLog(StrFmt("address %u of ADDR%zu has more than 8 digits, use %u", Value, N, Value % kAddressLimit));
    return Value % kAddressLimit;
  };
  SetMeters(ReadMeterList(*this, list));
  for (size_t m = 0; m < Meters.size() && UseAttr; ++m) {
    for (size_t c = 0; c < kChannels; ++c) {
      std::string text;
      GetParamStr(StrFmt("SNUM%zu.%zu", m, c), text, "");
      Meters[m].SNum[c] = text.substr(0, 31);
      if (text.empty()) continue;
      GetParamStr(StrFmt("TYPE%zu.%zu", m, c), text, "");
      Meters[m].SType[c] = text.substr(0, 31);
    }
  }
  CreateReaders(static_cast<int32_t>(Meters.size() * kChannels));
}

TMeterOutcome TPULSDevice::PollMeter(TPULSMeter& M) {
  SetAnswerUnit(M.Address);
  try {
    if (M.NeedInfo) {
      M.Model = ReadModel(M.Address);
      std::vector<uint8_t> a;
      if (Request(M.Address, cmdParam, {parVersion, 0}, 8, a, 0, 2))
        M.Version = static_cast<uint16_t>(a[0] | a[1] << 8);
      DebugAddr(M.Address,
                StrFmt("detected: model=%u serial=%d version=%u ", M.Model, static_cast<int>(M.Address), M.Version));
      M.NeedInfo = false;
    }
    ReadValues(M);
    ReadModules(M);
    ReadClock(M);
    M.ClockWrong = WholeMinutesApart(Now(), M.DeviceTime) > kClockLimit;
    // The concentrator's clock is set whenever it is wrong, whether or not
    // the host's clock was set from upstream.
    if (SynTime && M.ClockWrong) SetClock(M);
    for (size_t c = 0; c < kChannels; ++c) {
      if (Old(M, c))
        DebugAddr(M.Address, StrFmt("chn:%d state:old data", static_cast<int>(c)));
      else
        DebugAddr(M.Address, StrFmt("chn:%d state:valid Ubat=%f val=%f", static_cast<int>(c),
                                    static_cast<double>(M.Ubat[c / 2]), static_cast<double>(M.Values[c])));
    }
    DebugAddr(M.Address, "data read successfully, IntDateTime=" + DateTimeText(M.DeviceTime));
    return TMeterOutcome::Read;
  } catch (const EADRTCError& e) {
    DebugAddr(e.Addr, "trys is completed, can't read data:" + e.GetText());
    return e.Code == ETCError::PathFailed ? TMeterOutcome::LineFailed : TMeterOutcome::AnswerFailed;
  }
}

void TPULSDevice::ReadValues(TPULSMeter& M) {
  std::vector<uint8_t> a;
  // A refusal leaves the meter without values for this poll.
  if (!Request(M.Address, cmdValues, {0xFF, 0xFF, 0x00, 0x00}, 4 * kChannels, a))
    throw EADRTCError("answer with error code:", ETCError::AnswerFailed, static_cast<int32_t>(M.Address),
                      a[0] | a[1] << 8);
  TByteReader r(a.data(), a.size());
  for (float& v : M.Values) v = CounterValue(r).value_or(-1.0f);
}

void TPULSDevice::ReadModules(TPULSMeter& M) {
  for (size_t i = 0; i < kModules; ++i) {
    std::vector<uint8_t> a;
    // A module the meter refuses has not reported.
    if (!Request(M.Address, cmdParam, {static_cast<uint8_t>(parModule + i), 0}, 8, a, 0, 7)) {
      M.Times[i] = 0.0;
      M.Ubat[i] = 0.0f;
      continue;
    }
    TByteReader r(a.data(), a.size());
    M.Times[i] = DecodeTime(r);
    M.Ubat[i] = static_cast<float>(r.U8() * 1.2 / 100 + 2.4);
  }
}

void TPULSDevice::ReadClock(TPULSMeter& M) {
  std::vector<uint8_t> a;
  // A clock the meter refuses or gives as no time is not known: 0. A clock
  // not read at all (the poll failed) stays as it was.
  if (!Request(M.Address, cmdClock, {}, 6, a)) {
    M.DeviceTime = 0.0;
    return;
  }
  TByteReader r(a.data(), a.size());
  M.DeviceTime = DecodeTime(r);
}

void TPULSDevice::SetClock(TPULSMeter& M) {
  DebugAddr(M.Address, "wrong IntDateTime value(" + DateTimeText(M.DeviceTime) + "), try time sinhronization");
  const TDateTime t = Now();
  TByteWriter w;
  EncodeTime(w, t);
  try {
    std::vector<uint8_t> a;
    if (Request(M.Address, cmdSetClock, w.Data(), 4, a, 0, 1) && a[0] == 1) {
      DebugAddr(M.Address, "time sinhronization successfully");
      M.DeviceTime = t;
    } else {
      DebugAddr(M.Address, "can't time sinhronization");
    }
  } catch (const EADRTCError& e) {
    DebugAddr(M.Address, "can't time sinhronization:" + e.GetText());
  }
}

bool TPULSDevice::Request(uint32_t Address, uint8_t Cmd, const std::vector<uint8_t>& Data, size_t K,
                          std::vector<uint8_t>& Answer, size_t From, size_t Count) {
  TByteWriter w;
  w.Bytes(AddressField(Address)).U8(Cmd).U8(static_cast<uint8_t>(10 + Data.size())).Bytes(Data);
  w.U16(RequestNumber++);
  w.U16(CRC16(w.Data().data(), static_cast<int32_t>(w.Size()), 0xFFFF));
  auto ask = [&] {
    std::vector<uint8_t> a;
    const bool n = Repeat(Address, AttemptsOf(Retry), [&] { return Attempt(Address, w.Data(), K, a); });
    if (n) a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(From));
    if (n) a.resize(std::min(a.size(), Count));
    return std::pair{n, a};
  };
  // the clock setting is sent once
  const auto [normal, used] =
      Cmd == cmdSetClock ? ask() : ReadMeterAnswer(*this, Address, ask, std::string(w.Data().begin(), w.Data().end()));
  Answer = used;
  return normal;
}

void TPULSDevice::CheckAnswer(uint32_t Address, const std::vector<uint8_t>& A) {
  // More bytes right behind the answer: it may answer an earlier request.
  if (MoreAfterAnswer())
    throw EADRTCError("more bytes after the answer", ETCError::AnswerFailed, static_cast<int32_t>(Address));
  const auto field = AddressField(Address);
  if (!std::equal(field.begin(), field.end(), A.begin()))
    throw EADRTCError("receive answer from other device", ETCError::AnswerFailed, static_cast<int32_t>(Address));
  if (CRC16(A.data(), static_cast<int32_t>(A.size()), 0xFFFF) != 0)
    throw EADRTCError("incorrect check sum", ETCError::AnswerFailed, static_cast<int32_t>(Address));
}

bool TPULSDevice::Attempt(uint32_t Address, const std::vector<uint8_t>& Frame, size_t K, std::vector<uint8_t>& Answer) {
  const auto addr = static_cast<int32_t>(Address);
  const auto limit = static_cast<uint32_t>(std::max(Timeout, 0));
  if (!Purge()) throw EADRTCError("can't reset input buffer", ETCError::PathFailed, addr);
  SleepMs(kRequestPause);
  if (!SENDBLOCK(Frame.data(), static_cast<uint16_t>(Frame.size())))
    throw EADRTCError("can't send request", ETCError::PathFailed, addr);
  std::vector<uint8_t> a(5);
  if (!RECIVEBLOCK(a.data(), 5, limit)) throw EADRTCError("device not answer", ETCError::AnswerFailed, addr);
  // A head naming another meter begins that meter's late answer: refused
  // at once, so that its rest is dropped with it (and settles that meter's
  // answer given up) rather than read as the rest of this one.
  if (!std::equal(a.begin(), a.begin() + 4, AddressField(Address).begin()))
    throw EADRTCError("receive answer from other device", ETCError::AnswerFailed, addr);
  const bool normal = a[4] != cmdError;
  const size_t k = normal ? K : 2;
  a.resize(10 + k);
  if (!RECIVEBLOCK(a.data() + 5, static_cast<uint16_t>(k + 5), limit))
    throw EADRTCError("can't read answer", ETCError::AnswerFailed, addr);
  CheckAnswer(Address, a);
  Answer.assign(a.begin() + 6, a.begin() + 6 + static_cast<std::ptrdiff_t>(k));
  return normal;
}

uint16_t TPULSDevice::ReadModel(uint32_t Address) {
  TByteWriter w;
  w.Bytes(AddressField(Address)).U8(0x03).U8(0x02).U8(0x46).U8(0x00).U8(0x01);
  w.U16(CRC16(w.Data().data(), static_cast<int32_t>(w.Size()), 0xFFFF));
  const auto addr = static_cast<int32_t>(Address);
  return ReadMeterAnswer(
      *this, Address,
      [&] {
        return Repeat(addr, AttemptsOf(Retry), [&] {
          if (!Purge()) throw EADRTCError("can't reset input buffer", ETCError::PathFailed, addr);
          if (!SENDBLOCK(w.Data().data(), static_cast<uint16_t>(w.Size())))
            throw EADRTCError("can't send request", ETCError::PathFailed, addr);
          std::vector<uint8_t> a(10);
          if (!RECIVEBLOCK(a.data(), 10, static_cast<uint32_t>(std::max(Timeout, 0))))
            throw EADRTCError("can't read answer", ETCError::AnswerFailed, addr);
          CheckAnswer(Address, a);
          return static_cast<uint16_t>(a[6] | a[7] << 8);
        });
      },
      std::string(w.Data().begin(), w.Data().end()));
}

// ---- Archives ----

TArchiveIdentity TPULSDevice::GetArchiveIdentity(int32_t Index) {
  const TPULSMeter* m = MeterOfSource(Index);
  if (m == nullptr) return {};
  TArchiveIdentity Id;
  const size_t c = static_cast<size_t>(Index) % kChannels;
  Id.DevID = StrFmt("DAV2_VD%d_P%u", static_cast<int>(c), m->Address);
  Id.TypeSet = 1u << atDay;
  Id.DevClassID = 1;
  Id.TypeName = Win1251("РадиоПульсар-М");
  Id.SerNum = StrFmt("P%s", IntToStr(m->Address).c_str());
  Id.Version = IntToStr(m->Version);
  Id.HDevNumber = Index / static_cast<int32_t>(kChannels) + 1;
  Id.Attrs.Add(11, IntToStr(static_cast<int64_t>(c)));  // VDIX
  Id.Attrs.Add(15, "0");                                // CTYP
  if (UseAttr) {
    Id.Attrs.Add(18, m->SNum[c]);   // SRSN
    Id.Attrs.Add(19, m->SType[c]);  // SRTP
  }
  return Id;
}

bool TPULSDevice::HasArchive(int32_t Index) {
  if (!TMeterListDevice::HasArchive(Index)) return false;
  const TPULSMeter& m = *MeterOfSource(Index);
  const size_t c = static_cast<size_t>(Index) % kChannels;
  return (!UseAttr || !m.SNum[c].empty()) && m.Times[c / 2] != 0.0;
}

bool TPULSDevice::GetDateTimeFirstRecord(int32_t Index, int32_t /*Type*/, TDateTime& Start) {
  const TPULSMeter* m = MeterOfSource(Index);
  if (m == nullptr) return false;
  Start = DateOf(m->DeviceTime) - 180;
  return true;
}

bool TPULSDevice::GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) {
  const TPULSMeter* m = MeterOfSource(Index);
  if (m == nullptr || Type != atDay) return false;
  const int dev = Index / static_cast<int32_t>(kChannels), c = Index % static_cast<int32_t>(kChannels);
  DebugLog(StrFmt("reading day archive (dev:%d chn:%d) for %s", dev, c, FormatDateTime("dd-mm-yyyy", Time).c_str()));
  TByteWriter w;
  std::array<uint8_t, 4> mask{};
  mask[static_cast<size_t>(c / 8)] = static_cast<uint8_t>(1u << (c % 8));
  w.Bytes(mask).U16(kDayKind);
  // The meter keeps the reading at the midnight that ends the day.
  EncodeTime(w, Time + 1);
  EncodeTime(w, Time + 1);
  SetAnswerUnit(m->Address);
  try {
    std::vector<uint8_t> a;
    if (!Request(m->Address, cmdArchive, w.Data(), 14, a, 10, 4)) {
      DebugLog("archive data not found (bad request)");
      return true;
    }
    TByteReader r(a.data(), a.size());
    const std::optional<float> v = CounterValue(r);
    if (!v) {
      DebugLog("archive data not found (bad value)");
      return true;
    }
    Rec.Add(MakeArcFieldSingle(fDayValue, *v));
    DebugLog("archive record read succefully");
    return true;
  } catch (const ETCError& e) {
    DebugLog(e.GetText());
  } catch (const std::exception& e) {
    DebugLog(e.what());
  }
  return false;
}

}  // namespace

extern const TDriverDescriptor PULSARDriver = {"PULSAR", "TPULSDevice", "PULSAR", 10, CreateDevice<TPULSDevice>};
