// The test device through the driver rig: its channel values, the lines of
// its parameter self-test and its hour archive on an in-memory archive
// database (the rig's clock starts on 15 March 2023 at 12:00).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rtl/datetime.h"
#include "tests/support/driver_rig.h"
#include "tests/support/fake_archive_store.h"

namespace {

TEST(TestDevice, IsAnArchiveDeviceWithoutEquipmentPolledOnceASecond) {
  TDriverRig rig("TEST", {.Port = TRigPort::Direct, .ID = 7});
  ASSERT_TRUE(rig.Created());
  TDataSource& d = rig.Device();
  EXPECT_EQ(d.DeviceID, "TEST");
  EXPECT_EQ(d.Period, 1.0 / 86400.0);
  EXPECT_EQ(d.State, stOk);
  EXPECT_TRUE(rig.Ready(dtLong, 0));
  EXPECT_TRUE(rig.Poll(false));
  EXPECT_FALSE(rig.Poll(false));
  rig.Advance(1001);
  EXPECT_TRUE(rig.Poll(false));
  EXPECT_EQ(rig.State(), stOk);
  EXPECT_TRUE(rig.Wire().empty());
}

// One VALUE setting read through one channel type. Size is the byte count of the raw value, 0 for
// a type the device does not serve, and Want is then 0 as well.
struct TValueCase {
  const char* Value;  // the VALUE parameter
  uint8_t DType;
  size_t Size;
  double Want;
  // An empty string means that no warning line is expected, so rows within range can leave the
  // field out.
  const char* Warning = "";  // the warning line of a value out of range
};

// Want is a double, so the float rows cast through float first: 0.1f widened to double differs
// from 0.1, and an exact comparison with 0.1 would fail. In the last row 2147483647.4 rounds to
// the largest long, so it counts as in range and expects no warning.
const TValueCase kValues[] = {
    {"2.5", dtLong, 4, 2},  // rounded to the even neighbour
    {"3.5", dtLong, 4, 4},
    {"-2.5", dtLong, 4, -2},
    {"2.5", dtFloat, 4, 2.5},
    {"2.5", dtDouble, 8, 2.5},
    {"0.1", dtDouble, 8, 0.1},
    {"0.1", dtFloat, 4, static_cast<double>(0.1f)},
    {"2.5", dtByte, 0, 0},
    {"2.5", dtString, 0, 0},
    {"2.5", dtInt, 0, 0},
    {"1e20", dtDouble, 8, 1e20},
    {"-1e20", dtFloat, 4, static_cast<double>(-1e20f)},
    // a long holds 32 bits: beyond, the nearest number it holds
    {"5e9", dtLong, 4, 2147483647, "VALUE 5e9 is out of range, 2147483647 used"},
    {"-5e9", dtLong, 4, -2147483648.0, "VALUE -5e9 is out of range, -2147483648 used"},
    {"1e20", dtLong, 4, 2147483647, "VALUE 1e20 is out of range, 2147483647 used"},
    {"2147483647.4", dtLong, 4, 2147483647},
};

TEST(TestDevice, ChannelsGiveTheConfiguredValueAtEveryAddress) {
  for (const TValueCase& c : kValues) {
    SCOPED_TRACE(std::string(c.Value) + " type " + std::to_string(c.DType));
    // A new rig for each row lets VALUE be set before the first poll and keeps the warning lines
    // of one row out of the next.
    TDriverRig rig("TEST", {.Port = TRigPort::Direct});
    rig.Param("VALUE", Variant(std::string(c.Value)));
    rig.Poll();
    // The address plays no part in the value, so both ends of the 16-bit range are read along with
    // two addresses between them.
    for (uint16_t addr : {0, 1, 255, 65535}) {
      EXPECT_EQ(rig.Value(c.DType, addr).size(), c.Size);
      EXPECT_EQ(rig.Number(c.DType, addr), c.Want);
    }
    // Four addresses have been read by now, yet exactly one line is expected: the warning must not
    // be repeated for each read.
    EXPECT_EQ(rig.OutOfRangeLines(), *c.Warning ? std::vector<std::string>{c.Warning} : std::vector<std::string>{});
  }
}

// The double lies in [0, 1). A long read rounds such a number, so it can only be 0 or 1, and only
// the doubles are checked for being distinct.
TEST(TestDevice, WithoutAValueEveryReadIsANewRandomNumber) {
  TDriverRig rig("TEST", {.Port = TRigPort::Direct});
  rig.Poll();
  std::vector<double> seen;
  for (int i = 0; i < 50; ++i) {
    const double d = rig.Number(dtDouble, 1);
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 1.0);
    seen.push_back(d);
    const double l = rig.Number(dtLong, 1);
    EXPECT_TRUE(l == 0 || l == 1) << l;
  }
  // std::unique drops only neighbours that are equal, so the numbers have to be sorted first. It
  // returns the old end exactly when no two of the 50 are the same.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST(TestDevice, ParameterReadersLogWhatTheyFind) {
  // Params are set before the start. Lines are the debug lines and Warnings the warning lines
  // expected from it, each list in the order logged.
  struct TCase {
    std::vector<std::pair<std::string, Variant>> Params;
    std::vector<std::string> Lines;
    std::vector<std::string> Warnings = {};
  };
  const TCase cases[] = {
      {{},
       {"double not found:3.14", "integer not found:3", "string not found:AAA", "byte not found:1", "WORD not found:0",
        "ZAMIndex=0"}},
      {{{"DOUBLE", Variant(std::string("2.75"))},
        {"INTEGER", Variant(int32_t{7})},
        {"STRING", Variant(std::string("x y"))},
        {"BYTE", Variant(int32_t{200})},
        {"WORD", Variant(int32_t{70000})}},
       {"double found:2.75", "integer found:7", "string found:x y", "byte found:200", "WORD found:70000",
        "ZAMIndex=0"}},
      // a negative byte or word is its unsigned 32-bit form (the byte its low byte)
      {{{"BYTE", Variant(int32_t{-5})}, {"WORD", Variant(int32_t{-5})}},
       {"double not found:3.14", "integer not found:3", "string not found:AAA", "byte found:251",
        "WORD found:4294967291", "ZAMIndex=0"},
       {"TEST[255] BYTE -5 is out of range, 251 used", "TEST[255] WORD -5 is out of range, 4294967291 used"}},
      // a number the reader's type cannot hold is found; the reader gives
      // the default, and its warning line says so
      {{{"INTEGER", Variant(5e9)}, {"BYTE", Variant(5e9)}, {"WORD", Variant(5e9)}},
       {"double not found:3.14", "integer found:3", "string not found:AAA", "byte found:1", "WORD found:0",
        "ZAMIndex=0"},
       {"TEST[255] INTEGER 5000000000 is out of range, default 3 used",
        "TEST[255] BYTE 5000000000 is out of range, default 1 used",
        "TEST[255] WORD 5000000000 is out of range, default 0 used"}},
  };
  for (const TCase& c : cases) {
    TDriverRig rig("TEST", {.Port = TRigPort::Direct});
    for (const auto& [name, value] : c.Params) rig.Param(name, value);
    // Clearing here, after the parameters are set and before the start, leaves only the lines of
    // the start itself to compare.
    rig.Log.Clear();
    rig.Start();
    std::vector<std::string> lines, warnings;
    for (const TLogLine& l : rig.Log.Lines()) {
      // Warnings are split off into their own list, so the order within each list is checked but
      // not how the two interleave. A line of any priority other than debug or warning fails the
      // test.
      if (l.Priority == LOG_WARNING) {
        warnings.push_back(l.Text);
        continue;
      }
      EXPECT_EQ(l.Priority, LOG_DEBUG) << l.Text;
      lines.push_back(l.Text);
    }
    EXPECT_EQ(lines, c.Lines);
    EXPECT_EQ(warnings, c.Warnings);
  }
}

