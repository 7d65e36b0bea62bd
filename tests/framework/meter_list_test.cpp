// The meter-list base: the address-key rules (the variants the built
// drivers use and those still to come), the round over the meters with its
// period, repeated attempts, the clock rule and the short helpers, on a
// small device whose meters answer as a test scripts them.
#include "framework/line/meter_list.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/support/logger.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "sim/line/instrument.h"
#include "sim/line/nyl_inproc.h"
#include "tests/support/flaky_line.h"

namespace {

using TParams = std::vector<std::pair<std::string, Variant>>;

// Three value slots per meter. The high byte of a channel number picks the slot, so channel 0x0201
// lands in Values[2] of the second meter.
struct TTestMeter : TMeterState {
  std::array<TMeterValue, 3> Values{};
};

// A meter-list device whose polls end as the test says.
class TTestDevice : public TMeterListDevice<TNYLDevice, TTestMeter> {
 public:
  // The log lines checked below start with DeviceID, and Info() finds its item by InformName, so
  // changing either string breaks those expectations. Periods are fractions of a day: 20.0 /
  // 86400.0 is 20 seconds, the period the round keeps until its first wrap.
  TTestDevice() : TMeterListDevice(nullptr, 1, 1) {
    DeviceID = "TST";
    SetPeriod(20.0 / 86400.0);
    InformName = "tst";
  }
  using TMeterListDevice::AttemptsOf;
  using TMeterListDevice::CurrentIndex;
  using TMeterListDevice::CyclePeriod;
  using TMeterListDevice::LogFailedAttempts;
  using TMeterListDevice::Meters;
  using TMeterListDevice::Repeat;
  using TMeterListDevice::ResetLineMode;
  using TMeterListDevice::SetMeters;

  // The address is recorded before the outcome is returned, so Polled also holds meters whose poll
  // ends in a failure. No values are written here; a test that needs one puts it into Meters
  // itself.
  TMeterOutcome PollMeter(TTestMeter& M) override {
    Polled.push_back(M.Address);
    return Outcome;
  }
  std::vector<uint32_t> Polled;
  TMeterOutcome Outcome = TMeterOutcome::Read;
};

// Stands in for the polling thread. A test flips Stop to make the device see a stop request, even
// from inside a running attempt.
class TStopper : public IPollingThread {
 public:
  bool Terminated() const override { return Stop; }
  bool Stop = false;
};

struct MeterList : ::testing::Test {
  // The raw pointer is taken before the line moves into the device, because afterwards only the
  // device owns it. Line is therefore usable only while the device keeps this transport. Debug is
  // on so that debug lines reach the capture.
  MeterList() {
    auto line = std::make_unique<TFlakyLine>(Sim);
    Line = line.get();
    Device.SetTransport(std::move(line), TNYLDevice::trInProcess);
    Device.Debug = 1;
  }
  // Gives the text of the "tst" item, or "(none)" when the device has not made one. That lets a
  // test tell a missing item from an empty one.
  std::string Info() {
    for (const auto& item : Device.InformItems)
      if (item->Name == "tst") return item->Value;
    return "(none)";
  }

