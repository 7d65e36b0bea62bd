// Electricity meters, power supplies, Modbus sensors and radio metering.
#include "drivers/driver_table.h"

extern const TDriverDescriptor DAVRDriver;
extern const TDriverDescriptor MDBSDriver;
extern const TDriverDescriptor MERCDriver;
extern const TDriverDescriptor TS30Driver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &DAVRDriver,
    &MDBSDriver,
    &MERCDriver,
    &TS30Driver,
};

}  // namespace

TDriverTable MeteringDrivers() { return kDrivers; }
