// IDRA — IDRA sensor row: a Modbus slave serving SENSCOUNT sensors.
// Line: serial 8N1 at SPEED, behind the converter unit on the bus ([HUX]) or on the device's own
//   line ([DIRECT], PORT); first period 1 s.
// Channels: Addr 2 x s + k value k (0 or 1) of sensor s as dtLong, dtFloat or dtDouble; ready once
//   its sensor has been polled, and in stFailure while the sensor's status says it is out of order
//   or its last read got no valid answer.
// Parameters: SENSCOUNT (1: sensors), PERIOD (10: minutes per round), RETRY (3: attempts per
//   request), ADDR (10: slave address), SPEED (9600; a speed the line cannot run gives 9600), and
//   USEASCII and the line's own keys of the Modbus base.
//
// Sensor s is five input registers from 5 x s: two 32-bit values (high word
// first, signed) and a status word whose bit 0 says the sensor is in order.
// One sensor is read per poll, in turn; after the first round PERIOD minutes
// are spread over the sensors, so each is read once per PERIOD.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "core/channels/channel_value.h"
#include "core/device/tc_error.h"
#include "core/wire/byte_codec.h"
#include "drivers/driver_table.h"
#include "framework/line/meter_list.h"
#include "framework/line/modbus_device.h"
#include "framework/line/nyl_transport.h"
#include "platform/rtl/format.h"

namespace {

struct TIDRASensor : TMeterState {
  int32_t Value0 = 0;
  int32_t Value1 = 0;
  uint16_t Status = 0;  // bit 0: the sensor is in order
  bool Ready = false;   // polled at least once
};

class TIDRADevice : public TMeterListDevice<TModBusDevice, TIDRASensor> {
 public:
  static constexpr uint16_t RegistersPerSensor = 5;
  // The most sensors whose registers the slave's 16-bit register numbers reach.
  static constexpr int32_t MaxSensors = 65536 / RegistersPerSensor;

  TIDRADevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : TMeterListDevice(Port, Address, ID) {
    ModeFailText = "can't set serial mode";
  }

  void ReadParameters() override {
    TModBusDevice::ReadParameters();
    int32_t count = 1;
    GetParamInt("SENSCOUNT", count, 1, {.Max = MaxSensors});
    // a count below none gives no sensors: every poll fails
    if (count < 0) {
      ParamNotTaken("SENSCOUNT", "0");
      count = 0;
    }
    GetParamPeriod(CyclePeriod, 10);
    SpeedCode = ReadSlaveParameters(10);
    try {
      SetMeters(std::vector<uint32_t>(static_cast<size_t>(count)));
      for (size_t i = 0; i < Meters.size(); ++i) Meters[i].Address = static_cast<uint32_t>(i);
      DebugLog(StrFmt("count of sensors: %d retry count: %d addr: %u", count, RetryCount, unsigned{SlaveAddress}));
    } catch (const std::exception&) {
      DebugLog("can't allocate memory");
      Meters.clear();
    }
  }

  // The base's poll; without sensors every poll that got the line mode ends
  // in stFailure.
  void DoIO() override {
    TMeterListDevice::DoIO();
    if (Meters.empty() && ModeSet) SetState(stFailure);
  }

  bool IsDataReady(uint8_t /*DType*/, uint16_t Addr) override {
    const TIDRASensor* s = MeterAt(Addr / 2);
    return s != nullptr && s->Ready;
  }

  uint8_t GetChannelState(uint8_t /*DType*/, uint16_t Addr) override {
    if (State != stOk) return State;
    const TIDRASensor* s = MeterAt(Addr / 2);
    return s != nullptr && (s->Status & 1) != 0 ? stOk : stFailure;
  }

  uint16_t GetDataSize(uint8_t DType) override { return NumberValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (GetDataSize(DType) == 0) return;
    const TIDRASensor* s = MeterAt(Addr / 2);
    PutChannelInt(Buf, DType, s == nullptr ? 0 : Addr % 2 == 0 ? s->Value0 : s->Value1);
  }

 protected:
  bool SetLineMode() override {
    ModeSet = TMeterListDevice::SetLineMode();
    return ModeSet;
  }

  // One sensor's five registers; a failed read clears its status when the
  // request went out (no valid answer) and only fails the device when it did
  // not. The round moves on either way. Every sensor is read from the one
  // slave, and an answer names neither its registers nor (looked at) its
  // slave: the line is told of no units (SetAnswerUnit), one sensor's late
  // answer passing for another's.
  TMeterOutcome PollMeter(TIDRASensor& S) override {
    S.Ready = true;
    try {
      std::array<uint8_t, 2 * RegistersPerSensor> buf{};
      const uint32_t first = RegistersPerSensor * S.Address;
      if (!ReadRegisters(buf.data(), StrFmt("3%u", first + 1), RegistersPerSensor))
        throw ETCError("device not answer", LastError == erNotSent ? ETCError::PathFailed : ETCError::AnswerFailed);
      TByteReader r(buf.data(), buf.size());
      S.Value0 = r.S32BE();
      S.Value1 = r.S32BE();
      S.Status = r.U16BE();
      SetState(stOk);
    } catch (const ETCError& e) {
      DebugLog(e.GetText());
      if (e.Code != ETCError::PathFailed) {
        S.Status = 0;
        SetState(stFailure);
      } else {
        SetState(stError);
      }
    }
    return TMeterOutcome::Kept;
  }

 private:
  bool ModeSet = false;
};

}  // namespace

extern const TDriverDescriptor IDRADriver = {"IDRA", "TIDRADevice", "IDRA", 1, CreateDevice<TIDRADevice>};
