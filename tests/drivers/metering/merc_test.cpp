// The Mercury 230 driver through the meter rig, against simulated meters on
// an in-process line (and once behind the converter unit on the bus), on the
// rig's fake clock (15 March 2023, 12:00): the meter list and its log lines,
// the exact requests with their CRC, the values as channels, the password,
// the faults with the meter and device states, the information item, the
// periods and the day and month archives on the in-memory archive database.
// What every meter-list driver shares (the list, the faults of the answer,
// the line, the periods) is held in tests/drivers/meter_list_contract_test.cpp.
#include "sim/line/merc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/channel_value.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/win1251.h"
#include "sim/line/nyl_inproc.h"
#include "tests/support/fake_archive_store.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

// The meter rig on simulated Mercury 230 meters.
using TMercRig = TMeterRig<TSimMercury230>;

// One meter at address 17.
const TRigParams kMeter17 = {{"ADDR0", Variant(int32_t{17})}};

// ---- Requests and values ----

const TSimMercuryMeter kClockMeter = [] {
  TSimMercuryMeter m = TSimMercuryMeter::ThreePhase(17);
  m.ClockBytes = std::array<uint8_t, 8>{0x05, 0x04, 0x03, 0x02, 0x16, 0x03, 0x23, 0x01};  // 16.03.2023 03:04:05
  return m;
}();

TEST(Merc, RequestsOfAFirstAndASecondPoll) {
  TMercRig r("MERC", kMeter17);
  r.Line.AddMeter(kClockMeter);
  r.Rig.Channel(dtFloat, ChannelAddr(0, 0)).Channel(dtDouble, ChannelAddr(0, 26));
  r.Rig.Poll();
  const std::vector<std::string> first = {
      "11 00 0D E0",                       // check
      "11 01 01 B7 E2 D9 4A 0C 61 26 5F",  // open, level 1 with the default password
      "11 08 00 26 05",                    // serial number
      "11 08 02 A7 C4",                    // ratios
      "11 08 03 66 04",                    // version
      "11 08 12 A6 08",                    // variant
      "11 08 17 66 0B",                    // tariffs
      "11 08 11 11 48 86",                 // voltage of phase 1
      "11 05 00 00 15 19",                 // energy from reset, total
      "11 04 00 23 05",                    // clock
  };
  EXPECT_EQ(r.Wire(), first);
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("mrc"), "+");
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{first[0], first[1], first[7], first[8], first[9]}));
  EXPECT_TRUE(r.Logged("adr=17 connecting to mercury"));
  EXPECT_TRUE(r.Logged("adr=17 detected: type=\"" + Win1251("Меркурий 230ART-01RIN") +
                       "\" serial=1234517 version=7.1.0 Ku=1 Ki=40"));
  EXPECT_TRUE(r.Logged("adr=17 data read successfully, IntDateTime=16-03-2023 03:04:05"));
  EXPECT_EQ(r.Rig.LoggedCount("adr=17 detected: type=\"" + Win1251("Меркурий 230ART-01RIN") +
                              "\" serial=1234517 version=7.1.0 Ku=1 Ki=40"),
            1u);
}

struct TValueCase {
  int Value;
  double Want;
};

