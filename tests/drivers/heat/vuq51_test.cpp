// The VUQ51 heat computer driver through the meter rig, against the
// simulated computer on an in-process line that records what the driver
// does with it (fake time), and once behind the converter box over UDP on
// 127.0.0.52: the order of one poll, the checks of invitations and blocks,
// the receive rounds, the channel values, the states and periods after
// faults, and that a failed block keeps the last good values.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/format.h"
#include "sim/line/vuq.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/late_answers.h"
#include "tests/support/udp_box_rig.h"
#include "tests/support/meter_rig.h"

namespace {

using TRig = TMeterRig<TSimVUQ51>;
using TStrings = std::vector<std::string>;
using V = TSimVUQ51;

// The computer's line, recording purges, control lines and the bytes sent.
class TRecordingLine : public TFlakyLine {
 public:
  using TFlakyLine::TFlakyLine;
  bool Purge() override {
    Ops.push_back("purge");
    return TFlakyLine::Purge();
  }
  bool SetControlLines(bool On) override {
    Ops.push_back(On ? "DTR on" : "DTR off");
    return TFlakyLine::SetControlLines(On);
  }
  bool SendByte(uint8_t B) override {
    if (B != 0x21) Ops.push_back("21 " + Hex(std::vector<uint8_t>{B}));
    return TFlakyLine::SendByte(B);
  }
  TStrings Take() { return std::exchange(Ops, {}); }

  TStrings Ops;
};

// A VUQ51 in [DIRECT] on the recording line; E1 = 3, E2 = 2.
struct TVUQ {
  explicit TVUQ(const TRigParams& Params = {}) : R("VUQ", Params), Line(R.FailingLine<TRecordingLine>()) {
    R.Line.SetLong(V::kSpec, 34, 3);
    R.Line.SetLong(V::kSpec, 50, 2);
  }
  double Seconds() { return R.Rig.Device().Period * 86400.0; }

