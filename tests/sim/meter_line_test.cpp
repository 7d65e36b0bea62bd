// The multi-drop line of simulated meters with a tiny model on it: only the
// addressed meter answers, an unknown address gets silence, every meter has
// its own clock and the line records the clock settings.
#include "sim/line/meter_line.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rtl/datetime.h"
#include "tests/support/hex_text.h"
#include "tests/support/peer_ask.h"

namespace {

struct TTinyMeter {
  uint8_t Address = 1;
  TDateTime ClockOffset = 0;
  uint8_t Value = 0;
};

// Request: address, command, data, sum of the bytes before. Command 1 reads
// the value, 2 the clock (hour, minute, second), 3 sets the clock (hour,
// minute, second). Answer: address, command, data, sum.
class TTinyLine : public TSimMeterLine<TTinyMeter, uint8_t> {
 protected:
  TSimCut RequestEnd(const TSimBytes& P) override {
    if (P.size() < 2) return TSimCut::NeedMore();
    const size_t len = P[1] == 3 ? 6 : 3;
    return P.size() < len ? TSimCut::NeedMore() : TSimCut::Request(len);
  }
  std::optional<uint8_t> AddressOf(const TSimBytes& R) override {
    if (SumOf(R, R.size() - 1) != R.back()) return std::nullopt;
    return R[0];
  }
  TSimBytes AnswerFor(TTinyMeter& M, const TSimBytes& R) override {
    TSimBytes a = {M.Address, R[1]};
    if (R[1] == 1) a.push_back(M.Value);
    if (R[1] == 2) {
      const TDateParts t = DecodeDateTime(ClockOf(M));
      a.insert(a.end(), {static_cast<uint8_t>(t.Hour), static_cast<uint8_t>(t.Min), static_cast<uint8_t>(t.Sec)});
    }
    if (R[1] == 3) {
      TDateTime time = 0;
      const bool valid = TryEncodeTime(R[2], R[3], R[4], 0, time);
      SetMeterClock(M, TSimBytes(R.begin() + 2, R.end() - 1),
                    valid ? std::optional(DateOf(ClockOf(M)) + time) : std::nullopt);
    }
    a.push_back(SumOf(a, a.size()));
    return a;
  }

 public:
  static uint8_t SumOf(const TSimBytes& B, size_t N) {
    unsigned s = 0;
    for (size_t i = 0; i < N; ++i) s += B[i];
    return static_cast<uint8_t>(s);
  }
};

struct MeterLine : ::testing::Test {
  MeterLine() {
    Line.AddMeter({5, 0, 0x11});
    Line.AddMeter({9, 1.0 / 24, 0x22});  // its clock an hour ahead
  }
  // What the line answers to a request given as hex without its sum ("":
  // silence).
  std::string Ask(const std::string& Request) {
    TSimBytes r = Bytes(Request);
    r.push_back(TTinyLine::SumOf(r, r.size()));
    return Hex(AskBytes(Line, r));
  }

  TFakeClock Fake{EncodeDateTime(2023, 3, 15, 12, 0, 0, 0)};
  TClockGuard Guard{&Fake};
  TTinyLine Line;
};

TEST_F(MeterLine, OnlyTheAddressedMeterAnswers) {
  EXPECT_EQ(Ask("09 01"), "09 01 22 2C");
  EXPECT_EQ(Ask("05 01"), "05 01 11 17");
  EXPECT_EQ(Ask("07 01"), "");  // no meter at 7
  const TSimBytes badSum = {0x09, 0x01, 0x00};
  EXPECT_TRUE(Line.FeedStream(badSum.data(), badSum.size()).empty());
  EXPECT_EQ(Line.Requests().size(), 4u);
  EXPECT_EQ(Line.Meter(9).Value, 0x22);
  EXPECT_EQ(Line.Meter(7).Value, 0);  // a default meter
}

TEST_F(MeterLine, EachMeterKeepsItsClockAndTheSettingsItTook) {
  EXPECT_EQ(Ask("05 02"), "05 02 0C 00 00 13");  // 12:00:00, the host's
  EXPECT_EQ(Ask("09 02"), "09 02 0D 00 00 18");  // 13:00:00
  EXPECT_EQ(Ask("09 03 0E 1E 00"), "09 03 0C");  // set to 14:30:00
  EXPECT_EQ(Ask("09 03 19 00 00"), "09 03 0C");  // hour 25: recorded, not taken
  EXPECT_EQ(Ask("09 02"), "09 02 0E 1E 00 37");
  EXPECT_NEAR(Line.MeterClock(9), EncodeDateTime(2023, 3, 15, 14, 30, 0, 0), 1e-9);
  EXPECT_NEAR(Line.Meter(9).ClockOffset * 24, 2.5, 1e-9);
  EXPECT_EQ(Ask("05 02"), "05 02 0C 00 00 13");
  ASSERT_EQ(Line.ClockSettings(9).size(), 2u);
  EXPECT_EQ(Hex(Line.ClockSettings(9)[0]), "0E 1E 00");
  EXPECT_EQ(Hex(Line.ClockSettings(9)[1]), "19 00 00");
  EXPECT_TRUE(Line.ClockSettings(5).empty());
  // a meter added again at its address starts anew
  Line.AddMeter({9, 0, 0x33});
  EXPECT_TRUE(Line.ClockSettings(9).empty());
  EXPECT_EQ(Ask("09 02"), "09 02 0C 00 00 17");
}

}  // namespace
