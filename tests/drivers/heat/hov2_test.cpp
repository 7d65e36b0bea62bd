// The HOV2 heating regulator driver (model key "HOV2") against a simulated
// regulator on an in-process line on the rig's fake clock: the CRC frames,
// the temperature numbers, the order of a poll (commands, modes,
// temperatures), the attempts of an exchange and the states they leave.
#include "sim/line/hov2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "core/channels/device_types.h"
#include "sim/line/crc16.h"
#include "tests/support/hex_text.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

using THOV2Rig = TMeterRig<TSimHOV2>;
using TLines = std::vector<std::string>;
using K = TSimFaultKind;

constexpr double kMinute = 1.0 / 1440.0;
const std::string kModes = "00 51 00 52 00 02 C7 DD";
// The temperature requests of sensors 1 .. 8.
const TLines kTemp = {"00 10 00 01 21 C0", "00 10 00 02 20 80", "00 10 00 03 E0 41", "00 10 00 04 22 00",
                      "00 10 00 05 E2 C1", "00 10 00 06 E3 81", "00 10 00 07 23 40", "00 10 00 08 27 00"};

TLines Concat(std::vector<TLines> Parts) {
  TLines all;
  for (const auto& p : Parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TLines TempsReadOk(std::vector<int> Sensors) {
  TLines l;
  for (int s : Sensors) l.push_back("Temperature " + std::to_string(s) + " read ok");
  return l;
}

TSimBytes Sealed(TSimBytes F) {
  const uint16_t crc = SimCrc16(F.data(), F.size());
  F.push_back(static_cast<uint8_t>(crc >> 8));
  F.push_back(static_cast<uint8_t>(crc));
  return F;
}

TEST(HOV2, FirstPassReadsEverySensorLaterPassesOnlyThoseWithChannels) {
  THOV2Rig r("HOV2", {{"PERIOD", Variant(5.0)}});
  EXPECT_EQ(r.Rig.Device().DeviceID, "HOV2");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kMinute, 1.0);
  r.Line.Edit([](TSimHOV2Data& d) {
    d.Modes = {3, 4};
    d.Temperatures = {-7.25, 62.5, 45.0, 21.5, 0.125, 1000.0, -0.01, 0};
  });
  // the poll pass asks every channel whether it is ready: that marks the sensors
  EXPECT_FALSE(r.Rig.Ready(dtDouble, 0));
  EXPECT_FALSE(r.Rig.Ready(dtFloat, 3));
  EXPECT_FALSE(r.Rig.Ready(dtDouble, 8));
  EXPECT_FALSE(r.Rig.Ready(dtKey, 0));
  r.Rig.Poll();
  EXPECT_EQ(r.Line.LineEvents(), (TLines{"9600 8N1"}));
  EXPECT_EQ(r.Wire(), Concat({{kModes}, kTemp}));
  EXPECT_EQ(r.Debug(), Concat({{"Use transfer rate: 9600 bps", "Mode set", "Mode read: 3 4"},
                               TempsReadOk({1, 2, 3, 4, 5, 6, 7, 8})}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kMinute, 5.0);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, 0));
  EXPECT_EQ(r.Rig.Number(dtDouble, 0), -7.25);
  EXPECT_EQ(r.Rig.Number(dtFloat, 1), 62.5f);
  EXPECT_EQ(r.Rig.Number(dtDouble, 4), 0.125);
  EXPECT_EQ(r.Rig.Number(dtDouble, 5), 1000.0);
  EXPECT_NEAR(r.Rig.Number(dtDouble, 6), -0.01, 1e-6);
  EXPECT_EQ(r.Rig.Number(dtKey, 0), 3.0);
  EXPECT_EQ(r.Rig.Number(dtKey, 1), 4.0);
  // beyond the sensors and the contours: 0
  EXPECT_EQ(r.Rig.Number(dtFloat, 8), 0.0);
  EXPECT_EQ(r.Rig.Number(dtKey, 2), 0.0);
  EXPECT_EQ(r.Rig.Device().GetDataSize(dtKey), 1);
  EXPECT_EQ(r.Rig.Device().GetDataSize(dtLong), 0);

  r.Line.Edit([](TSimHOV2Data& d) { d.Temperatures[0] = 3.5; });
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), (TLines{kModes, kTemp[0], kTemp[3]}));
  EXPECT_EQ(r.Debug(), Concat({{"Mode read: 3 4"}, TempsReadOk({1, 4})}));
  EXPECT_EQ(r.Rig.Number(dtDouble, 0), 3.5);
}

