#include "services/db/pg_connection.h"

#include <poll.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/rtl/float_text.h"
#include "platform/rtl/str_utils.h"

namespace {

constexpr int kWaitStepMs = 50;
// At the stop the cancel request gets this long to reach the server.
constexpr int64_t kStopCancelMs = 1000;

// Waits until the socket is ready for the given events, at most TimeoutMs;
// a signal does not end the wait early. True when it is ready.
bool WaitSocket(int Sock, short Events, int64_t TimeoutMs) {
  if (Sock < 0) return false;
  uint64_t until = MonoMs() + static_cast<uint64_t>(TimeoutMs < 0 ? 0 : TimeoutMs);
  for (;;) {
    pollfd p{Sock, Events, 0};
    uint64_t now = MonoMs();
    int wait = now >= until ? 0 : static_cast<int>(until - now);
    int rc = poll(&p, 1, wait);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<uint8_t>(c) >= 0x80;
}

// A cancel request runs in its own thread: libpq's PQcancel waits for the
// server to close the cancel connection with no time limit, and a peer that
// accepts and stays silent must not hang the polling thread. The thread owns
// the job through a shared pointer, so a cancel that never ends only keeps
// its own small job alive.
struct TCancelJob {
  explicit TCancelJob(PGcancel* c) : Cancel(c) {}
  ~TCancelJob() { PQfreeCancel(Cancel); }
  PGcancel* Cancel;
  char ErrBuf[256] = {0};
  int Ok = 0;
  bool Done = false;
  std::mutex Lock;
  std::condition_variable Finished;
};

}  // namespace

std::string PQNumberParams(const std::string& Statement) {
  std::string out;
  out.reserve(Statement.size() + 16);
  const size_t n = Statement.size();
  int param = 0;
  size_t i = 0;
  auto copyUntil = [&](size_t end) {
    out.append(Statement, i, end - i);
    i = end;
  };
  while (i < n) {
    char c = Statement[i];
    if (c == '\'') {
      // 'text' with '' inside; E'text' also takes backslash escapes.
      bool backslash =
          i > 0 && (Statement[i - 1] == 'E' || Statement[i - 1] == 'e') && (i < 2 || !IsNameChar(Statement[i - 2]));
      size_t j = i + 1;
      while (j < n) {
        if (backslash && Statement[j] == '\\' && j + 1 < n) {
          j += 2;
        } else if (Statement[j] == '\'') {
          if (j + 1 < n && Statement[j + 1] == '\'') {
            j += 2;
          } else {
            ++j;
            break;
          }
        } else {
          ++j;
        }
      }
      copyUntil(j > n ? n : j);
    } else if (c == '"') {
      size_t j = Statement.find('"', i + 1);
      copyUntil(j == std::string::npos ? n : j + 1);
    } else if (c == '-' && i + 1 < n && Statement[i + 1] == '-') {
      size_t j = Statement.find('\n', i);
      copyUntil(j == std::string::npos ? n : j + 1);
    } else if (c == '/' && i + 1 < n && Statement[i + 1] == '*') {
      size_t j = Statement.find("*/", i + 2);
      copyUntil(j == std::string::npos ? n : j + 2);
    } else if (c == '$' && !(i > 0 && IsNameChar(Statement[i - 1]))) {
      // $tag$ ... $tag$ (a $1 mark has a digit after the '$' and is no tag)
      size_t j = i + 1;
      while (j < n && IsNameChar(Statement[j]) && !(j == i + 1 && Statement[j] >= '0' && Statement[j] <= '9')) ++j;
      if (j < n && Statement[j] == '$') {
        std::string tag = Statement.substr(i, j - i + 1);
        size_t end = Statement.find(tag, j + 1);
        copyUntil(end == std::string::npos ? n : end + tag.size());
      } else {
        copyUntil(i + 1);
      }
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++param);
      ++i;
    } else {
      copyUntil(i + 1);
    }
  }
  return out;
}

TPQDBConnection::TPQDBConnection(const std::string& ConnStr, int32_t ConTimeout, int32_t RunTimeout)
    : TDBConnection(ConnStr, ConTimeout, RunTimeout) {}

TPQDBConnection::~TPQDBConnection() {
  if (FConn) TPQDBConnection::Disconnect();
  if (FResult) PQclear(FResult);
}

void TPQDBConnection::StartTimer(int32_t Seconds) {
  FTimerStart = MonoMs();
  FTimerSpan = static_cast<int64_t>(Seconds) * 1000;
}

bool TPQDBConnection::TimedOut() const { return static_cast<int64_t>(MonoMs() - FTimerStart) > FTimerSpan; }

int64_t TPQDBConnection::TimeLeftMs() const {
  int64_t left = FTimerSpan - static_cast<int64_t>(MonoMs() - FTimerStart);
  return left < 0 ? 0 : left;
}

