// The ECL heating controller driver (model key "ECL3") against a simulated
// controller on an in-process line on the rig's fake clock (and once over a
// pseudo-terminal): the five-byte exchange and its status texts, the
// identity, the values and their states, circuit modes written through
// PutData, and the clock correction.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/channels/device_types.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "sim/fronts.h"
#include "sim/line/ecl3.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"
#include "tests/support/temp_dir.h"

namespace {

using TECLRig = TMeterRig<TSimECL>;

constexpr double kSecond = 1.0 / 86400.0, kMinute = 1.0 / 1440.0;
const std::string kIdentityLine =
    "device:'ECL-361' sernum:1234 HW_ver:'B' SW_ver:14 app_type:'C66' card_ver:'CI41' slave_addr:0";
// The identity requests, in order.
const std::vector<std::string> kIdentity = {"83 E4 00 00 67", "83 ED 00 00 6E", "83 EA 00 00 69", "83 EC 00 00 6F",
                                            "80 0A 00 00 8A", "80 09 00 00 89", "83 E0 00 00 63"};
const std::vector<std::string> kClock = {"CF 62 FF FF AD", "CF 64 FF FF AB", "CF 66 FF FF A9"};

std::string Hex(const TSimBytes& B) {
  std::string s;
  for (uint8_t b : B) s += StrFmt(s.empty() ? "%.2X" : " %.2X", b);
  return s;
}

std::vector<std::string> Concat(std::vector<std::vector<std::string>> Parts) {
  std::vector<std::string> all;
  for (const auto& p : Parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(ECL3, FirstPollReadsTheIdentityThenTheValuesChannelsAskFor) {
  TECLRig r("ECL3", {{"PERIOD", Variant(5.0)}});
  EXPECT_EQ(r.Rig.Device().DeviceID, "ECL3");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 1.0);
  r.Line.Edit([](TSimECLData& d) {
    d.Temps = {{0x3A, 0xE000}, {0x38, 0x0AC0}, {0x3C, 0xFF80}};
    d.Mode1 = 4;
    d.Mode2 = 7;
    d.StatusWord = 0x0005;
    d.StateWord = 0x000E;  // bits 0-1: 2, bits 2-3: 3
  });
  r.Rig.Channel(dtDouble, 0).Channel(dtFloat, 1).Channel(dtDouble, 12).Channel(dtDouble, 13);
  r.Rig.Channel(dtKey, 0).Channel(dtKey, 1).Channel(dtPump, 0).Channel(dtPump, 1).Channel(dtByte, 0);
  r.Rig.Poll();
  EXPECT_EQ(r.Line.LineEvents(), (std::vector<std::string>{"1200 8O1"}));
  EXPECT_EQ(r.Wire(), Concat({kIdentity,
                              {"CE 3A 00 00 F4", "CE 38 00 00 F6", "CE 3C 00 00 F2", "CD 28 00 00 E5", "20 00 00 00 20",
                               "22 00 00 00 22"},
                              kClock}));
  EXPECT_EQ(r.Debug(), (std::vector<std::string>{kIdentityLine,
                                                 "data read successfully, internal DateTime: 15-03-2023 12:00:00"}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kMinute, 5.0);
  // E000h is -64 and marks its channel wrong; 0AC0h is 21.5; FF80h is -1
  EXPECT_EQ(r.Rig.Number(dtDouble, 0), -64.0);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 0), stWrong);
  EXPECT_EQ(r.Rig.Number(dtFloat, 1), 21.5f);
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, 1), stOk);
  EXPECT_EQ(r.Rig.Number(dtDouble, 12), -1.0);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 13), stFailure);
  // a sensor no channel asks for was not read
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 2), stFailure);
  // mode 4 reads as value 1, a mode of 5 or more as 4
  EXPECT_EQ(r.Rig.Number(dtKey, 0), 1.0);
  EXPECT_EQ(r.Rig.Number(dtKey, 1), 4.0);
  EXPECT_EQ(r.Rig.ChannelState(dtKey, 1), stOk);
  // a pump runs while its status bit is clear
  EXPECT_EQ(r.Rig.Number(dtPump, 0), 0.0);
  EXPECT_EQ(r.Rig.Number(dtPump, 1), 1.0);
  EXPECT_EQ(r.Rig.Number(dtByte, 0), 2.0);
  EXPECT_EQ(r.Rig.Number(dtByte, 1), 0.0);  // 3 reads 0
  EXPECT_EQ(r.Rig.Device().GetDataSize(dtByte), 1);
  EXPECT_EQ(r.Rig.Device().GetDataSize(dtLong), 0);

  // later polls leave the identity out
  r.Rig.Poll();
  const std::vector<std::string> wire = r.Wire();
  ASSERT_EQ(wire.size(), 9u);
  EXPECT_EQ(wire.front(), "CE 3A 00 00 F4");
}

