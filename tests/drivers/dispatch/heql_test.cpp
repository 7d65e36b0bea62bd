// The lift dispatch units HEQL and HEQ against the simulated unit.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "core/description/device_factory.h"
#include "framework/voice/h323_device.h"
#include "framework/voice/h323_gw_control.h"
#include "platform/rtl/format.h"
#include "sim/bus/bus_line.h"
#include "sim/bus/bus_servers.h"
#include "sim/bus/units/heql.h"
#include "sim/gateway_sim.h"
#include "tests/support/driver_rig.h"
#include "tests/support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;
using P = std::pair<const char*, Variant>;

// A rig with the unit model at address 1 and the DEBUG log on, under a
// KELVA_ROOT of its own.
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
  TKelvaRoot Root;
  TDriverRig Rig;
  TSimHEQLUnit& Unit = Rig.Model<TSimHEQLUnit>();
};

TEST(HEQL, FirstPollSwitchesTheRelayOffBeforeReadingTheUnit) {
  Lift l;
  l.Rig.Poll();
  // the lift type is read once over the link: reset, F1h, register 7Fh, 41h
  EXPECT_EQ(l.Unit.Requests(), (Lines{"248/255", "58/0", "1/0", "2/0", "19/0", "20/241", "21/127", "20/65", "5/0"}));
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
      {"ALARMMASK -1 is every bit", {{"ALARMMASK", -1}}, 0x21, 0x02, true, 4},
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
    EXPECT_TRUE(l.Rig.Log.Contains("HEQL[1] Receive new TM code: ****************"));
    EXPECT_TRUE(l.Rig.Log.Contains(c.Log));
    // The door key read from the description is a secret: its line shows it masked.
    EXPECT_EQ(l.Rig.Log.Contains("HEQL[1] TM key:****************"), strlen(c.TM) == 16);
    EXPECT_FALSE(l.Rig.Log.Contains("HEQL[1] TM key:" + std::string(c.TM)));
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
  {
    // a bit number no signal byte has: the controller has none
    Lift l("HEQL", {{"USEFYV", 1}, {"RDFYV1", 300}});
    l.Rig.Channel(dtHEQL, 1).Poll();
    EXPECT_EQ(l.Rig.Value(dtHEQL, 1)[0], 10);
    EXPECT_EQ(l.Rig.OutOfRangeLines(), Lines{"RDFYV1 300 is out of range, no signal bit is watched"});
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
    // the lift is stopped once, at the 20th poll, and not again while the stop holds
    EXPECT_EQ(l.Rig.Log.Count("HEQL[1] Detect engine overheat ! Lift is stopped !"), c.Warnings == 20 ? 1u : 0u);
    EXPECT_EQ(l.Unit.LK.Stops(), c.Warnings == 20 ? 1 : 0);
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
  SetZAMGatewayFactory(H323GatewayFactory());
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

// ---- the lift-controller link and its log files ----

using Bytes = std::vector<uint8_t>;

// Controller data that tells every byte apart: register r holds A0h xor r
// (so the log type in 13h is B3h, a JW log), A[j] = j, B[j] = FFh - j.
void FillController(TSimLiftController& LK, uint8_t Pointer = 10) {
  for (int r = 0; r < 256; ++r) LK.Registers[r] = static_cast<uint8_t>(0xA0 ^ r);
  for (int j = 0; j < TSimLiftController::LogRecords; ++j) {
    LK.A[j] = static_cast<uint8_t>(j);
    LK.B[j] = static_cast<uint8_t>(0xFF - j);
  }
  LK.Pointer = Pointer;
}

// The 212-byte log file the controller's data gives at the fake time T.
std::string LogFile(const char* Type, TDateTime T, const Bytes& Registers, uint8_t Status,
                    const TSimLiftController& LK) {
  static_assert(std::endian::native == std::endian::little);
  std::string f(Type, 4);
  const double t = T - 10.6 / 86400.0;
  char d[8];
  std::memcpy(d, &t, 8);
  f.append(d, 8);
  for (uint8_t r : Registers) f += static_cast<char>(LK.Registers[r]);
  f += static_cast<char>(Status);
  f.append(2, '\0');
  for (int k = 0; k < 96; ++k) {
    const int p = (LK.Pointer + k) % 96;
    f += static_cast<char>(LK.A[p]);
    f += static_cast<char>(LK.B[p]);
  }
  return f;
}

std::string ReadFile(const std::string& Name) {
  std::ifstream in(Name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> FilesIn(const std::string& Dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Dir, ec)) out.insert(e.path().filename().string());
  return out;
}

const Bytes kJWRegisters = {3, 4, 5, 10, 6};
const Bytes kFYRVRegisters = {0x20, 0x21, 0x22, 0x23, 0x24};

// The link exchanges of each operation, in link bytes (what the controller sees).
Bytes RegisterRead(uint8_t R) { return {0xF1, R, 0x41}; }
const Bytes kStatusRead = {0x53, 0x41};
const Bytes kStop = {0xF0, 0xFB, 0xFB, 0xFB};
Bytes LogRead() {
  Bytes b = {0xFC};
  for (int j = 0; j < 96; ++j) b.insert(b.end(), {static_cast<uint8_t>(j), 0xFC});
  b.insert(b.end(), {0x60, 0xFC});
  for (int j = 0; j < 96; ++j) b.insert(b.end(), {static_cast<uint8_t>(0x80 + j), 0xFC});
  b.push_back(0x60);
  return b;
}
// Link byte numbers of a JW download after a BZL front, counted from the
// status read: status 1..2, log type 3..5, header registers 6..20, data 21..408.
constexpr int kDataStart = 21;

// A lift in order with NEEDREADLOG, whose lift type was read at the first poll.
struct LinkLift : Lift {
  explicit LinkLift(std::initializer_list<P> Params = {{"NEEDREADLOG", 1}}) : Lift("HEQL", Params) {
    Unit.ExtSignals = 0x20;
    Unit.LiftStateBits = 0x02;
    FillController(Unit.LK);
    Rig.Poll();
  }
  // The poll that sees BZL rise.
  void Front() {
    Unit.LiftStateBits |= 1;
    Rig.Poll();
    Mark();
  }
  // Operations and log lines are counted from here.
  void Mark() {
    FSessions = Unit.LK.Sessions().size();
    Rig.Log.Clear();
  }
  // The poll that handles the front: its log lines without the device's name.
  Lines Handle() {
    Rig.Poll();
    return Rig.TakeDeviceLines();
  }
  // The link bytes of each operation since the front.
  std::vector<Bytes> Operations() {
    std::vector<Bytes> out;
    const auto all = Unit.LK.Sessions();
    for (size_t i = FSessions; i < all.size(); ++i) out.push_back(all[i].Bytes);
    return out;
  }
  std::string LogDir() const { return Root.Path() + "/mnt/dos/log/"; }
  size_t FSessions = 0;
};

// The download of a BZL front, byte for byte, on a bus port with a number
// (the device on the rig's box and fake clock, through the factory).
TEST(HEQLLink, BZLFrontDownloadsTheJWLogIntoTheRing) {
  struct {
    int32_t PortNumber;
    uint8_t Address;
    const char* File;
  } cases[] = {{1, 5, "1_005000.jw2"}, {2, 7, "2_007000.jw2"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.File);
    TKelvaRoot root;
    TDriverRig rig("HEQL");
    auto& unit = rig.Box().AddModel<TSimHEQLUnit>(c.Address);
    auto port = TZAMPort::CreateOnLine(std::make_unique<TSimBusLine>(rig.Box(), true), 1, false, c.PortNumber);
    auto dev = DeviceFactory().Create("HEQL", port.get(), c.Address, 1);
    ASSERT_NE(dev, nullptr);
    dev->AddParameter("DEBUG", 1);
    dev->AddParameter("NEEDREADLOG", 1);
    dev->ReadParameters();
    unit.ExtSignals = 0x20;
    unit.LiftStateBits = 0x02;
    unit.LK.Status = 3;
    FillController(unit.LK, 90);
    dev->DoIO();
    unit.LiftStateBits = 0x03;
    dev->DoIO();
    const TDateTime t = Now();
    dev->DoIO();

    const std::string dir = root.Path() + "/mnt/dos/log/";
    EXPECT_EQ(FilesIn(dir), (std::set<std::string>{c.File}));
    const std::string file = ReadFile(dir + c.File);
    EXPECT_EQ(file.size(), 212u);
    EXPECT_EQ(file, LogFile("JW2 ", t, kJWRegisters, 3, unit.LK));
    const std::string name = "HEQL[" + std::to_string(c.Address) + "] ";
    EXPECT_TRUE(rig.Log.Contains(name + "Status LK: Device of safety worked[3]"));
    EXPECT_TRUE(rig.Log.Contains(name + "Read log JW success"));

    // one reset and 388 link exchanges for the data, the commands 20 and 21 in turn
    const auto sessions = unit.LK.Sessions();
    ASSERT_EQ(sessions.size(), 1u + 1 + 1 + 5 + 1);  // lift type, status, log type, header, data
    const auto& data = sessions.back();
    EXPECT_EQ(data.Bytes, LogRead());
    ASSERT_EQ(data.Commands.size(), 388u);
    for (size_t i = 0; i < data.Commands.size(); ++i) ASSERT_EQ(data.Commands[i], i % 2 ? 21 : 20) << i;
  }
}

// What the controller's status and log type lead to after a BZL front.
TEST(HEQLLink, StatusAndLogTypeDecideTheDownload) {
  struct {
    std::initializer_list<P> Params;
    uint8_t Status, LogType;
    Lines Log;
    const char* File;  // the file written, "" for none
  } cases[] = {
      {{{"NEEDREADLOG", 1}},
       3,
       0,
       {"Detect rising front of BZL signal", "Status LK: Device of safety worked[3]", "JW log is present",
        "Read log JW success"},
       "0_001000.jw2"},
      {{{"NEEDREADLOG", 1}},
       1,
       0x5A,
       {"Detect rising front of BZL signal", "Status LK: No movement on the large speed[1]", "FYRV log is present",
        "Read log FYRV success"},
       "0_001000.fyr"},
      {{{"NEEDREADLOG", 1}},
       2,
       0x5A,
       {"Detect rising front of BZL signal", "Status LK: No movement on the small speed[2]", "FYRV log is present",
        "Read log FYRV success"},
       "0_001000.fyr"},
      {{{"NEEDREADLOG", 1}},
       5,
       0x5A,
       {"Detect rising front of BZL signal", "Status LK: Movement without engine[5]", "FYRV log is present",
        "Read log FYRV success"},
       "0_001000.fyr"},
      {{{"NEEDREADLOG", 1}},
       3,
       0x5A,
       {"Detect rising front of BZL signal", "Status LK: Device of safety worked[3]", "FYRV log is present",
        "Need log not present"},
       ""},
      {{{"NEEDREADLOG", 1}},
       1,
       0x00,
       {"Detect rising front of BZL signal", "Status LK: No movement on the large speed[1]", "JW log is present",
        "Need log not present"},
       ""},
      {{{"NEEDREADLOG", 1}},
       4,
       0,
       {"Detect rising front of BZL signal", "Status LK: Error of phases[4]", "Not need read LK-log"},
       ""},
      {{{"NEEDREADLOG", 1}},
       0,
       0,
       {"Detect rising front of BZL signal", "Status LK: No error[0]", "Not need read LK-log"},
       ""},
      {{{"NEEDREADLOG", 1}},
       8,
       0,
       {"Detect rising front of BZL signal", "Uknown status LK: 8", "Not need read LK-log"},
       ""},
      {{}, 3, 0, {"Detect rising front of BZL signal", "Status LK: Device of safety worked[3]"}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << int(c.Status) << " type " << int(c.LogType));
    LinkLift l(c.Params);
    l.Unit.LK.Status = c.Status;
    l.Unit.LK.Registers[0x13] = c.LogType;
    l.Front();
    const TDateTime t = Now();
    EXPECT_EQ(l.Handle(), c.Log);
    EXPECT_EQ(l.Rig.Value(dtHEQL, 0)[3], c.Status);
    const auto ops = l.Operations();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0], kStatusRead);
    if (*c.File == 0) {
      EXPECT_EQ(FilesIn(l.LogDir()), std::set<std::string>{});
      // a log type is read only when the status calls for a log
      EXPECT_EQ(ops.size(), c.Log.size() == 4 ? 2u : 1u);
      continue;
    }
    EXPECT_EQ(FilesIn(l.LogDir()), (std::set<std::string>{c.File}));
    const bool jw = c.LogType != 0x5A;
    EXPECT_EQ(ReadFile(l.LogDir() + c.File),
              LogFile(jw ? "JW2 " : "FYRV", t, jw ? kJWRegisters : kFYRVRegisters, c.Status, l.Unit.LK));
    std::vector<Bytes> expected = {kStatusRead, RegisterRead(0x13)};
    for (uint8_t r : jw ? kJWRegisters : kFYRVRegisters) expected.push_back(RegisterRead(r));
    expected.push_back(LogRead());
    EXPECT_EQ(ops, expected);
  }
}

