// Heat computers, heat and water meters and heating regulators.
#include "drivers/driver_table.h"

extern const TDriverDescriptor TBNDriver;

namespace {

const TDriverDescriptor* const kDrivers[] = {
    &TBNDriver,
};

}  // namespace

TDriverTable HeatDrivers() { return kDrivers; }
