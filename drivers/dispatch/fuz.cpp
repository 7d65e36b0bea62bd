// FUZ — indicator panel: eight two-bit LEDs, eight keys and a temperature byte.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every second.
// Channels: Addr 0..7 (above 7 is LED or key 7): dtKey LED Addr (a control sets it); dtBit, dtKD,
//   dtFase, dtCooler key Addr; dtTemperature the temperature (not filtered).
// Parameters: none of its own.
//
// At the first poll the version and the panel's own LED states are read;
// later the driver's LED states are the reference and are sent, as a high
// byte (command 3) and a low byte (command 4), whenever a control changed
// one. Keys and temperature come from the last answer of the poll: command
// 4's when LEDs were sent, command 1's otherwise. Every request is tried
// three times; a poll fails at the first failed request, with stFailure when
// the bus box itself was not reachable.
#include "core/channels/channel_value.h"
#include "core/support/time_helpers.h"
#include "drivers/driver_table.h"
#include "framework/bus/hux_device.h"
#include "platform/rtl/format.h"

namespace {

class TFUZDevice : public THUXDevice {
 public:
  static constexpr uint8_t ReadKeysCmd = 1, ReadLedsCmd = 2, WriteHighCmd = 3, WriteLowCmd = 4;
  static constexpr uint16_t LedCount = 8;

  TFUZDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : THUXDevice(Port, Address, ID) { SetRetryCount(3); }

  void DoIO() override {
    THUXDevice::DoIO();
    try {
      uint8_t a1, a2;
      if (NeedLeds) {
        if (!ReadVersion(HUXVersionNumber)) throw EHUXRequestError("can't read FUZ version");
        Request(0, ReadLedsCmd, a1, a2, "can't read current leds status");
        for (unsigned i = 0; i < LedCount; ++i) Leds[i] = static_cast<uint8_t>(((a1 >> i) & 1u) * 2 + ((a2 >> i) & 1u));
        NeedLeds = false;
      }
      if (LedsPending) {
        uint8_t high = 0, low = 0;
        for (unsigned i = 0; i < LedCount; ++i) {
          high |= static_cast<uint8_t>(((Leds[i] >> 1) & 1u) << i);
          low |= static_cast<uint8_t>((Leds[i] & 1u) << i);
        }
        Request(high, WriteHighCmd, a1, a2, "can't send control H");
        Request(low, WriteLowCmd, a1, a2, "can't send control L");
        Delay(100);
        LedsPending = false;
      } else {
        Request(0, ReadKeysCmd, a1, a2, "can't read current temperature and keys signals");
      }
      Keys = a1;
      Temperature = static_cast<int8_t>(a2);
      DebugLog("read ok");
      SetState(stOk);
    } catch (const EHUXRequestError& e) {
      SetState(GetLastResult() == brNoBox ? stFailure : stError);
      DebugLog(e.Message());
    }
  }

  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override {
    if (DType != dtKey || Len < 1) return;
    DebugLog(StrFmt("receive control, SBType=%d Data=%d", Addr, Buf[0]));
    if (Addr >= LedCount) return;
    Leds[Addr] = Buf[0];
    LedsPending = true;
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtBit:
      case dtKD:
      case dtFase:
      case dtCooler:
      case dtTemperature:
      case dtKey: return 1;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    const uint16_t a = Addr < LedCount ? Addr : LedCount - 1;
    switch (DType) {
      case dtBit:
      case dtKD:
      case dtFase:
      case dtCooler: PutChannelInt(Buf, DType, (Keys >> a) & 1u); break;
      case dtTemperature: PutChannelInt(Buf, DType, Temperature); break;
      case dtKey: PutChannelInt(Buf, DType, Leds[a]); break;
      default: break;
    }
  }

 private:
  int8_t Temperature = 0;  // unfiltered
  bool LedsPending = false;
  bool NeedLeds = true;         // the version and the LED states are still to be read
  uint8_t Leds[LedCount] = {};  // bits 1 and 0 are sent
  uint8_t Keys = 0;
};

}  // namespace

extern const TDriverDescriptor FUZDriver = {"FUZ", "TFUZDevice", "FUZ", 1, CreateDevice<TFUZDevice>};
