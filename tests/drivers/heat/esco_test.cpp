// The ESCO-T driver through the meter rig, against simulated meters on an
// in-process line: the meter list read at the first poll, the exact request
// frames, the meter float and the packed-decimal totals as channels, the
// retries of bad answers, the meter and device states, the round's period.
#include "sim/line/esco.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "core/channels/channel_value.h"
#include "sim/peer.h"
#include "tests/support/hex_text.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

using TESCORig = TMeterRig<TSimESCOLine>;

constexpr double kSecond = 1.0 / 86400.0;

// A frame of 14 bytes: 00, address, command, data, the 8-bit sum.
std::vector<uint8_t> Frame(uint8_t Address, uint8_t Cmd, std::vector<uint8_t> Data) {
  Data.resize(10);
  std::vector<uint8_t> f = SimFrame({0x00, Address, Cmd}, Data);
  uint8_t s = 0;
  for (uint8_t b : f) s = static_cast<uint8_t>(s + b);
  f.push_back(s);
  return f;
}

// The 23 requests of one meter's read, in order.
std::vector<std::string> MeterRequests(uint8_t A) {
  std::vector<std::string> out;
  for (uint16_t reg : {0x044D, 0x048D, 0x04CD, 0x0350, 0x0358, 0x0360, 0x0468, 0x04A8, 0x04E8, 0x0368, 0x0370, 0x0378})
    out.push_back(Hex(Frame(A, 0x47, {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)})));
  out.push_back(Hex(Frame(A, 0x4D, {0x00, 0x28})));
  for (uint8_t code : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x14, 0x15})
    out.push_back(Hex(Frame(A, 0x50, {0x01, 0x47, code})));
  return out;
}

TRigParams Meters(std::initializer_list<int32_t> Addresses) {
  TRigParams p;
  int n = 0;
  for (int32_t a : Addresses) p.emplace_back("ESCO" + std::to_string(n++), Variant(a));
  return p;
}

TEST(ESCO, ReadsOneMeterWithExactRequestsAndValues) {
  TESCORig r("ESCO", Meters({1}));
  TSimESCOMeter m = TSimESCOMeter::Typical(1);
  m.Registers[0x044D] = 1.0;   // 41 80 00
  m.Registers[0x0350] = -1.0;  // C1 80 00
  m.Errors = {-2, 0x01020304};
  r.Line.AddMeter(m);
  // Q's digits as the order gives them; V1 with digits above 9, taken as they come
  r.Line.Expect(Frame(1, 0x50, {0x01, 0x47, 0x00}), Frame(1, 0xD0, {0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56}));
  r.Line.Expect(Frame(1, 0x50, {0x01, 0x47, 0x01}), Frame(1, 0xD0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1A}));
  r.WantAll(0, 22);
  r.Rig.Channel(dtLong, ChannelAddr(0, 0)).Channel(dtLong, ChannelAddr(0, 1));
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
  r.Rig.Poll();

  const std::vector<std::string> wire = r.Wire();
  EXPECT_EQ(wire, MeterRequests(1));
  EXPECT_EQ(wire.front(), "00 01 47 04 4D 00 00 00 00 00 00 00 00 99");
  EXPECT_EQ(r.Line.LineEvents(), std::vector<std::string>{"9600 8N1"});
  EXPECT_EQ(r.Rig.State(), stOk);
  const std::pair<int, double> want[] = {
      {0, 1.0},
      {3, -1.0},
      {4, 45.25},
      {12, 123456 * static_cast<double>(1e-9f)},
      {13, 20 * static_cast<double>(1e-6f)},
      {14, 1200000000 * static_cast<double>(1e-6f)},
      {19, 876500 * static_cast<double>(0.01f)},
  };
  for (const auto& [v, value] : want) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, v)));
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, v)), stOk);
    EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, v)), value);
  }
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 12)), 1.2345599650842587e-4);
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 4)), 45.25);
  EXPECT_EQ(r.Rig.Number(dtLong, ChannelAddr(0, 0)), -2);
  EXPECT_EQ(r.Rig.Number(dtLong, ChannelAddr(0, 1)), 0x01020304);
  EXPECT_EQ(r.Rig.Number(dtLong, ChannelAddr(0, 2)), 0);
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 22)), 0);
  EXPECT_EQ(r.Rig.ChannelState(dtWord, ChannelAddr(0, 0)), stError);

  const std::vector<std::string> d = r.Debug();
  for (const char* line : {"Use transfer rate: 9600 bps", "Count of ESCO-T:1", "Gv1 read OK =1", "T1  read OK =-1",
                           "Current errors read OK: -2 16909060", "Q    read OK =0.000123455996508426",
                           "Ton  read OK =8776.99980381876", "Set interval"})
    EXPECT_NE(std::find(d.begin(), d.end(), line), d.end()) << line;

  // the list and the speed are read once
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), MeterRequests(1));
  const std::vector<std::string> d2 = r.Debug();
  EXPECT_EQ(std::count(d2.begin(), d2.end(), "Count of ESCO-T:1"), 0);
  EXPECT_EQ(std::count(d2.begin(), d2.end(), "Use transfer rate: 9600 bps"), 0);
}

