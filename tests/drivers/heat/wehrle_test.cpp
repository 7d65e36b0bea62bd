// The Wehrle meter driver (model key "WEHR") against simulated meter units on
// one line, in-process on the rig's fake clock (15 March 2023 12:00): the
// requests on the wire, totals and flows as channels, the meter list, the
// answer checks with their repeats and the states they leave, the clock
// setting, and the day records that reach an archive database in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/support/number_helpers.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/win1251.h"
#include "sim/line/wehr.h"
#include "tests/support/fake_archive_store.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

constexpr uint32_t kA = 123456, kB = 123457;
using TWehRig = TMeterRig<TSimWehrleLine>;
const TRigParams kOneMeter = {{"ADDR0", Variant(kA)}};

// A meter whose input c holds 1000 * (c + 1) pulses of 0.01 m3 and counts
// 100 * (c + 1) more an hour from the rig's start.
TSimWehrleMeter Meter(uint32_t Address) {
  TSimWehrleMeter m;
  m.Address = Address;
  m.Since = Now();
  for (size_t c = 0; c < 8; ++c) {
    m.Counts[c] = 1000 * static_cast<uint32_t>(c + 1);
    m.PulsesPerHour[c] = 100.0 * static_cast<double>(c + 1);
  }
  return m;
}

// The command byte of each request since the last call.
std::string Commands(TWehRig& R) {
  std::string r;
  for (const std::string& f : R.Wire()) {
    if (!r.empty()) r += ' ';
    r += f.substr(3 * 24, 2);
  }
  return r;
}

size_t Count(const std::vector<std::string>& Lines, const std::string& Text) {
  return static_cast<size_t>(std::count(Lines.begin(), Lines.end(), Text));
}

std::string Zeros() {
  std::string s;
  for (int i = 0; i < 23; ++i) s += "00 ";
  return s;
}

TEST(Wehrle, FirstPollReadsClassCountersAndClockThenTotalsAreChannels) {
  TWehRig r("WEHR", kOneMeter);
  r.Line.AddMeter(Meter(kA));
  EXPECT_EQ(r.Rig.Device().DeviceID, "WEHR");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400.0, 1.0);
  r.Rig.Start();
  EXPECT_EQ(r.Debug(),
            (std::vector<std::string>{"count of retry requests: 4", "found configuration for 1 Wehrle device[s]"}));
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
  r.Rig.Poll();
  EXPECT_EQ(r.Line.LineEvents(), std::vector<std::string>{"4800 8N1"});
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{
                          Zeros() + "AA 05 40 E2 01 00 D3 E5",  // accuracy class
                          Zeros() + "AA 03 40 E2 01 00 D1 E5",  // counters
                          Zeros() + "AA 02 40 E2 01 00 D0 E5",  // clock
                      }));
  EXPECT_EQ(r.Debug(),
            std::vector<std::string>{"adr=123456 data read successfully, internal DateTime: 15-03-2023 12:00:00"});
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("weh"), "+");
  for (int c = 0; c < 8; ++c) {
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, c)));
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, c)), 10.0 * (c + 1));
    EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 8 + c)));  // a flow needs two readings
  }
  EXPECT_EQ(Hex(r.Rig.Value(dtFloat, ChannelAddr(0, 0))), "00 00 20 41");  // 10.0
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 16)), 0.0);
  EXPECT_TRUE(r.Rig.Value(dtLong, ChannelAddr(0, 0)).empty());
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(1, 0)), stNotConnected);
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 1440.0, 60.0);  // one meter: PERIOD 60 minutes
  r.Rig.Poll();
  EXPECT_EQ(Commands(r), "03 02");  // the class is read once
}

