/*
 * Converts between day counts held as doubles and calendar or clock fields. Decoding first rounds
 * the value to whole milliseconds, then splits these into a day number and a time of day, and the
 * day number goes through integer calendar arithmetic. The Try encoders check ranges and leave
 * Result untouched on failure; the plain encoders wrap them and raise EConvertError instead.
 * Parsing a time text ends in the same range check.
 */
#include "platform/rtl/datetime.h"

#include <cmath>

namespace {
constexpr int64_t kMsPerDay = 86400000;

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Days since 1970-01-01 (Howard Hinnant's algorithm).
  y -= m <= 2;
  // Works in 400-year blocks of 146097 days; taking off 399 first makes the division round down
  // for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Months count from March, so the leap day falls at the end of the year and needs no special
  // case: March 1 is day 0, January 1 is day 306 of the year before.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back: 0 is March, 9 December, 10 January. January and February
  // then belong to the next calendar year.
  m = mp + (mp < 10 ? 3 : -9);
  y += (m <= 2);
}

constexpr int64_t kEpochTo1970 = 25569;  // day count of 1970-01-01
}  // namespace

bool IsLeapYear(int Year) { return (Year % 4 == 0) && ((Year % 100 != 0) || (Year % 400 == 0)); }

int DaysInMonth(int Year, int Month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Month < 1 || Month > 12) return 0;
  return days[Month - 1] + ((Month == 2 && IsLeapYear(Year)) ? 1 : 0);
}

bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result) {
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > DaysInMonth(Year, Month))
    return false;
  Result = static_cast<double>(DaysFromCivil(Year, Month, Day) + kEpochTo1970);
  return true;
}

bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result) {
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 || MSec > 999)
    return false;
  // The largest sum, 86399999, fits an int. 06:00 gives 21600000 / 86400000 = 0.25.
  Result = static_cast<double>(((Hour * 60 + Min) * 60 + Sec) * 1000 + MSec) / static_cast<double>(kMsPerDay);
  return true;
}

