// The contract every registered driver keeps, run over each of them without
// change: created with and without a port; a silent peer and a garbage peer
// leave it in an error state (when it talks to the peer at all) with no
// exception escaping; every data type's value stays within the 16-byte field;
// a control of one byte is never read further; a parameter it cannot read
// leaves it in stError and silent; every numeric key takes a number in its
// range or its default, with a warning line; a value it does not have is
// never Ok, and a channel of a type without a value shows the state of its
// device, meter or unit: working, on a silent line and before the first
// read. A model on a serial line is not held by a line that brings bytes
// without end, and a stop request ends its poll within 5 s whatever the line
// brings and the description sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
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
#include "sim/line/wop4.h"
#include "sim/models.h"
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

// A value of a common key that is no number (a text, empty, a comma for the
// decimal point) fails the model's parameters: the device shows stError and
// asks nothing on its line, pass after pass, until loaded again.
TEST_P(DriverContract, BadParameterValueLeavesTheDeviceInErrorAndSilent) {
  const struct {
    const char* Key;
    Variant Value;
  } cases[] = {{"PERIOD", "abc"}, {"RETRY", ""}, {"TIMEOUT", "1,5"}, {"ADDR0", "-"}, {"ADDR", "5x"}, {"SPEED", "x"}};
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
      {"MERC", "ADDR0", "-5x", "-5x"}, {"M200", "RETRY", "abc", "abc"},     {"PSC", "RETRY", "", ""},
      {"EE03", "RETRY", "1,5", "1,5"}, {"PULSAR", "TIMEOUT", "abc", "abc"}, {"TBN", "RETRY", "4x", "4x"},
      {"VKT7", "TIMEOUT", "", ""},     {"T106", "RETRY", "eight", "eight"}, {"MERC", "Period", "ten", "ten"},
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

// Every time-out, retry and pause parameter of a driver is read within
// 0 .. its bound: the bound is taken as written; a value past it takes the
// bound, one below 0 the default, each with the warning line.
TEST(DriverParameters, TimeoutsAndRetriesPastTheirBoundTakeTheBound) {
  const struct {
    const char* Model;
    const char* Key;
    int32_t Bound;
    int32_t Default;
  } cases[] = {
      {"MERC", "RETRY", 16, 4},        {"M200", "RETRY", 16, 4},          {"PSC", "RETRY", 16, 4},
      {"PULSAR", "RETRY", 16, 4},      {"PULSAR", "TIMEOUT", 60000, 300}, {"MDBS", "RETRY", 16, 3},
      {"IDRA", "RETRY", 16, 3},        {"ZAM", "TIMEOUT", 60000, 1000},   {"JORE", "TIMEOUT", 60000, 1000},
      {"PING", "TRYCOUNT", 16, 2},     {"SIMAG", "RETRY", 16, 4},         {"VKT7", "RETRY", 16, 3},
      {"VKT7", "TIMEOUT", 60000, 300}, {"SA94", "RETRY", 16, 5},          {"TS20", "RETRY", 16, 3},
      {"WOP4", "RETRY", 16, 4},        {"WOP4", "TIMEOUT", 60000, 3000},  {"T106", "RETRY", 16, 8},
      {"T106", "TIMEOUT", 60000, 100}, {"VKT5", "RETRY", 16, 3},          {"TBN", "RETRY", 25, 25},
      {"TS30", "RETRY", 16, 3},        {"WEHR", "RETRY", 16, 4},          {"WEHR", "TIMEOUT", 60000, 1000},
      {"VIST", "TIMEOUT", 60000, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Model) + " " + c.Key);
    const struct {
      double Value;
      std::string Used;  // "": taken as written
    } values[] = {
        {double(c.Bound), ""}, {3000000.0, StrFmt("%d used", c.Bound)}, {-5.0, StrFmt("default %d used", c.Default)}};
    for (const auto& v : values) {
      auto rig = MakeRig(c.Model);
      ASSERT_TRUE(rig->Created());
      rig->Param(c.Key, v.Value);
      ReadDeviceParameters(rig->List());
      EXPECT_FALSE(rig->Device().ParametersFailed);
      std::vector<std::string> lines;
      if (!v.Used.empty()) lines.push_back(StrFmt("%s %.0f is out of range, ", c.Key, v.Value) + v.Used);
      EXPECT_EQ(rig->OutOfRangeLines(), lines);
    }
  }
}

