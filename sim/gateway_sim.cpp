#include "sim/gateway_sim.h"

#include <chrono>

namespace {
// How often the serving thread looks at the stop flag.
constexpr int PollMs = 50;
}  // namespace

void TSimGateway::Start(const std::string& Host, uint16_t Port) {
  FListener.Listen(Host, Port);
  FStop = false;
  FThread = std::thread([this] { Run(); });
}

void TSimGateway::Stop() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
  FListener.Close();
}

void TSimGateway::SetGreeting(const std::string& Line) {
  std::lock_guard<std::mutex> g(FLock);
  FGreeting = Line;
}

void TSimGateway::SetVersionReply(const std::string& Line) {
  std::lock_guard<std::mutex> g(FLock);
  FVersionReply = Line;
}

void TSimGateway::MapBusPort(int32_t PortNumber, uint16_t UdpPort) {
  std::lock_guard<std::mutex> g(FLock);
  FBusPorts[PortNumber] = UdpPort;
}

void TSimGateway::SetPortReply(const std::string& Line) {
  std::lock_guard<std::mutex> g(FLock);
  FPortReply = Line;
}

void TSimGateway::SetCallReply(const std::string& Line) {
  std::lock_guard<std::mutex> g(FLock);
  FCallReply = Line;
}

void TSimGateway::SetSplit(int Bytes, int GapMs) {
  std::lock_guard<std::mutex> g(FLock);
  FSplitBytes = Bytes;
  FSplitGapMs = GapMs;
}

void TSimGateway::SetLineEnd(const std::string& End) {
  std::lock_guard<std::mutex> g(FLock);
  FLineEnd = End;
}

void TSimGateway::RefuseNext(int Count) {
  std::lock_guard<std::mutex> g(FLock);
  FRefuse = Count;
}

std::vector<std::string> TSimGateway::Requests() const {
  std::lock_guard<std::mutex> g(FLock);
  return FRequests;
}

void TSimGateway::ClearRequests() {
  std::lock_guard<std::mutex> g(FLock);
  FRequests.clear();
}

bool TSimGateway::WaitForRequests(size_t Count, int TimeoutMs) const {
  std::unique_lock<std::mutex> g(FLock);
  return FRecorded.wait_for(g, std::chrono::milliseconds(TimeoutMs), [&] { return FRequests.size() >= Count; });
}

void TSimGateway::Run() {
  while (!FStop) {
    std::unique_ptr<TTcpClient> conn;
    try {
      conn = FListener.Accept(PollMs);
    } catch (const ESocketError&) {
      continue;
    }
    if (!conn) continue;
    ++FConnections;
    bool refuse;
    {
      std::lock_guard<std::mutex> g(FLock);
      refuse = FRefuse > 0;
      if (refuse) --FRefuse;
    }
    if (refuse) continue;  // closed at once
    try {
      Serve(*conn);
    } catch (const ESocketError&) {
      // the daemon went away mid-reply
    }
  }
}

void TSimGateway::Serve(TTcpClient& Conn) {
  std::string greeting;
  {
    std::lock_guard<std::mutex> g(FLock);
    greeting = FGreeting;
  }
  if (!greeting.empty()) Reply(Conn, greeting);
  std::string pending;
  char buf[512];
  while (!FStop) {
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      bool quit = false;
      std::string answer = Answer(line, quit);
      if (quit) return;
      if (!answer.empty()) Reply(Conn, answer);
    }
    int n = Conn.Receive(buf, sizeof buf, PollMs);
    if (n == 0) return;  // the daemon closed
    if (n > 0) pending.append(buf, static_cast<size_t>(n));
  }
}

std::string TSimGateway::Answer(const std::string& Request, bool& Quit) {
  std::lock_guard<std::mutex> g(FLock);
  FRequests.push_back(Request);
  FRecorded.notify_all();
  if (Request == "QUIT") {
    Quit = true;
    return "";
  }
  if (Request == "GETVER") return FVersionReply;
  if (Request.rfind("getpsp ", 0) == 0) {
    if (!FPortReply.empty()) return FPortReply;
    int32_t number = -1;
    try {
      number = std::stoi(Request.substr(7));
    } catch (const std::exception&) {
    }
    auto it = FBusPorts.find(number);
    return it != FBusPorts.end() ? "200 " + std::to_string(it->second) : "500 unknown port";
  }
  if (Request.rfind("CALL ", 0) == 0) return FCallReply;
  return "500 unknown command";
}

void TSimGateway::Reply(TTcpClient& Conn, const std::string& Line) {
  std::string data;
  int split, gap;
  {
    std::lock_guard<std::mutex> g(FLock);
    data = Line + FLineEnd;
    split = FSplitBytes;
    gap = FSplitGapMs;
  }
  if (split <= 0 || static_cast<size_t>(split) >= data.size()) {
    Conn.SendAll(data.data(), data.size(), 1000);
    return;
  }
  Conn.SendAll(data.data(), static_cast<size_t>(split), 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(gap));
  Conn.SendAll(data.data() + split, data.size() - static_cast<size_t>(split), 1000);
}
