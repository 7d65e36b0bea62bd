// The network door controller through the driver rig against the simulated
// controller over UDP on 127.0.0.11: status cycles, resistances and input
// states, relays, keys with the access check, asynchronous mode and the
// broadcast discovery.
#include "sim/net/jore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "framework/access/access_key.h"
#include "framework/net/net_device.h"
#include "platform/rtl/format.h"
#include "sim/fronts.h"
#include "tests/support/access_fake.h"
#include "tests/support/driver_rig.h"
#include "tests/support/hex_text.h"
#include "tests/support/stoppable_run.h"
#include "tests/support/udp_flood.h"
#include "tests/support/wait_for.h"

namespace {

const TAccessKey kValidKey = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0F};
constexpr int kWaitMs = 3000;
// The unit's answer time-out (TIMEOUT, ms): an answer the unit gives may come
// late on a loaded machine, so that wait is long; a poll the unit leaves
// unanswered takes the whole wait, so a test of silence makes it short.
constexpr int kAnsweredMs = 5000;
constexpr int kSilentMs = 20;

struct Jore : ::testing::Test {
  void SetUp() override {
    Front.Start("127.0.0.11", 0);
    Rig.Param("PORT", "127.0.0.11:" + std::to_string(Front.Port())).Param("DEBUG", 2).Param("TIMEOUT", kAnsweredMs);
  }
  void TearDown() override { ResetNetBroadcastTarget(); }
  TNetDevice& Net() { return dynamic_cast<TNetDevice&>(Rig.Device()); }
  void PutKey(const TAccessKey& K, uint8_t Event) {
    for (size_t i = 0; i < 8; ++i) Unit.SetStatus(38 + i, K[i]);
    Unit.SetStatus(46, Event);
  }
  // The asynchronous answer to the last request is in the device's socket.
  void WaitAnswerArrived() { ASSERT_TRUE(Net().Socket->WaitReadable(kWaitMs)); }
  // Requests the unit saw, as "cmd data..." (identifier and MAC left out).
  std::vector<std::string> Seen() {
    std::vector<std::string> v;
    for (const auto& r : Unit.TakeRequests()) {
      std::string s(1, static_cast<char>(r[0]));
      for (size_t i = 11; i + 1 < r.size(); ++i) s += StrFmt(" %d", static_cast<int>(r[i]));
      v.push_back(s);
    }
    return v;
  }

  // The rig (and its fake clock) outlives the unit's front and its thread.
  TDriverRig Rig{"JORE", {.Port = TRigPort::Direct, .ID = 31}};
  TSimJOREUnit Unit;
  TSimUdpFront Front{Unit};
  TFakeAccessDB Access;
};

