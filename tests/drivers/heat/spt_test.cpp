// The SPT941 and SPT943 heat computer driver (model key "SPT") against a
// simulated computer on an in-process line (and once behind the converter
// unit on the bus), on the rig's fake clock (15 March 2023 12:00): the exact
// requests of a first and a later poll, the configuration from the parameter
// database, the values and states of the channels, the repeats and faults
// with the states and periods they leave, and the hour records that reach an
// archive database in memory.
#include "sim/line/spt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "core/support/number_helpers.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/win1251.h"
#include "tests/support/driver_rig.h"
#include "tests/support/fake_archive_store.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/late_answers.h"

namespace {

using TParams = std::vector<std::pair<std::string, Variant>>;

constexpr double kSecond = 1.0 / 86400.0, kMinute = 1.0 / 1440.0;

// The computer's line as the device's own line, failing on request; every
// block sent is kept.
class TTestLine : public TFlakyLine {
 public:
  using TFlakyLine::TFlakyLine;
  bool Send(const uint8_t* Buf, uint16_t Len) override {
    Blocks.push_back(Hex(std::vector<uint8_t>(Buf, Buf + Len)));
    return TFlakyLine::Send(Buf, Len);
  }

  std::vector<std::string> Blocks;
};

// An SPT device in [DIRECT] with DEBUG=1 on the simulated computer.
struct TSPTRig {
  explicit TSPTRig(const TSimSPTMeter& Meter = TSimSPTMeter::SPT943(), const TParams& Params = {}) : Sim(Meter) {
    for (const auto& [name, value] : Params) Rig.Param(name, value);
    Rig.Param("DEBUG", Variant(int32_t{1}));
    Rig.Line(Sim);
    Line = &Rig.FailingLine<TTestLine>();
  }
  // The requests the computer took since the last call, as "function data"
  // ("3F 00 00 00 00"); the frames themselves are checked by the computer.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const auto& r : Sim.TakeRequests()) out.push_back(Hex(std::vector<uint8_t>(r.begin() + 2, r.end() - 2)));
    return out;
  }
  // How often the device logged Line since the last call (forgets the log).
  size_t Count(const std::string& Line) {
    const std::vector<std::string> d = Rig.TakeDeviceLines();
    return static_cast<size_t>(std::count(d.begin(), d.end(), Line));
  }
  double Minutes() { return Rig.Device().Period / kMinute; }

  TSimSPT Sim;
  TDriverRig Rig{"SPT", {.Port = TRigPort::Direct}};
  TTestLine* Line = nullptr;  // owned by the device
};

// The configuration pages of an SPT943 (parameters 32, 82, 132, 39, 95 ..
// 105, 145 .. 155, 43, 44) and of an SPT941 (32, 33, 68, 41 .. 51, 58, 59).
const std::vector<std::string> kConfig943 = {
    "45 08 00 01 00", "45 14 00 01 00", "45 21 00 01 00", "45 09 00 01 00", "45 17 00 01 00",
    "45 18 00 01 00", "45 19 00 01 00", "45 1A 00 01 00", "45 24 00 01 00", "45 25 00 01 00",
    "45 26 00 01 00", "45 0A 00 01 00", "45 0B 00 01 00",
};
const std::vector<std::string> kConfig941 = {
    "45 08 00 01 00", "45 11 00 01 00", "45 0A 00 01 00", "45 0B 00 01 00", "45 0C 00 01 00", "45 0E 00 01 00",
};
// The data requests of every poll.
const std::vector<std::string> kData943 = {
    "52 00 02 30 00",                                      // TV1 current data
    "52 30 02 30 00",                                      // TV2 current data
    "45 09 01 01 00", "45 0A 01 01 00",                    // TV1 totals: pages 265, 266
    "45 9D 01 01 00", "45 9E 01 01 00", "45 9F 01 01 00",  // TV2 totals: pages 413 .. 415
    "52 20 05 24 00",                                      // TV1 increments
    "52 68 05 24 00",                                      // TV2 increments
    "52 F3 00 06 00",                                      // clock
};
const std::vector<std::string> kData941 = {
    "52 00 02 1C 00", "45 09 01 01 00", "45 0A 01 01 00", "52 20 05 24 00", "52 F3 00 06 00",
};

