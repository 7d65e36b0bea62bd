// HEQL, HEQ — lift dispatch units on the HUX bus; HEQ is HEQL without the lift signals.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every second.
// Channels: dtHEQL the lift state code; dtLong Addr the voice test result of channel Addr; dtString
//   the last key; dtTemperature the engine temperature; dtKD 0..5 lift signals; dtFase, dtCooler,
//   dtKey the outputs; dtQUP channel Addr busy. HEQ: dtTemperature and dtHEQL show no data.
// Parameters: TM0, TM1 ... (none: keys that open the door), MAXTEMP (none: no overheat watch),
//   MAXIDLE (30: minutes), MOVEENABLE, STOPENABLE, DOORENABLE, PASSENGERENABLE (1), USEROD (1),
//   USERTO (1), INVERTDOOR (0), INVERTMOVE (0), NEEDCHECKOHR (1), ALARMXOR (0), ALARMMASK (0), USEFYV
//   (0), RDFYV1..RDFYV6 (0), NEEDREADLOG (0), BUSYMODE (0), TESTCONTROL (0), USEFASTHUX (1), and the
//   voice channels' SUBSCRIBIP<n>, SUBSCRIBALIAS<n>, CID<n>, NEEDOUTCALL ([H323] defaults).
//
// HEQL is a unit in a lift's machine room with four voice channels to the
// dispatcher, call buttons, the lift's control signals, an engine
// temperature sensor, a TM key reader that unlocks a door, two relay outputs
// and a link to the lift controller or to up to six external FYV lift
// controllers. Once a second the driver reads the unit, turns held buttons
// into voice-call requests, checks TM keys against the TM parameters, counts
// overheat polls, computes the lift state code the status files and the
// upstream server show, and tests its voice channels on a daily schedule.
// Through the unit's link to the lift controller (LK) it reads the lift type,
// stops the lift on overheat and, when the BZL signal rises, reads the
// controller's status and downloads its fault log into a ring of files under
// /mnt/dos/log/.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/wire/byte_codec.h"
#include "core/channels/channel_value.h"
#include "core/support/time_helpers.h"
#include "drivers/driver_table.h"
#include "framework/access/access_key.h"
#include "framework/voice/h323_device.h"
#include "framework/voice/kelva_schedule.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/paths.h"
#include "platform/rtl/rounding.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"
#include "core/support/replace_file.h"

