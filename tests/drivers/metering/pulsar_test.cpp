// The Pulsar driver through the meter rig, against simulated concentrators
// on an in-process line (and once behind the converter unit on the bus), on
// the rig's fake clock (15 March 2023, 12:00): the meter list, the exact
// requests with their request numbers and CRC, the values as channels with
// their states, old module data, the clock setting, the faults with the
// meter and device states, the information item, the periods and the day
// archive on the in-memory archive database. What every meter-list driver
// shares (the list, the faults of the answer, the line, the periods) is held
// in tests/drivers/meter_list_contract_test.cpp.
#include "sim/line/pulsar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/channel_value.h"
#include "framework/archive/archive_device.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/win1251.h"
#include "sim/line/crc16.h"
#include "tests/drivers/metering/pulsar_polls.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/hex_text.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

const TRigParams kMeter = {{"ADDR0", Variant(int32_t{12345678})}};

// ---- Requests and values ----

TEST(Pulsar, RequestsOfAFirstAndASecondPoll) {
  TMeterRig<TSimPulsarLine> r("PULSAR", kMeter);
  TSimPulsarMeter m = TSimPulsarMeter::Flat(12345678);
  m.Model = 0x1234;
  m.Version = 0x0105;
  r.Line.AddMeter(m);
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), kFirstPoll);
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("pulsar"), "+");
  EXPECT_TRUE(r.Logged("adr=12345678 detected: model=4660 serial=12345678 version=261 "));
  EXPECT_TRUE(r.Logged("adr=12345678 chn:0 state:valid Ubat=3.000000 val=0.500000"));
  EXPECT_TRUE(r.Logged("adr=12345678 chn:15 state:valid Ubat=3.000000 val=1500.500000"));
  EXPECT_TRUE(r.Logged("adr=12345678 data read successfully, IntDateTime=15-03-2023 12:00:00"));
  // model and version only once
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), kSecondPoll);
  EXPECT_EQ(r.Rig.LoggedCount("adr=12345678 detected: model=4660 serial=12345678 version=261 "), 1u);
}

TEST(Pulsar, ValuesAsChannels) {
  TMeterRig<TSimPulsarLine> r("PULSAR", kMeter);
  TSimPulsarMeter m = TSimPulsarMeter::Flat(12345678);
  m.RawValues[1] = {0xF5, 0xFF, 0xFF, 0xFF};  // no value
  m.RawValues[2] = {0x00, 0x00, 0x80, 0x3F};  // 1.0
  m.RawValues[3] = {0xFF, 0xFF, 0xFF, 0x7F};  // no number
  m.RawValues[4] = {0x00, 0x00, 0x80, 0x7F};  // infinite
  m.Values[5] = -2.5f;                        // a reading below 0
  m.Battery[1] = 0;
  m.Battery[2] = 255;
  m.ModuleAge[3] = 30;
  r.Line.AddMeter(m);
  r.WantAll(0, 33);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
  r.Rig.Poll();
  const TDateTime clock = EncodeDateTime(2023, 3, 15, 12, 0, 0, 0);
  struct TCase {
    int V;
    double Want;
    uint8_t State;
  } cases[] = {
      {0, 0.5, stOk},
      {1, -1, stWrong},
      {2, 1.0, stOk},
      {3, -1, stWrong},
      {4, -1, stWrong},
      {5, -2.5, stWrong},
      {15, 1500.5, stOk},
      {16, clock - 5.0 / 1440, stOk},
      {19, clock - 30.0 / 1440, stOk},
      {23, clock - 5.0 / 1440, stOk},
      {24, static_cast<float>(50 * 1.2 / 100 + 2.4), stOk},
      {25, static_cast<float>(2.4), stOk},
      {26, static_cast<float>(255 * 1.2 / 100 + 2.4), stOk},
      {32, clock, stOk},
  };
  // beyond the values: never ready, never Ok with its 0
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 33)));
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 33)), 0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.V);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, c.V)));
    EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, c.V)), c.Want, 1e-9);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, c.V)), c.State);
  }
  EXPECT_FLOAT_EQ(static_cast<float>(r.Rig.Number(dtDouble, ChannelAddr(0, 24))), 3.0f);
  EXPECT_TRUE(r.Logged("adr=12345678 chn:1 state:valid Ubat=3.000000 val=-1.000000"));
  // a meter beyond the list
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(1, 0)), 0);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(1, 0)), stOk);
}

