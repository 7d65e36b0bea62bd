// A TCP port of 127.0.0.1 that refuses connections at once: bound but not
// listening, so no other program takes it meanwhile. Listen lets
// connections in (they wait in the backlog and are never accepted).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

class TRefusingPort {
 public:
  TRefusingPort() {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len) == 0) FPort = ntohs(a.sin_port);
  }
  ~TRefusingPort() {
    if (FSocket >= 0) close(FSocket);
  }
  TRefusingPort(const TRefusingPort&) = delete;
  TRefusingPort& operator=(const TRefusingPort&) = delete;

  // 0 when no port could be had.
  uint16_t Port() const { return FPort; }
  bool Listen() { return listen(FSocket, 8) == 0; }

 private:
  int FSocket = -1;
  uint16_t FPort = 0;
};
