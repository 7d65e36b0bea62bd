// Mercury 200 single-phase electricity meters (model key "M200"): up to 32
// meters on one serial line, reached through a converter unit on the bus or
// the device's own converter (PORT). The meters speak a binary
// request/answer protocol: the meter's four-byte network address (most
// significant byte first), a command, its data and a CRC-16 (Modbus
// polynomial, low byte first); the answer repeats the address and the
// command before its data and CRC.
//
// One meter is read per poll, in the order of ADDR0, ADDR1 ...: once its
// version, tariff count and model, then the wanted values and always the
// clock. With SYNTIME a meter's clock more than 30 minutes off is set to the
// host's. The poll period is 20 s until every meter was read once, then
// PERIOD minutes divided by the number of meters.
//
// Channel address: low byte the meter's index in the ADDR list, high byte
// the value: 0 voltage (V), 1 current (A), 2 power (W), 3 the battery
// voltage (V), 4-7 the energy of tariffs 1-4 (Wh); as dtFloat or dtDouble.
// The information item "mrc" has one character per meter: '+' read, 'T'
// read with its clock more than 30 minutes off, '-' failed, '?' not read
// yet.
//
// Each meter is an archive source "MRC2_" + address with a day and a month
// archive of the tariff energies (kWh).
#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/checksums.h"
#include "core/tc_error.h"
#include "drivers/driver_table.h"
#include "framework/meter_list.h"
#include "framework/nyl_device.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr size_t kValueCount = 8;

// Value indexes.
constexpr size_t kVoltage = 0, kCurrent = 1, kPower = 2, kBattery = 3, kEnergy = 4;

// Commands of the protocol.
constexpr uint8_t cmdSetClock = 0x02, cmdClock = 0x21, cmdEnergy = 0x27, cmdVersion = 0x28, cmdBattery = 0x29,
                  cmdModel = 0x2D, cmdTariffs = 0x2E, cmdMonth = 0x32, cmdPower = 0x63;

// Archive record field of tariff 1; tariffs 2 to 4 follow.
constexpr int32_t fTariff1 = 57;

// The first wait for an answer; the time-out of reading the waiting answer.
constexpr uint32_t kAnswerWait = 100, kReadLimit = 100;
// A clock more than this many whole minutes off is drifting.
constexpr int32_t kDriftMinutes = 30;

// The meter list: ADDR<n>, at most 32 meters, each the last six decimal
// digits of its key; a key 0 is a meter and ends the list.
const TMeterListRule kRule = [] {
  TMeterListRule r;
  r.MaxMeters = 32;
  r.Modulo = 1000000;
  r.FoundText = "found configuration for %d Mercury device[s]";
  return r;
}();

struct TMRC200Meter : TMeterState {
  uint16_t Version = 0;  // major in the high byte, minor in the low one
  uint8_t Model = 2;
  uint8_t TariffCount = 1;
  bool NeedIdentify = true;
  std::array<TMeterValue, kValueCount> Values{};
  bool ClockDrift = false;
};

// A packed BCD byte as a number (0 .. 99 for sound digits).
double Bcd(uint8_t B) { return BCDToByte(B); }

// A tariff energy: eight BCD digits of four bytes, most significant first, in
// units of 10 Wh.
double TariffEnergy(const uint8_t* P) {
  return (((Bcd(P[0]) * 100 + Bcd(P[1])) * 100 + Bcd(P[2])) * 100 + Bcd(P[3])) * 10;
}

std::string TimeText(TDateTime T) { return FormatDateTime("dd-mm-yyyy hh:nn:ss", T); }

std::string ModelText(const TMRC200Meter& M) { return Win1251("Меркурий 200.0") + IntToStr(M.Model); }

class TMRC200Device : public TMeterListDevice<TNYLDevice, TMRC200Meter> {
 public:
  TMRC200Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {}

