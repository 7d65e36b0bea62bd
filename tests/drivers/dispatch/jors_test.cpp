// The bus door unit JORS through the driver rig on the unit model: what each
// cycle asks, keys read, cleared and checked (or not), inputs, temperature,
// supply, the smoke reset, the hold of the change counter and failures.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/access/access_key.h"
#include "platform/rtl/exception.h"
#include "services/db/db_connection.h"
#include "sim/bus/units/jors.h"
#include "tests/support/access_fake.h"
#include "tests/support/driver_rig.h"

namespace {

using Lines = std::vector<std::string>;

// The plain bus protocol: each request on the wire is address, data, command.
const TDriverRigOptions kPlainBus = {.Framed = false, .Front = TFront::InProcStream};

const TAccessKey kValidKey = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0F};
const Lines kReadKey = {"01 00 10", "01 01 10", "01 02 10", "01 03 10"};

Lines operator+(Lines A, const Lines& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

Lines Repeat(const Lines& L, int Times) {
  Lines out;
  for (int i = 0; i < Times; ++i) out = out + L;
  return out;
}

// A JORS unit at bus address 1 on a plain bus, with debug lines.
struct JorsUnit : ::testing::Test {
  JorsUnit() { Rig.Param("DEBUG", 1); }
  // Polls until the unit has nothing more to tell (version read, inputs
  // read twice), then forgets the wire and the log.
  void Settle() {
    for (int i = 0; i < 3; ++i) Rig.PollAfter(1000);
    Rig.Wire();
    Rig.Log.Clear();
  }
  std::string KeyText() {
    std::vector<uint8_t> v = Rig.Value(dtString, 0);
    return std::string(v.begin(), v.end());
  }

  TDriverRig Rig{"JORS", kPlainBus};
  TSimJORSUnit& Unit = Rig.Model<TSimJORSUnit>();
  TFakeAccessDB Access;
};

TEST_F(JorsUnit, CyclesAskWhatTheStatusSays) {
  TDataSource& d = Rig.Device();
  EXPECT_EQ(d.DeviceID, "JORS");
  EXPECT_EQ(d.Period, 1.0 / 86400.0);
  Unit.Temperature = -5;
  Rig.Poll();
  // check-mode set-up of the box, version, temperature, inputs, supply, status
  EXPECT_EQ(Rig.Wire(), (Lines{"00 20 64", "00 00 65", "01 FF F8", "01 00 09", "01 00 02", "01 00 0A", "01 00 01"}));
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(d.HUXVersion, "261");
  EXPECT_EQ(Rig.Number(dtShort, 0), -5);
  EXPECT_EQ(Rig.Number(dtTemperature, 3), -5);
  // the change counter (0) differs from the one read with the inputs (255)
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.Wire(), (Lines{"01 00 09", "01 00 02", "01 00 01"}));
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.Wire(), (Lines{"01 00 09", "01 00 01"}));
  // without status bit 5 only the status
  Unit.Status = 0x00;
  Rig.PollAfter(1000);
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.Wire(), (Lines{"01 00 09", "01 00 01", "01 00 01"}));
  EXPECT_TRUE(Rig.TakeDebug().empty());
}

