// The Simag-11 driver through the meter rig, against simulated meters on an
// in-process line, on the rig's fake clock (15 March 2023, 12:00): the meter
// list, the exact request lines, the identification, the values with their
// factors and validity, the clock, the attempts, the meter and device states,
// the information item and the round's period.
#include "sim/line/simag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "core/channels/device_types.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

using TTexts = std::vector<std::string>;
using TRig = TMeterRig<TSimSimagLine>;

TTexts Plus(TTexts A, const TTexts& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// The identification requests of the meter at address Digits.
TTexts Ident(const std::string& Digits) {
  return {"$" + Digits + "F", "$" + Digits + "T", "@" + Digits + "1F", "@" + Digits + "20", "@" + Digits + "04"};
}

TRigParams With(TRigParams P, const std::string& Key, int32_t Value) {
  P.emplace_back(Key, Variant(Value));
  return P;
}

const TRigParams kMeter1 = {{"ADDR0", Variant(int32_t{1})}};

TEST(SIMAG, MeterListAndSpeed) {
  struct TCase {
    const char* Name;
    TRigParams Params;
    TTexts Lines;     // the lines of ReadParameters
    TTexts Requests;  // the first requests of every meter in turn
    std::string Mode;
  } cases[] = {
      {"two meters",
       {{"ADDR0", Variant(int32_t{3})}, {"ADDR1", Variant(int32_t{7})}},
       {"found configuration for 2 'Simag-11' device[s]"},
       {"$03F", "$07F", "$03F"},
       "9600 8N1"},
      {"no ADDR0", {}, {"parameter[s] ADDRx not found, use address 1"}, {"$01F", "$01F"}, "9600 8N1"},
      {"a zero is the last meter",
       {{"ADDR0", Variant(int32_t{5})}, {"ADDR1", Variant(int32_t{0})}, {"ADDR2", Variant(int32_t{9})}},
       {"found configuration for 2 'Simag-11' device[s]"},
       {"$05F", "$00F", "$05F"},
       "9600 8N1"},
      {"the low byte of the address",
       {{"ADDR0", Variant(int32_t{0x10C})}, {"SPEED", Variant(int32_t{19200})}},
       {"found configuration for 1 'Simag-11' device[s]"},
       {"$12F"},
       "19200 8N1"},
      {"three digits",
       {{"ADDR0", Variant(int32_t{150})}, {"ADDR1", Variant(int32_t{7})}},
       {"found configuration for 2 'Simag-11' device[s]"},
       {"$150F", "$07F", "$150F"},
       "9600 8N1"},
      {"38400",
       {{"SPEED", Variant(int32_t{38400})}},
       {"parameter[s] ADDRx not found, use address 1"},
       {"$01F"},
       "38400 8N1"},
      {"an unsupported speed",
       {{"SPEED", Variant(int32_t{4800})}},
       {"ERROR: Not supported transfer rate", "parameter[s] ADDRx not found, use address 1"},
       {"$01F"},
       "9600 8N1"},
      // -1: its unsigned form, no speed of the line either
      {"a negative speed",
       {{"SPEED", Variant(-1.0)}},
       {"ERROR: Not supported transfer rate", "parameter[s] ADDRx not found, use address 1"},
       {"$01F"},
       "9600 8N1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig r("SIMAG", With(c.Params, "RETRY", 0));
    r.Rig.Start();
    // the warning line of an address wider than a byte
    EXPECT_EQ(r.Rig.Log.Contains(LOG_WARNING, r.Rig.LogLine("ADDR0 268 is out of range, 12 used")),
              !c.Params.empty() && c.Params.front().second.AsInteger() == 0x10C);
    EXPECT_EQ(r.Debug(), c.Lines);
    for (const std::string& first : c.Requests) {
      r.Rig.Poll();
      const TTexts wire = r.WireText();
      EXPECT_EQ(wire, TTexts{first});  // nobody answers
    }
    EXPECT_EQ(r.Line.LineEvents(), TTexts{c.Mode});
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Info("smg"), std::string(c.Requests.size() == 3 ? 2 : 1, '-'));
  }
}

TEST(SIMAG, FirstAndSecondPollOfAMeter) {
  TRig r("SIMAG", {{"ADDR0", Variant(int32_t{3})}, {"ADDR1", Variant(int32_t{7})}});
  r.Line.AddMeter(TSimSimagMeter::Typical(3));
  r.Line.AddMeter(TSimSimagMeter::Typical(7));
  r.WantAll(1, 8);
  r.Rig.Start();
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
  r.Rig.Poll();  // meter 3: only its clock is wanted
  EXPECT_EQ(r.WireText(), Plus(Ident("03"), {"#039"}));
  EXPECT_EQ(r.Info("smg"), "+?");
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
  r.Rig.Poll();
  EXPECT_EQ(r.WireText(), Plus(Ident("07"), {"#070", "#071", "#072", "#07T0", "#07T1", "#07P", "#078", "#079"}));
  EXPECT_EQ(r.Info("smg"), "++");
  EXPECT_TRUE(r.Logged("adr=7 model='SIMAG-11' version='2.13' Du=50 SNppr=100777 SNvpr=200788"));
  EXPECT_TRUE(r.Logged("adr=7 data read successfully, IntDateTime=15-03-2023 12:00:00"));
  struct TWant {
    int Value;
    double Number;
    uint8_t State;
  } want[] = {
      {0, 1234.5, stOk}, {1, 567.25, stOk}, {2, 1800, stOk}, {3, 75.5, stOk},
      {4, 45.25, stOk},  {5, -1, stWrong},  {6, 2, stOk},    {7, EncodeDateTime(2023, 3, 15, 12, 0, 0, 0), stOk}};
  for (const TWant& w : want) {
    SCOPED_TRACE(w.Value);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(1, w.Value)));
    EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(1, w.Value)), w.Number, 1e-9);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(1, w.Value)), w.State);
  }
  EXPECT_FLOAT_EQ(static_cast<float>(r.Rig.Number(dtFloat, ChannelAddr(1, 0))), 1234.5f);
  // Out of range: the device's state and the value 0.
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(2, 0)), stOk);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(1, 8)), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(1, 8)), 0);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(2, 0)));
  EXPECT_EQ(r.Rig.Value(dtLong, ChannelAddr(1, 0)), std::vector<uint8_t>{});

  r.Rig.Poll();
  r.Rig.Poll();
  EXPECT_EQ(r.WireText(), (TTexts{"#039", "#070", "#071", "#072", "#07T0", "#07T1", "#07P", "#078", "#079"}));
}