TEST(Merc, ValuesOfAThreePhaseMeter) {
  const TValueCase cases[] = {
      {0, 230.15},    {1, 229.87},   {2, 231.02},
      {3, 1.234},     {4, 2.5},      {5, 0.75},
      {6, 1234.56},   {7, 283.95},   {8, 574.68},
      {9, 375.93},    {10, 210.5},  // direction flag dropped
      {11, 70.2},     {12, 70.1},    {13, 70.2},
      {14, 1252.4},   {15, 288.3},   {16, 578.95},
      {17, 385.15},   {18, 120.05},  {19, 239.9},
      {20, 0.1},      {21, 0.986},   {22, 0.985},
      {23, 0.993},    {24, 0.976},   {25, 50.01},
      {26, 12345678}, {27, 0},       {28, 2345678},
      {29, 1234},     {30, 8000000}, {32, 1500000},
      {34, 4345678},  {37, 234},     {38, 0},
      {45, 0},        {47, 1234517}, {46, EncodeDateTime(2023, 3, 16, 3, 4, 5, 0)},
  };
  TMercRig r("MERC", kMeter17);
  r.Line.AddMeter(kClockMeter);
  r.WantAll(0, 48);
  r.Rig.Channel(dtFloat, ChannelAddr(0, 0));
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
  r.Rig.Poll();
  EXPECT_EQ(r.Line.TakeRequests().size(), 2u + 5 + 3 + 3 + 12 + 3 + 4 + 1 + 5 + 1);
  for (const TValueCase& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, c.Value)));
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, c.Value)), c.Want);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, c.Value)), stOk);
  }
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 0)), static_cast<double>(230.15f));
  // addresses beyond the values or the meters
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 48)), 0);
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(1, 0)), 0);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
}

TEST(Merc, SinglePhaseMeterWithoutClock) {
  TMercRig r("MERC", kMeter17);
  TSimMercuryMeter m = TSimMercuryMeter::SinglePhaseNoClock(17);
  r.Line.AddMeter(m);
  r.WantAll(0, 48);
  r.Rig.Poll();
  for (const auto& req : r.Wire()) {
    // neither phases 2 and 3, nor angles, nor the clock are asked
    for (const char* absent : {"11 08 11 12", "11 08 11 13", "11 08 11 22", "11 08 11 02", "11 08 11 51", "11 04"})
      EXPECT_NE(req.rfind(absent, 0), 0u) << req;
  }
  for (int v : {1, 2, 4, 5, 8, 9, 12, 13, 16, 17, 18, 19, 20, 23, 24, 46})
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, v)), stWrong) << v;
  // one tariff: total and tariff 1; registers 2 and 3 are not kept
  for (int v : {0, 3, 6, 7, 10, 14, 21, 22, 25, 26, 27, 30, 31, 47})
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, v)), stOk) << v;
  for (int v : {28, 29, 32, 33, 34, 45}) EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, v)), stWrong) << v;
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 228.4);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 26)), 654321);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 47)), 70017);
  EXPECT_TRUE(
      r.Logged("adr=17 detected: type=\"" + Win1251("Меркурий 200") + "\" serial=70017 version=2.4.1 Ku=1 Ki=1"));
  EXPECT_TRUE(r.Logged("adr=17 data read successfully, IntDateTime=" + FormatDateTime("dd-mm-yyyy hh:nn:ss", Now())));
}

TEST(Merc, ValuesOutOfRangeAreNotValid) {
  TMercRig r("MERC", kMeter17);
  TSimMercuryMeter m = kClockMeter;
  m.Aux[0x52] = 36001;                          // an angle above 360
  m.Aux[0x31] = 0xC0 << 16 | 1001;              // a power factor above 1, flags set
  m.Energy[{0, 0, 1}] = {1, 0xFFFFFFFF, 3, 4};  // register 1 of tariff 1 not kept
  r.Line.AddMeter(m);
  r.WantAll(0, 48);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 19)), stWrong);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 19)), 360.01);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 22)), stWrong);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 31)), stWrong);
  for (int v : {18, 20, 21, 23, 30, 32, 33}) EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, v)), stOk) << v;
}

// Older meters answer the variant in three bytes and have no angles.
TEST(Merc, OlderMeterWithShortVariant) {
  TMercRig r("MERC", {{"ADDR0", Variant(int32_t{17})}, {"RETRY", Variant(int32_t{1})}});
  TSimMercuryMeter m = kClockMeter;
  m.ShortVariant = true;
  r.Line.AddMeter(m);
  r.WantAll(0, 48);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("mrc"), "+");
  // the six-byte form twice, then the three-byte form once (the refused
  // answers were dropped with the line's settle: nothing is in doubt)
  size_t variants = 0;
  for (const auto& req : r.Wire()) variants += req == "11 08 12 A6 08";
  EXPECT_EQ(variants, 3u);
  EXPECT_TRUE(r.Logged("adr=17 strange size of answer:6, wait:9"));
  for (int v : {18, 19, 20}) EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, v)), stWrong) << v;
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 25)), stOk);
}

