// The lift dispatch units HEQL and HEQ against the simulated unit.
#include <gtest/gtest.h>

#include "core/device_factory.h"
#include "framework/h323_device.h"
#include "sim/bus/bus_servers.h"
#include "sim/bus/units/heql_unit.h"
#include "sim/gateway_sim.h"
#include "tests/support/driver_rig.h"

namespace {

using Lines = std::vector<std::string>;
using P = std::pair<const char*, Variant>;

// A rig with the unit model at address 1 and the DEBUG log on.
struct Lift {
  explicit Lift(const char* Key = "HEQL", std::initializer_list<P> Params = {}) : Rig(Key) {
    Rig.Param("DEBUG", 1);
    for (const auto& [n, v] : Params) Rig.Param(n, v);
  }
  uint8_t Code() {
    uint8_t buf[16] = {};
    Rig.Device().GetData(buf, dtHEQL, 0);
    return buf[0];
  }
  TDriverRig Rig;
  TSimHEQLUnit& Unit = Rig.Model<TSimHEQLUnit>();
};

TEST(HEQL, FirstPollSwitchesTheRelayOffBeforeReadingTheUnit) {
  Lift l;
  l.Rig.Poll();
  EXPECT_EQ(l.Unit.Requests(), (Lines{"248/255", "58/0", "1/0", "2/0", "5/0"}));
  EXPECT_EQ(l.Rig.State(), stOk);
  EXPECT_EQ(l.Rig.Device().DeviceID, "HEQL");
  EXPECT_EQ(l.Rig.Device().ProtocolID, "HUX(FST)");
  l.Rig.Poll();
  EXPECT_EQ(l.Unit.Requests(), (Lines{"1/0", "2/0", "5/0"}));
}

TEST(HEQL, LiftStateFromTheUnitsSignalsAndParameters) {
  struct {
    const char* What;
    std::initializer_list<P> Params;
    uint8_t Ext, Bits;
    bool LiftOn;
    uint8_t Code;
  } cases[] = {
      {"in order", {}, 0x20, 0x02, true, 7},
      {"STOP", {}, 0x20, 0x22, true, 2},
      {"STOP not watched", {{"STOPENABLE", 0}}, 0x20, 0x22, true, 7},
      {"BZL", {}, 0x20, 0x03, true, 3},
      {"alarm", {{"ALARMMASK", 1}}, 0x21, 0x02, true, 4},
      {"alarm through xor", {{"ALARMMASK", 3}, {"ALARMXOR", 2}}, 0x20, 0x02, true, 4},
      {"moving, RTO", {}, 0x20, 0x00, true, 5},
      {"moving, RTO inverted", {{"INVERTMOVE", 1}}, 0x20, 0x02 | 0x02, true, 5},
      {"not moving, RTO inverted", {{"INVERTMOVE", 1}}, 0x20, 0x00, true, 7},
      {"moving, bit 3", {{"USERTO", 0}}, 0x20, 0x08 | 0x10, true, 5},
      {"moving, bit 3 inverted", {{"USERTO", 0}, {"INVERTMOVE", 1}}, 0x20, 0x10, true, 5},
      {"not moving, bit 3 inverted", {{"USERTO", 0}, {"INVERTMOVE", 1}}, 0x20, 0x08 | 0x12, true, 7},
      {"movement not watched", {{"MOVEENABLE", 0}}, 0x20, 0x00, true, 7},
      {"door, ROD", {}, 0x20, 0x06, true, 6},
      {"door, ROD inverted", {{"INVERTDOOR", 1}}, 0x20, 0x02, true, 6},
      {"door closed, ROD inverted", {{"INVERTDOOR", 1}}, 0x20, 0x06, true, 7},
      {"door, bit 4", {{"USEROD", 0}}, 0x20, 0x02, true, 6},
      {"door closed, bit 4", {{"USEROD", 0}}, 0x20, 0x12, true, 7},
      {"door, bit 4 inverted", {{"USEROD", 0}, {"INVERTDOOR", 1}}, 0x20, 0x12, true, 6},
      {"door not watched", {{"DOORENABLE", 0}}, 0x20, 0x06, true, 7},
      {"passenger", {}, 0x00, 0x02, true, 21},
      {"passenger moving", {}, 0x00, 0x00, true, 19},
      {"passenger not watched", {{"PASSENGERENABLE", 0}}, 0x00, 0x02, true, 7},
      {"lift off", {}, 0x00, 0x02, false, 10},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    Lift l("HEQL", c.Params);
    l.Unit.ExtSignals = c.Ext;
    l.Unit.LiftStateBits = c.Bits;
    l.Unit.LiftOn = c.LiftOn;
    l.Rig.Poll();
    EXPECT_EQ(l.Code(), c.Code);
    EXPECT_EQ(l.Rig.Value(dtHEQL, 0)[0], c.Code);
    EXPECT_EQ(l.Rig.ChannelState(dtHEQL, 0), stOk);
  }
}

TEST(HEQL, IdleAfterMaxIdleAndNotAnsweringUnit) {
  Lift l("HEQL", {{"MAXIDLE", 1}});
  l.Unit.ExtSignals = 0x20;
  l.Unit.LiftStateBits = 0x02;
  l.Rig.Poll();
  l.Rig.Advance(59000);
  l.Rig.Poll();
  EXPECT_EQ(l.Code(), 7);
  l.Rig.Advance(2000);
  l.Rig.Poll();
  EXPECT_EQ(l.Code(), 11);
  l.Unit.LiftStateBits = 0x00;  // it moves again
  l.Rig.Poll();
  EXPECT_EQ(l.Code(), 5);
  l.Unit.LiftStateBits = 0x02;
  l.Rig.Poll();
  EXPECT_EQ(l.Code(), 7);

  l.Unit.Silent = true;
  l.Rig.Poll();
  EXPECT_EQ(l.Rig.State(), stError);
  EXPECT_EQ(l.Code(), 9);
  EXPECT_EQ(l.Rig.ChannelState(dtHEQL, 0), stOk);
  EXPECT_EQ(l.Rig.ChannelState(dtKD, 0), stError);
}

TEST(HEQL, VoiceOnlyUnit) {
  struct {
    std::initializer_list<P> Params;
    bool LiftOn;
    uint8_t Code;
  } cases[] = {{{}, true, 27}, {{{"PASSENGERENABLE", 0}}, true, 13}, {{}, false, 13}};
  for (auto& c : cases) {
    Lift l("HEQ", c.Params);
    l.Unit.LiftOn = c.LiftOn;
    l.Rig.Poll();
    EXPECT_EQ(l.Unit.Requests(), (Lines{"248/255", "58/0", "1/0", "2/0"}));
    EXPECT_EQ(l.Code(), c.Code);
    EXPECT_EQ(l.Rig.Device().DeviceID, "HEQ");
    EXPECT_EQ(l.Rig.Device().GetDataSize(dtTemperature), 0);
    EXPECT_EQ(l.Rig.Device().GetDataSize(dtHEQL), 0);
    EXPECT_EQ(l.Rig.Device().GetDataSize(dtKD), 1);
  }
}

const std::array<uint8_t, 8> kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

TEST(HEQL, TMKeysOpenTheDoor) {
  struct {
    const char* TM;
    uint8_t Reset;
    const char* Log;
  } cases[] = {
      {"efcdab8967452301", 1, "HEQL[1] Door been opened"},
      {"EFCDAB8967452300", 0, "HEQL[1] The non-authorized value of TM key"},
      {"efcdab896745230", 0, "HEQL[1] The non-authorized value of TM key"},    // 15 characters: ignored
      {"efcdab89674523011", 0, "HEQL[1] The non-authorized value of TM key"},  // 17 characters: ignored
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.TM);
    Lift l("HEQL", {{"TM0", std::string(c.TM)}});
    l.Rig.Poll();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(l.Rig.Value(dtString, 0).data()), 16), "0000000000000000");
    l.Unit.PresentKey(kKey);
    l.Unit.Requests();
    l.Rig.Poll();
    EXPECT_EQ(l.Unit.Requests(),
              (Lines{"1/0", "2/0", "16/3", "16/2", "16/1", "16/0", "15/" + std::to_string(c.Reset), "5/0"}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(l.Rig.Value(dtString, 0).data()), 16), "EFCDAB8967452301");
    EXPECT_TRUE(l.Rig.Log.Contains("HEQL[1] Receive new TM code: EFCDAB8967452301"));
    EXPECT_TRUE(l.Rig.Log.Contains(c.Log));
    EXPECT_EQ(l.Rig.Log.Contains("HEQL[1] TM key:" + std::string(c.TM)), strlen(c.TM) == 16);
  }
}

