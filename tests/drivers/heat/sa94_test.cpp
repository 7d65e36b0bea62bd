// The SA-94 heat computer driver (model key "SA94") against a simulated
// computer on an in-process line, on the rig's fake clock (15 March 2023
// 12:00): the selection, type and parameter requests, the computer's number,
// time and date formats, the repeats of failed requests and the archive
// source that yields no records.
#include "sim/line/sa94.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/channels/device_types.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

using TSA94Rig = TMeterRig<TSimSA94>;
using K = TSimFaultKind;

constexpr double kSecond = 1.0 / 86400.0, kMinute = 1.0 / 1440.0;

TRigParams Addr(uint32_t A, TRigParams More = {}) {
  More.push_back({"ADDR", Variant(static_cast<int32_t>(A))});
  return More;
}

TEST(SA94, SelectsReadsTheTypeOnceThenTheWantedParametersAndDeselects) {
  TSA94Rig r("SA94", Addr(5, {{"PERIOD", Variant(2.0)}}));
  EXPECT_EQ(r.Rig.Device().DeviceID, "SA94");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 20.0);
  r.Line.Edit([](TSimSA94Data& d) {
    d.Params[0] = 2.0f;
    d.Params[3] = -1.25f;
  });
  r.Rig.Channel(dtDouble, 0).Channel(dtFloat, 3).Channel(dtDouble, 16).Channel(dtLong, 5);
  r.Rig.Poll();
  EXPECT_EQ(r.Line.LineEvents(), (std::vector<std::string>{"2400 8E1"}));
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{"C0 00 05", "B7 40 02", "80", "83", "8A", "8B", "FF"}));
  EXPECT_EQ(r.Debug(), (std::vector<std::string>{
                           "SA-94 detected: Type=SA-94/2 Version=M251-03 Archive_type=2",
                           "current parameter 0 = 7200",
                           "current parameter 3 = -1.25",
                           "internal datetime: 15-03-2023 12:00:00",
                       }));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_FALSE(r.Line.Selected());
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kMinute, 2.0);
  EXPECT_EQ(r.Rig.Number(dtDouble, 0), 7200.0);
  EXPECT_EQ(r.Rig.Number(dtFloat, 3), -1.25);
  EXPECT_EQ(r.Rig.Number(dtDouble, 10) + r.Rig.Number(dtDouble, 11), EncodeDateTime(2023, 3, 15, 12, 0, 0, 0));
  EXPECT_EQ(r.Rig.Number(dtDouble, 16), 0.0);
  EXPECT_EQ(r.Rig.Device().GetDataSize(dtLong), 0);
  // later polls: no type request
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{"C0 00 05", "80", "83", "8A", "8B", "FF"}));
}

TEST(SA94, AddressAndSpeedGiveTheSelectionAndTheLine) {
  struct TCase {
    uint32_t Addr;
    TRigParams More;
    std::string Select, Mode, Log;
    std::vector<std::string> Warnings = {};
  };
  const TCase cases[] = {
      {5, {}, "C0 00 05", "2400 8E1", ""},
      {300, {{"SPEED", Variant(int32_t{4800})}}, "C0 02 2C", "4800 8E1", ""},
      {20000,
       {{"SPEED", Variant(int32_t{9600})}},
       "C1 1C 20",
       "2400 8E1",
       "ERROR: Not supported transfer rate, use 2400 bps",
       {"SPEED 9600 is out of range, default 2400 used"}},
      // the selection carries the low 20 bits of a wider address
      {1048581, {}, "C0 00 05", "2400 8E1", "", {"ADDR 1048581 is out of range, 5 used"}},
      // a wider address is no address 0, though its low bits are
      {1048576, {}, "C0 00 00", "2400 8E1", "", {"ADDR 1048576 is out of range, 0 used"}},
      // the unsigned SPEED: -1 and from 2^31 up are none the line has
      {5,
       {{"SPEED", Variant(-1.0)}},
       "C0 00 05",
       "2400 8E1",
       "ERROR: Not supported transfer rate, use 2400 bps",
       {"SPEED -1 is out of range, default 2400 used"}},
      {5,
       {{"SPEED", Variant(4294972096.0)}},
       "C0 00 05",
       "2400 8E1",
       "ERROR: Not supported transfer rate, use 2400 bps",
       {"SPEED 4294972096 is out of range, default 2400 used"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Select);
    TSA94Rig r("SA94", Addr(c.Addr, c.More));
    r.Line.Edit([&](TSimSA94Data& d) { d.Address = c.Addr & 0xFFFFF; });
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.OutOfRangeLines(), c.Warnings);
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Line.LineEvents(), (std::vector<std::string>{c.Mode}));
    // without channels only the time and the date are read
    EXPECT_EQ(r.Wire(), (std::vector<std::string>{c.Select, "B7 40 02", "8A", "8B", "FF"}));
    EXPECT_EQ(r.Logged(c.Log), !c.Log.empty());
  }
}

