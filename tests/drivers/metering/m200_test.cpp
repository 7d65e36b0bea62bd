// The Mercury 200 driver through the meter rig, against simulated meters on
// an in-process line (and once behind the converter unit on the bus), on the
// rig's fake clock (Wednesday 15 March 2023, 12:00): the meter list and its
// log lines, the exact requests with their CRC, the values as channels, the
// clock setting, the faults with the meter and device states, the
// information item, the periods and the day and month archives on the
// in-memory archive database. What every meter-list driver shares (the list,
// the faults of the answer, the line, the periods) is held in
// tests/drivers/meter_list_contract_test.cpp.
#include "sim/line/m200.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/channel_value.h"
#include "framework/archive/archive_device.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/win1251.h"
#include "sim/line/nyl_inproc.h"
#include "tests/support/fake_archive_store.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

// Requests to meter 234567 (00 03 94 47).
const std::string kVersion = "00 03 94 47 28 56 46", kTariffs = "00 03 94 47 2E D6 44", kModel = "00 03 94 47 2D 96 45",
                  kPower = "00 03 94 47 63 16 71", kBattery = "00 03 94 47 29 97 86", kEnergy = "00 03 94 47 27 16 42",
                  kClock = "00 03 94 47 21 96 40";
// The clock set to Wednesday 15.03.2023 12:00:00.
const std::string kSetClock = "00 03 94 47 02 03 12 00 00 15 03 23 DA 5B";

// The meter rig on simulated Mercury 200 meters.
using TM200Rig = TMeterRig<TSimMercury200>;

// One meter at address 234567.
const TRigParams kMeter234567 = {{"ADDR0", Variant(int32_t{234567})}};

const TSimMercury200Meter kMeter = TSimMercury200Meter::Typical(234567);

// ---- Requests and values ----

TEST(M200, RequestsAndValuesOfAFirstAndASecondPoll) {
  TM200Rig r("M200", kMeter234567);
  r.Line.AddMeter(kMeter);
  r.WantAll(0, 8);
  r.Rig.Channel(dtFloat, ChannelAddr(0, 0));
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{kVersion, kTariffs, kModel, kPower, kBattery, kEnergy, kClock}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("mrc"), "+");
  const std::pair<int, double> values[] = {{0, 230.1},    {1, 5.12},    {2, 1178}, {3, 3.12},
                                           {4, 12345670}, {5, 7654320}, {6, 100},  {7, 0}};
  for (const auto& [value, want] : values) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, value)));
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, value)), want);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, value)), stOk);
  }
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 0)), static_cast<double>(230.1f));
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 8)), 0);
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(1, 0)), 0);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
  // values past the table of a meter read Ok are never ready; a type
  // without a value carries the meter's state
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 8)));
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 99)));
  EXPECT_TRUE(r.Rig.Ready(dtLong, ChannelAddr(0, 0)));
  EXPECT_EQ(r.Rig.ChannelState(dtLong, ChannelAddr(0, 0)), stOk);
  for (const char* line : {"adr=234567 model=\xCC\xE5\xF0\xEA\xF3\xF0\xE8\xE9 200.03 version=7.05 tarif_count=4",
                           "adr=234567 U=230.100000 I=5.120000 P=1178.000000", "adr=234567 Ubat=3.120000",
                           "adr=234567 T1=12345670.000000 T2=7654320.000000 T3=100.000000 T4=0.000000",
                           "adr=234567 data read successfully, IntDateTime=15-03-2023 12:00:00"})
    EXPECT_TRUE(r.Logged(line)) << line;
  // the identity only once
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{kPower, kBattery, kEnergy, kClock}));
}

// Only the wanted groups are asked; the clock always.
TEST(M200, OnlyWantedValuesAreAsked) {
  const std::pair<std::vector<int>, std::vector<std::string>> cases[] = {
      {{}, {kClock}},
      {{1}, {kPower, kClock}},
      {{3}, {kBattery, kClock}},
      {{7}, {kEnergy, kClock}},
      {{2, 5}, {kPower, kEnergy, kClock}},
  };
  for (const auto& [wanted, requests] : cases) {
    TM200Rig r("M200", kMeter234567);
    r.Line.AddMeter(kMeter);
    for (int v : wanted) r.Rig.Channel(dtDouble, ChannelAddr(0, v));
    r.Rig.Poll();
    r.Line.TakeRequests();
    r.Rig.Poll();
    EXPECT_EQ(r.Wire(), requests);
  }
}

