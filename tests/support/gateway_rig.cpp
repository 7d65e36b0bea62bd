/*
 * Starts a simulated UDP box and a simulated gateway on a loopback host, maps the bus port to the
 * box and opens a port through the gateway. Create then makes devices on that port.
 */
#include "tests/support/gateway_rig.h"

#include "core/description/device_factory.h"
#include "framework/voice/h323_gw_control.h"
#include "tests/support/driver_rig.h"

namespace {

constexpr const char* kHost = "127.0.0.9";
// The bus port asks the version and the box's UDP port, then quits.
constexpr size_t kStartRequests = 3;
constexpr int kWaitMs = 5000;

}  // namespace

TGatewayRig::TGatewayRig() {
  RegisterDriversOnce();
  Udp.Start(kHost, 0);
  Gateway.Start(kHost, 0);
  // Both must be started first: port 0 leaves the choice to the system, so the real numbers exist
  // only now.
  Gateway.MapBusPort(BusPortNumber, Udp.Port());
  SetZAMGatewayFactory(H323GatewayFactory());
  Port = TZAMPort::CreateUDP("/dev/ttyS3", kHost, Gateway.Port(), 1, false);
  FReady = Port->GetErrorText().empty() && Gateway.WaitForRequests(kStartRequests, kWaitMs);
  // Drops the start-up exchange, so tests see only later requests.
  Gateway.ClearRequests();
}

std::unique_ptr<TDataSource> TGatewayRig::Create(const std::string& Key, uint8_t Address,
                                                 std::initializer_list<std::pair<const char*, Variant>> Params) {
  std::unique_ptr<TDataSource> dev = DeviceFactory().Create(Key, Port.get(), Address, 1);
  if (dev == nullptr) return nullptr;
  // Parameters must be in place before ReadParameters runs.
  for (const auto& [name, value] : Params) dev->AddParameter(name, value);
  dev->ReadParameters();
  return dev;
}
