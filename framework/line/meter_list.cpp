#include "framework/line/meter_list.h"

#include "core/support/logger.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"

std::vector<uint32_t> ReadMeterList(TDataSource& Device, const TMeterListRule& Rule,
                                    const std::function<void(size_t N, uint32_t Address)>& Entry) {
  auto log = [&](const std::string& Text) {
    if (Text.empty()) return;
    if (Rule.ToDebugLog)
      Device.DebugLog(Text);
    else
      Device.DeviceLog(Text);
  };
  std::vector<uint32_t> addresses;
  size_t n = 0;
  for (; addresses.size() < Rule.MaxMeters; ++n) {
    const std::string key = Rule.Stem + IntToStr(static_cast<int64_t>(n));
    uint32_t value = 0;
    // a number no address can be (beyond 32 bits) ends the list; a negative
    // one is its unsigned 32-bit form
    const bool cut = !Rule.Address && Rule.Modulo == 0;  // the value is cut to Mask
    const bool given = Device.GetParamDWord(key, value, 0, {.Instead = kTakenAsAbsent}, cut ? Rule.Mask : UINT32_MAX);
    const bool first = n == 0 && Rule.FirstAlwaysTaken;
    if (!given && !first) break;
    uint32_t address = value;
    if (Rule.Address) {
      address = Rule.Address(value, n);
      value = address;
    } else if (Rule.Modulo != 0) {
      address = (value % Rule.Modulo) & Rule.Mask;
    } else {
      // the bits the address has on the line; a wider value is cut (the
      // reader's warning line says so), and the list goes on
      address = value & Rule.Mask;
    }
    if (value == 0 && !first && (!Rule.ZeroTaken || Rule.FirstAlwaysTaken)) break;
    addresses.push_back(address);
    if (Entry) Entry(n, address);
    if (value == 0 && (first ? Rule.FirstZeroEnds : Rule.ZeroTaken)) break;
  }
  if (Rule.SayCut && addresses.size() == Rule.MaxMeters) {
    const std::string key = Rule.Stem + IntToStr(static_cast<int64_t>(n));
    if (const TParameterItem* next = Device.FindParameter(key)) {
      std::string value;
      try {
        value = next->Value.AsString();
      } catch (const EVariantError&) {
      }
      Device.DeviceLog(key + " " + value + " is out of range, the list ends at " +
                           IntToStr(static_cast<int64_t>(Rule.MaxMeters)) + " meters",
                       LOG_WARNING);
    }
  }
  if (!addresses.empty()) {
    log(StrFmt(Rule.FoundText.c_str(), static_cast<int>(addresses.size())));
  } else if (Rule.HasDefault) {
    log(Rule.NoKeysText);
    addresses.push_back(Rule.DefaultAddress);
    if (Entry) Entry(kDefaultMeter, Rule.DefaultAddress);
  } else {
    log(Rule.NoKeysText);
    Device.SetState(Rule.NoMetersState);
  }
  return addresses;
}
