// NUF2 — network door unit with key store: two TM key readers, a door output and two further
// outputs, a few input bits, a supply and a second measurement and a store of up to 100 key slots.
// Line: UDP on the IP network, [DIRECT] only (PORT='host:port', port 1030 when absent); polled
//   every second.
// Channels: dtLong the status word; dtString the last key; dtDouble 0 supply, 1 the second
//   measurement; dtKD 0..3 inputs; dtKey 0 door, 1, 2 outputs.
// Parameters: DOORID (-1: keys not checked), OPENTIME (40), SETSUPERKEY (0).
//
// One 52-byte status a second; a new key is checked against the line's
// access database (the reader gives the direction) and opens the door when
// allowed; with the door already open a log row is written instead. With
// SETSUPERKEY the key store is kept equal to the superkeys of the access
// database, every 10 minutes on the monotonic clock.
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/channels/channel_value.h"
#include "drivers/driver_table.h"
#include "framework/access/access_db.h"
#include "framework/access/access_key.h"
#include "framework/net/net_device.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rounding.h"

namespace {

constexpr size_t kStatusSize = 52;
constexpr uint8_t kStatusCmd = 'S', kReadSlotCmd = 'k', kWriteSlotCmd = 'K', kOutputCmd = 'N';
constexpr uint16_t kSlotCount = 100;
constexpr uint64_t kSyncIntervalMs = 10 * 60 * 1000;
const TAccessKey kEmptyKey = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Output code by the output bits (bit 0 door, bit 1 output 1, bit 2 output 2).
constexpr uint8_t kOutputCode[8] = {7, 3, 4, 1, 5, 2, 6, 6};

// One key slot of the unit: to be written, and its key.
struct TKeySlot {
  bool Changed = false;
  TAccessKey Key{};
};

// The unit's slots, index = slot number.
class TNUF2KeyList {
 public:
  bool Contains(const TAccessKey& K) const {
    for (const auto& s : Slots)
      if (s.Key == K) return true;
    return false;
  }
  void MarkDeleted(size_t I) { Slots[I] = {true, kEmptyKey}; }
  // The first slot from 1 on without a valid key takes K; false when none.
  bool Add(const TAccessKey& K) {
    for (size_t i = 1; i < Slots.size(); ++i)
      if (!IsKeyValid(Slots[i].Key)) {
        Slots[i] = {true, K};
        return true;
      }
    return false;
  }
  std::vector<TKeySlot> Slots;
};

class TNUF2Device : public TNetDevice {
 public:
  explicit TNUF2Device(uint16_t AID) : TNetDevice(AID) { CreateSocket(); }

  void DoIO() override;

