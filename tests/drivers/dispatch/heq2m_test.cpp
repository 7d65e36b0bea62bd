// The lift unit with one voice channel (HEQ2M, JIX) against the simulated unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "framework/voice/h323_device.h"
#include "sim/bus/units/jix.h"
#include "tests/support/driver_rig.h"
#include "tests/support/gateway_rig.h"

namespace {

using Lines = std::vector<std::string>;
using P = std::pair<const char*, Variant>;

// Polls the lift driver against a simulated unit and checks its requests, channel values, states
// and log lines. All tests but the last build a Lift, then change the unit's inputs, levels or
// unanswered commands between polls. Requests pile up until Requests() takes them, so tests drop
// the older ones before they check a single poll. The last test goes through a gateway rig
// instead. The sequence here is one whole voice channel test: sound on, read the level, sound off,
// read the level.
const Lines kTest = {"01 01 08", "01 00 0B", "01 00 08", "01 00 0B"};

// A rig with the unit model at address 1 and the DEBUG log on.
struct Lift {
  // The parameters are set before any poll, since the tests poll only after construction. Unit
  // refers to a model inside Rig, so Rig has to stay declared before it.
  explicit Lift(std::initializer_list<P> Params = {}, const char* Key = "JIX") : Rig(Key) {
    Rig.Param("DEBUG", 1);
    for (const auto& [n, v] : Params) Rig.Param(n, v);
  }
  // Polls once and returns the unit requests of that poll.
  Lines PollWire() {
    Rig.Poll();
    return Rig.Requests();
  }
  // The cast is to a reference, so a device of another class throws std::bad_cast instead of
  // giving a null pointer.
  bool Busy() { return dynamic_cast<TH323Device&>(Rig.Device()).IsVoiceBusy(0); }
  TDriverRig Rig;
  TSimJIXUnit& Unit = Rig.Model<TSimJIXUnit>();
};

// Part has to appear in L as one unbroken run in the same order, so a test sequence that was cut
// short or retried in the middle does not count.
bool Contains(const Lines& L, const Lines& Part) {
  return std::search(L.begin(), L.end(), Part.begin(), Part.end()) != L.end();
}

TEST(HEQ2M, BothKeysCreateTheUnitThatSendsItsOutputsAtTheFirstPoll) {
  for (const char* key : {"HEQ2M", "JIX"}) {
    SCOPED_TRACE(key);
    Lift l({}, key);
    EXPECT_EQ(l.PollWire(), (Lines{"01 FF F8", "01 00 0A", "01 00 10", "01 00 03"}));
    EXPECT_EQ(l.Rig.State(), stOk);
    EXPECT_EQ(l.Rig.Device().DeviceID, "JIX");
    EXPECT_EQ(l.Rig.Device().ProtocolID, "HUX(FST)");
    EXPECT_DOUBLE_EQ(l.Rig.Device().Period * 86400.0, 1);
    EXPECT_EQ(l.PollWire(), (Lines{"01 00 10"}));
  }
}

TEST(HEQ2M, SupplyEverySixteenthPollAlsoAfterTheCountWraps) {
  // The three points lie on one line, 200 + raw * 1000 / 84: raw 84 gives 1200, and raw 255 gives
  // 3235.7, rounded to 3236.
  struct {
    uint8_t Raw;
    uint16_t Vcc;
  } cases[] = {{84, 1200}, {0, 200}, {255, 3236}};
  for (const auto& c : cases) {
    Lift l;
    l.Unit.Supply = c.Raw;
    l.Rig.Poll();
    EXPECT_EQ(l.Rig.Device().HUXVcc, c.Vcc) << int(c.Raw);
  }
  Lift l;
  std::vector<int> reads;
  for (int poll = 1; poll <= 290; ++poll) {
    const Lines w = l.PollWire();
    if (std::count(w.begin(), w.end(), "01 00 0A") == 1) reads.push_back(poll);
  }
  std::vector<int> expected;
  for (int poll = 1; poll <= 290; poll += 16) expected.push_back(poll);
  EXPECT_EQ(reads, expected);  // 1, 17, 33, ..., 241, 257 (the count wrapped), 273, 289

  // a failed read changes nothing
  l.Unit.Supply = 0;
  l.Unit.Unanswered = {0x0A};
  // Sixteen polls after the 290th always take in one supply read, the one due at poll 305. Had it
  // succeeded, a raw 0 would have changed the value to 200.
  for (int i = 0; i < 16; ++i) l.Rig.Poll();
  EXPECT_EQ(l.Rig.Device().HUXVcc, 1200);
  EXPECT_EQ(l.Rig.State(), stOk);
}

TEST(HEQ2M, Controls) {
  struct {
    uint8_t DType;
    uint16_t Addr;
    uint8_t Value;
    bool Test;
    // Output is the byte expected at the unit after the poll.
    uint8_t Output;
  } cases[] = {
      {dtLong, 6, 1, true, 0}, {dtKD, 6, 1, true, 0},   {dtKey, 6, 1, true, 0},   {dtKD, 6, 0, false, 0},
      {dtKey, 1, 1, true, 0},  {dtKey, 1, 0, false, 0}, {dtKD, 1, 1, false, 0},   {dtKey, 0, 1, false, 4},
      {dtKey, 0, 2, false, 0}, {dtKey, 2, 1, false, 0}, {dtLong, 0, 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.DType) << " address " << c.Addr << " value " << int(c.Value));
    // A new rig for each row keeps an output or a test request of one row out of the next.
    Lift l;
    // The first poll sends the version, supply and output requests; dropping them leaves only what
    // the control causes.
    l.Rig.Poll();
    l.Rig.Requests();
    l.Rig.Put(c.DType, c.Addr, {c.Value});
    EXPECT_TRUE(l.Rig.Log.Contains("JIX[1] Receive control, DType=" + std::to_string(c.DType) +
                                   " SBType=" + std::to_string(c.Addr) + " Data=" + std::to_string(c.Value)));
    const Lines w = l.PollWire();
    EXPECT_EQ(Contains(w, kTest), c.Test);
    EXPECT_EQ(l.Unit.Outputs, c.Output);
    // The output is set through address 0 but its state is read back at address 2, while address 0
    // goes on reading 0.
    EXPECT_EQ(l.Rig.Number(dtKey, 2), c.Output ? 1 : 0);
    EXPECT_EQ(l.Rig.Number(dtKey, 0), 0);
  }
  // the output bit comes back to 0 with any other value, and is sent again
  Lift l;
  l.Rig.Put(dtKey, 0, {1});
  l.Rig.Poll();
  l.Rig.Put(dtKey, 0, {3});
  l.Rig.Requests();
  EXPECT_EQ(l.PollWire(), (Lines{"01 00 10", "01 00 03"}));
  EXPECT_EQ(l.Unit.Written, (std::vector<uint8_t>{4, 0}));
}

