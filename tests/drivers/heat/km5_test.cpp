// The KM-5 and PM-5 heat meter driver (model key "TBN") against simulated
// meters on one line, in-process on the rig's fake clock (15 March 2023
// 12:00): the requests on the wire, identification, values as channels, the
// meter list and its information item, retries and line faults with the
// states they leave, the clock-setting broadcast, and the archive records and
// event logs that reach an archive database in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/support/number_helpers.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/win1251.h"
#include "sim/line/tbn.h"
#include "tests/support/fake_archive_store.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

constexpr uint32_t kA = 0x00012345, kB = 0x00012346, kC = 0x00012347;
constexpr double kMinute = 1.0 / 1440.0;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A [DIRECT] device on a simulated line of its own, DEBUG=1 and the
// archive database in memory.
using TKM5Rig = TMeterRig<TSimKM5Line>;

const TRigParams kOneMeter = {{"TBN0", Variant(kA)}};

// The command bytes of the requests since the last call.
std::string Commands(TKM5Rig& R) {
  std::string r;
  for (const std::string& f : R.Wire()) {
    if (!r.empty()) r += ' ';
    r += f.substr(12, 2);
  }
  return r;
}
size_t Count(const std::vector<std::string>& Lines, const std::string& Text) {
  return static_cast<size_t>(std::count(Lines.begin(), Lines.end(), Text));
}

TEST(KM5, FirstPollIdentifiesTheMeterThenEveryPollReadsItsValues) {
  TKM5Rig r("TBN", kOneMeter);
  r.Line.AddMeter(TSimKM5Meter::KM5(kA, 4));
  r.Line.AnswerOnlyAt(9600);
  EXPECT_EQ(r.Rig.Device().DeviceID, "TBN");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400.0, 20.0);
  r.Rig.Start();
  EXPECT_EQ(r.Debug(), std::vector<std::string>{"Count of TBN:1"});
  EXPECT_FALSE(r.Rig.Ready(dtFloat, ChannelAddr(0, 0)));
  r.Rig.Poll();
  EXPECT_EQ(r.Line.LineEvents(), std::vector<std::string>{"9600 8N1"});
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{
                          "45 23 01 00 09 00 00 00 00 00 00 00 00 00 6E 72",  // version
                          "45 23 01 00 00 00 00 00 00 00 00 00 00 00 67 69",  // type
                          "45 23 01 00 0E 46 04 00 00 00 00 00 00 00 2B C1",  // Gmax1
                          "45 23 01 00 0E 4B 04 00 00 00 00 00 00 00 26 C6",  // Gmax2
                          "45 23 01 00 0E 44 04 00 00 00 00 00 00 00 29 BF",  // Gmin1 in %
                          "45 23 01 00 0E 49 04 00 00 00 00 00 00 00 24 C4",  // Gmin2 in %
                          "45 23 01 00 5D 00 00 00 00 00 00 00 00 00 3A C6",  // current values
                          "45 23 01 00 08 00 00 00 00 00 00 00 00 00 6F 71",  // status words
                          "45 23 01 00 5F 00 00 00 00 00 00 00 00 00 38 C8",  // clock and totals
                      }));
  EXPECT_EQ(r.Debug(), (std::vector<std::string>{
                           Win1251("determinate KM-5 type: КМ-5-4"),
                           "G0: Max=6 Min=0.24 Du=15",
                           "G1: Max=10 Min=0.2 Du=0",
                           "Read current data OK",
                           "Read current status OK",
                           "Read summators OK",
                       }));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("km5"), "+");
  EXPECT_TRUE(r.Rig.Ready(dtFloat, ChannelAddr(0, 0)));
  // one meter: the cycle is done, PERIOD 10 minutes
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 1440.0, 10.0);
  r.Rig.Poll();
  EXPECT_EQ(Commands(r), "5D 08 5F");
  EXPECT_EQ(r.Line.LineEvents().size(), 1u);  // the mode is set once
}

TEST(KM5, IdentifiesEveryVariantAndThePM5) {
  struct TCase {
    TSimKM5Meter Meter;
    const char* Commands;  // of the first poll
    const char* Type;      // debug line
  };
  TSimKM5Meter km56 = TSimKM5Meter::KM5(kA, 6);
  const TCase cases[] = {
      {TSimKM5Meter::KM5(kA, 1), "09 00 0E 0E 0E 0E 5D 08 5F", "determinate KM-5 type: КМ-5-1"},
      {TSimKM5Meter::KM5(kA, 5), "09 00 0E 0E 0E 0E 5D 08 5F", "determinate KM-5 type: КМ-5-5"},
      {km56, "09 00 0E 0E 0E 0E 0E 5D 08 5F", "determinate KM-5 type: КМ-5-6"},  // and its flag byte
      {TSimKM5Meter::KM5(kA, 8), "09 00 0E 0E 0E 0E 5D 08 5F", "determinate KM-5 type: KM-5-?"},
      {TSimKM5Meter::PM5(kA), "09 0E 0E 0E 0E 5D 08 5F", "determinate PM-5 type"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type);
    TKM5Rig r("TBN", kOneMeter);
    r.Line.AddMeter(c.Meter);
    r.Rig.Poll();
    EXPECT_EQ(Commands(r), c.Commands);
    std::vector<std::string> debug = r.Debug();
    EXPECT_EQ(Count(debug, Win1251(c.Type)), 1u);
    EXPECT_EQ(r.Info("km5"), "+");
  }
}

