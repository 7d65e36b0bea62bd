// RAQ — level unit: a left and a right channel and a temperature sensor.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every 1.5 seconds.
// Channels: dtTemperature the temperature; dtOD the 8-byte level record.
// Parameters: ADDINFO (0).
//
// Command 2 gives the raw temperature and a status byte (bit 2: no
// temperature; bits 0-1: the level state); when the level state is set or
// changes back to 0 the channels' additional information is read (commands 3
// and 4; with ADDINFO always); command 1 starts the next conversion. The dtOD
// value is the level record: level state (0, 1, 3 or 5), 2, left channel,
// right channel and the two bytes of command 7 read at the first poll.
#include <algorithm>

#include "core/channels/channel_value.h"
#include "drivers/driver_table.h"
#include "framework/bus/hux_device.h"

namespace {

class TRAQDevice : public THUXDevice {
 public:
  static constexpr uint8_t StartCmd = 1, ReadStatusCmd = 2, LeftInfoCmd = 3, RightInfoCmd = 4, LevelValuesCmd = 7;
  static constexpr uint8_t NoTemperatureBit = 0x04;
  static constexpr uint16_t LevelInfoSize = 8;

  TRAQDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : THUXDevice(Port, Address, ID) {}

  void ReadParameters() override {
    THUXDevice::ReadParameters();
    GetParamBool("ADDINFO", AddInfo, false);
  }

  bool IsDataReady(uint8_t DType, uint16_t) override { return DType != dtTemperature || TemperatureValid; }

  void DoIO() override {
    THUXDevice::DoIO();
    try {
      uint8_t a1, a2;
      if (NeedVersion) {
        ReadVersion(HUXVersionNumber);
        Request(0, LevelValuesCmd, LevelInfo[6], LevelInfo[7], "can't read values of level");
        NeedVersion = false;
      }
      Request(0, ReadStatusCmd, a1, a2, "can't read current temperature and status");
      const uint8_t status = a2;
      if ((status & NoTemperatureBit) == 0)
        TemperatureValid = AcceptTemperature(static_cast<int8_t>(a1), Temperature, Temperature);
      bool readInfo = true;
      switch (status & 0x03) {
        case 0:
          readInfo = LevelInfo[0] != 0 || AddInfo;
          LevelInfo[0] = 0;
          break;
        case 1: LevelInfo[0] = 5; break;
        case 2: LevelInfo[0] = 3; break;
        default: LevelInfo[0] = 1; break;
      }
      if (readInfo) {
        Request(0, LeftInfoCmd, a1, a2, "can't read additional info for left channel");
        LevelInfo[2] = a1;
        LevelInfo[3] = a2;
        Request(0, RightInfoCmd, a1, a2, "can't read additional info for right channel");
        LevelInfo[4] = a1;
        LevelInfo[5] = a2;
      }
      Request(0, StartCmd, a1, a2, "can't start conversion");
      DebugLog("read ok");
      SetState(stOk);
    } catch (const EHUXRequestError& e) {
      SetState(stError);
      DebugLog(e.Message());
    }
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtTemperature: return 1;
      case dtOD: return LevelInfoSize;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t) override {
    if (DType == dtTemperature) PutChannelInt(Buf, DType, Temperature);
    // the level record is wider than dtOD's own values: its bytes as they are
    if (DType == dtOD) std::copy(LevelInfo, LevelInfo + LevelInfoSize, Buf);
  }

 private:
  // Level state, 2, left channel (2), right channel (2), command 7 (2).
  uint8_t LevelInfo[LevelInfoSize] = {0, 2, 0, 0, 0, 0, 0, 0};
  bool TemperatureValid = false;
  int8_t Temperature = 0;
  bool NeedVersion = true;  // version and command 7 still to be read
  bool AddInfo = false;
};

}  // namespace

extern const TDriverDescriptor RAQDriver = {"RAQ", "TRAQDevice", "RAQ", 1.5, CreateDevice<TRAQDevice>};