TEST(HEQL, AKeyNotReadWholeIsReadAgainAndNeverChecked) {
  Lift l("HEQL", {{"TM0", "EFCDAB8967452301"}});
  l.Unit.PresentKey(kKey);
  l.Unit.Deaf = {16};
  l.Rig.Poll();
  EXPECT_TRUE(l.Unit.KeyResets.empty());
  EXPECT_TRUE(l.Rig.Log.Contains("HEQL[1] Can't read TM code"));
  EXPECT_FALSE(l.Rig.Log.Contains("HEQL[1] Door been opened"));
  l.Unit.Deaf.clear();
  l.Rig.Poll();
  EXPECT_EQ(l.Unit.KeyResets, (std::vector<uint8_t>{1}));
  EXPECT_TRUE(l.Rig.Log.Contains("HEQL[1] Door been opened"));
}

TEST(HEQL, FYVControllers) {
  struct {
    std::initializer_list<P> Params;
    uint8_t Signals, S, E;
    uint8_t Code;
  } cases[] = {
      {{}, 0x00, 0, 0, 10},
      {{{"RDFYV1", 2}}, 0x04, 0, 0, 3},
      {{{"RDFYV1", 2}}, 0x00, 0, 255, 7},
      {{{"RDFYV1", -2}}, 0x00, 0, 0, 3},
      {{{"RDFYV1", -2}}, 0x04, 0, 0, 7},
      {{}, 0x00, 0, 0x30, 3},
      {{}, 0x00, 0, 0x3A, 7},
      {{}, 0x00, 0x21, 0, 7},
      {{}, 0x00, 0x01, 0, 6},
      {{}, 0x00, 0x61, 0, 21},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "S " << int(c.S) << " E " << int(c.E));
    Lift l("HEQL", c.Params);
    l.Rig.Param("USEFYV", 1).Channel(dtHEQL, 1);
    l.Unit.Signals = c.Signals;
    l.Unit.Controllers[0] = {c.S, c.E};
    l.Rig.Poll();
    EXPECT_EQ(l.Rig.Value(dtHEQL, 1), (std::vector<uint8_t>{c.Code, 0, c.S, c.E, static_cast<uint8_t>(c.S & 0x1F)}));
    EXPECT_EQ(l.Rig.Value(dtHEQL, 2), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  }
  // a change of position is movement
  Lift l("HEQL", {{"USEFYV", 1}});
  l.Rig.Channel(dtHEQL, 1).Channel(dtHEQL, 2);
  l.Unit.Controllers[0] = {0x21, 0};
  l.Unit.SilentController = 1;
  l.Rig.Poll();
  l.Unit.Controllers[0] = {0x22, 0};
  l.Rig.Poll();
  EXPECT_EQ(l.Rig.Value(dtHEQL, 1)[0], 5);
  EXPECT_EQ(l.Rig.State(), stOk);
  EXPECT_TRUE(l.Rig.Log.Contains("HEQL[1] FYVNum=1 VEZState=22 VEZError=00"));
}

