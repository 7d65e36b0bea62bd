#include "framework/line/meter_list.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "framework/line/nyl_transport.h"
#include "platform/rtl/datetime.h"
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

int64_t WholeMinutesApart(TDateTime A, TDateTime B) { return std::llabs(DateTimeToMs(A) - DateTimeToMs(B)) / 60000; }

bool ClockNeedsSetting(bool SynTime, const TDataSource& Device, TDateTime Clock, int64_t Limit) {
  return SynTime && Device.TimeShifted && WholeMinutesApart(Clock, Now()) > Limit;
}

TDateTime FirstRecordDayOrMonth(TDateTime Clock, int32_t Type, int32_t MonthsBack) {
  if (Type == atDay) return DateOf(Clock) - 1;
  if (Type != atMonth) return 0.0;
  uint16_t y, m, d;
  DecodeDate(Clock, y, m, d);
  const int32_t months = y * 12 + (m - 1) - MonthsBack;
  return EncodeDate(months / 12, months % 12 + 1, 1);
}

bool IsYesterday(TDateTime Time, TDateTime Clock) { return DateOf(Time) == DateOf(Clock) - 1; }

bool SameTime(TDateTime A, TDateTime B) { return std::llabs(DateTimeToMs(A) - DateTimeToMs(B)) < 1; }

TSpeedParam SpeedFromParam(TDataSource& Device, uint32_t Default, std::initializer_list<uint32_t> Allowed,
                           uint32_t Fallback, const std::string& ErrorText, bool ToDebugLog) {
  TSpeedParam p;
  Device.GetParamDWord("SPEED", p.Given, Default);
  p.Supported = std::find(Allowed.begin(), Allowed.end(), p.Given) != Allowed.end();
  const uint32_t speed = p.Supported ? p.Given : Fallback;
  if (!p.Supported) {
    Device.ParamNotTaken("SPEED", (Fallback == Default ? "default " : "") + IntToStr(int64_t{Fallback}));
    if (ToDebugLog)
      Device.DebugLog(ErrorText);
    else
      Device.DeviceLog(ErrorText);
  }
  p.Code = NYLSpeedCode(speed, 0);
  return p;
}
