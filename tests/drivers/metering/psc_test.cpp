// The PSCh driver through the meter rig, against simulated meters on an
// in-process line, on the rig's fake clock (Wednesday 15 March 2023, 12:00):
// the meter list with its passwords, the exact request lines, the values by
// the meters' formats as channels, the clock setting by broadcast, the
// faults with the meter and device states, the information item and the day
// and month archives on the in-memory archive database. What every
// meter-list driver shares (the list, the faults of the answer, the periods)
// is held in tests/drivers/meter_list_contract_test.cpp.
#include "sim/line/psc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/channel_value.h"
#include "framework/archive/archive_device.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/win1251.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

const TRigParams kMeter5 = {{"ADDR0", Variant(int32_t{5})}};

// The identification of meter 5 with the default password.
const std::vector<std::string> kIdentify = {"#00559274S16", "#00559274R15", "#00559274_S75", "#00559274<S52"};
const std::string kClock = "#00559274D07";

std::vector<std::string> Plus(std::vector<std::string> A, const std::vector<std::string>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// ---- The meter list and the requests ----

TEST(PSC, RequestsAndValuesOfAFirstAndASecondPoll) {
  TMeterRig<TSimPSCLine> r("PSC", {{"ADDR0", Variant(int32_t{5})}, {"DEBUG", Variant(int32_t{2})}});
  r.Line.AddMeter(TSimPSCMeter::Typical(5));
  r.WantAll(0, 8);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
  r.Rig.Poll();
  const std::vector<std::string> values = {"#00559274E08", "#00559274W1A", "#00559274V19", "#00559274U18",
                                           "#00559274X1B", "#00559274Y1C", "#00559274O12", kClock};
  EXPECT_EQ(r.WireText(), Plus(kIdentify, values));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("psc"), "+");
  const std::pair<int, double> want[] = {
      {0, 12345678}, {1, 123450}, {2, 2}, {3, 0},
      {4, 1234567},  {5, 10},     {6, 1}, {7, EncodeDateTime(2023, 3, 15, 12, 0, 0, 0)}};
  for (const auto& [v, number] : want) {
    SCOPED_TRACE(v);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, v)), number);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, v)), stOk);
  }
  EXPECT_TRUE(r.Logged("adr=5 detected: type:='" + Win1251("СЭБ-2А.07.xxx") +
                       "' uid='000012345605' version='H7' only_one_tarif=disable penal_tarif=disable"));
  // each answer is taken as soon as it is in: the poll takes no time on the
  // rig's clock, and the meter's clock reads the time the poll began
  EXPECT_TRUE(r.Logged("adr=5 data read successfully, IntDateTime=15-03-2023 12:00:00"));
  r.Rig.Poll();
  EXPECT_EQ(r.WireText(), values);
  // the password never reaches the log, not even in the dumps of the line
  EXPECT_TRUE(r.Rig.Log.Contains(LOG_DEBUG, "DUMP[0] 23 30 30 35 ** ** ** ** ** 53 31 36 0D "));
  for (const std::string& line : r.Rig.Log.Texts()) EXPECT_EQ(line.find("59274"), std::string::npos) << line;
}

// Only the clock without channels.
TEST(PSC, TheClockIsAlwaysRead) {
  TMeterRig<TSimPSCLine> r("PSC", kMeter5);
  r.Line.AddMeter(TSimPSCMeter::Typical(5));
  r.Rig.Poll();
  EXPECT_EQ(r.WireText(), Plus(kIdentify, {kClock}));
}