// ---- State channels and values beyond the table ----

// Channel addresses the checks read: the first ones, a meter's second value
// and addresses beyond any table.
constexpr uint16_t kProbeAddresses[] = {0, 1, 2, 0x0100, 0x0201, 255, 1000, 0x7FFF, 0xFFFF};

// A value the driver does not have is never shown Ok with a made-up value,
// even while the device itself is Ok: the last channel address of every
// type the driver gives a value of is beyond every table.
TEST_P(DriverContract, ValuesBeyondItsTableAreNeverOk) {
  // Models whose every address carries a value of the types named (none
  // named: of every type they give), as their descriptions have it.
  const struct {
    const char* Model;
    std::vector<uint8_t> DTypes;
    const char* Why;
  } everyAddress[] = {
      {"JOR", {}, "inputs by the low three bits, the temperature, the alarm state"},
      {"FOJ", {}, "an address above 7 means input 7"},
      {"JORS", {}, "inputs by the low three bits, the temperature, the key"},
      {"FUZ", {}, "the last LED and key above the unit's"},
      {"GYV", {}, "one temperature, one level"},
      {"XEB", {}, "the last value above the unit's"},
      {"RAQ", {}, "one temperature, one level record"},
      {"YEM", {dtBit, dtKD, dtFase, dtCooler, dtKey, dtTemperature}, "a signal by the low bits; one temperature"},
      {"NUF", {dtKey}, "the control byte"},
      {"YAVN", {dtQUP, dtYAV}, "the call buttons"},
      {"HEQ2M", {dtLong, dtQUP}, "the test result; the call button"},
      {"JIX", {dtLong, dtQUP}, "as HEQ2M"},
      {"HEQL", {dtString, dtFase, dtCooler, dtKey, dtHEQL}, "the key; the output; the lift state"},
      {"HEQ", {dtString, dtFase, dtCooler, dtKey}, "the key; the output"},
      {"TEST", {dtLong, dtFloat, dtDouble}, "one configured or random value"},
      {"APC", {dtLong}, "the status bits"},
      {"UPSM", {dtLong}, "the status word"},
      {"ECL3", {dtByte}, "the controller's state word"},
      {"JORE", {dtString, dtKD}, "the key code; the door contact from 8 on"},
      {"NUF2", {dtLong, dtString}, "the unit's word; the key code"},
      {"ZAM", {dtBit, dtKD}, "a bit of the line status, the address and 7"},
      {"DAV", {dtFloat, dtDouble}, "above 34: the last group's rate"},
      {"DAV2", {dtBit, dtKD, dtGD, dtTYB, dtOD}, "a contact or status bit by the low four bits"},
      {"JOR8", {dtBit, dtKD, dtGD, dtTYB, dtOD}, "as DAV2"},
  };
  auto made = MakeRig(GetParam());
  TDriverRig& rig = *made;
  ReadDeviceParameters(rig.List());
  rig.Advance(1000);
  rig.List().Poll();
  // as after a good read
  rig.Device().State = stOk;
  for (auto& sub : rig.Device().SubDevices) sub->State = stOk;
  std::vector<std::string> shown;  // "type:address" of every value shown Ok
  for (uint8_t dtype = 0; dtype <= 30; ++dtype) {
    if (dtype == dtQual || rig.Device().GetDataSize(dtype) == 0) continue;  // no value
    const bool everywhere = std::any_of(std::begin(everyAddress), std::end(everyAddress), [&](const auto& e) {
      return e.Model == GetParam() &&
             (e.DTypes.empty() || std::find(e.DTypes.begin(), e.DTypes.end(), dtype) != e.DTypes.end());
    });
    if (!everywhere && rig.Ready(dtype, 0xFFFF) && rig.ChannelState(dtype, 0xFFFF) == stOk)
      shown.push_back(StrFmt("%d:65535", dtype));
  }
  EXPECT_EQ(shown, std::vector<std::string>{});
}

