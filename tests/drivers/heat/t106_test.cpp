// The TEM-106 heat meter driver (model key "T106") against simulated meters
// on one line, in-process on the rig's fake clock (15 March 2023 12:00): the
// requests on the wire, the configuration and current values as channels,
// the meter list and its information item, retries, frame faults and the
// states they leave, and the day records of each heat system that reach an
// archive database in memory.
#include "sim/line/t106.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/channels/channel.h"
#include "core/support/number_helpers.h"
#include "core/support/time_helpers.h"
#include "framework/archive/archive_device.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/win1251.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

constexpr int32_t kSerial = 123456;

// A meter with three systems: 0 supply and flow (type 2) on flow channels 0
// and 1, sensors 0 and 1, pressures 0 and 1; 1 dead-end hot water (type 8)
// on flow channel 2, sensors 2 and 3, pressures 2 and 3; 2 hot water with
// circulation (type 7) on flow channels 4 and 5, sensors 4, 5 and 6,
// pressures 3, 4 and 5. Sensor 6 of the pressures and flow channel 3 belong
// to no system. Current values: temperature k 10 k + 0.5, pressure k
// 0.25 k, flow k 100 + k, power k 200 + k, totals 1000 (k + 1) + 0.5
// (volumes), + 0.25 (masses), + 0.75 (energies), time counter k 1000 + k,
// decimal codes 0.
TSimTEM106Meter StandardMeter(uint8_t Address = 0, int32_t Serial = kSerial) {
  TSimTEM106Meter m(Address, Serial);
  m.SetSystems({{2, 0x03, 0x03, 0x03}, {8, 0x04, 0x0C, 0x0C}, {7, 0x30, 0x70, 0x38}});
  for (uint16_t k = 0; k < 7; ++k) {
    m.PutSingle(static_cast<uint16_t>(512 + 4 * k), 10.0f * k + 0.5f);
    m.PutSingle(static_cast<uint16_t>(564 + 4 * k), 0.25f * k);
  }
  for (uint16_t k = 0; k < 12; ++k) m.PutSingle(static_cast<uint16_t>(648 + 4 * k), 100.0f + k);
  for (uint16_t k = 0; k < 6; ++k) {
    m.PutSingle(static_cast<uint16_t>(696 + 4 * k), 200.0f + k);
    m.SetTotal(768, k, 1000 * (k + 1), 0.5f);
    m.SetTotal(816, k, 1000 * (k + 1), 0.25f);
    m.SetTotal(864, k, 1000 * (k + 1), 0.75f);
    m.PutSingle(static_cast<uint16_t>(308 + 4 * k), 10.0f * (k + 1));  // upper flow limit
    m.Memory[1214 + k] = static_cast<uint8_t>(2 + k);                  // lower limit, %
    m.Memory[332 + k] = static_cast<uint8_t>(100 - k);                 // upper limit, %
    m.PutShort(static_cast<uint16_t>(750 + 2 * k), static_cast<int16_t>(15 + 5 * k));
  }
  for (uint16_t k = 0; k < 31; ++k) m.PutInt(static_cast<uint16_t>(1024 + 4 * k), 1000 + k);
  return m;
}

using TRig = TMeterRig<TSimTEM106Line>;

class T106 : public ::testing::Test {
 protected:
  // A device with DEBUG=1 and Params on a line of its own without meters,
  // [DIRECT] unless Options say otherwise; one rig (and one fake clock) at a
  // time.
  TRig& Make(const TRigParams& Params = {}, TDriverRigOptions Options = {.Port = TRigPort::Direct}) {
    R.reset();
    R = std::make_unique<TRig>("T106", Params, Options);
    return *R;
  }

  // The requests since the last call as "command:address:count" (command 3:
  // the archive address in hex), blank-separated.
  std::string Reads() {
    std::string r;
    for (const auto& f : R->Line.TakeRequests()) {
      std::string one;
      if (f[4] == 1 && f.size() == 10)
        one = "1:" + std::to_string(f[6] << 8 | f[7]) + ":" + std::to_string(f[8]);
      else if (f[4] == 2 && f.size() == 9)
        one = "2:" + std::to_string(f[6]) + ":" + std::to_string(f[7]);
      else if (f[4] == 3 && f.size() == 12)
        one = "3:" + Hex(std::vector<uint8_t>(f.begin() + 7, f.begin() + 11)) + ":" + std::to_string(f[6]);
      else
        one = StrFmt("?%s", Hex(f).c_str());
      r += (r.empty() ? "" : " ") + one;
    }
    return r;
  }
  size_t RequestCount() { return R->Line.TakeRequests().size(); }
  // The next Count answers come as they are (the faults injected after
  // this reach the answers after them).
  void AnswerWhole(int Count) {
    for (int i = 0; i < Count; ++i) R->Line.Inject(TSimFault{TSimFaultKind::Truncate, 100000, 0, 1, 0});
  }
  // The meter list's information item.
  std::string Inform() { return R->Info("tem"); }
  static size_t Count(const std::vector<std::string>& Lines, const std::string& Text) {
    return static_cast<size_t>(std::count(Lines.begin(), Lines.end(), Text));
  }

  std::unique_ptr<TRig> R;
};

const char* const kConfigReads =
    "1:0:1 1:1:6 1:7:6 1:13:6 1:19:6 1:762:6 1:338:4 1:1272:4 1:1214:6 1:308:24 1:332:6 1:750:12";
const char* const kCurrentReads =
    "1:512:28 1:564:28 1:648:48 1:696:24 1:768:48 1:816:48 1:864:48 1:1024:64 1:1088:60 1:1154:6 2:32:6";

TEST_F(T106, FirstPollReadsTheConfigurationThenEveryPollTheCurrentValues) {
  TSimTEM106Meter m = StandardMeter();
  m.SetDayPointer(17);
  Make();
  R->Line.AddMeter(m);
  R->Line.AnswerOnlyAt(9600);
  EXPECT_EQ(R->Rig.Device().DeviceID, "T106");
  EXPECT_DOUBLE_EQ(R->Rig.Device().Period * 86400.0, 1.0);
  R->Rig.Start();
  EXPECT_EQ(R->Debug(), (std::vector<std::string>{"Use transfer rate: 9600 bps",
                                                  "Parameter[s] TEMx not found, use address 0 (RS232)"}));
  EXPECT_EQ(dynamic_cast<TArchiveDevice&>(R->Rig.Device()).Readers.size(), 3u);
  R->Rig.Poll();
  EXPECT_EQ(R->Line.LineEvents(), std::vector<std::string>{"9600 8N1"});
  const std::vector<TSimBytes> sent = R->Line.Requests();
  ASSERT_EQ(sent.size(), 23u);
  // the check byte makes the frame's 8-bit sum FFh
  EXPECT_EQ(Hex(sent[0]), "55 00 FF 0F 01 03 00 00 01 97");
  EXPECT_EQ(Hex(sent[22]), "55 00 FF 0F 02 02 20 06 72");
  EXPECT_EQ(Hex(sent[7]), Hex(TSimTEM106Line::RequestFrame(0, 1, {0x04, 0xF8, 4})));
  EXPECT_EQ(Reads(), std::string(kConfigReads) + " " + kCurrentReads);
  EXPECT_EQ(R->Debug(), (std::vector<std::string>{
                            "Mode of NYLD is setted",
                            "adr=0 Reading configuration...",
                            "adr=0 Day archive pointer=17",
                            "adr=0 Configuration read ok: SERIAL=123456 SYSTEMS=3",
                            "adr=0 Current data read successfully",
                            "Set interval=600 sec",
                        }));
  EXPECT_EQ(R->Rig.State(), stOk);
  EXPECT_EQ(Inform(), "+");
  EXPECT_DOUBLE_EQ(R->Rig.Device().Period * 1440.0, 10.0);
  R->Rig.Poll();
  EXPECT_EQ(Reads(), kCurrentReads);
  EXPECT_EQ(R->Line.LineEvents().size(), 1u);  // the mode is set once
}

