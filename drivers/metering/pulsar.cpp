// Pulsar radio concentrators (model key "PULSAR"): up to 128 concentrators
// on one serial line at 19200 baud, reached through a converter unit on the
// bus or the device's own converter (PORT). A concentrator (a meter here)
// collects 16 counter channels from 8 radio modules, two channels per
// module, and keeps a clock and a day archive of every channel. Requests and
// answers carry the meter's address as four packed BCD bytes (eight decimal
// digits), a command, the frame length, the data, a request number and a
// CRC-16 (Modbus polynomial, low byte first); an answer with command 0 is
// the meter's refusal with two data bytes.
//
// One meter is read per poll, in the order of ADDR0, ADDR1 ...: once its
// model and firmware version, then the 16 counter values, each module's last
// report time and battery voltage, and the clock, which SYNTIME sets when it
// is more than 60 minutes off. The period is 10 s until every meter was read
// once, then PERIOD minutes divided by the number of meters.
//
// Channel address (dtDouble): low byte the meter's index in the ADDR list,
// high byte the value: 0-15 the counters (-1: the meter has no value), 16-23
// the modules' last report times, 24-31 their battery voltages (V), 32 the
// meter clock. A counter or battery channel whose module has not reported
// for more than 90 minutes (by the meter clock) is in state 4. The
// information item "pulsar" has one character per meter: '+' read, 'T' read
// with its clock more than 60 minutes off, '-' failed, '?' not read yet.
//
// Each channel of each meter is an archive source "DAV2_VD<c>_P<address>"
// with a day archive (the counter reading at the end of the day).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "core/channel_value.h"
#include "core/checksums.h"
#include "core/tc_error.h"
#include "core/time_helpers.h"
#include "drivers/driver_table.h"
#include "framework/nyl_device.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr size_t kMaxMeters = 128;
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
constexpr int kTimes = 16, kUbat = 24, kClock = 32;

// Minutes off after which a clock is wrong and a module's data is old.
constexpr int64_t kClockLimit = 60, kOldLimit = 90;

// The wait before a request.
constexpr int32_t kRequestPause = 50;

struct TPULSMeter {
  uint32_t Address = 0;
  std::array<float, kChannels> Values{};
  std::array<float, kModules> Ubat{};
  std::array<TDateTime, kModules> Times{};
  std::array<std::string, kChannels> SType, SNum;
  TDateTime Clock = 0.0;
  uint16_t Version = 0, Model = 0;
  bool NeedInfo = true;
  uint8_t State = stWaiting;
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

// Whole minutes between two times.
int64_t MinutesApart(TDateTime A, TDateTime B) { return std::llabs(DateTimeToMs(A) - DateTimeToMs(B)) / 60000; }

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

std::string TimeText(TDateTime T) { return FormatDateTime("dd-mm-yyyy hh:nn:ss", T); }

class TPULSDevice : public TNYLDevice {
 public:
  TPULSDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {}

  bool IsDataReady(uint8_t /*DType*/, uint16_t Addr) override {
    if (Meters.empty()) return false;
    if (State == stError) return true;
    const TPULSMeter* m = MeterAt(Addr & 0xFF);
    return m != nullptr && m->State != stWaiting;
  }

  void DoIO() override;

  uint16_t GetDataSize(uint8_t DType) override { return DType == dtDouble ? 8 : 0; }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (DType != dtDouble) return;
    const TPULSMeter* m = MeterAt(Addr & 0xFF);
    const int c = Addr >> 8;
    double v = 0.0;
    if (m == nullptr)
      v = 0.0;
    else if (c < kTimes)
      v = m->Values[static_cast<size_t>(c)];
    else if (c < kUbat)
      v = m->Times[static_cast<size_t>(c - kTimes)];
    else if (c < kClock)
      v = m->Ubat[static_cast<size_t>(c - kUbat)];
    else if (c == kClock)
      v = m->Clock;
    PutChannelValue(Buf, dtDouble, v);
  }