// Every free number takes the log and the number after it is deleted, so one
// gap marks where the ring goes on; a full ring replaces 255 and frees 000.
TEST(HEQLLink, LogFileRing) {
  struct {
    const char* What;
    std::vector<int> Present;
    int Written;
    int Deleted;
  } cases[] = {
      {"empty", {}, 0, 1},
      {"000..007 and 009", {0, 1, 2, 3, 4, 5, 6, 7, 9}, 8, 9},
      {"a gap at 001", {0, 2, 3}, 1, 2},
      {"only 255 missing", {}, 255, 0},
      {"full", {}, 255, 0},
  };
  auto name = [](int n) { return "0_001" + StrFmt("%03d", n) + ".jw2"; };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    LinkLift l;
    std::vector<int> present = c.Present;
    if (std::string(c.What) == "only 255 missing")
      for (int n = 0; n < 255; ++n) present.push_back(n);
    if (std::string(c.What) == "full")
      for (int n = 0; n < 256; ++n) present.push_back(n);
    std::set<std::string> before;
    for (int n : present) {
      l.Root.Dir().Write("mnt/dos/log/" + name(n), "old");
      before.insert(name(n));
    }
    l.Root.Dir().Write("mnt/dos/log/0_001000.fyr", "other kind");  // another ring
    l.Root.Dir().Write("mnt/dos/log/0_002000.jw2", "other unit");
    l.Unit.LK.Status = 3;
    l.Front();
    const TDateTime t = Now();
    l.Handle();

    std::set<std::string> after = before;
    after.insert(name(c.Written));
    after.erase(name(c.Deleted));
    after.insert({"0_001000.fyr", "0_002000.jw2"});
    EXPECT_EQ(FilesIn(l.LogDir()), after);
    EXPECT_EQ(ReadFile(l.LogDir() + name(c.Written)), LogFile("JW2 ", t, kJWRegisters, 3, l.Unit.LK));
    for (int n : present) {
      if (n == c.Written || n == c.Deleted) continue;
      EXPECT_EQ(ReadFile(l.LogDir() + name(n)), "old") << n;
    }
    EXPECT_EQ(ReadFile(l.LogDir() + "0_002000.jw2"), "other unit");
  }
}

