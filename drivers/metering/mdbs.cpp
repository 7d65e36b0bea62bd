// MDBS — generic Modbus register reader: any Modbus slave.
// Line: serial 8N1 at SPEED, behind the converter unit on the bus ([HUX]) or on the device's own
//   line ([DIRECT], PORT); first period 1 s, 20 s after a failed poll.
// Channels: Addr N the 16-bit content of register N of the list, unsigned, as dtLong, dtFloat,
//   dtWord or dtDouble (a discrete input is 0 or 1).
// Parameters: REG0, REG1, ... (none: registers as reference numbers up to the first missing key),
//   PERIOD (10: minutes after a good poll), RETRY (3: attempts per request), ADDR (1: slave address),
//   SPEED (9600; a speed the line cannot run gives 9600), and USEASCII and the line's own keys of the
//   Modbus base.
//
// The reference numbers name the table and the register: "40001" holding
// register 0, "30001" input register 0, "10001" discrete input 0. Each poll
// reads the listed registers one request each, in list order.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/wire/bytes.h"
#include "drivers/driver_table.h"
#include "framework/line/modbus_device.h"

namespace {

class TMDBSDevice : public TModBusDevice {
 public:
  static constexpr double RetrySeconds = 20;

  TMDBSDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : TModBusDevice(Port, Address, ID) {}

  void ReadParameters() override {
    TModBusDevice::ReadParameters();
    GetParamPeriod(PeriodMinutes, 10);
    SpeedCode = ReadSlaveParameters(1);
    // A REG that is no number ends the list where it stands: the registers
    // before it are read, the message goes to the debug log.
    uint32_t reg = 0;
    try {
      while (GetParamDWord("REG" + std::to_string(Registers.size()), reg, 0, {.Instead = kTakenAsAbsent}))
        Registers.push_back(reg);
    } catch (const EParameterError& e) {
      DebugLog(e.Message());
    }
    Values.assign(Registers.size(), 0);
  }

  void DoIO() override {
    TModBusDevice::DoIO();
    try {
      if (!ModeSet) {
        ModeSet = SetMode(SpeedCode, 8, 1);
        if (!ModeSet) throw ETCError("can't set serial mode", ETCError::PathFailed);
      }
      if (Registers.empty()) {
        SetState(stFailure);
        return;
      }
      for (size_t i = 0; i < Registers.size(); ++i) ReadWords(&Values[i], std::to_string(Registers[i]), 1);
      DebugLog("data read successfully");
      SetState(stOk);
      SetPeriod(PeriodMinutes / 1440.0);
    } catch (const ETCError& e) {
      HandleTCError(*this, e);
      SetPeriod(RetrySeconds / 86400.0);
    }
  }

  // A register beyond the list is never ready; a channel of a type without
  // a value carries the device's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    return (GetDataSize(DType) == 0 || Addr < Values.size()) && TModBusDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtLong:
      case dtFloat: return 4;
      case dtWord: return 2;
      case dtDouble: return 8;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (GetDataSize(DType) == 0) return;
    const uint16_t value = Addr < Values.size() ? Values[Addr] : 0;
    PutChannelInt(Buf, DType, value);
  }

 private:
  // Count registers of the reference RegSpec into Words, as host words.
  void ReadWords(uint16_t* Words, const std::string& RegSpec, uint16_t Count) {
    std::vector<uint8_t> buf(2 * static_cast<size_t>(Count));
    if (!ReadRegisters(buf.data(), RegSpec, Count))
      throw ETCError("device not answer", LastError == erNotSent ? ETCError::PathFailed : ETCError::AnswerFailed);
    uint16_t reg = 0;
    uint8_t fn = 0;
    ParseRegisterSpec(RegSpec, reg, fn);
    for (uint16_t i = 0; i < Count; ++i)
      Words[i] = fn == 2 ? GetBit(buf.data(), i) : static_cast<uint16_t>(buf[2 * i] << 8 | buf[2 * i + 1]);
  }

  bool ModeSet = false;
  uint8_t SpeedCode = DefaultSpeedCode;
  std::vector<uint32_t> Registers;  // the REG values in key order
  std::vector<uint16_t> Values;     // the last value read of each register
  double PeriodMinutes = 10;
};

}  // namespace

extern const TDriverDescriptor MDBSDriver = {"MDBS", "TMDBSDevice", "MDBS", 1, CreateDevice<TMDBSDevice>};