  // The order of these members matters. The guard takes the clock's address and the line is built
  // on Sim, so both must exist first; Device comes last and is thus destroyed first, while the
  // clock, the log and the instrument are still alive.
  TFakeClock Clock{EncodeDateTime(2024, 3, 15, 12, 0, 0, 0)};
  TClockGuard Guard{&Clock};
  TLogCapture Log;
  TSimInstrument Sim;
  TFlakyLine* Line = nullptr;
  TTestDevice Device;
};

// ---- The address keys ----

TMeterListRule Rule(void (*Change)(TMeterListRule&)) {
  // Starts from the rule's defaults plus a short count text, so a table row states only what it
  // changes. The parameter is a plain function pointer, which means the lambdas passed in cannot
  // capture anything.
  TMeterListRule r;
  r.FoundText = "found %d";
  Change(r);
  return r;
}

struct TListCase {
  const char* Name;
  TMeterListRule Rule;
  TParams Params;
  std::vector<uint32_t> Addresses;
  std::string Line;          // the device's log line
  uint8_t State;             // the device's state after
  std::string Warning = "";  // the warning line of a key out of range, before Line
};

// A value is first taken as an unsigned 32-bit number and then cut by the mask: 70000 & 0xFFFF is
// 4464, and -5 becomes 4294967291, then 65531. Whether a 0 ends the list is decided before the
// mask but after an Address function: 256 cut to 0 goes on, while 300 turned into 0 by V % 100
// ends it, so the 7 behind it is not read. A number with no 32-bit form counts as a missing key
// and ends the list like a gap.
const TListCase kLists[] = {
    {"always-taken first key, no key: one meter at 0",
     Rule([](TMeterListRule& r) {
       r.Stem = "TBN";
       r.FirstAlwaysTaken = true;
       r.FoundText = "Count of TBN:%d";
     }),
     {},
     {0},
     "Count of TBN:1",
     stOk},
    {"always-taken first key: a later 0 ends the list untaken",
     Rule([](TMeterListRule& r) {
       // TBN0 is taken although it is 0, because the first key is exempt from the end rule. TBN1
       // gives 9, the 0 in TBN2 ends the list without becoming a meter, and TBN3 is not reached.
       r.Stem = "TBN";
       r.FirstAlwaysTaken = true;
     }),
     {{"TBN0", Variant(int32_t{0})},
      {"TBN1", Variant(int32_t{9})},
      {"TBN2", Variant(int32_t{0})},
      {"TBN3", Variant(int32_t{4})}},
     {0, 9},
     "found 2",
     stOk},
    {"always-taken first key that ends the list when 0",
     Rule([](TMeterListRule& r) {
       // With FirstZeroEnds the exemption covers only the taking: the 0 in ADDR0 still becomes a
       // meter, but ADDR1 with its 9 is no longer read.
       r.FirstAlwaysTaken = true;
       r.FirstZeroEnds = true;
     }),
     {{"ADDR0", Variant(int32_t{0})}, {"ADDR1", Variant(int32_t{9})}},
     {0},
     "found 1",
     stOk},
    {"zero taken and ends the list",
     Rule([](TMeterListRule&) {}),
     {{"ADDR0", Variant(int32_t{5})}, {"ADDR1", Variant(int32_t{0})}, {"ADDR2", Variant(int32_t{7})}},
     {5, 0},
     "found 2",
     stOk},
    {"zero ends the list untaken",
     Rule([](TMeterListRule& r) {
       // Same values as the row before, but ZeroTaken is off, so the closing 0 gives no meter and
       // the count is 1 instead of 2.
       r.Stem = "EE";
       r.ZeroTaken = false;
     }),
     {{"EE0", Variant(int32_t{5})}, {"EE1", Variant(int32_t{0})}, {"EE2", Variant(int32_t{7})}},
     {5},
     "found 1",
     stOk},
    {"a gap ends the list",
     Rule([](TMeterListRule&) {}),
     {{"ADDR0", Variant(int32_t{5})}, {"ADDR2", Variant(int32_t{7})}},
     {5},
     "found 1",
     stOk},
    {"17 keys, at most 16 meters",
     Rule([](TMeterListRule&) {}),
     [] {
       // Addresses 1 to 17 under ADDR0 to ADDR16. The limit drops the last one without a warning
       // line, since the whole log is compared.
       TParams p;
       for (int n = 0; n < 17; ++n) p.emplace_back("ADDR" + std::to_string(n), Variant(int32_t{n + 1}));
       return p;
     }(),
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
     "found 16",
     stOk},
    {"16-bit addresses: a wider value is cut, and the meters after it are read",
     Rule([](TMeterListRule& r) { r.Mask = 0xFFFF; }),
     {{"ADDR0", Variant(int32_t{65535})}, {"ADDR1", Variant(int32_t{70000})}, {"ADDR2", Variant(int32_t{7})}},
     {65535, 4464, 7},
     "found 3",
     stOk,
     "ADDR1 70000 is out of range, 4464 used"},
    {"8-bit addresses: the low byte",
     Rule([](TMeterListRule& r) {
       // 261 is 0x105, so the mask leaves 5. The meter is kept with the cut address and the
       // warning names both numbers.
       r.Stem = "ESCO";
       r.Mask = 0xFF;
     }),
     {{"ESCO0", Variant(int32_t{261})}},
     {5},
     "found 1",
     stOk,
     "ESCO0 261 is out of range, 5 used"},
    {"a wider value whose low byte is 0 is no 0: the list goes on",
     Rule([](TMeterListRule& r) { r.Mask = 0xFF; }),
     {{"ADDR0", Variant(int32_t{256})}, {"ADDR1", Variant(int32_t{7})}},
     {0, 7},
     "found 2",
     stOk,
     "ADDR0 256 is out of range, 0 used"},
    {"a negative number is its unsigned 32-bit form",
     Rule([](TMeterListRule&) {}),
     {{"ADDR0", Variant(5.0)}, {"ADDR1", Variant(-5.0)}},
     {5, 4294967291u},
     "found 2",
     stOk,
     "ADDR1 -5 is out of range, 4294967291 used"},
    {"and the low byte of that for 8-bit addresses",
     Rule([](TMeterListRule& r) { r.Mask = 0xFF; }),
     {{"ADDR0", Variant(-251.0)}},
     {5},
     "found 1",
     stOk,
     "ADDR0 -251 is out of range, 5 used"},
    {"a number that is no address at all",
     Rule([](TMeterListRule&) {}),
     {{"ADDR0", Variant(5.0)}, {"ADDR1", Variant(99999999999.0)}},
     {5},
     "found 1",
     stOk,
     "ADDR1 99999999999 is out of range, the key is taken as absent"},
    {"a negative number is its unsigned form, cut to the line's bits",
     Rule([](TMeterListRule& r) { r.Mask = 0xFFFF; }),
     {{"ADDR0", Variant(5.0)}, {"ADDR1", Variant(-5.0)}, {"ADDR2", Variant(7.0)}},
     {5, 65531, 7},
     "found 3",
     stOk,
     "ADDR1 -5 is out of range, 65531 used"},
    {"modulo",
     Rule([](TMeterListRule& r) { r.Modulo = 1000000; }),
     {{"ADDR0", Variant(int32_t{12345678})}},
     {345678},
     "found 1",
     stOk},
    {"a function: the list goes on with the address it gives",
     Rule([](TMeterListRule& r) { r.Address = [](uint32_t V, size_t) { return V > 240 ? V % 100 : V; }; }),
     {{"ADDR0", Variant(int32_t{245})}, {"ADDR1", Variant(int32_t{300})}, {"ADDR2", Variant(int32_t{7})}},
     {45, 0},
     "found 2",
     stOk},
    {"no key: the default meter",
     Rule([](TMeterListRule&) {}),
     {},
     {0},
     "parameter[s] ADDRx not found, use address 0",
     stOk},
    {"no key and no default: no meter, the error line and the device state",
     Rule([](TMeterListRule& r) {
       r.Stem = "EE";
       // Without a default an empty list is an error: no meter is made up and the device state
       // becomes stFailure, where the row above gets a meter at 0 and stays stOk.
       r.HasDefault = false;
       r.NoKeysText = "ERROR: Invalid DEVICE.INI file, address EE800x not present !!!";
     }),
     {},
     {},
     "ERROR: Invalid DEVICE.INI file, address EE800x not present !!!",
     stFailure},
};

TEST(MeterListKeys, RuleTable) {
  for (const TListCase& c : kLists) {
    SCOPED_TRACE(c.Name);
    // A new capture and a new device for each row, so neither log lines nor the state of one row
    // leak into the next. These devices have no transport, which is why their lines read TST[?]
    // and not TST[sim] as in the fixture.
    TLogCapture log;
    TTestDevice d;
    for (const auto& [name, value] : c.Params) d.AddParameter(name, value);
    std::vector<size_t> entries;
    const auto got = ReadMeterList(d, c.Rule, [&](size_t N, uint32_t) { entries.push_back(N); });
    EXPECT_EQ(got, c.Addresses);
    // The complete log is compared, so an unexpected extra line fails the row as well. A range
    // warning must come before the summary line.
    std::vector<std::string> lines{"TST[?] " + c.Line};
    if (!c.Warning.empty()) lines.insert(lines.begin(), "TST[?] " + c.Warning);
    EXPECT_EQ(log.Texts(), lines);
    EXPECT_EQ(d.State, c.State);
    // every meter taken gets its entry, the default one as the default
    ASSERT_EQ(entries.size(), got.size());
    // A row that expects the rule's NoKeysText expects the entry number kDefaultMeter; otherwise
    // the number is the meter's position in the list. The row without a default also expects that
    // text, but it has no entries and the loop does not run.
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], c.Line == c.Rule.NoKeysText ? kDefaultMeter : i);
  }
}