TEST(KM5, FlowSettingsGiveTheNominalDiameter) {
  struct TCase {
    float Gmax;  // the lower limit is half of it
    const char* Line;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const TCase cases[] = {
      {2.5f, "G0: Max=2.5 Min=1.25 Du=15"},   {6, "G0: Max=6 Min=3 Du=15"},
      {9, "G0: Max=9 Min=4.5 Du=25"},         {16, "G0: Max=16 Min=8 Du=25"},
      {30, "G0: Max=30 Min=15 Du=32"},        {40, "G0: Max=40 Min=20 Du=40"},
      {60, "G0: Max=60 Min=30 Du=50"},        {100, "G0: Max=100 Min=50 Du=65"},
      {160, "G0: Max=160 Min=80 Du=80"},      {250, "G0: Max=250 Min=125 Du=100"},
      {600, "G0: Max=600 Min=300 Du=150"},    {1000, "G0: Max=1000 Min=500 Du=200"},
      {2500, "G0: Max=2500 Min=1250 Du=300"}, {10, "G0: Max=10 Min=5 Du=0"},
      {0.6f, "G0: Max=0.6 Min=0.3 Du=0"},  // the Single rounded to 5 places
      {kNaN, "G0: Max=0 Min=0 Du=0"},         {inf, "G0: Max=0 Min=0 Du=0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    TSimKM5Meter m = TSimKM5Meter::KM5(kA, 1);
    m.SetEEPROMFloat(0x46, c.Gmax);
    m.SetEEPROMFloat(0x44, 50);
    TKM5Rig r("TBN", kOneMeter);
    r.Line.AddMeter(m);
    r.Rig.Poll();
    EXPECT_EQ(Count(r.Debug(), c.Line), 1u);
    EXPECT_EQ(r.Info("km5"), "+");
  }
}

TEST(KM5, ChannelsCarryTheValuesOfEachMeter) {
  TSimKM5Meter m = TSimKM5Meter::KM5(kA, 4);
  for (size_t i = 0; i < 16; ++i) m.Current[i] = static_cast<float>(i) + 0.5f;
  m.Current[3] = kNaN;
  for (size_t i = 0; i < 7; ++i) m.Totals[i] = 1000.25f + static_cast<float>(i);
  m.Totals[6] = kNaN;
  m.Status = {0xFFFFFFFEu, 7u};
  m.ClockOffset = 10 * kMinute;
  TKM5Rig r("TBN", {{"TBN0", Variant(kA)}, {"TBN1", Variant(kB)}});
  r.Line.AddMeter(m);
  r.Rig.Poll();  // meter 0 only

  for (int v = 0; v < 23; ++v) {
    SCOPED_TRACE(v);
    const double want = v == 3 || v == 22 ? 0.0 : v < 16 ? v + 0.5 : 1000.25 + (v - 16);
    EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, v)), want);
    EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, v)), want);
    EXPECT_EQ(r.Rig.Value(dtDouble, ChannelAddr(0, v)).size(), 8u);
    EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, v)), stOk);
  }
  // the meter's clock as the poll read it, in whole seconds
  const double clock = r.Rig.Number(dtDouble, ChannelAddr(0, 23));
  EXPECT_NEAR(clock, Now() + 10 * kMinute, 5.0 / 86400.0);
  EXPECT_EQ(DateTimeToMs(clock) % 1000, 0);
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 23)), static_cast<float>(clock));
  EXPECT_EQ(Hex(r.Rig.Value(dtLong, ChannelAddr(0, 0))), "FE FF FF FF");
  EXPECT_EQ(Hex(r.Rig.Value(dtLong, ChannelAddr(0, 1))), "07 00 00 00");
  EXPECT_EQ(Hex(r.Rig.Value(dtLong, ChannelAddr(0, 2))), "00 00 00 00");
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 24)), 0.0);
  EXPECT_EQ(r.Rig.ChannelState(dtLong, ChannelAddr(0, 0)), stOk);
  // other types carry nothing and are in error
  EXPECT_TRUE(r.Rig.Value(dtByte, ChannelAddr(0, 0)).empty());
  EXPECT_EQ(r.Rig.ChannelState(dtByte, ChannelAddr(0, 0)), stError);
  // meter 1 is not polled yet: not ready; beyond the list: 0 and failure
  EXPECT_FALSE(r.Rig.Ready(dtFloat, ChannelAddr(1, 0)));
  EXPECT_FALSE(r.Rig.Ready(dtFloat, ChannelAddr(2, 0)));
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(2, 0)), 0.0);
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(2, 0)), stFailure);
}

TEST(KM5, MeterListComesFromNumberedKeys) {
  struct TCase {
    TRigParams Params;
    int Meters;
    const char* FirstRequestAddress;
  };
  TRigParams sixteen;
  for (uint32_t n = 0; n <= 16; ++n) sixteen.push_back({"TBN" + std::to_string(n), Variant(0x100 + n)});
  const TCase cases[] = {
      {{}, 1, "51 52 53 54"},  // no TBN0: one meter, found by broadcast
      {{{"TBN0", Variant(kA)}, {"TBN2", Variant(kB)}}, 1, "45 23 01 00"},
      {{{"TBN0", Variant(kA)}, {"TBN1", Variant(0)}, {"TBN2", Variant(kB)}}, 1, "45 23 01 00"},
      {{{"TBN1", Variant(kB)}}, 2, "51 52 53 54"},  // TBN0 always makes a meter
      {sixteen, 16, "00 01 00 00"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Meters);
    TKM5Rig r("TBN", c.Params);
    r.Rig.Start();
    EXPECT_EQ(r.Debug(), std::vector<std::string>{"Count of TBN:" + std::to_string(c.Meters)});
    r.Rig.Poll();
    const std::vector<std::string> sent = r.Wire();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].substr(0, 11), c.FirstRequestAddress);
    EXPECT_EQ(r.Info("km5"), std::string(1, '-').append(static_cast<size_t>(c.Meters - 1), '?'));
    if (c.Meters == 16) {
      EXPECT_FALSE(r.Rig.Device().FindParameter("TBN16")->Used);
    }
  }
}

