// The VIS.T heat computer driver through the meter rig, against the
// simulated computer on an in-process line (fake time): the commands of a
// session, the line speed, the binary packets and their faults, the
// identification, the value blocks, the channel map and states, and the
// waits of the link.
#include "sim/line/vist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/channels/device_types.h"
#include "core/support/number_helpers.h"
#include "framework/archive/archive_device.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/win1251.h"
#include "sim/line/nyld_tcp_box.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/flaky_line.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

using TRig = TMeterRig<TSimVIST>;
using TStrings = std::vector<std::string>;

const TStrings kCall = {"", "CALL 255"};
const TStrings kHangup = {"", "END"};
const TStrings kIdent102 = {"VER", "/SYS CFG 0", "/SYS SPC 0", "VDC", "VDN 0", "?", "/SYS SPC 1", "/SYS CFG 1"};

TStrings Join(std::initializer_list<TStrings> Parts) {
  TStrings out;
  for (const TStrings& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

double Seconds(TRig& R) { return R.Rig.Device().Period * 86400.0; }

// A computer on the 15 March 2023, 10:20:30 with the given VDs, SPEED 19200
// unless the parameters say otherwise.
struct TVIST {
  explicit TVIST(TRigParams Params = {}, int32_t HLink = 102, size_t VDs = 1) : R("VIST", WithSpeed(Params)) {
    R.Line.Edit([&](TSimVISTData& d) {
      d.HLink = HLink;
      d.VDC = static_cast<int32_t>(VDs);
      d.VDs.resize(VDs);
      for (size_t i = 0; i < VDs; ++i) d.VDs[i].Name = "  VD" + std::to_string(i) + "\t";
      d.Clock = EncodeDateTime(2023, 3, 15, 10, 20, 30, 0);
    });
  }
  static TRigParams WithSpeed(TRigParams P) {
    for (const auto& p : P)
      if (p.first == "SPEED") return P;
    P.push_back({"SPEED", Variant(int32_t{19200})});
    return P;
  }
  void Answer(const std::string& Cmd, const TSimBytes& A) {
    R.Line.Edit([&](TSimVISTData& d) { d.Answers[Cmd] = A; });
  }
  TRig R;
};

TEST(VIST, SessionTranscripts) {
  // HLink 100: one VD, no VDC, the clock as texts.
  {
    TVIST d({}, 100);
    EXPECT_EQ(d.R.Rig.Device().DeviceID, "VIST");
    EXPECT_DOUBLE_EQ(Seconds(d.R), 20);
    d.R.Rig.Poll();
    EXPECT_EQ(d.R.WireText(), Join({kCall,
                                    {"VER", "/SYS CFG 0", "/SYS SPC 0", "VDN 0", "?", "/SYS SPC 1", "/SYS CFG 1"},
                                    {"VDN 0", "/MON G", "/MON C", "DATE", "TIME"},
                                    kHangup}));
    EXPECT_EQ(d.R.Rig.State(), stOk);
    EXPECT_DOUBLE_EQ(Seconds(d.R), 600);
    EXPECT_TRUE(d.R.Logged("data read successfully, internal DateTime: 15-03-2023 10:20:30"));
    EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 23), EncodeDateTime(2023, 3, 15, 10, 20, 30, 0));
  }
  // HLink 102: the clock from the first six bytes of /MON TC; identified once.
  {
    TVIST d;
    d.R.Rig.Poll();
    EXPECT_EQ(d.R.WireText(), Join({kCall, kIdent102, {"VDN 0", "/MON G", "/MON TC"}, kHangup}));
    EXPECT_TRUE(d.R.Logged("data read successfully, internal DateTime: 15-03-2023 10:20:30"));
    EXPECT_TRUE(d.R.Logged("VDC0: VD0"));
    EXPECT_TRUE(d.R.Logged("detected: HLinkVersion=102 VISTVersion='3.2' VISTType='" + Win1251("ВИС.Т ") +
                           "T-09' SerialNumber='12345' VDC=1"));
    d.R.Line.Edit([](TSimVISTData& x) { x.Clock = EncodeDateTime(2023, 3, 15, 10, 30, 0, 0); });
    d.R.Rig.Poll();
    EXPECT_EQ(d.R.WireText(), Join({kCall, {"VDN 0", "/MON G", "/MON TC"}, kHangup}));
    EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 23), EncodeDateTime(2023, 3, 15, 10, 30, 0, 0));
  }
}

// Hangup follows every call that succeeded, also when the session failed;
// a failed call is not hung up.
TEST(VIST, HangupAfterEveryCall) {
  TVIST d;
  d.Answer("/MON G", {});
  d.R.Rig.Poll();
  EXPECT_EQ(d.R.WireText(), Join({kCall, kIdent102, {"VDN 0", "/MON G", "/MON G", "/MON G", "/MON G"}, kHangup}));
  EXPECT_EQ(d.R.Rig.State(), stFailure);
  EXPECT_DOUBLE_EQ(Seconds(d.R), 20);
  EXPECT_TRUE(d.R.Logged("ReadBinary():device not answer"));
  EXPECT_TRUE(d.R.Logged("can't read binary packet for request: /MON G"));

  d.Answer("CALL 255", {});
  d.R.Debug();
  d.R.Rig.Poll();
  EXPECT_EQ(d.R.WireText(), Join({kCall, kCall}));
  EXPECT_EQ(d.R.Rig.State(), stFailure);
  EXPECT_EQ(d.R.Debug(),
            (TStrings{"calling VIST, try 1", "can't read string, received:0 contents:'' cmd:'CALL 255'",
                      "can't receive answer", "calling VIST, try 2",
                      "can't read string, received:0 contents:'' cmd:'CALL 255'", "can't receive answer"}));

  // A call answer without a VD number.
  d.Answer("CALL 255", TSimBytes{'{', 'O', 'K', '}', '>'});
  d.R.Rig.Poll();
  EXPECT_EQ(d.R.WireText(), kCall);
  EXPECT_TRUE(d.R.Logged("strange number VDN in call answer"));
}

