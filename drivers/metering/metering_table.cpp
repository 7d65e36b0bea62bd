// Electricity meters, power supplies, Modbus sensors and radio metering.
#include "drivers/driver_table.h"

extern const TDriverDescriptor DAVRDriver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &DAVRDriver,
};

}  // namespace

TDriverTable MeteringDrivers() { return kDrivers; }
