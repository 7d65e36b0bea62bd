/*
 * Serves the simulated box over a UDP socket or a pseudo-terminal, each from its own thread. Run
 * waits for input in steps of 20 ms, hands it to the box and sends the answer pieces after their
 * delays. FStop and the join tie Start and Stop to that thread.
 */
#include "sim/bus/bus_servers.h"

#include <chrono>

namespace {

void Pause(int Ms) {
  if (Ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

}  // namespace

void TSimBusUdpServer::Start(const std::string& Host, uint16_t Port) {
  // Ends an earlier thread first: it uses the same socket, and assigning to a std::thread that is
  // still joinable would terminate the program.
  Stop();
  FSocket.Bind(Host, Port);
  FStop = false;
  FThread = std::thread([this] { Run(); });
}

void TSimBusUdpServer::Stop() {
  FStop = true;
  // May last one 20 ms wait, or longer while an answer's remaining pieces and pauses are worked
  // off.
  if (FThread.joinable()) FThread.join();
}

void TSimBusUdpServer::Run() {
  uint8_t buf[512];
  while (!FStop) {
    TSockAddr from;
    int n;
    try {
      n = FSocket.ReceiveFrom(buf, sizeof buf, 20, from);
    } catch (const ESocketError&) {
      continue;
    }
    if (n < 0) continue;
    for (auto& c : FBox.HandleFrame(buf, n)) {
      Pause(c.DelayMs);
      try {
        FSocket.SendTo(from, c.Bytes.data(), c.Bytes.size());
      } catch (const ESocketError&) {
      }
    }
  }
}

bool TSimBusPty::Start() {
  Stop();
  if (!FPty.Open(true)) return false;
  FStop = false;
  FThread = std::thread([this] { Run(); });
  return true;
}

void TSimBusPty::Stop() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
}

void TSimBusPty::Run() {
  uint8_t buf[512];
  while (!FStop) {
    int n = FPty.Read(buf, sizeof buf, 20);
    if (n <= 0) continue;
    for (auto& c : FBox.FeedStream(buf, n)) {
      Pause(c.DelayMs);
      FPty.Write(c.Bytes.data(), c.Bytes.size());
    }
  }
}