// A module whose last report is more than 90 whole minutes off the meter
// clock makes its two channels and its battery channel old.
TEST(Pulsar, OldModuleData) {
  struct TCase {
    double Age;  // minutes
    bool Old;
  } cases[] = {{90, false}, {90.9, false}, {91, true}, {-91, true}, {-1, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Age);
    TMeterRig<TSimPulsarLine> r("PULSAR", kMeter);
    TSimPulsarMeter m = TSimPulsarMeter::Flat(12345678);
    if (c.Age == -1)
      m.ModuleAge[2] = -1;  // never reported: its time is all zero
    else if (c.Age < 0)
      m.ModuleBytes[2] = TSimPulsarLine::TimeBytes(EncodeDateTime(2023, 3, 15, 13, 31, 0, 0));  // ahead
    else
      m.ModuleAge[2] = c.Age;
    r.Line.AddMeter(m);
    r.WantAll(0, 33);
    r.Rig.Poll();
    const uint8_t want = c.Old ? stFailure : stOk;
    for (int v : {4, 5, 26}) EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, v)), want) << v;
    for (int v : {3, 6, 25, 27, 18, 32}) EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, v)), stOk) << v;
    EXPECT_EQ(r.Logged("adr=12345678 chn:4 state:old data"), c.Old);
    EXPECT_EQ(r.Logged("adr=12345678 chn:5 state:old data"), c.Old);
    EXPECT_EQ(r.Info("pulsar"), "+");
  }
}

// A module time or clock that is no date is taken as not known.
TEST(Pulsar, TimesThatAreNoDate) {
  TMeterRig<TSimPulsarLine> r("PULSAR", kMeter);
  TSimPulsarMeter m = TSimPulsarMeter::Flat(12345678);
  m.ModuleBytes[0] = {23, 13, 1, 0, 0, 0};  // month 13
  r.Line.AddMeter(m);
  r.WantAll(0, 33);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 16)), 0);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stFailure);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 24)), stFailure);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 2)), stOk);
  EXPECT_EQ(r.Info("pulsar"), "+");

  m.ModuleBytes.clear();
  m.ClockBytes = TSimPulsarMeter::TTimeBytes{23, 2, 30, 0, 0, 0};  // 30 February
  r.Line.AddMeter(m);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 32)), 0);
  // without a clock every module's data is old, and the clock is wrong
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 2)), stFailure);
  EXPECT_EQ(r.Info("pulsar"), "T");
  EXPECT_TRUE(r.Logged("adr=12345678 data read successfully, IntDateTime=30-12-1899 00:00:00"));
}

// The request number runs on over every request of every meter, the same
// on repeats, and wraps from 65535 to 0.
TEST(Pulsar, RequestNumberRunsOnAndWraps) {
  TMeterRig<TSimPulsarLine> r("PULSAR", {{"ADDR0", Variant(int32_t{12345678})},
                                         {"ADDR1", Variant(int32_t{5})},
                                         {"RETRY", Variant(1)},
                                         {"DEBUG", Variant(int32_t{0})}});
  r.Line.AddMeter(TSimPulsarMeter::Flat(12345678));
  r.Line.AddMeter(TSimPulsarMeter::Flat(5));
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), kFirstPoll);
  r.Rig.Poll();
  auto wire = r.Wire();
  ASSERT_EQ(wire.size(), 12u);
  EXPECT_EQ(wire[1], "00 00 00 05 0A 0C 05 00 0B 00 32 50");  // version of meter 5: number 11
  // a silent answer is asked again with the same number (and, while its
  // answer may yet come, the later requests of the poll may be asked twice,
  // with theirs)
  r.Line.Inject(TSimFaultKind::Silence);
  r.Rig.Poll();
  wire = r.Wire();
  ASSERT_GE(wire.size(), 11u);
  EXPECT_EQ(wire[0], "12 34 56 78 01 0E FF FF 00 00 16 00 77 21");
  EXPECT_EQ(wire[1], wire[0]);
  std::vector<int> numbers;  // each once, in the order sent
  for (const std::string& f : wire) {
    const TSimBytes b = Bytes(f);
    const int n = b[b.size() - 4] | b[b.size() - 3] << 8;
    if (numbers.empty() || numbers.back() != n) numbers.push_back(n);
  }
  EXPECT_EQ(numbers, (std::vector<int>{0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F}));
  // numbers 0 .. 31 so far, ten more per poll; meter 5 next
  r.Line.SetRecording(false);
  for (int i = 0; i < 6550; ++i) r.Rig.Poll();
  r.Line.SetRecording(true);
  r.Rig.Poll();
  wire = r.Wire();
  ASSERT_EQ(wire.size(), 10u);
  EXPECT_EQ(wire[0], "00 00 00 05 01 0E FF FF 00 00 FC FF 74 05");
  EXPECT_EQ(wire[3], "00 00 00 05 0A 0C 0C 00 FF FF 37 4C");
  EXPECT_EQ(wire[4], "00 00 00 05 0A 0C 0D 00 00 00 37 00");
}

