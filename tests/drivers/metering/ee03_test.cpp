// The EE800x driver through the meter rig, against simulated meters on an
// in-process line (and once behind the converter unit on the bus), on the
// rig's fake clock (Wednesday 15 March 2023, 12:00): the meter list, the
// line speed and the repeats from the parameters, the exact requests, the
// tariff energies and the average power as channels, the clock setting,
// the faults with the meter and device states and the periods.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/channel_value.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "sim/line/ee03.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/meter_rig.h"

namespace {

using TRig = TMeterRig<TSimEE800x>;

const TRigParams kMeter17 = {{"EE0", Variant(int32_t{17})}};

constexpr double kSecond = 1.0 / 86400.0;
constexpr int64_t kMinuteMs = 60 * 1000;

// The read request of the tariff counters of a meter.
std::string TariffRequest(uint8_t Address) {
  return Hex(std::vector<uint8_t>{Address, 0x05, static_cast<uint8_t>(Address + 5)});
}

// The meters' line that can swallow clock settings (the meter hears nothing
// of them).
class TClockDropLine : public TFlakyLine {
 public:
  using TFlakyLine::TFlakyLine;
  bool Send(const uint8_t* Buf, uint16_t Len) override {
    if (DropClock && Len == 12) return true;
    return TFlakyLine::Send(Buf, Len);
  }
  bool DropClock = false;
};

// The device's poll period in seconds.
double Seconds(TRig& R) { return R.Rig.Device().Period / kSecond; }

// ---- Construction, meter list, parameters ----

TEST(EE03, ConstructionAndDefaults) {
  TRig r("EE03", kMeter17);
  TDataSource& d = r.Rig.Device();
  EXPECT_EQ(d.DeviceID, "EE03");
  EXPECT_NEAR(Seconds(r), 20, 1e-6);
  EXPECT_EQ(r.Rig.Value(dtFloat, ChannelAddr(0, 0)).size(), 4u);
  EXPECT_EQ(r.Rig.Value(dtDouble, ChannelAddr(0, 0)).size(), 8u);
  for (uint8_t dtype : {dtLong, dtBit, dtString, dtWord}) EXPECT_EQ(r.Rig.Value(dtype, ChannelAddr(0, 0)).size(), 0u);
  r.Rig.Start();
  // not read yet: nothing is reported
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 0);
}

struct TListCase {
  const char* Name;
  TRigParams Params;
  std::vector<std::string> Lines;     // the log lines of the parameter reading
  std::vector<std::string> Requests;  // the requests of one cycle
  uint8_t State;                      // the device state after it
};

TEST(EE03, MeterListFromTheEEKeys) {
  TRigParams upTo40;
  for (int n = 0; n < 40; ++n) upTo40.emplace_back("EE" + std::to_string(n), Variant(int32_t{n + 1}));
  std::vector<std::string> cycle32;
  for (int n = 0; n < 32; ++n) cycle32.push_back(TariffRequest(static_cast<uint8_t>(n + 1)));
  const TListCase cases[] = {
      {"one meter; a failure is the device's",
       {{"EE0", Variant(int32_t{17})}},
       {"Count of EE800x:1"},
       {"11 05 16"},
       stFailure},
      {"the list ends at the first missing key",
       {{"EE0", Variant(int32_t{5})}, {"EE1", Variant(int32_t{7})}, {"EE3", Variant(int32_t{9})}},
       {"Count of EE800x:2"},
       {"05 05 0A", "07 05 0C"},
       stOk},
      {"a zero address ends the list and is no meter",
       {{"EE0", Variant(int32_t{5})}, {"EE1", Variant(int32_t{0})}, {"EE2", Variant(int32_t{7})}},
       {"Count of EE800x:1"},
       {"05 05 0A"},
       stFailure},
      {"the low byte of the address",
       {{"EE0", Variant(int32_t{0x1FF})}},
       {"Count of EE800x:1"},
       {"FF 05 04"},
       stFailure},
      {"the low byte of one address among others",
       {{"EE0", Variant(int32_t{5})}, {"EE1", Variant(int32_t{0x1FF})}, {"EE2", Variant(int32_t{7})}},
       {"Count of EE800x:3"},
       {"05 05 0A", "FF 05 04", "07 05 0C"},
       stOk},
      {"at most 32 meters", upTo40, {"Count of EE800x:32"}, cycle32, stOk},
      {"no meter", {}, {"ERROR: Invalid DEVICE.INI file, address EE800x not present !!!"}, {}, stFailure},
  };
  for (const TListCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRigParams params = c.Params;
    params.emplace_back("RETRY", Variant(int32_t{1}));
    TRig r("EE03", params);
    r.Rig.Start();
    std::vector<std::string> lines = {"Use RETRY=1"};
    lines.insert(lines.end(), c.Lines.begin(), c.Lines.end());
    EXPECT_EQ(r.Debug(), lines);
    EXPECT_EQ(r.Rig.State(), c.Params.empty() ? stFailure : stOk);
    for (size_t i = 0; i < std::max<size_t>(c.Requests.size(), 1); ++i) r.Rig.Poll();
    std::vector<std::string> wire;  // each silent meter is asked twice
    for (const std::string& q : c.Requests) wire.insert(wire.end(), {q, q});
    EXPECT_EQ(r.Wire(), wire);
    EXPECT_EQ(r.Rig.State(), c.State);
    // the line mode is set even without meters
    EXPECT_EQ(r.Line.LineEvents(), std::vector<std::string>{"19200 8N1"});
  }
}

