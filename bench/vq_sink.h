// A minimal upstream server on 127.0.0.1 for the benchmarks: it answers the
// login of one connection with the simulated server's login answer and then
// only counts the value records that arrive (41 bytes each), noting on the
// monotonic clock when the count first reaches the number a benchmark waits
// for. It keeps nothing else, so a long run costs no memory, and it reads
// with one receive per wake-up, so it adds no work of its own to a burst.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "services/vq_client.h"
#include "sim/vq_server.h"

class TVQSink {
 public:
  using TClock = std::chrono::steady_clock;

  TVQSink() {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 1) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("sink: cannot listen on 127.0.0.1");
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TVQSink() {
    FStop = true;
    FThread.join();
    close(FListen);
  }
  TVQSink(const TVQSink&) = delete;
  TVQSink& operator=(const TVQSink&) = delete;

  uint16_t Port() const { return FPort; }
  bool LoggedIn() const { return FLoggedIn.load(); }
  uint64_t Records() const { return FBytes.load() / kValueSize; }

  // Waits (at most Limit) until Count value records have arrived in all;
  // At is when the receive that completed the Count-th record returned
  // (Count must have been given to Expect before the records were queued).
  bool WaitRecords(uint64_t Count, TClock::time_point& At,
                   std::chrono::milliseconds Limit = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> g(FLock);
    if (!FCv.wait_for(g, Limit, [&] { return FBytes.load() / kValueSize >= Count; })) return false;
    At = FReachedAt;
    return true;
  }
  // Notes the time at which Count records will have arrived (call before
  // the records are queued, then WaitRecords).
  void Expect(uint64_t Count) {
    std::lock_guard<std::mutex> g(FLock);
    FTarget = Count;
  }

 private:
  static constexpr uint64_t kValueSize = 41;
  static constexpr size_t kLoginSize = 72;

  void Run() {
    std::vector<uint8_t> buf(1 << 16);
    while (!FStop) {
      pollfd p{FConn >= 0 ? FConn : FListen, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (FConn < 0) {
        FConn = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        FLogin = 0;
        continue;
      }
      ssize_t n = recv(FConn, buf.data(), FLoggedIn ? buf.size() : kLoginSize - FLogin, 0);
      const TClock::time_point now = TClock::now();
      if (n <= 0) {
        close(FConn);
        FConn = -1;
        FLoggedIn = false;
        continue;
      }
      if (!FLoggedIn) {
        FLogin += static_cast<size_t>(n);
        if (FLogin == kLoginSize) {
          vqsim::Bytes answer = vqsim::LoginAnswer(1, 45000.5, 3, 17);
          if (send(FConn, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size()))
            FLoggedIn = true;
        }
        continue;
      }
      std::lock_guard<std::mutex> g(FLock);
      const uint64_t bytes = FBytes.load() + static_cast<uint64_t>(n);
      if (FBytes.load() / kValueSize < FTarget && bytes / kValueSize >= FTarget) FReachedAt = now;
      FBytes.store(bytes);
      FCv.notify_all();
    }
    if (FConn >= 0) close(FConn);
  }

  int FListen = -1;
  int FConn = -1;
  uint16_t FPort = 0;
  size_t FLogin = 0;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FLoggedIn{false};
  std::atomic<uint64_t> FBytes{0};
  std::mutex FLock;
  std::condition_variable FCv;
  uint64_t FTarget = 0;
  TClock::time_point FReachedAt{};
  std::thread FThread;
};

// The daemon's upstream link, logged in to Sink and in its cycle (one value
// record has gone through); nullptr when it did not get there in 10 s.
inline std::unique_ptr<TVQClient> StartLinkTo(TVQSink& Sink, int Lines = 1) {
  auto link = std::make_unique<TVQClient>(Lines);
  TVQSettings s;
  s.Host = "127.0.0.1";
  s.Port = Sink.Port();
  s.Login = "bench";
  s.Password = "bench";
  s.CheckInterval = 0;
  s.SetClock = false;
  link->ApplySettings(s);
  link->Resume();
  const uint64_t first = Sink.Records() + 1;
  Sink.Expect(first);
  TVQData rec;
  rec.A1 = rec.A2 = rec.A3 = rec.A4 = 1;
  link->PushData(rec);
  TVQSink::TClock::time_point at;
  if (!Sink.WaitRecords(first, at)) return nullptr;
  return link;
}
