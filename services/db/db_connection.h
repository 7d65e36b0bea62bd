// The connection to a relational database server used by the archive and
// access databases: one statement at a time (or a batch sent together where
// the back end can), values always passed as statement parameters, results
// read one row at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/variant.h"

class IPollingThread;

// Every failure of a database back end.
class EDBError : public Exception {
 public:
  using Exception::Exception;
};

// The connection was not tried: an earlier session of the daemon is still
// there and the next look at it is not due yet (the message is that of the
// last look, which was logged).
class EDBDeferred : public EDBError {
 public:
  using EDBError::EDBError;
};

// A statement whose answer did not come after its time-out and one cancel
// request.
inline constexpr const char* kDBCantCancel = "timeout expired, can't cancel request";
// A statement given up at the owner's stop (it was sent a cancel request and
// its link is closed).
inline constexpr const char* kDBStopped = "stopped while waiting for the answer of a statement";
// A connect given up at the owner's stop.
inline constexpr const char* kDBStoppedConnect = "stopped while connecting to the database";
// A connect that did not end within the connect time-out.
inline constexpr const char* kDBConnectTimeout = "can't connect to database, timeout expired";

// The server-side names of the sessions of one load of a site: every session
// of the daemon's sites has a name that starts with Daemon, those of one load
// (a run) with Run, and this connection's is Name (at most 63 bytes).
struct TSessionNames {
  std::string Name;
  std::string Daemon;
  std::string Run;
};

// The values of a statement, in the order of its parameter marks, each in its
// text form.
using TDBValues = std::vector<std::string>;

enum class TDBFieldKind : uint8_t { Null, Boolean, Char, SmallInt, Integer, Single, Double, DateTime, String };

// One field of the current row: a variant value and the column kind it came
// from (the variant alone does not tell a character from a text, a small
// from a long integer, a 4-byte from an 8-byte float or a date-time from a
// float).
class TDBField {
 public:
  TDBField() : FValue(Variant::Null()) {}
  static TDBField Boolean(bool v) { return TDBField(TDBFieldKind::Boolean, Variant(v)); }
  static TDBField Char(char v) { return TDBField(TDBFieldKind::Char, Variant(std::string(1, v))); }
  static TDBField SmallInt(int16_t v) { return TDBField(TDBFieldKind::SmallInt, Variant(int32_t{v})); }
  static TDBField Integer(int32_t v) { return TDBField(TDBFieldKind::Integer, Variant(v)); }
  static TDBField Single(float v) { return TDBField(TDBFieldKind::Single, Variant(double{v})); }
  static TDBField Double(double v) { return TDBField(TDBFieldKind::Double, Variant(v)); }
  static TDBField DateTime(TDateTime v) { return TDBField(TDBFieldKind::DateTime, Variant(v)); }
  static TDBField String(const std::string& v);  // cut to 255 bytes

  TDBFieldKind Kind() const { return FKind; }
  bool IsNull() const { return FKind == TDBFieldKind::Null; }
  const Variant& Value() const { return FValue; }

  // Null gives "", a text comes back unchanged; numbers as the variant
  // writes them (a 4-byte float with 7 digits), a date-time as
  // yyyy-mm-dd hh:nn:ss. At most 255 bytes.
  std::string AsString() const;
  // The variant's conversions: a date-time gives its day count; null or a
  // text that is no number raises EVariantError.
  double AsFloat() const { return FValue.AsFloat(); }
  int32_t AsInteger() const { return FValue.AsInteger(); }

 private:
  TDBField(TDBFieldKind Kind, Variant Value) : FKind(Kind), FValue(std::move(Value)) {}

  TDBFieldKind FKind = TDBFieldKind::Null;
  Variant FValue;
};

class TDBConnection {
 public:
  // ConnStr is cut to 255 bytes; time-outs in seconds.
  TDBConnection(const std::string& ConnStr, int32_t ConTimeout, int32_t RunTimeout);
  virtual ~TDBConnection();
  TDBConnection(const TDBConnection&) = delete;
  TDBConnection& operator=(const TDBConnection&) = delete;

  // Opens the link to the server; nothing when it is open. Raises EDBError.
  virtual void Connect() = 0;
  // Clears the row and the transaction flag; the back end closes the link.
  virtual void Disconnect();
  virtual bool Connected() = 0;
  // Runs a statement to its end and keeps nothing. Raises EDBError.
  virtual void ExecSQL(const std::string& Statement, const TDBValues& Values);
  // Runs a query and loads its first row (an empty row when there is none).
  virtual void Open(const std::string& Statement, const TDBValues& Values);
  // Loads the next row; after the last one the row stays empty.
  virtual void Next();
  // Frees the result of the last Open.
  virtual void Close();

  // True when the current row is empty.
  bool Eof() const { return FRow.empty(); }
  int32_t FieldCount() const { return static_cast<int32_t>(FRow.size()); }
  // 0-based; an index outside the row raises EDBError.
  const TDBField& Fields(int32_t Index) const;

