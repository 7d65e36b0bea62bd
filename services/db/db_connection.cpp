#include "services/db/db_connection.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <sstream>

#include "core/device/data_source.h"
#include "core/support/logger.h"
#include "core/support/time_helpers.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"
#include "platform/rtl/str_utils.h"

std::string CutText(const std::string& Text, size_t Max) { return Text.size() > Max ? Text.substr(0, Max) : Text; }

std::string OneLineText(const char* Text) {
  std::string out;
  bool gap = false;
  for (const char* p = Text ? Text : ""; *p; ++p) {
    const char c = *p;
    if (c == '\n' || c == '\r') {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      gap = true;
    } else if (gap && (c == ' ' || c == '\t')) {
      continue;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += c;
    }
  }
  return out;
}

std::string DateTimeToSQL(TDateTime Time) {
  TDateParts p = DecodeDateTime(Time);
  return StrFmt("%04u-%02u-%02u %02u:%02u:%02u", p.Year, p.Month, p.Day, p.Hour, p.Min, p.Sec);
}

bool IsIntegrityViolation(const std::string& Message) { return Message.compare(0, 3, "[23") == 0; }

namespace {

// The server process of the session and when it started (the start tells a
// process from a later one that got the same pid).
const char* const kProcessQuery =
    "SELECT pg_backend_pid(), extract(epoch FROM backend_start)::varchar(40) FROM pg_stat_activity "
    "WHERE pid = pg_backend_pid()";
// How many of the process are left: ended where it is still there, or only counted.
const char* const kEndProcess =
    "SELECT count(pg_terminate_backend(pid))::integer FROM pg_stat_activity "
    "WHERE pid = ?::integer AND extract(epoch FROM backend_start)::varchar(40) = ?";
const char* const kCountProcess =
    "SELECT count(*)::integer FROM pg_stat_activity "
    "WHERE pid = ?::integer AND extract(epoch FROM backend_start)::varchar(40) = ?";
// The session's own name; the sessions of the daemon's role whose names are
// the daemon's (values 1, 2) but not of this run (values 3, 4): how many are
// left with their names, and the same with each asked to end.
const char* const kNameSession = "SELECT length(set_config('application_name', ?, false))";
#define KELVA_EARLIER_SESSIONS                                                                         \
  " FROM pg_stat_activity WHERE usename = current_user AND left(application_name, length(?::text)) = " \
  "?::text AND left(application_name, length(?::text)) <> ?::text AND pid <> pg_backend_pid()"
const char* const kCountEarlier =
    "SELECT count(*)::integer, left(coalesce(string_agg(DISTINCT application_name, ''', ''' "
    "ORDER BY application_name), ''), 200)::varchar(200)" KELVA_EARLIER_SESSIONS;
const char* const kEndEarlier = "SELECT count(pg_terminate_backend(pid))::integer" KELVA_EARLIER_SESSIONS;
#undef KELVA_EARLIER_SESSIONS
// Where the role may not read pg_stat_activity, the sessions of a site go by
// advisory locks whose first key is the hash of the site's name start: every
// session holds (site, its pid) alone, and (site, 0) shared once its run has
// settled the earlier runs' sessions. A process that still holds its lock is
// still there; the (site, 0) lock free of every holder means no session of
// another run is left. Each statement answers its pid or the lock's outcome
// as an integer.
const char* const kLockSession =
    "SELECT length(pg_advisory_lock(hashtext(?::text), pg_backend_pid())::text), pg_backend_pid()";
const char* const kHoldSite = "SELECT length(pg_advisory_lock_shared(hashtext(?::text), 0)::text)";
const char* const kTrySite = "SELECT pg_try_advisory_lock(hashtext(?::text), 0)::integer";
const char* const kUnlockSite = "SELECT pg_advisory_unlock(hashtext(?::text), 0)::integer";
const char* const kTrySession = "SELECT pg_try_advisory_lock(hashtext(?::text), ?::integer)::integer";
const char* const kUnlockSession = "SELECT pg_advisory_unlock(hashtext(?::text), ?::integer)::integer";
const char* const kTerminate = "SELECT pg_terminate_backend(?::integer)::integer";
// Who holds the site's lock, as pg_locks (which every role may read) shows
// it: for each other process that holds (site, 0), its pid, the lock's mode
// and whether it holds a lock of the site of its own (site, its pid), as
// every session of the daemon does; "pid mode 1" each, joined by ';'.
const char* const kSiteHolders =
    "SELECT coalesce(string_agg(l.pid::text || ' ' || l.mode || ' ' || (SELECT count(*) FROM pg_locks s "
    "WHERE s.locktype = 'advisory' AND s.granted AND s.pid = l.pid AND s.classid = l.classid AND s.objsubid = 2 "
    "AND s.objid::bigint = l.pid)::text, ';' ORDER BY l.pid), '')::varchar(200) FROM pg_locks l "
    "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2 AND l.objid = 0 "
    "AND l.classid::bigint = hashtext(?::text)::bigint & 4294967295 AND l.pid <> pg_backend_pid()";
// The name of a server process, where the role may read it.
const char* const kProcessName =
    "SELECT coalesce(application_name, '')::varchar(64) FROM pg_stat_activity WHERE pid = ?::integer";

// The runs of this process whose earlier sessions are settled: the lines of
// one run do not wait for each other's (site, 0) lock.
std::mutex GFencedLock;
std::set<std::string> GFencedRuns;

bool RunFenced(const std::string& Run) {
  std::lock_guard<std::mutex> g(GFencedLock);
  return GFencedRuns.count(Run) != 0;
}

void MarkRunFenced(const std::string& Run) {
  std::lock_guard<std::mutex> g(GFencedLock);
  GFencedRuns.insert(Run);
}

// After an earlier session stayed, the next look at it.
constexpr uint64_t kFenceAgainMs = 60000;
// Between two looks at a process that was asked to end.
constexpr int32_t kSettleStepMs = 100;

// The one number of a counting query's row.
int32_t CountOf(const std::vector<std::string>& Row) {
  int32_t n = 0;
  if (Row.size() != 1 || !TryStrToInt(Row[0], n)) throw EDBError("can't tell whether a server process ended");
  return n;
}

// The server refused a statement it does not know or does not allow (an
// older server, a role without the right): SQLSTATE class 42.
bool IsRefusedByServer(const std::string& Message) { return Message.compare(0, 3, "[42") == 0; }

}  // namespace