TEST(SA94, WithoutAddressNothingIsSent) {
  TSA94Rig r("SA94", {{"SPEED", Variant(int32_t{9600})}, {"USEARCHIVES", Variant(true)}});
  r.Rig.Poll();
  const std::vector<std::string> debug = r.Debug();
  // SPEED is not read without ADDR
  EXPECT_EQ(debug, (std::vector<std::string>{"ERROR: Address of SA94 not specified, please check device.ini !",
                                             "address of SA94 not specified, check device.ini"}));
  EXPECT_TRUE(r.Wire().empty());
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_EQ(r.Store().CountCalls("Reg"), 0u);
}

TEST(SA94, NumbersTimesAndDatesInTheComputersFormat) {
  struct TCase {
    uint8_t Param;
    std::array<uint8_t, 4> Answer;
    double Value;
  };
  const TCase cases[] = {
      {2, {0x81, 0x20, 0x00, 0x00}, 1.25},
      {2, {0x81, 0xA0, 0x00, 0x00}, -1.25},
      {2, {0x00, 0x00, 0x00, 0x00}, 0.0},
      {2, {0x01, 0x7F, 0xFF, 0xFF}, 0.0},  // exponent field 0: a denormal
      {2, {0x88, 0x48, 0x00, 0x00}, 200.0},
      {0, {0x82, 0x00, 0x00, 0x00}, 7200.0},  // 2.0 per second
      {1, {0x80, 0x00, 0x00, 0x00}, 1800.0},
      {10, {0x00, 0x23, 0x59, 0x58}, EncodeTime(23, 59, 58, 0)},
      {10, {0x00, 0x24, 0x00, 0x00}, 0.0},
      {10, {0x00, 0x12, 0x6A, 0x00}, 0.0},
      {11, {0x00, 0x31, 0x12, 0x94}, EncodeDate(2094, 12, 31)},
      {11, {0x00, 0x31, 0x12, 0x95}, EncodeDate(1995, 12, 31)},
      {11, {0x00, 0x29, 0x02, 0x23}, 0.0},
      {11, {0x00, 0x00, 0x00, 0x00}, 0.0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.Param} << " " << int{c.Answer[0]} << " " << int{c.Answer[1]});
    TSA94Rig r("SA94", Addr(5));
    r.Line.Edit([&](TSimSA94Data& d) { d.RawParams[c.Param] = c.Answer; });
    r.Rig.Channel(dtDouble, c.Param);
    r.Rig.Poll();
    ASSERT_EQ(r.Rig.State(), stOk);
    if (c.Param == 2 && c.Value == 0.0 && c.Answer[0] == 1) {
      EXPECT_NEAR(r.Rig.Number(dtDouble, c.Param), 0.0, 1e-37);
    } else {
      EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, c.Param), c.Value);
    }
  }
}

