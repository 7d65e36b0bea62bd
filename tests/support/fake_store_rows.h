// The stored rows of the archive database in memory as short texts, for
// exact comparisons in the tests of archive devices.
//
//   EXPECT_EQ(RecordRows(r.Store(), "WOP_7", 2, EncodeDate(2023, 3, 14)), (std::vector<std::string>{"5=500"}));
//   EXPECT_EQ(DayRows(r.Store(), "WOP_7"), (std::vector<std::string>{"2023-03-14 5=500"}));
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/rtl/datetime.h"
#include "tests/support/fake_archive_store.h"

// The rows of the record of DevID (every device when empty) of a type at a
// time, in the order stored: "paramid=value" with the value in its shortest
// form, "empty" for an empty record.
std::vector<std::string> RecordRows(const TFakeArchiveStore& Store, const std::string& DevID, int32_t RecType,
                                    TDateTime T);

// The same with every digit of the value and the parameter of an empty
// record: "paramid=value", "0=empty".
std::vector<std::string> RecordFields(const TFakeArchiveStore& Store, const std::string& DevID, int32_t RecType,
                                      TDateTime T);

// The times of the records of DevID of a type, in order: "yyyy-mm-dd hh:nn".
std::vector<std::string> RecordTimes(const TFakeArchiveStore& Store, const std::string& DevID, int32_t RecType);

// Every day row of DevID, sorted: "yyyy-mm-dd paramid=value" or
// "yyyy-mm-dd empty".
std::vector<std::string> DayRows(const TFakeArchiveStore& Store, const std::string& DevID);

// Every row of the store, sorted: "DevID type yyyy-mm-dd hh:nn paramid=value"
// or "... empty".
std::vector<std::string> StoredRows(const TFakeArchiveStore& Store);

// The records of the store: "DevID type yyyy-mm-dd hh:nn" -> its rows in
// the order stored ("paramid=value", or "empty").
std::map<std::string, std::vector<std::string>> StoredRecords(const TFakeArchiveStore& Store);

// The records of Store that Clean (the records a run without faults stored)
// does not have as they are: "<record>: <rows>, not <rows>" (or "... not
// stored without faults").
std::vector<std::string> RecordsNotIn(const TFakeArchiveStore& Store,
                                      const std::map<std::string, std::vector<std::string>>& Clean);