const std::string& TPQDBConnection::ErrorText() {
  FLastError = Trim(CutText(OneLineText(PQerrorMessage(FConn))));
  return FLastError;
}

const std::string& TPQDBConnection::ResultErrorText(const PGresult* R) {
  const char* state = PQresultErrorField(R, PG_DIAG_SQLSTATE);
  const char* msg = PQresultErrorField(R, PG_DIAG_MESSAGE_PRIMARY);
  FLastError = CutText(std::string("[") + (state ? state : "") + "] " + (msg ? msg : ""));
  return FLastError;
}

bool TPQDBConnection::ResultOK(const PGresult* R) {
  if (!R) return false;
  ExecStatusType st = PQresultStatus(R);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

void TPQDBConnection::FailConnect(const std::string& Msg) {
  std::string msg = Msg;  // may be LastError, which Disconnect keeps
  Disconnect();
  throw EDBError(msg);
}

bool TPQDBConnection::LinkAlive() {
  if (PQstatus(FConn) != CONNECTION_OK) return false;
  // Between statements the server sends nothing unless it goes away (an
  // error message and the end of the stream); a lost link reads as bad.
  if (WaitSocket(PQsocket(FConn), POLLIN, 0)) {
    if (PQconsumeInput(FConn) != 1) return false;
    if (PGnotify* n = PQnotifies(FConn)) PQfreemem(n);
  }
  return PQstatus(FConn) == CONNECTION_OK;
}

void TPQDBConnection::Connect() {
  if (FConn && FBroken.empty() && LinkAlive()) return;
  if (FConn) Disconnect();
  BeforeConnect();
  FConn = PQconnectStart(FConnStr.c_str());
  if (!FConn) throw EDBError("can't allocate PQconn structure");
  // Notices and warnings of the server (such as a second START TRANSACTION)
  // would go to the standard error of the daemon; they are dropped.
  PQsetNoticeProcessor(
      FConn, [](void*, const char*) {}, nullptr);
  StartTimer(FConTimeout);
  for (;;) {
    PostgresPollingStatusType st = PQconnectPoll(FConn);
    if (st == PGRES_POLLING_FAILED) FailConnect(ErrorText());
    if (st == PGRES_POLLING_OK) break;
    // libpq may change the socket while it tries further addresses, so it is
    // read again after every poll; each wait takes only the time left.
    if (st == PGRES_POLLING_READING) {
      if (!WaitConnect(POLLIN)) FailConnect("can't connect to database, PGRES_POLLING_READING timeout expired");
    } else if (st == PGRES_POLLING_WRITING) {
      if (!WaitConnect(POLLOUT)) FailConnect("can't connect to database, PGRES_POLLING_WRITING timeout expired");
    }
    if (TimedOut()) FailConnect(kDBConnectTimeout);
  }
  try {
    // One round trip; a failure of the first ends the text there.
    SendQuery("SET client_encoding TO 'WIN1251'; SET DateStyle TO 'ISO'", {});
    ClearResult();
    AfterConnect();
  } catch (const EDBError& e) {
    FailConnect(e.Message());
  }
}

bool TPQDBConnection::WaitConnect(short Events) {
  for (;;) {
    const int64_t left = TimeLeftMs();
    if (WaitSocket(PQsocket(FConn), Events, left < kWaitStepMs ? left : kWaitStepMs)) return true;
    if (Stopping()) FailConnect(kDBStoppedConnect);
    if (TimeLeftMs() == 0) return false;
  }
}

void TPQDBConnection::Disconnect() {
  TDBConnection::Disconnect();
  if (FResult) {
    PQclear(FResult);
    FResult = nullptr;
  }
  FRowCount = 0;
  FColCount = 0;
  FBroken.clear();
  FPrepared.clear();
  FPreparations = 0;
  FBatchAnswers.clear();
  if (FConn) {
    PQfinish(FConn);
    FConn = nullptr;
  }
}

void TPQDBConnection::CancelRequest(int64_t WaitMs) {
  PGcancel* c = PQgetCancel(FConn);
  if (!c) throw EDBError(kDBCantCancel);
  auto job = std::make_shared<TCancelJob>(c);
  try {
    std::thread([job] {
      int ok = PQcancel(job->Cancel, job->ErrBuf, sizeof job->ErrBuf);
      std::lock_guard<std::mutex> g(job->Lock);
      job->Ok = ok;
      job->Done = true;
      job->Finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    throw EDBError(kDBCantCancel);
  }
  std::unique_lock<std::mutex> g(job->Lock);
  job->Finished.wait_for(g, std::chrono::milliseconds(WaitMs), [&] { return job->Done; });
  if (!job->Done) throw EDBError(kDBCantCancel);
  if (!job->Ok) throw EDBError(std::string(kDBCantCancel) + ":" + Trim(OneLineText(job->ErrBuf)));
}

void TPQDBConnection::WaitNotBusy() {
  StartTimer(FRunTimeout);
  bool cancelled = false;
  for (;;) {
    // An answer read already with an earlier one (a batch) is there at once.
    if (!PQisBusy(FConn)) return;
    int sock = PQsocket(FConn);
    if (sock < 0) throw EDBError(ErrorText());
    if (WaitSocket(sock, POLLIN, kWaitStepMs)) {
      if (PQconsumeInput(FConn) != 1) throw EDBError(ErrorText());
      if (PGnotify* n = PQnotifies(FConn)) PQfreemem(n);
      if (!PQisBusy(FConn)) return;
    }
    if (Stopping()) {
      // The statement is cancelled and the link given up (the caller closes
      // it); what the statement did is settled by the next run's fence.
      try {
        CancelRequest(kStopCancelMs);
      } catch (const EDBError&) {
        // closing the link ends it as well, once the server notices
      }
      throw EDBError(kDBStopped);
    }
    if (TimedOut()) {
      if (cancelled) throw EDBError(kDBCantCancel);
      // The cancel request and the answer after it share the second time-out,
      // so a statement ends within about twice the statement time-out.
      StartTimer(FRunTimeout);
      cancelled = true;
      CancelRequest(TimeLeftMs());
    }
  }
}

bool TPQDBConnection::Send(const std::string& Statement, const TDBValues& Values) {
  std::vector<const char*> params;
  params.reserve(Values.size());
  for (const std::string& v : Values) params.push_back(v.c_str());
  const int count = static_cast<int>(params.size());
  if (!Batching()) {
    if (Values.empty()) return PQsendQuery(FConn, Statement.c_str()) == 1;
    return PQsendQueryParams(FConn, PQNumberParams(Statement).c_str(), count, nullptr, params.data(), nullptr, nullptr,
                             0) == 1;
  }
  // In a batch (the extended protocol only) a statement is prepared once per
  // connection, the preparation going out with its first use.
  auto known = FPrepared.find(Statement);
  if (known == FPrepared.end()) {
    std::string name = "k";
    name += std::to_string(++FPreparations);
    if (PQsendPrepare(FConn, name.c_str(), PQNumberParams(Statement).c_str(), count, nullptr) != 1) return false;
    known = FPrepared.emplace(Statement, name).first;
    FBatchAnswers.push_back(TBatchAnswer::Preparation);
  }
  if (PQsendQueryPrepared(FConn, known->second.c_str(), count, params.data(), nullptr, nullptr, 0) != 1) return false;
  FBatchAnswers.push_back(TBatchAnswer::Statement);
  return true;
}

void TPQDBConnection::SendQuery(const std::string& Statement, const TDBValues& Values) {
  if (!FBroken.empty()) throw EDBError(FBroken);
  ClearResult();
  if (!Send(Statement, Values)) throw EDBError(ErrorText());
  try {
    WaitNotBusy();
  } catch (const EDBError& e) {
    // The answer is still to come: the link can carry no other statement (a
    // ROLLBACK now would only be refused as another command in progress), so
    // every later one fails with this text until the link is closed.
    FBroken = e.Message();
    AnswerLost();
    throw;
  }
  FResult = PQgetResult(FConn);
  if (!ResultOK(FResult)) {
    std::string msg = ResultErrorText(FResult);
    ClearResult();
    FLastError = msg;
    throw EDBError(msg);
  }
  FRowCount = PQntuples(FResult);
  FColCount = PQnfields(FResult);
}

void TPQDBConnection::ClearResult() {
  while (FResult) {
    PQclear(FResult);
    FResult = nullptr;
    // Further results (of a text with several statements, or the end of a
    // failed one) are taken only when they can be read without blocking
    // beyond the statement time-out.
    if (!FConn) break;
    if (PQisBusy(FConn)) {
      try {
        WaitNotBusy();
      } catch (const EDBError& e) {
        FBroken = e.Message();
        break;
      }
    }
    FResult = PQgetResult(FConn);
  }
  FRowCount = 0;
  FColCount = 0;
}

void TPQDBConnection::ExecSQL(const std::string& Statement, const TDBValues& Values) {
  if (Batching()) {
    // Counted when its answer is taken.
    if (!Send(Statement, Values)) {
      CountRequest();
      throw EDBError(ErrorText());
    }
    NoteQueued();
    return;
  }
  TDBConnection::ExecSQL(Statement, Values);
  SendQuery(Statement, Values);
  CountSuccess();
  ClearResult();
}

bool TPQDBConnection::OpenBatch() {
  // Without the pipeline (no link, a link in use) the statements run one by one.
  FBatchAnswers.clear();
  return FConn && FBroken.empty() && PQenterPipelineMode(FConn) == 1;
}

void TPQDBConnection::CloseBatch(size_t& Ran, bool& Lost) {
  Ran = 0;
  Lost = false;
  std::string failure;
  try {
    if (PQpipelineSync(FConn) != 1) throw EDBError(ErrorText());
    // Each answer (of a preparation or a statement) is a result and a null;
    // what follows a failure is answered as aborted, it did not run; the
    // sync point comes last. A failed preparation is its statement's failure.
    size_t ends = 0;
    for (;;) {
      WaitNotBusy();
      PGresult* r = PQgetResult(FConn);
      if (!r) {
        if (++ends > FBatchAnswers.size()) throw EDBError("answers of a batch missing");
        continue;
      }
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        break;
      }
      const bool statement = ends < FBatchAnswers.size() && FBatchAnswers[ends] == TBatchAnswer::Statement;
      if (st != PGRES_PIPELINE_ABORTED && (statement || !ResultOK(r))) {
        CountRequest();
        if (!ResultOK(r)) {
          if (failure.empty()) failure = ResultErrorText(r);
        } else {
          CountSuccess();
          if (failure.empty()) ++Ran;
        }
      }
      PQclear(r);
    }
    FBatchAnswers.clear();
    if (PQexitPipelineMode(FConn) != 1) throw EDBError(ErrorText());
  } catch (const EDBError& e) {
    FBroken = e.Message();
    Lost = true;
    AnswerLost();
    throw;
  }
  if (!failure.empty()) {
    // Which preparations stand is not looked into: the next batch prepares
    // again under new names (a failed operation closes the connection anyway).
    FPrepared.clear();
    FLastError = failure;
    throw EDBError(failure);
  }
}

std::vector<std::string> TPQDBConnection::InternalRow(const std::string& Statement, const TDBValues& Values) {
  SendQuery(Statement, Values);
  std::vector<std::string> row;
  if (FRowCount > 0)
    for (int i = 0; i < FColCount; ++i)
      row.emplace_back(PQgetvalue(FResult, 0, i), static_cast<size_t>(PQgetlength(FResult, 0, i)));
  ClearResult();
  return row;
}

void TPQDBConnection::Open(const std::string& Statement, const TDBValues& Values) {
  TDBConnection::Open(Statement, Values);
  SendQuery(Statement, Values);
  CountSuccess();
  FRowIndex = 0;
  Next();
}

namespace {

TDBField PQValueToField(Oid Type, const std::string& Text) {
  switch (Type) {
    case 16:  // bool
      return TDBField::Boolean(!Text.empty() && Text[0] == 't');
    case 18:  // "char"
      return TDBField::Char(Text.empty() ? '\0' : Text[0]);
    case 19:    // name
    case 25:    // text
    case 142:   // xml
    case 1042:  // char(n): a text like any other
    case 1043:  // varchar
      return TDBField::String(Text);
    case 20:    // int8
    case 21:    // int2
    case 23:    // int4
    case 26: {  // oid
      int32_t v = 0;
      if (!TryStrToInt(Text, v)) throw EDBError("bad integer value:" + Text);
      return TDBField::Integer(v);
    }
    case 700:     // float4
    case 701:     // float8
    case 1700: {  // numeric
      double v = 0;
      if (!TryStrToFloat(Text, v) || !std::isfinite(v)) throw EDBError("bad float value:" + Text);
      return TDBField::Double(v);
    }
    case 1082: return TDBField::DateTime(ParsePQDate(Text));
    case 1083: return TDBField::DateTime(ParsePQTime(Text));
    case 1114: return TDBField::DateTime(ParsePQTimestamp(Text));
    default: throw EDBError("unsupported data type fetched, oid=" + std::to_string(Type));
  }
}

}  // namespace

void TPQDBConnection::Next() {
  TDBConnection::Next();
  if (!FResult || FRowIndex >= FRowCount) return;
  for (int i = 0; i < FColCount; ++i) {
    if (PQfformat(FResult, i) == 1) throw EDBError("fetch binary data not supported");
    const char* value = PQgetvalue(FResult, FRowIndex, i);
    Oid type = PQftype(FResult, i);
    if (PQgetisnull(FResult, FRowIndex, i) || !value) {
      AddField(TDBField());
      continue;
    }
    std::string text(value, static_cast<size_t>(PQgetlength(FResult, FRowIndex, i)));
    if (text.size() > 255) throw EDBError("data size more then 255 byte not supported");
    AddField(PQValueToField(type, text));
  }
  ++FRowIndex;
}

void TPQDBConnection::Close() {
  TDBConnection::Close();
  ClearResult();
}
