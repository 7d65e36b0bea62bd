// The contract every registered driver keeps, run over each of them without
// change: created with and without a port; a silent peer and a garbage peer
// leave it in an error state (when it talks to the peer at all) with no
// exception escaping; every data type's value stays within the 16-byte field;
// a control of one byte is never read further; a parameter it cannot read
// leaves it in stError and silent. A model on a serial line is not held by a
// line that brings bytes without end, and a stop request ends its poll
// within 5 s whatever the line brings and the description sets.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/description/device_list.h"
#include "core/support/time_helpers.h"
#include "drivers/driver_table.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/format.h"
#include "sim/line/instrument.h"
#include "tests/support/driver_rig.h"
#include "tests/support/stream_line.h"

namespace {

std::vector<std::string> RegisteredKeys() {
  std::vector<std::string> keys;
  for (TDriverTable t : {DispatchDrivers(), HeatDrivers(), MeteringDrivers()})
    for (const TDriverDescriptor* d : t)
      if (d->Create != nullptr) keys.push_back(d->Key);
  return keys;
}

// The device on a bus line, or in [DIRECT] when the model refuses a bus port
// (network units).
std::unique_ptr<TDriverRig> MakeRig(const std::string& Key) {
  auto rig = std::make_unique<TDriverRig>(Key);
  if (!rig->Created()) rig = std::make_unique<TDriverRig>(Key, TDriverRigOptions{.Port = TRigPort::Direct});
  return rig;
}

class DriverContract : public ::testing::TestWithParam<std::string> {
 protected:
  // Channel addresses a description file may give: the first few, a
  // sub-unit's range and the extremes.
  static constexpr uint16_t kAddresses[] = {0, 1, 2, 7, 8, 15, 16, 100, 255, 256, 1000, 65535};

  // Reads every type at every address through the rig's exact 16-byte field.
  void ReadEverything(TDriverRig& Rig) {
    for (uint8_t dtype = 0; dtype <= 30; ++dtype)
      for (uint16_t addr : kAddresses) {
        Rig.Value(dtype, addr);
        Rig.ChannelState(dtype, addr);
        Rig.Ready(dtype, addr);
      }
  }