// The line speed: found by calling, given, or left to a box that takes none.
TEST(VIST, LineSpeed) {
  {
    TVIST d({{"SPEED", Variant(int32_t{0})}});
    d.R.Line.AnswerOnlyAt(9600);
    d.R.Rig.Poll();
    EXPECT_EQ(d.R.Line.LineEvents(), (TStrings{"19200 8N1", "9600 8N1"}));
    EXPECT_EQ(d.R.Rig.State(), stOk);
    EXPECT_TRUE(d.R.Logged("try 19200 bps..."));
    EXPECT_TRUE(d.R.Logged("try 9600 bps..."));
    // The found speed stays: the next poll sets none.
    d.R.Rig.Poll();
    EXPECT_EQ(d.R.Line.LineEvents().size(), 2u);
  }
  {
    TVIST d({{"SPEED", Variant(int32_t{0})}});
    d.R.Line.AnswerOnlyAt(4800);
    d.R.Rig.Poll();
    EXPECT_EQ(d.R.Rig.State(), stFailure);
    EXPECT_DOUBLE_EQ(Seconds(d.R), 20);
    EXPECT_TRUE(d.R.Logged("can't determinate datarate speed"));
    EXPECT_EQ(d.R.WireText(), Join({kCall, kCall, kCall, kCall}));
    // Searched again at the next poll.
    d.R.Rig.Poll();
    EXPECT_EQ(d.R.Line.LineEvents().size(), 4u);
  }
  struct Case {
    int32_t Speed;
    TStrings Lines;
    const char* Mode;
  } cases[] = {
      {4800, {"ERROR: Not supported transfer rate, use 19200 !", "use transfer rate: 4800 bps"}, "19200 8N1"},
      {9600, {"use transfer rate: 9600 bps"}, "9600 8N1"},
      // the unsigned SPEED: -1 is 4294967295
      {-1, {"ERROR: Not supported transfer rate, use 19200 !", "use transfer rate: 4294967295 bps"}, "19200 8N1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Speed);
    TVIST d({{"SPEED", Variant(c.Speed)}});
    d.R.Rig.Poll();
    const TStrings lines = d.R.Debug();
    ASSERT_GE(lines.size(), c.Lines.size());
    EXPECT_EQ(TStrings(lines.begin(), lines.begin() + static_cast<long>(c.Lines.size())), c.Lines);
    EXPECT_EQ(d.R.Line.LineEvents(), TStrings{c.Mode});
    EXPECT_EQ(d.R.Rig.State(), stOk);
  }
  // A line that cannot take a speed (the TCP box without its configuration
  // channel): no speed step at all.
  struct TNoModeLine : TFlakyLine {
    using TFlakyLine::TFlakyLine;
    bool CanSetMode() override { return false; }
  };
  TVIST d({{"SPEED", Variant(int32_t{0})}});
  d.R.FailingLine<TNoModeLine>();
  d.R.Rig.Poll();
  EXPECT_TRUE(d.R.Line.LineEvents().empty());
  EXPECT_FALSE(d.R.Logged("try 19200 bps..."));
  EXPECT_EQ(d.R.Rig.State(), stOk);
}

TEST(VIST, Packets) {
  // A sum one off, once: the request is repeated.
  {
    TVIST d;
    d.R.Rig.Poll();
    d.R.WireText();
    d.R.Line.Edit([](TSimVISTData& x) { x.SpoiledSums = 1; });
    d.R.Debug();
    d.R.Rig.Poll();
    // the spoiled answer, refused whole on a line with nothing outstanding,
    // is the request's own: the repeat's answer is taken at once
    EXPECT_EQ(d.R.WireText(), Join({kCall, {"VDN 0", "/MON G", "/MON G", "/MON TC"}, kHangup}));
    EXPECT_TRUE(d.R.Logged("ReadBinary():bad value of CRC"));
    EXPECT_EQ(d.R.Rig.State(), stOk);
  }
  struct Case {
    const char* Name;
    TSimBytes Answer;  // to /MON G
    std::string Line;  // in the debug log
  } cases[] = {
      {"no data", {'H', 'P', 'T', 2, 10, 10}, "ReadBinary():zero size of binary packet"},
      {"other type", TSimVIST::Packet(11, {0, 0, 0, 0, 0}), "ReadBinary():bad packet type"},
      {"bad signature",
       {'X', 'P', 'T', 3, 10, 10, 0},
       "ReadBinary():bad 'HPT' signature:58(X)50(P)54(T)03(\x03)0A(\n)0A(\n)"},
      {"short data", {'H', 'P', 'T', 9, 10, 10, 0}, "ReadBinary():can't read binary packet"},
      // Mask 00FF: eight fields announced, three carried.
      {"mask past the end", TSimVIST::Packet(10, {0, 0, 0, 0, 0xFF, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 0, 0}),
       "ReadBinary():short answer: 20 of 24 bytes"},
      {"text answer", TSimVIST::Text("HL0 bad command", 0),
       "ReadBinary():received unknown answer:'HL0 bad command\r\n[VDN:0]>' ask:'{NAME=  VD0\t}{VDN=5}\r\n[VDN:5]>' "
       "cmd:'/MON G'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TVIST d;
    d.Answer("/MON G", c.Answer);
    d.R.Rig.Poll();
    EXPECT_EQ(d.R.Rig.State(), stFailure);
    EXPECT_EQ(d.R.Rig.Log.Count(d.R.Rig.LogLine(c.Line)), 4u);
    EXPECT_TRUE(d.R.Logged("can't read binary packet for request: /MON G"));
    // The values stay as they were (0), the channels are readable.
    EXPECT_TRUE(d.R.Rig.Ready(dtDouble, 0));
    EXPECT_EQ(d.R.Rig.Number(dtDouble, 0), 0);
  }
  // A command that cannot be sent: code 0, state 3.
  TVIST d;
  d.R.Rig.Poll();
  d.R.WireText();
  TFlakyLine& line = d.R.FailingLine();
  line.SendFailsFor = '/';
  line.SendFailsAt = 0;
  d.R.Rig.Poll();
  EXPECT_EQ(d.R.Rig.State(), stError);
  EXPECT_DOUBLE_EQ(Seconds(d.R), 20);
  EXPECT_EQ(d.R.WireText(), Join({kCall, {"VDN 0"}, kHangup}));
}

// The totals' answer of a poll held on its way, later answers queued behind
// it or overtaking it: the request is asked again only once the held answer
// has come (asked at once, its answer would come behind it, or be read
// while the held one may still come), and the poll reads its values in the
// hold and two waits more than a poll without faults, also values that move
// at every answer (tagged: the total shown is the totals' own). Held past
// the 3 s the line waits for it, the repeat's answer is read while the held
// one may still come: read again at once, it is taken as the two agree.
TEST(VIST, AHeldPacketIsWaitedForBeforeItIsAskedAgain) {
  constexpr int kWaitMs = 25 * 20;  // a packet's wait at TIMEOUT 600
  const TStrings twice = {"VDN 0", "/MON G", "/MON G", "/MON TC"};
  const TStrings thrice = {"VDN 0", "/MON G", "/MON G", "/MON G", "/MON TC"};
  struct Case {
    double Waits;
    bool Overtakable, Tagged;
    TStrings Wire;
  } cases[] = {{2, false, true, twice},
               {2, true, true, twice},
               {5, false, true, twice},
               {5, true, true, twice},
               {8, true, false, thrice}};
  for (const Case& c : cases) {
    SCOPED_TRACE(StrFmt("%.0f waits%s", c.Waits, c.Overtakable ? " overtaken" : ""));
    TVIST d;
    d.R.Rig.Poll();
    d.R.WireText();
    uint64_t from = d.R.Clock().MonoMs();
    d.R.Rig.Poll();
    const uint64_t clean = d.R.Clock().MonoMs() - from;
    d.R.WireText();
    d.R.Line.Edit([](TSimVISTData& x) { x.VDs[0].Totals[0] = {true, 777, 2}; });
    d.R.Line.SetTagged(c.Tagged);
    // the fourth request of the poll: "", CALL 255, VDN 0, /MON G
    const int hold = static_cast<int>(c.Waits * kWaitMs);
    d.R.Line.Inject({.Kind = TSimFaultKind::Delay, .Param = hold, .Param2 = c.Overtakable ? 1 : 0, .After = 3});
    from = d.R.Clock().MonoMs();
    d.R.Rig.Poll();
    EXPECT_EQ(d.R.Rig.State(), stOk);
    EXPECT_EQ(d.R.WireText(), Join({kCall, c.Wire, kHangup}));
    if (!c.Tagged) continue;
    const std::optional<TSimTagged> total = d.R.Line.ReadTag(d.R.Rig.Number(dtDouble, 0));
    ASSERT_TRUE(total.has_value());
    EXPECT_EQ(total->Key.Field, 1);  // the totals' field 0
    EXPECT_EQ(total->Key.Unit, 0);   // of VD 0
    EXPECT_LE(d.R.Clock().MonoMs() - from, clean + hold + 2 * kWaitMs);
  }
}

TEST(VIST, Identification) {
  {
    TVIST d({}, 102, 3);
    d.R.Line.Edit([](TSimVISTData& x) {
      x.VDC = 5;
      x.Type = Win1251("ВИС.Т-09");
    });
    d.R.Rig.Poll();
    EXPECT_EQ(d.R.WireText(),
              Join({kCall,
                    {"VER", "/SYS CFG 0", "/SYS SPC 0", "VDC"},
                    {"VDN 0", "?", "/SYS SPC 1", "/SYS CFG 1", "VDN 1", "?", "/SYS SPC 1", "/SYS CFG 1"},
                    {"VDN 2", "?", "/SYS SPC 1", "/SYS CFG 1"},
                    {"VDN 0", "/MON G", "/MON TC", "VDN 1", "/MON G", "/MON TC", "VDN 2", "/MON G", "/MON TC"},
                    kHangup}));
    EXPECT_TRUE(d.R.Logged("detected: HLinkVersion=102 VISTVersion='3.2' VISTType='" + Win1251("ВИС.Т-09") +
                           "' SerialNumber='12345' VDC=3"));
  }
  struct Case {
    const char* Name;
    std::string Cmd;
    TSimBytes Answer;
    std::string Line;
    uint8_t State;
  } cases[] = {
      {"VDC 0", "VDC", TSimVIST::Text("{VDC=0}", 0), "can't read VDC count", stFailure},
      {"no VDC", "VDC", TSimVIST::Text("{OK}", 0), "can't read VDC count", stFailure},
      {"no version", "VER", TSimVIST::Text("{OK}", 0), "can't read version of HLink protocol", stFailure},
      {"no configuration", "/SYS CFG 0", {}, "can't read accDay, accHour", stOk},
      {"no VD configuration", "/SYS CFG 1", {}, "ReadBinary():device not answer", stOk},
      {"no VD name", "?", TSimVIST::Text("{VDN=0}", 0),
       "can't read value of parameter 'NAME' from answer '{VDN=0}\r\n[VDN:0]>'", stFailure},
      // the prompt and the VDN item of the name answer are not read
      {"a name answer naming another VD", "?", TSimVIST::Text("{NAME=  VD1\t}{VDN=1}", 1), "VDC0: VD1", stOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TVIST d;
    d.Answer(c.Cmd, c.Answer);
    d.R.Rig.Poll();
    EXPECT_TRUE(d.R.Logged(c.Line));
    EXPECT_EQ(d.R.Rig.State(), c.State);
    EXPECT_EQ(d.R.Rig.Number(dtDouble, 0), c.State == stOk ? 0 : 0.2);
  }
  // NAMEVD0 names the VD: "?" is not asked.
  TVIST d({{"NAMEVD0", Variant(std::string("Heating of the north wing"))}});
  d.R.Rig.Poll();
  EXPECT_EQ(d.R.WireText(), Join({kCall,
                                  {"VER", "/SYS CFG 0", "/SYS SPC 0", "VDC", "VDN 0", "/SYS SPC 1", "/SYS CFG 1"},
                                  {"VDN 0", "/MON G", "/MON TC"},
                                  kHangup}));
  EXPECT_TRUE(d.R.Logged("VDC0: Heating of the north"));
}

// A computer of HLink 100 that never answers /SYS CFG 0 (it may leave the
// report configuration unanswered): after its four attempts the
// identification goes on in its order, each request asked once, and the
// next session reads the values and the clock.
TEST(VIST, AConfigurationNeverAnsweredLeavesTheSessionsWhole) {
  TVIST d({}, 100);
  d.R.Line.SetWireTime(true);
  d.R.Line.Edit([](TSimVISTData& x) { x.VDs[0].Current[0] = {true, 4250, 1}; });
  d.Answer("/SYS CFG 0", {});
  d.R.Rig.Poll();
  const TStrings values = {"VDN 0", "/MON G", "/MON C", "DATE", "TIME"};
  EXPECT_EQ(d.R.WireText(), Join({kCall,
                                  {"VER"},
                                  TStrings(4, "/SYS CFG 0"),
                                  {"/SYS SPC 0", "VDN 0", "?", "/SYS SPC 1", "/SYS CFG 1"},
                                  values,
                                  kHangup}));
  EXPECT_TRUE(d.R.Logged("can't read accDay, accHour"));
  EXPECT_TRUE(d.R.Logged("VDC0: VD0"));
  EXPECT_EQ(d.R.Rig.State(), stOk);
  d.R.Line.Edit([](TSimVISTData& x) { x.Clock = EncodeDateTime(2023, 3, 15, 10, 30, 0, 0); });
  d.R.Rig.Poll();
  EXPECT_EQ(d.R.WireText(), Join({kCall, values, kHangup}));
  EXPECT_EQ(d.R.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 8), 425);
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 23), EncodeDateTime(2023, 3, 15, 10, 30, 0, 0));
}