TEST_F(T106, ChannelsCarryTheValuesOfEachMeter) {
  TSimTEM106Meter m = StandardMeter();
  m.Registers[32] = 0x21;
  m.Registers[37] = 0xFF;
  m.ClockOffset = 1.5 / 24;  // 13:30
  Make({{"TEM0", Variant(uint32_t{0})}});
  R->Line.AddMeter(m);
  R->Rig.Poll();
  struct TCase {
    int V;
    double Want;
  };
  const TCase cases[] = {
      {0, 0.5},      {6, 60.5},  {7, 0},       {8, 0.25},    {13, 1.5},     {14, 100},     {25, 111},
      {26, 200},     {31, 205},  {32, 1000.5}, {37, 6000.5}, {38, 1000.25}, {43, 6000.25}, {44, 1000.75},
      {49, 6000.75}, {50, 0x21}, {51, 0},      {55, 0xFF},   {57, 0},       {255, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.V);
    EXPECT_EQ(R->Rig.Number(dtDouble, ChannelAddr(0, c.V)), c.Want);
    EXPECT_EQ(R->Rig.Number(dtFloat, ChannelAddr(0, c.V)), static_cast<float>(c.Want));
    EXPECT_EQ(R->Rig.Value(dtFloat, ChannelAddr(0, c.V)).size(), 4u);
    EXPECT_EQ(R->Rig.Value(dtDouble, ChannelAddr(0, c.V)).size(), 8u);
  }
  EXPECT_NEAR(R->Rig.Number(dtDouble, ChannelAddr(0, 56)), EncodeDateTime(2023, 3, 15, 13, 30, 0, 0), 2.0 / 86400);
  EXPECT_EQ(Hex(R->Rig.Value(dtLong, ChannelAddr(0, 0))), "E8 03 00 00");
  EXPECT_EQ(Hex(R->Rig.Value(dtLong, ChannelAddr(0, 30))), "06 04 00 00");
  EXPECT_EQ(Hex(R->Rig.Value(dtLong, ChannelAddr(0, 31))), "00 00 00 00");
  EXPECT_TRUE(R->Rig.Value(dtByte, ChannelAddr(0, 0)).empty());
  EXPECT_TRUE(R->Rig.Value(dtString, ChannelAddr(0, 0)).empty());
  // beyond the list: nothing is written, the channel is off for now
  EXPECT_EQ(Hex(R->Rig.Value(dtLong, ChannelAddr(1, 0))), "00 00 00 00");
  EXPECT_EQ(R->Rig.ChannelState(dtFloat, ChannelAddr(1, 0)), stTempOff);
  EXPECT_FALSE(R->Rig.Ready(dtFloat, ChannelAddr(1, 0)));
}

// A meter never read is off: its channels are ready and show it, and the
// poll pass reports them so; a meter read shows its values.
TEST_F(T106, AMeterNeverReadShowsItsChannelsOff) {
  Make({{"TEM0", Variant(1)}, {"TEM1", Variant(2)}});
  R->Line.AddMeter(StandardMeter(1, 11));
  R->Line.AddMeter(StandardMeter(2, 12));
  R->Rig.Start();
  TChannel first, second;  // channel records of the two meters, as the pass reports them
  first.DType = second.DType = dtFloat;
  first.Addr = ChannelAddr(0, 0);
  second.Addr = ChannelAddr(1, 0);
  R->Rig.Device().Channels = {&first, &second};
  for (const TChannel* c : {&first, &second}) {
    EXPECT_TRUE(R->Rig.Ready(dtFloat, c->Addr));
    EXPECT_EQ(R->Rig.ChannelState(dtFloat, c->Addr), stOff);
  }
  EXPECT_TRUE(R->Rig.List().Poll());  // meter 1 is read
  R->Rig.Device().Channels.clear();
  EXPECT_EQ(Inform(), "+?");
  EXPECT_EQ(first.State, stOk);
  EXPECT_EQ(first.SendCount, 1);
  EXPECT_EQ(second.State, stOff);
  EXPECT_TRUE(second.DataReady);
  EXPECT_EQ(second.SendCount, 1);
}

TEST_F(T106, TotalsAreDividedByTheirChannelsDecimalCode) {
  struct TCase {
    uint8_t Code;
    double Volume, Energy;  // of 1234 + 0.5
  };
  const TCase cases[] = {
      {0, 1234.5, 1234.5},  {1, 1234.5, 1234.5},   {2, 1234.5, 123.45}, {3, 123.45, 12.345},   {4, 12.345, 1.2345},
      {5, 1.2345, 0.12345}, {6, 1234.5, 0.012345}, {7, 1234.5, 1234.5}, {200, 1234.5, 1234.5},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Code));
    TSimTEM106Meter m = StandardMeter();
    m.Memory[762 + 4] = c.Code;  // flow channel 4
    m.SetTotal(768, 4, 1234, 0.5f);
    m.SetTotal(816, 4, 1234, 0.5f);
    m.SetTotal(864, 4, 1234, 0.5f);
    Make();
    R->Line.AddMeter(m);
    R->Rig.Poll();
    EXPECT_DOUBLE_EQ(R->Rig.Number(dtDouble, ChannelAddr(0, 36)), c.Volume);
    EXPECT_DOUBLE_EQ(R->Rig.Number(dtDouble, ChannelAddr(0, 42)), c.Volume);
    EXPECT_DOUBLE_EQ(R->Rig.Number(dtDouble, ChannelAddr(0, 48)), c.Energy);
  }
}

TEST_F(T106, ChannelStatesFollowTheSystemsAndTheirErrorBits) {
  TSimTEM106Meter m = StandardMeter();
  m.Registers[32 + 1] = 0x20;  // system 1: temperatures wrong
  m.Registers[32 + 2] = 0x40;  // system 2: pressures wrong
  Make();
  R->Line.AddMeter(m);
  R->Rig.Poll();
  struct TCase {
    uint8_t DType;
    int V;
    uint8_t State;
  };
  const TCase cases[] = {
      {dtFloat, 0, stOk},              // sensor 0, system 0
      {dtDouble, 2, stWrong},          // sensor 2, system 1
      {dtFloat, 6, stOk},              // sensor 6, system 2 (its temperatures are fine)
      {dtFloat, 7, stOk},              // pressure 0, system 0
      {dtFloat, 9, stOk},              // pressure 2, system 1
      {dtFloat, 10, stOk},             // pressure 3: system 1 comes first
      {dtFloat, 11, stWrong},          // pressure 4, system 2
      {dtFloat, 13, stNotConnected},   // pressure 6: no system
      {dtFloat, 14, stOk},             // flow 0
      {dtFloat, 17, stNotConnected},   // flow 3: no system
      {dtFloat, 23, stNotConnected},   // flow 9 = channel 3 again
      {dtFloat, 24, stOk},             // flow 10 = channel 4
      {dtFloat, 29, stNotConnected},   // power 3
      {dtDouble, 35, stNotConnected},  // volume 3
      {dtDouble, 41, stNotConnected},  // mass 3
      {dtDouble, 49, stOk},            // energy 5, system 2
      {dtFloat, 50, stOk},             // error bytes and the clock belong to no system
      {dtFloat, 56, stOk},
      {dtLong, 0, stOk},             // the first counter
      {dtLong, 1, stOk},             // system 0
      {dtLong, 3, stOk},             // system 2
      {dtLong, 4, stNotConnected},   // system 3 does not exist
      {dtLong, 30, stNotConnected},  // system 5
      {dtLong, 25, stOk},            // system 0
      {dtLong, 31, stOk},
      {dtByte, 0, stOk},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.DType) + "/" + std::to_string(c.V));
    EXPECT_EQ(R->Rig.ChannelState(c.DType, ChannelAddr(0, c.V)), c.State);
  }
}