TEST(SA94, TypeBlockGivesTypeVersionAndArchiveKind) {
  struct TCase {
    char Letter, Type, V3, V4;
    uint8_t Status;
    std::string Line;
  };
  const TCase cases[] = {
      {'M', '2', '5', '1', 0x00, "Type=SA-94/2 Version=M251-03 Archive_type=2"},
      {' ', '2', '5', '1', 0x00, "Type=SA-94/2 Version=251-03 Archive_type=1"},
      {' ', '1', '5', '2', 0x00, "Type=SA-94/1 Version=152-03 Archive_type=3"},
      {'X', '3', '0', '1', 0x00, "Type=SA-94/2M Version=X301-03 Archive_type=1"},
      {'M', 'U', '0', '7', 0x00, "Type=SA-94/2 Version=MU07-03 Archive_type=3"},
      {'M', 'Z', '0', '1', 0x00, "Type=SA-94/?? Version=MZ01-03 Archive_type=2"},
      {'M', '4', '5', '1', 0x02, "Type=SA-94/3 Version=M451-03 Archive_type=5"},
      {'M', '4', '5', '1', 0x04, "Type=SA-94/3 Version=M451-03 Archive_type=6"},
      {'M', '4', '5', '1', 0x06, "Type=SA-94/3 Version=M451-03 Archive_type=5"},
      {'M', '4', '5', '1', 0x20, "Type=SA-94/3 Version=M451-03 Archive_type=7"},
      {'M', '4', '5', '1', 0x24, "Type=SA-94/3 Version=M451-03 Archive_type=4"},
      {'M', '4', '5', '2', 0x24, "Type=SA-94/3 Version=M452-03 Archive_type=0"},
      {' ', '4', '5', '1', 0x24, "Type=SA-94/3 Version=451-03 Archive_type=0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    TSA94Rig r("SA94", Addr(5));
    r.Line.Edit([&](TSimSA94Data& d) {
      d.Letter = c.Letter;
      d.Type = c.Type;
      d.Version[0] = c.V3;
      d.Version[1] = c.V4;
      d.Status = c.Status;
    });
    r.Rig.Poll();
    EXPECT_TRUE(r.Logged("SA-94 detected: " + c.Line));
  }
}

TEST(SA94, FailedRequestsAreRepeatedRetryTimesAndTheComputerIsDeselected) {
  struct TCase {
    const char* Name;
    TRigParams More;
    std::vector<TSimFault> Faults;
    std::vector<std::string> Wire;
    std::string Line;
    uint64_t Ms;  // fake time the poll took
  };
  const std::string sel = "C0 00 05";
  const TCase cases[] = {
      {"RETRY 0, silent",
       {{"RETRY", Variant(int32_t{0})}},
       {{K::Silence, 0, 0, -1}},
       {sel},
       "can't select device",
       3 * 50},
      {"RETRY 5, silent",
       {},
       {{K::Silence, 0, 0, -1}},
       std::vector<std::string>(6, sel),
       "can't select device",
       (6 + 5) * 3 * 50},
      // the type block cut short: 68 rounds, 67 pauses; deselected after
      // the line has been quiet as long (at most 3 s)
      {"type cut short",
       {{"RETRY", Variant(int32_t{0})}},
       {{K::Delay, 0, 0, 1}, {K::Truncate, 100, 0, 1}},
       {sel, "B7 40 02", "FF"},
       "can't read type and version information",
       67 * 50 + 3000},
      {"parameter silent",
       {{"RETRY", Variant(int32_t{1})}},
       {{K::Delay, 0, 0, 2}, {K::Silence, 0, 0, 2}},
       {sel, "B7 40 02", "8A", "8A", "FF"},
       "can't read current parameter number 10",
       (2 + 2) * 5 * 50},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSA94Rig r("SA94", Addr(5, c.More));
    for (const TSimFault& f : c.Faults) r.Line.Inject(f);
    const uint64_t start = MonoMs();
    r.Rig.Poll();
    EXPECT_EQ(MonoMs() - start, c.Ms);
    EXPECT_EQ(r.Wire(), c.Wire);
    EXPECT_EQ(r.Debug().back(), c.Line);
    EXPECT_EQ(r.Rig.State(), stFailure);
    EXPECT_FALSE(r.Line.Selected());
    // a failure leaves the period
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 20.0);
  }
}

TEST(SA94, LineFaultsPutTheDeviceInError) {
  {
    TSA94Rig r("SA94", Addr(5));
    r.FailingLine().ModeFails = true;
    r.Rig.Poll();
    EXPECT_EQ(r.Debug(), (std::vector<std::string>{"can't set mode nyld"}));
    EXPECT_EQ(r.Rig.State(), stError);
    EXPECT_TRUE(r.Wire().empty());
  }
  {
    TSA94Rig r("SA94", Addr(5, {{"RETRY", Variant(int32_t{2})}}));
    r.FailingLine().PurgeFails = true;
    r.Rig.Poll();
    EXPECT_EQ(r.Debug(), (std::vector<std::string>{"can't select device"}));
    EXPECT_EQ(r.Rig.State(), stError);
    EXPECT_TRUE(r.Wire().empty());
  }
}

