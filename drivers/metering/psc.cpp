// PSC — PSCh and SEB electricity meters: up to 32 meters on one serial line, speaking a text
// protocol.
// Line: serial 8N1 at SPEED, behind a converter unit on the bus ([HUX]) or the device's own
//   converter ([DIRECT], PORT); first period 20 s.
// Channels: low byte the meter's index in the ADDR list, high byte the value: 0-6 the energy
//   registers E, W, V, U, X, Y, O, 7 the meter clock; as dtFloat or dtDouble. The information item
//   "psc" has one character per meter: '+' read, 'T' read with its clock more than 30 minutes
//   off, '-' failed, '?' not read yet.
// Parameters: ADDR0, ADDR1 ... (none: one meter at 0), PASS0, PASS1 ... (59274: the meter's
//   five-character password), PERIOD (10: minutes for one round), RETRY (4), SPEED (2400: 300 ..
//   9600), SYNTIME (0); and the line keys of every serial instrument.
//
// A request is "#", the meter's address (at least three digits), its
// password, a command letter, data and the two upper-case hexadecimal digits
// of the 8-bit sum of all characters before them, ended by CR; the answer is
// "~", the address, the command letter, data and the same sum. A broadcast
// starts with "@" in place of "#" and the address, and gets no answer.
//
// One meter is read per poll, in the order of ADDR0, ADDR1 ...: once its
// identifier, type and tariff flags, then the wanted energy registers and
// always the clock. With SYNTIME, once the host clock has been set from the
// upstream server, a meter's clock more than 30 minutes off makes the next
// poll set the clocks of all meters by broadcast. The poll period is 20 s
// until every meter was read once, then PERIOD minutes divided by the number
// of meters.
//
// Each meter is an archive source "PSCH_" + identifier with a day and a
// month archive of the registers E, W, V, U (kWh). The answers name neither
// register nor month: an answer with more bytes right behind it is not
// taken, and a record read while the line showed a late answer is read
// again.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/device/tc_error.h"
#include "core/support/number_helpers.h"
#include "core/support/time_helpers.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr size_t kValueCount = 8;
constexpr size_t kClockValue = 7;
// The password of a meter without PASS<n>.
constexpr const char* kDefaultPassword = "59274";
constexpr size_t kPasswordLen = 5;
// The command letters of the registers, by value index.
constexpr const char* kRegisters = "EWVUXYO";
// The data letters of the month archive of registers E, W, V, U.
constexpr const char* kMonthLetters = "BFLP";
// Archive record field of register E; W, V and U follow.
constexpr int32_t fFirst = 57;
// The wait before an answer is read.
constexpr int32_t kAnswerWait = 100;
constexpr int64_t kDriftMinutes = 30;
// Reads of an archive record at most, while late answers come meanwhile.
constexpr int32_t kRecordReads = 3;

// ADDR0 .. ADDR31, the low 16 bits of each; a 0 is the last meter.
const TMeterListRule kMeterList = [] {
  TMeterListRule r;
  r.MaxMeters = 32;
  r.Mask = 0xFFFF;
  r.FoundText = "found configuration for %d PSC device[s]";
  return r;
}();

struct TPSCMeter : TMeterState {
  std::string Uid;       // at most 12 characters
  std::string Password;  // five characters
  std::string TypeCode;  // at most 2 characters
  std::string TypeName;
  bool OneTariff = false;
  bool Penalty = false;
  bool NeedIdentify = true;
  std::array<TMeterValue, kValueCount> Values{};
  bool ClockDrift = false;
  uint8_t Format = 0;
};

struct TPSCType {
  const char* Codes;
  const char* Name;
  uint8_t Format;
};

const TPSCType kTypes[] = {
    {"H2 H6 H7 H8 H9 G4 G6", "СЭБ-2А.07.xxx", 0},
    {"Q7 Q9", "СЭБ-2А.07.xxx.1", 0},
    {"P6", "СЭБ-2А.08.211", 0},
    {"J6 K7 K9", "ПСЧ-3ТА.07.32x", 0},
    {"K6", "ПСЧ-3ТА.07.12x", 0},
    {"L6 L7 L9", "ПСЧ-3ТА.07.xxx", 0},
    {"N6", "ПСЧ-3ТА.07.x12", 0},
    {"O6", "ПСЧ-3ТА.07.x12.1", 1},
    {"M6 M7 M9", "ПСЧ-3ТА.07.xxx.1", 1},
    {"S6 S7 S9", "ПСЧ-3ТА.07.xxx.2", 2},
    {"B4", "ПСЧ-3ТА.04.xxx", 0},
};