// The value blocks in both byte orders: sizes 2, 3, 5 and 9, exponents,
// fields left out.
TEST(VIST, Values) {
  for (bool lsb : {false, true}) {
    SCOPED_TRACE(lsb);
    TVIST d;
    d.R.Line.Edit([&](TSimVISTData& x) {
      x.LSBFirst = lsb;
      TSimVISTVD& v = x.VDs[0];
      v.Totals[0] = {true, 12345, 2};
      v.Totals[2] = {true, -7, 0};
      v.Totals[7] = {true, 1234567890123LL, 3};
      v.Current[0] = {true, 100000, 5};
      v.Current[6] = {true, -1234, 1};
      v.Current[10] = {true, 200, 2};
      v.Current[13] = {true, 5, 25};  // exponents above 20 scale by 10^20
      v.Current[14] = {true, 0x00100008, 0};
    });
    d.R.Rig.Poll();
    ASSERT_EQ(d.R.Rig.State(), stOk);
    struct Chan {
      uint16_t Addr;
      double Want;
    } chans[] = {{0, 123.45},  {1, 0},  {2, -7},     {7, 1234567890.123}, {8, 1}, {9, 0},
                 {14, -123.4}, {18, 2}, {21, 5e-20}, {22, 0x00100008},    {53, 0}};
    for (const Chan& c : chans) {
      SCOPED_TRACE(c.Addr);
      EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, c.Addr), c.Want);
      EXPECT_FLOAT_EQ(static_cast<float>(d.R.Rig.Number(dtFloat, c.Addr)), static_cast<float>(c.Want));
    }
    EXPECT_TRUE(d.R.Rig.Value(dtLong, 0).empty());
  }
  // Bytes as the computer sends them: least significant first, field 0
  // 39 30 00 00 and exponent 2, field 1 absent, field 2 FF FF FF FF.
  TVIST d;
  d.Answer("/MON G", TSimVIST::Packet(10, {0x80, 0, 0, 0x00, 0x05, 0x39, 0x30, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
  d.R.Rig.Poll();
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 0), 123.45);
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 1), 0);
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 2), -1);
}

