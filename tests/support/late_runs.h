// The runs of a late-answer test: a line without faults first, then every
// N-th answer held 2, 5 and 10 times the device's wait for it, the answers
// behind it held too (in order, as on one line) or overtaking it; and the
// records a run stored compared with those of the line without faults.
//
//   std::vector<std::string> clean;
//   for (const TLateRun& run : LateRuns()) {
//     SCOPED_TRACE(run.Name);
//     TMeterRig<TSimPSCLine> r(...);
//     if (run.Times > 0) DelayEveryNth(r.Line, 5, run.Times * kWaitMs, run.Overtaken);
//     ... WrongValuesShown(r.Rig, ...)
//     const auto rows = StoredRows(r.Store());
//     if (run.Times == 0) clean = rows;
//     EXPECT_TRUE(RecordsUnlikeClean(rows, clean).empty());
//   }
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

struct TLateRun {
  std::string Name;
  int Times = 0;  // the lateness in waits of the device; 0: no faults
  bool Overtaken = false;
};

inline std::vector<TLateRun> LateRuns() {
  std::vector<TLateRun> runs = {{"no faults", 0, false}};
  for (int times : {2, 5, 10})
    for (bool overtaken : {false, true})
      runs.push_back(
          {std::to_string(times) + "x the wait, " + (overtaken ? "overtaken" : "in order"), times, overtaken});
  return runs;
}

// The record of a row of StoredRows: "DevID type yyyy-mm-dd hh:nn".
inline std::string RecordOfRow(const std::string& Row) {
  size_t at = 0;
  for (int blank = 0; blank < 4 && at != std::string::npos; ++blank) at = Row.find(' ', at + 1);
  return Row.substr(0, at);
}

// The rows of StoredRows grouped by record.
inline std::map<std::string, std::set<std::string>> RecordsOfRows(const std::vector<std::string>& Rows) {
  std::map<std::string, std::set<std::string>> out;
  for (const std::string& row : Rows) out[RecordOfRow(row)].insert(row);
  return out;
}

// The records of Rows (StoredRows) that are not as a line without faults
// stored them (Clean): a field stored wrong, missing or more, an empty
// record, or a record that line did not store at all.
inline std::vector<std::string> RecordsUnlikeClean(const std::vector<std::string>& Rows,
                                                   const std::vector<std::string>& Clean) {
  const auto clean = RecordsOfRows(Clean);
  std::vector<std::string> out;
  for (const auto& [record, rows] : RecordsOfRows(Rows)) {
    const auto it = clean.find(record);
    if (it == clean.end() || it->second != rows) {
      std::string text = record + ":";
      for (const std::string& row : rows) text += " " + row.substr(record.size() + 1);
      out.push_back(text);
    }
  }
  return out;
}

// How many records Rows (StoredRows) hold.
inline size_t RecordCount(const std::vector<std::string>& Rows) { return RecordsOfRows(Rows).size(); }
