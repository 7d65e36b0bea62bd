/*
 * Getter and setter share one process-wide address string.
 */
#include "core/support/program_info.h"

namespace {

std::string& LocalAddress() {
  // Built on first call, so static initialisers elsewhere can use it.
  static std::string address = "127.0.0.1";
  return address;
}

}  // namespace

const std::string& LocalIP() { return LocalAddress(); }

void SetLocalIP(const std::string& Address) { LocalAddress() = Address; }
