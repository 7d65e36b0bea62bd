// MERC — Mercury 230 electricity meters: up to 48 meters of the family, three-phase or
// single-phase, on one serial line.
// Line: serial 8N1 at SPEED, behind a converter unit on the bus ([HUX]) or the device's own
//   converter ([DIRECT], PORT); first period 20 s.
// Channels: low byte the meter's index in the ADDR list, high byte the value: 0-2 phase voltages
//   (V), 3-5 phase currents (A), 6-9 active, 10-13 reactive, 14-17 apparent power, each sum and
//   phases 1-3 (W, var, VA), 18-20 the angles (degrees), 21-24 power factors (sum, phases), 25 the
//   frequency (Hz), 26-45 energy register m of tariff t (0 total, 1-4) at 26 + 4t + m, 46 the
//   meter clock, 47 the serial number; as dtFloat or dtDouble. The information item "mrc" has one
//   character per meter: '+' read, '-' failed, 'P' the meter refused the password, '?' not read
//   yet.
// Parameters: ADDR0, ADDR1 ... (none: one meter at 0), PASS0, PASS1 ... (B7E2D94A0C61: the meter's
//   password, 12 hexadecimal digits), PERIOD (10: minutes for one round), RETRY (4), SPEED (9600:
//   300, 600, 1200, 2400, 4800 or 9600); and the line keys of every serial instrument.
//
// The meters speak a binary request/answer protocol: the meter's network
// address, a command, its data and a CRC-16 (Modbus polynomial, low byte
// first); the answer carries the address, the answer data and the CRC, or,
// for a status or a refusal, the address and one status byte.
//
// One meter is read per poll, in the order of ADDR0, ADDR1 ...: a check, the
// data channel opened with the meter's password, once the identity (serial
// number, ratios, version, variant and tariffs), then the wanted values and
// the clock. The poll period is 20 s until every meter was read once, then
// PERIOD minutes divided by the number of meters.
//
// Each meter is an archive source "MRC3_" + serial number with a day archive
// and, on meters with a clock, a month archive of energy.
//
// The answers name no more than the meter (checked): one with more bytes
// right behind it is not taken, and a request goes out only once no answer
// of the meter given up may still come late but one of that same request
// (ReadMeterAnswer), so that the answer it takes is its own; an archive
// record is read again when a late answer nothing explains showed meanwhile
// (ReadSureWhole), and a value whose answer such a late answer put in doubt
// (shown by the purge before the send after the next) keeps what it had. The status of the check is not
// looked at; that of the open request is: a meter that refuses the password
// answers it with a status other than 0, and the poll ends there ('P'). That
// status is taken only as the open request's own answer: an earlier answer
// of the meter come late (the check's status has the same four bytes) may
// stand before it, so bytes that follow it within the refusal guard put it
// in doubt and the open request is asked again.
#include <algorithm>
#include <array>
#include <exception>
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
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr int32_t kValueCount = 48;
// The password of a meter without PASS<n>.
constexpr const char* kDefaultPassword = "B7E2D94A0C61";

// Value indexes.
constexpr int kVoltage = 0, kCurrent = 3, kActive = 6, kReactive = 10, kApparent = 14, kAngle = 18, kPowerFactor = 21,
              kFrequency = 25, kEnergy = 26, kClock = 46, kSerial = 47;

// Commands and parameters of the protocol.
constexpr uint8_t cmdCheck = 0x00, cmdOpen = 0x01, cmdClock = 0x04, cmdEnergy = 0x05, cmdParam = 0x08;
constexpr uint8_t parSerial = 0x00, parRatios = 0x02, parVersion = 0x03, parAux = 0x11, parVariant = 0x12,
                  parTariffs = 0x17;
// Energy arrays: from reset, per month, the two day arrays.
constexpr uint8_t arTotal = 0, arMonth = 3, arDay4 = 4, arDay5 = 5;

// Archive record fields.
constexpr int32_t fDayActive = 56, fDayReactive = 61, fActive = 66, fReactive = 71;

