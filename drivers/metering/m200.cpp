// M200 — Mercury 200 single-phase electricity meters: up to 32 meters on one serial line.
// Line: serial 8N1 at SPEED, behind a converter unit on the bus ([HUX]) or the device's own
//   converter ([DIRECT], PORT); first period 20 s.
// Channels: low byte the meter's index in the ADDR list, high byte the value: 0 voltage (V), 1
//   current (A), 2 power (W), 3 the battery voltage (V), 4-7 the energy of tariffs 1-4 (Wh); as
//   dtFloat or dtDouble. The information item "mrc" has one character per meter: '+' read, 'T'
//   read with its clock more than 30 minutes off, '-' failed, '?' not read yet.
// Parameters: ADDR0, ADDR1 ... (none: one meter at 0), PERIOD (10: minutes for one round), RETRY
//   (4), SPEED (9600: 300 .. 9600), SYNTIME (0); and the line keys of every serial instrument.
//
// The meters speak a binary request/answer protocol: the meter's four-byte
// network address (most significant byte first), a command, its data and a
// CRC-16 (Modbus polynomial, low byte first); the answer repeats the address,
// then a command byte (not looked at), its data and CRC.
//
// One meter is read per poll, in the order of ADDR0, ADDR1 ...: once its
// version, tariff count and model, then the wanted values and always the
// clock. With SYNTIME a meter's clock more than 30 minutes off is set to the
// host's. The poll period is 20 s until every meter was read once, then
// PERIOD minutes divided by the number of meters.
//
// Each meter is an archive source "MRC2_" + address with a day and a month
// archive of the tariff energies (kWh).
#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/device/tc_error.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/bytes.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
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

// The next Count packed BCD bytes, most significant first, as one number
// (0 .. 99 a byte for sound digits; the meters' other digits are taken as
// they come).
double Bcd(TByteReader& R, size_t Count = 1) {
  double v = 0;
  for (size_t i = 0; i < Count; ++i) v = v * 100 + BCDToByte(R.U8());
  return v;
}

// The four tariff energies (Wh): eight BCD digits of four bytes each, most
// significant first, in units of 10 Wh.
using TTariffs = std::array<double, 4>;
TTariffs TariffEnergies(TByteReader& R) {
  TTariffs e{};
  for (double& v : e) v = Bcd(R, 4) * 10;
  return e;
}

std::string ModelText(const TMRC200Meter& M) { return Win1251("Меркурий 200.0") + IntToStr(M.Model); }

class TMRC200Device : public TMeterListDevice<TNYLDevice, TMRC200Meter> {
 public:
  TMRC200Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
  }

  // The whole answers of meter Unit that Bytes hold from their start: each
  // the meter's address, a command byte, its data and a CRC that checks
  // (the shortest that does), at most as long as the longest answer (16
  // bytes of energies).
  static size_t WholeAnswers(uint32_t Unit, const uint8_t* Bytes, size_t Len) {
    const uint8_t address[4] = {static_cast<uint8_t>(Unit >> 24), static_cast<uint8_t>(Unit >> 16),
                                static_cast<uint8_t>(Unit >> 8), static_cast<uint8_t>(Unit)};
    return CRC16Frames(Bytes, Len, address, 4, 7, 16 + 7);
  }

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
  // The request frame of Cmd with its data to the meter at Addr.
  static std::vector<uint8_t> Frame(uint32_t Addr, uint8_t Cmd, std::initializer_list<uint8_t> Data);
  // One request with its repeats; returns the AnsLen data bytes of the
  // answer.
  std::vector<uint8_t> Request(uint32_t Addr, uint8_t Cmd, std::initializer_list<uint8_t> Data, uint8_t AnsLen);
  // A read: Request, read sure on its own (an answer names the meter, not
  // the command, and several are alike): it goes out only once no other
  // request's answer of the meter is in doubt (ReadSureAnswer), so that
  // what it takes is its own answer, or the late answer of its own earlier
  // asking.
  std::vector<uint8_t> Read(uint32_t Addr, uint8_t Cmd, std::initializer_list<uint8_t> Data, uint8_t AnsLen);
  std::vector<uint8_t> Attempt(uint32_t Addr, const std::vector<uint8_t>& Frame, uint8_t AnsLen);

  // The meter's wanted values and its clock.
  void ReadValues(TMRC200Meter& M);
  void Identify(TMRC200Meter& M);
  void ReadClock(TMRC200Meter& M);
  void SyncClock(TMRC200Meter& M);
  // The tariff energies: the current ones (27h) or those kept for a month
  // 1 .. 12 (32h).
  TTariffs ReadTariffs(const TMRC200Meter& M, int Month = 0);

  int32_t RetryCount = 4;
  bool SynTime = false;
};