TEST(EE03, LineSpeedFromSPEED) {
  const struct {
    Variant Speed;
    std::string Mode;
    std::vector<std::string> Lines;
  } cases[] = {
      {Variant(int32_t{1200}), "1200 8N1", {"Use transfer rate: 1200 bps"}},
      {Variant(int32_t{2400}), "2400 8N1", {"Use transfer rate: 2400 bps"}},
      {Variant(int32_t{4800}), "4800 8N1", {"Use transfer rate: 4800 bps"}},
      {Variant(int32_t{9600}), "9600 8N1", {"Use transfer rate: 9600 bps"}},
      {Variant(int32_t{19200}), "19200 8N1", {"Use transfer rate: 19200 bps"}},
      {Variant(int32_t{0}), "1200 8N1", {"Use transfer rate: 0 bps"}},
      {Variant(int32_t{1}), "2400 8N1", {"Use transfer rate: 1 bps"}},
      {Variant(int32_t{2}), "4800 8N1", {"Use transfer rate: 2 bps"}},
      {Variant(int32_t{3}), "9600 8N1", {"Use transfer rate: 3 bps"}},
      {Variant(int32_t{4}), "19200 8N1", {"Use transfer rate: 4 bps"}},
      {Variant(int32_t{5}), "19200 8N1", {"ERROR: Not supported transfer rate !", "Use transfer rate: 19200 bps"}},
      {Variant(int32_t{38400}), "19200 8N1", {"ERROR: Not supported transfer rate !", "Use transfer rate: 19200 bps"}},
      // the unsigned SPEED: -1 and from 2^31 up are none of its speeds or codes
      {Variant(-1.0), "19200 8N1", {"ERROR: Not supported transfer rate !", "Use transfer rate: 19200 bps"}},
      {Variant(2147483648.0), "19200 8N1", {"ERROR: Not supported transfer rate !", "Use transfer rate: 19200 bps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mode + " " + c.Lines.front());
    TRig r("EE03", {{"EE0", Variant(int32_t{17})}, {"SPEED", c.Speed}});
    r.Line.AddMeter(TSimEE800xMeter::Make(17));
    r.Rig.Start();
    r.Debug();
    r.Rig.Poll();
    std::vector<std::string> lines = r.Debug();
    lines.resize(c.Lines.size());
    EXPECT_EQ(lines, c.Lines);
    EXPECT_EQ(r.Line.LineEvents(), std::vector<std::string>{c.Mode});
    EXPECT_EQ(r.Rig.State(), stOk);
    // SPEED is read only until the mode is set
    r.Rig.Poll();
    for (const std::string& l : r.Debug()) EXPECT_EQ(l.find("transfer rate"), std::string::npos) << l;
  }
  // a SPEED that is no number fails the parameters at the first poll, which
  // reads it: the device is left out of the poll in stError
  TRig r("EE03", {{"EE0", Variant(int32_t{17})}, {"SPEED", Variant("fast")}});
  ReadDeviceParameters(r.Rig.List());
  r.Rig.List().Poll();
  EXPECT_TRUE(r.Rig.Device().ParametersFailed);
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_TRUE(r.Rig.Log.Contains(LOG_CRIT,
                                 "ERROR reading parameters, device:EE03[255] Invalid variant type cast (SPEED=fast)"));
}

TEST(EE03, RepeatsFromRETRY) {
  const struct {
    TRigParams Params;
    std::vector<std::string> Lines;
    size_t Attempts;
    const char* Warning = "";  // the warning line of a value not taken
  } cases[] = {
      {{}, {}, 9},
      {{{"RETRY", Variant(int32_t{1})}}, {"Use RETRY=1"}, 2},
      {{{"RETRY", Variant(int32_t{64})}}, {"Use RETRY=64"}, 65},
      // outside 1..64 the value is logged, and the default stays
      {{{"RETRY", Variant(int32_t{100})}}, {"Use RETRY=100"}, 9, "RETRY 100 is out of range, default 8 used"},
      {{{"RETRY", Variant(int32_t{0})}}, {"Use RETRY=0"}, 9, "RETRY 0 is out of range, default 8 used"},
      {{{"RETRY", Variant(int32_t{-3})}, {"SYNTIME", Variant(true)}},
       {"Enable synchronizing time", "Use RETRY=-3"},
       9,
       "RETRY -3 is out of range, default 8 used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Attempts);
    TRigParams params = c.Params;
    params.emplace_back("EE0", Variant(int32_t{17}));
    TRig r("EE03", params);
    r.Rig.Start();
    EXPECT_EQ(r.Rig.OutOfRangeLines(), *c.Warning ? std::vector<std::string>{c.Warning} : std::vector<std::string>{});
    std::vector<std::string> lines = c.Lines;
    lines.push_back("Count of EE800x:1");
    EXPECT_EQ(r.Debug(), lines);
    r.Rig.Poll();  // no meter at 17: silence
    EXPECT_EQ(r.Wire(), std::vector<std::string>(c.Attempts, "11 05 16"));
    EXPECT_EQ(r.Rig.LoggedCount("adr=17 Error reading: Wait 4 Recive 0"), c.Attempts);
  }
}

// ---- Values ----

TEST(EE03, TariffEnergiesAsChannels) {
  TRig r("EE03", {{"EE0", Variant(int32_t{17})}, {"EE1", Variant(int32_t{18})}});
  r.Line.AddMeter(TSimEE800xMeter::Make(17, {123456, 99999999, 1, 0}));
  r.Line.AddMeter(TSimEE800xMeter::Make(18, {5000, 1200, 0, 7}));
  r.Rig.Start();
  r.Debug();
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), std::vector<std::string>{"11 05 16"});
  EXPECT_EQ(r.Debug(), (std::vector<std::string>{"Use transfer rate: 19200 bps", "adr=17 EE800x read OK: 21",
                                                 "adr=17 Tarif 0: 1234.56", "adr=17 Tarif 1: 999999.99",
                                                 "adr=17 Tarif 2: 0.01", "adr=17 Tarif 3: 0"}));
  EXPECT_EQ(r.Rig.State(), stOk);
  // the second meter is not read yet
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
  const std::pair<int, double> first[] = {{0, 1234.56}, {1, 999999.99}, {2, 0.01}, {3, 0}, {4, 0}};
  for (const auto& [value, want] : first) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, value)));
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, value)), stOk);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, value)), want);
    EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, value)), static_cast<double>(static_cast<float>(want)));
  }
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), std::vector<std::string>{"12 05 17"});
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(1, 0)), 50);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(1, 1)), 12);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(1, 3)), 0.07);
  // addresses beyond the values or the meters, and other types
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 5)), 0);
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(2, 0)), 0);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(2, 0)));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(2, 0)), stFailure);
  EXPECT_EQ(r.Rig.ChannelState(dtLong, ChannelAddr(0, 0)), stError);
}

