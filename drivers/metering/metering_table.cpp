// Electricity meters, power supplies, Modbus sensors and radio metering.
#include "drivers/driver_table.h"

extern const TDriverDescriptor MDBSDriver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &MDBSDriver,
};

}  // namespace

TDriverTable MeteringDrivers() { return kDrivers; }
