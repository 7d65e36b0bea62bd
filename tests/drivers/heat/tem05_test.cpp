// The TEM-05 heat meter driver (model key "TEM") against a simulated meter
// that sends its block by itself, on its own line on the rig's fake clock
// ([DIRECT]), and against the NYL-TEM converter's image on the bus ([HUX]):
// the values of the block, the size codes, the zero-T1 filter, and the
// cycles with the states, periods and texts they leave.
#include "sim/line/tem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/channels/device_types.h"
#include "sim/bus/units/nyltem_unit.h"
#include "tests/support/meter_rig.h"

namespace {

using K = TSimFaultKind;
using Strings = std::vector<std::string>;

constexpr double kSecond = 1.0 / 86400.0, kMinute = 1.0 / 1440.0;

// A TEM-05 on the device's own line that transmits on the fake clock.
struct TTEMRig : TMeterRig<TSimTEM05> {
  explicit TTEMRig(const TRigParams& Params = {}) : TMeterRig<TSimTEM05>("TEM", Params) {
    FailingLine<TSimTimedLine>();
  }
  // The 16 values as dtDouble channels.
  std::vector<double> Values() {
    std::vector<double> v;
    for (uint16_t a = 0; a < 16; ++a) v.push_back(Rig.Number(dtDouble, a));
    return v;
  }
  // Polls and gives the fake time the poll took.
  uint64_t TimedPoll() {
    const uint64_t start = Clock().MonoMs();
    Rig.Poll();
    return Clock().MonoMs() - start;
  }
  // The bytes the driver sent to the meter (the meter's own ticks left out).
  Strings Sent() {
    Strings out;
    for (const std::string& w : Wire())
      if (!w.empty()) out.push_back(w);
    return out;
  }
};

TSimTEM05Data Sample() {
  TSimTEM05Data d;
  d.Version = 7;
  d.Scheme = 2;
  d.SizeForward = 9;  // K 1000
  d.SizeReturn = 15;  // K 1000, DN 100
  d.Minutes = 30;
  d.Hours = 100;  // 64 00 00
  d.Channel1 = {1500, 2500, 31000, 10000, 12000};
  d.Channel2 = {1400, 500, 6000, 20000, 19000};
  d.T1 = 300;  // 2C 01
  d.T2 = 4250;
  d.TCold = 820;
  return d;
}

TEST(TEM05, DirectFirstCycleSetsTheLineAndDecodesTheNextBlock) {
  TTEMRig r({{"PERIOD", Variant(5.0)}});
  EXPECT_EQ(r.Rig.Device().DeviceID, "TEM05");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 10.0);
  r.Line.Edit([](TSimTEM05Data& d) { d = Sample(); });
  r.Rig.Channel(dtDouble, 1);
  r.Rig.Start();
  EXPECT_FALSE(r.Rig.Ready(dtDouble, 1));  // nothing before the first read
  r.Line.StartTransmitting(1000);
  // purge, 200 ms, nothing under way: the block that comes 1 s after the start
  EXPECT_EQ(r.TimedPoll(), 1000u);
  EXPECT_EQ(r.Line.LineEvents(), Strings{"9600 8N1"});
  EXPECT_EQ(r.Sent(), Strings{});  // the meter is never spoken to
  EXPECT_EQ(r.Debug(),
            (Strings{"shema:2 KDForward:9(du=50mm) KDBack:15(du=100mm) version:7", "data read successfully"}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, 1));
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kMinute, 5.0);
  const std::vector<double> want = {0, 1000, 1.5, 310, 250, 1200, 3, 2000, 1.4, 60, 50, 1900, 42.5, 100.5, 8.2, 0};
  const std::vector<double> v = r.Values();
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(v[i], want[i], 1e-9) << i;
  EXPECT_EQ(r.Rig.Number(dtFloat, 6), 3.0f);
  EXPECT_EQ(r.Rig.Number(dtDouble, 16), 0.0);
  EXPECT_EQ(r.Rig.Device().GetDataSize(dtLong), 0);
}

