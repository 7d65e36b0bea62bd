// JORE — network door controller: eight analogue inputs measured twice, bit inputs, four relays
// (relay 0 opens the door), a smoke reset and a TM key reader.
// Line: UDP on the IP network ([DIRECT], PORT='host:port', port 1030 when absent; 255.255.255.255
//   finds the unit by broadcast); polled every PERIOD seconds.
// Channels: dtLong 0..15 raw measurements; dtDouble 0..15 line resistances (ohms); dtString the
//   last key; dtKD 0..7 bit inputs; dtOD 0..7; dtDD 0..7 state of the two-measurement inputs,
//   8..15 of the single ones; dtKey 0..3 the relays.
// Parameters: DOORID (-1: keys not checked), OPENTIME (40), PERIOD (1: seconds between polls),
//   TIMEOUT (none), USEASYNC (0), RESETSMOKE (0).
//
// One 62-byte status per period, synchronously or (USEASYNC) requested at
// the end of one cycle and taken at the start of the next. A new key is
// checked against the line's access database for DOORID; an allowed key
// switches relay 0 on for OPENTIME. With PORT 255.255.255.255 the unit is
// first found by a broadcast discovery and then addressed by its MAC; only
// the address that answered the discovery is listened to.
#include <array>
#include <cmath>
#include <cstring>

#include "core/channels/channel_value.h"
#include "core/support/time_helpers.h"
#include "drivers/driver_table.h"
#include "framework/access/access_db.h"
#include "framework/access/access_key.h"
#include "framework/net/net_device.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/format.h"

namespace {

constexpr size_t kStatusSize = 62;
constexpr size_t kDiscoverySize = 136;
constexpr int kDiscoveryWaits = 21, kDiscoveryStepMs = 100;
constexpr uint8_t kStatusCmd = 'S', kRelayCmd = 'N', kSmokeCmd = 'O';
constexpr uint8_t kSmokeData = 0x32;
constexpr uint32_t kHoldMs = 7000;

// Line resistance in ohms of a raw measurement byte.
double Resistance(uint8_t B) {
  const double v = B * 20.346 / 255;
  if (v >= 20.0) return 65535.0;
  return 1000 * v / (20.346 - v);
}

// Two-measurement rule (inputs 0..7).
uint8_t StateOfTwo(uint8_t M1, uint8_t M2) {
  if (Resistance(M2) > 4950) return 2;
  const double r1 = Resistance(M1);
  if (r1 > 1000) return 0;
  if (r1 > 300) return 1;
  return 2;
}

// One-measurement rule (addresses 8..15).
uint8_t StateOfOne(uint8_t M) {
  const double r = Resistance(M);
  if (r > 33000) return 2;
  if (r > 4950) return 1;
  if (r > 1650) return 0;
  return 2;
}

class TJOREDevice : public TNetDevice {
 public:
  TJOREDevice(uint8_t, uint16_t AID) : TNetDevice(AID) {
    CreateSocket();
    RelayRequests.fill(-1);
  }

  // A value the controller does not have is never ready; a channel of a
  // type without a value carries the controller's state.
  bool IsDataReady(uint8_t DType, uint16_t Addr) override { return Serves(DType, Addr) && !(UseAsync && FirstPoll); }

  void PrepareChannel(uint8_t DType, uint16_t Addr) override {
    TNetDevice::PrepareChannel(DType, Addr);
    if (DType == dtDD && Addr < 8) Wanted[Addr] = true;
  }

  void DoIO() override;

  uint16_t GetDataSize(uint8_t DType) override {
    switch (DType) {
      case dtLong: return 4;
      case dtString: return 16;
      case dtDouble: return 8;
      case dtKD: return 1;
      case dtOD: return 2;
      case dtDD: return 1;
      case dtKey: return 1;
      default: return 0;
    }
  }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    switch (DType) {
      case dtLong: PutChannelInt(Buf, DType, Raw(Addr)); break;
      case dtString:
        if (KeyCode.size() == 16)
          std::memcpy(Buf, KeyCode.data(), 16);
        else
          Buf[0] = 0;
        break;
      case dtDouble: PutChannelValue(Buf, DType, Addr < 16 ? Resistance(static_cast<uint8_t>(Raw(Addr))) : 0.0); break;
      case dtKD: Buf[0] = Addr < 8 ? (KDBits >> Addr & 1) : StatusData[37] == 0 ? 1 : 0; break;
      case dtOD:
        if (Addr < 8) {
          Buf[0] = ODBits >> Addr & 1;
          Buf[1] = 0;
        }
        break;
      case dtDD:
        if (Addr < 8)
          Buf[0] = StateOfTwo(Measure1[Addr], Measure2[Addr]);
        else if (Addr < 16)
          Buf[0] = StateOfOne(Measure1[Addr - 8]);
        else
          Buf[0] = 0;
        break;
      case dtKey:
        if (Addr < 4) Buf[0] = ((Relays >> Addr & 1) != 0 || (Addr == 0 && StatusData[52] != 0)) ? 1 : 0;
        break;
      default: break;
    }
  }