TEST(Merc, TypeNamesFromTheVariant) {
  const std::pair<std::array<uint8_t, 6>, const char*> cases[] = {
      {{0, 0x10, 0x42, 0x15, 0, 0}, "Меркурий 200"},
      {{0, 0x80, 0x42, 0x15, 0, 0}, "Меркурий 230ART-01RIN"},
      {{0, 0x20, 0x13, 0x62, 0, 0}, "Меркурий 230A2-02FCLGD"},
      {{0, 0x80, 0x40, 0x0C, 0, 0}, "Меркурий 230ART-0-1"},
  };
  for (const auto& [variant, name] : cases) {
    SCOPED_TRACE(name);
    TMercRig r("MERC", kMeter17);
    TSimMercuryMeter m = kClockMeter;
    m.Variant = variant;
    r.Line.AddMeter(m);
    r.Rig.Poll();
    EXPECT_TRUE(r.Logged("adr=17 detected: type=\"" + Win1251(name) + "\" serial=1234517 version=7.1.0 Ku=1 Ki=40"));
  }
}

TEST(Merc, AClockThatDoesNotConvertGivesZero) {
  TMercRig r("MERC", kMeter17);
  TSimMercuryMeter m = kClockMeter;
  m.ClockBytes = std::array<uint8_t, 8>{0x00, 0x00, 0x12, 0x01, 0x15, 0x13, 0x23, 0x01};  // month 13
  r.Line.AddMeter(m);
  r.Rig.Channel(dtDouble, ChannelAddr(0, 46));
  r.Rig.Poll();
  EXPECT_TRUE(r.Logged("adr=17 exception on convert datetime"));
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 46)), 0);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 46)), stOk);
}

// ---- The password ----

TEST(Merc, PasswordFromItsKey) {
  struct TCase {
    Variant Pass;
    const char* Open;
    const char* Line;  // a log line of the parameter reading
  } cases[] = {
      {Variant("0102030405a6"), "11 01 01 01 02 03 04 05 A6 A1 12", nullptr},
      {Variant("B7E2D94A0C6"), "11 01 01 B7 E2 D9 4A 0C 61 26 5F",
       "adr=17 bad value of password:***********, use default value"},
      {Variant("B7E2D94A0C6G"), "11 01 01 B7 E2 D9 4A 0C 61 26 5F",
       "adr=17 bad value of password:************, use default value"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Open);
    TMercRig r("MERC", {{"ADDR0", Variant(int32_t{17})}, {"PASS0", c.Pass}});
    r.Line.AddMeter(kClockMeter);
    r.Rig.Poll();
    const auto wire = r.Wire();
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(wire[1], c.Open);
    if (c.Line) {
      EXPECT_TRUE(r.Logged(c.Line));
    }
  }
}