// The lines go to the debug log when the rule says so: without DEBUG none.
TEST(MeterListKeys, DebugLogLines) {
  TLogCapture log;
  TTestDevice d;
  TMeterListRule r;
  r.ToDebugLog = true;
  ReadMeterList(d, r);
  EXPECT_TRUE(log.Texts().empty());
  d.Debug = 1;
  ReadMeterList(d, r);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"TST[?] parameter[s] ADDRx not found, use address 0"});
}

// ---- The round ----

// Three meters, PERIOD 10 minutes: the creation period until the first wrap,
// then 200 s per meter; the information item follows the meters' states.
TEST_F(MeterList, RoundSpreadsThePeriodOverTheMeters) {
  Device.SetMeters({3, 4, 5});
  // The third poll is the last of the first round. The index wraps there, so that poll already
  // shows the new period: 600 s / 3 meters = 200 s.
  const std::pair<uint32_t, double> polls[] = {{3, 20}, {4, 20}, {5, 200}, {3, 200}};
  for (const auto& [address, period] : polls) {
    Device.DoIO();
    EXPECT_EQ(Device.Polled.back(), address);
    EXPECT_NEAR(Device.Period * 86400, period, 1e-6);
  }
  EXPECT_EQ(Info(), "+++");
  // One event after four polls: the line mode is set at the first exchange and then kept until
  // ResetLineMode asks for it again.
  EXPECT_EQ(Sim.LineEvents(), std::vector<std::string>{"9600 8N1"});

  // The fifth poll falls on the second meter, so only the middle sign changes. A meter that does
  // not answer leaves the device itself at stOk.
  Device.Outcome = TMeterOutcome::AnswerFailed;
  Device.DoIO();
  EXPECT_EQ(Info(), "+-+");
  EXPECT_EQ(Device.State, stOk);
  // The sixth poll falls on the third meter. A line failure concerns the whole device: its state
  // becomes stError and the item shows a minus for all three meters, whatever their own states
  // are.
  Device.Outcome = TMeterOutcome::LineFailed;
  Device.DoIO();
  EXPECT_EQ(Device.State, stError);
  EXPECT_EQ(Info(), "---");
  EXPECT_EQ(Device.Meters[2].State, stOk);  // a line failure leaves the meter
}

