// The TSR heat computer driver (model key "TSR") through the meter rig,
// against the simulated computer on an in-process line on fake time (15
// March 2023 12:00 at the start): the exact requests, the identification,
// the text values and their states, the clock, the repeats and faults with
// the states and periods they leave, and the hour and day records that reach
// an archive database in memory.
#include "sim/line/tsr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/channel_value.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/win1251.h"
#include "sim/fronts.h"
#include "sim/line/nyld_udp_box.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"
#include "tests/support/stoppable_run.h"

namespace {

using TRig = TMeterRig<TSimTSR>;
using TStrings = std::vector<std::string>;

constexpr double kSecond = 1.0 / 86400.0, kMinute = 1.0 / 1440.0;

// The computer's line; requests of command Mute are never heard. Every
// frame sent is kept as hex.
class TMuteLine : public TFlakyLine {
 public:
  using TFlakyLine::TFlakyLine;
  bool Send(const uint8_t* Buf, uint16_t Len) override {
    Sent.push_back(Hex(std::vector<uint8_t>(Buf, Buf + Len)));
    if (Mute >= 0 && Len > 1 && Buf[1] == Mute) return true;
    return TFlakyLine::Send(Buf, Len);
  }
  TStrings Take() { return std::exchange(Sent, {}); }
  int Mute = -1;
  TStrings Sent;
};

// The requests as "command sub-address" of text requests.
TStrings Commands(const TStrings& Wire) {
  TStrings out;
  for (const std::string& w : Wire) {
    const size_t n = (w.size() + 1) / 3;
    out.push_back(w.substr(3, 2) + " " + w.substr(3 * (n - 2), 2));
  }
  return out;
}

const TStrings kIdentify = {"4F 00", "50 00", "9E 01", "9E 00", "9E 02", "9E 04",
                            "9E 03", "A9 01", "A9 00", "A9 02", "D5 00"};
const TStrings kClock = {"42 00", "43 00"};

TStrings Join(TStrings A, const TStrings& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

bool Has(const TStrings& Lines, const std::string& Line) {
  return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

// ---- polls ----

TEST(TSR, FirstPollIdentifiesThenEveryPollReadsTheWantedValuesAndTheClock) {
  TRig r("TSR");
  r.Rig.Channel(dtDouble, 0).Channel(dtDouble, 1).Channel(dtDouble, 13).Channel(dtDouble, 27);
  r.Line.Edit([](TSimTSRData& d) {
    d.Texts[{0x30, 1}] = " 1234.5 ";
    d.Texts[{0xD1, 0}] = "5.25";
    d.Texts[{0x3B, 0}] = "0110";
  });
  EXPECT_EQ(r.Rig.Device().DeviceID, "TSR");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 1.0);
  r.Rig.Poll();
  EXPECT_EQ(r.Line.LineEvents(), (TStrings{"19200 8N1"}));
  const TStrings wire = r.Wire();
  ASSERT_EQ(wire.size(), 16u);
  EXPECT_EQ(wire[0], "04 4F 00 B5");
  EXPECT_EQ(wire[2], "04 9E 01 65");
  EXPECT_EQ(wire[14], "04 42 00 BA");
  EXPECT_EQ(Commands(wire), Join(Join(kIdentify, {"30 01", "D1 00", "3B 00"}), kClock));
  EXPECT_EQ(r.Debug(), (TStrings{
                           "use transfer rate: 19200 bps",
                           "units for volume channel 0: m3",
                           "units for volume channel 1: m3",
                           "units for volume channel 2: m3",
                           "units for volume channel 3: m3",
                           "units for volume channel 4: m3",
                           "units for heat channel 0: GJ",
                           "units for heat channel 1: GJ",
                           "units for heat channel 2: GJ",
                           "detected: Type='TSR-022' Version=1.02 SerialNumber=123 Mode='" + Win1251("Б-2") + "'",
                           "V1 = 1234.50",
                           "Thv = 5.25",
                           "ExtErr = 6.00",
                           "data read successfully, internal DateTime: 15-03-2023 12:00:00",
                       }));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kMinute, 10.0);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 1), 1234.5);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 13), 5.25);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 27), 6);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 0), EncodeDateTime(2023, 3, 15, 12, 0, 0, 0));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 0), stOk);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 27), stOk);
  // a slot never read and an address past the slots
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 2), stFailure);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 28), stFailure);
  EXPECT_EQ(r.Rig.Value(dtFloat, 1).size(), 0u);
  // the values are doubles: a dtFloat channel (no value) of a slot read Ok
  // carries the slot's state; a value past the slots is never ready
  EXPECT_TRUE(r.Rig.Ready(dtDouble, 1));
  EXPECT_TRUE(r.Rig.Ready(dtFloat, 1));
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, 1), stOk);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, 28));

  // The line mode and the identification once.
  r.Rig.Poll();
  EXPECT_EQ(Commands(r.Wire()), Join({"30 01", "D1 00", "3B 00"}, kClock));
  EXPECT_EQ(r.Line.LineEvents().size(), 1u);
}

TEST(TSR, EveryChannelAskedWithItsCommandAndSubAddress) {
  TRig r("TSR");
  for (uint16_t a = 1; a < 28; ++a) r.Rig.Channel(dtDouble, a);
  r.Rig.Poll();
  const TStrings cmds = Commands(r.Wire());
  ASSERT_EQ(cmds.size(), kIdentify.size() + 27 + 2);
  EXPECT_EQ(TStrings(cmds.begin() + static_cast<long>(kIdentify.size()), cmds.end() - 2),
            (TStrings{"30 01", "30 00", "30 02", "30 04", "30 03", "31 01", "31 00", "31 02", "31 04",
                      "31 03", "34 01", "34 00", "D1 00", "34 04", "34 03", "D3 01", "D3 00", "D3 02",
                      "D3 04", "D3 03", "36 01", "36 00", "36 02", "39 00", "3A 00", "38 00", "3B 00"}));
}