TEST(KM5, AMeterOfUnknownAddressIsFoundByBroadcast) {
  {
    TKM5Rig r("TBN", {});
    r.Line.AddMeter(TSimKM5Meter::KM5(kA, 2));
    r.Rig.Poll();
    const std::vector<std::string> sent = r.Wire();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "51 52 53 54 00 00 00 00 00 00 00 00 00 00 04 4A");
    EXPECT_EQ(sent[1].substr(0, 14), "45 23 01 00 09");
    EXPECT_EQ(Count(r.Debug(), "get address OK: 00012345"), 1u);
    EXPECT_EQ(r.Info("km5"), "+");
    r.Rig.Poll();
    EXPECT_EQ(Commands(r), "5D 08 5F");  // the address is kept
  }
  // Two meters answer the broadcast at once: the address stays unknown and
  // is asked for again at the next poll.
  TKM5Rig r("TBN", {});
  r.Line.AddMeter(TSimKM5Meter::KM5(kA, 2));
  r.Line.AddMeter(TSimKM5Meter::KM5(kB, 2));
  r.Rig.Poll();
  r.Rig.Poll();
  EXPECT_EQ(Count(r.Debug(), "can't determinate address with broadcast request"), 2u);
  EXPECT_EQ(r.Info("km5"), "-");
  EXPECT_EQ(r.Rig.State(), stOk);
}

TEST(KM5, OneMeterPerPollInListOrderAndPeriodSpreadsTheCycle) {
  TKM5Rig r("TBN", {{"TBN0", Variant(kA)}, {"TBN1", Variant(kB)}, {"TBN2", Variant(kC)}, {"PERIOD", Variant(6.0)}});
  for (uint32_t a : {kA, kB, kC}) r.Line.AddMeter(TSimKM5Meter::KM5(a, 1));
  const char* informs[] = {"+??", "++?", "+++"};
  const char* addresses[] = {"45", "46", "47"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400.0, 20.0);
    EXPECT_TRUE(r.Rig.Poll(false));
    for (const std::string& f : r.Wire()) EXPECT_EQ(f.substr(0, 2), addresses[i]);
    EXPECT_EQ(r.Info("km5"), informs[i]);
    r.Rig.Advance(20001);
  }
  // after a whole cycle: 6 minutes over three meters
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 1440.0, 2.0);
  r.Rig.Poll();
  r.Wire();
  r.Rig.Advance(119000);
  EXPECT_FALSE(r.Rig.Poll(false));
  r.Rig.Advance(2000);
  EXPECT_TRUE(r.Rig.Poll(false));
  EXPECT_EQ(r.Wire()[0].substr(0, 2), "46");
}

// Each case: what the meter answers to every request, and how the
// request ends.
struct TFaultCase {
  const char* Name;
  std::vector<TSimFault> Faults;
  int32_t Retry;  // -1: the default
  size_t Attempts;
  std::string Line;  // the debug line of each failed attempt
  bool Read;         // the poll got through
};

TEST(KM5, RequestsAreRepeatedUntilTheRetriesOrTheSilentRunsAreUsedUp) {
  using K = TSimFaultKind;
  auto every = [](K Kind, int Param = 0) { return TSimFault{Kind, Param, 0, -1, 0}; };
  auto times = [](K Kind, int Times) { return TSimFault{Kind, 0, 0, Times, 0}; };
  const TFaultCase cases[] = {
      {"silent", {every(K::Silence)}, -1, 7, "KM5 not answer", false},
      {"bad XOR", {every(K::BadCheck)}, -1, 26, "Error KC1", false},
      {"bad sum", {TSimFault{K::Model, 0, 0, -1, TSimKM5Line::BadSum}}, -1, 26, "Error KC2", false},
      {"busy", {every(K::ErrorAnswer, 0x7F)}, -1, 26, "KM5 not ready", false},
      {"cut short", {every(K::Truncate, 10)}, -1, 26, "strange answer KM5, answer size:10 wait:32", false},
      {"silent, RETRY 3", {every(K::Silence)}, 3, 1, "KM5 not answer", false},
      {"bad XOR, RETRY 3", {every(K::BadCheck)}, 3, 4, "Error KC1", false},
      {"silent six times", {times(K::Silence, 6)}, -1, 7, "KM5 not answer", true},
      // a wrong answer starts the count of silent attempts anew
      {"silent runs", {times(K::Silence, 6), times(K::BadCheck, 1), every(K::Silence)}, -1, 14, "", false},
  };
  for (const TFaultCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRigParams params = kOneMeter;
    if (c.Retry >= 0) params.push_back({"RETRY", Variant(c.Retry)});
    TKM5Rig r("TBN", params);
    r.Line.AddMeter(TSimKM5Meter::KM5(kA, 1));
    for (const TSimFault& f : c.Faults) r.Line.Inject(f);
    const uint64_t start = MonoMs();
    r.Rig.Poll();
    const std::vector<std::string> sent = r.Wire();
    const std::vector<std::string> debug = r.Debug();
    if (!c.Read) {
      EXPECT_EQ(sent.size(), c.Attempts);  // all of them the version request
      EXPECT_EQ(MonoMs() - start, c.Attempts * (150 + 1000));
      if (!c.Line.empty()) {
        EXPECT_EQ(Count(debug, c.Line), c.Attempts);
      }
      EXPECT_EQ(debug.back(), "can't read version");
      EXPECT_EQ(r.Rig.State(), stOk);
      EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stFailure);
      EXPECT_TRUE(r.Rig.Ready(dtFloat, ChannelAddr(0, 0)));
      EXPECT_EQ(r.Info("km5"), "-");
    } else {
      EXPECT_EQ(Count(debug, c.Line), c.Attempts - 1);
      EXPECT_EQ(r.Info("km5"), "+");
    }
  }
}

TEST(KM5, AMeterThatIsNotOnTheLineFailsAloneAndTheNextOneIsRead) {
  TKM5Rig r("TBN", {{"TBN0", Variant(kA)}, {"TBN1", Variant(kB)}});
  r.Line.AddMeter(TSimKM5Meter::KM5(kB, 1));
  r.Rig.Poll();
  EXPECT_EQ(r.Info("km5"), "-?");
  EXPECT_EQ(r.Rig.State(), stOk);
  r.Rig.Poll();
  EXPECT_EQ(r.Info("km5"), "-+");
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stFailure);
  EXPECT_TRUE(r.Rig.Ready(dtFloat, ChannelAddr(0, 0)));
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(1, 0)), stOk);
}