// ---- TDBField --------------------------------------------------------------

TDBField TDBField::String(const std::string& v) { return TDBField(TDBFieldKind::String, Variant(CutText(v))); }

std::string TDBField::AsString() const {
  switch (FKind) {
    case TDBFieldKind::Null: return std::string();
    case TDBFieldKind::Single: return FloatToStrGeneral(FValue.RawFloat(), 7);
    case TDBFieldKind::DateTime: return DateTimeToSQL(FValue.RawFloat());
    default: return CutText(FValue.AsString());
  }
}

// ---- TDBConnection ---------------------------------------------------------

TDBConnection::TDBConnection(const std::string& ConnStr, int32_t ConTimeout, int32_t RunTimeout)
    : FConnStr(CutText(ConnStr)), FConTimeout(ConTimeout), FRunTimeout(RunTimeout) {}

TDBConnection::~TDBConnection() = default;

void TDBConnection::Disconnect() {
  FSession = {};
  ClearRow();
  FInTransaction = false;
  FBatching = false;
  FBatchFlags.clear();
}

void TDBConnection::BeginBatch() {
  if (FBatching) return;
  FBatchFlags.clear();
  FAnswersLost = false;
  FBatching = OpenBatch();
}

void TDBConnection::EndBatch() {
  if (!FBatching) return;
  FBatching = false;
  size_t ran = 0;
  try {
    CloseBatch(ran, FAnswersLost);
  } catch (...) {
    // The failed statement and those after it did not run.
    if (ran < FBatchFlags.size()) FInTransaction = FBatchFlags[ran];
    FBatchFlags.clear();
    throw;
  }
  FBatchFlags.clear();
}

void TDBConnection::ExecSQL(const std::string&, const TDBValues&) { ++FRequests; }

void TDBConnection::Open(const std::string&, const TDBValues&) { ++FRequests; }

void TDBConnection::Next() { ClearRow(); }

void TDBConnection::Close() { ClearRow(); }

const TDBField& TDBConnection::Fields(int32_t Index) const {
  if (Index < 0 || Index >= FieldCount()) throw EDBError("field index out of range: " + std::to_string(Index));
  return *FRow[static_cast<size_t>(Index)];
}

void TDBConnection::StartTransaction() {
  if (FInTransaction) Log(LOG_WARNING, "there is already a transaction in progress");
  ExecSQL("START TRANSACTION;", {});
  FInTransaction = true;
}

