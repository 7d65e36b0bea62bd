// The RUXTI driver against the simulated meter: in-process on the rig's fake
// clock for the request lines, the decoding of the answers, the attempts and
// the states; over the converter box on UDP (the meter needs DTR and RTS)
// for one whole poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/channels/device_types.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/clock.h"
#include "sim/line/ruxt.h"
#include "tests/support/late_answers.h"
#include "tests/support/udp_box_rig.h"
#include "tests/support/meter_rig.h"

namespace {

using TTexts = std::vector<std::string>;

// The requests of the meter at address '1', written out by hand: the check
// character is (sum and 3Fh) + 30h.
const TTexts kSpec = {"0Nn", "1Cd", "1Ab", "1T5"};
const TTexts kCurrent = {"1Fg", "1Lm", "1R3", "1Y:", "1aB", "1bC"};

TSimBytes Text(const std::string& S) { return TSimBytes(S.begin(), S.end()); }

TTexts Plus(TTexts A, const TTexts& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

struct TRuxtiRig : TMeterRig<TSimRuxti> {
  explicit TRuxtiRig(const TRigParams& Params = {}) : TMeterRig<TSimRuxti>("RUXT", Params) {
    for (uint16_t a = 0; a <= 8; ++a) Rig.Channel(dtDouble, a).Channel(dtFloat, a);
  }
  double Value(uint16_t Addr) { return Rig.Number(dtDouble, Addr); }
  double Minutes() { return Rig.Device().Period * 1440.0; }
};

TEST(RUXTI, FirstPollReadsAddressSpecificationAndValues) {
  TRuxtiRig r;
  r.Rig.Start();
  EXPECT_FALSE(r.Rig.Ready(dtDouble, 1));
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400.0, 5.0);
  r.Rig.Poll();
  EXPECT_EQ(r.WireText(), Plus(kSpec, kCurrent));
  EXPECT_EQ(r.Line.LineEvents(), (TTexts{"1200 8N1", "DTR/RTS on", "DTR/RTS on"}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Minutes(), 10.0);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, 1));
  // 1.0 l per impulse, maximum flow 100.0, 10000 x 36 / 100 per impulse.
  const double want[] = {0, 100, 50, 3600, 2, 75, 40, 0, 0};
  for (uint16_t a = 0; a <= 8; ++a) {
    SCOPED_TRACE(a);
    EXPECT_DOUBLE_EQ(r.Value(a), want[a]);
    EXPECT_FLOAT_EQ(static_cast<float>(r.Rig.Number(dtFloat, a)), static_cast<float>(want[a]));
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, a), stOk);
  }
  EXPECT_EQ(r.Rig.Value(dtLong, 1), std::vector<uint8_t>{});
  EXPECT_TRUE(r.Logged("Read impulse volume, Value = 1"));
  EXPECT_TRUE(r.Logged("Specification correct"));
  EXPECT_TRUE(r.Logged("Read counter energy[+], send string: Ok"));
  EXPECT_TRUE(r.Logged("Read counter energy, Value = 3600"));
  EXPECT_TRUE(r.Logged("Read T1, string: #1D4C?"));

  const TTexts debug = r.Debug();
  ASSERT_GE(debug.size(), 10u);
  const TTexts head(debug.begin(), debug.begin() + 10);
  EXPECT_EQ(head, (TTexts{"Mode writen", "ResetBuf & SetDTR: Ok", "Reading address...", "Read address, send string: Ok",
                          "Read address, read string: Ok", "Read address, check sum: Ok", "Current address: 1",
                          "Read address, string: 1a", "Read impulse volume, send string: Ok",
                          "Read impulse volume, read string: Ok"}));

  // The settings is read once per device life.
  r.Rig.Poll();
  EXPECT_EQ(r.WireText(), kCurrent);
  EXPECT_EQ(r.Line.LineEvents().size(), 4u);  // DTR and RTS again, no new mode
}