TEST_F(Jore, ACycleFillsTheChannelsAndSetsThePeriod) {
  Unit.SetStatus(20, 255);  // input 0: open line
  Unit.SetStatus(21, 0);    // input 1: short
  Unit.SetStatus(28, 0);
  Unit.SetStatus(29, 0);
  Unit.SetStatus(50, 0x05);
  Unit.SetStatus(49, 0x02);
  Unit.SetStatus(48, 0x08);
  EXPECT_EQ(Rig.Device().DeviceID, "JORE");
  EXPECT_EQ(Rig.Device().Period, 1.0 / 86400);
  Rig.Poll();
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(Seen(), std::vector<std::string>{"S"});
  EXPECT_EQ(Rig.Device().HUXVersion, "1.3");
  EXPECT_EQ(Rig.Number(dtLong, 0), 255);
  EXPECT_EQ(Rig.Number(dtDouble, 0), 65535.0);
  EXPECT_EQ(Rig.Number(dtDouble, 1), 0.0);
  EXPECT_EQ(Rig.Value(dtDD, 1), std::vector<uint8_t>{2});
  EXPECT_EQ(Rig.Value(dtKD, 0), std::vector<uint8_t>{1});
  EXPECT_EQ(Rig.Value(dtKD, 1), std::vector<uint8_t>{0});
  EXPECT_EQ(Rig.Value(dtKD, 2), std::vector<uint8_t>{1});
  EXPECT_EQ(Rig.Value(dtKD, 8), std::vector<uint8_t>{1});  // byte 37 is 0
  EXPECT_EQ(Rig.Value(dtOD, 1), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(Rig.Value(dtKey, 3), std::vector<uint8_t>{1});
  EXPECT_EQ(Rig.Value(dtString, 0), std::vector<uint8_t>(16, '0'));
  EXPECT_EQ(Rig.Device().Period, 1.0 / 86400);
}

TEST_F(Jore, PeriodParameterTakesEffectAfterTheFirstCycle) {
  Rig.Param("PERIOD", 5);
  Rig.Start();
  EXPECT_EQ(Rig.Device().Period, 1.0 / 86400);
  Rig.Poll();
  EXPECT_EQ(Rig.Device().Period, 5.0 / 86400);
}

struct TInputCase {
  uint8_t M1, M2;
  uint8_t Two;  // dtDD 0
  uint8_t One;  // dtDD 8
};

TEST_F(Jore, InputStatesFollowTheLineResistance) {
  // raw 128: 10.2 V, 1010 ohm; raw 60: 4.8 V, 308 ohm; raw 200: 16.0 V, 3666 ohm
  const TInputCase cases[] = {
      {0, 0, 2, 2}, {128, 0, 0, 2}, {60, 0, 1, 2}, {50, 0, 2, 2}, {128, 255, 2, 2}, {200, 0, 0, 0}, {240, 0, 0, 1},
  };
  for (const auto& c : cases) {
    Unit.SetStatus(20, c.M1);
    Unit.SetStatus(28, c.M2);
    Rig.Poll();
    EXPECT_EQ(Rig.Value(dtDD, 0), std::vector<uint8_t>{c.Two}) << int(c.M1) << " " << int(c.M2);
    EXPECT_EQ(Rig.Value(dtDD, 8), std::vector<uint8_t>{c.One}) << int(c.M1);
  }
}

TEST_F(Jore, InputsBelowTheSupplyLimitReportFailureAndKeepTheirValues) {
  Unit.SetStatus(50, 0x01);
  Rig.Poll();
  Unit.SetStatus(36, 179);
  Unit.SetStatus(50, 0x00);
  Rig.Poll();
  EXPECT_EQ(Rig.State(), stOk);
  for (uint8_t t : {dtKD, dtOD, dtDD}) EXPECT_EQ(Rig.ChannelState(t, 0), stFailure) << int(t);
  EXPECT_EQ(Rig.ChannelState(dtLong, 0), stOk);
  EXPECT_EQ(Rig.Value(dtKD, 0), std::vector<uint8_t>{1});
}

TEST_F(Jore, RelayControlIsSentWhenTheUnitDiffers) {
  Rig.Param("OPENTIME", 25);
  Rig.Poll();
  Seen();
  Rig.Put(dtKey, 2, {1});
  EXPECT_TRUE(Rig.Device().Immediate);
  EXPECT_EQ(Rig.Value(dtKey, 2), std::vector<uint8_t>{1});
  Rig.Poll();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"N 2 25", "S"}));
  EXPECT_EQ(Unit.Status(48), 0x04);
  Rig.Put(dtKey, 2, {2});
  Rig.Poll();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"N 2 0", "S"}));
  EXPECT_TRUE(Rig.Logged("receive control, SBType=2 Data=2"));
  Rig.Poll();
  EXPECT_EQ(Seen(), std::vector<std::string>{"S"});
}

struct TKeyCase {
  const char* Name;
  uint8_t FirstEvent;  // byte 46 of the first status
  TAccessKey Key;
  uint8_t Byte47, Byte52;
  int32_t Answer;
  std::vector<std::string> Calls;
  std::vector<std::string> Requests;  // of the cycle that takes the key
  std::string KeyCode;
};

