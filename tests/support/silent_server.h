// A TCP server on 127.0.0.1 that accepts every connection and never sends a
// byte (a database server that does not answer): the connections stay open
// until it ends.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/net/socket.h"

class TSilentServer {
 public:
  TSilentServer() {
    FListener.Listen("127.0.0.1", 0);
    FPort = FListener.LocalAddress().Port;
    FThread = std::thread([this] {
      while (!FStop) {
        if (auto c = FListener.Accept(50)) {
          FClients.push_back(std::move(c));
          ++FAccepted;
        }
      }
    });
  }
  ~TSilentServer() {
    FStop = true;
    FThread.join();
  }
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;

  uint16_t Port() const { return FPort; }
  // Connections accepted so far.
  int Accepted() const { return FAccepted; }

 private:
  TTcpListener FListener;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::vector<std::unique_ptr<TTcpClient>> FClients;  // the accept thread's only
  std::thread FThread;
};