TDateTime EncodeDate(int Year, int Month, int Day) {
  TDateTime r;
  if (!TryEncodeDate(Year, Month, Day, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec) {
  TDateTime r;
  if (!TryEncodeTime(Hour, Min, Sec, MSec, r)) throw EConvertError("Invalid argument to time encode");
  return r;
}

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec) {
  TDateTime d = EncodeDate(Year, Month, Day);
  TDateTime t = EncodeTime(Hour, Min, Sec, MSec);
  // Before day 0 the time is taken away instead of added: 1899-12-29 06:00 is day -1 with 0.25,
  // stored as -1.25.
  return d >= 0 ? d + t : d - t;
}

namespace {
// Day counts beyond 9999-12-31 (or not finite) are no dates.
bool InDateRange(TDateTime t) { return std::isfinite(t) && std::fabs(t) <= 2958466.0; }
}  // namespace

int64_t DateTimeToMs(TDateTime t) {
  // Values out of range give 0, the same as day 0 at midnight. The test also keeps NaN and huge
  // values away from llround.
  if (!InDateRange(t)) return 0;
  // Pascal keeps the sign on the whole value for dates before day 0: the
  // fraction is always a positive time of day. We only need days >= 0 in
  // practice, and treat negative values the same way.
  if (t >= 0) return static_cast<int64_t>(std::llround(t * static_cast<double>(kMsPerDay)));
  double days = std::trunc(t);
  double frac = std::fabs(t - days);
  return static_cast<int64_t>(days) * kMsPerDay + static_cast<int64_t>(std::llround(frac * kMsPerDay));
}

TDateTime MsToDateTime(int64_t ms) { return static_cast<double>(ms) / static_cast<double>(kMsPerDay); }

TDateParts DecodeDateTime(TDateTime t) {
  TDateParts p;
  if (!InDateRange(t)) return p;  // all zero: no date
  // Rounding before the split lets a time that rounds up to midnight carry into the next day
  // instead of giving hour 24.
  int64_t ms = DateTimeToMs(t);
  int64_t days, tod;
  if (t >= 0) {
    days = ms / kMsPerDay;
    tod = ms % kMsPerDay;
  } else {
    days = ms / kMsPerDay;  // truncated toward zero, time of day kept positive
    tod = ms - days * kMsPerDay;
    if (tod < 0) tod = -tod;
  }
  int64_t y, m, d;
  CivilFromDays(days - kEpochTo1970, y, m, d);
  // Day 2958466 passes the range test but is 10000-01-01. Its date fields become zero, while the
  // time and weekday are still filled in.
  if (y < 0 || y > 9999) {
    y = 0;
    m = 0;
    d = 0;
  }
  p.Year = static_cast<uint16_t>(y);
  p.Month = static_cast<uint16_t>(m);
  p.Day = static_cast<uint16_t>(d);
  p.Hour = static_cast<uint16_t>(tod / 3600000);
  p.Min = static_cast<uint16_t>((tod / 60000) % 60);
  p.Sec = static_cast<uint16_t>((tod / 1000) % 60);
  p.MSec = static_cast<uint16_t>(tod % 1000);
  // 1899-12-30 (day 0) was a Saturday.
  int64_t dow = ((days % 7) + 7 + 6) % 7;  // 0 = Sunday
  // Stored as 1 for Sunday to 7 for Saturday, which leaves 0 for no date. Day 0 gives (0 + 7 + 6)
  // % 7 = 6, stored as 7.
  p.DayOfWeek = static_cast<uint16_t>(dow + 1);
  return p;
}

void DecodeDate(TDateTime t, uint16_t& Year, uint16_t& Month, uint16_t& Day) {
  TDateParts p = DecodeDateTime(t);
  Year = p.Year;
  Month = p.Month;
  Day = p.Day;
}

void DecodeTime(TDateTime t, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec) {
  TDateParts p = DecodeDateTime(t);
  Hour = p.Hour;
  Min = p.Min;
  Sec = p.Sec;
  MSec = p.MSec;
}

int DayOfWeek(TDateTime t) { return DecodeDateTime(t).DayOfWeek; }

TDateTime DateOf(TDateTime t) { return static_cast<double>(DateTimeToMs(t) / kMsPerDay); }

TDateTime TimeOf(TDateTime t) {
  int64_t ms = DateTimeToMs(t);
  int64_t tod = ms % kMsPerDay;
  if (tod < 0) tod = -tod;
  return MsToDateTime(tod);
}

// Reads h:m, optionally with :s and then .fraction, with spaces allowed around it. Result is
// written only when the whole text is valid.
bool TryStrToTime(const std::string& Text, TDateTime& Result) {
  size_t i = 0;
  const size_t n = Text.size();
  while (i < n && Text[i] == ' ') ++i;
  // A number of MinDigits..MaxDigits decimal digits.
  auto number = [&](size_t MaxDigits, int& Value) {
    size_t d = 0;
    Value = 0;
    while (i < n && d < MaxDigits && Text[i] >= '0' && Text[i] <= '9') {
      Value = Value * 10 + (Text[i] - '0');
      ++i;
      ++d;
    }
    return d > 0;
  };
  int h = 0, m = 0, s = 0, z = 0;
  // At most two digits are taken, so in "123:00" the colon test meets the 3 and fails.
  if (!number(2, h) || i >= n || Text[i] != ':') return false;
  ++i;
  if (!number(2, m)) return false;
  if (i < n && Text[i] == ':') {
    ++i;
    if (!number(2, s)) return false;
    if (i < n && Text[i] == '.') {
      ++i;
      size_t start = i;
      if (!number(3, z)) return false;
      // Scales a short fraction to milliseconds: ".5" becomes 500 and ".05" becomes 50.
      for (size_t k = i - start; k < 3; ++k) z *= 10;
    }
  }
  while (i < n && Text[i] == ' ') ++i;
  if (i != n) return false;
  // The digits alone allow 24:00 or 12:75; the range check here rejects them.
  return TryEncodeTime(h, m, s, z, Result);
}
