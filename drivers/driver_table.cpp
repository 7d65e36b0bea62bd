#include "drivers/driver_table.h"

#include "core/device_factory.h"

void RegisterDrivers(TDeviceFactory& Factory, TDriverTable Table) {
  for (const TDriverDescriptor* d : Table) Factory.Register(d->Key, d->Create);
}

void RegisterDispatchDrivers() { RegisterDrivers(DeviceFactory(), DispatchDrivers()); }
void RegisterHeatDrivers() { RegisterDrivers(DeviceFactory(), HeatDrivers()); }
void RegisterMeteringDrivers() { RegisterDrivers(DeviceFactory(), MeteringDrivers()); }