  TRig R;
  TRecordingLine& Line;
};

const TStrings kSummators = {"purge", "21 01", "21 FE", "purge"};

TEST(VUQ, OnePollInOrder) {
  struct Case {
    const char* Name;
    bool Archives;
    TStrings Block;  // after the summators
    double Period;   // s after a good poll
  } cases[] = {
      {"current data", false, {"21 03", "purge", "21 FE"}, 600},
      {"last hour", true, {"21 02", "purge", "21 A5"}, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TVUQ d({{"USEARCHIVES", Variant(c.Archives)}});
    EXPECT_EQ(d.R.Rig.Device().DeviceID, "VUQ51");
    EXPECT_DOUBLE_EQ(d.Seconds(), 5);
    d.R.Rig.Poll();
    TStrings first = {"purge", "DTR on", "21 FE"};
    first.insert(first.end(), kSummators.begin(), kSummators.end());
    first.insert(first.end(), c.Block.begin(), c.Block.end());
    first.push_back("DTR off");
    EXPECT_EQ(d.Line.Take(), first);
    EXPECT_EQ(d.R.Rig.State(), stOk);
    EXPECT_DOUBLE_EQ(d.Seconds(), c.Period);
    EXPECT_EQ(d.R.Line.LineEvents(), (TStrings{"9600 8N1", "DTR/RTS on", "DTR/RTS off"}));

    // The settings once; the line mode once.
    d.R.Rig.Poll();
    TStrings later = {"purge", "DTR on"};
    later.insert(later.end(), kSummators.begin(), kSummators.end());
    later.insert(later.end(), c.Block.begin(), c.Block.end());
    later.push_back("DTR off");
    EXPECT_EQ(d.Line.Take(), later);
    EXPECT_EQ(d.R.Line.LineEvents().size(), 5u);
  }
}

// The computer's numbers, and the channels they make with and without the
// last-hour block.
TEST(VUQ, Values) {
  struct Chan {
    uint16_t Addr;
    double Current, Hour;
  } chans[] = {
      {1, 12.5, 3.5},
      {2, 12.1, 3.25},
      {3, 72.5, 70.5},
      {4, 48.25, 45.5},
      {5, 6.2, 6.1},
      {6, 4.1, 4.2},
      {7, 1.51, 0.375},
      {8, 15.205, 15.205},
      {9, 1234.56, 1234.56},
      {10, 98765432, 98765432},
      {11, 8760, 876000},
      {12, 3, 59},
      {13, 0x01000201, 0x0102},
      {14, 0, 7},
      {15, 0, 9},
      {17, 5, -5},
  };
  for (bool archives : {false, true}) {
    SCOPED_TRACE(archives ? "last hour" : "current data");
    TVUQ d({{"USEARCHIVES", Variant(archives)}});
    V& m = d.R.Line;
    m.SetLong(V::kCurrent, 4, 0x01000201);
    m.SetLong(V::kCurrent, 16, 125000);
    m.SetLong(V::kCurrent, 20, 121000);
    m.SetLong(V::kCurrent, 24, 7250);
    m.SetLong(V::kCurrent, 28, 4825);
    m.SetLong(V::kCurrent, 32, 500);
    m.SetLong(V::kCurrent, 40, 620);
    m.SetLong(V::kCurrent, 44, 410);
    m.SetLong(V::kCurrent, 56, 151000);
    m.SetLong(V::kCurrent, 60, 3);
    m.SetLong(V::kSummators, 4, 15205);
    m.SetLong(V::kSummators, 8, 123456);
    m.SetLong(V::kSummators, 12, 876000);
    m.SetNumber(V::kSummators, 16, 9876543200000ull, 6);
    m.SetLong(V::kHour, 268, 35000);
    m.SetLong(V::kHour, 272, 32500);
    m.SetNumber(V::kHour, 276, 705, 2);
    m.SetNumber(V::kHour, 278, 455, 2);
    m.SetBytes(V::kHour, 280, {61, 42, 0xFB, 59});
    m.SetLong(V::kHour, 284, 37500);
    m.SetBytes(V::kHour, 288, {0x01, 0x02, 7, 9});

    // Before the first poll: 0, not ready.
    d.R.Rig.Start();
    EXPECT_FALSE(d.R.Rig.Ready(dtDouble, 1));
    EXPECT_EQ(d.R.Rig.Number(dtDouble, 1), 0);
    d.R.Rig.Poll();
    ASSERT_EQ(d.R.Rig.State(), stOk);
    for (const Chan& c : chans) {
      SCOPED_TRACE(c.Addr);
      const double want = archives ? c.Hour : c.Current;
      EXPECT_NEAR(d.R.Rig.Number(dtDouble, c.Addr), want, 1e-9 * (1 + std::abs(want)));
      EXPECT_FLOAT_EQ(static_cast<float>(d.R.Rig.Number(dtFloat, c.Addr)), static_cast<float>(want));
      EXPECT_TRUE(d.R.Rig.Ready(dtDouble, c.Addr));
      EXPECT_EQ(d.R.Rig.ChannelState(dtDouble, c.Addr), stOk);
    }
    EXPECT_EQ(Hex(d.R.Rig.Value(dtVORNEK, 13)), archives ? "02 01 00 00" : "00 00 00 00");
    EXPECT_EQ(Hex(d.R.Rig.Value(dtVORNEK, 12)), "00 00 00 00");
    EXPECT_EQ(d.R.Rig.Value(dtDouble, 16).size(), 8u);
    EXPECT_EQ(Hex(d.R.Rig.Value(dtDouble, 16)), "00 00 00 00 00 00 00 00");  // not written
    for (uint8_t dtype : {dtLong, dtWord, dtInt, dtByte}) EXPECT_TRUE(d.R.Rig.Value(dtype, 1).empty()) << int(dtype);
  }
}

// Exponents beyond 20 scale by 10^20.
TEST(VUQ, ExponentCap) {
  TVUQ d;
  d.R.Line.SetLong(V::kSpec, 34, 40);
  d.R.Line.SetLong(V::kSummators, 4, 123);
  d.R.Rig.Poll();
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 8), 123e-20);
}

// Faults for the answers in the order of a later poll: the invitation after
// 21 01, the summators, the invitation after 21 03, the current block.
void InjectPerAnswer(TSimVUQ51& M, std::vector<TSimFaultKind> Kinds, int Times = 1) {
  for (int t = 0; t < Times; ++t)
    for (TSimFaultKind k : Kinds)
      M.Inject(k, k == TSimFaultKind::Extra ? 0 : k == TSimFaultKind::Truncate ? 13 : 0, 0, 1);
}