TEST(KM5, AStatusRequestWithoutAnswerKeepsTheOldStatusWords) {
  TKM5Rig r("TBN", kOneMeter);
  TFlakyLine& flaky = r.FailingLine();
  r.Line.AddMeter(TSimKM5Meter::KM5(kA, 1));
  r.Line.Edit(kA, [](TSimKM5Meter& m) { m.Status = {5, 6}; });
  r.Rig.Poll();
  r.Line.Edit(kA, [](TSimKM5Meter& m) {
    m.Status = {7, 8};
    m.Current[0] = 42;
    m.Ignores = {0x08};
  });
  r.Wire();
  r.Debug();
  r.Rig.Poll();
  // (the totals once: they go out once the status answers given up have
  // passed)
  EXPECT_EQ(Commands(r), "5D 08 08 08 08 08 08 08 5F");
  EXPECT_EQ(Count(r.Debug(), "Read current status OK"), 0u);
  EXPECT_EQ(r.Info("km5"), "+");
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 0)), 42.0);
  EXPECT_EQ(Hex(r.Rig.Value(dtLong, ChannelAddr(0, 0))), "05 00 00 00");
  // a status request that cannot be sent ends the poll
  flaky.SendFailsFor = 0x08;
  r.Rig.Poll();
  EXPECT_EQ(Commands(r), "5D");
  EXPECT_EQ(r.Debug().back(), "can't read current data");
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Info("km5"), "*");
  flaky.SendFailsFor = -1;
  r.Line.Edit(kA, [](TSimKM5Meter& m) { m.Ignores.clear(); });
  r.Rig.Poll();
  EXPECT_EQ(Hex(r.Rig.Value(dtLong, ChannelAddr(0, 1))), "08 00 00 00");
}

TEST(KM5, LineFaultsPutTheWholeDeviceInError) {
  TKM5Rig r("TBN", {{"TBN0", Variant(kA)}, {"TBN1", Variant(kB)}});
  TFlakyLine& flaky = r.FailingLine();
  r.Line.AddMeter(TSimKM5Meter::KM5(kA, 1));
  r.Line.AddMeter(TSimKM5Meter::KM5(kB, 1));
  // The line mode cannot be set: the same meter is tried again next time.
  flaky.ModeFails = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Info("km5"), "**");
  EXPECT_TRUE(r.Rig.Ready(dtFloat, ChannelAddr(5, 0)));
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stError);
  EXPECT_EQ(Commands(r), "");
  flaky.ModeFails = false;
  r.Rig.Poll();
  EXPECT_EQ(r.Wire()[0].substr(0, 2), "45");
  EXPECT_EQ(r.Info("km5"), "+?");

  // A send fails: device and meter in error, and the next poll moves on.
  flaky.SendFails = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Debug().back(), "can't read version");
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Info("km5"), "**");
  flaky.SendFails = false;
  r.Rig.Poll();
  EXPECT_EQ(r.Info("km5"), "+?");
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(1, 0)), stError);
  r.Rig.Poll();
  EXPECT_EQ(r.Info("km5"), "++");
}

TEST(KM5, FirmwareOlderThan2Point1IsNotRead) {
  struct TCase {
    const char* Version;
    const char* Inform;
    const char* Commands;  // of the second poll
  };
  const TCase cases[] = {
      {"02.28", "+", "5D 08 5F"}, {"02.20", "+", "5D 08 5F"}, {"02.11", "+", "5D 08 5F"},
      {"02.10", "V", ""},         {"01.99", "V", ""},         {"2.28 ", "V", ""},  // no version text
      {"0..28", "V", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Version);
    TKM5Rig r("TBN", kOneMeter);
    r.Line.AddMeter(TSimKM5Meter::KM5(kA, 1, c.Version));
    r.Rig.Poll();
    std::vector<std::string> debug = r.Debug();
    const bool old = std::string(c.Inform) == "V";
    EXPECT_EQ(Count(debug, "detect very old version of firmware, work not supported !"), old ? 1u : 0u);
    EXPECT_EQ(Count(debug, "can't read current data: unsupported version firmware"), old ? 1u : 0u);
    EXPECT_EQ(r.Info("km5"), c.Inform);
    EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), old ? stFailure : stOk);
    r.Wire();
    r.Rig.Poll();
    EXPECT_EQ(Commands(r), c.Commands);
  }
}

TEST(KM5, ClocksAreSetByBroadcastAfterACycleWhenOneIsOff) {
  struct TCase {
    const char* Version;
    bool SynTime;
    bool HostClockSet;
    int OffMinutes;
    const char* Inform;  // after the first cycle
    bool Sync;
  };
  const TCase cases[] = {
      {"02.28", true, true, 31, "T+", true},   {"02.28", true, true, -31, "T+", true},
      {"02.28", true, true, 30, "++", false},  {"02.28", true, false, 40, "T+", false},
      {"02.28", false, true, 40, "T+", false}, {"02.20", true, true, 40, "T+", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Version) + " " + std::to_string(c.OffMinutes));
    TKM5Rig r("TBN", {{"TBN0", Variant(kA)}, {"TBN1", Variant(kB)}, {"SYNTIME", Variant(c.SynTime)}});
    TSimKM5Meter a = TSimKM5Meter::KM5(kA, 1, c.Version);
    // two seconds more: the meter tells its time in whole seconds, and the
    // driver compares it after its wait for the answer
    a.ClockOffset = (c.OffMinutes * 60 + (c.OffMinutes < 0 ? -2 : 2)) / 86400.0;
    r.Line.AddMeter(a);
    TSimKM5Meter b = TSimKM5Meter::KM5(kB, 1);
    b.ClockOffset = 5 * kMinute;
    r.Line.AddMeter(b);
    if (c.HostClockSet) r.Rig.Device().ShiftTime(0.0);
    // In the first cycle the last meter (in order) leaves nothing to set.
    r.Rig.Poll();
    r.Rig.Poll();
    EXPECT_EQ(r.Info("km5"), c.Inform);
    EXPECT_EQ(Commands(r), "09 00 0E 0E 0E 0E 5D 08 5F 09 00 0E 0E 0E 0E 5D 08 5F");
    // Meter A's clock is off: the next poll starts with the broadcast.
    r.Rig.Poll();
    EXPECT_EQ(Commands(r), "5D 08 5F");
    r.Debug();
    r.Clock().SetNow(45000.5);  // 15 March 2023 12:00:00
    r.Rig.Poll();
    const std::vector<std::string> sent = r.Wire();
    if (c.Sync) {
      ASSERT_EQ(sent.size(), 4u);
      EXPECT_EQ(sent[0], "51 52 53 54 26 00 00 15 03 23 12 00 00 00 05 BD");
      EXPECT_EQ(sent[1].substr(0, 14), "46 23 01 00 5D");  // then meter B's values
      EXPECT_EQ(r.Debug()[0], "Synchronization of time is executed");
      // every meter took the host's time
      EXPECT_NEAR(r.Line.MeterClock(kA), Now(), 3.0 / 86400.0);
      EXPECT_NEAR(r.Line.MeterClock(kB), Now(), 3.0 / 86400.0);
      r.Rig.Poll();
      EXPECT_EQ(r.Info("km5"), "++");
      EXPECT_EQ(Commands(r), "5D 08 5F");  // once
    } else {
      EXPECT_EQ(sent.size(), 3u);
      r.Rig.Poll();
      EXPECT_EQ(r.Info("km5"), c.Inform);
    }
  }
}

