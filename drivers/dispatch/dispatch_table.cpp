// The dispatch-system units: bus units, lift and door units, access units,
// the test, ping and statistics devices.
#include "drivers/driver_table.h"

// Each descriptor is defined in its driver's own source, where the definition repeats extern
// because a const object at namespace scope otherwise has internal linkage and these references
// would not link. One source may define several: heq2m.cpp supplies both HEQ2MDriver and JIXDriver
// over the same device class.
extern const TDriverDescriptor DAV2Driver;
extern const TDriverDescriptor DAVDriver;
extern const TDriverDescriptor FOJDriver;
extern const TDriverDescriptor FUZDriver;
extern const TDriverDescriptor GYVDriver;
extern const TDriverDescriptor HEQ2MDriver;
extern const TDriverDescriptor HEQDriver;
extern const TDriverDescriptor HEQLDriver;
extern const TDriverDescriptor JIXDriver;
extern const TDriverDescriptor JOR8Driver;
extern const TDriverDescriptor JOREDriver;
extern const TDriverDescriptor JORDriver;
extern const TDriverDescriptor JORSDriver;
extern const TDriverDescriptor KUVKDriver;
extern const TDriverDescriptor NUF2Driver;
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
extern const TDriverDescriptor ZAMDriver;

namespace {

// Only addresses are stored, so the table is constant-initialized and doesn't depend on the order
// in which other sources initialize. A new driver needs a declaration above and an entry here; the
// declaration alone doesn't put it in the table.
const TDriverDescriptor* const kDrivers[] = {
    &DAV2Driver,
    &DAVDriver,
    &FOJDriver,
    &FUZDriver,
    &GYVDriver,
    &HEQ2MDriver,
    &HEQDriver,
    &HEQLDriver,
    &JIXDriver,
    &JOR8Driver,
    &JOREDriver,
    &JORDriver,
    &JORSDriver,
    &KUVKDriver,
    &NUF2Driver,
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
    &ZAMDriver,
};

}  // namespace

// The array converts implicitly to the return type, and its static storage keeps the entries valid
// after the call.
TDriverTable DispatchDrivers() { return kDrivers; }
