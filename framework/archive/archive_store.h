// What the archive reader needs of the archive database of its polling line.
// The database service implements it; archive devices borrow it through
// SetResource. Every operation stands alone, returns true on success and on
// failure keeps the reason in LastError.
#pragma once

#include <cstdint>
#include <string>

#include "framework/archive/archive_records.h"
#include "platform/rtl/clock.h"

class IArchiveStore {
 public:
  virtual ~IArchiveStore() = default;

  // Reads the schema version while it is unknown; true at once once known.
  virtual bool GetDBVersion() = 0;
  // The schema has the hardware and virtual device model.
  virtual bool UsesDeviceModel() = 0;
  // Registers a hardware device.
  virtual bool Reg_Device(const std::string& HDevID, int32_t DevClassID, const std::string& DevCatID,
                          const std::string& TypeName, const std::string& SerNum, const std::string& Version) = 0;
  // Links a virtual device (an archive source) to its hardware device.
  virtual bool Reg_VDevice(const std::string& VDevID, const std::string& HDevID) = 0;
  // Registers an archive source (schemas without the device model).
  virtual bool RegisterArchive(const std::string& DevID, int32_t DevClassID, const std::string& TypeName,
                               const std::string& SerNum, const std::string& Version,
                               const std::string& Description) = 0;
  // Stores attributes of a device; Attrs nullptr is a failure.
  virtual bool WriteAttribute(const std::string& DevID, const TAttrRecord* Attrs) = 0;
  // Where the stored archive of a record type ends: Time 0 and Number -1
  // when nothing is stored; Number is the newest event-log entry's number.
  virtual bool GetTimeLastDBRecord(const std::string& DevID, int32_t RecTypeID, TDateTime& Time, int32_t& Number) = 0;
  // Stores one interval record (no field: an empty record).
  virtual bool WriteDBRecord(const std::string& DevID, int32_t RecTypeID, TDateTime Time, const TARCRecord& Fields) = 0;
  // Stores empty records of an archive type from From towards To; Last tells
  // how far the gap is filled (meaningful only on success).
  virtual bool FillEmptyDBRecords(const std::string& DevID, int32_t ArchiveType, TDateTime From, TDateTime To,
                                  TDateTime& Last) = 0;
  // Stores event-log entries.
  virtual bool WriteLogRecord(const std::string& DevID, const TLogRecords& Events) = 0;

  // After a failed WriteDBRecord: the record may be stored already (the write
  // failed at its commit, or on a key that is stored), so where the archive
  // ends must be asked again.
  virtual bool RecordWritten() const = 0;
  // The message of the last failed operation.
  virtual std::string LastError() const = 0;
};
