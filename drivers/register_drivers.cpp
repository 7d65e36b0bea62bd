#include "drivers/register_drivers.h"

// Each driver library adds its registration call here as it is built.
void RegisterAllDrivers() {}