// The four bytes after 0x55 are the meter's own: the model never puts the
// request's command or address there. Every answer is taken, each request
// goes out once, and both meters' totals and flows are read.
TEST(Wehrle, AnswersWithTheMetersOwnBytesAreRead) {
  TWehRig r("WEHR", {{"ADDR0", Variant(kA)}, {"ADDR1", Variant(kB)}});
  r.Line.AddMeter(Meter(kA));
  TSimWehrleMeter b = Meter(kB);
  b.PulseCode = 1;
  r.Line.AddMeter(b);
  for (const char* commands : {"05 03 02", "03 02"}) {
    for (int m = 0; m < 2; ++m) {
      r.Rig.Poll();
      EXPECT_EQ(Commands(r), commands);
    }
    r.Rig.Advance(30 * 60 * 1000);
  }
  EXPECT_EQ(r.Info("weh"), "++");
  for (int c = 0; c < 8; ++c) {
    EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, c)), 10.5 * (c + 1), 1e-9);
    EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(1, c)), 105.0 * (c + 1), 1e-9);
    // half an hour and the polls' own time between the readings
    EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 8 + c)), 1.0 * (c + 1), 0.001 * (c + 1));
    EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(1, 8 + c)), 10.0 * (c + 1), 0.01 * (c + 1));
  }
}

// While the answer of a request given up may still come (an answer names
// no meter), the next request waits until it has passed, and each request
// is then asked once: the answer it takes is its own.
TEST(Wehrle, WhileAnAnswerMayStillComeTheNextRequestWaitsAndIsAskedOnce) {
  TWehRig r("WEHR", {{"ADDR0", Variant(kA)}, {"ADDR1", Variant(kB)}, {"RETRY", Variant(0)}});
  TSimWehrleMeter m = Meter(kB);
  m.PulsesPerHour = {};
  r.Line.AddMeter(m);  // the first meter does not answer
  r.Rig.Poll();
  EXPECT_EQ(Commands(r), "05");
  r.Rig.Poll();
  EXPECT_EQ(Commands(r), "05 03 02");
  EXPECT_EQ(r.Info("weh"), "-+");
  for (int c = 0; c < 8; ++c) EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(1, c)), 10.0 * (c + 1));
}

// Every 5th answer comes 2, 5 and 10 times the wait for it late, the
// answers behind it queued or overtaking it, polls 100 ms apart: no total of
// either meter is shown that the meter does not hold, and they are still
// shown.
TEST(Wehrle, LateAnswersNeverLandInAnotherRequest) {
  std::vector<TShownValue> channels;
  for (int m = 0; m < 2; ++m)
    for (int c = 0; c < 8; ++c) channels.push_back({dtDouble, ChannelAddr(m, c), 0});
  ExpectNoWrongValueShown(
      [&](auto Body) {
        TWehRig r("WEHR", {{"ADDR0", Variant(kA)}, {"ADDR1", Variant(kB)}, {"TIMEOUT", Variant(200)}});
        for (uint32_t a : {kA, kB}) {
          TSimWehrleMeter m = Meter(a);
          m.PulsesPerHour = {};
          for (uint32_t& n : m.Counts) n += a == kA ? 0 : 50;
          r.Line.AddMeter(m);
        }
        Body(r.Rig, r.Line);
      },
      channels, {.Model = "WEHR", .Every = 5, .WaitMs = 200, .CleanPolls = 2});
}

// Pulses that come while the counters are asked: no two readings of meter
// 123456 give the same counts.
TSimWehrleMeter MovingMeter(uint32_t Address) {
  TSimWehrleMeter m = Meter(Address);
  m.PulsesPerHour = {};
  m.PulsesPerReading = {1, 2, 3, 4, 5, 6, 7, 8};
  return m;
}

// Polls the device as its period falls due (the rig's clock in steps of
// 100 ms): true once it polled.
bool PollWhenDue(TWehRig& R) {
  for (int i = 0; i < 10 * 60 * 60; ++i) {
    R.Rig.Advance(100);
    if (R.Rig.Poll(false)) return true;
  }
  return false;
}

