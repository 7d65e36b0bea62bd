// Electricity meters, power supplies, Modbus sensors and radio metering.
#include "drivers/driver_table.h"

extern const TDriverDescriptor APCDriver;
extern const TDriverDescriptor DAVRDriver;
extern const TDriverDescriptor EE03Driver;
extern const TDriverDescriptor IDRADriver;
extern const TDriverDescriptor M200Driver;
extern const TDriverDescriptor MDBSDriver;
extern const TDriverDescriptor MERCDriver;
extern const TDriverDescriptor PSCDriver;
extern const TDriverDescriptor PULSARDriver;
extern const TDriverDescriptor UPSMDriver;

namespace {

// Model keys no driver is built for yet: a built driver moves its row into
// its own file and gives it a creator.
const TDriverDescriptor HOLVEXDriver = {"HOLVEX", "THOLVEXDevice", "HOLVEX", 1, nullptr};

const TDriverDescriptor* const kDrivers[] = {
    &APCDriver,
    &DAVRDriver,
    &EE03Driver,
    &IDRADriver,
    &M200Driver,
    &MDBSDriver,
    &MERCDriver,
    &PSCDriver,
    &PULSARDriver,
    &UPSMDriver,
    // not built yet
    &HOLVEXDriver,
};

}  // namespace

TDriverTable MeteringDrivers() { return kDrivers; }