TEST(SIMAG, AnswersAndTheirValues) {
  struct TCase {
    const char* Name;
    std::string Param;
    std::string Answer;  // after '>'
    int Value;
    double Number;
    uint8_t State;
  } cases[] = {
      {"a decimal number", "0", "12.5", 0, 12.5, stOk},
      {"an exponent", "1", "-1.5e2", 1, -150, stOk},
      {"value 2 per hour", "2", "0.25", 2, 900, stOk},
      {"a temperature of -1 is not valid", "T0", "-1", 3, -1, stWrong},
      {"a pressure", "P", "1.6", 5, 1.6, stOk},
      {"value 6 per second", "8", "36", 6, 0.01, stOk},
      {"the clock's epoch", "9", "0", 7, EncodeDateTime(2003, 2, 21, 0, 0, 0, 0), stOk},
      {"the clock a day later", "9", "86401", 7, EncodeDateTime(2003, 2, 22, 0, 0, 1, 0), stOk},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig r("SIMAG", kMeter1);
    TSimSimagMeter m = TSimSimagMeter::Typical(1);
    if (c.Param == "9")
      m.ClockText = c.Answer;
    else
      m.Values[c.Param] = c.Answer;
    r.Line.AddMeter(m);
    r.WantAll(0, 8);
    r.Rig.Poll();
    EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, c.Value)), c.Number, 1e-9);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, c.Value)), c.State);
  }
}