TEST_F(T106, MeterListComesFromNumberedKeys) {
  struct TCase {
    const char* Name;
    TRigParams Params;
    std::string Addresses;  // of the requests of one cycle
    std::string Line;
  };
  TRigParams seventeen;
  for (uint32_t n = 0; n <= 16; ++n) seventeen.push_back({"TEM" + std::to_string(n), Variant(n + 1)});
  std::string sixteen;
  for (int n = 1; n <= 16; ++n) sixteen += StrFmt(n > 1 ? " %d" : "%d", n);
  const TCase cases[] = {
      {"none", {}, "0", "Parameter[s] TEMx not found, use address 0 (RS232)"},
      {"gap",
       {{"TEM0", Variant(5)}, {"TEM1", Variant(7)}, {"TEM3", Variant(9)}},
       "5 7",
       "Found configuration for 2 TEM106 device[s] (RS485)"},
      {"zero ends",
       {{"TEM0", Variant(0)}, {"TEM1", Variant(7)}},
       "0",
       "Found configuration for 1 TEM106 device[s] (RS485)"},
      {"zero last",
       {{"TEM0", Variant(3)}, {"TEM1", Variant(0)}, {"TEM2", Variant(7)}},
       "3 0",
       "Found configuration for 2 TEM106 device[s] (RS485)"},
      {"low byte", {{"TEM0", Variant(0x1FE)}}, "254", "Found configuration for 1 TEM106 device[s] (RS485)"},
      {"the low byte of one among others",
       {{"TEM0", Variant(5)}, {"TEM1", Variant(0x1FE)}, {"TEM2", Variant(7)}},
       "5 254 7",
       "Found configuration for 3 TEM106 device[s] (RS485)"},
      {"seventeen", seventeen, sixteen, "Found configuration for 16 TEM106 device[s] (RS485)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Make(c.Params);
    R->Rig.Start();
    EXPECT_EQ(Count(R->Debug(), c.Line), 1u);
    const size_t meters = static_cast<size_t>(std::count(c.Addresses.begin(), c.Addresses.end(), ' ') + 1);
    EXPECT_EQ(dynamic_cast<TArchiveDevice&>(R->Rig.Device()).Readers.size(), 3 * meters);
    std::string addresses;
    for (size_t i = 0; i < meters; ++i) {
      R->Rig.Poll();
      const std::vector<TSimBytes> sent = R->Line.TakeRequests();
      ASSERT_FALSE(sent.empty());
      addresses += StrFmt(i ? " %d" : "%d", static_cast<int>(sent[0][1]));
    }
    EXPECT_EQ(addresses, c.Addresses);
    EXPECT_EQ(Inform(), std::string(meters, '-'));
    if (meters == 16) {
      EXPECT_FALSE(R->Rig.Device().FindParameter("TEM16")->Used);
    }
  }
}

TEST_F(T106, SpeedSetsTheLineMode) {
  struct TCase {
    double Speed;
    const char* Mode;
    bool Supported;
    const char* Named = nullptr;  // in "Use transfer rate: " (the speed when not given)
  };
  const TCase cases[] = {
      {9600, "9600 8N1", true},
      {19200, "19200 8N1", true},
      {38400, "38400 8N1", true},
      {57600, "57600 8N1", true},
      {4800, "9600 8N1", false},
      {115200, "9600 8N1", false},
      // the unsigned SPEED: -1 is 4294967295; from 2^31 up none the line has
      {-1, "9600 8N1", false, "4294967295"},
      {2147483648.0, "9600 8N1", false, "2147483648"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Speed);
    Make({{"SPEED", Variant(c.Speed)}});
    R->Line.AddMeter(StandardMeter());
    R->Rig.Start();
    EXPECT_EQ(R->Rig.OutOfRangeLines(), c.Supported ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"SPEED " + Variant(c.Speed).AsString() +
                                                                               " is out of range, default 9600 used"});
    const std::string named = c.Named != nullptr ? c.Named : Variant(c.Speed).AsString();
    std::vector<std::string> want = {"Use transfer rate: " + named + " bps"};
    if (!c.Supported) want.insert(want.begin(), "ERROR: Not supported transfer rate !");
    std::vector<std::string> debug = R->Debug();
    debug.resize(want.size());
    EXPECT_EQ(debug, want);
    R->Rig.Poll();
    EXPECT_EQ(R->Line.LineEvents(), std::vector<std::string>{c.Mode});
    EXPECT_EQ(Inform(), "+");
  }
}

TEST_F(T106, OneMeterPerPollAndPeriodSpreadsTheCycle) {
  Make({{"TEM0", Variant(1)}, {"TEM1", Variant(2)}, {"PERIOD", Variant(10.0)}});
  R->Line.AddMeter(StandardMeter(1, 11));
  R->Line.AddMeter(StandardMeter(2, 22));
  EXPECT_TRUE(R->Rig.Poll(false));
  EXPECT_EQ(Inform(), "+?");
  EXPECT_EQ(R->Line.TakeRequests()[0][1], 1);
  EXPECT_DOUBLE_EQ(R->Rig.Device().Period * 86400.0, 1.0);
  R->Rig.Advance(900);
  EXPECT_FALSE(R->Rig.Poll(false));
  R->Rig.Advance(101);
  EXPECT_TRUE(R->Rig.Poll(false));
  EXPECT_EQ(R->Line.TakeRequests()[0][1], 2);
  EXPECT_EQ(Inform(), "++");
  EXPECT_EQ(Count(R->Debug(), "Set interval=300 sec"), 1u);
  EXPECT_DOUBLE_EQ(R->Rig.Device().Period * 1440.0, 5.0);
  R->Rig.Advance(299000);
  EXPECT_FALSE(R->Rig.Poll(false));
  R->Rig.Advance(1001);
  EXPECT_TRUE(R->Rig.Poll(false));
  EXPECT_EQ(R->Line.TakeRequests()[0][1], 1);
}

TEST_F(T106, ARequestIsRepeatedMoreOftenForAMeterThatWasRead) {
  struct TCase {
    int32_t Retry;  // -1: the default
    size_t First;   // attempts while the meter was never read
    size_t Later;   // attempts once it was read
  };
  // a negative RETRY is out of range: the default 8
  const TCase cases[] = {{-1, 8, 16}, {3, 3, 6}, {1, 1, 2}, {0, 1, 1}, {-2, 8, 16}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Retry);
    TRigParams params;
    if (c.Retry != -1) params.push_back({"RETRY", Variant(c.Retry)});
    Make(params);
    R->Line.AddMeter(StandardMeter());
    R->Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
    const uint64_t start = MonoMs();
    R->Rig.Poll();
    EXPECT_EQ(RequestCount(), c.First);
    // TIMEOUT 100 rounds, 99 waits of 1 ms; each repeat goes out once the
    // line has been quiet as long
    EXPECT_EQ(MonoMs() - start, (2 * c.First - 1) * 99);
    EXPECT_EQ(Count(R->Debug(), "adr=0 Error reading systems configuration"), 1u);
    R->Line.ClearFaults();
    R->Rig.Poll();
    EXPECT_EQ(Inform(), "+");
    RequestCount();
    R->Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
    R->Rig.Poll();
    EXPECT_EQ(RequestCount(), c.Later);
    EXPECT_EQ(Count(R->Debug(), "adr=0 Error reading array of temperatures"), 1u);
    EXPECT_EQ(Inform(), "-");
  }
}

// A silent meter holds the line for at most 60 s an attempt, whatever
// TIMEOUT says; the bound used is logged. A TIMEOUT below 0 takes the
// default 100.
TEST_F(T106, TimeoutAboveSixtySecondsIsBounded) {
  const struct {
    Variant Timeout;
    uint64_t Waited;  // ms, one attempt
    const char* Line;
  } cases[] = {
      {60000, 59999, nullptr},
      {100000, 59999, "TIMEOUT 100000 is out of range, 60000 used"},
      {2000000000.0, 59999, "TIMEOUT 2000000000 is out of range, 60000 used"},
      {-5, 99, "TIMEOUT -5 is out of range, default 100 used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Timeout.AsString());
    Make({{"RETRY", Variant(1)}, {"TIMEOUT", c.Timeout}});
    R->Line.AddMeter(StandardMeter());
    R->Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
    const uint64_t start = MonoMs();
    R->Rig.Poll();
    EXPECT_EQ(RequestCount(), 1u);
    EXPECT_EQ(MonoMs() - start, c.Waited);
    EXPECT_EQ(R->Rig.LoggedCount(c.Line ? c.Line : "TIMEOUT 60000 is out of range, 60000 used"), c.Line ? 1u : 0u);
  }
}

TEST_F(T106, TimeoutCountsReceiveRoundsOfOneMillisecond) {
  struct TCase {
    int32_t Timeout;  // -1: the default
    int Delay;        // of every answer, ms
    bool Read;
  };
  const TCase cases[] = {{-1, 98, true}, {-1, 101, false}, {20, 18, true}, {20, 25, false}, {0, 0, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Timeout) + "/" + std::to_string(c.Delay));
    TRigParams params = {{"RETRY", Variant(1)}};
    if (c.Timeout != -1) params.push_back({"TIMEOUT", Variant(c.Timeout)});
    Make(params);
    R->Line.AddMeter(StandardMeter());
    if (c.Delay > 0) R->Line.Inject(TSimFaultKind::Delay, c.Delay, 0, -1);
    R->Rig.Poll();
    EXPECT_EQ(Inform(), c.Read ? "+" : "-");
  }
}