  // From BeginBatch to EndBatch the statements of ExecSQL may go out without
  // waiting for each answer (a back end that can sends them together; the
  // others run each at once). EndBatch takes every answer and raises the
  // first failure as ExecSQL would have; the statements after a failed one
  // do not run. A statement counts as a request, and a success, when its
  // answer is taken, and the transaction flag ends as if the statements had
  // run one by one. No Open between them.
  void BeginBatch();
  void EndBatch();
  // After a batch that failed while its answers came (the link broke): the
  // statements after the last answer may have run or not.
  bool AnswersLost() const { return FAnswersLost; }

  // "START TRANSACTION;", "ROLLBACK;", "COMMIT;" through ExecSQL; a misused
  // call logs a warning and sends the statement all the same.
  void StartTransaction();
  void Rollback();
  void Commit();

  // ---- statements left without an answer ----
  //
  // A statement whose answer never came (its time-out passed and the cancel
  // did not end it, or the link broke while the answer was awaited) may
  // still run in the server process that had it, its COMMIT included, long
  // after the caller gave up. With SettleLostAnswers on, the connection
  // notes at every connect which server process serves it (PostgreSQL
  // servers: the pid and the start of the process), and after an answer was
  // lost the next Connect ends that process and waits until it is gone
  // before any statement passes; while it is still there Connect raises
  // EDBError. A login role that may not read its sessions
  // (pg_stat_activity) tells its process by a lock instead: every session
  // holds one of its own, and the process in doubt is gone once its lock is
  // free. A server that cannot name its processes (not PostgreSQL, or one
  // too old for it) is used as before.
  void SetSettleLostAnswers(bool On) { FSettle = On; }

  // ---- sessions an earlier run left behind ----
  //
  // A daemon killed, stopped or reloaded while a server process held its
  // statements (a whole transaction, its COMMIT included) leaves that
  // process behind, and it may still commit after the next run has read
  // where the archive ends, on any line. With session names set, every
  // connection names itself on the server (PostgreSQL: application_name),
  // and the first connect ends the sessions of the daemon's own login role
  // whose names are the daemon's but of another run (whatever line they
  // served; never one of its own run), and waits until they are gone before
  // any statement passes: what they held is then committed or rolled back
  // for good. A session the server does not let it end is waited for (a
  // warning says so). While one is left after a wait of the statement
  // time-out, Connect raises EDBError; the next connects raise EDBDeferred
  // without connecting until a minute has passed, and then look again. A
  // login role that may not read its sessions waits (a warning says so)
  // until no session of another run of the daemon's site holds the site's
  // lock, which every session takes once its run has settled the earlier
  // ones. A server that cannot name its sessions gets one wait of the
  // statement time-out before the first statement, with a warning. The
  // names never carry a secret.
  void SetSessionNames(const TSessionNames& Names);
  const std::string& SessionName() const { return FNames.Name; }
  // The earlier sessions are settled (or there are no session names).
  bool Fenced() const { return FFenced || FNames.Name.empty(); }

  // How the waits of the connection (for an earlier session, for a process
  // in doubt, for the answer of a statement) pass the time: Pause waits up
  // to Ms and is true when the owner stops, which ends the wait at once with
  // EDBError; a pause of 0 ms only looks. None: a plain sleep, and no stop.
  using TPause = std::function<bool(int32_t Ms)>;
  void SetPause(TPause Pause) { FPause = std::move(Pause); }
  // The pause of a polling thread (its own sleep, which its stop ends); none
  // without a thread.
  void PauseWith(IPollingThread* Thread);
  // The server process whose statement lost its answer; 0 when none.
  int32_t ProcessInDoubt() const { return FInDoubt.Pid; }
  // The server process of the open connection; 0 when not known.
  int32_t ServerProcess() const { return FSession.Pid; }

  const std::string& ConnStr() const { return FConnStr; }
  int32_t ConTimeout() const { return FConTimeout; }
  int32_t RunTimeout() const { return FRunTimeout; }
  int32_t Requests() const { return FRequests; }
  int32_t Successes() const { return FSuccesses; }
  bool InTransaction() const { return FInTransaction; }

 protected:
  void ClearRow() { FRow.clear(); }
  void AddField(TDBField Field) { FRow.push_back(std::make_unique<TDBField>(std::move(Field))); }
  void CountRequest() { ++FRequests; }
  void CountSuccess() { ++FSuccesses; }
  // A back end that sends batches: starts one (false: not now; the
  // statements then run one by one).
  virtual bool OpenBatch() { return false; }
  // Ends the batch and takes its answers in order; raises the first failure
  // with Ran set to the statements that ran before it, and Lost when the
  // answers after those could not be taken.
  virtual void CloseBatch(size_t& Ran, bool& Lost) {
    Ran = Queued();
    Lost = false;
  }
  bool Batching() const { return FBatching; }
  // ---- for the settling of lost answers ----
  // The server is one whose processes can be named (PostgreSQL). Base: no.
  virtual bool NamesProcesses() { return false; }
  // Runs a statement outside the counters and returns the fields of its
  // first row as texts (empty without a row). Raises EDBError. Asked only
  // when NamesProcesses.
  virtual std::vector<std::string> InternalRow(const std::string&, const TDBValues&) { return {}; }
  // The owner is stopping (the pause of 0 ms says so).
  bool Stopping() const { return FPause && FPause(0); }
  // Before the back end connects: raises EDBDeferred while the next look at
  // an earlier session is not due.
  void BeforeConnect();
  // The back end has connected: notes the server process (when settling)
  // and settles a process in doubt. Raises EDBError while it is there; the
  // back end then closes the new connection.
  void AfterConnect();
  // The answer of a statement sent on the open connection was lost.
  void AnswerLost();
  // The back end's ExecSQL in a batch notes every statement it sent.
  void NoteQueued() { FBatchFlags.push_back(FInTransaction); }
  size_t Queued() const { return FBatchFlags.size(); }

