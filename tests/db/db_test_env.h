// What the database tests need from scripts/testdb, and small peers that
// misbehave on purpose.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/rtl/clock.h"
#include "services/db/db_connection.h"
#include "tests/support/temp_dir.h"

// The value of an environment variable, or "" when it is not set.
inline std::string TestEnv(const char* Name) {
  const char* v = std::getenv(Name);
  return v ? v : "";
}

inline bool UnderCI() { return TestEnv("CI") == "true"; }

// The message of the EDBError that Action raises, or "no error".
inline std::string DBErrorOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EDBError& e) {
    return e.Message();
  }
  return "no error";
}

// What a time bound of a database test leaves beyond the time-out it checks,
// for a loaded machine (the tests share it with other builds): the waiting
// process may get the processor late, and a driver may still be loaded and
// its files read within the call that is timed.
constexpr double kLoadedMachineSlackS = 4.0;

// Seconds Action takes on the monotonic clock.
inline double SecondsOf(const std::function<void()>& Action) {
  uint64_t start = MonoMs();
  Action();
  return static_cast<double>(MonoMs() - start) / 1000.0;
}

// Skips the test when the test server is missing; under CI=true fails it.
#define REQUIRE_TEST_ENV(name)                                                         \
  do {                                                                                 \
    if (TestEnv(name).empty()) {                                                       \
      if (UnderCI()) FAIL() << name << " is not set: the test database did not start"; \
      GTEST_SKIP() << name << " is not set (run through scripts/test)";                \
    }                                                                                  \
  } while (0)

// A server process of the test server held stopped (SIGSTOP) until Resume,
// at the latest until it goes out of scope (SIGCONT): the test run started
// the server, and nothing else is ever signalled.
class TStoppedProcess {
 public:
  TStoppedProcess() = default;
  ~TStoppedProcess() { Resume(); }
  TStoppedProcess(const TStoppedProcess&) = delete;
  TStoppedProcess& operator=(const TStoppedProcess&) = delete;
  // False when the process could not be stopped (a pid of 0 included).
  bool Stop(int32_t Pid) {
    Resume();
    if (Pid <= 0 || kill(Pid, SIGSTOP) != 0) return false;
    FPid = Pid;
    return true;
  }
  void Resume() {
    if (FPid > 0) kill(FPid, SIGCONT);
    FPid = 0;
  }
  int32_t Pid() const { return FPid; }

 private:
  int32_t FPid = 0;
};

// An ODBC data source of the test's own for its lifetime: the data source
// kelvatest_<Role> of scripts/testdb with another port of 127.0.0.1 (a
// proxy's), in a private copy of the ODBC configuration that ODBCINI names
// meanwhile.
class TScopedOdbcSource {
 public:
  TScopedOdbcSource(uint16_t Port, const std::string& Role);
  ~TScopedOdbcSource();
  TScopedOdbcSource(const TScopedOdbcSource&) = delete;
  TScopedOdbcSource& operator=(const TScopedOdbcSource&) = delete;
  std::string Name() const { return "kelvatest_proxy"; }

 private:
  TTempDir FDir;
  std::string FPrevious;
};

// A TCP listener on 127.0.0.1 that accepts connections and forwards them to
// a target port on 127.0.0.1. Switches make it misbehave:
//  - MuteExisting(): nothing more goes from the target back to the clients
//    connected so far (later connections are forwarded both ways);
//  - SilentNew: new connections are accepted and never answered (nothing is
//    forwarded for them);
//  - CutAfterNextRequest(): the connections so far forward what their
//    clients send next, then are closed on both sides (an answer lost).
// With target port 0 every connection is silent.
class TTestProxy {
 public:
  explicit TTestProxy(uint16_t TargetPort);
  ~TTestProxy();
  TTestProxy(const TTestProxy&) = delete;
  TTestProxy& operator=(const TTestProxy&) = delete;

  uint16_t Port() const { return FPort; }
  std::string ConnStr(const std::string& DbName) const;
  int Accepted() const { return FAccepted.load(); }

  void MuteExisting() { FMuteUpTo = FAccepted.load(); }
  void CutAfterNextRequest() { FCutUpTo = FAccepted.load(); }
  // A silent connection gets these bytes once, this long after its accept.
  // Set before the first connection.
  void GreetSilent(std::string Bytes, int DelayMs) {
    FGreeting = std::move(Bytes);
    FGreetDelayMs = DelayMs;
  }
  std::atomic<bool> SilentNew{false};
  // Closes the listener: new connections are refused from then on.
  void StopListening();

 private:
  void Run();

  uint16_t FTarget;
  uint16_t FPort = 0;
  int FListen = -1;
  int FWake[2] = {-1, -1};
  std::atomic<int> FAccepted{0};
  std::atomic<int> FMuteUpTo{0};
  std::atomic<int> FCutUpTo{0};
  std::atomic<bool> FStopListening{false};
  std::atomic<bool> FListenClosed{false};
  std::string FGreeting;
  int FGreetDelayMs = 0;
  std::thread FThread;
};