// An empty list must get through DoIO without a poll and without dividing the period by zero
// meters. The creation period stays, no information item appears, and a channel of meter 0 is
// simply not ready.
TEST_F(MeterList, NoMeterNoExchange) {
  Device.SetMeters({});
  Device.DoIO();
  Device.DoIO();
  EXPECT_TRUE(Device.Polled.empty());
  EXPECT_EQ(Device.Period * 86400, 20);
  EXPECT_EQ(Info(), "(none)");
  EXPECT_FALSE(Device.IsDataReady(dtDouble, 0));
}

TEST_F(MeterList, ModeFailureLeavesTheRound) {
  Device.SetMeters({3, 4});
  Device.DoIO();
  Line->ModeFails = true;
  // Forces the mode to be set again at the next DoIO, where the line now refuses it. The failure
  // comes before the poll and does not advance the round, so meter 4 is still the next one polled
  // once the line recovers.
  Device.ResetLineMode();
  Device.DoIO();
  EXPECT_EQ(Device.State, stError);
  EXPECT_TRUE(Log.Contains(LOG_DEBUG, "TST[sim] Can't set NYLD mode"));
  Line->ModeFails = false;
  Device.DoIO();
  EXPECT_EQ(Device.Polled, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(Device.State, stOk);
}

// Channels: the meter in the low byte, the value in the high byte.
TEST_F(MeterList, ChannelsOfTheMeters) {
  Device.SetMeters({3, 4});
  // 0x0201 splits into meter index 1 and value index 2. Preparing the channel marks just that
  // value as wanted.
  Device.PrepareChannel(dtDouble, 0x0201);
  EXPECT_TRUE(Device.Meters[1].Values[2].Wanted);
  EXPECT_FALSE(Device.IsDataReady(dtDouble, 0x0201));  // not polled yet
  Device.DoIO();
  Device.DoIO();
  // Two rounds of DoIO were needed to reach the second meter. The value is filled in by hand
  // because PollMeter of the test device reads none.
  Device.Meters[1].Values[2] = {21.5, true, vsValid};
  EXPECT_TRUE(Device.IsDataReady(dtDouble, 0x0201));
  uint8_t buf[8];
  Device.GetData(buf, dtDouble, 0x0201);
  double v;
  std::memcpy(&v, buf, 8);
  EXPECT_EQ(v, 21.5);
  EXPECT_EQ(Device.GetChannelState(dtDouble, 0x0201), stOk);
  EXPECT_EQ(Device.GetChannelState(dtDouble, 0x0101), stWrong);  // never read
  EXPECT_FALSE(Device.IsDataReady(dtDouble, 0x0002));            // no meter 2
  EXPECT_EQ(Device.GetDataSize(dtLong), 0);
}

// ---- Attempts ----

TEST_F(MeterList, RepeatUsesTheAttemptsAndStopsWithTheThread) {
  struct TCase {
    int32_t Retry;
    int Expected;
  } cases[] = {{-3, 1}, {0, 1}, {4, 5}};
  // AttemptsOf turns a retry count into a number of attempts: the first try plus the retries, with
  // a negative count treated as 0. So -3 gives 1, 0 gives 1 and 4 gives 5.
  for (const TCase& c : cases) {
    int calls = 0;
    EXPECT_THROW(Device.Repeat(7, Device.AttemptsOf(c.Retry),
                               [&]() -> int {
                                 ++calls;
                                 throw ETCError("no answer", ETCError::AnswerFailed);
                               }),
                 ETCError);
    EXPECT_EQ(calls, c.Expected) << c.Retry;
  }
  // One line per failed attempt, the last one included: 1 + 1 + 5 over the three rows.
  EXPECT_EQ(Log.Count("TST[sim] adr=7 no answer"), 7u);

  // the stop request ends it after the current attempt
  TStopper stop;
  Device.SetThread(&stop);
  int calls = 0;
  EXPECT_THROW(Device.Repeat(7, 5,
                             [&]() -> int {
                               ++calls;
                               // The request arrives during the first attempt. That attempt still
                               // ends normally with its error, and the other four are not started.
                               stop.Stop = true;
                               throw ETCError("no answer", ETCError::AnswerFailed);
                             }),
               ETCError);
  EXPECT_EQ(calls, 1);
  // The stopper is a local of this test while the device lives on in the fixture, so the pointer
  // must be taken back before it dangles.
  Device.SetThread(nullptr);

  // a success ends it; the pause between attempts is on the clock
  const int sleeps = Clock.Sleeps();
  calls = 0;
  EXPECT_EQ(Device.Repeat(
                7, 5,
                [&] {
                  // Fails twice and succeeds on the third call. That makes two pauses of 2000 ms
                  // and none after the success, which puts the clock at 12:00:04.
                  if (++calls < 3) throw ETCError("no answer", ETCError::AnswerFailed);
                  return 42;
                },
                2000),
            42);
  EXPECT_EQ(Clock.Sleeps() - sleeps, 2);
  EXPECT_TRUE(SameTime(Clock.Now(), EncodeDateTime(2024, 3, 15, 12, 0, 4, 0)));

  // a driver that logs its failures itself: the attempts are the same, no line
  Device.LogFailedAttempts = false;
  Log.Clear();
  calls = 0;
  EXPECT_THROW(Device.Repeat(7, 3,
                             [&]() -> int {
                               ++calls;
                               throw ETCError("no answer", ETCError::AnswerFailed);
                             }),
               ETCError);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(Log.Texts().empty());
}

TEST_F(MeterList, RepeatRuleAsksBeforeEachRepeat) {
  // OnFail sees every failure; Again only those another attempt may follow,
  // and false ends the attempts with that error
  std::vector<std::string> seen;
  // Again refuses an error that carries a value, such as a code the meter itself sent, and lets a
  // plain missing answer be repeated.
  const TRepeatRule rule{.OnFail = [&](const ETCError& e) { seen.push_back("fail " + e.GetText()); },
                         .Again =
                             [&](const ETCError& e) {
                               seen.push_back("again " + e.GetText());
                               return !e.HasValue();
                             }};
  // With three attempts OnFail runs three times but Again only twice, because nothing can follow
  // the last attempt. The error with code 7 is refused at once, so it ends after one call.
  struct TCase {
    ETCError Error;
    int Calls;
    std::vector<std::string> Seen;
  } cases[] = {
      {ETCError("no answer", ETCError::AnswerFailed),
       3,
       {"fail no answer", "again no answer", "fail no answer", "again no answer", "fail no answer"}},
      {ETCError("error code:", ETCError::AnswerFailed, 7), 1, {"fail error code:7", "again error code:7"}},
  };
  for (const TCase& c : cases) {
    seen.clear();
    int calls = 0;
    EXPECT_THROW(RepeatAttempts(
                     Device, 3,
                     [&]() -> int {
                       ++calls;
                       throw c.Error;
                     },
                     rule),
                 ETCError);
    EXPECT_EQ(calls, c.Calls) << c.Error.GetText();
    EXPECT_EQ(seen, c.Seen) << c.Error.GetText();
  }

  // without stop awareness a stopping thread still gets every attempt, and
  // the pause is a plain wait
  TStopper stop;
  stop.Stop = true;
  Device.SetThread(&stop);
  const int sleeps = Clock.Sleeps();
  int calls = 0;
  EXPECT_THROW(RepeatAttempts(Device, 3,
                              [&]() -> int {
                                ++calls;
                                throw ETCError("no answer", ETCError::AnswerFailed);
                              },
                              {.PauseMs = 50, .StopAware = false}),
               ETCError);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Clock.Sleeps() - sleeps, 2);
  // Two pauses of 50 ms make 100 ms. The rows above ran without a pause, so the clock was still at
  // 12:00:00 when this part began.
  EXPECT_TRUE(SameTime(Clock.Now(), EncodeDateTime(2024, 3, 15, 12, 0, 0, 100)));
  Device.SetThread(nullptr);
}

