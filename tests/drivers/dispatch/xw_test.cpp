// The small input unit XW through the driver rig on the simulated bus box.
#include <gtest/gtest.h>

#include "tests/support/driver_rig.h"

namespace {

struct XW : ::testing::Test {
  XW() {
    Rig.Unit().Set(0, 2, 0, 0);
    Rig.Unit().Set(0, 1, 0x55, 0x55);
  }
  // The inputs the unit reports at the next poll.
  void Inputs(uint8_t Bits) { Rig.Unit().Set(0, 2, 0, Bits); }
  TDriverRig Rig{"XW"};
};

struct TCase {
  uint8_t Bits;
  uint8_t Plain[4];     // addresses 0..3
  uint8_t Count;        // address 4
  uint8_t Highest;      // address 5
  uint8_t Inverted[4];  // addresses 10..13
};

const TCase kCases[] = {
    {0b1010, {0, 1, 0, 1}, 2, 4, {1, 0, 1, 0}},
    {0b0000, {0, 0, 0, 0}, 0, 0, {1, 1, 1, 1}},
    {0b0001, {1, 0, 0, 0}, 1, 1, {0, 1, 1, 1}},
    {0b0110, {0, 1, 1, 0}, 2, 3, {1, 0, 0, 1}},
    {0b1111, {1, 1, 1, 1}, 4, 4, {0, 0, 0, 0}},
    // bits above the four inputs count nowhere
    {0xF4, {0, 0, 1, 0}, 1, 3, {1, 1, 0, 1}},
};

TEST_F(XW, DecodesTheFourInputs) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "bits " << int(c.Bits));
    Inputs(c.Bits);
    Rig.Poll();
    EXPECT_EQ(Rig.State(), stOk);
    for (uint16_t a = 0; a < 4; ++a) {
      EXPECT_EQ(Rig.Value(dtTYB, a), std::vector<uint8_t>{c.Plain[a]}) << "address " << a;
      EXPECT_EQ(Rig.Value(dtTYB, a + 10), std::vector<uint8_t>{c.Inverted[a]}) << "address " << a + 10;
    }
    EXPECT_EQ(Rig.Number(dtTYB, 4), c.Count);
    EXPECT_EQ(Rig.Number(dtTYB, 5), c.Highest);
    EXPECT_EQ(Rig.Number(dtTYB, 6), 0);
    EXPECT_EQ(Rig.Number(dtTYB, 14), 0);
    EXPECT_EQ(Rig.ChannelState(dtTYB, 4), stOk);
  }
  // dtTYB is the only type served
  EXPECT_TRUE(Rig.Value(dtByte, 0).empty());
  EXPECT_TRUE(Rig.Value(dtKD, 0).empty());
}

TEST_F(XW, ReadsTheInputsThenStartsTheNextReadOnce) {
  Inputs(0b0100);
  Rig.Poll();
  // command 2, then command 1
  EXPECT_EQ(Rig.Requests(), (std::vector<std::string>{"01 00 02", "01 00 01"}));
  // command 1 gets one attempt; its silence is no failure
  Rig.Unit().Set(0, 1, 0, 0);
  Rig.Unit().OnRequest = [](uint8_t Data, uint8_t Cmd, uint8_t& A1, uint8_t& A2) {
    A1 = 0;
    A2 = 0b1000;
    return Data == 0 && Cmd == 2;
  };
  Rig.Poll();
  EXPECT_EQ(Rig.Requests(), (std::vector<std::string>{"01 00 02", "01 00 01"}));
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(Rig.Number(dtTYB, 5), 4);
}

TEST_F(XW, ASilentUnitIsAnErrorAndKeepsTheInputs) {
  Inputs(0b0011);
  Rig.Poll();
  Rig.Requests();
  Rig.Unit().Silent = true;
  Rig.Poll();
  // four attempts of command 2, no command 1
  EXPECT_EQ(Rig.Requests(), std::vector<std::string>(4, "01 00 02"));
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_EQ(Rig.ChannelState(dtTYB, 0), stError);
  EXPECT_EQ(Rig.Number(dtTYB, 4), 2);
}

TEST(XWPeriod, IsOneSecondUntilThePeriodParameterIsRead) {
  struct {
    bool Given;
    double Seconds;
    double Period;
  } cases[] = {{false, 0, 7}, {true, 30, 30}, {true, 2.5, 2.5}};
  for (const auto& c : cases) {
    TDriverRig rig("XW");
    EXPECT_DOUBLE_EQ(rig.Device().Period * 86400.0, 1);
    if (c.Given) rig.Param("PERIOD", c.Seconds);
    rig.Start();
    EXPECT_DOUBLE_EQ(rig.Device().Period * 86400.0, c.Period);
  }
}

}  // namespace
