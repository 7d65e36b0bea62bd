#include <cstdio>

#include "core/logger.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a(argv[i]);
    if (a == "-v") {
      std::printf("KELVAD %s (2009/04/02)\nCompiller version g++ %s\n", KELVA_VERSION, __VERSION__);
      return 1;
    }
  }
  std::printf("Command not specified, type 'kelvad -h' for help\n");
  return 1;
}