// One meter's late answer that comes in another meter's wait names the
// other meter in its head: it is refused there, and its rest is dropped
// with it, so that the asked meter's own late answer, dropped after it,
// settles its own give-up; the meter's next request is not held back for
// an answer's whole outstanding time (it was, poll after poll, once such a
// head and the meter's own late answer were dropped as one).
TEST(Pulsar, AnotherMetersLateAnswerIsRefusedAtItsHead) {
  TMeterRig<TSimPulsarLine> r(
      "PULSAR", {{"ADDR0", Variant(int32_t{5})}, {"ADDR1", Variant(int32_t{12345678})}, {"RETRY", Variant(1)}});
  r.Line.AddMeter(TSimPulsarMeter::Flat(5));
  r.Line.AddMeter(TSimPulsarMeter::Flat(12345678));
  r.Rig.Poll();
  r.Rig.Poll();
  // meter 5's clock held (its repeat answered), then meter 12345678's
  // counters held: meter 5's late answer comes first, in that wait
  r.Line.Inject({TSimFaultKind::Delay, 800, 1, 1, 0, 9});
  r.Rig.Poll();
  r.Line.Inject({TSimFaultKind::Delay, 500, 1, 1});
  r.Debug();
  const uint64_t from = MonoMs();
  r.Rig.Poll();
  EXPECT_LT(MonoMs() - from, TNYLDevice::LateBoundMs);
  const std::vector<std::string> lines = r.Debug();
  EXPECT_EQ(lines.front(), "adr=12345678 receive answer from other device");
  EXPECT_EQ(lines.back().rfind("adr=12345678 data read successfully", 0), 0u);
  EXPECT_EQ(dynamic_cast<TNYLDevice&>(r.Rig.Device()).AnswersOutstanding(), 0u);
  EXPECT_EQ(r.Info("pulsar"), "++");
}

// ---- The clock ----

TEST(Pulsar, ClockSetting) {
  struct TCase {
    const char* Name;
    bool SynTime;
    double Off;  // minutes the meter clock is ahead
    bool Set;
    const char* Info;
  } cases[] = {
      {"61 minutes ahead", true, 61.02, true, "T"}, {"61 minutes behind", true, -61, true, "T"},
      {"60 minutes ahead", true, 60, false, "+"},   {"60.9 minutes behind", true, -60.9, false, "+"},
      {"not asked", false, 61.02, false, "T"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMeterRig<TSimPulsarLine> r("PULSAR", {{"ADDR0", Variant(int32_t{12345678})}, {"SYNTIME", Variant(c.SynTime)}});
    TSimPulsarMeter m = TSimPulsarMeter::Flat(12345678);
    m.ClockOffset = c.Off / 1440;
    r.Line.AddMeter(m);
    r.WantAll(0, 33);
    r.Rig.Poll();
    const auto wire = r.Wire();
    ASSERT_EQ(wire.size(), c.Set ? 13u : 12u);
    EXPECT_EQ(r.Info("pulsar"), c.Info);
    if (c.Set) {
      // the host's time: 15 March 2023 12:00:00 (and the 550 ms of the waits)
      EXPECT_EQ(wire.back(), "12 34 56 78 05 10 17 03 0F 0C 00 00 0B 00 07 FA");
      EXPECT_NEAR(r.Line.Clock(12345678), Now(), 1.0 / 86400);
      // the meter clock is now the time set
      EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 32)), EncodeDateTime(2023, 3, 15, 12, 0, 0, 550), 1e-9);
      EXPECT_TRUE(r.Logged("adr=12345678 time sinhronization successfully"));
      // the next poll finds it right
      r.Rig.Poll();
      EXPECT_EQ(r.Info("pulsar"), "+");
      EXPECT_EQ(r.Wire().size(), 10u);
    } else {
      EXPECT_NEAR(r.Line.Clock(12345678) - Now(), c.Off / 1440, 1e-9);
    }
  }
}