TEST(HOV2, TemperatureNumbers) {
  struct TCase {
    uint8_t E, H, L;
    double Value;
  };
  const TCase cases[] = {
      {0x02, 0x80, 0x10, -0.00390625},      // -16 × 4 / 16384
      {0x00, 0x20, 0x00, 0.5},              // 8192 / 16384
      {0x03, 0x20, 0x00, 4.0},              // positive exponent
      {0x81, 0x20, 0x00, 0.25},             // negative exponent
      {0x85, 0xA0, 0x00, -1.0 / 64},        // both negative
      {0x00, 0x7F, 0xFF, 16383 / 16384.0},  // bit 6 of h is not used
      {0x00, 0x40, 0x00, 0.0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.E} << " " << int{c.H} << " " << int{c.L});
    TMeterRig<TSimInstrument> r("HOV2");
    r.Line.Expect(Sealed({0x00, 0x51, 0x00, 0x52, 0x00, 0x02}), Sealed({0x00, 0x51, 0x00, 0x52, 0x00, 0x02, 1, 1}));
    r.Line.Expect(Sealed({0x00, 0x10, 0x00, 0x01}), Sealed({0x00, 0x10, 0x00, 0x01, c.E, c.H, c.L}));
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.Number(dtDouble, 0), c.Value);
  }
}

// Nothing in an answer names its request: its first three bytes and the
// data bytes the command does not give (the modes' first three, a
// temperature's first) may hold anything, and the answer is taken. One with
// more bytes right behind it may be an earlier request's: it is refused, on
// every attempt.
TEST(HOV2, OnlyTheBytesACommandGivesAreRead) {
  const TSimBytes modes = Sealed({0x00, 0x51, 0x00, 0x52, 0x00, 0x02}), sensor1 = Sealed({0x00, 0x10, 0x00, 0x01});
  auto behind = [](TSimBytes F) {
    F.push_back(0x00);
    return F;
  };
  struct TCase {
    const char* Name;
    TSimBytes Request, Answer;
    bool Taken;
  } cases[] = {
      {"the modes", modes, Sealed({0x00, 0x51, 0x00, 0x52, 0x00, 0x02, 3, 4}), true},
      {"the modes with bytes of its own", modes, Sealed({0x7E, 0x10, 0x33, 0x01, 0x02, 0x03, 3, 4}), true},
      {"the modes with bytes behind them", modes, behind(Sealed({0x00, 0x51, 0x00, 0x52, 0x00, 0x02, 3, 4})), false},
      {"sensor 1", sensor1, Sealed({0x00, 0x10, 0x00, 0x01, 0x00, 0x20, 0x00}), true},
      {"sensor 1 with bytes of its own", sensor1, Sealed({0x01, 0x51, 0x80, 0x02, 0x00, 0x20, 0x00}), true},
      {"sensor 1 with bytes behind it", sensor1, behind(Sealed({0x00, 0x10, 0x00, 0x01, 0x00, 0x20, 0x00})), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMeterRig<TSimInstrument> r("HOV2");
    r.Line.Expect(c.Request, c.Answer);  // the first script line of a request is its answer
    r.Line.Expect(modes, Sealed({0x00, 0x51, 0x00, 0x52, 0x00, 0x02, 1, 2}));
    r.Line.Expect(sensor1, Sealed({0x00, 0x10, 0x00, 0x01, 0x00, 0x30, 0x00}));
    r.Rig.Ready(dtDouble, 0);
    r.Rig.Poll();
    const TLines wire = r.Wire();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), Hex(c.Request)), c.Taken ? 1 : 4);
    EXPECT_EQ(r.Rig.LoggedCount("More bytes after the answer"), c.Taken ? 0u : 4u);
    if (c.Request == modes) {
      EXPECT_EQ(r.Rig.Logged("Error reading current mode"), !c.Taken);
      EXPECT_EQ(r.Rig.Number(dtKey, 0), c.Taken ? 3.0 : 0.0);
    } else {
      // the first pass reads every sensor, and the scripted line answers
      // none of the others
      EXPECT_EQ(r.Rig.Number(dtDouble, 0), c.Taken ? 0.5 : 0.0);
      EXPECT_EQ(r.Rig.Logged("Temperature 1 read ok"), c.Taken);
    }
  }
}