// Meter 123456, whose counters move at every reading, on a line with two
// meters that never read: 77 silent (no unit answers it) and 78 silent or
// answering every request with a wrong check sum, polled as the period
// falls due. Their give-ups put the line in doubt just before each poll of
// 123456 (an answer of theirs might still come and, naming no meter, be
// taken for its own); its readings never agree, so its requests wait until
// the doubt has passed, in the same poll. Every poll reads its counters and
// its clock, and shows the counts of its last counters answer.
TEST(Wehrle, CountersThatMoveAtEveryReadingAreReadBesideASilentAndAWrongMeter) {
  for (bool wrongSum : {false, true}) {
    SCOPED_TRACE(wrongSum ? "78 answers with a wrong check sum" : "78 silent");
    TWehRig r("WEHR", {{"ADDR0", Variant(kA)},
                       {"ADDR1", Variant(77)},
                       {"ADDR2", Variant(78)},
                       {"RETRY", Variant(0)},
                       {"PERIOD", Variant(0.1)}});
    r.Line.AddMeter(MovingMeter(kA));
    if (wrongSum) {
      TSimWehrleMeter w = Meter(78);
      w.BadSum = true;
      r.Line.AddMeter(w);
    }
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(PollWhenDue(r));
      // the class once; the counters, then the clock
      std::string asked = Commands(r);
      if (round == 0) {
        EXPECT_EQ(asked, "05 03 02");
      } else {
        EXPECT_EQ(asked.substr(asked.size() - 5), "03 02");
        EXPECT_EQ(asked.find_first_not_of("03 "), asked.size() - 1) << asked;
      }
      const TSimWehrleMeter now = r.Line.Meter(kA);
      for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, c)), stOk);
        EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, c)), (now.Counts[c] - now.PulsesPerReading[c]) * 0.01, 1e-9);
        EXPECT_EQ(r.Rig.Ready(dtDouble, ChannelAddr(0, 8 + c)), round > 0);
        if (round > 0) {
          EXPECT_GT(r.Rig.Number(dtDouble, ChannelAddr(0, 8 + c)), 0.0);
        }
      }
      EXPECT_EQ(r.Rig.Device().SubDevices.at(0)->GetColumnText(1), "Ok");
      EXPECT_EQ(r.Rig.Device().SubDevices.at(0)->GetColumnText(2), "A");
      EXPECT_EQ(r.Rig.Device().SubDevices.at(0)->GetColumnText(4).substr(0, 10), "15-03-2023");
      ASSERT_TRUE(PollWhenDue(r));
      ASSERT_TRUE(PollWhenDue(r));
      r.Wire();
      EXPECT_EQ(r.Info("weh"), "+--");
      EXPECT_EQ(r.Rig.Device().SubDevices.at(2)->GetColumnText(2), "n\\a");
    }
  }
}

// Meter 123457's counters answer is held, 300 to 1500 ms, and comes before
// or into the next poll's counters request to 123456, whose own answer is
// held longer: an answer of the same shape, its counts 5 pulses off those
// of 123456, some of them in the time an answer of 123456 takes. Meter
// 123456's counters move by 10 pulses at every reading; whenever they are
// shown they are those of its last counters answer, never the other
// meter's, and the poll after reads them again.
TEST(Wehrle, MovingCountersNeverTakeAnotherMetersLateAnswer) {
  for (int holdMs = 300; holdMs <= 1500; holdMs += 100) {
    SCOPED_TRACE(holdMs);
    TWehRig r("WEHR",
              {{"ADDR0", Variant(kA)}, {"ADDR1", Variant(kB)}, {"TIMEOUT", Variant(200)}, {"RETRY", Variant(0)}});
    TSimWehrleMeter a = MovingMeter(kA);
    a.PulsesPerReading.fill(10);
    TSimWehrleMeter b = Meter(kB);
    b.PulsesPerHour = {};
    for (size_t c = 0; c < 8; ++c) b.Counts[c] = a.Counts[c] + 5;
    r.Line.AddMeter(a);
    r.Line.AddMeter(b);
    // answers 0 to 2: class, counters and clock of 123456; 3 and 4: class
    // and counters of 123457; 5: the counters of 123456 again
    r.Line.Inject(TSimFault{.Kind = TSimFaultKind::Delay, .Param = holdMs, .Param2 = 1, .After = 4});
    r.Line.Inject(TSimFault{.Kind = TSimFaultKind::Delay, .Param = 5000, .Param2 = 1, .After = 5});
    for (int pass = 0; pass < 6; ++pass) {
      r.Rig.Advance(100);
      r.Rig.Poll();
      if (pass % 2 == 1) continue;
      SCOPED_TRACE(pass);
      const TSimWehrleMeter now = r.Line.Meter(kA);
      // the poll whose own answer is held fails unless it read after it
      if (pass == 2 && r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)) != stOk) continue;
      EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
      for (int c = 0; c < 8; ++c)
        EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, c)), (now.Counts[c] - now.PulsesPerReading[c]) * 0.01, 1e-9);
    }
  }
}