TEST(SIMAG, FailedRequestsAndTheirAttempts) {
  struct TCase {
    const char* Name;
    int32_t Retry;
    std::string Param;   // the value whose answer fails
    std::string Answer;  // the answer line as given, CR added
    size_t Attempts;
    std::string Error;
  } cases[] = {
      {"no answer, RETRY 0", 0, "0", "", 1, "SIMAG not answer"},
      {"no answer, RETRY 4", 4, "0", "", 5, "SIMAG not answer"},
      {"a comma", 1, "0", ">1,5", 2, "invalid symbol at answer: >1,5"},
      {"no marker", 1, "0", "12.5", 2, "strange answer: 12.5"},
      {"the text marker for a number", 0, "9", "!0112", 1, "strange answer: !0112"},
      {"more bytes behind the answer", 1, "0", ">12.5\r>7", 2, "more bytes after the answer"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig r("SIMAG", With(kMeter1, "RETRY", c.Retry));
    r.Line.AddMeter(TSimSimagMeter::Typical(1));
    const std::string request = "#01" + c.Param + "\r";
    const std::string answer = c.Answer + "\r";
    if (!c.Answer.empty())
      r.Line.Expect(TSimBytes(request.begin(), request.end()), TSimBytes(answer.begin(), answer.end()));
    else
      r.Line.Edit(1, [&](TSimSimagMeter& m) { m.Values.erase(c.Param); });
    if (c.Param == "0") r.WantAll(0, 1);
    r.Rig.Poll();
    const TTexts wire = r.WireText();
    EXPECT_EQ(wire, Plus(Ident("01"), TTexts(c.Attempts, "#01" + c.Param)));
    EXPECT_EQ(r.Rig.LoggedCount("adr=1 " + c.Error), c.Attempts);
    EXPECT_TRUE(r.Logged("adr=1 trys is completed, can't read data:" + c.Error));
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stFailure);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
    EXPECT_EQ(r.Info("smg"), "-");
  }
}