TEST(HEQ2M, FailedOutputStaysPendingAndAFailedInputReadIsAnError) {
  Lift l;
  l.Unit.Unanswered = {3};
  l.Rig.Poll();
  EXPECT_EQ(l.Rig.State(), stOk);
  l.Rig.Put(dtKey, 0, {1});
  l.Rig.Poll();
  l.Unit.Unanswered.clear();
  l.Rig.Poll();
  // Only the latest value arrives: the 0 of the first poll was never answered, and the pending
  // output was 4 by the time the unit took it.
  EXPECT_EQ(l.Unit.Written, (std::vector<uint8_t>{4}));
  l.Rig.Requests();
  EXPECT_EQ(l.PollWire(), (Lines{"01 00 10"}));  // sent: no longer pending

  // 0x91 is 145, with bits 0, 4 and 7 set, which are the dtKD addresses that read 1 below. Address
  // 8 lies past the byte and reads 0.
  l.Unit.Inputs = 0x91;
  l.Rig.Poll();
  EXPECT_TRUE(l.Rig.Log.Contains("JIX[1] Cmd 16 I=145"));
  EXPECT_EQ(l.Rig.Number(dtKD, 0), 1);
  EXPECT_EQ(l.Rig.Number(dtKD, 4), 1);
  EXPECT_EQ(l.Rig.Number(dtKD, 7), 1);
  EXPECT_EQ(l.Rig.Number(dtKD, 8), 0);
  EXPECT_EQ(l.Rig.Number(dtQUP, 3), 1);
  l.Unit.Unanswered = {0x10};
  l.Rig.Put(dtKey, 0, {0});
  l.Rig.Requests();
  l.Rig.Poll();
  EXPECT_EQ(l.Rig.State(), stError);
  EXPECT_EQ(l.Rig.Requests(), (Lines(4, "01 00 10")));  // the output waits for a poll that reads the unit
  EXPECT_EQ(l.Rig.ChannelState(dtLong, 6), stError);
  EXPECT_EQ(l.Rig.ChannelState(dtKD, 0), stError);
}