TEST(Wehrle, FlowsComeFromTwoReadingsAndPulseWeights) {
  struct TCase {
    uint8_t PulseCode;
    double Weight;
  };
  for (const TCase& c : {TCase{1, 0.1}, TCase{2, 0.01}, TCase{0, 0.001}, TCase{7, 0.001}}) {
    SCOPED_TRACE(static_cast<int>(c.PulseCode));
    TWehRig r("WEHR", kOneMeter);
    TSimWehrleMeter m = Meter(kA);
    m.PulseCode = c.PulseCode;
    r.Line.AddMeter(m);
    r.Rig.Poll();
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 2)), 3000 * c.Weight);
    r.Rig.Advance(30 * 60 * 1000);  // half an hour: input c counts 50 * (c + 1)
    r.Rig.Poll();
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, 8 + i)));
      EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 8 + i)), 100.0 * (i + 1) * c.Weight, 1e-6);
    }
    EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 2)), 3150 * c.Weight, 1e-9);
  }
}

TEST(Wehrle, WrappedCountAndNoTimeBetweenReadingsLeaveTheFlowNotReady) {
  TWehRig r("WEHR", kOneMeter);
  TSimWehrleMeter m = Meter(kA);
  m.Counts[0] = 0xFFFFFFF0u;
  r.Line.AddMeter(m);
  r.Rig.Poll();
  r.Line.Edit(kA, [](TSimWehrleMeter& x) { x.Counts[0] = 5; });
  r.Rig.Advance(3600 * 1000);
  r.Rig.Poll();
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 8)));  // negative: the count wrapped
  EXPECT_LT(r.Rig.Number(dtDouble, ChannelAddr(0, 8)), 0.0);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, 9)));
  // two readings in the same millisecond: no flow rather than a division by 0
  r.Rig.Poll();
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 8 + i)), -1.0);
}

TEST(Wehrle, AfterAClockShiftTheNextReadingOnlyTakesTheCounts) {
  TWehRig r("WEHR", kOneMeter);
  r.Line.AddMeter(Meter(kA));
  r.Rig.Poll();
  r.Rig.Advance(3600 * 1000);
  r.Rig.Poll();
  EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 8)), 1.0, 0.02);  // the exchanges take their time
  const double flow = r.Rig.Number(dtDouble, ChannelAddr(0, 8));
  r.Rig.Device().ShiftTime(0.0);
  r.Line.Edit(kA, [](TSimWehrleMeter& x) { x.PulsesPerHour[0] = 500; });
  r.Rig.Advance(3600 * 1000);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 8)), flow);  // kept
  r.Rig.Advance(3600 * 1000);
  r.Rig.Poll();
  EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 8)), 5.0, 0.02);
}