TEST(ESCO, MeterListAndSpeed) {
  struct TCase {
    const char* Name;
    TRigParams Params;
    std::vector<uint8_t> Addresses;  // of the meters polled, in order, over two rounds
    std::vector<std::string> Lines;  // logged at the first poll
    std::string Mode;
    const char* Warning = "";  // the warning line of a value out of range
  } cases[] = {
      {"two meters", Meters({5, 7}), {5, 7, 5}, {"Use transfer rate: 9600 bps", "Count of ESCO-T:2"}, "9600 8N1"},
      {"the low byte", Meters({261}), {5, 5}, {"Count of ESCO-T:1"}, "9600 8N1", "ESCO0 261 is out of range, 5 used"},
      // a negative number is its unsigned form, and the low byte of that
      {"the low byte of a negative number",
       Meters({-251}),
       {5, 5},
       {"Count of ESCO-T:1"},
       "9600 8N1",
       "ESCO0 -251 is out of range, 5 used"},
      {"the low byte of one among others",
       Meters({5, 261, 7}),
       {5, 5, 7, 5},
       {"Count of ESCO-T:3"},
       "9600 8N1",
       "ESCO1 261 is out of range, 5 used"},
      {"ESCO0 = 0 ends the list",
       Meters({0, 3}),
       {},
       {"ERROR: Invalid DEVICE.INI file, address ESCO-T not present !!!"},
       "9600 8N1"},
      {"no key",
       {},
       {},
       {"Use transfer rate: 9600 bps", "ERROR: Invalid DEVICE.INI file, address ESCO-T not present !!!"},
       "9600 8N1"},
      {"sixteen of seventeen",
       Meters({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1},
       {"Count of ESCO-T:16"},
       "9600 8N1"},
      {"another speed",
       [] {
         TRigParams p = Meters({1});
         p.emplace_back("SPEED", Variant(int32_t{115200}));
         return p;
       }(),
       {1, 1},
       {"Use transfer rate: 115200 bps"},
       "115200 8N1"},
      {"an unsupported speed",
       [] {
         TRigParams p = Meters({1});
         p.emplace_back("SPEED", Variant(int32_t{4800}));
         return p;
       }(),
       {1, 1},
       {"ERROR: Not supported transfer rate !", "Use transfer rate: 4800 bps", "Count of ESCO-T:1"},
       "9600 8N1",
       "SPEED 4800 is out of range, default 9600 used"},
      // from 2^31 up: no speed the line has, said by the driver's own line
      {"a speed from 2^31 up",
       [] {
         TRigParams p = Meters({1});
         p.emplace_back("SPEED", Variant(3000000000.0));
         return p;
       }(),
       {1, 1},
       {"ERROR: Not supported transfer rate !", "Use transfer rate: 3000000000 bps", "Count of ESCO-T:1"},
       "9600 8N1",
       "SPEED 3000000000 is out of range, default 9600 used"},
      {"a negative speed: its unsigned form",
       [] {
         TRigParams p = Meters({1});
         p.emplace_back("SPEED", Variant(-1.0));
         return p;
       }(),
       {1, 1},
       {"ERROR: Not supported transfer rate !", "Use transfer rate: 4294967295 bps", "Count of ESCO-T:1"},
       "9600 8N1",
       "SPEED -1 is out of range, default 9600 used"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TESCORig r("ESCO", c.Params);
    for (uint8_t a = 1; a <= 17; ++a) r.Line.AddMeter(TSimESCOMeter::Typical(a));
    r.Rig.Start();
    EXPECT_TRUE(r.Debug().empty());  // nothing is read before the first poll
    std::vector<uint8_t> polled;
    for (size_t i = 0; i < std::max<size_t>(c.Addresses.size(), 2); ++i) {
      r.Rig.Poll();
      if (i == 0) {
        if (*c.Warning) {
          EXPECT_EQ(r.Rig.OutOfRangeLines(), std::vector<std::string>{c.Warning});
        }
        const std::vector<std::string> d = r.Debug();
        std::vector<std::string> head(d.begin(), d.begin() + std::min(d.size(), c.Lines.size() + 1));
        for (const std::string& line : c.Lines)
          EXPECT_NE(std::find(head.begin(), head.end(), line), head.end()) << line;
      }
      const std::vector<std::string> wire = r.Wire();
      if (!wire.empty()) polled.push_back(static_cast<uint8_t>(std::stoi(wire.front().substr(3, 2), nullptr, 16)));
    }
    EXPECT_EQ(polled, c.Addresses);
    EXPECT_EQ(r.Line.LineEvents().front(), c.Mode);
    if (c.Addresses.empty()) {
      EXPECT_EQ(r.Rig.State(), stFailure);
      EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
      EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stFailure);
    }
  }
}

// Three meters with PERIOD 10: the first round at the creation period, then
// each meter every ten minutes.
TEST(ESCO, TheRoundSpreadsThePeriod) {
  TESCORig r("ESCO", Meters({1, 2, 3}));
  for (uint8_t a = 1; a <= 3; ++a) r.Line.AddMeter(TSimESCOMeter::Typical(a));
  r.Rig.Start();
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 20.0);
  r.Rig.Poll();
  r.Rig.Poll();
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 20.0);
  EXPECT_FALSE(r.Rig.Logged("Set interval"));
  r.Rig.Poll();
  EXPECT_NEAR(r.Rig.Device().Period / kSecond, 200.0, 1e-6);
  EXPECT_TRUE(r.Rig.Logged("Set interval"));
}

