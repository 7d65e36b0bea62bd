// The QO20 instrument driver (model key "QO20") against a simulated QO20
// that sends its block by itself, on the device's own line on the rig's fake
// clock, and against exact byte streams put on that line: which block of the
// gathered bytes is taken, how its numbers decode, and the states, periods
// and texts of each cycle.
#include "sim/line/qo20.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/device_types.h"
#include "platform/rtl/datetime.h"
#include "tests/support/meter_rig.h"

namespace {

using Strings = std::vector<std::string>;

// Device().Period is a fraction of a day, so dividing by these gives seconds or minutes: 600 s is
// held as 600/86400.
constexpr double kSecond = 1.0 / 86400.0, kMinute = 1.0 / 1440.0;

// Only value 0 gets a channel, so the tests ask Ready and ChannelState of that one and read the
// other values by address through Rig.Number.
struct TQORig : TMeterRig<TSimQO20> {
  explicit TQORig(const TRigParams& Params = {}) : TMeterRig<TSimQO20>("QO20", Params) { Rig.Channel(dtDouble, 0); }
  std::vector<double> Values() {
    std::vector<double> v;
    for (uint16_t a = 0; a < 18; ++a) v.push_back(Rig.Number(dtDouble, a));
    return v;
  }
  // The first poll (the line mode) done and its lines forgotten.
  void ModeSet() {
    // Has to come before any Put whose block a test wants read: the first poll after the start
    // sets the line mode and takes no data.
    Rig.Poll();
    Debug();
  }
  // Bytes on the line, as if the instrument had sent them.
  void Put(const TSimBytes& B) { Line.Send(B); }
  // A block whose first value is V (1 .. 2^14, a whole number).
  TSimBytes BlockOf(double V) {
    // The edit stays in the simulator, so each block differs from the one before in value 0 alone.
    // Join({BlockOf(1), BlockOf(2)}) is in that order because a braced list is evaluated left to
    // right.
    Line.Edit([&](TSimQO20Data& d) { d.Direct[0] = V; });
    return Line.Block();
  }
};

TSimBytes Join(const std::vector<TSimBytes>& Parts) {
  TSimBytes out;
  for (const TSimBytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TSimBytes Spoilt(TSimBytes B) {
  // Byte 89 is the last of the 90 in a block. Flipping a bit changes it whatever it held, and as
  // Seal is not run again the block no longer checks. B is a copy, so the caller's block stays
  // whole.
  B[89] ^= 0x01;
  return B;
}

// Follows the period through its three stages: 10 s before the first poll, 90 s once the mode is
// set, then PERIOD (5 minutes here) after a block has been taken.
TEST(QO20, FirstCycleOnlySetsTheModeThenTakesTheNewestBlock) {
  TQORig r({{"PERIOD", Variant(5.0)}});
  EXPECT_EQ(r.Rig.Device().DeviceID, "QO20");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 10.0);
  r.FailingLine<TSimTimedLine>();
  // Each group reaches the channels in its own way. Rates are multiplied by 3600 (0.00390625 gives
  // 14.0625), Whole and Fraction are added (1234 + 0.5 gives 1234.5), and Tenths are divided by 10
  // (12345 gives 1234.5).
  r.Line.Edit([](TSimQO20Data& d) {
    d.Direct = {1.5, 62.25, -41.75};
    d.Rates = {0.00390625, 0.001953125, 0.5, 0.25, 0.125, 0.0625};
    d.Whole = {1234, 5678, 90, 12, 345, 99999999};
    d.Fraction = {0.5, 0.25, 0.75, 0.125, 0.5, 0.0};
    d.Tenths = {12345, 999999};
  });
  r.Line.StartTransmitting(1000);
  r.Rig.Poll();
  EXPECT_EQ(r.Line.LineEvents(), Strings{"1200 8N1"});
  EXPECT_EQ(r.Debug(), Strings{});
  EXPECT_FALSE(r.Rig.Ready(dtDouble, 0));
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 90.0);
  // One 90-byte block every 1000 ms makes 90 blocks in 90 s, the 8100 bytes logged. The 300 s
  // further down give 300 blocks, or 27000 bytes.
  r.Rig.Advance(90000);
  ASSERT_TRUE(r.Rig.Poll(false));
  EXPECT_EQ(r.Debug(),
            (Strings{"Recived bytes:8100", "Data recived successfully, internal time: 15-07-2009 12:30:00"}));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, 0));
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kMinute, 5.0);
  const std::vector<double> want = {
      1.5,    62.25,   -41.75, 14.0625, 7.03125, 1800,     900,    450,     225,
      1234.5, 5678.25, 90.75,  12.125,  345.5,   99999999, 1234.5, 99999.9, EncodeDateTime(2009, 7, 15, 12, 30, 0, 0)};
  const std::vector<double> v = r.Values();
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(v[i], want[i], 1e-6) << i;
  EXPECT_EQ(r.Rig.Number(dtFloat, 1), 62.25f);
  // Values end at address 17, the clock; an address past it reads as 0, and dtLong has no data at
  // all.
  EXPECT_EQ(r.Rig.Number(dtDouble, 18), 0.0);
  EXPECT_EQ(r.Rig.Device().GetDataSize(dtLong), 0);
  EXPECT_EQ(r.Wire(), Strings(r.Line.Ticks(), ""));  // the instrument is never spoken to
  // what was left was discarded: the next poll counts only the newer blocks
  r.Rig.Advance(300000);
  r.Rig.Poll();
  EXPECT_EQ(r.Debug().front(), "Recived bytes:27000");
  EXPECT_EQ(r.Line.LineEvents(), Strings{"1200 8N1"});  // the mode only once
}

