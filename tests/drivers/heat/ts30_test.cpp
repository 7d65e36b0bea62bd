// The TS30 heat computer driver (model key "TS30") against the simulated
// computer on the device's own line (and once behind the converter unit on
// the bus), on the rig's fake clock (15 March 2023 12:00): the exact requests
// of a first and a later poll, the configuration with the system type its
// formulas make, the values of the channels, the faults with the states and
// periods they leave, and the hour, day and month records that reach an
// archive database in memory.
#include "sim/line/ts30.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/support/number_helpers.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/win1251.h"
#include "tests/support/driver_rig.h"
#include "tests/support/fake_archive_store.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"

namespace {

using TParams = std::vector<std::pair<std::string, Variant>>;
using TStrings = std::vector<std::string>;

constexpr double kSecond = 1.0 / 86400.0;

// The computer's line as the device's own line, failing on request; sending
// can also fail after a number of frames.
class TTestLine : public TFlakyLine {
 public:
  using TFlakyLine::TFlakyLine;
  bool Send(const uint8_t* Buf, uint16_t Len) override {
    if (SendsBeforeFailure == 0) return false;
    if (SendsBeforeFailure > 0) --SendsBeforeFailure;
    return TFlakyLine::Send(Buf, Len);
  }

  int SendsBeforeFailure = -1;  // -1: never fails
};

// Every channel address of the computer.
std::vector<uint16_t> AllAddresses() {
  std::vector<uint16_t> a(30);
  for (uint16_t i = 0; i < a.size(); ++i) a[i] = i;
  return a;
}

// A TS30 device in [DIRECT] with DEBUG=1 on the simulated computer, with
// dtDouble channels at Addresses.
struct TTS30Rig {
  explicit TTS30Rig(const TParams& Params = {}, const std::vector<uint16_t>& Addresses = AllAddresses()) {
    for (const auto& [name, value] : Params) Rig.Param(name, value);
    Rig.Param("DEBUG", 1);
    for (uint16_t a : Addresses) Rig.Channel(dtDouble, a);
    Rig.Line(Sim);
    Line = &Rig.FailingLine<TTestLine>();
  }
  // The requests the computer took since the last call without their CRC
  // (the computer answers only frames whose CRC is right).
  TStrings Requests() {
    TStrings out;
    for (const TSimBytes& r : Sim.TakeRequests()) out.push_back(Hex(TSimBytes(r.begin(), r.end() - 2)));
    return out;
  }
  // How often the device logged Line since the last call (forgets the log).
  size_t Count(const std::string& Line) {
    const TStrings d = Rig.TakeDeviceLines();
    return static_cast<size_t>(std::count(d.begin(), d.end(), Line));
  }
  double Seconds() { return Rig.Device().Period / kSecond; }

