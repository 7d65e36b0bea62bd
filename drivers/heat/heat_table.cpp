// Heat computers, heat and water meters and heating regulators.
#include "drivers/driver_table.h"

// A namespace-scope const has internal linkage by default, so extern is needed here and on each
// definition, as ECL3Driver has in its own file; a name without a matching definition fails at
// link time.
extern const TDriverDescriptor TBNDriver;
extern const TDriverDescriptor T106Driver;
extern const TDriverDescriptor SPTDriver;
extern const TDriverDescriptor VKT7Driver;
extern const TDriverDescriptor TS30Driver;
extern const TDriverDescriptor WAF2Driver;
extern const TDriverDescriptor SA94Driver;
extern const TDriverDescriptor WEHRDriver;
extern const TDriverDescriptor WOP4Driver;
extern const TDriverDescriptor TS20Driver;
extern const TDriverDescriptor TARNDriver;
extern const TDriverDescriptor RUXTDriver;
extern const TDriverDescriptor SIMAGDriver;
extern const TDriverDescriptor ESCODriver;
extern const TDriverDescriptor T02OLDDriver;
extern const TDriverDescriptor VKT5Driver;
extern const TDriverDescriptor VUQDriver;
extern const TDriverDescriptor TSRDriver;
extern const TDriverDescriptor TEMDriver;
extern const TDriverDescriptor QO20Driver;
extern const TDriverDescriptor ECL3Driver;
extern const TDriverDescriptor HOV2Driver;
extern const TDriverDescriptor VISTDriver;

namespace {

// Only addresses are stored, so the table is ready before any dynamic initialization, whatever
// order the driver files initialize in. RegisterHeatDrivers walks these rows in order; a
// descriptor declared above but not listed here is not registered by it.
const TDriverDescriptor* const kDrivers[] = {
    &TBNDriver,
    &T106Driver,
    &SPTDriver,
    &VKT7Driver,
    &TS30Driver,
    &WAF2Driver,
    &SA94Driver,
    &WEHRDriver,
    &WOP4Driver,
    &TS20Driver,
    &TARNDriver,
    &RUXTDriver,
    &SIMAGDriver,
    &ESCODriver,
    &T02OLDDriver,
    &VKT5Driver,
    &VUQDriver,
    &TSRDriver,
    &TEMDriver,
    &QO20Driver,
    &ECL3Driver,
    &HOV2Driver,
    &VISTDriver,
};

}  // namespace

// The span takes its length, now 23, from the array and copies nothing, which is sound because the
// array has static storage.
TDriverTable HeatDrivers() { return kDrivers; }