// The rig's clock stands at 15 March 2023 12:00: the archive starts with
// 14 March 00:00, and 10:00 is the newest hour that is due.
class TestDeviceArchive : public ::testing::Test {
 protected:
  // Builds a rig that archives into the fixture's Store. The list gets a plain pointer, so Store
  // must outlive the rig: it does, because a test's local rig is destroyed before the fixture's
  // members. Two rigs made in one test share the same stored rows, which is how a restart is
  // played through.
  std::unique_ptr<TDriverRig> NewRig(const std::string& SN) {
    auto rig = std::make_unique<TDriverRig>("TEST", TDriverRigOptions{.Port = TRigPort::Direct});
    // An empty SN leaves the parameter unset instead of setting it to an empty string.
    if (!SN.empty()) rig->Param("SN", Variant(std::string(SN)));
    rig->Param("USEARCHIVES", Variant(int32_t{1}));
    rig->Param("DEBUG", Variant(int32_t{1}));
    rig->List().SetResource(&Store);
    return rig;
  }
  // The hour records stored, as "yyyy-mm-dd hh:nn" with their row counts.
  std::vector<std::string> Hours(const std::string& DevID) const {
    std::vector<std::string> r;
    // The row count is part of each text, so an hour stored twice shows up as "2" and no longer
    // matches Want().
    for (const auto& [ms, rows] : Store.RowsPerTime(DevID, 1))
      r.push_back(FakeStoreTime(MsToDateTime(ms)) + " " + std::to_string(rows));
    return r;
  }
  // Builds the expected list by stepping hour by hour: 24 hours of 14 March and 00:00 to 10:00 of
  // 15 March, 35 entries with one row each. The limit of 10:30 lies between two hours, so a tiny
  // rounding error in the time cannot add or drop the last one.
  static std::vector<std::string> Want() {
    std::vector<std::string> r;
    for (TDateTime t = EncodeDateTime(2023, 3, 14, 0, 0, 0, 0); t < EncodeDateTime(2023, 3, 15, 10, 30, 0, 0);
         t = NextArchiveTime(atHour, t))
      r.push_back(FakeStoreTime(t) + " 1");
    return r;
  }