TEST(M200, ModelAndTariffCountFromTheIdentity) {
  struct TCase {
    uint8_t Model, Tariffs;
    const char* Line;
  } cases[] = {
      {4, 4, "model=\xCC\xE5\xF0\xEA\xF3\xF0\xE8\xE9 200.03 version=7.05 tarif_count=4"},
      {2, 0, "model=\xCC\xE5\xF0\xEA\xF3\xF0\xE8\xE9 200.02 version=7.05 tarif_count=1"},
      {5, 7, "model=\xCC\xE5\xF0\xEA\xF3\xF0\xE8\xE9 200.02 version=7.05 tarif_count=4"},
      {3, 2, "model=\xCC\xE5\xF0\xEA\xF3\xF0\xE8\xE9 200.02 version=7.05 tarif_count=2"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    TM200Rig r("M200", kMeter234567);
    TSimMercury200Meter m = kMeter;
    m.Model = c.Model;
    m.Tariffs = c.Tariffs;
    r.Line.AddMeter(m);
    r.Rig.Poll();
    EXPECT_TRUE(r.Logged(std::string("adr=234567 ") + c.Line));
  }
}

// ---- The clock ----

TEST(M200, ClockSetting) {
  struct TCase {
    const char* Name;
    bool SynTime;
    double OffsetMinutes;
    bool Set;
    std::string Info;
  } cases[] = {
      {"31.5 minutes ahead", true, 31.5, true, "T"},  {"31 minutes behind", true, -31, true, "T"},
      {"30.5 minutes ahead", true, 30.5, false, "+"}, {"30.9 minutes behind", true, -30.9, false, "+"},
      {"off, not asked to", false, 120, false, "T"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TM200Rig r("M200", {{"ADDR0", Variant(int32_t{234567})}, {"SYNTIME", Variant(c.SynTime)}});
    TSimMercury200Meter m = kMeter;
    m.ClockOffset = c.OffsetMinutes / 1440;
    r.Line.AddMeter(m);
    r.Rig.Poll();
    std::vector<std::string> want = {kVersion, kTariffs, kModel, kClock};
    if (c.Set) want.push_back(kSetClock);
    EXPECT_EQ(r.Wire(), want);
    // the item shows the drift until the next poll
    EXPECT_EQ(r.Info("mrc"), c.Info);
    EXPECT_EQ(r.Line.ClockSettings(234567).size(), c.Set ? 1u : 0u);
    EXPECT_EQ(r.Logged("adr=234567 wrong IntDateTime value, try time sinhronization"), c.Set);
    if (!c.Set) continue;
    EXPECT_TRUE(r.Logged("adr=234567 time sinhronization successfully, new IntDateTime=15-03-2023 12:00:00"));
    // the host's time when it was set
    EXPECT_NEAR(DateTimeToMs(dynamic_cast<TArchiveDevice&>(r.Rig.Device()).GetDeviceClock(0)),
                DateTimeToMs(EncodeDateTime(2023, 3, 15, 12, 0, 0, 0)), 1000);
    r.Rig.Poll();
    EXPECT_EQ(r.Wire(), std::vector<std::string>{kClock});
    EXPECT_EQ(r.Info("mrc"), "+");
  }
}

// A clock setting that fails is logged; the poll stands.
TEST(M200, AFailedClockSettingKeepsThePoll) {
  TM200Rig r("M200", {{"ADDR0", Variant(int32_t{234567})}, {"SYNTIME", Variant(true)}, {"RETRY", Variant(int32_t{1})}});
  TSimMercury200Meter m = kMeter;
  m.ClockOffset = 1.0;
  r.Line.AddMeter(m);
  r.Line.Expect(Bytes(kSetClock), TSimMercury200::Frame(234568, 0x02, {}));
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{kVersion, kTariffs, kModel, kPower, kClock, kSetClock, kSetClock}));
  EXPECT_TRUE(r.Logged("adr=234567 can't time sinhronization:receive answer from other device"));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("mrc"), "T");
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
  EXPECT_EQ(dynamic_cast<TArchiveDevice&>(r.Rig.Device()).GetDeviceClock(0), EncodeDateTime(2023, 3, 16, 12, 0, 0, 0));
}