  void PutData(const uint8_t* Buf, size_t Len, uint8_t DType, uint16_t Addr) override {
    TNetDevice::PutData(Buf, Len, DType, Addr);
    if (DType != dtKey || Len < 1) return;
    DebugLog(StrFmt("receive control, SBType=%d Data=%d", Addr, Buf[0]));
    if (Addr >= 4) return;
    if (Buf[0] == 0 || Buf[0] == 2) Relays = static_cast<uint8_t>(Relays & ~(1 << Addr));
    if (Buf[0] == 1 || Buf[0] == 3) Relays = static_cast<uint8_t>(Relays | 1 << Addr);
    ImmediatelyDoIO();
  }

  uint8_t GetChannelState(uint8_t DType, uint16_t) override {
    if (State != stOk) return State;
    if ((DType == dtKD || DType == dtOD || DType == dtDD) && StatusData[36] < 180) return stFailure;
    return stOk;
  }

  void ReadParameters() override {
    TNetDevice::ReadParameters();
    GetParamInt("DOORID", DoorID, -1);  // -1: no key check; any other number is a door
    GetParamBool("RESETSMOKE", ResetSmoke, false);
    GetParamByte("OPENTIME", OpenTime, 40);
    GetParamPeriod(PeriodSeconds, 1);
    int32_t timeout;
    if (GetParamBounded("TIMEOUT", timeout, Timeout, kMaxTimeoutMs)) SetTimeout(timeout);
    GetParamBool("USEASYNC", UseAsync, false);
  }

  void SetResource(TResource* Obj) override {
    TNetDevice::SetResource(Obj);
    if (auto* a = dynamic_cast<IAccessDB*>(Obj)) AccessBase = a;
  }

 private:
  // The controller has the value of (DType, Addr); a type without a value
  // has none at any address and is served as the controller's state.
  static bool Serves(uint8_t DType, uint16_t Addr) {
    switch (DType) {
      case dtString:
      case dtKD: return true;
      case dtLong:
      case dtDouble:
      case dtDD: return Addr < 16;
      case dtOD: return Addr < 8;
      case dtKey: return Addr < 4;
      default: return true;
    }
  }
  // The raw measurement of a dtLong / dtDouble address.
  int32_t Raw(uint16_t Addr) const {
    if (Addr < 8) return StatusData[20 + Addr];
    if (Addr < 16) return StatusData[28 + Addr - 8];
    return 0;
  }
  void Discover();
  void Relay(uint8_t I, bool On);
  void SmokeReset();
  void TakeKey();

  double PeriodSeconds = 1;
  bool UseAsync = false;
  int32_t StatusRequest = -1;
  std::array<int32_t, 4> RelayRequests{};
  int32_t SmokeRequest = -1;
  std::array<uint8_t, kStatusSize> StatusData{};
  uint8_t Relays = 0;
  uint8_t KDBits = 0;
  uint8_t ODBits = 0;
  bool FirstPoll = true;
  bool NeedSearch = true;
  std::array<uint8_t, 8> Measure1{};
  std::array<uint8_t, 8> Measure2{};
  bool HaveStatus = false;
  bool ResetSmoke = false;
  std::array<bool, 8> Wanted{};
  std::string KeyCode = NoKeyCode();
  uint8_t LastKeyEvent = 255;
  IAccessDB* AccessBase = nullptr;  // borrowed from the line
  int32_t DoorID = -1;
  uint8_t OpenTime = 40;
  TTimer HoldTimer;
  int32_t FailCount = 0;
};

