// Stand-in for the device list's own operations until the poll pass lands.
#include "core/device_list.h"
#include "core/include_stack.h"
#include "core/script_host.h"

class TTimerList {};  // the script timers are not built yet

TDeviceList::TDeviceList() = default;

// The explicit resets fix the order of release independently of the member order. The devices go
// last, so they still exist while the other parts are destroyed.
TDeviceList::~TDeviceList() {
  IncludeStack.reset();
  Calc.reset();
  Equates.reset();
  PortList.reset();
  ChannelList.reset();
  Timers.reset();
  Script.reset();
  Devices.clear();
}

int32_t TDeviceList::CountByState(uint16_t) { return 0; }
void TDeviceList::ChannelChanged(TChannel*) {}
void TDeviceList::Warning(const std::string&) {}
void TDeviceList::PrepareChannels() {}

void TDeviceList::Add(std::unique_ptr<TDataSource> Device) {
  // Must precede the move, which leaves Device empty.
  Device->Owner = this;
  Devices.push_back(std::move(Device));
}

// IDs are compared only by their side of 1000: 5 matches 999, but 999 does not match 1000. The
// device added first wins.
TDataSource* TDeviceList::FindByAddress(uint8_t Address, uint16_t ID, uint8_t ZAMNumber) const {
  for (const auto& d : Devices)
    if (d->HUXAddress == Address && d->ZAMNumber == ZAMNumber && (d->ID < 1000) == (ID < 1000)) return d.get();
  return nullptr;
}

TDataSource* FindDeviceByNumber(const TDeviceList& List, uint16_t Number) {
  for (const auto& d : List.Devices)
    if (d->ID == Number) return d.get();
  return nullptr;
}
