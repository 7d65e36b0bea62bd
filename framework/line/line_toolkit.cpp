/*
 * Compares clock and archive times and settles the speed code a line runs at. The time helpers
 * keep no state, and the clock check builds on the whole-minute difference. SpeedFromParam leaves
 * reading, checking and fallback to ReadSpeed and only adds the driver's own log line.
 */
#include "framework/line/line_toolkit.h"

#include <algorithm>
#include <cstdlib>

#include "framework/archive/archive_records.h"
#include "framework/line/nyl_transport.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/str_utils.h"

int64_t WholeMinutesApart(TDateTime A, TDateTime B) { return std::llabs(DateTimeToMs(A) - DateTimeToMs(B)) / 60000; }

bool ClockNeedsSetting(bool SynTime, const TDataSource& Device, TDateTime Clock, int64_t Limit) {
  // With Limit 1, a clock 119 s off counts as 1 minute and is left alone; at 120 s it is set.
  return SynTime && Device.TimeShifted && WholeMinutesApart(Clock, Now()) > Limit;
}

TDateTime FirstRecordDayOrMonth(TDateTime Clock, int32_t Type, int32_t MonthsBack) {
  if (Type == atDay) return DateOf(Clock) - 1;
  if (Type != atMonth) return 0.0;
  uint16_t y, m, d;
  DecodeDate(Clock, y, m, d);
  // Counting months from year 0 lets the subtraction cross a year: February 2024 less 3 gives
  // 24286, which is November 2023.
  const int32_t months = y * 12 + (m - 1) - MonthsBack;
  return EncodeDate(months / 12, months % 12 + 1, 1);
}

bool IsYesterday(TDateTime Time, TDateTime Clock) { return DateOf(Time) == DateOf(Clock) - 1; }

bool SameTime(TDateTime A, TDateTime B) { return std::llabs(DateTimeToMs(A) - DateTimeToMs(B)) < 1; }

TSpeedParam ReadSpeed(TDataSource& Device, uint32_t Default, std::initializer_list<uint32_t> Allowed,
                      uint32_t Fallback) {
  TSpeedParam p;
  // Allowed must not be empty, since both iterators are dereferenced below.
  const auto [low, high] = std::minmax_element(Allowed.begin(), Allowed.end());
  double speed;
  const bool given = Device.GetParamListed("SPEED", speed, Default, {.Min = double(*low), .Max = double(*high)});
  p.Written = IntToStr(int64_t{Default});
  if (given) p.Written = Device.FindParameter("SPEED")->Value.AsString();
  // the unsigned 32-bit form (-1: 4294967295); a number beyond 32 bits is
  // no speed a line has
  const bool fits = speed >= INT32_MIN && speed <= UINT32_MAX;
  // The step through int64_t makes a negative speed wrap; casting a negative double straight to
  // unsigned is undefined. A fraction is dropped before the list is searched.
  p.Given = fits ? static_cast<uint32_t>(static_cast<int64_t>(speed)) : 0;
  p.Text = fits ? IntToStr(int64_t{p.Given}) : p.Written;
  p.Supported = fits && std::find(Allowed.begin(), Allowed.end(), p.Given) != Allowed.end();
  if (!p.Supported)
    Device.ParamNotTaken("SPEED", (Fallback == Default ? "default " : "") + IntToStr(int64_t{Fallback}));
  p.Code = NYLSpeedCode(p.Supported ? p.Given : Fallback, 0);
  return p;
}

TSpeedParam SpeedFromParam(TDataSource& Device, uint32_t Default, std::initializer_list<uint32_t> Allowed,
                           uint32_t Fallback, const std::string& ErrorText, bool ToDebugLog) {
  const TSpeedParam p = ReadSpeed(Device, Default, Allowed, Fallback);
  if (!p.Supported) {
    if (ToDebugLog)
      Device.DebugLog(ErrorText);
    else
      Device.DeviceLog(ErrorText);
  }
  return p;
}
