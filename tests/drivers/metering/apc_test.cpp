// The APC power supply driver through the driver rig, against the simulated
// supply on an in-process line (and once behind the converter unit on the
// bus), on the rig's fake clock: the letters asked, the values and status
// bits as channels, the dead band, the alert characters, the faults with the
// device state, and the period.
#include "sim/line/apc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "framework/line/nyl_device.h"
#include "tests/support/driver_rig.h"
#include "tests/support/late_answers.h"

namespace {

// A supply that does not answer one letter.
class TMuteUps : public TSimAPCUps {
 public:
  char Mute = 0;

 protected:
  TSimBytes Reply(const TSimBytes& Request) override {
    if (Request.size() == 1 && Request[0] == static_cast<uint8_t>(Mute)) return {};
    return TSimAPCUps::Reply(Request);
  }
};

// An APC device with the simulated supply on its line (at 2400 baud only).
struct TAPC {
  explicit TAPC(TRigPort Port = TRigPort::Direct) : Rig("APC", {.Port = Port}) {
    Ups.AnswerOnlyAt(2400);
    Rig.Line(Ups);
    Rig.Param("DEBUG", 1);
  }
  // The letters the supply got since the last call.
  std::string Letters() {
    std::string s;
    for (const TSimBytes& r : Ups.TakeRequests()) s.append(r.begin(), r.end());
    return s;
  }
  // Every value letter as a channel of the type.
  void WantAll(uint8_t DType) {
    for (uint16_t a = 0; a < 10; ++a) Rig.Channel(DType, a);
  }
  double Seconds() { return Rig.Device().Period * 86400.0; }