  void ReadParameters() override;

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override;
  bool GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) override;
  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override;

 protected:
  TMeterOutcome PollMeter(TMRC200Meter& M) override;
  // The values carry no state of their own: a read meter's values are good.
  uint8_t ValueState(TMRC200Meter& /*M*/, size_t /*Value*/, uint8_t /*DType*/) override { return State; }
  // A read meter whose clock is off shows 'T'.
  char MeterMark(const TMRC200Meter& M) const override {
    return M.State == stOk && M.ClockDrift ? 'T' : TMeterListDevice::MeterMark(M);
  }

 private:
  // One request with its repeats; Answer (AnsLen bytes, may be nullptr)
  // receives the answer data.
  void Request(uint32_t Addr, uint8_t Cmd, std::initializer_list<uint8_t> Data, uint8_t AnsLen,
               uint8_t* Answer = nullptr);
  void Attempt(uint32_t Addr, const std::vector<uint8_t>& Frame, uint8_t AnsLen, uint8_t* Answer);

  void Identify(TMRC200Meter& M);
  void ReadClock(TMRC200Meter& M);
  void SyncClock(TMRC200Meter& M);
  // The 16 bytes of the tariff energies: the current ones (27h) or those
  // kept for a month 1 .. 12 (32h).
  std::array<uint8_t, 16> ReadTariffs(const TMRC200Meter& M, int Month = 0);

  int32_t RetryCount = 4;
  bool SynTime = false;
};

void TMRC200Device::ReadParameters() {
  TNYLDevice::ReadParameters();
  GetParamFloat("PERIOD", CyclePeriod, 10.0);
  GetParamBounded("RETRY", RetryCount, 4, kMaxRetries);
  GetParamBool("SYNTIME", SynTime, false);
  // The meters run at 300 to 9600 baud.
  SpeedCode =
      SpeedFromParam(*this, 9600, {300, 600, 1200, 2400, 4800, 9600}, 9600, "ERROR: Not supported transfer rate").Code;
  ModeFailText = "can't set NYLD mode";
  InformName = "mrc";
  SetMeters(ReadMeterList(*this, kRule));
  CreateReaders(static_cast<int32_t>(Meters.size()));
}

TMeterOutcome TMRC200Device::PollMeter(TMRC200Meter& M) {
  try {
    if (M.NeedIdentify) Identify(M);
    auto wanted = [&M](size_t From, size_t To) {
      return std::any_of(M.Values.begin() + From, M.Values.begin() + To + 1,
                         [](const TMeterValue& V) { return V.Wanted; });
    };
    auto& v = M.Values;
    if (wanted(kVoltage, kPower)) {
      uint8_t a[7];
      Request(M.Address, cmdPower, {}, 7, a);
      v[kVoltage].Value = (Bcd(a[0]) * 100 + Bcd(a[1])) / 10;
      v[kCurrent].Value = Bcd(a[2]) + Bcd(a[3]) / 100;
      v[kPower].Value = (Bcd(a[4]) * 100 + Bcd(a[5])) * 100 + Bcd(a[6]);
      DebugAddr(static_cast<int32_t>(M.Address),
                StrFmt("U=%f I=%f P=%f", v[kVoltage].Value, v[kCurrent].Value, v[kPower].Value));
    }
    if (wanted(kBattery, kBattery)) {
      uint8_t a[2];
      Request(M.Address, cmdBattery, {}, 2, a);
      v[kBattery].Value = Bcd(a[0]) + Bcd(a[1]) / 100;
      DebugAddr(static_cast<int32_t>(M.Address), StrFmt("Ubat=%f", v[kBattery].Value));
    }
    if (wanted(kEnergy, kEnergy + 3)) {
      // All four tariffs, whatever the meter's tariff count.
      const auto a = ReadTariffs(M);
      for (size_t t = 0; t < 4; ++t) v[kEnergy + t].Value = TariffEnergy(a.data() + 4 * t);
      DebugAddr(static_cast<int32_t>(M.Address),
                StrFmt("T1=%f T2=%f T3=%f T4=%f", v[kEnergy].Value, v[kEnergy + 1].Value, v[kEnergy + 2].Value,
                       v[kEnergy + 3].Value));
    }
    ReadClock(M);
    DebugAddr(static_cast<int32_t>(M.Address), "data read successfully, IntDateTime=" + TimeText(M.DeviceTime));
    if (SynTime && M.ClockDrift) SyncClock(M);
    return TMeterOutcome::Read;
  } catch (const EADRTCError& e) {
    DebugAddr(e.Addr, "trys is completed, can't read data:" + e.GetText());
    return e.Code == ETCError::PathFailed ? TMeterOutcome::LineFailed : TMeterOutcome::AnswerFailed;
  }
}