// The type name and value format of a type code.
void FindType(TPSCMeter& M) {
  for (const TPSCType& t : kTypes) {
    const std::string codes = t.Codes;
    for (size_t at = 0; at + 2 <= codes.size(); at += 3) {
      if (M.TypeCode.size() == 2 && codes.compare(at, 2, M.TypeCode) == 0) {
        M.TypeName = Win1251(t.Name);
        M.Format = t.Format;
        return;
      }
    }
  }
  M.TypeName = Win1251("ПСЧ-xxx.xx.xxx");
  M.Format = 0;
}

std::string Checksum(const std::string& S) {
  return IntToHex(
      static_cast<int32_t>(Sum8(reinterpret_cast<const uint8_t*>(S.data()), static_cast<uint16_t>(S.size()))), 2);
}

class TPSCDevice : public TMeterListDevice<TNYLDevice, TPSCMeter> {
 public:
  TPSCDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
  }

  // The whole answers of meter Unit that Bytes hold from their start: each
  // "~", the meter's address, a command letter, data and a sum that
  // checks, ended by CR.
  static size_t WholeAnswers(uint32_t Unit, const uint8_t* Bytes, size_t Len) {
    const std::string head = StrFmt("~%.3u", Unit);
    const char* const text = reinterpret_cast<const char*>(Bytes);
    size_t whole = 0;
    for (size_t at = 0; at < Len;) {
      const char* const cr = std::find(text + at, text + Len, '\r');
      const std::string line(text + at, cr);
      if (cr == text + Len || line.size() < 7 || line.compare(0, head.size(), head) != 0 ||
          line.substr(line.size() - 2) != Checksum(line.substr(0, line.size() - 2)))
        break;
      ++whole;
      at += line.size() + 1;
    }
    return whole;
  }

  void ReadParameters() override;

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override;
  bool GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) override;
  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override;

 private:
  TMeterOutcome PollMeter(TPSCMeter& M) override;
  char MeterMark(const TPSCMeter& M) const override {
    return M.State == stOk && M.ClockDrift ? 'T' : TMeterListDevice::MeterMark(M);
  }

  // One request with its repeats; the answer data (empty for a broadcast).
  std::string Request(const TPSCMeter& M, char Cmd, const std::string& Data, bool Broadcast = false);
  std::string Attempt(const TPSCMeter& M, const std::string& Line, size_t PasswordAt, char Cmd, bool Broadcast);
  // A register answer as a number by the meter's value format; none when it
  // is no number.
  std::optional<double> DecodeValue(const TPSCMeter& M, const std::string& Text);
  // A clock answer as a time; 0 when it is no time.
  TDateTime DecodeClock(const std::string& Text);
  // The register of value index K asked now.
  std::optional<double> ReadRegister(const TPSCMeter& M, size_t K) {
    return DecodeValue(M, Request(M, kRegisters[K], ""));
  }

  void Identify(TPSCMeter& M);
  void SyncClock();

  int32_t RetryCount = 4;
  bool SynTime = false;
  bool SyncPending = false;
  size_t SyncMeter = 0;
};

void TPSCDevice::ReadParameters() {
  TNYLDevice::ReadParameters();
  GetParamPeriod(CyclePeriod, 10.0);
  GetParamBounded("RETRY", RetryCount, 4, kMaxRetries);
  DeviceLog("count of retry requests: " + IntToStr(RetryCount));
  GetParamBool("SYNTIME", SynTime, false);
  // The meters run at 300 to 9600 baud.
  SpeedCode =
      SpeedFromParam(*this, 2400, {300, 600, 1200, 2400, 4800, 9600}, 2400, "ERROR: Not supported transfer rate").Code;
  ModeFailText = "can't set NYLD mode";
  InformName = "psc";

  std::vector<std::string> passwords;
  SetMeters(ReadMeterList(*this, kMeterList, [&](size_t N, uint32_t) {
    std::string password = kDefaultPassword;
    if (N != kDefaultMeter) {
      GetParamStr("PASS" + std::to_string(N), password, kDefaultPassword);
      password = password.substr(0, kPasswordLen);
      password.insert(0, kPasswordLen - password.size(), '0');
    }
    passwords.push_back(password);
  }));
  for (size_t i = 0; i < Meters.size(); ++i) {
    Meters[i].Password = passwords[i];
    Meters[i].Values[kClockValue].Wanted = true;
  }
  CreateReaders(static_cast<int32_t>(Meters.size()));
}

