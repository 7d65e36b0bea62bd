// The driver tables. Every driver is one file holding its class and its
// descriptor; each family (dispatch units, heat and water meters, metering)
// lists its descriptors in one table and registers them with one function,
// which the application calls. The device factory itself knows no driver.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "core/data_source.h"
#include "framework/zam_port.h"

class TDeviceFactory;

// Creates one device of the driver: Port is the section's bus port (nullptr
// in [DIRECT] or without one, borrowed), Address the bus address, ID the
// device number. Never raises; may return nullptr when the model refuses the
// line (a network unit offered a bus port).
using TDriverCreate = std::unique_ptr<TDataSource> (*)(TResource* Port, uint8_t Address, uint16_t ID);

// What the factory and the tests know of a driver: the model key of the
// description files, the class, the type code its constructor sets (nullptr
// when the device sets it later), the first poll period in seconds (negative
// when it is not fixed at creation) and the creator.
struct TDriverDescriptor {
  const char* Key;
  const char* ClassName;
  const char* DeviceID;
  double PeriodSeconds;
  TDriverCreate Create;
};

constexpr double kPeriodNotFixed = -1.0;

// The creator of a driver class: the class takes (Port, Address, ID) with the
// port as the factory gives it, or with the section's bus port (nullptr when
// the section's port is of another kind), or only (Address, ID).
template <class T>
std::unique_ptr<TDataSource> CreateDevice(TResource* Port, uint8_t Address, uint16_t ID) {
  if constexpr (std::is_constructible_v<T, TResource*, uint8_t, uint16_t>)
    return std::make_unique<T>(Port, Address, ID);
  else if constexpr (std::is_constructible_v<T, TZAMPort*, uint8_t, uint16_t>)
    return std::make_unique<T>(dynamic_cast<TZAMPort*>(Port), Address, ID);
  else
    return std::make_unique<T>(Address, ID);
}

using TDriverTable = std::span<const TDriverDescriptor* const>;

// The family tables.
TDriverTable DispatchDrivers();
TDriverTable HeatDrivers();
TDriverTable MeteringDrivers();

// Registers every driver of a family with the program's device factory.
void RegisterDispatchDrivers();
void RegisterHeatDrivers();
void RegisterMeteringDrivers();

// Registers the drivers of one table with a factory.
void RegisterDrivers(TDeviceFactory& Factory, TDriverTable Table);

// The model keys the description files may name for which no driver is built
// yet (Create is nullptr); such a line is refused as an unknown device.
std::span<const TDriverDescriptor> PendingModels();
