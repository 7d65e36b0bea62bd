// TSR — TSR heat computer: volumes, flows, temperatures, pressures, heat and error texts per
// measuring circuit.
// Line: serial 8N1 at SPEED, behind a converter unit on the bus ([HUX]) or on the device's own line
//   ([DIRECT], PORT); first period 1 s, 20 s after a failed poll.
// Channels (dtDouble): Addr 0 the clock, 1 .. 5 V1 .. V5, 6 .. 10 G1 .. G5, 11, 12 T1, T2, 13 Thv,
//   14, 15 T4, T5, 16 .. 20 P1 .. P5, 21 .. 23 Q1 .. Q3, 24 WorkTime, 25 ErrTime, 26 IntErr, 27
//   ExtErr (bit texts as numbers).
// Parameters: SPEED (19200: 600 .. 19200 baud), PERIOD (10: minutes), RETRY (4: attempts per
//   request); and the line keys of every serial instrument and the archives.
//
// A request is [4 + n, command, n data bytes, sub-address, check] with
// check = (256 - XOR of the bytes before it) mod 256; the computer answers
// after a 00h start flag, with a text up to the next 00h or, for the archive
// commands 08h and 18h, with a block of the record's address (high byte
// first), the record and one byte more. Every request is made RETRY times
// at most. A text answer names nothing of its request, and both halves of a
// record carry its address only: while the answer of a request given up may
// still come, the line is let settle until it has shown or its time has
// passed before the next request goes out, so that every answer taken is
// its own request's (or an earlier attempt's of the same request); late
// text answers that come together are counted by their 00h bytes.
//
// The first poll identifies the computer (type and version, serial number,
// the units of its volume and heat channels, its measuring scheme); every
// poll reads the wanted current values as texts and the clock. Each
// measuring circuit of the scheme is an archive source with hour records (a
// ring of 1428 records of 42 bytes at 2048) and day records (60 records of 40
// bytes at 62048), each record in two halves.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/support/time_helpers.h"
#include "core/wire/byte_codec.h"
#include "core/wire/code_page.h"
#include "drivers/driver_table.h"
#include "framework/line/line_toolkit.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

constexpr size_t kSlots = 28;
constexpr uint8_t cmdDate = 0x42, cmdTime = 0x43, cmdType = 0x4F, cmdSerial = 0x50, cmdVolumeUnits = 0x9E,
                  cmdHeatUnits = 0xA9, cmdScheme = 0xD5, cmdMainRecord = 0x08, cmdSecondRecord = 0x18;
constexpr uint8_t kUnknown = 255;
constexpr uint32_t kAnswerMs = 1000;
// The step of the wait for answers given up.
constexpr uint32_t kDoubtStepMs = 100;

// Hour records: a ring of 1428 records of 42 bytes from 2048; day records: 60
// records of 40 bytes from 62048.
constexpr uint32_t kHourBase = 2048, kHourCount = 1428, kHourSize = 42;
constexpr uint32_t kDayBase = 62048, kDayCount = 60, kDaySize = 40;

struct TChannelDef {
  const char* Name;
  uint8_t Cmd, Sub;
};

// Slot 0 is the clock, read apart.
constexpr TChannelDef kChannels[kSlots] = {
    {"", cmdDate, 0},     {"V1", 0x30, 1},     {"V2", 0x30, 0},     {"V3", 0x30, 2},  {"V4", 0x30, 4},
    {"V5", 0x30, 3},      {"G1", 0x31, 1},     {"G2", 0x31, 0},     {"G3", 0x31, 2},  {"G4", 0x31, 4},
    {"G5", 0x31, 3},      {"T1", 0x34, 1},     {"T2", 0x34, 0},     {"Thv", 0xD1, 0}, {"T4", 0x34, 4},
    {"T5", 0x34, 3},      {"P1", 0xD3, 1},     {"P2", 0xD3, 0},     {"P3", 0xD3, 2},  {"P4", 0xD3, 4},
    {"P5", 0xD3, 3},      {"Q1", 0x36, 1},     {"Q2", 0x36, 0},     {"Q3", 0x36, 2},  {"WorkTime", 0x39, 0},
    {"ErrTime", 0x3A, 0}, {"IntErr", 0x38, 0}, {"ExtErr", 0x3B, 0},
};
// Sub-addresses of the volume channels 0 .. 4 and the heat channels 0 .. 2.
constexpr uint8_t kVolumeSubs[5] = {1, 0, 2, 4, 3};
constexpr uint8_t kHeatSubs[3] = {1, 0, 2};

