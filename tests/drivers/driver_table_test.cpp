// The driver tables: every model key stands in exactly one family table, the
// rows with a creator are registered and the rows without are not, and the
// devices the factory makes carry their descriptor's type code and period;
// docs/drivers.md has a section for every registered key and none for a key
// no table knows.
#include "drivers/driver_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/description/device_factory.h"
#include "tests/support/driver_rig.h"

namespace {

std::vector<const TDriverDescriptor*> AllRows() {
  std::vector<const TDriverDescriptor*> all;
  for (TDriverTable t : {DispatchDrivers(), HeatDrivers(), MeteringDrivers()})
    all.insert(all.end(), t.begin(), t.end());
  return all;
}

TEST(DriverTable, EveryModelKeyOnceRegisteredWhenBuilt) {
  RegisterDriversOnce();
  std::set<std::string> seen;
  for (const TDriverDescriptor* d : AllRows()) {
    SCOPED_TRACE(d->Key);
    EXPECT_TRUE(seen.insert(d->Key).second) << "twice";
    EXPECT_EQ(DeviceFactory().IsRegistered(d->Key), d->Create != nullptr);
    if (d->Create == nullptr) {
      EXPECT_EQ(DeviceFactory().Create(d->Key, nullptr, 1, 1), nullptr);
    }
  }
  EXPECT_EQ(seen.size(), 60u);
  // keys compare exactly
  EXPECT_EQ(DeviceFactory().Create("stat", nullptr, 1, 1), nullptr);
}

TEST(DriverTable, DriversKeepTheirDescriptor) {
  RegisterDriversOnce();
  for (const TDriverDescriptor* d : AllRows()) {
    if (d->Create == nullptr) continue;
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

// A device whose constructor sets its own type code and period.
class TOwnDevice : public TDataSource {
 public:
  TOwnDevice(uint8_t Address, uint16_t ID) : TDataSource(Address, ID) {
    DeviceID = "OWN";
    SetPeriod(0.5);
  }
};

std::unique_ptr<TDataSource> Refuse(TResource*, uint8_t, uint16_t) { return nullptr; }

TEST(DriverTable, RegisteringAppliesTheDescriptor) {
  const TDriverDescriptor fixed = {"FIXED", "TOwnDevice", "FIX", 2.5, CreateDevice<TOwnDevice>};
  const TDriverDescriptor zero = {"ZERO", "TOwnDevice", "ZER", 0, CreateDevice<TOwnDevice>};
  const TDriverDescriptor own = {"OWN", "TOwnDevice", nullptr, kPeriodNotFixed, CreateDevice<TOwnDevice>};
  const TDriverDescriptor refused = {"REFUSED", "TOwnDevice", "REF", 1, Refuse};
  const TDriverDescriptor pending = {"PENDING", "TPendingDevice", "PEND", 1, nullptr};
  const TDriverDescriptor* const rows[] = {&fixed, &zero, &own, &refused, &pending};
  TDeviceFactory factory;
  RegisterDrivers(factory, rows);

  EXPECT_EQ(factory.Keys(), (std::vector<std::string>{"FIXED", "OWN", "REFUSED", "ZERO"}));
  const struct {
    const char* Key;
    const char* DeviceID;
    double Period;
  } cases[] = {{"FIXED", "FIX", 2.5 / 86400.0}, {"ZERO", "ZER", 0.0}, {"OWN", "OWN", 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    std::unique_ptr<TDataSource> device = factory.Create(c.Key, nullptr, 3, 9);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->HUXAddress, 3);
    EXPECT_EQ(device->ID, 9);
    EXPECT_EQ(device->DeviceID, c.DeviceID);
    EXPECT_DOUBLE_EQ(device->Period, c.Period);
  }
  EXPECT_EQ(factory.Create("REFUSED", nullptr, 3, 9), nullptr);
  EXPECT_EQ(factory.Create("PENDING", nullptr, 3, 9), nullptr);
}

// Every model key a description file may name is documented: a "## KEY"
// heading per registered key in docs/drivers.md, and no heading for a key no
// table has (a renamed or removed driver).
TEST(DriverTable, DriverDocumentHasASectionPerRegisteredKey) {
  std::ifstream in(std::string(KELVA_SOURCE_DIR) + "/docs/drivers.md");
  ASSERT_TRUE(in) << "docs/drivers.md is missing";
  std::set<std::string> sections;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("## ", 0) == 0) {
      EXPECT_TRUE(sections.insert(line.substr(3)).second) << line << " twice";
    }
  std::set<std::string> keys;
  for (const TDriverDescriptor* d : AllRows()) {
    keys.insert(d->Key);
    if (d->Create != nullptr) {
      EXPECT_TRUE(sections.count(d->Key)) << "no section \"## " << d->Key << "\"";
    }
  }
  for (const std::string& s : sections) EXPECT_TRUE(keys.count(s)) << "\"## " << s << "\" names no model key";
}

}  // namespace
