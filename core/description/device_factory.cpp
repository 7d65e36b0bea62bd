/*
 * Keeps a sorted map from model key to creator function and makes devices by calling the creator
 * found there. Lookups insert nothing: an unknown key gives an empty creator or nullptr.
 * TDeviceRegistration puts a creator into the shared factory and restores the former state when
 * destroyed, so nested registrations of one key must end in reverse order.
 */
#include "core/description/device_factory.h"

void TDeviceFactory::Register(const std::string& Key, TDeviceCreator Creator) { FCreators[Key] = std::move(Creator); }

void TDeviceFactory::Unregister(const std::string& Key) { FCreators.erase(Key); }

TDeviceCreator TDeviceFactory::Creator(const std::string& Key) const {
  auto it = FCreators.find(Key);
  return it == FCreators.end() ? TDeviceCreator() : it->second;
}

bool TDeviceFactory::IsRegistered(const std::string& Key) const { return FCreators.count(Key) != 0; }

std::vector<std::string> TDeviceFactory::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, creator] : FCreators) keys.push_back(key);
  return keys;
}

std::unique_ptr<TDataSource> TDeviceFactory::Create(const std::string& Key, TResource* Port, uint8_t Address,
                                                    uint16_t ID) const {
  auto it = FCreators.find(Key);
  // A key may hold an empty std::function, and calling one throws std::bad_function_call, so it is
  // treated like an unknown key.
  if (it == FCreators.end() || !it->second) return nullptr;
  return it->second(Port, Address, ID);
}

TDeviceFactory& DeviceFactory() {
  static TDeviceFactory factory;
  return factory;
}

TDeviceRegistration::TDeviceRegistration(const std::string& Key, TDeviceCreator Creator)
    : FKey(Key), FHadPrevious(false) {
  TDeviceFactory& f = DeviceFactory();
  if (f.IsRegistered(Key)) {
    FHadPrevious = true;
    FPrevious = f.Creator(Key);
  }
  f.Register(Key, std::move(Creator));
}

TDeviceRegistration::~TDeviceRegistration() {
  if (FHadPrevious)
    DeviceFactory().Register(FKey, std::move(FPrevious));
  else
    DeviceFactory().Unregister(FKey);
}
