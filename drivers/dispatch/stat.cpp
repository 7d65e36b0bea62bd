// STAT — statistics device: counts the devices of its own polling line in a given state.
// Line: none; a device without equipment.
// Channels: dtLong, dtFloat, dtDouble: Addr 0 .. 6 the devices in that state, 255 all devices;
//   the device itself is not counted. Other types carry none.
// Parameters: none of its own.
//
// The health of the whole line shows as ordinary channel values.
#include "core/channels/channel_value.h"
#include "core/description/device_list.h"
#include "drivers/driver_table.h"

namespace {

class TSTATDevice : public TDataSource {
 public:
  TSTATDevice(uint8_t Address, uint16_t AID) : TDataSource(Address, AID) { SetState(stOk); }

  // A number of an address that names no state is never ready. A channel of
  // a type without a number is ready with the device's state: it carries
  // what the thread's script puts into it.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    return (GetDataSize(DType) == 0 || Addr <= 255) && TDataSource::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override { return NumberValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (GetDataSize(DType) == 0) return;
    int32_t n = 0;
    if (Owner != nullptr) {
      n = Owner->CountByState(Addr);
      if (Addr == stOk || Addr == 255) n -= 1;
    }
    PutChannelInt(Buf, DType, n);
  }
};

}  // namespace

extern const TDriverDescriptor STATDriver = {"STAT", "TSTATDevice", "STAT", 1, CreateDevice<TSTATDevice>};
