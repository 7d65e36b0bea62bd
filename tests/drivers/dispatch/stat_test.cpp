// The statistics device through the driver rig: a line of ten devices, the
// statistics device among them.
#include <gtest/gtest.h>

#include "tests/support/driver_rig.h"

namespace {

// Stands in for any other device on the line: it carries nothing but an address and a fixed state,
// which is all the counts depend on.
class TPlainDevice : public TDataSource {
 public:
  TPlainDevice(uint8_t Address, TDeviceState S) : TDataSource(Address, Address) { State = S; }
};

// 7 stOk (the statistics device among them), 2 stError, 1 stOff.
struct StatLine : ::testing::Test {
  StatLine() {
    // Rig is a member, so it is already built when this body runs. Each new device takes the
    // current list count as its address, which keeps the addresses distinct.
    for (TDeviceState s : {stOk, stError, stOk, stOk, stOff, stOk, stError, stOk, stOk})
      Rig.List().Add(std::make_unique<TPlainDevice>(static_cast<uint8_t>(Rig.List().Count()), s));
  }
  TDriverRig Rig{"STAT", {.Port = TRigPort::Direct, .ID = 2000}};
};

struct TCase {
  uint8_t DType;
  uint16_t Addr;
  size_t Size;
  double Value;
};

// Addr is the state to count, and 255 counts the nine other devices whatever their state. A number
// that matches no device, such as 200, gives 0. Types other than dtLong, dtFloat and dtDouble give
// no bytes and read as 0.
const TCase kCases[] = {
    {dtLong, stOk, 4, 6},        {dtLong, stError, 4, 2}, {dtLong, 255, 4, 9}, {dtFloat, stOff, 4, 1},
    {dtDouble, stFailure, 8, 0}, {dtDouble, stOk, 8, 6},  {dtLong, 200, 4, 0}, {dtByte, stOk, 0, 0},
    {dtInt, stOk, 0, 0},         {dtString, 255, 0, 0},
};

TEST_F(StatLine, IsAPseudoDevicePolledOnceASecond) {
  TDataSource& d = Rig.Device();
  EXPECT_EQ(d.DeviceID, "STAT");
  EXPECT_EQ(d.Period, 1.0 / 86400.0);
  EXPECT_EQ(d.State, stOk);
  EXPECT_EQ(d.HUXAddress, 255);
  EXPECT_EQ(d.ID, 2000);
  EXPECT_TRUE(Rig.Poll(false));
  EXPECT_FALSE(Rig.Poll(false));
  Rig.Advance(1001);
  EXPECT_TRUE(Rig.Poll(false));
  EXPECT_TRUE(Rig.Wire().empty());
}

TEST_F(StatLine, CountsTheDevicesOfItsLineByStateWithoutItself) {
  Rig.Poll();
  for (const TCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.DType) << " address " << c.Addr);
    EXPECT_EQ(Rig.Value(c.DType, c.Addr).size(), c.Size);
    EXPECT_EQ(Rig.Number(c.DType, c.Addr), c.Value);
    EXPECT_EQ(Rig.ChannelState(c.DType, c.Addr), stOk);
  }
  // a device that changes state is counted on the next read
  Rig.List().Items(1)->State = stError;
  // The counts are taken at a poll, so the clock must pass the one-second period first. Item 1 was
  // stOk: 6 becomes 5 there, and stError goes from 2 to 3.
  Rig.Advance(1001);
  Rig.Poll(false);
  EXPECT_EQ(Rig.Number(dtLong, stError), 3);
  EXPECT_EQ(Rig.Number(dtLong, stOk), 5);
}

TEST(StatAlone, ReadsZeroWithoutOtherDevices) {
  TDriverRig rig("STAT", {.Port = TRigPort::Direct});
  rig.Poll();
  EXPECT_EQ(rig.Number(dtLong, 255), 0);
  EXPECT_EQ(rig.Number(dtLong, stOk), 0);
}

}  // namespace
