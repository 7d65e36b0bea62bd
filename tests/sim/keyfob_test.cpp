// The key-fob model: its frames byte for byte, and the receiver of the demo
// bus whose fobs press their buttons by themselves as time goes on.
#include "sim/bus/units/keyfob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/clock.h"
#include "sim/bus/bus_box.h"
#include "sim/models.h"
#include "tests/support/hex_text.h"

namespace {

using TBytes = std::vector<uint8_t>;

uint8_t Status(TSimBusUnit& Rx) {
  uint8_t a1 = 0, a2 = 0;
  EXPECT_TRUE(Rx.Answer(0, 0x29, a1, a2));
  return a1;
}

std::string TakeReception(TSimZikeUnit& Rx) {
  const std::string s = Hex(Rx.Reception);
  Rx.Reception.clear();
  return s;
}

}  // namespace

TEST(KeyFob, FramesAndBlocks) {
  const TSimKeyFob fob(0x01020304, 0x50);
  EXPECT_EQ(Hex(fob.Frame(2)), "07 3A 04 03 02 01 99");
  EXPECT_EQ(Hex(fob.Frame(2, TSimKeyFob::TValues{-1, 16, -128})), "0A 3A 04 03 02 01 FF 10 80 4F");
  TSimZikeUnit rx;
  fob.Press(rx, 0);
  EXPECT_EQ(Hex(rx.Reception).substr(0, 17), "09 50 07 38 04 03");
}

TEST(KeyFob, TheDemoReceiverPressesInTurn) {
  TFakeClock fake;
  TClockGuard guard(&fake);
  const TSimModelInfo* info = FindSimModel("bus-demo");
  ASSERT_NE(info, nullptr);
  std::unique_ptr<TSimPeer> peer = info->Create();
  auto* box = dynamic_cast<TSimBusBox*>(peer.get());
  ASSERT_NE(box, nullptr);
  auto* rx = dynamic_cast<TSimKeyFobReceiver*>(box->FindUnit(8));
  ASSERT_NE(rx, nullptr);
  EXPECT_EQ(Status(*rx), 0x00);  // nothing pressed yet
  fake.Advance(1999);
  EXPECT_EQ(Status(*rx), 0x00);
  fake.Advance(1);
  EXPECT_EQ(Status(*rx), 0x08);
  const std::string first = TakeReception(*rx);
  EXPECT_EQ(first.substr(0, 23), "09 5A 07 38 C3 B2 A1 00");
  fake.Advance(2000);
  Status(*rx);
  EXPECT_EQ(TakeReception(*rx).substr(0, 32), "0C 46 0A 38 04 03 02 01 00 FF 10");
  // the first fob again, with its next button
  fake.Advance(2000);
  Status(*rx);
  EXPECT_EQ(TakeReception(*rx).substr(0, 11), "09 5A 07 39");
}
