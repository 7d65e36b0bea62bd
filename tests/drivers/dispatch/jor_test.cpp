// The door and contact unit JOR through the driver rig on the unit model:
// contacts against their normal states, input 5 and the smoke input, the
// alarm state and its ten-poll cycle, the temperature, and failures.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sim/bus/units/jor.h"
#include "tests/support/driver_rig.h"

namespace {

using Lines = std::vector<std::string>;

struct Jor {
  Jor() = default;
  explicit Jor(TDriverRigOptions Options) : Rig("JOR", Options) {}
  TDriverRig Rig{"JOR"};
  TSimJORUnit& Unit = Rig.Model<TSimJORUnit>();
};

TEST(JOR, ContactsAgainstTheirNormalStates) {
  struct TParam {
    const char* Name;
    double Value;
  };
  const struct {
    const char* Name;
    std::vector<TParam> Params;
    uint16_t Contacts;  // contact i in bits 2i, 2i+1
    bool Input5, Smoke;
    uint8_t Inputs;  // bits 0..6 as the dtKD channels show them
    uint8_t Alarm;
  } cases[] = {
      {"all normal", {}, 0x03FF, false, false, 0x00, 0},
      {"contacts 1 and 4 off", {}, 0x00F3, false, false, 0x12, 0},
      {"rounded; 7 is 3", {{"NORMA2", 1.6}, {"NORMA0", 7}}, 0x03EF, false, false, 0x00, 0},
      {"the two low bits: 4..7 are 0..3, -1 is 3",
       {{"NORMA0", 4}, {"NORMA1", 5}, {"NORMA2", 6}, {"NORMA3", 7}, {"NORMA4", -1}},
       0x03E4,
       false,
       false,
       0x00,
       0},
      {"4 is 0, not 3", {{"NORMA0", 4}}, 0x03FF, false, false, 0x01, 0},
      {"NORMA1 2.5 is 2", {{"NORMA1", 2.5}}, 0x03FB, false, false, 0x00, 0},
      {"input 5", {}, 0x03FF, true, false, 0x20, 2},
      {"input 5 inverted, inactive", {{"FOUNDI", 1}}, 0x03FF, false, false, 0x20, 2},
      {"input 5 inverted, active", {{"FOUNDI", 1}}, 0x03FF, true, false, 0x00, 0},
      {"smoke", {}, 0x03FF, false, true, 0x40, 1},
      {"smoke inverted", {{"SMOKEI", -1}}, 0x03FF, false, false, 0x40, 1},
      {"input 5 over smoke", {}, 0x03FF, true, true, 0x60, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Jor j;
    for (const TParam& p : c.Params) j.Rig.Param(p.Name, p.Value);
    j.Unit.Contacts = c.Contacts;
    j.Unit.Input5 = c.Input5;
    j.Unit.Smoke = c.Smoke;
    j.Rig.Poll();
    EXPECT_EQ(j.Rig.State(), stOk);
    for (uint16_t a = 0; a < 8; ++a) {
      const int bit = (c.Inputs >> a) & 1;
      EXPECT_EQ(j.Rig.Number(dtKD, a), bit) << a;
      EXPECT_EQ(j.Rig.Number(dtBit, a + 8), bit) << a;
      EXPECT_EQ(j.Rig.Number(dtKD, 0x8000 | a), 1 - bit) << a;
      EXPECT_EQ(j.Rig.Value(dtOD, a), (std::vector<uint8_t>{uint8_t(bit), 0})) << a;
    }
    EXPECT_EQ(j.Rig.Number(dtGD, 5), (c.Inputs >> 5) & 1);
    EXPECT_EQ(j.Rig.Number(dtTYB, 6), (c.Inputs >> 6) & 1);
    EXPECT_EQ(j.Rig.Number(dtDD, 0), c.Alarm);
  }
}

TEST(JOR, InvertedAddressReadsTheInverseDeviation) {
  Jor j;
  j.Unit.SetContact(3, 1);
  j.Rig.Poll();
  EXPECT_EQ(j.Rig.Number(dtKD, 3), 1);
  EXPECT_EQ(j.Rig.Number(dtKD, 0x8003), 0);
  EXPECT_EQ(j.Rig.Number(dtKD, 0x8002), 1);
  EXPECT_EQ(j.Rig.Value(dtOD, 0x8003), (std::vector<uint8_t>{0, 0}));
}

TEST(JOR, SmokeAlarmRunsTenPollsOfTheDataByte) {
  Jor j;
  EXPECT_TRUE(j.Rig.Ready(dtDD, 0));
  j.Rig.Poll();
  EXPECT_EQ(j.Rig.Requests(), (Lines{"01 FF F8", "01 00 02", "01 00 01"}));
  j.Unit.Smoke = true;
  j.Rig.Poll();  // seen with D = 0
  EXPECT_EQ(j.Rig.Number(dtDD, 0), 1);
  j.Unit.Smoke = false;
  auto poll = [&] {
    j.Rig.Poll();
    Lines r = j.Rig.Requests();
    if (r.size() != 2) {
      ADD_FAILURE() << r.size() << " requests";
      return std::string();
    }
    const std::string d = r[0].substr(3, 2);
    EXPECT_EQ(r, (Lines{"01 " + d + " 02", "01 " + d + " 01"}));
    return d;
  };
  j.Rig.Requests();
  Lines data;
  for (int i = 0; i < 10; ++i) {
    data.push_back(poll());
    // the cycle keeps the alarm state until it ends
    EXPECT_EQ(j.Rig.Number(dtDD, 0), i < 9 ? 1 : 0) << i;
  }
  EXPECT_EQ(data, (Lines{"01", "01", "01", "01", "01", "00", "00", "00", "00", "00"}));
  EXPECT_EQ(poll(), "00");

  // input 5 overrides a running cycle; a smoke input still active at the
  // end of a cycle starts the next one
  j.Unit.Smoke = true;
  j.Rig.Poll();
  j.Rig.Requests();
  j.Unit.Input5 = true;
  EXPECT_EQ(poll(), "01");
  EXPECT_EQ(j.Rig.Number(dtDD, 0), 2);
  j.Unit.Input5 = false;
  for (int i = 0; i < 9; ++i) poll();
  EXPECT_EQ(j.Rig.Number(dtDD, 0), 1);
  EXPECT_EQ(poll(), "01");
  EXPECT_EQ(j.Unit.LastData, 1);
}

TEST(JOR, TemperatureIsFiltered) {
  Jor j;
  j.Unit.Temperature = -5;
  j.Rig.Poll();
  EXPECT_EQ(j.Rig.Number(dtShort, 0), -5);
  EXPECT_EQ(j.Rig.Number(dtTemperature, 0), -5);
  EXPECT_EQ(j.Rig.Value(dtFloat, 0), j.Rig.Value(dtFloat, 7));
  EXPECT_EQ(j.Rig.Number(dtFloat, 0), -5);
  j.Unit.Temperature = 85;  // far from the previous reading: a sensor fault
  j.Rig.Poll();
  EXPECT_EQ(j.Rig.Number(dtTemperature, 0), -5);
  j.Unit.Temperature = 84;
  j.Rig.Poll();
  j.Unit.Temperature = 85;
  j.Rig.Poll();
  EXPECT_EQ(j.Rig.Number(dtTemperature, 0), 85);
}

TEST(JOR, SilentUnitAfterSevenAttempts) {
  const struct {
    const char* Name;
    TDriverRigOptions Options;
    std::set<uint8_t> Unanswered;
    size_t Requests;
    uint8_t State;
  } cases[] = {
      // the box answers, the unit does not: -2 each time
      {"silent unit", {}, {0x02}, 7, stError},
      {"silent temperature", {}, {0x01}, 14, stError},
      // on the plain line nothing comes back at all: -1, as without a box
      {"nothing back", {.Framed = false, .Front = TFront::InProcStream}, {0x02}, 7, stFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Jor j(c.Options);
    j.Unit.SetContact(2, 0);
    j.Rig.Poll();
    EXPECT_EQ(j.Rig.Number(dtKD, 2), 1);
    j.Rig.Requests();
    j.Unit.Unanswered = c.Unanswered;
    j.Unit.SetContact(2, 3);
    j.Rig.Poll();
    EXPECT_EQ(j.Rig.Requests().size(), c.Requests);
    EXPECT_EQ(j.Rig.State(), c.State);
    EXPECT_EQ(j.Rig.Number(dtKD, 2), 1);  // kept
  }
}

}  // namespace
