// The control and indication unit YEM through the driver rig, against the
// unit model on the simulated bus box.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/rtl/format.h"
#include "sim/bus/units/yem.h"
#include "tests/support/driver_rig.h"

namespace {

using TWire = std::vector<std::string>;

struct YEM : ::testing::Test {
  // DEBUG has to be on for the tests that look for the device's log lines.
  YEM() { Rig.Param("DEBUG", 1); }
  // Polls once and returns the unit requests of that poll.
  TWire PollWire() {
    Rig.Poll();
    return Rig.Requests();
  }
  TDriverRig Rig{"YEM"};
  // Bound to the model inside Rig, so Rig has to be declared first.
  TSimYEMUnit& Unit = Rig.Model<TSimYEMUnit>();
};

TEST_F(YEM, FirstPollReadsStatusVersionOutputsThenSignalsAndSupply) {
  Unit.Supply = 94;
  EXPECT_EQ(PollWire(), (TWire{"01 00 FF", "01 FF F8", "01 00 02", "01 00 01", "01 00 0A"}));
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(Rig.Device().HUXVersion, "261");
  EXPECT_EQ(Rig.Device().HUXVcc, 1199);  // (94 + 6) * 11.992
  EXPECT_DOUBLE_EQ(Rig.Device().Period * 86400.0, 1);
  // the supply again at poll 17, 33 ...
  int supply = 0;
  // Polls 1, 17 and 33 are 16 apart. The loop checks that the supply appears at no other poll, and
  // the count after it that neither of the two was left out.
  for (int poll = 2; poll <= 33; ++poll) {
    TWire w = PollWire();
    EXPECT_EQ(w.front(), "01 00 01");
    if (std::count(w.begin(), w.end(), "01 00 0A") == 1) {
      ++supply;
      EXPECT_TRUE(poll == 17 || poll == 33) << poll;
    }
  }
  EXPECT_EQ(supply, 2);
}

TEST_F(YEM, SupplyIsReadOnlyByUnitsWithStatus31h) {
  // The result is rounded to the nearest number: (0 + 6) * 11.992 = 71.95 gives 72, and (255 + 6)
  // * 11.992 = 3129.9 gives 3130. With any other status tested here the value stays 0, even with a
  // supply reading of 94.
  struct {
    uint8_t DevID, Supply;
    uint16_t Vcc;
  } cases[] = {{0x31, 0, 72}, {0x31, 255, 3130}, {0x31, 4, 120}, {0x30, 94, 0}, {0x00, 94, 0}};
  for (const auto& c : cases) {
    // The status is read during the first poll, so each row needs a rig that has not polled yet.
    TDriverRig rig("YEM");
    TSimYEMUnit& unit = rig.Model<TSimYEMUnit>();
    unit.DevID = c.DevID;
    unit.Supply = c.Supply;
    rig.Poll();
    EXPECT_EQ(rig.Device().HUXVcc, c.Vcc) << int(c.DevID) << " " << int(c.Supply);
  }
}

TEST_F(YEM, DecodesTheSignals) {
  // Bits 0, 2, 3 and 5 are set, so dtLong address 0 counts 4. For the single-bit types an address
  // is the bit number, and adding 10 gives the opposite: dtKD 3 is 1 and dtKD 13 is 0. Address 8
  // reads the same as bit 0.
  Unit.Signals = 0b00101101;
  Rig.Poll();
  struct {
    uint8_t DType;
    uint16_t Addr;
    std::vector<uint8_t> Value;
  } cases[] = {
      {dtLong, 0, {4, 0, 0, 0}},
      {dtLong, 1, {2, 0, 0, 0}},
      {dtLong, 2, {2, 0, 0, 0}},
      {dtLong, 3, {0, 0, 0, 0}},
      {dtBit, 0, {1}},
      {dtBit, 1, {0}},
      {dtKD, 3, {1}},
      {dtKD, 13, {0}},
      {dtFase, 10, {0}},
      {dtFase, 11, {1}},
      {dtCooler, 5, {1}},
      {dtCooler, 15, {0}},
      {dtBit, 6, {0}},
      {dtBit, 8, {1}},
      {dtByte, 0, {}},
      {dtFloat, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rig.Value(c.DType, c.Addr), c.Value) << "type " << int(c.DType) << " address " << c.Addr;
    EXPECT_EQ(Rig.ChannelState(c.DType, c.Addr), stOk);
  }
}

TEST_F(YEM, KeyControlsSwitchTheOutputsAtTheNextPoll) {
  // An output is on when its bit is 0, so 0xFF starts with everything off. The poll that follows
  // lets the device read this state before the first control arrives.
  Unit.Outputs = 0xFF;
  PollWire();
  // The rows build on each other, since each control changes the byte left by the one before.
  // Value 1 switches on, 0 and 2 switch off, and 3 inverts: FF becomes FE for output 0, then F6
  // when output 3 is inverted too, and 2 on output 0 gives F7.
  struct {
    uint16_t Addr;
    uint8_t Value;
    const char* Sent;  // the request of command 3
    uint8_t Output3;   // dtKey channel 3 afterwards
  } cases[] = {
      {5, 1, "01 F7 03", 1},  // an address above 3 is output 3; 1 switches it on
      {5, 7, "01 F7 03", 1},  // an unknown value changes nothing but sends again
      {3, 0, "01 FF 03", 0}, {0, 3, "01 FE 03", 0}, {3, 3, "01 F6 03", 1}, {0, 2, "01 F7 03", 1}, {2, 4, "01 F7 03", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "address " << c.Addr << " value " << int(c.Value));
    Rig.Put(dtKey, c.Addr, {c.Value});
    EXPECT_TRUE(Rig.Log.Contains(StrFmt("YEM[1] receive control, SBType=%d Data=%d", c.Addr, c.Value)));
    EXPECT_EQ(PollWire(), (TWire{c.Sent, "01 00 01"}));
    EXPECT_EQ(Rig.Number(dtKey, 3), c.Output3);
    EXPECT_EQ(Rig.Number(dtKey, 11), c.Output3);  // the output of a key channel is address and 7
  }
  // other types control nothing
  Rig.Put(dtBit, 0, {1});
  Rig.Put(dtKD, 3, {1});
  EXPECT_EQ(PollWire(), (TWire{"01 00 01"}));
}

// The control is still sent once, but with the outputs just read from the unit: F5 has bits 1 and
// 3 clear, so those two outputs are on and output 0 is off.
TEST_F(YEM, FirstReadingReplacesAControlReceivedBeforeIt) {
  Unit.Outputs = 0b11110101;
  Rig.Put(dtKey, 0, {0});
  TWire w = PollWire();
  EXPECT_EQ(std::count(w.begin(), w.end(), "01 F5 03"), 1);
  EXPECT_EQ(Rig.Number(dtKey, 0), 0);
  EXPECT_EQ(Rig.Number(dtKey, 1), 1);
  EXPECT_EQ(Rig.Number(dtKey, 3), 1);
}

// -54 and 124 are accepted, -55 and 125 are not. A reading of 85 depends on the stored value: it
// is rejected after 21 and accepted after 84, so the order of the rows matters. A rejected reading
// clears the readiness and keeps the old value, but the device stays stOk.
TEST_F(YEM, TemperatureIsFilteredAgainstTheStoredValue) {
  EXPECT_FALSE(Rig.Ready(dtTemperature, 0));
  EXPECT_TRUE(Rig.Ready(dtKD, 0));
  struct {
    int8_t Raw;
    bool Ready;
    int Value;
  } cases[] = {
      {21, true, 21}, {85, false, 21},  {-55, false, 21}, {-54, true, -54}, {84, true, 84},
      {85, true, 85}, {125, false, 85}, {124, true, 124}, {0, true, 0},
  };
  for (const auto& c : cases) {
    Unit.Temperature = c.Raw;
    Rig.Poll();
    EXPECT_EQ(Rig.Ready(dtTemperature, 7), c.Ready) << int(c.Raw);
    EXPECT_EQ(Rig.Number(dtTemperature, 7), c.Value) << int(c.Raw);
    EXPECT_EQ(Rig.State(), stOk);
  }
}

TEST_F(YEM, FailedRequestsEndThePollWithAnError) {
  Unit.Silent = true;
  // A request gets six attempts before the poll gives up, and each of them counts in
  // HUXNotAnswerCount.
  EXPECT_EQ(PollWire(), TWire(6, "01 00 FF"));
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_EQ(Rig.ChannelState(dtKD, 0), stError);
  EXPECT_TRUE(Rig.Log.Contains("YEM[1] can't read devID"));
  EXPECT_EQ(Rig.Device().HUXNotAnswerCount, 6);

  // the first reading is repeated until it is complete
  Unit.Silent = false;
  // The whole first reading starts again from the status. The supply is not due, as this is
  // already the second poll.
  EXPECT_EQ(PollWire(), (TWire{"01 00 FF", "01 FF F8", "01 00 02", "01 00 01"}));
  EXPECT_EQ(Rig.State(), stOk);

  // a control that could not be sent is sent at the next poll
  Rig.Put(dtKey, 1, {1});
  Unit.Silent = true;
  // The control goes out before the signals are read, so its failure ends the poll without command
  // 1. FD is FF with bit 1 cleared, which is output 1 switched on.
  EXPECT_EQ(PollWire(), TWire(6, "01 FD 03"));
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_TRUE(Rig.Log.Contains("YEM[1] can't send control"));
  Unit.Silent = false;
  EXPECT_EQ(PollWire(), (TWire{"01 FD 03", "01 00 01"}));
  EXPECT_EQ(Unit.Outputs, 0xFD);
}

}  // namespace
