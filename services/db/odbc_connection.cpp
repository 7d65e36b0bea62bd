#include "services/db/odbc_connection.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/support/time_helpers.h"
#include "platform/rtl/format.h"

namespace {

// Buffer size of a result column by its (mapped) SQL type; 0 for a type the
// connection does not read.
SQLLEN ColumnBufferSize(SQLSMALLINT Type) {
  switch (Type) {
    case SQL_CHAR: return 256;
    case SQL_INTEGER: return 4;
    case SQL_SMALLINT: return 2;
    case SQL_REAL: return 4;
    case SQL_DOUBLE: return 8;
    case SQL_TYPE_TIMESTAMP: return 16;
    default: return 0;
  }
}

}  // namespace

namespace {

// Between two looks at a running statement or connect.
constexpr int kWaitStepMs = 50;
// The driver ends a statement at the statement time-out by itself (it hands
// the time-out to the server); its answer gets this long beyond it before
// the call is given up from here.
constexpr uint64_t kDriverAnswerMs = 1000;
// It ends a connect at the login time-out, which PostgreSQL's driver counts
// in whole seconds and may end up to a second late: a connect gets this long
// beyond it, so that the driver's own ending (its text names the server) is
// what the log shows on a busy machine too.
constexpr uint64_t kDriverConnectAnswerMs = 2000;

bool Succeeded(SQLRETURN Code) { return Code == SQL_SUCCESS || Code == SQL_SUCCESS_WITH_INFO; }

// "[state]message, ncode=native" of the first diagnostic record of a handle.
std::string DiagText(SQLSMALLINT Type, SQLHANDLE Handle) {
  SQLCHAR state[6] = {0};
  SQLCHAR msg[200] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  SQLRETURN rc = SQLGetDiagRec(Type, Handle, 1, state, &native, msg, sizeof msg, &len);
  if (Succeeded(rc))
    return CutText(StrFmt("[%s]%s, ncode=%d", reinterpret_cast<char*>(state),
                          OneLineText(reinterpret_cast<char*>(msg)).c_str(), static_cast<int>(native)));
  return StrFmt("unknown ODBC error, SQLGetDiagRec=%d", static_cast<int>(rc));
}

}  // namespace

// One statement's execution, or one connect, in a thread of its own: the
// driver waits for the server's answer without a bound of its own, and a
// driver manager that serialises its calls (unixODBC's Threading=3) makes
// every call wait for the one that runs. The job owns what the driver reads
// during the call (the text, the bound values and their lengths). When the
// connection gives the call up, the job takes the handles too and frees them
// once the last call that uses them (the execution or connect, a cancel
// request) has returned.
struct TODBCExec {
  TODBCExec(const std::string& S, const TDBValues& V) : Statement(S), Values(V), Lengths(V.size()) {}
  ~TODBCExec() {
    if (Stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
    if (Dbc != SQL_NULL_HDBC) {
      SQLDisconnect(Dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
    }
    if (Env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, Env);
  }
  // The execution and the cancel requests have all returned.
  bool Finished() const { return Done && Cancels == 0; }

  const std::string Statement;
  const TDBValues Values;
  std::vector<SQLLEN> Lengths;
  std::mutex Lock;
  std::condition_variable Changed;
  bool Done = false;
  SQLRETURN Rc = SQL_ERROR;
  int Cancels = 0;  // cancel requests still running
  SQLHENV Env = SQL_NULL_HENV;
  SQLHDBC Dbc = SQL_NULL_HDBC;
  SQLHSTMT Stmt = SQL_NULL_HSTMT;
  // A connect: the connection gave it up (the handles it made are the job's).
  bool Abandoned = false;
  std::string Error;  // a connect's failure
};

TODBCDBConnection::TODBCDBConnection(const std::string& ConnStr, int32_t ConTimeout, int32_t RunTimeout)
    : TDBConnection(ConnStr, ConTimeout, RunTimeout) {}

TODBCDBConnection::~TODBCDBConnection() {
  TODBCDBConnection::Close();
  TODBCDBConnection::Disconnect();
  FreeHandles();
}

void TODBCDBConnection::FreeHandles() {
  FreeStatement();
  if (FDbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
  FDbc = SQL_NULL_HDBC;
  if (FEnv != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
  FEnv = SQL_NULL_HENV;
}

std::string TODBCDBConnection::ErrorText(int HandleType) {
  switch (HandleType) {
    case 1: return DiagText(SQL_HANDLE_ENV, FEnv);
    case 2: return DiagText(SQL_HANDLE_DBC, FDbc);
    case 3: return DiagText(SQL_HANDLE_STMT, FStmt);
    default: return DiagText(0, SQL_NULL_HANDLE);
  }
}

namespace {

// The connect of a job, in its thread: the handles (allocated here when the
// job has none yet) and the connect by data source name.
void ConnectCall(TODBCExec& Job, SQLHENV Env, SQLHDBC Dbc, int32_t ConTimeout, int32_t RunTimeout) {
  std::string error;
  SQLRETURN rc = SQL_ERROR;
  if (Env == SQL_NULL_HENV) {
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env))) {
      Env = SQL_NULL_HENV;
      error = "can't allocate environment handle";
    } else if (!Succeeded(SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      error = "can't set environment options";
    } else if (!Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc))) {
      Dbc = SQL_NULL_HDBC;
      error = "can't allocate db handle";
    } else {
      SQLSetConnectAttr(Dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(ConTimeout)), 0);
      SQLSetConnectAttr(Dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(RunTimeout)),
                        0);
    }
    if (!error.empty() && Env != SQL_NULL_HENV) {
      SQLFreeHandle(SQL_HANDLE_ENV, Env);
      Env = SQL_NULL_HENV;
    }
  }
  if (error.empty()) {
    rc = SQLConnect(Dbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(Job.Statement.c_str())), SQL_NTS, nullptr,
                    SQL_NTS, nullptr, SQL_NTS);
    if (!Succeeded(rc)) error = DiagText(SQL_HANDLE_DBC, Dbc);
  }
  std::lock_guard<std::mutex> g(Job.Lock);
  // Handed back to the connection, or freed with the job when it was given up.
  Job.Env = Env;
  Job.Dbc = Dbc;
  Job.Rc = rc;
  Job.Error = error;
  Job.Done = true;
  Job.Changed.notify_all();
}

}  // namespace