TEST(M200, AClockThatDoesNotConvertGivesZero) {
  TM200Rig r("M200", kMeter234567);
  TSimMercury200Meter m = kMeter;
  m.ClockBytes = std::array<uint8_t, 7>{0x03, 0x12, 0x00, 0x00, 0x15, 0x13, 0x23};  // month 13
  r.Line.AddMeter(m);
  r.Rig.Poll();
  EXPECT_TRUE(r.Logged("adr=234567 exception on convert datetime"));
  EXPECT_TRUE(r.Logged("adr=234567 data read successfully, IntDateTime=30-12-1899 00:00:00"));
  EXPECT_EQ(r.Info("mrc"), "T");
  EXPECT_EQ(dynamic_cast<TArchiveDevice&>(r.Rig.Device()).GetDeviceClock(0), 0.0);
}

// ---- Behind the bus converter ----

TEST(M200, MetersBehindTheBusConverter) {
  TM200Rig r("M200", kMeter234567, {.Address = 3});
  r.Line.AddMeter(kMeter);
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0)).Channel(dtDouble, ChannelAddr(0, 4));
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 230.1);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 4)), 12345670);
  EXPECT_EQ(Hex(r.Line.Requests().at(0)), kVersion);
  EXPECT_EQ(r.Line.LineEvents(), std::vector<std::string>{"9600 8N1"});
}

// ---- Archives ----

// Meter 234567 whose archives are stored, at a priority.
TRigParams Archives(int32_t Priority = 12) {
  return {
      {"ADDR0", Variant(int32_t{234567})}, {"USEARCHIVES", Variant(int32_t{1})}, {"ARCPRIORITY", Variant(Priority)}};
}

// The fields of the stored record of meter 234567 of a type at a time, as "id=value".
std::vector<std::string> Fields(const TFakeArchiveStore& Store, int32_t RecType, TDateTime T) {
  return RecordFields(Store, "MRC2_234567", RecType, T);
}
std::vector<std::string> Times(const TFakeArchiveStore& Store, int32_t RecType) {
  return RecordTimes(Store, "MRC2_234567", RecType);
}

TEST(M200Archive, DayAndMonthRecords) {
  TM200Rig r("M200", Archives());
  r.Line.AddMeter(kMeter);
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
  r.Rig.Poll();
  EXPECT_EQ(r.Store().CountCalls("Reg_Device MRC2_D_234567"), 1u);
  EXPECT_EQ(r.Store().CountCalls("Reg_VDevice MRC2_234567 MRC2_D_234567"), 1u);
  EXPECT_EQ(r.Store().CountCalls("WriteAttribute MRC2_234567 14=234567 16=1 17=1 11=0 20="), 1u);
  // yesterday: the current energies, in kWh
  EXPECT_EQ(Times(r.Store(), RecTypeID(atDay)), std::vector<std::string>{"2023-03-14 00:00"});
  EXPECT_EQ(Fields(r.Store(), RecTypeID(atDay), EncodeDate(2023, 3, 14)),
            (std::vector<std::string>{"57=12345.67", "58=7654.32", "59=0.1", "60=0"}));
  EXPECT_TRUE(r.Logged("adr=234567 reading day archive for 14-03-2023 00:00:00"));
  // the months from ten months back, each from the energies the meter keeps
  // for its month
  EXPECT_EQ(Times(r.Store(), RecTypeID(atMonth)),
            (std::vector<std::string>{"2022-05-01 00:00", "2022-06-01 00:00", "2022-07-01 00:00", "2022-08-01 00:00",
                                      "2022-09-01 00:00", "2022-10-01 00:00", "2022-11-01 00:00", "2022-12-01 00:00",
                                      "2023-01-01 00:00", "2023-02-01 00:00"}));
  EXPECT_EQ(Fields(r.Store(), RecTypeID(atMonth), EncodeDate(2022, 5, 1)),
            (std::vector<std::string>{"57=10400", "58=5040", "59=0.04", "60=0"}));
  EXPECT_TRUE(r.Logged("adr=234567 reading month archive for 01-05-2022 00:00:00"));
  const auto wire = r.Wire();
  EXPECT_NE(std::find(wire.begin(), wire.end(), "00 03 94 47 32 04 CC 9D"), wire.end());
}

