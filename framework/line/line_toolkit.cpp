#include "framework/line/line_toolkit.h"

#include <algorithm>
#include <cstdlib>

#include "framework/archive/archive_records.h"
#include "framework/line/nyl_transport.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/str_utils.h"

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
  // a negative speed is no speed the line has: the warning line names it
  // as written, not as its unsigned form
  int32_t given;
  Device.GetParamInt("SPEED", given, static_cast<int32_t>(Default));
  p.Given = static_cast<uint32_t>(given);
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