TEST(Pulsar, ClockSettingLogsAndRefusals) {
  TMeterRig<TSimPulsarLine> r(
      "PULSAR", {{"ADDR0", Variant(int32_t{12345678})}, {"SYNTIME", Variant(true)}, {"RETRY", Variant(1)}});
  TSimPulsarMeter m = TSimPulsarMeter::Flat(12345678);
  m.ClockBytes = TSimPulsarMeter::TTimeBytes{23, 3, 14, 10, 20, 30};
  r.Line.AddMeter(m);
  r.WantAll(0, 33);
  r.Rig.Poll();
  EXPECT_TRUE(r.Logged("adr=12345678 wrong IntDateTime value(14-03-2023 10:20:30), try time sinhronization"));
  EXPECT_TRUE(r.Logged("adr=12345678 time sinhronization successfully"));
  r.Line.TakeRequests();

  // the meter refuses the time: the poll goes on with its own clock
  m.ClockBytes = TSimPulsarMeter::TTimeBytes{23, 3, 14, 10, 20, 30};
  r.Line.AddMeter(m);
  r.Line.Expect(Bytes("12 34 56 78 05 10 17 03 0F 0C 00 01 16 00 5F 6A"),
                TSimPulsarLine::Frame(12345678, 0x05, {0, 0, 0, 0}, 0x16));
  r.Rig.Poll();
  EXPECT_EQ(r.Wire().back(), "12 34 56 78 05 10 17 03 0F 0C 00 01 16 00 5F 6A");
  EXPECT_TRUE(r.Logged("adr=12345678 can't time sinhronization"));
  EXPECT_EQ(r.Info("pulsar"), "T");
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 32)), EncodeDateTime(2023, 3, 14, 10, 20, 30, 0));

  // silent on the setting, after its repeat
  r.Line.AddMeter(m);
  r.Rig.Log.Clear();
  // the set request is the eleventh of the poll
  r.Line.Inject(TSimFaultKind::Delay, 0, 0, 10);
  r.Line.Inject(TSimFaultKind::Silence, 0, 0, 2);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.LoggedCount("adr=12345678 device not answer"), 2u);
  EXPECT_TRUE(r.Logged("adr=12345678 can't time sinhronization:device not answer"));
  EXPECT_TRUE(r.Logged("adr=12345678 data read successfully, IntDateTime=14-03-2023 10:20:30"));
  EXPECT_EQ(r.Info("pulsar"), "T");
  EXPECT_EQ(r.Rig.State(), stOk);
}

// ---- Faults ----

struct TFaultCase {
  const char* Name;
  TSimFault Fault;
  const char* Error;
};

// Each part of an answer has TIMEOUT ms (300 by default); a TIMEOUT above
// 60 s takes 60 s.
TEST(Pulsar, TheRestOfAnAnswerTooLate) {
  const struct {
    int Late;         // ms, the rest of the answer
    int32_t Timeout;  // 0: the default
    const char* Info;
  } cases[] = {{290, 0, "+"}, {310, 0, "-"}, {5000, 70000, "+"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Late);
    TRigParams params = {{"ADDR0", Variant(int32_t{12345678})}, {"RETRY", Variant(int32_t{0})}};
    if (c.Timeout != 0) params.emplace_back("TIMEOUT", Variant(c.Timeout));
    TMeterRig<TSimPulsarLine> r("PULSAR", params);
    r.Line.AddMeter(TSimPulsarMeter::Flat(12345678));
    r.Line.Inject(TSimFaultKind::Delay, 290, 0, 2);
    r.Line.Inject(TSimFaultKind::Split, 5, c.Late);
    r.Rig.Poll();
    EXPECT_EQ(r.Info("pulsar"), c.Info);
    EXPECT_EQ(r.Logged("adr=12345678 trys is completed, can't read data:can't read answer"), *c.Info == '-');
    EXPECT_EQ(r.Rig.Log.Contains(LOG_WARNING, r.Rig.LogLine("TIMEOUT 70000 is out of range, 60000 used")),
              c.Timeout != 0);
  }
}

TEST(Pulsar, FaultsOfTheModelAnswer) {
  const TFaultCase cases[] = {
      {"silence", {TSimFaultKind::Silence, 0, 0, -1}, "can't read answer"},
      {"bad CRC", {TSimFaultKind::BadCheck, 0, 0, -1}, "incorrect check sum"},
      {"wrong address", {TSimFaultKind::WrongAddress, 0, 0, -1}, "receive answer from other device"},
  };
  for (const TFaultCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMeterRig<TSimPulsarLine> r("PULSAR", {{"ADDR0", Variant(int32_t{12345678})}, {"RETRY", Variant(int32_t{1})}});
    r.Line.AddMeter(TSimPulsarMeter::Flat(12345678));
    r.WantAll(0, 33);
    r.Line.Inject(c.Fault);
    r.Rig.Poll();
    EXPECT_EQ(r.Wire(), std::vector<std::string>(2, kFirstPoll[0]));
    EXPECT_EQ(r.Rig.LoggedCount("adr=12345678 " + std::string(c.Error)), 2u);
    EXPECT_EQ(r.Info("pulsar"), "-");
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stFailure);
    // the model is asked again at the next poll, a round later
    r.Line.ClearFaults();
    r.Rig.Advance(10 * 60 * 1000);
    r.Rig.Poll();
    EXPECT_EQ(r.Wire(), kFirstPoll);
  }
}

