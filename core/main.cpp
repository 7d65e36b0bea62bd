#include "core/daemon.h"

int main(int argc, char** argv) { return KelvaMain(argc, argv); }