// One measuring circuit of a scheme: its name (UTF-8 here), CTYP and the map
// of its record fields.
struct TCircuit {
  const char* Name;
  int32_t Ctyp;
  uint8_t Map[16];
};
struct TScheme {
  int32_t Mode;  // letter * 8 + digit
  int32_t Sources;
  TCircuit Circuit[2];
};

constexpr TCircuit kHeating = {"ОТП", 10, {1, 0, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 0, 3, 4}};
constexpr TCircuit kHeating2 = {"ОТП", 10, {3, 0, 0, 0, 3, 4, 0, 0, 3, 4, 0, 0, 2, 0, 5, 6}};
constexpr TCircuit kHeating11 = {"ОТП", 11, {0, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 0, 3, 4}};
constexpr TCircuit kHotWater2 = {"ГВС", 20, {3, 4, 0, 0, 3, 4, 0, 0, 3, 4, 0, 0, 2, 0, 5, 6}};
constexpr TCircuit kHotWater20 = {"ГВС", 20, {1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 0, 3, 4}};
constexpr TCircuit kNone = {"", 0, {}};

constexpr TScheme kSchemes[] = {
    {0, 1, {kHeating, kNone}},
    {2, 2, {kHeating, kHeating2}},
    {3, 2, {kHeating, kHotWater2}},
    {5, 2, {kHeating11, kHotWater2}},
    {6, 2, {kHeating11, kHeating2}},
    {8, 1, {{"ГВС", 21, {1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 3, 4}}, kNone}},
    {9, 1, {{"ГВС", 22, {1, 2, 0, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 4}}, kNone}},
    {10, 2, {kHotWater20, kHeating2}},
    {11, 2, {kHotWater20, kHotWater2}},
    {12, 1, {{"ИСТ", 30, {1, 2, 3, 0, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}}, kNone}},
    {13,
     2,
     {{"ИСТ", 32, {3, 0, 1, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 0, 3, 4}},
      {"ИСТ", 32, {4, 0, 2, 0, 3, 4, 0, 0, 3, 4, 0, 0, 2, 0, 5, 6}}}},
    {14, 1, {{"ГВСразд", 21, {1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 3, 4}}, kNone}},
    {17, 1, {{"РАСХОД", 40, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 0, 0, 3, 4}}, kNone}},
    {18, 2, {kHeating, {"ГВС", 24, {3, 4, 0, 0, 3, 4, 0, 0, 3, 4, 0, 0, 2, 0, 5, 6}}}},
    {21, 1, {{"ГВС", 25, {1, 0, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 4}}, kNone}},
};

const TScheme* SchemeOf(uint8_t Mode) {
  for (const TScheme& s : kSchemes)
    if (s.Mode == Mode) return &s;
  return nullptr;
}

std::string ModeText(uint8_t Mode) {
  if (Mode >= 24) return "unknown";
  return std::string(1, static_cast<char>(0xC0 + Mode / 8)) + "-" + static_cast<char>('0' + Mode % 8);
}

const char* VolumeUnitText(uint8_t U) {
  switch (U) {
    case 0: return "liters";
    case 1: return "m3";
    case 2: return "tons";
    default: return "unknown";
  }
}

const char* HeatUnitText(uint8_t U) {
  switch (U) {
    case 0: return "GJ";
    case 1: return "MWtH";
    case 2: return "GKal";
    default: return "unknown";
  }
}

