// The archive database of a polling line: writes interval records, empty
// records for gaps, event-log entries, attributes and the registration of
// archive sources, hardware and virtual devices, and tells the archive reader
// where the stored archive of a source ends. Every operation runs its
// statements (several rows in one transaction), catches every failure, keeps
// its text in LastError, logs it and returns success. The operations of one
// poll pass share one connection: the first that needs it connects, a failed
// operation closes it (the next one connects again), and so do the end of
// the pass and the destruction. A connect that failed fails the rest of the
// pass's operations at once with the same text, logged once. Values always
// travel as statement parameters.
//
// Before its first statement, a database with session names (the site's,
// the load's and the line's, ArchiveSessionNames) settles the sessions an
// earlier daemon or an earlier load of the same site left on the server,
// whatever line they served (TDBConnection).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/device/data_source.h"
#include "framework/archive/archive_store.h"
#include "services/db/db_connection.h"
#include "services/status_dout.h"

class TARCDataBase : public TResource, public IArchiveStore, public IDatabaseStatusSource {
 public:
  // Kind 1: ODBC (ConnStr is a data source name); kind 2: PostgreSQL (a
  // libpq connection string). Nothing connects yet.
  TARCDataBase(const std::string& ConnStr, int32_t Kind, int32_t RunTimeout, int32_t ConTimeout);
  ~TARCDataBase() override;

  bool GetDBVersion() override;
  // Version gates (each reads the version first): 3.0, 4.0 and 4.8.
  bool UsesArchiveRegistration();
  bool UsesDeviceModel() override;
  bool UsesFastFill();

  bool GetTimeLastDBRecord(const std::string& DevID, int32_t RecTypeID, TDateTime& Time, int32_t& Number) override;
  bool WriteDBRecord(const std::string& DevID, int32_t RecTypeID, TDateTime Time, const TARCRecord& Fields) override;
  bool WriteAttribute(const std::string& DevID, const TAttrRecord* Attrs) override;
  bool FillEmptyDBRecords(const std::string& DevID, int32_t ArchiveType, TDateTime From, TDateTime To,
                          TDateTime& Last) override;
  bool WriteLogRecord(const std::string& DevID, const TLogRecords& Events) override;
  bool RegisterArchive(const std::string& DevID, int32_t DevClassID, const std::string& TypeName,
                       const std::string& SerNum, const std::string& Version, const std::string& Description) override;
  bool Reg_Device(const std::string& HDevID, int32_t DevClassID, const std::string& DevCatID,
                  const std::string& TypeName, const std::string& SerNum, const std::string& Version) override;
  bool Reg_VDevice(const std::string& VDevID, const std::string& HDevID) override;

  bool RecordWritten() const override { return FRecordWritten; }
  std::string LastError() const override { return FLastError; }
  int32_t RequestCount() const;
  int32_t SuccessCount() const;
  TDatabaseStatus DatabaseStatus() const override;
  // Closes the connection the pass used.
  void PassEnded() override;
  // The waits for earlier sessions end when Thread is asked to stop.
  void AttachThread(IPollingThread* Thread) override;
  // The names the connection's sessions go by (see TDBConnection).
  void SetSessionNames(const TSessionNames& Names);

  uint16_t DBVersion = 0;  // major * 256 + minor; 0 until read
  bool VersionUnknown = true;
  std::unique_ptr<TDBConnection> Connection;  // nullptr for an unknown kind

 private:
  // Connect (nothing when connected), Body; success clears LastError, a
  // failure disconnects, keeps and logs its message (Op names the operation
  // in the text of a failure that carries none).
  template <class F>
  bool Frame(const char* Op, F&& Body);
  // Body between StartTransaction and its own Commit; rolled back when it raises.
  template <class F>
  void Transaction(F&& Body);
  // The gate without reading the version (inside an operation's frame).
  bool VersionAtLeast(uint16_t Version) const { return !VersionUnknown && DBVersion >= Version; }

  std::string FLastError;
  bool FRecordWritten = false;
  bool FConnectFailed = false;  // in this pass
};

// The version word of a DBVER text "major.minor"; 0 when either part is not
// a number (also without a point).
uint16_t ParseDBVersion(const std::string& Text);
// The four-letter name of an attribute id 0 .. 24; "" for any other id.
std::string AttributeName(int32_t AttrID);
// The server-side names of a line's archive sessions in one load (Run) of a
// site: "kelvad <digest> <run> line <N>". The digest is the same for every
// run and load of one site (this machine's identity from /etc/machine-id,
// the host name and the configuration file ConfigFile) and another for any
// other; it tells nothing of the site. At most 63 bytes.
TSessionNames ArchiveSessionNames(const std::string& ConfigFile, const std::string& Run, int32_t Line);
// What the names of every archive session of the site start with: "kelvad <digest> ".
std::string ArchiveSessionPrefix(const std::string& ConfigFile);
// A token that tells one load of a site from every other: 12 hexadecimal
// digits from the system's entropy source.
std::string NewArchiveRun();