TEST(HEQL, VoiceChannelTests) {
  struct {
    const char* What;
    int Setup;
    int32_t Result;
    uint8_t State;
  } cases[] = {{"levels", 0, 800, stOk}, {"wrong echo", 1, -1, stFailure}, {"no level", 2, -2, stOff}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    Lift l("HEQL", {{"TESTCONTROL", 1}});
    if (c.Setup == 1) l.Unit.WrongEcho = true;
    if (c.Setup == 2) l.Unit.LevelNotReady = 3;
    l.Rig.Poll();
    EXPECT_EQ(l.Rig.ChannelState(dtLong, 2), stOff);
    l.Rig.Put(dtLong, 2, {1});
    l.Unit.Requests();
    l.Rig.Poll();
    EXPECT_EQ(l.Rig.Number(dtLong, 2), c.Result);
    EXPECT_EQ(l.Rig.ChannelState(dtLong, 2), c.State);
    EXPECT_TRUE(l.Rig.Log.Contains("HEQL[1] Channel 2: " + std::to_string(c.Result)));
    if (c.Setup == 0) {
      EXPECT_EQ(l.Unit.Requests(), (Lines{"1/0", "56/2", "8/1", "13/0", "8/0", "13/0", "2/0", "5/0"}));
    }
  }
  // without TESTCONTROL the request waits
  Lift l;
  l.Rig.Put(dtLong, 0, {1});
  l.Rig.Put(dtLong, 4, {1});
  l.Rig.Poll();
  l.Rig.Poll();
  EXPECT_EQ(l.Rig.ChannelState(dtLong, 0), stOff);
  EXPECT_EQ(l.Rig.Number(dtLong, 0), -2);
}