  TFakeArchiveStore Store;
};

TEST_F(TestDeviceArchive, FillsItsHourArchiveFromYesterdayUnderItsSerialNumber) {
  auto rig = NewRig("12345");
  // Each poll adds four hours, as the shorter runs below show (4 polls give 16, 3 give 12). The 35
  // hours are therefore complete after nine polls, and the remaining three must add nothing.
  rig->PollFor(12, 1001);
  EXPECT_EQ(Hours("TEST_12345"), Want());
  for (const auto& row : Store.Data) {
    EXPECT_EQ(row.ParamID, 1);
    EXPECT_EQ(*row.Val, 1.23456789);
  }
  EXPECT_EQ(Store.CountCalls("Reg_Device TEST_D_12345"), 1u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice TEST_12345 TEST_D_12345"), 1u);
  EXPECT_EQ(Store.CountCalls("WriteAttribute TEST_12345 10=syst_test 15=ctyp_test 11=0 20="), 1u);
  EXPECT_TRUE(rig->Log.Contains(LOG_DEBUG, "TEST[255] Test device DoIO()"));
}

TEST_F(TestDeviceArchive, ARestartInTheMiddleAddsNoRowTwice) {
  {
    // The inner block destroys the first rig before the second is created, so the second run can
    // learn only from Store what has been written already.
    auto rig = NewRig("12345");
    rig->PollFor(4, 1001);
  }
  EXPECT_EQ(Hours("TEST_12345").size(), 16u);
  auto rig = NewRig("12345");
  // 19 of the 35 hours are still open, which takes five polls. Want() expects one row per hour, so
  // an hour written by both runs would fail here.
  rig->PollFor(12, 1001);
  EXPECT_EQ(Hours("TEST_12345"), Want());
  EXPECT_EQ(Store.CountCalls("Reg_Device"), 2u);  // once per run
}

TEST_F(TestDeviceArchive, WithoutASerialNumberTheIdentityOfTheFirstCycleStays) {
  auto rig = NewRig("");
  rig->PollFor(3, 1001);
  ASSERT_EQ(Store.CountCalls("Reg_VDevice TEST_"), 1u);
  // The name is not known in advance, so it is taken from the recorded call: "Reg_VDevice " is 12
  // characters long, and the name runs from there to the next space.
  std::string id;
  for (const std::string& c : Store.Calls)
    if (c.rfind("Reg_VDevice ", 0) == 0) id = c.substr(12, c.find(' ', 12) - 12);
  // Three polls of four hours each give 12. The store as a whole also holds 12 rows, so no row
  // went to a second name.
  EXPECT_EQ(Hours(id).size(), 12u);
  EXPECT_EQ(Store.Data.size(), 12u);
}

}  // namespace