TEST(TEM05, SizeCodesGiveTheDivisorAndTheDiameter) {
  struct TCase {
    uint8_t Code;
    std::string Shown;  // code and diameter as logged
    double K;
  };
  const TCase cases[] = {
      {0, "0(du=0mm)", 100000},   {2, "2(du=0mm)", 10000},    {5, "5(du=15mm)", 10000},  {8, "8(du=25mm)", 1000},
      {14, "14(du=80mm)", 100},   {15, "15(du=100mm)", 1000}, {20, "20(du=150mm)", 100}, {21, "21(du=32mm)", 10000},
      {23, "23(du=32mm)", 1000},  {30, "23(du=32mm)", 1000},  // above 23: taken as 23
      {255, "23(du=32mm)", 1000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(int{c.Code});
    TTEMRig r;
    r.Line.Edit([&](TSimTEM05Data& d) {
      d = Sample();
      d.SizeForward = c.Code;
      d.SizeReturn = c.Code;
    });
    r.Line.StartTransmitting(1000);
    r.Rig.Poll();
    EXPECT_EQ(r.Debug().front(), "shema:2 KDForward:" + c.Shown + " KDBack:" + c.Shown + " version:7");
    EXPECT_NEAR(r.Rig.Number(dtDouble, 1), 10000 * 100 / c.K, 1e-9);
    EXPECT_NEAR(r.Rig.Number(dtDouble, 7), 20000 * 100 / c.K, 1e-9);
  }
}

TEST(TEM05, ZeroT1IsTakenOnlyTheFifthTimeInARow) {
  TTEMRig r;
  r.Line.Edit([](TSimTEM05Data& d) { d = Sample(); });
  r.Line.StartTransmitting(1000);
  r.Rig.Poll();
  ASSERT_EQ(r.Rig.State(), stOk);
  // a silent meter leaves state 4 and 30 s
  r.Line.StopTransmitting();
  r.Rig.PollAfter(60000);
  ASSERT_EQ(r.Rig.State(), stFailure);
  r.Debug();
  r.Line.Edit([](TSimTEM05Data& d) {
    d.T1 = 0;
    d.Channel1[3] = 50000;
  });
  r.Line.StartTransmitting(1000);
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    r.Rig.PollAfter(30000);
    EXPECT_EQ(r.Debug(), Strings{"receive strange value T1, skip all data"});
    EXPECT_EQ(r.Rig.State(), stFailure);
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 30.0);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 6), 3.0);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 1), 1000.0);
  }
  r.Rig.PollAfter(30000);
  EXPECT_EQ(r.Debug(), Strings{"data read successfully"});
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 6), 0.0);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 1), 5000.0);
  // a non-zero T1 starts the count again
  r.Line.Edit([](TSimTEM05Data& d) { d.T1 = 1; });
  r.Rig.PollAfter(600000);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 6), 0.01);
  r.Line.Edit([](TSimTEM05Data& d) { d.T1 = 0; });
  r.Rig.PollAfter(600000);
  EXPECT_EQ(r.Debug(), (Strings{"data read successfully", "receive strange value T1, skip all data"}));
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 6), 0.01);
}

TEST(TEM05, DirectLaterCycles) {
  TTEMRig r;
  r.Line.Edit([](TSimTEM05Data& d) { d = Sample(); });
  r.Line.StartTransmitting(1000);
  r.Rig.Poll();
  ASSERT_EQ(r.Rig.State(), stOk);
  r.Debug();
  // blocks gathered since the last poll: purge, the next block
  r.Rig.Advance(600000 - 500);
  EXPECT_EQ(r.TimedPoll(), 500u);
  EXPECT_EQ(r.Debug(), Strings{"data read successfully"});
  // nothing since the last poll: no wait at all
  r.Line.StopTransmitting();
  EXPECT_EQ(r.TimedPoll(), 0u);
  EXPECT_EQ(r.Debug(), Strings{"data not ready, TEM failure"});
  EXPECT_EQ(r.Rig.State(), stFailure);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, 1), stFailure);
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 30.0);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 1), 1000.0);  // the values stay
  EXPECT_EQ(r.Line.LineEvents(), Strings{"9600 8N1"});  // the mode only once
}

