// Every model key the program registers must be a known model key, and each
// driver must keep the constructor contract of its model. Keys without a
// driver yet are listed as pending.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "core/device_factory.h"
#include "drivers/register_drivers.h"

namespace {

TEST(FactoryKeys, RegisteredKeysAreKnownModels) {
  RegisterAllDrivers();
  for (const std::string& key : DeviceFactory().Keys()) EXPECT_NE(FindDeviceModel(key), nullptr) << key;

  std::vector<std::string> pending;
  for (const TDeviceModel& m : DeviceModels())
    if (!DeviceFactory().IsRegistered(m.Key)) pending.push_back(m.Key);
  std::cout << "pending model keys (" << pending.size() << "):";
  for (const std::string& key : pending) std::cout << ' ' << key;
  std::cout << '\n';
}

TEST(FactoryKeys, DriversKeepTheConstructorContract) {
  RegisterAllDrivers();
  for (const TDeviceModel& m : DeviceModels()) {
    if (!DeviceFactory().IsRegistered(m.Key)) continue;
    SCOPED_TRACE(m.Key);
    // Units with their own transport refuse a bus port; a [DIRECT] line has none.
    std::unique_ptr<TDataSource> device = DeviceFactory().Create(m.Key, nullptr, 7, 12);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->ID, 12);
    if (m.DeviceID != nullptr) {
      EXPECT_EQ(device->DeviceID, m.DeviceID);
    }
    if (m.PeriodSeconds >= 0) {
      EXPECT_DOUBLE_EQ(device->Period * 86400.0, m.PeriodSeconds);
    }
  }
}

}  // namespace
