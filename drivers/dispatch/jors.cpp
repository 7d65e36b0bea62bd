// JORS — door unit: eight inputs of two bits each, a temperature sensor, the supply voltage, a
// status byte with a change counter and a TM key reader.
// Line: the HUX bus ([HUX]) at the unit's bus address; polled every second.
// Channels: dtShort, dtTemperature the temperature; dtString the last valid key (16 hexadecimal
//   digits); dtKD (1 byte) and dtOD (2 bytes) input Addr not in state 0 (Addr 8 and up: status
//   bit 7); dtDD the state of input Addr and 7 (3 shows as 2); dtKey 0.
// Parameters: DOORID (-1: keys not checked), RESETSMOKE (0).
//
// A valid key is read, cleared in the unit and checked with the line's
// access database for the door DOORID; with RESETSMOKE the smoke-reset
// command goes out when an input with a dtDD channel shows state 1.
//
// Status byte: bit 0 the version is read, bit 4 the change counter is held,
// bit 5 the temperature is read, bit 6 a key waits, bit 7 the value of the
// dtKD and dtOD channels from address 8 on.
#include <array>
#include <cstring>
#include <exception>
#include <string>

#include "core/channels/channel_value.h"
#include "core/support/time_helpers.h"
#include "drivers/driver_table.h"
#include "framework/access/access_db.h"
#include "framework/access/access_key.h"
#include "framework/bus/hux_device.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/rounding.h"

namespace {

class TJORSDevice : public THUXDevice {
 public:
  TJORSDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : THUXDevice(APort, Address, AID) { HoldTimer.Start(0); }

  void PrepareChannel(uint8_t DType, uint16_t Addr) override {
    THUXDevice::PrepareChannel(DType, Addr);
    if (DType == dtDD && Addr < 8) Wanted[Addr] = true;
  }

  void DoIO() override;

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtShort:
      case dtTemperature:
      case dtKD:
      case dtDD:
      case dtKey: return 1;
      case dtOD: return 2;
      case dtString: return 16;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    switch (DType) {
      case dtShort:
      case dtTemperature: PutChannelInt(Buf, DType, Temperature); break;
      case dtString: std::memcpy(Buf, KeyCode.data(), 16); break;  // always 16 digits
      case dtKD: Buf[0] = Active(Addr); break;
      case dtOD:
        Buf[0] = Active(Addr);
        Buf[1] = 0;
        break;
      case dtDD: {
        uint8_t s = InputState(Addr & 7);
        Buf[0] = s == 3 ? 2 : s;
        break;
      }
      case dtKey: Buf[0] = 0; break;
      default: break;
    }
  }

  void ReadParameters() override {
    THUXDevice::ReadParameters();
    GetParamInt("DOORID", DoorID, -1);  // -1: no key check; any other number is a door
    GetParamBool("RESETSMOKE", ResetSmoke, false);
  }

  void SetResource(TResource* Obj) override {
    THUXDevice::SetResource(Obj);
    if (auto* a = dynamic_cast<IAccessDB*>(Obj)) AccessBase = a;
  }

 private:
  // One unit command; a failure raises Failure.
  void Command(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2, const char* Failure) {
    if (!Exchange(Data, Cmd, Ans1, Ans2)) throw Exception(Failure);
  }
  uint8_t InputState(uint16_t I) const { return static_cast<uint8_t>((Inputs >> (2 * I)) & 3); }
  uint8_t Active(uint16_t Addr) const { return Addr < 8 ? InputState(Addr) != 0 : (Status & 0x80) != 0; }
  void ReadKey();
  void CheckKey();

  std::array<bool, 8> Wanted{};
  bool ResetSmoke = false;
  IAccessDB* AccessBase = nullptr;             // borrowed from the line
  std::string KeyCode = NoKeyCode();  // the last valid key
  int8_t Temperature = 0;
  uint32_t CycleCount = 0;
  int8_t LastTemperature = 0;
  int32_t DoorID = -1;
  uint16_t Inputs = 0;
  bool FirstTemperature = true;
  uint8_t SeenChangeCount = 0;
  uint8_t ChangeCount = 255;
  uint8_t Status = 0x21;
  TTimer HoldTimer;
};

void TJORSDevice::DoIO() {
  THUXDevice::DoIO();
  ++CycleCount;
  try {
    uint8_t a1 = 0, a2 = 0;
    if (Status & 0x01) {
      uint16_t version;
      if (!ReadVersion(version)) throw Exception("device not answer");
    }
    if (Status & 0x20) {
      Command(0, 9, a1, a2, "device not answer");
      auto raw = static_cast<int8_t>(a1);
      if (FirstTemperature) {
        FirstTemperature = false;
        LastTemperature = raw;
      }
      AcceptTemperature(raw, LastTemperature, Temperature);
      LastTemperature = raw;
    }
    if (Status & 0x40) ReadKey();
    if (ChangeCount != SeenChangeCount) {
      Command(0, 2, a1, a2, "device not answer");
      Inputs = static_cast<uint16_t>(a2 * 256 + a1);
      SeenChangeCount = ChangeCount;
      if (ResetSmoke)
        for (uint16_t i = 0; i < 8; ++i)
          if (Wanted[i] && InputState(i) == 1) {
            Command(0, 11, a1, a2, "can't reset smoke");
            break;
          }
    }
    if ((CycleCount & 15) == 1) {
      Command(0, 10, a1, a2, "can't read HUX vcc");
      HUXVcc = static_cast<uint16_t>(Round((a2 + 6) * 11.992));
    }
    if (!Exchange(0, 1, a1, a2)) {
      ChangeCount = 255;
      Status = 0x20;
      SeenChangeCount = 0;
      throw Exception("device not answer");
    }
    Status = a2;
    if (Status & 0x10)
      HoldTimer.Start(7000);
    else if (HoldTimer.Expired())
      ChangeCount = a1;
    SetState(stOk);
  } catch (const Exception& e) {
    DebugLog(e.Message());
    SetState(stError);
  }
}

void TJORSDevice::ReadKey() {
  TAccessKey key{};
  for (uint8_t d = 0; d < 4; ++d)
    if (!SecretExchange(d, 16, key[2 * d], key[2 * d + 1])) throw Exception("can't read TM code");
  if (!IsKeyValid(key)) {
    DebugLog("receive invalid TM code:" + MaskedKey(key));
    return;
  }
  KeyCode = KeyToHex(key);
  DebugLog("receive TM code: " + MaskedKey(KeyCode));
  uint8_t a1, a2;
  Command(0, 15, a1, a2, "can't reset TM");
  if (AccessBase != nullptr && DoorID != -1) CheckKey();
}

// The check never fails the cycle: a failure leaves the door as it is.
void TJORSDevice::CheckKey() {
  try {
    int32_t r = AccessBase->CheckKey(KeyCode, DoorID, 1, 1);
    DebugLog(r == 1 ? "access is allowed" : "access denied");
  } catch (const std::exception& e) {
    DebugLog(e.what());
  }
}

}  // namespace

extern const TDriverDescriptor JORSDriver = {"JORS", "TJORSDevice", "JORS", 1, CreateDevice<TJORSDevice>};