std::vector<std::string> Join(std::vector<std::string> A, const std::vector<std::string>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// ---- polls ----

TEST(SPT, FirstPollIdentifiesAndReadsTheConfigurationLaterPollsOnlyData) {
  TSPTRig r;
  EXPECT_EQ(r.Rig.Device().DeviceID, "SPT");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 1.0);
  r.Rig.Poll();
  EXPECT_EQ(r.Sim.LineEvents(), (std::vector<std::string>{"2400 8N1", "DTR/RTS on"}));
  // the handshake, then the session start and the rest, whole frames
  ASSERT_GE(r.Line->Blocks.size(), 3u);
  EXPECT_EQ(r.Line->Blocks[0], "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
  EXPECT_EQ(r.Line->Blocks[1], "10 FF 3F 00 00 00 00 C1 16");
  EXPECT_EQ(r.Line->Blocks[2], "10 FF 45 08 00 01 00 B2 16");
  EXPECT_EQ(r.Line->Blocks.back(), "10 FF 52 F3 00 06 00 B5 16");
  EXPECT_EQ(r.Requests(), Join(Join({"3F 00 00 00 00"}, kConfig943), kData943));
  EXPECT_EQ(r.Rig.TakeDeviceLines(), (std::vector<std::string>{
                                         "mode of NYLD is setted",
                                         "TV0 G0: Gmin=0.10 Gmax=10.00 Gdog=5.00",
                                         "TV0 G1: Gmin=0.20 Gmax=20.00 Gdog=10.00",
                                         "TV0 G2: Gmin=0.30 Gmax=30.00 Gdog=15.00",
                                         "TV1 G0: Gmin=0.10 Gmax=11.00 Gdog=5.00",
                                         "TV1 G1: Gmin=0.20 Gmax=21.00 Gdog=10.00",
                                         "TV1 G2: Gmin=0.30 Gmax=31.00 Gdog=15.00",
                                         "Thk=5.00 Phk=0.10",
                                         Win1251("detected: type=СПТ943 version=11 units=2 SN=12345 sch0=0 sch1=2"),
                                         "data read successfully, internal DateTime: 15-03-2023 12:00:00",
                                     }));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Minutes(), 10.0);
  r.Line->Blocks.clear();
  r.Rig.Poll();
  EXPECT_EQ(r.Requests(), Join({"3F 00 00 00 00"}, kData943));
  EXPECT_EQ(r.Line->Blocks.size(), 2u + kData943.size());  // the handshake with every session
  EXPECT_EQ(r.Sim.LineEvents().size(), 3u);                // the mode once, DTR with every session
}

TEST(SPT, SPT941AsksForOneThermalSystem) {
  TSPTRig r(TSimSPTMeter::SPT941(), {{"PERIOD", Variant(2.5)}});
  r.Rig.Poll();
  EXPECT_EQ(r.Requests(), Join(Join({"3F 00 00 00 00"}, kConfig941), kData941));
  const std::vector<std::string> d = r.Rig.TakeDeviceLines();
  EXPECT_EQ(std::count(d.begin(), d.end(), "TV0 G2: Gmin=0.30 Gmax=30.00 Gdog=15.00"), 1);
  EXPECT_EQ(std::count(d.begin(), d.end(), "TV1 G0: Gmin=0.00 Gmax=0.00 Gdog=0.00"), 0);
  EXPECT_EQ(std::count(d.begin(), d.end(), Win1251("detected: type=СПТ941 version=5 units=1 SN=4711 sch0=3 sch1=0")),
            1);
  EXPECT_DOUBLE_EQ(r.Minutes(), 2.5);
}

TEST(SPT, SPT943ValuesAsChannels) {
  TSimSPTMeter m = TSimSPTMeter::SPT943();
  m.SetCurrent(0, 0x000000, 0xAB, {1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 8.5f, 9.5f, 10.5f, -11.5f});
  m.SetCurrent(1, 0, 0x01, {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31});
  m.SetTotal(0, 0, 123456, 0.5f);
  m.SetTotal(0, 8, -7, 0.25f);
  m.SetTotal(1, 8, 2000000000, 0.75f);
  m.SetIncrements(0, {0.125f, 0, 0, 0, 0, 0, 0, 0, 1});
  m.SetIncrements(1, {0, 0, 0, 0, 0, 0, 0, 0, 0.25f});
  m.ClockOffset = 90 * kSecond;
  TSPTRig r(m);
  r.Rig.Poll();
  struct TCase {
    uint16_t Addr;
    double Want;
  };
  const TCase cases[] = {
      {1, 1.5},
      {2, 2.5},
      {10, 10.5},
      {11, -11.5},
      {12, 0xAB},
      {13, 0},
      {14, 21},
      {24, 31},
      {25, 1},
      {26, 0},
      {27, 123456.625},
      {28, 2000.5},
      {35, -7 + 1.25},
      {36, 1100.5},
      {43, 8100.5},
      {44, 2000000001.0},
      {0, EncodeDateTime(2023, 3, 15, 12, 1, 30, 0)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Addr);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, c.Addr), c.Want);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, c.Addr), stOk);
  }
  // dtLong: truncated toward zero; other types carry nothing
  EXPECT_EQ(Hex(r.Rig.Value(dtLong, 11)), "F5 FF FF FF");
  EXPECT_EQ(Hex(r.Rig.Value(dtLong, 27)), "40 E2 01 00");
  EXPECT_EQ(r.Rig.Value(dtFloat, 1).size(), 0u);
  EXPECT_EQ(r.Rig.Value(dtByte, 1).size(), 0u);
  // beyond the values: nothing, not connected
  EXPECT_EQ(r.Rig.Number(dtDouble, 45), 0.0);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 45), stNotConnected);
}