TEST(TSR, SpeedParameter) {
  struct Case {
    double Speed;
    const char* Mode;
    TStrings Lines;
    TStrings Warnings = {};
  } cases[] = {
      {600, "600 8N1", {"use transfer rate: 600 bps"}},
      {9600, "9600 8N1", {"use transfer rate: 9600 bps"}},
      {57600,
       "19200 8N1",
       {"not supported transfer rate !", "use transfer rate: 57600 bps"},
       {"SPEED 57600 is out of range, default 19200 used"}},
      // its SPEED is signed: the value as given
      {-1,
       "19200 8N1",
       {"not supported transfer rate !", "use transfer rate: -1 bps"},
       {"SPEED -1 is out of range, default 19200 used"}},
      {3000000000.0,
       "19200 8N1",
       {"not supported transfer rate !", "use transfer rate: 3000000000 bps"},
       {"SPEED 3000000000 is out of range, default 19200 used"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Speed);
    TRig r("TSR", {{"SPEED", Variant(c.Speed)}});
    r.Rig.Poll();
    EXPECT_EQ(r.Line.LineEvents(), TStrings{c.Mode});
    EXPECT_EQ(r.Rig.LoggedCount("not supported transfer rate !"), c.Warnings.empty() ? 0u : 1u);
    EXPECT_EQ(r.Rig.OutOfRangeLines(), c.Warnings);
    const TStrings lines = r.Debug();
    EXPECT_EQ(TStrings(lines.begin(), lines.begin() + static_cast<long>(c.Lines.size())), c.Lines);
  }
}

// The identification answers and what becomes of them.
TEST(TSR, Identification) {
  struct Case {
    const char* Name;
    std::string Type, Serial, Scheme;
    std::string Detected;
    bool Archives;
  } cases[] = {
      {"version after the type", "TSR-022 1.02", "000123", "\x81-2",
       "Type='TSR-022' Version=1.02 SerialNumber=123 Mode='" + Win1251("Б-2") + "'", true},
      {"type in code page 866", " \x92\x91\x90-022\t2.1", "4711", "  \x80-0 ",
       "Type='" + Win1251("ТСР-022") + "' Version=2.1 SerialNumber=4711 Mode='" + Win1251("А-0") + "'", true},
      {"20 digits keep the last 16 as version", "12345678901234567890", "00012345678901234567", "\x82-7",
       "Type='1234' Version=5678901234567890 SerialNumber=1234567890123 Mode='" + Win1251("В-7") + "'", false},
      {"digit above 7", "TSR 1", "1", "\x82-9", "Type='TSR' Version=1 SerialNumber=1 Mode='unknown'", false},
      {"letter after В", "TSR 1", "1", "\x83-1", "Type='TSR' Version=1 SerialNumber=1 Mode='unknown'", false},
      {"too short", "TSR 1", "1", "-1", "Type='TSR' Version=1 SerialNumber=1 Mode='unknown'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig r("TSR", {{"USEARCHIVES", Variant(true)}});
    r.Line.Edit([&](TSimTSRData& d) {
      d.Texts[{0x4F, 0}] = c.Type;
      d.Texts[{0x50, 0}] = c.Serial;
      d.Texts[{0xD5, 0}] = c.Scheme;
    });
    r.Rig.Poll();
    const TStrings lines = r.Debug();
    EXPECT_TRUE(Has(lines, "detected: " + c.Detected));
    EXPECT_EQ(Has(lines, "unsupported mode, archives disabled..."), !c.Archives);
    EXPECT_EQ(r.Store().CountCalls("Reg_VDevice"), c.Archives ? (c.Scheme == "\x81-2" ? 2u : 1u) : 0u);
    EXPECT_EQ(r.Rig.State(), stOk);
  }
}

TEST(TSR, UnitsThatCannotBeReadAreUnknownAndTheIdentificationGoesOn) {
  TRig r("TSR");
  r.Line.Edit([](TSimTSRData& d) {
    d.Texts[{0x9E, 1}] = "0";
    d.Texts[{0x9E, 0}] = "2";
    d.Texts[{0x9E, 2}] = "x";
    d.Texts[{0x9E, 4}] = "300";
    d.Texts[{0xA9, 1}] = "1";
    d.Texts[{0xA9, 0}] = "2";
  });
  TMuteLine& line = r.FailingLine<TMuteLine>();
  line.SendFailsFor = 0xA9;  // every heat unit request fails to be sent ...
  line.SendFailsAt = 1;
  r.Rig.Poll();
  r.Wire();
  TStrings units;
  for (const std::string& l : r.Debug())
    if (l.rfind("units", 0) == 0) units.push_back(l);
  EXPECT_EQ(units, (TStrings{"units for volume channel 0: liters", "units for volume channel 1: tons",
                             "units for volume channel 2: unknown", "units for volume channel 3: unknown",
                             "units for volume channel 4: m3", "units for heat channel 0: unknown",
                             "units for heat channel 1: unknown", "units for heat channel 2: unknown"}));
  EXPECT_EQ(r.Rig.State(), stOk);
  // ... and the identification is not asked again
  line.SendFailsFor = -1;
  r.Rig.Poll();
  EXPECT_EQ(Commands(r.Wire()), kClock);
}

// A failed type, serial number or scheme request ends the poll; the next
// poll identifies again from the start.
TEST(TSR, FailedIdentificationStartsAgainNextPoll) {
  struct Case {
    uint8_t Cmd;
    size_t Before;  // requests before it
  } cases[] = {{0x4F, 0}, {0x50, 1}, {0xD5, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Cmd);
    TRig r("TSR");
    TMuteLine& line = r.FailingLine<TMuteLine>();
    line.Mute = c.Cmd;
    r.Rig.Poll();
    const TStrings cmds = Commands(line.Take());
    ASSERT_EQ(cmds.size(), c.Before + 4);  // four attempts
    EXPECT_EQ(TStrings(cmds.begin(), cmds.begin() + static_cast<long>(c.Before)),
              TStrings(kIdentify.begin(), kIdentify.begin() + static_cast<long>(c.Before)));
    EXPECT_EQ(r.Rig.State(), stFailure);
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 20.0);
    line.Mute = -1;
    // once the answers given up are no longer awaited (until then the poll
    // waits for them before its first request)
    r.Rig.Advance(TNYLDevice::LateBoundMs);
    r.Rig.Poll();
    EXPECT_EQ(Commands(line.Take()), Join(kIdentify, kClock));
    EXPECT_EQ(r.Rig.State(), stOk);
  }
}

// A unit the computer never answers (it may leave one unanswered): asked on
// every attempt, it is unknown, and every later request of the poll, and of
// the next, is asked once; the values and the clock are read.
TEST(TSR, AUnitNeverAnsweredCostsTheLaterRequestsNothing) {
  TRig r("TSR");
  r.Rig.Channel(dtDouble, 1).Channel(dtDouble, 13);
  r.Line.SetWireTime(true);
  r.Line.Edit([](TSimTSRData& d) {
    d.Unanswered.insert({0x9E, 4});  // volume channel 3
    d.Texts[{0x30, 1}] = "1234.5";
    d.Texts[{0xD1, 0}] = "5.25";
  });
  r.Rig.Poll();
  const TStrings after = {"9E 03", "A9 01", "A9 00", "A9 02", "D5 00", "30 01", "D1 00", "42 00", "43 00"};
  EXPECT_EQ(Commands(r.Wire()), Join(Join({"4F 00", "50 00", "9E 01", "9E 00", "9E 02"}, TStrings(4, "9E 04")), after));
  EXPECT_TRUE(Has(r.Debug(), "units for volume channel 3: unknown"));
  EXPECT_EQ(r.Rig.State(), stOk);
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE(poll);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 1), 1234.5);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 13), 5.25);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 0), stOk);
    r.Rig.Poll();
    EXPECT_EQ(Commands(r.Wire()), Join({"30 01", "D1 00"}, kClock));
    EXPECT_EQ(r.Rig.State(), stOk);
  }
}

