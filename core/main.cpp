#include "core/daemon.h"
#include "drivers/register_drivers.h"
#include "services/kelva_vq_client.h"

int main(int argc, char** argv) {
  RegisterAllDrivers();
  RegisterUpstreamLink();
  return KelvaMain(argc, argv);
}
