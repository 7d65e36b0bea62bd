// Calls of the voice units over the real path: a framed bus box served over
// UDP behind the simulated gateway program hux47gw, and the daemon's bus port
// that asked the gateway program for the box's UDP port. Devices are created
// by model key through the device factory on that port; every socket is on
// 127.0.0.9.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "core/device/data_source.h"
#include "framework/bus/zam_port.h"
#include "platform/rtl/variant.h"
#include "sim/bus/bus_box.h"
#include "sim/bus/bus_servers.h"
#include "sim/gateway_sim.h"

class TGatewayRig {
 public:
  // The bus port "/dev/ttyS3", number 4 at the gateway program.
  static constexpr int32_t BusPortNumber = 4;

  // Starts both servers and the bus port; the gateway program's requests of
  // the port's start-up are cleared. Check Ready().
  TGatewayRig();

  // The port was set up through the gateway program.
  bool Ready() const { return FReady; }
  // A device of the model key at a bus address on the port, its parameters
  // given and read; nullptr for an unknown key.
  std::unique_ptr<TDataSource> Create(const std::string& Key, uint8_t Address,
                                      std::initializer_list<std::pair<const char*, Variant>> Params);

  TSimBusBox Box{true};
  TSimBusUdpServer Udp{Box};
  TSimGateway Gateway;
  std::unique_ptr<TZAMPort> Port;

 private:
  bool FReady = false;
};