TEST(ESCO, BadAnswersAreRetried) {
  struct TCase {
    const char* Name;
    TSimFaultKind Fault;
    int Times;
    int32_t Meters;
    size_t Requests;  // of the first poll
    uint8_t MeterState, DeviceState;
  } cases[] = {
      // once an answer was given up, the next request goes out only after
      // it has passed: each request once
      {"one bad sum", TSimFaultKind::BadCheck, 1, 1, 1 + 23, stOk, stOk},
      {"three answers without bit 7", TSimFaultKind::ErrorAnswer, 3, 1, 3 + 23, stOk, stOk},
      {"four bad sums, one meter", TSimFaultKind::BadCheck, 4, 1, 4, stFailure, stFailure},
      {"four answers without bit 7, two meters", TSimFaultKind::ErrorAnswer, 4, 2, 4, stFailure, stOk},
      {"four cut answers", TSimFaultKind::Truncate, 4, 1, 4, stFailure, stFailure},
      {"silence", TSimFaultKind::Silence, -1, 1, 4, stFailure, stFailure},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TESCORig r("ESCO", c.Meters == 1 ? Meters({1}) : Meters({1, 2}));
    r.Line.AddMeter(TSimESCOMeter::Typical(1));
    r.Line.AddMeter(TSimESCOMeter::Typical(2));
    r.Line.Inject(c.Fault, c.Fault == TSimFaultKind::Truncate ? 13 : 0, 0, c.Times);
    r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
    r.Rig.Poll();
    const std::vector<std::string> wire = r.Wire();
    ASSERT_EQ(wire.size(), c.Requests);
    EXPECT_EQ(wire[0], MeterRequests(1)[0]);
    EXPECT_EQ(wire[1], wire[0]);  // the same request again
    EXPECT_EQ(r.Rig.State(), c.DeviceState);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), c.MeterState);
    EXPECT_EQ(r.Rig.Logged("Error read data"), c.MeterState == stFailure);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
  }
}

