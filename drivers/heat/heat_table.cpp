// Heat computers, heat and water meters and heating regulators.
#include "drivers/driver_table.h"

extern const TDriverDescriptor TBNDriver;
extern const TDriverDescriptor T106Driver;
extern const TDriverDescriptor SPTDriver;
extern const TDriverDescriptor VKT7Driver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &TBNDriver,
    &T106Driver,
    &SPTDriver,
    &VKT7Driver,
};

}  // namespace

TDriverTable HeatDrivers() { return kDrivers; }
