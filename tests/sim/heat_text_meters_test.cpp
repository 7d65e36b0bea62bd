// The simulated RUXTI and Simag-11 meters against conversations written out
// by hand from their protocols.
#include <gtest/gtest.h>

#include <string>

#include "platform/rtl/datetime.h"
#include "sim/line/ruxt.h"
#include "sim/line/simag.h"
#include "tests/support/peer_ask.h"

namespace {

TEST(SimRuxti, AConversation) {
  TSimRuxti meter;
  meter.SetLineMode({1200, 'N', 8, 1});
  EXPECT_EQ(AskText(meter, "0Nn\r"), "");  // DTR and RTS are off
  meter.SetControlLines(true);
  // '1' is 31h: "1" + 'a' (61h). A value's answer starts with '#' (23h),
  // which echoes nothing of the request: "#1D4C" sums to 10Fh, 0Fh + 30h is
  // '?'.
  const std::pair<const char*, const char*> steps[] = {
      {"0Nn\r", "1a\r"}, {"1Cd\r", "#000Ad\r"}, {"1aB\r", "#1D4C?\r"}, {"1aC\r", ""},  // wrong check character
      {"2aC\r", ""},  // another address ('2' + 'a' = 93h: 13h + 30h is 'C')
      {"1Z;\r", ""},  // no such letter (31h + 5Ah = 8Bh: 0Bh + 30h is ';')
  };
  for (const auto& [sent, answer] : steps) EXPECT_EQ(AskText(meter, sent), answer) << sent;
  meter.SetValue('T', 0x80000000u);
  EXPECT_EQ(meter.Field('T'), "80000000");
  meter.SetValue('a', 0x12345);  // four digits kept
  EXPECT_EQ(meter.Field('a'), "2345");
  meter.SetLineMode({9600, 'N', 8, 1});
  EXPECT_EQ(AskText(meter, "0Nn\r"), "");
}

TEST(SimSimag, AConversation) {
  TSimSimagLine line;
  TSimSimagMeter m = TSimSimagMeter::Typical(7);
  m.ClockText = "86400";
  line.AddMeter(m);
  line.AddMeter(TSimSimagMeter::Typical(120));
  const std::pair<const char*, const char*> steps[] = {
      {"$07F\r", "!--V2.13\r"}, {"$07T\r", "!--SIMAG-11\r"}, {"@071F\r", ">100777\r"},
      {"@0704\r", ">0.05\r"},   {"#070\r", ">1234.5\r"},     {"#07T0\r", ">75.5\r"},
      {"#079\r", ">86400\r"},   {"#1200\r", ">1234.5\r"},    {"#08T0\r", ""},  // no meter 8
      {"#07X\r", ""},                                                          // no such parameter
      {"%07F\r", ""},                                                          // no such command
  };
  for (const auto& [sent, answer] : steps) EXPECT_EQ(AskText(line, sent), answer) << sent;
  EXPECT_EQ(TSimSimagLine::ClockSeconds(EncodeDateTime(2003, 2, 21, 0, 0, 1, 0)), 1);
}

}  // namespace
