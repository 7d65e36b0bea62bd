// TS30 — TS30 heat computer: up to three pipes and six heat formulas, read over Modbus RTU.
// Line: serial 8N2 at SPEED, behind the converter unit on the bus ([HUX]) or on the device's own
//   line ([DIRECT], PORT); first period 1 s, 20 s after a failed poll.
// Channels: Addr 0 the computer's clock, 1 .. 29 the current values (Qm1-3, Qv1-3, t1-3, M1-3,
//   V1-3, Tnar and Tpr in hours, E1-3, E4-6, W1-3, W4-6); dtFloat or dtDouble.
// Parameters: ADDR (1: slave address), PERIOD (10: minutes after a good poll), RETRY (3: attempts
//   per request), SPEED (4800: 1200, 2400 or 4800 baud); and the keys of the Modbus base and the
//   archives.
//
// The first poll identifies the computer (function 11h) and reads its
// configuration: serial number, the formulas of the heat values W1 .. W6 and
// the system type they make, the kind of flow its archive keeps per pipe and
// the cold-water temperatures. Every poll reads the groups of current values
// the configured channels ask for, then the computer's clock. A computer
// whose version names model 3 also has the second group of energies, W4 ..
// W6 and the hour, day and month archives (one source, "TSR3_VD0_" and the
// serial number), read record by record with the computer's own function
// 41h.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/line/line_toolkit.h"
#include "framework/line/modbus_device.h"
#include "framework/line/modbus_rtu.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr uint16_t kValueCount = 30;
constexpr double kRetrySeconds = 20;
constexpr double kPerKiloJoule = 0.23884589662749595;  // 1 / 4.1868: GJ to Gcal
constexpr double kPerJoule = 0.00023884589662749594;   // 1 / 4186.8
constexpr uint8_t fnIdentify = 0x11;
constexpr size_t kMaxText = 64;
// The wait for the identification's answer, and for the rest of it.
constexpr uint32_t kIdentWaitMs = 200;

// The formula templates by formula kind 0 .. 5.
const char* const kTemplates[6] = {
    "0",
    "m[m1] * h[h1]",
    "m[m1] * h[h1] - m[m2] * h[h2]",
    "m[m1] * (h[h1] - h[h2])",
    "(m[m1] - m[m2]) * h[h1]",
    "(m[m1] - m[m2]) * (h[h1] - h[h2])",
};

// A system type: its names and the formulas W1 .. W3 must be, and the sums
// among W4 .. W6 it needs ("" ends them).
struct TSystemType {
  const char* CTYP;
  const char* SYST;
  const char* FORQ;
  const char* Formulas[6];
};

const TSystemType kSystemTypes[9] = {
    {"А0", "Аналог А-0", "W=m1*(h1-h2)", {"m1 * (h1 - h2)", "0", "0", "W1", "", ""}},
    {"А2", "Аналог А-2", "W=m1*(h1-h2)+m3*(h3-h0)", {"m1 * (h1 - h2)", "0", "m3 * (h3 - h0)", "W1", "W3", ""}},
    {"Б0", "Аналог Б-0", "W=m1*(h1-h0)-m2*(h2-h0)", {"m1 * (h1 - h0)", "m2 * (h2 - h0)", "0", "W1 - W2", "", ""}},
    {"Б1", "Аналог Б-1", "W=m1*(h1-h3)-m2*(h2-h3)", {"m1 * (h1 - h3)", "m2 * (h2 - h3)", "0", "W1 - W2", "", ""}},
    {"Б4", "Аналог Б-4", "W=m1*h1-m2*h2-m3*h0", {"m1 * h1 - m2 * h2", "m3 * h0", "0", "W1 - W2", "", ""}},
    {"В0", "Аналог В-0", "W=m1*(h1-h0)+m2*(h2-h0)", {"m1 * (h1 - h0)", "m2 * (h2 - h0)", "0", "W1 + W2", "", ""}},
    {"В1", "Аналог В-1", "", {"0", "0", "0", "", "", ""}},
    {"Б6",
     "Аналог Б-6",
     "W=m1*(h1-h0)-m2*(h2-h0)",
     {"m1 * (h1 - h0)", "m2 * (h2 - h0)", "m2 * (h1 - h2)", "W1 - W2", "W3", "W4 - W3"}},
    {"В5",
     "Аналог В-5",
     "W=m1*(h1-h0)-m2*(h2-h0)",
     {"m1 * (h1 - h0)", "m2 * (h2 - h0)", "m3 * (h3 - h0)", "W1 - W2", "", ""}},
};

