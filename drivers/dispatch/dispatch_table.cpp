// The dispatch-system units: bus units, lift and door units, access units,
// the test, ping and statistics devices.
#include "drivers/driver_table.h"

extern const TDriverDescriptor FUZDriver;
extern const TDriverDescriptor GYVDriver;
extern const TDriverDescriptor HEQ2MDriver;
extern const TDriverDescriptor HEQDriver;
extern const TDriverDescriptor HEQLDriver;
extern const TDriverDescriptor JIXDriver;
extern const TDriverDescriptor JORSDriver;
extern const TDriverDescriptor NUFDriver;
extern const TDriverDescriptor PINGDriver;
extern const TDriverDescriptor RAQDriver;
extern const TDriverDescriptor STATDriver;
extern const TDriverDescriptor TESTDriver;
extern const TDriverDescriptor WUHDriver;
extern const TDriverDescriptor XEBDriver;
extern const TDriverDescriptor XWDriver;
extern const TDriverDescriptor YAVNDriver;
extern const TDriverDescriptor YEMDriver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &FUZDriver,
    &GYVDriver,
    &HEQ2MDriver,
    &HEQDriver,
    &HEQLDriver,
    &JIXDriver,
    &JORSDriver,
    &NUFDriver,
    &PINGDriver,
    &RAQDriver,
    &STATDriver,
    &TESTDriver,
    &WUHDriver,
    &XEBDriver,
    &XWDriver,
    &YAVNDriver,
    &YEMDriver,
};

}  // namespace

TDriverTable DispatchDrivers() { return kDrivers; }