// Parameter numbers of the record fields by map byte.
constexpr int32_t kVolumeIds[4] = {5, 6, 38, 7}, kMassIds[4] = {3, 4, 37, 0};
constexpr size_t kTemperatureAt[4] = {28, 32, 30, 34};
constexpr int32_t kTemperatureIds[4] = {1, 2, 14, 16};
constexpr int32_t kSecondIds[4] = {10, 11, 22, 12};
constexpr int32_t kHeatIds[2] = {8, 23}, kTimeIds[2] = {9, 53};
// The volume channel a volume field's unit comes from, by map value 1 .. 4.
constexpr size_t kVolumeChannelOf[4] = {0, 1, 3, 4};
constexpr double kGJPerGKal = 0.00023884589662749594;  // 1 / 4186.8

struct TSlot {
  double Value = 0.0;
  bool Wanted = false;
  bool Valid = false;
};

class TTSRDevice : public TNYLDevice {
 public:
  TTSRDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TNYLDevice(APort, Address, AID) {
    SetAnswerCounter([this](uint32_t /*Unit*/, const uint8_t* From, size_t Len) { return WholeAnswers(From, Len); });
  }

  void PrepareChannel(uint8_t DType, uint16_t Addr) override {
    TNYLDevice::PrepareChannel(DType, Addr);
    if (Addr < kSlots) Slots[Addr].Wanted = true;
  }

  void ReadParameters() override {
    TNYLDevice::ReadParameters();
    const TSpeedParam speed =
        SpeedFromParam(*this, 19200, {600, 1200, 2400, 4800, 9600, 19200}, 19200, "not supported transfer rate !");
    SpeedCode = speed.Code;
    // its SPEED is signed: the value as given (-1, not its unsigned form)
    DebugLog("use transfer rate: " + speed.Written + " bps");
    GetParamPeriod(PollPeriod, 10);
    GetParamBounded("RETRY", Retry, 4, kMaxRetries);
  }

  void DoIO() override;