// A group of current values read together: channel addresses First ..
// First + Count - 1. A group has 32-bit integers (Longs), floats (Floats)
// or both (an integer part and a fraction); the value is their sum times
// Multiplier over Divisor.
struct TValueGroup {
  uint16_t First, Count;
  const char* Longs;
  const char* Floats;
  double Multiplier, Divisor;
  bool Model3Only;
  const char* LongsFailure;
  const char* FloatsFailure;
};

const TValueGroup kGroups[] = {
    {1, 3, nullptr, "349171", 1, 1, false, nullptr, "can't read Qm1, Qm2, Qm3"},
    {4, 3, nullptr, "349177", 1, 1, false, nullptr, "can't read Qv1, Qv2, Qv3"},
    {7, 3, nullptr, "349223", 1, 1, false, nullptr, "can't read t1, t2, t3"},
    {10, 3, "332775", nullptr, 0.001, 1, false, "can't read M1, M2, M3", nullptr},
    {13, 3, "332781", nullptr, 0.001, 1, false, "can't read V1, V2, V3", nullptr},
    {16, 2, "332787", nullptr, 1, 3600, false, "can't read Tnar, Tpr", nullptr},
    {18, 3, nullptr, "349165", kPerKiloJoule, 1, false, nullptr, "can't read E1, E2, E3"},
    {21, 3, nullptr, "349229", kPerKiloJoule, 1, true, nullptr, "can't read E3, E4, E5"},
    {24, 3, "332769", "349213", kPerJoule, 1, false, "can't read integer part W1, W2, W3",
     "can't read float part W1, W2, W3"},
    {27, 3, "332831", "349235", kPerJoule, 1, true, "can't read integer part W4, W5, W6",
     "can't read float part W4, W5, W6"},
};

bool InRange(int32_t Value, int32_t Lo, int32_t Hi) { return Lo <= Value && Value <= Hi; }

// All occurrences of What in S replaced by With.
std::string ReplaceAll(std::string S, const std::string& What, const std::string& With) {
  for (size_t at = S.find(What); at != std::string::npos; at = S.find(What, at + With.size()))
    S.replace(at, What.size(), With);
  return S;
}

class TTS30Device : public TModBusDevice {
 public:
  TTS30Device(TZAMPort* APort, uint8_t Address, uint16_t AID) : TModBusDevice(APort, Address, AID) {}

  void PrepareChannel(uint8_t /*DType*/, uint16_t Addr) override {
    if (Addr < kValueCount) Values[Addr].Wanted = true;
  }

  void DoIO() override;

  // An address beyond its values is never ready; a channel of a type
  // without a value carries the device's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    return (GetDataSize(DType) == 0 || Addr < kValueCount) && TModBusDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override { return RealValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (Addr >= kValueCount || GetDataSize(DType) == 0) return;
    PutChannelValue(Buf, DType, Values[Addr].Value);
  }

  void ReadParameters() override {
    TModBusDevice::ReadParameters();
    GetParamPeriod(PeriodMinutes, 10);
    int32_t retry = 3;
    GetParamBounded("RETRY", retry, 3, kMaxRetries);
    SetRetryCount(retry);
    SpeedCode = SpeedFromParam(*this, 4800, {1200, 2400, 4800}, 4800, "ERROR: Not supported transfer rate", true).Code;
    uint8_t slave = 1;
    GetParamByte("ADDR", slave, 1);  // the slave address is the low byte
    SetSlaveAddress(slave);
    CreateReaders(1);
  }

  // ---- archives ----

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override;

  bool HasArchive(int32_t Index) override { return Index == 0 && State == stOk && IsModel3(); }

  TDateTime GetDeviceClock(int32_t /*Index*/) override { return DeviceTime; }

  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override;

 private:
  struct TValue {
    double Value = 0;
    bool Wanted = false;
  };

  bool IsModel3() const { return VersionText.size() == 11 && VersionText[7] == '3'; }

  // The exchange error of a failed register read: the answer failed unless
  // the request was never sent.
  [[noreturn]] void RaiseReadError(const std::string& Msg) const {
    throw ETCError(Msg, LastError == erNotSent ? ETCError::PathFailed : ETCError::AnswerFailed);
  }
  // Count registers from RegSpec as host words.
  std::vector<uint16_t> ReadWords(const char* RegSpec, uint16_t Count, const std::string& Failure);
  // Count 32-bit values from 2 x Count registers from RegSpec, the first
  // register of each the high word.
  std::vector<uint32_t> ReadLongs(const char* RegSpec, uint16_t Count, const std::string& Failure);
  std::vector<float> ReadFloats(const char* RegSpec, uint16_t Count, const std::string& Failure);

  void ReadIdentification();
  void ReadConfiguration();
  void ReadCurrentValues();
  static std::string BuildFormula(uint16_t Kind, uint16_t M1, uint16_t M2, uint16_t H1, uint16_t H2);
  static std::string BuildSumFormula(int32_t N, uint16_t A, uint16_t B);
  // The system type 1 .. 9 the formulas W1 .. W6 make (filling WIndex), -1
  // when none.
  int32_t FindSystemType(const std::array<std::string, 6>& W);
  void AddArchiveFields(const std::vector<uint8_t>& Frame, TDateTime Time, TARCRecord& Rec) const;

  bool ModeSet = false;
  bool Configured = false;
  uint8_t SpeedCode = 4;
  std::array<TValue, kValueCount> Values{};
  double PeriodMinutes = 10;
  std::string TypeText;
  std::string VersionText;
  uint32_t SerialNumber = 0;
  TDateTime DeviceTime = 0;
  std::array<bool, 3> ArchiveVolume{};
  std::array<uint8_t, 3> WIndex{};  // the slot (1 W4, 2 W5, 3 W6) of the type's sums, 0 none
  int32_t SystemType = 0;
  bool UsesColdWater = false;
  bool SummerEnabled = false;
  float ColdWaterWinter = 0;
  float ColdWaterSummer = 0;
  uint8_t SummerFromMonth = 0;
  uint8_t SummerToMonth = 0;
};