TEST(SA94, TheArchiveSourceIsRegisteredOnceAndStoresNoRecord) {
  // the source is named by ADDR as written, also when the selection carries
  // only its low 20 bits
  for (const uint32_t addr : {300u, 1048876u}) {
    SCOPED_TRACE(addr);
    const std::string a = std::to_string(addr);
    TSA94Rig r("SA94", Addr(addr, {{"USEARCHIVES", Variant(true)}}));
    r.Line.Edit([](TSimSA94Data& d) { d.Address = 300; });
    r.Store();
    for (int i = 0; i < 3; ++i) r.Rig.PollAfter(11 * 60 * 1000);
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Store().CountCalls("Reg_Device SA94_D_" + a), 1u);
    EXPECT_EQ(r.Store().CountCalls("Reg_VDevice SA94_" + a + " SA94_D_" + a), 1u);
    EXPECT_TRUE(r.Logged("register hardware device: HDevID:SA94_D_" + a +
                         " DevClassID:1 DevCatID:SA94 "
                         "TypeName:'SA-94/2' SerNum:" +
                         a + " Version:'M251-03'"));
    // the same day is asked at every pass, and nothing is stored
    EXPECT_EQ(r.Rig.LoggedCount("reading day archive record for 15-01-2023 00:00:00"), 3u);
    EXPECT_EQ(r.Store().CountCalls("WriteDBRecord"), 0u);
    EXPECT_TRUE(r.Store().Data.empty());
  }
}

// The answers carry no parameter number. Parameter 9's answer (a time
// that is none: hour 28) comes late, after its request was given up: it is
// taken by parameter 9 asked again (the answer to the same question), and
// the time is asked only once it has passed, so it is never taken for the
// time. The copy of the answer before that comes ahead of it is an answer
// nothing explains (more answers came than were outstanding): the poll's
// values are read once more.
TEST(SA94, ALateAnswerIsTakenOnlyByItsOwnRequest) {
  TSA94Rig r("SA94", Addr(5));
  r.Line.Edit([](TSimSA94Data& d) { d.Params[9] = 10.5f; });  // 84 28 00 00: hour 28
  r.Rig.Channel(dtDouble, 9);
  // selection, type, parameter 9 (its answer 400 ms on)
  r.Line.Inject(TSimFault{K::Late, 400, 0, 1, 0, 3});
  r.Rig.Poll();
  ASSERT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Rig.Number(dtDouble, 9), 10.5);
  EXPECT_NEAR(r.Rig.Number(dtDouble, 10) + r.Rig.Number(dtDouble, 11), EncodeDateTime(2023, 3, 15, 12, 0, 0, 0),
              kMinute);
  const std::vector<std::string> debug = r.Debug();
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "current parameter 9 = 10.5"), 2);
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                          [](const std::string& L) { return L.starts_with("internal datetime: "); }),
            2);
}

// A parameter whose answer came late once is given up and asked again, and
// the next one waits until that late answer has shown. On a line whose
// answers were so seen to come late, an answer held as long is waited for
// and taken at its first asking: it leaves nothing in doubt for the
// parameters after it.
TEST(SA94, OnALineOfLateAnswersAHeldAnswerIsWaitedFor) {
  for (int hold : {500, 900}) {
    SCOPED_TRACE("answers held " + std::to_string(hold) + " ms");
    TSA94Rig r("SA94", Addr(5));
    r.Rig.Channel(dtDouble, 9);
    // selection, type, parameter 9
    r.Line.Inject(TSimFault{K::Delay, hold, 1, 1, 0, 2});
    r.Rig.Poll();
    ASSERT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Wire(), (std::vector<std::string>{"C0 00 05", "B7 40 02", "89", "89", "8A", "8B", "FF"}));
    r.Line.Edit([](TSimSA94Data& d) { d.Params[9] = 7.0f; });
    // selection, parameter 9
    r.Line.Inject(TSimFault{K::Delay, hold, 1, 1, 0, 1});
    const uint64_t start = MonoMs();
    r.Rig.PollAfter(2000);
    ASSERT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Wire(), (std::vector<std::string>{"C0 00 05", "89", "8A", "8B", "FF"}));
    EXPECT_EQ(r.Rig.Number(dtDouble, 9), 7.0);
    EXPECT_LT(MonoMs() - start, 2000u + 2u * static_cast<uint64_t>(hold));
  }
  // answers seen 3 s late: an answer lost is waited for 1 s at most, and
  // stays in doubt no longer than one given up after that second would be,
  // counted from its repeat (whose answer, taken, may have been the lost
  // one's, come late)
  TSA94Rig r("SA94", Addr(5));
  r.Rig.Channel(dtDouble, 9);
  r.Line.Inject(TSimFault{K::Delay, 3000, 1, 1, 0, 2});
  r.Rig.Poll();
  ASSERT_EQ(r.Rig.State(), stOk);
  ASSERT_EQ(r.Wire().size(), 7u);
  r.Line.Inject(TSimFault{K::Silence, 0, 0, 1, 0, 1});
  const uint64_t start = MonoMs();
  r.Rig.PollAfter(2000);
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{"C0 00 05", "89", "89", "8A", "8B", "FF"}));
  EXPECT_LT(MonoMs() - start, 2000u + 2u * 1000u + TAnswerLedger::OutstandingMs(1000) + 2000u);
}