  // A slot beyond its own is never ready; a channel of a type without a
  // value carries the state of the device and the slot.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    return (DType != dtDouble || Addr < kSlots) && TNYLDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override { return DType == dtDouble ? 8 : 0; }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (DType == dtDouble && Addr < kSlots) PutChannelValue(Buf, dtDouble, Slots[Addr].Value);
  }

  uint8_t GetChannelState(uint8_t /*DType*/, uint16_t Addr) override {
    if (State != stOk) return State;
    return Addr < kSlots && Slots[Addr].Valid ? stOk : stFailure;
  }

  // ---- archives ----

  TArchiveIdentity GetArchiveIdentity(int32_t Index) override;
  bool HasArchive(int32_t /*Index*/) override { return State == stOk && Slots[0].Value != 0.0; }
  TDateTime GetDeviceClock(int32_t /*Index*/) override { return Slots[0].Value; }
  bool GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) override;
  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override;

 private:
  // One text request with its attempts: the answer text.
  std::string Request(uint8_t Cmd, uint8_t Sub, const std::vector<uint8_t>& Data = {});
  // One archive request with its attempts: the AnswerLength + 3 bytes.
  std::vector<uint8_t> ArchiveRequest(uint8_t Cmd, const std::vector<uint8_t>& Data, uint16_t AnswerLength);
  // Runs Attempt RETRY times at most; each failure but the last to the debug log.
  template <class TFn>
  auto Attempts(TFn&& Attempt) -> decltype(Attempt()) {
    const int64_t attempts = Retry < 1 ? 1 : Retry;
    int64_t n = 0;
    return RepeatAttempts(*this, attempts, std::forward<TFn>(Attempt), {.OnFail = [&](const ETCError& e) {
      if (++n < attempts) DebugLog(e.GetText());
    }});
  }
  // Purge, the frame and the start flag of the answer.
  void SendRequest(uint8_t Cmd, uint8_t Sub, const std::vector<uint8_t>& Data);
  // Waits, dropping what comes, until no answer given up may still come (or
  // the thread stops).
  void LetDoubtPass();
  // How many whole text answers the late bytes From .. From + Len hold from
  // their start: each is two 00h bytes, its start flag and the end of its
  // text (what comes before the flag is skipped, as a read skips it); a
  // lump that begins inside an answer is counted one short at most. Record
  // halves are blocks that may hold 00h anywhere: while the answer of one
  // given up may still come, late bytes are not counted (they settle one).
  size_t WholeAnswers(const uint8_t* From, size_t Len) const;
  // The answer just read is whole: refused when more bytes come right
  // behind it. True when it is taken while an earlier attempt's answer is
  // in doubt: one answer of the request is still to come.
  bool TakeAnswer();
  // A record half was given up or refused: its answer may come late as long
  // as any answer given up may, and the time the line remembers it after.
  void RecordAnswerInDoubt() {
    RecordDoubtUntil = MonoMs() + TAnswerLedger::MaxLateBoundMs + TAnswerLedger::LateBoundMs;
  }

  void Identify();
  uint8_t ReadUnit(uint8_t Cmd, uint8_t Sub);
  void ReadValue(size_t Addr);
  void ReadBits(size_t Addr);
  void ReadClock();
  TDateTime ParseDateTime(const std::string& Date, const std::string& Time);
  // The main (08h) or second (18h) half of the record at Address, checked
  // against the address echo.
  std::vector<uint8_t> ReadHalf(uint8_t Cmd, uint32_t Address, uint32_t Size, const char* Error);
  // Adds a Single field; an erased (NaN) value is left out with a debug line.
  void AddSingle(TARCRecord& Rec, int32_t ParamID, double Value);

  bool ModeSet = false;
  bool Identified = false;
  uint8_t SpeedCode = 7;
  double PollPeriod = 10;  // minutes
  int32_t Retry = 4;
  std::string Version, TypeName, SerialNumber;
  uint8_t Mode = kUnknown;
  std::array<uint8_t, 5> VolumeUnits{kUnknown, kUnknown, kUnknown, kUnknown, kUnknown};
  std::array<uint8_t, 3> HeatUnits{kUnknown, kUnknown, kUnknown};
  std::array<TSlot, kSlots> Slots{};
  // Until when a late record half may still come among the text answers.
  uint64_t RecordDoubtUntil = 0;
};

// ---- the exchange ----

std::vector<uint8_t> RequestFrame(uint8_t Cmd, uint8_t Sub, const std::vector<uint8_t>& Data) {
  TByteWriter w;
  w.U8(static_cast<uint8_t>(4 + Data.size())).U8(Cmd).Bytes(Data).U8(Sub);
  uint8_t x = 0;
  for (uint8_t b : w.Data()) x ^= b;
  w.U8(static_cast<uint8_t>(256 - x));
  return w.Data();
}

void TTSRDevice::SendRequest(uint8_t Cmd, uint8_t Sub, const std::vector<uint8_t>& Data) {
  const std::vector<uint8_t> frame = RequestFrame(Cmd, Sub, Data);
  if (!Purge()) throw ETCError("can't reset buffer", ETCError::PathFailed);
  // An earlier attempt's answer still in doubt (a repeat's) is waited out
  // when that is soon: the repeat would take it if it came, and its own
  // answer would then be in doubt for a whole outstanding time.
  if (AnswerInDoubt()) WaitOutDoubt();
  if (!SENDBLOCK(frame.data(), static_cast<uint16_t>(frame.size())))
    throw ETCError("can't send data", ETCError::PathFailed);
  if (!WaitForByte(0x00, kAnswerMs)) throw ETCError("can't receive start flag of answer", ETCError::AnswerFailed);
}

void TTSRDevice::LetDoubtPass() {
  // Every answer given up is waited for, also one of a request whose
  // answers were seen not to come before: a text answer names nothing, and
  // one answer lost says nothing of the next, which may yet come late.
  if (AnswersOutstanding() == 0) return;
  DebugLog("waiting for the answers given up before the next request");
  // Each Purge drops (and counts) what came: an answer shown settles its
  // request; the first also lets the line settle after the last give-up.
  while (AnswersOutstanding() > 0 && !IsTerminated()) {
    if (!Purge()) return;
    WaitLine(kDoubtStepMs);
  }
}