// ---- register reads ----

std::vector<uint16_t> TTS30Device::ReadWords(const char* RegSpec, uint16_t Count, const std::string& Failure) {
  std::vector<uint8_t> buf(2 * static_cast<size_t>(Count));
  if (!ReadRegisters(buf.data(), RegSpec, Count)) RaiseReadError(Failure);
  TByteReader r(buf.data(), buf.size());
  std::vector<uint16_t> words(Count);
  for (uint16_t& w : words) w = r.U16BE();
  return words;
}

std::vector<uint32_t> TTS30Device::ReadLongs(const char* RegSpec, uint16_t Count, const std::string& Failure) {
  std::vector<uint8_t> buf(4 * static_cast<size_t>(Count));
  if (!ReadRegisters(buf.data(), RegSpec, static_cast<uint16_t>(2 * Count))) RaiseReadError(Failure);
  TByteReader r(buf.data(), buf.size());
  std::vector<uint32_t> longs(Count);
  for (uint32_t& l : longs) l = r.U32BE();
  return longs;
}

std::vector<float> TTS30Device::ReadFloats(const char* RegSpec, uint16_t Count, const std::string& Failure) {
  std::vector<uint8_t> buf(4 * static_cast<size_t>(Count));
  if (!ReadRegisters(buf.data(), RegSpec, static_cast<uint16_t>(2 * Count))) RaiseReadError(Failure);
  TByteReader r(buf.data(), buf.size());
  std::vector<float> floats(Count);
  for (float& f : floats) f = r.F32BE();
  return floats;
}

// ---- identification and configuration ----

void TTS30Device::ReadIdentification() {
  // The answer is a plain RTU frame: address, function, byte count, the
  // text, CRC. Its address and function are not looked at, so a register
  // read's late answer would pass for it: it goes out only once no other
  // request's answer is in doubt. It is asked once, and a poll it fails
  // reads the configuration again from it: on a line whose answers were
  // seen to come later, it is waited for as late as they came
  // (AnswerWaitMs) rather than given up and asked again a poll later.
  const std::vector<uint8_t> request = RequestFrame(fnIdentify, nullptr, 0);
  if (!WaitForNoDoubt(*this, std::string(request.begin(), request.end())))
    throw ETCError("answers in doubt have not passed", ETCError::AnswerFailed);
  if (!SendRequest(fnIdentify, nullptr, 0)) throw ETCError("can't send request", ETCError::PathFailed);
  std::vector<uint8_t> frame;
  const TRTUAnswer got =
      ReadRTUAnswer(*this, frame, 3, AnswerWaitMs(kIdentWaitMs), [](const std::vector<uint8_t>& Head) {
        if (Head[2] > kMaxText) throw ETCError("size of answer too large", ETCError::AnswerFailed);
        return TRTURest{Head[2] + 2u, kIdentWaitMs};
      });
  if (got == TRTUAnswer::NoHead) throw ETCError("device not answer (1)", ETCError::AnswerFailed);
  if (got == TRTUAnswer::NoRest) throw ETCError("device not answer (2)", ETCError::AnswerFailed);
  if (got == TRTUAnswer::BadCheckSum) throw ETCError("bad checksum", ETCError::AnswerFailed);
  const uint8_t n = frame[2];
  std::string text;
  for (uint8_t i = 0; i < n && frame[3 + i] != 0; ++i) text += static_cast<char>(frame[3 + i]);
  // The version is the last 11 characters, the type what comes before.
  const size_t split = text.size() > 11 ? text.size() - 11 : 0;
  VersionText = Trim(text.substr(split)).substr(0, kMaxText);
  TypeText = Trim(text.substr(0, split)).substr(0, kMaxText);
}