TEST(EE03, AveragePowerBetweenTwoReads) {
  TRig r("EE03", kMeter17);
  r.Line.AddMeter(TSimEE800xMeter::Make(17, {100000, 0, 0, 0}, 2.4, 1));
  r.Rig.Poll();
  // the first read gives no power
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 4)), 0);
  r.Rig.Advance(10 * kMinuteMs);  // 0.4 kWh
  r.Rig.Poll();
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 1)), 0.4);
  EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 4)), 2.4, 1e-6);
  // after a move of the host clock the next read only starts the power again
  r.Rig.Device().ShiftTime(1.0 / 24);
  r.Rig.Advance(10 * kMinuteMs);
  r.Rig.Poll();
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 1)), 0.8);
  EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 4)), 2.4, 1e-6);
  // the load changes to 1.2 kW in tariff 1
  r.Line.AddMeter(TSimEE800xMeter::Make(17, {100000, 80, 0, 0}, 1.2, 0));
  r.Rig.Advance(5 * kMinuteMs);  // 0.1 kWh
  r.Rig.Poll();
  EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 4)), 1.2, 1e-6);
  // a read at the same moment, or with the host clock gone back, keeps the power
  r.Rig.Poll();
  EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 4)), 1.2, 1e-6);
  TFakeClock& clock = r.Clock();
  clock.SetNow(clock.Now() - 2.0 / 1440);
  r.Line.SetCounters(17, {100010 + 30, 80, 0, 0});
  r.Rig.Poll();
  EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 4)), 1.2, 1e-6);
  // and the next one measures from there: 0.1 kWh in 5 minutes
  r.Rig.Advance(5 * kMinuteMs);
  r.Rig.Poll();
  EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 4)), 1.2, 1e-6);
  r.Line.SetCounters(17, {100050 + 40, 80, 0, 0});
  r.Rig.Advance(5 * kMinuteMs);  // 0.5 kWh in 5 minutes
  r.Rig.Poll();
  EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 4)), 6.0, 1e-6);
}

