// The dispatch-system units: bus units, lift and door units, access units,
// the test, ping and statistics devices.
#include "drivers/driver_table.h"

extern const TDriverDescriptor YEMDriver;
extern const TDriverDescriptor XWDriver;
extern const TDriverDescriptor WUHDriver;
extern const TDriverDescriptor XEBDriver;
extern const TDriverDescriptor FUZDriver;
extern const TDriverDescriptor RAQDriver;
extern const TDriverDescriptor GYVDriver;
extern const TDriverDescriptor STATDriver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &YEMDriver, &XWDriver, &WUHDriver, &XEBDriver, &FUZDriver, &RAQDriver, &GYVDriver, &STATDriver,
};

}  // namespace

TDriverTable DispatchDrivers() { return kDrivers; }
