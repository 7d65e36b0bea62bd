// The WAF2 instrument driver (model key "WAF2") against a simulated WAF2 on
// an in-process line (and once behind the converter unit on the bus), on the
// rig's fake clock: the request, the values the answer gives with their
// digit rules, and the failed attempts with the states and periods they
// leave.
#include "sim/line/waf2.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/device_types.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "tests/support/meter_rig.h"

namespace {

using TWAF2Rig = TMeterRig<TSimWAF2>;
using K = TSimFaultKind;

constexpr double kSecond = 1.0 / 86400.0, kMinute = 1.0 / 1440.0;
const std::string kRequest =
    "68 00 22 68 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 20 00 EB 14 16";

// The 21 values as dtDouble channels.
std::vector<double> Values(TWAF2Rig& R) {
  std::vector<double> v;
  for (uint16_t a = 0; a <= 20; ++a) v.push_back(R.Rig.Number(dtDouble, a));
  return v;
}

TEST(WAF2, OnePollSendsTheFixedRequestAndReadsEveryValue) {
  TWAF2Rig r("WAF2", {{"PERIOD", Variant(5.0)}});
  EXPECT_EQ(r.Rig.Device().DeviceID, "WAF2");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 1.0);
  r.Rig.Channel(dtDouble, 0);
  r.Line.Edit([](TSimWAF2Data& d) {
    d.Counters = {1000, 2000, 300, 400, 7200};
    for (size_t i = 0; i < d.Singles.size(); ++i) d.Singles[i] = 1.5f + static_cast<float>(i);
    d.Status = 0xC3;
    d.Date = {123, 3, 15, 12};
  });
  // every channel reads 0 and is ready before the first poll
  r.Rig.Start();
  EXPECT_TRUE(r.Rig.Ready(dtDouble, 0));
  EXPECT_EQ(Values(r), std::vector<double>(21, 0.0));
  r.Rig.Poll();
  EXPECT_EQ(r.Line.LineEvents(), (std::vector<std::string>{"9600 8N2"}));
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{kRequest}));
  EXPECT_EQ(r.Debug(), (std::vector<std::string>{"Data read successfuly"}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 0), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kMinute, 5.0);
  // R 117, a 4, b 9: counters 1 and 3 by 10, 2 and 4 by 100
  const std::vector<double> v = Values(r);
  const std::vector<double> head = {10, 200, 30, 400, 2, -190, 430};
  for (size_t i = 0; i < head.size(); ++i) EXPECT_NEAR(v[i], head[i], 1e-9) << i;
  for (size_t i = 7; i <= 16; ++i) EXPECT_DOUBLE_EQ(v[i], 1.5 + static_cast<double>(i - 7)) << i;
  EXPECT_DOUBLE_EQ(v[17], 11.5 / 100);
  EXPECT_DOUBLE_EQ(v[18], 12.5 / 100);
  EXPECT_EQ(v[19], 195.0);
  EXPECT_EQ(v[20], EncodeDate(2023, 3, 15) + 0.5);
  // a single, a larger address, a type without a value
  EXPECT_EQ(r.Rig.Number(dtFloat, 1), 200.0f);
  EXPECT_EQ(r.Rig.Number(dtDouble, 21), 0.0);
  EXPECT_EQ(r.Rig.Device().GetDataSize(dtLong), 0);
  // the same request at every poll
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{kRequest}));
}

TEST(WAF2, DigitCodesAndTheRuleChooseTheFactors) {
  struct TCase {
    float Rule;
    uint8_t A, B;
    int32_t Counter0, Counter1;
    double Value0, Value1;
  };
  const TCase cases[] = {
      {1.17f, 4, 9, 1000, 1000, 10, 100},   // above 116: each its own digit
      {1.16f, 4, 9, 1000, 1000, 100, 100},  // 116 and below: the larger digit for both
      {1.16f, 9, 4, 1000, 1000, 100, 100},  {0.0f, 2, 3, 1000, 1000, 1, 1},
      {1.17f, 3, 7, 1000, 1000, 1, 10},                                          // the edges of the factors
      {1.17f, 8, 15, 1000, 1000, 100, 100}, {1.1651f, 0, 4, 1000, 1000, 1, 10},  // 116.51 rounds to 117
      {1.1649f, 0, 4, 1000, 1000, 10, 10},                                       // 116.49 to 116
      {1.17f, 4, 0, -1, 5, -0.01, 0.005},                                        // FF FF FF FF is -1
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Rule << " " << int{c.A} << " " << int{c.B});
    TWAF2Rig r("WAF2");
    r.Line.Edit([&](TSimWAF2Data& d) {
      d.Rule = c.Rule;
      d.DigitA = c.A;
      d.DigitB = c.B;
      d.Counters = {c.Counter0, c.Counter1, c.Counter0, c.Counter1, 0};
    });
    r.Rig.Poll();
    ASSERT_EQ(r.Rig.State(), stOk);
    const std::vector<double> v = Values(r);
    EXPECT_NEAR(v[0], c.Value0, 1e-12);
    EXPECT_NEAR(v[1], c.Value1, 1e-12);
    EXPECT_NEAR(v[2], c.Value0 * 10, 1e-12);
    EXPECT_NEAR(v[3], c.Value1 * 10, 1e-12);
    EXPECT_NEAR(v[5], c.Value0 - c.Value1, 1e-12);
    EXPECT_NEAR(v[6], (c.Value0 + c.Value1) * 10, 1e-12);
  }
}

