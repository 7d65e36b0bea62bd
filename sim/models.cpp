#include "sim/models.h"

#include "sim/bus/bus_box.h"
#include "sim/gateway_sim.h"
#include "sim/line/nyld_tcp_box.h"
#include "sim/vq_server.h"

namespace {

// The line behind a converter box: an instrument that echoes every byte.
class TSimEchoLine : public TSimInstrument {
 public:
  TSimEchoLine() { SetEcho(true); }
};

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
      {"nyld", TSimFrontKind::Tcp, Make<TSimEchoLine>, "converter box over TCP, its line (an echoing instrument)"},
      {"nyld-config", TSimFrontKind::Udp, Make<TSimNYLDConfig>, "converter box, configuration channel (port 1030)"},
  };
  return models;
}

const TSimModelInfo* FindSimModel(const std::string& Name) {
  for (const auto& m : SimModels())
    if (Name == m.Name) return &m;
  return nullptr;
}
