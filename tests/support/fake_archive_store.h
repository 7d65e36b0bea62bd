// An archive database in memory for tests of archive devices and the archive
// reader: rows of data and datalog with the unique key of the real schema
// (devid, rectypeid, dt, paramid), the registrations, a log of every call and
// switches that make operations fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/device/data_source.h"
#include "framework/archive/archive_store.h"

class TFakeArchiveStore : public TResource, public IArchiveStore {
 public:
  struct TRow {
    std::string DevID;
    int32_t RecTypeID;
    TDateTime Time;
    int32_t ParamID;
    std::optional<double> Val;  // none: an empty record
  };
  struct TLogRow {
    std::string DevID;
    TDateTime Time;
    int32_t Code, AddInfo, Number;
  };

  bool GetDBVersion() override;
  bool UsesDeviceModel() override { return Version >= 0x0400; }
  bool Reg_Device(const std::string& HDevID, int32_t DevClassID, const std::string& DevCatID,
                  const std::string& TypeName, const std::string& SerNum, const std::string& Version) override;
  bool Reg_VDevice(const std::string& VDevID, const std::string& HDevID) override;
  bool RegisterArchive(const std::string& DevID, int32_t DevClassID, const std::string& TypeName,
                       const std::string& SerNum, const std::string& Version, const std::string& Description) override;
  bool WriteAttribute(const std::string& DevID, const TAttrRecord* Attrs) override;
  bool GetTimeLastDBRecord(const std::string& DevID, int32_t RecTypeID, TDateTime& Time, int32_t& Number) override;
  bool WriteDBRecord(const std::string& DevID, int32_t RecTypeID, TDateTime Time, const TARCRecord& Fields) override;
  bool FillEmptyDBRecords(const std::string& DevID, int32_t ArchiveType, TDateTime From, TDateTime To,
                          TDateTime& Last) override;
  bool WriteLogRecord(const std::string& DevID, const TLogRecords& Events) override;
  bool RecordWritten() const override { return FRecordWritten; }
  std::string LastError() const override { return FLastError; }

  // ---- What a test sets ----

  uint16_t Version = 0x0408;  // major * 256 + minor
  bool Down = false;          // every operation fails with "server is down"
  std::string DownFor;        // so do the calls whose text (below) starts with it
  int32_t FailWrites = 0;     // the next writes of records fail before their commit
  int32_t FailCommits = 0;    // the next writes of records fail at their commit (nothing stored)
  int32_t FailFills = 0;      // the next fills fail
  int32_t FillLimit = 201;    // most empty records one fill stores (the fast fill stores all)

  // ---- What a test reads ----

  std::vector<TRow> Data;
  std::vector<TLogRow> DataLog;
  // Every call as a short text: "GetDBVersion", "Reg_Device <HDevID>",
  // "Reg_VDevice <VDevID> <HDevID>", "RegisterArchive <DevID> <Description>",
  // "WriteAttribute <DevID> <tag>=<text> ...", "GetTimeLastDBRecord <DevID> <id>",
  // "WriteDBRecord <DevID> <id> <yyyy-mm-dd hh:nn>", "Fill <DevID> <type> <from> <to>",
  // "WriteLogRecord <DevID> <count>".
  std::vector<std::string> Calls;
  size_t CountCalls(const std::string& Prefix) const;

  // The record times of a device and record type with the number of rows at
  // each (all rows of one record count once per field).
  std::map<int64_t, int32_t> RowsPerTime(const std::string& DevID, int32_t RecTypeID) const;
  // Adds a stored record row directly.
  void Store(const std::string& DevID, int32_t RecTypeID, TDateTime Time, std::optional<double> Val = 1.0,
             int32_t ParamID = 1);

 private:
  bool Fail(const std::string& Msg);
  // Down, or the call logged last is one DownFor names.
  bool IsDown() const;
  bool Succeed();
  bool HasKey(const std::string& DevID, int32_t RecTypeID, TDateTime Time, int32_t ParamID) const;

  bool FVersionKnown = false;
  bool FRecordWritten = false;
  std::string FLastError;
};

// "yyyy-mm-dd hh:nn" of a time, as the fake store's call log writes it.
std::string FakeStoreTime(TDateTime T);
