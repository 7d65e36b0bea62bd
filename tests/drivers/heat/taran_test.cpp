// The Taran heat computer driver (model key "TARN") against the simulated
// computer in Modbus ASCII, in-process on the rig's fake clock (15 March
// 2023 12:00): the request on the wire and the line mode, the sweep over
// the configured values one per poll with the pause after it, the values
// in the computer's byte order, the states failed reads leave, and the
// archive sources it registers.
#include "sim/line/tarn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/archive/archive_device.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/win1251.h"
#include "tests/support/meter_rig.h"

namespace {

using TStrings = std::vector<std::string>;
using TTaranRig = TMeterRig<TSimTaran>;

constexpr double kSecond = 1.0 / 86400.0;

// The requests the computer took since the last call, as text.
TStrings Requests(TTaranRig& R) {
  TStrings out;
  for (const TSimBytes& b : R.Line.TakeRequests()) out.emplace_back(b.begin(), b.end());
  return out;
}

// A request for Count registers from Reg of slave 192.
std::string Request(uint16_t Reg, uint16_t Count) {
  const uint8_t b[6] = {
      0xC0, 3, static_cast<uint8_t>(Reg >> 8), static_cast<uint8_t>(Reg), 0, static_cast<uint8_t>(Count)};
  uint8_t sum = 0;
  std::string s = ":";
  char hex[3];
  for (uint8_t x : b) {
    sum = static_cast<uint8_t>(sum + x);
    snprintf(hex, sizeof hex, "%02X", x);
    s += hex;
  }
  snprintf(hex, sizeof hex, "%02X", static_cast<uint8_t>(-sum));
  return s + hex + "\r\n";
}

TArchiveDevice& Archive(TTaranRig& R) { return dynamic_cast<TArchiveDevice&>(R.Rig.Device()); }

TEST(Taran, ClockReadInASCIIAt300Baud7N1) {
  TTaranRig r("TARN");
  r.Line.SetClockCount(28800);
  EXPECT_EQ(r.Rig.Device().DeviceID, "TARN");
  r.Rig.Poll();
  EXPECT_EQ(r.Line.LineEvents(), TStrings{"300 7N1"});
  EXPECT_EQ(Requests(r), TStrings{":C003006E0002CD\r\n"});
  EXPECT_EQ(r.Debug(), (TStrings{"Mode of NYLD set succefully", "Value of 'long' register '400111' :28800",
                                 "Internal DateTime: 01-01-1970 00:00:00"}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 17), EncodeDate(1970, 1, 1));
  EXPECT_TRUE(Archive(r).HasArchive(0));
  EXPECT_DOUBLE_EQ(Archive(r).GetDeviceClock(0), EncodeDate(1970, 1, 1));
}

TEST(Taran, SweepReadsOneConfiguredValuePerSecondThenPauses) {
  struct TStep {
    TStrings Wire;
    double PeriodSeconds;
  };
  struct TCase {
    std::vector<uint16_t> Channels;
    std::vector<TStep> Steps;
  } cases[] = {
      // Addr 3, the clock, the wrap; then again.
      {{3}, {{{Request(6, 2)}, 1}, {{Request(110, 2)}, 1}, {{}, 300}, {{Request(6, 2)}, 1}}},
      // Addr 0 is read in the poll that wraps.
      {{0, 34}, {{{Request(110, 2)}, 1}, {{Request(240, 4)}, 1}, {{Request(0, 2)}, 300}, {{Request(110, 2)}, 1}}},
  };
  for (const TCase& c : cases) {
    TTaranRig r("TARN", {{"PERIOD", Variant(5.0)}});
    for (uint16_t a : c.Channels) r.Rig.Channel(dtDouble, a);
    for (const TStep& s : c.Steps) {
      r.Rig.Poll();
      EXPECT_EQ(Requests(r), s.Wire);
      EXPECT_NEAR(r.Rig.Device().Period / kSecond, s.PeriodSeconds, 1e-6);
      EXPECT_EQ(r.Rig.State(), stOk);
    }
  }
}

TEST(Taran, ValuesInTheComputersByteOrder) {
  TTaranRig r("TARN");
  r.Line.SetValue(3, 55.5);
  r.Line.SetValue(34, 123456.789);
  for (uint16_t a : {3, 34, 20}) r.Rig.Channel(dtDouble, a);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, 3));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 3), stError);
  for (int i = 0; i < 4; ++i) r.Rig.Poll();
  EXPECT_TRUE(r.Rig.Ready(dtDouble, 3));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 3), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 3), 55.5);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtFloat, 3), 55.5);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 34), 123456.789);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 20), 0);
  EXPECT_EQ(r.Rig.Value(dtLong, 3), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(r.Rig.Value(dtByte, 3), std::vector<uint8_t>{});
  EXPECT_FALSE(r.Rig.Ready(dtDouble, 35));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 35), stError);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, 5));  // never configured, never read
}

TEST(Taran, FailedReadKeepsTheOldValueWithItsState) {
  struct TCase {
    bool NotSent;
    uint8_t Device, Channel;
    std::string Log;
  } cases[] = {
      {false, stFailure, stFailure, "Error reading 'single' register '400007'"},
      {true, stError, stError, "Error reading 'single' register '400007'"},
  };
  for (const TCase& c : cases) {
    TTaranRig r("TARN", {{"PERIOD", Variant(5.0)}});
    r.Line.SetValue(3, 7.25);
    r.Rig.Channel(dtDouble, 3);
    TFlakyLine& line = r.FailingLine();
    for (int i = 0; i < 3; ++i) r.Rig.Poll();  // Addr 3, the clock, the wrap
    r.Line.SetValue(3, 8.5);
    r.Debug();
    if (c.NotSent)
      line.SendFails = true;
    else
      r.Line.Inject(TSimFaultKind::Silence, 0, 0, 2);
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), c.Device);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 3), c.Channel);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, 3));
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 3), 7.25);
    EXPECT_TRUE(r.Logged(c.Log));
    // The sweep goes on: the clock reads well, the failed value keeps its state.
    line.SendFails = false;
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 3), c.NotSent ? stError : stFailure);
  }
}