void TJOREDevice::Discover() {
  DebugLog("try broadcast search jor-e...");
  bool found = false;
  try {
    std::unique_ptr<TUdpSocket> s = NewUdpSocket();
    s->Open();
    s->SetBroadcast(true);
    static const uint8_t kFind[] = {'C', 'O', 'R', 'V', 'A', 'L', '_', 'F', 'I', 'N', 'D', '_', '2', 0};
    s->SendTo(NetBroadcastTarget(), kFind, sizeof kFind);
    uint8_t buf[2048];
    // Up to 21 waits of 100 ms, each followed by reading what came; replies
    // of a wrong size or kind coming without end hold the search no longer
    // than that, and a stop request ends it at once.
    const uint64_t deadline = MonoMs() + kDiscoveryWaits * kDiscoveryStepMs;
    auto going = [&] { return !found && !IsTerminated() && MonoMs() < deadline; };
    for (int wait = 0; wait < kDiscoveryWaits && going(); ++wait) {
      if (!s->WaitReadable(kDiscoveryStepMs)) continue;
      TSockAddr from;
      int n;
      while (going() && (n = s->ReceiveFrom(buf, sizeof buf, 0, from)) >= 0) {
        DebugLog(StrFmt("receive packet: size:%d typ:%X", n, n > 0 ? buf[0] : 0));
        if (static_cast<size_t>(n) != kDiscoverySize || buf[0] != 0x49) continue;
        TMACAddress mac;
        std::memcpy(mac.data(), buf + 9, mac.size());
        DebugLog(
            StrFmt("found JOR-E, MAC:%.2X-%.2X-%.2X-%.2X-%.2X-%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]));
        SetMAC(mac);
        SetUnitAddress(from);
        found = true;
      }
    }
  } catch (const std::exception& E) {
    DebugLog(E.what());
  }
  if (!found) throw Exception("can't find any JOR-T");
  NeedSearch = false;
}

void TJOREDevice::Relay(uint8_t I, bool On) {
  const uint8_t data[2] = {I, static_cast<uint8_t>(On ? OpenTime : 0)};
  if (UseAsync) {
    RelayRequests[I] = ExecCommandAsnc(kRelayCmd, 0, data, 2, 2);
    if (RelayRequests[I] < 0) DebugLog("can't send rele control request");
  } else if (!ExecCommand(kRelayCmd, 0, data, 2, nullptr, 2)) {
    DebugLog("can't switch relay");
  }
}

void TJOREDevice::SmokeReset() {
  const uint8_t data[1] = {kSmokeData};
  if (UseAsync) {
    SmokeRequest = ExecCommandAsnc(kSmokeCmd, 0, data, 1, 2);
    if (SmokeRequest < 0) DebugLog("can't send smoke reset request");
  } else if (!ExecCommand(kSmokeCmd, 0, data, 1, nullptr, 2)) {
    DebugLog("can't reset smoke");
  }
}

void TJOREDevice::TakeKey() {
  if (!ReadKeyCode(&StatusData[38], KeyCode)) return;
  DebugLog("receive TM code: " + MaskedKey(KeyCode));
  if (StatusData[47] == 0 || StatusData[52] != 0 || AccessBase == nullptr || DoorID == -1) return;
  try {
    if (AccessBase->CheckKey(KeyCode, DoorID, 1, 1) == 1) {
      DebugLog("access is allowed, opening door...");
      Relay(0, true);
    } else {
      DebugLog("access denied");
    }
  } catch (const std::exception& E) {
    DebugLog(E.what());
  }
}

void TJOREDevice::DoIO() {
  try {
    if (Broadcast && NeedSearch) Discover();
    uint8_t none[2];
    if (UseAsync) {
      for (uint8_t i = 0; i < 4; ++i) {
        if (RelayRequests[i] < 0) continue;
        const auto id = static_cast<uint8_t>(RelayRequests[i]);
        if (TakeAnswer(id, none) < 0) DebugLog("device not answer for rele control request");
        RemoveRequest(id);
        RelayRequests[i] = -1;
      }
    }
    if (HaveStatus && (Relays & 0x0F) != (StatusData[48] & 0x0F))
      for (uint8_t i = 0; i < 4; ++i)
        if ((Relays >> i & 1) != (StatusData[48] >> i & 1)) Relay(i, (Relays >> i & 1) != 0);
    if (UseAsync) {
      if (SmokeRequest >= 0) {
        const auto id = static_cast<uint8_t>(SmokeRequest);
        if (TakeAnswer(id, none) < 0) DebugLog("device not answer for smoke reset request");
        RemoveRequest(id);
        SmokeRequest = -1;
      }
      if (StatusRequest < 0) throw Exception("first poll, no data");
      FirstPoll = false;
      const auto id = static_cast<uint8_t>(StatusRequest);
      const int32_t r = TakeAnswer(id, StatusData);
      RemoveRequest(id);
      StatusRequest = -1;
      if (r == -2) throw Exception("device not answer");
      if (r == -1) throw Exception("request not sended");
    } else if (!ExecCommand(kStatusCmd, 0, nullptr, 0, StatusData.data(), kStatusSize)) {
      throw Exception("device not answer");
    }
    HUXVersion = StrFmt("%u.%u", StatusData[61], StatusData[60]);
    Relays = StatusData[48];
    HaveStatus = true;
    if (StatusData[36] >= 180) {
      if (StatusData[53] == 0) {
        KDBits = StatusData[50];
        ODBits = StatusData[49];
        if (HoldTimer.Expired()) {
          std::memcpy(Measure1.data(), &StatusData[20], 8);
          std::memcpy(Measure2.data(), &StatusData[28], 8);
          if (ResetSmoke)
            for (size_t i = 0; i < 8; ++i)
              if (Wanted[i] && StateOfTwo(Measure1[i], Measure2[i]) == 1) {
                SmokeReset();
                break;
              }
        }
      } else {
        HoldTimer.Start(kHoldMs);
      }
    }
    if (StatusData[46] < LastKeyEvent) TakeKey();
    LastKeyEvent = StatusData[46];
    FailCount = 0;
    SetState(stOk);
  } catch (const Exception& E) {
    DebugLog(E.Message());
    if (Broadcast) {
      if (FailCount >= 16) NeedSearch = true;
      ++FailCount;
    }
    SetState(stError);
  }
  if (UseAsync) {
    StatusRequest = ExecCommandAsnc(kStatusCmd, 0, nullptr, 0, kStatusSize);
    if (StatusRequest < 0) DebugLog("can't send request");
  }
  SetPeriod(PeriodSeconds / 86400.0);
}

}  // namespace

extern const TDriverDescriptor JOREDriver = {"JORE", "TJOREDevice", "JORE", 1, CreateDevice<TJOREDevice>};