// ---- Clocks ----

TEST_F(MeterList, ClockRule) {
  const TDateTime now = Clock.Now();
  // The distance is cut to whole minutes, not rounded, and does not depend on the order of the two
  // times.
  EXPECT_EQ(WholeMinutesApart(now, now + 30.99 / 1440), 30);
  EXPECT_EQ(WholeMinutesApart(now + 31.0 / 1440, now), 31);
  struct TCase {
    double Minutes;
    bool Shifted, SynTime, Set;
  } cases[] = {
      {30, true, true, false},  {30.99, true, true, false}, {31, true, true, true},
      {31, false, true, false}, {31, true, false, false},   {-31, true, true, true},
  };
  // The clock is set only when SynTime and TimeShifted are both on and the whole minutes exceed
  // the limit of 30. Hence 30.99 counts as 30 and does nothing, 31 sets it, and -31 does so too
  // because the sign is ignored.
  for (const TCase& c : cases) {
    Device.TimeShifted = c.Shifted;
    EXPECT_EQ(ClockNeedsSetting(c.SynTime, Device, now + c.Minutes / 1440, 30), c.Set)
        << c.Minutes << " " << c.Shifted << " " << c.SynTime;
  }
}

TEST(MeterListArchive, FirstRecordAndYesterday) {
  const TDateTime clock = EncodeDateTime(2024, 3, 15, 0, 30, 0, 0);
  EXPECT_EQ(FirstRecordDayOrMonth(clock, atDay, 10), EncodeDate(2024, 3, 14));
  // The depth counts for months: ten back from March 2024 is May 2023, given as its first day. For
  // atDay the same 10 gives just the day before.
  EXPECT_EQ(FirstRecordDayOrMonth(clock, atMonth, 10), EncodeDate(2023, 5, 1));
  EXPECT_EQ(FirstRecordDayOrMonth(EncodeDate(2024, 1, 31), atMonth, 1), EncodeDate(2023, 12, 1));
  // Calendar days are compared, not a span of 24 hours: 23:00 on the 14th is only an hour and a
  // half before the clock and still counts as yesterday.
  EXPECT_TRUE(IsYesterday(EncodeDateTime(2024, 3, 14, 23, 0, 0, 0), clock));
  EXPECT_FALSE(IsYesterday(EncodeDate(2024, 3, 13), clock));
  // Times less than a millisecond apart count as equal, which absorbs the rounding of fractional
  // days; a full second does not.
  EXPECT_TRUE(SameTime(clock, clock + 0.4 / 86400000));
  EXPECT_FALSE(SameTime(clock, clock + 1.0 / 86400));
}

