// Electricity meters, power supplies, Modbus sensors and radio metering.
#include "drivers/driver_table.h"

TDriverTable MeteringDrivers() { return {}; }
