// The TSRV-020 heat meter driver (model key "TS20") against simulated meters
// sharing one Modbus line, in-process on the rig's fake clock (15 March
// 2023 12:00): the requests of a meter's poll, its values as channels, the
// meter list, the round over the meters, the line speed and the states a
// failed read leaves.
#include "sim/line/ts20.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/datetime.h"
#include "sim/line/modbus_slave.h"
#include "tests/support/meter_rig.h"

namespace {

using TStrings = std::vector<std::string>;
using TTS20Rig = TMeterRig<TSimModbusLine>;

constexpr double kMinute = 1.0 / 1440.0;

// The channel of value H of meter Meter.
uint16_t Chan(int Meter, int H) { return static_cast<uint16_t>(H << 8 | Meter); }

// A meter whose every value tells where it is: channel c quantity q holds
// c x 10 + q, power i 100 + i, energy part i 1000 + i, the state words
// 0x1200 + s and 0x3400 + p.
TSimTSRV020& AddMeter(TTS20Rig& R, uint8_t Address) {
  auto& m = R.Line.Add(std::make_unique<TSimTSRV020>(Address));
  for (int c = 1; c <= 6; ++c)
    for (int q = 0; q < 5; ++q) m.SetChannel(c, q, static_cast<float>(c * 10 + q));
  for (int i = 0; i < 9; ++i) m.SetPower(i, static_cast<float>(100 + i));
  for (int i = 0; i < 18; ++i) m.SetEnergy(i, static_cast<float>(1000 + i));
  for (int s = 0; s < 3; ++s) m.SetSystemState(s, static_cast<uint16_t>(0x1200 + s));
  for (int p = 0; p < 7; ++p) m.SetPointState(p, static_cast<uint16_t>(0x3400 + p));
  return m;
}

const TStrings kMeter3Poll = {
    "03 04 C0 1A 00 3C EC 3E",  // a: channels 1 .. 6
    "03 04 C0 00 00 12 4D E5",  // b: powers
    "03 03 C0 00 00 24 78 33",  // c: energies
    "03 04 40 00 00 03 A4 29",  // d: heat system states
    "03 04 00 00 00 07 B0 2A",  // e: point states
    "03 03 80 02 00 02 4D E9",  // f: clock
};

TEST(TS20, PollReadsOneMeterWholeInSixBlocks) {
  TTS20Rig r("TS20", {{"DEV0", Variant(int32_t{3})}});
  AddMeter(r, 3);
  EXPECT_EQ(r.Rig.Device().DeviceID, "TS20");
  r.Rig.Start();
  EXPECT_EQ(r.Debug(), (TStrings{"Count of TSRV020:1", "Count of retry requests: 3"}));
  EXPECT_FALSE(r.Rig.Ready(dtDouble, Chan(0, 0x10)));
  EXPECT_FALSE(r.Rig.Ready(dtFloat, Chan(0, 0x00)));
  r.Rig.Poll();
  EXPECT_EQ(r.Line.LineEvents(), TStrings{"19200 8N1"});
  EXPECT_EQ(r.Wire(), kMeter3Poll);
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, Chan(0, 0x10)));
  const TStrings log = r.Debug();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "Use transfer rate: 19200 bps");
  EXPECT_EQ(log[1], "Reading data from channel 1-6...");
  EXPECT_EQ(log[3], "Channel 1 Density= 10");
  EXPECT_EQ(log.back(), "Set interval");

  struct TCase {
    uint8_t DType;
    int H;
    double Value;
  } cases[] = {
      {dtDouble, 0x10, 10},           // channel 1, density
      {dtFloat, 0x64, 64},            // channel 6, charge
      {dtDouble, 0x00, 0},            // channel 0 is no measuring channel: 0
      {dtFloat, 0x04, 0},             // its charge too
      {dtDouble, 0x80, 1000 + 1003},  // system 0: energy W1, two parts
      {dtDouble, 0x92, 1008 + 1011},  // system 1: energy W3
      {dtDouble, 0x93, 103},          // system 1: power 1
      {dtDouble, 0xA5, 108},          // system 2: power 3
      {dtDouble, 0x15, 0},            // quantity 5: none
      {dtDouble, 0x70, 0},            // channel 7: none
      {dtDouble, 0xB0, 0},            // system 3: none
      {dtDouble, 0x86, 0},            // value 6: none
      {dtLong, 0x30, 0x03},           // point 3, its low byte
      {dtLong, 0xA0, 0x1202},         // system 2
      {dtLong, 0x70, 0},              // point 7: none
      {dtLong, 0xB0, 0},              // system 3: none
      {dtLong, 0xFF, 0},              // no clock as dtLong
  };
  for (const TCase& c : cases)
    EXPECT_DOUBLE_EQ(r.Rig.Number(c.DType, Chan(0, c.H)), c.Value) << std::hex << c.H << " type " << int(c.DType);
  // channel 0 is ready and Ok with its meter, as the channels it reads
  for (int h : {0x00, 0x04}) {
    EXPECT_TRUE(r.Rig.Ready(dtFloat, Chan(0, h))) << h;
    EXPECT_EQ(r.Rig.ChannelState(dtFloat, Chan(0, h)), stOk) << h;
  }
  EXPECT_NEAR(r.Rig.Number(dtDouble, Chan(0, 0xFF)), EncodeDate(2023, 3, 15) + 0.5, 2.0 / 86400);
  EXPECT_EQ(r.Rig.Value(dtByte, Chan(0, 0x10)), std::vector<uint8_t>{});
}