// The regulator's own bytes (an answer's first three, the modes' first
// three data bytes, a temperature's first) are never its request's: the
// temperatures and the modes are shown, and a command is carried out, sent
// once.
TEST(HOV2, ARegulatorWithBytesOfItsOwnIsReadAndControlled) {
  THOV2Rig r("HOV2");
  r.Line.Edit([](TSimHOV2Data& d) {
    d.Modes = {3, 4};
    d.Temperatures = {-7.25, 62.5, 45.0, 21.5, 0.125, 1000.0, 1.5, 2.75};
  });
  r.Rig.Ready(dtDouble, 2);
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), Concat({{kModes}, kTemp}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Rig.Number(dtKey, 0), 3.0);
  EXPECT_EQ(r.Rig.Number(dtKey, 1), 4.0);
  EXPECT_EQ(r.Rig.Number(dtDouble, 0), -7.25);
  EXPECT_EQ(r.Rig.Number(dtDouble, 2), 45.0);
  r.Rig.Put(dtKey, 0, {6});
  ASSERT_TRUE(r.Rig.Poll(false));
  EXPECT_EQ(r.Wire(), (TLines{Hex(Sealed({0x00, 0x80, 0x00, 0x00, 0x06})), kModes}));
  EXPECT_TRUE(r.Rig.Logged("Control execute ok"));
  EXPECT_EQ(r.Line.Data().Modes[0], 6);
  EXPECT_EQ(r.Rig.Number(dtKey, 0), 6.0);
  EXPECT_EQ(r.Rig.State(), stOk);
}

// Every Nth answer comes 2, 5 and 10 times the regulator's wait (about 40
// ms) late, the answers behind it overtaking it or queued behind it, polls
// 100 ms apart: no temperature or mode is shown that the regulator does not
// hold, and they are still shown.
TEST(HOV2, LateAnswersNeverLandInAnotherRequest) {
  std::vector<TShownValue> channels = {{dtKey, 0, 0}, {dtKey, 1, 0}};
  for (uint16_t a = 0; a < 8; ++a) channels.push_back({dtDouble, a, 0});
  ExpectNoWrongValueShown(
      [&](auto Body) {
        THOV2Rig r("HOV2");
        r.Line.Edit([](TSimHOV2Data& d) {
          d.Modes = {3, 4};
          d.Temperatures = {-7.25, 62.5, 45.0, 21.5, 0.125, 1000.0, 1.5, 2.75};
        });
        Body(r.Rig, r.Line);
      },
      channels, {.Model = "HOV2", .Every = 5, .WaitMs = 40});
}

TEST(HOV2, CommandsAreSentBeforeTheModesAndThatPollSkipsTheTemperatures) {
  THOV2Rig r("HOV2");
  r.Rig.Ready(dtDouble, 0);
  r.Rig.Poll();
  r.Wire();
  r.Debug();
  EXPECT_FALSE(r.Rig.Poll(false));
  r.Rig.Put(dtKey, 2, {5});  // no such contour
  EXPECT_FALSE(r.Rig.Poll(false));
  r.Rig.Put(dtKey, 1, {3});
  r.Rig.Put(dtKey, 0, {2});
  ASSERT_TRUE(r.Rig.Poll(false));
  EXPECT_EQ(r.Wire(), (TLines{"00 80 00 00 02 01 8C", "00 80 00 01 03 51 4C", kModes}));
  EXPECT_EQ(r.Debug(), (TLines{"Recive control signal, contour: 0, data: 2", "Control execute ok",
                               "Recive control signal, contour: 1, data: 3", "Control execute ok", "Mode read: 2 3"}));
  EXPECT_EQ(r.Rig.Number(dtKey, 0), 2.0);
  EXPECT_EQ(r.Rig.Number(dtKey, 1), 3.0);
  EXPECT_FALSE(r.Rig.Poll(false));
  // the next poll reads the temperatures again
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), (TLines{kModes, kTemp[0]}));
}