namespace {

// Lift state codes; a code plus PassengerOffset is the same state with a
// passenger in the cabin.
enum : uint8_t {
  lsNoData = 0,
  lsCall = 1,
  lsStop = 2,
  lsStopBZL = 3,
  lsAlarm = 4,
  lsMoving = 5,
  lsDoorOpen = 6,
  lsOk = 7,
  lsNotAnswer = 9,
  lsLiftOff = 10,
  lsIdle = 11,
  lsCallMP = 12,
  lsVoiceOnly = 13,
};
constexpr uint8_t PassengerOffset = 14;

// Unit commands.
enum : uint8_t {
  cmdSignals = 1,
  cmdStatus = 2,
  cmdLiftState = 5,
  cmdSound = 8,
  cmdOutput = 9,
  cmdLevel = 13,
  cmdController = 14,
  cmdKeyReset = 15,
  cmdKeyCode = 16,
  cmdLinkReset = 19,  // the lift-controller link: the next byte goes with command 20
  cmdLinkFirst = 20,  // commands 20 and 21 carry one link byte each way, in turn
  cmdLinkSecond = 21,
  cmdChannel = 56,
  cmdBusyTone = 57,
  cmdRelay = 58,
};

constexpr int kControllers = 6;
constexpr uint8_t kNoSignalBit = 255;
constexpr uint8_t kMaxOverheatCount = 20;
constexpr int32_t kRelayPolls = 5;
constexpr int kTMKeys = 64;
constexpr size_t kKeyLength = 16;
constexpr int32_t kNoTest = -2;
constexpr int kLevelTries = 3;
constexpr int32_t kSoundSettleMs = 800;

const std::string kNoKey(kKeyLength, '0');

// Bytes of the lift controller's link protocol.
enum : uint8_t {
  lkRead = 0x41,      // asks for the value selected before
  lkStatus = 0x53,    // status code
  lkLogEnd = 0x60,    // log: after block A selects the pointer, after block B ends the read
  lkBlockB = 0x80,    // log: selector of B[0]; A[j] is selected by j
  lkStop = 0xF0,      // stop the lift, confirmed by three lkStopConfirm
  lkRegister = 0xF1,  // register read, echoed after the register number
  lkStopConfirm = 0xFB,
  lkLog = 0xFC,  // log read, echoed after every selector
};
constexpr uint8_t kLiftTypeRegister = 0x7F;
constexpr uint8_t kLogTypeRegister = 0x13;
constexpr uint8_t kFYRVLogType = 0x5A;  // any other log type is a JW log
constexpr uint8_t kLiftTypeNotSet = 255;
constexpr int kStopConfirms = 3;

// Status codes of the lift controller.
enum : uint8_t {
  lkNoError = 0,
  lkNoFastMove = 1,
  lkNoSlowMove = 2,
  lkSafetyDevice = 3,
  lkPhases = 4,
  lkNoEngine = 5,
  lkManualOff = 6,
  lkOverheat = 7,
};
const char* const kLKStatusNames[] = {
    "No error",
    "No movement on the large speed",
    "No movement on the small speed",
    "Device of safety worked",
    "Error of phases",
    "Movement without engine",
    "Manual off",
    "Overheating of the engine",
};

// The controller's fault log: 96 records of two bytes behind a 20-byte header,
// kept in a ring of 256 files per device and log kind.
constexpr int kLogRecords = 96;
constexpr int kLogFiles = 256;
constexpr int kLogHeaderRegisters = 5;
constexpr TDateTime kLogTimeLag = 10.6 / 86400.0;  // the header time lies this far before the download
const char* const kLogDirectory = "/mnt/dos/log/";

struct TLogKind {
  const char* Name;  // in the log lines
  const char* Type;  // the first four bytes of the file
  uint8_t Registers[kLogHeaderRegisters];
  const char* Extension;
};
const TLogKind kJWLog = {"JW", "JW2 ", {3, 4, 5, 10, 6}, ".jw2"};
const TLogKind kFYRVLog = {"FYRV", "FYRV", {0x20, 0x21, 0x22, 0x23, 0x24}, ".fyr"};

using TLogBlock = std::array<uint8_t, kLogRecords>;

std::string Hex2(uint8_t B) { return IntToHex(static_cast<int32_t>(B), 2); }

// Error codes of an FYV controller that mean the lift was stopped.
bool IsStopError(uint8_t E) { return (E >= 0x29 && E <= 0x39) || (E >= 0x3B && E <= 0x76) || E == 0x95; }

// One external FYV lift controller.
struct TFYVController {
  bool Enabled = false;
  uint8_t LastState = 0;
  uint8_t LastError = 0;
  uint8_t State = 0;
  uint8_t Position = 0;
  uint8_t SignalBit = kNoSignalBit;  // the LiftSignals bit watched when the controller reports nothing
  bool SignalInverted = false;
};

class THEQLDevice : public TH323Device {
 public:
  static constexpr uint8_t VoiceChannelCount = 4;

  THEQLDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TH323Device(APort, Address, AID, VoiceChannelCount) {
    MoveTime.fill(Now());
    TestResult.fill(kNoTest);
  }

  // The unit without lift signals.
  virtual bool IsVoiceOnly() { return false; }

  bool UseFastHUX() override { return FastHUX; }

  void ReadParameters() override {
    TH323Device::ReadParameters();
    GetParamBool("USEFASTHUX", FastHUX, true);
    GetParamBool("USEFYV", UseFYV, false);
    if (UseFYV)
      for (int i = 0; i < kControllers; ++i) {
        double v = 0;
        if (!GetParamFloat("RDFYV" + IntToStr(i + 1), v, 0,
                           {.Min = -kNoSignalBit, .Max = kNoSignalBit, .Instead = "no signal bit is watched"}))
          continue;
        int64_t bit = 0;
        Controllers[i].SignalBit =
            TryRound(std::fabs(v), bit) && bit <= kNoSignalBit ? static_cast<uint8_t>(bit) : kNoSignalBit;
        Controllers[i].SignalInverted = v < 0;
      }
    GetParamBool("MOVEENABLE", MoveEnable, true);
    GetParamBool("NEEDREADLOG", NeedReadLog, false);
    GetParamBool("STOPENABLE", StopEnable, true);
    GetParamBool("DOORENABLE", DoorEnable, true);
    GetParamBool("PASSENGERENABLE", PassengerEnable, true);
    GetParamBool("USEROD", UseRod, true);
    GetParamBool("INVERTDOOR", InvertDoor, false);
    GetParamBool("USERTO", UseRto, true);
    GetParamBool("INVERTMOVE", InvertMove, false);
    GetParamBool("NEEDCHECKOHR", NeedCheckOhr, true);
    GetParamByte("ALARMXOR", AlarmXor, 0);
    GetParamByte("ALARMMASK", AlarmMask, 0);
    double minutes = 30;
    GetParamFloat("MAXIDLE", minutes, 30, {.Min = 0});
    MaxIdle = minutes / 1440.0;
    double maxTemp = -1;
    if (GetParamFloat("MAXTEMP", maxTemp, -1, {.Min = 50, .Max = 125, .Instead = "the overheat watch stays off"}) &&
        DoorEnable && MoveEnable)
      MaxTemp = static_cast<int8_t>(Round(maxTemp));
    GetParamBool("BUSYMODE", BusyMode, false);
    for (int i = 0; i < kTMKeys; ++i) {
      std::string key;
      if (GetParamStr("TM" + IntToStr(i), key, "") && key.size() == kKeyLength) {
        KeyList.push_back(key);
        DebugLog("TM key:" + MaskedKey(key));  // a door key is a secret
      }
    }
    GetParamBool("TESTCONTROL", TestControl, false);
    ReadSchedule();
  }