std::string TTS30Device::BuildFormula(uint16_t Kind, uint16_t M1, uint16_t M2, uint16_t H1, uint16_t H2) {
  if (Kind > 5 || M1 > 3 || M2 > 3 || H1 > 3 || H2 > 3) return "";
  std::string f = kTemplates[Kind];
  f = ReplaceAll(f, "[m1]", IntToStr(M1));
  f = ReplaceAll(f, "[m2]", IntToStr(M2));
  f = ReplaceAll(f, "[h1]", IntToStr(H1));
  return ReplaceAll(f, "[h2]", IntToStr(H2));
}

std::string TTS30Device::BuildSumFormula(int32_t N, uint16_t ARegister, uint16_t BRegister) {
  const int32_t a = ARegister & 0xFF;
  const int32_t b = static_cast<int8_t>(BRegister & 0xFF);
  if (!InRange(a, 0, N + 2) || !InRange(b, -(N + 2), N + 2)) return "";
  if (b < 0) return StrFmt("W%d - W%d", a, -b);
  if (b > 0) return StrFmt("W%d + W%d", a, b);
  return a > 0 ? StrFmt("W%d", a) : "0";
}

int32_t TTS30Device::FindSystemType(const std::array<std::string, 6>& W) {
  // Slots of an earlier search never carry over to this one.
  WIndex = {};
  for (int32_t type = 1; type <= 9; ++type) {
    const TSystemType& t = kSystemTypes[type - 1];
    if (W[0] != t.Formulas[0] || W[1] != t.Formulas[1] || W[2] != t.Formulas[2]) continue;
    bool matched = true;
    for (int32_t j = 4; j <= 6 && matched; ++j) {
      const std::string formula = t.Formulas[j - 1];
      if (formula.empty()) continue;
      matched = false;
      for (uint8_t slot = 1; slot <= 3 && !matched; ++slot)
        if (W[2 + slot] == formula) {
          WIndex[static_cast<size_t>(j - 4)] = slot;
          DebugLog("w_index[" + IntToStr(j - 3) + "] = " + IntToStr(slot));
          matched = true;
        }
    }
    if (matched) return type;
  }
  return -1;
}