TEST(HOV2, AFailedCommandIsLoggedAndNotSentAgain) {
  THOV2Rig r("HOV2");
  r.Rig.Poll();
  r.Wire();
  r.Debug();
  r.Rig.Put(dtKey, 1, {7});
  r.Line.Inject(K::Silence, 0, 0, 4);
  ASSERT_TRUE(r.Rig.Poll(false));
  // the modes then, asked again while the command's answer may yet come
  const TLines wire = r.Wire();
  ASSERT_GE(wire.size(), 5u);
  EXPECT_EQ(TLines(wire.begin(), wire.begin() + 5), Concat({TLines(4, "00 80 00 01 07 92 4D"), {kModes}}));
  EXPECT_EQ(TLines(wire.begin() + 5, wire.end()), TLines(wire.size() - 5, kModes));
  const TLines debug = r.Debug();
  ASSERT_GE(debug.size(), 7u);
  EXPECT_EQ(TLines(debug.begin(), debug.begin() + 6), Concat({{"Recive control signal, contour: 1, data: 7"},
                                                              TLines(4, "Recive 0 error"),
                                                              {"Control execute failure"}}));
  EXPECT_EQ(debug.back(), "Mode read: 1 1");
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Line.Data().Modes[1], 1);
  EXPECT_FALSE(r.Rig.Poll(false));
  r.Rig.Advance(60 * 1000);  // the next poll, a period later
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), (TLines{kModes}));
}

TEST(HOV2, AnExchangeIsTriedFourTimes) {
  struct TCase {
    const char* Name;
    TSimFault Fault;
    std::string Line;
    TLines Wire;
    uint8_t State;
  };
  const TCase cases[] = {
      {"silent", {K::Silence, 0, 0, -1}, "Recive 0 error", TLines(4, kModes), stFailure},
      {"short", {K::Truncate, 9, 0, -1}, "Recive 9 error", TLines(4, kModes), stFailure},
      {"check", {K::BadCheck, 0, 0, -1}, "Error KS", TLines(4, kModes), stFailure},
      // three bad answers, then a good one
      {"three", {K::BadCheck, 0, 0, 3}, "Error KS", TLines(4, kModes), stOk},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THOV2Rig r("HOV2");
    r.Line.Inject(c.Fault);
    r.Rig.Poll();
    const TLines debug = r.Debug();
    const TLines wire = r.Wire();
    EXPECT_EQ(r.Rig.State(), c.State);
    // every channel is readable after the first poll, whatever its outcome
    EXPECT_TRUE(r.Rig.Ready(dtDouble, 0));
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 0), c.State);
    if (c.State == stOk) {
      EXPECT_EQ(TLines(wire.begin(), wire.begin() + 4), c.Wire);
      EXPECT_EQ(TLines(debug.begin() + 2, debug.begin() + 5), TLines(3, c.Line));
      continue;
    }
    EXPECT_EQ(wire, c.Wire);
    EXPECT_EQ(debug,
              Concat({{"Use transfer rate: 9600 bps", "Mode set"}, TLines(4, c.Line), {"Error reading current mode"}}));
  }
}