// ---- Clock setting ----

TEST(EE03, ClockSetAtTheFirstReadAndAfterAClockMove) {
  TRig r("EE03", {{"EE0", Variant(int32_t{17})}, {"SYNTIME", Variant(true)}});
  TSimEE800xMeter m = TSimEE800xMeter::Make(17);
  m.ClockOffset = 0.5;
  r.Line.AddMeter(m);
  r.Rig.Poll();
  // Wednesday 15.03.23 12:00:00
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{"11 05 16", "11 04 08 00 00 12 03 15 03 23 00 6D"}));
  EXPECT_TRUE(r.Logged("adr=17 Time synchronized successfully"));
  EXPECT_NEAR(r.Line.Meter(17).ClockOffset, 0.0, 1e-9);
  r.Rig.Advance(kMinuteMs);
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), std::vector<std::string>{"11 05 16"});
  // the host clock moves: the next successful read sets the clock again
  r.Clock().SetNow(EncodeDateTime(2023, 3, 19, 7, 8, 9, 0));
  r.Rig.Device().ShiftTime(3.8);
  r.Line.Inject(TSimFaultKind::Silence, 0, 0, 9);
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), std::vector<std::string>(9, "11 05 16"));
  r.Rig.Advance(kMinuteMs);  // the answers given up can no longer come
  r.Clock().SetNow(EncodeDateTime(1999, 12, 31, 23, 59, 58, 0));
  r.Rig.Poll();
  // Friday 31.12.99 23:59:58
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{"11 05 16", "11 04 08 58 59 23 05 31 12 99 00 D2"}));
  r.Rig.Device().ShiftTime(0.1);
  r.Clock().SetNow(EncodeDateTime(2023, 3, 19, 7, 8, 9, 0));
  r.Rig.Poll();
  // Sunday 19.03.23 07:08:09
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{"11 05 16", "11 04 08 09 08 07 07 19 03 23 00 7B"}));
  EXPECT_EQ(Hex(*r.Line.Meter(17).ClockSet), "09 08 07 07 19 03 23");
}