  uint8_t GetChannelState(uint8_t /*DType*/, uint16_t Addr) override {
    if (State == stError) return stError;
    const TPULSMeter* m = MeterAt(Addr & 0xFF);
    if (m == nullptr) return State;
    if (m->State != stOk) return m->State;
    const int c = Addr >> 8;
    if (c < kTimes) {
      if (Old(*m, c)) return stFailure;
      return m->Values[static_cast<size_t>(c)] < 0 ? stWrong : State;
    }
    if (c >= kUbat && c < kClock && Old(*m, (c - kUbat) * 2)) return stFailure;
    return State;
  }

  void ReadParameters() override;

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override;
  bool HasArchive(int32_t Index) override;
  bool GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) override;
  TDateTime GetDeviceClock(int32_t Index) override {
    const TPULSMeter* m = SourceMeter(Index);
    return m ? m->Clock : 0.0;
  }
  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override;

 private:
  const TPULSMeter* MeterAt(size_t M) const { return M < Meters.size() ? &Meters[M] : nullptr; }
  TPULSMeter* SourceMeter(int32_t Index) {
    return Index >= 0 && static_cast<size_t>(Index) / kChannels < Meters.size() ? &Meters[Index / kChannels] : nullptr;
  }
  // The data of channel C is old: its module has not reported within 90
  // minutes of the meter clock (or either time is not known).
  static bool Old(const TPULSMeter& M, int C) {
    const TDateTime t = M.Times[static_cast<size_t>(C / 2)];
    return t == 0.0 || M.Clock == 0.0 || MinutesApart(t, M.Clock) > kOldLimit;
  }

  // One request with its repeats; Answer gets the K data bytes of the
  // answer. False: the meter answered with an error (Answer: its 2 bytes).
  bool Request(uint32_t Address, uint8_t Cmd, const std::vector<uint8_t>& Data, size_t K, std::vector<uint8_t>& Answer);
  bool Attempt(uint32_t Address, const std::vector<uint8_t>& Frame, size_t K, std::vector<uint8_t>& Answer);
  uint16_t ReadModel(uint32_t Address);
  // Repeats an attempt until it succeeds or RETRY repeats failed.
  template <class F>
  auto Repeat(uint32_t Address, F Attempt) -> decltype(Attempt());
  void CheckAnswer(uint32_t Address, const std::vector<uint8_t>& A) const;

  void PollMeter(TPULSMeter& M);
  void ReadValues(TPULSMeter& M);
  void ReadModules(TPULSMeter& M);
  void ReadClock(TPULSMeter& M);
  void SetClock(TPULSMeter& M);
  std::string MeterStatesText() const;

  bool ModeSet = false;
  size_t Current = 0;
  double CyclePeriod = 10.0;
  int32_t Retry = 4;
  int32_t Timeout = 300;
  std::vector<TPULSMeter> Meters;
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
  GetParamFloat("PERIOD", CyclePeriod, 10.0);
  GetParamInt("RETRY", Retry, 4);
  GetParamInt("TIMEOUT", Timeout, 300);
  GetParamBool("SYNTIME", SynTime, false);
  GetParamBool("USEATTR", UseAttr, false);

  std::vector<uint32_t> addresses;
  for (size_t n = 0; addresses.size() < kMaxMeters; ++n) {
    uint32_t value = 0;
    if (!GetParamDWord("ADDR" + std::to_string(n), value, 0)) break;
    if (value >= kAddressLimit) {
      DeviceLog(StrFmt("address %u of ADDR%zu has more than 8 digits, use %u", value, n, value % kAddressLimit));
      value %= kAddressLimit;
    }
    addresses.push_back(value);
    if (value == 0) break;
  }
  if (addresses.empty()) {
    DeviceLog("parameter[s] ADDRx not found, use address 0");
    addresses.push_back(0);
  } else {
    DeviceLog("found configuration for " + IntToStr(static_cast<int64_t>(addresses.size())) + " Pulsar device[s]");
  }

  try {
    Meters.assign(addresses.size(), TPULSMeter{});
    for (size_t m = 0; m < Meters.size(); ++m) {
      Meters[m].Address = addresses[m];
      if (!UseAttr) continue;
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
  } catch (const std::exception& e) {
    DebugLog(e.what());
    Meters.clear();
  }
  Current = 0;
}

