#include "sim/models.h"

#include "sim/bus/bus_box.h"
#include "sim/gateway_sim.h"
#include "sim/vq_server.h"

namespace {

template <class T, auto... Args>
std::unique_ptr<TSimPeer> Make() {
  return std::make_unique<T>(Args...);
}

}  // namespace

const std::vector<TSimModelInfo>& SimModels() {
  static const std::vector<TSimModelInfo> models = {
      {"vq", TSimFrontKind::Tcp, Make<vqsim::TVQSimModel>, "upstream dispatch server"},
      {"bus", TSimFrontKind::Udp, Make<TSimBusBox, true>, "bus box, framed protocol (the Ethernet box)"},
      {"bus-plain", TSimFrontKind::Pty, Make<TSimBusBox, false>, "bus box, plain protocol (the serial box)"},
      {"gateway", TSimFrontKind::Tcp, Make<TSimGateway>, "gateway program hux47gw, control side"},
  };
  return models;
}

const TSimModelInfo* FindSimModel(const std::string& Name) {
  for (const auto& m : SimModels())
    if (Name == m.Name) return &m;
  return nullptr;
}