TEST_F(T106, FramesThatAreNoValidAnswerAreLoggedWithPacketDebug) {
  using K = TSimFaultKind;
  struct TCase {
    const char* Name;
    TSimFault Fault;
    std::string Line;
  };
  const TCase cases[] = {
      {"silent", {K::Silence, 0, 0, 1, 0}, "Not answer, recive:0 wait:7"},
      {"cut short", {K::Truncate, 5, 0, 1, 0}, "Not answer, recive:5 wait:7"},
      {"cut in the data", {K::Truncate, 7, 0, 1, 0}, "Not answer, recive:7 wait:8"},
      {"bad check", {K::BadCheck, 0, 0, 1, 0}, "Error checksum"},
      {"signature", {K::Model, 0, 0, 1, TSimTEM106Line::BadSignature}, "Invalid signature"},
      {"short data", {K::Model, 0, 0, 1, TSimTEM106Line::ShortData}, "Wrong length of answer:0 wait:1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Make({{"PACKETDEBUG", Variant(true)}, {"RETRY", Variant(2)}});
    R->Line.AddMeter(StandardMeter());
    R->Rig.Start();
    R->Debug();
    R->Line.Inject(c.Fault);
    R->Rig.Poll();
    const std::vector<std::string> debug = R->Debug();
    ASSERT_GE(debug.size(), 6u);
    EXPECT_EQ(debug[2], "HUX=255 RS=0 OUT 5500FF0F0103  000001  97");
    EXPECT_EQ(debug[4], c.Line);
    // the second attempt is answered
    EXPECT_EQ(debug[5], "HUX=255 RS=0 OUT 5500FF0F0103  000001  97");
    EXPECT_EQ(Inform(), "+");
    // read once: after an answer given up, the next request waits until it
    // has passed (its answers name nothing), and each answer is its own
    EXPECT_EQ(Count(debug, "adr=0 Configuration read ok: SERIAL=123456 SYSTEMS=3"), 1u);
  }
  // the whole answer as it came (bytes 1 to 4 echo nothing of the request)
  Make({{"PACKETDEBUG", Variant(true)}});
  R->Line.AddMeter(StandardMeter());
  R->Rig.Start();
  R->Debug();
  R->Rig.Poll();
  EXPECT_EQ(R->Debug()[3], "HUX=255 RS=0 IN  AA5AA5C35B01  03  34");
}

TEST_F(T106, ALengthAbove64CountsAs64) {
  Make({{"PACKETDEBUG", Variant(true)}});
  R->Line.AddMeter(StandardMeter());
  R->Rig.Poll();
  R->Debug();
  RequestCount();
  // the answer to the 64-byte read of the counters says 80 data bytes and
  // brings 64: its 71 bytes sum to FFh, so it is taken
  R->Line.Edit(0, [](TSimTEM106Meter& m) { m.PutInt(1024, 4242); });
  // the first seven reads go through, the eighth (1024, 64 bytes) gets the long length
  AnswerWhole(7);
  R->Line.Inject(TSimFault{TSimFaultKind::Model, 0, 0, 1, TSimTEM106Line::LongLength});
  R->Rig.Poll();
  const std::vector<std::string> debug = R->Debug();
  EXPECT_EQ(Count(debug, "Strange value of TLEN:80 limit to 64"), 1u);
  EXPECT_EQ(Inform(), "+");
  EXPECT_EQ(Hex(R->Rig.Value(dtLong, ChannelAddr(0, 0))), "92 10 00 00");
}

TEST_F(T106, AMeterThatDoesNotAnswerFailsAloneAndALineThatCannotSendFailsAll) {
  Make({{"TEM0", Variant(1)}, {"TEM1", Variant(2)}, {"RETRY", Variant(1)}});
  TFlakyLine& line = R->FailingLine();
  R->Line.AddMeter(StandardMeter(1, 11));
  R->Rig.Poll();
  R->Rig.Poll();  // meter 2 is not on the line
  EXPECT_EQ(R->Rig.State(), stOk);
  EXPECT_EQ(Inform(), "+-");
  EXPECT_EQ(R->Rig.ChannelState(dtFloat, ChannelAddr(1, 0)), stFailure);
  EXPECT_TRUE(R->Rig.Ready(dtFloat, ChannelAddr(1, 0)));
  EXPECT_EQ(R->Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stOk);
  EXPECT_EQ(Count(R->Debug(), "adr=2 Error reading systems configuration"), 1u);

  // requests cannot be sent: the device is in error, every meter shows '-'
  line.SendFails = true;
  R->Rig.Poll();
  EXPECT_EQ(R->Rig.State(), stError);
  EXPECT_EQ(Inform(), "--");
  EXPECT_EQ(R->Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stError);
  EXPECT_EQ(R->Rig.ChannelState(dtFloat, ChannelAddr(1, 0)), stError);
  EXPECT_TRUE(R->Rig.Ready(dtFloat, ChannelAddr(0, 0)));
  const std::vector<std::string> debug = R->Debug();
  EXPECT_EQ(Count(debug, "Can't send request"), 2u);  // a meter that was read gets two attempts
  EXPECT_EQ(debug.back(), "adr=1 Error reading array of temperatures");

  // the next meter answers: the one that could not be sent to keeps its
  // last values and is not read
  line.SendFails = false;
  R->Line.Edit(1, [](TSimTEM106Meter& m) { m.PutSingle(512, 99.5f); });
  R->Rig.Poll();
  EXPECT_EQ(R->Rig.State(), stOk);
  EXPECT_EQ(Inform(), "?-");
  EXPECT_FALSE(R->Rig.Ready(dtFloat, ChannelAddr(0, 0)));
  EXPECT_EQ(R->Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stError);
  R->Rig.Poll();
  EXPECT_EQ(Inform(), "+-");
  EXPECT_EQ(R->Rig.Number(dtFloat, ChannelAddr(0, 0)), 99.5);
}

TEST_F(T106, ALineModeThatCannotBeSetIsTriedAgainForTheSameMeter) {
  Make({{"TEM0", Variant(1)}, {"TEM1", Variant(2)}});
  TFlakyLine& line = R->FailingLine();
  R->Line.AddMeter(StandardMeter(1, 11));
  R->Line.AddMeter(StandardMeter(2, 22));
  line.ModeFails = true;
  R->Rig.Poll();
  EXPECT_EQ(R->Rig.State(), stError);
  EXPECT_EQ(Inform(), "--");
  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_EQ(R->Debug().back(), "Can't set NYLD mode");
  line.ModeFails = false;
  R->Rig.Poll();
  EXPECT_EQ(R->Line.TakeRequests()[0][1], 1);
  EXPECT_EQ(Inform(), "+?");
  EXPECT_EQ(R->Line.LineEvents(), std::vector<std::string>{"9600 8N1"});
}

TEST_F(T106, AConfigurationReadThatFailsHalfwayIsReadAgainWhole) {
  Make({{"RETRY", Variant(1)}});
  R->Line.AddMeter(StandardMeter());
  // the ninth read (the lower flow limits) is not answered
  AnswerWhole(8);
  R->Line.Inject(TSimFaultKind::Silence);
  R->Rig.Poll();
  EXPECT_EQ(Count(R->Debug(), "adr=0 Error reading g_pcnt_min configuration"), 1u);
  EXPECT_EQ(Inform(), "-");
  RequestCount();
  // once the answer given up is no longer awaited
  R->Rig.Advance(TNYLDevice::LateBoundMs);
  R->Rig.Poll();
  EXPECT_EQ(Reads(), std::string(kConfigReads) + " " + kCurrentReads);
  EXPECT_EQ(Inform(), "+");
}

// With RETRY 1 a request is asked once, and a read that fails is read again
// from its first item: every 7th answer held 200 ms to 4 s, in order and
// overtaken, the meter's configuration (12 requests) and its values (11)
// are read all the same within 300 s of polls as they fall due (a held
// answer is waited for as late as the answers were seen to come; given up,
// every read met one and none ended), and no value shown is wrong.
TEST_F(T106, RetryOneWithEverySeventhAnswerHeldStillReads) {
  std::vector<TShownValue> channels;
  for (uint16_t v = 0; v < 7; ++v) channels.push_back({dtFloat, ChannelAddr(0, v), 0});
  {
    Make({{"RETRY", Variant(1)}});
    R->Line.AddMeter(StandardMeter());
    R->Rig.Poll();
    channels = ShownValues(R->Rig, channels);
  }
  for (int held : {200, 1500, 4000})
    for (bool overtake : {false, true}) {
      SCOPED_TRACE(std::to_string(held) + " ms" + (overtake ? ", overtaken" : ", in order"));
      Make({{"RETRY", Variant(1)}, {"PERIOD", Variant(1.0)}});
      R->Line.AddMeter(StandardMeter());
      DelayEveryNth(R->Line, 7, held, overtake);
      int read = 0, polls = 0;
      std::vector<std::string> wrong;
      for (int second = 0; second < 300; ++second) {
        R->Rig.Advance(1000);
        if (!R->Rig.Poll(false)) continue;
        ++polls;
        bool all = true;
        for (const TShownValue& c : channels) {
          if (R->Rig.ChannelState(c.DType, c.Addr) != stOk) {
            all = false;
            continue;
          }
          const double v = R->Rig.Number(c.DType, c.Addr);
          if (v != c.Value) wrong.push_back("channel " + std::to_string(c.Addr) + " shows " + std::to_string(v));
        }
        read += all;
      }
      EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
      EXPECT_GT(read, 0) << "in " << polls << " polls";
      std::printf("T106 RETRY 1, every 7th held %d ms%s: %d of %d polls read\n", held,
                  overtake ? ", overtaken" : ", in order", read, polls);
    }
}

TEST_F(T106, AClockThatIsNoDateGivesZero) {
  TSimTEM106Meter m = StandardMeter();
  m.ClockRuns = false;
  m.PutBytes(1154, {0x00, 0x00, 0x12, 0x31, 0x02, 0x23});  // 31 February
  Make();
  R->Line.AddMeter(m);
  R->Rig.Poll();
  R->Debug();
  EXPECT_EQ(R->Rig.Number(dtDouble, ChannelAddr(0, 56)), 0.0);
  EXPECT_EQ(R->Debug(), std::vector<std::string>{"TEM-106 GetData Invalid argument to date encode"});
}

TEST_F(T106, WorksBehindTheConverterUnitOnTheBus) {
  Make({{"TEM0", Variant(3)}, {"SPEED", Variant(19200)}}, {.Address = 9});
  R->Line.AddMeter(StandardMeter(3, 33));
  R->Line.AnswerOnlyAt(19200);
  R->Rig.Poll();
  EXPECT_EQ(R->Rig.State(), stOk);
  const std::vector<TSimBytes> sent = R->Line.TakeRequests();
  ASSERT_EQ(sent.size(), 23u);
  EXPECT_EQ(Hex(sent[0]), "55 03 FC 0F 01 03 00 00 01 97");
  EXPECT_EQ(R->Rig.Number(dtFloat, ChannelAddr(0, 1)), 10.5);
  EXPECT_EQ(R->Rig.ChannelState(dtFloat, ChannelAddr(0, 1)), stOk);
}

// ---- the day archive ----

class T106Archive : public T106 {
 protected:
  static constexpr int32_t kDay = 2;  // the database's record type of day records
  static TDateTime March(int Day) { return EncodeDate(2023, 3, Day); }
  static std::string Source(int System, int32_t Serial = kSerial) {
    return "T106_VD" + std::to_string(System) + "_" + std::to_string(Serial);
  }
  TRig& MakeArchive(TRigParams Params = {}) {
    Params.push_back({"USEARCHIVES", Variant(true)});
    return Make(Params);
  }
  // The rows of one day record of a source: "paramid=value" (or "empty").
  std::vector<std::string> Rows(const std::string& DevID, TDateTime T) const {
    return RecordRows(R->Store(), DevID, kDay, T);
  }
  // A day record stamped Stamp (the day after the one it covers) whose
  // values tell their place: flow channel k has decimal code 4 (volumes and
  // masses / 100, energies / 1000) for k = 0, else 0.
  static TSimTEM106Day Day(TDateTime Stamp, float Base = 0) {
    TSimTEM106Day d;
    d.Stamp = Stamp;
    d.Codes = {4, 0, 0, 0, 0, 0};
    for (size_t k = 0; k < 6; ++k) {
      d.VolumeInt[k] = 100000 * static_cast<int32_t>(k + 1);
      d.VolumeFrac[k] = 0.5f;
      d.MassInt[k] = 200000 * static_cast<int32_t>(k + 1);
      d.MassFrac[k] = 0.25f;
      d.EnergyInt[k] = 1000 * static_cast<int32_t>(k + 1);
      d.Pressures[k] = 0.5f * static_cast<float>(k + 1);
      d.FlowValues[k] = 30.0f + static_cast<float>(k);
      d.Counters[0][k] = 7200;
      d.Counters[1][k] = 86400;
      d.Counters[2][k] = 1800;
      d.Counters[3][k] = 0;
      d.Counters[4][k] = 36000 + static_cast<int32_t>(k) * 3600;
    }
    for (size_t k = 0; k < 7; ++k) d.Temperatures[k] = Base + 10.0f * static_cast<float>(k) + 0.5f;
    d.CommonTime = 360000;
    return d;
  }
  // Records stamped From .. To (March) written round the ring from slot At.
  static void WriteDays(TSimTEM106Meter& M, int At, int From, int To) {
    M.SetDayPointer(At);
    for (int d = From; d <= To; ++d) M.WriteDay(Day(March(d), static_cast<float>(d)));
  }
};

TEST_F(T106Archive, EveryHeatSystemIsASourceWithItsFlowSettings) {
  TSimTEM106Meter m = StandardMeter(7, kSerial);
  m.Memory[1 + 1] = 5;  // system 1 is a flow meter: no archive
  MakeArchive({{"TEM0", Variant(7)}});
  R->Line.AddMeter(m);
  R->Store().Store(Source(0), kDay, March(14));  // nothing due
  R->Store().Store(Source(2), kDay, March(14));
  R->Rig.Poll();
  EXPECT_EQ(R->Store().CountCalls("Reg_Device T106_D_123456"), 1u);
  EXPECT_EQ(R->Store().CountCalls("Reg_VDevice " + Source(0) + " T106_D_123456"), 1u);
  EXPECT_EQ(R->Store().CountCalls("Reg_VDevice " + Source(1)), 0u);
  EXPECT_EQ(R->Store().CountCalls("Reg_VDevice " + Source(2) + " T106_D_123456"), 1u);
  // lower limit: % x upper limit x 0.0005; upper: % x upper limit x 0.01
  EXPECT_EQ(
      R->Store().CountCalls("WriteAttribute " + Source(0) + " " +
                            Win1251("10=Подача+Расход. 15=2 11=0 14=7 3=Q = М1(h1 - h2) 4=0.01 5=0.03 6=10 7=19.8 "
                                    "1=15 2=20 20=")),
      1u);
  EXPECT_EQ(R->Store().CountCalls("WriteAttribute " + Source(2) + " " +
                                  Win1251("10=ГВС с циркуляц. 15=7 11=2 14=7 3=Q = М1(h1 - hxв) - М2(h2 - hxв) 4=0.15 "
                                          "5=0.21 6=48 7=57 1=35 2=40 20=")),
            1u);
  const std::vector<std::string> debug = R->Debug();
  EXPECT_EQ(Count(debug, "register hardware device: HDevID:T106_D_123456 DevClassID:1 DevCatID:T106 TypeName:'" +
                             Win1251("ТЭМ-106") + "' SerNum:123456 Version:''"),
            1u);
  EXPECT_EQ(Count(debug,
                  "ReadArchivePossible(SubDevID=1) TEM0 ConfigRead=1 TEMState=0 SYSTEM_COUNT=3 "
                  "SYSTEM_INDEX_J=1 SYSTEM_TYPE=5 result=0"),
            1u);
  EXPECT_EQ(Count(debug, "GetArchiveInfo(SubDevID=2) I=0 J=2 DevID=" + Source(2)), 1u);
}

TEST_F(T106Archive, SystemTypesNameTheSourceAndItsFormula) {
  struct TCase {
    uint8_t Type;
    const char* Text;
    const char* Formula;
  };
  const TCase cases[] = {
      {0, "Подача", "Q = М(h1 - h2)"},
      {1, "Обратка", "Q = М(h1 - h2)"},
      {3, "?", "?"},
      {4, "Двухпоточник (Открытая система)", "Q = Q1+Q2 = М1(h1 - h2) + (М1-М2)(h2 - hxв)"},
      {6, "Магистраль", "Q = Мh"},
      {8, "Тупиковая ГВС", "Q = М(h1 - hхв)"},
      {9, "Температура", "?"},
      {10, "?", "?"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Type));
    TSimTEM106Meter m = StandardMeter(0, kSerial);
    m.SetSystems({{c.Type, 0x00, 0x01, 0x01}});  // no flow channel: no flow attributes
    MakeArchive();
    R->Line.AddMeter(m);
    R->Store().Store(Source(0), kDay, March(14));  // nothing due
    R->Rig.Poll();
    EXPECT_EQ(R->Store().CountCalls("WriteAttribute " + Source(0) + " 10=" + Win1251(c.Text) +
                                    " 15=" + std::to_string(c.Type) + " 11=0 14=0 3=" + Win1251(c.Formula) + " 20="),
              1u);
  }
}

