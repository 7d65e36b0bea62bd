// The driver tables. Every driver is one file holding its class and its
// descriptor; each family (dispatch units, heat and water meters, metering)
// lists its descriptors in one table and registers them with one function,
// which the application calls. The device factory itself knows no driver.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "core/device/data_source.h"
#include "framework/bus/zam_port.h"

class TDeviceFactory;

// Creates one device of the driver: Port is the section's bus port (nullptr
// in [DIRECT] or without one, borrowed), Address the bus address, ID the
// device number. Never raises; may return nullptr when the model refuses the
// line (a network unit offered a bus port).
using TDriverCreate = std::unique_ptr<TDataSource> (*)(TResource* Port, uint8_t Address, uint16_t ID);

// What the factory and the tests know of a driver: the model key of the
// description files, the class, the type code every new device gets (nullptr
// when the device sets it later), the first poll period in seconds every new
// device gets (negative when it is not fixed at creation) and the creator
// (nullptr for a model key no driver is built for yet).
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

// The family tables: every model key the description files may name stands in
// exactly one of them.
TDriverTable DispatchDrivers();
TDriverTable HeatDrivers();
TDriverTable MeteringDrivers();

// Registers every driver of a family with the program's device factory.
void RegisterDispatchDrivers();
void RegisterHeatDrivers();
void RegisterMeteringDrivers();

// Registers the drivers of one table with a factory: each device its creator
// makes gets the descriptor's type code and first period (the constructors do
// not repeat them). Rows without a creator are left out, so a description line
// naming such a key is refused as an unknown device. The rows must outlive the
// factory (the tables are static).
void RegisterDrivers(TDeviceFactory& Factory, TDriverTable Table);