TEST(ECL3, AnswerFaultsAndStatusBytesFailThePoll) {
  struct TCase {
    const char* Name;
    uint8_t Status;
    TSimFaultKind Fault;
    bool Shorted;
    std::string Line;
  };
  const auto none = TSimFaultKind::Model;
  const TCase cases[] = {
      {"shorted line", 1, none, true, "error code: unknown code:83, short circuit possible: RxD-TxD"},
      {"silent", 1, TSimFaultKind::Silence, false, "device not answer"},
      {"short", 1, TSimFaultKind::Truncate, false, "device not answer"},
      {"check", 1, TSimFaultKind::BadCheck, false, "bad checksum"},
      {"00", 0x00, none, false, "error code: unknown value"},
      {"10", 0x10, none, false, "error code: invalid value for date or clock"},
      {"20", 0x20, none, false, "error code: non existing circuit is chosen"},
      {"30", 0x30, none, false, "error code: non existing mode is chosen"},
      {"40", 0x40, none, false, "error code: non existing port is chosen"},
      {"F0", 0xF0, none, false, "error code: communication error"},
      {"03", 0x03, none, false, "error code: unknown code:03"},
      {"AB", 0xAB, none, false, "error code: unknown code:AB"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TECLRig r("ECL3");
    r.Line.SetStatus(c.Status);
    r.Line.SetShorted(c.Shorted);
    if (c.Fault != none) r.Line.Inject(c.Fault, 3);
    r.Rig.Channel(dtDouble, 0);
    r.Rig.Poll();
    // no repeats: the first request fails the poll
    EXPECT_EQ(r.Wire(), (std::vector<std::string>{"83 E4 00 00 67"}));
    EXPECT_EQ(r.Debug(), (std::vector<std::string>{c.Line}));
    EXPECT_EQ(r.Rig.State(), stFailure);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 0), stFailure);
    EXPECT_EQ(r.Rig.ChannelState(dtKey, 0), stFailure);
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 20.0);
  }
  // status 2 is done too; the identity is read again after a failed one
  // (once the answer given up can no longer come: until then every answer
  // is asked for twice)
  TECLRig r("ECL3");
  r.Line.Inject(TSimFaultKind::Silence);
  r.Rig.Poll();
  ASSERT_EQ(r.Rig.State(), stFailure);
  r.Wire();
  r.Line.SetStatus(2);
  r.Rig.Advance(TNYLDevice::LateBoundMs);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Wire(), Concat({kIdentity, kClock}));
}

TEST(ECL3, LineFaultsGiveError) {
  {
    TECLRig r("ECL3");
    r.FailingLine().ModeFails = true;
    r.Rig.Poll();
    EXPECT_EQ(r.Debug(), (std::vector<std::string>{"can't set serial mode"}));
    EXPECT_EQ(r.Rig.State(), stError);
    EXPECT_TRUE(r.Wire().empty());
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 20.0);
  }
  {
    TECLRig r("ECL3");
    r.FailingLine().SendFails = true;
    r.Rig.Poll();
    EXPECT_EQ(r.Debug(), (std::vector<std::string>{"can't send request"}));
    EXPECT_EQ(r.Rig.State(), stError);
  }
}