TEST_F(JorsUnit, KeysAreClearedAndCheckedForTheDoor) {
  struct TCase {
    const char* Name;
    TAccessKey Key;
    std::optional<double> DoorID;  // as the description file gives it
    bool WithDB;
    std::function<void(TFakeAccessDB&)> Script;
    Lines Wire;   // between the temperature and the status request
    Lines Calls;  // of the access database
    Lines Debug;
    std::string KeyCode;  // the dtString channel after the cycle
  };
  const std::string code = "0F07060504030201";
  const Lines cleared = kReadKey + Lines{"01 00 0F"};
  const std::string received = "JORS[1] receive TM code: ****************";
  const Lines check = {"check " + code + " 12 1 1"};
  const std::string none(16, '0');
  const TCase cases[] = {
      {"allowed",
       kValidKey,
       12.0,
       true,
       [](TFakeAccessDB& a) { a.Answer(1); },
       cleared,
       check,
       {received, "JORS[1] access is allowed"},
       code},
      {"refused",
       kValidKey,
       12.0,
       true,
       [](TFakeAccessDB& a) { a.Answer(0); },
       cleared,
       check,
       {received, "JORS[1] access denied"},
       code},
      {"any other answer",
       kValidKey,
       12.0,
       true,
       [](TFakeAccessDB& a) { a.Answer(7); },
       cleared,
       check,
       {received, "JORS[1] access denied"},
       code},
      {"database down",
       kValidKey,
       12.0,
       true,
       [](TFakeAccessDB& a) { a.Raise(EDBError("connection refused")); },
       cleared,
       check,
       {received, "JORS[1] connection refused"},
       code},
      {"null answer",
       kValidKey,
       12.0,
       true,
       [](TFakeAccessDB& a) { a.Raise(EVariantError("Could not convert variant of type (Null) into type (Integer)")); },
       cleared,
       check,
       {received, "JORS[1] Could not convert variant of type (Null) into type (Integer)"},
       code},
      {"no DOORID", kValidKey, std::nullopt, true, nullptr, cleared, {}, {received}, code},
      {"DOORID -1", kValidKey, -1.0, true, nullptr, cleared, {}, {received}, code},
      {"DOORID -5 is a door",
       kValidKey,
       -5.0,
       true,
       [](TFakeAccessDB& a) { a.Answer(0); },
       cleared,
       {"check " + code + " -5 1 1"},
       {received, "JORS[1] access denied"},
       code},
      {"no access database", kValidKey, 12.0, false, nullptr, cleared, {}, {received}, code},
      {"bad CRC",
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0E},
       12.0,
       true,
       nullptr,
       kReadKey,
       {},
       {"JORS[1] receive invalid TM code:****************"},
       none},
      {"all zero", {}, 12.0, true, nullptr, kReadKey, {}, {"JORS[1] receive invalid TM code:****************"}, none},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDriverRig rig("JORS", kPlainBus);
    auto& unit = rig.Model<TSimJORSUnit>();
    TFakeAccessDB access;
    rig.Param("DEBUG", 1);
    if (c.DoorID) rig.Param("DOORID", *c.DoorID);
    if (c.WithDB) rig.List().SetResource(&access);
    if (c.Script) c.Script(access);
    for (int i = 0; i < 3; ++i) rig.PollAfter(1000);  // version, inputs twice; then quiet
    EXPECT_EQ(rig.Value(dtString, 0), std::vector<uint8_t>(none.begin(), none.end()));
    unit.PresentKey(c.Key);
    rig.PollAfter(1000);  // the status request tells of the key
    rig.Wire();
    rig.Log.Clear();
    rig.PollAfter(1000);
    EXPECT_EQ(rig.Wire(), (Lines{"01 00 09"} + c.Wire + Lines{"01 00 01"}));
    EXPECT_EQ(access.Calls, c.Calls);
    EXPECT_EQ(rig.Log.Texts(), c.Debug);
    std::vector<uint8_t> text = rig.Value(dtString, 0);
    EXPECT_EQ(std::string(text.begin(), text.end()), c.KeyCode);
    EXPECT_EQ(rig.State(), stOk) << "the check never fails the cycle";
  }
}