  void PrepareChannel(uint8_t DType, uint16_t Addr) override {
    TH323Device::PrepareChannel(DType, Addr);
    if (DType == dtHEQL && Addr >= 1 && Addr <= kControllers) Controllers[Addr - 1].Enabled = true;
  }

  void DoIO() override {
    TH323Device::DoIO();
    uint8_t a1 = 0, a2 = 0;
    if (RelayCountdown > 0 && --RelayCountdown == 0) Exchange(0, cmdRelay, a1, a2);
    if (KeyPending && Exchange(KeyValue ^ 1, cmdOutput, a1, a2)) KeyPending = false;

    uint8_t s1 = 0, s2 = 0;
    if (!Exchange(0, cmdSignals, s1, s2)) return Fail();
    if ((s2 & 0x0C) != 0) {
      OverheatCount = 0;  // the unit's state is not evaluated in this poll
    } else {
      ReadButtons(s1, s2);
      RunTestControl();
      LiftOn = (s2 & 0x02) != 0;
      PhaseOk = (s2 & 0x10) != 0;
      OutputState = (s2 & 0x20) != 0;
      if (!ReadUnitStatus()) return Fail();
    }
    if (IsAnyVoiceBusy()) {
      ServeVoiceChannels();
    } else if (!IsVoiceOnly()) {
      if (UseFYV) {
        PollControllers();
      } else if (!ReadLiftStateBits()) {
        return Fail();
      }
    }
    if (!UseFYV) ComputeLiftState();
    SetState(stOk);
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtLong: return 4;
      case dtString: return kKeyLength;
      case dtTemperature: return IsVoiceOnly() ? 0 : 1;
      case dtHEQL: return IsVoiceOnly() ? 0 : 5;
      case dtKD:
      case dtFase:
      case dtCooler:
      case dtKey:
      case dtQUP: return 1;
      default: return 0;
    }
  }