TEST(SPT, SPT941ValuesAndTheChannelsItDoesNotHave) {
  TSimSPTMeter m = TSimSPTMeter::SPT941();
  m.SetCurrent(0, 0, 3, {70.5f, 40.25f, 12.5f, 2.5f, 1.25f, 0.5f});
  TSPTRig r(m);
  r.Rig.Poll();
  const std::pair<uint16_t, double> values[] = {{1, 70.5}, {2, 40.25}, {3, 12.5},     {6, 2.5},     {7, 1.25},
                                                {8, 0.5},  {12, 3},    {27, 1000.75}, {34, 8000.75}};
  for (const auto& [addr, want] : values) EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, addr), want) << addr;
  for (uint16_t a : {4, 5, 9, 10, 11, 14, 20, 26, 35, 36, 44}) {
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, a), stNotConnected) << a;
  }
  for (uint16_t a : {0, 1, 2, 3, 6, 7, 8, 12, 13, 27, 34}) EXPECT_EQ(r.Rig.ChannelState(dtDouble, a), stOk) << a;
  // the ninth increment has no total to go to: value 35 stays 0
  EXPECT_EQ(r.Rig.Number(dtDouble, 35), 0.0);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.Number(dtDouble, 35), 0.0);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 27), 1000.75);  // read afresh, not added up
}

TEST(SPT, SPT941FlowSixBelowOneIsTheSumOfSevenAndEight) {
  const std::pair<float, double> cases[] = {{0.75f, 1.75}, {-0.5f, 1.75}, {1.0f, 1.0}, {0.0f, 1.75}};
  for (const auto& [six, want] : cases) {
    SCOPED_TRACE(six);
    TSimSPTMeter m = TSimSPTMeter::SPT941();
    m.SetCurrent(0, 0, 0, {1, 2, 3, six, 1.5f, 0.25f});
    TSPTRig r(m);
    r.Rig.Poll();
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 6), want);
  }
}

TEST(SPT, FlagBitsMarkValuesWrong) {
  struct TCase {
    bool Is941;
    int Tv;
    int Bit;
    std::vector<uint16_t> Wrong;  // every other of 1 .. 26 stays ok (or not connected)
  };
  const TCase cases[] = {
      {false, 0, 8, {4}},  {false, 0, 9, {5}},  {false, 0, 10, {6}}, {false, 0, 11, {7}},  {false, 0, 12, {9}},
      {false, 0, 3, {10}}, {false, 1, 8, {17}}, {false, 1, 3, {23}}, {false, 1, 12, {22}}, {false, 0, 0, {}},
      {false, 0, 23, {}},  {true, 0, 8, {6}},   {true, 0, 9, {7}},   {true, 0, 10, {}},    {true, 0, 3, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Is941) + " TV" + std::to_string(c.Tv) + " bit " + std::to_string(c.Bit));
    TSimSPTMeter m = c.Is941 ? TSimSPTMeter::SPT941() : TSimSPTMeter::SPT943();
    const uint32_t flags = 1u << c.Bit;
    if (c.Is941)
      m.SetCurrent(0, flags, 0, {1, 2, 3, 4, 5, 6});
    else
      m.SetCurrent(c.Tv, flags, 0, std::vector<float>(11, 1.0f));
    TSPTRig r(m);
    r.Rig.Poll();
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, c.Tv == 0 ? 13 : 26), flags);
    for (uint16_t a = 1; a <= 26; ++a) {
      const bool wrong = std::find(c.Wrong.begin(), c.Wrong.end(), a) != c.Wrong.end();
      const uint8_t s = r.Rig.ChannelState(dtDouble, a);
      if (wrong)
        EXPECT_EQ(s, stWrong) << a;
      else
        EXPECT_NE(s, stWrong) << a;
    }
  }
}

// ---- the parameter database ----