// The search runs from the end of the first 270 bytes towards their start and takes the first
// whole block it meets. Every case starts from a fresh rig, so value 0 is still 0 where nothing is
// taken.
TEST(QO20, WhichBlockIsTaken) {
  struct TCase {
    const char* Name;
    std::function<TSimBytes(TQORig&)> Bytes;
    std::string Text;  // after "Recived bytes:n"
    uint8_t State;
    double Value;  // value 0 after the poll
  };
  const std::string ok = "Data recived successfully, internal time: 15-07-2009 12:30:00";
  const TCase cases[] = {
      {"three blocks: the newest",
       [](TQORig& r) {
         return Join({r.BlockOf(1), r.BlockOf(2), r.BlockOf(3)});
       },
       ok, stOk, 3},
      {"the newest spoilt: the one before",
       [](TQORig& r) {
         return Join({r.BlockOf(1), r.BlockOf(2), Spoilt(r.BlockOf(3))});
       },
       ok, stOk, 2},
      {"back byte by byte to a block that starts anywhere",
       [](TQORig& r) {
         const TSimBytes b = r.BlockOf(4);
         // 45 + 90 + 45 + 90 = 270 bytes, with the whole block at offset 45. Going back, the
         // search first meets the cut copy at offset 135, which has to be refused because filler
         // follows its first 45 bytes.
         return Join({TSimBytes(45, 0x59), b, TSimBytes(b.begin(), b.begin() + 45), TSimBytes(90, 0x59)});
       },
       ok, stOk, 4},
      {"400 bytes: the first 270 are looked at",
       [](TQORig& r) {
         // Blocks 1 to 3 fill the 270 bytes, so 5 is never seen although it is newer. The log
         // still counts all 400.
         return Join({r.BlockOf(1), r.BlockOf(2), r.BlockOf(3), r.BlockOf(5), TSimBytes(40, 0)});
       },
       ok, stOk, 3},
      {"no block whole",
       [](TQORig& r) {
         return Join({Spoilt(r.BlockOf(1)), TSimBytes(180, 0x59)});
       },
       "Correct data not found", stFailure, 0},
      {"no start byte",
       [](TQORig& r) {
         TSimBytes b = r.BlockOf(6);
         b[0] = 0x58;
         // Sealed again after the change, so that only the start byte can be the reason for
         // refusal.
         TSimQO20::Seal(b);
         return Join({b, b, b});
       },
       "Correct data not found", stFailure, 0},
      {"269 bytes",
       [](TQORig& r) {
         TSimBytes b = Join({r.BlockOf(1), r.BlockOf(2), r.BlockOf(3)});
         b.pop_back();
         return b;
       },
       "Count of recived bytes (269) less 270", stFailure, 0},
      {"nothing", [](TQORig&) { return TSimBytes{}; }, "Count of recived bytes (0) less 270", stFailure, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TQORig r;
    r.ModeSet();
    const TSimBytes bytes = c.Bytes(r);
    r.Put(bytes);
    r.Rig.Poll();
    // Both lines are compared exactly, which works because ModeSet has already emptied the log.
    EXPECT_EQ(r.Debug(), (Strings{"Recived bytes:" + std::to_string(bytes.size()), c.Text}));
    EXPECT_EQ(r.Rig.State(), c.State);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, 0));
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, 0), c.State);
    EXPECT_EQ(r.Rig.Number(dtDouble, 0), c.Value);
    // Without PERIOD a good poll sets 10 minutes; a failed one comes back after 90 s.
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, c.State == stOk ? 600.0 : 90.0);
    // whatever was waiting is gone at the next poll
    r.Rig.Poll();
    EXPECT_EQ(r.Debug().front(), "Recived bytes:0");
  }
}

