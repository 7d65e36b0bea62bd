// The analog input unit FOJ through the driver rig on a scripted unit:
// scaling from a current range or from K and A, the hysteresis band, the
// margin below the range, range states, the supply and the version-0 unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/driver_rig.h"

namespace {

using Lines = std::vector<std::string>;

// A FOJ unit at bus address 1 with version 0105h and a supply byte of 84.
struct Foj {
  explicit Foj(std::vector<std::pair<const char*, double>> Params = {}) {
    for (const auto& [name, value] : Params) Rig.Param(name, value);
    Rig.Unit().Set(0x00, 0xFF, 0, 0x31);
    Rig.Unit().Set(0xFF, 0xF8, 0x05, 0x01);
    Rig.Unit().Set(0xFF, 10, 0, 84);
  }
  void Raw(uint8_t Input, uint16_t Value) { Rig.Unit().Set(Input, 2, uint8_t(Value >> 8), uint8_t(Value)); }
  // Input 0 reads Value at the next poll.
  float Read(uint16_t Value) {
    Raw(0, Value);
    Rig.Poll();
    return static_cast<float>(Rig.Number(dtFloat, 0));
  }
  TDriverRig Rig{"FOJ"};
};

TEST(FOJ, ScalesTheCurrentRangeOntoTheValueRange) {
  const struct {
    std::vector<std::pair<const char*, double>> Params;
    uint16_t Raw;
    float Value;
  } cases[] = {
      // 16 units per mA: 4 mA .. 20 mA -> 0 .. 10
      {{{"KFOJ0", 16}}, 64, 0},
      {{{"KFOJ0", 16}}, 320, 10},
      {{{"KFOJ0", 16}}, 192, 5},
      {{{"KFOJ0", 16}, {"PMIN0", -50}, {"PMAX0", 150}, {"IMIN0", 0}}, 160, 50},
      // without KFOJ: K and A
      {{}, 1000, 1000},
      {{{"K0", 0.5}, {"A0", -3}}, 1000, 497},
      // the factors are doubles: a range beyond what a Single holds is kept
      {{{"KFOJ0", 1e39}, {"PMAX0", 1.6e40}, {"IMIN0", 0}, {"IMAX0", 1}, {"HYST0", 0}}, 10, 160},
      {{{"K0", 1e-39}, {"A0", 5}}, 1000, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Raw);
    Foj f(c.Params);
    f.Rig.Channel(dtFloat, 0);
    EXPECT_FLOAT_EQ(f.Read(c.Raw), c.Value);
    EXPECT_EQ(f.Rig.Number(dtInt, 0), c.Raw);
    EXPECT_EQ(f.Rig.Number(dtLong, 0), c.Raw);
    EXPECT_DOUBLE_EQ(f.Rig.Number(dtDouble, 0), c.Value);
    EXPECT_EQ(f.Rig.ChannelState(dtFloat, 0), stOk);
    EXPECT_EQ(f.Rig.OutOfRangeLines(), Lines{});
  }
}

TEST(FOJ, HysteresisHidesSmallChanges) {
  Foj f({{"KFOJ0", 16}});
  f.Rig.Channel(dtFloat, 0);
  EXPECT_FLOAT_EQ(f.Read(192), 5.0f);
  EXPECT_FLOAT_EQ(f.Read(202), 5.0f);  // 5.39: within 5 % of 10
  EXPECT_EQ(f.Rig.Number(dtInt, 0), 202);
  EXPECT_FLOAT_EQ(f.Read(207), 5.5859375f);
  EXPECT_FLOAT_EQ(f.Read(195), 5.5859375f);  // 5.12: measured from the shown value
  EXPECT_FLOAT_EQ(f.Read(193), 5.0390625f);
}

// Any band as written: 0, or a negative one, shows every change.
TEST(FOJ, HysteresisBandAsWritten) {
  for (double hyst : {0.0, -5.0}) {
    SCOPED_TRACE(hyst);
    Foj f({{"KFOJ0", 16}, {"HYST0", hyst}});
    f.Rig.Channel(dtFloat, 0);
    EXPECT_FLOAT_EQ(f.Read(192), 5.0f);
    EXPECT_FLOAT_EQ(f.Read(193), 5.0390625f);
    EXPECT_EQ(f.Rig.OutOfRangeLines(), std::vector<std::string>{});
  }
}

TEST(FOJ, MarginBelowTheRangeAndRangeStates) {
  const struct {
    uint16_t Raw;
    float Value;
    uint8_t State;
  } cases[] = {
      {44, 0, stOk},               // -0.78: within 10 % below 0
      {33, -1.2109375f, stWrong},  // -1.21
      {326, 10.234375f, stWrong},  // 10.23
      {320, 10, stOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Raw);
    Foj f({{"KFOJ0", 16}, {"GUID0", 10}});
    f.Rig.Channel(dtFloat, 0);
    EXPECT_FLOAT_EQ(f.Read(c.Raw), c.Value);
    EXPECT_EQ(f.Rig.ChannelState(dtFloat, 0), c.State);
    EXPECT_EQ(f.Rig.ChannelState(dtDouble, 0), c.State);
    EXPECT_EQ(f.Rig.ChannelState(dtInt, 0), stOk);
  }
  // without a range nothing is out of range
  Foj f;
  f.Read(60000);
  EXPECT_EQ(f.Rig.ChannelState(dtFloat, 0), stOk);
}

TEST(FOJ, FactorsThatCannotBeComputedFallBackToRaw) {
  for (const char* zero : {"IMAX0", "KFOJ0"}) {
    SCOPED_TRACE(zero);
    Foj f({{"KFOJ0", 16}, {"IMIN0", 0}, {"IMAX0", 0}});
    if (std::string(zero) == "KFOJ0") {
      f.Rig.Device().FindParameter("KFOJ0")->Value = 0.0;
      f.Rig.Device().FindParameter("IMAX0")->Value = 20.0;
    }
    f.Rig.Channel(dtFloat, 0);
    f.Rig.Start();
    EXPECT_EQ(f.Rig.Log.Texts(),
              (Lines{"FOJ[1] can't calculate factors: division by zero", "FOJ[1] use default values of factors"}));
    EXPECT_FLOAT_EQ(f.Read(250), 250);
    EXPECT_FLOAT_EQ(f.Read(251), 251);  // no hysteresis without a range
    EXPECT_EQ(f.Rig.ChannelState(dtFloat, 0), stOk);
  }
}

TEST(FOJ, RequestsFollowTheVersion) {
  // a unit with a version: status and version once, then supply and the
  // inputs that have channels (address 12 is input 7)
  Foj f({{"PERIOD", 2}});
  f.Rig.Channel(dtInt, 2).Channel(dtInt, 12).Channel(dtFloat, 2);
  f.Raw(2, 9);
  f.Raw(7, 0x1234);
  f.Rig.Poll();
  EXPECT_EQ(f.Rig.Requests(), (Lines{"01 00 FF", "01 FF F8", "01 FF 0A", "01 02 02", "01 07 02"}));
  EXPECT_EQ(f.Rig.Device().HUXVersion, "261");
  EXPECT_EQ(f.Rig.Device().HUXVcc, 1200);
  EXPECT_EQ(f.Rig.Number(dtInt, 12), 0x1234);
  EXPECT_EQ(f.Rig.Device().Period, 2 / 1440.0);
  f.Rig.Poll();
  EXPECT_EQ(f.Rig.Requests(), (Lines{"01 FF 0A", "01 02 02", "01 07 02"}));
  EXPECT_EQ(f.Rig.State(), stOk);

  // an echoing unit (version 0): each input twice, no supply
  Foj z;
  z.Rig.Unit().Set(0xFF, 0xF8, 0xFF, 0xF8);
  z.Rig.Channel(dtLong, 3);
  z.Raw(3, 70000 & 0xFFFF);
  z.Rig.Poll();
  EXPECT_EQ(z.Rig.Requests(), (Lines{"01 00 FF", "01 FF F8", "01 03 02", "01 03 02"}));
  EXPECT_EQ(z.Rig.Device().Period, 0.5 / 1440.0);
  EXPECT_EQ(z.Rig.Device().HUXVcc, 0);
  EXPECT_EQ(z.Rig.State(), stOk);
}

TEST(FOJ, FailedRequestsEndThePoll) {
  const struct {
    uint8_t Silent;  // command the unit does not answer
    const char* Message;
    Lines Requests;  // of the first poll (4 attempts each)
  } cases[] = {
      {0xFF, "FOJ[1] can't read ID", Lines(4, "01 00 FF")},
      {10, "FOJ[1] device not answer (Vcc)", {"01 00 FF", "01 FF F8", "01 FF 0A", "01 FF 0A", "01 FF 0A", "01 FF 0A"}},
      {2,
       "FOJ[1] device not answer (counters)",
       {"01 00 FF", "01 FF F8", "01 FF 0A", "01 00 02", "01 00 02", "01 00 02", "01 00 02"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    Foj f({{"DEBUG", 1}});
    f.Rig.Channel(dtInt, 0).Channel(dtInt, 1);
    f.Raw(0, 5);
    f.Raw(1, 77);
    const uint8_t silent = c.Silent;
    f.Rig.Unit().OnRequest = [silent](uint8_t Data, uint8_t Cmd, uint8_t& A1, uint8_t& A2) {
      A1 = A2 = 0;
      switch (Cmd) {
        case 0xFF: A2 = 0x31; break;
        case 0xF8: A1 = 0x05, A2 = 0x01; break;
        case 10: A2 = 84; break;
        case 2: A2 = Data == 1 ? 77 : 0; break;
        default: return false;
      }
      return Cmd != silent;
    };
    f.Rig.Poll();
    EXPECT_EQ(f.Rig.Requests(), c.Requests);
    EXPECT_EQ(f.Rig.State(), stError);
    EXPECT_TRUE(f.Rig.Log.Contains(c.Message));
    EXPECT_FALSE(f.Rig.Log.Contains("FOJ[1] data read successfully"));
    f.Rig.Unit().OnRequest = nullptr;
    f.Rig.Poll();
    EXPECT_EQ(f.Rig.State(), stOk);
    EXPECT_EQ(f.Rig.Number(dtInt, 1), 77);
    EXPECT_TRUE(f.Rig.Log.Contains("FOJ[1] data read successfully"));
  }
}

}  // namespace