void TDBConnection::Rollback() {
  if (!FInTransaction) Log(LOG_WARNING, "there is no transaction in progress");
  ExecSQL("ROLLBACK;", {});
  FInTransaction = false;
}

void TDBConnection::Commit() {
  if (!FInTransaction) Log(LOG_WARNING, "there is no transaction in progress");
  ExecSQL("COMMIT;", {});
  FInTransaction = false;
}

void TDBConnection::AnswerLost() {
  // A process still in doubt is never forgotten: a later one can have lost
  // only the answer of a statement that settles it (nothing is written
  // before it is settled).
  if (FSettle && FSession.Pid != 0 && FInDoubt.Pid == 0) FInDoubt = FSession;
}

void TDBConnection::SetSessionNames(const TSessionNames& Names) {
  FNames = Names;
  FNames.Name = FNames.Name.substr(0, 63);
}

void TDBConnection::PauseWith(IPollingThread* Thread) {
  if (Thread)
    FPause = [Thread](int32_t Ms) { return Thread->SleepUnlessStopped(Ms); };
  else
    FPause = nullptr;
}

void TDBConnection::BeforeConnect() {
  if (!FFenced && !FFenceError.empty() && MonoMs() < FFenceDueMs) throw EDBDeferred(FFenceError);
}

void TDBConnection::AfterConnect() {
  FSession = {};
  if (!FSettle && FNames.Name.empty()) return;
  if (FView == TSessionView::Unknown && !NamesProcesses()) FView = TSessionView::None;
  if (FView != TSessionView::None && !FNames.Name.empty()) {
    try {
      InternalRow(kNameSession, {FNames.Name});
    } catch (const EDBError& e) {
      if (!IsRefusedByServer(e.Message())) throw;
      FView = TSessionView::None;
    }
  }
  if (FView == TSessionView::Unknown || (FView == TSessionView::Named && FSettle)) {
    try {
      const std::vector<std::string> row = InternalRow(kProcessQuery, {});
      int32_t pid = 0;
      if (row.size() == 2 && TryStrToInt(row[0], pid) && pid > 0 && !row[1].empty()) {
        FSession = {pid, row[1]};
        FView = TSessionView::Named;
      } else {
        FView = TSessionView::Locks;
      }
    } catch (const EDBError& e) {
      if (!IsRefusedByServer(e.Message())) throw;
      // The role may not read its sessions.
      FView = TSessionView::Locks;
    }
  }
  if (FView == TSessionView::Locks) {
    try {
      const std::vector<std::string> row = InternalRow(kLockSession, {FNames.Daemon});
      int32_t pid = 0;
      if (row.size() != 2 || !TryStrToInt(row[1], pid) || pid <= 0)
        throw EDBError("can't tell the server process of the session");
      FSession = {pid, ""};
    } catch (const EDBError& e) {
      if (!IsRefusedByServer(e.Message())) throw;
      FView = TSessionView::None;
    }
  }
  if (!FNames.Name.empty()) {
    if (!FFenced) FenceEarlierSessions();
    if (FView == TSessionView::Locks) HoldSiteLock();
  }
  if (FInDoubt.Pid != 0) SettleInDoubt();
}

void TDBConnection::PauseStep(int32_t Ms) {
  const bool stopping = FPause ? FPause(Ms) : (SleepMs(Ms), false);
  if (stopping) throw EDBError("stopped while waiting for an earlier session");
}