void TMRC200Device::ReadParameters() {
  TNYLDevice::ReadParameters();
  GetParamPeriod(CyclePeriod, 10.0);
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
    // The meter's values are one whole, each answer read sure on its own
    // (Read), read again when a late answer nothing explains showed
    // meanwhile (ReadSureWhole); until then the meter keeps what it had.
    SetAnswerUnit(M.Address);
    TMRC200Meter read = M;
    if (!ReadSureWhole(*this, [&] {
          read = M;
          ReadValues(read);
          return true;
        }))
      throw EADRTCError("data not read sure", ETCError::AnswerFailed, static_cast<int32_t>(M.Address));
    M = read;
    DebugAddr(static_cast<int32_t>(M.Address), "data read successfully, IntDateTime=" + DateTimeText(M.DeviceTime));
    if (SynTime && M.ClockDrift) SyncClock(M);
    return TMeterOutcome::Read;
  } catch (const EADRTCError& e) {
    DebugAddr(e.Addr, "trys is completed, can't read data:" + e.GetText());
    return e.Code == ETCError::PathFailed ? TMeterOutcome::LineFailed : TMeterOutcome::AnswerFailed;
  }
}

void TMRC200Device::ReadValues(TMRC200Meter& M) {
  auto wanted = [&M](size_t From, size_t To) {
    return std::any_of(M.Values.begin() + From, M.Values.begin() + To + 1,
                       [](const TMeterValue& V) { return V.Wanted; });
  };
  auto& v = M.Values;
  if (wanted(kVoltage, kPower)) {
    const auto a = Read(M.Address, cmdPower, {}, 7);
    TByteReader r(a.data(), a.size());
    v[kVoltage].Value = Bcd(r, 2) / 10;
    const double amperes = Bcd(r);
    v[kCurrent].Value = amperes + Bcd(r) / 100;
    v[kPower].Value = Bcd(r, 3);
    DebugAddr(static_cast<int32_t>(M.Address),
              StrFmt("U=%f I=%f P=%f", v[kVoltage].Value, v[kCurrent].Value, v[kPower].Value));
  }
  if (wanted(kBattery, kBattery)) {
    const auto a = Read(M.Address, cmdBattery, {}, 2);
    TByteReader r(a.data(), a.size());
    const double volts = Bcd(r);
    v[kBattery].Value = volts + Bcd(r) / 100;
    DebugAddr(static_cast<int32_t>(M.Address), StrFmt("Ubat=%f", v[kBattery].Value));
  }
  if (wanted(kEnergy, kEnergy + 3)) {
    // All four tariffs, whatever the meter's tariff count.
    const TTariffs e = ReadTariffs(M);
    for (size_t t = 0; t < e.size(); ++t) v[kEnergy + t].Value = e[t];
    DebugAddr(static_cast<int32_t>(M.Address),
              StrFmt("T1=%f T2=%f T3=%f T4=%f", v[kEnergy].Value, v[kEnergy + 1].Value, v[kEnergy + 2].Value,
                     v[kEnergy + 3].Value));
  }
  ReadClock(M);
}

void TMRC200Device::Identify(TMRC200Meter& M) {
  const auto version = Read(M.Address, cmdVersion, {}, 6);
  M.Version = TByteReader(version.data(), version.size()).U16BE();
  const auto tariffs = Read(M.Address, cmdTariffs, {}, 1);
  M.TariffCount = static_cast<uint8_t>(std::clamp<int>(TByteReader(tariffs.data(), tariffs.size()).U8(), 1, 4));
  const auto model = Read(M.Address, cmdModel, {}, 1);
  M.Model = TByteReader(model.data(), model.size()).U8() == 4 ? 3 : 2;
  DebugAddr(static_cast<int32_t>(M.Address), StrFmt("model=%s version=%d.%.2d tarif_count=%d", ModelText(M).c_str(),
                                                    M.Version >> 8, M.Version & 0xFF, M.TariffCount));
  M.NeedIdentify = false;
}

void TMRC200Device::ReadClock(TMRC200Meter& M) {
  const auto a = Read(M.Address, cmdClock, {}, 7);
  // The day of the week, the time of day, the date.
  TByteReader r(a.data(), a.size());
  r.Skip(1);
  const int hour = BCDToByte(r.U8()), min = BCDToByte(r.U8()), sec = BCDToByte(r.U8());
  const int day = BCDToByte(r.U8()), month = BCDToByte(r.U8()), year = 2000 + BCDToByte(r.U8());
  TDateTime date = 0.0, time = 0.0;
  if (TryEncodeDate(year, month, day, date) && TryEncodeTime(hour, min, sec, 0, time)) {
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
    DebugAddr(addr, "time sinhronization successfully, new IntDateTime=" + DateTimeText(now));
  } catch (const EADRTCError& e) {
    DebugAddr(e.Addr, "can't time sinhronization:" + e.GetText());
  }
}