TEST_F(JorsUnit, AnInvalidKeyIsReadAgainEveryCycle) {
  Rig.Param("DOORID", 3.0);
  Rig.List().SetResource(&Access);
  Settle();
  Unit.PresentKey(kValidKey);
  Rig.PollAfter(1000);
  Rig.PollAfter(1000);
  Unit.PresentKey({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0E});
  Rig.PollAfter(1000);
  Rig.Wire();
  Rig.TakeDebug();
  for (int i = 0; i < 3; ++i) {
    Rig.PollAfter(1000);
    EXPECT_EQ(Rig.Wire(), (Lines{"01 00 09"} + kReadKey + Lines{"01 00 01"}));
  }
  EXPECT_EQ(Rig.TakeDebug(), Lines(3, "JORS[1] receive invalid TM code:****************"));
  EXPECT_EQ(Unit.KeyClears, 1);
  EXPECT_EQ(Access.Calls, (Lines{"check 0F07060504030201 3 1 1"}));
  EXPECT_EQ(KeyText(), "0F07060504030201") << "the last valid key stays";
}

TEST_F(JorsUnit, InputsAndTheirChannels) {
  Rig.Channel(dtDD, 0);
  Settle();
  // input states 1 0 0 0 2 3 0 0: first answer byte 01h, second 0Eh
  Unit.SetInputs(0x0E01);
  Unit.Status = 0xA0;
  Rig.PollAfter(1000);  // the status brings the new change counter
  Rig.PollAfter(1000);  // which reads the inputs
  EXPECT_EQ(Rig.Wire(), (Lines{"01 00 09", "01 00 01", "01 00 09", "01 00 02", "01 00 01"}));
  struct {
    uint8_t DType;
    uint16_t Addr;
    std::vector<uint8_t> Value;
  } const cases[] = {
      {dtDD, 0, {1}},    {dtDD, 1, {0}},    {dtDD, 4, {2}},    {dtDD, 5, {2}},  {dtDD, 13, {2}},   // 13 and 7 = 5
      {dtKD, 0, {1}},    {dtKD, 1, {0}},    {dtKD, 5, {1}},    {dtKD, 8, {1}},  {dtKD, 300, {1}},  // status bit 7
      {dtOD, 4, {1, 0}}, {dtOD, 3, {0, 0}}, {dtOD, 9, {1, 0}}, {dtKey, 0, {0}}, {dtLong, 0, {}},  {dtFloat, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rig.Value(c.DType, c.Addr), c.Value) << int(c.DType) << " " << c.Addr;
    EXPECT_EQ(Rig.ChannelState(c.DType, c.Addr), stOk);
  }
  Unit.Status = 0x20;
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.Value(dtKD, 8), std::vector<uint8_t>{0});
  EXPECT_EQ(Rig.Value(dtOD, 8), (std::vector<uint8_t>{0, 0}));
}

TEST_F(JorsUnit, SupplyIsReadInCycles1_17_33) {
  Unit.Supply = 94;
  std::vector<int> cycles;
  for (int i = 1; i <= 40; ++i) {
    Rig.PollAfter(1000);
    for (const std::string& w : Rig.Wire())
      if (w == "01 00 0A") cycles.push_back(i);
  }
  EXPECT_EQ(cycles, (std::vector<int>{1, 17, 33}));
  EXPECT_EQ(Rig.Device().HUXVcc, 1199);
}