size_t TTSRDevice::WholeAnswers(const uint8_t* From, size_t Len) const {
  if (MonoMs() < RecordDoubtUntil) return 0;
  return static_cast<size_t>(std::count(From, From + Len, uint8_t{0x00})) / 2;
}

bool TTSRDevice::TakeAnswer() {
  // A request goes out once no other request's answer may come: what is in
  // doubt now is an earlier attempt's of this request.
  const bool earlierInDoubt = AnswerInDoubt();
  // A second answer right behind it: this one may answer an earlier request.
  if (MoreAfterAnswer()) throw ETCError("more bytes after the answer", ETCError::AnswerFailed);
  if (!earlierInDoubt) return false;
  // It may be the earlier attempt's answer (the answer to the same
  // question), this attempt's own then still to come: it settles the oldest
  // answer in doubt, and this attempt's is outstanding in its place (where
  // the line saw it come too soon to be its own, it has done so already).
  LateAnswerTaken();
  RequestGivenUp();
  return true;
}

std::string TTSRDevice::Request(uint8_t Cmd, uint8_t Sub, const std::vector<uint8_t>& Data) {
  LetDoubtPass();
  return Attempts([&] {
    SendRequest(Cmd, Sub, Data);
    std::string s;
    if (!ReceiveUntil(s, 0x00)) throw ETCError("can't receive answer string", ETCError::AnswerFailed);
    TakeAnswer();
    return s;
  });
}

std::vector<uint8_t> TTSRDevice::ArchiveRequest(uint8_t Cmd, const std::vector<uint8_t>& Data, uint16_t AnswerLength) {
  LetDoubtPass();
  return Attempts([&] {
    try {
      SendRequest(Cmd, 0, Data);
      std::vector<uint8_t> ans(static_cast<size_t>(AnswerLength) + 3);
      if (!RECIVEBLOCK(ans.data(), static_cast<uint16_t>(ans.size()), kAnswerMs))
        throw ETCError("can't receive answer", ETCError::AnswerFailed);
      if (TakeAnswer()) RecordAnswerInDoubt();
      return ans;
    } catch (const ETCError&) {
      RecordAnswerInDoubt();
      throw;
    }
  });
}

// ---- the poll ----

uint8_t TTSRDevice::ReadUnit(uint8_t Cmd, uint8_t Sub) {
  try {
    int32_t v;
    if (TryStrToInt(Trim(Request(Cmd, Sub)), v) && v >= 0 && v < kUnknown) return static_cast<uint8_t>(v);
  } catch (const ETCError& e) {
    DebugLog(e.GetText());
  }
  return kUnknown;
}

