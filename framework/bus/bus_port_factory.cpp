/*
 * Builds a TZAMPort from a parsed port description and moves it into the caller's list, reporting
 * failure as returned text rather than by raising.
 */
#include "framework/bus/bus_port_factory.h"

#include "framework/bus/zam_port.h"
#include "platform/rtl/format.h"

std::unique_ptr<IBusPortList> TZAMPortFactory::CreatePortList() { return std::make_unique<TZAMPortList>(); }

std::string TZAMPortFactory::AddPort(IBusPortList& List, const TBusPortSettings& Settings) {
  auto* ports = dynamic_cast<TZAMPortList*>(&List);
  if (ports == nullptr) return "bus port list of another kind";
  std::unique_ptr<TZAMPort> port;
  switch (Settings.Model) {
    case bpmSerialPlain:
      port = TZAMPort::Create(Settings.Port, 0);
      break;
    case bpmSerialFramed:
      port = TZAMPort::Create(Settings.Port, 1);
      break;
    case bpmUDPDirect:
      port = TZAMPort::CreateUDP("", Settings.Port, TZAMPort::BoxUDPPort, 1, true);
      break;
    case bpmGateway:
      // a TCP port number that does not fit is refused, never cut to 16 bits
      if (Settings.GatewayPort < 0 || Settings.GatewayPort > 65535)
        return StrFmt("bad port number %d of hux47gw", static_cast<int>(Settings.GatewayPort));
      port =
          TZAMPort::CreateUDP(Settings.Port, Settings.GatewayIP, static_cast<uint16_t>(Settings.GatewayPort), 1, false);
      break;
  }
  // Also covers a Model outside the four cases, which leaves port null.
  if (!port) return "can't create comm port";
  // A port object can exist and still carry an error, so its own text decides. On an error the
  // unique_ptr destroys the port on return and the list stays unchanged.
  std::string error = port->GetErrorText();
  if (!error.empty()) return error;
  ports->Add(std::move(port));
  return "";
}

TZAMPortFactory& ZAMPortFactory() {
  static TZAMPortFactory factory;
  return factory;
}