TEST(Wehrle, FailedAnswersFailTheMeterWithTheirTexts) {
  struct TCase {
    TSimFault Fault;
    const char* Text;
  };
  auto model = [](int Code, int Param = 0) { return TSimFault{TSimFaultKind::Model, Param, 0, 1, Code}; };
  const TCase cases[] = {
      {{TSimFaultKind::Silence}, "can't read answer 1"},
      {model(TSimWehrleLine::BadStart), "strange start signature:104"},
      {{TSimFaultKind::Truncate, 7}, "can't read answer 2"},
      {model(TSimWehrleLine::BadStop), "strange stop signature:228"},
      {{TSimFaultKind::BadCheck}, "incorrect check sum"},
      // the length byte decides what is read, never what is copied: fewer
      // data bytes than the command reads fail
      {model(TSimWehrleLine::LongAnswer, 0), "incorrect answer length"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TWehRig r("WEHR", {{"ADDR0", Variant(kA)}, {"RETRY", Variant(int32_t{0})}});
    r.Line.AddMeter(Meter(kA));
    r.Rig.Start();
    r.Debug();
    r.Line.Inject(c.Fault);
    r.Rig.Poll();
    EXPECT_EQ(Commands(r), "05");
    EXPECT_EQ(r.Debug(),
              (std::vector<std::string>{"adr=123456 " + std::string(c.Text),
                                        std::string("adr=123456 trys is completed, can't read data:") + c.Text}));
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Info("weh"), "-");
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, 8)));  // a failed meter's flows are ready
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 8)), stFailure);
    // the class again at the next poll, a round later (asked twice where the
    // refused answer left bytes on the line, as a late answer would)
    r.Rig.Advance(60 * 60 * 1000);
    r.Rig.Poll();
    const std::string again = Commands(r);
    EXPECT_TRUE(again == "05 03 02" || again == "05 05 03 02") << again;
    EXPECT_EQ(r.Info("weh"), "+");
  }
}

// Answers with more data bytes than their commands read are taken: the
// fields come from their first data bytes, the rest is left alone.
TEST(Wehrle, LongerAnswersAreReadFromTheirFirstDataBytes) {
  TWehRig r("WEHR", kOneMeter);
  r.Line.AddMeter(Meter(kA));
  r.Line.Inject(TSimFault{TSimFaultKind::Model, 200, 0, -1, TSimWehrleLine::LongAnswer});
  r.Rig.Start();
  r.Debug();
  r.Rig.Poll();
  EXPECT_EQ(Commands(r), "05 03 02");
  EXPECT_EQ(r.Debug(),
            std::vector<std::string>{"adr=123456 data read successfully, internal DateTime: 15-03-2023 12:00:00"});
  EXPECT_EQ(r.Info("weh"), "+");
  for (int c = 0; c < 8; ++c) EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, c)), 10.0 * (c + 1));
}

TEST(Wehrle, ASilentMeterIsAskedRetryPlusOneTimesTwoSecondsApart) {
  TWehRig r("WEHR", {{"ADDR0", Variant(kA)}, {"ADDR1", Variant(kB)}});
  r.Line.AddMeter(Meter(kB));
  const TDateTime start = Now();
  r.Rig.Poll();
  EXPECT_EQ(Commands(r), "05 05 05 05 05");
  // five waits of TIMEOUT for the first part, four pauses between
  EXPECT_EQ(DateTimeToMs(Now()) - DateTimeToMs(start), 5 * 1000 + 4 * 2000);
  EXPECT_EQ(Count(r.Debug(), "adr=123456 can't read answer 1"), 5u);
  EXPECT_EQ(r.Info("weh"), "-?");
  EXPECT_EQ(r.Rig.State(), stOk);
  r.Rig.Poll();
  EXPECT_EQ(r.Info("weh"), "-+");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 1440.0, 30.0);
}

