#include "app/wiring.h"

#include "core/bus_port_factory.h"
#include "drivers/driver_table.h"
#include "framework/bus_port_factory.h"
#include "services/kelva_vq_client.h"

void WireProcess() {
  RegisterDispatchDrivers();
  RegisterHeatDrivers();
  RegisterMeteringDrivers();
  RegisterUpstreamLink();
  SetBusPortFactory(&ZAMPortFactory());
}
