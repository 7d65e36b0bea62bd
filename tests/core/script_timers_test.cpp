/*
 * Tests the timer list on its own, with a fake clock and a recording subclass in place of a
 * script. SetTimer creates, changes or removes a timer by procedure name, and RunTimers calls
 * those whose period has passed since their LastTime. The tests fix the exact moment a timer is
 * due and what happens when a called procedure edits the list that is being walked. Only the last
 * test uses the timers of a real device list.
 */
#include "core/script_host/script_timers.h"

#include <gtest/gtest.h>

#include "core/description/device_list.h"
#include "core/support/logger.h"
#include "platform/rtl/clock.h"
#include "tests/core/poll_fakes.h"

namespace {

constexpr double kOneSecond = 1.0 / 86400.0;

class ScriptTimers : public ::testing::Test {
 protected:
  // Time 0: one second after it is exactly OneSecond away.
  TFakeClock Clock{0.0};
  TClockGuard Guard{&Clock};
  TLogCapture LogLines;
  // The names are the procedures that exist, in upper case, the form in which SetTimer stores and
  // logs a name.
  TRecordingTimers Timers{{"TICK", "TOCK", "TACK"}};
};

TEST_F(ScriptTimers, SetTimerCreatesChangesAndRemoves) {
  EXPECT_EQ(Timers.SetTimer("tick", kOneSecond), 1);
  EXPECT_EQ(Timers.SetTimer("Tock", kOneSecond), 2);
  // Moves the clock between creation and change, so the LastTime check below proves that changing
  // a timer restarts its period.
  Clock.Advance(300);
  EXPECT_EQ(Timers.SetTimer("TICK", 2 * kOneSecond), 1);
  ASSERT_EQ(Timers.Count(), 2u);
  EXPECT_EQ(Timers.Items(0)->Name, "TICK");
  EXPECT_EQ(Timers.Items(0)->Period, 2 * kOneSecond);
  EXPECT_EQ(Timers.Items(0)->LastTime, Clock.Now());
  EXPECT_EQ(Timers.Items(1)->Name, "TOCK");

  EXPECT_EQ(Timers.SetTimer("tick", 0), 1);
  ASSERT_EQ(Timers.Count(), 1u);
  EXPECT_EQ(Timers.Items(0)->Name, "TOCK");
  // A negative period removes a timer just as zero does.
  EXPECT_EQ(Timers.SetTimer("tock", -1), 1);
  EXPECT_EQ(Timers.Count(), 0u);
  EXPECT_EQ(Timers.SetTimer("tick", 0), 0);  // no timer, a known procedure
  EXPECT_EQ(Timers.Count(), 0u);
  EXPECT_TRUE(LogLines.Lines().empty());
}

TEST_F(ScriptTimers, AnUnknownProcedureIsLoggedAndCreatesNothing) {
  EXPECT_EQ(Timers.SetTimer("nosuch", kOneSecond), 0);
  EXPECT_EQ(Timers.Count(), 0u);
  ASSERT_EQ(LogLines.Lines().size(), 1u);
  EXPECT_EQ(LogLines.Lines()[0].Priority, LOG_WARNING);
  EXPECT_EQ(LogLines.Lines()[0].Text, "method NOSUCH not found");
}

TEST_F(ScriptTimers, DueStrictlyAfterThePeriodFromTheTimeOfTheRun) {
  Timers.SetTimer("tick", kOneSecond);
  Clock.Advance(1000);
  Timers.RunTimers();
  EXPECT_TRUE(Timers.Calls.empty());  // exactly one second: not yet
  Clock.Advance(1);
  Timers.RunTimers();
  EXPECT_EQ(Timers.Calls.size(), 1u);
  // The next period counts from the actual run at 1001 ms, not from the moment the timer fell due.
  EXPECT_EQ(Timers.Items(0)->LastTime, Clock.Now());
  Clock.Advance(5000);  // missed periods do not catch up
  Timers.RunTimers();
  Timers.RunTimers();
  EXPECT_EQ(Timers.Calls.size(), 2u);
}

TEST_F(ScriptTimers, AClockSetBackMakesEveryTimerDue) {
  Clock.SetNow(45000.5);
  Timers.SetTimer("tick", kOneSecond);
  Timers.SetTimer("tock", kOneSecond);
  // The elapsed time is now minus two seconds. Waiting for it to grow past the period would keep
  // the timers silent for three seconds here, and for far longer after a big correction.
  Clock.SetNow(45000.5 - 2 * kOneSecond);
  Timers.RunTimers();
  EXPECT_EQ(Timers.Calls, (std::vector<std::string>{"TICK", "TOCK"}));
}

TEST_F(ScriptTimers, AProcedureMayChangeTheListWhileItRuns) {
  Timers.SetTimer("tick", kOneSecond);
  Timers.SetTimer("tock", kOneSecond);
  Timers.SetTimer("tack", kOneSecond);
  Timers.OnCall = [&](const std::string& Name) {
    if (Name == "TICK") Timers.SetTimer("tock", 0);  // removes a later timer
    if (Name == "TACK") {
      Timers.SetTimer("tack", 0);  // removes itself
      Timers.SetTimer("tock", kOneSecond);  // a new timer waits a full period
    }
  };
  Clock.Advance(2000);
  Timers.RunTimers();
  // TOCK was due as well but is missing: its first timer was removed before its turn, and the new
  // one starts at the current time.
  EXPECT_EQ(Timers.Calls, (std::vector<std::string>{"TICK", "TACK"}));
  ASSERT_EQ(Timers.Count(), 2u);
  EXPECT_EQ(Timers.Items(1)->Name, "TOCK");

  Timers.Calls.clear();
  Timers.OnCall = [&](const std::string& Name) {
    if (Name == "TICK") Timers.SetTimer("tick", 0);  // removes itself: the next one still runs
  };
  Clock.Advance(2000);
  Timers.RunTimers();
  // When TICK removes itself, TOCK moves into its place; a walk that simply stepped on to the next
  // index would skip it.
  EXPECT_EQ(Timers.Calls, (std::vector<std::string>{"TICK", "TOCK"}));
  EXPECT_EQ(Timers.Count(), 1u);
}

TEST_F(ScriptTimers, TheListsOwnScriptDecidesWhichProceduresExist) {
  TDeviceList list;  // no script: no procedure exists
  EXPECT_EQ(list.Timers->SetTimer("tick", kOneSecond), 0);
  EXPECT_TRUE(LogLines.Contains(LOG_WARNING, "method TICK not found"));
}

}  // namespace
