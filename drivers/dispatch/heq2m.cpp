// HEQ2M, JIX — lift unit with one voice channel: a call button, signal inputs and three output bits.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every second.
// Channels: dtLong the voice test result; dtKD 0..7 the inputs; dtKey 0..2 the outputs; dtQUP the
//   call button.
// Parameters: BUSYMODE (0), TESTCONTROL (0), and the voice channel's SUBSCRIBIP, SUBSCRIBALIAS,
//   CID, NEEDOUTCALL ([H323] defaults).
//
// Once a second the driver reads the inputs, sends a pending output command,
// turns a held call button into a voice-call request and, on the daily test
// schedule or on request, tests the voice channel by comparing the sound
// level with the test sound on and off.
#include <string>

#include "core/channels/channel_value.h"
#include "core/support/time_helpers.h"
#include "drivers/dispatch/voice_unit.h"
#include "drivers/driver_table.h"
#include "framework/voice/h323_device.h"
#include "framework/voice/kelva_schedule.h"
#include "platform/rtl/str_utils.h"

namespace {

using namespace VoiceUnit;

constexpr uint8_t cmdInputs = 16, cmdLevel = 11;
constexpr uint8_t kCallButton = 0x10;
// The channel address that carries the test: its state shows the test result,
// a control with value 1 on it asks for a test.
constexpr uint16_t kTestAddr = 6;
constexpr uint16_t kTestKeyAddr = 1;
constexpr uint8_t kOutputBit = 0x04;  // set by a dtKey control on address 0
constexpr int32_t kNoTest = -2, kTestFailed = -1;
constexpr int kLevelTries = 3;
constexpr int32_t kSoundSettleMs = 800;

class THEQ2MDevice : public TH323Device {
 public:
  static constexpr uint8_t VoiceChannelCount = 1;

  THEQ2MDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TH323Device(APort, Address, AID, VoiceChannelCount) {}

  void ReadParameters() override {
    TH323Device::ReadParameters();
    GetParamBool("BUSYMODE", BusyMode, false);
    GetParamBool("TESTCONTROL", TestControl, false);
    if (TestControl) Schedule.ReadPoints(*this, false);
  }

  void DoIO() override {
    TH323Device::DoIO();
    ReadSupply(*this, PollCount);
    uint8_t a1 = 0, a2 = 0;
    if (!Exchange(0, cmdInputs, a1, a2)) {
      SetState(stError);
      return;
    }
    Inputs = a1;
    DebugLog("Cmd 16 I=" + IntToStr(Inputs));
    SendOutput(*this, Output, OutputPending, FirstPoll);
    SetState(stOk);
    if (NeedOutCall && (Inputs & kCallButton)) {
      RequestVoice(0);  // no test while the button is held
    } else {
      RunTest();
    }
    ServeVoiceChannels();
  }

  // An input or output the unit does not have is never ready; a channel of
  // a type without a value carries the unit's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if ((DType == dtKD && Addr > 7) || (DType == dtKey && Addr > 2)) return false;
    return TH323Device::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtLong: return 4;
      case dtKD:
      case dtKey:
      case dtQUP: return 1;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    switch (DType) {
      case dtLong: PutChannelInt(Buf, DType, TestResult); break;
      case dtKD: PutChannelInt(Buf, DType, Addr <= 7 ? (Inputs >> Addr) & 1 : 0); break;
      case dtKey: PutChannelInt(Buf, DType, Addr <= 2 ? (Output >> Addr) & 1 : 0); break;
      case dtQUP: PutChannelInt(Buf, DType, (Inputs & kCallButton) ? 1 : 0); break;
      default: break;
    }
  }

  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    if (State == stOk && Addr == kTestAddr) {
      if (TestResult == kNoTest) return stOff;
      if (TestResult == kTestFailed) return stFailure;
    }
    return TH323Device::GetChannelState(DType, Addr);
  }

  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override {
    if (Len < 1) return;
    const uint8_t v = Buf[0];
    DebugLog("Receive control, DType=" + IntToStr(DType) + " SBType=" + IntToStr(Addr) + " Data=" + IntToStr(v));
    if (Addr == kTestAddr && v == 1) {
      TestPending = true;
    } else if (DType == dtKey && Addr == 0) {
      Output = static_cast<uint8_t>(v == 1 ? (Output | kOutputBit) : (Output & ~kOutputBit));
      OutputPending = true;
    } else if (DType == dtKey && Addr == kTestKeyAddr && v == 1) {
      TestPending = true;
    }
  }

  void OnBusySignal(uint8_t Channel) override {
    TH323Device::OnBusySignal(Channel);
    SignalBusy(*this, BusyMode);
    if (BusyMode) DebugLog("generate voice message cmd=3 value=4");
  }

 private:
  void RunTest() {
    if (TestControl && Schedule.Tick(*this)) TestPending = true;
    if (!TestPending) return;
    TestResult = TestVoiceChannel();
    if (TestResult >= 0) TestPending = false;
  }

  // The level with the test sound on less the level with it off, 0 when
  // that is negative; -1 when a level could not be read.
  int32_t TestVoiceChannel() {
    const int32_t on = MeasureLevel(true);
    if (on < 0) return on;
    const int32_t off = MeasureLevel(false);
    if (off < 0) return off;
    return on > off ? on - off : 0;
  }

  int32_t MeasureLevel(bool On) {
    uint8_t a1 = 0, a2 = 0;
    if (!Exchange(On ? 1 : 0, cmdSound, a1, a2)) return kTestFailed;
    SleepMs(kSoundSettleMs);
    for (int i = 0; i < kLevelTries; ++i)
      if (Exchange(0, cmdLevel, a1, a2) && a1 != 255) return a1 * 256 + a2;
    return kTestFailed;
  }

  bool BusyMode = false;
  uint8_t Inputs = 0;  // bit 4: the call button
  uint8_t Output = 0;
  bool OutputPending = false;
  bool FirstPoll = true;
  uint8_t PollCount = 0;
  KelvaSchedule Schedule;
  int32_t TestResult = kNoTest;
  bool TestControl = false;
  bool TestPending = false;
};

}  // namespace

extern const TDriverDescriptor HEQ2MDriver = {"HEQ2M", "THEQ2MDevice", "JIX", 1, CreateDevice<THEQ2MDevice>};
extern const TDriverDescriptor JIXDriver = {"JIX", "THEQ2MDevice", "JIX", 1, CreateDevice<THEQ2MDevice>};
