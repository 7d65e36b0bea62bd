// The indicator panel FUZ through the driver rig, against the panel model.
#include <gtest/gtest.h>

#include "sim/bus/units/fuz.h"
#include "tests/support/driver_rig.h"

namespace {

using TWire = std::vector<std::string>;

// Checks the indicator panel driver by the exact requests it sends and the values it then reports.
// The fixture presets the LED bits of the simulated unit; because Unit refers to a model inside
// Rig, Rig has to be declared first. Tests change the model or put controls, poll, and compare the
// requests taken by PollWire with the state, values and log.
struct FUZ : ::testing::Test {
  FUZ() {
    Rig.Param("DEBUG", 1);
    Unit.High = 0b10000001;
    Unit.Low = 0b00000011;
  }
  TWire PollWire() {
    Rig.Poll();
    return Rig.Requests();
  }
  TDriverRig Rig{"FUZ"};
  TSimFUZUnit& Unit = Rig.Model<TSimFUZUnit>();
};

TEST_F(FUZ, FirstPollTakesThePanelsLeds) {
  Unit.Keys = 0b00100101;
  Unit.Temperature = -3;
  EXPECT_EQ(PollWire(), (TWire{"01 FF F8", "01 00 02", "01 00 01"}));
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(Rig.Device().HUXVersion, "515");
  // A dtKey value is twice the LED's High bit plus its Low bit: High 0x81 and Low 0x03 give 3 for
  // LED 0, 1 for LED 1 and 2 for LED 7. Address 9 reads as LED 7. The bit types read Keys, where
  // 0b00100101 sets bits 0, 2 and 5.
  const struct {
    uint8_t DType;
    uint16_t Addr;
    int Value;
  } cases[] = {
      {dtKey, 0, 3}, {dtKey, 1, 1},  {dtKey, 2, 0},    {dtKey, 7, 2}, {dtKey, 9, 2},  {dtBit, 0, 1},
      {dtKD, 1, 0},  {dtFase, 2, 1}, {dtCooler, 5, 1}, {dtBit, 7, 0}, {dtKD, 200, 0}, {dtTemperature, 0, -3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rig.Number(c.DType, c.Addr), c.Value) << "type " << int(c.DType) << " address " << c.Addr;
    EXPECT_EQ(Rig.Value(c.DType, c.Addr).size(), 1u);
  }
  EXPECT_TRUE(Rig.Value(dtByte, 0).empty());
  EXPECT_EQ(PollWire(), (TWire{"01 00 01"}));
}

TEST_F(FUZ, ControlsSetLedsThatTheNextPollSends) {
  PollWire();
  Rig.Put(dtKey, 7, {3});
  EXPECT_EQ(Rig.Number(dtKey, 7), 3);
  // Value 3 sets bit 7 in both masks, so Low goes from 0x03 to 0x83. High is sent by command 3 and
  // Low by command 4, and no command 1 follows.
  EXPECT_EQ(PollWire(), (TWire{"01 81 03", "01 83 04"}));
  EXPECT_EQ(Unit.High, 0x81);
  EXPECT_EQ(Unit.Low, 0x83);
  Rig.Put(dtKey, 0, {0});
  Rig.Put(dtKey, 3, {2});
  EXPECT_EQ(PollWire(), (TWire{"01 88 03", "01 82 04"}));
  EXPECT_EQ(PollWire(), (TWire{"01 00 01"}));

  // a control beyond the eight LEDs is logged and ignored
  Rig.Put(dtKey, 9, {1});
  EXPECT_TRUE(Rig.Log.Contains("FUZ[1] receive control, SBType=9 Data=1"));
  EXPECT_EQ(PollWire(), (TWire{"01 00 01"}));
  EXPECT_EQ(Rig.Number(dtKey, 9), 3);
  // other types control nothing
  Rig.Put(dtBit, 0, {1});
  EXPECT_EQ(PollWire(), (TWire{"01 00 01"}));
}

// The answers to commands 3 and 4 carry keys and temperature too, and the later one wins: 0x44
// with 40 replaces 0x33 with 30, so bit 4 is clear and bit 6 set.
TEST(FUZAnswers, KeysAndTemperatureComeFromTheLastCommand) {
  TDriverRig rig("FUZ");
  rig.Unit().Set(0xFF, 0xF8, 1, 0);
  rig.Unit().Set(0, 2, 0, 0);
  rig.Unit().Set(0, 1, 0x11, 20);
  rig.Unit().Set(0x80, 3, 0x33, 30);
  rig.Unit().Set(0x00, 4, 0x44, 40);
  rig.Poll();
  EXPECT_EQ(rig.Number(dtTemperature, 0), 20);
  EXPECT_EQ(rig.Number(dtBit, 4), 1);
  rig.Put(dtKey, 7, {2});
  rig.Poll();
  EXPECT_EQ(rig.Number(dtTemperature, 0), 40);
  EXPECT_EQ(rig.Number(dtBit, 4), 0);
  EXPECT_EQ(rig.Number(dtBit, 6), 1);
}

TEST_F(FUZ, FailedRequests) {
  PollWire();
  Rig.Put(dtKey, 1, {2});
  Unit.Silent = true;
  // High is tried three times and its failure ends the poll, so Low is not sent until the unit
  // answers again.
  EXPECT_EQ(PollWire(), TWire(3, "01 83 03"));
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_TRUE(Rig.Log.Contains("FUZ[1] can't send control H"));
  // the LEDs stay pending
  Unit.Silent = false;
  EXPECT_EQ(PollWire(), (TWire{"01 83 03", "01 01 04"}));
  EXPECT_EQ(Rig.State(), stOk);
}

TEST(FUZSilent, IsAFailureOnlyWhenTheBoxIsNotReachable) {
  const struct {
    bool Framed;
    TFront Front;
    uint8_t State;
  } cases[] = {{true, TFront::InProcDatagram, stError}, {false, TFront::InProcStream, stFailure}};
  for (const auto& c : cases) {
    TDriverRig rig("FUZ", {.Framed = c.Framed, .Front = c.Front});
    rig.Param("DEBUG", 1);
    rig.Unit().Silent = true;
    rig.Poll();
    EXPECT_EQ(rig.State(), c.State);
    EXPECT_TRUE(rig.Log.Contains("FUZ[1] can't read FUZ version"));
  }
}

}  // namespace