TEST(HEQL, OverheatWatch) {
  struct {
    std::initializer_list<P> Params;
    int Warnings;
  } cases[] = {
      {{{"MAXTEMP", 50.4}}, 20},
      {{{"MAXTEMP", 130}}, 0},
      {{{"MAXTEMP", 40}}, 0},
      {{{"MAXTEMP", 50}, {"DOORENABLE", 0}}, 0},
  };
  for (auto& c : cases) {
    Lift l("HEQL", c.Params);
    l.Unit.ExtSignals = 0x20;
    l.Unit.LiftStateBits = 0x02;
    l.Unit.Temperature = 51;
    for (int i = 0; i < 25; ++i) l.Rig.Poll();
    int warnings = 0;
    for (const std::string& t : l.Rig.Log.Texts())
      if (t.rfind("HEQL[1] Warning ! Overheat of engine, temperature=51 count=", 0) == 0) ++warnings;
    EXPECT_EQ(warnings, c.Warnings);
    EXPECT_EQ(l.Rig.Log.Contains("HEQL[1] Detect engine overheat ! Can't stop of the lift"), c.Warnings == 20);
    EXPECT_EQ(l.Rig.Number(dtTemperature, 0), 51);
  }
}

TEST(HEQL, Controls) {
  Lift l;
  l.Rig.Poll();
  EXPECT_EQ(l.Rig.Number(dtKey, 0), 0);
  l.Rig.Put(dtKey, 0, {1});
  l.Unit.Requests();
  l.Rig.Poll();
  EXPECT_EQ(l.Unit.Requests(), (Lines{"9/0", "1/0", "2/0", "5/0"}));
  EXPECT_TRUE(l.Unit.Output);
  EXPECT_EQ(l.Rig.Number(dtKey, 0), 1);
  l.Rig.Put(dtKey, 1, {1});
  EXPECT_EQ(l.Unit.Relay, 1);
  EXPECT_TRUE(l.Rig.Log.Contains("HEQL[1] Receive control: door relay X2.5 X2.6 HEQ4M only: 1"));
  for (int i = 0; i < 4; ++i) l.Rig.Poll();
  EXPECT_EQ(l.Unit.Relay, 1);
  l.Rig.Poll();
  EXPECT_EQ(l.Unit.Relay, 0);
  l.Rig.Put(dtString, 0, {1});
  EXPECT_EQ(l.Unit.KeyResets, (std::vector<uint8_t>{1}));
  EXPECT_TRUE(l.Rig.Log.Contains("HEQL[1] Door been opened"));
}

// Calls over the gateway program: the bus box behind it over UDP.
TEST(HEQL, HeldButtonPlacesACallAndARefusalSignalsBusy) {
  RegisterDriversOnce();
  TSimBusBox box(true);
  auto& unit = box.AddModel<TSimHEQLUnit>(12);
  TSimBusUdpServer udp(box);
  udp.Start("127.0.0.9", 0);
  TSimGateway gw;
  gw.Start("127.0.0.9", 0);
  gw.MapBusPort(4, udp.Port());
  gw.SetCallReply("523 busy");
  auto port = TZAMPort::CreateUDP("/dev/ttyS3", "127.0.0.9", gw.Port(), 1, false);
  ASSERT_EQ(port->GetErrorText(), "");
  ASSERT_TRUE(gw.WaitForRequests(3, 5000));
  gw.ClearRequests();
  auto dev = DeviceFactory().Create("HEQL", port.get(), 12, 1);
  ASSERT_NE(dev, nullptr);
  dev->AddParameter("NEEDOUTCALL", 1);
  dev->AddParameter("BUSYMODE", 1);
  dev->AddParameter("SUBSCRIBIP0", "10.0.0.5");
  dev->ReadParameters();
  unit.Buttons = 1;
  dev->DoIO();
  EXPECT_TRUE(gw.Requests().empty());  // seen once: not yet a press
  dev->DoIO();
  ASSERT_TRUE(gw.WaitForRequests(1, 5000));
  EXPECT_EQ(gw.Requests()[0], "CALL 10.0.0.5 4*12*0 4*12*0");
  EXPECT_EQ(unit.BusyTones, 1);
  EXPECT_FALSE(dynamic_cast<TH323Device&>(*dev).IsAnyVoiceBusy());
}

}  // namespace