void TTSRDevice::Identify() {
  // The type text ends in its version: the run of digits and dots at its end.
  const std::string type = Request(cmdType, 0);
  size_t cut = type.size();
  while (cut > 0 && type.size() - cut < 16 && ((type[cut - 1] >= '0' && type[cut - 1] <= '9') || type[cut - 1] == '.'))
    --cut;
  Version = type.substr(cut);
  TypeName = DosToWinStr(Trim(type.substr(0, cut)).substr(0, 16));

  SerialNumber = Request(cmdSerial, 0).substr(0, 16);
  SerialNumber.erase(0, SerialNumber.find_first_not_of('0'));

  for (size_t i = 0; i < VolumeUnits.size(); ++i) {
    VolumeUnits[i] = ReadUnit(cmdVolumeUnits, kVolumeSubs[i]);
    DebugLog(StrFmt("units for volume channel %d: %s", static_cast<int>(i), VolumeUnitText(VolumeUnits[i])));
  }
  for (size_t i = 0; i < HeatUnits.size(); ++i) {
    HeatUnits[i] = ReadUnit(cmdHeatUnits, kHeatSubs[i]);
    DebugLog(StrFmt("units for heat channel %d: %s", static_cast<int>(i), HeatUnitText(HeatUnits[i])));
  }

  // The scheme: a letter А, Б or В, a dash and a digit 0 .. 7 at the end.
  const std::string s = DosToWinStr(Trim(Request(cmdScheme, 0)));
  Mode = kUnknown;
  if (s.size() >= 3) {
    const uint8_t letter = static_cast<uint8_t>(s[s.size() - 3]);
    const char digit = s.back();
    if (digit >= '0' && digit <= '7' && letter >= 0xC0 && letter <= 0xC2)
      Mode = static_cast<uint8_t>((letter - 0xC0) * 8 + (digit - '0'));
  }
  DebugLog("detected: Type='" + TypeName + "' Version=" + Version + " SerialNumber=" + SerialNumber + " Mode='" +
           ModeText(Mode) + "'");
  const TScheme* scheme = SchemeOf(Mode);
  if (scheme != nullptr && scheme->Sources > 0)
    CreateReaders(scheme->Sources);
  else
    DebugLog("unsupported mode, archives disabled...");
  Identified = true;
}

void TTSRDevice::ReadValue(size_t Addr) {
  const TChannelDef& c = kChannels[Addr];
  const std::string text = Trim(Request(c.Cmd, c.Sub));
  TSlot& slot = Slots[Addr];
  double v = 0;
  int code = 0;
  Val(text, v, code);
  if (code == 0) {
    slot.Value = v;
    slot.Valid = true;
    DebugLog(Format("%s = %f", {Variant(std::string(c.Name)), Variant(v)}));
  } else {
    slot.Value = 0;
    slot.Valid = false;
    DebugLog(StrFmt("%s - can't convert string '%s' at pos=%d", c.Name, text.c_str(), code));
  }
}

void TTSRDevice::ReadBits(size_t Addr) {
  const TChannelDef& c = kChannels[Addr];
  const std::string text = Trim(Request(c.Cmd, c.Sub));
  TSlot& slot = Slots[Addr];
  double v = 0;
  for (char ch : text) {
    if (ch != '0' && ch != '1') {
      slot.Valid = false;
      DebugLog(std::string(c.Name) + " - can't convert value: " + text);
      return;
    }
    v = v * 2 + (ch - '0');
  }
  slot.Value = v;
  slot.Valid = true;
  DebugLog(Format("%s = %f", {Variant(std::string(c.Name)), Variant(v)}));
}

TDateTime TTSRDevice::ParseDateTime(const std::string& Date, const std::string& Time) {
  try {
    if (Date.size() < 6 || Date[2] != '.' || Date[5] != '.') throw EConvertError("bad format of date string");
    if (Time.size() < 6 || Time[2] != ':' || Time[5] != ':') throw EConvertError("bad format of time string");
    return EncodeDate(StrToInt(Copy(Date, 7, 2)) + 2000, StrToInt(Copy(Date, 4, 2)), StrToInt(Copy(Date, 1, 2))) +
           EncodeTime(StrToInt(Copy(Time, 1, 2)), StrToInt(Copy(Time, 4, 2)), StrToInt(Copy(Time, 7, 2)), 0);
  } catch (const EConvertError& e) {
    DebugLog(e.Message());
    return 0.0;
  }
}

void TTSRDevice::ReadClock() {
  const std::string date = Request(cmdDate, 0);
  const std::string time = Request(cmdTime, 0);
  Slots[0].Value = ParseDateTime(date, time);
  // At midnight the date may have been read before the day turned.
  if (StrToIntDef(Copy(time, 1, 2), -1) == 0 && StrToIntDef(Copy(time, 4, 2), -1) == 0)
    Slots[0].Value = ParseDateTime(Request(cmdDate, 0), time);
  Slots[0].Valid = Slots[0].Value != 0.0;
}

