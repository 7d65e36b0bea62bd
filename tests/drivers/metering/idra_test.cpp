// The IDRA sensor row through the meter rig, against the simulated row on
// the device's own line (and once behind the converter unit on the bus), on
// fake time: the round over the sensors with its exact requests and the
// period it leaves, the values and their types, the sensors' and the
// device's states after faults, and the parameters.
#include "sim/line/idra.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

using TRig = TMeterRig<TSimIDRA>;
using TStrings = std::vector<std::string>;

const TRigParams kThree = {{"SENSCOUNT", Variant(int32_t{3})}};

// The read of sensor 0, 1 and 2 at slave 10.
const std::string kSensor0 = "0A 04 00 00 00 05 31 72";
const std::string kSensor1 = "0A 04 00 05 00 05 21 73";
const std::string kSensor2 = "0A 04 00 0A 00 05 11 70";

double Seconds(TRig& R) { return R.Rig.Device().Period * 86400.0; }

TEST(IDRA, OneSensorPerPollInTurn) {
  for (TRigPort port : {TRigPort::Direct, TRigPort::Bus}) {
    SCOPED_TRACE(port == TRigPort::Bus ? "bus" : "own line");
    TRig r("IDRA", kThree, {.Port = port}, 3);
    r.Line.SetSensor(1, 7, 8);
    r.Rig.Start();
    EXPECT_TRUE(r.Logged("count of sensors: 3 retry count: 3 addr: 10"));
    EXPECT_EQ(r.Rig.Device().DeviceID, "IDRA");
    EXPECT_DOUBLE_EQ(Seconds(r), 1);
    for (uint16_t a = 0; a < 8; ++a) EXPECT_FALSE(r.Rig.Ready(dtLong, a)) << a;

    const std::string sensors[] = {kSensor0, kSensor1, kSensor2, kSensor0};
    for (int poll = 0; poll < 4; ++poll) {
      SCOPED_TRACE(poll);
      r.Rig.Poll();
      EXPECT_EQ(r.Wire(), TStrings{sensors[poll]});
      EXPECT_EQ(r.Rig.State(), stOk);
      // Ready from its first poll on; the period is spread after the round.
      for (int s = 0; s < 3; ++s) EXPECT_EQ(r.Rig.Ready(dtLong, 2 * s + 1), s <= poll) << s;
      EXPECT_DOUBLE_EQ(Seconds(r), poll < 2 ? 1 : 200);
    }
    EXPECT_EQ(r.Rig.Number(dtLong, 2), 7);
    EXPECT_EQ(r.Rig.Number(dtLong, 3), 8);
    // Address 7 is sensor 3 of a row of three: never ready, 0.
    EXPECT_FALSE(r.Rig.Ready(dtLong, 7));
    EXPECT_EQ(r.Rig.Number(dtLong, 7), 0);
    EXPECT_EQ(r.Rig.ChannelState(dtLong, 7), stFailure);
  }
}

// The answer's words as signed 32-bit values, for every type the row has.
TEST(IDRA, Values) {
  TRig r("IDRA");
  r.Line.Expect(Bytes("0A 04 00 00 00 05 31 72"), Bytes("0A 04 0A FF FF FF FE 00 00 30 39 00 01 F5 F7"));
  r.Rig.Poll();
  ASSERT_EQ(r.Rig.State(), stOk);
  const struct {
    uint8_t DType;
    uint16_t Addr;
    const char* Bytes;
  } cases[] = {
      {dtLong, 0, "FE FF FF FF"},
      {dtFloat, 0, "00 00 00 C0"},
      {dtDouble, 0, "00 00 00 00 00 00 00 C0"},
      {dtLong, 1, "39 30 00 00"},
      {dtFloat, 1, "00 E4 40 46"},
      {dtDouble, 1, "00 00 00 00 80 1C C8 40"},
      {dtWord, 0, ""},
      {dtInt, 0, ""},
      {dtByte, 1, ""},
      {dtString, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.DType) + " at " + std::to_string(c.Addr));
    EXPECT_EQ(Hex(r.Rig.Value(c.DType, c.Addr)), c.Bytes);
    EXPECT_EQ(r.Rig.ChannelState(c.DType, c.Addr), stOk);
  }
}

