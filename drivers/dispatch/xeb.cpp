// XEB — supply measurement unit.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every 10 seconds.
// Channels: dtFloat, dtDouble 0, 1 the voltages of inputs 1 and 2, 2, 3 further measurements, 4
//   the mains (an address above 4 is the mains). Information items "U1"/"U2" and "220".
// Parameters: none of its own.
//
// Command 1 names the supply input in use, command 10 with data 0 .. 4 gives
// the measurements: the voltages of inputs 1 and 2 (V / 8 volts; the input in
// use becomes the unit's supply voltage, the other is shown as "U1" or "U2"),
// two further measurements ((V - 128) * 20) and the mains measurement (V / 3,
// "220" is "on" above 30). Only command 1 fails the poll; a failed
// measurement keeps its value.
#include <string>

#include "core/channels/channel_value.h"
#include "drivers/driver_table.h"
#include "framework/bus/hux_device.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/rounding.h"

namespace {

class TXEBDevice : public THUXDevice {
 public:
  static constexpr uint8_t ReadInputCmd = 1, MeasureCmd = 10;
  static constexpr uint16_t ValueCount = 5;
  static constexpr float MainsOnAbove = 30;

  TXEBDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : THUXDevice(Port, Address, ID) {}

  void DoIO() override {
    THUXDevice::DoIO();
    if (NeedVersion) NeedVersion = !ReadVersion(HUXVersionNumber);
    uint8_t con, a1, v;
    if (!Exchange(0, ReadInputCmd, con, a1)) {
      SetState(stError);
      return;
    }
    SetState(stOk);
    SetInform("con", std::to_string(con));
    for (uint8_t i = 0; i < ValueCount; ++i) {
      if (!Exchange(i, MeasureCmd, a1, v)) continue;
      if (i <= 1) {
        Values[i] = v / 8.0f;
        if (con == i + 1)
          HUXVcc = static_cast<uint16_t>(Round(Values[i] * 100.0));
        else
          SetInform(i == 0 ? "U1" : "U2", FloatToStrFixed(Values[i], 1, false));
      } else if (i <= 3) {
        Values[i] = (v - 128) * 20.0f;
      } else {
        Values[i] = v / 3.0f;
        SetInform("220", Values[i] > MainsOnAbove ? "on" : "off");
      }
    }
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtFloat: return 4;
      case dtDouble: return 8;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (GetDataSize(DType) == 0) return;
    PutChannelValue(Buf, DType, Values[Addr < ValueCount ? Addr : ValueCount - 1]);
  }

 private:
  bool NeedVersion = true;
  // Supply voltages of inputs 1 and 2, the two measurements, the mains measurement.
  float Values[ValueCount] = {};
};

}  // namespace

extern const TDriverDescriptor XEBDriver = {"XEB", "TXEBDevice", "XEB", 10, CreateDevice<TXEBDevice>};