  TSimTS30 Sim;
  TDriverRig Rig{"TS30", {.Port = TRigPort::Direct}};
  TTestLine* Line = nullptr;  // owned by the device
};

const TStrings kIdent = {"01 11"};
// Serial number, formulas W1 W2, W3, W4 .. W6, flow kinds, summer months,
// cold water in winter and in summer.
const TStrings kConfig = {"01 03 80 00 00 02", "01 03 00 13 00 0A", "01 03 00 3C 00 05", "01 03 00 41 00 06",
                          "01 03 00 53 00 03", "01 03 00 50 00 03", "01 03 C0 08 00 02", "01 03 C0 60 00 02"};
// Every group of current values, then the clock.
const TStrings kValues = {
    "01 04 C0 12 00 06",  // Qm1 .. Qm3
    "01 04 C0 18 00 06",  // Qv1 .. Qv3
    "01 04 C0 46 00 06",  // t1 .. t3
    "01 04 80 06 00 06",  // M1 .. M3
    "01 04 80 0C 00 06",  // V1 .. V3
    "01 04 80 12 00 04",  // Tnar, Tpr
    "01 04 C0 0C 00 06",  // E1 .. E3
    "01 04 C0 4C 00 06",  // E4 .. E6
    "01 04 80 00 00 06",  // W1 .. W3, integer parts
    "01 04 C0 3C 00 06",  // fractions
    "01 04 80 3E 00 06",  // W4 .. W6, integer parts
    "01 04 C0 52 00 06",  // fractions
};
const std::string kClock = "01 03 80 10 00 02";

TStrings Join(std::initializer_list<TStrings> Parts) {
  TStrings all;
  for (const TStrings& p : Parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---- polls ----

TEST(TS30, FirstPollIdentifiesAndReadsTheConfigurationLaterPollsOnlyValues) {
  TTS30Rig r;
  EXPECT_EQ(r.Rig.Device().DeviceID, "TS30");
  EXPECT_DOUBLE_EQ(r.Seconds(), 1.0);
  r.Rig.Poll();
  const std::vector<TSimBytes> frames = r.Sim.Requests();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(Hex(frames.front()), "01 11 C0 2C");
  EXPECT_EQ(Hex(frames.back()), "01 03 80 10 00 02 EC 0E");
  EXPECT_EQ(r.Requests(), Join({kIdent, kConfig, kValues, {kClock}}));
  EXPECT_EQ(r.Sim.LineEvents(), TStrings{"4800 8N2"});
  EXPECT_EQ(r.Rig.TakeDeviceLines(), (TStrings{
                                         "detected: Type='TSR-030' Version='v2.1.0.3.17' SN=300123",
                                         "w_index[1] = 1",
                                         "w_index[2] = 2",
                                         "System type = 2",
                                         "data read successfully, internal DateTime: 15-03-2023 12:00:00",
                                     }));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Seconds(), 600);

  r.Rig.Advance(600000);
  EXPECT_TRUE(r.Rig.Poll(false));
  EXPECT_EQ(r.Requests(), Join({kValues, {kClock}}));
  EXPECT_EQ(r.Sim.LineEvents().size(), 1u);  // the mode once
  EXPECT_EQ(r.Rig.TakeDeviceLines(), TStrings{"data read successfully, internal DateTime: 15-03-2023 12:10:00"});
}

TEST(TS30, ValuesAsChannels) {
  TTS30Rig r;
  r.Sim.SetInputFloats(49170, {1.5f, -2.25f, 0});
  r.Sim.SetInputFloats(49176, {3.5f, 0, 7});
  r.Sim.SetInputFloats(49222, {70.25f, 40.5f, 5});
  r.Sim.SetInputLongs(32774, {12345, 0xFFFFFFFF, 0});  // -1: thousandths of a signed number
  r.Sim.SetInputLongs(32780, {1000, 2000, 3000});
  r.Sim.SetInputLongs(32786, {7200, 5400});  // seconds
  r.Sim.SetInputFloats(49164, {4.1868f, 0, 41.868f});
  r.Sim.SetInputFloats(49228, {8.3736f, 0, 0});
  r.Sim.SetInputLongs(32768, {4186, 0xFFFFEFA6, 0});  // -4186
  r.Sim.SetInputFloats(49212, {0.8f, -0.8f, 0.5f});
  r.Sim.SetInputLongs(32830, {41868, 0, 2});
  r.Sim.SetInputFloats(49234, {0, 0, 0.25f});
  r.Sim.SetClockOffset(90 * kSecond);
  r.Rig.Poll();
  ASSERT_EQ(r.Rig.State(), stOk);
  struct TCase {
    uint16_t Addr;
    double Want;
  };
  const TCase cases[] = {
      {1, 1.5},
      {2, -2.25},
      {4, 3.5},
      {6, 7},
      {7, 70.25},
      {8, 40.5},
      {10, 12.345},
      {11, -0.001},
      {13, 1},
      {15, 3},
      {16, 2},
      {17, 1.5},
      {18, 1},  // GJ to Gcal
      {20, 10},
      {21, 2},
      {24, 1},  // J to kcal, integer part and fraction
      {25, -1},
      {26, 0.5 / 4186.8},
      {27, 10},
      {29, 2.25 / 4186.8},
      {0, EncodeDateTime(2023, 3, 15, 12, 1, 30, 0)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Addr);
    EXPECT_NEAR(r.Rig.Number(dtDouble, c.Addr), c.Want, 1e-6);
    EXPECT_NEAR(r.Rig.Number(dtFloat, c.Addr), c.Want, c.Addr == 0 ? 0.01 : 1e-4);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, c.Addr), stOk);
  }
  EXPECT_EQ(Hex(r.Rig.Value(dtFloat, 1)), "00 00 C0 3F");
  EXPECT_EQ(Hex(r.Rig.Value(dtDouble, 1)), "00 00 00 00 00 00 F8 3F");
  // other types have no value; addresses from 30 on are never written
  for (uint8_t dtype : {dtBit, dtByte, dtLong, dtWord, dtString, dtTemperature})
    EXPECT_TRUE(r.Rig.Value(dtype, 1).empty()) << int(dtype);
  EXPECT_EQ(Hex(r.Rig.Value(dtDouble, 30)), "00 00 00 00 00 00 00 00");
  EXPECT_EQ(r.Rig.TakeDeviceLines().back(), "data read successfully, internal DateTime: 15-03-2023 12:01:30");
}