void TODBCDBConnection::Connect() {
  if (FIsConnected) return;
  BeforeConnect();
  FBroken.clear();
  // The connect runs in a thread of its own (the handles go with it): the
  // driver's login time-out bounds it, beyond that and at the owner's stop
  // it is given up.
  auto job = std::make_shared<TODBCExec>(FConnStr, TDBValues());
  const SQLHENV env = FEnv;
  const SQLHDBC dbc = FDbc;
  FEnv = SQL_NULL_HENV;
  FDbc = SQL_NULL_HDBC;
  const int32_t conTimeout = FConTimeout, runTimeout = FRunTimeout;
  try {
    std::thread([job, env, dbc, conTimeout, runTimeout] {
      ConnectCall(*job, env, dbc, conTimeout, runTimeout);
    }).detach();
  } catch (const std::system_error&) {
    FEnv = env;
    FDbc = dbc;
    throw EDBError("can't start the connect");
  }
  const bool limited = FConTimeout > 0;
  const uint64_t deadline = MonoMs() + static_cast<uint64_t>(limited ? FConTimeout : 0) * 1000 + kDriverConnectAnswerMs;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(job->Lock);
      if (job->Changed.wait_for(g, std::chrono::milliseconds(kWaitStepMs), [&] { return job->Done; })) {
        FEnv = job->Env;
        FDbc = job->Dbc;
        job->Env = SQL_NULL_HENV;
        job->Dbc = SQL_NULL_HDBC;
        if (!Succeeded(job->Rc)) throw EDBError(job->Error);
        break;
      }
      const bool stop = Stopping();
      if (stop || (limited && MonoMs() >= deadline)) {
        // The connect keeps its handles and frees them when it returns.
        job->Abandoned = true;
        throw EDBError(stop ? kDBStoppedConnect : kDBConnectTimeout);
      }
    }
  }
  FIsConnected = true;
  try {
    AfterConnect();
  } catch (...) {
    Disconnect();
    throw;
  }
}

bool TODBCDBConnection::NamesProcesses() {
  SQLCHAR name[64] = {0};
  SQLSMALLINT len = 0;
  return Succeeded(SQLGetInfo(FDbc, SQL_DBMS_NAME, name, sizeof name, &len)) &&
         std::strcmp(reinterpret_cast<const char*>(name), "PostgreSQL") == 0;
}

std::vector<std::string> TODBCDBConnection::InternalRow(const std::string& Statement, const TDBValues& Values) {
  OpenResult(Statement, Values);
  std::vector<std::string> row;
  for (int32_t i = 0; i < FieldCount(); ++i) row.push_back(Fields(i).AsString());
  Close();
  return row;
}

void TODBCDBConnection::Disconnect() {
  TDBConnection::Disconnect();
  FBroken.clear();
  if (FIsConnected) {
    // A statement still held (an Open without Close) would make the
    // disconnect fail; it goes first.
    FColumns.clear();
    FColumnCount = 0;
    FreeStatement();
    SQLDisconnect(FDbc);
    FIsConnected = false;
  }
}