TEST(VIST, Channels) {
  TVIST d({}, 102, 2);
  d.R.Rig.Start();
  EXPECT_FALSE(d.R.Rig.Ready(dtDouble, 0));
  // Before identification: 0.2 (a failed first poll makes them readable).
  d.Answer("VER", {});
  d.R.Rig.Poll();
  EXPECT_TRUE(d.R.Rig.Ready(dtDouble, 0x0E33));
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 0x0E33), 0.2);
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 0x0034), 0.2);

  d.R.Line.Edit([](TSimVISTData& x) {
    x.Answers.clear();
    x.VDs[0].Current[6] = {true, 11, 0};
    x.VDs[1].Current[6] = {true, 22, 0};
    x.VDs[0].Current[14] = {true, 1 << 3, 0};  // bit 3: parameter 14
    x.VDs[1].Current[14] = {true, 1 << 23 | 1 << 12, 0};
  });
  d.R.Rig.Poll();
  ASSERT_EQ(d.R.Rig.State(), stOk);
  struct Chan {
    uint16_t Addr;
    double Want;
    uint8_t State;
  } chans[] = {
      {0x000E, 11, stWrong},                        // VD 1 parameter 14
      {0x0E32, 11, stWrong},                        // the same, VD 1 named
      {0x0E33, 22, stOk},                           // VD 2 parameter 14
      {0x0F33, 0, stWrong},                         // VD 2 parameter 15: bit 12
      {0x1433, 0, stWrong},                         // VD 2 parameter 20: bit 23
      {0x1333, 0, stOk},                            // VD 2 parameter 19: bits 13 .. 15
      {0x0F00 | 0x0D, 0, stOk}, {0x0E35, 0, stOk},  // VD 1 parameter 53
      {0x0E34, 0.1, stOk},                          // VD 3 of two
      {0x1734, 0.1, stOk},      {0x1733, EncodeDateTime(2023, 3, 15, 10, 20, 30, 0), stOk},
  };
  for (const Chan& c : chans) {
    SCOPED_TRACE(c.Addr);
    EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, c.Addr), c.Want);
    EXPECT_EQ(d.R.Rig.ChannelState(dtDouble, c.Addr), c.State);
  }
  // The totals are taken even when the current values then fail.
  d.R.Line.Edit([](TSimVISTData& x) { x.VDs[1].Totals[0] = {true, 5, 0}; });
  d.Answer("/MON TC", {});
  d.R.Rig.Poll();
  EXPECT_EQ(d.R.Rig.State(), stFailure);
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 0x0033), 0);  // VD 2 was not reached
  d.R.Line.Edit([](TSimVISTData& x) { x.VDs[0].Totals[0] = {true, 7, 0}; });
  d.R.Rig.Poll();
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 0x0032), 7);
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 0x0E32), 11);
  // A failed poll: every channel shows the device state; the values stay.
  d.Answer("CALL 255", {});
  d.R.Rig.Poll();
  EXPECT_EQ(d.R.Rig.ChannelState(dtDouble, 0x0E33), stFailure);
  EXPECT_EQ(d.R.Rig.ChannelState(dtDouble, 0x000E), stFailure);
  EXPECT_DOUBLE_EQ(d.R.Rig.Number(dtDouble, 0x0E33), 22);
}

// Every wait is a multiple of TIMEOUT / 30 ms, rounded once (a fraction of
// TIMEOUT counts; above 60 s, 60 s): one session of HLink 102 with one VD
// makes 15 lines of 10 units and the call's pause of 5.
TEST(VIST, Timing) {
  struct Case {
    double Timeout;
    uint64_t Ms;
  } cases[] = {{600, 3100}, {300, 1550}, {45, 310}, {75, 310}, {15, 0}, {15.4, 155}, {70000, 310000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Timeout);
    TVIST d({{"TIMEOUT", Variant(c.Timeout)}, {"PERIOD", Variant(0.0)}});
    const uint64_t from = d.R.Clock().MonoMs();
    d.R.Rig.Poll();
    EXPECT_EQ(d.R.Clock().MonoMs() - from, c.Ms);
    EXPECT_EQ(d.R.Rig.State(), stOk);
    EXPECT_DOUBLE_EQ(Seconds(d.R), 0);
  }
  TVIST d({{"PERIOD", Variant(0.0)}});
  d.Answer("CALL 255", {});
  d.R.Rig.Poll();
  EXPECT_DOUBLE_EQ(Seconds(d.R), 20);
}

// Behind the converter box over TCP, on real time: without its
// configuration channel the box keeps its own line speed and the driver
// sets none; with it the speed is set.
TEST(VISTOverTCP, SpeedOnlyThroughTheConfigurationChannel) {
  for (bool nylde : {false, true}) {
    SCOPED_TRACE(nylde);
    TSimVIST vist;
    TSimNYLDTcpBox box(vist);
    box.Start("127.0.0.146", 0, nylde ? 1030 : 0);
    TDriverRig rig("VIST", {.Port = TRigPort::Direct, .Front = TFront::Udp});
    rig.Param("PORT", "TCP:127.0.0.146:" + std::to_string(box.Data.Port()))
        .Param("NYLDE", Variant(nylde))
        .Param("TIMEOUT", Variant(150.0))
        .Param("DEBUG", Variant(int32_t{1}));
    rig.Channel(dtDouble, 23);
    rig.Poll();
    EXPECT_EQ(rig.State(), stOk);
    EXPECT_EQ(rig.Logged("try 19200 bps..."), nylde);
    if (!nylde) {
      EXPECT_TRUE(vist.LineEvents().empty());
    }
    EXPECT_GT(rig.Number(dtDouble, 23), 0);
  }
}

