// The dispatch-system units: bus units, lift and door units, access units,
// the test, ping and statistics devices.
#include "drivers/driver_table.h"

extern const TDriverDescriptor STATDriver;
extern const TDriverDescriptor WUHDriver;
extern const TDriverDescriptor GYVDriver;
extern const TDriverDescriptor YEMDriver;
extern const TDriverDescriptor XWDriver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &STATDriver, &WUHDriver, &GYVDriver, &YEMDriver, &XWDriver,
};

}  // namespace

TDriverTable DispatchDrivers() { return kDrivers; }
