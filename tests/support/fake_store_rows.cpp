/*
 * Turns the rows of the fake store into short texts that tests can compare whole. IsRecord picks
 * the rows of one record and ShortRow writes a row's value; the public functions differ in which
 * rows they take, how they prefix them and whether they sort. RecordsNotIn builds on StoredRecords
 * to compare a run with faults against one without.
 */
#include "tests/support/fake_store_rows.h"

#include <algorithm>

#include "core/support/number_helpers.h"
#include "framework/archive/archive_records.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/float_text.h"

namespace {

// An empty DevID matches every device here; the functions that compare DevID themselves have no
// such wildcard.
bool IsRecord(const TFakeArchiveStore::TRow& Row, const std::string& DevID, int32_t RecType, TDateTime T) {
  return (DevID.empty() || Row.DevID == DevID) && Row.RecTypeID == RecType && DateTimeToMs(Row.Time) == DateTimeToMs(T);
}

// An empty row loses its parameter number here; RecordFields keeps it.
std::string ShortRow(const TFakeArchiveStore::TRow& Row) {
  return Row.Val ? std::to_string(Row.ParamID) + "=" + FloatToShortStr(*Row.Val) : "empty";
}

}  // namespace

std::vector<std::string> RecordRows(const TFakeArchiveStore& Store, const std::string& DevID, int32_t RecType,
                                    TDateTime T) {
  std::vector<std::string> out;
  for (const auto& row : Store.Data)
    if (IsRecord(row, DevID, RecType, T)) out.push_back(ShortRow(row));
  return out;
}

std::vector<std::string> RecordFields(const TFakeArchiveStore& Store, const std::string& DevID, int32_t RecType,
                                      TDateTime T) {
  std::vector<std::string> out;
  for (const auto& row : Store.Data)
    if (IsRecord(row, DevID, RecType, T))
      out.push_back(std::to_string(row.ParamID) + "=" + (row.Val ? FloatToStr(*row.Val) : "empty"));
  return out;
}

std::vector<std::string> RecordTimes(const TFakeArchiveStore& Store, const std::string& DevID, int32_t RecType) {
  std::vector<std::string> out;
  // RowsPerTime is a map keyed by milliseconds, so each time appears once, in time order, however
  // many fields the record has.
  for (const auto& [ms, rows] : Store.RowsPerTime(DevID, RecType)) out.push_back(FakeStoreTime(MsToDateTime(ms)));
  return out;
}

std::vector<std::string> DayRows(const TFakeArchiveStore& Store, const std::string& DevID) {
  std::vector<std::string> out;
  for (const auto& row : Store.Data) {
    if (row.DevID != DevID || row.RecTypeID != RecTypeID(atDay)) continue;
    out.push_back(FormatDateTime("yyyy-mm-dd", row.Time) + " " + ShortRow(row));
  }
  // Sorted as text: the date form puts days in time order, but within a day parameter "10=" comes
  // before "2=", and "empty" comes after the numbers.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> StoredRows(const TFakeArchiveStore& Store) {
  std::vector<std::string> out;
  for (const auto& row : Store.Data)
    out.push_back(row.DevID + " " + std::to_string(row.RecTypeID) + " " + FakeStoreTime(row.Time) + " " +
                  ShortRow(row));
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::vector<std::string>> StoredRecords(const TFakeArchiveStore& Store) {
  std::map<std::string, std::vector<std::string>> out;
  // The key stops at the minute, so records of one device and type within the same minute share an
  // entry.
  for (const auto& row : Store.Data)
    out[row.DevID + " " + std::to_string(row.RecTypeID) + " " + FakeStoreTime(row.Time)].push_back(ShortRow(row));
  return out;
}

// Looks one way only: a record in Clean that Store lacks is not reported. Rows are compared in
// stored order, so the same fields written in another order count as different. A record holding
// 5=400 where Clean has 5=500 gives "WOP_7 2 2023-03-14 00:00: 5=400, not 5=500".
std::vector<std::string> RecordsNotIn(const TFakeArchiveStore& Store,
                                      const std::map<std::string, std::vector<std::string>>& Clean) {
  const auto joined = [](const std::vector<std::string>& Rows) {
    std::string s;
    // The separator goes before each row but the first: "5=500 6=1".
    for (const std::string& r : Rows) s += (s.empty() ? "" : " ") + r;
    return s;
  };
  std::vector<std::string> out;
  for (const auto& [key, rows] : StoredRecords(Store)) {
    const auto it = Clean.find(key);
    if (it == Clean.end())
      out.push_back(key + ": " + joined(rows) + ", not stored without faults");
    else if (it->second != rows)
      out.push_back(key + ": " + joined(rows) + ", not " + joined(it->second));
  }
  return out;
}
