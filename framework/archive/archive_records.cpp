/*
 * Computes the time stamps on which the reader's positions rest and carries the values, attributes
 * and log entries between driver and database. NextArchiveTime and PrevArchiveTime share one
 * stepping routine, so both truncate alike and a step forward undoes a step back from a period's
 * start. A time of 0 means not known throughout.
 */
#include "framework/archive/archive_records.h"

#include <algorithm>
#include <cmath>

#include "core/support/time_helpers.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/exception.h"

namespace {

constexpr int64_t kMsPerMinute = 60000;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;

// Steps are taken on whole milliseconds, so a long chain of steps never
// drifts from the minute it started on.
TDateTime AddMs(TDateTime T, int64_t Ms) { return MsToDateTime(DateTimeToMs(T) + Ms); }

// The first day of T's month moved by Months calendar months; T when that
// date does not exist.
TDateTime AddMonths(TDateTime T, int32_t Months) {
  uint16_t y, m, d;
  DecodeDate(T, y, m, d);
  // Counts months from year 0, so a step over New Year needs no special case: January 2024 less
  // one is 24287, which gives year 2023 and month 12. Months of 0 just truncates to the first day.
  int32_t index = static_cast<int32_t>(y) * 12 + (m - 1) + Months;
  TDateTime r;
  if (!TryEncodeDate(index / 12, index % 12 + 1, 1, r)) return T;
  return r;
}

TDateTime AddYears(TDateTime T, int32_t Years) {
  uint16_t y, m, d;
  DecodeDate(T, y, m, d);
  TDateTime r;
  if (!TryEncodeDate(y + Years, 1, 1, r)) return T;
  return r;
}

TDateTime StartOfDay(TDateTime T) {
  int64_t ms = DateTimeToMs(T);
  // Integer division rounds towards zero, so a time before day 0 needs one day less: -1 ms divides
  // to 0 but belongs to day -1.
  int64_t day = ms / kMsPerDay - (ms % kMsPerDay < 0 ? 1 : 0);
  return MsToDateTime(day * kMsPerDay);
}

// One step of Direction (+1 or -1) periods from the start of T's period.
TDateTime StepArchiveTime(int32_t Type, TDateTime T, int32_t Direction) {
  if (!std::isfinite(T)) return T;
  switch (Type) {
    case atMinute:
      return AddMs(TruncToMinutes(1, T), Direction * kMsPerMinute);
    case atMinute5:
      // Keeps the phase of T: 10:07:40 steps to 10:12, not 10:10.
      return AddMs(TruncToMinutes(1, T), Direction * 5 * kMsPerMinute);
    case atMinute30:
      return AddMs(TruncToMinutes(1, T), Direction * 30 * kMsPerMinute);
    case atHour:
      return AddMs(TruncToHour(T), Direction * kMsPerHour);
    case atDay:
      return AddMs(StartOfDay(T), Direction * kMsPerDay);
    case atMonth:
      return AddMonths(T, Direction);
    case atYear:
      return AddYears(T, Direction);
    default:
      return T;
  }
}

}  // namespace

int32_t RecTypeID(int32_t Type) {
  static constexpr int32_t ids[kArchiveTypeCount] = {0, 5, 6, 1, 2, 3, 4, -1};
  if (Type < 0 || Type >= kArchiveTypeCount) return -1;
  return ids[Type];
}

TDateTime NextArchiveTime(int32_t Type, TDateTime T) { return StepArchiveTime(Type, T, 1); }

TDateTime PrevArchiveTime(int32_t Type, TDateTime T) { return StepArchiveTime(Type, T, -1); }

TDateTime ArchiveStartToTime(int32_t Type, TDateTime Start) {
  // Keeps the not-known mark at exactly 0; truncating a tiny negative time would turn it into the
  // day before.
  if (std::fabs(Start) * kMsPerDay < 1.0) return 0.0;
  switch (Type) {
    case atHour:
      return TruncToHour(Start);
    case atDay:
      return StartOfDay(Start);
    case atMonth:
      return AddMonths(Start, 0);
    case atYear:
      return AddYears(Start, 0);
    default:
      return Start;
  }
}

// ---- records ---------------------------------------------------------------

TARCRecordField::TARCRecordField(int32_t AParamID, double AValue)
    : Value(AValue), ParamID(AParamID), Kind(KindDouble) {}

// Both arguments are int32_t, so swapped ones still compile. Value and Kind must change together,
// as the constructor has set both for a double.
std::unique_ptr<TARCRecordField> TARCRecordField::CreateInt(int32_t AValue, int32_t AParamID) {
  auto f = std::make_unique<TARCRecordField>(AParamID, 0.0);
  f->Value = Variant(AValue);
  f->Kind = KindInteger;
  return f;
}

double TARCRecord::FindValue(uint16_t AParamID) const {
  for (const auto& f : *this)
    if (f->ParamID == AParamID) return f->AsDouble();
  throw Exception("tag not found");
}

// Integer fields arrive as doubles, and Dst keeps what it already holds. Src and Dst must be
// different lists, since adding while iterating invalidates the iterators.
void CopyArcRecord(const TARCRecord& Src, TARCRecord& Dst) {
  for (const auto& f : Src) Dst.Add(std::make_unique<TARCRecordField>(f->ParamID, f->AsDouble()));
}

// Kind is not compared, so integer 5 equals double 5.0. Two NaN values count as equal, and lists
// of different length differ.
bool SameArcRecord(const TARCRecord& A, const TARCRecord& B) {
  return std::equal(A.begin(), A.end(), B.begin(), B.end(), [](const auto& F, const auto& G) {
    const double f = F->AsDouble(), g = G->AsDouble();
    return F->ParamID == G->ParamID && (f == g || (std::isnan(f) && std::isnan(g)));
  });
}

TAttrRecordField::TAttrRecordField(int32_t ATag, const std::string& AText)
    : Tag(ATag), Text(AText.size() > 255 ? AText.substr(0, 255) : AText) {}

void CopyAttrField(const TAttrRecordField& Src, TAttrRecord& Dst) { Dst.Add(Src.Tag, Src.Text); }

// Looks at every entry instead of trusting the list order; starting from Start keeps the reader's
// log position from moving back.
TDateTime TLogRecords::LastTime(TDateTime Start) const {
  TDateTime last = Start;
  for (const auto& e : *this)
    if (e->Time > last) last = e->Time;
  return last;
}

// The empty check is needed because Count() is unsigned and Count() - 1 would wrap round.
int32_t TLogRecords::LastNumber() const { return Empty() ? 0 : (*this)[Count() - 1].Number; }