// ---- the hour archive ----

TDateTime At(int Day, int Hour, int Minute = 0) { return EncodeDateTime(2023, 3, Day, Hour, Minute, 0, 0); }

// A VD's record as "paramid=value" texts.
TStrings Fields(const TARCRecord& Rec) {
  TStrings out;
  for (size_t i = 0; i < Rec.Count(); ++i)
    out.push_back(std::to_string(Rec[i].ParamID) + "=" + FloatToShortStr(Rec[i].AsDouble()));
  return out;
}

// An identified computer with two VDs on the 15th, 11:20, the newest hour
// record of VD 0 stamped 11:00 (the hour from 10:00) and 100 records kept.
struct TArc : TVIST {
  explicit TArc(TRigParams Params = {}) : TVIST(Params, 102, 2) {
    R.Line.Edit([](TSimVISTData& d) {
      d.Clock = At(15, 11, 20);
      d.VDs[0].Name = Win1251("Отопление 1");
      d.VDs[0].GMax = {1234, 500};
      d.VDs[0].GMin = {5, 1};
      d.VDs[0].GExponent = {2, 1};
      d.VDs[0].DUFD = 50;
      d.Days = 1;
      d.Hours = 9;
      TSimVISTArchive& a = d.VDs[0].Archive;
      a.LastUpDate = At(15, 11);
      a.TotalRecords = 100;
      a.Exponents = {1, 2, 3, 0};
      a.Totals = {10, 200, 3000, 40, 500, 6000, 700};
      a.Total64 = 8000000000LL;
      a.Fields[0] = 150;  // 1.5
      a.Fields[1] = 11;
      a.Fields[7] = 235;
      a.Fields[8] = -1000;
      a.Fields[11] = 0;
      a.Fields[12] = 42;
      a.Fields[14] = 77;
      a.Fields[16] = 9;
    });
    Answer("/SYS SPC 1", {});  // VD 1 (and every VD) without its configuration
    R.Rig.Poll();
    Answer("/SYS SPC 1", TSimVIST::Packet(99, {}));
    R.Line.Edit([](TSimVISTData& d) { d.Answers.clear(); });
    // past the time the silent requests' answers may still come, so that
    // the requests counted are asked once
    R.Rig.Advance(TNYLDevice::LateBoundMs);
    R.WireText();
  }
  TArchiveDevice& Dev() { return dynamic_cast<TArchiveDevice&>(R.Rig.Device()); }
  void Mask(uint32_t M, bool LSB = false) {
    R.Line.Edit([&](TSimVISTData& d) {
      d.VDs[0].Archive.Mask = M;
      d.VDs[0].Archive.LSBFirst = LSB;
    });
  }
};

const TStrings kRecordCall = {"", "CALL 255", "VDN 0", "/ARC/DLD H"};

TEST(VISTArchive, IdentityAndGating) {
  {
    TVIST d;
    d.Answer("VER", {});
    d.R.Rig.Poll();
    TArchiveDevice& dev = dynamic_cast<TArchiveDevice&>(d.R.Rig.Device());
    EXPECT_TRUE(dev.Readers.empty());
    EXPECT_TRUE(dev.GetArchiveIdentity(0).DevID.empty());
  }
  TArc d;
  EXPECT_EQ(d.Dev().Readers.size(), 2u);
  const TArchiveIdentity id = d.Dev().GetArchiveIdentity(1);
  EXPECT_EQ(id.DevID, "VIST_VD1_12345");
  EXPECT_EQ(id.TypeSet, 8u);
  EXPECT_EQ(id.DevClassID, 1);
  EXPECT_EQ(id.TypeName, Win1251("ВИС.Т T-09"));
  EXPECT_EQ(id.SerNum, "12345");
  EXPECT_EQ(id.Version, "3.2");
  EXPECT_EQ(id.Description, "VD1(1)");
  EXPECT_EQ(id.HDevNumber, 1);
  auto attrs = [](const TArchiveIdentity& I) {
    TStrings out;
    for (size_t i = 0; i < I.Attrs.Count(); ++i) out.push_back(std::to_string(I.Attrs[i].Tag) + "=" + I.Attrs[i].Text);
    return out;
  };
  // VD 1 was identified without its configuration; VD 0 with it.
  EXPECT_EQ(attrs(id), (TStrings{"10=VD1", "15=VD1", "11=1", "13=9", "12=1"}));
  EXPECT_TRUE(d.Dev().GetArchiveIdentity(2).DevID.empty());
  EXPECT_EQ(d.Dev().GetArchiveChannel(1), 51);

  // A computer whose VD 0 configuration was read.
  TVIST c({}, 102, 1);
  c.R.Line.Edit([](TSimVISTData& x) {
    x.VDs[0].Name = Win1251("ГВС north");
    x.VDs[0].GMax = {1234, 500};
    x.VDs[0].GMin = {5, 1};
    x.VDs[0].GExponent = {2, 1};
    x.VDs[0].DUFD = 50;
  });
  c.R.Rig.Poll();
  EXPECT_EQ(attrs(dynamic_cast<TArchiveDevice&>(c.R.Rig.Device()).GetArchiveIdentity(0)),
            (TStrings{"10=" + Win1251("ГВС north"), "15=" + Win1251("ГВС"), "11=0", "4=0.05", "5=0.1", "6=12.34",
                      "7=50", "1=50"}));

  // A VD specification too short for its flows: the VD stays without its
  // configuration.
  TVIST s({}, 102, 1);
  s.Answer("/SYS SPC 1", TSimVIST::Packet(31, TSimBytes(71, 1)));
  s.R.Rig.Poll();
  EXPECT_EQ(s.R.Rig.State(), stOk);
  EXPECT_EQ(attrs(dynamic_cast<TArchiveDevice&>(s.R.Rig.Device()).GetArchiveIdentity(0)),
            (TStrings{"10=VD0", "15=VD0", "11=0"}));

  // The archive waits while the computer's clock shows minute 58 or 59.
  struct Case {
    int Minute;
    bool Has;
  } cases[] = {{57, true}, {58, false}, {59, false}, {0, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Minute);
    d.R.Line.Edit([&](TSimVISTData& x) { x.Clock = At(15, k.Minute == 0 ? 11 : 10, k.Minute); });
    d.R.Rig.Poll();
    EXPECT_EQ(d.Dev().HasArchive(0), k.Has);
    EXPECT_EQ(d.Dev().StopArchiveRead(At(15, 10, k.Minute)), !k.Has);
  }
  EXPECT_TRUE(d.Dev().StopArchiveRead(-1e9));
  // Not while the device failed.
  d.Answer("CALL 255", {});
  d.R.Rig.Poll();
  EXPECT_FALSE(d.Dev().HasArchive(0));
}

