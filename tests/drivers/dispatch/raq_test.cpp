// The level unit RAQ through the driver rig.
#include <gtest/gtest.h>

#include "tests/support/driver_rig.h"

namespace {

using TWire = std::vector<std::string>;

// Sets up a unit at level 0 and 20 degrees. Set takes the data and command bytes of a request,
// then the two answer bytes, so 0xFF, 0xF8 answers 01 FF F8.
struct RAQ : ::testing::Test {
  RAQ() {
    Rig.Param("DEBUG", 1);
    Rig.Unit().Set(0xFF, 0xF8, 0x01, 0x02);
    Rig.Unit().Set(0, 7, 0x71, 0x72);
    Rig.Unit().Set(0, 3, 0x31, 0x32);
    Rig.Unit().Set(0, 4, 0x41, 0x42);
    Rig.Unit().Set(0, 1, 0, 0);
    Status(0, 20);
  }
  // The temperature is the first answer byte and the status the second; a negative one travels in
  // two's complement, -60 as C4h.
  void Status(uint8_t S, int8_t T) { Rig.Unit().Set(0, 2, static_cast<uint8_t>(T), S); }
  TDriverRig Rig{"RAQ"};
};

const TWire kInfo = {"01 00 02", "01 00 03", "01 00 04", "01 00 01"};
const TWire kNoInfo = {"01 00 02", "01 00 01"};

TEST_F(RAQ, FirstPollReadsVersionAndLevelValues) {
  Rig.Poll();
  EXPECT_EQ(Rig.Requests(), (TWire{"01 FF F8", "01 00 07", "01 00 02", "01 00 01"}));
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_TRUE(Rig.Log.Contains("RAQ[1] read ok"));
  EXPECT_EQ(Rig.Value(dtOD, 0), (std::vector<uint8_t>{0, 2, 0, 0, 0, 0, 0x71, 0x72}));
  EXPECT_EQ(Rig.Number(dtTemperature, 0), 20);
  EXPECT_DOUBLE_EQ(Rig.Device().Period * 86400.0, 1.5);
}

// The rows depend on their order. Status bits 0 and 1 select the level: 0, 1, 2, 3 give 0, 5, 3,
// 1. The information is read while the level is not 0 and once more on the return to 0, as in the
// fourth row. The readings 85 and -60 are refused: the old temperature stays but is no longer
// ready.
TEST_F(RAQ, StatusGivesLevelTemperatureAndAdditionalInformation) {
  EXPECT_FALSE(Rig.Ready(dtTemperature, 0));
  EXPECT_TRUE(Rig.Ready(dtOD, 0));
  Rig.Poll();
  Rig.Requests();
  const struct {
    uint8_t Status;
    int8_t Raw;
    uint8_t Level;
    bool Info;
    int Temperature;
    bool Ready;
  } cases[] = {
      {0x06, 30, 3, true, 20, true},  // bit 2: the temperature is left
      {0x01, 30, 5, true, 30, true},  {0x03, 85, 1, true, 30, false}, {0x00, 85, 0, true, 30, false},
      {0x00, 22, 0, false, 22, true}, {0x04, 85, 0, false, 22, true}, {0x02, -60, 3, true, 22, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << int(c.Status) << " raw " << int(c.Raw));
    Status(c.Status, c.Raw);
    // Makes the third dtOD byte differ between rows, so the final check proves that the last row's
    // information was read afresh.
    Rig.Unit().Set(0, 3, c.Status, 0x32);
    Rig.Poll();
    EXPECT_EQ(Rig.Requests(), c.Info ? kInfo : kNoInfo);
    EXPECT_EQ(Rig.Value(dtOD, 5)[0], c.Level);
    EXPECT_EQ(Rig.Number(dtTemperature, 0), c.Temperature);
    EXPECT_EQ(Rig.Ready(dtTemperature, 0), c.Ready);
  }
  EXPECT_EQ(Rig.Value(dtOD, 0), (std::vector<uint8_t>{3, 2, 0x02, 0x32, 0x41, 0x42, 0x71, 0x72}));
}

// The level is 0 throughout, so requests 3 and 4 come from ADDINFO alone.
TEST_F(RAQ, AddInfoReadsTheInformationAtEveryPoll) {
  Rig.Param("ADDINFO", true);
  Rig.Poll();
  EXPECT_EQ(Rig.Requests(), (TWire{"01 FF F8", "01 00 07", "01 00 02", "01 00 03", "01 00 04", "01 00 01"}));
  Rig.Poll();
  EXPECT_EQ(Rig.Requests(), kInfo);
}

TEST_F(RAQ, ASilentUnitIsAnErrorWithTheFailedRequest) {
  Rig.Unit().Silent = true;
  Rig.Poll();
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_TRUE(Rig.Log.Contains("RAQ[1] can't read values of level"));
  Rig.Unit().Silent = false;
  // Gets the version and request 7 out of the way, so that the next poll begins with the status.
  Rig.Poll();
  Rig.Requests();
  // Answers command 2 alone, with status 1. That gives level 5, so the driver goes on to ask for
  // the information and fails there.
  Rig.Unit().OnRequest = [](uint8_t, uint8_t Cmd, uint8_t& A1, uint8_t& A2) {
    A1 = 0;
    A2 = 1;
    return Cmd == 2;
  };
  Rig.Poll();
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_EQ(Rig.ChannelState(dtOD, 0), stError);
  EXPECT_TRUE(Rig.Log.Contains("RAQ[1] can't read additional info for left channel"));
}

}  // namespace