TEST(SPT, ParameterTexts) {
  struct TCase {
    const char* Gmax;    // parameter 95 (TV1 Gmax of pipe 1)
    const char* Serial;  // parameter 39
    const char* Schema;  // parameter 82
    std::vector<std::string> Lines;
  };
  const TCase cases[] = {
      {"0012.5", "00012345", "1", {"TV0 G0: Gmin=0.10 Gmax=12.50 Gdog=5.00", "SN=12345 sch0=1"}},
      {" 7 ", "0", "1.5", {"TV0 G0: Gmin=0.10 Gmax=7.00 Gdog=5.00", "SN=0 sch0=2"}},
      {"\x01\x02"
       "3.25",
       "00",
       "2.5",
       {"TV0 G0: Gmin=0.10 Gmax=3.25 Gdog=5.00", "SN=0 sch0=2"}},
      {"abc",
       "A0012",
       "x",
       {"error in BD parameter:abc", "TV0 G0: Gmin=0.10 Gmax=0.00 Gdog=5.00", "error in BD parameter:x",
        "SN=A0012 sch0=0"}},
      {"", "12345678", "9e99", {"error in BD parameter:", "error in BD parameter:9e99", "SN=12345678 sch0=0"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Gmax);
    TSimSPTMeter m = TSimSPTMeter::SPT943();
    m.SetParam(95, c.Gmax);
    m.SetParam(39, c.Serial);
    m.SetParam(82, c.Schema);
    TSPTRig r(m);
    r.Rig.Poll();
    std::string all;
    for (const std::string& l : r.Rig.TakeDeviceLines()) all += l + "\n";
    for (const std::string& l : c.Lines) EXPECT_NE(all.find(l), std::string::npos) << l << " in\n" << all;
    EXPECT_EQ(r.Rig.State(), stOk);
  }
}

// ---- faults ----

struct TFaultCase {
  const char* Name;
  TSimFault Fault;
  size_t Requests;  // session starts sent
  std::vector<std::string> Lines;
};

TEST(SPT, RequestsAreRepeatedFourTimesErrorAnswersNever) {
  using K = TSimFaultKind;
  const std::string silent = "can't receive start flag";
  const TFaultCase cases[] = {
      {"silence", {K::Silence, 0, 0, -1}, 4, {silent, silent, silent, silent}},
      {"three silent", {K::Silence, 0, 0, 3}, 4, {silent, silent, silent, "data read successfully"}},
      {"bad check", {K::BadCheck, 0, 0, -1}, 4, std::vector<std::string>(4, "bad value of check sum")},
      {"cut short", {K::Truncate, 6, 0, -1}, 4, std::vector<std::string>(4, "can't read answer block (stage 2)")},
      {"only the start", {K::Truncate, 2, 0, -1}, 4, std::vector<std::string>(4, "can't read answer block (stage 1)")},
      {"structure", {K::ErrorAnswer, 0, 0, 1}, 1, {"infringement of structure of request:0"}},
      {"protected", {K::ErrorAnswer, 1, 0, 1}, 1, {"protection against input of parameters:1"}},
      {"invalid", {K::ErrorAnswer, 2, 0, 1}, 1, {"invalid value of parameters of request:2"}},
      {"no data", {K::ErrorAnswer, 3, 0, 1}, 1, {"there are no data:3"}},
      {"other", {K::ErrorAnswer, 0x47, 0, 1}, 1, {"unknown error code:71"}},
  };
  for (const TFaultCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSPTRig r;
    r.Sim.Inject(c.Fault);
    r.Rig.Poll();
    std::vector<std::string> sessions = r.Requests();
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(), [](const std::string& s) { return s[0] != '3'; }),
                   sessions.end());
    EXPECT_EQ(sessions, std::vector<std::string>(c.Requests, "3F 00 00 00 00"));
    std::vector<std::string> lines;
    for (const std::string& l : r.Rig.TakeDeviceLines())
      // (reads while a given-up answer may still come are read twice: the
      // line's note of it is left out too)
      if (l != "mode of NYLD is setted" && l.rfind("TV", 0) != 0 && l.rfind("Thk", 0) != 0 &&
          l.rfind("detected", 0) != 0 && l.rfind("late answer", 0) != 0)
        lines.push_back(l.rfind("data read", 0) == 0 ? "data read successfully" : l);
    EXPECT_EQ(lines, c.Lines);
    const bool read = c.Lines.back() == "data read successfully";
    EXPECT_EQ(r.Rig.State(), read ? stOk : stFailure);
    EXPECT_DOUBLE_EQ(r.Minutes(), read ? 10.0 : 1.0);
  }
}

TEST(SPT, LineFaultsSetTheDeviceInError) {
  struct TCase {
    const char* Name;
    bool TTestLine::*Switch;
    const char* Line;
  };
  const TCase cases[] = {
      {"mode", &TTestLine::ModeFails, "can't set NYLD mode"},
      {"DTR", &TTestLine::ControlFails, "can't set DTR"},
      {"send", &TTestLine::SendFails, "can't send handshake (16 bytes $FF)"},
      {"purge", &TTestLine::PurgeFails, "can't reset NYLD buffer"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSPTRig r;
    r.Line->*c.Switch = true;
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stError);
    EXPECT_DOUBLE_EQ(r.Minutes(), 1.0);
    // a purge that fails is a try of its own: four in all
    EXPECT_EQ(r.Count(c.Line), c.Switch == &TTestLine::PurgeFails ? 4u : 1u);
    EXPECT_TRUE(r.Requests().empty());
    r.Line->*c.Switch = false;
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_DOUBLE_EQ(r.Minutes(), 10.0);
  }
}