TEST(VUQ, Faults) {
  using K = TSimFaultKind;
  struct Case {
    const char* Name;
    void (*Fault)(TVUQ&);
    bool VerX;
    uint8_t State;
    const char* Line;  // three times in the debug log
  } cases[] = {
      {"silent computer", [](TVUQ& d) { d.R.Line.Inject(K::Silence, 0, 0, -1); }, false, stFailure,
       "PRIGL: wait:14 recive:0"},
      {"summators with a wrong check",
       [](TVUQ& d) {
         InjectPerAnswer(d.R.Line, {K::Extra, K::BadCheck}, 3);
       },
       false, stFailure, "Error reading summators"},
      {"wrong invitation sums", [](TVUQ& d) { d.R.Line.Inject(K::BadCheck, 0, 0, 3); }, false, stFailure,
       "PRIGL: calc KS:82 recive KS:83"},
      {"wrong invitation sums with VERX",
       [](TVUQ& d) {
         InjectPerAnswer(d.R.Line, {K::BadCheck, K::Extra, K::BadCheck, K::Extra});
       },
       true, stOk, ""},
      {"invitations of 13 bytes", [](TVUQ& d) { InjectPerAnswer(d.R.Line, {K::Truncate}, 3); }, false, stFailure,
       "PRIGL: wait:14 recive:13"},
      {"nothing can be sent", [](TVUQ& d) { d.Line.SendFails = true; }, false, stError, "Error reading summators"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TVUQ d({{"VERX", Variant(c.VerX)}});
    d.R.Line.SetLong(V::kCurrent, 24, 7250);
    d.R.Rig.Poll();
    ASSERT_EQ(d.R.Rig.State(), stOk);
    d.Line.Take();
    d.R.Debug();
    d.R.Line.SetLong(V::kCurrent, 24, 100);

    c.Fault(d);
    d.R.Rig.Poll();
    EXPECT_EQ(d.R.Rig.State(), c.State);
    EXPECT_DOUBLE_EQ(d.Seconds(), c.State == stOk ? 600 : 30);
    EXPECT_TRUE(d.R.Rig.Ready(dtDouble, 3));
    EXPECT_EQ(d.R.Rig.ChannelState(dtDouble, 3), c.State);
    EXPECT_EQ(d.R.Rig.Number(dtDouble, 3), c.State == stOk ? 1 : 72.5);
    const TStrings ops = d.Line.Take();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "DTR on"), c.State == stOk ? 1 : 3);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "DTR off"), c.State == stOk ? 1 : 3);
    if (*c.Line) {
      const TStrings lines = d.R.Debug();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), c.Line), 3) << ::testing::PrintToString(lines);
    }
  }
}

// A wrong invitation sum: the sum, the invitation's bytes, then the stray
// bytes after it, drained.
TEST(VUQ, StrayBytesAfterAWrongInvitation) {
  TVUQ d;
  d.R.Rig.Poll();
  d.R.Debug();
  TSimFault f;
  f.Kind = TSimFaultKind::Model;
  f.Code = V::kWrongInvitation;
  d.R.Line.Inject(f);
  d.R.Rig.Poll();
  EXPECT_EQ(d.R.Rig.State(), stOk);  // the second attempt
  const TSimBytes inv = V::Invitation();
  std::string bytes;
  for (size_t i = 0; i < inv.size(); ++i) bytes += StrFmt("[%d]", static_cast<int>(i == 12 ? inv[i] + 1 : inv[i]));
  const TStrings want = {"Reading summators...",
                         "PRIGL: wait:14 recive:14",
                         "PRIGL: calc KS:" + std::to_string(inv[12]) + " recive KS:" + std::to_string(inv[12] + 1),
                         bytes,
                         "[17][34]",
                         "Error reading summators"};
  TStrings lines = d.R.Debug();
  const auto at = std::find(lines.begin(), lines.end(), want[0]);
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(TStrings(at, at + std::min<std::ptrdiff_t>(6, lines.end() - at)), want);
}