TEST(MeterListSpeed, SpeedFromParam) {
  // Code belongs to the speed the line will run at, so a refused value shows 5, the code of the
  // fallback 9600. Text is the value after rounding and the unsigned conversion, Written is the
  // value as configured: 2400.4 gives "2400" and "2400.4". The value 4294976896 is 9600 + 2^32 and
  // must be refused, not cut down to 9600.
  struct TCase {
    const char* Name;
    Variant Speed;
    uint8_t Code;
    bool Supported;
    const char* Text;  // the value for the driver's lines
    const char* Written;
  } cases[] = {
      {"absent: the default", Variant(), 5, true, "9600", "9600"},
      {"allowed", Variant(int32_t{2400}), 3, true, "2400", "2400"},
      {"a fraction is rounded", Variant(2400.4), 3, true, "2400", "2400.4"},
      {"not allowed", Variant(int32_t{19200}), 5, false, "19200", "19200"},
      {"no speed at all", Variant(int32_t{12345}), 5, false, "12345", "12345"},
      // an unsigned SPEED: -1 is 4294967295, no speed the line has
      {"negative", Variant(-1.0), 5, false, "4294967295", "-1"},
      {"from 2^31 up", Variant(2147483648.0), 5, false, "2147483648", "2147483648"},
      {"an allowed speed plus 2^32", Variant(4294976896.0), 5, false, "4294976896", "4294976896"},
      {"beyond 32 bits", Variant(99999999999.0), 5, false, "99999999999", "99999999999"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLogCapture log;
    TTestDevice d;
    // The row with an empty Variant adds no key at all, so it tests a missing SPEED and not an
    // empty one.
    if (!c.Speed.IsEmpty()) d.AddParameter("SPEED", c.Speed);
    const TSpeedParam p = SpeedFromParam(d, 9600, {1200, 2400, 9600}, 9600, "ERROR: Not supported transfer rate");
    EXPECT_EQ(p.Code, c.Code);
    EXPECT_EQ(p.Supported, c.Supported);
    EXPECT_EQ(p.Text, c.Text);
    EXPECT_EQ(p.Written, c.Written);
    EXPECT_EQ(log.Count("TST[?] ERROR: Not supported transfer rate"), c.Supported ? 0u : 1u);
    // the warning line names the value and the speed the line runs at
    const std::string warning = std::string("TST[?] SPEED ") + c.Written + " is out of range, default 9600 used";
    EXPECT_EQ(log.Contains(LOG_WARNING, warning), !c.Supported) << warning;
    // A refused speed gives exactly two lines, the range warning and the driver's own error text;
    // an accepted or missing one gives none.
    EXPECT_EQ(log.Texts().size(), c.Supported ? 0u : 2u);
    // the key's range: the speeds the driver has
    EXPECT_EQ(d.NumericKeys().at("SPEED").Min, 1200);
    EXPECT_EQ(d.NumericKeys().at("SPEED").Max, 9600);
  }
  {
    // a negative speed is none the line has, named as written
    TLogCapture log;
    TTestDevice n;
    n.AddParameter("SPEED", -5);
    // The default here is 0 and the fallback 9600. As they differ, the warning says "9600 used"
    // without the word "default".
    EXPECT_EQ(SpeedFromParam(n, 0, {0, 9600}, 9600, "ERROR: Not supported transfer rate").Code, 5);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"TST[?] SPEED -5 is out of range, 9600 used",
                                                     "TST[?] ERROR: Not supported transfer rate"}));
  }
  // a fallback other than the default is named as it is
  TLogCapture log;
  TTestDevice d;
  d.AddParameter("SPEED", 4800);
  SpeedFromParam(d, 0, {0, 9600, 19200}, 19200, "ERROR: Not supported transfer rate, use 19200 !");
  EXPECT_TRUE(log.Contains(LOG_WARNING, "TST[?] SPEED 4800 is out of range, 19200 used"));
  // a value that is no number fails the parameters
  TTestDevice t;
  t.AddParameter("SPEED", "fast");
  // Text that is no number does not fall back to a speed as an unsupported number does; it throws.
  EXPECT_THROW(SpeedFromParam(t, 9600, {9600}, 9600, "ERROR: Not supported transfer rate"), EParameterError);
}

