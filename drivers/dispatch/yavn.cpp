// YAVN — voice unit: one voice channel to the dispatcher, a call button, two signal bits and three
// output bits.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every second.
// Channels: dtKey 0..2 the outputs; dtQUP the call button; dtYAV both call bits.
// Parameters: BUSYMODE (0), and the voice channel's SUBSCRIBIP, SUBSCRIBALIAS, CID, NEEDOUTCALL
//   ([H323] defaults).
//
// Once a second the driver reads the unit's state, sends a pending output
// command and, when calls are placed from this site, turns a held call
// button into a voice-call request.
#include <string>

#include "core/channels/channel_value.h"
#include "drivers/dispatch/voice_unit.h"
#include "drivers/driver_table.h"
#include "framework/voice/h323_device.h"
#include "platform/rtl/str_utils.h"

namespace {

using namespace VoiceUnit;

// The status command: the unit answers both; with command 1 it also takes
// part in calls placed from this site.
constexpr uint8_t cmdStatusCall = 1, cmdStatus = 2;
constexpr uint8_t kCallButton = 0x10;
constexpr uint16_t kOutputBits = 3;

class TYAVNDevice : public TH323Device {
 public:
  static constexpr uint8_t VoiceChannelCount = 1;

  TYAVNDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : TH323Device(APort, Address, AID, VoiceChannelCount) {}

  void ReadParameters() override {
    TH323Device::ReadParameters();
    GetParamBool("BUSYMODE", BusyMode, false);
  }

  void DoIO() override {
    TH323Device::DoIO();
    ReadSupply(*this, PollCount);
    uint8_t a1 = 0, a2 = 0;
    if (!Exchange(0, NeedOutCall ? cmdStatusCall : cmdStatus, a1, a2)) {
      SetState(stError);
      return;
    }
    Inputs = a1;
    Inputs2 = a2;
    SendOutput(*this, Output, OutputPending, FirstPoll);
    SetState(stOk);
    if (NeedOutCall && (Inputs & kCallButton)) RequestVoice(0);
    ServeVoiceChannels();
  }

  // An output the unit does not have is never ready; a channel of a type
  // without a value carries the unit's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if (DType == dtKey && Addr >= kOutputBits) return false;
    return TH323Device::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override { return DType == dtKey || DType == dtQUP || DType == dtYAV ? 1 : 0; }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    switch (DType) {
      case dtKey: PutChannelInt(Buf, DType, Addr < kOutputBits ? (Output >> Addr) & 1 : 0); break;
      case dtQUP: PutChannelInt(Buf, DType, (Inputs & kCallButton) ? 1 : 0); break;
      case dtYAV:
        PutChannelInt(Buf, DType, ((Inputs & kCallButton) ? 2 : 0) | ((Inputs2 & kCallButton) ? 1 : 0));
        break;
      default: break;
    }
  }

  // A control for an output the unit does not have changes nothing, and an
  // earlier control not yet sent stays pending.
  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override {
    if (DType != dtKey || Len < 1) return;
    const uint8_t v = Buf[0];
    DebugLog("Recive control, SBType= " + IntToStr(Addr) + " Data= " + IntToStr(v));
    if (Addr >= kOutputBits) return;
    const auto bit = static_cast<uint8_t>(1u << Addr);
    Output = static_cast<uint8_t>(v == 1 ? (Output | bit) : (Output & ~bit));
    OutputPending = true;
  }

  void OnBusySignal(uint8_t Channel) override {
    TH323Device::OnBusySignal(Channel);
    SignalBusy(*this, BusyMode);
  }

 private:
  bool BusyMode = false;
  uint8_t Inputs = 0;   // bit 4: the call button
  uint8_t Inputs2 = 0;  // the second signal byte
  uint8_t Output = 0;   // output bits 0..2
  bool OutputPending = false;
  bool FirstPoll = true;
  uint8_t PollCount = 0;
};

}  // namespace

extern const TDriverDescriptor YAVNDriver = {"YAVN", "TYAVNDevice", "YAVN", 1, CreateDevice<TYAVNDevice>};