TEST(ECL3, AModeWrittenThroughTheKeyChannelIsDueAtOnce) {
  struct TCase {
    uint16_t Circuit;
    uint8_t Value;
    uint8_t Mode1, Mode2;  // in the controller before
    uint8_t NewMode;
    std::string Write;
    uint8_t After1, After2;
  };
  const TCase cases[] = {
      {1, 1, 2, 3, 4, "DD 28 02 04 F3", 2, 4},  // value 1 is mode 4
      {0, 4, 2, 3, 1, "DD 28 01 03 F7", 1, 3},  // value 4 is mode 1
      {0, 9, 2, 3, 1, "DD 28 01 03 F7", 1, 3},  // 5 and more: mode 1
      {0, 3, 0, 0, 3, "DD 28 03 01 F7", 3, 1},  // a circuit that is off takes mode 1
      {1, 2, 0, 5, 2, "DD 28 01 02 F6", 1, 2}, {0, 0, 2, 3, 0, "DD 28 00 00 F5", 0, 0},  // off turns both circuits off
      {1, 0, 2, 3, 0, "DD 28 00 00 F5", 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Circuit << " " << int{c.Value});
    TECLRig r("ECL3");
    r.Line.Edit([&](TSimECLData& d) {
      d.Mode1 = c.Mode1;
      d.Mode2 = c.Mode2;
    });
    r.Rig.Channel(dtKey, 0).Channel(dtKey, 1);
    r.Rig.Poll();
    ASSERT_EQ(r.Rig.State(), stOk);
    r.Wire();
    r.Debug();
    EXPECT_FALSE(r.Rig.Poll(false));
    r.Rig.Put(dtKey, c.Circuit, {c.Value});
    ASSERT_TRUE(r.Rig.Poll(false));
    const std::vector<std::string> wire = r.Wire();
    ASSERT_GE(wire.size(), 3u);
    EXPECT_EQ(wire[0], "CD 28 00 00 E5");
    EXPECT_EQ(wire[1], c.Write);
    EXPECT_EQ(wire[2], "CD 28 00 00 E5");
    EXPECT_EQ(r.Debug().front(), StrFmt("try put mode: circuit: %u oldmode: %u newmode: %u", c.Circuit + 1u,
                                        c.Circuit == 0 ? c.Mode1 : c.Mode2, c.NewMode));
    EXPECT_EQ(r.Line.Data().Mode1, c.After1);
    EXPECT_EQ(r.Line.Data().Mode2, c.After2);
    // written once
    EXPECT_FALSE(r.Rig.Poll(false));
    r.Rig.Poll();
    EXPECT_EQ(r.Wire().size(), 4u);
  }
}

TEST(ECL3, AModeEqualToTheLastReadIsNotWrittenAndALaterOneReplacesAPendingOne) {
  TECLRig r("ECL3");
  r.Line.Edit([](TSimECLData& d) { d.Mode1 = 4; });
  r.Rig.Channel(dtKey, 0);
  r.Rig.Poll();
  r.Wire();
  r.Rig.Put(dtKey, 0, {1});  // mode 4 already
  EXPECT_FALSE(r.Rig.Poll(false));
  r.Rig.Put(dtKey, 0, {2});
  r.Rig.Put(dtKey, 0, {3});
  r.Rig.Put(dtKey, 0, {1});  // pending 3 stays
  r.Rig.Put(dtFloat, 0, {1});
  r.Rig.Put(dtKey, 2, {1});  // a third circuit is taken, never written
  ASSERT_TRUE(r.Rig.Poll(false));
  const std::vector<std::string> wire = r.Wire();
  ASSERT_GE(wire.size(), 2u);
  EXPECT_EQ(wire[1], "DD 28 03 01 F7");
  EXPECT_EQ(r.Rig.Number(dtKey, 0), 3.0);
  // without a key channel for the circuit nothing is written
  TECLRig n("ECL3");
  n.Rig.Channel(dtKey, 1);
  n.Rig.Poll();
  n.Wire();
  n.Rig.Put(dtKey, 0, {2});
  ASSERT_TRUE(n.Rig.Poll(false));
  for (const std::string& w : n.Wire()) EXPECT_NE(w.substr(0, 2), "DD");
}