TEST(KM5, WorksBehindTheConverterUnitOnTheBus) {
  TKM5Rig r("TBN", kOneMeter, {.Address = 9});
  r.Line.AddMeter(TSimKM5Meter::KM5(kA, 3));
  r.Line.AnswerOnlyAt(9600);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  const std::vector<std::string> sent = r.Wire();
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent[0], "45 23 01 00 09 00 00 00 00 00 00 00 00 00 6E 72");
  EXPECT_TRUE(r.Rig.Ready(dtFloat, ChannelAddr(0, 0)));
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stOk);
}

// ---- archives ----

// The parameters of a device with USEARCHIVES and meter A after Params.
TRigParams ArchiveParams(TRigParams Params) {
  Params.push_back({"USEARCHIVES", Variant(true)});
  Params.push_back({"TBN0", Variant(kA)});
  return Params;
}
// The rows of a record: "paramid=value" (or "empty"), in order.
std::vector<std::string> Rows(TKM5Rig& R, int32_t RecTypeID, TDateTime T) {
  return RecordRows(R.Store(), "", RecTypeID, T);
}
std::array<float, 14> Values(float Base) {
  std::array<float, 14> v{};
  for (size_t i = 0; i < v.size(); ++i) v[i] = Base + static_cast<float>(i);
  return v;
}
TDateTime At(int Day, int Hour) { return EncodeDateTime(2023, 3, Day, Hour, 0, 0, 0); }

TEST(KM5Archive, EachMeterIsASourceWithItsFlowSettings) {
  struct TCase {
    TSimKM5Meter Meter;
    const char* Type;
    const char* Version;
    const char* Attributes;
  };
  const TCase cases[] = {
      {TSimKM5Meter::KM5(kA, 1), "КМ-5-1", "2.28", "3=Q=V*p*(h1-h2) 6=6 4=0.24 15=КМ-5-1 1=15 20="},
      {TSimKM5Meter::KM5(kA, 2), "КМ-5-2", "2.28", "3=Q=V*p*(h1-h2) 6=6 4=0.24 15=КМ-5-2 1=15 7=16 5=0.32 2=25 20="},
      {TSimKM5Meter::KM5(kA, 3), "КМ-5-3", "2.28", "3=Q=V1*p1*(h1-h2)+Vп*pхв*(h1-h2) 6=6 4=0.24 15=КМ-5-3 1=15 20="},
      {TSimKM5Meter::KM5(kA, 4), "КМ-5-4", "2.28",
       "3=Q=V1*p1*(h1-hхв)+V2*p2*(h2-hхв) 6=6 4=0.24 15=КМ-5-4 1=15 7=16 5=0.32 2=25 20="},
      {TSimKM5Meter::KM5(kA, 6), "КМ-5-6", "2.28",
       "3=Q=G1*(h1-hx)-G2*(h2-hx) 6=6 4=0.24 15=КМ-5-6 1=15 7=16 5=0.32 2=25 20="},
      {TSimKM5Meter::PM5(kA, "02.30"), "РМ-5", "2.30", "6=6 4=0.24 15=РМ-5 1=15 20="},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Attributes);
    TSimKM5Meter m = c.Meter;
    m.SetEEPROMFloat(0x4B, 16.0f);
    TKM5Rig r("TBN", ArchiveParams({}));
    r.Line.AddMeter(m);
    r.Rig.Poll();
    EXPECT_EQ(r.Store().CountCalls("Reg_Device KM5_D_00012345"), 1u);
    EXPECT_EQ(r.Store().CountCalls("Reg_VDevice KM5_00012345 KM5_D_00012345"), 1u);
    EXPECT_EQ(r.Store().CountCalls("WriteAttribute KM5_00012345 " + Win1251(c.Attributes)), 1u);
    EXPECT_EQ(Count(r.Debug(), "register hardware device: HDevID:KM5_D_00012345 DevClassID:1 DevCatID:KM5 TypeName:'" +
                                   Win1251(c.Type) + "' SerNum:12345 Version:'" + c.Version + "'"),
              1u);
  }
}