// An answer is looked at for its command and its sum only: its first two
// bytes and the data bytes outside the value may hold anything (here the
// request's bytes, another meter's or another value's) and it is taken. One
// with more bytes behind it is refused on every attempt; the meter then
// fails and shows nothing.
TEST(ESCO, AnAnswerIsTakenWhateverItsOtherBytesButNotWithBytesBehind) {
  const std::vector<uint8_t> gv1 = Frame(1, 0x47, {0x04, 0x4D}), errors = Frame(1, 0x4D, {0x00, 0x28}),
                             q = Frame(1, 0x50, {0x01, 0x47, 0x00});
  const auto f = TSimESCOMeter::FloatBytes(9.5);
  std::vector<uint8_t> behind = Frame(1, 0xC7, {0x04, 0x4D, f[0], f[1], f[2]});
  behind.push_back(0x00);
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Request, Answer;
    size_t Value;  // the value the first poll leaves unread
    bool Refused;
  } cases[] = {
      {"the value asked", gv1, Frame(1, 0xC7, {0x04, 0x4D, f[0], f[1], f[2]}), 0, false},
      {"another meter", gv1, Frame(2, 0xC7, {0x04, 0x4D, f[0], f[1], f[2]}), 0, false},
      {"another register", gv1, Frame(1, 0xC7, {0x03, 0x50, f[0], f[1], f[2]}), 0, false},
      {"the register's other byte", gv1, Frame(1, 0xC7, {0x04, 0x8D, f[0], f[1], f[2]}), 0, false},
      {"bytes behind the answer", gv1, behind, 0, true},
      {"the error words asked", errors, Frame(1, 0xCD, {0x00, 0x28, 1, 0, 0, 0, 2}), 12, false},
      {"the error words of another meter", errors, Frame(2, 0xCD, {0x00, 0x28, 1, 0, 0, 0, 2}), 12, false},
      {"an error request's other bytes", errors, Frame(1, 0xCD, {0x04, 0x4D, 1, 0, 0, 0, 2}), 12, false},
      {"the total asked", q, Frame(1, 0xD0, {0x01, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0x95}), 12, false},
      {"another total", q, Frame(1, 0xD0, {0x01, 0x47, 0x03, 0, 0, 0, 0, 0, 0, 0x95}), 12, false},
      {"a total's other request bytes", q, Frame(1, 0xD0, {0x01, 0x48, 0x00, 0, 0, 0, 0, 0, 0, 0x95}), 12, false},
      {"the total of another meter", q, Frame(2, 0xD0, {0x01, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0x95}), 12, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TESCORig r("ESCO", Meters({1}));
    r.Line.AddMeter(TSimESCOMeter::Typical(1));
    r.Line.Expect(c.Request, c.Answer);
    r.WantAll(0, 22);
    r.Rig.Poll();
    const std::vector<std::string> wire = r.Wire();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), Hex(c.Request)), c.Refused ? 4 : 1);
    EXPECT_EQ(r.Rig.State(), c.Refused ? stFailure : stOk);
    EXPECT_EQ(r.Rig.Logged("Error read data"), c.Refused);
    if (c.Refused) {
      EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stFailure);
      EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, c.Value)), 0.0);
    } else if (c.Request == gv1) {
      EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 9.5);
    } else if (c.Request == q) {
      EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 12)), 95 * static_cast<double>(1e-9f));
    }
  }
}

// Two meters whose every value differs from every other; every Nth answer
// comes 2, 5 and 10 times the meter's wait (about 40 ms) late, the answers
// behind it overtaking it or queued behind it, polls 100 ms apart so that a
// late answer comes while later requests wait. No value is ever shown that
// the meters do not hold there, and values are still shown.
TEST(ESCO, LateAnswersNeverLandInAnotherRequest) {
  auto meter = [](uint8_t Address) {
    TSimESCOMeter m = TSimESCOMeter::Typical(Address);
    double v = Address * 100.0;
    for (auto& [reg, value] : m.Registers) value = v += 1.25;
    uint64_t n = Address * 1000u;
    for (auto& [code, total] : m.Totals) total = n += 17;
    m.Errors = {Address * 10 + 1, Address * 10 + 2};
    return m;
  };
  std::vector<TShownValue> channels;
  for (int m = 0; m < 2; ++m) {
    for (int v = 0; v < 22; ++v) channels.push_back({dtDouble, ChannelAddr(m, v), 0});
    for (int v = 0; v < 2; ++v) channels.push_back({dtLong, ChannelAddr(m, v), 0});
  }
  ExpectNoWrongValueShown(
      [&](auto Body) {
        TESCORig r("ESCO", Meters({1, 2}));
        r.Line.AddMeter(meter(1));
        r.Line.AddMeter(meter(2));
        Body(r.Rig, r.Line);
      },
      channels, {.Model = "ESCO", .Every = 7, .WaitMs = 40, .CleanPolls = 2});
}