void TDBConnection::FenceEarlierSessions() {
  const uint64_t until = MonoMs() + static_cast<uint64_t>(FRunTimeout > 0 ? FRunTimeout : 0) * 1000;
  if (FView == TSessionView::None) {
    // Nothing to look at: an earlier run's statement gets the time a
    // statement may take.
    Log(LOG_WARNING, StrFmt("the database server can't name its sessions: waiting %d s before the first statement "
                            "for what an earlier run may have left running",
                            static_cast<int>(FRunTimeout)));
    for (uint64_t now = MonoMs(); now < until; now = MonoMs())
      PauseStep(static_cast<int32_t>(std::min<uint64_t>(until - now, kSettleStepMs)));
    FFenced = true;
    return;
  }
  if (FView == TSessionView::Locks) {
    FenceByLock(until);
    return;
  }
  const TDBValues earlier = {FNames.Daemon, FNames.Daemon, FNames.Run, FNames.Run};
  for (;;) {
    const std::vector<std::string> row = InternalRow(kCountEarlier, earlier);
    int32_t left = 0;
    if (row.size() != 2 || !TryStrToInt(row[0], left)) throw EDBError("can't tell whether a server process ended");
    if (left == 0) break;
    if (FEarlierNames.empty()) FEarlierNames = row[1];
    if (!FCannotEndEarlier) {
      try {
        InternalRow(kEndEarlier, earlier);
      } catch (const EDBError& e) {
        if (!IsRefusedByServer(e.Message())) throw;
        FCannotEndEarlier = true;
        Log(LOG_WARNING,
            "can't end the earlier sessions named '" + row[1] + "' (" + e.Message() + "): waiting until they end");
      }
    }
    if (MonoMs() >= until) {
      // The line goes on without its archive and looks again a minute later.
      FFenceError =
          StrFmt("earlier session still running (%d server process(es) named '%s'), its last statement may yet commit",
                 static_cast<int>(left), row[1].c_str());
      FFenceDueMs = MonoMs() + kFenceAgainMs;
      throw EDBError(FFenceError);
    }
    PauseStep(kSettleStepMs);
  }
  if (!FEarlierNames.empty()) Log(LOG_NOTICE, "the earlier sessions named '" + FEarlierNames + "' have ended");
  FFenced = true;
  FFenceError.clear();
}

std::string TDBConnection::SiteLockHolders(bool& OfDaemon) {
  OfDaemon = false;
  std::vector<std::string> row;
  try {
    row = InternalRow(kSiteHolders, {FNames.Daemon});
  } catch (const EDBError& e) {
    if (!IsRefusedByServer(e.Message())) throw;
    return "";
  }
  std::string holders;
  std::istringstream list(row.size() == 1 ? row[0] : std::string());
  for (std::string item; std::getline(list, item, ';');) {
    std::istringstream fields(item);
    int32_t pid = 0, own = 0;
    std::string mode;
    if (!(fields >> pid >> mode >> own)) continue;
    const bool daemon = own > 0;
    OfDaemon = OfDaemon || daemon;
    std::string name;
    bool named = false;
    if (!FCannotReadNames) {
      try {
        const std::vector<std::string> r = InternalRow(kProcessName, {IntToStr(pid)});
        named = r.size() == 1;
        if (named) name = r[0];
      } catch (const EDBError& e) {
        if (!IsRefusedByServer(e.Message())) throw;
        FCannotReadNames = true;
      }
    }
    const std::string whose = daemon ? "a session of this site's kelvad" : "a session of another program";
    const std::string called = named ? "named '" + name + "'" : "its name not shown to the role";
    const std::string how = mode == "ShareLock" ? "shared" : mode == "ExclusiveLock" ? "exclusive" : mode;
    if (!holders.empty()) holders += ", ";
    holders += "server process " + IntToStr(pid) + " (" + whose + ", " + called + ", " + how + ")";
  }
  return holders;
}

void TDBConnection::HoldSiteLock() {
  try {
    InternalRow(kHoldSite, {FNames.Daemon});
  } catch (const EDBError& e) {
    // Held exclusively past the statement time-out: say by whom.
    if (e.Message().compare(0, 6, "[57014") != 0) throw;
    bool daemon = false;
    std::string holders;
    try {
      holders = SiteLockHolders(daemon);
    } catch (const EDBError&) {
      // the connection failed meanwhile: the wait's own failure is told
    }
    throw EDBError(e.Message() + " (waiting for the site's lock '" + FNames.Daemon + "...'" +
                   (holders.empty() ? std::string() : ", held by " + holders) + ")");
  }
}

