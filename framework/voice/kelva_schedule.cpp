/*
 * Decides at each tick whether a stored time of day lies between the previous tick and now.
 * ReadPoints fills the list, and PrevTime carries the end of one interval over as the start of the
 * next, so ticks must follow each other regularly.
 */
#include "framework/voice/kelva_schedule.h"

#include <string>

#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/str_utils.h"
#include "platform/rtl/win1251.h"

namespace {

// 00:01 as a time of day: a tick that went back before it passed midnight.
constexpr TDateTime kOneMinute = 1.0 / 1440.0;

}  // namespace

// Starting from now keeps points already past today from firing at the first tick.
KelvaSchedule::KelvaSchedule() : PrevTime(TimeOf(Now())) {}

bool KelvaSchedule::Add(TDateTime T) {
  if (Count >= MaxPoints) return false;
  Points[Count++] = TimeOf(T);
  return true;
}

bool KelvaSchedule::Tick(const TDataSource& Device) {
  const TDateTime cur = TimeOf(Now());
  Device.DebugLog("Tick: curTime=" + TimeToStr(cur) + " prevTime=" + TimeToStr(PrevTime) + " pointCount=" +
                  IntToStr(Count) + " point0=" + TimeToStr(Points[0]) + " curTime2=" + DateTimeToStr(cur));
  bool due = false;
  // From 10:00 back to 9:00 nothing fires. From 23:59:58 to 00:00:01 the midnight branch runs and
  // a point at 00:00 is due.
  if (PrevTime > cur && cur > kOneMinute) {
    due = false;  // the clock went back during the day
  } else if (PrevTime < cur) {
    // The start is excluded and the end included, so a point hit exactly fires in one tick only;
    // several points in one interval give a single true.
    for (uint8_t i = 0; i < Count; ++i)
      if (PrevTime < Points[i] && Points[i] <= cur) due = true;
  } else if (PrevTime > cur) {  // midnight passed
    for (uint8_t i = 0; i < Count; ++i)
      if (Points[i] > PrevTime || Points[i] <= cur) due = true;
  }
  if (due) Device.DebugLog("TICK run TK !");
  PrevTime = cur;
  return due;
}

void KelvaSchedule::ReadPoints(TDataSource& Device, bool ReportBadTime) {
  Device.DebugLog(Win1251("Тест-контроль включен. Моменты тестирования:"));
  for (int i = 0; Count < MaxPoints; ++i) {
    std::string text;
    if (!Device.GetParamStr("TIME" + IntToStr(i), text, "")) break;
    TDateTime t = 0;
    if (!TryStrToTime(text, t)) {
      if (ReportBadTime) Device.DebugLog(text + ": not a valid time string, yeah");
      break;
    }
    Add(t);
    Device.DebugLog(IntToStr(Count) + ": " + TimeToStr(t));
  }
  // Also reached when TIME0 is present but unreadable.
  if (Count == 0) {
    Add(EncodeTime(1, 0, 0, 0));
    Device.DebugLog(Win1251("По умолчанию - 1:00"));
  }
}