// A group is read only when one of its addresses has a channel, whatever its
// type; the clock always.
TEST(TS30, OnlyTheGroupsOfConfiguredChannelsAreRead) {
  struct TCase {
    const char* Name;
    std::vector<std::pair<uint8_t, uint16_t>> Channels;
    TStrings Requests;
  } cases[] = {
      {"no channel", {}, {}},
      {"the clock", {{dtDouble, 0}}, {}},
      {"Qm2", {{dtFloat, 2}}, {kValues[0]}},
      {"Qv3 as a long", {{dtLong, 6}}, {kValues[1]}},
      {"t3, Tpr and addresses beyond",
       {{dtDouble, 9}, {dtDouble, 17}, {dtDouble, 30}, {dtDouble, 65535}},
       {kValues[2], kValues[5]}},
      {"in the order of the groups", {{dtDouble, 25}, {dtDouble, 10}}, {kValues[3], kValues[8], kValues[9]}},
      {"E5", {{dtDouble, 22}}, {kValues[7]}},
      {"W6", {{dtDouble, 29}}, {kValues[10], kValues[11]}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTS30Rig r({}, {});
    for (const auto& [dtype, addr] : c.Channels) r.Rig.Channel(dtype, addr);
    r.Rig.Poll();
    EXPECT_EQ(r.Requests(), Join({kIdent, kConfig, c.Requests, {kClock}}));
    r.Rig.Poll();
    EXPECT_EQ(r.Requests(), Join({c.Requests, {kClock}}));
    EXPECT_EQ(r.Rig.State(), stOk);
  }
}

// The identification text up to its first zero byte: the last 11 characters
// are the version, the ones before the type, both trimmed. Only a version
// of 11 characters with '3' as its 8th is a model 3 with E4 .. E6, W4 .. W6
// and archives.
TEST(TS30, TheVersionTellsAModel3) {
  struct TCase {
    std::string Ident;  // the answer's data
    const char* Detected;
    bool Model3;
  } cases[] = {
      {std::string("TSR-030 v2.1.0.3.17\0v9.9.9.9.99", 31), "Type='TSR-030' Version='v2.1.0.3.17'", true},
      {std::string("\x01 TSR-030\tv2.1.0.3.17  ", 23), "Type='TSR-030\tv2' Version='.1.0.3.17'", false},
      {"TSR-030 v2.1.0.4.17", "Type='TSR-030' Version='v2.1.0.4.17'", false},
      {"TSR-030 v2.1.0.3.1 ", "Type='TSR-030' Version='v2.1.0.3.1'", false},  // 10 characters
      {"v2.1.0.3.1", "Type='' Version='v2.1.0.3.1'", false},
      {"TS30V01.00.03.1", "Type='TS30' Version='V01.00.03.1'", false},
      {"TS30V01.003.01", "Type='TS3' Version='0V01.003.01'", true},
      {"TS30V01.0.03.01", "Type='TS30' Version='V01.0.03.01'", true},
      {"", "Type='' Version=''", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Detected);
    TTS30Rig r({{"USEARCHIVES", true}});
    TFakeArchiveStore store;
    r.Rig.List().SetResource(&store);
    r.Sim.SetSlaveId(TSimBytes(c.Ident.begin(), c.Ident.end()));
    r.Sim.SetInputFloats(49228, {1, 2, 3});
    r.Sim.SetInputLongs(32830, {4186800, 0, 0});
    r.Rig.Poll();
    EXPECT_EQ(r.Count(std::string("detected: ") + c.Detected + " SN=300123"), 1u);
    EXPECT_EQ(r.Rig.State(), stOk);
    const TStrings requests = r.Requests();
    for (size_t g : {7, 10, 11})
      EXPECT_EQ(std::count(requests.begin(), requests.end(), kValues[g]), c.Model3 ? 1 : 0) << g;
    EXPECT_NEAR(r.Rig.Number(dtDouble, 22), c.Model3 ? 2 / 4.1868 : 0, 1e-6);
    EXPECT_NEAR(r.Rig.Number(dtDouble, 27), c.Model3 ? 1000 : 0, 1e-6);
    EXPECT_EQ(store.CountCalls("Reg_Device"), c.Model3 ? 1u : 0u);
  }
}

TEST(TS30, SpeedSlaveAddressRetriesAndPeriod) {
  struct TCase {
    const char* Name;
    TParams Params;
    const char* Mode;
    std::string Request;  // the identification
    double Period;        // s after a good poll
    bool Unsupported;
    const char* Warning = "";  // the warning line of a value out of range
  } cases[] = {
      {"defaults", {}, "4800 8N2", "01 11 C0 2C", 600, false},
      {"1200 baud", {{"SPEED", 1200}}, "1200 8N2", "01 11 C0 2C", 600, false},
      {"2400 baud", {{"SPEED", "2400"}}, "2400 8N2", "01 11 C0 2C", 600, false},
      {"9600 baud",
       {{"SPEED", 9600}},
       "4800 8N2",
       "01 11 C0 2C",
       600,
       true,
       "SPEED 9600 is out of range, default 4800 used"},
      // an unsigned SPEED: -1 is no speed the line has; the warning names the speed used
      {"SPEED -1",
       {{"SPEED", -1.0}},
       "4800 8N2",
       "01 11 C0 2C",
       600,
       true,
       "SPEED -1 is out of range, default 4800 used"},
      {"SPEED 2^31",
       {{"SPEED", 2147483648.0}},
       "4800 8N2",
       "01 11 C0 2C",
       600,
       true,
       "SPEED 2147483648 is out of range, default 4800 used"},
      {"SPEED beyond 32 bits",
       {{"SPEED", 99999999999.0}},
       "4800 8N2",
       "01 11 C0 2C",
       600,
       true,
       "SPEED 99999999999 is out of range, default 4800 used"},
      {"slave 7", {{"ADDR", 7}}, "4800 8N2", "07 11 C3 8C", 600, false},
      {"slave 7 (the low byte)",
       {{"ADDR", 0x107}},
       "4800 8N2",
       "07 11 C3 8C",
       600,
       false,
       "ADDR 263 is out of range, 7 used"},
      {"half a minute", {{"PERIOD", 0.5}}, "4800 8N2", "01 11 C0 2C", 30, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTS30Rig r(c.Params, {0});
    r.Sim.SetAddress(c.Request[1] == '7' ? 7 : 1);
    r.Rig.Poll();
    EXPECT_EQ(r.Sim.LineEvents(), TStrings{c.Mode});
    const std::vector<TSimBytes> frames = r.Sim.Requests();
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(Hex(frames[0]), c.Request);
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_DOUBLE_EQ(r.Seconds(), c.Period);
    if (*c.Warning) {
      EXPECT_EQ(r.Rig.OutOfRangeLines(), TStrings{c.Warning});
    }
    EXPECT_EQ(r.Count("ERROR: Not supported transfer rate"), c.Unsupported ? 1u : 0u);
  }

  // RETRY: the attempts of every register read; the identification is asked once.
  for (int retry : {1, 5}) {
    TTS30Rig r({{"RETRY", retry}}, {0});
    r.Sim.Inject(TSimFaultKind::Silence, 0, 0, -1);
    r.Rig.Poll();
    EXPECT_EQ(r.Requests(), kIdent);
    r.Sim.ClearFaults();
    r.Sim.Inject(TSimFaultKind::Delay, 0, 0, 1);
    r.Sim.Inject(TSimFaultKind::Silence, 0, 0, -1);
    r.Rig.Poll();
    EXPECT_EQ(r.Requests(), Join({kIdent, TStrings(static_cast<size_t>(retry), kConfig[0])}));
  }
}

// A computer that fails an answer: stFailure and 20 s to the next poll; a
// configuration that failed half way is read again from the identification.
TEST(TS30, AnswerFaults) {
  struct TCase {
    const char* Name;
    int Answered;  // answers that go through first
    TSimFaultKind Fault;
    int Param;
    std::string Line;
  } cases[] = {
      {"silent computer", 0, TSimFaultKind::Silence, 0, "device not answer (1)"},
      {"identification cut short", 0, TSimFaultKind::Truncate, 2, "device not answer (1)"},
      {"identification with an exception", 0, TSimFaultKind::ErrorAnswer, 1, "device not answer (2)"},
      {"identification with a bad CRC", 0, TSimFaultKind::BadCheck, 0, "bad checksum"},
      {"serial number", 1, TSimFaultKind::Silence, 0, "can't read serial number"},
      {"formulas of W1, W2", 2, TSimFaultKind::ErrorAnswer, 2, Win1251("Невозможно прочитать формулы для W1 W2.")},
      {"formula of W3", 3, TSimFaultKind::BadCheck, 0, Win1251("Невозможно прочитать формулы для W3.")},
      {"sums", 4, TSimFaultKind::Truncate, 5, Win1251("Невозможно прочитать формулы для W4 W5 W6.")},
      {"flow kinds", 5, TSimFaultKind::Silence, 0,
       Win1251("Невозможно прочитать дополнительные параметры конфигурации.")},
      {"summer months", 6, TSimFaultKind::Silence, 0,
       Win1251("Невозможно прочитать месяцы применения летней температуры.")},
      {"winter cold water", 7, TSimFaultKind::Silence, 0,
       Win1251("Невозможно прочитать температуру холодной воды зимой.")},
      {"summer cold water", 8, TSimFaultKind::Silence, 0,
       Win1251("Невозможно прочитать температуру холодной воды летом.")},
      {"Qm", 9, TSimFaultKind::ErrorAnswer, 4, "can't read Qm1, Qm2, Qm3"},
      {"Tnar", 14, TSimFaultKind::BadCheck, 0, "can't read Tnar, Tpr"},
      {"E4 .. E6", 16, TSimFaultKind::Silence, 0, "can't read E3, E4, E5"},
      {"fractions of W1 .. W3", 18, TSimFaultKind::Silence, 0, "can't read float part W1, W2, W3"},
      {"integer parts of W4 .. W6", 19, TSimFaultKind::Silence, 0, "can't read integer part W4, W5, W6"},
      {"the clock", 21, TSimFaultKind::BadCheck, 0, "can't read current date/time"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTS30Rig r;
    if (c.Answered) r.Sim.Inject(TSimFaultKind::Delay, 0, 0, c.Answered);
    r.Sim.Inject(c.Fault, c.Param, 0, -1);
    r.Rig.Poll();
    const size_t attempts = c.Answered == 0 ? 1 : 3;
    EXPECT_EQ(r.Requests().size(), static_cast<size_t>(c.Answered) + attempts);
    EXPECT_EQ(r.Count(c.Line), 1u);
    EXPECT_EQ(r.Rig.State(), stFailure);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 1), stFailure);
    EXPECT_DOUBLE_EQ(r.Seconds(), 20);

    // Not due before 20 s; then the configuration again where it failed.
    r.Sim.ClearFaults();
    r.Rig.Advance(19000);
    EXPECT_FALSE(r.Rig.Poll(false));
    r.Rig.Advance(1000);
    EXPECT_TRUE(r.Rig.Poll(false));
    const TStrings again = r.Requests();
    EXPECT_EQ(again.front(), c.Answered <= 8 ? kIdent[0] : kValues[0]);
    EXPECT_EQ(again.back(), kClock);
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_DOUBLE_EQ(r.Seconds(), 600);
  }
}

// The identification's answer names nothing (its address and function are
// not looked at): after the serial number's three attempts are given up, the
// poll that reads the configuration again asks it only once their late
// answers have passed, whenever they come, so that none passes for its text.
TEST(TS30, TheIdentificationIsAskedOnceNoLateAnswerMayCome) {
  int failed = 0;  // holds that failed the serial number (a shorter one is taken by its repeat)
  for (int hold = 300; hold <= 3000; hold += 50) {
    SCOPED_TRACE("serial number answers held " + std::to_string(hold) + " ms");
    TTS30Rig r;
    r.Sim.Inject(TSimFaultKind::Delay, 0, 0, 1);
    r.Sim.Inject(TSimFaultKind::Delay, hold, 1, 3);
    r.Rig.Poll();
    if (r.Rig.State() != stFailure) continue;
    ++failed;
    r.Rig.TakeDeviceLines();
    r.Rig.Poll();
    EXPECT_EQ(r.Count("detected: Type='TSR-030' Version='v2.1.0.3.17' SN=300123"), 1u);
  }
  EXPECT_GT(failed, 0);
}

// The identification is asked once per poll, and a poll it fails reads the
// configuration again from it: on a line whose answers were seen to come
// late, it is waited for as late as they came, not the 200 ms of an answer
// in time.
TEST(TS30, TheIdentificationIsWaitedForAsLateAsTheLinesAnswersCame) {
  for (int hold : {600, 1200, 3000}) {
    SCOPED_TRACE("answers held " + std::to_string(hold) + " ms");
    TTS30Rig r;
    r.Sim.Inject(TSimFaultKind::Delay, 0, 0, 1);
    r.Sim.Inject(TSimFaultKind::Delay, hold, 0, 3);  // the serial number's
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stFailure);
    r.Rig.TakeDeviceLines();
    r.Sim.Inject(TSimFaultKind::Delay, hold, 0, 1);  // the identification's
    r.Rig.Poll();
    EXPECT_EQ(r.Count("detected: Type='TSR-030' Version='v2.1.0.3.17' SN=300123"), 1u);
    EXPECT_EQ(r.Rig.State(), stOk);
  }
}