// The line a model needs to be working in the state channel check: its
// simulated meters in place of the line (the model of kelva-sim, or a line
// made here) with the keys that address its first meter.
struct TWorkingLine {
  const char* Model;
  std::function<std::unique_ptr<TSimPeer>()> Make;
  std::vector<std::pair<const char*, Variant>> Keys;
};

std::function<std::unique_ptr<TSimPeer>()> SimModel(const char* Name) {
  return [Name] {
    const TSimModelInfo* m = FindSimModel(Name);
    return m != nullptr ? m->Create() : nullptr;
  };
}

const std::vector<TWorkingLine>& WorkingLines() {
  static const std::vector<TWorkingLine> lines = {
      {"TBN", SimModel("km5"), {{"TBN0", Variant(int32_t{74565})}}},
      {"T02OLD", SimModel("term02"), {{"ADDR0", Variant(int32_t{0xAF})}}},
      {"VKT7", SimModel("vkt7"), {{"ADDR0", Variant(int32_t{1})}}},
      {"ESCO", SimModel("esco"), {{"ESCO0", Variant(int32_t{1})}}},
      {"SIMAG", SimModel("simag"), {{"ADDR0", Variant(int32_t{1})}}},
      {"T106", SimModel("tem106"), {{"TEM0", Variant(int32_t{1})}}},
      {"TS20", SimModel("tsrv020"), {{"DEV0", Variant(int32_t{3})}}},
      {"WEHR", SimModel("wehrle_meter"), {{"ADDR0", Variant(int32_t{123456})}}},
      {"WOP4",
       [] {
         auto line = std::make_unique<TSimWopLine>();
         line->AddMeter({.Address = 7, .Reading = 12345678, .Second = 21});
         return std::unique_ptr<TSimPeer>(std::move(line));
       },
       {{"ADDR0", Variant(int32_t{7})}}},
      {"TSR", SimModel("tsr"), {}},
      {"TARN", SimModel("taran"), {}},
      {"MERC", SimModel("merc230"), {{"ADDR0", Variant(int32_t{17})}}},
      {"M200", SimModel("merc200"), {{"ADDR0", Variant(int32_t{234567})}}},
      {"PSC", SimModel("psc"), {{"ADDR0", Variant(int32_t{5})}}},
      {"EE03", SimModel("ee800x"), {{"EE0", Variant(int32_t{17})}}},
      {"PULSAR", SimModel("pulsar"), {{"ADDR0", Variant(int32_t{12345678})}}},
      {"IDRA", SimModel("idra"), {}},
  };
  return lines;
}

// What a channel of a type without a value shows in one situation: whether
// it is ready and, when ready, its state.
struct TStateShown {
  const char* Model;
  bool Ready;
  uint8_t State;
  const char* Why;
};

// The situations the state channel is asked in.
enum class TLineSituation { Working, Silent, NeverRead };

// The model's device with the state channel configured, as a description
// file would: the first type without a size, at the first meter's first
// value; on the line the situation gives (the simulated meters, or a line
// that never answers).
struct TStateRig {
  std::unique_ptr<TSimPeer> Peer;
  TSimInstrument Silent;
  std::unique_ptr<TDriverRig> Rig;
  bool OnWorkingLine = false;
  uint8_t DType = 1;
  uint16_t Addr = 0;
};

