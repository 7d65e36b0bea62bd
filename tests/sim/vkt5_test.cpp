// The simulated VKT-5 line on its own, against frames written out by hand:
// eight-byte requests in a byte stream, answers with their CRC, exception
// answers, and silence for damaged requests and unknown addresses.
#include "sim/line/vkt5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hex_text.h"

namespace {

class VKT5Line : public ::testing::Test {
 protected:
  void SetUp() override {
    Line.AddMeter(TSimVKT5Meter::Standard(5));
    Line.AddMeter(TSimVKT5Meter::Standard(255));
  }
  // The answers to the requests fed one byte at a time, in hex.
  std::vector<std::string> Feed(const std::vector<TSimBytes>& Requests) {
    std::vector<std::string> out;
    for (const TSimBytes& r : Requests)
      for (uint8_t b : r)
        for (const auto& c : Line.FeedStream(&b, 1)) out.push_back(Hex(c.Bytes));
    return out;
  }

  TFakeClock Clock;  // 15 March 2023 12:00
  TClockGuard Guard{&Clock};
  TSimVKT5Line Line;
};

TEST_F(VKT5Line, AnswersRequestsWithTheirCRC) {
  EXPECT_EQ(Feed({Bytes("FF 03 0E 00 00 01 93 3C"), Bytes("05 03 0B 00 00 00 46 6A")}),
            (std::vector<std::string>{"FF 03 02 00 12 11 9D", "05 03 0A 07 E7 00 03 00 0F 00 0C 00 00 D3 1E"}));
  EXPECT_EQ(TSimVKT5Line::ReadFrame(5, 0x0A00), Bytes("05 03 0A 00 00 00 47 96"));
}

TEST_F(VKT5Line, ExceptionAnswersAndSilence) {
  // thermal system 3 has no pipes; function 04h is not supported
  EXPECT_EQ(Feed({Bytes("05 03 00 54 00 00 05 9E"), Bytes("05 04 0E 00 00 01 32 A6")}),
            (std::vector<std::string>{"05 83 00 00 F1", "05 84 01 C3 01"}));
  // a bad CRC, an unknown address: nobody answers
  EXPECT_TRUE(Feed({Bytes("05 03 0E 00 00 01 93 3D"), TSimVKT5Line::ReadFrame(9, 0x0E00, 1)}).empty());
}

}  // namespace
