#include <csignal>

#include "app/daemon.h"
#include "app/wiring.h"

int main(int argc, char** argv) {
  // A write to a closed pipe (kelvad start | head, a terminal gone) is an
  // error of that write, never the end of the process: before the fork, so
  // a start and its daemon never die writing their lines or the ready byte.
  std::signal(SIGPIPE, SIG_IGN);
  OpenStandardDescriptors();
  WireProcess();
  return KelvaMain(argc, argv);
}