TEST(TS20, MeterListEndsAtTheFirstMissingOrZeroKey) {
  struct TCase {
    TRigParams Params;
    TStrings Slaves;  // the slave of each of three polls, "" none
  } cases[] = {
      {{{"DEV0", Variant(int32_t{3})}, {"DEV2", Variant(int32_t{5})}}, {"03", "03", "03"}},
      {{{"DEV0", Variant(int32_t{3})}, {"DEV1", Variant(int32_t{5})}}, {"03", "05", "03"}},
      // a slave is the low byte; the meters after a wider one are polled
      {{{"DEV0", Variant(int32_t{0x105})}, {"DEV1", Variant(int32_t{0})}, {"DEV2", Variant(int32_t{3})}},
       {"05", "05", "05"}},
      {{{"DEV0", Variant(int32_t{5})}, {"DEV1", Variant(int32_t{0x103})}, {"DEV2", Variant(int32_t{3})}},
       {"05", "03", "03"}},
  };
  for (const TCase& c : cases) {
    TTS20Rig r("TS20", c.Params);
    AddMeter(r, 3);
    AddMeter(r, 5);
    TStrings slaves;
    for (int i = 0; i < 3; ++i) {
      r.Rig.Poll();
      const TStrings w = r.Wire();
      slaves.push_back(w.empty() ? "" : w.front().substr(0, 2));
      EXPECT_EQ(w.size(), 6u);
    }
    EXPECT_EQ(slaves, c.Slaves);
  }
}

TEST(TS20, WithoutMetersTheDeviceFailsEveryPoll) {
  TTS20Rig r("TS20", {{"DEV0", Variant(int32_t{0})}, {"DEV1", Variant(int32_t{3})}});
  AddMeter(r, 3);
  r.Rig.Start();
  EXPECT_TRUE(r.Logged("ERROR: Invalid DEVICE.INI file, address TSRV020 not present !!!"));
  EXPECT_TRUE(r.Logged("Count of TSRV020:0"));
  for (int i = 0; i < 2; ++i) {
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stFailure);
    EXPECT_TRUE(r.Wire().empty());
  }
  EXPECT_FALSE(r.Rig.Ready(dtDouble, Chan(0, 0x10)));
}

TEST(TS20, RoundOverTwoMetersSetsThePeriodEachAnsweringItsOwnRequests) {
  TTS20Rig r("TS20", {{"DEV0", Variant(int32_t{3})}, {"DEV1", Variant(int32_t{5})}, {"PERIOD", Variant(6.0)}});
  AddMeter(r, 3);
  AddMeter(r, 5).SetChannel(2, 2, 55.5f);
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400, 10.0);
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), kMeter3Poll);
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400, 10.0);
  r.Rig.Poll();
  const TStrings w = r.Wire();
  ASSERT_EQ(w.size(), 6u);
  for (const std::string& f : w) EXPECT_EQ(f.substr(0, 2), "05");
  EXPECT_NEAR(r.Rig.Device().Period, 3 * kMinute, 1e-12);
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, Chan(1, 0x22)), 55.5);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, Chan(0, 0x22)), 22);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, Chan(1, 0x92)), 1008 + 1011);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, Chan(0x10, 0x22)), 0);  // no meter 16
}

