// PostgreSQL back end over libpq. Never blocks on the server: the connect
// polls the socket under the connect time-out (the owner's stop ends it),
// statements are sent
// asynchronously and waited for in 50 ms steps under the statement time-out,
// with one cancel request when it expires. A batch goes out in libpq's
// pipeline mode: every statement, then one sync point, then the answers.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "services/db/db_connection.h"

class TPQDBConnection : public TDBConnection {
 public:
  TPQDBConnection(const std::string& ConnStr, int32_t ConTimeout, int32_t RunTimeout);
  ~TPQDBConnection() override;

  // Opens the link; nothing when it is open, unless the server has closed it
  // since (a restart, an ended server process): then it connects again.
  void Connect() override;
  void Disconnect() override;
  bool Connected() override { return FConn != nullptr; }
  // Parameters are marked with '?' (as on every back end) or with libpq's own
  // $1, $2 ...; the values travel as parameters, never in the text.
  void ExecSQL(const std::string& Statement, const TDBValues& Values) override;
  void Open(const std::string& Statement, const TDBValues& Values) override;
  void Next() override;
  void Close() override;

  const std::string& LastError() const { return FLastError; }

 protected:
  bool OpenBatch() override;
  void CloseBatch(size_t& Ran, bool& Lost) override;
  bool NamesProcesses() override { return true; }
  std::vector<std::string> InternalRow(const std::string& Statement, const TDBValues& Values) override;

 private:
  // The link is open and the server has not closed it; reads what the
  // server sent meanwhile without waiting.
  bool LinkAlive();
  // Sends a statement without waiting; false on failure (the text in PQerrorMessage).
  bool Send(const std::string& Statement, const TDBValues& Values);
  void SendQuery(const std::string& Statement, const TDBValues& Values);
  void ClearResult();
  // Waits until the pending statement has no more input to read, under the
  // statement time-out, with one cancel request when it expires; at the
  // owner's stop it cancels the statement and raises at once.
  void WaitNotBusy();
  // Sends one cancel request; waits for it at most WaitMs.
  void CancelRequest(int64_t WaitMs);
  const std::string& ErrorText();
  const std::string& ResultErrorText(const PGresult* R);
  static bool ResultOK(const PGresult* R);
  void StartTimer(int32_t Seconds);
  bool TimedOut() const;
  int64_t TimeLeftMs() const;
  [[noreturn]] void FailConnect(const std::string& Msg);
  // Waits until the connecting socket is ready for Events, within the time
  // left of the connect time-out; false when it passed. The owner's stop
  // ends the connect (FailConnect).
  bool WaitConnect(short Events);

  PGconn* FConn = nullptr;
  PGresult* FResult = nullptr;
  int32_t FRowCount = 0;
  int32_t FColCount = 0;
  int32_t FRowIndex = 0;
  std::string FLastError;
  uint64_t FTimerStart = 0;  // monotonic milliseconds
  int64_t FTimerSpan = 0;    // milliseconds
  // A statement or batch whose answers could not all be taken leaves the
  // link unusable: every statement then fails with this text until
  // Disconnect.
  std::string FBroken;
  // The statements prepared on this connection (text, name), and the
  // preparations sent on it (names are never used twice).
  std::unordered_map<std::string, std::string> FPrepared;
  uint32_t FPreparations = 0;
  // What the answers of the batch answer, in order.
  enum class TBatchAnswer : uint8_t { Preparation, Statement };
  std::vector<TBatchAnswer> FBatchAnswers;
};

// Turns the '?' marks of a statement into libpq's $1, $2 ... Marks inside
// quoted texts, quoted names, dollar-quoted texts and comments stay as they
// are; a statement without '?' marks comes back unchanged.
std::string PQNumberParams(const std::string& Statement);
