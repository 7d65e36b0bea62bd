// The simulated TERM-02 line on its own: read mode by address, the bytes of
// the configuration, clock and archive areas as two digits and 06, the
// 131-byte current block, and silence outside read mode.
#include "sim/line/t02old.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/datetime.h"
#include "tests/support/hex_text.h"
#include "tests/support/peer_ask.h"

namespace {

class T02Line : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock.SetNow(EncodeDateTime(2023, 3, 15, 12, 34, 56, 0));
    TSimT02Meter m = TSimT02Meter::Typical(0x00AF, 0x0314);
    m.Values[0] = 1.0;
    m.SetDay(1, 2023, 3, 14, 5, {1, 0, 0, 0, 0, 0});
    Line.AddMeter(m);
  }
  std::string Ask(const std::string& Request) { return AskFrame(Line, Request); }

  TFakeClock Clock;
  TClockGuard Guard{&Clock};
  TSimT02Line Line;
};

// (An answer's digits are B0h + the nibble: they echo nothing of the
// request's digits.)
TEST_F(T02Line, ReadModeAndMemoryBytes) {
  EXPECT_EQ(Ask("1B 03"), "");  // not in read mode
  EXPECT_EQ(Ask("B1 00"), "");
  EXPECT_EQ(Ask("09 08 30 30 3A 3E"), "");  // no meter 00AE
  EXPECT_EQ(Ask("09 08 30 30 3A 3F"), "06");
  EXPECT_EQ(Ask("1B 03"), "06");
  EXPECT_EQ(Ask("30 30"), "B2 B0 06");  // variant 20h
  EXPECT_EQ(Ask("1B 03"), "06");
  EXPECT_EQ(Ask("37 3B"), "BA BA 06");  // AAh: values 7 and 8
  // the clock: 12:34:56 on the 15th (year bits 3 over base year 20), March
  for (const char* at : {"30 32", "30 33", "30 34", "30 35", "30 36"}) {
    EXPECT_EQ(Ask("1B 01"), "06");
    const std::string want = std::string(at) == "30 32"   ? "B5 B6 06"
                             : std::string(at) == "30 33" ? "B3 B4 06"
                             : std::string(at) == "30 34" ? "B1 B2 06"
                             : std::string(at) == "30 35" ? "BD B5 06"
                                                          : "B0 B3 06";
    EXPECT_EQ(Ask(at), want) << at;
  }
  // the archive: slot 1 from 6DCAh, 14 March 2023 with code 5
  EXPECT_EQ(Ask("1B 06"), "06");
  EXPECT_EQ(Ask("36 3D 3C 3A"), "B0 BD 06");
  EXPECT_EQ(Ask("1B 06"), "06");
  EXPECT_EQ(Ask("36 3D 3C 3B"), "BC B5 06");
  EXPECT_EQ(Ask("1B 06"), "06");
  EXPECT_EQ(Ask("36 3D 3C 3C"), "B1 B7 06");
  // the current block: 06 C2, 64 bytes as digits, C3; value 0 is 41 80 00
  const std::vector<uint8_t> block = Bytes(Ask("1B 0B"));
  ASSERT_EQ(block.size(), 131u);
  EXPECT_EQ(Hex(std::vector<uint8_t>(block.begin(), block.begin() + 8)), "06 C2 B4 B1 B8 B0 B0 B0");
  EXPECT_EQ(block.back(), 0xC3);
  EXPECT_EQ(Ask("08"), "");
  EXPECT_EQ(Ask("1B 00"), "");
  EXPECT_EQ(Ask("1B 03"), "");  // read mode left
}

// A day's slot the meter writes at the midnight that ends the day, on its
// own clock: erased memory before, the date after.
TEST_F(T02Line, ASlotIsWrittenAtTheMidnightThatEndsItsDay) {
  Line.Edit(0x00AF, [](TSimT02Meter& m) {
    m.ClockOffset = 1.0 / 1440.0;  // a minute ahead
    m.EndDay(2, 2023, 3, 15, 5, {1, 0, 0, 0, 0, 0});
  });
  auto first = [&] {  // the first byte of slot 2, at 6DE4h
    EXPECT_EQ(Ask("1B 06"), "06");
    return Ask("36 3D 3E 34");
  };
  EXPECT_EQ(Ask("09 08 30 30 3A 3F"), "06");
  Clock.SetNow(EncodeDateTime(2023, 3, 15, 23, 58, 59, 0));
  EXPECT_EQ(first(), "BF BF 06");
  Clock.SetNow(EncodeDateTime(2023, 3, 15, 23, 59, 0, 0));
  EXPECT_EQ(first(), "B0 BD 06");  // March, day 15 >> 3
}

}  // namespace