TEST(TS20, UnsupportedSpeedRunsTheLineAt19200) {
  struct TCase {
    double Speed;
    std::string Event;
    bool Error;
    std::string Named;  // in "Use transfer rate: "
  } cases[] = {{2400, "2400 8N1", false, "2400"},
               {9600, "9600 8N1", false, "9600"},
               {38400, "19200 8N1", true, "38400"},
               // the unsigned SPEED: -1 is 4294967295
               {-1, "19200 8N1", true, "4294967295"},
               {99999999999.0, "19200 8N1", true, "99999999999"}};
  for (const TCase& c : cases) {
    TTS20Rig r("TS20", {{"DEV0", Variant(int32_t{3})}, {"SPEED", Variant(c.Speed)}});
    AddMeter(r, 3);
    r.Rig.Start();
    EXPECT_FALSE(r.Logged("ERROR: Not supported transfer rate !"));  // read by the first poll
    r.Rig.Poll();
    EXPECT_EQ(r.Logged("ERROR: Not supported transfer rate !"), c.Error) << c.Speed;
    EXPECT_TRUE(r.Logged("Use transfer rate: " + c.Named + " bps"));
    EXPECT_EQ(r.Line.LineEvents(), TStrings{c.Event});
    EXPECT_EQ(r.Rig.OutOfRangeLines(),
              c.Error ? TStrings{"SPEED " + Variant(c.Speed).AsString() + " is out of range, default 19200 used"}
                      : TStrings{});
  }
}

TEST(TS20, UseASCIISpeaksModbusASCII) {
  TTS20Rig r("TS20", {{"DEV0", Variant(int32_t{3})}, {"USEASCII", Variant(int32_t{1})}});
  r.Line.SetASCII(true);
  AddMeter(r, 3);
  r.Rig.Poll();
  const std::vector<TSimBytes> requests = r.Line.TakeRequests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(std::string(requests[0].begin(), requests[0].end()), ":0304C01A003CE3\r\n");
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, Chan(0, 0x92)), 1008 + 1011);
}

TEST(TS20, LineModeRefusedIsAnErrorTriedAgainNextPoll) {
  TTS20Rig r("TS20", {{"DEV0", Variant(int32_t{3})}});
  AddMeter(r, 3);
  TFlakyLine& line = r.FailingLine();
  line.ModeFails = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_TRUE(r.Logged("Can`t set mode of NYLD"));
  EXPECT_TRUE(r.Wire().empty());
  line.ModeFails = false;
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Wire().size(), 6u);
}

TEST(TS20, FailedBlockKeepsWhatWasReadAndSkipsTheRest) {
  // Slave 5 holds the channel and power blocks only: its energy read gets
  // exception 2.
  TTS20Rig r("TS20", {{"DEV0", Variant(int32_t{5})}, {"RETRY", Variant(int32_t{1})}});
  auto& m = r.Line.AddSlave(std::make_unique<TSimModbusSlave>());
  m.SetAddress(5);
  std::vector<uint16_t> channels;
  for (int i = 0; i < 30; ++i)
    for (uint16_t w : SimWordsHighFirst(static_cast<float>(i))) channels.push_back(w);
  m.SetInput(49178, channels);
  m.SetInput(49152, std::vector<uint16_t>(18));
  r.Rig.Poll();
  const TStrings w = r.Wire();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2].substr(0, 17), "05 03 C0 00 00 24");
  EXPECT_TRUE(r.Logged("Error reading data from array of energy: 2"));
  EXPECT_FALSE(r.Logged("Reading data from teplosys sost..."));
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, Chan(0, 0x10)));  // the meter answered: no longer waiting
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, Chan(0, 0x64)), 29);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, Chan(0, 0x93)), 0);  // powers only with the energies
}

