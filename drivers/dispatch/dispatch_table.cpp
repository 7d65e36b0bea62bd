// The dispatch-system units: bus units, lift and door units, access units,
// the test, ping and statistics devices.
#include "drivers/driver_table.h"

extern const TDriverDescriptor JORSDriver;
extern const TDriverDescriptor NUFDriver;
extern const TDriverDescriptor STATDriver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &NUFDriver,
    &STATDriver,
    &JORSDriver,
};

}  // namespace

TDriverTable DispatchDrivers() { return kDrivers; }