TEST(PSC, TypesAndValueFormats) {
  struct TCase {
    const char* Type;
    const char* Name;
    const char* Register;
    double Value;
    uint8_t State;
  } cases[] = {
      {"H7", "СЭБ-2А.07.xxx", "123456789", 12345678e9, stOk},
      {"ZZ", "ПСЧ-xxx.xx.xxx", "12345678", 12345678, stOk},
      {"M7.1", "ПСЧ-3ТА.07.xxx.1", "12345678", 1234567.8, stOk},
      {"S9", "ПСЧ-3ТА.07.xxx.2", "001234567", 12345.67, stOk},
      {"O6", "ПСЧ-3ТА.07.x12.1", "1234567", 0, stWrong},  // too short
      {"K6", "ПСЧ-3ТА.07.12x", "1234567A", 0, stWrong},   // no number
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type);
    TMeterRig<TSimPSCLine> r("PSC", kMeter5);
    TSimPSCMeter m = TSimPSCMeter::Typical(5);
    m.Type = c.Type;
    m.Registers['E'] = c.Register;
    r.Line.AddMeter(m);
    r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), c.State);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), c.Value);
    EXPECT_EQ(r.Info("psc"), "+");
    EXPECT_TRUE(r.Logged("adr=5 detected: type:='" + Win1251(c.Name) + "' uid='000012345605' version='" +
                         std::string(c.Type).substr(0, 2) + "' only_one_tarif=disable penal_tarif=disable"));
  }
  TMeterRig<TSimPSCLine> r("PSC", kMeter5);
  TSimPSCMeter m = TSimPSCMeter::Typical(5);
  m.Registers['E'] = "1234567";
  m.OneTariff = m.Penalty = true;
  r.Line.AddMeter(m);
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
  r.Rig.Poll();
  EXPECT_TRUE(r.Logged("bad length energy string:1234567"));
  EXPECT_TRUE(r.Logged("adr=5 detected: type:='" + Win1251("СЭБ-2А.07.xxx") +
                       "' uid='000012345605' version='H7' only_one_tarif=enable penal_tarif=enable"));
}

TEST(PSC, AClockThatIsNoTime) {
  for (const char* text : {"31200001503", "3126000150323", "31200001513230"}) {
    SCOPED_TRACE(text);
    TMeterRig<TSimPSCLine> r("PSC", kMeter5);
    TSimPSCMeter m = TSimPSCMeter::Typical(5);
    m.ClockText = text;
    r.Line.AddMeter(m);
    r.Rig.Channel(dtDouble, ChannelAddr(0, 7));
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 7)), stWrong);
    EXPECT_EQ(r.Info("psc"), "+");
  }
}

// ---- The clock setting ----