TEST(KM5Archive, RecordFieldsDependOnTheMeterAndTheRecordsVariant) {
  struct TCase {
    const char* Name;
    TSimKM5Meter Meter;
    bool Flag;  // bit 3 of the KM-5-6 flag byte
    uint8_t Variant;
    std::vector<std::string> Rows;
  };
  // value n of the record is 100 + n: the value tells the field's offset
  const TCase cases[] = {
      {"PM-5",
       TSimKM5Meter::PM5(kA),
       false,
       3,
       {"13=100", "10=101", "1=104", "3=107", "4=108", "7=109", "5=110", "6=111", "9=113"}},
      {"t0",
       TSimKM5Meter::KM5(kA, 1),
       false,
       0,
       {"13=100", "10=101", "11=102", "1=104", "2=105", "3=107", "7=109", "5=110", "8=112", "9=113"}},
      {"t1",
       TSimKM5Meter::KM5(kA, 1),
       false,
       1,
       {"13=100", "10=101", "11=102", "1=104", "2=105", "3=107", "4=108", "7=109", "5=110", "6=111", "8=112", "9=113"}},
      {"t2",
       TSimKM5Meter::KM5(kA, 3),
       false,
       2,
       {"13=100", "10=101", "11=102", "12=103", "1=104", "2=105", "16=106", "3=107", "76=108", "7=109", "5=110",
        "77=111", "8=112", "9=113"}},
      {"t3",
       TSimKM5Meter::KM5(kA, 4),
       false,
       3,
       {"13=100", "10=101", "11=102", "12=103", "1=104", "2=105", "16=106", "3=107", "4=108", "7=109", "5=110", "6=111",
        "8=112", "9=113"}},
      {"t4",
       TSimKM5Meter::KM5(kA, 5),
       false,
       4,
       {"13=100", "10=101", "11=102", "14=103", "1=104", "2=105", "16=106", "3=107", "4=108", "23=109", "5=110",
        "6=111", "8=112", "9=113"}},
      {"t5",
       TSimKM5Meter::KM5(kA, 6),
       false,
       5,
       {"13=100", "10=101", "11=102", "14=103", "1=104", "2=105", "15=106", "3=107", "4=108", "23=109", "38=110",
        "78=111", "8=112", "9=113"}},
      {"t5 flag",
       TSimKM5Meter::KM5(kA, 6),
       true,
       5,
       {"13=100", "10=101", "11=102", "14=103", "1=104", "2=105", "15=106", "3=107", "4=108", "23=109", "37=110",
        "17=111", "8=112", "9=113"}},
      // an unknown variant: the values whose meaning depends on it are left out
      {"t7",
       TSimKM5Meter::KM5(kA, 6),
       false,
       7,
       {"13=100", "10=101", "11=102", "1=104", "2=105", "3=107", "4=108", "7=109", "5=110", "8=112", "9=113"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSimKM5Meter m = c.Meter;
    m.SetEEPROMByte(0x1E, c.Flag ? 0x08 : 0xF7);
    m.AddRecord(TSimKM5Meter::kHour, At(15, 9), c.Variant, Values(100));
    TKM5Rig r("TBN",
              ArchiveParams({{"HOURARC", Variant(true)}, {"DAYARC", Variant(false)}, {"LOGARC", Variant(false)}}));
    r.Line.AddMeter(m);
    r.Store().Store("KM5_00012345", 1, At(15, 8));
    r.Rig.Poll();
    EXPECT_EQ(Rows(r, 1, At(15, 9)), c.Rows);
    EXPECT_EQ(Rows(r, 1, At(15, 10)), std::vector<std::string>{"empty"});  // the meter has none
    EXPECT_EQ(Rows(r, 1, At(15, 11)), std::vector<std::string>{});         // not due yet
  }
}

TEST(KM5Archive, RecordsAreSearchedByTheHourThatEndsThem) {
  struct TCase {
    const char* Param;
    int32_t RecTypeID;
    uint8_t Kind;
    TDateTime Stored;  // the newest record in the database
    TDateTime Read;    // the one read next
    const char* Search;
  };
  const TCase cases[] = {
      {"HOURARC", 1, TSimKM5Meter::kHour, At(14, 22), At(14, 23), "00 14 03 23 24"},
      {"HOURARC", 1, TSimKM5Meter::kHour, At(14, 23), At(15, 0), "00 15 03 23 01"},
      {"DAYARC", 2, TSimKM5Meter::kDay, At(12, 0), At(13, 0), "01 13 03 23 00"},
      {"MONTHARC", 3, TSimKM5Meter::kMonth, EncodeDate(2023, 1, 1), EncodeDate(2023, 2, 1), "02 01 02 23 00"},
      {"YEARARC", 4, TSimKM5Meter::kYear, EncodeDate(2021, 1, 1), EncodeDate(2022, 1, 1), "03 01 01 22 00"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Search);
    TSimKM5Meter m = TSimKM5Meter::KM5(kA, 4);
    m.AddRecord(c.Kind, c.Read, 3, Values(1));
    // (the first of two equal keys counts)
    TKM5Rig r("TBN", ArchiveParams({{c.Param, Variant(true)}, {"DAYARC", Variant(false)}, {"LOGARC", Variant(false)}}));
    r.Line.AddMeter(m);
    r.Store().Store("KM5_00012345", c.RecTypeID, c.Stored);
    r.Rig.Poll();
    std::vector<std::string> sent = r.Wire();
    const std::string search = Hex(TSimKM5Line::RequestFrame(kA, 0x34, Bytes(c.Search)));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), search), 1) << search;
    EXPECT_EQ(Rows(r, c.RecTypeID, c.Read).size(), 14u);
    EXPECT_EQ(Rows(r, c.RecTypeID, c.Read)[0], "13=1");
    EXPECT_EQ(r.Store().CountCalls("GetTimeLastDBRecord KM5_00012345 " + std::to_string(c.RecTypeID)), 1u);
  }
}

