/*
 * Registration happens through explicit calls rather than static initialisers, so a program that
 * builds device lists from description files must run WireProcess first.
 */
#include "app/wiring.h"

#include "core/description/bus_port_factory.h"
#include "drivers/driver_table.h"
#include "framework/bus/bus_port_factory.h"
#include "framework/voice/h323_gw_control.h"
#include "platform/rtl/random.h"
#include "services/kelva_vq_client.h"

void WireProcess() {
  Randomize();
  RegisterDispatchDrivers();
  RegisterHeatDrivers();
  RegisterMeteringDrivers();
  RegisterUpstreamLink();
  SetBusPortFactory(&ZAMPortFactory());
  SetZAMGatewayFactory(H323GatewayFactory());
}