TEST(ECL3, AFailureAfterAWrittenModeKeepsWhatWasReadAndTheModeWritten) {
  TECLRig r("ECL3");
  r.Line.Edit([](TSimECLData& d) { d.Temps = {{0x3A, 0x0100}, {0x38, 0x0200}}; });
  r.Rig.Channel(dtKey, 0).Channel(dtDouble, 0).Channel(dtDouble, 1);
  r.Rig.Poll();
  ASSERT_EQ(r.Rig.State(), stOk);
  r.Wire();
  r.Line.Edit([](TSimECLData& d) { d.Temps = {{0x3A, 0x0300}, {0x38, 0x0400}}; });
  r.Rig.Put(dtKey, 0, {2});
  // the modes read, the write and the first sensor answer; the second does not
  r.Line.Inject(TSimFaultKind::Delay, 0, 0, 3);
  r.Line.Inject(TSimFaultKind::Silence);
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(),
            (std::vector<std::string>{"CD 28 00 00 E5", "DD 28 02 01 F6", "CE 3A 00 00 F4", "CE 38 00 00 F6"}));
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_EQ(r.Rig.Number(dtDouble, 0), 6.0);
  EXPECT_EQ(r.Rig.Number(dtDouble, 1), 4.0);
  // the mode is not written again, and the next poll goes on from the
  // sensor that failed (once the answer given up can no longer come)
  r.Rig.Advance(TNYLDevice::LateBoundMs);
  r.Line.Edit([](TSimECLData& d) { d.Temps = {{0x3A, 0x0500}, {0x38, 0x0600}}; });
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), Concat({{"CE 38 00 00 F6", "CD 28 00 00 E5"}, kClock}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Rig.Number(dtKey, 0), 2.0);
  EXPECT_EQ(r.Rig.Number(dtDouble, 0), 6.0);
  EXPECT_EQ(r.Rig.Number(dtDouble, 1), 12.0);
  // and the poll after begins again
  r.Rig.Poll();
  EXPECT_EQ(r.Wire().at(0), "CE 3A 00 00 F4");
  EXPECT_EQ(r.Rig.Number(dtDouble, 0), 10.0);
}

// One missed answer fails the poll (a request is asked once on the
// controller's own line); the next poll goes on from the read that failed,
// the identity's words and the clock's three words too (the clock's as a
// whole: words of two readings would make a time neither gave). So an
// answer held at the same place of every poll (every 9th of 9 requests)
// does not keep every value unread.
TEST(ECL3, APollGoesOnFromTheReadThatFailed) {
  const std::vector<std::string> values = {"CE 3A 00 00 F4", "CD 28 00 00 E5"};
  const std::vector<std::string> all = Concat({kIdentity, values, kClock});
  // the answer that does not come: its index in the first poll's requests
  for (size_t miss = 0; miss < all.size(); ++miss) {
    SCOPED_TRACE(all[miss]);
    TECLRig r("ECL3");
    r.Line.Edit([](TSimECLData& d) { d.Temps = {{0x3A, 0x0A00}}; });
    r.Rig.Channel(dtDouble, 0).Channel(dtKey, 0);
    if (miss > 0) r.Line.Inject(TSimFaultKind::Delay, 0, 0, static_cast<int>(miss));
    r.Line.Inject(TSimFaultKind::Silence);
    r.Rig.Poll();
    ASSERT_EQ(r.Rig.State(), stFailure);
    EXPECT_EQ(r.Wire(), std::vector<std::string>(all.begin(), all.begin() + static_cast<ptrdiff_t>(miss) + 1));
    r.Debug();
    r.Rig.Advance(TNYLDevice::LateBoundMs);
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stOk);
    const size_t from = miss < kIdentity.size() + values.size() ? miss : kIdentity.size() + values.size();
    EXPECT_EQ(r.Wire(), std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(from), all.end()));
    if (miss < kIdentity.size()) {
      EXPECT_EQ(r.Debug().front(), kIdentityLine);
    }
    EXPECT_EQ(r.Rig.Number(dtDouble, 0), 20.0);
    EXPECT_EQ(r.Rig.ChannelState(dtKey, 0), stOk);
  }
}