TEST_F(JorsUnit, SmokeResetOncePerReadingOfWatchedInputs) {
  struct {
    const char* Name;
    bool ResetSmoke;
    uint16_t Inputs;
    int Resets;
  } const cases[] = {
      {"two watched inputs in state 1", true, 0x0011, 1},  // inputs 0 and 2
      {"watched input in state 2", true, 0x0002, 0},
      {"unwatched input in state 1", true, 0x0004, 0},  // input 1 has no dtDD channel
      {"without RESETSMOKE", false, 0x0011, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TDriverRig rig("JORS", kPlainBus);
    auto& unit = rig.Model<TSimJORSUnit>();
    rig.Param("RESETSMOKE", c.ResetSmoke ? 1.0 : 0.0).Channel(dtDD, 0).Channel(dtDD, 2).Channel(dtKD, 1);
    unit.Inputs = c.Inputs;
    for (int i = 0; i < 5; ++i) rig.PollAfter(1000);
    // the inputs were read twice (change counter 255, then 0)
    EXPECT_EQ(unit.SmokeResets, 2 * c.Resets);
  }
}

TEST_F(JorsUnit, AHeldChangeCounterIsTakenSevenSecondsLater) {
  Settle();
  Unit.Status = 0x30;  // bit 4: held
  Unit.SetInputs(0x0001);
  Rig.PollAfter(1000);
  Unit.Status = 0x20;
  Rig.Wire();
  for (int i = 0; i < 6; ++i) Rig.PollAfter(1000);  // 6 s after the hold was last seen
  Rig.Advance(1001);
  Rig.Poll();  // 7.001 s: the counter is taken
  EXPECT_EQ(Rig.Wire(), Repeat({"01 00 09", "01 00 01"}, 7));
  EXPECT_EQ(Rig.Value(dtDD, 0), std::vector<uint8_t>{0});
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.Wire(), (Lines{"01 00 09", "01 00 02", "01 00 01"}));
  EXPECT_EQ(Rig.Value(dtDD, 0), std::vector<uint8_t>{1});
}

TEST_F(JorsUnit, AFailedStatusRequestReadsTheInputsAgain) {
  Settle();
  Unit.Unanswered = {0x01};
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_EQ(Rig.ChannelState(dtDD, 0), stError);
  // a silent unit leaves the plain line silent: no retry
  EXPECT_EQ(Rig.Wire(), (Lines{"01 00 09", "01 00 01"}));
  EXPECT_EQ(Rig.TakeDebug(), (Lines{"JORS[1] device not answer"}));
  // status 20h: the temperature and the inputs, not the version
  Unit.Unanswered.clear();
  Unit.Status = 0x21;
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.Wire(), (Lines{"01 00 09", "01 00 02", "01 00 01"}));
  EXPECT_EQ(Rig.State(), stOk);
}

TEST_F(JorsUnit, AFailedStepEndsTheCycleWithItsMessage) {
  const std::string received = "JORS[1] receive TM code: ****************";
  struct {
    uint8_t Cmd;      // the unit is silent on it: one request on the plain line
    bool FirstCycle;  // fails in the first cycle, else in the second (with a key)
    Lines Wire;
    Lines Debug;
  } const cases[] = {
      {0x09, false, Lines{"01 00 09"}, {"JORS[1] device not answer"}},
      {0x10, false, Lines{"01 00 09"} + Lines{"01 00 10"}, {"JORS[1] can't read TM code"}},
      {0x0F, false, Lines{"01 00 09"} + kReadKey + Lines{"01 00 0F"}, {received, "JORS[1] can't reset TM"}},
      {0x02,
       false,
       Lines{"01 00 09"} + kReadKey + Lines{"01 00 0F"} + Lines{"01 00 02"},
       {received, "JORS[1] device not answer"}},
      {0x0A, true, Lines{"01 FF F8", "01 00 09", "01 00 02"} + Lines{"01 00 0A"}, {"JORS[1] can't read HUX vcc"}},
      {0xF8, true, Lines{"01 FF F8"}, {"JORS[1] device not answer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.Cmd));
    TDriverRig rig("JORS", kPlainBus);
    auto& unit = rig.Model<TSimJORSUnit>();
    rig.Param("DEBUG", 1.0);
    unit.Status = 0x61;  // version, temperature and a key
    unit.Key = kValidKey;
    if (!c.FirstCycle) {
      rig.Poll();
      rig.Log.Clear();
    }
    unit.Unanswered = {c.Cmd};
    rig.Wire();
    rig.Poll();
    std::vector<std::string> wire = rig.Wire();
    if (c.FirstCycle) wire.erase(wire.begin(), wire.begin() + 2);  // the box's check-mode set-up
    EXPECT_EQ(wire, c.Wire);
    EXPECT_EQ(rig.Log.Texts(), c.Debug);
    EXPECT_EQ(rig.State(), stError);
  }
}

}  // namespace
