// The bus ports of ADDZAM lines: the factory the description parser uses to
// create them (serial plain or framed, UDP straight to the box, UDP through
// the gateway program) into the device list's TZAMPortList.
#pragma once

#include "core/description/bus_port_factory.h"

class TZAMPortFactory : public IBusPortFactory {
 public:
  // An empty TZAMPortList.
  std::unique_ptr<IBusPortList> CreatePortList() override;
  // Creates the port; on success List (a TZAMPortList) owns it and "" is
  // returned, otherwise the port's error text.
  std::string AddPort(IBusPortList& List, const TBusPortSettings& Settings) override;
};

// The program's factory, installed with SetBusPortFactory at start.
TZAMPortFactory& ZAMPortFactory();
