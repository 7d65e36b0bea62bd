#include "platform/rtl/thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

namespace {

// Signals once Execute is running, then loops until terminated.
class TLoopThread : public TThread {
 public:
  ~TLoopThread() override {
    Terminate();
    WaitFor();
  }
  void WaitRunning() {
    std::unique_lock<std::mutex> l(FLock);
    FCond.wait(l, [this] { return FRunning; });
  }
  std::atomic<int> Runs{0};

 protected:
  void Execute() override {
    Runs++;
    {
      std::lock_guard<std::mutex> g(FLock);
      FRunning = true;
    }
    FCond.notify_all();
    while (!Terminated()) std::this_thread::yield();
    SetReturnValue(7);
  }

 private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FRunning = false;
};

// Pauses an hour at a time until terminated; counts its pauses.
class TPausingThread : public TThread {
 public:
  ~TPausingThread() override {
    Terminate();
    WaitFor();
  }
  std::atomic<int> Pauses{0};

 protected:
  void Execute() override {
    while (!Pause(3600 * 1000)) Pauses++;
  }
};

class TThrowingThread : public TThread {
 protected:
  void Execute() override { throw std::runtime_error("device list failed"); }
};

TEST(ThreadTest, RunsUntilTerminatedAndGivesReturnValue) {
  TLoopThread t;
  EXPECT_FALSE(t.Started());
  t.Start();
  t.WaitRunning();
  EXPECT_TRUE(t.Started());
  EXPECT_FALSE(t.Terminated());
  t.Terminate();
  EXPECT_TRUE(t.Terminated());
  EXPECT_EQ(t.WaitFor(), 7);
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.WaitFor(), 7);  // a second wait returns at once
  EXPECT_EQ(t.FatalException(), "");
}

TEST(ThreadTest, SuspendedThreadNeverRuns) {
  auto t = std::make_unique<TLoopThread>();
  EXPECT_EQ(t->WaitFor(), 0);
  EXPECT_FALSE(t->Finished());
  EXPECT_EQ(t->Runs.load(), 0);
  t.reset();  // destroys cleanly without ever running Execute
}

TEST(ThreadTest, StartThreadAndResumeStartOnce) {
  auto t = StartThread<TLoopThread>();
  t->WaitRunning();
  t->Resume();  // already running: nothing happens
  t->Start();
  t->Terminate();
  EXPECT_EQ(t->WaitFor(), 7);
  EXPECT_EQ(t->Runs.load(), 1);
}

TEST(ThreadTest, TerminateEndsAPause) {
  // On the system clock: the thread ends when Terminate wakes it, not after its hour.
  TPausingThread t;
  t.Start();
  t.Terminate();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.Pauses.load(), 0);

  // On a fake clock a pause moves the time, and none is taken once terminated.
  TFakeClock clock;
  TClockGuard guard(&clock);
  struct TTwoPauses : TThread {
    void Execute() override {}
    bool Run() { return Pause(500) || Pause(500); }
  } fake;
  const uint64_t t0 = clock.MonoMs();
  EXPECT_FALSE(fake.Run());
  EXPECT_EQ(clock.MonoMs(), t0 + 1000);
  fake.Terminate();
  EXPECT_TRUE(fake.Run());
  EXPECT_EQ(clock.MonoMs(), t0 + 1000);
}

TEST(ThreadTest, EscapingExceptionIsKept) {
  TThrowingThread t;
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.FatalException(), "device list failed");
}

}  // namespace