std::unique_ptr<TStateRig> MakeStateRig(const std::string& Model, TLineSituation Situation) {
  auto r = std::make_unique<TStateRig>();
  const auto line = std::find_if(WorkingLines().begin(), WorkingLines().end(),
                                 [&](const TWorkingLine& l) { return Model == l.Model; });
  r->OnWorkingLine = line != WorkingLines().end();
  if (r->OnWorkingLine) {
    r->Rig = std::make_unique<TDriverRig>(Model, TDriverRigOptions{.Port = TRigPort::Direct});
    if (Situation == TLineSituation::Silent) {
      r->Rig->Line(r->Silent);
    } else {
      r->Peer = line->Make();
      auto* instrument = dynamic_cast<TSimInstrument*>(r->Peer.get());
      EXPECT_NE(instrument, nullptr) << "no simulated line for " << Model;
      if (instrument == nullptr) return nullptr;
      r->Rig->Line(*instrument);
    }
    for (const auto& [key, value] : line->Keys) r->Rig->Param(key, value);
  } else {
    r->Rig = MakeRig(Model);
    if (Model == "KUVK") r->Rig->Param("ADDR0", 5.0);
    if (Model == "PING") r->Rig->Param("HOST0", "127.0.0.1");
    if (Situation == TLineSituation::Silent) r->Rig->Unit().Silent = true;
  }
  TDriverRig& rig = *r->Rig;
  while (r->DType <= 26 && (r->DType == dtQual || rig.Device().GetDataSize(r->DType) != 0)) ++r->DType;
  EXPECT_LE(r->DType, 26) << "every type has a value";
  if (r->DType > 26) return nullptr;
  r->Addr = Model == "RUXT" ? 1 : 0;  // its values count from 1
  rig.Channel(r->DType, r->Addr);
  rig.Start();
  return r;
}

// What the model's table names, or Ready with Default.
TStateShown ShownBy(const std::string& Model, std::initializer_list<TStateShown> Table, uint8_t Default) {
  for (const auto& t : Table)
    if (Model == t.Model) return t;
  return {Model.c_str(), true, Default, ""};
}

// A channel of a type without a value carries the state of its device,
// meter or unit upstream: on a working device it is ready and shows the
// state the model gives it, Ok unless the model names another.
TEST_P(DriverContract, StateChannelShowsTheStateOfAWorkingDevice) {
  const std::string model = GetParam();
  TStateShown expected = ShownBy(model,
                                 {
                                     {"TBN", true, stError, "a type other than the status words and values"},
                                     {"ESCO", true, stError, "a type other than the error words and values"},
                                     {"EE03", true, stError, "a type other than Single and Double"},
                                     {"DAVR", true, stNotConnected, "a type the rooms do not have"},
                                     {"WUH", false, stFailure, "only its temperatures are channels"},
                                 },
                                 stOk);
  auto made = MakeStateRig(model, TLineSituation::Working);
  ASSERT_NE(made, nullptr);
  TDriverRig& rig = *made->Rig;
  const uint8_t dtype = made->DType;
  const uint16_t addr = made->Addr;
  auto shows = [&] {
    return rig.Ready(dtype, addr) == expected.Ready &&
           (!expected.Ready || rig.ChannelState(dtype, addr) == expected.State);
  };
  if (made->OnWorkingLine) {
    // the first meter read (a meter may take a few polls), on the rig's clock
    for (int i = 0; i < 20 && !(rig.State() == stOk && shows()); ++i) rig.PollAfter(5000);
    ASSERT_EQ(rig.State(), stOk) << "the simulated line was not read";
  } else {
    rig.PollAfter(1000);
    // as after a good read
    rig.Device().State = stOk;
    for (auto& sub : rig.Device().SubDevices) sub->State = stOk;
    if (model == "PING" && rig.Device().SubDevices.empty()) expected.Ready = false;  // no ping client here: no host
  }
  SCOPED_TRACE(StrFmt("type %d address %d", dtype, addr));
  EXPECT_EQ(rig.Ready(dtype, addr), expected.Ready);
  if (expected.Ready) {
    EXPECT_EQ(rig.ChannelState(dtype, addr), expected.State);
  }
}

