// Heat computers, heat and water meters and heating regulators.
#include "drivers/driver_table.h"

TDriverTable HeatDrivers() { return {}; }