// A poll cut short leaves every value as it was: the time and date are not
// shown as 0.
TEST(SA94, APollCutShortLeavesTheValuesAsTheyWere) {
  TSA94Rig r("SA94", Addr(5, {{"RETRY", Variant(0)}}));
  r.Rig.Channel(dtDouble, 2);
  r.Rig.Poll();
  ASSERT_EQ(r.Rig.State(), stOk);
  const double before = r.Rig.Number(dtDouble, 10) + r.Rig.Number(dtDouble, 11);
  const double value = r.Rig.Number(dtDouble, 2);
  r.Line.Edit([](TSimSA94Data& d) { d.Params[2] = 7.0f; });
  // selection and parameter 2 answered, the time not
  r.Rig.Advance(20000);
  r.Line.Inject(TSimFault{K::Silence, 0, 0, 1, 0, 2});
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_EQ(r.Rig.Number(dtDouble, 2), value);
  EXPECT_EQ(r.Rig.Number(dtDouble, 10) + r.Rig.Number(dtDouble, 11), before);
}

// Every Nth answer comes 2, 5 or 10 times the wait for it (six rounds of
// 50 ms) after its request, before the next request, in its wait or behind
// its answer, for many passes: no value is shown Ok that a line without
// faults does not give, the time and date never 0, and values are still
// shown.
TEST(SA94, LateAnswersNeverLandInAnotherRequest) {
  std::vector<TShownValue> channels;
  for (uint16_t a = 0; a < 16; ++a)
    if (a != 10 && a != 11) channels.push_back({dtDouble, a, 0});
  for (const TLateNthRun& c : LateRunsEveryNth(5, 11)) {
    SCOPED_TRACE(c.Name);
    // (8 attempts of 600 ms with the settling: a request outlasts an answer
    // held 3 s in order, with the answers of its repeats behind it)
    TSA94Rig r("SA94", Addr(5, {{"PERIOD", Variant(0.25)}, {"RETRY", Variant(7)}}));
    r.Line.Edit([](TSimSA94Data& d) {
      for (size_t i = 0; i < d.Params.size(); ++i) d.Params[i] = 1.5f + static_cast<float>(i);
    });
    for (const TShownValue& ch : channels) r.Rig.Channel(ch.DType, ch.Addr);
    r.Rig.Channel(dtDouble, 10).Channel(dtDouble, 11);
    if (c.Every == 0) {
      r.Rig.Poll();
      channels = ShownValues(r.Rig, channels);
      continue;
    }
    HoldEveryNth(r.Line, c.Every, 300, c.Run);
    TReadsWithin reads;
    int ok = 0, clocks = 0;
    std::vector<std::string> wrong;
    for (int pass = 0; pass < 30; ++pass) {
      const std::vector<std::string> w = WrongValuesShown(r.Rig, 1, 20000, channels, &ok, {}, &reads);
      wrong.insert(wrong.end(), w.begin(), w.end());
      if (r.Rig.ChannelState(dtDouble, 10) != stOk) continue;
      ++clocks;
      // the computer's clock runs with the host's: read during this poll
      const double clock = r.Rig.Number(dtDouble, 10) + r.Rig.Number(dtDouble, 11);
      if (std::abs(clock - Now()) > 2 * kMinute)
        wrong.push_back("pass " + std::to_string(pass) + ": clock " + DateTimeText(clock));
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    // every value shown within 5 polls, and again within every 5 after
    EXPECT_TRUE(reads.Unread.empty()) << reads.Unread.size() << " not read, first: " << reads.Unread.front();
    EXPECT_GT(clocks, 0);
    std::printf("[ SA94 ] %s: %d values and %d clocks seen ok in 30 polls\n", c.Name.c_str(), ok, clocks);
  }
}

}  // namespace