// The groups read before a failure keep their new values, the ones after
// their old ones.
TEST(TS30, AFailedGroupEndsThePoll) {
  TTS30Rig r;
  r.Sim.SetInputFloats(49170, {1, 2, 3});
  r.Sim.SetInputFloats(49176, {4, 5, 6});
  r.Rig.Poll();
  r.Sim.SetInputFloats(49170, {10, 20, 30});
  r.Sim.SetInputFloats(49176, {40, 50, 60});
  r.Sim.Inject(TSimFaultKind::Delay, 0, 0, 1);
  r.Sim.Inject(TSimFaultKind::Silence, 0, 0, 3);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_EQ(r.Rig.Number(dtDouble, 1), 10);
  EXPECT_EQ(r.Rig.Number(dtDouble, 4), 4);
  EXPECT_EQ(r.Count("can't read Qv1, Qv2, Qv3"), 1u);
}

// What never reaches the line is a path failure: stError.
TEST(TS30, PathFailures) {
  struct TCase {
    const char* Name;
    bool FailMode;
    int Sends;  // requests sent before sending fails
    const char* Line;
  } cases[] = {
      {"the line mode", true, -1, "can't set serial port mode"},
      {"the identification", false, 0, "can't send request"},
      {"a register read", false, 1, "can't read serial number"},
      {"the clock", false, 9, "can't read current date/time"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTS30Rig r({}, {0});
    r.Line->ModeFails = c.FailMode;
    r.Line->SendsBeforeFailure = c.Sends;
    r.Rig.Poll();
    EXPECT_EQ(r.Count(c.Line), 1u);
    EXPECT_EQ(r.Rig.State(), stError);
    EXPECT_DOUBLE_EQ(r.Seconds(), 20);
    EXPECT_EQ(r.Requests().size(), static_cast<size_t>(std::max(c.Sends, 0)));

    // The line mode is set once it can be, and only once.
    r.Line->ModeFails = false;
    r.Line->SendsBeforeFailure = -1;
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Sim.LineEvents(), TStrings{"4800 8N2"});
  }
}

