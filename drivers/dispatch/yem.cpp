// YEM — control and indication unit: a byte of phase and signal inputs, a temperature and up to
// four outputs.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every second.
// Channels: dtBit, dtKD, dtFase, dtCooler input bit Addr (from 10: inverted); dtKey output Addr (a
//   control switches it); dtTemperature; dtLong 0 inputs set among bits 0..5, 1 among 0..2, 2
//   among 3..5.
// Parameters: none of its own.
//
// Once a second the driver sends a pending output byte (a set bit switches
// the output off), reads the inputs and the temperature (command 1) and, on
// a unit with status 31h, every sixteenth poll the supply voltage. The
// status, version and the unit's own output state are read at the first
// poll; every request is tried six times.
#include <bit>

#include "core/channels/channel_value.h"
#include "core/support/time_helpers.h"
#include "drivers/driver_table.h"
#include "framework/bus/hux_device.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rounding.h"

namespace {

class TYEMDevice : public THUXDevice {
 public:
  static constexpr uint8_t ReadSignalsCmd = 1, ReadOutputsCmd = 2, WriteOutputsCmd = 3, ReadSupplyCmd = 10;
  // The unit that measures its supply.
  static constexpr uint8_t SupplyDevID = 0x31;
  // Addresses of the inverted inputs start here.
  static constexpr uint16_t InvertedBase = 10;

  TYEMDevice(TZAMPort* Port, uint8_t Address, uint16_t ID) : THUXDevice(Port, Address, ID) { SetRetryCount(6); }

  // A count beyond the three is never ready; the temperature only once one
  // was accepted.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if (DType == dtLong && Addr > 2) return false;
    return DType != dtTemperature || TemperatureValid;
  }

  void DoIO() override {
    THUXDevice::DoIO();
    try {
      ++CycleCount;
      uint8_t a1, a2;
      if (NeedStatus) {
        if (!ReadStatus(DevID)) throw EHUXRequestError("can't read devID");
        ReadVersion(HUXVersionNumber);
        Request(0, ReadOutputsCmd, a1, a2, "can't read current control status");
        Control = a2;
        NeedStatus = false;
      }
      if (ControlPending) {
        Request(Control, WriteOutputsCmd, a1, a2, "can't send control");
        ControlPending = false;
        Delay(100);
      }
      Request(0, ReadSignalsCmd, a1, a2, "can't read current temperature and fase signals");
      Signals = a1;
      TemperatureValid = AcceptTemperature(static_cast<int8_t>(a2), Temperature, Temperature);
      if (DevID == SupplyDevID && CycleCount % 16 == 1) {
        Request(0, ReadSupplyCmd, a1, a2, "can't read HUX vcc");
        HUXVcc = static_cast<uint16_t>(Round((a2 + 6) * 11.992));
      }
      SetState(stOk);
    } catch (const EHUXRequestError& e) {
      SetState(stError);
      DebugLog(e.Message());
    }
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtBit:
      case dtKD:
      case dtFase:
      case dtCooler:
      case dtKey:
      case dtTemperature: return 1;
      case dtLong: return 4;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    switch (DType) {
      case dtBit:
      case dtKD:
      case dtFase:
      case dtCooler: {
        const bool inverted = Addr >= InvertedBase;
        const unsigned bit = (inverted ? Addr - InvertedBase : Addr) & 7u;
        PutChannelInt(Buf, DType, ((Signals >> bit) & 1u) ^ (inverted ? 1u : 0u));
        break;
      }
      case dtKey: PutChannelInt(Buf, DType, (Control >> (Addr & 7u)) & 1u ? 0 : 1); break;
      case dtTemperature: PutChannelInt(Buf, DType, Temperature); break;
      case dtLong: PutChannelInt(Buf, DType, SignalCount(Addr)); break;
      default: break;
    }
  }

  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override {
    if (DType != dtKey || Len < 1) return;
    DebugLog(StrFmt("receive control, SBType=%d Data=%d", Addr, Buf[0]));
    const uint8_t bit = static_cast<uint8_t>(1u << (Addr > 3 ? 3 : Addr));
    if (Buf[0] == 0 || Buf[0] == 2) Control |= bit;                         // off
    if (Buf[0] == 1 || Buf[0] == 3) Control &= static_cast<uint8_t>(~bit);  // on
    ControlPending = true;
  }

 private:
  // Set inputs among bits 0..5 (address 0), 0..2 (1) or 3..5 (2).
  int32_t SignalCount(uint16_t Addr) const {
    switch (Addr) {
      case 0: return std::popcount(Signals & 0x3Fu);
      case 1: return std::popcount(Signals & 0x07u);
      case 2: return std::popcount(Signals & 0x38u);
      default: return 0;
    }
  }

  bool TemperatureValid = false;  // the last raw temperature was accepted
  int8_t Temperature = 0;
  bool ControlPending = false;
  int32_t CycleCount = 0;
  bool NeedStatus = true;
  uint8_t Control = 0;  // output bits as sent; a set bit means off
  uint8_t Signals = 0;
  uint8_t DevID = 0;
};

}  // namespace

extern const TDriverDescriptor YEMDriver = {"YEM", "TYEMDevice", "YEM", 1, CreateDevice<TYEMDevice>};