void TTS30Device::ReadConfiguration() {
  ReadIdentification();
  SerialNumber = ReadLongs("432769", 1, "can't read serial number")[0];
  DebugLog(StrFmt("detected: Type='%s' Version='%s' SN=%u", TypeText.c_str(), VersionText.c_str(), SerialNumber));

  std::array<std::string, 6> w;
  const std::vector<uint16_t> w12 = ReadWords("400020", 10, Win1251("Невозможно прочитать формулы для W1 W2."));
  w[0] = BuildFormula(w12[8], w12[0], w12[1], w12[4], w12[5]);
  w[1] = BuildFormula(w12[9], w12[2], w12[3], w12[6], w12[7]);
  const std::vector<uint16_t> w3 = ReadWords("400061", 5, Win1251("Невозможно прочитать формулы для W3."));
  w[2] = BuildFormula(w3[4], w3[0], w3[1], w3[2], w3[3]);
  const std::vector<uint16_t> sums = ReadWords("400066", 6, Win1251("Невозможно прочитать формулы для W4 W5 W6."));
  for (int32_t n = 1; n <= 3; ++n)
    w[static_cast<size_t>(n + 2)] =
        BuildSumFormula(n, sums[static_cast<size_t>(2 * n - 2)], sums[static_cast<size_t>(2 * n - 1)]);

  const int32_t type = FindSystemType(w);
  DebugLog("System type = " + IntToStr(type));
  if (type < 0) {
    for (size_t i = 0; i < w.size(); ++i) DebugLog(StrFmt("W%zu = %s", i + 1, w[i].c_str()));
    throw ETCError(Win1251("Невозможно определить тип системы."), ETCError::PathFailed);
  }
  SystemType = type;

  const std::vector<uint16_t> kinds =
      ReadWords("400084", 3, Win1251("Невозможно прочитать дополнительные параметры конфигурации."));
  for (size_t i = 0; i < 3; ++i) {
    ArchiveVolume[i] = kinds[i] == 1;
    if (kinds[i] > 1) DebugLog(Win1251("Расход в архиви: неправильное значение параметра."));
  }

  UsesColdWater = SystemType != 1 && SystemType != 4 && SystemType != 7;
  if (UsesColdWater) {
    const std::vector<uint16_t> s =
        ReadWords("400081", 3, Win1251("Невозможно прочитать месяцы применения летней температуры."));
    SummerEnabled = s[0] == 1;
    SummerFromMonth = static_cast<uint8_t>(s[1] & 0xFF);
    SummerToMonth = std::max(static_cast<uint8_t>(s[2] & 0xFF), SummerFromMonth);
    ColdWaterWinter = ReadFloats("449161", 1, Win1251("Невозможно прочитать температуру холодной воды зимой."))[0];
    if (SummerEnabled)
      ColdWaterSummer = ReadFloats("449249", 1, Win1251("Невозможно прочитать температуру холодной воды летом."))[0];
  }
  Configured = true;
}

// ---- the poll ----

void TTS30Device::ReadCurrentValues() {
  for (const TValueGroup& g : kGroups) {
    bool wanted = false;
    for (uint16_t a = g.First; a < g.First + g.Count; ++a) wanted = wanted || Values[a].Wanted;
    if (!wanted) continue;
    std::vector<double> v(g.Count, 0.0);
    if (!g.Model3Only || IsModel3()) {
      if (g.Longs) {
        const std::vector<uint32_t> l = ReadLongs(g.Longs, g.Count, g.LongsFailure);
        for (size_t i = 0; i < v.size(); ++i) v[i] += static_cast<int32_t>(l[i]);
      }
      if (g.Floats) {
        const std::vector<float> f = ReadFloats(g.Floats, g.Count, g.FloatsFailure);
        for (size_t i = 0; i < v.size(); ++i) v[i] += f[i];
      }
      for (double& x : v) x = x * g.Multiplier / g.Divisor;
    }
    for (size_t i = 0; i < v.size(); ++i) Values[g.First + i].Value = v[i];
  }
  DeviceTime = UnixToDateTime(ReadLongs("432785", 1, "can't read current date/time")[0]);
  Values[0].Value = DeviceTime;
}

void TTS30Device::DoIO() {
  TModBusDevice::DoIO();
  try {
    if (!ModeSet) {
      if (!SetMode(SpeedCode, 8, 2)) throw ETCError("can't set serial port mode", ETCError::PathFailed);
      ModeSet = true;
    }
    if (!Configured) ReadConfiguration();
    ReadCurrentValues();
    DebugLog("data read successfully, internal DateTime: " + DateTimeText(DeviceTime));
    SetState(stOk);
    SetPeriod(PeriodMinutes / 1440.0);
  } catch (const ETCError& e) {
    HandleTCError(*this, e);
    // The configuration is read again from the identification at the next
    // poll: on a line that has shown late answers, the answers it gave up
    // are awaited now, so that the line learns how late they come and the
    // identification is waited for that long (found only at the next poll,
    // a held identification's answer taught nothing, and it was given up
    // poll after poll).
    if (!Configured && LateAnswersSeen() > 0) AwaitGivenUp(*this, LateBoundMs);
    SetPeriod(kRetrySeconds / 86400.0);
  }
}

// ---- archives ----

TArchiveIdentity TTS30Device::GetArchiveIdentity(int32_t Index) {
  if (Index != 0 || SystemType < 1 || SystemType > 9) {
    return {};
  }
  TArchiveIdentity Id;
  const TSystemType& t = kSystemTypes[SystemType - 1];
  Id.DevID = "TSR3_VD0_" + IntToStr(SerialNumber);
  Id.TypeSet = 1u << atHour | 1u << atDay | 1u << atMonth;
  Id.DevClassID = 1;
  Id.TypeName = TypeText;
  Id.SerNum = IntToStr(SerialNumber);
  Id.Version = VersionText;
  Id.HDevNumber = 1;
  Id.Attrs.Add(10, Win1251(t.SYST));  // SYST
  Id.Attrs.Add(15, Win1251(t.CTYP));  // CTYP
  Id.Attrs.Add(3, Win1251(t.FORQ));   // FORQ
  Id.Attrs.Add(11, "0");              // VDIX
  return Id;
}

