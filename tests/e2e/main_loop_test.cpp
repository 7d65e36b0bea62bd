// The main loop's rounds: SIGHUP, the file check every 10th round, and a
// configuration change in the same round as SIGTERM.
#include <gtest/gtest.h>

#include "app/daemon.h"
#include "core/support/logger.h"

TEST(MainLoop, HangUpIsOnlyLoggedAndFilesAreCheckedEveryTenthRound) {
  TLogCapture log;
  TMainLoopState st;
  int checks = 0;
  auto noSignal = [](TMainLoopState&) {};
  auto changed = [&] {
    ++checks;
    return false;
  };
  st.HangUp = true;
  for (int i = 0; i < 25; ++i) ASSERT_FALSE(MainLoopRound(st, noSignal, changed));
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"received SIGHUP"});
}

TEST(MainLoop, ChangeAndTermInOneRoundReloadThenEndAfterOneRound) {
  TLogCapture log;
  TMainLoopState st;
  st.Tick = 9;
  auto term = [](TMainLoopState& s) { s.Terminate = true; };
  EXPECT_TRUE(MainLoopRound(st, term, [] { return true; }));
  EXPECT_TRUE(st.Reload);  // the reload wins: the daemon is rebuilt
  EXPECT_TRUE(st.Terminate);
  // The rebuilt daemon clears the reload request and the tick, not the
  // terminate flag: it runs one round and ends.
  st.Reload = false;
  st.Tick = 0;
  int waits = 0;
  EXPECT_TRUE(MainLoopRound(st, [&](TMainLoopState&) { ++waits; }, [] { return false; }));
  EXPECT_EQ(waits, 1);
  EXPECT_FALSE(st.Reload);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"configuration changed", "received SIGTERM", "received SIGTERM"}));
}
