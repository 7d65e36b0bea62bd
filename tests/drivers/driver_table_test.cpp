// The driver tables against the model keys the description files may name:
// every key is either registered by exactly one driver or stands in the
// pending list, and the pending list is pinned here, so a dropped or
// misspelled registration fails.
#include "drivers/driver_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/device_factory.h"
#include "tests/support/driver_rig.h"

namespace {

// Every model key, in the order of the factory's list.
const std::vector<std::string> kModelKeys = {
    "JOR",  "FOJ",  "DAV",  "VUQ",  "YEM",  "XW",   "ZAM",  "RUXT", "TEM",    "TS20",  "HEQL",   "TBN",
    "ESCO", "HOV2", "EE03", "VIST", "NUF",  "TEST", "DAV2", "JOR8", "T02OLD", "YAVN",  "HEQ2M",  "JIX",
    "HEQ",  "APC",  "UPSM", "TARN", "WUH",  "XEB",  "T106", "SA94", "QO20",   "KUVK",  "WAF2",   "VKT7",
    "SPT",  "MERC", "M200", "VKT5", "PING", "FUZ",  "RAQ",  "WEHR", "JORE",   "GYV",   "TSR",    "NUF2",
    "PSC",  "STAT", "IDRA", "TS30", "MDBS", "DAVR", "ECL3", "JORS", "WOP4",   "SIMAG", "PULSAR", "HOLVEX",
};

// The keys no driver registers yet. A driver that lands removes its key here.
const std::set<std::string> kPinnedPending = {
    "VUQ", "RUXT", "TEM", "TS20", "ESCO", "HOV2", "VIST", "T02OLD", "TARN", "SA94",
    "QO20", "WAF2", "VKT5", "WEHR", "TSR", "IDRA", "ECL3", "WOP4", "SIMAG", "HOLVEX",
};

std::vector<const TDriverDescriptor*> AllDrivers() {
  std::vector<const TDriverDescriptor*> all;
  for (TDriverTable t : {DispatchDrivers(), HeatDrivers(), MeteringDrivers()})
    all.insert(all.end(), t.begin(), t.end());
  return all;
}

TEST(DriverTable, EveryModelKeyIsADriverOrPending) {
  RegisterDriversOnce();
  std::set<std::string> seen;
  for (const TDriverDescriptor* d : AllDrivers()) {
    EXPECT_TRUE(seen.insert(d->Key).second) << "twice: " << d->Key;
    EXPECT_NE(d->Create, nullptr) << d->Key;
    EXPECT_TRUE(DeviceFactory().IsRegistered(d->Key)) << d->Key;
  }
  std::set<std::string> pending;
  for (const TDriverDescriptor& d : PendingModels()) {
    EXPECT_TRUE(seen.insert(d.Key).second) << "registered and pending: " << d.Key;
    EXPECT_FALSE(DeviceFactory().IsRegistered(d.Key)) << d.Key;
    pending.insert(d.Key);
  }
  EXPECT_EQ(pending, kPinnedPending);
  EXPECT_EQ(seen, std::set<std::string>(kModelKeys.begin(), kModelKeys.end()));
  EXPECT_EQ(seen.size(), 60u);
  // keys compare exactly
  EXPECT_EQ(DeviceFactory().Create("stat", nullptr, 1, 1), nullptr);
}

TEST(DriverTable, DriversKeepTheirDescriptor) {
  RegisterDriversOnce();
  for (const TDriverDescriptor* d : AllDrivers()) {
    SCOPED_TRACE(d->Key);
    // Units with their own transport refuse a bus port; a [DIRECT] line has none.
    std::unique_ptr<TDataSource> device = DeviceFactory().Create(d->Key, nullptr, 7, 12);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->ID, 12);
    if (d->DeviceID != nullptr) {
      EXPECT_EQ(device->DeviceID, d->DeviceID);
    }
    if (d->PeriodSeconds >= 0) {
      EXPECT_DOUBLE_EQ(device->Period * 86400.0, d->PeriodSeconds);
    }
  }
}

}  // namespace