// The meter's refusal (command 0): of the values it fails the meter, of a
// module it leaves the module without report, of the clock the clock unknown,
// of the version the version 0.
TEST(Pulsar, ErrorAnswers) {
  struct TCase {
    const char* Name;
    int Request;  // of the first poll
    const char* Info;
    std::vector<std::pair<int, uint8_t>> States;  // value, state
  } cases[] = {
      {"version", 1, "+", {{0, stOk}, {32, stOk}}},
      {"values", 2, "-", {{0, stFailure}, {32, stFailure}}},
      {"module 1", 4, "+", {{0, stOk}, {2, stFailure}, {3, stFailure}, {25, stFailure}, {18, stOk}}},
      {"clock", 11, "T", {{0, stFailure}, {32, stOk}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMeterRig<TSimPulsarLine> r("PULSAR", {{"ADDR0", Variant(int32_t{12345678})}, {"RETRY", Variant(int32_t{0})}});
    r.Line.AddMeter(TSimPulsarMeter::Flat(12345678));
    r.WantAll(0, 33);
    if (c.Request > 0) r.Line.Inject(TSimFaultKind::Delay, 0, 0, c.Request);
    r.Line.Inject(TSimFaultKind::ErrorAnswer, 0x0103);
    r.Rig.Poll();
    EXPECT_EQ(r.Info("pulsar"), c.Info);
    EXPECT_EQ(r.Rig.State(), stOk);
    for (const auto& [v, state] : c.States) EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, v)), state) << v;
    if (c.Request == 2) {
      EXPECT_TRUE(r.Logged("adr=12345678 trys is completed, can't read data:answer with error code:259"));
      EXPECT_EQ(r.Wire().size(), 3u);  // not repeated
    }
    if (c.Request == 1) {
      EXPECT_TRUE(r.Logged("adr=12345678 detected: model=33 serial=12345678 version=0 "));
    }
    if (c.Request == 4) {
      EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 17)), 0);
    }
    if (c.Request == 11) {
      EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 32)), 0);
    }
  }
}

// The concentrators behind the converter unit on the bus.
TEST(Pulsar, MetersBehindTheBusConverter) {
  TMeterRig<TSimPulsarLine> r("PULSAR", {{"ADDR0", Variant(int32_t{12345678})}, {"TIMEOUT", Variant(int32_t{2000})}},
                              {.Address = 3});
  r.Line.AddMeter(TSimPulsarMeter::Flat(12345678));
  r.Rig.Channel(dtDouble, ChannelAddr(0, 2)).Channel(dtDouble, ChannelAddr(0, 24));
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 2)), 200.5);
  EXPECT_FLOAT_EQ(static_cast<float>(r.Rig.Number(dtDouble, ChannelAddr(0, 24))), 3.0f);
  EXPECT_EQ(r.Wire().at(2), kFirstPoll[2]);
  EXPECT_EQ(r.Line.LineEvents(), std::vector<std::string>{"19200 8N1"});
}

// ---- The day archive ----

class PulsarArchive : public ::testing::Test {
 protected:
  // A device with the day archive on Meter, with the parameters More too.
  TMeterRig<TSimPulsarLine>& NewRig(const TSimPulsarMeter& Meter, const TRigParams& More = {}) {
    TRigParams params = {{"ADDR0", Variant(int32_t{12345678})}, {"USEARCHIVES", Variant(int32_t{1})}};
    params.insert(params.end(), More.begin(), More.end());
    FRig = std::make_unique<TMeterRig<TSimPulsarLine>>("PULSAR", params);
    FRig->Line.AddMeter(Meter);
    FRig->Rig.Channel(dtDouble, ChannelAddr(0, 0));
    return *FRig;
  }
  std::vector<std::string> Fields(const std::string& DevID, TDateTime T) const {
    return RecordFields(FRig->Store(), DevID, RecTypeID(atDay), T);
  }
  std::vector<std::string> Times(const std::string& DevID) const {
    return RecordTimes(FRig->Store(), DevID, RecTypeID(atDay));
  }
  // A meter with day readings of channels 0 and 5 from 20 September 2022.
  static TSimPulsarMeter WithDays() {
    TSimPulsarMeter m = TSimPulsarMeter::Flat(12345678);
    for (int d = 0; d < 10; ++d) {
      m.AddDay(0, EncodeDate(2022, 9, 16) + d, 10.25f + static_cast<float>(d));
      m.AddDay(5, EncodeDate(2022, 9, 16) + d, 500.5f + static_cast<float>(d));
    }
    return m;
  }

  std::unique_ptr<TMeterRig<TSimPulsarLine>> FRig;
};