// Records carry only the tariffs the meter has.
TEST(M200Archive, OnlyTheMetersTariffs) {
  TSimMercury200Meter m = kMeter;
  m.Tariffs = 2;
  TM200Rig r("M200", Archives());
  r.Line.AddMeter(m);
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
  r.Rig.Channel(dtDouble, ChannelAddr(0, 6));
  r.Rig.Poll();
  EXPECT_EQ(Fields(r.Store(), RecTypeID(atDay), EncodeDate(2023, 3, 14)),
            (std::vector<std::string>{"57=12345.67", "58=7654.32"}));
  EXPECT_EQ(Fields(r.Store(), RecTypeID(atMonth), EncodeDate(2022, 6, 1)),
            (std::vector<std::string>{"57=10500", "58=5050"}));
  // the channels have all four
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 6)), 100);
}

// The last day of a month is the month's energies; another day the current
// ones; a day other than yesterday is not kept by the meter.
TEST(M200Archive, TheDayRecordByTheDate) {
  struct TCase {
    int64_t Days;  // after 15 March
    TDateTime Day;
    std::vector<std::string> Fields;
    std::string Request;
  } cases[] = {
      {47, EncodeDate(2023, 4, 30), {"57=10300", "58=5030", "59=0.03", "60=0"}, "00 03 94 47 32 03 8D 5F"},
      {46, EncodeDate(2023, 4, 29), {"57=12345.67", "58=7654.32", "59=0.1", "60=0"}, kEnergy},
      {17, EncodeDate(2023, 3, 31), {"57=10200", "58=5020", "59=0.02", "60=0"}, "00 03 94 47 32 02 4C 9F"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Request);
    TM200Rig r("M200", Archives(60));
    r.Line.AddMeter(kMeter);
    r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
    r.Rig.Poll();
    r.Rig.Advance(c.Days * 86400000);
    r.Rig.Log.Clear();
    r.Wire();
    r.Rig.Poll();
    EXPECT_EQ(Fields(r.Store(), RecTypeID(atDay), c.Day), c.Fields);
    const auto wire = r.Wire();
    EXPECT_NE(std::find(wire.begin(), wire.end(), c.Request), wire.end());
    // the days between were empty
    EXPECT_EQ(Fields(r.Store(), RecTypeID(atDay), c.Day - 1), std::vector<std::string>{"0=empty"});
  }
}

TEST(M200Archive, NothingIsStoredWhenTheMeterFails) {
  TM200Rig r("M200", Archives());
  r.Line.AddMeter(kMeter);
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
  r.Rig.Start();
  r.Rig.Device().DoIO();
  r.Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
  r.Rig.Device().AfterIO();
  EXPECT_TRUE(r.Logged("adr=234567 can't read archive record:mercury not answer"));
  EXPECT_TRUE(Times(r.Store(), RecTypeID(atDay)).empty());
  EXPECT_TRUE(Times(r.Store(), RecTypeID(atMonth)).empty());
  // a meter not read has no archive
  r.Rig.Log.Clear();
  r.Rig.Poll();
  EXPECT_EQ(r.Info("mrc"), "-");
  EXPECT_FALSE(r.Logged("adr=234567 can't read archive record:mercury not answer"));
  EXPECT_TRUE(Times(r.Store(), RecTypeID(atDay)).empty());
}