TEST_F(T106Archive, DayRecordsAreReadRoundTheRing) {
  TSimTEM106Meter m = StandardMeter();
  m.Memory[13 + 2] = 0x50;              // system 2: sensors 4 and 6 only
  m.Memory[19 + 2] = 0x30;              // pressures 4 and 5 only
  WriteDays(m, 364, 9, 15);             // slots 364 .. 367, 0 .. 2; the pointer at 3
  m.Archive[2 * 384 + 362 + 0] = 0x91;  // stamp 15: system 0's error byte
  m.Archive[2 * 384 + 377] = 1;         // and the flag
  m.Archive[2 * 384 + 286 + 4] = 0x7F;  // and temperature 1 no number (NaN)
  m.Archive[2 * 384 + 286 + 5] = 0xC0;
  MakeArchive();
  R->Line.AddMeter(m);
  R->Store().Store(Source(0), kDay, March(10));
  R->Store().Store(Source(1), kDay, March(13));
  R->Store().Store(Source(2), kDay, March(13));
  R->Rig.Poll();
  const std::vector<std::string> full = {"1=12.5",     "2=22.5",     "3=2000.0025", "4=400000.25", "5=1000.005",
                                         "6=200000.5", "8=0.859845", "10=4.9346",   "11=9.8692",   "46=30",
                                         "47=31",      "9=2",        "40=24",       "41=0.5",      "42=0",
                                         "44=10",      "45=100",     "39=0"};
  EXPECT_EQ(Rows(Source(0), March(11)), full);
  EXPECT_EQ(Rows(Source(0), March(12)).size(), 18u);
  EXPECT_EQ(Rows(Source(0), March(12))[0], "1=13.5");
  EXPECT_EQ(Rows(Source(0), March(13))[0], "1=14.5");
  // the value that is no number is left out; error byte 91h with the flag: 1 + 8 + 16 + 32
  std::vector<std::string> last = Rows(Source(0), March(14));
  ASSERT_EQ(last.size(), 17u);
  EXPECT_EQ(last[0], "1=15.5");
  EXPECT_EQ(last[1], "3=2000.0025");
  EXPECT_EQ(last.back(), "39=57");
  EXPECT_EQ(Rows(Source(0), March(15)).size(), 0u);  // not due yet
  // type 8: 1, 16, 3, 5, 8 (the energy of sensor 2's index), 10, 12, 46,
  // the counters of system 1; the flag alone gives 32
  EXPECT_EQ(
      Rows(Source(1), March(14)),
      (std::vector<std::string>{"1=35.5", "16=45.5", "3=600000.25", "5=300000.5", "8=2579.535", "10=14.8038",
                                "12=19.7384", "46=32", "9=2", "40=24", "41=0.5", "42=0", "44=11", "45=100", "39=32"}));
  // type 7 without a third pressure and a third sensor: as types 2
  EXPECT_EQ(Rows(Source(2), March(14)),
            (std::vector<std::string>{"1=55.5", "2=75.5", "3=1000000.25", "4=1200000.25", "5=500000.5", "6=600000.5",
                                      "8=4299.225", "10=24.673", "11=29.6076", "46=34", "47=35", "9=2", "40=24",
                                      "41=0.5", "42=0", "44=12", "45=100", "39=32"}));
  const std::vector<std::string> debug = R->Debug();
  EXPECT_EQ(Count(debug, "GetArchiveRecord Exception: try add NAN to archive record"), 1u);
  // one search per source; the cursor walks on from there
  EXPECT_EQ(Count(debug, "FindDayArchive2 OK=367"), 1u);
  EXPECT_EQ(Count(debug, "FindDayArchive2 OK=2"), 2u);
  EXPECT_EQ(Count(debug, "Record read OK=0"), 1u);
}

