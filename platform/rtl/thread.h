// A Pascal-style thread object: override Execute, start it, ask it to stop
// with Terminate (Execute polls Terminated), wait for it with WaitFor.
// The thread runs with the platform's default stack size.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/rtl/clock.h"

class TThread {
 public:
  // Always created suspended: a thread started from the base constructor
  // could run Execute before the derived object exists. Call Start (or use
  // StartThread below) once the object is built.
  TThread() = default;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  // Terminates and waits for a running thread. A derived class whose
  // Execute uses its own members must do this in its own destructor (its
  // members are gone when this one runs); owners normally call Terminate and
  // WaitFor before they free the object.
  virtual ~TThread();

  // Starts a suspended thread; does nothing once it has been started.
  void Start();
  void Resume() { Start(); }

  // Sets the terminate flag (Execute is expected to test Terminated()),
  // ends a Pause in progress and tells TerminateRequested.
  void Terminate() {
    FTerminated.store(true);
    FPauseBreak.Wake();
    TerminateRequested();
  }
  bool Terminated() const { return FTerminated.load(); }
  // The flag itself, for code that polls it without knowing the thread (the
  // script engine's loops).
  const std::atomic<bool>* TerminateFlag() const { return &FTerminated; }

  // Waits until Execute has returned (at once when never started) and gives
  // ReturnValue. Must not be called from the thread itself.
  int WaitFor();

  bool Started() const { return FStarted.load(); }
  bool Finished() const { return FFinished.load(); }
  // The message of an exception that escaped Execute ("" when none).
  std::string FatalException() const;

 protected:
  virtual void Execute() = 0;
  void SetReturnValue(int v) { FReturnValue.store(v); }
  // Sleeps ms through the clock; Terminate ends the sleep at once. True when
  // the thread is to terminate.
  bool Pause(int32_t ms) { return Clock().SleepMsUnless(ms, FPauseBreak); }
  // Called by Terminate (from any thread) once the flag is set: a thread that
  // waits on something of its own wakes that wait here. Nothing by default
  // (and nothing from the base destructor).
  virtual void TerminateRequested() {}

 private:
  void Run();

  std::atomic<bool> FTerminated{false};
  TSleepBreak FPauseBreak;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  std::atomic<int> FReturnValue{0};
  std::mutex FLock;               // guards FThread (start, join)
  mutable std::mutex FFatalLock;  // guards FFatal
  std::string FFatal;
  std::thread FThread;
};

// Creates a thread object and starts it (Pascal's Create(False)).
template <class T, class... A>
std::unique_ptr<T> StartThread(A&&... args) {
  auto t = std::make_unique<T>(std::forward<A>(args)...);
  t->Start();
  return t;
}