// V1's answer comes late after a lost or a missed one, and V2's own answer
// is lost: V2 is not sent before V1's late answer has come and gone, and
// never shows V1's value.
//   - V1's answer is lost once (that request's answers given up are then
//     taken not to come), then comes 9.5 s after its next asking (within the
//     time a given-up answer is looked for), later answers overtaking it;
//   - V1's first answer is missed; its repeat takes that answer come late
//     (the same request's: the right value) and its own comes 9.5 s after
//     it, when the first one's outstanding time has passed.
TEST(TSR, AnAnswerStillToComeIsNotTakenByTheNextRequest) {
  struct TCase {
    const char* Name;
    std::function<bool(int Answer, TSimFault& F)> Plan;
    int Answers;  // answers the poll asks at least
  };
  const TCase cases[] = {
      {"lost, then late",
       [](int N, TSimFault& F) {
         switch (N) {
           case 1:
           case 4: F.Kind = TSimFaultKind::Silence; return true;
           case 2: F = {TSimFaultKind::Delay, 9500, 1}; return true;
           default: return false;
         }
       },
       5},
      {"a repeat takes the first asking's, its own late",
       [](int N, TSimFault& F) {
         switch (N) {
           case 1: F = {TSimFaultKind::Truncate, 0}; return true;  // nothing of V1's answer comes
           case 2: F = {TSimFaultKind::Late, 9500}; return true;   // V1's answer before, its own 9.5 s later
           case 3: F.Kind = TSimFaultKind::Silence; return true;   // V2's first
           default: return false;
         }
       },
       4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig r("TSR");
    r.Rig.Channel(dtDouble, 1).Channel(dtDouble, 2);
    r.Line.Edit([](TSimTSRData& d) {
      d.Texts[{0x30, 1}] = "1111.5";
      d.Texts[{0x30, 0}] = "2222.5";
    });
    r.Rig.Poll();
    ASSERT_DOUBLE_EQ(r.Rig.Number(dtDouble, 2), 2222.5);
    int answers = 0;
    r.Line.SetAnswerPlan([&](const TSimBytes&, int64_t, TSimFault& F) { return c.Plan(++answers, F); });
    r.Rig.Advance(60000);
    r.Rig.Poll();
    EXPECT_GE(answers, c.Answers);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 1), 1111.5);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 2), 2222.5);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 2), stOk);
    r.Line.SetAnswerPlan({});
  }
}

TEST(TSR, RetryGivesTheAttemptsOfOneRequest) {
  struct Case {
    int32_t Retry;
    size_t Sent;
  } cases[] = {{1, 1}, {0, 1}, {-3, 4}, {4, 4}, {2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Retry);
    TRig r("TSR", {{"RETRY", Variant(c.Retry)}});
    r.Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
    r.Rig.Poll();
    EXPECT_EQ(r.Wire(), TStrings(c.Sent, "04 4F 00 B5"));
    // a negative count is out of range: the default, and a warning line
    const std::string warning = r.Rig.LogLine("RETRY " + std::to_string(c.Retry) + " is out of range, default 4 used");
    EXPECT_EQ(r.Rig.Log.Contains(LOG_WARNING, warning), c.Retry < 0);
    TStrings expected = {"use transfer rate: 19200 bps"};
    expected.insert(expected.end(), c.Sent, "can't receive start flag of answer");
    EXPECT_EQ(r.Debug(), expected);
    EXPECT_EQ(r.Rig.State(), stFailure);
  }
}

TEST(TSR, AnAnswerCutShortIsAskedAgain) {
  TRig r("TSR");
  r.Rig.Channel(dtDouble, 1);
  r.Rig.Poll();
  r.Debug();
  r.Line.Inject(TSimFaultKind::Truncate, 4);  // noise, start flag, two characters
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_TRUE(Has(r.Debug(), "can't receive answer string"));
}

