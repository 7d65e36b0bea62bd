// The dispatch-system units: bus units, lift and door units, access units,
// the test, ping and statistics devices.
#include "drivers/driver_table.h"

extern const TDriverDescriptor DAV2Driver;
extern const TDriverDescriptor FUZDriver;
extern const TDriverDescriptor GYVDriver;
extern const TDriverDescriptor HEQDriver;
extern const TDriverDescriptor HEQLDriver;
extern const TDriverDescriptor JOR8Driver;
extern const TDriverDescriptor JORSDriver;
extern const TDriverDescriptor NUFDriver;
extern const TDriverDescriptor PINGDriver;
extern const TDriverDescriptor RAQDriver;
extern const TDriverDescriptor STATDriver;
extern const TDriverDescriptor TESTDriver;
extern const TDriverDescriptor WUHDriver;
extern const TDriverDescriptor XEBDriver;
extern const TDriverDescriptor XWDriver;
extern const TDriverDescriptor YEMDriver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &DAV2Driver,
    &FUZDriver,
    &GYVDriver,
    &HEQDriver,
    &HEQLDriver,
    &JOR8Driver,
    &JORSDriver,
    &NUFDriver,
    &PINGDriver,
    &RAQDriver,
    &STATDriver,
    &TESTDriver,
    &WUHDriver,
    &XEBDriver,
    &XWDriver,
    &YEMDriver,
};

}  // namespace

TDriverTable DispatchDrivers() { return kDrivers; }
