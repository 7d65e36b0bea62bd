/*
 * Turns a day count into text by walking a pattern once from left to right. The moment is decoded
 * into its parts up front; each specifier then appends one piece to a shared output string.
 * Compound specifiers such as "c" and "t" call the same walk again on a built-in pattern, with a
 * depth limit on the nesting. An optional check is told the coming length before text is added,
 * and the public functions differ only in whether they pass one.
 */
#include "platform/rtl/date_format.h"

#include <cstdio>
#include <utility>

#include "platform/rtl/datetime.h"

namespace {

const char* const kShortDate = "d/m/y";
const char* const kLongDate = "dd\" \"mmmm\" \"yyyy";
const char* const kShortTime = "hh:nn";
const char* const kLongTime = "hh:nn:ss";
const char kDateSeparator = '-';
const char kTimeSeparator = ':';

const char* const kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

char Up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Only the text is folded to upper case, so word must already be upper case. A text that ends
// before the word does is no match.
bool StartsWithText(const std::string& s, size_t i, const char* word) {
  for (size_t k = 0; word[k]; ++k)
    if (i + k >= s.size() || Up(s[i + k]) != word[k]) return false;
  return true;
}

// Pads with zeros but never cuts: 7 at width 2 gives "07", 123 at width 2 stays "123".
std::string Num(int v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  return buf;
}

// Whether the pattern holds an am/pm marker outside quotes (then hours run
// on the 12-hour clock).
bool HasAmPm(const std::string& f) {
  // Quoted text is jumped over, so a marker inside it does not switch the clock to 12 hours. An
  // unclosed quote hides the rest of the pattern.
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '"' || f[i] == '\'') {
      i = f.find(f[i], i + 1);
      if (i == std::string::npos) return false;
    } else if (StartsWithText(f, i, "AM/PM") || StartsWithText(f, i, "A/P") || StartsWithText(f, i, "AMPM")) {
      return true;
    }
  }
  return false;
}

// Separators, am/pm markers and "c" take one character of a run of equal
// letters at a time; every other letter takes its whole run.
bool TakesOneCharacter(char u) { return u == '/' || u == ':' || u == 'A' || u == 'C'; }

class TDateFormatter {
 public:
  TDateFormatter(TDateTime t, const TGrowthCheck* between) : FParts(DecodeDateTime(t)), FBetween(between) {}