// A text answer has 30 passes of 10 ms after its start flag to come whole:
// one that pauses longer (a long answer at a slow speed) fails that attempt.
TEST(TSR, ATextAnswerMustComeWithinItsReceivePasses) {
  struct Case {
    int PauseMs;
    bool Whole;
  } cases[] = {{200, true}, {400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.PauseMs);
    TRig r("TSR", {{"RETRY", Variant(int32_t{1})}});
    r.Rig.Channel(dtDouble, 1);
    r.Rig.Poll();
    r.Debug();
    r.Line.Once(0x30, "1234.5");
    r.Line.Inject(TSimFaultKind::Split, 5, c.PauseMs);  // noise, start flag, "12", then the rest
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), c.Whole ? stOk : stFailure);
    EXPECT_EQ(Has(r.Debug(), "can't receive answer string"), !c.Whole);
  }
}

TEST(TSR, LineFaults) {
  struct Case {
    const char* Name;
    bool Purge, Send, Mode;
    const char* Line;
  } cases[] = {
      {"mode", false, false, true, "can't set mode of NYLD"},
      {"purge", true, false, false, "can't reset buffer"},
      {"send", false, true, false, "can't send data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig r("TSR");
    TMuteLine& line = r.FailingLine<TMuteLine>();
    line.PurgeFails = c.Purge;
    line.SendFails = c.Send;
    line.ModeFails = c.Mode;
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stError);
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 20.0);
    EXPECT_TRUE(Has(r.Debug(), c.Line));
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 0), stError);
  }
}

// Value texts, the value and state they give and the line they log.
TEST(TSR, ValueTexts) {
  struct Case {
    uint16_t Addr;
    const char* Text;
    double Value;
    uint8_t State;
    std::string Line;
  } cases[] = {
      {1, "12.5", 12.5, stOk, "V1 = 12.50"},
      {1, "12,5", 0, stFailure, "V1 - can't convert string '12,5' at pos=3"},
      {11, "-3.25e1", -32.5, stOk, "T1 = -32.50"},
      {24, "", 0, stFailure, "WorkTime - can't convert string '' at pos=1"},
      {26, "1011", 11, stOk, "IntErr = 11.00"},
      {26, "", 0, stOk, "IntErr = 0.00"},
      {27, "10201", 0, stFailure, "ExtErr - can't convert value: 10201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TRig r("TSR");
    r.Rig.Channel(dtDouble, c.Addr);
    r.Rig.Poll();
    r.Debug();
    r.Line.Once(c.Addr == 1 ? 0x30 : c.Addr == 11 ? 0x34 : c.Addr == 24 ? 0x39 : c.Addr == 26 ? 0x38 : 0x3B, c.Text);
    r.Rig.Poll();
    EXPECT_TRUE(Has(r.Debug(), c.Line));
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, c.Addr), c.State);
    if (c.Addr != 27) {
      EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, c.Addr), c.Value);
    }
    EXPECT_EQ(r.Rig.State(), stOk);
  }
}

TEST(TSR, ValuesKeepTheirLastReadingAndANumberThatFailsIsZero) {
  TRig r("TSR");
  r.Rig.Channel(dtDouble, 1).Channel(dtDouble, 27);
  r.Line.Edit([](TSimTSRData& d) {
    d.Texts[{0x30, 1}] = "7.5";
    d.Texts[{0x3B, 0}] = "11";
  });
  r.Rig.Poll();
  r.Line.Once(0x3B, "2");
  r.Rig.Poll();
  // a bit text that fails keeps its value but is not valid
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 27), 3);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 27), stFailure);
  r.Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 1), stFailure);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 1), 7.5);
}

TEST(TSR, NoiseBeforeTheStartFlagIsSkipped) {
  TRig r("TSR");
  r.Rig.Channel(dtDouble, 1);
  r.Line.Edit([](TSimTSRData& d) {
    d.Noise = {'1', '2', '.', 0x0D, 0x0A, 0xFF};
    d.Texts[{0x30, 1}] = "42";
  });
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 1), 42);
}

TEST(TSR, Clock) {
  struct Case {
    const char* Name;
    TDateTime Clock;
    std::string Date;  // the first date answer ("" the clock's)
    TStrings Requests;
    TDateTime Value;
    std::string Line;
  } cases[] = {
      {"at midnight the date is asked again",
       EncodeDateTime(2023, 3, 15, 0, 0, 30, 0),
       "14.03.23",
       {"42 00", "43 00", "42 00"},
       EncodeDateTime(2023, 3, 15, 0, 0, 30, 0),
       "data read successfully, internal DateTime: 15-03-2023 00:00:30"},
      {"a minute later not", EncodeDateTime(2023, 3, 15, 0, 1, 0, 0), "", kClock,
       EncodeDateTime(2023, 3, 15, 0, 1, 0, 0), "data read successfully, internal DateTime: 15-03-2023 00:01:00"},
      {"bad date", EncodeDateTime(2023, 3, 15, 10, 0, 0, 0), "15-03-23", kClock, 0, "bad format of date string"},
      {"no such date", EncodeDateTime(2023, 3, 15, 10, 0, 0, 0), "31.02.23", kClock, 0,
       "Invalid argument to date encode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig r("TSR");
    r.Rig.Poll();
    r.Wire();
    r.Debug();
    r.Line.SetClock(c.Clock);
    if (!c.Date.empty()) r.Line.Once(0x42, c.Date);
    r.Rig.Poll();
    EXPECT_EQ(Commands(r.Wire()), c.Requests);
    EXPECT_TRUE(Has(r.Debug(), c.Line));
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 0), c.Value);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 0), c.Value != 0 ? stOk : stFailure);
  }
}

TEST(TSR, BadTimeText) {
  TRig r("TSR");
  r.Line.Once(0x43, "12.00.00");
  r.Rig.Poll();
  EXPECT_TRUE(Has(r.Debug(), "bad format of time string"));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 0), stFailure);
}

// ---- archives ----

constexpr uint8_t kB2 = 10, kB4 = 12, kV1 = 17;

std::string SchemeText(uint8_t Mode) {
  static const char kLetters[3] = {'\x80', '\x81', '\x82'};
  return std::string(1, kLetters[Mode / 8]) + "-" + static_cast<char>('0' + Mode % 8);
}

