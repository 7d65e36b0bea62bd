// XW — small input unit: four input bits.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every PERIOD seconds.
// Channels: dtTYB 0..3 the inputs, 10..13 the same inverted, 4 the number of inputs set, 5 the
//   number of the highest one set.
// Parameters: PERIOD (7: seconds between polls).
//
// The inputs are read with command 2; command 1 follows as a single attempt
// whose answer is not used.
#include <bit>

#include "core/channels/channel_value.h"
#include "drivers/driver_table.h"
#include "framework/bus/hux_device.h"

namespace {

class TXWDevice : public THUXDevice {
 public:
  static constexpr uint8_t ReadInputsCmd = 2, ReadNextCmd = 1;

  TXWDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : THUXDevice(Port, Address, ID) {}

  void ReadParameters() override {
    THUXDevice::ReadParameters();
    PeriodParam(TPeriodUnit::Seconds, 7);
  }

  void DoIO() override {
    THUXDevice::DoIO();
    uint8_t bits, a1, a2;
    if (!Exchange(0, ReadInputsCmd, a1, bits)) {
      SetState(stError);
      return;
    }
    ExchangeOnce(0, ReadNextCmd, a1, a2);
    SetState(stOk);
    if (bits != InputBits) {
      InputBits = bits;
      const unsigned inputs = InputBits & 0x0Fu;
      InputCount = static_cast<uint8_t>(std::popcount(inputs));
      HighestInput = static_cast<uint8_t>(std::bit_width(inputs));
    }
  }

  // An input the unit does not have is never ready; a channel of a type
  // without a value carries the unit's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if (DType == dtTYB && !(Addr <= 5 || (Addr >= 10 && Addr <= 13))) return false;
    return THUXDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override { return DType == dtTYB ? 1 : 0; }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (DType != dtTYB) return;
    PutChannelInt(Buf, DType, Input(Addr));
  }

 private:
  uint8_t Input(uint16_t Addr) const {
    if (Addr <= 3) return (InputBits >> Addr) & 1;
    if (Addr == 4) return InputCount;
    if (Addr == 5) return HighestInput;
    if (Addr >= 10 && Addr <= 13) return ((InputBits >> (Addr - 10)) & 1) ^ 1;
    return 0;
  }

  uint8_t InputBits = 0;
  uint8_t InputCount = 0;
  uint8_t HighestInput = 0;  // 1 + the highest input set, 0 when none
};

}  // namespace

extern const TDriverDescriptor XWDriver = {"XW", "TXWDevice", "XW", 1, CreateDevice<TXWDevice>};