// The first wait for an answer.
constexpr uint32_t kAnswerWait = 100;
// A status that refuses a request is looked behind for as many of the first
// wait, or of what the answer took when longer, as a late answer of a
// request given up is looked for, at most the longest the line settles.
constexpr uint32_t kRefusalWaits = TAnswerLedger::LateWaits, kRefusalGuardMaxMs = 3000;

// The meter list: ADDR<n>, at most 48 meters; an address above 240 keeps
// its last two digits; an address 0 is a meter and ends the list.
const TMeterListRule kRule = [] {
  TMeterListRule r;
  r.MaxMeters = 48;
  r.Address = [](uint32_t Value, size_t) { return Value > 240 ? Value % 100 : Value; };
  r.FoundText = "found configuration for %d Mercury device[s]";
  return r;
}();

struct TMRCMeter : TMeterState {
  std::string Serial;  // at most 12 characters
  std::array<uint8_t, 6> Password{};
  std::string Version;  // at most 11 characters
  std::array<uint8_t, 6> Variant{};
  uint8_t PhaseCount = 3;
  uint8_t TariffCount = 4;
  bool HasClock = false;
  uint16_t Ku = 0, Ki = 0;
  bool PasswordFault = false;
  bool NeedIdentify = true;
  std::array<TMeterValue, kValueCount> Values{};
  bool LongVariant = false;
};

// One energy register: bytes 1 0 3 2 of significance, byte 1 the highest;
// false when all four are FFh (the meter does not keep it).
bool EnergyRegister(const uint8_t* P, uint32_t& Value) {
  if (P[0] == 0xFF && P[1] == 0xFF && P[2] == 0xFF && P[3] == 0xFF) return false;
  Value =
      static_cast<uint32_t>(P[1]) << 24 | static_cast<uint32_t>(P[0]) << 16 | static_cast<uint32_t>(P[3]) << 8 | P[2];
  return true;
}

std::string StatusText(uint8_t Code) {
  switch (Code) {
    case 0: return "no error";
    case 1: return "illegal command or parameter";
    case 2: return "internal error";
    case 3: return "access denied";
    case 4: return "denied of time correction";
    case 5: return "connection is closed";
    default: return IntToStr(Code);
  }
}