TEST(SPT, AFailedPollKeepsTheValuesAndTheConfiguration) {
  TSPTRig r;
  r.Rig.Poll();
  r.Requests();
  const double before = r.Rig.Number(dtDouble, 1);
  r.Sim.Inject(TSimFaultKind::Silence, 0, 0, -1);
  r.Rig.Advance(10 * 60000 + 1000);
  EXPECT_TRUE(r.Rig.Poll(false));
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 1), stFailure);
  EXPECT_EQ(r.Rig.Number(dtDouble, 1), before);
  r.Sim.ClearFaults();
  r.Requests();
  r.Rig.Advance(59000);
  EXPECT_FALSE(r.Rig.Poll(false));
  r.Rig.Advance(2000);
  EXPECT_TRUE(r.Rig.Poll(false));
  EXPECT_EQ(r.Requests(), Join({"3F 00 00 00 00"}, kData943));
  EXPECT_EQ(r.Rig.State(), stOk);
}

TEST(SPT, AnUnknownModelIsAskedAgainAtTheNextPoll) {
  TSimSPTMeter m = TSimSPTMeter::SPT943();
  m.Model = 0x1234;
  TSPTRig r(m);
  r.Rig.Poll();
  EXPECT_EQ(r.Requests(), std::vector<std::string>{"3F 00 00 00 00"});
  EXPECT_EQ(r.Count("not supported: unknown device type"), 1u);
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 1.0);
  r.Sim.Edit([](TSimSPTMeter& M) { M.Model = TSimSPTMeter::Model943; });
  r.Rig.Advance(1500);
  EXPECT_TRUE(r.Rig.Poll(false));
  EXPECT_EQ(r.Requests(), Join(Join({"3F 00 00 00 00"}, kConfig943), kData943));
  EXPECT_EQ(r.Rig.State(), stOk);
}

TEST(SPT, AClockThatIsNoDateGivesZero) {
  TSimSPTMeter m = TSimSPTMeter::SPT943();
  m.ClockBytes = std::array<uint8_t, 6>{23, 13, 1, 0, 0, 0};
  TSPTRig r(m);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Rig.Number(dtDouble, 0), 0.0);
  const std::vector<std::string> d = r.Rig.TakeDeviceLines();
  EXPECT_EQ(std::count(d.begin(), d.end(), "Invalid argument to date encode"), 1);
  EXPECT_EQ(d.back(), "data read successfully, internal DateTime: 30-12-1899 00:00:00");
}

TEST(SPT, AFloatThatIsNoNumberReadsZero) {
  TSimSPTMeter m = TSimSPTMeter::SPT943();
  // exponent byte FFh with a mantissa: NaN in the computer's float
  m.SetRAM(0x200 + 4, {0x01, 0x00, 0x40, 0xFF});
  TSPTRig r(m);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.Number(dtDouble, 1), 0.0);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 2), 11.5);
}

TEST(SPT, WorksBehindTheConverterUnitOnTheBus) {
  TSimSPT sim(TSimSPTMeter::SPT941());
  sim.AnswerOnlyAt(2400);
  TDriverRig rig("SPT", {.Address = 7});
  rig.Line(sim);
  rig.Poll();
  EXPECT_EQ(rig.State(), stOk);
  EXPECT_DOUBLE_EQ(rig.Number(dtDouble, 1), 70.5);
  EXPECT_EQ(Hex(sim.Requests().at(0)), "10 FF 3F 00 00 00 00 C1 16");
}

// ---- archives ----

class SPTArchive : public ::testing::Test {
 protected:
  std::unique_ptr<TSPTRig> NewRig(const TSimSPTMeter& Meter) {
    auto r = std::make_unique<TSPTRig>(Meter, TParams{{"USEARCHIVES", Variant(true)}});
    r->Rig.Channel(dtDouble, 1);
    r->Rig.List().SetResource(&Store);
    return r;
  }
  // The rows of a record as "paramid=value" (or "empty"), in order.
  std::vector<std::string> Rows(const std::string& DevID, TDateTime T) const { return RecordRows(Store, DevID, 1, T); }
  static TDateTime At(int Hour) { return EncodeDateTime(2023, 3, 15, Hour, 0, 0, 0); }
  static std::vector<float> Values(float Base, size_t Count) {
    std::vector<float> v;
    for (size_t i = 0; i < Count; ++i) v.push_back(Base + static_cast<float>(i));
    return v;
  }

  TFakeArchiveStore Store;
};

