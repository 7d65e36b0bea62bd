// The dispatch-system units: bus units, lift and door units, access units,
// the test, ping and statistics devices.
#include "drivers/driver_table.h"

extern const TDriverDescriptor STATDriver;
extern const TDriverDescriptor TESTDriver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &STATDriver,
    &TESTDriver,
};

}  // namespace

TDriverTable DispatchDrivers() { return kDrivers; }