TEST(TS30, WorksBehindTheConverterUnitOnTheBus) {
  TSimTS30 sim;
  sim.AnswerOnlyAt(4800);
  sim.SetInputFloats(49170, {1.5f, 0, 0});
  TDriverRig rig("TS30", {.Address = 7});
  rig.Channel(dtDouble, 1);
  rig.Line(sim);
  rig.Poll();
  EXPECT_EQ(rig.State(), stOk);
  EXPECT_DOUBLE_EQ(rig.Number(dtDouble, 1), 1.5);
  EXPECT_EQ(Hex(sim.Requests().at(0)), "01 11 C0 2C");
}

// ---- the configuration ----

struct TFormula {
  uint16_t Kind, M1, M2, H1, H2;
};

// The formula registers of one system type (W1 .. W3, the sums W4 .. W6)
// and what they make.
struct TSystemCase {
  const char* Name;
  TFormula W[3];
  std::pair<uint16_t, uint16_t> Sums[3];
  int Type;  // -1: none
  TStrings Slots;
  const char* Attributes;  // SYST, CTYP, FORQ
};

const TFormula k0 = {0, 0, 0, 0, 0};

const TSystemCase kSystems[] = {
    {"A-0",
     {{3, 1, 0, 1, 2}, k0, k0},
     {{1, 0}, {0, 0}, {0, 0}},
     1,
     {"w_index[1] = 1"},
     "10=Аналог А-0 15=А0 3=W=m1*(h1-h2)"},
    {"A-2, the sums in other slots",
     {{3, 1, 0, 1, 2}, k0, {3, 3, 0, 3, 0}},
     {{3, 0}, {0, 0}, {1, 0}},
     2,
     {"w_index[1] = 3", "w_index[2] = 1"},
     "10=Аналог А-2 15=А2 3=W=m1*(h1-h2)+m3*(h3-h0)"},
    {"B-0",
     {{3, 1, 0, 1, 0}, {3, 2, 0, 2, 0}, k0},
     {{0, 0}, {1, 0xFE}, {0, 0}},
     3,
     {"w_index[1] = 2"},
     "10=Аналог Б-0 15=Б0 3=W=m1*(h1-h0)-m2*(h2-h0)"},
    {"B-1",
     {{3, 1, 0, 1, 3}, {3, 2, 0, 2, 3}, k0},
     {{1, 0xFE}, {0, 0}, {0, 0}},
     4,
     {"w_index[1] = 1"},
     "10=Аналог Б-1 15=Б1 3=W=m1*(h1-h3)-m2*(h2-h3)"},
    {"B-4",
     {{2, 1, 2, 1, 2}, {1, 3, 0, 0, 0}, k0},
     {{0, 0}, {0, 0}, {0x101, 0xFFFE}},
     5,
     {"w_index[1] = 3"},
     "10=Аналог Б-4 15=Б4 3=W=m1*h1-m2*h2-m3*h0"},
    // B-0 wants W1 - W2: the first type that matches is V-0
    {"V-0",
     {{3, 1, 0, 1, 0}, {3, 2, 0, 2, 0}, k0},
     {{1, 2}, {0, 0}, {0, 0}},
     6,
     {"w_index[1] = 1"},
     "10=Аналог В-0 15=В0 3=W=m1*(h1-h0)+m2*(h2-h0)"},
    {"V-1", {k0, k0, k0}, {{0, 0}, {0, 0}, {0, 0}}, 7, {}, "10=Аналог В-1 15=В1 3="},
    {"B-6",
     {{3, 1, 0, 1, 0}, {3, 2, 0, 2, 0}, {3, 2, 0, 1, 2}},
     {{1, 0xFE}, {3, 0}, {4, 0xFD}},
     8,
     {"w_index[1] = 1", "w_index[2] = 2", "w_index[3] = 3"},
     "10=Аналог Б-6 15=Б6 3=W=m1*(h1-h0)-m2*(h2-h0)"},
    {"V-5",
     {{3, 1, 0, 1, 0}, {3, 2, 0, 2, 0}, {3, 3, 0, 3, 0}},
     {{1, 0xFE}, {0, 0}, {0, 0}},
     9,
     {"w_index[1] = 1"},
     "10=Аналог В-5 15=В5 3=W=m1*(h1-h0)-m2*(h2-h0)"},
    // B-6 without W4 - W3: W6 = W4 + W3
    {"B-6, a sum missing",
     {{3, 1, 0, 1, 0}, {3, 2, 0, 2, 0}, {3, 2, 0, 1, 2}},
     {{1, 0xFE}, {3, 0}, {4, 3}},
     -1,
     {"w_index[1] = 1", "w_index[2] = 2", "System type = -1", "W1 = m1 * (h1 - h0)", "W2 = m2 * (h2 - h0)",
      "W3 = m2 * (h1 - h2)", "W4 = W1 - W2", "W5 = W3", "W6 = W4 + W3"},
     ""},
    {"a kind above 5 and numbers above 3",
     {{6, 1, 0, 1, 2}, {3, 4, 0, 1, 0}, {3, 1, 0, 1, 4}},
     {{4, 0}, {1, 0xFB}, {6, 0}},
     -1,
     {"System type = -1", "W1 = ", "W2 = ", "W3 = ", "W4 = ", "W5 = ", "W6 = "},
     ""},
    {"sums of no slot and of slot 0",
     {{5, 1, 2, 1, 2}, {4, 2, 3, 0, 0}, {2, 0, 0, 0, 0}},
     {{0, 3}, {0, 0xFC}, {5, 0xFB}},
     -1,
     {"System type = -1", "W1 = (m1 - m2) * (h1 - h2)", "W2 = (m2 - m3) * h0", "W3 = m0 * h0 - m0 * h0", "W4 = W0 + W3",
      "W5 = W0 - W4", "W6 = W5 - W5"},
     ""},
};