TEST_F(SPTArchive, EachThermalSystemOfAnSPT943IsASource) {
  auto r = NewRig(TSimSPTMeter::SPT943());
  r->Rig.Poll();
  EXPECT_EQ(Store.CountCalls("Reg_Device SPT943_D_12345"), 1u);  // one computer
  EXPECT_EQ(Store.CountCalls("Reg_VDevice SPT943_VD0_12345 SPT943_D_12345"), 1u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice SPT943_VD1_12345 SPT943_D_12345"), 1u);
  EXPECT_EQ(Store.CountCalls("WriteAttribute SPT943_VD0_12345 15=0 11=0 4=0.1 5=0.2 21=0.3 6=10 7=20 22=30 24=5 20="),
            1u);
  EXPECT_EQ(Store.CountCalls("WriteAttribute SPT943_VD1_12345 15=2 11=1 4=0.1 5=0.2 21=0.3 6=11 7=21 22=31 24=5 20="),
            1u);
  EXPECT_EQ(r->Count(Win1251("register hardware device: HDevID:SPT943_D_12345 DevClassID:1 DevCatID:SPT943 "
                             "TypeName:'СПТ943' SerNum:12345 Version:'11'")),
            1u);
}

// A record of the hour from T is asked for by the end of that hour and is
// due 70 minutes after that end; the newest one read before two hours have
// passed since T gets the totals of its thermal system as they are now.
TEST_F(SPTArchive, HourRecordsWithTheTotalsInTheNewestOne) {
  TSimSPTMeter m = TSimSPTMeter::SPT943();
  m.ClockOffset = -30 * kMinute;  // 11:30
  for (int h : {9, 10}) {
    m.AddRecord(TSimSPTMeter::fnHour, 0, At(h + 1), 0x000102, Values(static_cast<float>(h * 100), 16));
    m.AddRecord(TSimSPTMeter::fnHour, 1, At(h + 1), 0, Values(static_cast<float>(h * 1000), 16));
  }
  auto r = NewRig(m);
  Store.Store("SPT943_VD0_12345", 1, At(8));
  Store.Store("SPT943_VD1_12345", 1, At(8));
  r->Rig.Poll();
  r->Requests();
  const std::vector<std::string> fields = {"48=258", "10=900", "11=901", "1=902",  "2=903",  "14=904",
                                           "16=905", "13=906", "27=907", "28=908", "32=909", "25=910",
                                           "26=911", "31=912", "30=913", "29=914", "51=915"};
  EXPECT_EQ(Rows("SPT943_VD0_12345", At(9)), fields);
  std::vector<std::string> newest = Rows("SPT943_VD0_12345", At(10));
  ASSERT_EQ(newest.size(), 26u);
  EXPECT_EQ(std::vector<std::string>(newest.begin() + 17, newest.end()),
            (std::vector<std::string>{"5=1000.5", "6=2000.5", "38=3000.5", "3=4000.5", "4=5000.5", "37=6000.5",
                                      "8=7000.5", "9=8000.5", "23=9000.5"}));
  EXPECT_EQ(Rows("SPT943_VD1_12345", At(9))[1], "10=9000");
  newest = Rows("SPT943_VD1_12345", At(10));
  ASSERT_EQ(newest.size(), 26u);
  EXPECT_EQ(newest[1], "10=10000");
  EXPECT_EQ(newest[25], "23=9100.5");
  EXPECT_EQ(r->Count("reading last hour record, need add integrator values..."), 2u);  // once per system
  // nothing more is due
  r->Rig.Advance(1000);
  r->Rig.Poll();
  EXPECT_EQ(r->Requests(), Join({"3F 00 00 00 00"}, kData943));
  EXPECT_TRUE(Rows("SPT943_VD0_12345", At(11)).empty());
}

TEST_F(SPTArchive, TheNewestHourIsTheOneThatEndsLessThanAnHourAgo) {
  const std::pair<int, size_t> cases[] = {
      {-30 * 60, 26u},  // 11:30
      {-1, 26u},        // 11:59:59
      {0, 17u},         // 12:00:00: an hour after the record's end is no more the newest
  };
  for (const auto& [seconds, fields] : cases) {
    SCOPED_TRACE(seconds);
    Store = TFakeArchiveStore();
    TSimSPTMeter m = TSimSPTMeter::SPT943();
    m.ClockOffset = seconds * kSecond;
    m.AddRecord(TSimSPTMeter::fnHour, 0, At(11), 0, Values(1, 16));
    auto r = NewRig(m);
    Store.Store("SPT943_VD0_12345", 1, At(9));
    Store.Store("SPT943_VD1_12345", 1, At(11));
    r->Rig.Poll();
    EXPECT_EQ(Rows("SPT943_VD0_12345", At(10)).size(), fields);
    EXPECT_EQ(r->Count("reading last hour record, need add integrator values..."), fields == 26u ? 1u : 0u);
  }
}

TEST_F(SPTArchive, RequestsOfARecord) {
  TSimSPTMeter m = TSimSPTMeter::SPT943();
  m.AddRecord(TSimSPTMeter::fnHour, 1, At(0), 0, Values(1, 16));  // the hour from 23:00 on the 14th
  auto r = NewRig(m);
  Store.Store("SPT943_VD0_12345", 1, At(11));
  Store.Store("SPT943_VD1_12345", 1, EncodeDateTime(2023, 3, 14, 22, 0, 0, 0));
  r->Rig.Param("ARCPRIORITY", Variant(int32_t{1}));
  r->Rig.Poll();
  const std::vector<std::string> req = r->Requests();
  const std::vector<std::string> tail(req.end() - 2, req.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"3F 02 00 00 00", "48 7B 03 0F 00"}));
  EXPECT_EQ(r->Sim.Session(), 2);
  EXPECT_EQ(Rows("SPT943_VD1_12345", EncodeDateTime(2023, 3, 14, 23, 0, 0, 0)).size(), 17u);
  const std::vector<std::string> d = r->Rig.TakeDeviceLines();
  EXPECT_EQ(std::count(d.begin(), d.end(), "reading hour archive VDC=1 for 14-03-2023 23:00:00"), 1);
  EXPECT_EQ(std::count(d.begin(), d.end(), "archive record read succefully"), 1);
}

