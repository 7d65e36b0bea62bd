// Registers the model keys of every driver library with the device factory.
// The program calls it once at start, before any configuration is loaded.
#pragma once

void RegisterAllDrivers();