// The receive rounds: an invitation is waited for 70 rounds of 10 ms, and a
// block takes no byte beyond its size.
TEST(VUQ, ReceiveRounds) {
  for (int delay : {695, 705}) {
    SCOPED_TRACE(delay);
    TVUQ d;
    d.R.Rig.Poll();
    d.R.Debug();
    d.R.Line.Inject(TSimFaultKind::Delay, delay, 0, 1);  // the invitation after 21 01
    d.R.Rig.Poll();
    const TStrings lines = d.R.Debug();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PRIGL: wait:14 recive:0"), delay < 700 ? 0 : 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error reading summators"), delay < 700 ? 0 : 1);
  }

  TVUQ d;
  d.R.Rig.Poll();
  InjectPerAnswer(d.R.Line, {TSimFaultKind::Extra, TSimFaultKind::Extra, TSimFaultKind::Extra});
  d.R.Line.Inject(TSimFaultKind::Extra, 1, 0, 1);  // one byte after the current block
  d.R.Rig.Poll();
  EXPECT_EQ(d.R.Rig.State(), stOk);
  int32_t waiting = 0;
  ASSERT_TRUE(d.Line.WaitingData(waiting));
  EXPECT_EQ(waiting, 1);
}

// A current block cut after 40 bytes leaves every value as it was.
TEST(VUQ, AFailedBlockKeepsTheLastGoodValues) {
  TVUQ d;
  d.R.Line.SetLong(V::kCurrent, 16, 125000);
  d.R.Line.SetLong(V::kCurrent, 56, 151000);
  d.R.Rig.Poll();
  ASSERT_EQ(d.R.Rig.State(), stOk);
  d.R.Line.SetLong(V::kCurrent, 16, 9);
  d.R.Line.SetLong(V::kCurrent, 56, 9);
  d.R.Line.Inject(TSimFaultKind::Truncate, 40, 0, -1);
  d.R.Rig.Poll();
  EXPECT_EQ(d.R.Rig.State(), stFailure);
  EXPECT_TRUE(d.R.Logged("Error reading current data"));
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 1), 12.5);
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 7), 1.51);
}

// The answer with the meter's specification block comes late, at every lateness from its
// wait to 5 s, overtaken, and the current block's answer does not come: a
// current read while the late one may still come never takes it (the first
// 69 of its 101 bytes pass the current block's check), and no value shown
// is another block's.
TEST(VUQ, ALateBlockIsNeverTakenForAnother) {
  std::vector<TShownValue> channels;
  for (uint16_t a = 1; a <= 12; ++a) channels.push_back({dtDouble, a, 0});
  const auto values = [](V& M) {
    M.SetLong(V::kCurrent, 16, 125000);
    M.SetLong(V::kCurrent, 20, 121000);
    M.SetLong(V::kCurrent, 24, 7250);
    M.SetLong(V::kCurrent, 28, 4825);
  };
  {
    TVUQ clean;
    values(clean.R.Line);
    for (const TShownValue& c : channels) clean.R.Rig.Channel(c.DType, c.Addr);
    clean.R.Rig.Poll();
    ASSERT_EQ(clean.R.Rig.State(), stOk);
    channels = ShownValues(clean.R.Rig, channels);
  }
  int wrongRuns = 0, okPolls = 0;
  for (int late = 450; late <= 5000; late += 25) {
    SCOPED_TRACE(std::to_string(late) + " ms");
    TVUQ d;
    values(d.R.Line);
    for (const TShownValue& c : channels) d.R.Rig.Channel(c.DType, c.Addr);
    // the first specification block comes late, and the first current block
    // not at all within the run: the late one is all a current read can get
    bool specHeld = false, currentHeld = false, currentAsked = false;
    d.R.Line.SetAnswerPlan([&](const TSimBytes& R, int64_t, TSimFault& F) {
      if (R.size() != 2) return false;
      if (R[1] == 0x03) currentAsked = true;
      if (R[1] != 0xFE) return false;
      F.Kind = TSimFaultKind::Delay;
      F.Param2 = 1;
      if (!specHeld) {
        specHeld = true;
        F.Param = late;
        return true;
      }
      if (currentAsked && !currentHeld) {
        currentHeld = true;
        F.Param = 60000;
        return true;
      }
      return false;
    });
    int ok = 0;
    const std::vector<std::string> wrong = WrongValuesShown(d.R.Rig, 3, 300, channels, &ok);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    wrongRuns += !wrong.empty();
    okPolls += ok > 0;
  }
  std::printf("VUQ late specification block: %d runs with values shown, %d with wrong ones\n", okPolls, wrongRuns);
}