void TMRC200Device::Identify(TMRC200Meter& M) {
  uint8_t a[6];
  Request(M.Address, cmdVersion, {}, 6, a);
  M.Version = static_cast<uint16_t>(a[0] << 8 | a[1]);
  Request(M.Address, cmdTariffs, {}, 1, a);
  M.TariffCount = static_cast<uint8_t>(std::clamp<int>(a[0], 1, 4));
  Request(M.Address, cmdModel, {}, 1, a);
  M.Model = a[0] == 4 ? 3 : 2;
  DebugAddr(static_cast<int32_t>(M.Address), StrFmt("model=%s version=%d.%.2d tarif_count=%d", ModelText(M).c_str(),
                                                    M.Version >> 8, M.Version & 0xFF, M.TariffCount));
  M.NeedIdentify = false;
}

void TMRC200Device::ReadClock(TMRC200Meter& M) {
  uint8_t a[7];
  Request(M.Address, cmdClock, {}, 7, a);
  TDateTime date = 0.0, time = 0.0;
  if (TryEncodeDate(2000 + BCDToByte(a[6]), BCDToByte(a[5]), BCDToByte(a[4]), date) &&
      TryEncodeTime(BCDToByte(a[1]), BCDToByte(a[2]), BCDToByte(a[3]), 0, time)) {
    M.DeviceTime = date + time;
  } else {
    DebugAddr(static_cast<int32_t>(M.Address), "exception on convert datetime");
    M.DeviceTime = 0.0;
  }
  M.ClockDrift = WholeMinutesApart(M.DeviceTime, Now()) > kDriftMinutes;
}

void TMRC200Device::SyncClock(TMRC200Meter& M) {
  const auto addr = static_cast<int32_t>(M.Address);
  DebugAddr(addr, "wrong IntDateTime value, try time sinhronization");
  const TDateTime now = Now();
  const TDateParts t = DecodeDateTime(now);
  auto bcd = [](int V) { return ByteToBCD(static_cast<uint8_t>(V)); };
  try {
    Request(M.Address, cmdSetClock,
            {static_cast<uint8_t>(t.DayOfWeek - 1), bcd(t.Hour), bcd(t.Min), bcd(t.Sec), bcd(t.Day), bcd(t.Month),
             bcd(t.Year % 100)},
            0);
    M.DeviceTime = now;
    DebugAddr(addr, "time sinhronization successfully, new IntDateTime=" + TimeText(now));
  } catch (const EADRTCError& e) {
    DebugAddr(e.Addr, "can't time sinhronization:" + e.GetText());
  }
}

std::array<uint8_t, 16> TMRC200Device::ReadTariffs(const TMRC200Meter& M, int Month) {
  std::array<uint8_t, 16> a{};
  if (Month == 0)
    Request(M.Address, cmdEnergy, {}, 16, a.data());
  else
    Request(M.Address, cmdMonth, {static_cast<uint8_t>(Month - 1)}, 16, a.data());
  return a;
}

void TMRC200Device::Request(uint32_t Addr, uint8_t Cmd, std::initializer_list<uint8_t> Data, uint8_t AnsLen,
                            uint8_t* Answer) {
  std::vector<uint8_t> frame = {static_cast<uint8_t>(Addr >> 24), static_cast<uint8_t>(Addr >> 16),
                                static_cast<uint8_t>(Addr >> 8), static_cast<uint8_t>(Addr), Cmd};
  frame.insert(frame.end(), Data.begin(), Data.end());
  const uint16_t crc = CRC16(frame.data(), static_cast<int32_t>(frame.size()), 0xFFFF);
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  Repeat(static_cast<int32_t>(Addr), AttemptsOf(RetryCount), [&] { Attempt(Addr, frame, AnsLen, Answer); });
}