// A computer whose every answer fails its LRC: each read fails in its two
// attempts' time (not a poll after it waiting ten seconds for the answers
// refused), and nothing of it stays in doubt, so that no poll waits
// for an answer that already came (damaged) and the thread goes on to its
// other devices at once; once the answers check again, the value is read
// in a poll of the clean time.
TEST(Taran, AnswersFailingTheirCheckCostTheirAttemptsOnly) {
  TTaranRig r("TARN", {{"PERIOD", Variant(5.0)}});
  r.Line.SetValue(3, 7.25);
  for (uint16_t a : {3, 20, 34}) r.Rig.Channel(dtDouble, a);
  uint64_t clean = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t from = MonoMs();
    r.Rig.Poll();
    clean = std::max(clean, MonoMs() - from);
  }
  r.Line.Inject({.Kind = TSimFaultKind::BadCheck, .Times = -1});
  int failed = 0;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const uint64_t from = MonoMs();
    r.Rig.Poll();
    // two attempts, each its answer and the settle after it
    EXPECT_LE(MonoMs() - from, 4 * clean);
    failed += r.Rig.State() == stFailure ? 1 : 0;
  }
  EXPECT_GE(failed, 6);
  r.Line.ClearFaults();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const uint64_t from = MonoMs();
    r.Rig.Poll();
    // the first after the settle of the last answer refused
    EXPECT_LE(MonoMs() - from, i == 0 ? 2 * clean : clean);
    EXPECT_EQ(r.Rig.State(), stOk);
  }
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 3), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 3), 7.25);
}

TEST(Taran, LineModeRefusedIsAnErrorEveryTenSeconds) {
  TTaranRig r("TARN");
  TFlakyLine& line = r.FailingLine();
  line.ModeFails = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Debug(), TStrings{"Can`t set mode of NYLD"});
  EXPECT_NEAR(r.Rig.Device().Period / kSecond, 10, 1e-6);
  EXPECT_TRUE(Requests(r).empty());
  line.ModeFails = false;
  r.Rig.Poll();
  EXPECT_EQ(Requests(r).size(), 1u);
}

TEST(Taran, ArchiveSourcesByAddrAndUseITP) {
  struct TCase {
    TRigParams Params;
    TStrings Names;
  } cases[] = {
      {{{"ADDR", Variant(int32_t{5})}}, {}},
      {{{"USEITP", Variant(int32_t{0})}}, {}},
      {{{"ADDR", Variant(int32_t{5})}, {"USEITP", Variant(int32_t{0})}},
       {"TARAN_OTP_00000005", "TARAN_GVS_00000005", "TARAN_HVS_00000005"}},
      {{{"ADDR", Variant(int32_t{5})}, {"USEITP", Variant(int32_t{1})}}, {"TARAN_TS_00000005", "TARAN_HVS_00000005"}},
      {{{"ADDR", Variant(int32_t{192})}, {"USEITP", Variant(int32_t{1})}}, {"TARAN_TS_00000192", "TARAN_HVS_00000192"}},
  };
  for (const TCase& c : cases) {
    TTaranRig r("TARN", c.Params);
    r.Rig.Start();
    TArchiveDevice& a = Archive(r);
    TStrings names;
    for (size_t i = 0; i < a.Readers.size(); ++i) names.push_back(a.GetArchiveIdentity(static_cast<int32_t>(i)).DevID);
    EXPECT_EQ(names, c.Names);
    if (!c.Names.empty()) {
      EXPECT_EQ(a.GetArchiveIdentity(static_cast<int32_t>(c.Names.size())).DevID, "");
    }
  }
  TTaranRig r("TARN", {{"ADDR", Variant(int32_t{5})}, {"USEITP", Variant(int32_t{0})}});
  r.Rig.Start();
  const TArchiveIdentity id = Archive(r).GetArchiveIdentity(1);
  EXPECT_EQ(id.TypeSet, 8u);
  EXPECT_EQ(id.DevClassID, 1);
  EXPECT_EQ(id.TypeName, Win1251("Таран-Т/И"));
  EXPECT_EQ(id.SerNum, "5");
  EXPECT_EQ(id.Version, "");
  EXPECT_EQ(id.HDevNumber, 1);
  EXPECT_EQ(id.Description, Win1251("ГВС"));
  EXPECT_FALSE(Archive(r).HasArchive(1));  // the clock is not read yet
  TARCRecord rec;
  EXPECT_FALSE(Archive(r).GetArchiveRecord(0, atHour, EncodeDate(2023, 3, 15), rec));
}

TEST(Taran, ArchiveReadStopsAroundTheFullHour) {
  TTaranRig r("TARN");
  const std::pair<int, bool> cases[] = {{57, false}, {58, true}, {59, true}, {0, true}, {1, false}};
  for (const auto& [minute, stop] : cases)
    EXPECT_EQ(Archive(r).StopArchiveRead(EncodeDate(2023, 3, 15) + (10 * 60 + minute) / 1440.0), stop) << minute;
}

}  // namespace
