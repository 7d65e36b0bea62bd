// The six-sensor temperature unit WUH through the driver rig.
#include <gtest/gtest.h>

#include <array>

#include "tests/support/driver_rig.h"

namespace {

using TWire = std::vector<std::string>;

struct WUH : ::testing::Test {
  WUH() {
    // Answers command 1 for the six sensors, and returning false leaves the request unanswered.
    // The sensor number sits in the top three bits of Data: 0x40 / 32 is sensor 2, 0xA0 / 32 is
    // sensor 5. The temperature goes out as its raw byte in A2. Sensors is read at each request,
    // so a test may change it between polls.
    Rig.Unit().OnRequest = [this](uint8_t Data, uint8_t Cmd, uint8_t& A1, uint8_t& A2) {
      if (Cmd != 1 || Data % 32 != 0 || Data / 32 >= 6) return false;
      A1 = 0;
      A2 = static_cast<uint8_t>(Sensors[Data / 32]);
      return true;
    };
  }
  // One round: every sensor read once.
  void Round() {
    // The device goes on from the sensor where it stopped, so a round begins at sensor 0 only when
    // the polls before it were a multiple of six.
    for (int i = 0; i < 6; ++i) Rig.Poll();
  }
  // Declared before Rig and so destroyed after it, which keeps the array valid for as long as the
  // handler in the rig can use it.
  std::array<int8_t, 6> Sensors = {20, 21, 22, 23, 24, 25};
  TDriverRig Rig{"WUH"};
};

TEST_F(WUH, ReadsOneSensorPerPollInCheckMode) {
  EXPECT_DOUBLE_EQ(Rig.Device().Period * 86400.0, 5);
  Round();
  // The seventh poll wraps round to sensor 0.
  Rig.Poll();
  EXPECT_EQ(Rig.Requests(),
            (TWire{"01 00 01", "01 20 01", "01 40 01", "01 60 01", "01 80 01", "01 A0 01", "01 00 01"}));
  EXPECT_EQ(Rig.Device().ProtocolID, "HUX(CRC)");
  for (uint16_t s = 0; s < 6; ++s) {
    EXPECT_EQ(Rig.Value(dtTemperature, s), std::vector<uint8_t>{static_cast<uint8_t>(20 + s)});
    EXPECT_TRUE(Rig.Ready(dtTemperature, s));
    EXPECT_EQ(Rig.ChannelState(dtTemperature, s), stOk);
  }
  // channels beyond the six sensors, and of other types, never carry anything
  for (auto [dtype, addr] : {std::pair<uint8_t, uint16_t>{dtTemperature, 6}, {dtTemperature, 7}, {dtKD, 0}}) {
    EXPECT_FALSE(Rig.Ready(dtype, addr));
    EXPECT_EQ(Rig.ChannelState(dtype, addr), stFailure);
    EXPECT_EQ(Rig.Number(dtype, addr), 0);
  }
}

// Bit 5 is the 20h in the second request. The unit is then addressed as 0D, which is 13 in hex.
TEST(WUHOnPlainLine, SetsItsCheckModeBitWithoutTheParameter) {
  TDriverRig rig("WUH", {.Framed = false, .Front = TFront::InProcStream, .Address = 13});
  rig.Unit().Set(0, 1, 0, 20);
  rig.Poll();
  // register 21h, bit 5
  EXPECT_EQ(rig.Wire(), (TWire{"00 21 64", "00 20 65", "0D 00 01"}));
  EXPECT_EQ(rig.Device().ProtocolID, "HUX(CRC)");
}

// The rows form one sequence, so their order matters. -49 and 124 are valid, -50 and 125 are not,
// and a rejected reading keeps the last value. In both runs stFailure comes with the fifth
// rejected reading other than 85: -60, -60, -50, 125, -128 in the first, five times -60 in the
// second. A valid reading brings back stOk.
TEST_F(WUH, InvalidReadingsOfOneSensor) {
  // readings of sensor 2, one per round, with its value, readiness and state after each
  const struct {
    int8_t Raw;
    int Value;
    bool Ready;
    uint8_t State;
  } cases[] = {
      {-60, 0, false, stOk},       {85, 0, false, stOk},        {-60, 0, false, stOk},     {-50, 0, false, stOk},
      {125, 0, false, stOk},       {-128, 0, false, stFailure}, {85, 0, false, stFailure}, {-60, 0, true, stFailure},
      {-49, -49, true, stOk},      {85, -49, true, stOk},       {85, -49, true, stOk},     {85, -49, true, stOk},
      {-60, -49, true, stOk},      {-60, -49, true, stOk},      {-60, -49, true, stOk},    {-60, -49, true, stOk},
      {-60, -49, true, stFailure}, {-60, -49, true, stFailure}, {124, 124, true, stOk},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "round " << ++round << " reading " << int(c.Raw));
    Sensors[2] = c.Raw;
    // Only one poll in six reaches sensor 2, so each reading needs a full round.
    Round();
    EXPECT_EQ(Rig.Number(dtTemperature, 2), c.Value);
    EXPECT_EQ(Rig.Ready(dtTemperature, 2), c.Ready);
    EXPECT_EQ(Rig.ChannelState(dtTemperature, 2), c.State);
    EXPECT_EQ(Rig.ChannelState(dtTemperature, 1), stOk);
  }
}

TEST_F(WUH, AFailedReadMarksTheSensor) {
  Round();
  Rig.Poll();  // sensor 0 again
  Rig.Unit().Silent = true;
  Rig.Poll();  // sensor 1
  EXPECT_EQ(Rig.Requests().back(), "01 20 01");
  EXPECT_EQ(Rig.State(), stError);
  // -126 marks the sensor whose read failed, while the others keep their values. It stays after
  // the unit answers again, until sensor 1 itself has its turn.
  EXPECT_EQ(Rig.Number(dtTemperature, 1), -126);
  EXPECT_EQ(Rig.Number(dtTemperature, 0), 20);
  EXPECT_EQ(Rig.ChannelState(dtTemperature, 0), stError);
  EXPECT_EQ(Rig.ChannelState(dtTemperature, 6), stError);
  Rig.Unit().Silent = false;
  Rig.Poll();  // sensor 2
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(Rig.Number(dtTemperature, 1), -126);
  Round();
  EXPECT_EQ(Rig.Number(dtTemperature, 1), 21);
}

}  // namespace