TEST(EE03, ClockSettingThatFailsIsNotRepeated) {
  TRig r("EE03", {{"EE0", Variant(int32_t{17})}, {"SYNTIME", Variant(true)}});
  r.Line.AddMeter(TSimEE800xMeter::Make(17));
  TClockDropLine& line = r.FailingLine<TClockDropLine>();
  line.DropClock = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), std::vector<std::string>{"11 05 16"});  // the meter never hears the clock
  EXPECT_TRUE(r.Logged("adr=17 Time synchronized failure"));
  // the read itself counts
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
  line.DropClock = false;
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), std::vector<std::string>{"11 05 16"});
  EXPECT_FALSE(r.Line.Meter(17).ClockSet.has_value());
}

TEST(EE03, NoClockSettingWithoutSYNTIME) {
  TRig r("EE03", kMeter17);
  r.Line.AddMeter(TSimEE800xMeter::Make(17));
  r.Rig.Poll();
  r.Rig.Device().ShiftTime(1.0 / 24);
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{"11 05 16", "11 05 16"}));
}

// ---- Faults ----

struct TFaultCase {
  const char* Name;
  TSimFault Fault;
  std::vector<std::string> Errors;  // per attempt
};

TEST(EE03, FaultsOfTheAnswerFailTheMeterAfterItsRepeats) {
  const TFaultCase cases[] = {
      {"silence", {TSimFaultKind::Silence, 0, 0, -1}, {"Error reading: Wait 4 Recive 0"}},
      {"cut short", {TSimFaultKind::Truncate, 10, 0, -1}, {"Error reading: Wait 21 Recive 10"}},
      {"bad check", {TSimFaultKind::BadCheck, 0, 0, -1}, {"Error reading: CRC failure"}},
      {"an error code", {TSimFaultKind::ErrorAnswer, 3, 0, -1}, {"Error reading: Code 3"}},
  };
  for (const TFaultCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig r("EE03", {{"EE0", Variant(int32_t{17})}, {"RETRY", Variant(int32_t{2})}});
    r.Line.AddMeter(TSimEE800xMeter::Make(17, {123456, 0, 0, 0}));
    r.Rig.Poll();
    r.Line.Inject(c.Fault);
    r.Rig.Advance(kMinuteMs);
    r.Debug();
    r.Rig.Poll();
    EXPECT_EQ(r.Wire(), std::vector<std::string>(4, "11 05 16"));  // the good one and three attempts
    std::vector<std::string> lines(3, "adr=17 " + c.Errors[0]);
    lines.push_back("adr=17 Error read data");
    EXPECT_EQ(r.Debug(), lines);
    // one meter: the device fails with it; the last values stay
    EXPECT_EQ(r.Rig.State(), stFailure);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stFailure);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 1234.56);
    // and it recovers at the next good read
    r.Line.ClearFaults();
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
  }
}

// The address and command bytes of an answer are not looked at (the line
// fills them with bytes unlike the request's): the counters and the power
// are taken all the same, in kWh per hour between two reads.
TEST(EE03, AnswersAreTakenWhateverTheirAddressAndCommandBytes) {
  TRig r("EE03", {{"EE0", Variant(int32_t{17})}, {"EE1", Variant(int32_t{18})}});
  r.Line.AddMeter(TSimEE800xMeter::Make(17, {100000, 0, 0, 0}, 3.0, 0));
  r.Line.AddMeter(TSimEE800xMeter::Make(18, {5000, 0, 0, 0}, 0.6, 0));
  r.Line.Inject(TSimFaultKind::WrongAddress, 18, 0, 1);  // bytes naming meter 18 in meter 17's answer
  for (int i = 0; i < 2; ++i) r.Rig.PollAfter(10 * kMinuteMs);
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{"11 05 16", "12 05 17"}));
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 1000.5);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(1, 0)), 50.2);
  // the second round: 30 minutes after each meter's first read
  for (int i = 0; i < 2; ++i) r.Rig.PollAfter(20 * kMinuteMs);
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{"11 05 16", "12 05 17"}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 1002);
  EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(0, 4)), 3.0, 1e-6);
  EXPECT_NEAR(r.Rig.Number(dtDouble, ChannelAddr(1, 4)), 0.6, 1e-6);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(1, 4)), stOk);
}