void TPULSDevice::DoIO() {
  TNYLDevice::DoIO();
  try {
    if (!ModeSet) {
      if (!SetMode(kSpeed19200, 8, 1)) throw ETCError("can't set NYLD mode", ETCError::PathFailed);
      ModeSet = true;
    }
    if (Meters.empty()) return;
    PollMeter(Meters[Current]);
    if (++Current >= Meters.size()) {
      Current = 0;
      SetPeriod(CyclePeriod / 1440.0 / static_cast<double>(Meters.size()));
    }
  } catch (const ETCError& e) {
    DebugLog(e.GetText());
    SetState(stError);
  }
  if (!Meters.empty()) SetInform("pulsar", MeterStatesText());
}

std::string TPULSDevice::MeterStatesText() const {
  std::string s;
  for (const TPULSMeter& m : Meters) {
    if (State == stError)
      s += '-';
    else if (m.State == stOk)
      s += m.ClockWrong ? 'T' : '+';
    else if (m.State == stFailure)
      s += '-';
    else
      s += '?';
  }
  return s;
}

void TPULSDevice::PollMeter(TPULSMeter& M) {
  try {
    if (M.NeedInfo) {
      M.Model = ReadModel(M.Address);
      std::vector<uint8_t> a;
      if (Request(M.Address, cmdParam, {parVersion, 0}, 8, a)) M.Version = static_cast<uint16_t>(a[0] | a[1] << 8);
      DebugAddr(M.Address,
                StrFmt("detected: model=%u serial=%d version=%u ", M.Model, static_cast<int>(M.Address), M.Version));
      M.NeedInfo = false;
    }
    ReadValues(M);
    ReadModules(M);
    ReadClock(M);
    M.ClockWrong = MinutesApart(Now(), M.Clock) > kClockLimit;
    if (SynTime && M.ClockWrong) SetClock(M);
    for (size_t c = 0; c < kChannels; ++c) {
      if (Old(M, static_cast<int>(c)))
        DebugAddr(M.Address, StrFmt("chn:%d state:old data", static_cast<int>(c)));
      else
        DebugAddr(M.Address, StrFmt("chn:%d state:valid Ubat=%f val=%f", static_cast<int>(c),
                                    static_cast<double>(M.Ubat[c / 2]), static_cast<double>(M.Values[c])));
    }
    SetState(stOk);
    M.State = stOk;
    DebugAddr(M.Address, "data read successfully, IntDateTime=" + TimeText(M.Clock));
  } catch (const EADRTCError& e) {
    DebugAddr(e.Addr, "trys is completed, can't read data:" + e.GetText());
    if (e.Code == ETCError::PathFailed) {
      SetState(stError);
    } else {
      M.State = stFailure;
      SetState(stOk);
    }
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
    if (!Request(M.Address, cmdParam, {static_cast<uint8_t>(parModule + i), 0}, 8, a)) {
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
  // A clock the meter refuses or gives as no time is not known: 0.
  M.Clock = 0.0;
  if (!Request(M.Address, cmdClock, {}, 6, a)) return;
  TByteReader r(a.data(), a.size());
  M.Clock = DecodeTime(r);
}

void TPULSDevice::SetClock(TPULSMeter& M) {
  DebugAddr(M.Address, "wrong IntDateTime value(" + TimeText(M.Clock) + "), try time sinhronization");
  const TDateTime t = Now();
  TByteWriter w;
  EncodeTime(w, t);
  try {
    std::vector<uint8_t> a;
    if (Request(M.Address, cmdSetClock, w.Data(), 4, a) && a[0] == 1) {
      DebugAddr(M.Address, "time sinhronization successfully");
      M.Clock = t;
    } else {
      DebugAddr(M.Address, "can't time sinhronization");
    }
  } catch (const EADRTCError& e) {
    DebugAddr(M.Address, "can't time sinhronization:" + e.GetText());
  }
}

template <class F>
auto TPULSDevice::Repeat(uint32_t Address, F Attempt) -> decltype(Attempt()) {
  for (int64_t n = 1;; ++n) {
    try {
      return Attempt();
    } catch (const EADRTCError& e) {
      DebugAddr(Address, e.GetText());
      if (n > Retry || IsTerminated()) throw;
    }
  }
}

bool TPULSDevice::Request(uint32_t Address, uint8_t Cmd, const std::vector<uint8_t>& Data, size_t K,
                          std::vector<uint8_t>& Answer) {
  TByteWriter w;
  w.Bytes(AddressField(Address)).U8(Cmd).U8(static_cast<uint8_t>(10 + Data.size())).Bytes(Data);
  w.U16(RequestNumber++);
  w.U16(CRC16(w.Data().data(), static_cast<int32_t>(w.Size()), 0xFFFF));
  return Repeat(Address, [&] { return Attempt(Address, w.Data(), K, Answer); });
}

void TPULSDevice::CheckAnswer(uint32_t Address, const std::vector<uint8_t>& A) const {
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
  return Repeat(Address, [&] {
    if (!Purge()) throw EADRTCError("can't reset input buffer", ETCError::PathFailed, addr);
    if (!SENDBLOCK(w.Data().data(), static_cast<uint16_t>(w.Size())))
      throw EADRTCError("can't send request", ETCError::PathFailed, addr);
    std::vector<uint8_t> a(10);
    if (!RECIVEBLOCK(a.data(), 10, static_cast<uint32_t>(std::max(Timeout, 0))))
      throw EADRTCError("can't read answer", ETCError::AnswerFailed, addr);
    CheckAnswer(Address, a);
    return static_cast<uint16_t>(a[6] | a[7] << 8);
  });
}

// ---- Archives ----

TArchiveIdentity TPULSDevice::GetArchiveIdentity(int32_t Index) {
  const TPULSMeter* m = SourceMeter(Index);
  if (m == nullptr) {
    return {};
  }
  TArchiveIdentity Id;
  const size_t c = static_cast<size_t>(Index) % kChannels;
  Id.DevID = StrFmt("DAV2_VD%d_P%u", static_cast<int>(c), m->Address);
  Id.TypeSet = 1u << atDay;
  Id.DevClassID = 1;
  Id.TypeName = Win1251("РадиоПульсар-М");
  Id.SerNum = "P" + IntToStr(m->Address);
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
  const TPULSMeter* m = SourceMeter(Index);
  if (m == nullptr) return false;
  const size_t c = static_cast<size_t>(Index) % kChannels;
  return m->State == stOk && (!UseAttr || !m->SNum[c].empty()) && m->Times[c / 2] != 0.0;
}

bool TPULSDevice::GetDateTimeFirstRecord(int32_t Index, int32_t /*Type*/, TDateTime& Start) {
  const TPULSMeter* m = SourceMeter(Index);
  if (m == nullptr) return false;
  Start = DateOf(m->Clock) - 180;
  return true;
}

bool TPULSDevice::GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) {
  const TPULSMeter* m = SourceMeter(Index);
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
  try {
    std::vector<uint8_t> a;
    if (!Request(m->Address, cmdArchive, w.Data(), 14, a)) {
      DebugLog("archive data not found (bad request)");
      return true;
    }
    TByteReader r(a.data(), a.size());
    r.Seek(10);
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
