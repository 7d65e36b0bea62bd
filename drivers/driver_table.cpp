#include "drivers/driver_table.h"

#include "core/description/device_factory.h"

namespace {

// The creator the factory keeps for a descriptor: the driver's own creator,
// then the type code and the first period the descriptor names.
TDeviceCreator DescribedCreator(const TDriverDescriptor& D) {
  return [&D](TResource* Port, uint8_t Address, uint16_t ID) {
    std::unique_ptr<TDataSource> device = D.Create(Port, Address, ID);
    if (device == nullptr) return device;
    if (D.DeviceID != nullptr) device->DeviceID = D.DeviceID;
    if (D.PeriodSeconds >= 0) device->SetPeriod(D.PeriodSeconds / 86400.0);
    return device;
  };
}

}  // namespace

void RegisterDrivers(TDeviceFactory& Factory, TDriverTable Table) {
  for (const TDriverDescriptor* d : Table)
    if (d->Create != nullptr) Factory.Register(d->Key, DescribedCreator(*d));
}

void RegisterDispatchDrivers() { RegisterDrivers(DeviceFactory(), DispatchDrivers()); }
void RegisterHeatDrivers() { RegisterDrivers(DeviceFactory(), HeatDrivers()); }
void RegisterMeteringDrivers() { RegisterDrivers(DeviceFactory(), MeteringDrivers()); }