TEST(VUQ, LineMode) {
  struct Case {
    const char* Name;
    TRigParams Params;
    const char* Mode;
    TStrings Lines;
    TStrings Warnings = {};
  } cases[] = {
      {"9600", {}, "9600 8N1", {"Use transfer rate: 9600 bps", "Mode writen"}},
      {"19200", {{"SPEED", Variant(int32_t{19200})}}, "19200 8N1", {"Use transfer rate: 19200 bps", "Mode writen"}},
      {"14400",
       {{"SPEED", Variant(int32_t{14400})}},
       "9600 8N1",
       {"ERROR: Not supported transfer rate !", "Use transfer rate: 14400 bps", "Mode writen"},
       {"SPEED 14400 is out of range, default 9600 used"}},
      // the unsigned SPEED of -1 is 4294967295; the warning names the speed used
      {"-1",
       {{"SPEED", Variant(-1.0)}},
       "9600 8N1",
       {"ERROR: Not supported transfer rate !", "Use transfer rate: 4294967295 bps", "Mode writen"},
       {"SPEED -1 is out of range, default 9600 used"}},
      {"19200 + 2^32",
       {{"SPEED", Variant(4294986496.0)}},
       "9600 8N1",
       {"ERROR: Not supported transfer rate !", "Use transfer rate: 4294986496 bps", "Mode writen"},
       {"SPEED 4294986496 is out of range, default 9600 used"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TVUQ d(c.Params);
    d.R.Rig.Poll();
    EXPECT_EQ(d.R.Line.LineEvents().front(), c.Mode);
    EXPECT_EQ(d.R.Rig.OutOfRangeLines(), c.Warnings);
    TStrings lines = d.R.Debug();
    lines.resize(c.Lines.size());
    EXPECT_EQ(lines, c.Lines);
  }

  // A mode that cannot be set: three attempts, no control lines, stError.
  TVUQ d;
  d.Line.ModeFails = true;
  d.R.Rig.Poll();
  EXPECT_EQ(d.R.Rig.State(), stError);
  EXPECT_TRUE(d.Line.Take().empty());
  const TStrings lines = d.R.Debug();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error writen mode"), 3);
  EXPECT_DOUBLE_EQ(d.Seconds(), 30);
  EXPECT_TRUE(d.R.Rig.Ready(dtFloat, 1));
  EXPECT_EQ(d.R.Rig.Number(dtFloat, 1), 0);
}

// Over the converter box on UDP, on real time: the 'T' frame raises DTR and
// the computer's invitation comes through the box.
TEST(VUQOverUDP, OnePoll) {
  TSimVUQ51 vuq;
  vuq.SetLong(V::kSpec, 34, 3);
  vuq.SetLong(V::kCurrent, 16, 125000);
  TUdpBoxRig r("VUQ", vuq);
  TDriverRig& rig = r.Rig;
  rig.Poll();
  EXPECT_EQ(rig.Device().ProtocolID, "UDP");
  EXPECT_EQ(rig.State(), stOk);
  EXPECT_DOUBLE_EQ(rig.Number(dtDouble, 1), 12.5);
  const TStrings events = vuq.LineEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "DTR/RTS on"), 1);
  EXPECT_EQ(events.back(), "DTR/RTS off");
}

// Over the converter box on UDP, on real time, every 5th of the box's
// answers held 2.5 times its wait (its replies to the buffer reset and
// to DTR among them, and data answers that carry the computer's bytes), in
// order and overtaken: once the box's answers were seen to come late they
// are waited for that long, and a poll reads within a few (each held
// answer failed its command, and so the attempt: no poll read).
TEST(VUQOverUDP, EveryFifthAnswerOfTheBoxHeldStillReads) {
  for (bool overtake : {false, true}) {
    SCOPED_TRACE(overtake ? "overtaken" : "in order");
    TSimVUQ51 vuq;
    vuq.SetLong(V::kSpec, 34, 3);
    vuq.SetLong(V::kCurrent, 16, 125000);
    TUdpBoxRig r("VUQ", vuq);
    const int polls = r.PollsToReadWithBoxAnswersHeld(5, overtake, "VUQ");
    EXPECT_EQ(r.Rig.State(), stOk) << "after " << polls << " polls";
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 1), 12.5);
  }
}

}  // namespace
