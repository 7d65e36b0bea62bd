// JOR — door and contact unit: five watched contacts of two bits each, input 5, the smoke input and
// a temperature sensor.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every second.
// Channels (A = Addr and 7, bit 15 of Addr inverts): dtBit, dtKD, dtGD, dtTYB bit A of the inputs
//   (contact deviations, input 5, smoke); dtOD the same and a 0 byte; dtShort, dtTemperature,
//   dtFloat the temperature; dtDD the alarm state.
// Parameters: NORMA0..NORMA4 (3), FOUNDI (0), SMOKEI (0).
//
// Command 2 gives the contact word (contact i in bits 2i, 2i+1, input 5 in
// bit 10, smoke in bit 11), command 1 the temperature. Each contact is
// compared with its normal state NORMA0..NORMA4; FOUNDI and SMOKEI invert
// input 5 and the smoke input. The alarm state is 2 while input 5 is active,
// 1 after the smoke input became active, else 0. A smoke alarm starts a
// cycle of ten polls whose first five send the data byte 1 with both
// commands.
#include <string>

#include "core/channels/channel_value.h"
#include "drivers/driver_table.h"
#include "framework/bus/hux_device.h"
#include "platform/rtl/rounding.h"

namespace {

class TJORDevice : public THUXDevice {
 public:
  static constexpr uint8_t TemperatureCmd = 1, ContactsCmd = 2;
  static constexpr int Attempts = 7;
  static constexpr int Contacts = 5;
  static constexpr uint8_t Input5Bit = 5, SmokeBit = 6;
  // Polls of the cycle after a smoke alarm, and those that send data byte 1.
  static constexpr uint8_t CycleLength = 10, CycleDataPolls = 5;

  TJORDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : THUXDevice(Port, Address, ID) { SetAllDataReady(); }

  void DoIO() override;

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtBit:
      case dtKD:
      case dtGD:
      case dtTYB:
      case dtShort:
      case dtTemperature:
      case dtDD: return 1;
      case dtOD: return 2;
      case dtFloat: return 4;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    switch (DType) {
      case dtBit:
      case dtKD:
      case dtGD:
      case dtTYB: Buf[0] = InputBit(Addr); break;
      case dtOD:
        Buf[0] = InputBit(Addr);
        Buf[1] = 0;
        break;
      case dtShort:
      case dtTemperature:
      case dtFloat: PutChannelInt(Buf, DType, Temperature); break;
      case dtDD: Buf[0] = AlarmState; break;
      default: break;
    }
  }

 private:
  uint8_t InputBit(uint16_t Addr) const {
    const uint8_t bit = (Inputs >> (Addr & 7)) & 1;
    return (Addr & 0x8000) != 0 ? bit ^ 1 : bit;
  }
  // A parameter that is "set" when not 0.
  bool Flag(const char* Name) {
    double v;
    GetParamFloat(Name, v, 0);
    return v != 0;
  }
  // The data byte of this poll; moves the cycle on.
  uint8_t CycleData();
  // Both commands with the data byte, up to seven times; false when all failed.
  bool ReadUnit(uint8_t D, uint16_t& Word, int8_t& RawTemperature);
  // The deviation and input bits of a contact word.
  uint8_t Evaluate(uint16_t Word);

  uint8_t AlarmState = 0;  // 0 normal, 1 smoke alarm, 2 input 5 active
  uint8_t RepeatCount = 0;
  int8_t Temperature = 0;
  uint8_t Inputs = 0;
  int8_t LastTemperature = 0;
  bool FirstTemperature = true;
  bool NeedVersion = true;
};

uint8_t TJORDevice::CycleData() {
  if (RepeatCount == 0) return 0;
  const uint8_t d = RepeatCount <= CycleDataPolls ? 1 : 0;
  RepeatCount = RepeatCount >= CycleLength ? 0 : RepeatCount + 1;
  return d;
}

bool TJORDevice::ReadUnit(uint8_t D, uint16_t& Word, int8_t& RawTemperature) {
  uint8_t a1, a2, t1, t2;
  for (int i = 0; i < Attempts; ++i)
    if (ExchangeOnce(D, ContactsCmd, a1, a2) && ExchangeOnce(D, TemperatureCmd, t1, t2)) {
      Word = static_cast<uint16_t>(a1 * 256 + a2);
      RawTemperature = static_cast<int8_t>(t1);
      return true;
    }
  return false;
}

uint8_t TJORDevice::Evaluate(uint16_t W) {
  uint8_t s = 0;
  for (int i = 0; i < Contacts; ++i) {
    // a two-bit state: the low two bits of the rounded value (4 is 0, -1 is 3)
    const std::string key = "NORMA" + std::to_string(i);
    int32_t norma;
    GetParamInt(key, norma, 3);
    if ((W & 3) != ParamLowBits(key, static_cast<uint32_t>(norma), 3)) s |= static_cast<uint8_t>(1u << i);
    W >>= 2;
  }
  if ((W & 1) != 0) s |= 1u << Input5Bit;
  if (Flag("FOUNDI")) s ^= 1u << Input5Bit;
  if ((W & 2) != 0) s |= 1u << SmokeBit;
  if (Flag("SMOKEI")) s ^= 1u << SmokeBit;
  return s;
}

void TJORDevice::DoIO() {
  THUXDevice::DoIO();
  if (NeedVersion) {
    ReadVersion(HUXVersionNumber);
    NeedVersion = false;
  }
  uint16_t word;
  int8_t raw;
  if (!ReadUnit(CycleData(), word, raw)) {
    SetState(GetLastResult() == brNoBox ? stFailure : stError);
    return;
  }
  SetState(stOk);
  const uint8_t s = Evaluate(word);
  if (FirstTemperature) {
    FirstTemperature = false;
    LastTemperature = raw;
  }
  AcceptTemperature(raw, LastTemperature, Temperature);
  LastTemperature = raw;
  Inputs = s;
  if ((s & (1u << Input5Bit)) != 0) {
    AlarmState = 2;
  } else if (RepeatCount == 0) {
    if ((s & (1u << SmokeBit)) != 0) {
      AlarmState = 1;
      RepeatCount = 1;
    } else {
      AlarmState = 0;
    }
  }
}

}  // namespace

extern const TDriverDescriptor JORDriver = {"JOR", "TJORDevice", "JOR", 1, CreateDevice<TJORDevice>};
