#include "drivers/register_drivers.h"

#include "core/device_factory.h"
#include "framework/stat_device.h"

// Each driver library adds its registration call here as it is built.
void RegisterAllDrivers() {
  TDeviceFactory& f = DeviceFactory();
  // The statistics pseudo-device of the framework.
  f.Register("STAT", CreateSTATDevice);
}
