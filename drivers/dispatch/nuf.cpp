// NUF — key-reader unit on the bus.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every second.
// Channels: dtLong address 0 the last event, 1 the last event that was not 0 (other addresses 0);
//   dtKey the control byte.
// Parameters: KEY1..KEY5 (none).
//
// Once a second one status request carries the control byte last set on a
// dtKey channel and answers the event byte. KEY1 .. KEY5 name up to five key
// codes (16 hexadecimal digits, the last key byte first); they are checked
// and reported in debug lines and kept as configuration.
#include <array>
#include <string>

#include "core/channels/channel_value.h"
#include "core/wire/checksums.h"
#include "drivers/driver_table.h"
#include "framework/access/access_key.h"
#include "framework/bus/hux_device.h"
#include "platform/rtl/exception.h"

namespace {

class TNUFDevice : public THUXDevice {
 public:
  TNUFDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : THUXDevice(APort, Address, AID) { SetAllDataReady(); }

  void DoIO() override {
    THUXDevice::DoIO();
    if (VersionPending) {
      uint16_t version;
      ReadVersion(version);  // the unit is polled whether it answers this or not
      VersionPending = false;
    }
    KeysPending = false;
    uint8_t a1, a2;
    if (Exchange(Control, 1, a1, a2)) {
      Event = a1;
      if (Event != 0) LastEvent = Event;
      SetState(stOk);
    } else {
      SetState(GetLastResult() == -1 ? stFailure : stError);
    }
  }

  // An event beyond the two is never ready; a channel of a type without a
  // value carries the unit's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if (DType == dtLong && Addr > 1) return false;
    return THUXDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtLong: return 4;
      case dtKey: return 1;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (DType == dtLong) PutChannelInt(Buf, dtLong, Addr == 0 ? Event : Addr == 1 ? LastEvent : 0);
    if (DType == dtKey) Buf[0] = Control;
  }

  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override {
    THUXDevice::PutData(Buf, Len, DType, Addr);
    if (DType == dtKey && Len >= 1) Control = Buf[0];  // goes out with the next status request
  }

  void ReadParameters() override;

 private:
  struct TKeySlot {
    uint8_t State = 0;  // 0 not given, 1 valid code, 2 invalid code
    TAccessKey Key{};
    uint8_t CRC = 0;
  };

  uint8_t Control = 0;
  int32_t Event = 0;
  int32_t LastEvent = 0;
  bool VersionPending = true;
  bool KeysPending = false;
  std::array<TKeySlot, 5> KeySlots{};
};

void TNUFDevice::ReadParameters() {
  THUXDevice::ReadParameters();
  for (size_t n = 1; n <= KeySlots.size(); ++n) {
    TKeySlot& slot = KeySlots[n - 1];
    std::string text;
    if (!GetParamStr("KEY" + std::to_string(n), text, "")) continue;
    KeysPending = true;
    if (text.size() != 16) {
      slot.State = 2;
      continue;
    }
    slot.State = 1;
    try {
      HexToKey(text, slot.Key);
    } catch (const EConvertError&) {
      DebugLog("Invalid value of key " + MaskedKey(text) + ", code ignored");
      slot.State = 2;
    }
    slot.CRC = CRC8(slot.Key.data(), static_cast<uint16_t>(slot.Key.size()));
  }
  if (!KeysPending) {
    DebugLog("Not need save code of keys to NUF");
    return;
  }
  for (size_t n = 1; n <= KeySlots.size(); ++n) {
    const TKeySlot& slot = KeySlots[n - 1];
    DebugLog("Key" + std::to_string(n) +
             (slot.State == 1 ? " enable, crc=" + std::to_string(slot.CRC) : std::string(" disable")));
  }
}

}  // namespace

extern const TDriverDescriptor NUFDriver = {"NUF", "TNUFDevice", "NUF", 1, CreateDevice<TNUFDevice>};
