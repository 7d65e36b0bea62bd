// The network door unit with key store through the driver rig against the
// simulated unit over UDP on 127.0.0.21: key store synchronisation, output
// codes, keys per reader, supply filter, retry counts.
#include <gtest/gtest.h>

#include "framework/access/access_key.h"
#include "framework/net/net_device.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/format.h"
#include "sim/fronts.h"
#include "sim/net/nuf2.h"
#include "tests/support/access_fake.h"
#include "tests/support/driver_rig.h"
#include "tests/support/hex_text.h"

namespace {

using TKey = TSimNUF2Unit::TKey;

// Valid keys (the last byte is the CRC-8 of the first seven).
const TKey kA = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0F};
TKey Valid(uint8_t First) {
  TAccessKey k = {First, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0};
  for (int c = 0; c < 256; ++c) {
    k[7] = static_cast<uint8_t>(c);
    if (IsKeyValid(k)) break;
  }
  return k;
}
const TKey kB = Valid(0xB0), kC = Valid(0xC0), kD = Valid(0xD0);
const TKey kEmpty = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct Nuf2 : ::testing::Test {
  void SetUp() override {
    Front.Start("127.0.0.21", 0);
    Rig.Param("PORT", "127.0.0.21:" + std::to_string(Front.Port())).Param("DEBUG", 2).Param("DOORID", 4);
    Rig.Start();
    Net().SetTimeout(100);
    Rig.Device().SetResource(&Access);
  }
  TNetDevice& Net() { return dynamic_cast<TNetDevice&>(Rig.Device()); }
  // Requests seen: "cmd adr data..." in hex, identifier and MAC left out.
  std::vector<std::string> Seen() {
    std::vector<std::string> v;
    for (const auto& r : Unit.TakeRequests()) {
      std::vector<uint8_t> b = {r[0], r[8]};
      b.insert(b.end(), r.begin() + 11, r.end() - 1);
      v.push_back(Hex(b));
    }
    return v;
  }
  void PutKey(const TKey& K, uint8_t Event, uint8_t Reader) {
    for (size_t i = 0; i < 8; ++i) Unit.SetStatus(7 + i, K[i]);
    Unit.SetStatus(15, Event);
    Unit.SetStatus(16, Reader);
  }

  // The rig (and its fake clock) outlives the unit's front and its thread.
  TDriverRig Rig{"NUF2", {.Port = TRigPort::Direct, .ID = 41}};
  TSimNUF2Unit Unit;
  TSimUdpFront Front{Unit};
  TFakeAccessDB Access;
};

TEST_F(Nuf2, KeyStoreFollowsTheSuperkeys) {
  Rig.Param("SETSUPERKEY", 1);
  Rig.Device().ReadParameters();
  Net().SetTimeout(100);
  Access.Keys = {KeyToHex(kA), KeyToHex(kB), "12345"};
  Unit.SetSlots({kC, kA, kD, kEmpty});
  Rig.Poll();
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(Unit.Slots(), (std::vector<TKey>{kC, kA, kB, kEmpty}));
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 7u);  // 5 reads, 1 write, the status
  EXPECT_EQ(seen[5], "4B 02 " + Hex(kB));
  EXPECT_TRUE(Rig.Logged("keys synchronization successfully, added:1 deleted:1"));
  EXPECT_TRUE(Rig.Logged("bad length key string"));
  // not again within 10 minutes, also after the wall clock went back a day
  Rig.Bus()->Fake.SetNow(Now() - 1);
  Rig.Advance(600000);
  Rig.Poll();
  EXPECT_EQ(Seen(), std::vector<std::string>{"53 00"});
  Rig.Advance(1);
  Rig.Poll();
  EXPECT_EQ(Seen().size(), 6u);  // 5 reads, the status
}

TEST_F(Nuf2, KeyStoreWithoutSlotsOrFreeSlotsWritesNothing) {
  Rig.Param("SETSUPERKEY", 1);
  Rig.Device().ReadParameters();
  Net().SetTimeout(100);
  Access.Keys = {KeyToHex(kA), KeyToHex(kB)};
  Rig.Poll();  // slot 0 answers FFFFh
  EXPECT_EQ(Seen().size(), 2u);
  EXPECT_TRUE(Rig.Logged("keys synchronization successfully, added:0 deleted:0"));
  EXPECT_TRUE(Rig.Logged("no free slot for key ****************"));  // a door key is a secret
}