TEST(RUXTI, AnswersDecodeAsUpperCaseHexadecimal) {
  struct TCase {
    const char* Name;
    char Letter;
    std::string Digits;
    uint16_t Addr;
    double Value;
    TRigParams Params = {};
  } cases[] = {
      {"T1 upper case", 'a', "1D4C", 5, 75.0},
      {"a lower-case digit gives -1", 'a', "1d4c", 5, -0.01},
      {"another character gives -1", 'b', "0G00", 6, -0.01},
      {"six digits are never negative", 'F', "FFFFFF", 1, 16777.215},
      // ("#01" sums to 84h: its check character is '4')
      {"a short answer takes the check character among the digits", 'L', "01", 2, 0x014 * 0.1},
      {"eight digits from 80000000h are negative", 'T', "80000000", 3, -2147483648.0 * 36 / 100 * 1 / 1e6},
      {"SETUP 41 reads the counter with S", 'S', "000064", 3, 0.36, {{"SETUP", Variant(int32_t{41})}}},
      {"SETUP 40 never reads S", 'S', "FFFFFF", 3, 3600},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRuxtiRig r(c.Params);
    r.Line.SetField(c.Letter, c.Digits);
    if (c.Letter == 'T') r.Line.SetField('R', "000001");
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_NEAR(r.Value(c.Addr), c.Value, 1e-6 * std::max(1.0, std::abs(c.Value)));
  }
  // The request with S carries its own check character.
  TRuxtiRig r({{"SETUP", Variant(int32_t{41})}});
  r.Rig.Poll();
  EXPECT_EQ(r.WireText()[6], "1S4");
  EXPECT_TRUE(r.Logged("Read counter energy[-], send string: Ok"));
}

TEST(RUXTI, NoMaximumFlowGivesNoEnergy) {
  TRuxtiRig r;
  r.Line.SetField('A', "0000");
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_TRUE(r.Logged("Read impulse energy, Value = 0"));
  EXPECT_DOUBLE_EQ(r.Value(3), 0);
  EXPECT_DOUBLE_EQ(r.Value(2), 0);
  EXPECT_DOUBLE_EQ(r.Value(1), 100);
}

// The answer to C refused in each of three attempts (after the first, the
// address is asked once the refused answer's doubt has passed).
const TTexts kRefusedThrice = {"0Nn", "1Cd", "0Nn", "1Cd", "0Nn", "1Cd"};

TEST(RUXTI, FailedPollsAfterThreeAttempts) {
  struct TCase {
    const char* Name;
    void (*Fault)(TRuxtiRig&);
    uint8_t State;
    TTexts Wire;
  } cases[] = {
      {"a silent meter",
       [](TRuxtiRig& r) { r.Line.Inject(TSimFaultKind::Silence, 0, 0, -1); },
       stFailure,
       {"0Nn", "0Nn", "0Nn"}},
      {"bad check characters",
       [](TRuxtiRig& r) { r.Line.Inject(TSimFaultKind::BadCheck, 0, 0, -1); },
       stFailure,
       {"0Nn", "0Nn", "0Nn"}},
      {"a second answer behind the answer",
       [](TRuxtiRig& r) {
         r.Line.Expect(Text("1Cd\r"), Text(TSimRuxti::Framed("10064") + TSimRuxti::Framed("10065")));
       },
       stFailure,
       {"0Nn", "1Cd", "0Nn", "1Cd", "0Nn", "1Cd"}},  // the answer behind settles the refused one
      {"the line mode cannot be set", [](TRuxtiRig& r) { r.FailingLine().ModeFails = true; }, stError, {}},
      {"DTR and RTS cannot be set", [](TRuxtiRig& r) { r.FailingLine().ControlFails = true; }, stError, {}},
      {"the buffer cannot be reset", [](TRuxtiRig& r) { r.FailingLine().PurgeFails = true; }, stError, {}},
      {"nothing can be sent", [](TRuxtiRig& r) { r.FailingLine().SendFails = true; }, stError, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRuxtiRig r;
    r.Rig.Start();
    c.Fault(r);
    r.Rig.Poll();
    EXPECT_EQ(r.WireText(), c.Wire);
    EXPECT_EQ(r.Rig.State(), c.State);
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400.0, 30.0);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, 5));
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 5), c.State);
    EXPECT_DOUBLE_EQ(r.Value(5), 0);
  }
}