// A meter that refuses the password answers the open request with a status
// of its own: that is a failure of the meter ('P'), and nothing more is
// asked on the closed channel; 'P' marks only a refusal.
TEST(Merc, PasswordFaults) {
  TMercRig r("MERC",
             {{"ADDR0", Variant(int32_t{17})}, {"PASS0", Variant("010203040506")}, {"DEBUG", Variant(int32_t{2})}});
  r.Line.AddMeter(kClockMeter);
  r.WantAll(0, 48);
  r.Rig.Poll();
  EXPECT_FALSE(r.Line.ChannelOpen(17));
  EXPECT_EQ(r.Info("mrc"), "P");
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stFailure);
  EXPECT_TRUE(r.Logged("adr=17 can't open data channel, bad password ?"));
  EXPECT_TRUE(r.Logged("adr=17 trys is completed, can't read data:answer with error code:access denied"));
  // the open request is asked once, and nothing after it
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{"11 00 0D E0", "11 01 01 01 02 03 04 05 06 A1 6A"}));
  // the password never reaches the log
  EXPECT_TRUE(r.Rig.Log.Contains(LOG_DEBUG, "DUMP[0] 11 01 01 ** ** ** ** ** ** A1 6A "));
  for (const std::string& line : r.Rig.Log.Texts()) EXPECT_EQ(line.find("01 02 03 04 05 06"), std::string::npos);
  // an open request that is not answered (once the answers given up can no
  // longer come) is no refusal
  r.Rig.Advance(60000);
  r.Line.Inject({.Kind = TSimFaultKind::Silence, .Times = 5, .After = 1});
  r.Rig.Log.Clear();
  r.Rig.Poll();
  EXPECT_EQ(r.Info("mrc"), "-");
  EXPECT_TRUE(r.Logged("adr=17 can't open data channel, bad password ?"));
  EXPECT_EQ(r.Wire(),
            (std::vector<std::string>{"11 00 0D E0", "11 01 01 01 02 03 04 05 06 A1 6A",
                                      "11 01 01 01 02 03 04 05 06 A1 6A", "11 01 01 01 02 03 04 05 06 A1 6A",
                                      "11 01 01 01 02 03 04 05 06 A1 6A", "11 01 01 01 02 03 04 05 06 A1 6A"}));
  // a meter that is silent from its check on is a failed one
  r.Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
  r.Rig.Poll();
  EXPECT_EQ(r.Info("mrc"), "-");
}

// A copy of the answer before ahead of every second answer of the meter,
// the right one 200 ms behind it: the copy of the check's status answer
// (status A5h) ahead of the open request's own is no refusal of the
// password, the open request is asked again and the meter is read at every
// poll; a meter that does refuse the password still shows 'P'.
TEST(Merc, AStaleCopyAheadOfTheOpenAnswerIsNoRefusal) {
  struct TCase {
    const char* Pass;
    const char* Mark;
  } cases[] = {{"B7E2D94A0C61", "+"}, {"010203040506", "P"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Pass);
    TMercRig r("MERC", {{"ADDR0", Variant(int32_t{17})}, {"PASS0", Variant(c.Pass)}});
    r.Line.AddMeter(kClockMeter);
    r.Rig.Channel(dtDouble, ChannelAddr(0, 0)).Channel(dtDouble, ChannelAddr(0, 26));
    r.Line.Inject({.Kind = TSimFaultKind::Late, .Param = 200, .Times = -1, .Every = 2});
    for (int poll = 0; poll < 6; ++poll) {
      r.Rig.Poll();
      EXPECT_EQ(r.Info("mrc"), c.Mark) << poll;
    }
    if (std::string(c.Mark) == "+") {
      EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 230.15);
      EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 26)), 12345678);
      EXPECT_FALSE(r.Logged("adr=17 can't open data channel, bad password ?"));
    }
  }
}

// A copy of the meter's answer before ahead of every 4th, 5th or 7th answer,
// right after the request, the right one 200 ms behind it: the copy (phase
// 1's voltage for phase 2, the total energy for tariff 1) is never shown,
// and the meter is still read.
TEST(Merc, AStaleCopyAheadOfAValueIsNeverShown) {
  std::vector<TShownValue> channels;
  for (int v = 0; v < 48; ++v)
    if (v != 46) channels.push_back({dtDouble, ChannelAddr(0, v), 0});  // not the clock
  for (int every : {4, 5, 7}) {
    SCOPED_TRACE(every);
    TMercRig r("MERC", kMeter17);
    r.Line.AddMeter(kClockMeter);
    for (const TShownValue& c : channels) r.Rig.Channel(c.DType, c.Addr);
    r.Rig.Poll();
    channels = ShownValues(r.Rig, channels);
    r.Line.Inject({.Kind = TSimFaultKind::Late, .Param = 200, .Times = -1, .Every = every});
    int ok = 0;
    const std::vector<std::string> wrong = WrongValuesShown(r.Rig, 12, 1000, channels, &ok);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    EXPECT_GT(ok, 0);
    std::printf("MERC every %dth a stale copy first: %d values shown\n", every, ok);
  }
}

