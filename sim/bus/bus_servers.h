// Front ends of the simulated bus box over real lines: a UDP socket (the
// Ethernet box) and a pseudo-terminal (the serial box). Each serves the box
// from its own thread until stopped; answer pieces with a delay are sent
// after that delay.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/net/socket.h"
#include "platform/serial/serial_line.h"
#include "sim/bus/bus_box.h"

class TSimBusUdpServer {
 public:
  // Box is borrowed and must outlive the server.
  explicit TSimBusUdpServer(TSimBusBox& Box) : FBox(Box) {}
  ~TSimBusUdpServer() { Stop(); }
  // Binds Host:Port (port 0: any free port) and starts serving; raises ESocketError.
  void Start(const std::string& Host, uint16_t Port);
  void Stop();
  uint16_t Port() const { return FSocket.LocalAddress().Port; }

 private:
  void Run();
  TSimBusBox& FBox;
  TUdpSocket FSocket;
  std::thread FThread;
  std::atomic<bool> FStop{false};
};

class TSimBusPty {
 public:
  explicit TSimBusPty(TSimBusBox& Box) : FBox(Box) {}
  ~TSimBusPty() { Stop(); }
  // Creates the pseudo-terminal and starts serving; false when it cannot.
  bool Start();
  void Stop();
  // The device a serial bus port opens.
  const std::string& SlavePath() const { return FPty.SlavePath(); }

 private:
  void Run();
  TSimBusBox& FBox;
  TPty FPty;
  std::thread FThread;
  std::atomic<bool> FStop{false};
};
