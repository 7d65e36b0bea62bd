// A UDP peer that floods: once a datagram came to it, it sends Datagram to
// the address that sent it, again and again, until it is destroyed (the
// latest sender is the target). It stands for a unit or a converter box
// that answers every request with packets the receiver does not want (of
// a wrong size, empty) and never stops sending them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/socket.h"

class TUdpFlood {
 public:
  // Binds Host (a loopback address) on a free port.
  TUdpFlood(const std::string& Host, std::vector<uint8_t> Datagram) : FDatagram(std::move(Datagram)) {
    FSocket.Bind(Host, 0);
    FThread = std::thread([this] { Run(); });
  }
  ~TUdpFlood() {
    FStop = true;
    FThread.join();
  }
  TUdpFlood(const TUdpFlood&) = delete;
  TUdpFlood& operator=(const TUdpFlood&) = delete;

  uint16_t Port() const { return FSocket.LocalAddress().Port; }
  // Datagrams sent so far.
  int Sent() const { return FSent.load(); }

 private:
  void Run() {
    uint8_t buf[2048];
    TSockAddr to;
    bool aimed = false;
    while (!FStop) {
      TSockAddr from;
      // a new request is looked for between bursts; before the first one
      // the peer waits for it
      try {
        if (FSocket.ReceiveFrom(buf, sizeof buf, aimed ? 0 : 20, from) >= 0) {
          to = from;
          aimed = true;
        }
      } catch (const ESocketError&) {
      }
      if (!aimed) continue;
      for (int i = 0; i < 16 && !FStop; ++i) {
        try {
          FSocket.SendTo(to, FDatagram.data(), FDatagram.size());
          ++FSent;
        } catch (const ESocketError&) {
          // the receiver's socket is gone for a moment: go on
        }
      }
    }
  }

  std::vector<uint8_t> FDatagram;
  TUdpSocket FSocket;
  std::atomic<bool> FStop{false};
  std::atomic<int> FSent{0};
  std::thread FThread;
};