  // A measurement, input or output the unit does not have is never ready; a
  // channel of a type without a value carries the unit's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override {
    if ((DType == dtDouble && Addr > 1) || (DType == dtKD && Addr > 3) || (DType == dtKey && Addr > 2)) return false;
    return TNetDevice::IsDataReady(DType, Addr);
  }

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtLong: return 4;
      case dtString: return 16;
      case dtDouble: return 8;
      case dtKD:
      case dtKey: return 1;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    switch (DType) {
      case dtLong: PutChannelInt(Buf, DType, StatusData[22] | StatusData[23] << 8); break;
      case dtString:
        if (KeyCode.size() == 16)
          std::memcpy(Buf, KeyCode.data(), 16);
        else
          Buf[0] = 0;
        break;
      case dtDouble: PutChannelValue(Buf, DType, Addr == 0 ? HUXVcc / 100.0 : Addr == 1 ? AnalogNew : 0.0); break;
      case dtKD: {
        bool on = false;
        switch (Addr) {
          case 0: on = StatusData[18] == 0; break;
          case 1: on = (StatusData[1] & 0x08) == 0; break;
          case 2: on = (StatusData[1] & 0x20) == 0; break;
          case 3: on = (StatusData[3] & 0x04) != 0; break;
          default: break;
        }
        Buf[0] = on ? 1 : 0;
        break;
      }
      case dtKey: Buf[0] = Addr < 3 && (UnitOutputs() >> Addr & 1) != 0 ? 1 : 0; break;
      default: break;
    }
  }

  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override {
    TNetDevice::PutData(Buf, Len, DType, Addr);
    if (DType != dtKey || Len < 1) return;
    DebugLog(StrFmt("receive control, SBType=%d Data=%d", Addr, Buf[0]));
    if (Addr < 3) {
      if (Buf[0] == 1 || Buf[0] == 3)
        Outputs = static_cast<uint8_t>(Outputs | 1 << Addr);
      else
        Outputs = static_cast<uint8_t>(Outputs & ~(1 << Addr));
    }
    ImmediatelyDoIO();
  }

  void ReadParameters() override {
    TNetDevice::ReadParameters();
    GetParamInt("DOORID", DoorID, -1);  // -1: no key check; any other number is a door
    GetParamByte("OPENTIME", OpenTime, 40);
    GetParamBool("SETSUPERKEY", SetSuperKey, false);
  }

  void SetResource(TResource* Obj) override {
    TNetDevice::SetResource(Obj);
    if (auto* a = dynamic_cast<IAccessDB*>(Obj)) AccessBase = a;
  }

 private:
  // The output bits of the last status.
  uint8_t UnitOutputs() const {
    return static_cast<uint8_t>((StatusData[17] != 0 ? 1 : 0) | (StatusData[24] != 0 ? 2 : 0) |
                                (StatusData[25] != 0 ? 4 : 0));
  }
  void Output(uint8_t Code) {
    const uint8_t data[2] = {Code, OpenTime};
    if (!ExecCommandRetry(kOutputCmd, 0, data, 2, nullptr, 2)) DebugLog("can't switch relay");
  }
  void SyncKeys();
  void Filters();
  void TakeKey();

  std::array<uint8_t, kStatusSize> StatusData{};
  bool HaveStatus = false;
  uint8_t Outputs = 0;
  std::string KeyCode = NoKeyCode();
  uint8_t LastKeyEvent = 255;
  IAccessDB* AccessBase = nullptr;  // borrowed from the line
  int32_t DoorID = -1;
  uint8_t OpenTime = 40;
  double AnalogValue = 0.0;
  double AnalogNew = 0.0;
  uint16_t LastVcc = 0;
  uint16_t VccSum = 0;
  bool SetSuperKey = false;
  // The last successful synchronisation on the monotonic clock (none yet:
  // at once), so that a clock set back does not stop it.
  std::optional<uint64_t> LastSync;
};

void TNUF2Device::SyncKeys() {
  if (!SetSuperKey || AccessBase == nullptr) return;
  if (LastSync && MonoMs() - *LastSync <= kSyncIntervalMs) return;
  if (!AccessBase->RefreshSuperKeys()) return;
  std::vector<TAccessKey> wanted;
  for (const std::string& code : AccessBase->SuperKeys()) {
    TAccessKey k{};
    try {
      HexToKey(code, k);
      wanted.push_back(k);
    } catch (const Exception& E) {
      DebugLog(E.Message());
    }
  }
  TNUF2KeyList unit;
  for (uint16_t slot = 0; slot < kSlotCount; ++slot) {
    uint8_t ans[10];
    if (!ExecCommandRetry(kReadSlotCmd, slot, nullptr, 0, ans, sizeof ans)) throw Exception("can't read stored keys");
    if (ans[0] == 0xFF && ans[1] == 0xFF) break;
    TKeySlot s;
    std::memcpy(s.Key.data(), ans + 2, 8);
    unit.Slots.push_back(s);
  }
  int32_t added = 0, deleted = 0;
  for (size_t i = 1; i < unit.Slots.size(); ++i) {
    const TAccessKey& k = unit.Slots[i].Key;
    if (!IsKeyValid(k)) continue;
    bool keep = false;
    for (const auto& w : wanted) keep = keep || w == k;
    if (!keep) {
      unit.MarkDeleted(i);
      ++deleted;
    }
  }
  for (const auto& w : wanted) {
    if (unit.Contains(w)) continue;
    if (unit.Add(w))
      ++added;
    else
      DebugLog("no free slot for key " + MaskedKey(w));
  }
  for (size_t i = 1; i < unit.Slots.size(); ++i) {
    if (!unit.Slots[i].Changed) continue;
    if (!ExecCommandRetry(kWriteSlotCmd, static_cast<uint16_t>(i), unit.Slots[i].Key.data(), 8, nullptr, 2))
      throw Exception("can't write key");
  }
  DebugLog(StrFmt("keys synchronization successfully, added:%d deleted:%d", added, deleted));
  LastSync = MonoMs();
}