TEST(VISTArchive, FirstRecord) {
  struct Case {
    int32_t Total;
    TDateTime Start;
  } cases[] = {{1, At(15, 11, 7)}, {0, At(15, 12, 7)}, {100, At(11, 8, 7)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Total);
    TArc d;
    d.R.Line.Edit([&](TSimVISTData& x) {
      x.VDs[0].Archive.TotalRecords = c.Total;
      x.VDs[0].Archive.LastUpDate = At(15, 11, 7);  // taken as sent
    });
    d.R.Debug();
    TDateTime start = 0;
    EXPECT_TRUE(d.Dev().GetDateTimeFirstRecord(0, atHour, start));
    EXPECT_EQ(DateTimeToMs(start), DateTimeToMs(c.Start));
    EXPECT_EQ(d.R.WireText(), Join({kRecordCall, kHangup}));
    EXPECT_TRUE(d.R.Logged("reading date time at first archive for VDC=0"));
  }
  TArc d;
  d.Answer("/ARC/DLD H", {});
  TDateTime start = 0;
  EXPECT_FALSE(d.Dev().GetDateTimeFirstRecord(0, atHour, start));
  EXPECT_TRUE(d.R.Logged("VISTARCHIVE: can't read binary packet for request: /ARC/DLD H"));
  // A head too short for its content tells nothing: the records are asked
  // for all the same.
  d.Answer("/ARC/DLD H", TSimVIST::Packet(20, TSimBytes(61, 0)));
  start = 1;
  EXPECT_TRUE(d.Dev().GetDateTimeFirstRecord(0, atHour, start));
  EXPECT_EQ(start, 0.0);
  EXPECT_TRUE(d.R.Logged("bad size of archive record"));
}

TEST(VISTArchive, Records) {
  const TStrings read = {"/ARC/DLD SET 0", "/ARC/DLD ="};
  // The newest hour: its fields, then the totals of the Mask bits 5, 6, 38,
  // 3, 4, 37, 9, 8.
  {
    TArc d;
    d.Mask(0x0001FFFF);
    TARCRecord rec;
    EXPECT_TRUE(d.Dev().GetArchiveRecord(0, atHour, At(15, 10), rec));
    EXPECT_EQ(d.R.WireText(), Join({kRecordCall, read, kHangup}));
    EXPECT_EQ(Fields(rec), (TStrings{"29=1.5", "27=1.1", "28=0",   "32=0",  "25=0", "26=0",        "31=0", "1=23.5",
                                     "14=0",   "13=0",   "11=4.2", "30=77", "48=0", "33=0.09",     "5=1",  "6=2",
                                     "38=3",   "3=4",    "4=5",    "37=6",  "9=7",  "8=8000000000"}));
    EXPECT_TRUE(d.R.Logged("reading last hour record, need add integrator values..."));
    EXPECT_TRUE(d.R.Logged("archive record read succefully"));
  }
  // Older hours: DeltaSet back from the newest, no totals.
  {
    TArc d;
    d.Mask(0x00000081);
    TARCRecord rec;
    EXPECT_TRUE(d.Dev().GetArchiveRecord(0, atHour, At(15, 7), rec));
    EXPECT_EQ(d.R.WireText(), Join({kRecordCall, {"/ARC/DLD SET 3", "/ARC/DLD ="}, kHangup}));
    EXPECT_EQ(Fields(rec), (TStrings{"29=1.5", "1=23.5"}));
    EXPECT_TRUE(d.R.Logged("head readed: LastUpDate=15-03-2023 11:00:00 TotalRecords=100"));
    EXPECT_TRUE(d.R.Logged("read archive record: 15-03-2023 07:00:00 DeltaSet=3"));
    // Older than the archive holds: an empty record.
    rec.Clear();
    EXPECT_TRUE(d.Dev().GetArchiveRecord(0, atHour, At(15, 11) - 101.0 / 24.0, rec));
    EXPECT_EQ(d.R.WireText(), Join({kRecordCall, kHangup}));
    EXPECT_EQ(rec.Count(), 0u);
    EXPECT_TRUE(d.R.Logged("archive record not found"));
    // An hour the computer has not closed yet.
    EXPECT_FALSE(d.Dev().GetArchiveRecord(0, atHour, At(15, 11), rec));
    EXPECT_EQ(d.R.WireText(), Join({kRecordCall, kHangup}));
    EXPECT_TRUE(d.R.Logged("VISTARCHIVE: Internal error"));
  }
  // Field 15 has its bytes the other way round from field 1.
  for (bool lsb : {true, false}) {
    SCOPED_TRACE(lsb);
    TArc d;
    d.Mask(1u << 1 | 1u << 15 | 1u << 20 | 1u << 21, lsb);
    d.Answer("/ARC/DLD =", TSimVIST::Packet(21, {7, 0, 0, 15, 3, 23, 0, 1, 2, 3, 4, 1, 2, 3, 4, 9, 9, 9, 9}));
    TARCRecord rec;
    EXPECT_TRUE(d.Dev().GetArchiveRecord(0, atHour, At(15, 6), rec));
    // 01020304h = 16909060, 04030201h = 67305985; field 1 is divided by 10^E0 = 10.
    const TStrings want = lsb ? TStrings{"27=6730598.5", "48=16909060"} : TStrings{"27=1690906", "48=67305985"};
    EXPECT_EQ(Fields(rec), want);
  }
}