// Twelve hexadecimal digits (either case), two per byte in the order sent.
bool ParsePassword(const std::string& Text, std::array<uint8_t, 6>& P) {
  if (Text.size() != 12) return false;
  auto digit = [](char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < 6; ++i) {
    const int hi = digit(Text[2 * i]), lo = digit(Text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    P[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The model name the variant bytes 1 to 3 give.
std::string TypeName(const std::array<uint8_t, 6>& V) {
  const uint8_t b1 = V[1], b2 = V[2], b3 = V[3];
  if (b1 & 0x10) return Win1251("Меркурий 200");
  std::string s = Win1251("Меркурий 230A");
  if (!(b2 & 0x10)) s += "R";
  if (b2 & 0x40) s += "T";
  if (!(b1 & 0x80)) s += "2";
  s += "-0" + IntToStr((b2 & 0x0F) - 1);
  if (b1 & 0x20) s += "F";
  const uint8_t kind = (b3 >> 2) & 3;
  if (kind == 0) s += "C";
  if (kind == 1) s += "R";
  if (b3 & 0x10) s += "I";
  if (b3 & 0x40) s += "L";
  if (b3 & 0x20) s += "G";
  if (b3 & 0x02) s += "D";
  if (b3 & 0x01) s += "N";
  return s;
}

class TMRCDevice : public TMeterListDevice<TNYLDevice, TMRCMeter> {
 public:
  TMRCDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TMeterListDevice(APort, Address, AID) {
    SetAnswerCounter(WholeAnswers);
  }

  void ReadParameters() override;

  // The whole answers of meter Unit that Bytes hold from their start: each
  // the meter's address, its data and a CRC that checks (the shortest that
  // does: a status answer is four bytes), at most as long as the longest
  // answer (16 bytes of energies).
  static size_t WholeAnswers(uint32_t Unit, const uint8_t* Bytes, size_t Len) {
    if (Unit > 0xFF) return 0;
    const auto address = static_cast<uint8_t>(Unit);
    return CRC16Frames(Bytes, Len, &address, 1, 4, 3 + 16);
  }

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override;
  bool GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) override;
  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override;

 protected:
  TMeterOutcome PollMeter(TMRCMeter& M) override;
  // A meter that refused the password in its last poll shows 'P'.
  char MeterMark(const TMRCMeter& M) const override {
    return M.State == stFailure && M.PasswordFault ? 'P' : TMeterListDevice::MeterMark(M);
  }

 private:
  // One request with its repeats, read sure on its own (the answers name
  // the meter only): it goes out once no other request's answer of the
  // meter is in doubt (ReadMeterAnswer), so that what it takes is its own
  // answer, or the late answer of its own earlier asking. Answer (AnsLen
  // bytes, may be nullptr) receives the answer data (the status byte of a
  // request answered with one, AnsLen 1). Secret hides the request's data
  // in the log; Refusable: a status other than 0 refuses the request, and
  // is taken only when nothing follows it (RefusalInDoubt).
  void Request(uint8_t Addr, uint8_t Cmd, std::initializer_list<uint8_t> Data, uint8_t AnsLen,
               uint8_t* Answer = nullptr, bool Secret = false, bool Refusable = false);
  void Attempt(uint8_t Addr, const std::vector<uint8_t>& Frame, uint8_t AnsLen, uint8_t* Answer, bool Secret,
               bool Refusable);
  // A status answer that refuses its request, come TookMs after the send:
  // true when bytes follow it within the refusal guard (this request's own
  // answer behind an earlier one come late, or a late one behind it), so
  // that it may not be this request's answer.
  bool RefusalInDoubt(uint8_t Addr, uint32_t TookMs);
  // Opens the meter's data channel; raises when it stays closed, Refused
  // (when given) set when the meter refused the password (a status other
  // than 0).
  void Open(const TMRCMeter& M, bool* Refused = nullptr);

  void Identify(TMRCMeter& M);
  void ReadValues(TMRCMeter& M);
  void ReadEnergies(TMRCMeter& M);
  void ReadClock(TMRCMeter& M);
  // An auxiliary value; Masked drops the direction flags.
  double ReadAux(const TMRCMeter& M, uint8_t Selector, bool Masked);
  // Reads the auxiliary value into value Index when it is wanted.
  void ReadAuxValue(TMRCMeter& M, int Index, uint8_t Selector, bool Masked, double Divisor, double Limit = -1.0);
  // The 16 bytes of an energy array of one tariff.
  std::array<uint8_t, 16> ReadEnergy(const TMRCMeter& M, uint8_t Array, uint8_t Month, uint8_t Tariff);
  // The fields of the record of Type at Time into Rec (emptied first); true.
  bool ReadRecord(const TMRCMeter& M, int32_t Type, TDateTime Time, TARCRecord& Rec);

  // One read of a meter's values: the count of late answers nothing
  // explains at each send (after its purge), the send whose answer each
  // request took, and the request (its place in Taken) each value was taken
  // from (-1: not read).
  struct TReadMarks {
    std::vector<uint32_t> Sends;
    std::vector<size_t> Taken;
    std::array<int, kValueCount> From = [] {
      std::array<int, kValueCount> a{};
      a.fill(-1);
      return a;
    }();
  };
  // The value Index was taken from the answer of the request last asked.
  void Mark(int Index) {
    if (FMarks && !FMarks->Taken.empty())
      FMarks->From[static_cast<size_t>(Index)] = static_cast<int>(FMarks->Taken.size()) - 1;
  }
  // An answer taken is in doubt when a late answer nothing explains showed
  // from its send until the purge before the send after the next (the right
  // answer behind a copy of an earlier one comes late, and the next request
  // is given up in front of it: the settle before its repeat drops it), or
  // until the end of the read: the values of Read taken from it keep what M
  // had.
  void KeepInDoubt(const TMRCMeter& M, TMRCMeter& Read, const TReadMarks& Marks);

  // Marks of the read under way (nullptr: none).
  TReadMarks* FMarks = nullptr;
  int32_t RetryCount = 4;
};

void TMRCDevice::KeepInDoubt(const TMRCMeter& M, TMRCMeter& Read, const TReadMarks& Marks) {
  const uint32_t end = LateAnswersUnexplained();
  const size_t sends = Marks.Sends.size();
  auto inDoubt = [&](size_t K) {
    const size_t sent = Marks.Taken[K];
    return (sent + 2 < sends ? Marks.Sends[sent + 2] : end) != Marks.Sends[sent];
  };
  int kept = 0;
  for (size_t i = 0; i < kValueCount; ++i) {
    const int from = Marks.From[i];
    if (from < 0 || !inDoubt(static_cast<size_t>(from))) continue;
    Read.Values[i] = M.Values[i];
    if (i == kClock) Read.DeviceTime = M.DeviceTime;
    ++kept;
  }
  if (kept > 0)
    DebugAddr(M.Address, StrFmt("a late answer nothing explains showed, %d value[s] keep what they had", kept));
}

void TMRCDevice::ReadParameters() {
  TNYLDevice::ReadParameters();
  GetParamPeriod(CyclePeriod, 10.0);
  GetParamBounded("RETRY", RetryCount, 4, kMaxRetries);
  DeviceLog("Count of retry requests: " + IntToStr(RetryCount));
  // The meters run at 300 to 9600 baud.
  SpeedCode =
      SpeedFromParam(*this, 9600, {300, 600, 1200, 2400, 4800, 9600}, 9600, "ERROR: Not supported transfer rate").Code;
  InformName = "mrc";

  // The password of meter n (PASS<n>); a bad one is named without its digits.
  std::vector<std::array<uint8_t, 6>> passwords;
  auto password = [&](size_t N, uint32_t Address) {
    std::string text = kDefaultPassword;
    bool readable = true;
    try {
      GetParamStr("PASS" + std::to_string(N == kDefaultMeter ? 0 : N), text, kDefaultPassword);
    } catch (const std::exception&) {
      readable = false;
    }
    std::array<uint8_t, 6> p{};
    if (!readable || !ParsePassword(text, p)) {
      DeviceLog(StrFmt("adr=%u ", Address) + "bad value of password:" +
                (readable ? std::string(text.size(), '*') : std::string("?")) + ", use default value");
      ParsePassword(kDefaultPassword, p);
    }
    passwords.push_back(p);
  };
  SetMeters(ReadMeterList(*this, kRule, password));
  for (size_t i = 0; i < Meters.size(); ++i) Meters[i].Password = passwords[i];
  CreateReaders(static_cast<int32_t>(Meters.size()));
}

TMeterOutcome TMRCDevice::PollMeter(TMRCMeter& M) {
  try {
    DebugAddr(M.Address, "connecting to mercury");
    // A refused password counts only for this poll.
    M.PasswordFault = false;
    Request(M.Address, cmdCheck, {}, 1);
    bool refused = false;
    try {
      Open(M, &refused);
    } catch (const EADRTCError& e) {
      M.PasswordFault = refused;
      DebugAddr(e.Addr, "can't open data channel, bad password ?");
      throw;
    }
    if (M.NeedIdentify) Identify(M);
    // Each answer is read sure on its own (Request); one taken while or
    // just before a late answer nothing explains showed may have been that
    // answer come again: its values keep what they had (KeepInDoubt).
    TMRCMeter read = M;
    TReadMarks marks;
    FMarks = &marks;
    try {
      ReadValues(read);
      ReadEnergies(read);
      ReadClock(read);
    } catch (...) {
      FMarks = nullptr;
      throw;
    }
    FMarks = nullptr;
    KeepInDoubt(M, read, marks);
    M = read;
    DebugAddr(M.Address, "data read successfully, IntDateTime=" + DateTimeText(M.DeviceTime));
    return TMeterOutcome::Read;
  } catch (const EADRTCError& e) {
    DebugAddr(e.Addr, "trys is completed, can't read data:" + e.GetText());
    return e.Code == ETCError::PathFailed ? TMeterOutcome::LineFailed : TMeterOutcome::AnswerFailed;
  }
}

void TMRCDevice::Open(const TMRCMeter& M, bool* Refused) {
  const auto& p = M.Password;
  uint8_t status = 0;
  Request(M.Address, cmdOpen, {0x01, p[0], p[1], p[2], p[3], p[4], p[5]}, 1, &status, true, true);
  // The meter refuses a wrong password with a status of its own: the channel
  // stays closed, and nothing more is asked on it.
  if (status != 0) {
    if (Refused) *Refused = true;
    throw EADRTCError("answer with error code:" + StatusText(status & 0x0F), ETCError::AnswerFailed, M.Address);
  }
}

void TMRCDevice::Identify(TMRCMeter& M) {
  uint8_t a[7];
  Request(M.Address, cmdParam, {parSerial}, 7, a);
  M.Serial = StrFmt("%.2d%.2d%.2d%.2d", a[0], a[1], a[2], a[3]).substr(0, 12);
  while (M.Serial.size() > 1 && M.Serial.front() == '0') M.Serial.erase(0, 1);
  M.Values[kSerial] = {((a[0] * 100.0 + a[1]) * 100.0 + a[2]) * 100.0 + a[3], M.Values[kSerial].Wanted, vsValid};

  Request(M.Address, cmdParam, {parRatios}, 4, a);
  TByteReader ratios(a, 4);
  M.Ku = ratios.U16BE();
  M.Ki = ratios.U16BE();

  Request(M.Address, cmdParam, {parVersion}, 3, a);
  M.Version = StrFmt("%d.%d.%d", a[0], a[1], a[2]).substr(0, 11);

  M.Variant.fill(0);
  try {
    Request(M.Address, cmdParam, {parVariant}, 6, M.Variant.data());
    M.LongVariant = true;
  } catch (const EADRTCError&) {
    M.Variant.fill(0);
    Request(M.Address, cmdParam, {parVariant}, 3, M.Variant.data());
    M.LongVariant = false;
  }
  M.PhaseCount = (M.Variant[1] & 0x10) ? 1 : 3;
  M.HasClock = (M.Variant[2] & 0x40) != 0;
  Request(M.Address, cmdParam, {parTariffs}, 2, a);
  M.TariffCount = (a[1] & 0x01) ? 1 : 4;

  DebugAddr(M.Address,
            "detected: type=\"" + TypeName(M.Variant) + "\"" +
                StrFmt(" serial=%s version=%s Ku=%d Ki=%d", M.Serial.c_str(), M.Version.c_str(), M.Ku, M.Ki));
  M.NeedIdentify = false;
}

double TMRCDevice::ReadAux(const TMRCMeter& M, uint8_t Selector, bool Masked) {
  uint8_t a[3];
  Request(M.Address, cmdParam, {parAux, Selector}, 3, a);
  const uint32_t b0 = Masked ? (a[0] & 0x3F) : a[0];
  return b0 * 65536.0 + a[2] * 256.0 + a[1];
}

void TMRCDevice::ReadAuxValue(TMRCMeter& M, int Index, uint8_t Selector, bool Masked, double Divisor, double Limit) {
  TMeterValue& v = M.Values[static_cast<size_t>(Index)];
  if (!v.Wanted) return;
  v.Value = ReadAux(M, Selector, Masked) / Divisor;
  v.State = Limit >= 0 && v.Value > Limit ? vsInvalid : vsValid;
  Mark(Index);
}

void TMRCDevice::ReadValues(TMRCMeter& M) {
  for (int k = 0; k < M.PhaseCount; ++k) ReadAuxValue(M, kVoltage + k, static_cast<uint8_t>(0x11 + k), false, 100);
  for (int k = 0; k < M.PhaseCount; ++k) ReadAuxValue(M, kCurrent + k, static_cast<uint8_t>(0x21 + k), false, 1000);
  for (int i = 0; i <= M.PhaseCount; ++i) {
    ReadAuxValue(M, kActive + i, static_cast<uint8_t>(0x00 + i), true, 100);
    ReadAuxValue(M, kReactive + i, static_cast<uint8_t>(0x04 + i), true, 100);
    ReadAuxValue(M, kApparent + i, static_cast<uint8_t>(0x08 + i), true, 100);
  }
  if (M.PhaseCount == 3) {
    for (int k = 0; k < 3; ++k) {
      TMeterValue& v = M.Values[static_cast<size_t>(kAngle + k)];
      if (!v.Wanted) continue;
      if (!M.LongVariant) {
        v.State = vsFailed;
        continue;
      }
      try {
        ReadAuxValue(M, kAngle + k, static_cast<uint8_t>(0x51 + k), true, 100, 360);
      } catch (const EADRTCError&) {
        v.State = vsFailed;
      }
    }
  }
  for (int i = 0; i <= M.PhaseCount; ++i)
    ReadAuxValue(M, kPowerFactor + i, static_cast<uint8_t>(0x30 + i), true, 1000, 1);
  ReadAuxValue(M, kFrequency, 0x40, true, 100);
}

std::array<uint8_t, 16> TMRCDevice::ReadEnergy(const TMRCMeter& M, uint8_t Array, uint8_t Month, uint8_t Tariff) {
  std::array<uint8_t, 16> a{};
  Request(M.Address, cmdEnergy, {static_cast<uint8_t>(Array << 4 | Month), Tariff}, 16, a.data());
  return a;
}

void TMRCDevice::ReadEnergies(TMRCMeter& M) {
  for (int t = 0; t <= M.TariffCount; ++t) {
    const auto first = M.Values.begin() + kEnergy + 4 * t;
    if (std::none_of(first, first + 4, [](const TMeterValue& V) { return V.Wanted; })) continue;
    const auto a = ReadEnergy(M, arTotal, 0, static_cast<uint8_t>(t));
    for (int m = 0; m < 4; ++m) {
      TMeterValue& v = first[m];
      uint32_t reg = 0;
      if (EnergyRegister(a.data() + 4 * m, reg)) {
        v.Value = reg;
        v.State = vsValid;
      } else {
        v.State = vsInvalid;
      }
      Mark(kEnergy + 4 * t + m);
    }
  }
}

void TMRCDevice::ReadClock(TMRCMeter& M) {
  if (!M.HasClock) {
    M.DeviceTime = Now();
    return;
  }
  uint8_t a[8];
  Request(M.Address, cmdClock, {0x00}, 8, a);
  TDateTime date = 0.0, time = 0.0;
  if (TryEncodeDate(2000 + BCDToByte(a[6]), BCDToByte(a[5]), BCDToByte(a[4]), date) &&
      TryEncodeTime(BCDToByte(a[2]), BCDToByte(a[1]), BCDToByte(a[0]), 0, time)) {
    M.DeviceTime = date + time;
  } else {
    DebugAddr(M.Address, "exception on convert datetime");
    M.DeviceTime = 0.0;
  }
  M.Values[kClock].Value = M.DeviceTime;
  M.Values[kClock].State = vsValid;
  Mark(kClock);
}

void TMRCDevice::Request(uint8_t Addr, uint8_t Cmd, std::initializer_list<uint8_t> Data, uint8_t AnsLen,
                         uint8_t* Answer, bool Secret, bool Refusable) {
  TByteWriter w;
  w.U8(Addr).U8(Cmd);
  for (uint8_t b : Data) w.U8(b);
  w.U16(CRC16(w.Data().data(), static_cast<int32_t>(w.Size()), 0xFFFF));
  std::vector<uint8_t> a(AnsLen);
  // The answers name the meter: a late answer of another meter is refused,
  // so only this meter's late answers put its answers in doubt. A meter
  // that does not answer is asked RETRY + 1 times.
  SetAnswerUnit(Addr);
  ReadMeterAnswer(
      *this, Addr,
      [&] {
        Repeat(Addr, AttemptsOf(RetryCount), [&] { Attempt(Addr, w.Data(), AnsLen, a.data(), Secret, Refusable); });
      },
      std::string(w.Data().begin(), w.Data().end()));
  if (FMarks && !FMarks->Sends.empty()) FMarks->Taken.push_back(FMarks->Sends.size() - 1);
  if (Answer) std::copy(a.begin(), a.end(), Answer);
}

void TMRCDevice::Attempt(uint8_t Addr, const std::vector<uint8_t>& Frame, uint8_t AnsLen, uint8_t* Answer, bool Secret,
                         bool Refusable) {
  if (!Purge()) throw EADRTCError("can't reset input buffer", ETCError::PathFailed, Addr);
  if (FMarks) FMarks->Sends.push_back(LateAnswersUnexplained());
  if (Secret) HideInNextSend(3, 6);
  if (!SENDBLOCK(Frame.data(), static_cast<uint16_t>(Frame.size())))
    throw EADRTCError("can't send request", ETCError::PathFailed, Addr);
  const int32_t whole = AnsLen + 3;
  // The answer is waited for as long as the request and a whole answer take
  // on the line, at least the first 100 ms.
  const uint64_t asked = MonoMs();
  const int32_t count = WaitForAnswer(kAnswerWait, SpeedCode, Frame.size(), static_cast<size_t>(whole));
  if (count < 0) throw EADRTCError("can't determinate count of received", ETCError::PathFailed, Addr);
  if (count <= 0) throw EADRTCError("mercury not answer", ETCError::AnswerFailed, Addr);
  if (count != 4 && count != whole)
    throw EADRTCError(StrFmt("strange size of answer:%d, wait:%d", count, whole), ETCError::AnswerFailed, Addr);
  std::vector<uint8_t> a(static_cast<size_t>(count));
  if (!RECIVEBLOCK(a.data(), static_cast<uint16_t>(count), 100))
    throw EADRTCError("can't read answer", ETCError::AnswerFailed, Addr);
  // The answers carry no more than the meter's address: one with more bytes
  // right behind it may answer an earlier request.
  if (MoreAfterAnswer()) throw EADRTCError("more bytes after the answer", ETCError::AnswerFailed, Addr);
  if (a[0] != Addr)
    throw EADRTCError("receive answer from other device, adr=" + IntToStr(a[0]), ETCError::AnswerFailed, Addr);
  if (CRC16(a.data(), count, 0xFFFF) != 0) throw EADRTCError("incorrect check sum", ETCError::AnswerFailed, Addr);
  if (count != whole)
    throw EADRTCError("answer with error code:" + StatusText(a[1] & 0x0F), ETCError::AnswerFailed, Addr);
  // A refusal ends what the meter is asked: it is taken only as this
  // request's own answer (an earlier answer of the meter come late has the
  // shape of a status answer too), and asked again when it may not be.
  if (Refusable && a[1] != 0 && RefusalInDoubt(Addr, static_cast<uint32_t>(MonoMs() - asked)))
    throw EADRTCError("more bytes after the answer", ETCError::AnswerFailed, Addr);
  std::copy_n(a.begin() + 1, AnsLen, Answer);
}

bool TMRCDevice::RefusalInDoubt(uint8_t Addr, uint32_t TookMs) {
  const uint64_t end = MonoMs() + std::min(kRefusalWaits * std::max(TookMs, kAnswerWait), kRefusalGuardMaxMs);
  for (;;) {
    int32_t count = 0;
    if (!WaitingData(count)) throw EADRTCError("can't determinate count of received", ETCError::PathFailed, Addr);
    if (count > 0) {
      // Counted as a late answer seen, and the line settles before the
      // request goes out again.
      MoreAfterAnswer();
      return true;
    }
    const uint64_t now = MonoMs();
    if (now >= end) return false;
    // A stop request leaves the refusal unsure.
    if (IsTerminated()) return true;
    WaitLine(static_cast<uint32_t>(std::min<uint64_t>(end - now, 100)));
  }
}

// ---- Archives ----

TArchiveIdentity TMRCDevice::GetArchiveIdentity(int32_t Index) {
  const TMRCMeter* m = MeterOfSource(Index);
  if (m == nullptr) {
    return {};
  }
  TArchiveIdentity Id;
  Id.DevID = "MRC3_" + m->Serial;
  Id.TypeSet = 1u << atDay;
  if (m->HasClock) Id.TypeSet |= 1u << atMonth;
  Id.DevClassID = 2;
  Id.TypeName = TypeName(m->Variant);
  Id.SerNum = m->Serial;
  Id.Version = m->Version;
  Id.HDevNumber = Index + 1;
  Id.Attrs.Add(atagDeviceAddress, IntToStr(m->Address));
  Id.Attrs.Add(16, IntToStr(m->Ku));
  Id.Attrs.Add(17, IntToStr(m->Ki));
  Id.Attrs.Add(11, "0");
  return Id;
}

bool TMRCDevice::GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) {
  const TMRCMeter* m = MeterOfSource(Index);
  if (m == nullptr) return false;
  Start = FirstRecordDayOrMonth(m->DeviceTime, Type, 10);
  return true;
}

bool TMRCDevice::GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) {
  TMRCMeter* m = MeterOfSource(Index);
  if (m == nullptr) return false;
  return GuardArchiveRead([&] {
    Open(*m);
    // The answers name no array, month or tariff: each is read sure on its
    // own (Request), and the record is read again when a late answer
    // nothing explains showed meanwhile (ReadSureWhole).
    return ReadSureWhole(*this, [&] { return ReadRecord(*m, Type, Time, Rec); });
  });
}

bool TMRCDevice::ReadRecord(const TMRCMeter& M, int32_t Type, TDateTime Time, TARCRecord& Rec) {
  Rec.Clear();
  // Adds the field Id with (A - B) / 1000 when both registers are kept.
  auto field = [&Rec](int32_t Id, const uint8_t* A, const uint8_t* B) {
    uint32_t a = 0, b = 0;
    if (EnergyRegister(A, a) && EnergyRegister(B, b)) Rec.Add(MakeArcFieldDouble(Id, (double(a) - double(b)) / 1000));
  };
  static const std::array<uint8_t, 4> kZero{};
  if (Type == atMonth) {
    DebugAddr(M.Address, "reading month archive for " + DateTimeText(Time));
    uint16_t y, month, d;
    DecodeDate(Time, y, month, d);
    for (int t = 0; t <= M.TariffCount; ++t) {
      const auto a = ReadEnergy(M, arMonth, static_cast<uint8_t>(month), static_cast<uint8_t>(t));
      field(fActive + t, a.data(), kZero.data());
      field(fReactive + t, a.data() + 8, kZero.data());
    }
  } else if (Type == atDay) {
    DebugAddr(M.Address, "reading day archive for " + DateTimeText(Time));
    if (!IsYesterday(Time, M.DeviceTime)) {
      DebugAddr(M.Address, "archive data not found");
      return true;
    }
    for (int t = 0; t <= M.TariffCount; ++t) {
      const auto a = ReadEnergy(M, arTotal, 0, static_cast<uint8_t>(t));
      std::array<uint8_t, 16> b{};
      if (M.HasClock) b = ReadEnergy(M, arDay4, 0, static_cast<uint8_t>(t));
      field(fDayActive + t, a.data(), b.data());
      field(fDayReactive + t, a.data() + 8, b.data() + 8);
    }
    if (M.HasClock) {
      for (int t = 0; t <= M.TariffCount; ++t) {
        const auto a = ReadEnergy(M, arDay5, 0, static_cast<uint8_t>(t));
        field(fActive + t, a.data(), kZero.data());
        field(fReactive + t, a.data() + 8, kZero.data());
      }
    }
  }
  return true;
}

}  // namespace

extern const TDriverDescriptor MERCDriver = {"MERC", "TMRCDevice", "MERC", 20, CreateDevice<TMRCDevice>};
