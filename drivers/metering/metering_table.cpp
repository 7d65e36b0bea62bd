// Electricity meters, power supplies, Modbus sensors and radio metering.
#include "drivers/driver_table.h"

extern const TDriverDescriptor DAVRDriver;
extern const TDriverDescriptor EE03Driver;
extern const TDriverDescriptor M200Driver;
extern const TDriverDescriptor MDBSDriver;
extern const TDriverDescriptor MERCDriver;
extern const TDriverDescriptor PSCDriver;
extern const TDriverDescriptor TS30Driver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &DAVRDriver, &EE03Driver, &M200Driver, &MDBSDriver, &MERCDriver, &PSCDriver, &TS30Driver,
};

}  // namespace

TDriverTable MeteringDrivers() { return kDrivers; }
