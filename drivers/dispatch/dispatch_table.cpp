// The dispatch-system units: bus units, lift and door units, access units,
// the test, ping and statistics devices.
#include "drivers/driver_table.h"

extern const TDriverDescriptor STATDriver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &STATDriver,
};

}  // namespace

TDriverTable DispatchDrivers() { return kDrivers; }