bool TTS30Device::GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) {
  if (Index != 0) return false;
  uint8_t kind;
  uint16_t length;
  TDateTime end;
  const TDateParts p = DecodeDateTime(Time);
  switch (Type) {
    case atHour:
      kind = 0;
      length = 54;
      end = Time + 1.0 / 24.0;
      break;
    case atDay:
      kind = 1;
      length = 61;
      end = Time + 1.0;
      break;
    case atMonth: {
      kind = 2;
      length = 61;
      const int32_t year = p.Month == 12 ? p.Year + 1 : p.Year, month = p.Month == 12 ? 1 : p.Month + 1;
      end = EncodeDate(year, month, std::min<int32_t>(p.Day, DaysInMonth(year, month))) + TimeOf(Time);
      break;
    }
    default: return false;
  }
  const uint8_t request[11] = {0,
                               kind,
                               0,
                               1,
                               1,
                               0,
                               0,
                               static_cast<uint8_t>(p.Hour),
                               static_cast<uint8_t>(p.Day),
                               static_cast<uint8_t>(p.Month),
                               static_cast<uint8_t>(p.Year - 2000)};
  std::vector<uint8_t> frame(static_cast<size_t>(length) + 4);
  // The answer names its record only by its stamp (the end of its period;
  // another stamp: a record the computer does not keep): it is taken as
  // ReadWhole takes it, so that a late answer of another record is never
  // stored, nor stored empty, for this one.
  if (!ReadWhole(*this, frame,
                 [&](std::vector<uint8_t>& F) { return UserRequest(request, sizeof request, length, F.data()); })) {
    DebugLog(Win1251("Невозможно прочитать архив."));
    return false;
  }
  TByteReader r(frame.data(), frame.size());
  r.Seek(3);
  const TDateTime stamp = UnixToDateTime(r.U32BE());
  if (std::llabs(DateTimeToMs(stamp) - DateTimeToMs(end)) / 1000 <= 1) AddArchiveFields(frame, Time, Rec);
  return true;
}

void TTS30Device::AddArchiveFields(const std::vector<uint8_t>& Frame, TDateTime Time, TARCRecord& Rec) const {
  TByteReader r(Frame.data(), Frame.size());
  r.Seek(19);
  static const int32_t kVolume[3] = {5, 6, 38}, kMass[3] = {3, 4, 37};
  for (size_t i = 0; i < 3; ++i) {
    const uint32_t total = r.U32BE();
    Rec.Add(MakeArcFieldDouble(ArchiveVolume[i] ? kVolume[i] : kMass[i], total * 0.001));
  }
  for (int32_t id : {1, 2, 14}) Rec.Add(MakeArcFieldDouble(id, r.S16BE() * 0.01));
  Rec.Add(MakeArcFieldInt(r.U16BE(), 39));
  Rec.Add(MakeArcFieldSingle(9, static_cast<float>(r.U32BE() / 3600.0)));
  Rec.Add(MakeArcFieldSingle(53, static_cast<float>(r.U32BE() / 3600.0)));
  // The heat values of the sums W4 .. W6 at 7, 11 and 15. A type without
  // sums has no heat value.
  auto heat = [&](uint8_t Slot, int32_t ParamID) {
    if (Slot == 0) return;
    r.Seek(4u * Slot + 3);
    Rec.Add(MakeArcFieldDouble(ParamID, r.U32BE() * kPerJoule));
  };
  heat(WIndex[0], 8);
  if (SystemType == 2 || SystemType == 8) heat(WIndex[1], 23);
  if (UsesColdWater) {
    // The temperature of the period the record covers.
    const int32_t month = DecodeDateTime(Time).Month;
    const bool summer = SummerEnabled && InRange(month, SummerFromMonth, SummerToMonth);
    Rec.Add(MakeArcFieldSingle(16, summer ? ColdWaterSummer : ColdWaterWinter));
  }
}

}  // namespace

extern const TDriverDescriptor TS30Driver = {"TS30", "TTS30Device", "TS30", 1, CreateDevice<TTS30Device>};
