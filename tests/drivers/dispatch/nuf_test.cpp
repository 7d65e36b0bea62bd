// The key-reader unit NUF through the driver rig on the unit model: events,
// the control byte, the key parameters and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/bus/units/nuf.h"
#include "tests/support/driver_rig.h"

namespace {

using Lines = std::vector<std::string>;

// The plain bus protocol: each request on the wire is address, data, command.
const TDriverRigOptions kPlainBus = {.Framed = false, .Front = TFront::InProcStream};

// Unit is a reference initialised from Rig, so Rig must stay declared above it: members are built
// in declaration order, and Model would otherwise be called on a rig that does not exist yet.
struct NufUnit : ::testing::Test {
  TDriverRig Rig{"NUF", kPlainBus};
  TSimNUFUnit& Unit = Rig.Model<TSimNUFUnit>();
};

// Runs a series of answers through dtLong channels 0 and 1. A zero overwrites the event but not
// the last event, so 5 followed by 0 reads 0 and 5. The answer 255 must come out as 255 and not
// -1, so the byte has to be widened as unsigned.
TEST_F(NufUnit, KeepsTheEventAndTheLastEventThatWasNotZero) {
  TDataSource& d = Rig.Device();
  EXPECT_EQ(d.DeviceID, "NUF");
  // Period is in days, so this is one second; the 1000 ms steps in the loop match it.
  EXPECT_EQ(d.Period, 1.0 / 86400.0);
  EXPECT_TRUE(Rig.Ready(dtLong, 0)) << "ready from the start";
  struct {
    uint8_t Answer;
    int32_t Event, LastEvent;
  } const polls[] = {{0, 0, 0}, {5, 5, 5}, {0, 0, 5}, {7, 7, 7}, {255, 255, 255}};
  for (const auto& p : polls) {
    Unit.Event = p.Answer;
    Rig.Advance(1000);
    Rig.Poll();
    EXPECT_EQ(Rig.Number(dtLong, 0), p.Event) << int(p.Answer);
    EXPECT_EQ(Rig.Number(dtLong, 1), p.LastEvent) << int(p.Answer);
    EXPECT_EQ(Rig.Number(dtLong, 2), 0);
    EXPECT_EQ(Rig.State(), stOk);
  }
  // the version once, then one status request per poll
  EXPECT_EQ(Rig.Wire(),
            (Lines{"00 20 64", "00 00 65", "01 FF F8", "01 00 01", "01 00 01", "01 00 01", "01 00 01", "01 00 01"}));
  EXPECT_EQ(d.HUXVersion, "258");
  EXPECT_EQ(Rig.Value(dtLong, 0).size(), 4u);
  // The event is offered as dtLong; the same address asked as dtFloat or dtByte gives no bytes.
  EXPECT_TRUE(Rig.Value(dtFloat, 0).empty());
  EXPECT_TRUE(Rig.Value(dtByte, 0).empty());
}

// A control is stored and can be read back at once, but it reaches the unit as the data byte of
// the next status request: 01 00 01 becomes 01 03 01.
TEST_F(NufUnit, AControlGoesOutWithTheNextPoll) {
  Rig.Poll();
  // Drops the traffic of the first poll, so that the check after Put sees nothing but what Put
  // itself might send.
  Rig.Wire();
  Rig.Put(dtKey, 0, {3});
  EXPECT_EQ(Rig.Value(dtKey, 0), std::vector<uint8_t>{3});
  EXPECT_TRUE(Rig.Wire().empty()) << "no exchange of its own";
  Rig.Advance(1000);
  Rig.Poll();
  EXPECT_EQ(Rig.Wire(), (Lines{"01 03 01"}));
  EXPECT_EQ(Unit.Control, 3);
  Rig.Put(dtKey, 0, {});  // an empty control changes nothing
  Rig.Put(dtLong, 0, {9, 0, 0, 0});
  EXPECT_EQ(Rig.Value(dtKey, 0), std::vector<uint8_t>{3});
}

// On the framed bus the box tells a silent unit (stError) from its own
// silence (stFailure).
TEST(NufFramed, AFailedStatusRequestKeepsTheEvents) {
  TDriverRig rig("NUF");
  auto& unit = rig.Model<TSimNUFUnit>();
  unit.Event = 4;
  rig.Poll();
  unit.Silent = true;
  rig.Advance(1000);
  rig.Poll();
  EXPECT_EQ(rig.State(), stError);
  EXPECT_EQ(rig.Number(dtLong, 0), 4);
  EXPECT_EQ(rig.Number(dtLong, 1), 4);
  // The unit is still silent at this point, so the silence of the box has to take precedence and
  // turn stError into stFailure.
  rig.Box().Inject(TSimFaultKind::Silence, 0, 0, -1);
  rig.Advance(1000);
  rig.Poll();
  EXPECT_EQ(rig.State(), stFailure);
  rig.Box().ClearFaults();
  unit.Silent = false;
  // Coming back with event 0 tells the two channels apart: channel 0 follows the fresh answer,
  // while channel 1 must still hold the 4 from before both failures.
  unit.Event = 0;
  rig.Advance(1000);
  rig.Poll();
  EXPECT_EQ(rig.State(), stOk);
  EXPECT_EQ(rig.Number(dtLong, 0), 0);
  EXPECT_EQ(rig.Number(dtLong, 1), 4);
}

// A single key parameter is enough to get a line for all five keys. A text of 15 characters just
// counts as disabled, while 16 characters with a bad digit are also logged, masked, ahead of the
// five lines. A CRC other than 0 does not disable a key.
TEST(NufKeys, KeyParametersAreReportedAtStart) {
  struct {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Params;
    Lines Debug;
  } const cases[] = {
      // byte 7 is 01h, byte 0 08h: the CRC-8 of 08 07 06 05 04 03 02 01 is 220
      {"one key",
       {{"KEY1", "0102030405060708"}},
       {"NUF[1] Key1 enable, crc=220", "NUF[1] Key2 disable", "NUF[1] Key3 disable", "NUF[1] Key4 disable",
        "NUF[1] Key5 disable"}},
      // a valid key has CRC 0 over all eight bytes
      {"valid key",
       {{"KEY2", "0F07060504030201"}},
       {"NUF[1] Key1 disable", "NUF[1] Key2 enable, crc=0", "NUF[1] Key3 disable", "NUF[1] Key4 disable",
        "NUF[1] Key5 disable"}},
      {"15 characters",
       {{"KEY1", "0102030405060708"}, {"KEY3", "010203040506070"}},
       {"NUF[1] Key1 enable, crc=220", "NUF[1] Key2 disable", "NUF[1] Key3 disable", "NUF[1] Key4 disable",
        "NUF[1] Key5 disable"}},
      {"not hexadecimal",
       {{"KEY4", "01020304050607G8"}, {"KEY5", "a1b2c3d4e5f60718"}},
       {"NUF[1] Invalid value of key ****************, code ignored", "NUF[1] Key1 disable", "NUF[1] Key2 disable",
        "NUF[1] Key3 disable", "NUF[1] Key4 disable", "NUF[1] Key5 enable, crc=223"}},
      {"empty text",
       {{"KEY1", ""}},
       {"NUF[1] Key1 disable", "NUF[1] Key2 disable", "NUF[1] Key3 disable", "NUF[1] Key4 disable",
        "NUF[1] Key5 disable"}},
      {"no keys", {}, {"NUF[1] Not need save code of keys to NUF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TDriverRig rig("NUF", kPlainBus);
    // Called for its effect alone: the unit has to be on the bus before the poll below.
    rig.Model<TSimNUFUnit>();
    rig.Param("DEBUG", 1.0);
    for (const auto& [name, value] : c.Params) rig.Param(name, value);
    rig.Start();
    EXPECT_EQ(rig.Log.Texts(), c.Debug);
    rig.Log.Clear();
    rig.Poll();
    // The four are the three start exchanges, 00 20 64, 00 00 65 and 01 FF F8, and one status
    // request.
    EXPECT_EQ(rig.Wire().size(), 4u) << "no exchange for the keys";
    EXPECT_TRUE(rig.Log.Texts().empty());
  }
}

}  // namespace
