// The simulated KM-5 line on its own: whole answer frames with their check
// bytes, silence for damaged requests and unknown addresses, the broadcast
// requests, and the archive search by the hour that ends a record.
#include "sim/line/tbn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/datetime.h"
#include "tests/support/hex_text.h"
#include "tests/support/peer_ask.h"

namespace {

class KM5Line : public ::testing::Test {
 protected:
  void SetUp() override {
    Line.AddMeter(TSimKM5Meter::KM5(0x00012345, 4));
    TSimKM5Meter m = TSimKM5Meter::KM5(0x00012346, 6);
    m.AddRecord(TSimKM5Meter::kHour, EncodeDateTime(2023, 3, 14, 23, 0, 0, 0), 5, {});
    m.AddRecord(TSimKM5Meter::kDay, EncodeDate(2023, 3, 14), 5, {});
    Line.AddMeter(m);
  }
  // The answer to one request, in hex ("" for silence).
  std::string Ask(const std::string& Request) { return AskFrame(Line, Request); }
  std::string Ask(uint32_t Address, uint8_t Cmd, const TSimBytes& Data = {}) {
    return Ask(Hex(TSimKM5Line::RequestFrame(Address, Cmd, Data)));
  }

  TFakeClock Clock;
  TClockGuard Guard{&Clock};
  TSimKM5Line Line;
};

// An answer's first four bytes are the meter's address inverted: they echo
// nothing of the request.
TEST_F(KM5Line, AnswersWholeFramesToItsOwnAddress) {
  EXPECT_EQ(Ask("45 23 01 00 00 00 00 00 00 00 00 00 00 00 67 69"), "BA DC FE FF 00 45 23 01 00 03" + Z(20) + " 03 FF");
  EXPECT_EQ(Ask("45 23 01 00 09 00 00 00 00 00 00 00 00 00 6E 72"),
            "BA DC FE FF 09 30 32 2E 32 38 00 4B" + Z(18) + " 03 E1");
  EXPECT_EQ(Bytes(Ask(0x00012345, 0x5D)).size(), 72u);
  EXPECT_EQ(Bytes(Ask(0x00012345, 0x08)).size(), 32u);
  // damaged requests, unknown addresses and commands: silence
  EXPECT_EQ(Ask("45 23 01 00 00 00 00 00 00 00 00 00 00 00 67 6A"), "");
  EXPECT_EQ(Ask("45 23 01 00 00 00 00 00 00 00 00 00 00 00 66 69"), "");
  EXPECT_EQ(Ask(0x00012347, 0x00), "");
  EXPECT_EQ(Ask(0x00012345, 0x30), "");
}

TEST_F(KM5Line, BroadcastRequests) {
  // two meters answer the identification at once: a garbled frame
  const std::vector<uint8_t> both = Bytes(Ask(TSimKM5Line::Broadcast, 0x00));
  ASSERT_EQ(both.size(), 32u);
  uint8_t x = 0;
  for (size_t i = 0; i < 30; ++i) x ^= both[i];
  EXPECT_NE(both[30], x);
  // the clock: every meter takes it, none answers
  EXPECT_EQ(Ask(TSimKM5Line::Broadcast, 0x26, {0, 0, 0x01, 0x02, 0x23, 0x04, 0x05, 0x06, 0}), "");
  EXPECT_NEAR(Line.MeterClock(0x00012345), EncodeDateTime(2023, 2, 1, 4, 5, 6, 0), 1e-9);
  EXPECT_NEAR(Line.MeterClock(0x00012346), EncodeDateTime(2023, 2, 1, 4, 5, 6, 0), 1e-9);
  const std::string totals = Ask(0x00012345, 0x5F);
  EXPECT_EQ(totals.substr(15, 23), "00 01 02 23 00 04 05 06");
}

TEST_F(KM5Line, ArchiveRecordsAreFoundByTheHourThatEndsThem) {
  // the hour record 23:00 .. 24:00 of 14 March: position 0, stamped hour 24
  EXPECT_EQ(Ask(0x00012346, 0x34, {0x00, 0x14, 0x03, 0x23, 0x24}).substr(0, 47),
            "B9 DC FE FF 34 40 00 00 00 14 03 23 00 24 00 00");
  EXPECT_EQ(Ask(0x00012346, 0x34, {0x01, 0x14, 0x03, 0x23, 0x00}).substr(0, 47),
            "B9 DC FE FF 34 40 01 00 00 14 03 23 00 24 00 00");
  // none for 22:00, and none for the hour byte 0
  EXPECT_EQ(Ask(0x00012346, 0x34, {0x00, 0x14, 0x03, 0x23, 0x23}).substr(0, 17), "B9 DC FE FF 34 00");
  EXPECT_EQ(Ask(0x00012346, 0x34, {0x00, 0x14, 0x03, 0x23, 0x00}).substr(0, 17), "B9 DC FE FF 34 00");
  const std::vector<uint8_t> rec = Bytes(Ask(0x00012346, 0x41, {0x01, 0x01, 0x00}));
  ASSERT_EQ(rec.size(), 72u);
  EXPECT_EQ(rec[5 + 4], 5);                                  // the variant code
  EXPECT_EQ(Ask(0x00012346, 0x41, {0x00, 0x01, 0x00}), "");  // another kind at that position
}

}  // namespace