TEST(Wehrle, ALineThatCannotSendPutsDeviceAndMetersInError) {
  TWehRig r("WEHR", {{"ADDR0", Variant(kA)}, {"ADDR1", Variant(kB)}});
  TFlakyLine& flaky = r.FailingLine();
  r.Line.AddMeter(Meter(kA));
  r.Line.AddMeter(Meter(kB));
  r.Rig.Poll();
  r.Rig.Poll();
  EXPECT_EQ(r.Info("weh"), "++");
  flaky.SendFails = true;
  r.Debug();
  r.Rig.Poll();
  const std::vector<std::string> debug = r.Debug();  // every attempt fails
  EXPECT_EQ(Count(debug, "adr=123456 can't send request"), 5u);
  EXPECT_EQ(debug.back(), "adr=123456 trys is completed, can't read data:can't send request");
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Info("weh"), "--");
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(1, 0)), stError);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(1, 8)));
  flaky.SendFails = false;
  r.Rig.Poll();  // the next meter
  EXPECT_EQ(r.Info("weh"), "-+");
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stError);
}

// The status output's table: one row per meter.
std::vector<std::string> Row(TWehRig& R, size_t Meter) {
  std::vector<std::string> r;
  for (int32_t col = 0; col < 6; ++col) r.push_back(R.Rig.Device().SubDevices.at(Meter)->GetColumnText(col));
  return r;
}

TEST(Wehrle, EveryMeterIsARowOfTheSubDeviceTable) {
  TWehRig r("WEHR", {{"ADDR0", Variant(kA)}, {"ADDR1", Variant(kB)}, {"RETRY", Variant(0)}});
  TFlakyLine& flaky = r.FailingLine();
  TSimWehrleMeter m = Meter(kA);
  m.AccuracyClass = 2;
  m.PulseCode = 1;
  m.ClockOffset = -1.5 / 24;
  r.Line.AddMeter(m);
  r.Line.AddMeter(Meter(kB));
  r.Rig.Start();
  EXPECT_EQ(r.Rig.Device().SubDeviceHeadings,
            (std::vector<std::string>{Win1251("Адрес"), Win1251("Состояние"), Win1251("Класс точности"),
                                      Win1251("Вес импульса,м3"), Win1251("Внутреннее время")}));
  r.Rig.Poll();
  EXPECT_EQ(Row(r, 0), (std::vector<std::string>{"123456", "Ok", "B", "0.1", "15-03-2023 10:30:00", ""}));
  EXPECT_EQ(Row(r, 1), (std::vector<std::string>{"123457", "Waiting", "n\\a", "n\\a", "n\\a", ""}));
  r.Rig.Poll();
  EXPECT_EQ(Row(r, 1), (std::vector<std::string>{"123457", "Ok", "A", "0.01", "15-03-2023 12:00:00", ""}));
  flaky.SendFails = true;  // the device in error: every meter too
  r.Rig.Poll();
  EXPECT_EQ(Row(r, 0), (std::vector<std::string>{"123456", "Bad connection", "n\\a", "n\\a", "n\\a", ""}));
  EXPECT_EQ(Row(r, 1)[1], "Bad connection");
}

TEST(Wehrle, AModeThatCannotBeSetKeepsTheMeter) {
  TWehRig r("WEHR", kOneMeter);
  TFlakyLine& flaky = r.FailingLine();
  r.Line.AddMeter(Meter(kA));
  flaky.ModeFails = true;
  r.Rig.Start();
  r.Debug();
  r.Rig.Poll();
  EXPECT_EQ(r.Debug(), std::vector<std::string>{"can't set NYLD mode"});
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Info("weh"), "-");
  flaky.ModeFails = false;
  r.Rig.Poll();
  EXPECT_EQ(Commands(r), "05 03 02");
  EXPECT_EQ(r.Info("weh"), "+");
}

