// The dispatch-system units: bus units, lift and door units, access units,
// the test, ping and statistics devices.
#include "drivers/driver_table.h"

extern const TDriverDescriptor HEQDriver;
extern const TDriverDescriptor HEQLDriver;
extern const TDriverDescriptor PINGDriver;
extern const TDriverDescriptor STATDriver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &HEQDriver,
    &HEQLDriver,
    &PINGDriver,
    &STATDriver,
};

}  // namespace

TDriverTable DispatchDrivers() { return kDrivers; }