// Sensor 0 of two fails, then sensor 1 reads well: what sensor 0's channels
// show while the device is stOk again, and that its values stay.
TEST(IDRA, FaultsOfOneSensor) {
  enum TFault { StatusClear, Silent, Exception, NotSent };
  struct Case {
    const char* Name;
    TFault Fault;
    uint8_t Device;        // the device state after the failed poll
    uint8_t Channel;       // sensor 0's channels after it
    uint8_t LaterChannel;  // sensor 0's channels once sensor 1 was read
    size_t Requests;       // of the failed poll
  } cases[] = {
      {"status bit 0 clear", StatusClear, stOk, stFailure, stFailure, 1},
      {"silent sensor", Silent, stFailure, stFailure, stFailure, 3},
      {"exception answer", Exception, stFailure, stFailure, stFailure, 3},
      {"request not sent", NotSent, stError, stError, stOk, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig r("IDRA", {{"SENSCOUNT", Variant(int32_t{2})}}, {.Port = TRigPort::Direct}, 2);
    TFlakyLine& line = r.FailingLine();
    r.Line.SetSensor(0, 100, 200);
    r.Rig.PollFor(2, 1000);
    ASSERT_EQ(r.Rig.ChannelState(dtLong, 0), stOk);
    r.Wire();
    r.Debug();

    r.Line.SetSensor(0, 101, 201, c.Fault == StatusClear ? 0xFFFE : 1);
    if (c.Fault == Silent) r.Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
    if (c.Fault == Exception) r.Line.Inject(TSimFaultKind::ErrorAnswer, 2, 0, -1);
    line.SendFails = c.Fault == NotSent;
    r.Rig.Poll();
    EXPECT_EQ(r.Wire(), TStrings(c.Requests, kSensor0));
    EXPECT_EQ(r.Rig.State(), c.Device);
    for (uint16_t a : {0, 1}) {
      EXPECT_TRUE(r.Rig.Ready(dtLong, a));
      EXPECT_EQ(r.Rig.ChannelState(dtLong, a), c.Channel);
    }
    EXPECT_EQ(r.Rig.Number(dtLong, 0), c.Fault == StatusClear ? 101 : 100);
    const TStrings lines = r.Debug();
    EXPECT_EQ(lines.empty() ? "" : lines.back(), c.Fault == StatusClear ? "" : "device not answer");

    r.Line.ClearFaults();
    line.SendFails = false;
    r.Rig.Poll();
    // asked once: after answers given up, once they have passed
    EXPECT_EQ(r.Wire(), TStrings{kSensor1});
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 1), c.LaterChannel);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 2), stOk);
    EXPECT_EQ(r.Rig.Number(dtLong, 1), c.Fault == StatusClear ? 201 : 200);
  }
}

// A line mode that cannot be set: stError, nothing asked, the round stays
// where it is and the mode is tried again.
TEST(IDRA, LineModeIsTriedAgain) {
  TRig r("IDRA", kThree, {.Port = TRigPort::Direct}, 3);
  TFlakyLine& line = r.FailingLine();
  line.ModeFails = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_TRUE(r.Wire().empty());
  EXPECT_TRUE(r.Logged("can't set serial mode"));
  EXPECT_EQ(r.Rig.ChannelState(dtLong, 0), stError);
  EXPECT_FALSE(r.Rig.Ready(dtLong, 0));
  EXPECT_DOUBLE_EQ(Seconds(r), 1);

  line.ModeFails = false;
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), TStrings{kSensor0});
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Line.LineEvents(), TStrings{"9600 8N1"});
}