void TODBCDBConnection::AllocStatement() {
  FreeStatement();
  if (FDbc == SQL_NULL_HDBC || !Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &FStmt))) {
    FStmt = SQL_NULL_HSTMT;
    throw EDBError("can't allocate statement handle");
  }
  SQLSetStmtAttr(FStmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(FRunTimeout)), 0);
}

void TODBCDBConnection::FreeStatement() {
  if (FStmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
  FStmt = SQL_NULL_HSTMT;
}

void TODBCDBConnection::Execute(const std::string& Statement, const TDBValues& Values) {
  if (!FBroken.empty()) throw EDBError(FBroken);
  AllocStatement();
  auto job = std::make_shared<TODBCExec>(Statement, Values);
  // The driver reads the bound values during SQLExecDirect; the job keeps them.
  for (size_t i = 0; i < job->Values.size(); ++i) {
    const std::string& v = job->Values[i];
    job->Lengths[i] = static_cast<SQLLEN>(v.size());
    SQLULEN colSize = v.empty() ? 1 : v.size();
    SQLRETURN rc =
        SQLBindParameter(FStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, colSize, 0,
                         reinterpret_cast<SQLPOINTER>(const_cast<char*>(v.data())), job->Lengths[i], &job->Lengths[i]);
    if (!Succeeded(rc)) throw EDBError(ErrorText(3));
  }
  SQLRETURN rc = Run(job);
  // An UPDATE or DELETE that touches no row answers "no data": it ran.
  if (Succeeded(rc) || rc == SQL_NO_DATA) return;
  const std::string error = ErrorText(3);
  // A connection failure or a time-out: the server did not answer.
  if (error.compare(0, 3, "[08") == 0 || error.compare(0, 4, "[HYT") == 0) AnswerLost();
  throw EDBError(error);
}

SQLRETURN TODBCDBConnection::Run(const std::shared_ptr<TODBCExec>& Job) {
  const SQLHSTMT stmt = FStmt;
  try {
    std::thread([Job, stmt] {
      const SQLRETURN rc =
          SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(Job->Statement.c_str())), SQL_NTS);
      std::lock_guard<std::mutex> g(Job->Lock);
      Job->Rc = rc;
      Job->Done = true;
      Job->Changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    throw EDBError("can't start the statement");
  }
  // A statement time-out of 0 sets no limit at the driver, and none here:
  // only the stop ends the wait.
  const bool limited = FRunTimeout > 0;
  const uint64_t span = static_cast<uint64_t>(limited ? FRunTimeout : 0) * 1000;
  uint64_t deadline = MonoMs() + span + kDriverAnswerMs;
  bool cancelled = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(Job->Lock);
      if (Job->Changed.wait_for(g, std::chrono::milliseconds(kWaitStepMs), [&] { return Job->Finished(); }))
        return Job->Rc;
    }
    if (Stopping()) {
      // The statement is cancelled and the link given up; what the
      // statement did is settled by the next run's fence.
      if (!cancelled) Cancel(Job);
      GiveUp(Job, kDBStopped);
    }
    if (limited && MonoMs() >= deadline) {
      if (cancelled) GiveUp(Job, kDBCantCancel);
      // The cancel request and the answer after it share the second
      // time-out, so a statement ends within about twice the time-out.
      cancelled = true;
      Cancel(Job);
      deadline = MonoMs() + span;
    }
  }
}

void TODBCDBConnection::Cancel(const std::shared_ptr<TODBCExec>& Job) {
  const SQLHSTMT stmt = FStmt;
  std::lock_guard<std::mutex> g(Job->Lock);
  if (Job->Done) return;
  try {
    // The driver's cancel connects to the server: a server that does not
    // answer must not hold the polling thread.
    std::thread([Job, stmt] {
      SQLCancel(stmt);
      std::lock_guard<std::mutex> g(Job->Lock);
      --Job->Cancels;
      Job->Changed.notify_all();
    }).detach();
    ++Job->Cancels;
  } catch (const std::system_error&) {
    // not sent: the wait after it ends the statement all the same
  }
}

void TODBCDBConnection::GiveUp(const std::shared_ptr<TODBCExec>& Job, const char* Why) {
  {
    std::lock_guard<std::mutex> g(Job->Lock);
    // The handles go with the job; the next Connect allocates new ones.
    Job->Stmt = FStmt;
    Job->Dbc = FDbc;
    Job->Env = FEnv;
  }
  FStmt = SQL_NULL_HSTMT;
  FDbc = SQL_NULL_HDBC;
  FEnv = SQL_NULL_HENV;
  FColumns.clear();
  FColumnCount = 0;
  FIsConnected = false;
  AnswerLost();
  // Every later statement on this connection fails with the same text (a
  // rollback included) until it is connected again.
  FBroken = Why;
  throw EDBError(Why);
}