class TS30Archive : public ::testing::Test {
 protected:
  std::unique_ptr<TTS30Rig> NewRig(const TParams& Params = {}) {
    TParams p = Params;
    p.emplace_back("USEARCHIVES", true);
    auto r = std::make_unique<TTS30Rig>(p, std::vector<uint16_t>{0});
    r->Rig.List().SetResource(&Store);
    return r;
  }
  static void SetSystem(TSimTS30& Sim, const TSystemCase& S) {
    for (int w = 0; w < 3; ++w) {
      const TFormula& f = S.W[w];
      Sim.SetFormula(w + 1, f.Kind, f.M1, f.M2, f.H1, f.H2);
      Sim.SetSum(w + 4, S.Sums[w].first, S.Sums[w].second);
    }
  }
  // The rows of a record as "paramid=value" (or "empty"), in order.
  TStrings Rows(int32_t RecType, TDateTime T) const { return RecordRows(Store, kDevID, RecType, T); }
  static TDateTime At(int Hour) { return EncodeDateTime(2023, 3, 15, Hour, 0, 0, 0); }
  // Keeps every type but the hour records from being due.
  void OnlyHoursDue(TDateTime LastHour) {
    Store.Store(kDevID, 1, LastHour);
    Store.Store(kDevID, 2, EncodeDate(2023, 3, 14));
    Store.Store(kDevID, 3, EncodeDate(2023, 2, 1));
  }
  static TSimTS30Record Record(uint32_t Base) {
    TSimTS30Record rec;
    rec.Heat = {4186800 * Base, 4186800 * (Base + 1), 4186800 * (Base + 2)};
    rec.Total = {1234 * Base, 2000, 3000};
    rec.Temp = {7025, -125, 500};
    rec.Status = 513;
    rec.Tnar = 3600 * Base;
    rec.Tpr = 5400;
    return rec;
  }

  static constexpr const char* kDevID = "TSR3_VD0_300123";
  TFakeArchiveStore Store;
};

TEST_F(TS30Archive, TheFormulasMakeTheSystemType) {
  for (const TSystemCase& s : kSystems) {
    SCOPED_TRACE(s.Name);
    Store = TFakeArchiveStore();
    auto r = NewRig();
    SetSystem(r->Sim, s);
    r->Rig.Poll();
    TStrings debug = r->Rig.TakeDeviceLines();
    ASSERT_GE(debug.size(), 2u);
    EXPECT_EQ(debug.front(), "detected: Type='TSR-030' Version='v2.1.0.3.17' SN=300123");
    debug.erase(debug.begin());
    TStrings want = s.Slots;
    if (s.Type < 0) {
      want.push_back(Win1251("Невозможно определить тип системы."));
      EXPECT_EQ(debug, want);
      EXPECT_EQ(r->Rig.State(), stError);
      EXPECT_DOUBLE_EQ(r->Seconds(), 20);
      EXPECT_EQ(Store.CountCalls("Reg_"), 0u);
      continue;
    }
    want.push_back("System type = " + std::to_string(s.Type));
    want.push_back("data read successfully, internal DateTime: 15-03-2023 12:00:00");
    debug.resize(std::min(debug.size(), want.size()));  // the archive's lines follow
    EXPECT_EQ(debug, want);
    EXPECT_EQ(r->Rig.State(), stOk);
    EXPECT_EQ(Store.CountCalls("Reg_Device TSR3_D_300123"), 1u);
    EXPECT_EQ(Store.CountCalls("Reg_VDevice TSR3_VD0_300123 TSR3_D_300123"), 1u);
    EXPECT_EQ(Store.CountCalls(Win1251(std::string("WriteAttribute TSR3_VD0_300123 ") + s.Attributes + " 11=0 20=")),
              1u);
  }
}

// Types 1, 4 and 7 have no cold water: neither its months nor its
// temperatures are read.
TEST_F(TS30Archive, ColdWaterOnlyForTheTypesThatUseIt) {
  for (const TSystemCase& s : kSystems) {
    if (s.Type < 0) continue;
    SCOPED_TRACE(s.Name);
    TTS30Rig r({}, {0});
    SetSystem(r.Sim, s);
    r.Rig.Poll();
    const bool cold = s.Type != 1 && s.Type != 4 && s.Type != 7;
    TStrings config(kConfig.begin(), kConfig.begin() + (cold ? 8 : 5));
    EXPECT_EQ(r.Requests(), Join({kIdent, config, {kClock}}));
  }
  // Without a summer the summer temperature is not read.
  TTS30Rig r({}, {0});
  r.Sim.SetHolding(80, {2, 6, 8});
  r.Rig.Poll();
  EXPECT_EQ(r.Requests(), Join({kIdent, TStrings(kConfig.begin(), kConfig.end() - 1), {kClock}}));
}