// The short floats fit a sign bit, a seven-bit exponent offset by 64 and a 16-bit fraction: 41 80
// 00 is 2^1 x 0.5 = 1.0, and 3F C0 00 is 2^-1 x 0.75 = 0.375. Totals, counters and the clock are
// packed decimal, the clock running from seconds to year; year 95 is 1995 but 94 is 2094.
TEST(QO20, NumberFormats) {
  struct TCase {
    const char* Name;
    // Offset in the block of the first byte replaced.
    size_t At;
    TSimBytes Bytes;
    uint16_t Addr;
    double Value;
  };
  const TCase cases[] = {
      {"short float 1", 8, {0x41, 0x80, 0x00}, 0, 1.0},
      {"short float -1", 8, {0xC1, 0x80, 0x00}, 0, -1.0},
      {"short float 0", 8, {0x40, 0x00, 0x00}, 0, 0.0},
      {"a small short float", 14, {0x3F, 0xC0, 0x00}, 2, 0.375},
      {"a rate per hour", 17, {0x41, 0x80, 0x00}, 3, 3600.0},
      {"the last rate", 32, {0x42, 0x80, 0x00}, 8, 7200.0},
      {"a total", 35, {0x00, 0x00, 0x12, 0x34}, 9, 1234.0},
      {"a fraction", 59, {0x40, 0x80, 0x00}, 9, 0.5},
      {"the last total", 55, {0x99, 0x99, 0x99, 0x99}, 14, 99999999.0},
      {"a counter", 77, {0x01, 0x23, 0x45}, 15, 1234.5},
      {"the second counter", 80, {0x00, 0x00, 0x07}, 16, 0.7},
      {"clock", 83, {0x00, 0x30, 0x12, 0x15, 0x07, 0x09}, 17, EncodeDateTime(2009, 7, 15, 12, 30, 0, 0)},
      {"clock 1995", 83, {0x59, 0x59, 0x23, 0x31, 0x12, 0x95}, 17, EncodeDateTime(1995, 12, 31, 23, 59, 59, 0)},
      {"clock 2094", 83, {0x00, 0x00, 0x00, 0x01, 0x01, 0x94}, 17, EncodeDateTime(2094, 1, 1, 0, 0, 0, 0)},
      {"no such day", 83, {0x00, 0x00, 0x00, 0x30, 0x02, 0x09}, 17, 0.0},
      {"no such hour", 83, {0x00, 0x00, 0x24, 0x01, 0x01, 0x09}, 17, 0.0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TQORig r;
    r.ModeSet();
    // Value 9 is a total plus its fraction, so the cases that write just one of them rely on the
    // simulator's default for the other being zero.
    TSimBytes b = r.Line.Block();
    std::copy(c.Bytes.begin(), c.Bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(c.At));
    TSimQO20::Seal(b);
    // Three copies, because fewer than 270 bytes are refused before any block is looked at.
    r.Put(Join({b, b, b}));
    r.Rig.Poll();
    // An impossible date or hour does not fail the poll: the state stays stOk and only value 17
    // becomes 0.
    ASSERT_EQ(r.Rig.State(), stOk);
    EXPECT_NEAR(r.Rig.Number(dtDouble, c.Addr), c.Value, 1e-9);
  }
  // the time logged for a clock that is no time
  TQORig r;
  r.ModeSet();
  TSimBytes b = r.Line.Block();
  // Byte 87 is the month (83 + 4). There is no month 13, so the time becomes 0, which prints as
  // 30-12-1899.
  b[87] = 0x13;
  TSimQO20::Seal(b);
  r.Put(Join({b, b, b}));
  r.Rig.Poll();
  EXPECT_EQ(r.Debug().back(), "Data recived successfully, internal time: 30-12-1899 00:00:00");
}

TEST(QO20, PeriodIsAtLeastOneAndAHalfMinutes) {
  // a value below 1.5 is raised to it, negative ones too, with the warning line
  const struct {
    double Param, Minutes;
    std::vector<std::string> Lines;
  } cases[] = {{1, 1.5, {"PERIOD 1 is out of range, 1.5 used"}},
               {0, 1.5, {"PERIOD 0 is out of range, 1.5 used"}},
               {-5, 1.5, {"PERIOD -5 is out of range, 1.5 used"}},
               {1.5, 1.5, {}},
               {2, 2, {}},
               {60, 60, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Param);
    TQORig r({{"PERIOD", Variant(c.Param)}});
    r.Rig.Start();
    EXPECT_EQ(r.Rig.OutOfRangeLines(), c.Lines);
    r.ModeSet();
    // A good poll is needed here, as PERIOD takes effect only after one.
    r.Put(Join({r.BlockOf(1), r.BlockOf(2), r.BlockOf(3)}));
    r.Rig.Poll();
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kMinute, c.Minutes);
  }
}