void TODBCDBConnection::ExecSQL(const std::string& Statement, const TDBValues& Values) {
  TDBConnection::ExecSQL(Statement, Values);
  try {
    Execute(Statement, Values);
  } catch (...) {
    FreeStatement();
    throw;
  }
  CountSuccess();
  FreeStatement();
}

void TODBCDBConnection::BindColumns() {
  FColumns.assign(static_cast<size_t>(FColumnCount), TColumn());
  for (SQLSMALLINT i = 1; i <= FColumnCount; ++i) {
    SQLCHAR name[256];
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeCol(FStmt, static_cast<SQLUSMALLINT>(i), name, sizeof name, &nameLen, &type, &size, &digits, &nullable);
    if (type == SQL_VARCHAR) type = SQL_CHAR;
    if (type == SQL_FLOAT) type = SQL_DOUBLE;
    SQLLEN bytes = ColumnBufferSize(type);
    if (bytes == 0) throw EDBError("unknown type of SQL request: " + std::to_string(type));
    TColumn& c = FColumns[static_cast<size_t>(i - 1)];
    c.Type = type;
    c.Size = bytes;
    c.Buffer.assign(static_cast<size_t>(bytes), 0);
  }
  for (SQLSMALLINT i = 1; i <= FColumnCount; ++i) {
    TColumn& c = FColumns[static_cast<size_t>(i - 1)];
    // The SQL type numbers of the table are also the matching C type numbers.
    SQLRETURN rc = SQLBindCol(FStmt, static_cast<SQLUSMALLINT>(i), c.Type, c.Buffer.data(), c.Size, &c.Indicator);
    if (!Succeeded(rc)) throw EDBError("can't bind column " + std::to_string(i) + ": " + ErrorText(3));
  }
}

void TODBCDBConnection::Open(const std::string& Statement, const TDBValues& Values) {
  TDBConnection::Open(Statement, Values);
  OpenResult(Statement, Values);
  CountSuccess();
}

void TODBCDBConnection::OpenResult(const std::string& Statement, const TDBValues& Values) {
  try {
    Execute(Statement, Values);
    SQLSMALLINT count = 0;
    SQLNumResultCols(FStmt, &count);
    FColumnCount = count;
    if (FColumnCount > 0) {
      BindColumns();
      Next();
    }
  } catch (...) {
    Close();
    throw;
  }
}

void TODBCDBConnection::Next() {
  TDBConnection::Next();
  if (FStmt == SQL_NULL_HSTMT || FColumnCount <= 0) return;
  SQLRETURN rc = SQLFetch(FStmt);
  if (rc == SQL_NO_DATA) return;
  if (!Succeeded(rc)) throw EDBError(ErrorText(3));
  for (const TColumn& c : FColumns) {
    if (c.Indicator == SQL_NULL_DATA) {
      AddField(TDBField());
      continue;
    }
    const unsigned char* b = c.Buffer.data();
    switch (c.Type) {
      case SQL_CHAR:
        AddField(TDBField::String(
            std::string(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), 255))));
        break;
      case SQL_INTEGER: {
        SQLINTEGER v;
        std::memcpy(&v, b, sizeof v);
        AddField(TDBField::Integer(v));
        break;
      }
      case SQL_SMALLINT: {
        SQLSMALLINT v;
        std::memcpy(&v, b, sizeof v);
        AddField(TDBField::SmallInt(v));
        break;
      }
      case SQL_REAL: {
        float v;
        std::memcpy(&v, b, sizeof v);
        AddField(TDBField::Single(v));
        break;
      }
      case SQL_DOUBLE: {
        double v;
        std::memcpy(&v, b, sizeof v);
        AddField(TDBField::Double(v));
        break;
      }
      case SQL_TYPE_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT t;
        std::memcpy(&t, b, sizeof t);
        TTimestampRec r;
        r.Year = t.year;
        r.Month = t.month;
        r.Day = t.day;
        r.Hour = t.hour;
        r.Minute = t.minute;
        r.Second = t.second;
        AddField(TDBField::DateTime(TimestampToDateTime(r)));
        break;
      }
      default: break;
    }
  }
}

void TODBCDBConnection::Close() {
  TDBConnection::Close();
  FColumns.clear();
  FColumnCount = 0;
  FreeStatement();
}
