// GYV — level and temperature unit: a five-step level input and a temperature.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every second until the first poll,
//   then every PERIOD seconds.
// Channels: dtGD the level; dtTemperature the temperature.
// Parameters: PERIOD (10: seconds between polls).
//
// Command 1 gives the level (Ans1) and the temperature (Ans2). The first
// poll applies PERIOD, reads the version and takes the first temperature as
// the filter's reference without a level. The temperature filter compares
// each raw value with the previous raw one.
#include "core/channels/channel_value.h"
#include "drivers/driver_table.h"
#include "framework/bus/hux_device.h"

namespace {

class TGYVDevice : public THUXDevice {
 public:
  static constexpr uint8_t ReadCmd = 1;

  TGYVDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : THUXDevice(Port, Address, ID) {}

  void ReadParameters() override {
    THUXDevice::ReadParameters();
    GetParamPeriod(PeriodSeconds, 10);
  }

  void DoIO() override {
    THUXDevice::DoIO();
    if (NeedSetup) {
      SetPeriod(PeriodSeconds / 86400.0);
      ReadVersion(HUXVersionNumber);
      NeedSetup = false;
    }
    uint8_t a1, a2;
    if (!Exchange(0, ReadCmd, a1, a2)) {
      SetState(stError);
      return;
    }
    const int8_t raw = static_cast<int8_t>(a2);
    if (FirstTemperature) {
      FirstTemperature = false;
      LastTemperature = raw;
    } else {
      Level = LevelOf(a1);
    }
    TemperatureValid = AcceptTemperature(raw, LastTemperature, Temperature);
    LastTemperature = raw;
    SetState(stOk);
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtTemperature: return 1;
      case dtGD: return 2;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t) override {
    if (DType == dtTemperature) PutChannelInt(Buf, DType, Temperature);
    if (DType == dtGD) {
      PutChannelInt(Buf, DType, Level, 0);
      PutChannelInt(Buf, DType, 0, 1);
    }
  }

  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    if (DType == dtTemperature && !TemperatureValid && State == stOk) return stWrong;
    return THUXDevice::GetChannelState(DType, Addr);
  }

 private:
  // The level step of the input bits; bit 4 outranks bit 3, which gives the top step.
  static uint8_t LevelOf(uint8_t Bits) {
    if (Bits & 0x10) return 4;
    if (Bits & 0x08) return 5;
    if (Bits & 0x04) return 3;
    if (Bits & 0x02) return 2;
    if (Bits & 0x01) return 1;
    return 0;
  }

  bool FirstTemperature = true;
  bool NeedSetup = true;  // the period and version are still to be set and read
  int8_t Temperature = 0;
  int8_t LastTemperature = 0;  // the last raw value
  bool TemperatureValid = false;
  uint8_t Level = 0;  // 0 .. 5
  double PeriodSeconds = 10;
};

}  // namespace

extern const TDriverDescriptor GYVDriver = {"GYV", "TGYVDevice", "GYV", 1, CreateDevice<TGYVDevice>};
