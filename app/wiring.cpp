#include "app/wiring.h"

#include "core/bus_port_factory.h"
#include "drivers/register_drivers.h"
#include "framework/bus_port_factory.h"
#include "services/kelva_vq_client.h"

void WireProcess() {
  RegisterAllDrivers();
  RegisterUpstreamLink();
  SetBusPortFactory(&ZAMPortFactory());
}