void TTSRDevice::DoIO() {
  TNYLDevice::DoIO();
  try {
    if (!ModeSet) {
      if (!SetMode(SpeedCode, 8, 1)) throw ETCError("can't set mode of NYLD", ETCError::PathFailed);
      ModeSet = true;
    }
    if (!Identified) Identify();
    for (size_t a = 1; a <= 25; ++a)
      if (Slots[a].Wanted) ReadValue(a);
    for (size_t a = 26; a <= 27; ++a)
      if (Slots[a].Wanted) ReadBits(a);
    ReadClock();
    DebugLog("data read successfully, internal DateTime: " + DateTimeText(Slots[0].Value));
    SetState(stOk);
    SetPeriod(PollPeriod / 1440.0);
  } catch (const ETCError& e) {
    HandleTCError(*this, e);
    SetPeriod(20.0 / 86400.0);
  } catch (const std::exception& e) {
    DebugLog(e.what());
    SetState(stError);
  }
}

// ---- archives ----

TArchiveIdentity TTSRDevice::GetArchiveIdentity(int32_t Index) {
  const TScheme* scheme = SchemeOf(Mode);
  if (scheme == nullptr || Index < 0 || Index >= scheme->Sources || Index >= 2) return {};
  const TCircuit& c = scheme->Circuit[Index];
  TArchiveIdentity id;
  id.DevID = "TSR_VD" + IntToStr(Index) + "_" + SerialNumber;
  id.TypeSet = 1u << atHour | 1u << atDay;
  id.DevClassID = 1;
  id.TypeName = TypeName;
  id.SerNum = SerialNumber;
  id.Version = Version;
  id.Description = ModeText(Mode) + "(" + IntToStr(Index) + "):" + Win1251(c.Name).substr(0, 16);
  id.HDevNumber = 1;
  id.Attrs.Add(11, IntToStr(Index));   // VDIX
  id.Attrs.Add(10, ModeText(Mode));    // SYST
  id.Attrs.Add(15, IntToStr(c.Ctyp));  // CTYP
  return id;
}

bool TTSRDevice::GetDateTimeFirstRecord(int32_t Index, int32_t Type, TDateTime& Start) {
  const TDateTime clock = Slots[0].Value;
  if (Type == atHour) {
    constexpr int64_t kHourMs = 3600000;
    Start = MsToDateTime((DateTimeToMs(clock) / kHourMs - (kHourCount - 1)) * kHourMs);
    return true;
  }
  if (Type == atDay) {
    Start = DateOf(clock) - 58;
    return true;
  }
  return TNYLDevice::GetDateTimeFirstRecord(Index, Type, Start);
}

// The address of the record of T in the computer's memory, from the
// computer's day number: 365 days a year plus one every fourth year before
// T's year (no century rule there), the days of the months before, the day,
// and one more after February of a Gregorian leap year.
uint32_t RecordAddress(TDateTime T, int32_t Type) {
  static constexpr int32_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const TDateParts p = DecodeDateTime(T);
  const int64_t y = p.Year;
  int64_t n = (y - 1) * 365 + (y - 1) / 4 + kDaysBefore[(p.Month + 11) % 12] + p.Day;
  if (IsLeapYear(p.Year) && p.Month > 2) ++n;
  if (Type == atHour) return kHourBase + static_cast<uint32_t>((24 * n + p.Hour) % kHourCount) * kHourSize;
  return kDayBase + static_cast<uint32_t>(n % kDayCount) * kDaySize;
}

std::vector<uint8_t> TTSRDevice::ReadHalf(uint8_t Cmd, uint32_t Address, uint32_t Size, const char* Error) {
  std::vector<uint8_t> data = {static_cast<uint8_t>(Address >> 8), static_cast<uint8_t>(Address)};
  data.resize(2 + Size, 0x20);
  std::vector<uint8_t> ans = ArchiveRequest(Cmd, data, static_cast<uint16_t>(Size));
  TByteReader r(ans.data(), ans.size());
  if (r.U16BE() != Address) {
    RecordAnswerInDoubt();
    throw ETCError(Error, ETCError::AnswerFailed);
  }
  return std::vector<uint8_t>(ans.begin() + 2, ans.begin() + 2 + Size);
}

