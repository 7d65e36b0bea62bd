// In-memory connection for link tests, run in lock step with the test: the
// link thread blocks whenever it waits for input that the test has not fed,
// and the test waits until it is blocked (WaitBlocked) before it looks. Empty
// waits pass only when the test allows them (Idle) or in free run, and then
// advance the fake clock by the wait's length.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/rtl/clock.h"
#include "services/vq_transport.h"

class TFakeVQTransport : public IVQTransport {
 public:
  using Bytes = std::vector<uint8_t>;

  // ---- test side ----
  void Feed(const Bytes& b) {
    std::lock_guard<std::mutex> g(FLock);
    FInput.insert(FInput.end(), b.begin(), b.end());
    FBlocked = false;
    FCv.notify_all();
  }
  // Lets n empty waits pass.
  void Idle(int n) {
    std::lock_guard<std::mutex> g(FLock);
    FIdle += n;
    FBlocked = false;
    FCv.notify_all();
  }
  void SetFreeRun(bool on) {
    std::lock_guard<std::mutex> g(FLock);
    FFreeRun = on;
    FBlocked = false;
    FCv.notify_all();
  }
  // Waits (at most 10 s of real time) until the link thread waits for input.
  bool WaitBlocked() {
    std::unique_lock<std::mutex> g(FLock);
    return FCv.wait_for(g, std::chrono::seconds(10), [&] { return FBlocked; });
  }
  // The next connects fail with these errors, in order.
  void FailConnect(const ESocketError& e) {
    std::lock_guard<std::mutex> g(FLock);
    FConnectFailures.push_back(e);
  }
  // Called at the start of every Send with the bytes (may throw or block).
  void OnSend(std::function<void(const Bytes&)> f) {
    std::lock_guard<std::mutex> g(FLock);
    FOnSend = std::move(f);
  }
  void SetKeepAliveResult(bool r) { FKeepAliveOk = r; }

  std::vector<Bytes> Sends() {
    std::lock_guard<std::mutex> g(FLock);
    return FSends;
  }
  void ClearSends() {
    std::lock_guard<std::mutex> g(FLock);
    FSends.clear();
  }
  int Connects() {
    std::lock_guard<std::mutex> g(FLock);
    return FConnects;
  }
  int Closes() {
    std::lock_guard<std::mutex> g(FLock);
    return FCloses;
  }
  int Purges() {
    std::lock_guard<std::mutex> g(FLock);
    return FPurges;
  }

  // ---- link side ----
  bool Connect(const std::string&, uint16_t, int32_t, std::string& Error, int& Code) override {
    std::lock_guard<std::mutex> g(FLock);
    ++FConnects;
    FSent = FReceived = 0;
    if (!FConnectFailures.empty()) {
      Error = FConnectFailures.front().Message();
      Code = FConnectFailures.front().Code();
      FConnectFailures.pop_front();
      return false;
    }
    return true;
  }
  bool SetKeepAlive(bool) override { return FKeepAliveOk; }
  void Send(const uint8_t* Data, size_t Size, int32_t) override {
    Bytes b(Data, Data + Size);
    std::function<void(const Bytes&)> hook;
    {
      std::lock_guard<std::mutex> g(FLock);
      hook = FOnSend;
    }
    if (hook) hook(b);
    std::lock_guard<std::mutex> g(FLock);
    FSends.push_back(b);
    FSent += static_cast<int64_t>(Size);
  }
  // A wake signalled when the wait begins ends it at once; one signalled
  // while the link is blocked here is seen once the test lets it go on.
  bool WaitReadable(int32_t TimeoutMs, const TWakeEvent& Wake) override {
    std::unique_lock<std::mutex> g(FLock);
    for (;;) {
      if (!FInput.empty()) return true;
      if (TakeIdle()) {
        g.unlock();
        Clock().SleepMs(TimeoutMs);
        return false;
      }
      if (Wake.Signalled()) {
        ++FWakes;
        return false;
      }
      Block(g);
    }
  }
  // Waits that ended on the link's wake signal.
  int Wakes() {
    std::lock_guard<std::mutex> g(FLock);
    return FWakes;
  }
  void RecvExact(uint8_t* Data, size_t Size, int32_t TimeoutMs) override {
    std::unique_lock<std::mutex> g(FLock);
    for (;;) {
      if (FInput.size() >= Size) {
        for (size_t i = 0; i < Size; ++i) {
          Data[i] = FInput.front();
          FInput.pop_front();
        }
        FReceived += static_cast<int64_t>(Size);
        return;
      }
      if (TakeIdle()) {
        g.unlock();
        Clock().SleepMs(TimeoutMs);
        throw ESocketError("Connection timed out", 110);
      }
      Block(g);
    }
  }
  void Purge() override {
    std::lock_guard<std::mutex> g(FLock);
    FReceived += static_cast<int64_t>(FInput.size());
    FInput.clear();
    ++FPurges;
  }
  void Close() override {
    std::lock_guard<std::mutex> g(FLock);
    ++FCloses;
  }
  int64_t BytesSent() const override { return FSent; }
  int64_t BytesReceived() const override { return FReceived; }

 private:
  bool TakeIdle() {
    if (FFreeRun) return true;
    if (FIdle > 0) {
      --FIdle;
      return true;
    }
    return false;
  }
  void Block(std::unique_lock<std::mutex>& g) {
    FBlocked = true;
    FCv.notify_all();
    FCv.wait(g, [&] { return !FBlocked; });
  }

  std::mutex FLock;
  std::condition_variable FCv;
  std::deque<uint8_t> FInput;
  std::deque<ESocketError> FConnectFailures;
  std::function<void(const Bytes&)> FOnSend;
  std::vector<Bytes> FSends;
  int FIdle = 0;
  bool FFreeRun = false;
  bool FBlocked = false;
  bool FKeepAliveOk = true;
  int FConnects = 0, FCloses = 0, FPurges = 0, FWakes = 0;
  std::atomic<int64_t> FSent{0}, FReceived{0};
};
