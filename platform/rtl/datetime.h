// Date and time on TDateTime day counts (day 0 = 1899-12-30, local time).
// Decoding rounds to the millisecond first, so 10:00 plus n minutes never
// decodes as a millisecond early.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/clock.h"
#include "platform/rtl/exception.h"

struct TDateParts {
  uint16_t Year = 0, Month = 0, Day = 0;
  uint16_t Hour = 0, Min = 0, Sec = 0, MSec = 0;
  uint16_t DayOfWeek = 0;  // 1 = Sunday .. 7 = Saturday, as in Pascal
};

bool IsLeapYear(int Year);
int DaysInMonth(int Year, int Month);

// Raise EConvertError on an invalid date or time (as the run-time library does).
TDateTime EncodeDate(int Year, int Month, int Day);
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);
TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec);
// Non-raising forms; false on invalid input.
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result);
bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result);

// Whole milliseconds since day 0, rounded (negative values allowed); 0 for a
// value that is not finite or lies beyond year 9999.
int64_t DateTimeToMs(TDateTime t);
TDateTime MsToDateTime(int64_t ms);

// A value that is not finite or lies beyond year 9999 decodes as all zeros.
TDateParts DecodeDateTime(TDateTime t);
void DecodeDate(TDateTime t, uint16_t& Year, uint16_t& Month, uint16_t& Day);
void DecodeTime(TDateTime t, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec);
int DayOfWeek(TDateTime t);  // 1 = Sunday

// Pascal's Date / Time parts of a value.
TDateTime DateOf(TDateTime t);
TDateTime TimeOf(TDateTime t);

// Pascal's StrToTime with the default settings: "h:n", "h:n:s" or
// "h:n:s.z" (hours 0..23, minutes and seconds 0..59, one or two digits each,
// milliseconds one to three digits), blanks around allowed. False when the
// text is not such a time of day.
bool TryStrToTime(const std::string& Text, TDateTime& Result);