void TNUF2Device::Filters() {
  const uint8_t vcc = StatusData[19];
  VccSum = VccSum > 0 ? static_cast<uint16_t>(VccSum - VccSum / 16 + vcc) : static_cast<uint16_t>(vcc * 16);
  HUXVcc = static_cast<uint16_t>(Round(VccSum * 178000.0 / 229376.0));
  if (std::abs(static_cast<int32_t>(HUXVcc) - static_cast<int32_t>(LastVcc)) < 500)
    HUXVcc = LastVcc;
  else
    LastVcc = HUXVcc;
  AnalogNew = StatusData[20] * 245.0 / 2560.0;
  if (std::fabs(AnalogNew - AnalogValue) < 0.5)
    AnalogNew = AnalogValue;
  else
    AnalogValue = AnalogNew;
}

void TNUF2Device::TakeKey() {
  if (!ReadKeyCode(&StatusData[7], KeyCode)) return;
  const uint8_t reader = StatusData[16];
  DebugLog("receive TM code: " + MaskedKey(KeyCode) + " for door:" + std::to_string(reader));
  if (AccessBase == nullptr || DoorID == -1) return;
  try {
    if (StatusData[17] == 0) {
      if (AccessBase->CheckKey(KeyCode, DoorID, reader, 1) == 1) {
        DebugLog("access is allowed, opening door...");
        if (reader == 0) Output(1);
        if (reader == 1) Output(2);
      } else {
        DebugLog("access denied");
      }
    } else {
      DebugLog("door is already open");
      AccessBase->WriteLog(KeyCode, DoorID, reader, 2);
    }
  } catch (const std::exception& E) {
    DebugLog(E.what());
  }
}

void TNUF2Device::DoIO() {
  try {
    SyncKeys();
    if (HaveStatus && UnitOutputs() != Outputs) Output(kOutputCode[Outputs & 7]);
    if (!ExecCommandRetry(kStatusCmd, 0, nullptr, 0, StatusData.data(), kStatusSize))
      throw Exception("device not answer");
    Outputs = UnitOutputs();
    HaveStatus = true;
    HUXVersion = StrFmt("%u.%u", StatusData[51], StatusData[50]);
    Filters();
    if (StatusData[15] < LastKeyEvent) TakeKey();
    LastKeyEvent = StatusData[15];
    SetState(stOk);
    SetRetryCount(2);
  } catch (const Exception& E) {
    DebugLog(E.Message());
    SetState(stError);
    SetRetryCount(1);
  }
}

// A network unit: refused on a line with a bus port.
std::unique_ptr<TDataSource> CreateNUF2(TResource* Port, uint8_t, uint16_t ID) {
  if (Port != nullptr) return nullptr;
  return std::make_unique<TNUF2Device>(ID);
}

}  // namespace

extern const TDriverDescriptor NUF2Driver = {"NUF2", "TNUF2Device", "NUF2", 1, CreateNUF2};