  // The dtHEQL value is written also where the unit does not serve the
  // channel (HEQ): the status files read the lift state code from it.
  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (DType == dtHEQL) return GetHEQLValue(Buf, Addr);
    if (GetDataSize(DType) == 0) return;
    switch (DType) {
      case dtLong:
        if (Addr < TestResult.size()) PutChannelInt(Buf, dtLong, TestResult[Addr]);
        break;
      case dtString:
        std::memset(Buf, 0, kKeyLength);
        std::memcpy(Buf, KeyCode.data(), std::min(KeyCode.size(), kKeyLength));
        break;
      case dtTemperature: PutChannelInt(Buf, DType, Addr <= 4 ? Temperature : 0); break;
      case dtKD: PutChannelInt(Buf, DType, Addr <= 5 ? (LiftSignals >> Addr) & 1 : 0); break;
      case dtFase:
      case dtCooler: PutChannelInt(Buf, DType, OutputState ? 1 : 0); break;
      case dtKey: PutChannelInt(Buf, DType, KeyFollowsUnit ? (OutputState ? 1 : 0) : KeyValue); break;
      case dtQUP: PutChannelInt(Buf, DType, Addr < VoiceChannelCount && IsVoiceBusy(Addr) ? 1 : 0); break;
      default: break;
    }
  }

  // A value the unit does not have is never ready: a test result, lift
  // signal or voice channel beyond the unit's, a controller beyond the six.
  // A channel of a type without a value (dtTemperature and dtHEQL too on
  // HEQ) carries the state of the channel table.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if (GetDataSize(DType) != 0 && ((DType == dtLong && Addr >= TestResult.size()) || (DType == dtKD && Addr > 5) ||
                                    (DType == dtQUP && Addr >= VoiceChannelCount) ||
                                    (DType == dtHEQL && UseFYV && (Addr < 1 || Addr > kControllers))))
      return false;
    return TH323Device::IsDataReady(DType, Addr);
  }

  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    if (DType == dtHEQL) return stOk;
    if (State != stOk) return State;
    switch (DType) {
      case dtLong:
        if (Addr >= TestResult.size() || TestResult[Addr] >= 0) return stOk;
        return TestResult[Addr] == kNoTest ? stOff : stFailure;
      case dtTemperature:
        return Addr <= 4 && TemperatureValid && Temperature >= -55 && Temperature <= 125 ? stOk : stFailure;
      case dtKD:
      case dtQUP: return (LiftSignals & 0x20) == 0 && NeedCheckOhr ? stWrong : stOk;
      case dtFase:
      case dtCooler:
      case dtKey: return PhaseOk ? stOk : stFailure;
      default: return State;
    }
  }

  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override {
    if (Len < 1) return;
    const uint8_t v = Buf[0];
    uint8_t a1 = 0, a2 = 0;
    if (DType == dtLong && Addr < TestPending.size()) {
      TestPending[Addr] = true;
    } else if (DType == dtKey && Addr == 0) {
      KeyValue = v & 1;
      KeyPending = true;
      KeyFollowsUnit = false;
      DebugLog("Recive KUV-L control: " + IntToStr(KeyValue));
    } else if (DType == dtKey && Addr == 1) {
      DebugLog("Receive control: door relay X2.5 X2.6 HEQ4M only: " + IntToStr(v));
      DebugLog(Exchange(v, cmdRelay, a1, a2) ? "OK" : "Error in cmd 58 !");
      if (v == 1) RelayCountdown = kRelayPolls;
    } else if (DType == dtQUP) {
      DebugLog("Receive control: play sound");
      Exchange(1, cmdSound, a1, a2);
    } else if (DType == dtString && Addr == 0) {
      DebugLog("Receive control: " + IntToStr(v));
      if (v & 1) DebugLog(Exchange(1, cmdKeyReset, a1, a2) ? "Door been opened" : "Error in cmd 15 !");
      if (v & 2) {
        DebugLog(Exchange(1, cmdRelay, a1, a2) ? "door relay X2.5 X2.6 opened (HEQ4M only)" : "Error in cmd 58 !");
        RelayCountdown = kRelayPolls;
      }
    }
  }

  void OnBusySignal(uint8_t Channel) override {
    TH323Device::OnBusySignal(Channel);
    if (IsAnyVoiceConnected()) return;
    uint8_t a1 = 0, a2 = 0;
    if (BusyMode) {
      Exchange(0, cmdBusyTone, a1, a2);
      DebugLog("cmd=57 data=0");
    } else {
      Exchange(Channel, cmdChannel, a1, a2);
      Exchange(1, cmdSound, a1, a2);
      DebugLog("cmd=8 data=1");
    }
  }

 private:
  // ---- the lift-controller link (log download and lift control) ----
  // Every operation starts with a reset, so no state of the link outlives it.
  bool ResetLink() {
    LinkToggle = cmdLinkFirst;
    uint8_t a1 = 0, a2 = 0;
    return Exchange(0, cmdLinkReset, a1, a2);
  }

  // One byte each way; true when the controller acknowledged it (or NoAck).
  bool LinkExchange(uint8_t B, bool NoAck, uint8_t& A) {
    uint8_t a1 = 0, a2 = 0;
    if (!Exchange(B, LinkToggle, a1, a2)) return false;
    LinkToggle = LinkToggle == cmdLinkFirst ? cmdLinkSecond : cmdLinkFirst;
    A = a1;
    return NoAck || (a2 & 1) != 0;
  }

  // An acknowledged byte whose answer must be Echo.
  bool LinkEcho(uint8_t B, uint8_t Echo) {
    uint8_t a = 0;
    return LinkExchange(B, false, a) && a == Echo;
  }

  bool ReadLinkRegister(uint8_t Register, uint8_t& Value) {
    Value = 0;
    uint8_t a = 0, v = 0;
    if (!ResetLink() || !LinkExchange(lkRegister, true, a) || !LinkEcho(Register, lkRegister) ||
        !LinkExchange(lkRead, false, v))
      return false;
    Value = v;
    return true;
  }

  bool ReadLinkStatus(uint8_t Code, uint8_t& Value) {
    Value = 0;
    uint8_t a = 0, v = 0;
    if (!ResetLink() || !LinkExchange(Code, true, a) || !LinkExchange(lkRead, false, v)) return false;
    Value = v;
    return true;
  }

  bool StopLift() {
    uint8_t a = 0;
    if (!ResetLink() || !LinkExchange(lkStop, true, a)) return false;
    for (int i = 0; i < kStopConfirms; ++i)
      if (!LinkExchange(lkStopConfirm, false, a)) return false;
    return true;
  }

  // One block of the log: for each record its selector (echoed) and the byte.
  bool ReadLogBlock(uint8_t First, TLogBlock& Block) {
    for (int j = 0; j < kLogRecords; ++j)
      if (!LinkEcho(static_cast<uint8_t>(First + j), lkLog) || !LinkExchange(lkLog, false, Block[j])) return false;
    return true;
  }

  bool ReadLogData(TLogBlock& A, uint8_t& Ptr, TLogBlock& B) {
    uint8_t a = 0;
    return ResetLink() && LinkExchange(lkLog, true, a) && ReadLogBlock(0, A) && LinkEcho(lkLogEnd, lkLog) &&
           LinkExchange(lkLog, true, Ptr) && ReadLogBlock(lkBlockB, B) && LinkExchange(lkLogEnd, false, a);
  }

  // Downloads one log of the controller into the next file of its ring.
  bool ReadLog(bool IsJW) {
    const TLogKind& kind = IsJW ? kJWLog : kFYRVLog;
    TByteWriter file;
    file.Text(kind.Type, 4).F64(Now() - kLogTimeLag);
    for (uint8_t reg : kind.Registers) {
      uint8_t v = 0;
      if (!ReadLinkRegister(reg, v)) return false;
      file.U8(v);
    }
    file.U8(LKStatus).Fill(2);
    TLogBlock a{}, b{};
    uint8_t ptr = 0;
    if (!ReadLogData(a, ptr, b)) {
      DebugLog("Can't read log data");
      return false;
    }
    if (ptr >= kLogRecords) {
      DebugLog("Invalid value of log pointer");
      return false;
    }
    for (int k = 0; k < kLogRecords; ++k) {
      const int p = (ptr + k) % kLogRecords;
      file.U8(a[p]).U8(b[p]);
    }
    // Written under a temporary name and renamed, so a failed write never
    // leaves a part of a log under a log's name.
    try {
      ReplaceFile(MakeLogFileName(IsJW), std::string(file.Data().begin(), file.Data().end()));
    } catch (const std::exception& e) {
      DebugLog(e.what());
      return false;
    }
    return true;
  }

  // The next file of the ring: the first free number, after deleting the file
  // behind it, so that one gap always marks where the ring goes on. The name is
  // made of numbers only and cannot leave the log directory.
  std::string MakeLogFileName(bool IsJW) {
    const TLogKind& kind = IsJW ? kJWLog : kFYRVLog;
    const std::string prefix =
        SystemPath(kLogDirectory) + IntToStr(GetPortNumber()) + "_" + StrFmt("%03d", static_cast<int>(HUXAddress));
    auto name = [&](int N) { return prefix + StrFmt("%03d", N) + kind.Extension; };
    std::error_code ec;
    for (int n = 0; n < kLogFiles; ++n)
      if (!std::filesystem::exists(name(n), ec)) {
        std::filesystem::remove(name((n + 1) % kLogFiles), ec);
        return name(n);
      }
    // A full ring: the last file is replaced and the first one makes the gap.
    std::filesystem::remove(name(0), ec);
    return name(kLogFiles - 1);
  }

  // A rising front of the BZL signal: the controller's status, and its log
  // when the status calls for one.
  void HandleLiftFault() {
    DebugLog("Detect rising front of BZL signal");
    if (!ReadLinkStatus(lkStatus, LKStatus)) {
      DebugLog("Can't read status of LK");
      return;
    }
    if (LKStatus == lkManualOff && StoppedByOverheat) LKStatus = lkOverheat;  // our own overheat stop
    if (LKStatus <= lkOverheat)
      DebugLog(std::string("Status LK: ") + kLKStatusNames[LKStatus] + "[" + IntToStr(LKStatus) + "]");
    else
      DebugLog("Uknown status LK: " + IntToStr(LKStatus));
    if (!NeedReadLog) return;
    if (LKStatus != lkNoFastMove && LKStatus != lkNoSlowMove && LKStatus != lkSafetyDevice && LKStatus != lkNoEngine) {
      DebugLog("Not need read LK-log");
      return;
    }
    uint8_t type = 0;
    if (!ReadLinkRegister(kLogTypeRegister, type)) {
      DebugLog("Can't read type of LK-log");
      return;
    }
    const bool fyrv = type == kFYRVLogType;
    DebugLog(fyrv ? "FYRV log is present" : "JW log is present");
    const bool needJW = LKStatus == lkSafetyDevice;  // the other statuses need the FYRV log
    if (fyrv == needJW) {
      DebugLog("Need log not present");
      return;
    }
    const std::string name = needJW ? kJWLog.Name : kFYRVLog.Name;
    DebugLog(ReadLog(needJW) ? "Read log " + name + " success" : "Error reading log " + name);
  }

  void Fail() {
    SetState(stError);
    if (UseFYV) {
      for (TFYVController& c : Controllers) c.State = lsNotAnswer;
    } else {
      LiftState = lsNotAnswer;
    }
  }

  void ReadSchedule() {
    if (!TestControl) {
      DebugLog(Win1251("Тест-контроль выключен."));
      return;
    }
    Schedule.ReadPoints(*this, true);
  }

  // Command 1's buttons and signals; a button counts when seen in two polls in a row.
  void ReadButtons(uint8_t A1, uint8_t A2) {
    LiftSignals = static_cast<uint8_t>(((A1 >> 3) & 0x1F) | ((A2 & 0x80) ? 0x20 : 0));
    RawButtons = static_cast<uint8_t>(((A1 & 7) << 1) | (A2 & 1));
    if ((LiftSignals & 0x20) == 0 && NeedCheckOhr) RawButtons &= 1;
    Buttons = PrevButtons & RawButtons;
    PrevButtons = RawButtons;
    for (uint8_t i = 0; i < VoiceChannelCount; ++i)
      if (NeedOutCall && (Buttons & (1 << i))) {
        DebugLog("Buttons: " + IntToStr(Buttons) + " Voice channel: " + IntToStr(i));
        RequestVoice(i);
      }
  }

  void RunTestControl() {
    if (!TestControl || IsAnyVoiceBusy()) return;
    if (Schedule.Tick(*this)) TestPending.fill(true);
    for (uint8_t i = 0; i < VoiceChannelCount; ++i) {
      if (!TestPending[i]) continue;
      TestResult[i] = TestVoiceChannel(i);
      DebugLog("Channel " + IntToStr(i) + ": " + IntToStr(TestResult[i]));
      if (TestResult[i] >= 0) TestPending[i] = false;
    }
  }

  // The level with the sound signal on less the level with it off; -1 when
  // the channel could not be selected, -2 when no level could be read.
  int32_t TestVoiceChannel(uint8_t Channel) {
    uint8_t a1 = 0, a2 = 0;
    if (!Exchange(Channel, cmdChannel, a1, a2) || a1 != Channel) return -1;
    const int32_t on = MeasureLevel(true);
    if (on < 0) return on;
    const int32_t off = MeasureLevel(false);
    if (off < 0) return off;
    return on - off;
  }

  int32_t MeasureLevel(bool On) {
    uint8_t a1 = 0, a2 = 0;
    if (!Exchange(On ? 1 : 0, cmdSound, a1, a2)) return -2;
    SleepMs(kSoundSettleMs);
    for (int i = 0; i < kLevelTries; ++i) {
      if (!Exchange(0, cmdLevel, a1, a2)) return -1;
      if (a1 != 255) return a1 * 256 + a2;
    }
    return -2;
  }

  // Command 2: unit status, temperature, TM key, lift controller, voice report.
  bool ReadUnitStatus() {
    uint8_t a1 = 0, a2 = 0;
    if (!Exchange(0, cmdStatus, a1, a2)) {
      TemperatureValid = false;
      OverheatCount = 0;
      return false;
    }
    UnitStatus = a1;
    const auto raw = static_cast<int8_t>(a2);
    TemperatureValid = raw > -55;
    AcceptTemperature(raw, Temperature, Temperature);
    if (TemperatureValid && MaxTemp != -1 && !IsVoiceOnly() && LiftOn && !UseFYV) {
      if (Temperature > MaxTemp) {
        if (OverheatCount < kMaxOverheatCount) {
          ++OverheatCount;
          DebugLog("Warning ! Overheat of engine, temperature=" + IntToStr(Temperature) +
                   " count=" + IntToStr(OverheatCount));
        }
      } else {
        OverheatCount = 0;
      }
    }
    if (UnitStatus & 0x40)
      CheckKey();
    else
      KeyCode = kNoKey;
    if (LiftOn && !IsVoiceOnly() && !UseFYV) ServeLiftController();
    if ((UnitStatus & 0x0C) && IsAudioActive() && !IsAnyVoiceConnected()) SetVoiceConnected(UnitStatus & 3);
    return true;
  }

  // A presented TM key: read it whole, open the door for a known one. A key
  // not read whole is neither checked nor reset, so it is read again.
  void CheckKey() {
    std::string code;
    for (int d = 3; d >= 0; --d) {
      uint8_t a1 = 0, a2 = 0;
      if (!SecretExchange(static_cast<uint8_t>(d), cmdKeyCode, a1, a2)) {
        DebugLog("Can't read TM code");
        return;
      }
      code += Hex2(a2) + Hex2(a1);
    }
    KeyCode = code;
    DebugLog("Receive new TM code: " + MaskedKey(KeyCode));
    const bool accepted =
        std::any_of(KeyList.begin(), KeyList.end(), [&](const std::string& k) { return SameText(k, KeyCode); });
    uint8_t a1 = 0, a2 = 0;
    if (Exchange(accepted ? 1 : 0, cmdKeyReset, a1, a2))
      DebugLog(accepted ? "Door been opened" : "The non-authorized value of TM key");
    else
      DebugLog("Can't reset TM flag");
  }

  void ServeLiftController() {
    if (!LiftTypeRead) {
      uint8_t value = 0;
      if (ReadLinkRegister(kLiftTypeRegister, value)) {
        LiftTypeRead = true;
        if (value == kLiftTypeNotSet) {
          DebugLog("Value LiftType not set, use value 0");
          LiftType = 0;
        } else {
          LiftType = value;
          DebugLog("LiftType=" + IntToStr(value));
        }
      } else {
        DebugLog("Can't read LiftType");
      }
    }
    if (BZLFront) {
      HandleLiftFault();
      BZLFront = false;
    }
    if (OverheatCount >= kMaxOverheatCount && !BZLActive && !StoppedByOverheat &&
        (LiftState == lsDoorOpen || LiftState == lsOk || LiftState == lsIdle)) {
      if (StopLift()) {
        StoppedByOverheat = true;
        DebugLog("Detect engine overheat ! Lift is stopped !");
      } else {
        DebugLog("Detect engine overheat ! Can't stop of the lift");
      }
    }
  }

  // Command 14 for every enabled controller; a silent one ends the round.
  void PollControllers() {
    const TDateTime now = Now();
    for (int i = 0; i < kControllers; ++i) {
      TFYVController& c = Controllers[i];
      if (!c.Enabled) continue;
      uint8_t s = 0, e = 0;
      if (!Exchange(static_cast<uint8_t>(i), cmdController, s, e)) break;
      DebugLog("FYVNum=" + IntToStr(i + 1) + " VEZState=" + Hex2(s) + " VEZError=" + Hex2(e));
      if (s != 0) {
        c.Position = s & 0x1F;
        if (c.LastState != 0 && (c.LastState & 0x1F) != c.Position) {
          MoveTime[i] = now;
          c.State = lsMoving;
        } else if ((s & 0x20) == 0) {
          c.State = lsDoorOpen;
        } else {
          c.State = now - MoveTime[i] > MaxIdle ? lsIdle : lsOk;
        }
        if (s & 0x40) c.State += PassengerOffset;
      } else if (e == 0 || e == 255) {
        if (c.SignalBit <= 5) {
          const bool on = (((LiftSignals >> c.SignalBit) & 1) != 0) != c.SignalInverted;
          c.State = on ? lsStopBZL : lsOk;
          c.Position = 0;
        } else {
          c.State = lsLiftOff;
        }
      } else if (IsStopError(e)) {
        c.State = lsStopBZL;
      } else {
        c.State = lsOk;
        c.Position = 0;
      }
      c.LastState = s;
      c.LastError = e;
    }
  }

  // Command 5: the external signals and the lift state bits with the BZL fronts.
  bool ReadLiftStateBits() {
    uint8_t a1 = 0, a2 = 0;
    if (!Exchange(0, cmdLiftState, a1, a2)) return false;
    const uint8_t old = LiftStateBits;
    ExtSignals = a1;
    const bool bzl = (a2 & 1) != 0, wasBzl = (old & 1) != 0;
    if (bzl && !wasBzl) BZLFront = true;
    if (!bzl) StoppedByOverheat = false;
    BZLActive = bzl;
    if (!bzl && wasBzl) {
      OverheatCount = 0;
      LKStatus = 0;
      DebugLog("Detect faling front of BZL signal, restore work of lift");
    }
    if (a2 != old) {
      DebugLog("Changes in LIFT_STATE: Old=$" + Hex2(old) + " New=$" + Hex2(a2) + " EXTSIGS=$" + Hex2(ExtSignals));
      LiftStateBits = a2;
    }
    return true;
  }

  bool LiftMoves() const {
    if (UseRto) return ((LiftStateBits & 0x02) != 0) == InvertMove;
    return ((LiftStateBits & 0x08) != 0) != InvertMove;
  }

  bool DoorOpen() const {
    if (UseRod) return ((LiftStateBits & 0x04) != 0) != InvertDoor;
    return ((LiftStateBits & 0x10) != 0) == InvertDoor;
  }

  void ComputeLiftState() {
    const TDateTime now = Now();
    if (IsVoiceBusy(1)) {
      LiftState = lsCall;
    } else if (IsVoiceBusy(0)) {
      LiftState = lsCallMP;
    } else if (IsVoiceOnly()) {
      LiftState = lsVoiceOnly;
    } else if (!LiftOn) {
      LiftState = lsLiftOff;
    } else if (StopEnable && (LiftStateBits & 0x20)) {
      LiftState = lsStop;
    } else if (BZLActive) {
      LiftState = lsStopBZL;
    } else if (((ExtSignals ^ AlarmXor) & AlarmMask) != 0) {
      LiftState = lsAlarm;
    } else if (MoveEnable && LiftMoves()) {
      LiftState = lsMoving;
      MoveTime[0] = now;
    } else if (DoorEnable && DoorOpen()) {
      LiftState = lsDoorOpen;
    } else if (MoveEnable && now - MoveTime[0] > MaxIdle) {
      LiftState = lsIdle;
    } else {
      LiftState = lsOk;
    }
    if (LiftOn && PassengerEnable && (ExtSignals & 0x20) == 0) LiftState += PassengerOffset;
  }

  void GetHEQLValue(uint8_t* Buf, uint16_t Addr) const {
    std::memset(Buf, 0, 5);
    if (!UseFYV) {
      Buf[0] = LiftState;
      Buf[1] = LiftType;
      Buf[2] = (ExtSignals ^ AlarmXor) & AlarmMask;
      Buf[3] = LKStatus;
      Buf[4] = Reserved;
    } else if (Addr >= 1 && Addr <= kControllers) {
      const TFYVController& c = Controllers[Addr - 1];
      Buf[0] = c.State;
      Buf[2] = c.LastState;
      Buf[3] = c.LastError;
      Buf[4] = c.Position;
    }
  }

  uint8_t LiftState = lsNoData;
  std::string KeyCode = kNoKey;
  std::vector<std::string> KeyList;  // compared without regard to letter case
  bool UseFYV = false;
  std::array<TFYVController, kControllers> Controllers{};
  uint8_t LiftSignals = 0;
  uint8_t Buttons = 0;
  uint8_t PrevButtons = 0;
  uint8_t RawButtons = 0;
  uint8_t UnitStatus = 0;
  bool LiftOn = false;
  bool PhaseOk = false;
  uint8_t ExtSignals = 0;
  uint8_t LiftStateBits = 0;
  std::array<TDateTime, kControllers> MoveTime{};
  int8_t Temperature = -128;
  bool TemperatureValid = false;
  bool OutputState = false;
  int8_t MaxTemp = -1;
  uint8_t OverheatCount = 0;
  bool StoppedByOverheat = false;
  bool BZLActive = false;
  bool FastHUX = true;
  bool KeyPending = false;
  uint8_t KeyValue = 0;
  bool KeyFollowsUnit = true;
  bool MoveEnable = false, StopEnable = false, DoorEnable = false, PassengerEnable = false, UseRod = false,
       InvertDoor = false, UseRto = false, InvertMove = false, NeedCheckOhr = false;
  uint8_t AlarmXor = 0, AlarmMask = 0;
  TDateTime MaxIdle = 0;
  bool NeedReadLog = false;
  uint8_t LinkToggle = 0;
  bool LiftTypeRead = false;
  bool BZLFront = false;
  uint8_t LiftType = 0;
  uint8_t LKStatus = 0;
  uint8_t Reserved = 0;
  bool BusyMode = false;
  int32_t RelayCountdown = 1;
  KelvaSchedule Schedule;
  std::array<int32_t, VoiceChannelCount> TestResult{};
  bool TestControl = false;
  std::array<bool, VoiceChannelCount> TestPending{};
};

// The unit without lift signals.
class THEQDevice : public THEQLDevice {
 public:
  THEQDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : THEQLDevice(APort, Address, AID) {}
  bool IsVoiceOnly() override { return true; }
};

}  // namespace

extern const TDriverDescriptor HEQLDriver = {"HEQL", "THEQLDevice", "HEQL", 1, CreateDevice<THEQLDevice>};
extern const TDriverDescriptor HEQDriver = {"HEQ", "THEQDevice", "HEQ", 1, CreateDevice<THEQDevice>};