// A read that fails half-way keeps the values read before it.
TEST(ESCO, AFailedReadKeepsTheValuesReadBeforeIt) {
  TESCORig r("ESCO", Meters({1}));
  r.Line.AddMeter(TSimESCOMeter::Typical(1));
  r.Line.Edit(1, [](TSimESCOMeter& m) { m.Registers.erase(0x0358); });  // T2: no answer
  r.WantAll(0, 22);
  r.Rig.Poll();
  EXPECT_EQ(r.Wire().size(), 4u + 4u);
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 3)), 70.5);
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 4)), 0.0);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 3)), stFailure);
}

// A line that refuses the Nth frame it is to send.
class TRefusingLine : public TFlakyLine {
 public:
  using TFlakyLine::TFlakyLine;
  bool Send(const uint8_t* Buf, uint16_t Len) override { return ++Sent != RefuseAt && TFlakyLine::Send(Buf, Len); }
  int Sent = 0, RefuseAt = 0;
};

// A request that cannot be sent puts the device in state 3, on the first
// attempt as on a later one; the meter keeps its state.
TEST(ESCO, ASendFailurePutsTheDeviceInError) {
  for (int at : {1, 3}) {
    SCOPED_TRACE(at);
    TESCORig r("ESCO", Meters({1, 2}));
    r.Line.AddMeter(TSimESCOMeter::Typical(1));
    r.Line.AddMeter(TSimESCOMeter::Typical(2));
    TRefusingLine& line = r.FailingLine<TRefusingLine>();
    line.RefuseAt = at;
    r.Line.Inject(TSimFaultKind::BadCheck, 0, 0, at - 1);
    r.Rig.Poll();
    EXPECT_EQ(r.Wire().size(), static_cast<size_t>(at - 1));
    EXPECT_EQ(r.Rig.State(), stError);
    EXPECT_TRUE(r.Rig.Logged("Error send data"));
    EXPECT_FALSE(r.Rig.Logged("Error read data"));
    // every channel, even of no meter, is ready with state 3 and value 0
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(3, 0)));
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(3, 0)), stError);
    EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(3, 0)), 0.0);
    // the next meter is read next, the first one still unread
    r.Rig.Poll();
    EXPECT_EQ(r.Wire().front().substr(0, 5), "00 02");
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
  }
}

// A channel of a meter the list does not have is ready only while the
// device is in state 3; a line mode that cannot be set is that state.
TEST(ESCO, ChannelsOfNoMeterAndAModeThatCannotBeSet) {
  TESCORig r("ESCO", Meters({1, 2}));
  r.Line.AddMeter(TSimESCOMeter::Typical(1));
  r.Line.AddMeter(TSimESCOMeter::Typical(2));
  TFlakyLine& line = r.FailingLine();
  line.ModeFails = true;
  r.Rig.Poll();
  r.Rig.Poll();
  EXPECT_TRUE(r.Wire().empty());
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Rig.LoggedCount("Use transfer rate: 9600 bps"), 2u);
  EXPECT_EQ(r.Rig.LoggedCount("Count of ESCO-T:2"), 1u);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(3, 0)));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(3, 0)), stError);
  line.ModeFails = false;
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(3, 0)));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(3, 0)), stFailure);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
}

// Without meters the device stays in state 4, even when the line's mode
// cannot be set, and never sends.
TEST(ESCO, NoMetersNoExchange) {
  TESCORig r("ESCO");
  r.Line.AddMeter(TSimESCOMeter::Typical(0));
  r.FailingLine().ModeFails = true;
  for (int i = 0; i < 3; ++i) {
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stFailure);
  }
  EXPECT_TRUE(r.Wire().empty());
  EXPECT_EQ(r.Rig.LoggedCount("ERROR: Invalid DEVICE.INI file, address ESCO-T not present !!!"), 1u);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)) == false);
}

}  // namespace
