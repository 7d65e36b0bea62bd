// A loopback address of the test program's own, for a peer that serves a
// fixed port (the port a protocol names): test programs of this checkout and
// of others that run on the same machine at the same time never meet on it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

// 127.A.B.Last, with A.B taken from the process id (A is never 0, so the
// address never falls on the 127.0.0.x ones that tests and the demo choose
// themselves). Last keeps the tests of one program apart; 1 .. 254.
inline std::string OwnLoopbackAddress(uint8_t Last) {
  const unsigned n = static_cast<unsigned>(getpid()) % (254u * 256u);
  return "127." + std::to_string(1 + n / 256) + "." + std::to_string(n % 256) + "." + std::to_string(Last);
}