TEST_F(SPTArchive, MissingRecordsAreStoredEmpty) {
  TSimSPTMeter m = TSimSPTMeter::SPT941();
  m.ClockOffset = -30 * kMinute;  // 11:30
  m.AddRecord(TSimSPTMeter::fnHour, 0, At(10), 5, Values(1, 10));
  m.AddRecord(TSimSPTMeter::fnHour, 0, At(11), 0, Values(1, 10));
  auto r = NewRig(m);
  Store.Store("SPT941_4711", 1, At(7));
  r->Rig.Poll();
  EXPECT_EQ(Rows("SPT941_4711", At(8)), std::vector<std::string>{"empty"});  // not kept
  EXPECT_EQ(Rows("SPT941_4711", At(9)), (std::vector<std::string>{"48=5", "1=1", "2=2", "27=3", "28=4", "32=5", "25=6",
                                                                  "26=7", "31=8", "30=9", "29=10"}));
  // the newest: the eight totals of the SPT941
  const std::vector<std::string> newest = Rows("SPT941_4711", At(10));
  ASSERT_EQ(newest.size(), 11u + 8u);
  EXPECT_EQ(std::vector<std::string>(newest.begin() + 11, newest.end()),
            (std::vector<std::string>{"5=1000.5", "6=2000.5", "38=3000.5", "3=4000.5", "4=5000.5", "37=6000.5",
                                      "8=7000.5", "9=8000.5"}));
  EXPECT_EQ(r->Count("archive record not found"), 1u);
}

TEST_F(SPTArchive, AFailedRecordIsAskedAgainAtTheNextPass) {
  TSimSPTMeter m = TSimSPTMeter::SPT941();
  m.ClockOffset = -30 * kMinute;
  m.AddRecord(TSimSPTMeter::fnHour, 0, At(10), 0, Values(1, 10));
  m.AddRecord(TSimSPTMeter::fnHour, 0, At(11), 0, Values(1, 10));
  auto r = NewRig(m);
  Store.Store("SPT941_4711", 1, At(8));
  // The poll's twelve answers and the archive's session start go through;
  // the record request gets an error answer.
  r->Sim.Inject(TSimFaultKind::Delay, 0, 0, 1 + 6 + 5 + 1);
  r->Sim.Inject(TSimFaultKind::ErrorAnswer, 2, 0, 1);
  r->Rig.Poll();
  EXPECT_EQ(r->Rig.State(), stOk);
  EXPECT_TRUE(Store.Data.size() == 1u);  // the row stored before
  EXPECT_EQ(r->Count("invalid value of parameters of request:"), 1u);
  r->Rig.Advance(10 * 60000 + 1000);
  EXPECT_TRUE(r->Rig.Poll(false));
  EXPECT_EQ(Rows("SPT941_4711", At(9)).size(), 11u);
  EXPECT_EQ(Rows("SPT941_4711", At(10)).size(), 19u);
}

TEST_F(SPTArchive, NoSourceWhileTheComputerFailsOrItsSchemaIsUnknown) {
  struct TCase {
    const char* Schema;
    bool Silent;
    bool Read;
  };
  const TCase cases[] = {{"10", false, true}, {"11", false, false}, {"-1", false, false}, {"0", true, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Schema);
    Store = TFakeArchiveStore();
    TSimSPTMeter m = TSimSPTMeter::SPT943();
    m.SetParam(82, c.Schema);
    m.SetParam(132, "99");
    auto r = NewRig(m);
    if (c.Silent) {
      r->Rig.Poll();
      r->Sim.Inject(TSimFaultKind::Silence, 0, 0, -1);
      r->Rig.Advance(3600 * 1000);
      Store = TFakeArchiveStore();
    }
    r->Rig.Poll();
    EXPECT_EQ(Store.CountCalls("Reg_VDevice SPT943_VD0_12345"), c.Read ? 1u : 0u);
    EXPECT_EQ(Store.CountCalls("Reg_VDevice SPT943_VD1_12345"), 0u);
  }
}

