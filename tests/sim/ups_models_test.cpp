// The simulated power supplies against conversations written out by hand
// from their protocols: APC's one-letter smart protocol with its alert
// characters, and the Q1 status line.
#include <gtest/gtest.h>

#include <string>

#include "sim/line/apc.h"
#include "sim/line/upsm.h"
#include "tests/support/peer_ask.h"

namespace {

// Each answer line ends with CR and a byte no one reads, A5h.
TEST(SimAPCUps, AConversation) {
  TSimAPCUps ups;
  const std::pair<const char*, const char*> steps[] = {
      {"L", ""},  // simple mode: only 'Y' is answered
      {"Y", "SM\r\xA5"},
      {"L", "229.8\r\xA5"},
      {"j", "0087:\r\xA5"},
      {"Q", "08\r\xA5"},
      {"x", "NA\r\xA5"},
      {"R", ""},  // back to simple mode, unanswered
      {"Q", ""},
      {"YQ",
       "SM\r\xA5"
       "08\r\xA5"},  // one answer per letter
  };
  for (const auto& [sent, answer] : steps) EXPECT_EQ(AskText(ups, sent), answer) << sent;
  EXPECT_TRUE(ups.SmartMode());
  EXPECT_EQ(AskText(ups, "R"), "");
  EXPECT_FALSE(ups.SmartMode());
  EXPECT_EQ(AskText(ups, "Y"), "SM\r\xA5");
  ups.Set('L', "231.0");
  ups.Unset('N');
  ups.Alert("!%");
  EXPECT_EQ(AskText(ups, "L"), "!%231.0\r\xA5");
  EXPECT_EQ(AskText(ups, "N"), "NA\r\xA5");
  EXPECT_TRUE(ups.SmartMode());
  EXPECT_FALSE(ups.SendAlert("$"));  // no line attached
}

// A supply that ends its lines with the CR alone and says goodbye to 'R'.
TEST(SimAPCUps, LinesEndedByCRAndAnAnsweredLeave) {
  TSimAPCUps ups;
  ups.EndLinesWithCR();
  ups.AnswerLeave("BYE");
  const std::pair<const char*, const char*> steps[] = {
      {"Y", "SM\r"}, {"L", "229.8\r"}, {"R", "BYE\r"}, {"R", ""},  // in simple mode: unanswered
  };
  for (const auto& [sent, answer] : steps) EXPECT_EQ(AskText(ups, sent), answer) << sent;
  EXPECT_FALSE(ups.SmartMode());
}

TEST(SimQ1Ups, StatusLine) {
  TSimQ1Ups ups;
  EXPECT_EQ(AskText(ups, "Q1\r"), "(230.0 190.0 230.0 015 50.0 2.27 25.0 00001001\r");
  ups.SetValue(0, 7.3);
  ups.SetValue(3, 100);
  ups.SetValue(7, 1.0);  // no such value
  ups.SetStatusBits(0x91);
  ups.SetComma(true);
  EXPECT_EQ(AskText(ups, "Q1\r"), "(007,3 190,0 230,0 100 50,0 2,27 25,0 10010001\r");
  EXPECT_EQ(AskText(ups, "Q"), "");        // not whole yet
  EXPECT_EQ(AskText(ups, "\rF\rQ1"), "");  // "Q" and "F": no answer
  ups.SetLine("(garbage");
  EXPECT_EQ(AskText(ups, "\r"), "(garbage\r");
  ups.SetLine(std::nullopt);
  EXPECT_EQ(ups.StatusLine(), "(007,3 190,0 230,0 100 50,0 2,27 25,0 10010001");
  EXPECT_EQ(ups.Requests().size(), 5u);
}

}  // namespace
