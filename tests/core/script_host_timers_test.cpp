/*
 * Runs script timers through the whole host: a script calls SetTimer, the test moves the fake
 * clock, and Poll calls the procedures that are due. Time passes for the timers only through
 * Clock, so the tests control to the millisecond when a timer fires. The first tests cover return
 * values, removal and failing procedures. The last one runs the same site script in three
 * languages for a simulated hour, with channel events and a timer sharing the script's global
 * counters.
 */
#include "platform/rtl/format.h"
#include "tests/core/script_host_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// The results follow the calls from left to right: 1 and 2 are the places of the new timers, 1
// again is TICK changed to two seconds, 0 is the unknown procedure, and the last 1 is a successful
// removal. Removing tock a second time gives 0 but no warning, because the procedure exists.
TEST_F(ScriptHostTest, SetTimerCreatesChangesAndRemoves) {
  auto list = LoadOk("", {"procedure Tick; begin Writeln('tick'); end;", "procedure Tock; begin Writeln('tock'); end;",
                          "begin",
                          "  Writeln(Format('%d %d %d %d %d', [SetTimer('tick', OneSecond), SetTimer('Tock', OneSecond),",
                          "    SetTimer('TICK', 2 * OneSecond), SetTimer('nosuch', OneSecond), SetTimer('tock', 0)]));",
                          "  Writeln(SetTimer('tock', 0));", "end."});
  EXPECT_EQ(At(LOG_NOTICE), (Lines{"1 2 1 0 1", "0"}));
  EXPECT_EQ(At(LOG_WARNING), Lines{"method NOSUCH not found"});
  ASSERT_EQ(list->Timers->Count(), 1u);
  EXPECT_EQ(list->Timers->Items(0)->Name, "TICK");

  Log.Clear();
  Clock.Advance(1999);
  list->Poll();  // a list without devices runs its timers once per pass
  EXPECT_EQ(At(LOG_NOTICE), Lines{});
  // 1999 + 2 = 2001 ms, the first moment past the two seconds; the second poll finds the period
  // started anew.
  Clock.Advance(2);
  list->Poll();
  list->Poll();
  EXPECT_EQ(At(LOG_NOTICE), Lines{"tick"});

  // A clock set back makes the timer due at once.
  Log.Clear();
  // One hour back. The run takes the new time as its start, so the second poll is quiet again
  // instead of firing until the old time is reached.
  Clock.SetNow(Clock.Now() - 1.0 / 24);
  list->Poll();
  list->Poll();
  EXPECT_EQ(At(LOG_NOTICE), Lines{"tick"});
}

TEST_F(ScriptHostTest, TimerProceduresMayRemoveTimersAndFail) {
  // Timers run in the order they were set: A, Bad, B, C. A removes C before its turn, so C does
  // not run although it was due. The exception in Bad is logged without stopping B and without
  // removing Bad, which leaves three timers that behave the same in the next round.
  auto list = LoadOk("#1,FAKE:1\n#2,FAKE:2\n",
                     {"procedure A; begin Writeln('A'); SetTimer('C', 0); end;", "procedure B; begin Writeln('B'); end;",
                      "procedure C; begin Writeln('C'); end;", "procedure Bad; begin RaiseException('bad timer'); end;",
                      "begin", "  SetTimer('A', OneSecond); SetTimer('Bad', OneSecond);", "  SetTimer('B', OneSecond); SetTimer('C', OneSecond);",
                      "end."});
  Clock.Advance(1001);
  list->Poll();  // timers run after every device: once for the first, not yet due for the second
  EXPECT_EQ(At(LOG_NOTICE), (Lines{"A", "B"}));
  EXPECT_EQ(At(LOG_ERR), Lines{"bad timer"});
  EXPECT_EQ(list->Timers->Count(), 3u);

  Log.Clear();
  Clock.Advance(1001);
  list->Poll();
  EXPECT_EQ(At(LOG_NOTICE), (Lines{"A", "B"}));
  EXPECT_EQ(At(LOG_ERR), Lines{"bad timer"});
}

// A site script: counts the door's changes and logs a summary every minute.
// The script written in each language gives the same lines.
struct TSiteScript {
  const char* Name;
  // Empty for a plain [CODE] line, which takes PascalScript.
  const char* Language;  // of the [CODE] line
  Lines Script;
};