TEST_F(SPTArchive, AClockThatIsNoDateEndsThePass) {
  TSimSPTMeter m = TSimSPTMeter::SPT943();
  m.ClockBytes = std::array<uint8_t, 6>{23, 2, 30, 0, 0, 0};
  auto r = NewRig(m);
  r->Rig.Poll();
  EXPECT_EQ(Store.CountCalls("GetTimeLastDBRecord"), 0u);
  EXPECT_TRUE(Store.Data.empty());
}

// Every fourth, or every eleventh, answer held 2, 5 and 10 times the
// computer's wait, the answers behind it overtaking it or queued behind it,
// over 30 polls of an SPT943 with the hour records of both systems due. The
// answers name only their function: the two systems' current data, their
// increments, the flash pages and consecutive hour records look alike. No
// value is shown and no record stored that a line without faults does not
// give; values and records are still shown and stored.
TEST_F(SPTArchive, LateAnswersNeverLandInAnotherRequest) {
  constexpr int kWaitMs = 2200;  // for the start of an answer
  TSimSPTMeter m = TSimSPTMeter::SPT943();
  m.ClockOffset = -50 * kMinute;  // 11:10: the newest record gets the totals for a while
  for (int tv = 0; tv < 2; ++tv) {
    const float base = 100.0f * static_cast<float>(tv + 1);
    m.SetCurrent(tv, 0, static_cast<uint8_t>(tv + 1), Values(base, 11));
    m.SetIncrements(tv, Values(base / 64, 9));
    for (int h = 0; h < 23; ++h)
      m.AddRecord(TSimSPTMeter::fnHour, tv, At(h + 1), 0, Values(base * 10 + static_cast<float>(h * 16), 16));
  }
  std::vector<TShownValue> channels;
  for (uint16_t a = 1; a < 45; ++a) channels.push_back({dtDouble, a, 0});  // every value but the clock
  std::map<std::string, std::vector<std::string>> clean;
  for (int every : {4, 11})
    for (const TLateRun& run : LateRunsAfterAClean()) {
      if (run.Times == 0 && !clean.empty()) continue;
      SCOPED_TRACE(std::to_string(every) + ": " + run.Name);
      Store = TFakeArchiveStore();
      Store.Store("SPT943_VD0_12345", 1, At(0));
      Store.Store("SPT943_VD1_12345", 1, At(0));
      auto r = NewRig(m);
      for (const TShownValue& c : channels) r->Rig.Channel(c.DType, c.Addr);
      if (run.Times == 0) {
        r->Rig.Poll();
        channels = ShownValues(r->Rig, channels);
      } else {
        HoldEveryNth(r->Sim, every, kWaitMs, run);
      }
      TReadsWithin reads;
      int shown = 0;
      const std::vector<std::string> wrong = WrongValuesShown(r->Rig, 30, 1000, channels, &shown, {}, &reads);
      EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
      // every value shown within 5 polls, and again within every 5 after
      EXPECT_TRUE(reads.Unread.empty()) << reads.Unread.size() << " not read, first: " << reads.Unread.front();
      const size_t records = StoredRecords(Store).size();
      if (run.Times == 0) {
        // the lines with faults take longer: the clean run goes on for nine
        // hours of the computer's clock, so that it has every record they can
        EXPECT_EQ(records, 2u + 20u);  // the two stored before and hours 1 to 10 of both systems
        r->Rig.PollFor(54, 600000);
        clean = StoredRecords(Store);
        ASSERT_EQ(clean.size(), 2u + 38u);  // to the hour from 18:00
      }
      // Each record as the line without faults stored it; a newest record
      // read late, when it is no more the newest, has no totals.
      for (const auto& [key, rows] : StoredRecords(Store)) {
        ASSERT_TRUE(clean.count(key)) << key << " not stored without faults";
        const std::vector<std::string>& want = clean[key];
        const bool noTotals = want.size() == 26 && std::vector<std::string>(want.begin(), want.begin() + 17) == rows;
        EXPECT_TRUE(rows == want || noTotals) << key;
      }
      EXPECT_GE(records, 2u + 20u);
      std::printf("SPT every %d, %s: %zu records stored, %d values shown, clock %s\n", every, run.Name, records, shown,
                  DateTimeText(r->Rig.Number(dtDouble, 0)).c_str());
    }
}

}  // namespace