  std::string FConnStr;
  int32_t FConTimeout;
  int32_t FRunTimeout;

 private:
  std::vector<std::unique_ptr<TDBField>> FRow;
  int32_t FRequests = 0;
  int32_t FSuccesses = 0;
  bool FInTransaction = false;
  bool FBatching = false;
  bool FAnswersLost = false;
  std::vector<bool> FBatchFlags;  // the transaction flag before each statement of the batch

  struct TServerProcess {
    int32_t Pid = 0;
    std::string Start;  // when it started, as the server writes it
  };
  // How the server shows the sessions: not yet known; by pg_stat_activity;
  // by locks only (the role may not read pg_stat_activity); not at all (no
  // PostgreSQL, or one too old).
  enum class TSessionView : uint8_t { Unknown, Named, Locks, None };
  void SettleInDoubt();
  void SettleByLock(uint64_t Until);
  void FenceEarlierSessions();
  void FenceByLock(uint64_t Until);
  // Takes the site's lock shared; held exclusively by another session past
  // the statement time-out, the failure names who holds it.
  void HoldSiteLock();
  // The other sessions that hold the site's lock: "server process N (whose
  // session, its name where the role may read it, shared or exclusive)",
  // joined by ", "; OfDaemon: one of them is a session of the daemon's site.
  // "" when the server shows none.
  std::string SiteLockHolders(bool& OfDaemon);
  // One step of a wait: raises when the owner stops.
  void PauseStep(int32_t Ms);
  bool FSettle = false;
  TSessionNames FNames;
  bool FFenced = false;
  uint64_t FFenceDueMs = 0;        // the next look at an earlier session after one stayed
  std::string FFenceError;         // what that look found
  std::string FEarlierNames;       // of the earlier sessions first seen
  bool FCannotEndEarlier = false;  // the server refused to end an earlier session
  TPause FPause;
  TSessionView FView = TSessionView::Unknown;
  bool FWarnedUnread = false;  // the role's missing right to read its sessions was logged
  bool FCannotEnd = false;     // the server refused to end a process
  bool FCannotReadNames = false;  // the role may not read the names of server processes
  TServerProcess FSession;     // of the open connection
  TServerProcess FInDoubt;     // the process that lost an answer
};

// A batch over one scope: End takes the answers (raising the first failure);
// a scope left by an exception takes and drops them, so that the statement
// after it (a rollback) runs as usual.
class TDBBatch {
 public:
  explicit TDBBatch(TDBConnection& Connection) : FConnection(Connection) { FConnection.BeginBatch(); }
  ~TDBBatch();
  TDBBatch(const TDBBatch&) = delete;
  TDBBatch& operator=(const TDBBatch&) = delete;
  void End() {
    FEnded = true;
    FConnection.EndBatch();
  }

 private:
  TDBConnection& FConnection;
  bool FEnded = false;
};

// Readers of PostgreSQL's ISO date and time texts (DateStyle ISO). A part
// that is no number, or a date or time that does not exist, raises
// EConvertError.
TDateTime ParsePQDate(const std::string& Text);       // yyyy-mm-dd
TDateTime ParsePQTime(const std::string& Text);       // hh:mm:ss[.fff...]
TDateTime ParsePQTimestamp(const std::string& Text);  // yyyy-mm-dd hh:mm:ss[.fff...]

// Cuts a text to at most Max bytes.
std::string CutText(const std::string& Text, size_t Max = 255);
// The libraries' messages may run over several lines (libpq's "... failed:
// Connection refused" with a tabbed hint under it, the ODBC driver's
// message and its "Error while executing the query"); the daemon's texts
// are one line each (a log line, the status file's last message): every
// line end with the blanks and tabs around it becomes one blank.
std::string OneLineText(const char* Text);

// A time as the servers read it: "yyyy-mm-dd hh:nn:ss", no fraction, no time
// zone (milliseconds are dropped after rounding to the millisecond).
std::string DateTimeToSQL(TDateTime Time);

// True for the message of a failure of SQLSTATE class 23 (an integrity
// constraint such as a unique key): both back ends begin their messages with
// the state in brackets.
bool IsIntegrityViolation(const std::string& Message);
