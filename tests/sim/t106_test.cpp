// The simulated TEM-106 line on its own: whole answer frames with their
// check bytes, silence for damaged requests, unknown addresses and reads
// beyond 64 bytes, the running clock, and the day-record ring with its
// pointer.
#include "sim/line/t106.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/datetime.h"
#include "tests/support/hex_text.h"
#include "tests/support/peer_ask.h"

namespace {

class TEM106Line : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock.SetNow(EncodeDateTime(2023, 3, 15, 12, 34, 56, 0));
    TSimTEM106Meter m(1, 0x01020304);
    m.SetSystems({{7, 0x30, 0x70, 0x38}});
    m.Registers[32] = 0x21;
    Line.AddMeter(m);
  }
  // The answer to one request, in hex ("" for silence).
  std::string Ask(const std::string& Request) { return AskFrame(Line, Request); }
  std::string Ask(uint8_t Address, uint8_t Cmd, const TSimBytes& Data) {
    return Ask(Hex(TSimTEM106Line::RequestFrame(Address, Cmd, Data)));
  }

  TFakeClock Clock;
  TClockGuard Guard{&Clock};
  TSimTEM106Line Line;
};

TEST_F(TEM106Line, AnswersWholeFramesToItsOwnAddress) {
  EXPECT_EQ(Ask("55 01 FE 0F 01 03 00 00 05 93"), "AA 5B A4 C3 5B 05 01 07 00 00 00 2B");
  EXPECT_EQ(Ask(1, 1, {0x01, 0x52, 4}), "AA 5B A4 C3 5B 04 01 02 03 04 2A");  // the serial number at 338
  EXPECT_EQ(Ask(1, 2, {32, 2}), "AA 5B A4 C3 58 02 21 00 18");
  EXPECT_EQ(Ask(1, 1, {0x04, 0x82, 6}), "AA 5B A4 C3 5B 06 56 34 12 15 03 23 5B");  // the clock
  EXPECT_EQ(Bytes(Ask(1, 1, {0x04, 0x00, 64})).size(), 71u);
  // damaged requests, unknown addresses and commands, reads over 64 bytes: silence
  EXPECT_EQ(Ask("55 01 FE 0F 01 03 00 00 05 94"), "");
  EXPECT_EQ(Ask("55 01 FD 0F 01 03 00 00 05 94"), "");
  EXPECT_EQ(Ask(2, 1, {0, 0, 5}), "");
  EXPECT_EQ(Ask(1, 9, {0, 0, 5}), "");
  EXPECT_EQ(Ask(1, 1, {0, 0, 65}), "");
}

TEST_F(TEM106Line, DayRecordsGoRoundTheRingBehindThePointer) {
  Line.Edit(1, [](TSimTEM106Meter& m) {
    m.SetDayPointer(367);
    TSimTEM106Day d;
    d.Stamp = EncodeDate(2023, 3, 14);
    d.Flag = 1;
    m.WriteDay(d);
    d.Stamp = EncodeDate(2023, 3, 15);
    d.Hour = 0x01;
    m.WriteDay(d);
  });
  EXPECT_EQ(Line.Meter(1).DayPointer(), 1);
  // the pointer: 200000h + 51000h + 384 x 1
  EXPECT_EQ(Ask(1, 1, {0x04, 0xF8, 4}), "AA 5B A4 C3 5B 04 00 25 11 80 7E");
  // record 367 and record 0 by their archive addresses
  EXPECT_EQ(Ask(1, 3, {4, 0x00, 0x07, 0x36, 0x80}), "AA 5B A4 C3 59 04 00 14 03 23 FC");
  EXPECT_EQ(Ask(1, 3, {4, 0x00, 0x05, 0x10, 0x00}), "AA 5B A4 C3 59 04 01 15 03 23 FA");
  EXPECT_EQ(Ask(1, 3, {1, 0x00, 0x07, 0x37, 0xF9}), "AA 5B A4 C3 59 01 01 38");  // the flag of 367
  // outside the ring: FFh
  EXPECT_EQ(Ask(1, 3, {2, 0x00, 0x05, 0x0F, 0xFF}), "AA 5B A4 C3 59 02 FF 01 38");
}

}  // namespace