// The same channel where the line never answers, after a simulated minute
// of polls: it shows the failure as the model gives it (its device's error,
// its meter's or unit's failure ...), never Ok; and before the first poll,
// where nothing has been read yet, the state the model gives a device or
// meter at its creation.
TEST_P(DriverContract, StateChannelShowsTheStateOfASilentOrUnreadDevice) {
  const std::string model = GetParam();
  {
    SCOPED_TRACE("a silent line");
    constexpr const char* kMeter = "the meter or instrument that does not answer";
    TStateShown expected = ShownBy(model,
                                   {
                                       {"TEST", true, stOk, "no line: Ok from its creation on"},
                                       {"STAT", true, stOk, "no line: the statistics of its own line"},
                                       {"PING", true, stOk, "no bus exchange: the host answers on the loopback"},
                                       {"WUH", false, stFailure, "only its temperatures are channels"},
                                       {"DAVR", true, stNotConnected, "a type the rooms do not have"},
                                       {"T106", true, stFailure, kMeter},
                                       {"VKT7", true, stFailure, kMeter},
                                       {"WEHR", true, stFailure, kMeter},
                                       {"WOP4", true, stFailure, kMeter},
                                       {"TS20", true, stFailure, kMeter},
                                       {"TARN", true, stFailure, kMeter},
                                       {"SIMAG", true, stFailure, kMeter},
                                       {"T02OLD", true, stFailure, kMeter},
                                       {"TSR", true, stFailure, kMeter},
                                       {"IDRA", true, stFailure, kMeter},
                                       {"M200", true, stFailure, kMeter},
                                       {"MERC", true, stFailure, kMeter},
                                       {"PSC", true, stFailure, kMeter},
                                       {"PULSAR", true, stFailure, kMeter},
                                   },
                                   stError);
    auto made = MakeStateRig(model, TLineSituation::Silent);
    ASSERT_NE(made, nullptr);
    TDriverRig& rig = *made->Rig;
    for (int i = 0; i < 6; ++i) rig.PollAfter(10000);
    if (model == "PING" && rig.Device().SubDevices.empty()) expected.Ready = false;  // no ping client here: no host
    SCOPED_TRACE(StrFmt("type %d address %d", made->DType, made->Addr));
    EXPECT_EQ(rig.Ready(made->DType, made->Addr), expected.Ready);
    if (expected.Ready) {
      EXPECT_EQ(rig.ChannelState(made->DType, made->Addr), expected.State);
    }
  }
  {
    SCOPED_TRACE("never read");
    constexpr const char* kWaiting = "its meter or unit waits for its first read";
    constexpr const char* kNotRead = "its values are not ready before the first read";
    const TStateShown expected = ShownBy(model,
                                         {
                                             {"ZAM", true, stError, "the box is in error until its first poll"},
                                             {"T106", true, stOff, "a meter is Off until its first read"},
                                             {"VKT7", true, stOff, "an instrument is Off until its first visit"},
                                             {"TSR", true, stFailure, "no valid value slot yet"},
                                             {"DAVR", true, stNotConnected, "a type the rooms do not have"},
                                             {"WUH", false, stFailure, "only its temperatures are channels"},
                                             {"PING", false, stWaiting, "no host pinged yet"},
                                             {"KUVK", false, stWaiting, kWaiting},
                                             {"WEHR", false, stWaiting, kWaiting},
                                             {"WOP4", false, stWaiting, kWaiting},
                                             {"SIMAG", false, stWaiting, kWaiting},
                                             {"M200", false, stWaiting, kWaiting},
                                             {"MERC", false, stWaiting, kWaiting},
                                             {"PSC", false, stWaiting, kWaiting},
                                             {"PULSAR", false, stWaiting, kWaiting},
                                             {"TBN", false, stOk, kNotRead},
                                             {"TS20", false, stOk, kNotRead},
                                             {"TARN", false, stOk, kNotRead},
                                             {"RUXT", false, stOk, kNotRead},
                                             {"ESCO", false, stOk, kNotRead},
                                             {"T02OLD", false, stOk, kNotRead},
                                             {"VUQ", false, stOk, kNotRead},
                                             {"TEM", false, stOk, kNotRead},
                                             {"QO20", false, stOk, kNotRead},
                                             {"HOV2", false, stOk, kNotRead},
                                             {"VIST", false, stOk, kNotRead},
                                             {"EE03", false, stOk, kNotRead},
                                             {"IDRA", false, stOk, kNotRead},
                                         },
                                         stOk);
    auto made = MakeStateRig(model, TLineSituation::NeverRead);
    ASSERT_NE(made, nullptr);
    TDriverRig& rig = *made->Rig;
    SCOPED_TRACE(StrFmt("type %d address %d", made->DType, made->Addr));
    EXPECT_EQ(rig.Ready(made->DType, made->Addr), expected.Ready);
    if (expected.Ready) {
      EXPECT_EQ(rig.ChannelState(made->DType, made->Addr), expected.State);
    }
  }
}

