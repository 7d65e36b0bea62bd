// PING — watches a list of network hosts with ICMP echo requests (protocol "ICMP").
// Line: none on the bus; ICMP echo to each host, one host per cycle in turn.
// Channels: Addr n the reply time of host n in milliseconds, or a negative code for a failure.
// Parameters: HOST0, HOST1, ... (none; the list ends at the first missing), PERIOD (10: minutes per
//   sweep), SIZE (32 bytes per echo), TRYCOUNT (2 attempts per host).
//
// The reply time is also the text of the host's row in the sub-device
// table. The first sweep pings one host a second. The device makes no bus
// exchange and keeps the state of its creation: stOk with a pinger, stError
// when no ICMP socket could be opened.
#include "core/channels/channel_value.h"
#include "drivers/driver_table.h"
#include "framework/bus/hux_device.h"
#include "platform/net/pinger.h"
#include "platform/rtl/format.h"
#include "platform/rtl/win1251.h"

namespace {

// The row text of a failed result -1 .. -8.
std::string FailureText(int32_t Result) {
  static const std::string kTexts[] = {
      Win1251("время ожидания истекло"), Win1251("неопределенная ошибка"), Win1251("превышено время жизни"),
      Win1251("ошибка маршрутизации"),   Win1251("маршрут не найден"),     Win1251("нет прав"),
      Win1251("адрес не найден"),        Win1251("порт не найден"),
  };
  if (Result <= -1 && Result >= -8) return kTexts[-Result - 1];
  return kTexts[1];
}

class TPINGDevice;

// One watched host: a row of the sub-device table.
class TPINGItem : public TSubDevice {
 public:
  TPINGItem(TPINGDevice& AOwner, int32_t AIndex) : Owner(AOwner), Index(AIndex) {}
  std::string GetColumnText(int32_t Col) override;

  TPINGDevice& Owner;  // borrowed
  int32_t Index;
  int32_t Result = 0;
};

class TPINGDevice : public THUXDevice {
 public:
  // The largest SIZE: the data of an echo request (SIZE - 4) in one IPv4
  // datagram.
  static constexpr int32_t kMaxSize = 65507 + 4;

  TPINGDevice(TZAMPort* APort, uint8_t Address, uint16_t AID) : THUXDevice(APort, Address, AID) {
    ProtocolID = "ICMP";
    SubDeviceHeadings = {"Host", Win1251("Состояние"), Win1251("Отклик")};
    try {
      Pinger = CreatePinger();
      SetState(stOk);
    } catch (const std::exception&) {
      Pinger.reset();
      SetState(stError);
    }
  }

  void ReadParameters() override {
    THUXDevice::ReadParameters();
    GetParamPeriod(PeriodMinutes, 10);
    if (!Pinger) return;
    int32_t size;
    GetParamInt("SIZE", size, 32, {.Max = kMaxSize});
    Pinger->SetDataSize(size > 4 ? size - 4 : 28);
    GetParamBounded("TRYCOUNT", TryCount, 2, kMaxRetries);
    std::string host;
    for (int32_t n = 0; GetParamStr(StrFmt("HOST%d", n), host, ""); ++n)
      SubDevices.push_back(std::make_unique<TPINGItem>(*this, n));
  }

  bool IsDataReady(uint8_t, uint16_t Addr) override {
    return Addr < SubDevices.size() && SubDevices[Addr]->IsNotWaiting();
  }

  void DoIO() override {
    THUXDevice::DoIO();
    if (SubDevices.empty()) return;
    auto& item = static_cast<TPINGItem&>(*SubDevices[static_cast<size_t>(Current)]);
    const std::string host = HostText(Current);
    int32_t result = -1;
    for (int32_t i = 0; i <= TryCount && !IsTerminated(); ++i) {
      result = PingOnce(host);
      if (result >= 0) break;
    }
    item.Result = result;
    item.State = result >= 0 ? stOk : stFailure;
    if (++Current >= static_cast<int32_t>(SubDevices.size())) {
      Current = 0;
      SetPeriod(PeriodMinutes / 1440.0 / static_cast<double>(SubDevices.size()));
    }
  }

  uint16_t GetDataSize(uint8_t DType) override { return NumberValueSize(DType); }

  void GetData(uint8_t* Buf, uint8_t DType, uint16_t Addr) override {
    if (GetDataSize(DType) == 0) return;
    const int32_t v = Addr < SubDevices.size() ? static_cast<TPINGItem&>(*SubDevices[Addr]).Result : -1;
    PutChannelInt(Buf, DType, v);
  }

  std::string GetAddressText() const override { return "n\\a"; }

  std::string HostText(int32_t Index) {
    std::string host;
    GetParamStr(StrFmt("HOST%d", Index), host, "");
    return host;
  }

 private:
  int32_t PingOnce(const std::string& Host) {
    if (!Pinger) return -1;
    const TPingResult r = Pinger->Ping(Host);
    if (r.Replied) {
      if (r.TimeMs == 0)
        DebugLog(StrFmt("reply from %s: bytes=%d time<1ms TTL=%d", Host.c_str(), Pinger->DataSize(), Pinger->TTL()));
      else
        DebugLog(StrFmt("reply from %s: bytes=%d time=%dms TTL=%d", Host.c_str(), Pinger->DataSize(), r.TimeMs,
                        Pinger->TTL()));
      return r.TimeMs;
    }
    if (r.Error == TPingError::None)
      DebugLog(StrFmt("host %s: Request timed out", Host.c_str()));
    else
      DebugLog(StrFmt("host %s: %s", Host.c_str(), r.ErrorText.c_str()));
    return -(static_cast<int32_t>(r.Error) + 1);
  }

  std::unique_ptr<IPinger> Pinger;
  int32_t Current = 0;
  int32_t TryCount = 2;
  double PeriodMinutes = 10;
};

std::string TPINGItem::GetColumnText(int32_t Col) {
  switch (Col) {
    case 0: return Owner.HostText(Index);
    case 1: return StateText();
    case 2:
      if (State == stOk) return std::to_string(Result);
      if (State == stFailure) return FailureText(Result);
      return "";
    default: return "";
  }
}

}  // namespace

extern const TDriverDescriptor PINGDriver = {"PING", "TPINGDevice", "PING", 1, CreateDevice<TPINGDevice>};
