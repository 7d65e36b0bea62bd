/*
 * Checks the statistics device, which reports how many devices of its list are in a given state.
 * The fixture fills a list with plain devices in fixed states and adds the statistics device last,
 * under a fake clock. The tests read counts directly through GetData and also through polled
 * channels, where the one-second period decides when a new count appears.
 */
#include "framework/stat_device.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/device_list.h"
#include "platform/rtl/clock.h"
#include "tests/core/poll_fakes.h"

namespace {

class TPlainDevice : public TDataSource {
 public:
  TPlainDevice(uint8_t Address, TDeviceState S) : TDataSource(Address, Address) { State = S; }
};

// A line of 10 devices, the statistics device among them: 7 stOk (the
// statistics device included) and 2 stError, 1 stOff.
class StatDevice : public ::testing::Test {
 protected:
  StatDevice() {
    const TDeviceState states[] = {stOk, stError, stOk, stOk, stOff, stOk, stError, stOk, stOk};
    uint8_t addr = 1;
    for (TDeviceState s : states) List.Add(std::make_unique<TPlainDevice>(addr++, s));
    auto stat = CreateSTATDevice(nullptr, 50, 2000);
    // The raw pointer is taken before the move; from then on the list owns the device, and Stat is
    // valid as long as List is.
    Stat = stat.get();
    List.Add(std::move(stat));
  }

  template <typename T>
  T Read(uint8_t DType, uint16_t Addr) {
    uint8_t buf[16] = {};
    // The size reported for the type must match T, since the copy below takes sizeof(T) bytes from
    // the buffer.
    EXPECT_EQ(Stat->GetDataSize(DType), sizeof(T));
    Stat->GetData(buf, DType, Addr);
    T v;
    std::memcpy(&v, buf, sizeof v);
    return v;
  }

  TFakeClock Clock;
  TClockGuard Guard{&Clock};
  TDeviceList List;
  TDataSource* Stat;
};

TEST_F(StatDevice, IsAPseudoDevicePolledOnceASecond) {
  EXPECT_EQ(Stat->DeviceID, "STAT");
  // The period is a fraction of a day: 1 / 86400 is one second.
  EXPECT_EQ(Stat->Period, 1.0 / 86400.0);
  EXPECT_EQ(Stat->State, stOk);
  EXPECT_EQ(Stat->HUXAddress, 50);
  EXPECT_EQ(Stat->ID, 2000);
}

TEST_F(StatDevice, CountsTheDevicesOfItsLineByStateWithoutItself) {
  // The address selects the state to count, and 255 counts all states: 6 + 2 + 1 = 9, leaving out
  // the statistics device itself.
  EXPECT_EQ(Read<int32_t>(dtLong, 0), 6);
  EXPECT_EQ(Read<int32_t>(dtLong, 3), 2);
  EXPECT_EQ(Read<int32_t>(dtLong, 255), 9);
  EXPECT_EQ(Read<float>(dtFloat, 2), 1.0f);
  EXPECT_EQ(Read<double>(dtDouble, 4), 0.0);
  EXPECT_EQ(Read<double>(dtDouble, 0), 6.0);
}

TEST_F(StatDevice, OtherTypesCarryNoValue) {
  uint8_t buf[16];
  // A fill pattern shows that GetData leaves the buffer untouched for a type of size 0.
  std::memset(buf, 0xAB, sizeof buf);
  EXPECT_EQ(Stat->GetDataSize(dtByte), 0);
  EXPECT_EQ(Stat->GetDataSize(dtInt), 0);
  Stat->GetData(buf, dtByte, 0);
  for (uint8_t b : buf) EXPECT_EQ(b, 0xAB);
}

TEST_F(StatDevice, ItsChannelsArePolledLikeAnyOther) {
  TChannel* errors = AddFakeChannel(List, Stat, 9, 1, 1, 3, dtLong, 3);
  TChannel* bytes = AddFakeChannel(List, Stat, 9, 1, 1, 4, dtByte, 0);
  bytes->Value[0] = 0x5A;
  EXPECT_TRUE(Stat->NeedIO());
  List.Poll();
  EXPECT_EQ(errors->Value[0], 2);
  EXPECT_EQ(errors->State, stOk);
  EXPECT_EQ(bytes->Value[0], 0x5A);  // no value bytes for this type
  // A third device goes into error, but the channel keeps 2 until the fake clock has moved past
  // the period.
  List.Items(0)->State = stError;
  List.Poll();  // not due again within its second
  EXPECT_EQ(errors->Value[0], 2);
  Clock.Advance(1001);
  List.Poll();
  EXPECT_EQ(errors->Value[0], 3);
}

TEST(StatDeviceAlone, ReadsZeroWithoutAList) {
  TSTATDevice d(1, 1);
  // Starts non-zero, so the sum of 0 proves that the bytes were written.
  uint8_t buf[4] = {9, 9, 9, 9};
  d.GetData(buf, dtLong, 255);
  EXPECT_EQ(buf[0] + buf[1] + buf[2] + buf[3], 0);
}

}  // namespace
