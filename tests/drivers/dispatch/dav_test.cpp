// The counter unit DAV through the driver rig on the unit model: the clock
// setting, counters read and scaled, group sums, interval rates with their
// filter, clock shifts and failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/rtl/datetime.h"
#include "sim/bus/units/dav.h"
#include "tests/support/driver_rig.h"

namespace {

using Lines = std::vector<std::string>;

struct Dav {
  Dav() { Rig.Bus()->Fake.SetNow(EncodeDateTime(2009, 12, 31, 23, 59, 55, 0)); }
  // One poll 20 seconds after the last.
  void Next() {
    Rig.Advance(20000);
    Rig.Poll();
  }
  // Adds Pulses to each counter of a group.
  void Count(int Group, uint32_t Pulses) {
    for (int c = 0; c < 4; ++c) Unit.Counters[Group * 4 + c] += Pulses;
  }
  // The requests of the last polls, without the counter reads.
  Lines ClockRequests() {
    Lines out;
    for (const std::string& r : Rig.Requests())
      if (r.substr(6) != "24" && r.substr(6) != "23") out.push_back(r);
    return out;
  }
  TDriverRig Rig{"DAV"};
  TSimDAVUnit& Unit = Rig.Model<TSimDAVUnit>();
};

const Lines kClock = {"01 55 32", "01 59 33", "01 23 34", "01 31 35", "01 12 36", "01 09 37", "01 1D 38"};

TEST(DAV, SetsTheClockUntilTheUnitAcknowledges) {
  Dav d;
  d.Unit.Unanswered = {0x38};
  d.Rig.Poll();
  EXPECT_EQ(d.ClockRequests(), kClock);
  EXPECT_FALSE(d.Unit.ClockSet);
  EXPECT_EQ(d.Rig.State(), stOk);  // the clock does not decide the state
  d.Unit.Unanswered.clear();
  d.Rig.Bus()->Fake.SetNow(EncodeDateTime(1999, 1, 2, 3, 4, 5, 0));
  d.Rig.Poll();
  EXPECT_EQ(d.ClockRequests(),
            (Lines{"01 05 32", "01 04 33", "01 03 34", "01 02 35", "01 01 36", "01 99 37", "01 A8 38"}));
  EXPECT_TRUE(d.Unit.ClockSet);
  d.Next();
  EXPECT_EQ(d.ClockRequests(), Lines{});
  // a clock shift sets it again
  d.Rig.Device().ShiftTime(1.0 / 24);
  d.Next();
  EXPECT_EQ(d.ClockRequests().size(), 7u);
  EXPECT_EQ(d.Unit.ClockSettings, 2);
}

// K<g> is read as a double: a factor beyond what a Single holds scales the
// counter before the value becomes one.
TEST(DAV, FactorsAreDoubles) {
  Dav d;
  d.Rig.Param("K2", 1e-46).Param("K3", 1e39);
  d.Unit.Counters[8] = 4000000000u;
  d.Unit.Counters[12] = 0;
  d.Rig.Poll();
  EXPECT_FLOAT_EQ(d.Rig.Number(dtFloat, 8), 4e-37f);
  EXPECT_DOUBLE_EQ(d.Rig.Number(dtDouble, 8), double(float(4e-37)));
  EXPECT_EQ(d.Rig.Number(dtFloat, 12), 0);
  EXPECT_EQ(d.Rig.OutOfRangeLines(), Lines{});
}

TEST(DAV, CountersGroupsAndScales) {
  Dav d;
  d.Rig.Param("K1", 0.5);
  for (int c = 0; c < 20; ++c) d.Unit.Counters[c] = 1000u * c;
  d.Unit.Counters[5] = 0xFFFFFFFF;
  d.Unit.Counters[6] = 0xFFFFFFFE;
  d.Unit.Counters[19] = 0x01020304;
  d.Rig.Poll();
  EXPECT_EQ(d.Rig.Requests().size(), 7 + 40u);  // every counter at the first poll
  EXPECT_EQ(d.Rig.Number(dtLong, 4), 4000);
  EXPECT_EQ(d.Rig.Number(dtLong, 5), 0);
  EXPECT_EQ(d.Rig.Value(dtLong, 6), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(d.Rig.Number(dtLong, 19), 0x01020304);
  EXPECT_FLOAT_EQ(d.Rig.Number(dtFloat, 4), 2000);
  EXPECT_FLOAT_EQ(d.Rig.Number(dtFloat, 6), 4294967294.0f * 0.5f);
  EXPECT_DOUBLE_EQ(d.Rig.Number(dtDouble, 6), double(4294967294.0f * 0.5f));  // float precision
  EXPECT_FLOAT_EQ(d.Rig.Number(dtFloat, 2), 2000);
  EXPECT_FLOAT_EQ(d.Rig.Number(dtFloat, 30), 0 + 1000 + 2000 + 3000);
  EXPECT_FLOAT_EQ(d.Rig.Number(dtFloat, 31), (4000 + 0 + 4294967294.0 + 7000) * 0.5);
  EXPECT_EQ(d.Rig.Number(dtLong, 20), 0);
  EXPECT_EQ(d.Rig.Number(dtFloat, 27), 0);

  // later polls read what the channels need: the poll pass asks readiness
  d.Rig.Requests();
  for (auto [dtype, addr] : {std::pair<uint8_t, uint16_t>{dtLong, 2}, {dtFloat, 33}, {dtDouble, 21}})
    d.Rig.Ready(dtype, addr);
  d.Unit.Counters[2] = 77;
  d.Next();
  Lines want;
  for (int c : {2, 4, 5, 6, 7, 12, 13, 14, 15}) {
    char buf[16];
    snprintf(buf, sizeof buf, "01 %02X 24", c);
    want.push_back(buf);
    want.push_back("01 00 23");
  }
  EXPECT_EQ(d.Rig.Requests(), want);
  EXPECT_EQ(d.Rig.Number(dtLong, 2), 77);
}

// Group 0 counts 600 pulses per counter in each one-minute interval, then
// 1200: the rates 10 and 20 per second per counter, 40 and 80 per group.
TEST(DAV, RateFilter) {
  const struct {
    double Filter;
    uint32_t Second;  // pulses per counter in the second interval
    float Rate;       // per second, after the second interval
  } cases[] = {
      {0, 1200, 80}, {-1, 1200, 80}, {2, 1200, 60}, {4, 1200, 70}, {2, 0, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Filter << " " << c.Second);
    Dav d;
    d.Rig.Param("INTERVAL", 1).Param("FILTR", c.Filter).Param("K0", 2);
    d.Rig.Poll();  // the interval starts
    EXPECT_FALSE(d.Rig.Ready(dtFloat, 20));
    EXPECT_FALSE(d.Rig.Ready(dtDouble, 24));
    EXPECT_TRUE(d.Rig.Ready(dtFloat, 30));
    for (int i = 0; i < 3; ++i) {
      d.Count(0, 200);
      d.Next();
    }
    EXPECT_TRUE(d.Rig.Ready(dtFloat, 20));
    EXPECT_FLOAT_EQ(d.Rig.Number(dtFloat, 20), 40 * 3600 * 2);
    d.Next();  // the next interval starts
    for (int i = 0; i < 3; ++i) {
      d.Count(0, c.Second / 3);
      d.Next();
    }
    EXPECT_FLOAT_EQ(d.Rig.Number(dtFloat, 20), c.Rate * 3600 * 2);
    EXPECT_DOUBLE_EQ(d.Rig.Number(dtDouble, 20), double(c.Rate * 3600 * 2));
    EXPECT_EQ(d.Rig.Number(dtFloat, 21), 0);
    // a negative filter is none, and says so
    EXPECT_EQ(d.Rig.OutOfRangeLines(),
              c.Filter < 0 ? std::vector<std::string>{"FILTR -1 is out of range, 0 used"} : std::vector<std::string>{});
  }
}

TEST(DAV, IntervalsAndTheirEdges) {
  // address 40 is group 4's hourly rate; counters that go back leave the rate
  Dav d;
  d.Rig.Param("INTERVAL", 1).Param("FILTR", 0);
  d.Rig.Poll();
  d.Rig.Ready(dtFloat, 40);  // the channel needs group 4's counters
  d.Unit.Counters[16] = 3600;
  d.Next(), d.Next(), d.Next();
  EXPECT_FLOAT_EQ(d.Rig.Number(dtFloat, 40), 3600 * 60);
  EXPECT_FLOAT_EQ(d.Rig.Number(dtFloat, 24), 3600 * 60);
  d.Next();
  d.Unit.Counters[16] = 0;
  d.Next(), d.Next(), d.Next();
  EXPECT_FLOAT_EQ(d.Rig.Number(dtFloat, 40), 3600 * 60);

  // a clock shift restarts the interval: the pulses before it do not count
  Dav s;
  s.Rig.Param("INTERVAL", 1).Param("FILTR", 0);
  s.Rig.Poll();
  s.Rig.Ready(dtFloat, 21);
  s.Count(1, 6000);
  s.Next();
  s.Rig.Device().ShiftTime(-1.0 / 24);
  s.Next();  // new interval from here
  s.Next(), s.Next();
  EXPECT_FALSE(s.Rig.Ready(dtFloat, 21));
  s.Count(1, 60);
  s.Next();
  EXPECT_TRUE(s.Rig.Ready(dtFloat, 21));
  EXPECT_FLOAT_EQ(s.Rig.Number(dtFloat, 21), 4 * 3600);
}

TEST(DAV, IntervalNotAboveZeroTakesTheDefault) {
  for (double interval : {0.0, -5.0}) {
    SCOPED_TRACE(interval);
    Dav d;
    d.Rig.Param("INTERVAL", interval);
    d.Rig.Poll();
    EXPECT_TRUE(d.Rig.Log.Contains(LOG_WARNING, "DAV[1] INTERVAL " + std::string(interval == 0 ? "0" : "-5") +
                                                    " is out of range, default 10 used"));
    EXPECT_FALSE(d.Rig.Ready(dtFloat, 20));
    d.Count(0, 600);
    for (int i = 0; i < 29; ++i) d.Next();
    EXPECT_FALSE(d.Rig.Ready(dtFloat, 20));
    d.Next();  // 10 minutes
    EXPECT_TRUE(d.Rig.Ready(dtFloat, 20));
    EXPECT_FLOAT_EQ(d.Rig.Number(dtFloat, 20), 4 * 3600);
  }
}

TEST(DAV, UnreadCounterFailsThePoll) {
  Dav d;
  d.Unit.Counters[3] = 33;
  d.Rig.Poll();
  d.Rig.Requests();
  d.Rig.Ready(dtLong, 3);
  d.Unit.Counters[3] = 34;
  d.Unit.Unanswered = {0x23};
  d.Next();
  Lines tries;
  for (int i = 0; i < 7; ++i) tries.insert(tries.end(), {"01 03 24", "01 00 23"});
  EXPECT_EQ(d.Rig.Requests(), tries);
  EXPECT_EQ(d.Rig.State(), stError);
  EXPECT_EQ(d.Rig.ChannelState(dtLong, 3), stError);
  EXPECT_EQ(d.Rig.Number(dtLong, 3), 33);
  d.Unit.Unanswered.clear();
  d.Next();
  EXPECT_EQ(d.Rig.State(), stOk);
  EXPECT_EQ(d.Rig.Number(dtLong, 3), 34);
}

}  // namespace
