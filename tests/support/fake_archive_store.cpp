/*
 * Keeps archive records and log events in vectors and plays the database's part for the code under
 * test. An operation first appends its text to Calls, then asks IsDown, and ends in Fail or
 * Succeed, which set or clear the last error text. The order matters, because IsDown matches
 * DownFor against the newest entry of Calls. Writes build their rows apart and append them to Data
 * only when nothing has failed, so a failed write or fill leaves Data as it was.
 */
#include "tests/support/fake_archive_store.h"

#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"

std::string FakeStoreTime(TDateTime T) { return FormatDateTime("yyyy-mm-dd hh:nn", T); }

// Returns false so that an operation can record its error and leave in one statement.
bool TFakeArchiveStore::Fail(const std::string& Msg) {
  FLastError = Msg;
  return false;
}

// A call must be in Calls before this runs, or DownFor is matched against the call before it. With
// DownFor "Fill", a fill fails while "WriteDBRecord ..." still goes through.
bool TFakeArchiveStore::IsDown() const {
  return Down || (!DownFor.empty() && !Calls.empty() && Calls.back().compare(0, DownFor.size(), DownFor) == 0);
}

bool TFakeArchiveStore::Succeed() {
  FLastError.clear();
  return true;
}

// Matches by leading text only: "Reg_" counts Reg_Device and Reg_VDevice but not RegisterArchive,
// and an empty prefix counts every call.
size_t TFakeArchiveStore::CountCalls(const std::string& Prefix) const {
  size_t n = 0;
  for (const std::string& c : Calls)
    if (c.compare(0, Prefix.size(), Prefix) == 0) ++n;
  return n;
}

// Times are compared as milliseconds, not as TDateTime values, so tiny differences between two
// computations of the same moment do not make two keys.
bool TFakeArchiveStore::HasKey(const std::string& DevID, int32_t RecTypeID, TDateTime Time, int32_t ParamID) const {
  for (const TRow& r : Data)
    if (r.DevID == DevID && r.RecTypeID == RecTypeID && DateTimeToMs(r.Time) == DateTimeToMs(Time) &&
        r.ParamID == ParamID)
      return true;
  return false;
}

// Goes straight into Data: no call is logged, and neither the key check nor the failure switches
// apply.
void TFakeArchiveStore::Store(const std::string& DevID, int32_t RecTypeID, TDateTime Time, std::optional<double> Val,
                              int32_t ParamID) {
  Data.push_back({DevID, RecTypeID, Time, ParamID, Val});
}

std::map<int64_t, int32_t> TFakeArchiveStore::RowsPerTime(const std::string& DevID, int32_t RecTypeID) const {
  std::map<int64_t, int32_t> m;
  for (const TRow& r : Data)
    if (r.DevID == DevID && r.RecTypeID == RecTypeID) ++m[DateTimeToMs(r.Time)];
  return m;
}

bool TFakeArchiveStore::GetDBVersion() {
  Calls.push_back("GetDBVersion");
  // Once a call has succeeded the version stays known, so later calls return true even with Down
  // set.
  if (FVersionKnown) return true;
  if (IsDown()) return Fail("server is down");
  FVersionKnown = true;
  return Succeed();
}

bool TFakeArchiveStore::Reg_Device(const std::string& HDevID, int32_t, const std::string&, const std::string&,
                                   const std::string&, const std::string&) {
  Calls.push_back("Reg_Device " + HDevID);
  return IsDown() ? Fail("server is down") : Succeed();
}

bool TFakeArchiveStore::Reg_VDevice(const std::string& VDevID, const std::string& HDevID) {
  Calls.push_back("Reg_VDevice " + VDevID + " " + HDevID);
  return IsDown() ? Fail("server is down") : Succeed();
}

bool TFakeArchiveStore::RegisterArchive(const std::string& DevID, int32_t, const std::string&, const std::string&,
                                        const std::string&, const std::string& Description) {
  Calls.push_back("RegisterArchive " + DevID + " " + Description);
  return IsDown() ? Fail("server is down") : Succeed();
}

bool TFakeArchiveStore::WriteAttribute(const std::string& DevID, const TAttrRecord* Attrs) {
  std::string call = "WriteAttribute " + DevID;
  if (Attrs)
    for (const auto& a : *Attrs) call += StrFmt(" %d=%s", static_cast<int>(a->Tag), a->Text.c_str());
  Calls.push_back(call);
  // The call is logged before this check, so a null Attrs still leaves "WriteAttribute <DevID>" in
  // Calls.
  if (!Attrs) return Fail("internal error: AttrRecord not aasigned");
  return IsDown() ? Fail("server is down") : Succeed();
}