// A record whose every field has its own value: main Singles at 4 .. 24
// (1000 x the offset), words at 28 .. 36 (7000 + the offset), second-half
// Singles at 0 .. 12 (0.5 + the offset) and numbers at 16 .. 36 (60 x the
// offset).
void Fields(std::vector<uint8_t>& Main, std::vector<uint8_t>& Second) {
  Main.assign(TSimTSR::kHourSize, 0);
  Second.assign(TSimTSR::kHourSize, 0);
  for (size_t at = 4; at <= 24; at += 4) TSimTSR::PutSingle(Main, at, 1000.0f * static_cast<float>(at));
  for (size_t at = 28; at <= 36; at += 2) TSimTSR::PutNumber(Main, at, 7000 + static_cast<uint32_t>(at), 2);
  for (size_t at = 0; at <= 12; at += 4) TSimTSR::PutSingle(Second, at, 0.5f + static_cast<float>(at));
  for (size_t at = 16; at <= 36; at += 4) TSimTSR::PutNumber(Second, at, 60 * static_cast<uint32_t>(at), 4);
}

// A computer on scheme Mode with volume units Units (channels 0 .. 4), its
// clock at Clock, the hour record Stored and the day record of the day
// before it in the database (none when Stored is 0), one
// record of each type read per pass.
struct TArchiveRig {
  TArchiveRig(uint8_t Mode, TDateTime Clock, TDateTime Stored,
              std::vector<std::string> Units = {"1", "1", "1", "1", "1"})
      : R("TSR", {{"USEARCHIVES", Variant(true)}, {"ARCPRIORITY", Variant(int32_t{1})}}) {
    R.Line.Edit([&](TSimTSRData& d) {
      d.Texts[{0xD5, 0}] = SchemeText(Mode);
      static const uint8_t kSubs[5] = {1, 0, 2, 4, 3};
      for (size_t i = 0; i < 5; ++i) d.Texts[{0x9E, kSubs[i]}] = Units[i];
    });
    R.Line.SetClock(Clock);
    if (Stored != 0) {
      for (const char* dev : {"TSR_VD0_123", "TSR_VD1_123"}) {
        R.Store().Store(dev, 1, Stored);
        R.Store().Store(dev, 2, DateOf(Stored) - 1);
      }
    }
  }
  // The fields of the record of Dev at T by ParamID (nullopt: an empty record).
  std::map<int32_t, std::optional<double>> Record(const std::string& Dev, int32_t RecTypeID, TDateTime T) {
    std::map<int32_t, std::optional<double>> out;
    for (const auto& row : R.Store().Data)
      if (row.DevID == Dev && row.RecTypeID == RecTypeID && DateTimeToMs(row.Time) == DateTimeToMs(T))
        out[row.Val ? row.ParamID : -1] = row.Val;
    return out;
  }
  TRig R;
};

// The records stored after After, one text per record: "dev type time:
// id=value ..." (an empty record has no field).
std::map<std::string, std::string> StoredRecords(TFakeArchiveStore& Store, TDateTime After) {
  std::map<std::string, std::string> out;
  for (const auto& row : Store.Data) {
    if (row.Time <= After) continue;
    std::string& rec = out[row.DevID + " " + std::to_string(row.RecTypeID) + " " + DateTimeText(row.Time) + ":"];
    if (row.Val) rec += " " + std::to_string(row.ParamID) + "=" + std::to_string(*row.Val);
  }
  return out;
}

// Every 5th answer comes 2, 5 and 10 times the wait for its start flag (1 s)
// after its request, the answers behind it overtaking it or queued behind
// it. No value is shown that a line without faults does not give (text
// answers carry no command), no hour record is stored other than the
// computer holds (its two halves carry the address only), none empty; and
// values and records are still shown and stored: every 7th answer held, at
// least half as many as without faults (TLateCounts).
TEST(TSR, LateAnswersNeverLandInAnotherRequest) {
  std::vector<TShownValue> channels;
  for (uint16_t a = 1; a < 28; ++a) channels.push_back({dtDouble, a, 0});
  std::map<std::string, std::string> clean;
  int cleanShown = 0;
  TLateCounts counts("TSR");
  std::vector<std::pair<int, int>> runs = {{5, 0}};  // every, factor
  for (int every : {5, kCountEvery})
    for (int factor : {2, 5, 10}) runs.push_back({every, factor});
  for (const auto& [every, factor] : runs)
    for (bool overtaken : {false, true}) {
      if (factor == 0 && overtaken) continue;
      const std::string name =
          std::to_string(factor) + (overtaken ? "x overtaken" : "x in order") + ", every " + std::to_string(every);
      SCOPED_TRACE(name);
      TArchiveRig a(kB2, EncodeDateTime(2023, 3, 15, 12, 30, 0, 0), EncodeDateTime(2023, 3, 15, 9, 0, 0, 0));
      TRig& r = a.R;
      r.Line.Edit([](TSimTSRData& d) {
        for (uint8_t cmd : {0x30, 0x31, 0x34, 0xD1, 0xD3, 0x36, 0x39, 0x3A})
          for (uint8_t sub = 0; sub < 5; ++sub) d.Texts[{cmd, sub}] = std::to_string(cmd * 10 + sub) + ".5";
        d.Texts[{0x38, 0}] = "0101";
        d.Texts[{0x3B, 0}] = "0011";
      });
      // hours 10 to 13 with fields of their own, halves that differ
      for (int h : {10, 11, 12, 13}) {
        std::vector<uint8_t> main, second;
        Fields(main, second);
        for (size_t at = 4; at <= 24; at += 4) TSimTSR::PutSingle(main, at, 1000.0f * static_cast<float>(at + h));
        for (size_t at = 0; at <= 12; at += 4) TSimTSR::PutSingle(second, at, 0.25f + static_cast<float>(at + h));
        r.Line.PutHourRecord(EncodeDateTime(2023, 3, 15, static_cast<uint16_t>(h), 0, 0, 0), main, second);
      }
      for (const TShownValue& c : channels) r.Rig.Channel(c.DType, c.Addr);
      if (factor == 0) {
        r.Rig.Poll();
        channels = ShownValues(r.Rig, channels);
      } else {
        DelayEveryNth(r.Line, every, factor * 1000, overtaken);
      }
      int shown = 0;
      const TDateTime stored9 = EncodeDateTime(2023, 3, 15, 9, 0, 0, 0);
      const std::vector<std::string> wrong = counts.Poll(r.Rig, factor == 0, 30, 1000, channels, &shown,
                                                         [&] { return StoredRecords(r.Store(), stored9).size(); });
      EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
      if (factor == 0 || every == kCountEvery) counts.Add(name);
      std::map<std::string, std::string> stored = StoredRecords(r.Store(), stored9);
      const size_t records = stored.size();
      if (factor == 0) {
        cleanShown = shown;
        // the lines with faults take longer: the clean run goes on for six
        // hours of the computer's clock, so that it has every record they can
        EXPECT_EQ(records, 4u);  // hours 10 and 11 of both circuits in the 30 polls
        r.Rig.PollFor(36, 600000);
        clean = stored = StoredRecords(r.Store(), stored9);
        ASSERT_GE(clean.size(), 16u);
      }
      size_t filled = 0;
      for (const auto& [key, fields] : stored) {
        ASSERT_TRUE(clean.count(key)) << key;
        EXPECT_EQ(fields, clean[key]) << key;
        if (!fields.empty()) ++filled;
      }
      EXPECT_GT(shown, cleanShown / 4) << "of " << cleanShown;
      EXPECT_GT(filled, 0u);
      std::cout << "[ info     ] " << name << ": " << records << " records stored in 30 polls (" << filled
                << " with fields), " << shown << " of " << cleanShown << " values shown\n";
    }
  counts.Report();
}