TEST(EE03, AnAnswerWithOtherDataIsNotTaken) {
  TRig r("EE03", {{"EE0", Variant(int32_t{17})}, {"RETRY", Variant(int32_t{1})}});
  r.Line.Expect(Bytes("11 05 16"), TSimEE800x::Frame(Bytes("11 05 16"), TSimBytes(12, 0x11)));
  r.Rig.Start();
  r.Debug();
  r.Rig.Poll();
  EXPECT_EQ(r.Debug(), (std::vector<std::string>{"Use transfer rate: 19200 bps", "adr=17 Error reading: Length 12",
                                                 "adr=17 Error reading: Length 12", "adr=17 Error read data"}));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stFailure);
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 0);
}

TEST(EE03, AnswersWithinTheReceiveRounds) {
  const struct {
    TSimFault Fault;
    size_t Failed;  // attempts that heard too little
  } cases[] = {
      {{TSimFaultKind::Delay, 25, 0, 1}, 0},   // the answer in the fourth round
      {{TSimFaultKind::Delay, 35, 0, 1}, 1},   // after the fourth round: the repeat hears it
      {{TSimFaultKind::Split, 4, 25, 1}, 0},   // the header, stalls, the rest
      {{TSimFaultKind::Silence, 0, 0, 1}, 1},  // the repeat is answered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Fault.Kind) * 100 + c.Fault.Param);
    TRig r("EE03", kMeter17);
    r.Line.AddMeter(TSimEE800xMeter::Make(17, {123456, 0, 0, 0}));
    r.Line.Inject(c.Fault);
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 1234.56);
    size_t failed = 0;
    for (const std::string& l : r.Debug()) failed += l.rfind("adr=17 Error reading: Wait ", 0) == 0;
    EXPECT_EQ(failed, c.Failed);
  }
}

TEST(EE03, AFailingMeterAmongOthersFailsOnlyItself) {
  TRig r("EE03", {{"EE0", Variant(int32_t{17})}, {"EE1", Variant(int32_t{18})}, {"PERIOD", Variant(3.0)}});
  r.Line.AddMeter(TSimEE800xMeter::Make(17, {100, 0, 0, 0}));  // none at 18
  r.Rig.Poll();
  EXPECT_NEAR(Seconds(r), 20, 1e-6);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_TRUE(r.Logged("adr=18 Error read data"));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(1, 0)), stFailure);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
  // a full round: PERIOD minutes over two meters
  EXPECT_NEAR(Seconds(r), 90, 1e-6);
  r.Rig.Poll();
  EXPECT_EQ(r.Wire().back(), "11 05 16");
}

TEST(EE03, LineFaultsAreTheDevicesError) {
  TRig r("EE03", {{"EE0", Variant(int32_t{17})}, {"EE1", Variant(int32_t{18})}});
  r.Line.AddMeter(TSimEE800xMeter::Make(17));
  r.Line.AddMeter(TSimEE800xMeter::Make(18));
  TFlakyLine& line = r.FailingLine();
  // the line mode cannot be set: nothing is sent, the next poll tries again
  line.ModeFails = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_TRUE(r.Wire().empty());
  EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stError);
  line.ModeFails = false;
  r.Rig.Poll();
  EXPECT_EQ(r.Line.LineEvents(), std::vector<std::string>{"19200 8N1"});
  EXPECT_EQ(r.Wire(), std::vector<std::string>{"11 05 16"});
  EXPECT_EQ(r.Rig.State(), stOk);
  // a request that cannot be sent is not repeated; the meter keeps its state
  line.SendFails = true;
  r.Debug();
  r.Rig.Poll();
  EXPECT_EQ(r.Debug(), std::vector<std::string>{"adr=18 Error send data"});
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stError);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
  line.SendFails = false;
  r.Rig.Poll();  // meter 17 again
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));  // never read
}

TEST(EE03, WorksBehindTheConverterUnitOnTheBus) {
  TRig r("EE03", kMeter17, {.Address = 7});
  r.Line.AddMeter(TSimEE800xMeter::Make(17, {123456, 0, 0, 0}));
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 1234.56);
  EXPECT_EQ(r.Wire().at(0), "11 05 16");
}

}  // namespace