TEST(KM5Archive, MissingMisstampedAndDamagedRecords) {
  TSimKM5Meter m = TSimKM5Meter::KM5(kA, 4);
  // 08:00 has a NaN; 09:00 is missing; 10:00 carries the stamp of another
  // hour, 11:00 the hour 0 (no time once taken one lower)
  m.AddRecord(TSimKM5Meter::kHour, At(15, 10), 3, Values(1)).Stamp[5] = 0x10;
  m.AddRecord(TSimKM5Meter::kHour, At(15, 11), 3, Values(1)).Stamp[5] = 0x00;
  std::array<float, 14> v = Values(50);
  v[2] = kNaN;
  m.AddRecord(TSimKM5Meter::kHour, At(15, 8), 3, v);
  TKM5Rig r("TBN", ArchiveParams({{"HOURARC", Variant(true)}, {"DAYARC", Variant(false)}, {"LOGARC", Variant(false)}}));
  r.Line.AddMeter(m);
  r.Store().Store("KM5_00012345", 1, At(15, 7));
  r.Clock().Advance(3600 * 1000);  // 13:00: 08:00 .. 10:00 are due
  r.Rig.Poll();
  EXPECT_EQ(Rows(r, 1, At(15, 9)), std::vector<std::string>{"empty"});
  EXPECT_EQ(Rows(r, 1, At(15, 10)), std::vector<std::string>{"empty"});
  EXPECT_EQ(Rows(r, 1, At(15, 11)), std::vector<std::string>{"empty"});
  // the value that is no number is left out, the others are kept
  EXPECT_EQ(Rows(r, 1, At(15, 8)), (std::vector<std::string>{"13=50", "10=51", "12=53", "1=54", "2=55", "16=56", "3=57",
                                                             "4=58", "7=59", "5=60", "6=61", "8=62", "9=63"}));
  const std::vector<std::string> debug = r.Debug();
  EXPECT_EQ(Count(debug, "Exception:try add NAN to archive record"), 1u);
  EXPECT_EQ(Count(debug, "reading hour archive for 15-03-2023 08:00:00"), 1u);
  EXPECT_EQ(Count(debug, "exeption at TBNDateTime: Year=2023 Month=3 Day=15 Hour=-1 Minute=0 Second=0"), 1u);
}

TEST(KM5Archive, EventLogIsReadTwentyEntriesAtATimeRoundItsRing) {
  TSimKM5Meter m = TSimKM5Meter::KM5(kA, 4);
  m.LogFirst = 4090;
  for (int i = 0; i < 25; ++i)
    m.AddEvent(static_cast<uint8_t>(i + 1), static_cast<uint8_t>(200 + i), At(13, 0) + i / 24.0);
  TKM5Rig r("TBN", ArchiveParams({{"DAYARC", Variant(false)}}));
  r.Line.AddMeter(m);
  r.Rig.Poll();
  ASSERT_EQ(r.Store().DataLog.size(), 20u);
  EXPECT_EQ(r.Store().DataLog[0].Number, 4090);
  EXPECT_EQ(r.Store().DataLog[5].Number, 4095);
  EXPECT_EQ(r.Store().DataLog[6].Number, 0);
  EXPECT_EQ(r.Store().DataLog[19].Number, 13);
  EXPECT_EQ(r.Store().DataLog[19].Code, 20);
  EXPECT_EQ(r.Store().DataLog[19].AddInfo, 219);
  EXPECT_EQ(FakeStoreTime(r.Store().DataLog[19].Time), "2023-03-13 19:00");
  EXPECT_EQ(r.Store().DataLog[0].DevID, "KM5_00012345");
  const std::vector<std::string> sent = r.Wire();
  ASSERT_EQ(sent.size(), 9u + 1u + 20u);
  EXPECT_EQ(sent[9], Hex(TSimKM5Line::RequestFrame(kA, 0x33, {4})));
  EXPECT_EQ(sent[10], Hex(TSimKM5Line::RequestFrame(kA, 0x37, {4, 0xFA, 0x0F})));  // entry 4090
  r.Rig.Advance(1000);
  r.Rig.Poll();
  ASSERT_EQ(r.Store().DataLog.size(), 25u);
  EXPECT_EQ(r.Store().DataLog[24].Number, 18);
  // all read: nothing more until new entries come
  r.Rig.Advance(3600 * 1000);
  r.Rig.Poll();
  EXPECT_EQ(r.Store().DataLog.size(), 25u);
  r.Line.Edit(kA, [](TSimKM5Meter& m) { m.AddEvent(99, 1, At(15, 12)); });
  r.Rig.Advance(3600 * 1000);
  r.Rig.Poll();
  ASSERT_EQ(r.Store().DataLog.size(), 26u);
  EXPECT_EQ(r.Store().DataLog[25].Number, 19);
  EXPECT_EQ(r.Store().DataLog[25].Code, 99);
}

TEST(KM5Archive, IntervalRecordsWaitForTheEventLog) {
  TSimKM5Meter m = TSimKM5Meter::KM5(kA, 4);
  m.AddRecord(TSimKM5Meter::kHour, At(15, 9), 3, Values(1));
  m.AddEvent(1, 2, At(15, 9));
  TKM5Rig r("TBN", ArchiveParams({{"HOURARC", Variant(true)}, {"DAYARC", Variant(false)}}));
  r.Line.AddMeter(m);
  r.Store().Store("KM5_00012345", 1, At(15, 8));
  r.Rig.Poll();  // the hour archive waits; the log is read
  EXPECT_EQ(Rows(r, 1, At(15, 9)).size(), 0u);
  EXPECT_EQ(r.Store().DataLog.size(), 1u);
  r.Rig.Advance(1000);
  r.Rig.Poll();
  EXPECT_EQ(Rows(r, 1, At(15, 9)).size(), 14u);
}

TEST(KM5Archive, AMeterThatFailedHasNoArchiveUntilItIsReadAgain) {
  TKM5Rig r("TBN", ArchiveParams({}));
  r.Line.AddMeter(TSimKM5Meter::KM5(kA, 4));
  r.Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
  r.Rig.Poll();
  EXPECT_EQ(r.Store().Calls.size(), 0u);
  r.Line.ClearFaults();
  r.Rig.Poll();
  EXPECT_EQ(r.Store().CountCalls("Reg_VDevice KM5_00012345"), 1u);
}

