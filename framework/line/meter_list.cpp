#include "framework/line/meter_list.h"

#include <algorithm>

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
  // A value the address cannot hold is no address of this line: the key
  // counts as absent. Values the rule maps (a modulo, a function) are all
  // addresses.
  const TParamRange range{
      .Max = static_cast<double>(Rule.Address || Rule.Modulo != 0 ? UINT32_MAX : std::min(Rule.Mask, Rule.MaxAddress)),
      .Instead = kTakenAsAbsent};
  std::vector<uint32_t> addresses;
  for (size_t n = 0; addresses.size() < Rule.MaxMeters; ++n) {
    uint32_t value = 0;
    const bool given = Device.GetParamDWord(Rule.Stem + IntToStr(static_cast<int64_t>(n)), value, 0, range);
    const bool first = n == 0 && Rule.FirstAlwaysTaken;
    if (!given && !first) break;
    uint32_t address = value;
    if (Rule.Address) {
      address = Rule.Address(value, n);
      value = address;
    } else {
      if (Rule.Modulo != 0) address %= Rule.Modulo;
      address &= Rule.Mask;
    }
    if (value == 0 && !first && (!Rule.ZeroTaken || Rule.FirstAlwaysTaken)) break;
    addresses.push_back(address);
    if (Entry) Entry(n, address);
    if (value == 0 && (first ? Rule.FirstZeroEnds : Rule.ZeroTaken)) break;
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