TEST_F(T106Archive, SearchAndReadRequestsOnTheWire) {
  TSimTEM106Meter m = StandardMeter();
  m.SetSystems({{2, 0x03, 0x03, 0x03}});
  WriteDays(m, 0, 13, 15);  // slots 0 .. 2
  MakeArchive();
  R->Line.AddMeter(m);
  R->Store().Store(Source(0), kDay, March(13));
  R->Rig.Poll();
  const std::vector<TSimBytes> sent = R->Line.Requests();
  ASSERT_EQ(sent.size(), 23u + 7u);
  // after the poll: the stamp of record 2 (the last written one: the
  // meter's own day), then the record in six pieces of 64 bytes
  EXPECT_EQ(Hex(sent[23]), "55 00 FF 0F 03 05 04 00 05 13 00 78");
  EXPECT_EQ(Reads().substr(std::string(kConfigReads).size() + std::string(kCurrentReads).size() + 2),
            "3:00 05 13 00:4 3:00 05 13 00:64 3:00 05 13 40:64 3:00 05 13 80:64 3:00 05 13 C0:64 3:00 05 14 00:64 "
            "3:00 05 14 40:64");
  EXPECT_EQ(Rows(Source(0), March(14)).size(), 18u);
}

TEST_F(T106Archive, AMissingDayBecomesAnEmptyRecordAndTheNextOneIsRead) {
  TSimTEM106Meter m = StandardMeter();
  m.SetSystems({{2, 0x03, 0x03, 0x03}});
  // the meter was off on 12 March: no record stamped 13; the pointer at 2
  m.SetDayPointer(364);
  for (int d : {9, 10, 11, 12, 14, 15}) m.WriteDay(Day(March(d), static_cast<float>(d)));
  MakeArchive();
  R->Line.AddMeter(m);
  R->Store().Store(Source(0), kDay, March(10));
  R->Rig.Poll();
  EXPECT_EQ(Rows(Source(0), March(11))[0], "1=12.5");
  EXPECT_EQ(Rows(Source(0), March(12)), std::vector<std::string>{"empty"});
  EXPECT_EQ(Rows(Source(0), March(13))[0], "1=14.5");
  EXPECT_EQ(Rows(Source(0), March(14))[0], "1=15.5");
  const std::vector<std::string> debug = R->Debug();
  EXPECT_EQ(Count(debug, "Record not found ! (DT < ar.RecTime)"), 1u);
  // the search lands one record early and walks on
  EXPECT_EQ(Count(debug, "LastRecNum=1  CurDate=" + DateToText(March(15)) + "  SearchingDate=" + DateToText(March(12)) +
                             "  DateDiff=-3  RecNum=366  FoundDate=" + DateToText(March(11))),
            1u);
  EXPECT_EQ(Count(debug, "FindDayArchive2 OK=367"), 1u);
}