TEST(TEM05, ATransmissionUnderWayIsLetPass) {
  TTEMRig r;
  r.Line.Edit([](TSimTEM05Data& d) { d = Sample(); });
  r.Line.StartTransmitting(1000);
  r.Rig.Advance(900);
  // a block comes 100 ms after the purge: 2000 ms, purge again, the block
  // due at 3100 ms (the one at 2100 ms is purged)
  EXPECT_EQ(r.TimedPoll(), 3100u);
  EXPECT_EQ(r.Rig.State(), stOk);
}

TEST(TEM05, ABlockJoinedMidWayDecodesAsValues) {
  // The block has no check sum: 100 bytes of one block and the first 244 of
  // the next are taken as a block; only a zero T1 would make it dropped.
  TTEMRig r;
  r.Line.Edit([](TSimTEM05Data& d) {
    d = Sample();
    d.Filler = 0x11;
  });
  r.Line.Inject(K::Truncate, 100);
  r.Line.StartTransmitting(1000);
  EXPECT_EQ(r.TimedPoll(), 2000u);
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 6), 0x1111 / 100.0);  // T1 from byte 106 of the next block
}

TEST(TEM05, DirectFailures) {
  struct TCase {
    const char* Name;
    std::function<void(TTEMRig&)> Setup;
    std::string Text;
    uint8_t State;
  };
  const TCase cases[] = {
      {"silent meter", [](TTEMRig&) {}, "device does not send the data", stFailure},
      {"mode refused", [](TTEMRig& r) { r.FailingLine().ModeFails = true; }, "can't set serial mode", stError},
      {"purge refused", [](TTEMRig& r) { r.FailingLine().PurgeFails = true; }, "can't reset buffer", stError},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTEMRig r;
    c.Setup(r);
    r.Rig.Channel(dtDouble, 1);
    r.Rig.Poll();
    EXPECT_EQ(r.Debug(), Strings{c.Text});
    EXPECT_EQ(r.Rig.State(), c.State);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, 1));
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 1), c.State);
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 30.0);
  }
  // the silent meter: 200 ms, then 5000 ms for the block
  TTEMRig r;
  EXPECT_EQ(r.TimedPoll(), 5200u);
}

// ---- behind the NYL-TEM converter on the bus ----

// A converter that cannot give one word of its image.
class TBrokenWordUnit : public TSimNYLTEMUnit {
 public:
  int FailWord = -1;

 protected:
  bool AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override {
    if (Cmd == ReadWordCmd && Data == FailWord) return false;
    return TSimNYLTEMUnit::AnswerCommand(Data, Cmd, Ans1, Ans2);
  }
};

struct THUXRig {
  THUXRig() : Rig("TEM"), Unit(Rig.Model<TBrokenWordUnit>()) {
    TSimTEM05 meter(Sample());
    Unit.Meter = meter.Image();
    Rig.Param("DEBUG", Variant(int32_t{1}));
    Rig.Channel(dtDouble, 1);
  }
  // The converter commands (refresh 1F, ready 20, word 1E) since the last call.
  Strings Commands() {
    Strings out;
    for (const std::string& q : Rig.Requests())
      if (q.size() == 8 && (q.substr(6) == "1E" || q.substr(6) == "1F" || q.substr(6) == "20")) out.push_back(q);
    return out;
  }
  TDriverRig Rig;
  TBrokenWordUnit& Unit;
};