// ---- Numeric parameters ----

// A run of one device on a silent line: its parameters as the loader reads
// them, then passes of the poll on fake time.
struct TKeyRun {
  size_t Polls = 0;            // passes in which the device did its I/O
  size_t PollsAfterError = 0;  // of them after the ERROR line
  bool OkWithoutAnswer = false;
  std::string OkChannel;  // the first channel shown Ok though nothing answered
  std::string DeviceID;   // the device's type code and address, as its lines name it
  int32_t Address = 0;
  std::string AddressText;
};

constexpr int kPasses = 120;
constexpr int64_t kPassStepMs = 5000;  // 10 minutes of the poll
// Start (reading the parameters) and stop (freeing the device) are quick
// whatever a value says: the bound only catches a device that hangs or
// allocates without end.
constexpr auto kStartStopBound = std::chrono::seconds(5);

TKeyRun RunWithParameter(const std::string& Model, const std::string& Key, const Variant& Value) {
  TKeyRun run;
  auto rig = MakeRig(Model);
  rig->Unit().Silent = true;
  if (!Key.empty()) rig->Param(Key, Value);
  auto begin = std::chrono::steady_clock::now();
  ReadDeviceParameters(rig->List());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kStartStopBound) << "start";
  TDataSource& device = rig->Device();
  bool failed = device.ParametersFailed;
  bool talked = false;
  for (int i = 0; i < kPasses; ++i) {
    rig->Advance(kPassStepMs);
    const bool did = rig->List().Poll();
    run.Polls += did;
    run.PollsAfterError += did && failed;
    failed = failed || device.ParametersFailed;
    talked = talked || !rig->Wire().empty();
    // the channels a driver reads only when asked, with their keys, as the
    // pass reads a device's channels: the first failure ends them
    for (uint8_t dtype = 0; dtype <= 30 && i == 0 && !failed; ++dtype) {
      try {
        rig->Value(dtype, 0);
      } catch (const EParameterError& e) {
        ParametersFailed(device, e);
        failed = true;
      }
    }
  }
  for (uint8_t dtype = 0; dtype <= 30 && talked && !failed; ++dtype) {
    // the link quality is no value; a lift unit's state code (dtHEQL) is
    // always Ok and tells a silent unit by its code
    if (dtype == dtQual || dtype == dtHEQL) continue;
    for (uint16_t addr : kProbeAddresses) {
      if (run.OkWithoutAnswer) break;
      if (rig->Ready(dtype, addr) && rig->ChannelState(dtype, addr) == stOk) {
        run.OkWithoutAnswer = true;
        run.OkChannel = StrFmt("type %d address %d", dtype, addr);
      }
    }
  }
  run.DeviceID = device.DeviceID;
  run.Address = device.HUXAddress;
  run.AddressText = device.GetAddressText();
  begin = std::chrono::steady_clock::now();
  rig.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kStartStopBound) << "stop";
  return run;
}

