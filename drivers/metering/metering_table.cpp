// Electricity meters, power supplies, Modbus sensors and radio metering.
#include "drivers/driver_table.h"

extern const TDriverDescriptor DAVRDriver;
extern const TDriverDescriptor MDBSDriver;
extern const TDriverDescriptor MERCDriver;
extern const TDriverDescriptor PULSARDriver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &DAVRDriver,
    &MDBSDriver,
    &MERCDriver,
    &PULSARDriver,
};

}  // namespace

TDriverTable MeteringDrivers() { return kDrivers; }