// An archive half with more bytes behind it is not taken: the request is
// made again, and the record is stored as the computer holds it.
TEST(TSRArchive, AHalfWithBytesBehindItIsAskedAgain) {
  const TDateTime hour = EncodeDateTime(2023, 3, 15, 10, 0, 0, 0);
  std::map<int32_t, std::optional<double>> want;
  for (int tails : {0, 1}) {
    SCOPED_TRACE(tails);
    TArchiveRig a(kB2, EncodeDateTime(2023, 3, 15, 12, 30, 0, 0), EncodeDateTime(2023, 3, 15, 9, 0, 0, 0));
    std::vector<uint8_t> main, second;
    Fields(main, second);
    a.R.Line.PutHourRecord(hour, main, second);
    if (tails > 0) {
      // the identification and the clock as usual, then the main half
      a.R.Line.Inject(TSimFaultKind::Delay, 0, 0, static_cast<int>(kIdentify.size() + kClock.size()));
      a.R.Line.Inject(TSimFaultKind::Extra, 1, 0, 1);
    }
    a.R.Rig.Poll();
    const TStrings lines = a.R.Debug();
    EXPECT_EQ(Has(lines, "more bytes after the answer"), tails > 0);
    const auto rec = a.Record("TSR_VD0_123", 1, hour);
    if (tails == 0) want = rec;
    EXPECT_EQ(rec.size(), 10u);
    EXPECT_EQ(rec, want);
  }
}

std::string Repeat20(size_t N) {
  std::string s;
  for (size_t i = 0; i < N; ++i) s += " 20";
  return s;
}

TEST(TSRArchive, SourcesOfTheSchemeAreRegistered) {
  TArchiveRig a(kB2, EncodeDateTime(2023, 3, 15, 12, 0, 0, 0), EncodeDateTime(2023, 3, 15, 11, 0, 0, 0));
  a.R.Rig.Poll();
  TFakeArchiveStore& s = a.R.Store();
  EXPECT_EQ(s.CountCalls("Reg_Device TSR_D_123"), 1u);
  EXPECT_EQ(s.CountCalls("Reg_VDevice TSR_VD0_123 TSR_D_123"), 1u);
  EXPECT_EQ(s.CountCalls("Reg_VDevice TSR_VD1_123 TSR_D_123"), 1u);
  EXPECT_EQ(s.CountCalls("Reg_VDevice TSR_VD2"), 0u);
}

// A database without the device model takes descriptions and attributes.
TEST(TSRArchive, SourcesOfTheSchemeHaveTheirDescriptionsAndAttributes) {
  TArchiveRig a(kB2, EncodeDateTime(2023, 3, 15, 12, 0, 0, 0), EncodeDateTime(2023, 3, 15, 11, 0, 0, 0));
  a.R.Store().Version = 0x0300;
  a.R.Rig.Poll();
  auto call = [&](const std::string& Start, const std::string& Text) {
    for (const std::string& c : a.R.Store().Calls)
      if (c.rfind(Start, 0) == 0 && c.find(Text) != std::string::npos) return true;
    return false;
  };
  // the description ends in the scheme, the source and its circuit
  EXPECT_TRUE(call("RegisterArchive TSR_VD0_123 ", " " + Win1251("Б-2(0):ГВС")));
  EXPECT_TRUE(call("RegisterArchive TSR_VD1_123 ", " " + Win1251("Б-2(1):ОТП")));
  EXPECT_TRUE(call("WriteAttribute TSR_VD0_123 11=0 10=" + Win1251("Б-2") + " 15=20 ", ""));
  EXPECT_TRUE(call("WriteAttribute TSR_VD1_123 11=1 10=" + Win1251("Б-2") + " 15=10 ", ""));
}