TEST(Wehrle, TheMeterListAndTheSpeed) {
  struct TCase {
    TRigParams Params;
    std::vector<std::string> Lines;  // at the start
    std::string Addresses;           // the address bytes of the first request of each meter
    const char* Mode;
    std::vector<std::string> Warnings = {};
  };
  // ADDR0 .. ADDR<Count - 1> at the addresses 1, 2 ...
  auto many = [](uint32_t Count) {
    TRigParams p;
    for (uint32_t m = 0; m < Count; ++m) p.push_back({"ADDR" + std::to_string(m), Variant(m + 1)});
    return p;
  };
  const TCase cases[] = {
      {{}, {"count of retry requests: 4", "found configuration for 1 Wehrle device[s]"}, "00 00 00", "4800 8N1"},
      {{{"ADDR0", Variant(kA)}, {"ADDR2", Variant(kB)}},
       {"count of retry requests: 4", "found configuration for 1 Wehrle device[s]"},
       "40 E2 01",
       "4800 8N1"},
      {{{"ADDR0", Variant(uint32_t{0})}, {"ADDR1", Variant(kB)}},
       {"count of retry requests: 4", "found configuration for 1 Wehrle device[s]"},
       "00 00 00",
       "4800 8N1"},
      {{{"ADDR0", Variant(kA)}, {"ADDR1", Variant(kB)}, {"ADDR2", Variant(uint32_t{0})}, {"SPEED", Variant(9600)}},
       {"count of retry requests: 4", "found configuration for 2 Wehrle device[s]"},
       "40 E2 01|41 E2 01",
       "9600 8N1"},
      // the low three bytes go on the wire
      {{{"ADDR0", Variant(uint32_t{0x01ABCDEF})}, {"SPEED", Variant(19200)}, {"RETRY", Variant(1)}},
       {"count of retry requests: 1", "ERROR: Not supported transfer rate",
        "found configuration for 1 Wehrle device[s]"},
       "EF CD AB",
       "4800 8N1",
       {"SPEED 19200 is out of range, default 4800 used"}},
      // a negative SPEED is its unsigned form, none the line has
      {{{"ADDR0", Variant(kA)}, {"SPEED", Variant(-1.0)}},
       {"count of retry requests: 4", "ERROR: Not supported transfer rate",
        "found configuration for 1 Wehrle device[s]"},
       "40 E2 01",
       "4800 8N1",
       {"SPEED -1 is out of range, default 4800 used"}},
      // a channel address holds 256 meters: the list ends there, and a
      // further key says so
      {many(256),
       {"count of retry requests: 4", "found configuration for 256 Wehrle device[s]"},
       "01 00 00|02 00 00",
       "4800 8N1"},
      {many(258),
       {"count of retry requests: 4", "found configuration for 256 Wehrle device[s]"},
       "01 00 00|02 00 00",
       "4800 8N1",
       {"ADDR256 257 is out of range, the list ends at 256 meters"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Addresses);
    TWehRig r("WEHR", c.Params);
    r.Rig.Start();
    EXPECT_EQ(r.Rig.OutOfRangeLines(), c.Warnings);
    EXPECT_EQ(r.Debug(), c.Lines);
    std::string seen;
    for (int i = 0; i < 2; ++i) {
      r.Rig.Poll();
      const std::vector<std::string> wire = r.Wire();
      const std::string a = wire.front().substr(3 * 25, 8);
      if (seen.find(a) == std::string::npos) seen += (seen.empty() ? "" : "|") + a;
    }
    EXPECT_EQ(seen, c.Addresses);
    EXPECT_EQ(r.Line.LineEvents(), std::vector<std::string>{c.Mode});
  }
}

TEST(Wehrle, AClockMoreThanThirtyMinutesOffIsSetOnceTheHostClockWasSet) {
  struct TCase {
    double OffMinutes;
    bool SynTime, HostClockSet, Sets;
  };
  const TCase cases[] = {
      {31, true, true, true},   {-31, true, true, true},  {30, true, true, false},
      {31, true, false, false}, {31, false, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.OffMinutes << " " << c.SynTime << " " << c.HostClockSet);
    TWehRig r("WEHR", {{"ADDR0", Variant(kA)}, {"SYNTIME", Variant(c.SynTime)}});
    TSimWehrleMeter m = Meter(kA);
    m.ClockOffset = c.OffMinutes / 1440.0;
    r.Line.AddMeter(m);
    r.Rig.Start();
    if (c.HostClockSet) r.Rig.Device().ShiftTime(0.0);
    r.Rig.Poll();
    EXPECT_EQ(Commands(r), c.Sets ? "05 03 02 81" : "05 03 02");
    EXPECT_EQ(r.Rig.Logged("adr=123456 synchronization of time is executed"), c.Sets);
    EXPECT_EQ(r.Line.ClockSettings(kA).size(), c.Sets ? 1u : 0u);
    if (c.Sets) {
      EXPECT_EQ(Hex(r.Line.ClockSettings(kA)[0]), "17 03 0F 0C 00");  // 15.03.2023 12:00
      EXPECT_EQ(r.Line.MeterClock(kA), Now());
    }
  }
}

TEST(Wehrle, AClockThatIsNoTimeReadsAsZero) {
  TWehRig r("WEHR", kOneMeter);
  TSimWehrleMeter m = Meter(kA);
  m.ClockBytes = std::array<uint8_t, 5>{23, 2, 30, 12, 0};
  r.Line.AddMeter(m);
  r.Rig.Start();
  r.Debug();
  r.Rig.Poll();
  EXPECT_EQ(r.Debug(),
            (std::vector<std::string>{"Invalid argument to date encode",
                                      "adr=123456 data read successfully, internal DateTime: 30-12-1899 00:00:00"}));
  EXPECT_EQ(r.Info("weh"), "+");
}

// ---- archives ----

TEST(WehrleArchive, EveryInputIsADaySourceWithYesterdaysTotal) {
  for (bool attrs : {false, true}) {
    SCOPED_TRACE(attrs);
    TWehRig r("WEHR", {{"ADDR0", Variant(kA)},
                       {"USEARCHIVES", Variant(true)},
                       {"USEATTR", Variant(attrs)},
                       {"SNUM0.3", Variant(std::string("SN-0123456789ABCDEFGHIJ"))},
                       {"TYPE0.3", Variant(Win1251("ВСХ-15"))}});
    r.Line.AddMeter(Meter(kA));
    r.Store().Store("WEHR_VD3_123456", 2, EncodeDate(2023, 3, 11), 1.0, 5);
    r.Rig.Poll();
    EXPECT_EQ(r.Store().CountCalls("Reg_VDevice WEHR_VD3_123456 WEHR_D_123456"), 1u);
    EXPECT_EQ(r.Store().CountCalls("Reg_VDevice WEHR_VD0_123456 WEHR_D_123456"), 1u);
    EXPECT_EQ(r.Store().CountCalls("Reg_Device WEHR_D_123456"), 1u);  // the meter's inputs share it
    const std::string attr =
        attrs ? Win1251("11=4 15=0 10=ВСХ-15 18=SN-0123456789ABCDEF 19=ВСХ-15 4=0.01 20=") : "11=4 15=0 4=0.01 20=";
    EXPECT_EQ(r.Store().CountCalls("WriteAttribute WEHR_VD3_123456 " + attr), 1u);
    EXPECT_EQ(DayRows(r.Store(), "WEHR_VD3_123456"), (std::vector<std::string>{
                                                         "2023-03-11 5=1",
                                                         "2023-03-12 empty",
                                                         "2023-03-13 empty",
                                                         "2023-03-14 5=40",
                                                     }));
    EXPECT_EQ(DayRows(r.Store(), "WEHR_VD7_123456"), std::vector<std::string>{"2023-03-14 5=80"});
    EXPECT_TRUE(r.Rig.Logged("reading day archive (devn=0 cntn=3) for 14-03-2023 00:00:00"));
    EXPECT_TRUE(r.Rig.Logged("archive record read succefully"));
  }
}

TEST(WehrleArchive, AFailedMeterHasNoArchiveToRead) {
  TWehRig r("WEHR", {{"ADDR0", Variant(kA)}, {"USEARCHIVES", Variant(true)}, {"RETRY", Variant(0)}});
  r.Line.AddMeter(Meter(kB));
  r.Rig.Poll();
  EXPECT_TRUE(DayRows(r.Store(), "WEHR_VD0_123456").empty());
}

}  // namespace