// Collecting: bytes as they come, the header may extend the frame, at most
// the given rounds.
TEST_F(MeterList, CollectRounds) {
  // The simulated instrument answers the request 0x01 with six bytes, one more than the frame
  // needs, so a byte is left over for the second call.
  Sim.Expect({0x01}, {0x10, 0x03, 0xAA, 0xBB, 0xCC, 0xDD});
  const uint8_t req = 0x01;
  Device.SENDBLOCK(&req, 1);
  uint8_t buf[16];
  const int sleeps = Clock.Sleeps();
  // Collecting starts with a want of 2 bytes. Once those are in, the second byte, 3, raises the
  // want to 2 + 3 = 5, so the frame ends at 0xCC and 0xDD stays in the line.
  const size_t got = CollectRounds(
      Device, buf, 2, 5, 50, [](const uint8_t* B, size_t Got, size_t Want) { return Got == 2 ? 2 + B[1] : Want; });
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(buf[4], 0xCC);
  // nothing more comes: every round is used
  EXPECT_EQ(CollectRounds(Device, buf, 4, 5, 50), 1u);
  // The second call wants 4 bytes but finds only the leftover one. Its five rounds have four
  // pauses between them, which accounts for the whole count: the first call did not have to wait.
  EXPECT_EQ(Clock.Sleeps() - sleeps, 4);
}

}  // namespace