TEST_F(PulsarArchive, DayRecordsOfEveryChannelFrom180DaysBack) {
  auto& r = NewRig(WithDays());
  r.Rig.Poll();
  // one hardware device for the 16 sources of the meter
  EXPECT_EQ(r.Store().CountCalls("Reg_Device DAV2_D_P12345678"), 1u);
  EXPECT_EQ(r.Store().CountCalls("Reg_VDevice DAV2_VD0_P12345678 DAV2_D_P12345678"), 1u);
  EXPECT_EQ(r.Store().CountCalls("Reg_VDevice DAV2_VD15_P12345678 DAV2_D_P12345678"), 1u);
  EXPECT_EQ(r.Store().CountCalls("WriteAttribute DAV2_VD5_P12345678 11=5 15=0 20="), 1u);
  // four records per pass from 16 September 2022, 180 days before the clock
  const std::vector<std::string> days = {"2022-09-16 00:00", "2022-09-17 00:00", "2022-09-18 00:00",
                                         "2022-09-19 00:00"};
  EXPECT_EQ(Times("DAV2_VD0_P12345678"), days);
  EXPECT_EQ(Times("DAV2_VD7_P12345678"), days);
  // the record of a day is the reading at the midnight that ends it
  EXPECT_EQ(Fields("DAV2_VD0_P12345678", EncodeDate(2022, 9, 16)), std::vector<std::string>{"5=11.25"});
  EXPECT_EQ(Fields("DAV2_VD5_P12345678", EncodeDate(2022, 9, 19)), std::vector<std::string>{"5=504.5"});
  // a channel without readings: empty records
  EXPECT_EQ(Fields("DAV2_VD7_P12345678", EncodeDate(2022, 9, 16)), std::vector<std::string>{"0=empty"});
  EXPECT_TRUE(r.Logged("reading day archive (dev:0 chn:5) for 19-09-2022"));
  EXPECT_TRUE(r.Logged("archive record read succefully"));
  EXPECT_TRUE(r.Logged("archive data not found (bad value)"));
  r.Rig.Poll();
  EXPECT_EQ(Times("DAV2_VD0_P12345678").size(), 8u);
}

TEST_F(PulsarArchive, ExactRequestOfADay) {
  auto& r = NewRig(WithDays());
  r.Rig.Start();
  r.Rig.Device().DoIO();
  r.Line.TakeRequests();
  TARCRecord rec;
  auto& dev = dynamic_cast<TArchiveDevice&>(r.Rig.Device());
  // 5 March asks for 6 March 00:00 as begin and end; channel 5 of meter 0
  EXPECT_TRUE(dev.GetArchiveRecord(5, atDay, EncodeDate(2023, 3, 5), rec));
  EXPECT_EQ(r.Wire(), std::vector<std::string>{
                          "12 34 56 78 06 1C 20 00 00 00 02 00 17 03 06 00 00 00 17 03 06 00 00 00 0B 00 CF 10"});
  EXPECT_EQ(rec.Count(), 0u);
  // channel 12 of meter 0: byte 1, bit 4
  EXPECT_TRUE(dev.GetArchiveRecord(12, atDay, EncodeDate(2022, 9, 30), rec));
  EXPECT_EQ(r.Wire(), std::vector<std::string>{
                          "12 34 56 78 06 1C 00 10 00 00 02 00 16 0A 01 00 00 00 16 0A 01 00 00 00 0C 00 3F 3C"});
  // only the day archive
  EXPECT_FALSE(dev.GetArchiveRecord(12, atMonth, EncodeDate(2022, 9, 1), rec));
  EXPECT_FALSE(dev.GetArchiveRecord(16, atDay, EncodeDate(2022, 9, 30), rec));
}

TEST_F(PulsarArchive, RefusalsAndSilence) {
  auto& r = NewRig(WithDays(), {{"RETRY", Variant(int32_t{0})}});
  r.Rig.Start();
  r.Rig.Device().DoIO();
  auto& dev = dynamic_cast<TArchiveDevice&>(r.Rig.Device());
  TARCRecord rec;
  r.Line.Inject(TSimFaultKind::ErrorAnswer, 2);
  EXPECT_TRUE(dev.GetArchiveRecord(0, atDay, EncodeDate(2022, 9, 16), rec));
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_TRUE(r.Logged("archive data not found (bad request)"));
  r.Line.Inject(TSimFaultKind::Silence);
  EXPECT_FALSE(dev.GetArchiveRecord(0, atDay, EncodeDate(2022, 9, 16), rec));
  EXPECT_TRUE(r.Logged("device not answer"));
  EXPECT_TRUE(dev.GetArchiveRecord(0, atDay, EncodeDate(2022, 9, 16), rec));
  EXPECT_EQ(rec.Count(), 1u);
}