// ---- archives ----

TEST_F(TS30Archive, HourDayAndMonthRecords) {
  auto r = NewRig();
  r->Sim.AddRecord(TSimTS30::kHour, At(10), Record(1));
  r->Sim.AddRecord(TSimTS30::kDay, EncodeDate(2023, 3, 14), Record(2));
  r->Sim.AddRecord(TSimTS30::kMonth, EncodeDate(2023, 2, 1), Record(3));
  Store.Store(kDevID, 1, At(9));
  Store.Store(kDevID, 2, EncodeDate(2023, 3, 13));
  Store.Store(kDevID, 3, EncodeDate(2023, 1, 1));
  r->Rig.Poll();
  EXPECT_EQ(r->Sim.RecordRequests(), (TStrings{"0 2023-03-15 10", "1 2023-03-14 00", "2 2023-02-01 00"}));
  const std::vector<TSimBytes> frames = r->Sim.Requests();
  ASSERT_EQ(frames.size(), 1u + 8u + 1u + 3u);
  EXPECT_EQ(Hex(frames[10]), "01 41 00 00 00 01 01 00 00 0A 0F 03 17 5F BF");
  EXPECT_EQ(Hex(TSimBytes(frames[12].begin(), frames[12].end() - 2)), "01 41 00 02 00 01 01 00 00 00 01 02 17");
  // type 2: the heat of W4 (ParamID 8) and of W5 (23); March is winter
  EXPECT_EQ(Rows(1, At(10)), (TStrings{"5=1.234", "6=2", "38=3", "1=70.25", "2=-1.25", "14=5", "39=513", "9=1",
                                       "53=1.5", "8=1000", "23=2000", "16=5"}));
  EXPECT_EQ(Rows(2, EncodeDate(2023, 3, 14)), (TStrings{"5=2.468", "6=2", "38=3", "1=70.25", "2=-1.25", "14=5",
                                                        "39=513", "9=2", "53=1.5", "8=2000", "23=3000", "16=5"}));
  EXPECT_EQ(Rows(3, EncodeDate(2023, 2, 1)).size(), 12u);
  EXPECT_EQ(Rows(3, EncodeDate(2023, 2, 1))[9], "8=3000");
  EXPECT_EQ(r->Rig.State(), stOk);
}

// The computer stamps a record by the end of its period; an answer with
// another stamp is a record the computer does not keep: stored empty.
TEST_F(TS30Archive, ARecordOfAnotherTimeIsStoredEmpty) {
  auto r = NewRig();
  r->Sim.AddRecord(TSimTS30::kHour, At(11), Record(1));  // no record of 10:00: the next one comes
  r->Sim.AddRecord(TSimTS30::kMonth, EncodeDate(2022, 12, 1), Record(1));
  Store.Store(kDevID, 1, At(9));
  Store.Store(kDevID, 2, EncodeDate(2023, 3, 14));
  Store.Store(kDevID, 3, EncodeDate(2022, 11, 1));
  r->Rig.Poll();
  const TStrings asked = r->Sim.RecordRequests();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "0 2023-03-15 10"), 1);
  EXPECT_EQ(Rows(1, At(10)), TStrings{"empty"});
  // a month record ends with its calendar month (December: the 1st of January)
  EXPECT_EQ(Rows(3, EncodeDate(2022, 12, 1)).size(), 12u);
  // a computer that keeps nothing answers zeros: empty too
  EXPECT_EQ(Rows(3, EncodeDate(2023, 1, 1)), TStrings{"empty"});
}

TEST_F(TS30Archive, AFailedRecordIsAskedAgainAtTheNextPass) {
  auto r = NewRig();
  r->Sim.AddRecord(TSimTS30::kHour, At(10), Record(1));
  OnlyHoursDue(At(9));
  // The poll's ten answers go through, the record's three attempts not.
  r->Sim.Inject(TSimFaultKind::Delay, 0, 0, 10);
  r->Sim.Inject(TSimFaultKind::Silence, 0, 0, 3);
  r->Rig.Poll();
  EXPECT_EQ(r->Rig.State(), stOk);
  EXPECT_EQ(r->Requests().size(), 13u);
  EXPECT_TRUE(Rows(1, At(10)).empty());
  EXPECT_EQ(r->Count(Win1251("Невозможно прочитать архив.")), 1u);
  r->Rig.Advance(10 * 60000);
  EXPECT_TRUE(r->Rig.Poll(false));
  EXPECT_EQ(Rows(1, At(10)).size(), 12u);
}