TEST(RUXTI, ASpecificationValueWithABadCheckCountsOnlyOnceTheSpecificationIsRead) {
  TRuxtiRig r;
  r.Line.SetField('C', "0014");  // 2.0 l per impulse
  // In every attempt: the address answer as it is, the answer to C with a
  // bad check character. Refused whole on a line with nothing outstanding,
  // it is the request's own, damaged: nothing is in doubt, and the address,
  // another request, is asked at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    r.Line.Inject(TSimFaultKind::Delay, 0);
    r.Line.Inject(TSimFaultKind::BadCheck);
  }
  r.Rig.Poll();
  EXPECT_EQ(r.WireText(), kRefusedThrice);
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_EQ(r.Rig.LoggedCount("Read address, waiting for the answers in doubt"), 0u);
  EXPECT_EQ(r.Rig.LoggedCount("Read impulse volume, check sum: Error"), 3u);
  EXPECT_EQ(r.Rig.LoggedCount("Read impulse volume, Value = 2"), 3u);
  EXPECT_EQ(r.Rig.LoggedCount("Error reading specifications"), 3u);
  EXPECT_DOUBLE_EQ(r.Value(1), 0);

  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Value(1), 200);
}

TEST(RUXTI, ACurrentValueIsStoredOnlyWhenItsExchangeSucceeded) {
  TRuxtiRig r;
  r.Rig.Poll();
  r.WireText();
  r.Line.SetField('F', "030D40");  // 200000
  r.Line.SetField('Y', "0090");
  // The first attempt reads F and fails at L; each attempt after goes on
  // from the exchange the one before failed on: the second fails at L
  // again, the third reads L and fails at R (asked once the answers of L
  // lost, which may still come, have passed).
  for (TSimFaultKind kind : {TSimFaultKind::Delay, TSimFaultKind::Silence, TSimFaultKind::Silence, TSimFaultKind::Delay,
                             TSimFaultKind::Silence})
    r.Line.Inject(kind, 0);
  r.Rig.Poll();
  EXPECT_EQ(r.WireText(), (TTexts{"1Fg", "1Lm", "1Lm", "1Lm", "1R3"}));
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_DOUBLE_EQ(r.Value(1), 200);
  EXPECT_DOUBLE_EQ(r.Value(4), 2);  // Y not read again
  // the next poll goes on from R
  r.Rig.Advance(600000);
  r.Rig.Poll();
  EXPECT_EQ(r.WireText(), (TTexts{"1R3", "1Y:", "1aB", "1bC"}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Value(4), 4);
  r.Rig.Poll();
  EXPECT_EQ(r.WireText(), kCurrent);
}

// A value that moves at every reading (T1 by 0.01 after each answer) is
// taken from one answer once no other request's answer is in doubt: F's
// answer lost in the first attempt, F asked again may take it (the answer
// to the same question), and the values after it are asked once it has
// passed (its outstanding time); the poll reads every value.
TEST(RUXTI, ARunningValueIsTakenOnceNoOtherAnswerIsInDoubt) {
  TRuxtiRig r;
  r.Rig.Poll();
  r.Line.SetStep('a', 1);
  r.Line.Inject(TSimFaultKind::Silence);  // F, in the first attempt
  r.Rig.Advance(600000);
  r.WireText();
  const uint64_t from = MonoMs();
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.WireText(), (TTexts{"1Fg", "1Fg", "1Lm", "1R3", "1Y:", "1aB", "1bC"}));
  EXPECT_EQ(r.Rig.LoggedCount("Read potok, waiting for the answers in doubt"), 1u);
  EXPECT_GE(MonoMs() - from, uint64_t{TNYLDevice::LateBoundMs});
  const double answered = static_cast<double>(std::stoul(r.Line.Field('a'), nullptr, 16) - 1) * 0.01;
  EXPECT_NEAR(r.Value(5), answered, 1e-9);
}