  TMuteUps Ups;  // outlives the rig, which borrows it
  TDriverRig Rig;
};

TEST(APC, LettersAskedFollowTheChannels) {
  struct TCase {
    const char* Name;
    std::vector<std::pair<uint8_t, uint16_t>> Channels;
    const char* Letters;
  } cases[] = {
      {"no channel: smart mode, status, leave", {}, "YQR"},
      {"input voltage", {{dtFloat, 0}}, "YLQR"},
      {"every value, in letter order", {{dtDouble, 9}, {dtDouble, 0}, {dtFloat, 5}, {dtFloat, 8}}, "YLBfjQR"},
      {"a dtLong channel asks its letter too", {{dtLong, 3}}, "YPQR"},
      {"status address, beyond the letters, other types", {{dtFloat, 10}, {dtFloat, 11}, {dtByte, 0}}, "YQR"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TAPC d;
    for (const auto& [dtype, addr] : c.Channels) d.Rig.Channel(dtype, addr);
    d.Rig.Poll();
    EXPECT_EQ(d.Letters(), c.Letters);
    EXPECT_EQ(d.Rig.State(), stOk);
    EXPECT_FALSE(d.Ups.SmartMode());
    d.Rig.Poll();
    EXPECT_EQ(d.Letters(), c.Letters);
    // the line mode is set once
    EXPECT_EQ(d.Ups.LineEvents(), std::vector<std::string>{"2400 8N1"});
  }
  TAPC d;
  d.Rig.Poll();
  EXPECT_TRUE(d.Rig.Logged("Send: 'Y' Recive: 'SM'"));
  EXPECT_TRUE(d.Rig.Logged("Send: 'Q' Recive: '08'"));
  EXPECT_TRUE(d.Rig.Logged("Send: 'R' Recive: ''"));  // leaving smart mode is not answered
}

TEST(APC, ValuesAsChannels) {
  const std::pair<uint16_t, float> values[] = {
      {0, 229.8f}, {1, 226.2f}, {2, 229.8f}, {3, 23.4f},  {4, 50.0f},
      {5, 27.36f}, {6, 31.5f},  {7, 233.4f}, {8, 100.0f}, {9, 87.0f},  // "0087:"
  };
  TAPC d;
  d.WantAll(dtDouble);
  d.Ups.Set('Q', "F8");
  d.Rig.Poll();
  EXPECT_EQ(d.Letters(), "YLNOPFBCMfjQR");
  EXPECT_EQ(d.Rig.State(), stOk);
  for (const auto& [addr, want] : values) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(d.Rig.Number(dtFloat, addr), static_cast<double>(want));
    EXPECT_EQ(d.Rig.Number(dtDouble, addr), static_cast<double>(want));
    EXPECT_EQ(d.Rig.ChannelState(dtDouble, addr), stOk);
  }
  // the status bits on any dtLong address; no value beyond the letters
  for (uint16_t addr : {0, 10, 65535}) EXPECT_EQ(d.Rig.Number(dtLong, addr), 15) << addr;
  for (uint16_t addr : {10, 11, 65535}) EXPECT_EQ(d.Rig.Number(dtFloat, addr), 0) << addr;
  EXPECT_EQ(d.Rig.Value(dtDouble, 0).size(), 8u);
  EXPECT_EQ(d.Rig.Value(dtLong, 0).size(), 4u);
  for (uint8_t dtype : {dtBit, dtByte, dtInt, dtString, dtWord}) EXPECT_TRUE(d.Rig.Value(dtype, 0).empty());
}

TEST(APC, StatusBitsFromTheStatusByte) {
  const std::pair<const char*, int> cases[] = {
      {"08", 0},   // on line
      {"10", 1},   // on battery
      {"40", 2},   // battery low
      {"80", 4},   // replace battery
      {"20", 8},   // overload
      {"F8", 15},  // all of them
      {"0F", 0},   // other bits are dropped
      {"50H", 3},  // a trailing H is no digit
      {"", 0},
  };
  for (const auto& [answer, status] : cases) {
    SCOPED_TRACE(answer);
    TAPC d;
    d.Ups.Set('Q', answer);
    d.Rig.Poll();
    EXPECT_EQ(d.Rig.Number(dtLong, 0), status);
  }
}

// A status answer that is no hexadecimal number leaves the status bits and
// ends the poll as usual.
TEST(APC, StatusAnswerThatIsNoNumber) {
  TAPC d;
  d.Ups.Set('Q', "10");
  d.Rig.Poll();
  d.Ups.Set('Q', "1G");
  EXPECT_NO_THROW(d.Rig.Poll());
  EXPECT_EQ(d.Letters(), "YQRYQR");
  EXPECT_EQ(d.Rig.State(), stOk);
  EXPECT_EQ(d.Rig.Number(dtLong, 0), 1);
  EXPECT_EQ(d.Rig.LoggedCount("Error parsing answer string"), 1u);
}

// An answer refused on its content while another request's answer is
// outstanding may be that answer, come late: the letter is given up, its own
// answer may still come, and the letters after it wait for it (here until
// the mode's held answer shows). On a line with nothing outstanding a
// refused answer is the letter's own, damaged, and nothing waits (above).
TEST(APC, ALetterRefusedWhileAnotherAnswerIsOutstandingIsGivenUp) {
  constexpr int kHeldMs = 5000;
  TAPC d;
  d.Rig.Channel(dtFloat, 0).Channel(dtFloat, 1);
  d.Rig.Poll();
  d.Letters();
  // 'Y' held (overtaken by the answers after it): given up, and the poll
  // ends
  d.Ups.SetAnswerPlan([&](const TSimBytes& R, int64_t, TSimFault& F) {
    if (R.size() != 1 || R[0] != 'Y') return false;
    F.Kind = TSimFaultKind::Delay;
    F.Param = kHeldMs;
    F.Param2 = 1;
    return true;
  });
  const uint64_t heldFrom = MonoMs();
  d.Rig.Poll();
  EXPECT_EQ(d.Letters(), "Y");
  // a second later 'Y' is answered in time, its held answer still to come,
  // and 'L' is answered with no number
  uint64_t askedN = 0;
  d.Ups.SetAnswerPlan([&](const TSimBytes& R, int64_t, TSimFault&) {
    if (R.size() == 1 && R[0] == 'N' && askedN == 0) askedN = MonoMs();
    return false;
  });
  d.Ups.Set('L', "ABC");
  d.Rig.PollAfter(1000);
  EXPECT_EQ(d.Letters().substr(0, 3), "YLN");
  EXPECT_GE(askedN, heldFrom + kHeldMs);
  EXPECT_EQ(d.Rig.LoggedCount("Error parsing answer string"), 1u);
}

TEST(APC, DeadBandOfTheFirstValue) {
  struct TCase {
    const char* Name;
    double Precision;                                    // percent; < 0: the default
    std::vector<std::pair<const char*, float>> Answers;  // an 'L' answer and the value after it
  } cases[] = {
      {"2 % of 230.0 is 4.6", -1, {{"230.0", 230.0f}, {"232.0", 230.0f}, {"226.0", 230.0f}, {"235.0", 235.0f}}},
      {"the band stays that of the first value", -1, {{"230.0", 230.0f}, {"100.0", 100.0f}, {"104.0", 100.0f}}},
      {"a first value of 0 leaves no band", -1, {{"0", 0.0f}, {"0.1", 0.1f}, {"0.11", 0.11f}}},
      {"10 %", 10, {{"230.0", 230.0f}, {"252.0", 230.0f}, {"254.0", 254.0f}}},
      {"no band", 0, {{"230.0", 230.0f}, {"230.1", 230.1f}}},
      {"not available reads 0", -1, {{"NA", 0.0f}, {"230.0", 230.0f}, {"NA", 0.0f}, {"232.0", 232.0f}}},
      {"the first value is taken whatever the band", 150, {{"230.0", 230.0f}, {"500.0", 230.0f}, {"600.0", 600.0f}}},
      {"text that is no number keeps the value",
       -1,
       {{"230.0", 230.0f}, {"23O.0", 230.0f}, {"", 230.0f}, {"250.0", 250.0f}}},
      {"a NaN or an infinity is not taken and fixes no band",
       -1,
       {{"NaN", 0.0f}, {"Inf", 0.0f}, {"230.0", 230.0f}, {"232.0", 230.0f}, {"1e39", 230.0f}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TAPC d;
    if (c.Precision >= 0) d.Rig.Param("PRECISION", c.Precision);
    d.Rig.Channel(dtFloat, 0);
    size_t bad = 0;
    for (const auto& [answer, want] : c.Answers) {
      SCOPED_TRACE(answer);
      d.Ups.Set('L', answer);
      d.Rig.Poll();
      EXPECT_EQ(d.Rig.Number(dtFloat, 0), static_cast<double>(want));
      EXPECT_EQ(d.Rig.State(), stOk);
      const std::string a = answer;
      if (a == "23O.0" || a.empty() || a == "NaN" || a == "Inf" || a == "1e39") ++bad;
    }
    EXPECT_EQ(d.Rig.LoggedCount("Error parsing answer string"), bad);
  }
}

TEST(APC, AlertCharactersAreTakenOutOfAnswers) {
  TAPC d;
  d.Rig.Channel(dtFloat, 0).Channel(dtFloat, 9);
  d.Ups.Set('L', "!231.0");
  d.Ups.Set('j', "0045:");
  d.Rig.Poll();
  EXPECT_EQ(d.Rig.Number(dtFloat, 0), 231.0);
  EXPECT_EQ(d.Rig.Number(dtFloat, 9), 45.0);
  EXPECT_TRUE(d.Rig.Logged("got control character: !"));
  EXPECT_TRUE(d.Rig.Logged("Send: 'L' Recive: '231.0'"));

  // two in a row ahead of an answer, and bytes sent between polls
  d.Ups.Set('L', "240.0");
  d.Ups.Alert("$%");
  ASSERT_TRUE(d.Ups.SendAlert("x#"));
  d.Rig.Log.Clear();
  d.Rig.Poll();
  EXPECT_EQ(d.Rig.Log.Texts(), (std::vector<std::string>{
                                   d.Rig.LogLine("got control character: #"),
                                   d.Rig.LogLine("got control character: $"),
                                   d.Rig.LogLine("got control character: %"),
                                   d.Rig.LogLine("Send: 'Y' Recive: 'SM'"),
                                   d.Rig.LogLine("Send: 'L' Recive: '240.0'"),
                                   d.Rig.LogLine("Send: 'j' Recive: '0045:'"),
                                   d.Rig.LogLine("Send: 'Q' Recive: '08'"),
                                   d.Rig.LogLine("Send: 'R' Recive: ''"),
                               }));
  EXPECT_EQ(d.Rig.Number(dtFloat, 0), 240.0);
}

TEST(APC, FaultsAndStates) {
  struct TCase {
    const char* Name;
    void (*Make)(TAPC&);
    const char* Letters;
    uint8_t State;
    float L, O;  // the values after the poll (both were 229.8 before)
  } cases[] = {
      {"silent supply", [](TAPC& d) { d.Ups.Inject(TSimFaultKind::Silence, 0, 0, -1); }, "Y", stFailure, 229.8f,
       229.8f},
      {"smart mode answered too late", [](TAPC& d) { d.Ups.Inject(TSimFaultKind::Delay, 400); }, "Y", stFailure, 229.8f,
       229.8f},
      {"a letter not answered ends the letters; leaving is still asked",
       [](TAPC& d) {
         d.Ups.Set('L', "240.0");
         d.Ups.Set('O', "240.0");
         d.Ups.Mute = 'N';
       },
       "YLNR", stOk, 240.0f, 229.8f},
      {"bytes right behind an answer are not looked at; no letter was given up that they could answer, so "
       "the next letter is taken at once",
       [](TAPC& d) {
         d.Ups.Set('L', "240.0");
         d.Ups.Inject(TSimFaultKind::Delay, 0);
         d.Ups.Inject(TSimFaultKind::Extra, 2);
       },
       "YLNOQR", stOk, 240.0f, 229.8f},
      {"the status not answered", [](TAPC& d) { d.Ups.Mute = 'Q'; }, "YLNOQR", stOk, 229.8f, 229.8f},
      {"leaving not answered", [](TAPC& d) { d.Ups.Mute = 'R'; }, "YLNOQR", stOk, 229.8f, 229.8f},
      {"nothing can be sent", [](TAPC& d) { d.Rig.FailingLine().SendFails = true; }, "", stError, 229.8f, 229.8f},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TAPC d;
    d.Rig.Channel(dtFloat, 0).Channel(dtFloat, 1).Channel(dtFloat, 2);
    d.Rig.Poll();
    ASSERT_EQ(d.Rig.State(), stOk);
    d.Letters();
    c.Make(d);
    EXPECT_NO_THROW(d.Rig.Poll());
    EXPECT_EQ(d.Letters(), c.Letters);
    EXPECT_EQ(d.Rig.State(), c.State);
    EXPECT_EQ(d.Rig.ChannelState(dtFloat, 0), c.State);
    EXPECT_EQ(d.Rig.Number(dtFloat, 0), static_cast<double>(c.L));
    EXPECT_EQ(d.Rig.Number(dtFloat, 2), static_cast<double>(c.O));
  }
}

TEST(APC, LineModeNotSetIsTriedAgain) {
  TAPC d;
  d.Rig.Channel(dtFloat, 0);
  TFlakyLine& line = d.Rig.FailingLine();
  line.ModeFails = true;
  d.Rig.Poll();
  EXPECT_EQ(d.Letters(), "");
  EXPECT_EQ(d.Rig.State(), stError);
  EXPECT_TRUE(d.Ups.LineEvents().empty());
  line.ModeFails = false;
  d.Rig.Poll();
  EXPECT_EQ(d.Letters(), "YLQR");
  EXPECT_EQ(d.Rig.State(), stOk);
  EXPECT_EQ(d.Ups.LineEvents(), std::vector<std::string>{"2400 8N1"});
}

TEST(APC, PeriodInSeconds) {
  TAPC d;
  EXPECT_DOUBLE_EQ(d.Seconds(), 1);
  d.Rig.Param("PERIOD", 30);
  d.Rig.Poll();
  EXPECT_DOUBLE_EQ(d.Seconds(), 30);
  d.Rig.Advance(29000);
  EXPECT_FALSE(d.Rig.Poll(false));
  d.Rig.Advance(1000);
  EXPECT_TRUE(d.Rig.Poll(false));
}

TEST(APC, BehindTheConverterUnitOnTheBus) {
  TAPC d(TRigPort::Bus);
  d.Rig.Channel(dtDouble, 0).Channel(dtDouble, 9);
  d.Ups.Set('Q', "50");
  d.Rig.Poll();
  EXPECT_EQ(d.Letters(), "YLjQR");
  EXPECT_EQ(d.Rig.State(), stOk);
  EXPECT_EQ(d.Rig.Number(dtDouble, 0), static_cast<double>(229.8f));
  EXPECT_EQ(d.Rig.Number(dtDouble, 9), 87.0);
  EXPECT_EQ(d.Rig.Number(dtLong, 0), 3);
  EXPECT_TRUE(d.Rig.Logged("Send: 'j' Recive: '0087:'"));
}

// A supply silent from the start shows its failure on every channel; a
// poll cut short leaves the letters it did not get to as they were, and one
// no poll has read yet is not shown (no made-up 0 in stOk) until a poll
// reads it.
TEST(APC, ALetterNotReadYetIsNotShown) {
  TAPC d;
  d.Rig.Channel(dtFloat, 0).Channel(dtFloat, 1).Channel(dtFloat, 2).Channel(dtLong, 0);
  d.Ups.Inject(TSimFaultKind::Silence, 0, 0, -1);
  d.Rig.Poll();
  EXPECT_EQ(d.Letters(), "Y");
  EXPECT_EQ(d.Rig.State(), stFailure);
  for (uint16_t a : {0, 1, 2}) {
    EXPECT_TRUE(d.Rig.Ready(dtFloat, a)) << a;
    EXPECT_EQ(d.Rig.ChannelState(dtFloat, a), stFailure) << a;
  }
  EXPECT_TRUE(d.Rig.Ready(dtLong, 0));
  EXPECT_EQ(d.Rig.ChannelState(dtLong, 0), stFailure);
  d.Ups.ClearFaults();
  d.Ups.Mute = 'N';
  d.Rig.Poll();
  EXPECT_EQ(d.Letters(), "YLNR");
  EXPECT_EQ(d.Rig.State(), stOk);
  EXPECT_TRUE(d.Rig.Ready(dtFloat, 0));
  EXPECT_EQ(d.Rig.Number(dtFloat, 0), static_cast<double>(229.8f));
  EXPECT_FALSE(d.Rig.Ready(dtFloat, 1));
  EXPECT_FALSE(d.Rig.Ready(dtFloat, 2));
  EXPECT_FALSE(d.Rig.Ready(dtLong, 0));  // the status bits too
  d.Ups.Mute = 0;
  d.Ups.Unset('O');  // "NA" reads 0
  d.Rig.Poll();
  for (uint16_t a : {0, 1, 2}) EXPECT_TRUE(d.Rig.Ready(dtFloat, a)) << a;
  EXPECT_TRUE(d.Rig.Ready(dtLong, 0));
  EXPECT_EQ(d.Rig.Number(dtFloat, 1), static_cast<double>(226.2f));
  EXPECT_EQ(d.Rig.Number(dtFloat, 2), 0);
  EXPECT_EQ(d.Rig.ChannelState(dtFloat, 2), stOk);
}

// A letter not answered ends the letters of its poll; the next poll begins
// with it and goes round, so that the letters behind a letter whose answer
// came late are read all the same. A letter the supply never answers goes
// last once it got no answer in three polls running; one it answers late
// each time only in five (held answers may hold one letter back in three
// polls running by chance, and it is then read next).
TEST(APC, TheNextPollBeginsWithTheLetterLeftUnanswered) {
  TAPC d;
  d.Rig.Channel(dtFloat, 0).Channel(dtFloat, 1).Channel(dtFloat, 2).Channel(dtLong, 0);
  d.Ups.Mute = 'N';
  d.Rig.Poll();
  EXPECT_EQ(d.Letters(), "YLNR");
  d.Ups.Mute = 0;
  // once the answer given up can no longer come: nothing is asked twice
  d.Rig.Advance(2 * TNYLDevice::LateBoundMs);
  d.Rig.Poll();
  EXPECT_EQ(d.Letters(), "YNOQLR");
  for (uint16_t a : {0, 1, 2}) EXPECT_TRUE(d.Rig.Ready(dtFloat, a)) << a;
  EXPECT_EQ(d.Rig.Number(dtFloat, 2), static_cast<double>(229.8f));
  EXPECT_TRUE(d.Rig.Ready(dtLong, 0));
  d.Rig.Poll();
  EXPECT_EQ(d.Letters(), "YLNOQR");
  struct TCase {
    const char* Name;
    int LateMs;  // 0: never answered
    std::vector<std::string> Polls;
  };
  const TCase cases[] = {
      {"never answered", 0, {"YLNOR", "YOR", "YOR", "YQLNOR", "YQLNOR"}},
      {"answered late", 600, {"YLNOR", "YOR", "YOR", "YOR", "YOR", "YQLNOR", "YQLNOR"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    d.Ups.Mute = c.LateMs == 0 ? 'O' : 0;
    d.Ups.SetAnswerPlan([&](const TSimBytes& R, int64_t, TSimFault& F) {
      if (c.LateMs == 0 || R.size() != 1 || R[0] != 'O') return false;
      F.Kind = TSimFaultKind::Delay;
      F.Param = c.LateMs;
      return true;
    });
    for (const std::string& letters : c.Polls) {
      d.Rig.Advance(2 * TNYLDevice::LateBoundMs);
      d.Rig.Poll();
      EXPECT_EQ(d.Letters(), letters);
      EXPECT_EQ(d.Rig.State(), stOk);
    }
    // the supply answers it again in time
    d.Ups.Mute = 0;
    d.Ups.SetAnswerPlan({});
    d.Rig.Advance(2 * TNYLDevice::LateBoundMs);
    d.Rig.Poll();
    d.Letters();
  }
}

// A supply whose input voltage moves at every asking of 'L'.
class TMovingUps : public TSimAPCUps {
 public:
  std::vector<std::string> Volts;

 protected:
  TSimBytes Reply(const TSimBytes& Request) override {
    if (Request.size() == 1 && Request[0] == 'L' && SmartMode() && FNext < Volts.size()) Set('L', Volts[FNext++]);
    return TSimAPCUps::Reply(Request);
  }

 private:
  size_t FNext = 0;
};

// The supply leaves 'R' unanswered, as it may: each letter is still asked
// once a poll, and a value that moves past the dead band step by step is
// taken when it leaves the band.
TEST(APC, DeadBandOfAValueThatMovesAtEveryAsking) {
  TMovingUps ups;
  ups.AnswerOnlyAt(2400);
  ups.Volts = {"230.0", "232.0", "235.0", "237.0", "240.0", "242.0", "245.0", "247.0"};
  TDriverRig rig("APC", {.Port = TRigPort::Direct});
  rig.Line(ups);
  rig.Channel(dtFloat, 0);
  for (float want : {230.0f, 230.0f, 235.0f, 235.0f, 240.0f}) {
    rig.Poll();
    std::string letters;
    for (const TSimBytes& r : ups.TakeRequests()) letters.append(r.begin(), r.end());
    EXPECT_EQ(letters, "YLQR");
    EXPECT_EQ(rig.Number(dtFloat, 0), static_cast<double>(want));
    EXPECT_EQ(rig.State(), stOk);
    rig.Advance(1000);
  }
}

// A supply that ends its lines with the CR alone and answers 'R' with
// "BYE": a value that leaves the dead band is taken within two polls.
TEST(APC, DeadBandOnASupplyEndingItsLinesWithCR) {
  TAPC d;
  d.Ups.EndLinesWithCR();
  d.Ups.AnswerLeave("BYE");
  d.Rig.Channel(dtFloat, 0);
  auto poll = [&] {
    d.Rig.Poll();
    EXPECT_EQ(d.Letters(), "YLQR");
    EXPECT_EQ(d.Rig.State(), stOk);
    d.Rig.Advance(1000);
  };
  for (const auto& [answer, want] : {std::pair{"230.0", 230.0f}, {"232.0", 230.0f}}) {
    d.Ups.Set('L', answer);
    poll();
    EXPECT_EQ(d.Rig.Number(dtFloat, 0), static_cast<double>(want)) << answer;
  }
  d.Ups.Set('L', "235.0");
  poll();
  if (d.Rig.Number(dtFloat, 0) != static_cast<double>(235.0f)) poll();
  EXPECT_EQ(d.Rig.Number(dtFloat, 0), static_cast<double>(235.0f));
  EXPECT_EQ(d.Rig.ChannelState(dtFloat, 0), stOk);
  EXPECT_TRUE(d.Rig.Logged("Send: 'R' Recive: 'BYE'"));
}

// The channels of every letter and the status bits, and a supply whose
// letters each have their own value, with no dead band to hide a wrong one.
std::vector<TShownValue> EveryLetter() {
  std::vector<TShownValue> channels = {{dtLong, 0, 0}};
  for (uint16_t a = 0; a < 10; ++a) channels.push_back({dtDouble, a, 0});
  return channels;
}
void EveryLetterItsOwn(TAPC& D) {
  D.Rig.Param("PRECISION", 0);
  D.Ups.Set('O', "228.0");
  D.Ups.Set('Q', "18");
}

// Every 17th answer (more than the 13 of a poll, so that the late one moves
// through the letters: a poll ends at its late letter) comes 2, 5 and 10
// times the wait for it (the line's 30 rounds of 10 ms) after its letter,
// the answers behind it queued or overtaking it: no value is shown that a
// line without faults does not give (the answers do not name their letter),
// and values are still shown.
TEST(APC, LateAnswersNeverLandInAnotherLetter) {
  constexpr int kWaitMs = 300;
  ExpectNoWrongValueShown(
      [&](auto Body) {
        TAPC d;
        EveryLetterItsOwn(d);
        Body(d.Rig, d.Ups);
      },
      EveryLetter(), {.Model = "APC", .Every = 17, .WaitMs = kWaitMs, .Passes = 40, .StepMs = 1000});
}

// Every 7th answer held so: each poll ends at its late letter before the
// last letters, which no poll may reach for the whole run; a letter not read
// yet is never shown as a value (the supply is Ok: it shows nothing).
TEST(APC, LettersNoPollReachedShowNothing) {
  constexpr int kWaitMs = 300;
  std::vector<TShownValue> want = EveryLetter();
  {
    TAPC clean;
    EveryLetterItsOwn(clean);
    for (const TShownValue& c : want) clean.Rig.Channel(c.DType, c.Addr);
    clean.Rig.Poll();
    want = ShownValues(clean.Rig, want);
  }
  for (const TLateRun& run : kLateRuns) {
    SCOPED_TRACE(run.Name);
    TAPC d;
    EveryLetterItsOwn(d);
    for (const TShownValue& c : want) d.Rig.Channel(c.DType, c.Addr);
    HoldEveryNth(d.Ups, 7, kWaitMs, run);
    const std::vector<std::string> wrong = WrongValuesShown(d.Rig, 40, 1000, want);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
  }
}

}  // namespace