TEST(HOV2, AFailedTemperatureEndsThePass) {
  THOV2Rig r("HOV2");
  r.Line.Edit([](TSimHOV2Data& d) { d.Temperatures = {1, 2, 3, 4, 5, 6, 7, 8}; });
  r.Rig.Ready(dtDouble, 7);
  r.Line.Inject(K::Delay, 0, 0, 2);  // the modes and sensor 1 as usual
  r.Line.Inject(K::Silence, 0, 0, 4);
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), Concat({{kModes, kTemp[0]}, TLines(4, kTemp[1])}));
  EXPECT_EQ(r.Debug(), Concat({{"Use transfer rate: 9600 bps", "Mode set", "Mode read: 1 1"},
                               TempsReadOk({1}),
                               TLines(4, "Recive 0 error"),
                               {"Error reading temperature"}}));
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_EQ(r.Rig.Number(dtDouble, 0), 1.0);
  EXPECT_EQ(r.Rig.Number(dtDouble, 1), 0.0);
  // the first pass is over: only the sensor with a channel is read at the
  // next poll, a period later
  r.Rig.Advance(60 * 1000);
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), (TLines{kModes, kTemp[7]}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Rig.Number(dtDouble, 7), 8.0);
  EXPECT_EQ(r.Rig.Number(dtDouble, 1), 0.0);
}

TEST(HOV2, SpeedChoosesTheLineMode) {
  struct TCase {
    double Speed;  // 0: absent
    std::string Mode;
    TLines Lines;
  };
  const TCase cases[] = {
      {0, "9600 8N1", {"Use transfer rate: 9600 bps"}},
      {19200, "19200 8N1", {"Use transfer rate: 19200 bps"}},
      {38400, "38400 8N1", {"Use transfer rate: 38400 bps"}},
      {57600, "57600 8N1", {"Use transfer rate: 57600 bps"}},
      {115200, "115200 8N1", {"Use transfer rate: 115200 bps"}},
      {4800, "9600 8N1", {"ERROR: Not supported transfer rate !", "Use transfer rate: 4800 bps"}},
      {14400, "9600 8N1", {"ERROR: Not supported transfer rate !", "Use transfer rate: 14400 bps"}},
      // the unsigned SPEED: -1 is 4294967295; from 2^31 up none the line has
      {-1, "9600 8N1", {"ERROR: Not supported transfer rate !", "Use transfer rate: 4294967295 bps"}},
      {2147483648.0, "9600 8N1", {"ERROR: Not supported transfer rate !", "Use transfer rate: 2147483648 bps"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Speed);
    THOV2Rig r("HOV2", c.Speed == 0 ? TRigParams{} : TRigParams{{"SPEED", Variant(c.Speed)}});
    r.Rig.Poll();
    EXPECT_EQ(r.Line.LineEvents(), (TLines{c.Mode}));
    // the warning line of a speed not supported names the speed the line runs at
    EXPECT_EQ(r.Rig.OutOfRangeLines(), c.Lines.size() == 1 ? TLines{}
                                                           : TLines{"SPEED " + Variant(c.Speed).AsString() +
                                                                    " is out of range, default 9600 used"});
    const TLines debug = r.Debug();
    EXPECT_EQ(TLines(debug.begin(), debug.begin() + static_cast<std::ptrdiff_t>(c.Lines.size())), c.Lines);
    EXPECT_EQ(r.Rig.State(), stOk);
    // read once
    r.Rig.Poll();
    EXPECT_EQ(r.Line.LineEvents().size(), 1u);
  }
}

TEST(HOV2, LineFaultsGiveError) {
  // the line mode is tried again at the next poll
  THOV2Rig r("HOV2");
  TFlakyLine& line = r.FailingLine();
  line.ModeFails = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Debug(), (TLines{"Use transfer rate: 9600 bps", "Error set mode"}));
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_TRUE(r.Wire().empty());
  EXPECT_TRUE(r.Rig.Ready(dtDouble, 0));
  line.ModeFails = false;
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Debug().at(1), "Mode set");

  // a transport that refuses every send is an error of the line, not of the regulator
  THOV2Rig s("HOV2");
  s.FailingLine().SendFails = true;
  s.Rig.Poll();
  EXPECT_EQ(
      s.Debug(),
      Concat({{"Use transfer rate: 9600 bps", "Mode set"}, TLines(4, "Send error"), {"Error reading current mode"}}));
  EXPECT_EQ(s.Rig.State(), stError);
  EXPECT_TRUE(s.Wire().empty());
}

}  // namespace