TEST_F(PulsarArchive, WhichChannelsHaveAnArchive) {
  TSimPulsarMeter m = WithDays();
  m.ModuleAge[1] = -1;  // module 1 never reported: channels 2 and 3
  auto& r = NewRig(m, {{"USEATTR", Variant(true)},
                       {"SNUM0.0", Variant("A-17")},
                       {"TYPE0.0", Variant(Win1251("ХВС"))},
                       {"SNUM0.3", Variant("0123456789012345678901234567890123")},
                       {"TYPE0.4", Variant("no SNUM")},
                       {"SNUM0.5", Variant("B-5")}});
  r.Rig.Start();
  auto& dev = dynamic_cast<TArchiveDevice&>(r.Rig.Device());
  EXPECT_FALSE(dev.HasArchive(0));  // not read yet
  r.Rig.Poll();
  for (int c = 0; c < 16; ++c) EXPECT_EQ(dev.HasArchive(c), c == 0 || c == 5) << c;
  EXPECT_FALSE(dev.HasArchive(16));
  EXPECT_EQ(r.Store().CountCalls("WriteAttribute DAV2_VD0_P12345678 11=0 15=0 18=A-17 19=" + Win1251("ХВС") + " 20="),
            1u);
  EXPECT_EQ(r.Store().CountCalls("WriteAttribute DAV2_VD5_P12345678 11=5 15=0 18=B-5 19= 20="), 1u);
  EXPECT_EQ(Times("DAV2_VD0_P12345678").size(), 4u);
  EXPECT_TRUE(Times("DAV2_VD1_P12345678").empty());

  const TArchiveIdentity id = dev.GetArchiveIdentity(3);
  EXPECT_EQ(id.DevID, "DAV2_VD3_P12345678");
  EXPECT_EQ(id.TypeSet, 16u);
  EXPECT_EQ(id.DevClassID, 1);
  EXPECT_EQ(id.TypeName, Win1251("РадиоПульсар-М"));
  EXPECT_EQ(id.SerNum, "P12345678");
  EXPECT_EQ(id.Version, "260");
  EXPECT_EQ(id.HDevNumber, 1);
  ASSERT_EQ(id.Attrs.Count(), 4u);
  EXPECT_EQ(id.Attrs[2].Text, "0123456789012345678901234567890");  // the first 31 characters
  // a meter that failed has no archive
  r.Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
  r.Rig.Poll();
  EXPECT_FALSE(dev.HasArchive(0));
}

TEST_F(PulsarArchive, FirstRecordAndDeviceClock) {
  TSimPulsarMeter m = WithDays();
  m.ClockBytes = TSimPulsarMeter::TTimeBytes{23, 3, 10, 23, 59, 58};
  auto& r = NewRig(m);
  r.Rig.Start();
  r.Rig.Device().DoIO();
  auto& dev = dynamic_cast<TArchiveDevice&>(r.Rig.Device());
  TDateTime start = 0;
  EXPECT_TRUE(dev.GetDateTimeFirstRecord(7, atDay, start));
  EXPECT_EQ(start, EncodeDate(2023, 3, 10) - 180);
  EXPECT_EQ(dev.GetDeviceClock(7), EncodeDateTime(2023, 3, 10, 23, 59, 58, 0));
  EXPECT_EQ(dev.GetDeviceClock(0), dev.GetDeviceClock(15));
  EXPECT_EQ(dev.GetDeviceClock(16), 0);
  EXPECT_FALSE(dev.GetDateTimeFirstRecord(16, atDay, start));
}

// The model's answers carry bytes of the concentrator's own in the length
// and request number, in the version and module answers behind their fields
// and in the ten bytes before an archive value: over three polls with their
// archive passes every day record is stored as the concentrator keeps it,
// each request goes out once, and the request numbers run on by one.
TEST_F(PulsarArchive, DayRecordsAreStoredAndRequestNumbersRunOnByOne) {
  auto& r = NewRig(WithDays());
  for (int i = 0; i < 3; ++i) r.Rig.Poll();
  EXPECT_EQ(r.Info("pulsar"), "+");
  for (const char* devID : {"DAV2_VD0_P12345678", "DAV2_VD5_P12345678"}) {
    SCOPED_TRACE(devID);
    const std::vector<std::string> times = Times(devID);
    ASSERT_EQ(times.size(), 12u);
    EXPECT_EQ(times.back(), "2022-09-27 00:00");
  }
  EXPECT_EQ(Fields("DAV2_VD0_P12345678", EncodeDate(2022, 9, 16)), std::vector<std::string>{"5=11.25"});
  EXPECT_EQ(Fields("DAV2_VD5_P12345678", EncodeDate(2022, 9, 24)), std::vector<std::string>{"5=509.5"});
  EXPECT_EQ(Fields("DAV2_VD7_P12345678", EncodeDate(2022, 9, 24)), std::vector<std::string>{"0=empty"});
  // every request but the model query carries its number before the CRC
  const std::vector<std::string> wire = r.Wire();
  int want = 0;
  for (const std::string& f : wire) {
    const TSimBytes b = Bytes(f);
    if (b.size() == 11 && b[4] == 0x03) continue;
    EXPECT_EQ(b[b.size() - 4] | b[b.size() - 3] << 8, want++) << f;
  }
  // 11 numbered requests of a first poll, 10 of the later ones, 64 day records a pass
  EXPECT_EQ(want, 11 + 10 + 10 + 3 * 16 * 4);
}

