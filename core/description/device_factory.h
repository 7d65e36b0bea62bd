// The device factory: model key of a description line -> new device. The
// driver tables register their keys at program start; the parser creates
// every device through here. The factory knows no driver by name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/device/data_source.h"

// Creates one device: Port is the bus port of the line's section (nullptr in
// [DIRECT] or for a thread without one), Address the bus address (255 in
// [DIRECT]), ID the device number. May return nullptr when the model refuses
// the line (a network unit offered a bus port).
using TDeviceCreator = std::function<std::unique_ptr<TDataSource>(TResource* Port, uint8_t Address, uint16_t ID)>;

class TDeviceFactory {
 public:
  // Registers (or replaces) the creator of a key.
  void Register(const std::string& Key, TDeviceCreator Creator);
  void Unregister(const std::string& Key);
  bool IsRegistered(const std::string& Key) const;
  // The creator of a key (empty when none).
  TDeviceCreator Creator(const std::string& Key) const;
  std::vector<std::string> Keys() const;
  // The new device (owned by the caller), or nullptr for an unknown key.
  std::unique_ptr<TDataSource> Create(const std::string& Key, TResource* Port, uint8_t Address, uint16_t ID) const;

 private:
  std::map<std::string, TDeviceCreator> FCreators;
};

// The program's factory. Filled in the main thread before any configuration
// is loaded; read-only afterwards.
TDeviceFactory& DeviceFactory();

// Registers a creator for its lifetime and restores what was there before
// (tests that bring their own devices).
class TDeviceRegistration {
 public:
  TDeviceRegistration(const std::string& Key, TDeviceCreator Creator);
  ~TDeviceRegistration();
  TDeviceRegistration(const TDeviceRegistration&) = delete;
  TDeviceRegistration& operator=(const TDeviceRegistration&) = delete;

 private:
  std::string FKey;
  TDeviceCreator FPrevious;
  bool FHadPrevious;
};