TMeterOutcome TPSCDevice::PollMeter(TPSCMeter& M) {
  try {
    if (M.NeedIdentify) Identify(M);
    if (SyncPending) {
      SyncClock();
      SyncPending = false;
    }
    for (size_t k = 0; k < kClockValue; ++k) {
      TMeterValue& v = M.Values[k];
      if (!v.Wanted) continue;
      const std::optional<double> value = ReadRegister(M, k);
      if (value) v.Value = *value;
      v.State = value ? vsValid : vsInvalid;
    }
    TMeterValue& clock = M.Values[kClockValue];
    M.DeviceTime = DecodeClock(Request(M, 'D', ""));
    clock.Value = M.DeviceTime;
    if (M.DeviceTime == 0.0) {
      clock.State = vsInvalid;
    } else {
      clock.State = vsValid;
      M.ClockDrift = WholeMinutesApart(M.DeviceTime, Now()) > kDriftMinutes;
      if (M.ClockDrift) SyncMeter = CurrentIndex();
      SyncPending = SyncPending || ClockNeedsSetting(SynTime, *this, M.DeviceTime, kDriftMinutes);
    }
    DebugAddr(M.Address, "data read successfully, IntDateTime=" + DateTimeText(M.DeviceTime));
    return TMeterOutcome::Read;
  } catch (const EADRTCError& e) {
    DebugAddr(e.Addr, "trys is completed, can't read data:" + e.GetText());
    return e.Code == ETCError::PathFailed ? TMeterOutcome::LineFailed : TMeterOutcome::AnswerFailed;
  }
}

void TPSCDevice::Identify(TPSCMeter& M) {
  M.Uid = Request(M, 'S', "").substr(0, 12);
  M.TypeCode = Request(M, 'R', "").substr(0, 2);
  FindType(M);
  M.Penalty = Request(M, '_', "S").rfind('O', 0) == 0;
  M.OneTariff = Request(M, '<', "S").rfind('O', 0) == 0;
  auto flag = [](bool On) { return On ? "enable" : "disable"; };
  DebugAddr(M.Address, "detected: type:='" + M.TypeName + "' uid='" + M.Uid + "' version='" + M.TypeCode +
                           "' only_one_tarif=" + flag(M.OneTariff) + " penal_tarif=" + flag(M.Penalty));
  M.NeedIdentify = false;
}

std::optional<double> TPSCDevice::DecodeValue(const TPSCMeter& M, const std::string& Text) {
  try {
    if (Text.size() < 8) throw Exception("bad length energy string:" + Text);
    switch (M.Format) {
      case 1: return StrToFloat(Text) * 0.1;
      case 2: return StrToFloat(Text) * 0.01;
      default: {
        double value = StrToFloat(Text.substr(0, 8));
        if (Text.size() > 8) {
          if (Text[8] < '0' || Text[8] > '9') throw Exception("bad exponent of energy string:" + Text);
          value *= Power10(Text[8] - '0');
        }
        return value;
      }
    }
  } catch (const std::exception& e) {
    DebugLog(e.what());
    return std::nullopt;
  }
}

TDateTime TPSCDevice::DecodeClock(const std::string& Text) {
  try {
    if (Text.size() != 13) throw Exception("bad length date/time string:" + Text);
    auto two = [&Text](size_t At) {
      const std::string digits = Text.substr(At, 2);
      if (!std::all_of(digits.begin(), digits.end(), [](char C) { return C >= '0' && C <= '9'; }))
        throw Exception("bad date/time string:" + Text);
      return (digits[0] - '0') * 10 + (digits[1] - '0');
    };
    return EncodeDate(2000 + two(11), two(9), two(7)) + EncodeTime(two(1), two(3), two(5), 0);
  } catch (const std::exception& e) {
    DebugLog(e.what());
    return 0.0;
  }
}

void TPSCDevice::SyncClock() {
  try {
    const TPSCMeter& m = Meters[SyncMeter];
    const TDateParts t = DecodeDateTime(Now());
    const unsigned year = t.Year >= 2000 ? t.Year - 2000u : t.Year - 1900u;
    Request(m, 'D', StrFmt("%u%.2u%.2u%.2u", t.DayOfWeek - 1u, unsigned{t.Day}, unsigned{t.Month}, year), true);
    Request(m, 'C', StrFmt("%.2u%.2u%.2u", unsigned{t.Hour}, unsigned{t.Min}, unsigned{t.Sec}), true);
    DebugLog("synchronization of time is executed");
  } catch (const std::exception& e) {
    DebugLog(std::string("synchronization of time:") + e.what());
  }
}

std::string TPSCDevice::Request(const TPSCMeter& M, char Cmd, const std::string& Data, bool Broadcast) {
  std::string line = Broadcast ? std::string("@") : StrFmt("#%.3u", unsigned{M.Address});
  const size_t passwordAt = line.size();
  line += M.Password + Cmd + Data;
  line += Checksum(line) + '\r';
  // The answers name the meter (checked): another meter's late answer is
  // refused by that.
  SetAnswerUnit(Broadcast ? 0 : M.Address);
  return Repeat(M.Address, AttemptsOf(RetryCount), [&] { return Attempt(M, line, passwordAt, Cmd, Broadcast); });
}