void TMRC200Device::Attempt(uint32_t Addr, const std::vector<uint8_t>& Frame, uint8_t AnsLen, uint8_t* Answer) {
  const auto addr = static_cast<int32_t>(Addr);
  if (!Purge()) throw EADRTCError("can't reset input buffer", ETCError::PathFailed, addr);
  if (!SENDBLOCK(Frame.data(), static_cast<uint16_t>(Frame.size())))
    throw EADRTCError("can't send request", ETCError::PathFailed, addr);
  const int32_t whole = AnsLen + 7;
  // The answer is waited for as long as the request and a whole answer take
  // on the line, at least the first 100 ms.
  const int32_t count = WaitForAnswer(kAnswerWait, SpeedCode, Frame.size(), static_cast<size_t>(whole));
  if (count < 0) throw EADRTCError("can't determinate count of received", ETCError::PathFailed, addr);
  if (count == 0) throw EADRTCError("mercury not answer", ETCError::AnswerFailed, addr);
  if (count != whole)
    throw EADRTCError(StrFmt("strange size of answer:%d, wait:%d", count, whole), ETCError::AnswerFailed, addr);
  std::vector<uint8_t> a(static_cast<size_t>(count));
  if (!RECIVEBLOCK(a.data(), static_cast<uint16_t>(count), kReadLimit))
    throw EADRTCError("can't read answer", ETCError::AnswerFailed, addr);
  const uint32_t from =
      static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 | static_cast<uint32_t>(a[2]) << 8 | a[3];
  if (from != Addr) throw EADRTCError("receive answer from other device", ETCError::AnswerFailed, addr);
  if (CRC16(a.data(), count, 0xFFFF) != 0) throw EADRTCError("incorrect check sum", ETCError::AnswerFailed, addr);
  if (Answer && AnsLen > 0) std::copy_n(a.begin() + 5, AnsLen, Answer);
}

// ---- Archives ----

TArchiveIdentity TMRC200Device::GetArchiveIdentity(int32_t Index) {
  const TMRC200Meter* m = MeterOfSource(Index);
  if (m == nullptr) {
    return {};
  }
  TArchiveIdentity Id;
  const std::string address = IntToStr(static_cast<int64_t>(m->Address));
  Id.DevID = "MRC2_" + address;
  Id.TypeSet = 1u << atDay | 1u << atMonth;
  Id.DevClassID = 2;
  Id.TypeName = ModelText(*m);
  Id.SerNum = address;
  Id.Version = StrFmt("%d.%.2d", m->Version >> 8, m->Version & 0xFF);
  Id.HDevNumber = Index + 1;
  Id.Attrs.Add(atagDeviceAddress, address);
  Id.Attrs.Add(16, "1");
  Id.Attrs.Add(17, "1");
  Id.Attrs.Add(11, "0");
  return Id;
}

bool TMRC200Device::GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) {
  const TMRC200Meter* m = MeterOfSource(Index);
  if (m == nullptr) return false;
  Start = FirstRecordDayOrMonth(m->DeviceTime, Type, 10);
  return true;
}

bool TMRC200Device::GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) {
  TMRC200Meter* m = MeterOfSource(Index);
  if (m == nullptr) return false;
  const auto addr = static_cast<int32_t>(m->Address);
  // The tariffs the meter keeps, in kWh.
  auto fields = [&Rec, m](const std::array<uint8_t, 16>& A) {
    for (int t = 0; t < m->TariffCount; ++t)
      Rec.Add(MakeArcFieldDouble(fTariff1 + t, TariffEnergy(A.data() + 4 * t) / 1000));
  };
  return GuardArchiveRead([&] {
    uint16_t y, month, d;
    DecodeDate(Time, y, month, d);
    if (Type == atMonth) {
      DebugAddr(addr, "reading month archive for " + TimeText(Time));
      fields(ReadTariffs(*m, month));
    } else if (Type == atDay) {
      DebugAddr(addr, "reading day archive for " + TimeText(Time));
      if (!IsYesterday(Time, m->DeviceTime)) {
        DebugAddr(addr, "archive data not found");
        return true;
      }
      // The last day of a month is the month's energies.
      fields(ReadTariffs(*m, d == DaysInMonth(y, month) ? month : 0));
    }
    return true;
  });
}

}  // namespace

extern const TDriverDescriptor M200Driver = {"M200", "TMRC200Device", "M200", 20, CreateDevice<TMRC200Device>};