TEST(ECL3, TheClockIsSetOnlyWhenAllowedShiftedAndMoreThan30MinutesOff) {
  struct TCase {
    bool SynTime, Shifted;
    int OffMinutes;
    bool Set;
  };
  const TCase cases[] = {
      {true, true, 31, true},   {true, true, -31, true},  {true, true, 30, false}, {true, true, -30, false},
      {false, true, 31, false}, {true, false, 31, false}, {true, true, 600, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.SynTime << c.Shifted << " " << c.OffMinutes);
    TECLRig r("ECL3", {{"SYNTIME", Variant(c.SynTime)}});
    r.Line.SetClock(Now() + c.OffMinutes / 1440.0);
    if (c.Shifted) r.Rig.Device().ShiftTime(0.0);
    r.Rig.Poll();
    ASSERT_EQ(r.Rig.State(), stOk);
    std::vector<std::string> wire = r.Wire();
    std::vector<std::string> debug = r.Debug();
    if (!c.Set) {
      EXPECT_EQ(wire, Concat({kIdentity, kClock}));
      EXPECT_EQ(debug.size(), 2u);
      continue;
    }
    // 15 March 2023, 12:00:00: W0 = 0, W1 = 12 × 256 + 15, W2 = 3 × 256 + 123
    EXPECT_EQ(wire, Concat({kIdentity, kClock, {"DF 62 00 00 BD", "DF 64 0C 0F B8", "DF 66 03 7B C1"}}));
    EXPECT_EQ(debug, (std::vector<std::string>{kIdentityLine, "difference of time more than 30 minutes, try adjusting",
                                               "time adjusted",
                                               "data read successfully, internal DateTime: 15-03-2023 12:00:00"}));
    EXPECT_NEAR(r.Line.Clock(), Now(), kSecond);
  }
}

TEST(ECL3, AClockThatIsNoDateReadsZeroAndIsSetWhenAllowed) {
  for (bool syn : {false, true}) {
    TECLRig r("ECL3", {{"SYNTIME", Variant(syn)}});
    r.Line.Edit([](TSimECLData& d) { d.ClockWords = {0x0000, 0x0C00, 0x0D7B}; });  // day 0 of month 13
    r.Rig.Device().ShiftTime(0.0);
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stOk);
    std::vector<std::string> want = {kIdentityLine, "can't convert datetime:Invalid argument to date encode"};
    if (syn) {
      want.push_back("difference of time more than 30 minutes, try adjusting");
      want.push_back("time adjusted");
      want.push_back("data read successfully, internal DateTime: 15-03-2023 12:00:00");
    } else {
      want.push_back("data read successfully, internal DateTime: 30-12-1899 00:00:00");
    }
    EXPECT_EQ(r.Debug(), want);
  }
}

TEST(ECL3, RetryGivesTheAttemptsOfEachBusExchangeBehindTheConverterUnit) {
  // RETRY absent (3), 1 and 2: once the unit falls silent each bus exchange
  // of the poll is tried that often before the poll fails
  for (int32_t retry : {0, 1, 2}) {
    SCOPED_TRACE(retry);
    const TRigParams params = retry == 0 ? TRigParams{} : TRigParams{{"RETRY", Variant(retry)}};
    TECLRig r("ECL3", params, {.Address = 6});
    r.Line.AnswerOnlyAt(1200);
    r.Rig.Channel(dtDouble, 1);
    r.Line.Edit([](TSimECLData& d) { d.Temps[0x38] = 0x0A00; });
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Rig.Number(dtDouble, 1), 20.0);
    r.Rig.Unit().Silent = true;
    r.Rig.Requests();
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stError);
    std::vector<std::string> want;
    for (const char* q : {"06 00 D2", "06 00 3D", "06 01 3E"}) want.insert(want.end(), retry == 0 ? 3 : retry, q);
    EXPECT_EQ(r.Rig.Requests(), want);
  }
}