// ---- Faults of the answer ----

// A status answer where data was expected, and an answer of the wrong size.
TEST(Merc, StatusAndStrangeAnswers) {
  const std::pair<TSimBytes, const char*> cases[] = {
      {TSimMercury230::Frame(17, {0x03}), "answer with error code:access denied"},
      {TSimMercury230::Frame(17, {0x05}), "answer with error code:connection is closed"},
      {TSimMercury230::Frame(17, {0x27}), "answer with error code:7"},
      {TSimMercury230::Frame(17, {0x01, 0x02}), "strange size of answer:5, wait:6"},
  };
  for (const auto& [answer, error] : cases) {
    SCOPED_TRACE(error);
    TMercRig r("MERC", {{"ADDR0", Variant(int32_t{17})}, {"RETRY", Variant(int32_t{0})}});
    r.Line.AddMeter(kClockMeter);
    r.Line.Expect(Bytes("11 08 11 11 48 86"), answer);  // the voltage of phase 1
    r.WantAll(0, 48);
    r.Rig.Poll();
    EXPECT_TRUE(r.Logged("adr=17 trys is completed, can't read data:" + std::string(error)));
    EXPECT_EQ(r.Info("mrc"), "-");
    r.Line.TakeRequests();
    // the identity was read and is not asked again
    r.Rig.Poll();
    for (const auto& req : r.Wire()) EXPECT_NE(req, "11 08 00 26 05");
  }
}

// ---- Meters that do not answer ----

// Two meters, the second silent: after its poll the device is Ok, the item
// reads "+-" and the second meter's channels show its failure. The second's
// check goes out RETRY + 1 times, the first's requests once each, however
// often the second was given up.
TEST(Merc, ASilentSecondMeter) {
  TMercRig r("MERC", {{"ADDR0", Variant(int32_t{17})}, {"ADDR1", Variant(int32_t{18})}});
  r.Line.AddMeter(kClockMeter);
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0)).Channel(dtDouble, ChannelAddr(1, 0));
  r.Rig.Poll();
  EXPECT_EQ(r.Info("mrc"), "+?");
  r.Wire();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    r.Rig.Poll();
    EXPECT_EQ(r.Wire(), std::vector<std::string>(5, "12 00 0D 10"));
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Info("mrc"), "+-");
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(1, 0)), stFailure);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
    r.Rig.Poll();
    EXPECT_EQ(r.Wire(), (std::vector<std::string>{"11 00 0D E0", "11 01 01 B7 E2 D9 4A 0C 61 26 5F",
                                                  "11 08 11 11 48 86", "11 04 00 23 05"}));
    EXPECT_EQ(r.Info("mrc"), "+-");
  }
}

// Meters whose voltage of phase 1 moves by 0.01 V at every answer.
class TMovingVoltage : public TSimMercury230 {
 protected:
  TSimBytes AnswerFor(TSimMercuryMeter& M, const TSimBytes& Request) override {
    if (Request.size() == 6 && Request[1] == 0x08 && Request[2] == 0x11 && Request[3] == 0x11) ++M.Aux[0x11];
    return TSimMercury230::AnswerFor(M, Request);
  }
};

// A meter that leaves every other answer out, its voltage moving at every
// answer: a request given up goes out again unchanged (a late answer of it
// answers the same question), no more than its RETRY + 1 attempts, and the
// meter is read, its moving voltage from one answer.
TEST(Merc, RepeatsOfOneRequestStayWithinItsAttempts) {
  for (int retry : {1, 4}) {
    SCOPED_TRACE(retry);
    TMeterRig<TMovingVoltage> r("MERC", {{"ADDR0", Variant(int32_t{17})}, {"RETRY", Variant(int32_t{retry})}});
    r.Line.AddMeter(kClockMeter);
    r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
    r.Rig.Poll();
    EXPECT_EQ(r.Wire().size(), 9u);  // each once
    const double before = r.Rig.Number(dtDouble, ChannelAddr(0, 0));
    r.Line.Inject({.Kind = TSimFaultKind::Silence, .Times = -1, .After = 1, .Every = 2});
    r.Rig.Poll();
    std::map<std::string, int> sends;
    for (const std::string& request : r.Wire()) ++sends[request];
    for (const auto& [request, count] : sends) EXPECT_LE(count, retry + 1) << request;
    // the open request and the voltage each left out once, then answered
    EXPECT_EQ(sends.at("11 01 01 B7 E2 D9 4A 0C 61 26 5F"), 2);
    EXPECT_EQ(sends.at("11 08 11 11 48 86"), 2);
    EXPECT_EQ(r.Info("mrc"), "+");
    EXPECT_NE(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), before);
  }
}