TEST_F(Jore, KeysAreCheckedAndOpenTheDoor) {
  const TKeyCase cases[] = {
      {"no event", 255, kValidKey, 1, 0, 1, {}, {"S"}, "0000000000000000"},
      {"allowed", 3, kValidKey, 1, 0, 1, {"check 0F07060504030201 12 1 1"}, {"S", "N 0 40"}, "0F07060504030201"},
      {"denied", 3, kValidKey, 1, 0, 0, {"check 0F07060504030201 12 1 1"}, {"S"}, "0F07060504030201"},
      {"no check flag", 3, kValidKey, 0, 0, 1, {}, {"S"}, "0F07060504030201"},
      {"opened by the unit", 3, kValidKey, 1, 1, 1, {}, {"S"}, "0F07060504030201"},
      {"invalid", 3, {1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 1, {}, {"S"}, "0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSimJOREUnit unit;
    TSimUdpFront front{unit};
    front.Start("127.0.0.12", 0);
    TDriverRig rig{"JORE", {.Port = TRigPort::Direct, .ID = 31}};
    rig.Param("PORT", "127.0.0.12:" + std::to_string(front.Port())).Param("DEBUG", 2).Param("TIMEOUT", kAnsweredMs);
    rig.Param("DOORID", 12);
    TFakeAccessDB access;
    access.DefaultAnswer = c.Answer;
    rig.Device().SetResource(&access);
    for (size_t i = 0; i < 8; ++i) unit.SetStatus(38 + i, c.Key[i]);
    unit.SetStatus(46, c.FirstEvent);
    unit.SetStatus(47, c.Byte47);
    unit.SetStatus(52, c.Byte52);
    rig.Poll();
    EXPECT_EQ(access.Calls, c.Calls);
    std::vector<uint8_t> code(c.KeyCode.begin(), c.KeyCode.end());
    EXPECT_EQ(rig.Value(dtString, 0), code);
    std::vector<std::string> seen;
    for (const auto& r : unit.TakeRequests()) {
      std::string s(1, static_cast<char>(r[0]));
      for (size_t i = 11; i + 1 < r.size(); ++i) s += StrFmt(" %d", static_cast<int>(r[i]));
      seen.push_back(s);
    }
    EXPECT_EQ(seen, c.Requests);
    rig.Poll();
    EXPECT_EQ(access.Calls, c.Calls);  // the same key is not taken twice
    EXPECT_EQ(unit.TakeRequests().size(), 1u);
  }
}

TEST_F(Jore, AllowedKeyIsLogged) {
  Rig.Param("DOORID", 3);
  Rig.Device().SetResource(&Access);
  PutKey(kValidKey, 0);
  Unit.SetStatus(47, 1);
  Rig.Poll();
  EXPECT_TRUE(Rig.Logged("receive TM code: ****************"));
  EXPECT_TRUE(Rig.Logged("access is allowed, opening door..."));
}

TEST_F(Jore, AsynchronousModeTakesTheAnswerOfThePreviousCycle) {
  Rig.Param("USEASYNC", 1).Channel(dtLong, 0);
  Unit.SetStatus(20, 77);
  Rig.Poll();
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_TRUE(Rig.Logged("first poll, no data"));
  EXPECT_FALSE(Rig.Ready(dtLong, 0));
  WaitAnswerArrived();
  // the request this poll sends gets no answer (set before it goes out)
  Unit.Inject(TSimFaultKind::Silence);
  Rig.Poll();
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_TRUE(Rig.Ready(dtLong, 0));
  EXPECT_EQ(Rig.Number(dtLong, 0), 77);
  // an answer that does not come: "device not answer", and a new request
  ASSERT_TRUE(Unit.WaitForRequests(2, kWaitMs));
  Unit.ClearRequests();
  Rig.Poll();
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_TRUE(Rig.Logged("device not answer"));
  ASSERT_TRUE(Unit.WaitForRequests(1, kWaitMs));
  WaitAnswerArrived();
  Rig.Poll();
  EXPECT_EQ(Rig.State(), stOk);
}

struct TDiscoveryCase {
  size_t Size;
  uint8_t First;
  bool Found;
  const char* Received;  // the log line of the answer
};

TEST_F(Jore, BroadcastDiscoveryFindsTheUnitByItsAnswer) {
  const TDiscoveryCase cases[] = {{136, 0x49, true, "receive packet: size:136 typ:49"},
                                  {135, 0x49, false, "receive packet: size:135 typ:49"},
                                  {137, 0x49, false, "receive packet: size:137 typ:49"},
                                  {136, 0x48, false, "receive packet: size:136 typ:48"},
                                  {136, 0xAE, false, "receive packet: size:136 typ:AE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    // The rig (and its fake clock) outlives the unit's front and its thread.
    TDriverRig rig{"JORE", {.Port = TRigPort::Direct, .ID = 31}};
    TSimJOREUnit unit;
    unit.SetMAC({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
    unit.SetDiscoveryAnswer(c.Size, c.First);
    TSimUdpFront front{unit};
    front.Start("127.0.0.13", 0);
    SetNetBroadcastTarget(ResolveAddress("127.0.0.13", front.Port()));
    rig.Param("PORT", "255.255.255.255").Param("DEBUG", 2).Param("TIMEOUT", kAnsweredMs);
    rig.Poll();
    const auto reqs = unit.TakeRequests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(Hex(reqs[0]), "43 4F 52 56 41 4C 5F 46 49 4E 44 5F 32 00");
    const std::string prefix = "JORE[255.255.255.255:1030] ";
    EXPECT_TRUE(rig.Log.Contains(prefix + c.Received));
    if (c.Found) {
      EXPECT_EQ(rig.State(), stOk);
      EXPECT_TRUE(rig.Log.Contains(prefix + "found JOR-E, MAC:0A-0B-0C-0D-0E-0F"));
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(Hex(std::vector<uint8_t>(reqs[1].begin() + 1, reqs[1].begin() + 7)), "0A 0B 0C 0D 0E 0F");
    } else {
      EXPECT_EQ(rig.State(), stError);
      EXPECT_TRUE(rig.Log.Contains(prefix + "can't find any JOR-T"));
      EXPECT_EQ(reqs.size(), 1u);
    }
  }
}

TEST_F(Jore, SixteenFailedCyclesArmTheDiscoveryAgain) {
  Unit.SetMAC({1, 2, 3, 4, 5, 6});
  SetNetBroadcastTarget(ResolveAddress("127.0.0.11", Front.Port()));
  TDriverRig rig{"JORE", {.Port = TRigPort::Direct, .ID = 32}};
  rig.Param("PORT", "255.255.255.255").Param("DEBUG", 2).Param("TIMEOUT", kAnsweredMs);
  rig.Poll();
  ASSERT_EQ(rig.State(), stOk);
  auto& net = dynamic_cast<TNetDevice&>(rig.Device());
  Unit.Inject(TSimFaultKind::Silence, 0, 0, -1);
  net.SetTimeout(kSilentMs);
  for (int i = 0; i < 17; ++i) rig.Poll();
  net.SetTimeout(kAnsweredMs);
  Unit.ClearFaults();
  Unit.TakeRequests();
  rig.Poll();
  const auto reqs = Unit.TakeRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].size(), 14u);  // the discovery again
  EXPECT_EQ(rig.State(), stOk);
}

// A peer that answers with packets the driver does not want, without end:
// replies of a wrong size to the discovery, empty datagrams to a status
// request. Each wait ends by its own time (the next device on the line is
// polled), and a stop request ends the poll pass. A poll that is still held
// is let go by ending the flood.
TEST(JoreFlood, UnwantedPacketsWithoutEndHoldNoWaitPastItsTimeOrTheStop) {
  const struct {
    const char* Name;
    std::vector<uint8_t> Packet;
    bool Broadcast;
  } floods[] = {{"discovery replies of 135 bytes", std::vector<uint8_t>(135, 0x49), true},
                {"empty status answers", {}, false}};
  for (const auto& f : floods) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(std::string(f.Name) + (stop ? ", stop request" : ", own time"));
      auto flood = std::make_unique<TUdpFlood>("127.0.0.15", f.Packet);
      const uint16_t port = flood->Port();
      SetNetBroadcastTarget(ResolveAddress("127.0.0.15", port));
      TDriverRig rig{"JORE", {.Port = TRigPort::Direct, .Front = TFront::Udp, .ID = 33}};
      rig.Param("PORT", f.Broadcast ? std::string("255.255.255.255") : "127.0.0.15:" + std::to_string(port))
          .Param("TIMEOUT", 1000);
      auto next = std::make_unique<TNextDevice>();
      TNextDevice& n = *next;
      rig.List().Add(std::move(next));
      rig.Start();
      TStoppableRun run;
      rig.SetThread(&run);
      run.Start([&] { rig.List().Poll(); });
      EXPECT_TRUE(WaitFor([&] { return flood->Sent() > 1000; }, 10000));
      if (stop) run.Stop();
      // the discovery waits 21 x 100 ms, a status answer TIMEOUT
      const bool ended = run.WaitEnd(stop ? 5000 : 15000);
      flood.reset();
      ASSERT_TRUE(run.WaitEnd(60000));
      EXPECT_TRUE(ended);
      // (after a stop the pass may or may not have reached the next device:
      // a discovery whose reads outrun the flood ends on its own quickly)
      if (!stop) {
        EXPECT_EQ(n.Polls, 1);
      }
      rig.SetThread(nullptr);
      ResetNetBroadcastTarget();
    }
  }
}

}  // namespace