// The two characters after a text answer's '!' are not read: whatever they
// hold, the text after them is taken.
TEST(SIMAG, TheTwoCharactersAfterATextMarkerAreNotRead) {
  struct TCase {
    const char* Name;
    std::string Answer;  // to "$07F", without CR
  } cases[] = {
      {"the meter's address", "!07V2.13"},
      {"another meter's address", "!08V2.13"},
      {"no digits", "!--V2.13"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig r("SIMAG", With({{"ADDR0", Variant(int32_t{7})}}, "RETRY", 1));
    r.Line.AddMeter(TSimSimagMeter::Typical(7));
    const std::string request = "$07F\r", answer = c.Answer + "\r";
    r.Line.Expect(TSimBytes(request.begin(), request.end()), TSimBytes(answer.begin(), answer.end()));
    r.WantAll(0, 1);
    r.Rig.Poll();
    EXPECT_EQ(r.WireText(), Plus(Ident("07"), {"#070", "#079"}));
    EXPECT_EQ(r.Info("smg"), "+");
    EXPECT_TRUE(r.Logged("adr=7 model='SIMAG-11' version='2.13' Du=50 SNppr=100777 SNvpr=200788"));
  }
}

// The identification is put together from five answers that name nothing:
// one held past its wait is asked again, the same request, and the next one
// goes out only once no other answer may still come, so that every text
// read is its own.
TEST(SIMAG, AnIdentificationAnswerHeldPastItsWaitLandsInNoOtherRequest) {
  TRig r("SIMAG", With(kMeter1, "RETRY", 1));
  r.Line.AddMeter(TSimSimagMeter::Typical(1));
  r.Line.Inject(TSimFaultKind::Delay, 0, 0, 1);    // "$01F" as usual
  r.Line.Inject(TSimFaultKind::Delay, 400, 1, 1);  // "$01T" past the wait of 300 ms
  r.Rig.Poll();
  const TTexts ident = Ident("01");
  EXPECT_EQ(r.WireText(), Plus(Plus({"$01F", "$01T", "$01T"}, TTexts(ident.begin() + 2, ident.end())), {"#019"}));
  EXPECT_EQ(r.Rig.LoggedCount("adr=1 model='SIMAG-11' version='2.13' Du=50 SNppr=100177 SNvpr=200188"), 1u);
  EXPECT_EQ(r.Info("smg"), "+");
}

// Three meters whose every value differs; every Nth answer comes 2, 5 and
// 10 times the meter's wait (300 ms) late, the answers behind it overtaking
// it or queued behind it, polls 100 ms apart. No value is shown that the
// meters do not hold there (number answers carry no name: the line has to
// keep late answers out), and values are still shown.
TEST(SIMAG, LateAnswersNeverLandInAnotherRequest) {
  const char* const params[] = {"0", "1", "2", "T0", "T1", "P", "8"};
  std::vector<TShownValue> channels;
  for (int m = 0; m < 3; ++m)
    for (int k = 0; k < 7; ++k) channels.push_back({dtDouble, ChannelAddr(m, k), 0});
  ExpectNoWrongValueShown(
      [&](auto Body) {
        TRig r("SIMAG",
               {{"ADDR0", Variant(int32_t{1})}, {"ADDR1", Variant(int32_t{2})}, {"ADDR2", Variant(int32_t{3})}});
        for (uint8_t a = 1; a <= 3; ++a) {
          TSimSimagMeter m = TSimSimagMeter::Typical(a);
          for (int k = 0; k < 7; ++k) m.Values[params[k]] = std::to_string(a * 100 + k * 10) + ".5";
          r.Line.AddMeter(m);
        }
        Body(r.Rig, r.Line);
      },
      channels, {.Model = "SIMAG", .Every = 7, .WaitMs = 300, .CleanPolls = 3});
}

// A second meter that never answers: every poll of the first meter reads
// its wanted values and its clock. The silent meter's answers given up may
// yet come late, and no answer names its meter: the first request waits
// until they have passed, and each value is then asked once.
TEST(SIMAG, ASilentMeterLeavesTheOthersPollsWhole) {
  TRig r("SIMAG", {{"ADDR0", Variant(int32_t{3})}, {"ADDR1", Variant(int32_t{7})}});
  r.Line.SetWireTime(true);
  TSimSimagMeter m = TSimSimagMeter::Typical(3);
  m.Values["1"] = "567.25";
  r.Line.AddMeter(m);
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0)).Channel(dtDouble, ChannelAddr(0, 1)).Channel(dtDouble, ChannelAddr(0, 7));
  r.Rig.Poll();
  EXPECT_EQ(r.WireText(), Plus(Ident("03"), {"#030", "#031", "#039"}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    r.Rig.Poll();  // meter 7: nobody answers
    EXPECT_EQ(r.WireText(), TTexts(5, "$07F"));
    EXPECT_EQ(r.Info("smg"), "+-");
    r.Line.Edit(3, [&](TSimSimagMeter& M) { M.Values["0"] = std::to_string(100 + round) + ".5"; });
    r.Rig.Poll();
    EXPECT_EQ(r.WireText(), (TTexts{"#030", "#031", "#039"}));
    EXPECT_EQ(r.Info("smg"), "+-");
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 100 + round + 0.5);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 1)), 567.25);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 7)), stOk);
  }
}

