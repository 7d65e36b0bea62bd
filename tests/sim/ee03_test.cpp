// The simulated line of EE800x meters against frames written out by hand
// from the protocol (8-bit sums): the tariff counters in packed BCD, the
// clock setting, refusals, the requests that get no answer, the load that
// counts on with time and the faults of an answer. The bytes no one reads
// (where the address and command would be, the whole answer to a clock
// setting) are A5h.
#include "sim/line/ee03.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "tests/support/hex_text.h"
#include "tests/support/peer_ask.h"

namespace {

struct EE800xLine : ::testing::Test {
  EE800xLine() {
    Line.AddMeter(TSimEE800xMeter::Make(0x11, {123456, 99999999, 1, 0}));
    Line.AddMeter(TSimEE800xMeter::Make(0x12, {0, 0, 0, 0}, 1.2, 2));
  }
  TFakeClock Fake{EncodeDateTime(2023, 3, 15, 12, 34, 56, 0)};  // a Wednesday
  TClockGuard Guard{&Fake};
  TSimEE800x Line;
};

TEST_F(EE800xLine, AConversation) {
  const std::pair<const char*, const char*> steps[] = {
      // 1234.56, 999999.99, 0.01, 0 kWh
      {"11 05 16", "A5 A5 00 10 56 34 12 00 99 99 99 99 01 00 00 00 00 00 00 00 5B"},
      {"11 05 17", ""},             // bad sum
      {"20 05 25", ""},             // no meter there
      {"11 06 17", "A5 A5 01 4B"},  // a command the meter lacks
      // the clock: 12:34:56, Wednesday 15.03.23
      {"11 04 08 56 34 12 03 15 03 23 00 F7", "A5 A5 A5 A5"},
      {"11 04 08 56 34 12 03 15 03 23 00 F8", ""},             // bad sum
      {"11 04 08 56 34 12 03 15 13 23 00 07", "A5 A5 A5 A5"},  // month 13: not taken
      {"11 04 08 56 34 12 08 15 03 23 00 FC", "A5 A5 A5 A5"},  // weekday 8: not taken
      {"12 05 17", "A5 A5 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 5A"},
  };
  for (const auto& [request, answer] : steps) EXPECT_EQ(Ask(Line, request), answer) << request;
  ASSERT_TRUE(Line.Meter(0x11).ClockSet.has_value());
  EXPECT_EQ(Hex(*Line.Meter(0x11).ClockSet), "56 34 12 03 15 03 23");
  EXPECT_FALSE(Line.Meter(0x12).ClockSet.has_value());
  EXPECT_EQ(Line.Requests().size(), std::size(steps));
}

TEST_F(EE800xLine, ClockSettingMovesTheMetersClock) {
  Ask(Line, "11 04 08 56 34 13 03 15 03 23 00 F8");  // an hour ahead
  EXPECT_NEAR(Line.Meter(0x11).ClockOffset * 24, 1.0, 1e-9);
}

TEST_F(EE800xLine, TheLoadCountsIntoItsTariff) {
  Fake.Advance(30 * 60 * 1000);  // half an hour at 1.2 kW: 0.6 kWh
  EXPECT_EQ(Ask(Line, "12 05 17"), "A5 A5 00 10" + Z(8) + " 60 00 00 00" + Z(4) + " BA");
  Fake.Advance(60 * 1000);  // one minute more: 0.02 kWh
  EXPECT_EQ(Line.Meter(0x12).Counters[2], 62u);
  Line.SetCounters(0x12, {1, 2, 3, 4});
  EXPECT_EQ(Ask(Line, "12 05 17"), "A5 A5 00 10 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 64");
}

// With tags on, each counter of an answer names its tariff, its meter and
// how often it was answered (a counter under load moves as well): one
// meter's answer taken for another's shows, whatever the counters hold.
TEST_F(EE800xLine, TaggedCountersNameTheirTariffAndMeter) {
  Line.SetTagged(true);
  auto counters = [&](const std::string& Request) {
    const TSimBytes a = AskBytes(Line, Bytes(Request));
    std::vector<double> kwh;
    for (size_t t = 0; t < 4; ++t) {
      uint32_t v = 0;
      for (size_t i = 0, scale = 1; i < 4; ++i, scale *= 100) {
        const uint8_t b = a.at(4 + 4 * t + i);
        v += static_cast<uint32_t>((b >> 4) * 10 + (b & 0x0F)) * static_cast<uint32_t>(scale);
      }
      kwh.push_back(v / 100.0);
    }
    return kwh;
  };
  for (int n = 0; n < 2; ++n)
    for (const auto& [request, meter] : {std::pair{"11 05 16", 0x11}, std::pair{"12 05 17", 0x12}}) {
      SCOPED_TRACE(request);
      const std::vector<double> kwh = counters(request);
      for (size_t t = 0; t < 4; ++t) {
        const std::optional<TSimTagged> tag = Line.ReadTag(kwh[t]);
        ASSERT_TRUE(tag.has_value()) << kwh[t];
        EXPECT_EQ(tag->Key.Field, static_cast<int>(t) + 1);
        EXPECT_EQ(tag->Key.Unit, meter);
        EXPECT_EQ(tag->Count, static_cast<uint64_t>(n));
      }
    }
}

TEST_F(EE800xLine, RequestsArriveInPieces) {
  EXPECT_EQ(Ask(Line, "11"), "");
  EXPECT_EQ(Ask(Line, "04 08 56 34 12 03"), "");
  EXPECT_EQ(Ask(Line, "15 03 23 00 F7 11"), "A5 A5 A5 A5");
  EXPECT_EQ(Ask(Line, "06 17 11 06"), "A5 A5 01 4B");
}

TEST_F(EE800xLine, FaultsOfTheAnswer) {
  Line.Inject(TSimFaultKind::BadCheck);
  EXPECT_EQ(Ask(Line, "11 06 17"), "A5 A5 01 4C");
  Line.Inject(TSimFaultKind::WrongAddress, 0x12);
  EXPECT_EQ(Ask(Line, "11 06 17"), "12 A5 01 B8");
  Line.Inject(TSimFaultKind::ErrorAnswer, 3);
  EXPECT_EQ(Ask(Line, "11 05 16"), "A5 A5 03 4D");
  Line.Inject(TSimFaultKind::ErrorAnswer, 3);
  EXPECT_EQ(Ask(Line, "20 05 25"), "");
}

}  // namespace