// Answers that carry another meter's address, refused whole on a line with
// nothing outstanding: each is its request's own, damaged, and costs only
// its repeat. One such answer costs a poll little more than one repeat;
// every second answer so, a poll at most its requests asked twice; nothing
// stays in doubt for the next request (each waited ten seconds for it), and
// the values read are the meter's.
TEST(Merc, AnswersNamingAnotherMeterCostTheirRepeatsOnly) {
  for (int every : {0, 2}) {
    SCOPED_TRACE(every);
    TMercRig r("MERC", kMeter17);
    r.Line.AddMeter(kClockMeter);
    r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
    r.Rig.Poll();
    uint64_t from = MonoMs();
    r.Rig.Poll();
    const uint64_t clean = MonoMs() - from;
    const double voltage = r.Rig.Number(dtDouble, ChannelAddr(0, 0));
    if (every == 0)
      r.Line.Inject({.Kind = TSimFaultKind::WrongAddress, .After = 2});
    else
      r.Line.Inject({.Kind = TSimFaultKind::WrongAddress, .Times = -1, .Every = every});
    for (int poll = 0; poll < 3; ++poll) {
      SCOPED_TRACE(poll);
      from = MonoMs();
      r.Rig.Poll();
      EXPECT_LE(MonoMs() - from, every == 0 ? clean + 1000 : 3 * clean + 1000);
      EXPECT_EQ(r.Info("mrc"), "+");
      EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
      EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), voltage);
    }
    EXPECT_TRUE(r.Logged("adr=17 receive answer from other device, adr=18"));
  }
}

// The meters behind the converter unit on the bus: the same requests, one
// line byte per bus exchange.
TEST(Merc, MetersBehindTheBusConverter) {
  TMercRig r("MERC", kMeter17, {.Address = 3});
  r.Line.AddMeter(kClockMeter);
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0)).Channel(dtDouble, ChannelAddr(0, 26));
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 230.15);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 26)), 12345678);
  EXPECT_EQ(Hex(r.Line.Requests().at(1)), "11 01 01 B7 E2 D9 4A 0C 61 26 5F");
  EXPECT_EQ(r.Line.LineEvents(), std::vector<std::string>{"9600 8N1"});
}

// ---- Archives ----

// A meter at address 17 whose archives are stored.
const TRigParams kArchives = {{"ADDR0", Variant(int32_t{17})}, {"USEARCHIVES", Variant(int32_t{1})}};

