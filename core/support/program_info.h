// Facts about the running program that several layers report: its version
// number and the host's own network address.
#pragma once

#include <string>

// The program's version number as it is reported to peers and stored in the
// archive database ("2.90").
constexpr const char* KELVA_PROGRAM_VERSION = "2.90";

// The local IPv4 address ("127.0.0.1" until eth0's address is read at start).
const std::string& LocalIP();
// Set once at start, before any polling thread exists.
void SetLocalIP(const std::string& Address);
