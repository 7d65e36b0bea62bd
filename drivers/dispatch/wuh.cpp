// WUH — temperature unit: six sensors, one read per poll.
// Line: the HUX bus ([HUX]) at the unit's bus address, always in check mode; polled every 5 s.
// Channels: dtTemperature 0..5 the sensor.
// Parameters: none of its own.
//
// Command 1 with the sensor number times 32 as data reads one sensor, so
// each sensor is read every sixth poll. A reading of 85 is ignored; one
// outside -49 .. 124 counts as invalid, and a sensor with five invalid
// readings in a row reports stFailure until a valid one arrives. A sensor
// whose request failed reads -126.
#include "core/channels/channel_value.h"
#include "drivers/driver_table.h"
#include "framework/bus/hux_device.h"

namespace {

class TWUHDevice : public THUXDevice {
 public:
  static constexpr uint8_t ReadSensorCmd = 1;
  static constexpr uint8_t SensorCount = 6;
  static constexpr uint8_t MaxFailures = 5;
  static constexpr int8_t NoAnswer = -126;  // 82h
  static constexpr int8_t Ignored = 85;
  static constexpr int8_t MinValid = -49, MaxValid = 124;

  TWUHDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : THUXDevice(Port, Address, ID) {}

  bool AlwaysCRC() override { return true; }

  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    return DType == dtTemperature && Addr < SensorCount && Ready[Addr];
  }

  uint8_t GetChannelState(uint8_t DType, uint16_t Addr) override {
    if (State != stOk) return State;
    if (DType != dtTemperature || Addr >= SensorCount) return stFailure;
    return FailCount[Addr] >= MaxFailures ? stFailure : stOk;
  }

  void DoIO() override {
    THUXDevice::DoIO();
    const uint8_t sensor = CurrentSensor;
    CurrentSensor = static_cast<uint8_t>((CurrentSensor + 1) % SensorCount);
    uint8_t a1, a2;
    if (!Exchange(static_cast<uint8_t>(sensor * 32), ReadSensorCmd, a1, a2)) {
      SetState(stError);
      Temperatures[sensor] = NoAnswer;
      return;
    }
    SetState(stOk);
    const int8_t t = static_cast<int8_t>(a2);
    if (t == Ignored) return;
    if (t >= MinValid && t <= MaxValid) {
      Temperatures[sensor] = t;
      FailCount[sensor] = 0;
      Ready[sensor] = true;
    } else if (FailCount[sensor] < MaxFailures) {
      ++FailCount[sensor];
    } else {
      Ready[sensor] = true;  // reports its failure
    }
  }

  uint16_t GetDataSize(uint8_t DType) override { return DType == dtTemperature ? 1 : 0; }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (DType == dtTemperature && Addr < SensorCount) PutChannelInt(Buf, DType, Temperatures[Addr]);
  }

 private:
  int8_t Temperatures[8] = {};
  bool Ready[8] = {};         // the sensor has a value to report
  uint8_t FailCount[8] = {};  // invalid readings in a row, up to 5
  uint8_t CurrentSensor = 0;  // read at the next poll
};

}  // namespace

extern const TDriverDescriptor WUHDriver = {"WUH", "TWUHDevice", "WUH", 5, CreateDevice<TWUHDevice>};
