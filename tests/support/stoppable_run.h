// A polling thread's work run on real time in a thread of its own: the test
// hands it to a device (or device list) as its thread, starts the work, asks
// it to stop as the daemon does and waits for its end with a deadline.
//
//   TStoppableRun run;
//   rig.SetThread(&run);
//   run.Start([&] { rig.List().Poll(); });
//   run.Stop();
//   EXPECT_TRUE(run.WaitEnd(5000));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/device/data_source.h"

class TStoppableRun : public IPollingThread {
 public:
  TStoppableRun() = default;
  TStoppableRun(const TStoppableRun&) = delete;
  TStoppableRun& operator=(const TStoppableRun&) = delete;
  // Asks the work to stop and waits for it.
  ~TStoppableRun() {
    Stop();
    if (FThread.joinable()) FThread.join();
  }

  void Start(std::function<void()> Work) {
    FThread = std::thread([this, W = std::move(Work)] {
      W();
      std::lock_guard<std::mutex> g(FLock);
      FEnded = true;
      FChanged.notify_all();
    });
  }

  // The stop request: pauses under way end at once.
  void Stop() {
    std::lock_guard<std::mutex> g(FLock);
    if (FStop.exchange(true)) return;
    FStoppedAt = std::chrono::steady_clock::now();
    FChanged.notify_all();
  }

  // Waits until the work has returned, at most Ms; true when it has.
  bool WaitEnd(int32_t Ms) {
    std::unique_lock<std::mutex> g(FLock);
    return FChanged.wait_for(g, std::chrono::milliseconds(Ms), [&] { return FEnded; });
  }

  // Milliseconds from the stop request to now.
  int64_t MsSinceStop() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FStoppedAt).count();
  }

  bool Terminated() const override { return FStop.load(); }
  bool SleepUnlessStopped(int32_t Ms) override {
    std::unique_lock<std::mutex> g(FLock);
    FChanged.wait_for(g, std::chrono::milliseconds(Ms), [&] { return FStop.load(); });
    return FStop.load();
  }

 private:
  std::atomic<bool> FStop{false};
  std::chrono::steady_clock::time_point FStoppedAt{};
  bool FEnded = false;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::thread FThread;
};
