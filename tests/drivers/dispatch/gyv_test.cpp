// The level and temperature unit GYV through the driver rig.
#include <gtest/gtest.h>

#include "tests/support/driver_rig.h"

namespace {

using TWire = std::vector<std::string>;

// Feeds the level and temperature driver scripted answers to command 1 and checks what it makes of
// them after each poll. Answer sets the input bits and the signed temperature, which travels as a
// raw byte; the driver keeps state between polls, so the order of answers matters. The last test
// checks the poll period on the rig's clock.
struct GYV : ::testing::Test {
  // The answer of command 1 at the next poll.
  void Answer(uint8_t Bits, int8_t Temperature) { Rig.Unit().Set(0, 1, Bits, static_cast<uint8_t>(Temperature)); }
  TDriverRig Rig{"GYV"};
};

TEST_F(GYV, FirstPollReadsTheVersionAndLeavesTheLevel) {
  Rig.Unit().Set(0xFF, 0xF8, 0x12, 0x01);
  Answer(0x1F, 20);
  Rig.Poll();
  EXPECT_EQ(Rig.Requests(), (TWire{"01 FF F8", "01 00 01"}));
  // The second answer byte is the high one: 0x01 * 256 + 0x12 = 274.
  EXPECT_EQ(Rig.Device().HUXVersion, "274");
  EXPECT_EQ(Rig.Value(dtGD, 0), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(Rig.Number(dtTemperature, 0), 20);
  Rig.Poll();
  EXPECT_EQ(Rig.Requests(), (TWire{"01 00 01"}));
  EXPECT_EQ(Rig.Value(dtGD, 0), (std::vector<uint8_t>{4, 0}));
}

TEST_F(GYV, LevelStepFromTheInputBits) {
  Answer(0, 20);
  Rig.Poll();
  // Bit 4 is looked at first and gives 4, then bit 3 gives 5, so 0x18 is 4 but 0x08 is 5. Below
  // them the highest set bit decides: bit 2 gives 3, bit 1 gives 2, bit 0 gives 1. Bits 5 to 7 do
  // not count.
  const struct {
    uint8_t Bits, Level;
  } cases[] = {{0x18, 4}, {0x08, 5}, {0x0C, 5}, {0x1F, 4}, {0x04, 3}, {0x06, 3},
               {0x02, 2}, {0x03, 2}, {0x01, 1}, {0x00, 0}, {0xE0, 0}, {0x10, 4}};
  for (const auto& c : cases) {
    Answer(c.Bits, 20);
    Rig.Poll();
    EXPECT_EQ(Rig.Value(dtGD, 3), (std::vector<uint8_t>{c.Level, 0})) << int(c.Bits);
    EXPECT_EQ(Rig.ChannelState(dtGD, 3), stOk);
  }
  EXPECT_TRUE(Rig.Value(dtByte, 0).empty());
}

TEST_F(GYV, TemperatureIsFilteredAgainstThePreviousRawValue) {
  // The rows depend on their order. 85 is refused after 20 but taken when it comes twice running;
  // -55 and 125 are refused, while -54 and 124 pass even as a jump. A refused reading keeps the
  // old value and marks only the temperature channel stWrong.
  const struct {
    int8_t Raw;
    int Value;
    uint8_t State;
  } cases[] = {
      {20, 20, stOk},   {85, 20, stWrong}, {85, 85, stOk},      {-55, 85, stWrong},
      {-54, -54, stOk}, {124, 124, stOk},  {125, 124, stWrong}, {82, 82, stOk},
  };
  for (const auto& c : cases) {
    Answer(0, c.Raw);
    Rig.Poll();
    EXPECT_EQ(Rig.Number(dtTemperature, 0), c.Value) << int(c.Raw);
    EXPECT_EQ(Rig.ChannelState(dtTemperature, 0), c.State) << int(c.Raw);
    EXPECT_EQ(Rig.ChannelState(dtGD, 0), stOk);
  }
  // a silent unit is an error on every channel
  Answer(0, -60);
  Rig.Poll();
  Rig.Unit().Silent = true;
  Rig.Poll();
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_EQ(Rig.ChannelState(dtTemperature, 0), stError);
  EXPECT_EQ(Rig.ChannelState(dtGD, 0), stError);
}

TEST(GYVPeriod, TheParameterTakesEffectAtTheFirstPoll) {
  const struct {
    bool Given;
    double Seconds;
  } cases[] = {{true, 30}, {false, 10}};
  for (const auto& c : cases) {
    TDriverRig rig("GYV");
    if (c.Given) rig.Param("PERIOD", c.Seconds);
    rig.Start();
    EXPECT_DOUBLE_EQ(rig.Device().Period * 86400.0, 1);
    EXPECT_TRUE(rig.Poll(false));
    EXPECT_DOUBLE_EQ(rig.Device().Period * 86400.0, c.Seconds);
    rig.Advance(1001);
    EXPECT_FALSE(rig.Poll(false));
    // Together with the 1001 ms above this is one millisecond past the period, for example 30001
    // ms for 30 seconds.
    rig.Advance(static_cast<int64_t>(c.Seconds * 1000) - 1000);
    EXPECT_TRUE(rig.Poll(false));
  }
}

}  // namespace