// A record shorter than its Mask needs, and a head shorter than 62 bytes,
// count as the reads whose stamp does not match: three failed passes, then
// an empty record in the fourth. The record is asked once a pass.
TEST(VISTArchive, ShortRecordAndShortHead) {
  struct TCase {
    const char* Name;
    const char* Command;
    TSimBytes Answer;
    TStrings Wire;
  } cases[] = {
      {"record",
       "/ARC/DLD =", TSimVIST::Packet(21, {11, 0, 0, 15, 3, 23, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}),
       Join({kRecordCall, {"/ARC/DLD SET 3", "/ARC/DLD ="}, kHangup})},
      {"head", "/ARC/DLD H", TSimVIST::Packet(20, TSimBytes(61, 0)), Join({kRecordCall, kHangup})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TArc d;
    d.Mask(0x00007FFF);  // fields 0 .. 14: 40 bytes
    d.Answer(c.Command, c.Answer);
    for (int pass = 1; pass <= 4; ++pass) {
      SCOPED_TRACE(pass);
      TARCRecord rec;
      EXPECT_EQ(d.Dev().GetArchiveRecord(0, atHour, At(15, 7), rec), pass == 4);
      EXPECT_EQ(d.R.WireText(), c.Wire);
      EXPECT_EQ(rec.Count(), 0u);
    }
    EXPECT_EQ(d.R.Rig.LoggedCount("VISTARCHIVE: bad size of archive record"), 3u);
    EXPECT_EQ(d.R.Rig.LoggedCount("bad size of archive record, insert null record"), 1u);
    // A good record starts the count again.
    d.R.Line.Edit([](TSimVISTData& x) { x.Answers.clear(); });
    TARCRecord rec;
    EXPECT_TRUE(d.Dev().GetArchiveRecord(0, atHour, At(15, 7), rec));
    EXPECT_EQ(rec.Count(), 12u);
    d.Answer(c.Command, c.Answer);
    EXPECT_FALSE(d.Dev().GetArchiveRecord(0, atHour, At(15, 7), rec));
  }
}

// Stamps that never match: three failed passes, then an empty record; a
// match starts the count again.
TEST(VISTArchive, StampsThatNeverMatch) {
  TArc d;
  d.Mask(0x1);
  d.R.Line.Edit([](TSimVISTData& x) { x.VDs[0].Archive.StampShift = 2; });
  TStrings tries;
  for (int i = 0; i < 5; ++i) tries.insert(tries.end(), {"/ARC/DLD SET 2", "/ARC/DLD ="});
  for (int pass = 1; pass <= 5; ++pass) {
    SCOPED_TRACE(pass);
    TARCRecord rec;
    const bool got = d.Dev().GetArchiveRecord(0, atHour, At(15, 8), rec);
    EXPECT_EQ(d.R.WireText(), Join({kRecordCall, tries, kHangup}));
    EXPECT_EQ(got, pass >= 4);
    EXPECT_EQ(rec.Count(), 0u);
  }
  EXPECT_TRUE(d.R.Logged("VISTARCHIVE: Unknown datetime at readed archive record"));
  EXPECT_TRUE(d.R.Logged("unknown datetime at readed archive record, insert null record"));
  d.R.Line.Edit([](TSimVISTData& x) { x.VDs[0].Archive.StampShift = 0; });
  TARCRecord rec;
  EXPECT_TRUE(d.Dev().GetArchiveRecord(0, atHour, At(15, 8), rec));
  EXPECT_EQ(rec.Count(), 1u);
  d.R.Line.Edit([](TSimVISTData& x) { x.VDs[0].Archive.StampShift = 2; });
  EXPECT_FALSE(d.Dev().GetArchiveRecord(0, atHour, At(15, 8), rec));
}

// Through the archive reader over two days of fake time, the computer adding
// one record an hour: every hour stored once, the newest read with the
// totals, nothing asked while the clock shows minute 58 or 59.
TEST(VISTArchive, TwoDaysThroughTheReader) {
  TVIST d({{"USEARCHIVES", Variant(true)}});
  d.R.Rig.Channel(dtDouble, 0);
  TFakeArchiveStore& store = d.R.Store();
  d.R.Line.Edit([&](TSimVISTData& x) {
    x.Clock = 0;  // the host's (fake) clock
    TSimVISTArchive& a = x.VDs[0].Archive;
    a.First = d.R.Clock().Now() - 5.0 / 24.0;
    a.Mask = 0x4003;
    a.Fields = {{1, 2, 3}};
    a.Exponents = {0, 0, 0, 0};
    a.Totals = {5, 6, 7, 8, 9, 10, 11};
  });
  // 13 minutes a step: every minute of the hour comes round.
  int quiet = 0;
  for (int i = 0; i < 2 * 24 * 60 / 13; ++i) {
    d.R.Rig.Advance(13 * 60000);
    const TDateParts p = DecodeDateTime(d.R.Clock().Now());
    d.R.WireText();
    d.R.Rig.Poll();
    if (p.Min >= 58) {
      ++quiet;
      for (const std::string& w : d.R.WireText()) EXPECT_EQ(w.rfind("/ARC", 0), std::string::npos) << w;
    }
  }
  EXPECT_GT(quiet, 0);
  std::map<std::string, int> writes;
  for (const std::string& c : store.Calls)
    if (c.rfind("WriteDBRecord VIST_VD0_12345", 0) == 0) ++writes[c];
  for (const auto& [call, n] : writes) EXPECT_EQ(n, 1) << call;
  const std::map<int64_t, int32_t> rows = store.RowsPerTime("VIST_VD0_12345", 1);
  ASSERT_GE(rows.size(), 48u);
  // Every hour from the first to the newest, the newest with its two fields
  // and the totals of Mask bits 1 and 0 and 14.
  const int64_t hour = 3600000;
  for (auto it = std::next(rows.begin()); it != rows.end(); ++it) EXPECT_EQ(it->first - std::prev(it)->first, hour);
  EXPECT_EQ(rows.rbegin()->second, 6);
  // The reader starts at the oldest record's stamp, the end of its hour:
  // the oldest hour the computer keeps (stored under its stamp - 1 h) is
  // never read; the computer is about to overwrite it anyway.
  const TDateTime oldest = d.R.Line.Data().VDs[0].Archive.First;
  EXPECT_EQ(rows.begin()->first, DateTimeToMs(oldest));
  // A record is due a while after its hour has closed.
  EXPECT_GE(rows.rbegin()->first, DateTimeToMs(d.R.Clock().Now()) - 3 * hour);
}

// A computer that notes the time of its clock at every archive request, by
// VD, and whose record of VD 0 stamped Spoiled (the end of its hour) comes
// without its fields.
class TWatchedVIST : public TSimVIST {
 public:
  std::map<std::string, std::vector<TDateTime>> Requests;  // "VDN i" -> times
  TDateTime Spoiled = 0;

 protected:
  TSimBytes Reply(const TSimBytes& Request) override {
    const std::string cmd(Request.begin(), Request.end() - 1);
    if (cmd.rfind("VDN ", 0) == 0) FVD = cmd;
    if (cmd.rfind("/ARC/", 0) == 0) Requests[FVD].push_back(Now());
    TSimBytes a = TSimVIST::Reply(Request);
    if (cmd == "/ARC/DLD =" && FVD == "VDN 0" && a.size() >= 13) {
      const TDateParts p = DecodeDateTime(Spoiled);
      const uint8_t stamp[6] = {
          static_cast<uint8_t>(p.Hour),       0, 0, static_cast<uint8_t>(p.Day), static_cast<uint8_t>(p.Month),
          static_cast<uint8_t>(p.Year - 2000)};
      if (std::equal(stamp, stamp + 6, a.begin() + 6)) return Packet(21, TSimBytes(a.begin() + 6, a.begin() + 13));
    }
    return a;
  }

 private:
  std::string FVD;
};

// Two VDs on the host's (fake) clock, each with an hour archive from five
// hours back, read through the archive reader.
struct TWatched {
  TWatched() : R("VIST", {{"SPEED", Variant(int32_t{19200})}, {"USEARCHIVES", Variant(true)}}) {
    R.Rig.Channel(dtDouble, 0);
    R.Store();
    R.Line.Edit([&](TSimVISTData& x) {
      x.VDC = 2;
      x.VDs.resize(2);
      for (TSimVISTVD& vd : x.VDs) {
        vd.Archive.First = R.Clock().Now() - 5.0 / 24.0;
        vd.Archive.Mask = 0x3;
        vd.Archive.Fields = {{1, 2}};
      }
    });
  }
  std::map<int64_t, int32_t> Rows(int VD) {
    return R.Store().RowsPerTime("VIST_VD" + std::to_string(VD) + "_12345", 1);
  }
  TMeterRig<TWatchedVIST> R;
};

// The record of one hour comes short in every pass: after the fourth pass
// on it an empty record is stored for it and the hours after it follow.
TEST(VISTArchive, AShortRecordIsStoredEmptyAndTheArchiveGoesOn) {
  TWatched w;
  const TDateTime now = w.R.Clock().Now();  // 15 March 12:00
  w.R.Line.Spoiled = now - 3.0 / 24.0;      // the hour from 08:00
  for (int pass = 0; pass < 6; ++pass) w.R.Rig.PollAfter(60000);
  const std::map<int64_t, int32_t> rows = w.Rows(0);
  std::map<int64_t, int32_t> want;
  for (int h = 7; h <= 10; ++h) want[DateTimeToMs(now - (12 - h) / 24.0)] = h == 8 ? 1 : 2;
  EXPECT_EQ(rows, want);
  EXPECT_EQ(w.R.Rig.LoggedCount("bad size of archive record, insert null record"), 1u);
  EXPECT_EQ(w.Rows(1).size(), 4u);  // the other VD is not held up
}

// No archive request goes out while the computer's clock shows minute 58 or
// 59, for either VD, though the clock was read before the first VD's
// records were read.
TEST(VISTArchive, NoRequestInMinutes58And59) {
  TWatched w;
  w.R.Line.Edit([&](TSimVISTData& x) {
    for (TSimVISTVD& vd : x.VDs) vd.Archive.First = w.R.Clock().Now() - 30.0 / 24.0;
  });
  w.R.Rig.Advance((57 * 60 + 20) * 1000);  // 12:57:20
  while (w.R.Clock().Now() < EncodeDateTime(2023, 3, 15, 13, 2, 0, 0)) w.R.Rig.PollAfter(5000);
  for (const char* vd : {"VDN 0", "VDN 1"}) {
    SCOPED_TRACE(vd);
    const std::vector<TDateTime>& times = w.R.Line.Requests[vd];
    int before = 0, after = 0;
    for (TDateTime t : times) {
      const TDateParts p = DecodeDateTime(t);
      EXPECT_TRUE(p.Min < 58) << FormatDateTime("hh:nn:ss.zzz", t);
      (p.Hour == 12 ? before : after) += 1;
    }
    EXPECT_GT(before, 0);
    EXPECT_GT(after, 0);
  }
}

// Three VDs whose values, heads and records all differ, polled with their
// archives while every seventh answer comes late (the packets of one VD are
// the same shape as another's): no value is shown and no record stored that
// a line without faults does not give, and values and records still come:
// at least half as many as without faults (TLateCounts).
TEST(VISTArchive, LateAnswersNeverLandInAnotherRequest) {
  constexpr int kWaitMs = 25 * 20;  // a packet's wait at TIMEOUT 600
  std::vector<TShownValue> channels;
  for (uint16_t low = '2'; low <= '4'; ++low)
    for (uint16_t p = 0; p < 23; ++p) channels.push_back({dtDouble, static_cast<uint16_t>(p << 8 | low), 0});
  std::map<std::string, std::vector<std::string>> clean;
  TLateCounts counts("VIST");
  for (const TLateRun& run : LateRunsAfterAClean()) {
    SCOPED_TRACE(run.Name);
    TRig r("VIST", {{"SPEED", Variant(int32_t{19200})}, {"USEARCHIVES", Variant(true)}});
    r.Store();
    r.Line.SetWireTime(true);  // answers take their time on the line
    r.Line.Edit([&](TSimVISTData& x) {
      x.VDC = 3;
      x.VDs.resize(3);
      for (int i = 0; i < 3; ++i) {
        TSimVISTVD& vd = x.VDs[static_cast<size_t>(i)];
        vd.Name = "VD" + std::to_string(i);
        for (int k = 0; k < 8; ++k) vd.Totals[static_cast<size_t>(k)] = {true, 1000 * (i + 1) + k, 1};
        for (int k = 0; k < 15; ++k) vd.Current[static_cast<size_t>(k)] = {true, 50 * (i + 1) + k, 1};
        vd.Archive.First = r.Clock().Now() - 5.0 / 24.0;
        vd.Archive.Mask = 0x4003;
        vd.Archive.Fields = {{10 * (i + 1), 10 * (i + 1) + 1, 10 * (i + 1) + 2}};
        vd.Archive.Totals = {100 * i + 5, 100 * i + 6,  100 * i + 7, 100 * i + 8,
                             100 * i + 9, 100 * i + 10, 100 * i + 11};
      }
    });
    for (const TShownValue& c : channels) r.Rig.Channel(c.DType, c.Addr);
    if (run.Times == 0) {
      r.Rig.Poll();
      channels = ShownValues(r.Rig, channels);
    } else {
      HoldEveryNth(r.Line, kCountEvery, kWaitMs, run);
    }
    const TDateTime start = r.Clock().Now();
    int ok = 0;
    const std::vector<std::string> wrong =
        counts.Poll(r.Rig, run.Times == 0, 30, 1000, channels, &ok, [&] { return StoredRecords(r.Store()).size(); });
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    EXPECT_GT(ok, 0);
    counts.Add(run.Name);
    const size_t records = StoredRecords(r.Store()).size();
    const double seconds = (r.Clock().Now() - start) * 86400.0;
    if (run.Times == 0) {
      EXPECT_EQ(records, 12u);  // four closed hours of each VD
      // the lines with faults take longer: the clean run goes on for an
      // hour, so that it has every record they can have (the hour from
      // 11:00 with the totals of its head)
      r.Rig.PollFor(12, 300000);
      clean = StoredRecords(r.Store());
      ASSERT_EQ(clean.size(), 15u);
    }
    const std::vector<std::string> unlike = RecordsNotIn(r.Store(), clean);
    EXPECT_TRUE(unlike.empty()) << unlike.size() << " records unlike, first: " << unlike.front();
    EXPECT_GE(records, 12u);
    std::printf("VIST %s: %zu records stored, %d values shown in 30 polls (%.0f s)\n", run.Name, records, ok, seconds);
  }
  counts.Report();
}

}  // namespace
