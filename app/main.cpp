#include "app/daemon.h"
#include "app/wiring.h"

int main(int argc, char** argv) {
  WireProcess();
  return KelvaMain(argc, argv);
}