  void Run(const std::string& f, int depth = 0) {
    const bool twelve = HasAmPm(f);
    // Tells minutes from months for "m". An hour specifier sets it and other date or time
    // specifiers clear it, while separators and literal text leave it alone: in "hh:mm" the mm is
    // minutes, in "hh:nn mm" it is the month.
    bool afterHour = false;
    size_t i = 0;
    while (i < f.size()) {
      // The check sees every piece: a piece of fixed form adds a few
      // characters, literal text and a run of a letter announce their length.
      Grow(0);
      char c = f[i];
      char u = Up(c);
      if (c == '"' || c == '\'') {
        size_t end = f.find(c, i + 1);
        // An unclosed quote makes the rest of the pattern literal; i then passes the end and the
        // loop stops.
        if (end == std::string::npos) end = f.size();
        Grow(end - i - 1);
        FOut.append(f, i + 1, end - i - 1);
        i = end + 1;
        continue;
      }
      // From here run is the number of pattern characters this step consumes. Letters are compared
      // without case, so "Dd" is a run of two.
      size_t run = 1;
      if (!TakesOneCharacter(u))
        while (i + run < f.size() && Up(f[i + run]) == u) ++run;
      switch (u) {
        case '/':
          FOut += kDateSeparator;
          run = 1;
          break;
        case ':':
          FOut += kTimeSeparator;
          run = 1;
          break;
        case 'A':
          run = AmPm(f, i);
          if (run == 0) {
            FOut += 'A';
            run = 1;
          } else {
            afterHour = false;
          }
          break;
        case 'C':
          run = 1;
          if (depth < 2) {
            Run(kShortDate, depth + 1);
            // Milliseconds count too: half a second after midnight still adds " 00:00:00", while
            // exact midnight writes the date alone.
            if (FParts.Hour || FParts.Min || FParts.Sec || FParts.MSec) {
              FOut += ' ';
              Run(kLongTime, depth + 1);
            }
          }
          afterHour = false;
          break;
        case 'D':
          // DayOfWeek runs from 1 for Sunday, so adding 6 modulo 7 gives the table index: Sunday 1
          // becomes 0, Saturday 7 becomes 6. The 0 of a value that is no date also lands inside
          // the table, at 6.
          if (run == 1)
            FOut += std::to_string(FParts.Day);
          else if (run == 2)
            FOut += Num(FParts.Day, 2);
          else if (run == 3)
            FOut += kShortDays[(FParts.DayOfWeek + 6) % 7];
          else if (run == 4)
            FOut += kLongDays[(FParts.DayOfWeek + 6) % 7];
          else if (depth < 2)
            Run(run == 5 ? kShortDate : kLongDate, depth + 1);
          afterHour = false;
          break;
        case 'M':
          // Three or more letters mean a month name even after an hour. A month of 0, from a value
          // that is no date, writes nothing, which also keeps the name tables from being read at
          // index -1.
          if (afterHour && run <= 2) {
            FOut += run == 1 ? std::to_string(FParts.Min) : Num(FParts.Min, 2);
          } else if (FParts.Month >= 1 && FParts.Month <= 12) {
            if (run == 1)
              FOut += std::to_string(FParts.Month);
            else if (run == 2)
              FOut += Num(FParts.Month, 2);
            else if (run == 3)
              FOut += kShortMonths[FParts.Month - 1];
            else
              FOut += kLongMonths[FParts.Month - 1];
          }
          afterHour = false;
          break;
        case 'Y':
          FOut += run <= 2 ? Num(FParts.Year % 100, 2) : Num(FParts.Year, 4);
          afterHour = false;
          break;
        case 'H': {
          int h = FParts.Hour;
          if (twelve) {
            // Hours 0 and 12 both show as 12, and 13 shows as 1.
            h %= 12;
            if (h == 0) h = 12;
          }
          FOut += run == 1 ? std::to_string(h) : Num(h, 2);
          afterHour = true;
          break;
        }
        case 'N':
          FOut += run == 1 ? std::to_string(FParts.Min) : Num(FParts.Min, 2);
          afterHour = false;
          break;
        case 'S':
          FOut += run == 1 ? std::to_string(FParts.Sec) : Num(FParts.Sec, 2);
          afterHour = false;
          break;
        case 'Z':
          FOut += run == 1 ? std::to_string(FParts.MSec) : Num(FParts.MSec, 3);
          afterHour = false;
          break;
        case 'T':
          if (depth < 2) Run(run == 1 ? kShortTime : kLongTime, depth + 1);
          afterHour = false;
          break;
        default:
          // The run is announced before it is appended, so a check that throws stops a very long
          // run before memory is taken for it.
          Grow(run);
          FOut.append(run, u);
          break;
      }
      i += run;
    }
  }

  // The text made, taken out of the formatter.
  std::string Take() { return std::move(FOut); }

  // Before the text grows by More characters.
  void Grow(size_t More) const {
    if (FBetween) (*FBetween)(FOut.size() + More);
  }

 private:
  // Writes the am/pm marker at f[i] and returns its length (0 when none).
  size_t AmPm(const std::string& f, size_t i) {
    const bool pm = FParts.Hour >= 12;
    if (StartsWithText(f, i, "AM/PM")) {
      // Copies the half that applies from the pattern itself, which keeps its case: at 15:00
      // "am/pm" gives "pm", taken from offset 3.
      FOut.append(f, pm ? i + 3 : i, 2);
      return 5;
    }
    if (StartsWithText(f, i, "A/P")) {
      FOut += f[pm ? i + 2 : i];
      return 3;
    }
    if (StartsWithText(f, i, "AMPM")) {
      FOut += pm ? "PM" : "AM";
      return 4;
    }
    return 0;
  }

  TDateParts FParts;
  // Borrowed and may be null; the check must outlive the formatter.
  const TGrowthCheck* FBetween;
  std::string FOut;
};

std::string Formatted(const std::string& Pattern, TDateTime t, const TGrowthCheck* Between) {
  TDateFormatter f(t, Between);
  static const std::string kDefault = "c";
  f.Run(Pattern.empty() ? kDefault : Pattern);  // the pattern as it is, not a copy
  f.Grow(0);
  return f.Take();
}

}  // namespace

std::string FormatDateTime(const std::string& Pattern, TDateTime t) { return Formatted(Pattern, t, nullptr); }

std::string FormatDateTime(const std::string& Pattern, TDateTime t, const TGrowthCheck& Between) {
  return Formatted(Pattern, t, &Between);
}

std::string DateToStr(TDateTime t) { return FormatDateTime(kShortDate, t); }
std::string TimeToStr(TDateTime t) { return FormatDateTime(kLongTime, t); }
std::string DateTimeToStr(TDateTime t) { return FormatDateTime("c", t); }