class SiteScript : public ScriptHostTest, public ::testing::WithParamInterface<TSiteScript> {};

TEST_P(SiteScript, RunsForAnHour) {
  auto list = LoadOk("#1,FAKE:1\n>1.1.1.1:1,1 ; door\n", GetParam().Script, GetParam().Language);
  TFakeDevice* door = list->Items(0) ? Fake(*list, 0) : nullptr;
  ASSERT_NE(door, nullptr);
  door->Size = 1;
  // A pass every 1.1 s, the door changing at every pass: the summary is due
  // at the first pass more than a minute after the last one (55 passes).
  uint8_t state = 0;
  // 54 passes make 59.4 s and 55 make 60.5 s, so a summary falls on every 55th pass. The count of
  // 55 includes the change of that same pass, which means channel events come before timers. The
  // loop makes 3272 passes, enough for 59 summaries; the n-th comes at n minutes and n / 2
  // seconds, so its minute is n.
  for (int pass = 1; pass * 1100 < 3600 * 1000; ++pass) {
    Clock.Advance(1100);
    state ^= 1;
    door->Set(1, &state, 1);
    list->Poll();
  }
  Lines expect;
  for (int n = 1; n <= 59; ++n) expect.push_back(StrFmt("12:%02d door changes=55 total=%d", n, 55 * n));
  EXPECT_EQ(At(LOG_NOTICE), expect);
  EXPECT_EQ(At(LOG_ERR), Lines{});
}

// The three scripts must stay equivalent, as they share one expected log. Each checks that
// SetTimer returned 1 and otherwise raises, which would fail the load rather than leave an empty
// log to puzzle over.
INSTANTIATE_TEST_SUITE_P(
    Languages, SiteScript,
    ::testing::Values(
        TSiteScript{"PascalScript",
                    "",
                    {"var Changes, Total: Integer;", "", "procedure OnChannelChange(Ch: TChannel);", "begin",
                     "  if Ch.DType = dtBit then Inc(Changes);", "end;", "", "procedure Summary;", "begin",
                     "  Total := Total + Changes;",
                     "  AddLog(LOG_NOTICE, Format('%s %s changes=%d total=%d', [FormatDateTime('hh:nn', Now),",
                     "    ChannelList.Items[0].Name, Changes, Total]));",
                     "  Changes := 0;", "end;", "", "begin", "  Changes := 0;", "  Total := 0;",
                     "  if SetTimer('Summary', OneMinute) <> 1 then RaiseException('no timer');", "end."}},
        TSiteScript{"CppScript",
                    "C++Script",
                    {"int Changes, Total;", "", "void OnChannelChange(TChannel Ch) {", "  if (Ch.DType == dtBit) Changes++;",
                     "}", "", "void Summary() {", "  Total += Changes;",
                     "  AddLog(LOG_NOTICE, Format(\"%s %s changes=%d total=%d\", [FormatDateTime(\"hh:nn\", Now),",
                     "    ChannelList.Items[0].Name, Changes, Total]));",
                     "  Changes = 0;", "}", "", "{", "  Changes = 0;", "  Total = 0;",
                     "  if (SetTimer(\"Summary\", OneMinute) != 1) RaiseException(\"no timer\");", "}"}},
        TSiteScript{"BasicScript",
                    "BasicScript",
                    {"Dim Changes As Integer, Total As Integer", "", "Sub OnChannelChange(Ch As TChannel)",
                     "  If Ch.DType = dtBit Then Changes = Changes + 1", "End Sub", "", "Sub Summary", "  Total = Total + Changes",
                     "  AddLog(LOG_NOTICE, Format(\"%s %s changes=%d total=%d\", [FormatDateTime(\"hh:nn\", Now), "
                     "ChannelList.Items[0].Name, Changes, Total]))",
                     "  Changes = 0", "End Sub", "", "Changes = 0", "Total = 0",
                     "If SetTimer(\"Summary\", OneMinute) <> 1 Then RaiseException(\"no timer\")"}}),
    [](const ::testing::TestParamInfo<TSiteScript>& i) { return std::string(i.param.Name); });

}  // namespace