// 5 March 2009: day number 733486; the hour record of 10:00 is record 718 of
// the ring (at 32204), the day record is record 46 (at 63888).
TEST(TSRArchive, RecordAddressesAndRequests) {
  TArchiveRig a(kB2, EncodeDateTime(2009, 3, 7, 12, 0, 0, 0), EncodeDateTime(2009, 3, 5, 9, 0, 0, 0));
  std::vector<uint8_t> main, second;
  Fields(main, second);
  a.R.Line.PutHourRecord(EncodeDateTime(2009, 3, 5, 10, 0, 0, 0), main, second);
  a.R.Line.PutDayRecord(EncodeDate(2009, 3, 5), main, second);
  a.R.Rig.Poll();
  TStrings archive;
  for (const std::string& w : a.R.Wire())
    if (w.substr(3, 2) == "08" || w.substr(3, 2) == "18") archive.push_back(w);
  EXPECT_EQ(TSimTSR::HourAddress(EncodeDateTime(2009, 3, 5, 10, 0, 0, 0)), 32204u);
  EXPECT_EQ(TSimTSR::DayAddress(EncodeDate(2009, 3, 5)), 63888u);
  const std::string hourMain = "30 08 7D CC" + Repeat20(42) + " 00 77";
  const std::string hourSecond = "30 18 7D CC" + Repeat20(42) + " 00 67";
  const std::string dayMain = "2E 08 F9 90" + Repeat20(40) + " 00 B1";
  const std::string daySecond = "2E 18 F9 90" + Repeat20(40) + " 00 A1";
  // source 0, then source 1: hour, then day
  EXPECT_EQ(archive, (TStrings{hourMain, hourSecond, dayMain, daySecond, hourMain, hourSecond, dayMain, daySecond}));
  EXPECT_FALSE(a.Record("TSR_VD0_123", 1, EncodeDateTime(2009, 3, 5, 10, 0, 0, 0)).empty());
  EXPECT_FALSE(a.Record("TSR_VD1_123", 2, EncodeDate(2009, 3, 5)).empty());
  const TStrings lines = a.R.Debug();
  EXPECT_TRUE(Has(lines, "reading hour archive VDC=0 for 05-03-2009 10:00:00"));
  EXPECT_TRUE(Has(lines, "reading day archive VDC=1 for 05-03-2009 00:00:00"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "archive record read successfully"), 4);
}