// The numeric keys a model reads without parameters: at the start, in its
// first polls and when its channels are read, as its readers recorded them.
std::map<std::string, TParamRange, TParamNameLess> NumericKeysOf(const std::string& Model) {
  auto rig = MakeRig(Model);
  rig->Unit().Silent = true;
  ReadDeviceParameters(rig->List());
  for (int i = 0; i < 3; ++i) {
    rig->Advance(kPassStepMs);
    rig->List().Poll();
    for (uint8_t dtype = 0; dtype <= 30; ++dtype) rig->Value(dtype, 0);
  }
  return rig->Device().NumericKeys();
}

// Every numeric key of every driver, fed what a description file may hold
// by mistake: a number its range does not take falls back to the default,
// its bound or its low bits, with one warning line naming the key and the
// value (and the device is polled no more often than with the default); a
// text that is no number fails the parameters (the ERROR line, stError, out
// of the poll) wherever the key is read; whatever the value, nothing is
// shown Ok that the silent line did not answer, and start and stop are
// quick.
TEST_P(DriverContract, EveryNumericKeyOutsideItsRangeSaysWhatIsUsed) {
  const std::string model = GetParam();
  const TKeyRun plain = RunWithParameter(model, "", Variant());
  EXPECT_FALSE(plain.OkWithoutAnswer) << plain.OkChannel;
  const struct {
    Variant Value;
    const char* Text;  // as the log names it
  } values[] = {{-5.0, "-5"},   {0.0, "0"}, {2000000000.0, "2000000000"}, {99999999999.0, "99999999999"},
                {"abc", "abc"}, {"", ""}};
  for (const auto& [key, range] : NumericKeysOf(model)) {
    for (const auto& v : values) {
      SCOPED_TRACE(key + "=" + v.Text);
      TLogCapture log;
      const TKeyRun run = RunWithParameter(model, key, v.Value);
      EXPECT_FALSE(run.OkWithoutAnswer) << run.OkChannel;
      if (!v.Value.IsNumeric()) {
        // MDBS's register list ends at a REG that is no number (its message
        // in the debug log); the device stays in the poll
        const bool listEnds = model == "MDBS" && key.rfind("REG", 0) == 0;
        EXPECT_EQ(log.Count(StrFmt("ERROR reading parameters, device:%s[%d] Invalid variant type cast (%s=%s)",
                                   run.DeviceID.c_str(), run.Address, key.c_str(), v.Text)),
                  listEnds ? 0u : 1u);
        if (listEnds) continue;
        EXPECT_LE(run.Polls - run.PollsAfterError, 1u);
        EXPECT_EQ(run.PollsAfterError, 0u);
        continue;
      }
      const double n = v.Value.AsFloat();
      if (n >= range.Min && n <= range.Max) continue;  // a value the driver takes
      const std::string prefix =
          StrFmt("%s[%s] %s %s is out of range, ", run.DeviceID.c_str(), run.AddressText.c_str(), key.c_str(), v.Text);
      size_t lines = 0;
      for (const TLogLine& l : log.Lines()) lines += l.Priority == LOG_WARNING && l.Text.rfind(prefix, 0) == 0;
      EXPECT_EQ(lines, 1u) << "the warning line naming the key and the value";
      EXPECT_LE(run.Polls, plain.Polls) << "polled more often than with the default";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Registered, DriverContract, ::testing::ValuesIn(RegisteredKeys()),
                         [](const auto& Info) { return Info.param; });

}  // namespace