TEST(MercArchive, DayAndMonthRecordsOfAMeterWithClock) {
  TSimMercuryMeter m = TSimMercuryMeter::ThreePhase(17);
  TMercRig r("MERC", kArchives);
  r.Line.AddMeter(m);
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
  r.Rig.Poll();
  EXPECT_EQ(r.Store().CountCalls("Reg_Device MRC3_D_1234517"), 1u);
  EXPECT_EQ(r.Store().CountCalls("Reg_VDevice MRC3_1234517 MRC3_D_1234517"), 1u);
  EXPECT_EQ(r.Store().CountCalls("WriteAttribute MRC3_1234517 14=17 16=1 17=40 11=0 20="), 1u);
  // yesterday's day record: the reading at the start of today (from reset
  // minus today), yesterday's energy
  EXPECT_EQ(RecordTimes(r.Store(), "MRC3_1234517", RecTypeID(atDay)), std::vector<std::string>{"2023-03-14 00:00"});
  EXPECT_EQ(RecordFields(r.Store(), "MRC3_1234517", RecTypeID(atDay), EncodeDate(2023, 3, 14)),
            (std::vector<std::string>{"56=12340.246", "61=2344.691", "57=7997", "62=1499.5", "58=4343.246",
                                      "63=845.191",   "59=0",        "64=0",    "60=0",      "65=0",
                                      "66=12.1",      "71=2.21",     "67=7",    "72=1.2",    "68=5.1",
                                      "73=1.01",      "69=0",        "74=0",    "70=0",      "75=0"}));
  // months from ten months back, four in one pass
  EXPECT_EQ(RecordTimes(r.Store(), "MRC3_1234517", RecTypeID(atMonth)),
            (std::vector<std::string>{"2022-05-01 00:00", "2022-06-01 00:00", "2022-07-01 00:00", "2022-08-01 00:00"}));
  EXPECT_EQ(RecordFields(r.Store(), "MRC3_1234517", RecTypeID(atMonth), EncodeDate(2022, 6, 1)),
            (std::vector<std::string>{"66=306", "71=50.6", "67=206", "72=30.6", "68=100", "73=20", "69=0", "74=0",
                                      "70=0", "75=0"}));
  EXPECT_TRUE(r.Logged("adr=17 reading month archive for 01-06-2022 00:00:00"));
  EXPECT_TRUE(r.Logged("adr=17 reading day archive for 14-03-2023 00:00:00"));
  // the rest of the months in the next passes, up to February
  r.Rig.Poll();
  r.Rig.Poll();
  EXPECT_EQ(RecordTimes(r.Store(), "MRC3_1234517", RecTypeID(atMonth)).size(), 10u);
  EXPECT_EQ(RecordTimes(r.Store(), "MRC3_1234517", RecTypeID(atMonth)).back(), "2023-02-01 00:00");
  EXPECT_EQ(RecordTimes(r.Store(), "MRC3_1234517", RecTypeID(atDay)).size(), 1u);
}

// The meter tells only yesterday's day: a day missed while the meter was
// not read is an empty record.
TEST(MercArchive, ADayMissedIsEmpty) {
  TMercRig r("MERC", kArchives);
  r.Line.AddMeter(TSimMercuryMeter::ThreePhase(17));
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
  r.Rig.Poll();
  r.Rig.Advance(2 * 86400000);
  r.Rig.Log.Clear();
  r.Rig.Poll();
  EXPECT_EQ(RecordTimes(r.Store(), "MRC3_1234517", RecTypeID(atDay)),
            (std::vector<std::string>{"2023-03-14 00:00", "2023-03-15 00:00", "2023-03-16 00:00"}));
  EXPECT_EQ(RecordFields(r.Store(), "MRC3_1234517", RecTypeID(atDay), EncodeDate(2023, 3, 15)),
            std::vector<std::string>{"0=empty"});
  EXPECT_EQ(RecordFields(r.Store(), "MRC3_1234517", RecTypeID(atDay), EncodeDate(2023, 3, 16)).size(), 20u);
  EXPECT_TRUE(r.Logged("adr=17 reading day archive for 15-03-2023 00:00:00"));
  EXPECT_TRUE(r.Logged("adr=17 archive data not found"));
}

TEST(MercArchive, MeterWithoutClockKeepsOnlyDays) {
  TMercRig r("MERC", kArchives);
  r.Line.AddMeter(TSimMercuryMeter::SinglePhaseNoClock(17));
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
  r.Rig.Poll();
  EXPECT_EQ(RecordTimes(r.Store(), "MRC3_70017", RecTypeID(atDay)), std::vector<std::string>{"2023-03-14 00:00"});
  // registers 2 are not kept: no field
  EXPECT_EQ(RecordFields(r.Store(), "MRC3_70017", RecTypeID(atDay), EncodeDate(2023, 3, 14)),
            (std::vector<std::string>{"56=654.321", "57=654.321"}));
  EXPECT_TRUE(RecordTimes(r.Store(), "MRC3_70017", RecTypeID(atMonth)).empty());
  for (const auto& req : r.Wire()) EXPECT_EQ(req.find("11 05 40"), std::string::npos) << req;
}