TEST_F(T106Archive, DaysTheRingDoesNotHoldAreEmptyRecords) {
  struct TCase {
    const char* Name;
    TDateTime Stored;  // the newest day in the database
    int Pointer;
    std::vector<int> Stamps;  // written from slot Pointer - size on
    std::string Line;
    size_t Empty;  // empty records of the pass
  };
  const TCase cases[] = {
      // 400 days back is more than a turn of the ring
      {"too old", March(15) - 402, 5, {14, 15}, "adr=0 RecNum==-1", 4},
      // every record is newer than the day
      {"overwritten", March(10), 3, {13, 14, 15}, "FindDayArchive2 record not found =" + DateToText(March(12)), 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSimTEM106Meter m = StandardMeter();
    m.SetSystems({{2, 0x03, 0x03, 0x03}});
    m.SetDayPointer(c.Pointer - static_cast<int>(c.Stamps.size()));
    for (int d : c.Stamps) m.WriteDay(Day(March(d)));
    MakeArchive();
    R->Line.AddMeter(m);
    R->Store().Store(Source(0), kDay, c.Stored);
    R->Rig.Poll();
    const std::vector<std::string> debug = R->Debug();
    EXPECT_GE(Count(debug, c.Line), 1u);
    size_t empty = 0;
    for (const auto& row : R->Store().Data)
      if (!row.Val) ++empty;
    EXPECT_EQ(empty, c.Empty);
  }
}

TEST_F(T106Archive, StampsThatAreNoDateAreWalkedOver) {
  TSimTEM106Meter m = StandardMeter();
  m.SetSystems({{2, 0x03, 0x03, 0x03}});
  // slots 10 .. 13: stamps 12, (month 13), 13, 15; the pointer at 14
  m.SetDayPointer(10);
  for (int d : {12, 13, 13, 15}) m.WriteDay(Day(March(d), static_cast<float>(d)));
  m.Archive[11 * 384 + 2] = 0x13;
  MakeArchive();
  R->Line.AddMeter(m);
  R->Store().Store(Source(0), kDay, March(11));
  R->Rig.Poll();
  // 12 March (stamp 13): two days before the last record is slot 11, whose
  // stamp is no date: the search walks on to slot 12
  EXPECT_EQ(Rows(Source(0), March(12))[0], "1=13.5");
  EXPECT_EQ(Rows(Source(0), March(13)), std::vector<std::string>{"empty"});
  EXPECT_EQ(Rows(Source(0), March(14))[0], "1=15.5");
  EXPECT_EQ(Count(R->Debug(), "FindDayArchive2 OK=12"), 1u);
}

TEST_F(T106Archive, FaultsLeaveTheDayForTheNextPass) {
  TSimTEM106Meter m = StandardMeter();
  m.SetSystems({{2, 0x03, 0x03, 0x03}});
  WriteDays(m, 0, 12, 15);  // slots 0 .. 3
  MakeArchive({{"RETRY", Variant(1)}});
  R->Line.AddMeter(m);
  R->Store().Store(Source(0), kDay, March(13));
  // the search's stamp read is not answered (twice: the meter was read):
  // nothing is stored, the day comes again
  AnswerWhole(23);
  R->Line.Inject(TSimFaultKind::Silence, 0, 0, 2);
  R->Rig.Poll();
  EXPECT_EQ(Rows(Source(0), March(14)).size(), 0u);
  std::vector<std::string> debug = R->Debug();
  EXPECT_EQ(Count(debug, "ERROR: TT106Device.ReadDayArchiveRecordTime ! RecNumber=3"), 1u);
  EXPECT_EQ(Count(debug, "FindDayArchive2 exchange ERROR =" + DateToText(March(15))), 1u);
  R->Rig.Advance(1000);
  R->Rig.Poll();
  EXPECT_EQ(Rows(Source(0), March(14)).size(), 18u);

  // on a new rig: a piece of the record is not answered: the cursor stays,
  // nothing is stored
  MakeArchive({{"RETRY", Variant(1)}});
  R->Line.AddMeter(m);
  R->Store().Store(Source(0), kDay, March(13));
  AnswerWhole(23 + 1 + 3);
  R->Line.Inject(TSimFaultKind::BadCheck, 0, 0, 2);
  R->Rig.Poll();
  EXPECT_EQ(Rows(Source(0), March(14)).size(), 0u);
  debug = R->Debug();
  EXPECT_EQ(Count(debug, "ReadDayArchiveRecord ERR=3"), 1u);
  R->Rig.Advance(1000);
  R->Rig.Poll();
  EXPECT_EQ(Rows(Source(0), March(14)).size(), 18u);
  EXPECT_EQ(Count(R->Debug(), "FindDayArchive2 OK=2"), 0u);  // no second search
}

TEST_F(T106Archive, ARecordAtTheCursorOlderThanTheDayIsAskedForAgain) {
  TSimTEM106Meter m = StandardMeter();
  m.SetSystems({{2, 0x03, 0x03, 0x03}});
  WriteDays(m, 0, 11, 14);        // slots 0 .. 3; the meter has not written 15 yet
  m.Archive[4 * 384 + 0] = 0x00;  // slot 4: a record of last year
  m.Archive[4 * 384 + 1] = 0x15;
  m.Archive[4 * 384 + 2] = 0x03;
  m.Archive[4 * 384 + 3] = 0x22;
  m.SetDayPointer(4);
  MakeArchive();
  R->Line.AddMeter(m);
  R->Store().Store(Source(0), kDay, March(12));
  R->Rig.Poll();
  EXPECT_EQ(Rows(Source(0), March(13))[0], "1=14.5");
  EXPECT_EQ(Rows(Source(0), March(14)).size(), 0u);
  EXPECT_EQ(Count(R->Debug(), "NOT POSSIBLE !!!   DT > ar.RecTime"), 1u);
  // the meter writes the record; the next pass reads it at the cursor
  R->Line.Edit(0, [](TSimTEM106Meter& M) { M.WriteDay(Day(March(15), 15)); });
  R->Rig.Advance(1000);
  R->Rig.Poll();
  EXPECT_EQ(Rows(Source(0), March(14))[0], "1=15.5");
}

TEST_F(T106Archive, ADamagedRecordAtTheCursorIsSearchedAgain) {
  TSimTEM106Meter m = StandardMeter();
  m.SetSystems({{2, 0x03, 0x03, 0x03}});
  WriteDays(m, 0, 12, 15);  // slots 0 .. 3
  MakeArchive({{"ARCPRIORITY", Variant(1)}});
  R->Line.AddMeter(m);
  R->Store().Store(Source(0), kDay, March(12));
  R->Rig.Poll();  // 13 March from slot 2; the cursor at slot 3
  EXPECT_EQ(Rows(Source(0), March(13))[0], "1=14.5");
  // slot 3 gets a stamp that is no date: the cursor is dropped and the day
  // searched again; the search walks the whole ring once without finding it
  R->Line.Edit(0, [](TSimTEM106Meter& M) { M.Archive[3 * 384 + 2] = 0x13; });
  R->Rig.Advance(1000);
  R->Rig.Poll();
  EXPECT_EQ(Rows(Source(0), March(14)).size(), 0u);
  EXPECT_EQ(Count(R->Debug(), "Record without date at the cursor, searching again"), 1u);
  R->Rig.Advance(1000);
  RequestCount();
  R->Rig.Poll();
  EXPECT_EQ(Rows(Source(0), March(14)), std::vector<std::string>{"empty"});
  EXPECT_EQ(Count(R->Debug(), "adr=0 no record of the day in the whole ring"), 1u);
  EXPECT_EQ(RequestCount(), 11u + 368u);
}

TEST_F(T106Archive, APointerOutsideTheRingReadsNothingUntilTheNextPollReadsItAgain) {
  TSimTEM106Meter m = StandardMeter();
  m.SetSystems({{2, 0x03, 0x03, 0x03}});
  WriteDays(m, 0, 12, 15);
  m.SetRawPointer(0x200000 + 0x51000 + 384 * 368);  // one past the ring
  MakeArchive();
  R->Line.AddMeter(m);
  R->Store().Store(Source(0), kDay, March(12));
  R->Rig.Poll();
  EXPECT_TRUE(Rows(Source(0), March(13)).empty());
  const std::vector<std::string> debug = R->Debug();
  EXPECT_EQ(Count(debug, "adr=0 Day archive pointer=368"), 1u);
  EXPECT_EQ(Count(debug, "adr=0 Day archive pointer out of range: 368"), 1u);
  EXPECT_EQ(Count(debug, "FindDayArchive2 exchange ERROR =" + DateToText(March(14))), 1u);
  // the meter's next poll reads the pointer again: once in the ring, the
  // day archive is read without a reload
  R->Line.Edit(0, [](TSimTEM106Meter& M) { M.SetDayPointer(4); });
  R->Rig.Advance(1000);
  R->Rig.Poll();
  EXPECT_EQ(Count(R->Debug(), "adr=0 Day archive pointer=4"), 1u);
  EXPECT_FALSE(Rows(Source(0), March(13)).empty());
  // and only then: a pointer in the ring is not read again
  R->Rig.Advance(1000);
  R->Rig.Poll();
  EXPECT_EQ(Count(R->Debug(), "adr=0 Day archive pointer=4"), 0u);
}

TEST_F(T106Archive, APointerAtRecordZeroMakesTheLastRecord367) {
  TSimTEM106Meter m = StandardMeter();
  m.SetSystems({{2, 0x03, 0x03, 0x03}});
  WriteDays(m, 364, 12, 15);  // slots 364 .. 367; the pointer back at 0
  ASSERT_EQ(m.DayPointer(), 0);
  MakeArchive();
  R->Line.AddMeter(m);
  R->Store().Store(Source(0), kDay, March(13));
  R->Rig.Poll();
  EXPECT_EQ(Rows(Source(0), March(14))[0], "1=15.5");
  EXPECT_EQ(Count(R->Debug(), "FindDayArchive2 OK=367"), 1u);
}

TEST_F(T106Archive, AMeterThatFailedHasNoArchiveUntilItIsReadAgain) {
  TSimTEM106Meter m = StandardMeter();
  WriteDays(m, 0, 12, 15);
  MakeArchive({{"RETRY", Variant(1)}});
  R->Line.AddMeter(m);
  R->Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
  R->Rig.Poll();
  EXPECT_EQ(R->Store().Calls.size(), 0u);
  R->Line.ClearFaults();
  R->Rig.Poll();
  EXPECT_EQ(R->Store().CountCalls("Reg_VDevice " + Source(0)), 1u);
}

// Every Nth answer comes 2, 5 or 10 times the wait for it (TIMEOUT 100
// rounds of 1 ms) after its request, before the next request, in its wait or
// behind its answer, for many passes: no value is shown and no record stored
// that a line without faults does not give, no day the meter holds is
// stored empty, and records are still stored: every 7th answer held, at
// least half as many as without faults (TLateCounts).
TEST_F(T106Archive, LateAnswersNeverLandInAnotherRequest) {
  std::vector<TShownValue> channels;
  for (uint16_t v = 0; v < 56; ++v) channels.push_back({dtDouble, static_cast<uint16_t>(v << 8), 0});
  std::map<std::string, std::vector<std::string>> clean;
  std::vector<TLateNthRun> runs = LateRunsEveryNth(5, 7);
  for (const TLateNthRun& c : LateRunsEveryNth(kCountEvery, kCountEvery))
    if (c.Every != 0 && c.Run.Times < 10) runs.push_back(c);
  TLateCounts counts("T106");
  for (const TLateNthRun& c : runs) {
    const std::string& run = c.Name;
    SCOPED_TRACE(run);
    TSimTEM106Meter m = StandardMeter();
    WriteDays(m, 360, 5, 15);  // days 4 .. 14; the meter lacks 2 and 3
    MakeArchive({{"ARCPRIORITY", Variant(100)}});
    R->Line.AddMeter(m);
    for (int j = 0; j < 3; ++j) R->Store().Store(Source(j), kDay, March(1));
    for (const TShownValue& ch : channels) R->Rig.Channel(ch.DType, ch.Addr);
    if (c.Every == 0) {
      R->Rig.Poll();
      channels = ShownValues(R->Rig, channels);
    } else {
      HoldEveryNth(R->Line, c.Every, 100, c.Run);
    }
    int ok = 0;
    const std::vector<std::string> wrong =
        counts.Poll(R->Rig, c.Every == 0, 30, 1000, channels, &ok, [&] { return StoredRecords(R->Store()).size(); });
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    EXPECT_GT(ok, 0);
    if (c.Every == 0 || c.Every == kCountEvery) counts.Add(run);
    if (c.Every == 0) {
      clean = StoredRecords(R->Store());
      // 3 systems x the days from 2 March, of which 2 the meter lacks
      EXPECT_GE(clean.size(), 3u * 11u);
      continue;
    }
    const std::vector<std::string> bad = RecordsNotIn(R->Store(), clean);
    EXPECT_TRUE(bad.empty()) << bad.size() << " wrong, first: " << bad.front();
    const size_t stored = StoredRecords(R->Store()).size();
    EXPECT_GT(stored, 0u);
    std::printf("[ T106 ] %s: %zu of %zu records stored, %d channel values seen ok\n", run.c_str(), stored,
                clean.size(), ok);
  }
  counts.Report();
  // the days the meter lacks are empty, the others are not
  size_t empty = 0;
  for (const auto& [key, rows] : clean) empty += rows == std::vector<std::string>{"empty"} ? 1 : 0;
  EXPECT_EQ(empty, 6u);
}

// The day record of the demo line's second meter fifty days back: volumes
// 1400, masses 1250 and energies 575 GJ (494.41 Gcal) on every flow channel
// (decimal code 3: volumes and masses / 10, energies / 100), no fractions.
TSimTEM106Day SiteDay(TDateTime Stamp) {
  TSimTEM106Day d;
  d.Stamp = Stamp;
  d.Codes = {3, 3, 3, 0, 0, 0};
  for (size_t k = 0; k < 6; ++k) {
    d.VolumeInt[k] = 14000;
    d.MassInt[k] = 12500;
    d.EnergyInt[k] = 57500;
    d.FlowValues[k] = 2.0f;
    d.Pressures[k] = 0.5f;
    for (auto& c : d.Counters) c[k] = 86400 * 50;
  }
  for (size_t k = 0; k < 7; ++k) d.Temperatures[k] = 75.0f - 10.0f * static_cast<float>(k);
  d.CommonTime = 86400 * 50;
  return d;
}

// The answer to the second piece of a day record is first the answer to the
// first piece again (a late answer, as when the first piece's request was
// given up), the right one behind it. The pieces carry no address: taken,
// the first 64 bytes of the record stand at bytes 64 .. 127, where the mass
// integer parts are read from the volume fractions (0) and the energy
// fraction of flow channel 0 from the volume integer part of flow channel 2
// (14000, read as a Single a denormal 1.96e-41): the record was stored with
// masses 0 and an energy of 1.7e-43. No answer given up explains the late
// answer (seen before the third piece): such a record is read again, and
// stored as the meter holds it.
TEST_F(T106Archive, APieceOfTheRecordTakenForAnotherIsNeverStored) {
  TSimTEM106Meter m = StandardMeter();
  m.SetSystems({{2, 0x03, 0x03, 0x03}});
  m.SetDayPointer(0);
  m.WriteDay(SiteDay(March(15)));  // slot 0: 14 March
  MakeArchive();
  R->Line.AddMeter(m);
  R->Store().Store(Source(0), kDay, March(13));
  // config and current values, the stamp of the search, the first piece;
  // then the second piece's answer comes after the first piece's again
  AnswerWhole(23 + 1 + 1);
  R->Line.Inject(TSimFaultKind::Late, 20, 0, 1);
  R->Rig.Poll();
  const std::vector<std::string> rows = Rows(Source(0), March(14));
  ASSERT_EQ(rows.size(), 18u);
  EXPECT_EQ(rows[2], "3=1250");
  EXPECT_EQ(rows[3], "4=1250");
  EXPECT_EQ(rows[6], "8=494.410875");
  EXPECT_EQ(Count(R->Debug(), "a late answer nothing explains showed during the reads, reading again"), 1u);
}

}  // namespace