// A search answer names the record it found: while a late answer may be on
// its way (a request was given up less than 10 s ago), a search answer that
// finds nothing, or another record, counts only once the search asked again
// says the same. Here the
// hour search is given up once; the day search's answer is then first the
// answer before it again (the hour search's "not found", come late), the
// right one behind it: the line refuses that one (bytes behind it), so only
// the hour search is searched again for its "not found", and the day is
// stored whole.
TEST(KM5Archive, ANotFoundOfAnotherSearchIsNotTaken) {
  struct TCase {
    const char* Name;
    std::vector<TSimFault> Faults;
    const char* Line;
    size_t Times;       // the line is written
    const char* First;  // the commands of the first requests
  };
  const TCase cases[] = {
      // 9 answers of the poll; the hour search's first not answered, then
      // two (the meter has no hour records); then the day search's
      // (once in each of the two readings the search and its record take
      // while the answer not given may still come)
      {"not found of an hour search",
       {{TSimFaultKind::Silence, 0, 0, 1, 0, 9}, {TSimFaultKind::Late, 500, 0, 1, 0, 12}},
       "archive search found nothing, searching again",
       2,
       "09 00 0E"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSimKM5Meter m = TSimKM5Meter::KM5(kA, 4);
    m.AddRecord(TSimKM5Meter::kDay, At(14, 0), 3, Values(1));
    TKM5Rig r("TBN", ArchiveParams({{"HOURARC", Variant(true)}, {"LOGARC", Variant(false)}}));
    r.Line.AddMeter(m);
    r.Store().Store("KM5_00012345", 1, At(15, 9));  // 10:00 is due: the meter has no hour records
    r.Store().Store("KM5_00012345", 2, At(13, 0));
    for (const TSimFault& f : c.Faults) r.Line.Inject(f);
    r.Rig.Poll();
    EXPECT_EQ(Commands(r).substr(0, 8), c.First);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
    EXPECT_EQ(Rows(r, 1, At(15, 10)), std::vector<std::string>{"empty"});
    EXPECT_EQ(Rows(r, 2, At(14, 0)).size(), 14u);
    EXPECT_EQ(Count(r.Debug(), c.Line), c.Times);
  }
}

// Every Nth answer comes 2, 5 or 10 times the wait for a search (400 ms)
// after its request, before the next request, in its wait or behind its
// answer, for many passes: no value is shown and no record or event stored
// that a line without faults does not give, no record the meter holds is
// stored empty, and records are still stored.
TEST(KM5Archive, LateAnswersNeverLandInAnotherRequest) {
  std::vector<TShownValue> channels;
  for (uint16_t v = 0; v < 23; ++v) channels.push_back({dtDouble, static_cast<uint16_t>(v << 8), 0});
  for (uint16_t v = 0; v < 2; ++v) channels.push_back({dtLong, static_cast<uint16_t>(v << 8), 0});
  std::map<std::string, std::vector<std::string>> clean;
  std::vector<std::string> cleanLog;
  for (const TLateNthRun& c : LateRunsEveryNth(5, 7)) {
    const std::string& run = c.Name;
    SCOPED_TRACE(run);
    TSimKM5Meter m = TSimKM5Meter::KM5(kA, 4);
    for (size_t i = 0; i < m.Current.size(); ++i) m.Current[i] = 10.0f + static_cast<float>(i) / 4.0f;
    for (size_t i = 0; i < m.Totals.size(); ++i) m.Totals[i] = 1000.0f + static_cast<float>(i) * 100.0f;
    m.Status = {0x11, 0x22};
    // hours 0 .. 9 of 15 March but 5, days 1 .. 13 March but 7, ten events
    for (int h = 0; h < 10; ++h)
      if (h != 5) m.AddRecord(TSimKM5Meter::kHour, At(15, h), 3, Values(static_cast<float>(100 + h)));
    for (int d = 1; d < 14; ++d)
      if (d != 7) m.AddRecord(TSimKM5Meter::kDay, At(d, 0), 3, Values(static_cast<float>(d)));
    for (int e = 0; e < 10; ++e) m.AddEvent(static_cast<uint8_t>(e + 1), static_cast<uint8_t>(e), At(14, 0) + e / 24.0);
    TKM5Rig r("TBN",
              ArchiveParams({{"HOURARC", Variant(true)}, {"ARCPRIORITY", Variant(100)}, {"PERIOD", Variant(0.25)}}));
    r.Line.AddMeter(m);
    r.Store().Store("KM5_00012345", 1, At(14, 23));
    r.Store().Store("KM5_00012345", 2, EncodeDate(2023, 2, 28));
    for (const TShownValue& ch : channels) r.Rig.Channel(ch.DType, ch.Addr);
    if (c.Every == 0) {
      r.Rig.Poll();
      channels = ShownValues(r.Rig, channels);
    } else {
      HoldEveryNth(r.Line, c.Every, 400, c.Run);
    }
    TReadsWithin reads;
    int ok = 0;
    const std::vector<std::string> wrong = WrongValuesShown(r.Rig, 30, 20000, channels, &ok, {}, &reads);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    // every value shown within 5 polls, and again within every 5 after
    EXPECT_TRUE(reads.Unread.empty()) << reads.Unread.size() << " not read, first: " << reads.Unread.front();
    std::vector<std::string> log;
    for (const auto& e : r.Store().DataLog)
      log.push_back(std::to_string(e.Number) + ":" + std::to_string(e.Code) + ":" + std::to_string(e.AddInfo) + ":" +
                    FakeStoreTime(e.Time));
    if (c.Every == 0) {
      clean = StoredRecords(r.Store());
      cleanLog = log;
      // hours 0 .. 9 (5 empty), days 1 .. 13 (7 empty), ten events
      EXPECT_GE(clean.size(), 10u + 13u);
      EXPECT_EQ(cleanLog.size(), 10u);
      continue;
    }
    const std::vector<std::string> bad = RecordsNotIn(r.Store(), clean);
    EXPECT_TRUE(bad.empty()) << bad.size() << " wrong, first: " << bad.front();
    for (const std::string& e : log) EXPECT_NE(std::find(cleanLog.begin(), cleanLog.end(), e), cleanLog.end()) << e;
    const size_t stored = StoredRecords(r.Store()).size();
    EXPECT_GT(stored, 0u);
    std::printf("[ KM5 ] %s: %zu of %zu records and %zu of %zu events stored, %d channel values seen ok\n", run.c_str(),
                stored, clean.size(), log.size(), cleanLog.size(), ok);
  }
}

}  // namespace
