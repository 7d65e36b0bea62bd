// Electricity meters, power supplies, Modbus sensors and radio metering.
#include "drivers/driver_table.h"

// Collects driver descriptors defined in other files into one table; a new driver needs a
// declaration here and an entry in the array.
extern const TDriverDescriptor APCDriver;
extern const TDriverDescriptor DAVRDriver;
extern const TDriverDescriptor EE03Driver;
extern const TDriverDescriptor HOLVEXDriver;
extern const TDriverDescriptor IDRADriver;
extern const TDriverDescriptor M200Driver;
extern const TDriverDescriptor MDBSDriver;
extern const TDriverDescriptor MERCDriver;
extern const TDriverDescriptor PSCDriver;
extern const TDriverDescriptor PULSARDriver;
extern const TDriverDescriptor UPSMDriver;

namespace {

// Holds addresses only, so it is ready whatever order the descriptors are initialised in.
const TDriverDescriptor* const kDrivers[] = {
    &APCDriver,  &DAVRDriver, &EE03Driver, &HOLVEXDriver, &IDRADriver, &M200Driver,
    &MDBSDriver, &MERCDriver, &PSCDriver,  &PULSARDriver, &UPSMDriver,
};

}  // namespace

// The array has static storage, so its entries outlive the call.
TDriverTable MeteringDrivers() { return kDrivers; }