// Bytes and their CRC-16, low byte first.
TSimBytes WithCrc(TSimBytes B) {
  const uint16_t crc = SimCrc16(B.data(), B.size());
  B.push_back(static_cast<uint8_t>(crc & 0xFF));
  B.push_back(static_cast<uint8_t>(crc >> 8));
  return B;
}

// What the protocol leaves to the concentrator (the two bytes after the
// model answer's address, an answer's length and request number, the bytes
// before an archive value) may hold anything: the answers are taken.
TEST(Pulsar, AnswersAreReadWhateverTheConcentratorsOwnBytes) {
  TMeterRig<TSimPulsarLine> r("PULSAR", kMeter);
  r.Line.AddMeter(TSimPulsarMeter::Flat(12345678));
  r.Line.Expect(Bytes(kFirstPoll[0]), WithCrc(Bytes("12 34 56 78 77 66 21 00")));
  r.Line.Expect(Bytes(kFirstPoll[1]), TSimPulsarLine::Frame(12345678, 0x0A, {4, 1, 9, 9, 9, 9, 9, 9}, 0x5555));
  TSimBytes archive = TSimPulsarLine::Frame(12345678, 0x06, Bytes("01 00 00 00 16 0A 01 00 00 00 00 00 5A 44"), 77);
  archive[5] = 0x99;  // the length
  r.Line.Expect(Bytes("12 34 56 78 06 1C 20 00 00 00 02 00 17 03 06 00 00 00 17 03 06 00 00 00 0B 00 CF 10"),
                WithCrc(TSimBytes(archive.begin(), archive.end() - 2)));
  r.Rig.Poll();
  EXPECT_TRUE(r.Logged("adr=12345678 detected: model=33 serial=12345678 version=260 "));
  EXPECT_EQ(r.Info("pulsar"), "+");
  TARCRecord rec;
  auto& dev = dynamic_cast<TArchiveDevice&>(r.Rig.Device());
  EXPECT_TRUE(dev.GetArchiveRecord(5, atDay, EncodeDate(2023, 3, 5), rec));
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.FindValue(5), 872.0);
}

// Every 5th answer comes 2, 5 and 10 times the wait for it (TIMEOUT, 300 ms)
// after its request, the answers behind it queued or overtaking it: no value
// is shown and no day stored that a line without faults does not give, and
// days are still stored.
TEST(Pulsar, LateAnswersNeverLandInAnotherRequest) {
  constexpr int kWaitMs = 300;
  std::vector<TShownValue> channels;
  for (int v = 0; v < 32; ++v)
    if (v < 16 || v >= 24) channels.push_back({dtDouble, ChannelAddr(0, v), 0});  // not the times
  std::map<std::string, std::vector<std::string>> clean;
  std::set<uint16_t> shown;  // the channels shown without faults
  for (const TLateRun& run : LateRunsAfterAClean()) {
    SCOPED_TRACE(run.Name);
    TMeterRig<TSimPulsarLine> r("PULSAR",
                                {{"ADDR0", Variant(int32_t{12345678})}, {"USEARCHIVES", Variant(int32_t{1})}});
    // channels 0 .. 3 report, each with a reading of every day
    TSimPulsarMeter m = TSimPulsarMeter::Flat(12345678);
    for (size_t i = 2; i < 8; ++i) m.ModuleAge[i] = -1;
    const TDateTime today = EncodeDate(2023, 3, 15);
    for (int c = 0; c < 4; ++c)
      for (int d = 0; d <= 181; ++d)
        m.AddDay(c, today - d, 900.0f + static_cast<float>(c) + static_cast<float>(d) * 0.25f);
    r.Line.AddMeter(m);
    for (const TShownValue& c : channels) r.Rig.Channel(c.DType, c.Addr);
    if (run.Times == 0) {
      r.Rig.Poll();
      channels = ShownValues(r.Rig, channels);
      for (const TShownValue& c : channels)
        if (r.Rig.Ready(c.DType, c.Addr) && r.Rig.ChannelState(c.DType, c.Addr) == stOk) shown.insert(c.Addr);
    } else {
      HoldEveryNth(r.Line, 5, kWaitMs, run);
    }
    TReadsWithin reads;
    reads.Wanted = [&](const TShownValue& c) { return shown.count(c.Addr) > 0; };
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
    std::printf("PULSAR %s: %zu days stored, %d values shown\n", run.Name, stored, ok);
  }
  EXPECT_EQ(clean.size(), 4u * 4u * 21u);  // four channels, four days a pass
}

}  // namespace