TEST(HEQ2M, VoiceChannelTest) {
  // The result is the level with the sound on minus the level with it off, 700 - 200 = 500, and a
  // negative difference becomes 0. Two answers that are not ready are waited out, but three make
  // the test fail with -1. A failed test stays requested.
  struct {
    const char* What;
    uint16_t On, Off;
    int NotReady;
    std::set<uint8_t> Deaf;
    int32_t Result;
    uint8_t State;
    bool StillPending;
  } cases[] = {
      {"levels", 700, 200, 0, {}, 500, stOk, false},
      {"level late", 700, 200, 2, {}, 500, stOk, false},
      {"louder without the sound", 200, 700, 0, {}, 0, stOk, false},
      {"no level", 700, 200, 3, {}, -1, stFailure, true},
      {"no sound", 700, 200, 0, {8}, -1, stFailure, true},
      {"level unanswered", 700, 200, 0, {0x0B}, -1, stFailure, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    Lift l;
    l.Unit.LevelOn = c.On;
    l.Unit.LevelOff = c.Off;
    l.Unit.LevelNotReady = c.NotReady;
    l.Rig.Poll();
    EXPECT_EQ(l.Rig.ChannelState(dtLong, 6), stOff);
    EXPECT_EQ(l.Rig.ChannelState(dtKD, 6), stOff);
    EXPECT_EQ(l.Rig.ChannelState(dtLong, 0), stOk);
    // Before any test has run the result reads -2, which keeps it apart from -1 for a failed test
    // and 0 for no difference.
    EXPECT_EQ(l.Rig.Number(dtLong, 0), -2);
    l.Rig.Put(dtLong, 6, {1});
    l.Unit.Unanswered = c.Deaf;
    l.Rig.Poll();
    EXPECT_EQ(l.Rig.Number(dtLong, 6), c.Result);
    EXPECT_EQ(l.Rig.Number(dtLong, 3), c.Result);
    EXPECT_EQ(l.Rig.ChannelState(dtLong, 6), c.State);
    EXPECT_EQ(l.Rig.ChannelState(dtKey, 6), c.State);
    // With the faults gone, the whole sequence shows up in the next poll only if the request was
    // kept; after a finished test it must not run again.
    l.Unit.Unanswered.clear();
    l.Unit.LevelNotReady = 0;
    l.Rig.Requests();
    EXPECT_EQ(Contains(l.PollWire(), kTest), c.StillPending);
  }
}

TEST(HEQ2M, ScheduledTestWaitsForTheCallButtonToBeReleased) {
  // the fake clock starts at noon
  Lift l({{"TESTCONTROL", 1}, {"TIME0", "12:00:05"}, {"NEEDOUTCALL", 1}});
  l.Unit.Inputs = 0x10;
  // The polls fall at 12:00:03, :06, :09, :12 and :15, so the set time has passed by the second
  // one and only the held button, input bit 4, keeps the test back.
  for (int i = 0; i < 5; ++i) {
    l.Rig.Advance(3000);
    EXPECT_FALSE(Contains(l.PollWire(), kTest)) << i;
  }
  EXPECT_TRUE(l.Rig.Log.Contains("JIX[1] 1: 12:00:05"));
  EXPECT_FALSE(l.Rig.Log.Contains("JIX[1] TICK run TK !"));
  l.Unit.Inputs = 0;
  EXPECT_TRUE(Contains(l.PollWire(), kTest));
  EXPECT_TRUE(l.Rig.Log.Contains("JIX[1] TICK run TK !"));
  EXPECT_EQ(l.Rig.Number(dtLong, 6), 500);
  // The test that was held back runs once, not at each later poll.
  EXPECT_FALSE(Contains(l.PollWire(), kTest));
}

TEST(HEQ2M, TestRunsWhileTheVoiceChannelIsBusy) {
  Lift l({{"NEEDOUTCALL", 1}});
  l.Rig.Box().SetAudio(true);  // the box is busy with audio: the call waits
  l.Unit.Inputs = 0x10;
  l.Rig.Poll();
  l.Rig.Poll();
  ASSERT_TRUE(l.Busy());
  // Releasing the button does not end the waiting call, so the channel is still busy when the test
  // is asked for.
  l.Unit.Inputs = 0;
  l.Rig.Put(dtKey, 1, {1});
  l.Rig.Requests();
  EXPECT_TRUE(Contains(l.PollWire(), kTest));
  EXPECT_TRUE(l.Busy());
  EXPECT_EQ(l.Rig.Number(dtLong, 6), 500);
}

TEST(HEQ2M, BusySignalWhileACallWaits) {
  struct {
    int BusyMode;
    const char* Request;
    uint8_t Deaf;
    bool Logged;
  } cases[] = {{1, "01 04 03", 3, true}, {0, "01 3A 08", 8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Request);
    Lift l({{"NEEDOUTCALL", 1}, {"BUSYMODE", c.BusyMode}});
    l.Rig.Box().SetAudio(true);
    l.Unit.Inputs = 0x10;
    l.Rig.Poll();
    // Set after the first poll, so that the first output, also sent by command 3, has already been
    // delivered.
    l.Unit.Unanswered = {c.Deaf};  // one attempt only, not the retries of an exchange
    Lines all;
    for (int i = 0; i < 7; ++i) {
      const Lines w = l.PollWire();
      all.insert(all.end(), w.begin(), w.end());
    }
    // The request list was not taken after the first poll, so all eight polls are counted here. A
    // retried request would push the count above 2.
    EXPECT_EQ(std::count(all.begin(), all.end(), c.Request), 2);  // at the 4th and 8th wait
    EXPECT_TRUE(l.Rig.Log.Contains("JIX[1] Busy signal for channel 0"));
    EXPECT_EQ(l.Rig.Log.Contains("JIX[1] generate voice message cmd=3 value=4"), c.Logged);
  }
}

// A call over the gateway program: the bus box behind it over UDP.
TEST(HEQ2M, HeldCallButtonPlacesACall) {
  TGatewayRig g;
  ASSERT_TRUE(g.Ready());
  auto& unit = g.Box.AddModel<TSimJIXUnit>(12);
  auto dev = g.Create("HEQ2M", 12, {{"NEEDOUTCALL", 1}, {"SUBSCRIBIP", "10.0.0.5"}, {"CID", "lift-12"}});
  ASSERT_NE(dev, nullptr);
  unit.Inputs = 0x10;
  dev->DoIO();
  // The call reaches the gateway program asynchronously, so the test waits up to five seconds; the
  // assertion also guards the index into the request list below.
  ASSERT_TRUE(g.Gateway.WaitForRequests(1, 5000));
  // The call carries the SUBSCRIBIP value, then a number with the unit's address 12 in the middle,
  // then the CID text.
  EXPECT_EQ(g.Gateway.Requests()[0], "CALL 10.0.0.5 4*12*0 lift-12");
  EXPECT_TRUE(dynamic_cast<TH323Device&>(*dev).IsVoiceBusy(0));
}

}  // namespace
