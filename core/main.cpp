#include "core/bus_port_factory.h"
#include "core/daemon.h"
#include "framework/bus_port_factory.h"

int main(int argc, char** argv) {
  SetBusPortFactory(&ZAMPortFactory());  // ADDZAM lines create real bus ports
  return KelvaMain(argc, argv);
}
