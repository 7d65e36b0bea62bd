// The contract every registered driver keeps, run over each of them without
// change: created with and without a port; a silent peer and a garbage peer
// leave it in an error state (when it talks to the peer at all) with no
// exception escaping; every data type's value stays within the 16-byte field;
// a control of one byte is never read further.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "drivers/driver_table.h"
#include "tests/support/driver_rig.h"

namespace {

std::vector<std::string> RegisteredKeys() {
  std::vector<std::string> keys;
  for (TDriverTable t : {DispatchDrivers(), HeatDrivers(), MeteringDrivers()})
    for (const TDriverDescriptor* d : t)
      if (d->Create != nullptr) keys.push_back(d->Key);
  return keys;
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

  // The device on a bus line, or in [DIRECT] when the model refuses a bus port
  // (network units).
  static std::unique_ptr<TDriverRig> MakeRig(const std::string& Key) {
    auto rig = std::make_unique<TDriverRig>(Key);
    if (!rig->Created()) rig = std::make_unique<TDriverRig>(Key, TDriverRigOptions{.Port = TRigPort::Direct});
    return rig;
  }
  // Polls a simulated minute, then two more with the clock moved on.
  void PollAWhile(TDriverRig& Rig) {
    for (int i = 0; i < 6; ++i) {
      Rig.Advance(10000);
      ASSERT_NO_THROW(Rig.Poll());
    }
  }
};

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

INSTANTIATE_TEST_SUITE_P(Registered, DriverContract, ::testing::ValuesIn(RegisteredKeys()),
                         [](const auto& Info) { return Info.param; });

}  // namespace