void TDBConnection::FenceByLock(uint64_t Until) {
  if (!FWarnedUnread) {
    FWarnedUnread = true;
    Log(LOG_WARNING,
        "the database role may not read its sessions (pg_stat_activity): an earlier run's sessions are "
        "not ended but waited for by their locks");
  }
  bool waited = false;
  while (!RunFenced(FNames.Run)) {
    if (CountOf(InternalRow(kTrySite, {FNames.Daemon})) == 1) {
      InternalRow(kUnlockSite, {FNames.Daemon});
      break;
    }
    waited = true;
    if (MonoMs() >= Until) {
      // The line goes on without its archive and looks again a minute later.
      bool daemon = false;
      const std::string holders = SiteLockHolders(daemon);
      if (holders.empty())
        FFenceError = "earlier session still running (a session holds the site's lock '" + FNames.Daemon +
                      "...', by pg_locks none the role can tell), its last statement may yet commit";
      else if (daemon)
        FFenceError = "earlier session still running (the site's lock '" + FNames.Daemon + "...' is held by " +
                      holders + "), its last statement may yet commit";
      else
        FFenceError = "the site's lock '" + FNames.Daemon + "...' is held by " + holders +
                      ": the line's archive waits until it is free";
      FFenceDueMs = MonoMs() + kFenceAgainMs;
      throw EDBError(FFenceError);
    }
    PauseStep(kSettleStepMs);
  }
  if (waited || !FFenceError.empty())
    Log(LOG_NOTICE, "the earlier sessions named '" + FNames.Daemon + "...' have ended");
  MarkRunFenced(FNames.Run);
  FFenced = true;
  FFenceError.clear();
}

void TDBConnection::SettleByLock(uint64_t Until) {
  const TDBValues session = {FNames.Daemon, IntToStr(FInDoubt.Pid)};
  for (;;) {
    // Free: the process is gone (or it is this session's own, a later
    // process with the same pid).
    if (CountOf(InternalRow(kTrySession, session)) == 1) {
      InternalRow(kUnlockSession, session);
      FInDoubt = {};
      return;
    }
    if (!FCannotEnd) {
      try {
        InternalRow(kTerminate, {IntToStr(FInDoubt.Pid)});
      } catch (const EDBError& e) {
        if (!IsRefusedByServer(e.Message())) throw;
        FCannotEnd = true;
      }
    }
    if (MonoMs() >= Until)
      throw EDBError(StrFmt("earlier session still running (server process %d), its last statement may yet commit",
                            static_cast<int>(FInDoubt.Pid)));
    PauseStep(kSettleStepMs);
  }
}

void TDBConnection::SettleInDoubt() {
  const uint64_t until = MonoMs() + static_cast<uint64_t>(FRunTimeout > 0 ? FRunTimeout : 0) * 1000;
  // Its start is not known where the role may not read its sessions.
  if (FInDoubt.Start.empty()) {
    SettleByLock(until);
    return;
  }
  const TDBValues process = {IntToStr(FInDoubt.Pid), FInDoubt.Start};
  for (;;) {
    std::vector<std::string> row;
    if (!FCannotEnd) {
      try {
        row = InternalRow(kEndProcess, process);
      } catch (const EDBError& e) {
        if (!IsRefusedByServer(e.Message())) throw;
        // Not allowed to end it: it is waited for.
        FCannotEnd = true;
      }
    }
    if (FCannotEnd) row = InternalRow(kCountProcess, process);
    const int32_t left = CountOf(row);
    if (left == 0) {
      FInDoubt = {};
      return;
    }
    if (MonoMs() >= until)
      throw EDBError(StrFmt("earlier session still running (server process %d), its last statement may yet commit",
                            static_cast<int>(FInDoubt.Pid)));
    PauseStep(kSettleStepMs);
  }
}

TDBBatch::~TDBBatch() {
  if (FEnded) return;
  try {
    FConnection.EndBatch();
  } catch (...) {
    // the failure that left the scope is the one reported
  }
}

// ---- PostgreSQL date and time texts -------------------------------------

TDateTime ParsePQDate(const std::string& Text) {
  return EncodeDate(StrToInt(Copy(Text, 1, 4)), StrToInt(Copy(Text, 6, 2)), StrToInt(Copy(Text, 9, 2)));
}

TDateTime ParsePQTime(const std::string& Text) {
  int h = StrToInt(Copy(Text, 1, 2));
  int m = StrToInt(Copy(Text, 4, 2));
  int s = StrToInt(Copy(Text, 7, 2));
  int ms = 0;
  if (Copy(Text, 9, 1) == ".") {
    std::string frac = Copy(Text, 10, 3);
    size_t n = 0;
    while (n < frac.size() && frac[n] >= '0' && frac[n] <= '9') ++n;
    if (n > 0 && (n == frac.size() || n == 3)) {
      ms = StrToInt(frac.substr(0, n));
      if (n == 1) ms *= 100;
      if (n == 2) ms *= 10;
    }
  }
  return EncodeTime(h, m, s, ms);
}

TDateTime ParsePQTimestamp(const std::string& Text) {
  return ParsePQDate(Copy(Text, 1, 10)) + ParsePQTime(Copy(Text, 12, 12));
}
