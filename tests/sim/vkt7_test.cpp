// The simulated VKT-7 line on its own: request framing in a byte stream,
// whole answers with their CRC, exception answers, silence for damaged
// requests and unknown addresses, and the session that selects an archive
// record by its date.
#include "sim/line/vkt7.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/datetime.h"
#include "tests/support/hex_text.h"
#include "tests/support/peer_ask.h"

namespace {

class VKT7Line : public ::testing::Test {
 protected:
  void SetUp() override {
    TSimVKT7Meter m = TSimVKT7Meter::Standard(5);
    m.Hours[TSimVKT7Line::Key(EncodeDateTime(2023, 3, 14, 7, 0, 0, 0))][0] = {7012, 0xC0};
    Line.AddMeter(m);
    TSimVKT7Meter old = TSimVKT7Meter::Standard(6);
    old.Version = 0x16;
    Line.AddMeter(old);
  }
  // The answers to the bytes of a stream, fed one byte at a time, in hex.
  std::vector<std::string> Feed(const std::vector<TSimBytes>& Requests) {
    std::vector<std::string> out;
    for (const TSimBytes& r : Requests)
      for (uint8_t b : r)
        for (const auto& c : Line.FeedStream(&b, 1)) out.push_back(Hex(c.Bytes));
    return out;
  }
  std::string Ask(const TSimBytes& Request) { return AskFrame(Line, Request); }

  TFakeClock Clock;
  TClockGuard Guard{&Clock};
  TSimVKT7Line Line;
};

// What a master does not look at echoes nothing of the request: a write's
// quantity is A5 5A, the byte after a write exception's code A5, and the two
// bytes after a read exception's code are no CRC (it XOR 5A 5A).
TEST_F(VKT7Line, FramesRequestsInAStreamAndAnswersWithItsCRC) {
  EXPECT_EQ(Feed({Bytes("FF FF 05 10 3F FF 00 00 CC 80 00 00 00 75 98"), Bytes("00 FF"),  // noise
                  TSimVKT7Line::ReadFrame(5, 0x3FF9)}),
            (std::vector<std::string>{"05 10 3F FF A5 5A 06 C2",
                                      "05 03 10 17 00 02 00 04 30 30 30 31 32 33 34 35 00 01 01 A9 E4"}));
  // a bad CRC and an unknown address: silence
  EXPECT_EQ(Ask(Bytes("FF FF 05 10 3F FF 00 00 CC 80 00 00 00 75 99")), "");
  EXPECT_EQ(Ask(TSimVKT7Line::ReadFrame(9, 0x3FF9)), "");
  // the clock of firmware before 1.7: an exception answer
  EXPECT_EQ(Ask(TSimVKT7Line::ReadFrame(6, 0x3FF6)), "06 83 01 6B 6B");
  // the peer's error answer: read and write forms
  Line.Inject(TSimFaultKind::ErrorAnswer, 5);
  EXPECT_EQ(Ask(TSimVKT7Line::ReadFrame(5, 0x3FF9)), "05 83 05 9A A8");
  Line.Inject(TSimFaultKind::ErrorAnswer, 3);
  EXPECT_EQ(Ask(TSimVKT7Line::WriteFrame(5, 0x3FFD, 2, {0, 0})), "05 90 03 A5 C0 4E");
}

TEST_F(VKT7Line, AnArchiveRecordIsSelectedByTypeListAndDate) {
  EXPECT_EQ(Ask(TSimVKT7Line::WriteFrame(5, 0x3FFD, 2, {0, 0})), "05 10 3F FD A5 5A A7 02");
  EXPECT_EQ(Ask(TSimVKT7Line::WriteFrame(5, 0x3FFF, 12, {0, 0, 0, 0x40, 2, 0, 1, 0, 0, 0x40, 2, 0})),
            "05 10 3F FF A5 5A 06 C2");
  // no record at 08:00: exception 3 (and no record selected); at 07:00 the values
  EXPECT_EQ(Ask(TSimVKT7Line::WriteFrame(5, 0x3FFB, 4, {14, 3, 23, 8})), "05 90 03 A5 C0 4E");
  EXPECT_EQ(Ask(TSimVKT7Line::ReadFrame(5, 0x3FFE)), "05 83 03 1A AA");
  EXPECT_EQ(Ask(TSimVKT7Line::WriteFrame(5, 0x3FFB, 4, {14, 3, 23, 7})), "05 10 3F FB A5 5A 47 03");
  // 7012 good; element 1 not in the record: 0 with quality 00h
  EXPECT_EQ(Ask(TSimVKT7Line::ReadFrame(5, 0x3FFE)), "05 03 08 64 1B C0 00 00 00 00 00 3D 3D");
  // two data bytes short, byte count and CRC matching
  Line.Inject(TSimFault{TSimFaultKind::Model, 0, 0, 1, TSimVKT7Line::ShortData});
  EXPECT_EQ(Ask(TSimVKT7Line::ReadFrame(5, 0x3FFE)), "05 03 06 64 1B C0 00 00 00 43 93");
}

}  // namespace