TEST(IDRA, Parameters) {
  struct Case {
    const char* Name;
    TRigParams Params;
    uint8_t Slave;
    const char* Line;  // the parameter line of the debug log
    const char* Mode;  // the line mode set, "" none
    size_t Polls;      // one round
    double Period;     // s after it
    uint8_t State;     // the device state after it
    TStrings Warnings = {};
  } cases[] = {
      {"defaults", {}, 10, "count of sensors: 1 retry count: 3 addr: 10", "9600 8N1", 1, 600, stOk},
      {"slave 7, 19200 baud, half an hour over two",
       {{"ADDR", Variant(int32_t{7})},
        {"SPEED", Variant(int32_t{19200})},
        {"SENSCOUNT", Variant(int32_t{2})},
        {"PERIOD", Variant(30.0)}},
       7,
       "count of sensors: 2 retry count: 3 addr: 7",
       "19200 8N1",
       2,
       900,
       stOk},
      // a speed the line has no code for runs at 9600 without a word
      {"a speed the line has no code for",
       {{"SPEED", Variant(int32_t{14400})}, {"RETRY", Variant(int32_t{1})}},
       10,
       "count of sensors: 1 retry count: 1 addr: 10",
       "9600 8N1",
       1,
       600,
       stOk},
      {"SPEED 1000",
       {{"SPEED", Variant(int32_t{1000})}},
       10,
       "count of sensors: 1 retry count: 3 addr: 10",
       "9600 8N1",
       1,
       600,
       stOk},
      // any other number too, without a word
      {"SPEED -1",
       {{"SPEED", Variant(-1.0)}},
       10,
       "count of sensors: 1 retry count: 3 addr: 10",
       "9600 8N1",
       1,
       600,
       stOk},
      {"19200 plus 2^32",
       {{"SPEED", Variant(4294986496.0)}},
       10,
       "count of sensors: 1 retry count: 3 addr: 10",
       "9600 8N1",
       1,
       600,
       stOk},
      {"the fastest",
       {{"SPEED", Variant(int32_t{230400})}},
       10,
       "count of sensors: 1 retry count: 3 addr: 10",
       "230400 8N1",
       1,
       600,
       stOk},
      {"no sensors",
       {{"SENSCOUNT", Variant(int32_t{0})}},
       10,
       "count of sensors: 0 retry count: 3 addr: 10",
       "9600 8N1",
       3,
       1,
       stFailure},
      // a count below none gives no sensors
      {"fewer than none",
       {{"SENSCOUNT", Variant(int32_t{-5})}},
       10,
       "count of sensors: 0 retry count: 3 addr: 10",
       "9600 8N1",
       3,
       1,
       stFailure,
       {"SENSCOUNT -5 is out of range, 0 used"}},
      // more than the registers reach fall back to the default of one sensor

      {"more than the registers reach",
       {{"SENSCOUNT", Variant(int32_t{13108})}},
       10,
       "count of sensors: 1 retry count: 3 addr: 10",
       "9600 8N1",
       1,
       600,
       stOk,
       {"SENSCOUNT 13108 is out of range, default 1 used"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig r("IDRA", c.Params, {.Port = TRigPort::Direct}, 2);
    r.Line.SetAddress(c.Slave);
    r.Rig.PollFor(static_cast<int>(c.Polls), 1000);
    EXPECT_TRUE(r.Logged(c.Line));
    EXPECT_EQ(r.Line.LineEvents(), TStrings{c.Mode});
    EXPECT_EQ(r.Rig.State(), c.State);
    EXPECT_DOUBLE_EQ(Seconds(r), c.Period);
    EXPECT_EQ(r.Rig.OutOfRangeLines(), c.Warnings);
    const TStrings wire = r.Wire();
    EXPECT_EQ(wire.size(), c.State == stOk ? c.Polls : 0u);
    if (!wire.empty()) {
      EXPECT_EQ(wire[0].substr(0, 2), c.Slave == 7 ? "07" : "0A");
    }
  }
}

// RETRY attempts per request, at least one.
TEST(IDRA, Attempts) {
  for (int retry : {0, 1, 3, 5}) {
    SCOPED_TRACE(retry);
    TRig r("IDRA", {{"RETRY", Variant(int32_t{retry})}});
    r.Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
    r.Rig.Poll();
    EXPECT_EQ(r.Wire().size(), static_cast<size_t>(retry < 1 ? 1 : retry));
    EXPECT_EQ(r.Rig.State(), stFailure);
  }
}

// Every fourth answer comes 2, 5 or 10 times the wait for it (about 100 ms)
// after its request, overtaken by the answers after it or holding them
// behind it, for many rounds over three sensors whose answers look alike
// (slave, function and byte count): no sensor ever shows another's values,
// and values are still shown.
TEST(IDRA, LateAnswersNeverLandInAnotherSensor) {
  std::vector<TShownValue> want;
  for (uint16_t a = 0; a < 6; ++a) want.push_back({dtLong, a, 0});
  ExpectNoWrongValueShown(
      [&](auto Body) {
        TRig r("IDRA", kThree, {.Port = TRigPort::Direct}, 3);
        for (uint8_t s = 0; s < 3; ++s) r.Line.SetSensor(s, 100 + s, 200 + s);
        Body(r.Rig, r.Line);
      },
      want, {.Model = "IDRA", .Every = 4, .WaitMs = 100, .CleanPolls = 3, .Passes = 60, .StepMs = 1000});
}

}  // namespace