// Every 29th answer (a poll after the first has eight, twenty while answers
// are in doubt: a single failure fails the poll) comes 2, 5 and 10 times
// the wait for it (500 ms) after its request, the answers behind it queued
// or overtaking it. No answer names its register or command (the status
// and the state word both answer for register 0): no value is shown that a
// line without faults does not give, and values are still shown. Then the status word's answer at every
// lateness, where it can come in the usual answer time of a state word
// request whose own answer is held: no word taken is the other's.
TEST(ECL3, LateAnswersNeverLandInAnotherRequest) {
  constexpr int kWaitMs = 500;
  std::vector<TShownValue> channels = {{dtDouble, 0, 0}, {dtDouble, 1, 0}, {dtKey, 0, 0},  {dtKey, 1, 0},
                                       {dtByte, 0, 0},   {dtByte, 1, 0},   {dtPump, 0, 0}, {dtPump, 1, 0},
                                       {dtPump, 2, 0},   {dtPump, 3, 0},   {dtPump, 4, 0}};
  const auto values = [](TSimECLData& d) {
    d.Temps = {{0x3A, 0x0AC0}, {0x38, 0x0B00}};
    d.Mode1 = 4;
    d.Mode2 = 2;
    d.StatusWord = 0x0015;  // pumps 1 and 3 run
    d.StateWord = 0x0009;   // 1 and 2
  };
  int cleanShown = 0;
  for (const TLateRun& run : LateRunsAfterAClean()) {
    SCOPED_TRACE(run.Name);
    TECLRig r("ECL3");
    r.Line.Edit(values);
    for (const TShownValue& c : channels) r.Rig.Channel(c.DType, c.Addr);
    if (run.Times == 0) {
      r.Rig.Poll();
      channels = ShownValues(r.Rig, channels);
    } else {
      HoldEveryNth(r.Line, 29, kWaitMs, run);
    }
    int ok = 0;
    const std::vector<std::string> wrong = WrongValuesShown(r.Rig, 40, 1000, channels, &ok);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    if (run.Times == 0) cleanShown = ok;
    EXPECT_GT(ok, cleanShown / 4) << "of " << cleanShown;
    std::printf("ECL3 %s: %d of %d values shown, %zu wrong\n", run.Name, ok, cleanShown, wrong.size());
  }
  // The status word's answer comes at every lateness from the wait to 3 s,
  // and the state word's answer of the poll after is held past it: for
  // some lateness the status word comes in the state word's usual answer
  // time.
  int swept = 0, sweptWrong = 0;
  for (int late = kWaitMs; late <= 3000; late += 10) {
    SCOPED_TRACE(std::to_string(late) + " ms");
    TECLRig r("ECL3");
    r.Line.Edit(values);
    for (const TShownValue& c : channels) r.Rig.Channel(c.DType, c.Addr);
    r.Rig.Poll();
    r.Line.Inject({TSimFaultKind::Delay, late, 1, 1, 0, 3, 0});
    r.Line.Inject({TSimFaultKind::Delay, 60000, 1, 1, 0, 8, 0});
    for (int poll = 0; poll < 3; ++poll) {
      r.Rig.Poll();
      // the words taken, whatever the poll's state
      for (const TShownValue& c : channels) {
        const double v = r.Rig.Number(c.DType, c.Addr);
        EXPECT_EQ(v, c.Value) << "channel " << int{c.DType} << "/" << c.Addr;
        sweptWrong += v != c.Value;
      }
      ++swept;
    }
  }
  std::printf("ECL3 lateness swept: %d polls, %d values wrong\n", swept, sweptWrong);
}

TEST(ECL3, OverAPseudoTerminalTheLineRunsAt1200OddParity) {
  TKelvaRoot root;
  TSimECL ecl;
  ecl.Edit([](TSimECLData& d) { d.Temps[0x3A] = 0x0280; });
  TSimPtyFront pty(ecl);
  ASSERT_TRUE(pty.Start());
  TDriverRig rig("ECL3", {.Port = TRigPort::Direct, .Front = TFront::Pty});
  rig.Param("PORT", Variant(pty.SlavePath())).Param("DEBUG", Variant(int32_t{1}));
  rig.Channel(dtDouble, 0);
  rig.Poll();
  EXPECT_EQ(rig.State(), stOk);
  EXPECT_EQ(rig.Number(dtDouble, 0), 5.0);
  EXPECT_EQ(Hex(ecl.Requests().front()), "83 E4 00 00 67");
  const int fd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  close(fd);
  EXPECT_EQ(cfgetospeed(&t), B1200);
  // a pseudo-terminal keeps the odd-parity bit but clears PARENB itself
  EXPECT_TRUE(t.c_cflag & PARODD);
  EXPECT_EQ(t.c_cflag & CSIZE, CS8);
  EXPECT_FALSE(t.c_cflag & CSTOPB);
}

}  // namespace
