#include "app/daemon.h"
#include "app/wiring.h"

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  WireProcess();
  return KelvaMain(argc, argv);
}