TEST_F(Nuf2, OutputCodesFollowTheOutputBits) {
  const uint8_t expected[8] = {7, 3, 4, 1, 5, 2, 6, 6};
  Rig.Poll();
  for (uint8_t bits = 0; bits < 8; ++bits) {
    SCOPED_TRACE(int(bits));
    // the unit shows the opposite door bit, so that every code differs
    Unit.SetStatus(17, (bits & 1) ? 0 : 1);
    Unit.SetStatus(24, 0);
    Unit.SetStatus(25, 0);
    Rig.Poll();
    for (uint16_t a = 0; a < 3; ++a) Rig.Put(dtKey, a, {static_cast<uint8_t>((bits >> a & 1) ? 1 : 0)});
    Seen();
    Rig.Poll();
    const auto seen = Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], StrFmt("4E 00 %02X 28", expected[bits]));
  }
  // data 2 clears the door bit, 3 sets it
  Unit.SetStatus(17, 1);
  Unit.SetStatus(24, 0);
  Unit.SetStatus(25, 0);
  Rig.Poll();
  Seen();
  Rig.Put(dtKey, 0, {2});
  EXPECT_EQ(Rig.Value(dtKey, 0), std::vector<uint8_t>{1});  // the unit's bit until the next status
  Rig.Poll();
  EXPECT_EQ(Seen()[0], "4E 00 07 28");
  Rig.Put(dtKey, 0, {3});
  Rig.Poll();
  EXPECT_EQ(Seen()[0], "4E 00 03 28");
}

TEST_F(Nuf2, KeysAreCheckedPerReader) {
  Rig.Poll();
  PutKey(kA, 5, 1);
  Rig.Poll();
  EXPECT_EQ(Access.Calls, std::vector<std::string>{"check 0F07060504030201 4 1 1"});
  EXPECT_TRUE(Rig.Logged("receive TM code: **************** for door:1"));
  EXPECT_EQ(Unit.OutputCodes(), std::vector<uint8_t>{2});
  // the door is open: a log row, no check
  Access.Calls.clear();
  PutKey(kB, 4, 0);
  Unit.SetStatus(17, 1);
  Rig.Poll();
  EXPECT_EQ(Access.Calls, std::vector<std::string>{"log " + KeyToHex(kB) + " 4 0 2"});
  EXPECT_TRUE(Rig.Logged("door is already open"));
  // two keys between polls: only the last
  Access.Calls.clear();
  Unit.SetStatus(17, 0);
  PutKey(kC, 3, 0);
  PutKey(kD, 2, 0);
  Rig.Poll();
  EXPECT_EQ(Access.Calls, std::vector<std::string>{"check " + KeyToHex(kD) + " 4 0 1"});
  std::string code = KeyToHex(kD);
  EXPECT_EQ(Rig.Value(dtString, 0), std::vector<uint8_t>(code.begin(), code.end()));
}

TEST_F(Nuf2, SupplySettlesAndMovesOnlyInBigSteps) {
  Unit.SetStatus(19, 100);
  for (int i = 0; i < 3; ++i) Rig.Poll();
  EXPECT_EQ(Rig.Device().HUXVcc, 1242);
  EXPECT_EQ(Rig.Number(dtDouble, 0), 12.42);
  Unit.SetStatus(19, 130);
  Rig.Poll();  // VccSum 1630: 1265, less than 500 away
  EXPECT_EQ(Rig.Device().HUXVcc, 1242);
  EXPECT_EQ(Rig.Device().HUXVersion, "2.1");
}

TEST_F(Nuf2, RetryCountFollowsTheLastCycle) {
  Unit.Inject(TSimFaultKind::Silence, 0, 0, -1);
  Rig.Poll();
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_EQ(Net().Attempts, 1);
  EXPECT_TRUE(Rig.Logged("device not answer"));
  Unit.ClearFaults();
  Rig.Poll();
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(Net().Attempts, 2);
}

}  // namespace