// An answer whose CR comes spoiled is read without its end. Every answer
// begins with '>' or '!' (the rest of one cut short never passes for one):
// it is its request's own, damaged, and costs the meter's poll its attempts
// only; nothing of it stays in doubt, so the next meter's poll goes out at
// once.
TEST(SIMAG, AnAnswerWithItsEndSpoiledCostsItsAttemptsOnly) {
  TRig r("SIMAG", With({{"ADDR0", Variant(int32_t{1})}, {"ADDR1", Variant(int32_t{2})}}, "RETRY", 1));
  r.Line.AddMeter(TSimSimagMeter::Typical(1));
  r.Line.AddMeter(TSimSimagMeter::Typical(2));
  r.Line.Inject(TSimFaultKind::BadCheck, 0, 0, 2);  // "$01F" twice: its last byte, the CR, one off
  r.Rig.Start();
  constexpr uint64_t kWaitMs = TNYLDevice::LinePasses * 10;
  uint64_t from = MonoMs();
  r.Rig.Poll();
  EXPECT_EQ(r.WireText(), (TTexts{"$01F", "$01F"}));
  EXPECT_EQ(r.Rig.LoggedCount("adr=1 SIMAG not answer"), 2u);
  EXPECT_EQ(r.Info("smg"), "-?");
  // two attempts, each its wait (the line was seen quiet meanwhile: no
  // settle as long after it)
  EXPECT_LT(MonoMs() - from, 2 * kWaitMs + kWaitMs / 2);
  from = MonoMs();
  r.Rig.Poll();
  EXPECT_EQ(r.WireText(), Plus(Ident("02"), {"#029"}));
  EXPECT_EQ(r.Info("smg"), "-+");
  EXPECT_LT(MonoMs() - from, kWaitMs / 2);
}

TEST(SIMAG, ANumberThatDoesNotConvertMarksItsValueUntilAGoodRead) {
  TRig r("SIMAG", kMeter1);
  TSimSimagMeter m = TSimSimagMeter::Typical(1);
  m.Values["0"] = "1.2.3";
  r.Line.AddMeter(m);
  r.WantAll(0, 2);
  r.Rig.Poll();
  EXPECT_TRUE(r.Logged("adr=1 can't convert to float:'1.2.3' pos:4"));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("smg"), "+");
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stWrong);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 1)), stOk);
  r.Line.Edit(1, [](TSimSimagMeter& M) { M.Values["0"] = "3.5"; });
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 3.5);

  // A clock that is no integer fails the meter.
  r.Line.Edit(1, [](TSimSimagMeter& M) { M.ClockText = "1.5"; });
  r.Debug();
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("smg"), "-");
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stFailure);
}

TEST(SIMAG, LineFailures) {
  TRig r("SIMAG", {{"ADDR0", Variant(int32_t{1})}, {"ADDR1", Variant(int32_t{2})}});
  r.Line.AddMeter(TSimSimagMeter::Typical(1));
  r.Line.AddMeter(TSimSimagMeter::Typical(2));
  r.WantAll(0, 1);
  r.Rig.Start();
  r.Debug();
  TFlakyLine& flaky = r.FailingLine();
  flaky.ModeFails = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Debug(), TTexts{"can't set NYLD mode"});
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Info("smg"), "--");
  EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stError);

  flaky.ModeFails = false;
  flaky.SendFails = true;
  r.Rig.Poll();  // meter 1 still: the mode failure did not move on
  EXPECT_EQ(r.Debug(), (TTexts{"adr=1 can't send request", "adr=1 can't send request", "adr=1 can't send request",
                               "adr=1 can't send request", "adr=1 can't send request",
                               "adr=1 trys is completed, can't read data:can't send request"}));
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Info("smg"), "--");

  flaky.SendFails = false;
  r.Rig.Poll();  // meter 2
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("smg"), "?+");  // meter 1 stays not read
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
}

TEST(SIMAG, ARoundSpreadsThePeriodOverTheMeters) {
  TRig r("SIMAG", {{"ADDR0", Variant(int32_t{1})},
                   {"ADDR1", Variant(int32_t{2})},
                   {"ADDR2", Variant(int32_t{3})},
                   {"PERIOD", Variant(15.0)}});
  for (uint8_t a = 1; a <= 3; ++a) r.Line.AddMeter(TSimSimagMeter::Typical(a));
  r.Rig.Start();
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400.0, 20.0);
  for (int i = 0; i < 2; ++i) {
    r.Rig.Poll();
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400.0, 20.0);
  }
  r.Rig.Poll();
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 1440.0, 5.0);
  EXPECT_EQ(r.Info("smg"), "+++");
}

}  // namespace
