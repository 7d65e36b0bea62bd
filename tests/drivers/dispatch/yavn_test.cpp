// The voice unit YAVN against the simulated unit.
#include <gtest/gtest.h>

#include <algorithm>

#include "framework/voice/h323_device.h"
#include "sim/bus/units/jix.h"
#include "tests/support/driver_rig.h"
#include "tests/support/gateway_rig.h"

namespace {

using Lines = std::vector<std::string>;
using P = std::pair<const char*, Variant>;

// A rig with the unit model at address 1 and the DEBUG log on.
struct Voice {
  // The parameters have to be in place before the first poll, so they are set while the rig is
  // built. DEBUG comes first, so a test may override it through Params.
  explicit Voice(std::initializer_list<P> Params = {}) {
    Rig.Param("DEBUG", 1);
    for (const auto& [n, v] : Params) Rig.Param(n, v);
  }
  // Polls once and returns the unit requests of that poll.
  Lines PollWire() {
    Rig.Poll();
    // Reading the requests also empties the list. A test that polls through Rig directly has to
    // call Requests() itself before the next PollWire(), or the older requests are returned too.
    return Rig.Requests();
  }
  // The cast to a reference throws std::bad_cast if the rig's device is not a TH323Device, so a
  // wrong device cannot pass as "not busy".
  bool Busy() { return dynamic_cast<TH323Device&>(Rig.Device()).IsVoiceBusy(0); }
  TDriverRig Rig{"YAVN"};
  // Refers to the model inside Rig, so it must stay declared after Rig: members are initialised in
  // the order of their declaration.
  TSimJIXUnit& Unit = Rig.Model<TSimJIXUnit>();
};

TEST(YAVN, FirstPollReadsSupplyStatusAndSendsTheOutputs) {
  Voice v;
  // Version, supply, status and outputs, in this order. The second poll shows that only the status
  // is read each time.
  EXPECT_EQ(v.PollWire(), (Lines{"01 FF F8", "01 00 0A", "01 00 02", "01 00 03"}));
  EXPECT_EQ(v.Rig.State(), stOk);
  EXPECT_EQ(v.Rig.Device().DeviceID, "YAVN");
  EXPECT_EQ(v.Rig.Device().HUXVcc, 1200);
  EXPECT_DOUBLE_EQ(v.Rig.Device().Period * 86400.0, 1);
  EXPECT_EQ(v.PollWire(), (Lines{"01 00 02"}));
}

// The last two rows set the parameter and the thread's default to opposite values, and the default
// wins both ways. The outcome shows twice: in the command that reads the status and in whether
// channel 0 becomes busy.
TEST(YAVN, NeedOutCallDecidesTheStatusCommandAndTheCall) {
  struct {
    const char* What;
    std::initializer_list<P> Params;
    const char* Default;  // the thread's NEEDOUTCALL, nullptr: none
    const char* Status;
    bool Calls;
  } cases[] = {
      {"not set", {}, nullptr, "01 00 02", false},
      {"set", {{"NEEDOUTCALL", 1}}, nullptr, "01 00 01", true},
      {"thread default off", {{"NEEDOUTCALL", 1}}, "0", "01 00 02", false},
      {"thread default on", {{"NEEDOUTCALL", 0}}, "1", "01 00 01", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    Voice v(c.Params);
    v.Rig.Start();
    if (c.Default != nullptr) v.Rig.Device().SetDefaultParameter("NEEDOUTCALL", c.Default);
    v.Rig.Box().SetAudio(true);  // the call waits
    v.Unit.Inputs = 0x10;
    v.Rig.Poll();
    // Drops the requests of the first poll, which also reads the version and the supply and sends
    // the outputs.
    v.Rig.Requests();
    EXPECT_EQ(v.PollWire(), (Lines{c.Status}));
    EXPECT_EQ(v.Busy(), c.Calls);
  }
}

// Only bit 4 of each input byte counts: in Inputs it adds 2 to the dtYAV value, in Inputs2 it adds
// 1, so 0x10 and 0x00 give 2. dtQUP follows Inputs alone. 0xEF has every bit but this one set and
// gives 0. The addresses 0, 9 and 5 show that the channel number makes no difference.
TEST(YAVN, InputValues) {
  struct {
    uint8_t In1, In2;
    uint8_t YAV, QUP;
  } cases[] = {{0x10, 0x10, 3, 1}, {0x10, 0x00, 2, 1}, {0x00, 0x10, 1, 0}, {0xEF, 0xEF, 0, 0}};
  for (const auto& c : cases) {
    Voice v;
    v.Unit.Inputs = c.In1;
    v.Unit.Inputs2 = c.In2;
    v.Rig.Poll();
    EXPECT_EQ(v.Rig.Number(dtYAV, 0), c.YAV) << int(c.In1) << " " << int(c.In2);
    EXPECT_EQ(v.Rig.Number(dtYAV, 9), c.YAV);
    EXPECT_EQ(v.Rig.Number(dtQUP, 5), c.QUP);
    EXPECT_EQ(v.Rig.ChannelState(dtYAV, 0), stOk);
  }
  Voice v;
  EXPECT_EQ(v.Rig.Device().GetDataSize(dtKD), 0);
  EXPECT_EQ(v.Rig.Device().GetDataSize(dtLong), 0);
  v.Unit.Silent = true;
  v.Rig.Poll();
  EXPECT_EQ(v.Rig.State(), stError);
  EXPECT_EQ(v.Rig.ChannelState(dtYAV, 0), stError);
}

// Addresses 0 to 2 are bits of one output byte: value 1 sets the bit, and the 5 in the third row
// clears it again. Controls received between two polls are merged into one write, so addresses 1
// and 2 together send 2 + 4 = 6. Addresses 3 and 7 belong to no output and cause no write.
TEST(YAVN, OutputControls) {
  struct {
    std::vector<std::pair<uint16_t, uint8_t>> Controls;  // dtKey address, value
    std::vector<uint8_t> Written;                        // at the next poll
    uint8_t Output;
  } cases[] = {
      {{{0, 1}}, {1}, 1},         {{{1, 1}, {2, 1}}, {6}, 6},
      {{{2, 1}, {2, 5}}, {0}, 0}, {{{0, 1}, {3, 1}}, {1}, 1},  // a control for no output keeps the earlier one pending
      {{{3, 1}}, {}, 0},          {{{7, 0}}, {}, 0},
  };
  for (const auto& c : cases) {
    Voice v;
    v.Rig.Poll();
    // The first poll sends the outputs by itself, and that write must not be counted as the result
    // of a control.
    v.Unit.Written.clear();
    for (const auto& [addr, value] : c.Controls) {
      v.Rig.Put(dtKey, addr, {value});
      // The line is logged for each dtKey control, even one whose address has no output.
      EXPECT_TRUE(v.Rig.Log.Contains("YAVN[1] Recive control, SBType= " + std::to_string(addr) +
                                     " Data= " + std::to_string(value)));
    }
    v.Rig.Poll();
    EXPECT_EQ(v.Unit.Written, c.Written);
    for (uint16_t bit = 0; bit < 4; ++bit)
      EXPECT_EQ(v.Rig.Number(dtKey, bit), bit < 3 ? (c.Output >> bit) & 1 : 0) << bit;
  }
  // other types are no output control
  Voice v;
  v.Rig.Poll();
  v.Rig.Put(dtQUP, 0, {1});
  v.Rig.Requests();
  EXPECT_EQ(v.PollWire(), (Lines{"01 00 02"}));
  EXPECT_FALSE(v.Rig.Log.Contains("YAVN[1] Recive control, SBType= 0 Data= 1"));
}

// A status without an answer is tried four times and ends the poll before the outputs. An
// unanswered output command leaves the poll at stOk. The first sending of the outputs is not
// repeated if it fails, but a control stays pending until the unit has answered: output 1 goes out
// again as 02 and then no more.
TEST(YAVN, FailedOutputIsSentAgainAndAFailedStatusSendsNothing) {
  Voice v;
  v.Unit.Unanswered = {2};
  EXPECT_EQ(v.PollWire(), (Lines{"01 FF F8", "01 00 0A", "01 00 02", "01 00 02", "01 00 02", "01 00 02"}));
  EXPECT_EQ(v.Rig.State(), stError);
  v.Unit.Unanswered = {3};
  v.Rig.Poll();  // the first successful poll sends the outputs
  EXPECT_EQ(v.Rig.State(), stOk);
  v.Unit.Unanswered.clear();
  v.Rig.Requests();
  EXPECT_EQ(v.PollWire(), (Lines{"01 00 02"}));  // tried once at the first poll, not pending
  v.Unit.Unanswered = {3};
  v.Rig.Put(dtKey, 1, {1});
  v.Rig.Poll();
  v.Unit.Unanswered.clear();
  v.Rig.Requests();
  EXPECT_EQ(v.PollWire(), (Lines{"01 00 02", "01 02 03"}));
  EXPECT_EQ(v.PollWire(), (Lines{"01 00 02"}));
}

TEST(YAVN, BusySignalWhileACallWaits) {
  struct {
    int BusyMode;
    const char* Request;
  } cases[] = {{1, "01 04 03"}, {0, "01 3A 08"}};
  for (const auto& c : cases) {
    Voice v({{"NEEDOUTCALL", 1}, {"BUSYMODE", c.BusyMode}});
    v.Rig.Box().SetAudio(true);
    v.Unit.Inputs = 0x10;
    Lines all;
    // The input stays set for all four polls, yet the signal must be sent once only. BUSYMODE
    // decides whether it goes out through the output command 03 or as command 08.
    for (int i = 0; i < 4; ++i) {
      const Lines w = v.PollWire();
      all.insert(all.end(), w.begin(), w.end());
    }
    EXPECT_EQ(std::count(all.begin(), all.end(), c.Request), 1) << c.Request;
    EXPECT_TRUE(v.Rig.Log.Contains("YAVN[1] Busy signal for channel 0"));
  }
}

// A call over the gateway program: the bus box behind it over UDP.
TEST(YAVN, CallButtonPlacesACallThroughTheGateway) {
  TGatewayRig g;
  ASSERT_TRUE(g.Ready());
  auto& unit = g.Box.AddModel<TSimJIXUnit>(12);
  auto dev = g.Create("YAVN", 12, {{"NEEDOUTCALL", 1}, {"SUBSCRIBALIAS", "desk"}});
  ASSERT_NE(dev, nullptr);
  // The call target is made of the alias from the parameters and this default, joined by "@". The
  // 12 in both channel names is the unit's address.
  dev->SetDefaultParameter("DEFSUBSCRIBIP", "10.0.0.7");
  // A first poll with the input still clear must not place a call. The call comes only after the
  // input is set.
  dev->DoIO();
  EXPECT_TRUE(g.Gateway.Requests().empty());
  unit.Inputs = 0x10;
  dev->DoIO();
  // The request reaches the gateway asynchronously, so the test waits for it. The assertion also
  // guards the access to element 0 below, which would be undefined on an empty list.
  ASSERT_TRUE(g.Gateway.WaitForRequests(1, 5000));
  EXPECT_EQ(g.Gateway.Requests()[0], "CALL desk@10.0.0.7 4*12*0 4*12*0");
  EXPECT_EQ(dev->State, stOk);
}

}  // namespace
