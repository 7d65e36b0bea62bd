// The access database of a polling line: the server decides whether a key
// may pass a gate (function check_key), key events go to table log, and the
// superkeys (keys the door units with a key store load into it) are read from
// table keys. Every operation connects at its start and disconnects at its
// end; values travel only as statement parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/access/access_db.h"
#include "platform/rtl/clock.h"
#include "services/db/db_connection.h"
#include "services/status_dout.h"

class TAccessBase : public IAccessDB, public IDatabaseStatusSource {
 public:
  // Kind 1: an ODBC data source, kind 2: PostgreSQL (libpq connection text);
  // time-outs in seconds. Any other kind raises EDBError. Nothing connects.
  TAccessBase(const std::string& ConnStr, int32_t Kind, int32_t RunTimeout, int32_t ConTimeout);
  // On a connection made elsewhere (owned from here on).
  explicit TAccessBase(std::unique_ptr<TDBConnection> Connection);
  ~TAccessBase() override;

  // SELECT check_key(code, gate, direction, flag): the first column of the
  // first row, 0 when no row came back. A failure, a null or a number outside
  // 32 bits raises, after an error line in the log.
  int32_t CheckKey(const std::string& Code, int32_t Gate, int32_t Direction, int32_t Flag) override;
  // One row into log (code, direction, gate_id, result). A failure raises,
  // after an error line in the log.
  void WriteLog(const std::string& Code, int32_t Gate, int32_t Direction, int32_t Result) override;
  // LoadSuperKeys when the last successful load is more than 10 minutes away
  // from now (either way); logs the count, or the failure at error level and
  // gives false (the next call tries again).
  bool RefreshSuperKeys() override;
  // Reads the enabled superkeys (at most 1000). A query that fails leaves the
  // list as it was. Raises on failure.
  void LoadSuperKeys();
  const std::vector<std::string>& SuperKeys() const override { return FSuperKeys; }

  int32_t RequestCount() const { return FConnection->Requests(); }
  int32_t SuccessCount() const { return FConnection->Successes(); }
  TDatabaseStatus DatabaseStatus() const override;
  // The connect and statement waits end when Thread is asked to stop.
  void AttachThread(IPollingThread* Thread) override;

  TDateTime SuperKeysLoaded() const { return FSuperKeysLoaded; }

 private:
  TDateTime FSuperKeysLoaded = 0;
  std::unique_ptr<TDBConnection> FConnection;
  std::vector<std::string> FSuperKeys;
};