TEST(WAF2, AnInvalidDateGivesZero) {
  const std::array<uint8_t, 4> dates[] = {{123, 13, 1, 0}, {123, 2, 30, 0}, {123, 1, 1, 24}, {123, 0, 1, 0}};
  for (const auto& d : dates) {
    TWAF2Rig r("WAF2");
    r.Line.Edit([&](TSimWAF2Data& s) {
      s.Date = d;
      s.Counters[0] = 1000;
    });
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Rig.Number(dtDouble, 20), 0.0);
    EXPECT_NE(r.Rig.Number(dtDouble, 0), 0.0);
  }
}

TEST(WAF2, FailedAttemptsAreRepeatedFourTimesThenTheDeviceFails) {
  struct TCase {
    const char* Name;
    std::optional<TSimFault> Fault;
    std::function<void(TSimWAF2Data&)> Change;
    std::string Line;
  };
  const TCase cases[] = {
      {"one byte short", TSimFault{K::Truncate, 147, 0, -1}, {}, "Can't read answer, received only 147 byte[s]"},
      {"silent", TSimFault{K::Silence, 0, 0, -1}, {}, "Can't read answer, received only 0 byte[s]"},
      {"no echo", std::nullopt, [](TSimWAF2Data& d) { d.Echo = false; },
       "Can't read answer, received only 114 byte[s]"},
      {"size", {}, [](TSimWAF2Data& d) { d.FullLen = 81; }, "Bad answer size FullLen=81"},
      // A[110] and A[111] still match: the last check byte alone fails
      {"check", TSimFault{K::BadCheck, 0, 0, -1}, {}, "Bad checksum"},
      {"stop byte", {}, [](TSimWAF2Data& d) { d.Stop = 0x17; }, "Bad signature in answer"},
      // the single that picks the digit rule is no number, or none that rounds
      {"rule NaN",
       {},
       [](TSimWAF2Data& d) { d.Rule = std::numeric_limits<float>::quiet_NaN(); },
       "Bad value in answer"},
      {"rule infinite",
       {},
       [](TSimWAF2Data& d) { d.Rule = -std::numeric_limits<float>::infinity(); },
       "Bad value in answer"},
      {"rule too large",
       {},
       [](TSimWAF2Data& d) { d.Rule = std::numeric_limits<float>::max(); },
       "Bad value in answer"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TWAF2Rig r("WAF2");
    if (c.Change) r.Line.Edit(c.Change);
    if (c.Fault) r.Line.Inject(*c.Fault);
    const uint64_t start = MonoMs();
    r.Rig.Poll();
    EXPECT_EQ(r.Wire(), std::vector<std::string>(4, kRequest));
    const std::vector<std::string> debug = r.Debug();
    EXPECT_EQ(debug, std::vector<std::string>(4, c.Line));
    EXPECT_EQ(r.Rig.State(), stFailure);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 0), stFailure);
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 30.0);
    EXPECT_EQ(r.Rig.Number(dtDouble, 19), 0.0);
    if (std::string(c.Name) == "silent") {
      // 100 rounds, 10 ms apart; each repeat once the line has been quiet as long
      EXPECT_EQ(MonoMs() - start, (4u + 3u) * 99 * 10);
    }
  }
}

TEST(WAF2, AFailedAttemptIsFollowedByTheNextAndExtraBytesAreLeftOut) {
  TWAF2Rig r("WAF2");
  r.Line.Edit([](TSimWAF2Data& d) { d.Status = 7; });
  r.Line.Inject(K::Truncate, 100);
  r.Line.Inject(K::Extra, 20, 0, -1);
  r.Rig.Poll();
  EXPECT_EQ(r.Debug(),
            (std::vector<std::string>{"Can't read answer, received only 100 byte[s]", "Data read successfuly"}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Rig.Number(dtDouble, 19), 7.0);
  // the bytes after the 148th do not spoil the next poll
  r.Line.Edit([](TSimWAF2Data& d) { d.Status = 8; });
  r.Rig.Poll();
  EXPECT_EQ(r.Debug(), (std::vector<std::string>{"Data read successfuly"}));
  EXPECT_EQ(r.Rig.Number(dtDouble, 19), 8.0);
}

TEST(WAF2, AGoodPollAfterAFailureReadsAgainAndFailuresKeepTheValues) {
  TWAF2Rig r("WAF2");
  r.Line.Edit([](TSimWAF2Data& d) { d.Status = 9; });
  r.Rig.Poll();
  ASSERT_EQ(r.Rig.State(), stOk);
  r.Line.Inject(K::Silence, 0, 0, 4);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_EQ(r.Rig.Number(dtDouble, 19), 9.0);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kMinute, 10.0);
}

TEST(WAF2, LineFaultsPutTheDeviceInError) {
  {
    TWAF2Rig r("WAF2");
    r.FailingLine().ModeFails = true;
    r.Rig.Poll();
    EXPECT_EQ(r.Debug(), (std::vector<std::string>{"Can't set NYL mode"}));
    EXPECT_EQ(r.Rig.State(), stError);
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 30.0);
    EXPECT_TRUE(r.Wire().empty());
  }
  {
    TWAF2Rig r("WAF2");
    r.FailingLine().SendFails = true;
    r.Rig.Poll();
    EXPECT_EQ(r.Debug(), std::vector<std::string>(4, "Can't send request of current parameters"));
    EXPECT_EQ(r.Rig.State(), stError);
  }
}

TEST(WAF2, WorksBehindTheConverterUnitOnTheBus) {
  TWAF2Rig r("WAF2", {}, {.Address = 4});
  r.Line.AnswerOnlyAt(9600);
  r.Line.Edit([](TSimWAF2Data& d) { d.Status = 5; });
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{kRequest}));
  EXPECT_EQ(r.Rig.Number(dtDouble, 19), 5.0);
}

}  // namespace