TEST(TS20, RequestNotSentLeavesTheMeterWaitingNoAnswerFailsIt) {
  TTS20Rig r("TS20", {{"DEV0", Variant(int32_t{3})}, {"DEV1", Variant(int32_t{5})}, {"DEV2", Variant(int32_t{7})}});
  AddMeter(r, 3);
  AddMeter(r, 5);
  TFlakyLine& line = r.FailingLine();
  line.SendFailsAt = 0;
  line.SendFailsFor = 5;  // slave 5's requests cannot be sent; slave 7 is not on the line
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_TRUE(r.Logged("Error reading data from chanel: 1"));
  EXPECT_TRUE(r.Rig.Ready(dtDouble, Chan(1, 0x10)));  // every channel while in error
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, Chan(0, 0x10)), stError);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_TRUE(r.Logged("Error reading data from chanel: 2"));
  EXPECT_TRUE(r.Rig.Ready(dtDouble, Chan(2, 0x10)));
  EXPECT_FALSE(r.Rig.Ready(dtDouble, Chan(1, 0x10)));  // still waiting
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, Chan(1, 0x10)));
  EXPECT_TRUE(r.Rig.Ready(dtDouble, Chan(2, 0x10)));
  EXPECT_TRUE(r.Rig.Ready(dtDouble, Chan(0, 0x10)));
  EXPECT_FALSE(r.Rig.Ready(dtDouble, Chan(3, 0x10)));
}

// A meter whose first poll failed is not shown Ok with values no answer
// gave when the next meter's answer makes the device Ok: its blocks never
// read show its failure, those it read the device's state; channel 0 of a
// meter (no measuring channel: its values are 0) shows the meter's state
// as its state channel does.
TEST(TS20, ValuesNoAnswerGaveShowTheMetersFailureWhileTheDeviceIsOk) {
  struct TCase {
    int Answered;               // requests of meter 3's first poll answered
    std::vector<uint8_t> Read;  // the state of the channels of blocks a to f after it
  } cases[] = {
      {0, {stFailure, stFailure, stFailure, stFailure, stFailure}},
      {1, {stOk, stFailure, stFailure, stFailure, stFailure}},
      {2, {stOk, stFailure, stFailure, stFailure, stFailure}},  // the powers only with the energies
      {3, {stOk, stOk, stFailure, stFailure, stFailure}},
      {5, {stOk, stOk, stOk, stOk, stFailure}},
  };
  // a channel of each: channel 1 density, system 1 energy W3, system 0
  // state, point 1 state, the clock
  const std::pair<uint8_t, int> channels[] = {
      {dtDouble, 0x10}, {dtDouble, 0x92}, {dtLong, 0x80}, {dtLong, 0x10}, {dtDouble, 0xFF}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Answered);
    TTS20Rig r("TS20", {{"DEV0", Variant(int32_t{3})}, {"DEV1", Variant(int32_t{5})}, {"RETRY", Variant(int32_t{1})}});
    AddMeter(r, 3);
    AddMeter(r, 5);
    r.Line.Inject({.Kind = TSimFaultKind::Silence, .Times = -1, .After = c.Answered});
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stFailure);
    r.Line.ClearFaults();
    r.Rig.Poll();
    ASSERT_EQ(r.Rig.State(), stOk);  // meter 5 answered
    std::vector<uint8_t> shown;
    for (const auto& [dtype, h] : channels) {
      EXPECT_TRUE(r.Rig.Ready(dtype, Chan(0, h)));
      shown.push_back(r.Rig.ChannelState(dtype, Chan(0, h)));
      EXPECT_EQ(r.Rig.ChannelState(dtype, Chan(1, h)), stOk);
    }
    EXPECT_EQ(shown, c.Read);
    EXPECT_EQ(r.Rig.ChannelState(dtByte, Chan(0, 0)), c.Answered == 0 ? stFailure : stOk);  // the meter's state
    for (int meter : {0, 1}) {
      EXPECT_TRUE(r.Rig.Ready(dtFloat, Chan(meter, 0x02)));
      EXPECT_EQ(r.Rig.Number(dtFloat, Chan(meter, 0x02)), 0);
    }
    EXPECT_EQ(r.Rig.ChannelState(dtFloat, Chan(0, 0x02)), c.Answered == 0 ? stFailure : stOk);
    EXPECT_EQ(r.Rig.ChannelState(dtFloat, Chan(1, 0x02)), stOk);
  }
}

}  // namespace
