// Heat computers, heat and water meters and heating regulators.
#include "drivers/driver_table.h"

extern const TDriverDescriptor TBNDriver;
extern const TDriverDescriptor T106Driver;
extern const TDriverDescriptor SPTDriver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &TBNDriver,
    &T106Driver,
    &SPTDriver,
};

}  // namespace

TDriverTable HeatDrivers() { return kDrivers; }