  // Polls a simulated minute, then two more with the clock moved on.
  void PollAWhile(TDriverRig& Rig) {
    for (int i = 0; i < 6; ++i) {
      Rig.Advance(10000);
      ASSERT_NO_THROW(Rig.Poll());
    }
  }
};

// The model in [DIRECT] when it reads a serial line, with a first meter
// under each key a model may take it from; nullptr for other models.
std::unique_ptr<TDriverRig> SerialLineRig(const std::string& Key) {
  auto rig = std::make_unique<TDriverRig>(Key, TDriverRigOptions{.Port = TRigPort::Direct});
  if (!rig->Created() || dynamic_cast<TNYLDevice*>(&rig->Device()) == nullptr) return nullptr;
  for (const char* key : {"ADDR0", "ADDR", "DEV0", "ESCO0", "EE0", "REG0"}) rig->Param(key, 1.0);
  return rig;
}

// The polling thread's passes over the rig's line, as long as Go says, with
// the thread's pause after a pass that took no time.
void RunLine(TDriverRig& Rig, const std::function<bool()>& Go, const std::function<void()>& AfterPass = {}) {
  while (Go()) {
    const uint64_t before = MonoMs();
    Rig.List().Poll();
    if (AfterPass) AfterPass();
    if (MonoMs() == before) SleepMs(500);
  }
}

// Two minutes of passes on a line that brings bytes without end: each ends
// by the model's own waits, and the next device is polled in every one.
TEST_P(DriverContract, EndlessBytesLeaveTheNextDevicePolled) {
  auto made = SerialLineRig(GetParam());
  if (made == nullptr) GTEST_SKIP() << "no serial line";
  TDriverRig& rig = *made;
  TStreamLine& line = rig.SetLine(std::make_unique<TStreamLine>());
  auto next = std::make_unique<TNextDevice>();
  TNextDevice& n = *next;
  rig.List().Add(std::move(next));
  rig.Start();
  const uint64_t until = MonoMs() + 2 * 60 * 1000;
  int passes = 0;
  RunLine(
      rig, [&] { return MonoMs() < until && !line.RanOut(); }, [&] { ++passes; });
  EXPECT_FALSE(line.RanOut()) << "a pass ended only when the line fell silent";
  EXPECT_EQ(n.Polls, passes);
}

// The stop request comes 1.5 s or 9 s after the start, on a line that brings
// bytes without end or none, with the model's own waits or the longest the
// daemon allows: the pass under way ends within 5 s of it.
TEST_P(DriverContract, StopEndsThePassWithinFiveSeconds) {
  constexpr uint64_t kStopWithinMs = 5000;
  for (bool stream : {true, false})
    for (bool longest : {false, true})
      for (uint64_t after : {1500, 9000}) {
        SCOPED_TRACE(testing::Message() << (stream ? "stream" : "silent") << (longest ? ", longest waits" : "")
                                        << ", stop after " << after << " ms");
        TSimInstrument silent;
        auto made = SerialLineRig(GetParam());
        if (made == nullptr) GTEST_SKIP() << "no serial line";
        TDriverRig& rig = *made;
        if (stream)
          rig.SetLine(std::make_unique<TStreamLine>());
        else
          rig.Line(silent);
        if (longest) rig.Param("TIMEOUT", 60000.0).Param("RETRY", 16.0);
        rig.Start();
        TStopAtTime stop(MonoMs() + after);
        rig.SetThread(&stop);
        RunLine(rig, [&] { return !stop.Terminated(); });
        EXPECT_LE(MonoMs(), stop.At + kStopWithinMs) << "ended " << MonoMs() - stop.At << " ms after the stop request";
        rig.SetThread(nullptr);
      }
}

TEST_P(DriverContract, CreatedWithAndWithoutAPort) {
  for (TRigPort port : {TRigPort::Bus, TRigPort::Direct}) {
    TDriverRig rig(GetParam(), {.Port = port});
    if (!rig.Created()) continue;  // a model may refuse a port of the wrong kind
    ASSERT_NO_THROW(rig.Start());
    ASSERT_NO_THROW(rig.Poll());
    ReadEverything(rig);
  }
}

TEST_P(DriverContract, SilentPeerEndsInAnErrorState) {
  auto made = MakeRig(GetParam());
  ASSERT_TRUE(made->Created());
  TDriverRig& rig = *made;
  rig.Unit().Silent = true;
  PollAWhile(rig);
  ReadEverything(rig);
  if (!rig.Wire().empty()) {
    EXPECT_NE(rig.State(), stOk) << "it asked and heard nothing";
  }
}

TEST_P(DriverContract, GarbagePeerRaisesNothing) {
  auto made = MakeRig(GetParam());
  ASSERT_TRUE(made->Created());
  TDriverRig& rig = *made;
  std::mt19937 random(20261214);
  rig.Unit().OnRequest = [&random](uint8_t, uint8_t, uint8_t& A1, uint8_t& A2) {
    A1 = static_cast<uint8_t>(random());
    A2 = static_cast<uint8_t>(random());
    return true;
  };
  rig.Unit().OnFast = [&random](uint8_t, const std::vector<uint8_t>& Data, std::vector<uint8_t>& Reply) {
    Reply.resize(random() % (Data.size() + 8));
    for (uint8_t& b : Reply) b = static_cast<uint8_t>(random());
    return true;
  };
  PollAWhile(rig);
  ReadEverything(rig);
}

TEST_P(DriverContract, ControlsOfOneByteAreReadNoFurther) {
  auto made = MakeRig(GetParam());
  ASSERT_TRUE(made->Created());
  TDriverRig& rig = *made;
  rig.Poll();
  for (uint8_t dtype = 0; dtype <= 30; ++dtype)
    for (uint16_t addr : kAddresses) ASSERT_NO_THROW(rig.Put(dtype, addr, {1}));
  ASSERT_NO_THROW(rig.Poll());
}

// A value of a common key that the model cannot read (no number, empty, too
// big, below 0 for an unsigned key) fails its parameters: the device shows
// stError and asks nothing on its line, pass after pass, until loaded again.
TEST_P(DriverContract, BadParameterValueLeavesTheDeviceInErrorAndSilent) {
  const struct {
    const char* Key;
    Variant Value;
  } cases[] = {{"PERIOD", "abc"}, {"RETRY", ""}, {"TIMEOUT", 1e20}, {"ADDR0", -5.0}, {"ADDR", -5.0}, {"SPEED", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    auto made = MakeRig(GetParam());
    TDriverRig& rig = *made;
    rig.Param(c.Key, c.Value);
    ReadDeviceParameters(rig.List());
    if (!rig.Device().ParametersFailed) continue;  // the model reads no number there
    for (int i = 0; i < 3; ++i) {
      rig.Advance(600000);
      rig.Device().ImmediatelyDoIO();
      rig.List().Poll();
    }
    EXPECT_TRUE(rig.Wire().empty());
    EXPECT_EQ(rig.State(), stError);
  }
}

// The models that were found shown as Ok with a bad value: the line names
// the key and the value as the description file gives them.
TEST(DriverParameters, BadValueIsNamedInTheErrorLine) {
  RegisterDriversOnce();
  const struct {
    const char* Model;
    const char* Key;
    Variant Value;
    const char* Shown;
  } cases[] = {
      {"MERC", "ADDR0", -5.0, "-5"},   {"M200", "RETRY", "abc", "abc"},     {"PSC", "RETRY", "", ""},
      {"EE03", "RETRY", 1e20, "1E20"}, {"PULSAR", "TIMEOUT", "abc", "abc"}, {"TBN", "RETRY", "4x", "4x"},
      {"VKT7", "TIMEOUT", "", ""},     {"T106", "RETRY", 1e20, "1E20"},     {"MERC", "Period", "ten", "ten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Model) + " " + c.Key);
    TDriverRig rig(c.Model);
    ASSERT_TRUE(rig.Created());
    rig.Param(c.Key, c.Value);
    ReadDeviceParameters(rig.List());
    EXPECT_TRUE(
        rig.Log.Contains(LOG_CRIT, StrFmt("ERROR reading parameters, device:%s[1] Invalid variant type cast (%s=%s)",
                                          rig.Device().DeviceID.c_str(), c.Key, c.Shown)));
    EXPECT_EQ(rig.State(), stError);
  }
}

// Every time-out, retry and pause parameter of a driver is read bounded: a
// value far past the bound is logged with the bound used.
TEST(DriverParameters, TimeoutsAndRetriesAreBounded) {
  const struct {
    const char* Model;
    const char* Key;
    int32_t Bound;
  } cases[] = {
      {"MERC", "RETRY", 16},        {"M200", "RETRY", 16},    {"PSC", "RETRY", 16},       {"PULSAR", "RETRY", 16},
      {"PULSAR", "TIMEOUT", 60000}, {"MDBS", "RETRY", 16},    {"IDRA", "RETRY", 16},      {"ZAM", "TIMEOUT", 60000},
      {"JORE", "TIMEOUT", 60000},   {"PING", "TRYCOUNT", 16}, {"SIMAG", "RETRY", 16},     {"VKT7", "RETRY", 16},
      {"VKT7", "TIMEOUT", 60000},   {"SA94", "RETRY", 16},    {"TS20", "RETRY", 16},      {"WOP4", "RETRY", 16},
      {"WOP4", "TIMEOUT", 60000},   {"T106", "RETRY", 16},    {"T106", "TIMEOUT", 60000}, {"VKT5", "RETRY", 16},
      {"TBN", "RETRY", 25},         {"TS30", "RETRY", 16},    {"WEHR", "RETRY", 16},      {"WEHR", "TIMEOUT", 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Model) + " " + c.Key);
    auto rig = MakeRig(c.Model);
    ASSERT_TRUE(rig->Created());
    rig->Param(c.Key, 3000000.0);
    ReadDeviceParameters(rig->List());
    EXPECT_FALSE(rig->Device().ParametersFailed);
    EXPECT_EQ(rig->LoggedCount(StrFmt("%s 3000000 is out of range, %d used", c.Key, c.Bound)), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Registered, DriverContract, ::testing::ValuesIn(RegisteredKeys()),
                         [](const auto& Info) { return Info.param; });

}  // namespace