// A computer clock years ahead, also past 2038 where its count of seconds
// needs all 32 bits, reads no archive: nothing is asked for, filled or stored,
// and every pass says so once; back at the right time the records are read.
TEST_F(TS30Archive, AClockYearsAheadReadsNoArchive) {
  const struct {
    int Years;
    const char* Line;
  } cases[] = {
      {11, "device clock ahead of host time: 15-03-2034 12:00:00, archive not read"},
      {30, "device clock ahead of host time: 15-03-2053 12:00:00, archive not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Years);
    Store = TFakeArchiveStore();
    auto r = NewRig();
    r->Sim.AddRecord(TSimTS30::kHour, At(10), Record(1));
    OnlyHoursDue(At(9));
    r->Sim.SetClockOffset(EncodeDate(2023 + c.Years, 3, 15) - EncodeDate(2023, 3, 15));
    r->Rig.Poll();
    r->Rig.Poll();
    EXPECT_EQ(r->Count(c.Line), 2u);
    EXPECT_EQ(r->Sim.RecordRequests(), TStrings{});
    EXPECT_EQ(Store.CountCalls("WriteDBRecord"), 0u);
    EXPECT_EQ(Store.CountCalls("Fill"), 0u);
    EXPECT_EQ(Store.Data.size(), 3u);  // the three positions stored before
    r->Sim.SetClockOffset(0);
    r->Rig.Poll();
    EXPECT_EQ(r->Count(c.Line), 0u);
    EXPECT_EQ(r->Sim.RecordRequests(), TStrings{"0 2023-03-15 10"});
    EXPECT_EQ(Rows(1, At(10)).size(), 12u);
  }
}

// What the archive keeps per pipe and the cold-water temperature of the
// period a record covers.
TEST_F(TS30Archive, FlowKindsAndColdWater) {
  auto r = NewRig();
  r->Sim.SetHolding(83, {1, 0, 2});
  r->Sim.SetHolding(80, {1, 8, 6});  // summer from August to June: August only
  const TDateTime now = EncodeDateTime(2023, 9, 2, 12, 0, 0, 0);
  // the host's time moves there: a computer clock months ahead is not read
  r->Rig.Advance(DateTimeToMs(now) - DateTimeToMs(Now()));
  r->Sim.AddRecord(TSimTS30::kHour, EncodeDateTime(2023, 9, 2, 10, 0, 0, 0), Record(1));
  r->Sim.AddRecord(TSimTS30::kDay, EncodeDate(2023, 8, 31), Record(1));
  r->Sim.AddRecord(TSimTS30::kDay, EncodeDate(2023, 9, 1), Record(1));
  r->Sim.AddRecord(TSimTS30::kMonth, EncodeDate(2023, 7, 1), Record(1));
  r->Sim.AddRecord(TSimTS30::kMonth, EncodeDate(2023, 8, 1), Record(1));
  Store.Store(kDevID, 1, EncodeDateTime(2023, 9, 2, 9, 0, 0, 0));
  Store.Store(kDevID, 2, EncodeDate(2023, 8, 30));
  Store.Store(kDevID, 3, EncodeDate(2023, 6, 1));
  r->Rig.Poll();
  EXPECT_EQ(r->Count(Win1251("Расход в архиви: неправильное значение параметра.")), 1u);
  const auto pipesAndColdWater = [&](int32_t RecType, TDateTime T) {
    const TStrings rows = Rows(RecType, T);
    return rows.size() == 12u ? TStrings{rows[0], rows[1], rows[2], rows[11]} : rows;
  };
  const TStrings summer = {"5=1.234", "4=2", "37=3", "16=15"}, winter = {"5=1.234", "4=2", "37=3", "16=5"};
  EXPECT_EQ(pipesAndColdWater(1, EncodeDateTime(2023, 9, 2, 10, 0, 0, 0)), winter);
  EXPECT_EQ(pipesAndColdWater(2, EncodeDate(2023, 8, 31)), summer);  // ends on the 1st of September
  EXPECT_EQ(pipesAndColdWater(2, EncodeDate(2023, 9, 1)), winter);
  EXPECT_EQ(pipesAndColdWater(3, EncodeDate(2023, 7, 1)), winter);
  EXPECT_EQ(pipesAndColdWater(3, EncodeDate(2023, 8, 1)), summer);
}

// The heat values come from the slots of the type's sums; a type without
// sums has none.
TEST_F(TS30Archive, HeatValuesOfTheSystemType) {
  struct TCase {
    size_t System;  // in kSystems
    TStrings Heat;  // the fields after ParamID 53
  } cases[] = {
      {0, {"8=1000"}},                     // W4
      {1, {"8=3000", "23=1000", "16=5"}},  // A-2 with W1 in W6 and W3 in W4
      {4, {"8=3000", "16=5"}},             // B-4: W6
      {6, {}},                             // V-1
      {7, {"8=1000", "23=2000", "16=5"}},  // B-6
      {8, {"8=1000", "16=5"}},             // V-5: no second heat
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(kSystems[c.System].Name);
    Store = TFakeArchiveStore();
    auto r = NewRig();
    SetSystem(r->Sim, kSystems[c.System]);
    r->Sim.AddRecord(TSimTS30::kHour, At(10), Record(1));
    OnlyHoursDue(At(9));
    r->Rig.Poll();
    const TStrings rows = Rows(1, At(10));
    ASSERT_GE(rows.size(), 9u);
    EXPECT_EQ(rows[8], "53=1.5");
    EXPECT_EQ(TStrings(rows.begin() + 9, rows.end()), c.Heat);
  }
}

// A cold-water temperature that is no number cannot be stored: the error
// reaches the poll pass and the record is not stored.
TEST_F(TS30Archive, AColdWaterTemperatureThatIsNoNumber) {
  auto r = NewRig();
  r->Sim.SetHoldingLongs(49160, {0x7FC00000});
  r->Sim.AddRecord(TSimTS30::kHour, At(10), Record(1));
  OnlyHoursDue(At(9));
  try {
    r->Rig.Poll();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "try add NAN to archive record");
  }
  EXPECT_TRUE(Rows(1, At(10)).empty());
}

TEST_F(TS30Archive, NoSourceWhileTheComputerFails) {
  auto r = NewRig();
  r->Sim.Inject(TSimFaultKind::Delay, 0, 0, 9);
  r->Sim.Inject(TSimFaultKind::Silence, 0, 0, -1);
  r->Rig.Poll();
  EXPECT_EQ(r->Rig.State(), stFailure);
  EXPECT_EQ(Store.CountCalls("Reg_"), 0u);
  r->Sim.ClearFaults();
  r->Rig.Advance(20000);
  r->Rig.Poll(false);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice TSR3_VD0_300123 TSR3_D_300123"), 1u);
}

}  // namespace