TEST(PSC, ClockSettingByBroadcast) {
  struct TCase {
    const char* Name;
    bool SynTime, Shifted;
    double OffsetMinutes;
    bool Set;
    std::string Info;
  } cases[] = {
      {"31.5 minutes off", true, true, 31.5, true, "T"},
      {"30.5 minutes off", true, true, 30.5, false, "+"},
      {"host clock never set from upstream", true, false, 60, false, "T"},
      {"not asked to", false, true, 60, false, "T"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMeterRig<TSimPSCLine> r(
        "PSC", {{"ADDR0", Variant(int32_t{5})}, {"ADDR1", Variant(int32_t{7})}, {"SYNTIME", Variant(c.SynTime)}});
    TSimPSCMeter m = TSimPSCMeter::Typical(5);
    m.ClockOffset = c.OffsetMinutes / 1440;
    r.Line.AddMeter(m);
    r.Line.AddMeter(TSimPSCMeter::Typical(7));
    r.Rig.Start();
    if (c.Shifted) r.Rig.Device().ShiftTime(0);
    r.Rig.Poll();  // meter 5 drifts
    EXPECT_EQ(r.Info("psc"), c.Info + "?");
    r.WireText();
    r.Rig.Poll();  // meter 7: the setting goes first, by broadcast
    const auto wire = r.WireText();
    ASSERT_GE(wire.size(), 4u);
    if (c.Set) {
      EXPECT_EQ(wire[4], "@59274D3150323F0");
      EXPECT_EQ(wire[5], "@59274C120000B1");
      EXPECT_TRUE(r.Logged("synchronization of time is executed"));
      r.Rig.Poll();  // meter 5 again, its clock right
      EXPECT_EQ(r.Info("psc"), "++");
    } else {
      for (const auto& w : wire) EXPECT_NE(w[0], '@');
    }
    EXPECT_EQ(r.Line.Broadcasts().size(), c.Set ? 2u : 0u);
  }
}

// ---- Archives ----

class PSCArchive : public ::testing::Test {
 protected:
  PSCArchive() { r.Rig.Channel(dtDouble, ChannelAddr(0, 0)); }
  std::vector<std::string> Fields(int32_t RecType, TDateTime T) {
    return RecordFields(r.Store(), "PSCH_000012345605", RecType, T);
  }
  TMeterRig<TSimPSCLine> r{
      "PSC",
      {{"ADDR0", Variant(int32_t{5})}, {"USEARCHIVES", Variant(int32_t{1})}, {"ARCPRIORITY", Variant(int32_t{12})}}};
};

TEST_F(PSCArchive, DayAndMonthRecords) {
  TSimPSCMeter m = TSimPSCMeter::Typical(5);
  m.Registers['E'] = "00001234";
  m.Months["F03"] = "0000x000";  // no number: the field is left out
  r.Line.AddMeter(m);
  r.Rig.Poll();
  EXPECT_EQ(r.Store().CountCalls("WriteAttribute PSCH_000012345605 14=5 20="), 1u);
  // yesterday: E from the poll, W V U asked now
  EXPECT_EQ(Fields(RecTypeID(atDay), EncodeDate(2023, 3, 14)),
            (std::vector<std::string>{"57=1.234", "58=123.45", "59=0.002", "60=0"}));
  // a month record asks the month after its own
  EXPECT_EQ(Fields(RecTypeID(atMonth), EncodeDate(2022, 5, 1)),
            (std::vector<std::string>{"57=60", "58=60.1", "59=60.2", "60=60.3"}));
  EXPECT_EQ(Fields(RecTypeID(atMonth), EncodeDate(2022, 12, 1)),
            (std::vector<std::string>{"57=10", "58=10.1", "59=10.2", "60=10.3"}));
  EXPECT_EQ(Fields(RecTypeID(atMonth), EncodeDate(2023, 2, 1)),
            (std::vector<std::string>{"57=30", "59=30.2", "60=30.3"}));
  const auto wire = r.WireText();
  EXPECT_NE(std::find(wire.begin(), wire.end(), "#00559274[B01C1"), wire.end());
  EXPECT_NE(std::find(wire.begin(), wire.end(), "#00559274W1A"), wire.end());
  EXPECT_EQ(std::find(wire.begin(), wire.end(), "#00559274X1B"), wire.end());
  EXPECT_TRUE(r.Logged("adr=5 reading month archive for 01-12-2022 00:00:00"));
}

// The month answers name neither register nor month: a record during whose
// reads the line showed a late answer (here one dropped while the line
// settled before a repeat) may hold another request's answer. It is read
// again, and taken from a clean read or two reads that agree (at most
// three); else it is not taken, and the archive asks for it at its next
// pass.
TEST_F(PSCArchive, ARecordReadWhileALateAnswerCameIsReadAgain) {
  struct TCase {
    const char* Name;
    int Every;  // every Every-th answer 600 ms late; 0: only the second
    bool Taken;
    size_t Requests, ReadAgain;
  } cases[] = {
      {"one late answer", 0, true, 4 + 1 + 4, 1},
      {"a late answer in every read, two reads agree", 3, true, 5 + 6, 1},  // four each, the late ones repeated
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMeterRig<TSimPSCLine> rig("PSC", {{"ADDR0", Variant(int32_t{5})}});
    rig.Line.AddMeter(TSimPSCMeter::Typical(5));
    rig.Rig.Start();
    rig.Rig.Device().DoIO();
    rig.Line.TakeRequests();
    TSimFault late;
    late.Kind = TSimFaultKind::Delay;
    late.Param = 600;
    late.After = c.Every == 0 ? 1 : c.Every - 1;
    late.Every = c.Every;
    late.Times = c.Every == 0 ? 1 : -1;
    rig.Line.Inject(late);
    TARCRecord rec;
    auto& dev = dynamic_cast<TArchiveDevice&>(rig.Rig.Device());
    EXPECT_EQ(dev.GetArchiveRecord(0, atMonth, EncodeDate(2022, 12, 1), rec), c.Taken);
    EXPECT_EQ(rig.Wire().size(), c.Requests);
    EXPECT_EQ(rig.Rig.LoggedCount("late answer seen or outstanding during the reads, reading again"), c.ReadAgain);
    EXPECT_EQ(rig.Logged("late answers during every read, asked again later"), !c.Taken);
    if (c.Taken) {
      ASSERT_EQ(rec.Count(), 4u);
      for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(rec.FindValue(static_cast<uint16_t>(57 + k)), 10 + k * 0.1) << k;
    }
  }
}

TEST_F(PSCArchive, FailureStoresNothing) {
  r.Line.AddMeter(TSimPSCMeter::Typical(5));
  r.Rig.Start();
  r.Rig.Device().DoIO();
  r.Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
  r.Rig.Device().AfterIO();
  EXPECT_TRUE(r.Logged("adr=5 can't read archive record:device not answer"));
  EXPECT_TRUE(r.Store().Data.empty());
}

// Every 11th answer (more than a month record's four answers with the
// repeats of a late one, so that a record can read clean between two late
// ones) comes 2, 5 and 10 times the wait for it
// (100 ms, then the line's 30 rounds of 10 ms) after its request, the
// answers behind it queued or overtaking it: no value is shown and no record
// stored that a line without faults does not give (the month answers name
// neither register nor month), and records are still stored: every 7th
// answer held, at least half as many as without faults (TLateCounts).
TEST(PSC, LateAnswersNeverLandInAnotherRequest) {
  constexpr int kWaitMs = 400;
  std::vector<TShownValue> channels;
  for (int v = 0; v < 7; ++v) channels.push_back({dtDouble, ChannelAddr(0, v), 0});
  std::map<std::string, std::vector<std::string>> clean;
  std::vector<std::pair<int, TLateRun>> runs;
  for (const TLateRun& run : LateRunsAfterAClean()) runs.push_back({11, run});
  for (const TLateRun& run : kLateRuns) runs.push_back({kCountEvery, run});
  TLateCounts counts("PSC");
  for (const auto& [every, run] : runs) {
    SCOPED_TRACE(std::string(run.Name) + ", every " + std::to_string(every));
    TMeterRig<TSimPSCLine> r(
        "PSC",
        {{"ADDR0", Variant(int32_t{5})}, {"USEARCHIVES", Variant(int32_t{1})}, {"ARCPRIORITY", Variant(int32_t{12})}});
    TSimPSCMeter m = TSimPSCMeter::Typical(5);
    for (int k = 0; k < 7; ++k) m.Registers["EWVUXYO"[k]] = "0000" + std::to_string(1000 + k);
    r.Line.AddMeter(m);
    for (int v = 0; v < 4; ++v) r.Rig.Channel(dtDouble, ChannelAddr(0, v));  // the others asked for the archive
    if (run.Times == 0) {
      r.Rig.Poll();
      channels = ShownValues(r.Rig, channels);
    } else {
      HoldEveryNth(r.Line, every, kWaitMs, run);
    }
    int ok = 0;
    const std::vector<std::string> wrong =
        counts.Poll(r.Rig, run.Times == 0, 20, 1000, channels, &ok, [&] { return StoredRecords(r.Store()).size(); });
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    EXPECT_GT(ok, 0);
    if (run.Times == 0 || every == kCountEvery) counts.Add(std::string(run.Name) + ", every " + std::to_string(every));
    if (run.Times == 0) clean = StoredRecords(r.Store());
    const std::vector<std::string> unlike = RecordsNotIn(r.Store(), clean);
    const size_t stored = StoredRecords(r.Store()).size();
    EXPECT_TRUE(unlike.empty()) << unlike.size() << " records unlike, first: " << unlike.front();
    EXPECT_GT(stored, 0u);
    std::printf("PSC every %d, %s: %zu records stored, %d values shown\n", every, run.Name, stored, ok);
  }
  EXPECT_EQ(clean.size(), 11u);  // yesterday and ten months
  counts.Report();
}

}  // namespace