void TTSRDevice::AddSingle(TARCRecord& Rec, int32_t ParamID, double Value) {
  if (std::isnan(Value)) {
    DebugLog(StrFmt("erased value of parameter %d left out", static_cast<int>(ParamID)));
    return;
  }
  Rec.Add(MakeArcFieldSingle(ParamID, static_cast<float>(Value)));
}

bool TTSRDevice::GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) {
  const TScheme* scheme = SchemeOf(Mode);
  if (scheme == nullptr || Index < 0 || Index >= scheme->Sources || (Type != atHour && Type != atDay)) return false;
  const bool hour = Type == atHour;
  DebugLog(std::string(hour ? "reading hour archive VDC=" : "reading day archive VDC=") + IntToStr(Index) + " for " +
           DateTimeText(Time));
  try {
    const uint32_t size = hour ? kHourSize : kDaySize;
    const uint32_t address = RecordAddress(Time, Type);
    const std::vector<uint8_t> main = ReadHalf(cmdMainRecord, address, size, "bad address of main archive record");
    const TDateParts p = DecodeDateTime(Time);
    const uint8_t stamp[4] = {static_cast<uint8_t>(p.Day), static_cast<uint8_t>(p.Month),
                              static_cast<uint8_t>(p.Year - 2000), static_cast<uint8_t>(hour ? p.Hour : 23)};
    if (!std::equal(stamp, stamp + 4, main.begin())) {
      DebugLog(StrFmt("warning: archive record not found, receive DT=%.2u-%.2u-%.2u %.2u:00:00", main[0], main[1],
                      main[2], main[3]));
      return true;
    }
    const std::vector<uint8_t> second = ReadHalf(cmdSecondRecord, address, size, "bad address of slave archive record");
    TByteReader m(main.data(), main.size()), s(second.data(), second.size());
    auto single = [](TByteReader& R, size_t At) {
      R.Seek(At);
      return static_cast<double>(R.F32());
    };
    const uint8_t* map = scheme->Circuit[Index].Map;
    for (size_t j = 0; j < 16; ++j) {
      const uint8_t v = map[j];
      if (v == 0) continue;
      if (j < 4) {
        if (v > 4) continue;
        const uint8_t unit = VolumeUnits[kVolumeChannelOf[v - 1]];
        const double x = single(m, 8 + 4u * v);
        if (unit == 0 || unit == 1) {
          AddSingle(Rec, kVolumeIds[j], unit == 0 ? x / 1000 : x);
        } else if (unit == 2 && kMassIds[j] != 0) {
          AddSingle(Rec, kMassIds[j], x);
        }
      } else if (j < 8) {
        if (v > 4) continue;
        m.Seek(kTemperatureAt[v - 1]);
        Rec.Add(MakeArcFieldDouble(kTemperatureIds[j - 4], m.U16BE() * 0.01));
      } else if (j < 12) {
        AddSingle(Rec, kSecondIds[j - 8], single(s, 4u * v - 4));
      } else if (j < 14) {
        AddSingle(Rec, kHeatIds[j - 12], single(m, 4u * v) * kGJPerGKal);
      } else {
        s.Seek(12 + 4u * v);
        Rec.Add(MakeArcFieldDouble(kTimeIds[j - 14], s.U32BE() / 60.0));
      }
    }
    if (hour) {
      m.Seek(36);
      Rec.Add(MakeArcFieldInt(m.U16BE(), 39));
    }
    DebugLog("archive record read successfully");
    return true;
  } catch (const ETCError& e) {
    DebugLog(e.GetText());
    return false;
  } catch (const std::exception&) {
    DebugLog("unknown error at GetArchiveRecord()");
    return false;
  }
}

}  // namespace

extern const TDriverDescriptor TSRDriver = {"TSR", "TTSRDevice", "TSR", 1, CreateDevice<TTSRDevice>};