TEST(TEM05, HUXFirstCycleOnlyRefreshesThenReadsTheImage) {
  THUXRig r;
  r.Rig.Poll();
  EXPECT_EQ(r.Commands(), Strings{"01 00 1F"});
  EXPECT_EQ(r.Unit.Refreshes, 1);
  EXPECT_FALSE(r.Rig.Ready(dtDouble, 1));
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 10.0);
  r.Rig.Advance(9999);
  EXPECT_FALSE(r.Rig.Poll(false));  // not due yet
  r.Rig.Advance(1);
  ASSERT_TRUE(r.Rig.Poll(false));
  // ready, the size codes (word 9), T1 T2 T cold (103 .. 105), the counters, then a refresh
  EXPECT_EQ(r.Commands(),
            (Strings{"01 00 20", "01 09 1E", "01 67 1E", "01 68 1E", "01 69 1E", "01 0C 1E", "01 0C 1E", "01 0D 1E",
                     "01 10 1E", "01 11 1E", "01 11 1E", "01 12 1E", "01 13 1E", "01 14 1E", "01 14 1E", "01 15 1E",
                     "01 16 1E", "01 17 1E", "01 17 1E", "01 18 1E", "01 19 1E", "01 1A 1E", "01 1A 1E", "01 1B 1E",
                     "01 1C 1E", "01 1D 1E", "01 1D 1E", "01 1E 1E", "01 00 1F"}));
  EXPECT_EQ(r.Unit.Refreshes, 2);
  const Strings debug = r.Rig.TakeDeviceLines();
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "shema:0 KDForward:9(du=50mm) KDBack:15(du=100mm) version:0"), 1);
  EXPECT_EQ(debug.back(), "data read successfully");
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kMinute, 10.0);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 1), 1000.0);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 13), 100.5);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, 12), 42.5);
  // the size codes are taken once
  r.Rig.Poll();
  EXPECT_EQ(r.Commands()[1], "01 67 1E");
}

TEST(TEM05, HUXFailures) {
  struct TCase {
    const char* Name;
    std::function<void(THUXRig&)> Setup;
    std::string Text;
    uint8_t State;
  };
  auto word = [](int W) { return [W](THUXRig& r) { r.Unit.FailWord = W; }; };
  const TCase cases[] = {
      {"image not ready", [](THUXRig& r) { r.Unit.BusyPolls = 100; }, "data not ready, TEM failure", stFailure},
      {"converter silent", [](THUXRig& r) { r.Unit.Unanswered = {TSimNYLTEMUnit::ReadyCmd}; },
       "data not ready, TEM failure", stError},
      {"size codes", word(9), "can't read specifications", stError},
      {"T1", word(103), "can't read T1", stError},
      {"T2", word(104), "can't read T2", stError},
      {"T cold water", word(105), "can't read T cold water", stError},
      {"Minutes", word(12), "can't read Minutes", stError},
      {"Hours", word(13), "can't read Hours", stError},
      {"VolumeCh1", word(16), "can't read VolumeCh1", stError},
      {"VolumeCh2", word(24), "can't read VolumeCh2", stError},
      {"offset 50", word(25), "can't read hourly energy of channel 2", stError},
      {"Energy2", word(27), "can't read Energy2", stError},
      {"Massa2", word(30), "can't read Massa2", stError},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THUXRig r;
    c.Setup(r);
    r.Rig.Poll();
    r.Rig.TakeDeviceLines();
    r.Commands();
    r.Rig.PollAfter(10000);
    EXPECT_EQ(r.Rig.TakeDeviceLines().back(), c.Text);
    EXPECT_EQ(r.Commands().back(), "01 00 1F");  // the refresh follows a failure too
    EXPECT_EQ(r.Rig.State(), c.State);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, 1));
    EXPECT_EQ(r.Rig.Number(dtDouble, 1), 0.0);
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 30.0);
  }
  // a refused first refresh is asked again
  THUXRig r;
  r.Unit.Unanswered = {TSimNYLTEMUnit::RefreshCmd};
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.TakeDeviceLines().back(), "can't refresh NYL-TEM buffer");
  EXPECT_EQ(r.Rig.State(), stError);
  r.Unit.Unanswered.clear();
  r.Commands();
  r.Rig.PollAfter(30000);
  EXPECT_EQ(r.Commands(), Strings{"01 00 1F"});
}

}  // namespace
