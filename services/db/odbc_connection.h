// ODBC back end over unixODBC (ODBC 3): connects by data source name, binds
// every value as a character parameter marked with '?', binds result columns
// to buffers sized by their SQL type. A statement runs in a thread of its
// own, waited for under the statement time-out (and the driver's answer to
// it), then cancelled once; when the answer does not come within another
// time-out, or at the owner's stop, the connection gives the statement up
// with its handles (the outcome is left to the settling of lost answers). A
// statement time-out of 0 is no limit, at the driver and here. The connect
// runs in a thread of its own too, under the driver's login time-out, and is
// given up with its handles at the owner's stop.

struct TODBCExec;
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <string>
#include <vector>

#include "services/db/db_connection.h"

class TODBCDBConnection : public TDBConnection {
 public:
  TODBCDBConnection(const std::string& ConnStr, int32_t ConTimeout, int32_t RunTimeout);
  ~TODBCDBConnection() override;

  void Connect() override;
  void Disconnect() override;
  bool Connected() override { return FIsConnected; }
  void ExecSQL(const std::string& Statement, const TDBValues& Values) override;
  void Open(const std::string& Statement, const TDBValues& Values) override;
  void Next() override;
  void Close() override;

  // Whether a statement handle is held (one is held only between Open and Close).
  bool HasStatement() const { return FStmt != SQL_NULL_HSTMT; }

 protected:
  std::vector<std::string> InternalRow(const std::string& Statement, const TDBValues& Values) override;
  // The data source is a PostgreSQL server.
  bool NamesProcesses() override;

 private:
  struct TColumn {
    SQLSMALLINT Type = 0;
    SQLLEN Size = 0;
    std::vector<unsigned char> Buffer;
    SQLLEN Indicator = 0;
  };

  void AllocStatement();
  void FreeStatement();
  void FreeHandles();
  // Allocates the statement, binds the values and executes the statement.
  void Execute(const std::string& Statement, const TDBValues& Values);
  // Runs the execution of Job on the held statement and waits for it.
  SQLRETURN Run(const std::shared_ptr<TODBCExec>& Job);
  // Sends a cancel request for Job's statement, without waiting for it.
  void Cancel(const std::shared_ptr<TODBCExec>& Job);
  // Leaves the statement to Job with every handle, and raises Why.
  [[noreturn]] void GiveUp(const std::shared_ptr<TODBCExec>& Job, const char* Why);
  void BindColumns();
  // Executes a query and loads its first row; on failure nothing stays held.
  void OpenResult(const std::string& Statement, const TDBValues& Values);
  // "[state]message, ncode=native" of the first diagnostic record of the
  // environment (1), connection (2) or statement (3) handle.
  std::string ErrorText(int HandleType);

  SQLHENV FEnv = SQL_NULL_HENV;
  SQLHDBC FDbc = SQL_NULL_HDBC;
  SQLHSTMT FStmt = SQL_NULL_HSTMT;
  std::vector<TColumn> FColumns;
  SQLSMALLINT FColumnCount = 0;
  bool FIsConnected = false;
  // After a statement was given up: the text every statement fails with
  // until the connection is opened again.
  std::string FBroken;
};
