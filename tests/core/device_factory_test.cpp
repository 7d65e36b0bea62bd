/*
 * Checks how device creators are registered and looked up by key. A TDeviceRegistration is active
 * for its own lifetime, so tests control the registry through scopes.
 */
#include "core/description/device_factory.h"

#include <gtest/gtest.h>

namespace {

class TPlainDevice : public TDataSource {
 public:
  TPlainDevice(uint8_t Address, uint16_t ID, const char* Type) : TDataSource(Address, ID) { DeviceID = Type; }
};

// The type text ends up in DeviceID, which tells a test whose creator ran.
TDeviceCreator Maker(const char* Type) {
  return [Type](TResource*, uint8_t Address, uint16_t ID) { return std::make_unique<TPlainDevice>(Address, ID, Type); };
}

TEST(DeviceFactory, KeysAreExactAndUnknownKeysCreateNothing) {
  TDeviceRegistration reg("ZZTEST", Maker("A"));
  auto d = DeviceFactory().Create("ZZTEST", nullptr, 255, 3);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->HUXAddress, 255);
  EXPECT_EQ(d->ID, 3);
  EXPECT_EQ(DeviceFactory().Create("zztest", nullptr, 1, 1), nullptr);
  EXPECT_EQ(DeviceFactory().Create("ZZTES", nullptr, 1, 1), nullptr);
}

TEST(DeviceFactory, RegistrationRestoresTheEarlierCreator) {
  {
    TDeviceRegistration outer("ZZTEST", Maker("A"));
    {
      TDeviceRegistration inner("ZZTEST", Maker("B"));
      // The newest registration of a key wins while it lives.
      EXPECT_EQ(DeviceFactory().Create("ZZTEST", nullptr, 1, 1)->DeviceID, "B");
    }
    EXPECT_EQ(DeviceFactory().Create("ZZTEST", nullptr, 1, 1)->DeviceID, "A");
  }
  // With no earlier creator to restore, the key disappears altogether.
  EXPECT_FALSE(DeviceFactory().IsRegistered("ZZTEST"));
}

}  // namespace
