#include "framework/line/meter_list.h"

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
  for (size_t n = 0; addresses.size() < Rule.MaxMeters; ++n) {
    const std::string key = Rule.Stem + IntToStr(static_cast<int64_t>(n));
    uint32_t value = 0;
    // a number beyond 32 bits ends the list; a negative one is its unsigned
    // form, of which a plain address takes the bits it has on the line
    const bool plain = !Rule.Address && Rule.Modulo == 0;
    const bool given = Device.GetParamDWord(key, value, 0, {.Instead = kTakenAsAbsent}, plain ? Rule.Mask : UINT32_MAX);
    const bool first = n == 0 && Rule.FirstAlwaysTaken;
    if (!given && !first) break;
    uint32_t address = value;
    if (Rule.Address) {
      address = Rule.Address(value, n);
      value = address;
    } else if (Rule.Modulo != 0) {
      address = (value % Rule.Modulo) & Rule.Mask;
    } else {
      // the bits the address has on the line; a wider value is cut, and the
      // list goes on
      address = Device.ParamLowBits(key, value, Rule.Mask);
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