// Every kind of field, through the schemes' maps and the volume units.
TEST(TSRArchive, RecordFields) {
  const float main4 = 4000, main8 = 8000, main12 = 12000, main16 = 16000, main20 = 20000;
  const double k = 0.00023884589662749594;
  struct Case {
    const char* Name;
    uint8_t Mode;
    std::vector<std::string> Units;
    int32_t RecTypeID;
    std::map<int32_t, double> Fields;  // besides the ones every case has
  } cases[] = {
      // В-1: volumes 1 .. 4 on channels 0, 1, 3, 4: liters, m3, tons, unknown
      {"liters, m3, tons, unknown",
       kV1,
       {"0", "1", "9", "2", "7"},
       1,
       {{5, main12 / 1000.0}, {6, main16}, {37, main20}, {39, 7036}}},
      // Б-4: tons, liters, m3 on channels 0, 1, 3; heat from offsets 4 and 8
      {"tons, liters, m3 and heat",
       kB4,
       {"2", "0", "9", "1", "9"},
       1,
       {{3, main12},
        {6, main16 / 1000.0},
        {38, main20},
        {8, static_cast<float>(main4 * k)},
        {23, static_cast<float>(main8 * k)},
        {39, 7036}}},
      // В-1 on tons everywhere: no volume field for map byte 3; a day record
      // has no ParamID 39
      {"tons on every channel, day record",
       kV1,
       {"2", "2", "2", "2", "2"},
       2,
       {{3, main12}, {4, main16}, {37, main20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TDateTime hour = EncodeDateTime(2023, 3, 14, 10, 0, 0, 0), day = EncodeDate(2023, 3, 14);
    TArchiveRig a(c.Mode, EncodeDateTime(2023, 3, 15, 12, 0, 0, 0), EncodeDateTime(2023, 3, 14, 9, 0, 0, 0), c.Units);
    std::vector<uint8_t> main, second;
    Fields(main, second);
    a.R.Line.PutHourRecord(hour, main, second);
    a.R.Line.PutDayRecord(day, main, second);
    a.R.Rig.Poll();
    const auto rec = a.Record("TSR_VD0_123", c.RecTypeID, c.RecTypeID == 1 ? hour : day);
    // temperatures (words x 0.01), second-half Singles and times (/ 60) of
    // the map bytes 1 2 3 4 every case has
    std::map<int32_t, double> want = {{1, 70.28}, {2, 70.32}, {14, 70.30}, {16, 70.34}, {10, 0.5},
                                      {11, 4.5},  {22, 8.5},  {12, 12.5},  {9, 24},     {53, 28}};
    want.insert(c.Fields.begin(), c.Fields.end());
    std::map<int32_t, double> got;
    for (const auto& [id, v] : rec) got[id] = v.value_or(-1);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [id, v] : want) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(got.count(id));
      EXPECT_NEAR(got[id], v, 1e-9 * std::max(1.0, std::abs(v)));
    }
  }
}

TEST(TSRArchive, FirstRecordsAreTheOldestTheComputerKeeps) {
  TArchiveRig a(kB2, EncodeDateTime(2023, 3, 15, 12, 30, 0, 0), 0);
  a.R.Rig.Poll();
  const TStrings lines = a.R.Debug();
  // 1427 hours before 12:00, 58 days before the 15th
  EXPECT_TRUE(Has(lines, "reading hour archive VDC=0 for 15-01-2023 01:00:00"));
  EXPECT_TRUE(Has(lines, "reading day archive VDC=0 for 16-01-2023 00:00:00"));
}

TEST(TSRArchive, ARecordWithAnotherStampIsStoredEmpty) {
  const TDateTime hour = EncodeDateTime(2023, 3, 15, 10, 0, 0, 0);
  TArchiveRig a(kB2, EncodeDateTime(2023, 3, 15, 12, 30, 0, 0), EncodeDateTime(2023, 3, 15, 9, 0, 0, 0));
  std::vector<uint8_t> main, second;
  Fields(main, second);
  // the same place in the ring, 1428 hours older
  a.R.Line.PutHourRecord(hour - 1428.0 / 24, main, second);
  a.R.Rig.Poll();
  EXPECT_TRUE(Has(a.R.Debug(), "warning: archive record not found, receive DT=14-01-23 22:00:00"));
  const auto rec = a.Record("TSR_VD0_123", 1, hour);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_FALSE(rec.begin()->second.has_value());
}

// A wrong address echo or a second half that does not come: nothing is
// stored and the record is asked again in the next pass.
TEST(TSRArchive, AFailedHalfAsksTheRecordAgainNextPass) {
  struct Case {
    const char* Name;
    int32_t Skew;
    int Mute;
    const char* Line;
  } cases[] = {
      {"wrong address echo", 42, -1, "bad address of main archive record"},
      {"silent second half", 0, 0x18, "can't receive start flag of answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TDateTime hour = EncodeDateTime(2023, 3, 15, 10, 0, 0, 0);
    TArchiveRig a(kB2, EncodeDateTime(2023, 3, 15, 12, 30, 0, 0), EncodeDateTime(2023, 3, 15, 9, 0, 0, 0));
    std::vector<uint8_t> main, second;
    Fields(main, second);
    a.R.Line.PutHourRecord(hour, main, second);
    a.R.Line.Edit([&](TSimTSRData& d) { d.AddressSkew = c.Skew; });
    TMuteLine& line = a.R.FailingLine<TMuteLine>();
    line.Mute = c.Mute;
    a.R.Rig.Poll();
    EXPECT_TRUE(Has(a.R.Debug(), c.Line));
    EXPECT_TRUE(a.Record("TSR_VD0_123", 1, hour).empty());
    a.R.Line.Edit([](TSimTSRData& d) { d.AddressSkew = 0; });
    line.Mute = -1;
    a.R.Rig.Poll();
    EXPECT_EQ(a.Record("TSR_VD0_123", 1, hour).size(), 10u);
  }
}

// An erased (NaN) value leaves out its field only; the next hour follows.
TEST(TSRArchive, AnErasedValueIsLeftOutAndTheNextHourFollows) {
  const TDateTime hour = EncodeDateTime(2023, 3, 15, 9, 0, 0, 0);
  TArchiveRig a(kB2, EncodeDateTime(2023, 3, 15, 12, 30, 0, 0), EncodeDateTime(2023, 3, 15, 8, 0, 0, 0));
  std::vector<uint8_t> main, second;
  Fields(main, second);
  a.R.Line.PutHourRecord(hour + 1.0 / 24, main, second);
  std::memset(&second[4], 0xFF, 4);  // ParamID 11
  a.R.Line.PutHourRecord(hour, main, second);
  a.R.Rig.Poll();
  EXPECT_TRUE(Has(a.R.Debug(), "erased value of parameter 11 left out"));
  const auto rec = a.Record("TSR_VD0_123", 1, hour);
  EXPECT_EQ(rec.size(), 9u);
  EXPECT_EQ(rec.count(11), 0u);
  EXPECT_EQ(rec.count(10), 1u);
  a.R.Rig.Poll();
  EXPECT_EQ(a.Record("TSR_VD0_123", 1, hour + 1.0 / 24).size(), 10u);
}

TEST(TSRArchive, NoArchivesWhileTheComputerFailsOrItsClockIsUnknown) {
  TArchiveRig a(kB2, EncodeDateTime(2023, 3, 15, 12, 30, 0, 0), EncodeDateTime(2023, 3, 15, 9, 0, 0, 0));
  a.R.Line.Once(0x42, "??");
  a.R.Rig.Poll();
  EXPECT_EQ(a.R.Store().CountCalls("WriteDBRecord"), 0u);
  a.R.Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
  a.R.Rig.Poll();
  EXPECT_EQ(a.R.Store().CountCalls("WriteDBRecord"), 0u);
  a.R.Line.ClearFaults();
  a.R.Rig.Poll();
  EXPECT_GT(a.R.Store().CountCalls("WriteDBRecord"), 0u);
}

// ---- a line that brings bytes without end ----

// The converter box over UDP on a line that brings FFh without end and never
// the start flag: every data answer is as full of line bytes as it can be.
class TFloodBox : public TSimNYLDUdpBox {
 public:
  using TSimNYLDUdpBox::TSimNYLDUdpBox;
  std::atomic<bool> Flood{true};

 protected:
  TSimAnswer Answer(const TSimBytes& R) override {
    TSimAnswer a = TSimNYLDUdpBox::Answer(R);
    if (!Flood || a.Frame.size() < 12 || a.Frame[0] != 'P') return a;
    a.Frame.resize(11);
    a.Frame[2] = static_cast<uint8_t>(8 + MaxLineBytes);
    a.Frame[10] = static_cast<uint8_t>(MaxLineBytes);
    a.Frame.insert(a.Frame.end(), MaxLineBytes, 0xFF);
    a.Frame.push_back(0);
    Seal(a.Frame, R);
    return a;
  }
};

// Behind the box over UDP, on real time: a request waits for the answer's
// start flag no longer than its second, however many bytes come, so the
// next device on the line is polled; and a stop request ends the poll at
// once. A poll that is still held after the waits below is let go by
// ending the flood.
TEST(TSROverUDP, EndlessBytesHoldTheLineNoLongerThanTheAnswerWait) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop request" : "one attempt");
    TSimTSR tsr;
    TFloodBox box(tsr);
    TSimUdpFront front(box);
    front.Start("127.0.0.118", 0);
    TDriverRig rig("TSR", {.Port = TRigPort::Direct, .Front = TFront::Udp});
    rig.Param("PORT", "UDP:127.0.0.118:" + std::to_string(front.Port())).Param("RETRY", stop ? 16.0 : 1.0);
    auto next = std::make_unique<TNextDevice>();
    TNextDevice& n = *next;
    rig.List().Add(std::move(next));
    rig.Start();
    TStoppableRun run;
    rig.SetThread(&run);
    run.Start([&] { rig.List().Poll(); });
    bool ended;
    if (stop) {
      EXPECT_FALSE(run.WaitEnd(300));
      run.Stop();
      ended = run.WaitEnd(5000);
    } else {
      // one attempt waits 1 s for the start flag
      ended = run.WaitEnd(30000);
    }
    box.Flood = false;
    ASSERT_TRUE(run.WaitEnd(60000));
    EXPECT_TRUE(ended);
    EXPECT_EQ(n.Polls, stop ? 0 : 1);
    rig.SetThread(nullptr);
  }
}

}  // namespace