TTariffs TMRC200Device::ReadTariffs(const TMRC200Meter& M, int Month) {
  const auto a = Month == 0 ? Read(M.Address, cmdEnergy, {}, 16)
                            : Read(M.Address, cmdMonth, {static_cast<uint8_t>(Month - 1)}, 16);
  TByteReader r(a.data(), a.size());
  return TariffEnergies(r);
}

std::vector<uint8_t> TMRC200Device::Frame(uint32_t Addr, uint8_t Cmd, std::initializer_list<uint8_t> Data) {
  std::vector<uint8_t> frame;
  frame.reserve(5 + Data.size() + 2);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(Addr >> shift));
  frame.push_back(Cmd);
  for (const uint8_t b : Data) frame.push_back(b);
  const uint16_t crc = CRC16(frame.data(), static_cast<int32_t>(frame.size()), 0xFFFF);
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

std::vector<uint8_t> TMRC200Device::Request(uint32_t Addr, uint8_t Cmd, std::initializer_list<uint8_t> Data,
                                            uint8_t AnsLen) {
  const std::vector<uint8_t> frame = Frame(Addr, Cmd, Data);
  // The answers name the meter: a late answer of another meter is refused,
  // so only this meter's late answers put its answers in doubt.
  SetAnswerUnit(Addr);
  return Repeat(static_cast<int32_t>(Addr), AttemptsOf(RetryCount), [&] { return Attempt(Addr, frame, AnsLen); });
}

std::vector<uint8_t> TMRC200Device::Read(uint32_t Addr, uint8_t Cmd, std::initializer_list<uint8_t> Data,
                                         uint8_t AnsLen) {
  const std::vector<uint8_t> frame = Frame(Addr, Cmd, Data);
  SetAnswerUnit(Addr);
  std::vector<uint8_t> a;
  if (!ReadSureAnswer(
          *this,
          [&] {
            a = Request(Addr, Cmd, Data, AnsLen);
            return true;
          },
          std::string(frame.begin(), frame.end())))
    throw EADRTCError("the answers in doubt have not passed", ETCError::AnswerFailed, static_cast<int32_t>(Addr));
  return a;
}

std::vector<uint8_t> TMRC200Device::Attempt(uint32_t Addr, const std::vector<uint8_t>& Frame, uint8_t AnsLen) {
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
  // More bytes right behind the answer: it may answer an earlier request.
  if (MoreAfterAnswer()) throw EADRTCError("more bytes after the answer", ETCError::AnswerFailed, addr);
  // The address, the command, the data, the CRC.
  TByteReader r(a.data(), a.size());
  if (r.U32BE() != Addr) throw EADRTCError("receive answer from other device", ETCError::AnswerFailed, addr);
  if (CRC16(a.data(), count, 0xFFFF) != 0) throw EADRTCError("incorrect check sum", ETCError::AnswerFailed, addr);
  r.Skip(1);  // the command byte, not looked at
  const auto data = r.Bytes(AnsLen);
  return {data.begin(), data.end()};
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
  // The tariffs the meter keeps, in kWh. The answers name neither the month
  // nor current or kept energies: the answer is read sure on its own
  // (ReadTariffs), and read again when a late answer nothing explains
  // showed meanwhile (ReadSureWhole).
  auto fields = [&](int Month) {
    SetAnswerUnit(m->Address);
    return ReadSureWhole(*this, [&] {
      Rec.Clear();
      const TTariffs e = ReadTariffs(*m, Month);
      for (int t = 0; t < m->TariffCount; ++t) Rec.Add(MakeArcFieldDouble(fTariff1 + t, e[t] / 1000));
      return true;
    });
  };
  return GuardArchiveRead([&] {
    uint16_t y, month, d;
    DecodeDate(Time, y, month, d);
    if (Type == atMonth) {
      DebugAddr(addr, "reading month archive for " + DateTimeText(Time));
      return fields(month);
    } else if (Type == atDay) {
      DebugAddr(addr, "reading day archive for " + DateTimeText(Time));
      if (!IsYesterday(Time, m->DeviceTime)) {
        DebugAddr(addr, "archive data not found");
        return true;
      }
      // The last day of a month is the month's energies.
      return fields(d == DaysInMonth(y, month) ? month : 0);
    }
    return true;
  });
}

}  // namespace

extern const TDriverDescriptor M200Driver = {"M200", "TMRC200Device", "M200", 20, CreateDevice<TMRC200Device>};