bool TFakeArchiveStore::GetTimeLastDBRecord(const std::string& DevID, int32_t RecTypeID, TDateTime& Time,
                                            int32_t& Number) {
  Calls.push_back("GetTimeLastDBRecord " + DevID + " " + std::to_string(RecTypeID));
  if (IsDown()) return Fail("server is down");
  // These values stand when nothing matches: the call still succeeds, with time 0 and number -1.
  Time = 0;
  Number = -1;
  // A negative type asks for the datalog. There the last matching row in stored order wins,
  // whatever its time; for records the greatest time wins and Number stays -1.
  if (RecTypeID < 0) {
    if (!DataLog.empty()) {
      for (const TLogRow& r : DataLog)
        if (r.DevID == DevID) {
          Time = r.Time;
          Number = r.Number;
        }
    }
  } else {
    for (const TRow& r : Data)
      if (r.DevID == DevID && r.RecTypeID == RecTypeID && r.Time > Time) Time = r.Time;
  }
  return Succeed();
}

bool TFakeArchiveStore::WriteDBRecord(const std::string& DevID, int32_t RecTypeID, TDateTime Time,
                                      const TARCRecord& Fields) {
  Calls.push_back("WriteDBRecord " + DevID + " " + std::to_string(RecTypeID) + " " + FakeStoreTime(Time));
  // Reset before the first possible failure, so the flag tells how far this write got: false when
  // down or refused by FailWrites, true for a duplicate key, a failed commit or success.
  FRecordWritten = false;
  if (IsDown()) return Fail("server is down");
  // Each refused write uses up one: with 2 set, two writes fail here and the third goes on. Writes
  // that fail because the store is down do not count.
  if (FailWrites > 0) {
    --FailWrites;
    return Fail("insert failed");
  }
  std::vector<TRow> rows;
  // A record without fields is still stored, as one row with parameter 0 and no value, so its time
  // counts as taken.
  if (Fields.Empty()) rows.push_back({DevID, RecTypeID, Time, 0, std::nullopt});
  for (const auto& f : Fields) rows.push_back({DevID, RecTypeID, Time, f->ParamID, f->AsDouble()});
  for (const TRow& r : rows)
    if (HasKey(r.DevID, r.RecTypeID, r.Time, r.ParamID)) {
      // The key is stored already: the failure counts like one at the commit.
      FRecordWritten = true;
      return Fail("duplicate key value violates unique constraint");
    }
  FRecordWritten = true;
  // Reached only by writes without a duplicate key, so a duplicate does not use up FailCommits.
  if (FailCommits > 0) {
    --FailCommits;
    return Fail("commit failed");
  }
  Data.insert(Data.end(), rows.begin(), rows.end());
  return Succeed();
}

bool TFakeArchiveStore::FillEmptyDBRecords(const std::string& DevID, int32_t ArchiveType, TDateTime From, TDateTime To,
                                           TDateTime& Last) {
  Calls.push_back("Fill " + DevID + " " + std::to_string(ArchiveType) + " " + FakeStoreTime(From) + " " +
                  FakeStoreTime(To));
  if (IsDown()) return Fail("server is down");
  if (FailFills > 0) {
    --FailFills;
    return Fail("fill failed");
  }
  const int32_t id = RecTypeID(ArchiveType);
  // From version 0x0408 on the fill is not cut short; below it, one call stores at most FillLimit
  // rows and the caller continues from Last.
  const int32_t limit = Version >= 0x0408 ? INT32_MAX : FillLimit;
  std::vector<TRow> rows;
  TDateTime t = From;
  int32_t count = 0;
  for (;;) {
    // Only parameter 0 is looked up, the one empty records use. Rows gathered so far are dropped
    // on a duplicate, though Last may already have moved.
    if (HasKey(DevID, id, t, 0)) return Fail("duplicate key value violates unique constraint");
    rows.push_back({DevID, id, t, 0, std::nullopt});
    Last = t;
    t = NextArchiveTime(ArchiveType, t);
    ++count;
    // The end is inclusive, with 1 ms of tolerance for rounding. With daily steps from the 1st to
    // the 3rd, rows are made for the 1st, 2nd and 3rd, and the 4th ends the loop. The test comes
    // after the push, so From is always filled.
    if (DateTimeToMs(t) - DateTimeToMs(To) > 1 || count >= limit) break;
  }
  // The unlimited fill reports To itself, not the time of the last row made.
  if (Version >= 0x0408) Last = To;
  Data.insert(Data.end(), rows.begin(), rows.end());
  return Succeed();
}

bool TFakeArchiveStore::WriteLogRecord(const std::string& DevID, const TLogRecords& Events) {
  Calls.push_back("WriteLogRecord " + DevID + " " + std::to_string(Events.Count()));
  if (IsDown()) return Fail("server is down");
  for (const auto& e : Events) DataLog.push_back({DevID, e->Time, e->Code, e->AddInfo, e->Number});
  return Succeed();
}