// Every N-th answer comes late, past the wait for its line (300 ms): every
// 13th 500 ms after its request, every 11th (the first poll reads ten
// answers, the others six) 2, 5 and 10 times the wait; the answers behind
// it queued or overtaking it. The answers name the meter only, and many
// have the same shape: no value is shown that a line without faults does
// not give, and values are still shown (at least three quarters as many as
// without faults: each answer is taken on its own once no other request's
// answer is in doubt, and a request asked again takes its own late answer). Then one late answer at every
// lateness, where it can come in the usual answer time of a request of its
// shape whose own answer is held: no value taken is another's.
TEST(RUXTI, LateAnswersNeverLandInAnotherRequest) {
  constexpr int kWaitMs = 300;
  struct TRun {
    int Every;
    int DelayMs;
    bool Overtakable;
    std::string Name;
  };
  std::vector<TRun> runs = {
      {0, 0, false, "no faults"}, {13, 500, false, "500 ms, in order"}, {13, 500, true, "500 ms, overtaken"}};
  for (int every : {11, kCountEvery})
    for (const TLateRun& run : kLateRuns)
      runs.push_back({every, static_cast<int>(run.Times * kWaitMs), run.Overtakable,
                      std::string(run.Name) + ", every " + std::to_string(every)});
  std::vector<TShownValue> channels;
  for (uint16_t a = 0; a <= 8; ++a) channels.push_back({dtDouble, a, 0});
  int cleanShown = 0;
  TLateCounts counts("RUXTI");
  for (const TRun& run : runs) {
    SCOPED_TRACE(run.Name);
    TRuxtiRig r;
    r.Rig.Start();
    if (run.Every == 0) {
      r.Rig.Poll();
      channels = ShownValues(r.Rig, channels);
    } else {
      DelayEveryNth(r.Line, run.Every, run.DelayMs, run.Overtakable);
    }
    int ok = 0;
    const std::vector<std::string> wrong =
        counts.Poll(r.Rig, run.Every == 0, 30, 600000, channels, &ok, [] { return size_t{0}; });
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    if (run.Every == 0) cleanShown = ok;
    // Every 7th answer held 5 or 10 times the wait with the answers behind
    // it queued: the poll's three attempts all fall while the line is held,
    // and the late answers are found only at the next poll, after their
    // outstanding time; how late they came is learned from them all the
    // same, and the next give-up's settle outlasts the hold.
    if (run.Every == 0 || run.Every == kCountEvery) counts.Add(run.Name);
    EXPECT_GE(ok, cleanShown * 3 / 4) << "of " << cleanShown;
    std::printf("RUXTI %s: %d of %d values shown, %zu wrong\n", run.Name.c_str(), ok, cleanShown, wrong.size());
  }
  counts.Report();
  // The answer to F comes at every lateness from the wait to 3 s, while
  // every second answer after it is held past the poll: for some lateness
  // it comes in the usual answer time of a request of its shape whose own
  // answer is held.
  int swept = 0, sweptWrong = 0;
  for (int late = kWaitMs; late <= 3000; late += 10) {
    SCOPED_TRACE(std::to_string(late) + " ms");
    TRuxtiRig r;
    r.Rig.Start();
    r.Rig.Poll();
    r.Line.Inject({TSimFaultKind::Delay, late, 1, 1, 0, 0, 0});
    r.Line.Inject({TSimFaultKind::Delay, 60000, 1, -1, 0, 3, 2});
    r.Rig.Advance(600000);
    r.Rig.Poll();
    // the values taken, whatever the poll's state
    for (const TShownValue& c : channels) {
      const double v = r.Value(c.Addr);
      EXPECT_EQ(v, c.Value) << "channel " << c.Addr;
      sweptWrong += v != c.Value;
    }
    ++swept;
  }
  std::printf("RUXTI lateness swept: %d polls, %d values wrong\n", swept, sweptWrong);
}

TEST(RUXTIOverUDP, AWholePoll) {
  TSimRuxti meter;
  TUdpBoxRig r("RUXT", meter);
  TDriverRig& rig = r.Rig;
  rig.Channel(dtDouble, 5);
  rig.Poll();
  EXPECT_EQ(rig.Device().ProtocolID, "UDP");
  EXPECT_EQ(rig.State(), stOk);
  EXPECT_TRUE(meter.ControlLines());
  EXPECT_DOUBLE_EQ(rig.Number(dtDouble, 5), 75.0);
  EXPECT_DOUBLE_EQ(rig.Number(dtDouble, 3), 3600.0);
}

// Over the converter box on UDP, on real time, every 7th of the box's
// answers held 2.5 times its wait (its replies to the buffer reset and to
// DTR among them, and data answers that carry the meter's lines), in order
// and overtaken: once the box's answers were seen to come late they are
// waited for that long, and a poll reads within a few (each held answer
// failed its command, and so the attempt: no poll read).
TEST(RUXTIOverUDP, EverySeventhAnswerOfTheBoxHeldStillReads) {
  for (bool overtake : {false, true}) {
    SCOPED_TRACE(overtake ? "overtaken" : "in order");
    TSimRuxti meter;
    TUdpBoxRig r("RUXT", meter);
    r.Rig.Channel(dtDouble, 5);
    const int polls = r.PollsToReadWithBoxAnswersHeld(7, overtake, "RUXTI");
    EXPECT_EQ(r.Rig.State(), stOk) << "after " << polls << " polls";
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 5), 75.0);
  }
}

}  // namespace