std::string TPSCDevice::Attempt(const TPSCMeter& M, const std::string& Line, size_t PasswordAt, char Cmd,
                                bool Broadcast) {
  const int32_t addr = M.Address;
  if (!Purge()) throw EADRTCError("can't reset input buffer", ETCError::PathFailed, addr);
  // The password never shows in the dumps of the line.
  HideInNextSend(static_cast<uint16_t>(PasswordAt), static_cast<uint16_t>(kPasswordLen));
  if (!SendString(Line)) throw EADRTCError("can't send request", ETCError::PathFailed, addr);
  if (Broadcast) {
    SleepMs(kAnswerWait);
    return "";
  }
  // The answer line is read once its first byte is in (at most kAnswerWait).
  WaitForAnswer(static_cast<uint32_t>(kAnswerWait), SpeedCode, 0, 1);
  std::string s;
  if (!ReceiveLine(s)) throw EADRTCError("device not answer", ETCError::AnswerFailed, addr);
  // A second line right behind it: this one may answer an earlier request.
  if (MoreAfterAnswer()) throw EADRTCError("more bytes after the answer", ETCError::AnswerFailed, addr);
  if (s.size() < 7) throw EADRTCError("incomplete answer", ETCError::AnswerFailed, addr);
  if (s[0] != '~') throw EADRTCError("bad marker:" + s.substr(0, 1), ETCError::AnswerFailed, addr);
  if (s.substr(1, 3) != StrFmt("%.3u", unsigned{M.Address}))
    throw EADRTCError("answer from unknown device:" + s.substr(1, 3), ETCError::AnswerFailed, addr);
  if (s[4] != Cmd) throw EADRTCError("answer by the unknown command:" + s.substr(4, 1), ETCError::AnswerFailed, addr);
  if (s.substr(s.size() - 2) != Checksum(s.substr(0, s.size() - 2)))
    throw EADRTCError("incorrect check sum", ETCError::AnswerFailed, addr);
  return s.substr(5, s.size() - 7);
}

// ---- Archives ----

TArchiveIdentity TPSCDevice::GetArchiveIdentity(int32_t Index) {
  const TPSCMeter* m = MeterOfSource(Index);
  if (m == nullptr) {
    return {};
  }
  TArchiveIdentity Id;
  Id.DevID = "PSCH_" + m->Uid;
  Id.TypeSet = 1u << atDay | 1u << atMonth;
  Id.DevClassID = 2;
  Id.TypeName = m->TypeName;
  Id.SerNum = m->Uid;
  Id.Version = m->TypeCode;
  Id.HDevNumber = Index + 1;
  Id.Attrs.Add(atagDeviceAddress, IntToStr(m->Address));
  return Id;
}

bool TPSCDevice::GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) {
  const TPSCMeter* m = MeterOfSource(Index);
  if (m == nullptr) return false;
  Start = FirstRecordDayOrMonth(m->DeviceTime, Type, 10);
  return true;
}

bool TPSCDevice::GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) {
  TPSCMeter* m = MeterOfSource(Index);
  if (m == nullptr) return false;
  return GuardArchiveRead([&] {
    if (Type == atMonth) {
      DebugAddr(m->Address, "reading month archive for " + DateTimeText(Time));
      uint16_t y, month, d;
      DecodeDate(Time, y, month, d);
      const std::string mm = StrFmt("%.2u", month % 12u + 1);
      // The answers name neither register nor month: a record read while a
      // late answer came or may come is read again.
      return ReadRecordWhole(
          *this, Rec,
          [&] {
            Rec.Clear();
            for (size_t k = 0; k < 4; ++k) {
              // a value that is no number is left out
              if (const auto v = DecodeValue(*m, Request(*m, '[', kMonthLetters[k] + mm)))
                Rec.Add(MakeArcFieldDouble(fFirst + static_cast<int32_t>(k), *v / 1000));
            }
            return true;
          },
          kRecordReads);
    }
    if (Type == atDay) {
      DebugAddr(m->Address, "reading day archive for " + DateTimeText(Time));
      if (!IsYesterday(Time, m->DeviceTime)) {
        DebugAddr(m->Address, "archive data not found");
        return true;
      }
      return ReadRecordWhole(
          *this, Rec,
          [&] {
            Rec.Clear();
            // A wanted register was read by the poll; another is asked now.
            for (size_t k = 0; k < 4; ++k) {
              const TMeterValue& v = m->Values[k];
              const std::optional<double> value = !v.Wanted            ? ReadRegister(*m, k)
                                                  : v.State == vsValid ? std::optional(v.Value)
                                                                       : std::nullopt;
              if (value) Rec.Add(MakeArcFieldDouble(fFirst + static_cast<int32_t>(k), *value / 1000));
            }
            return true;
          },
          kRecordReads);
    }
    return true;
  });
}

}  // namespace

extern const TDriverDescriptor PSCDriver = {"PSC", "TPSCDevice", "PSC", 20, CreateDevice<TPSCDevice>};
