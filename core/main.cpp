/*
 * Registers the drivers, the upstream link and the bus port factory before KelvaMain takes
 * control.
 */
#include "core/bus_port_factory.h"
#include "core/daemon.h"
#include "drivers/register_drivers.h"
#include "framework/bus_port_factory.h"
#include "services/kelva_vq_client.h"

int main(int argc, char** argv) {
  RegisterAllDrivers();
  RegisterUpstreamLink();
  SetBusPortFactory(&ZAMPortFactory());
  return KelvaMain(argc, argv);
}