// Faults of the link or of the file end the download without a file.
TEST(HEQLLink, FaultsGiveNoFile) {
  const int aSelector = kDataStart + 1 + 2 * 10;             // selector of A[10]
  const int bValue = kDataStart + 1 + 192 + 2 + 2 * 20 + 1;  // byte of B[20]
  struct {
    const char* What;
    int FaultAt;  // link byte from the status read, 0: none
    TSimFault Fault;
    uint8_t Pointer;
    const char* FileError;  // the error of the file, "" for none
    Lines Tail;             // the lines after "JW log is present"
  } cases[] = {
      {"pointer 96", 0, TSimLiftController::Lost, 96, "", {"Invalid value of log pointer", "Error reading log JW"}},
      {"pointer 255", 0, TSimLiftController::Lost, 255, "", {"Invalid value of log pointer", "Error reading log JW"}},
      {"wrong echo in block A",
       aSelector,
       TSimLiftController::WrongEcho,
       10,
       "",
       {"Can't read log data", "Error reading log JW"}},
      {"wrong echo of 60h",
       kDataStart + 1 + 192,
       TSimLiftController::WrongEcho,
       10,
       "",
       {"Can't read log data", "Error reading log JW"}},
      {"no acknowledgement in block B",
       bValue,
       TSimLiftController::NoAck,
       10,
       "",
       {"Can't read log data", "Error reading log JW"}},
      {"no acknowledgement at the end",
       kDataStart + 387,
       TSimLiftController::NoAck,
       10,
       "",
       {"Can't read log data", "Error reading log JW"}},
      {"a header register is not read", 7, TSimLiftController::Dead, 10, "", {"Error reading log JW"}},
      {"a header register echo is wrong", 7, TSimLiftController::WrongEcho, 10, "", {"Error reading log JW"}},
      {"no directory", 0, TSimLiftController::Lost, 10, "No such file or directory", {"", "Error reading log JW"}},
      // a failed write never leaves a part of a log under a log's name
      {"temporary name blocked", 0, TSimLiftController::Lost, 10, "Is a directory", {"", "Error reading log JW"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    LinkLift l;
    l.Unit.LK.Status = 3;
    l.Unit.LK.Pointer = c.Pointer;
    const std::string what = c.What;
    if (what == "no directory") std::filesystem::remove_all(l.LogDir());
    if (what == "temporary name blocked") l.Root.Dir().Dir("mnt/dos/log/0_001000.jw2.tmp");
    l.Front();
    if (c.FaultAt > 0) l.Unit.LK.FaultAt(c.FaultAt, c.Fault);
    Lines expected = {"Detect rising front of BZL signal", "Status LK: Device of safety worked[3]",
                      "JW log is present"};
    Lines tail = c.Tail;
    if (*c.FileError) tail[0] = "can't create '" + l.LogDir() + "0_001000.jw2.tmp': " + c.FileError;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(l.Handle(), expected);
    EXPECT_EQ(FilesIn(l.LogDir()),
              what == "temporary name blocked" ? std::set<std::string>{"0_001000.jw2.tmp"} : std::set<std::string>{});
    EXPECT_EQ(l.Rig.State(), stOk);
  }
}

// A request lost on the way is asked again with the same command, and the
// download goes on; a controller that stops answering is given up.
TEST(HEQLLink, LinkFailures) {
  struct {
    const char* What;
    int FaultAt;
    TSimFault Fault;
    Lines Log;
    bool Written;
  } cases[] = {
      {"one lost request",
       kDataStart + 100,
       TSimLiftController::Lost,
       {"Detect rising front of BZL signal", "Status LK: Device of safety worked[3]", "JW log is present",
        "Read log JW success"},
       true},
      {"status not read",
       1,
       TSimLiftController::Dead,
       {"Detect rising front of BZL signal", "Can't read status of LK"},
       false},
      {"status not acknowledged",
       2,
       TSimLiftController::NoAck,
       {"Detect rising front of BZL signal", "Can't read status of LK"},
       false},
      {"log type not read",
       4,
       TSimLiftController::WrongEcho,
       {"Detect rising front of BZL signal", "Status LK: Device of safety worked[3]", "Can't read type of LK-log"},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    LinkLift l;
    l.Unit.LK.Status = 3;
    l.Front();
    l.Unit.LK.FaultAt(c.FaultAt, c.Fault);
    EXPECT_EQ(l.Handle(), c.Log);
    EXPECT_EQ(FilesIn(l.LogDir()).size(), c.Written ? 1u : 0u);
    EXPECT_EQ(l.Rig.Value(dtHEQL, 0)[3], c.Written ? 3 : c.FaultAt <= 2 ? 0 : 3);
    EXPECT_EQ(l.Rig.State(), stOk);
    // the front is handled once: the next poll does not read the controller
    const size_t sessions = l.Unit.LK.Sessions().size();
    l.Rig.Poll();
    EXPECT_EQ(l.Unit.LK.Sessions().size(), sessions);
  }
  // a wrong command (a byte the controller had taken already) is not acknowledged
  TSimLiftController lk;
  uint8_t a1 = 0, a2 = 0;
  ASSERT_TRUE(lk.Answer(0, 19, a1, a2));
  ASSERT_TRUE(lk.Answer(0x53, 20, a1, a2));
  ASSERT_TRUE(lk.Answer(0x41, 20, a1, a2));
  EXPECT_EQ(a2 & 1, 0);
}

TEST(HEQLLink, LiftType) {
  struct {
    const char* What;
    uint8_t Register;
    TSimFault Fault;
    bool Faulty;
    const char* Log;
    uint8_t Type;
  } cases[] = {
      {"read", 12, TSimLiftController::Lost, false, "LiftType=12", 12},
      {"not set", 255, TSimLiftController::Lost, false, "Value LiftType not set, use value 0", 0},
      {"wrong echo", 12, TSimLiftController::WrongEcho, true, "Can't read LiftType", 0},
      {"no answer", 12, TSimLiftController::Dead, true, "Can't read LiftType", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    Lift l;
    l.Unit.LK.Registers[0x7F] = c.Register;
    if (c.Faulty) l.Unit.LK.FaultAt(2, c.Fault);
    l.Rig.Poll();
    EXPECT_TRUE(l.Rig.Log.Contains(std::string("HEQL[1] ") + c.Log));
    EXPECT_EQ(l.Rig.Value(dtHEQL, 0)[1], c.Type);
    EXPECT_EQ(l.Rig.State(), stOk);
    // read once; a failed read is tried again at the next poll
    l.Rig.Poll();
    l.Rig.Poll();
    const auto sessions = l.Unit.LK.Sessions();
    ASSERT_EQ(sessions.size(), c.Faulty ? 2u : 1u);
    EXPECT_EQ(sessions.back().Bytes, RegisterRead(0x7F));
    EXPECT_EQ(l.Rig.Value(dtHEQL, 0)[1], c.Register == 255 ? 0 : c.Register);
  }
  // a lift switched off is not asked
  Lift off;
  off.Unit.LiftOn = false;
  off.Rig.Poll();
  EXPECT_TRUE(off.Unit.LK.Sessions().empty());
}

// The driver's own overheat stop: reset, F0h and FBh three times, once (the
// stopped lift stands on the BZL signal); the controller's "Manual off" after
// it is the overheat; after the BZL signal falls the lift can be stopped again.
TEST(HEQLLink, OverheatStop) {
  LinkLift l({{"NEEDREADLOG", 1}, {"MAXTEMP", 60}});
  l.Unit.Temperature = 61;
  l.Rig.PollFor(19, 1000);
  EXPECT_EQ(l.Unit.LK.Stops(), 0);
  l.Rig.PollFor(1, 1000);
  EXPECT_EQ(l.Unit.LK.Stops(), 1);
  EXPECT_EQ(l.Unit.LK.Sessions().back().Bytes, kStop);
  EXPECT_EQ(l.Unit.LK.Sessions().back().Commands, (Bytes{20, 21, 20, 21}));
  EXPECT_EQ(l.Rig.Log.Count("HEQL[1] Detect engine overheat ! Lift is stopped !"), 1u);

  l.Mark();  // the stop poll saw BZL rise
  EXPECT_EQ(l.Handle(), (Lines{"Detect rising front of BZL signal", "Status LK: Overheating of the engine[7]",
                               "Not need read LK-log"}));
  EXPECT_EQ(l.Operations(), std::vector<Bytes>{kStatusRead});
  EXPECT_EQ(l.Rig.Value(dtHEQL, 0)[3], 7);
  EXPECT_EQ(l.Code(), 3);
  l.Rig.PollFor(5, 1000);
  EXPECT_EQ(l.Unit.LK.Stops(), 1);

  // BZL falls: the status is cleared and an overheat stops the lift again
  l.Unit.LK.Restart();
  l.Rig.Poll();
  EXPECT_EQ(l.Rig.Value(dtHEQL, 0)[3], 0);
  l.Rig.PollFor(19, 1000);
  EXPECT_EQ(l.Unit.LK.Stops(), 1);
  l.Rig.PollFor(1, 1000);
  EXPECT_EQ(l.Unit.LK.Stops(), 2);

  // a stop that fails is tried again at the next poll
  LinkLift f({{"MAXTEMP", 60}});
  f.Unit.Temperature = 61;
  f.Rig.PollFor(19, 1000);
  f.Unit.LK.FaultAt(3, TSimLiftController::NoAck);  // the second FBh
  f.Rig.PollFor(1, 1000);
  EXPECT_TRUE(f.Rig.Log.Contains("HEQL[1] Detect engine overheat ! Can't stop of the lift"));
  EXPECT_EQ(f.Unit.LK.Stops(), 0);
  f.Rig.PollFor(1, 1000);
  EXPECT_EQ(f.Unit.LK.Stops(), 1);
  EXPECT_EQ(f.Rig.Log.Count("HEQL[1] Detect engine overheat ! Lift is stopped !"), 1u);
}

}  // namespace