TEST(MercArchive, NothingIsStoredWhenTheMeterFails) {
  TMercRig r("MERC", kArchives);
  r.Line.AddMeter(TSimMercuryMeter::ThreePhase(17));
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
  r.Rig.Start();
  // the meter fails between its poll and its archives
  r.Rig.Device().DoIO();
  r.Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
  r.Rig.Device().AfterIO();
  EXPECT_TRUE(r.Logged("adr=17 can't read archive record:mercury not answer"));
  EXPECT_TRUE(RecordTimes(r.Store(), "MRC3_1234517", RecTypeID(atDay)).empty());
  EXPECT_TRUE(RecordTimes(r.Store(), "MRC3_1234517", RecTypeID(atMonth)).empty());
  // a refused password likewise; a meter not read has no archive
  r.Line.ClearFaults();
  TSimMercuryMeter m = TSimMercuryMeter::ThreePhase(17);
  m.Password[0] = 0;
  r.Line.AddMeter(m);
  r.Rig.Device().AfterIO();
  EXPECT_TRUE(r.Logged("adr=17 can't read archive record:answer with error code:access denied"));
  EXPECT_TRUE(RecordTimes(r.Store(), "MRC3_1234517", RecTypeID(atDay)).empty());
  r.Rig.Log.Clear();
  r.Rig.Poll();
  EXPECT_EQ(r.Info("mrc"), "P");
  EXPECT_FALSE(r.Logged("adr=17 can't read archive record:answer with error code:access denied"));
}

// Every 25th answer (more than a day record's 16, so that a record can read
// clean between two late ones) comes 2, 5 and 10 times the wait for it (100
// ms and the time request and answer take on the line) after its request,
// the answers behind it queued or overtaking it: no value is shown and no
// record stored that a line without faults does not give (many requests
// answer three bytes alike, and no answer names its array, month or
// tariff), and records are still stored.
TEST(MercArchive, LateAnswersNeverLandInAnotherRequest) {
  constexpr int kWaitMs = 115;
  std::vector<TShownValue> channels;
  for (int v = 0; v < 48; ++v)
    if (v != 46) channels.push_back({dtDouble, ChannelAddr(0, v), 0});  // not the clock
  std::map<std::string, std::vector<std::string>> clean;
  for (const TLateRun& run : LateRunsAfterAClean()) {
    SCOPED_TRACE(run.Name);
    TMercRig r("MERC", kArchives);
    r.Line.AddMeter(TSimMercuryMeter::ThreePhase(17));
    for (const TShownValue& c : channels) r.Rig.Channel(c.DType, c.Addr);
    if (run.Times == 0) {
      r.Rig.Poll();
      channels = ShownValues(r.Rig, channels);
    } else {
      HoldEveryNth(r.Line, 25, kWaitMs, run);
    }
    TReadsWithin reads;
    int ok = 0;
    const std::vector<std::string> wrong = WrongValuesShown(r.Rig, 20, 1000, channels, &ok, {}, &reads);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    // every value shown within 5 polls, and again within every 5 after
    EXPECT_TRUE(reads.Unread.empty()) << reads.Unread.size() << " not read, first: " << reads.Unread.front();
    if (run.Times == 0) clean = StoredRecords(r.Store());
    const std::vector<std::string> unlike = RecordsNotIn(r.Store(), clean);
    const size_t stored = StoredRecords(r.Store()).size();
    EXPECT_TRUE(unlike.empty()) << unlike.size() << " records unlike, first: " << unlike.front();
    EXPECT_GT(stored, 0u);
    std::printf("MERC %s: %zu records stored, %d values shown\n", run.Name, stored, ok);
  }
  EXPECT_EQ(clean.size(), 11u);  // yesterday and ten months
}

}  // namespace