TEST(QO20, AFailureKeepsTheValues) {
  TQORig r;
  r.ModeSet();
  r.Put(Join({r.BlockOf(1), r.BlockOf(2), r.BlockOf(3)}));
  r.Rig.Poll();
  ASSERT_EQ(r.Rig.State(), stOk);
  // All three are spoilt so that there is no older block to fall back on.
  r.Put(Join({Spoilt(r.BlockOf(7)), Spoilt(r.BlockOf(8)), Spoilt(r.BlockOf(9))}));
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stFailure);
  // Still the value of the newest block of the good poll, not 0.
  EXPECT_EQ(r.Rig.Number(dtDouble, 0), 3.0);
  EXPECT_EQ(r.Rig.Number(dtDouble, 17), EncodeDateTime(2009, 7, 15, 12, 30, 0, 0));
}

// Trouble with the line itself gives stError, unlike stFailure for missing or bad data.
TEST(QO20, LineFailures) {
  {
    TQORig r;
    // Set before the first poll, the one that sets the mode.
    r.FailingLine().ModeFails = true;
    r.Rig.Poll();
    EXPECT_EQ(r.Debug(), Strings{"Can't set serial mode"});
    EXPECT_EQ(r.Rig.State(), stError);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, 0));
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period / kSecond, 90.0);
  }
  {
    // fewer than 90 bytes can be taken of the 270 the line counts
    struct TShortLine : TFlakyLine {
      using TFlakyLine::TFlakyLine;
      // Claims 270 bytes whatever is there, which gets the driver past its count check and on to
      // the read that fails.
      bool WaitingData(int32_t& Count) override {
        Count = 270;
        return true;
      }
    };
    TQORig r;
    r.ModeSet();
    r.FailingLine<TShortLine>();
    r.Put(TSimBytes(89, 0x59));
    r.Rig.Poll();
    EXPECT_EQ(r.Debug(), (Strings{"Recived bytes:270", "Can't read data"}));
    EXPECT_EQ(r.Rig.State(), stError);
  }
}

}  // namespace
