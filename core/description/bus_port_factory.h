// How the description parser creates the extra bus ports of ADDZAM lines
// without knowing the port classes: the program installs a factory at start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/device/data_source.h"

// Port models of an ADDZAM line.
enum TBusPortModel : int32_t {
  bpmSerialPlain = 1,   // "ZAMT": serial line, plain protocol
  bpmSerialFramed = 2,  // "ZAMM": serial line, framed protocol
  bpmUDPDirect = 3,     // "ZAMME": UDP straight to the box at Port, UDP port 3000
  bpmGateway = 4,       // "HUX47GW": UDP through the gateway program
};

// What an ADDZAM line asks for.
struct TBusPortSettings {
  TBusPortModel Model = bpmSerialPlain;
  std::string Port;  // serial device, box host, or bus port name at the gateway
  std::string GatewayIP = "127.0.0.1";
  int32_t GatewayPort = 4000;
};

// The owning list of a device list's extra bus ports, handed to every device
// with SetResource. Port k (counted from 1 in ADDZAM order) is ZAM number k.
class IBusPortList : public TResource {
 public:
  virtual int32_t PortCount() const = 0;
};

class IBusPortFactory {
 public:
  virtual ~IBusPortFactory() = default;
  // An empty port list.
  virtual std::unique_ptr<IBusPortList> CreatePortList() = 0;
  // Creates the port of one ADDZAM line and appends it to List, which owns it
  // from then on. When the port reports an error the port is discarded,
  // List is unchanged and the error text is returned; "" on success.
  virtual std::string AddPort(IBusPortList& List, const TBusPortSettings& Settings) = 0;
};

// A factory that opens nothing: each ADDZAM line only counts as a port, so
// that a description file can be read to see whether it loads while the
// ports it names are in use (and by the parser's fuzz target).
class TCountingBusPortFactory : public IBusPortFactory {
 public:
  std::unique_ptr<IBusPortList> CreatePortList() override;
  std::string AddPort(IBusPortList& List, const TBusPortSettings& Settings) override;
};

// The factory the parser uses (borrowed; the caller keeps it alive while
// configurations are loaded). Without one a device list gets an empty port
// list and every ADDZAM line fails.
void SetBusPortFactory(IBusPortFactory* Factory);
IBusPortFactory* GetBusPortFactory();
