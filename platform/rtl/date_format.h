// Dates and times as text, as the Pascal run-time library writes them with
// its default settings: date separator "-", time separator ":", short date
// "d/m/y", long date "dd mmmm yyyy", short time "hh:nn", long time
// "hh:nn:ss", English month and day names, "AM"/"PM".
#pragma once

#include <string>

#include "platform/rtl/clock.h"
#include "platform/rtl/growth_check.h"

// Pascal FormatDateTime. Specifiers (any case):
//   d dd ddd dddd    day, two digits, short and long day name
//   ddddd dddddd     short / long date format
//   m mm mmm mmmm    month, two digits, short and long month name; m and mm
//                    right after an h or hh specifier are minutes
//   yy yyyy          two- / four-digit year (y and yyy as well)
//   h hh n nn s ss   hour, minute, second (hh, nn, ss with two digits)
//   z zzz            milliseconds (zz and zzz with three digits)
//   t tt             short / long time format
//   c                short date and long time (the time only when not 00:00:00)
//   am/pm a/p ampm   12-hour clock with these markers ("am/pm" keeps the
//                    pattern's case, "ampm" writes AM or PM)
//   / :              date and time separators
//   "text" 'text'    literal text
// An empty pattern is "c". Any other ASCII letter is written in upper case,
// other characters as they are.
std::string FormatDateTime(const std::string& Pattern, TDateTime t);
// The same with Between called before every piece of the result is added
// and once with the whole result's length.
std::string FormatDateTime(const std::string& Pattern, TDateTime t, const TGrowthCheck& Between);

std::string DateToStr(TDateTime t);      // "d/m/y":     "5-3-24"
std::string TimeToStr(TDateTime t);      // "hh:nn:ss":  "07:08:09"
std::string DateTimeToStr(TDateTime t);  // "c":         "5-3-24 07:08:09"
