// The simulated ESCO-T line on its own: whole 14-byte answers with their
// sums, the meter float, the error words and the packed-decimal totals, and
// silence for damaged requests, unknown addresses and registers.
#include "sim/line/esco.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hex_text.h"
#include "tests/support/peer_ask.h"

namespace {

class ESCOLine : public ::testing::Test {
 protected:
  void SetUp() override {
    TSimESCOMeter m;
    m.Address = 1;
    m.Registers = {{0x044D, 1.0}, {0x0350, -1.0}, {0x0358, 70.5}};
    m.Errors = {-2, 0x01020304};
    m.Totals = {{0x00, 123456}};
    Line.AddMeter(m);
  }
  // The answer to one request, in hex ("" for silence).
  std::string Ask(const std::string& Request) { return AskFrame(Line, Request); }

  TSimESCOLine Line;
};

// (The answer bytes a master does not look at are the request's XOR 5Ah.)
TEST_F(ESCOLine, AnswersWholeFramesToItsOwnAddress) {
  EXPECT_EQ(Ask("00 01 47 04 4D 00 00 00 00 00 00 00 00 99"), "5A 5B C7 5E 17 41 80 00 5A 5A 5A 5A 5A 74");
  EXPECT_EQ(Ask("00 01 47 03 50 00 00 00 00 00 00 00 00 9B"), "5A 5B C7 59 0A C1 80 00 5A 5A 5A 5A 5A E2");
  EXPECT_EQ(Ask("00 01 47 03 58 00 00 00 00 00 00 00 00 A3"), "5A 5B C7 59 02 47 8D 00 5A 5A 5A 5A 5A 6D");
  EXPECT_EQ(Ask("00 01 4D 00 28 00 00 00 00 00 00 00 00 76"), "5A 5B CD 5A 72 FE FF FF FF 04 03 02 01 53");
  EXPECT_EQ(Ask("00 01 50 01 47 00 00 00 00 00 00 00 00 99"), "5A 5B D0 5B 1D 5A 00 00 00 00 12 34 56 F3");
  // a wrong sum, another address, an unknown register or total: silence
  EXPECT_EQ(Ask("00 01 47 04 4D 00 00 00 00 00 00 00 00 98"), "");
  EXPECT_EQ(Ask("00 02 47 04 4D 00 00 00 00 00 00 00 00 9A"), "");
  EXPECT_EQ(Ask("00 01 47 04 4E 00 00 00 00 00 00 00 00 9A"), "");
  EXPECT_EQ(Ask("00 01 50 01 47 01 00 00 00 00 00 00 00 9A"), "");
}

TEST_F(ESCOLine, ErrorAnswerLacksBit7) {
  Line.Inject(TSimFaultKind::ErrorAnswer);
  EXPECT_EQ(Ask("00 01 47 04 4D 00 00 00 00 00 00 00 00 99"), "5A 5B 47 00 00 00 00 00 00 00 00 00 00 FC");
}

}  // namespace