// Every 5th answer comes 150 ms after its request, past the wait for it
// (100 ms and the time request and answer take on the line), before the
// next request or behind its answer; every 7th (the first poll has
// eighteen, the others four) 2, 5 and 10 times that wait, queued or
// overtaken: no value is shown and no record stored that a line without
// faults does not give (the month energies and the current ones answer
// alike, and no answer names its month), and records are still stored.
TEST(M200Archive, LateAnswersNeverLandInAnotherRequest) {
  constexpr int kWaitMs = 130;
  struct TRun {
    int Every;
    int DelayMs;
    bool Overtakable;
    std::string Name;
  };
  std::vector<TRun> runs = {
      {0, 0, false, "no faults"}, {5, 150, false, "150 ms, in order"}, {5, 150, true, "150 ms, overtaken"}};
  for (const TLateRun& run : kLateRuns)
    runs.push_back({7, static_cast<int>(run.Times * kWaitMs), run.Overtakable, run.Name});
  std::vector<TShownValue> channels;
  for (int v = 0; v < 8; ++v) channels.push_back({dtDouble, ChannelAddr(0, v), 0});
  std::vector<std::string> stored;
  std::map<std::string, std::vector<std::string>> clean;
  for (const TRun& run : runs) {
    SCOPED_TRACE(run.Name);
    TM200Rig r("M200", Archives());
    r.Line.AddMeter(kMeter);
    for (const TShownValue& c : channels) r.Rig.Channel(c.DType, c.Addr);
    if (run.Every == 0) {
      r.Rig.Poll();
      channels = ShownValues(r.Rig, channels);
    } else {
      DelayEveryNth(r.Line, run.Every, run.DelayMs, run.Overtakable);
    }
    TReadsWithin reads;
    int ok = 0;
    const std::vector<std::string> wrong = WrongValuesShown(r.Rig, 20, 1000, channels, &ok, {}, &reads);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    // every value shown within 5 polls, and again within every 5 after
    EXPECT_TRUE(reads.Unread.empty()) << reads.Unread.size() << " not read, first: " << reads.Unread.front();
    if (run.Every == 0) {
      stored = StoredRows(r.Store());
      clean = StoredRecords(r.Store());
    } else if (run.DelayMs == 150) {
      EXPECT_EQ(StoredRows(r.Store()), stored);
    }
    const std::vector<std::string> unlike = RecordsNotIn(r.Store(), clean);
    const size_t records = StoredRecords(r.Store()).size();
    EXPECT_TRUE(unlike.empty()) << unlike.size() << " records unlike, first: " << unlike.front();
    EXPECT_GT(records, 0u);
    std::printf("M200 %s: %zu records stored, %d values shown\n", run.Name.c_str(), records, ok);
  }
  EXPECT_EQ(stored.size(), 4u * 11u);  // yesterday and ten months
  // The answer for one month comes at every lateness from the wait to 3 s,
  // and the next month's first answer is held past it: for some lateness
  // the late one comes in the usual answer time of the next month's
  // request.
  size_t swept = 0, sweptUnlike = 0;
  for (int late = kWaitMs; late <= 3000; late += 10) {
    SCOPED_TRACE(std::to_string(late) + " ms");
    TM200Rig r("M200", Archives());
    r.Line.AddMeter(kMeter);
    for (const TShownValue& c : channels) r.Rig.Channel(c.DType, c.Addr);
    r.Line.Inject({TSimFaultKind::Delay, late, 1, 1, 0, 9, 0});
    r.Line.Inject({TSimFaultKind::Delay, 60000, 1, 1, 0, 11, 0});
    r.Rig.Poll();
    const std::vector<std::string> unlike = RecordsNotIn(r.Store(), clean);
    EXPECT_TRUE(unlike.empty()) << unlike.size() << " records unlike, first: " << unlike.front();
    swept += StoredRecords(r.Store()).size();
    sweptUnlike += unlike.size();
  }
  std::printf("M200 lateness swept: %zu records stored, %zu unlike\n", swept, sweptUnlike);
}

}  // namespace
