// The connection base: transactions and counters on a recording back end,
// the settling of a lost answer on a scripted one, the field conversions,
// the ISO date and time readers and the parameter marks of the PostgreSQL
// back end. No server needed.
#include "services/db/db_connection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/support/logger.h"
#include "core/support/time_helpers.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "services/db/pg_connection.h"
#include "tests/db/db_test_env.h"

namespace {

// Records the statements; fails those listed in Fail.
class TRecordingConnection : public TDBConnection {
 public:
  TRecordingConnection() : TDBConnection("dsn", 15, 15) {}
  void Connect() override { FOpen = true; }
  void Disconnect() override {
    TDBConnection::Disconnect();
    FOpen = false;
  }
  bool Connected() override { return FOpen; }
  void ExecSQL(const std::string& Statement, const TDBValues& Values) override {
    TDBConnection::ExecSQL(Statement, Values);
    Sent.push_back(Statement);
    if (Statement == Fail) throw EDBError("[25P01] failed");
    CountSuccess();
  }
  std::vector<std::string> Sent;
  std::string Fail;

 private:
  bool FOpen = false;
};

TEST(DBConnectionTransactions, WarningsFlagAndCounters) {
  TLogCapture log;
  TRecordingConnection c;
  c.Connect();

  c.StartTransaction();
  EXPECT_TRUE(c.InTransaction());
  EXPECT_EQ(log.Lines().size(), 0u);
  c.StartTransaction();  // a second start: warned, sent all the same
  EXPECT_TRUE(c.InTransaction());
  EXPECT_EQ(log.Count("there is already a transaction in progress"), 1u);
  EXPECT_TRUE(log.Contains(LOG_WARNING, "there is already a transaction in progress"));
  c.Commit();
  EXPECT_FALSE(c.InTransaction());
  EXPECT_EQ(log.Count("there is no transaction in progress"), 0u);

  c.Commit();  // without a transaction
  EXPECT_TRUE(log.Contains(LOG_WARNING, "there is no transaction in progress"));
  EXPECT_FALSE(c.InTransaction());
  c.Rollback();
  EXPECT_EQ(log.Count("there is no transaction in progress"), 2u);

  EXPECT_EQ(c.Sent,
            (std::vector<std::string>{"START TRANSACTION;", "START TRANSACTION;", "COMMIT;", "COMMIT;", "ROLLBACK;"}));
  EXPECT_EQ(c.Requests(), 5);
  EXPECT_EQ(c.Successes(), 5);
}

TEST(DBConnectionTransactions, FailingStatementsLeaveTheFlag) {
  TLogCapture log;
  TRecordingConnection c;
  c.Fail = "START TRANSACTION;";
  EXPECT_THROW(c.StartTransaction(), EDBError);
  EXPECT_FALSE(c.InTransaction());
  EXPECT_EQ(c.Requests(), 1);
  EXPECT_EQ(c.Successes(), 0);

  c.Fail = "COMMIT;";
  c.StartTransaction();
  EXPECT_THROW(c.Commit(), EDBError);
  EXPECT_TRUE(c.InTransaction());
  EXPECT_EQ(c.Requests(), 3);
  EXPECT_EQ(c.Successes(), 1);

  // Disconnect ends the transaction on our side; a later rollback warns.
  c.Disconnect();
  EXPECT_FALSE(c.InTransaction());
  c.Rollback();
  EXPECT_EQ(log.Count("there is no transaction in progress"), 1u);
}

// A connection whose server answers the statements that name and end its
// processes from a script: each statement text is answered by the next of
// its answers (a text starting with '[' raises that failure).
class TSettlingConnection : public TDBConnection {
 public:
  TSettlingConnection() : TDBConnection("dsn", 15, 15) { SetSettleLostAnswers(true); }
  void Connect() override {
    BeforeConnect();
    FOpen = true;
    try {
      AfterConnect();
    } catch (...) {
      Disconnect();
      throw;
    }
  }
  void Disconnect() override {
    TDBConnection::Disconnect();
    FOpen = false;
  }
  bool Connected() override { return FOpen; }
  using TDBConnection::AnswerLost;
  // By what the statement selects first: "pg_backend_pid()",
  // "count(pg_terminate_backend(pid))::integer", "count(*)::integer" or
  // "length(set_config('application_name'". Asked: the same with the values.
  std::map<std::string, std::vector<std::vector<std::string>>> Answers;
  std::vector<std::string> Asked;

 protected:
  bool NamesProcesses() override { return true; }
  std::vector<std::string> InternalRow(const std::string& Statement, const TDBValues& Values) override {
    std::string key = Statement.substr(7, Statement.find_first_of(", ", 7) - 7);
    for (const std::string& v : Values) key += " " + v;
    Asked.push_back(key);
    key = key.substr(0, key.find(' '));
    std::vector<std::vector<std::string>>& a = Answers[key];
    if (a.empty()) throw EDBError("no answer");
    std::vector<std::string> row = a.front();
    if (a.size() > 1) a.erase(a.begin());
    if (!row.empty() && row[0][0] == '[') throw EDBError(row[0]);
    return row;
  }

 private:
  bool FOpen = false;
};

TEST(DBConnectionLostAnswers, TheProcessThatLostAnAnswerIsEndedBeforeTheNextConnectPasses) {
  TFakeClock clock(45000.5);
  TClockGuard guard(&clock);
  const std::string still = "earlier session still running (server process 42), its last statement may yet commit";
  struct TCase {
    const char* Name;
    std::vector<std::vector<std::string>> End, Count;
    std::string Failure;  // of the connect after the lost answer
    std::vector<std::string> Asked;
  } cases[] = {
      {"ended at once", {{"0"}}, {}, "", {"pg_backend_pid()", "count(pg_terminate_backend(pid))::integer 42 1.5"}},
      {"ended a little later",
       {{"1"}, {"1"}, {"0"}},
       {},
       "",
       {"pg_backend_pid()", "count(pg_terminate_backend(pid))::integer 42 1.5",
        "count(pg_terminate_backend(pid))::integer 42 1.5", "count(pg_terminate_backend(pid))::integer 42 1.5"}},
      {"not allowed to end it: waited for",
       {{"[42501] must be a member of the role"}},
       {{"1"}, {"0"}},
       "",
       {"pg_backend_pid()", "count(pg_terminate_backend(pid))::integer 42 1.5", "count(*)::integer 42 1.5",
        "count(*)::integer 42 1.5"}},
      {"still there after the time-out", {{"1"}}, {}, still, {}},
      {"a failure of the server", {{"[57P01] terminating connection"}}, {}, "[57P01] terminating connection", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSettlingConnection conn;
    conn.Answers["pg_backend_pid()"] = {{"42", "1.5"}, {"43", "2.5"}};
    conn.Connect();
    EXPECT_EQ(conn.ServerProcess(), 42);
    conn.AnswerLost();
    conn.Disconnect();
    EXPECT_EQ(conn.ProcessInDoubt(), 42);
    conn.Answers["count(pg_terminate_backend(pid))::integer"] = c.End;
    conn.Answers["count(*)::integer"] = c.Count;
    conn.Asked.clear();
    const uint64_t start = clock.MonoMs();
    EXPECT_EQ(DBErrorOf([&] { conn.Connect(); }), c.Failure.empty() ? "no error" : c.Failure);
    if (!c.Asked.empty()) {
      EXPECT_EQ(conn.Asked, c.Asked);
    }
    EXPECT_EQ(conn.ProcessInDoubt(), c.Failure.empty() ? 0 : 42);
    EXPECT_EQ(conn.Connected(), c.Failure.empty());
    if (c.Failure == still) {
      EXPECT_EQ(clock.MonoMs() - start, 15000u);  // the statement time-out
    }
  }
}

// A server that cannot name its processes (refused as unknown) is used as
// before: a lost answer puts nothing in doubt. A failure of the link while
// it is asked fails the connect.
TEST(DBConnectionLostAnswers, AServerThatCannotNameItsProcesses) {
  TSettlingConnection conn;
  conn.Answers["pg_backend_pid()"] = {{"[42703] column \"pid\" does not exist"}};
  conn.Answers["length(pg_advisory_lock(hashtext(?::text)"] = {
      {"[42883] function pg_advisory_lock(integer, integer) does not exist"}};
  conn.Connect();
  EXPECT_EQ(conn.ServerProcess(), 0);
  conn.AnswerLost();
  conn.Disconnect();
  EXPECT_EQ(conn.ProcessInDoubt(), 0);
  conn.Connect();
  // asked once only
  EXPECT_EQ(conn.Asked, (std::vector<std::string>{"pg_backend_pid()", "length(pg_advisory_lock(hashtext(?::text) "}));

  TSettlingConnection broken;
  broken.Answers["pg_backend_pid()"] = {{"[08006] server closed the connection"}};
  EXPECT_EQ(DBErrorOf([&] { broken.Connect(); }), "[08006] server closed the connection");
  EXPECT_FALSE(broken.Connected());
}

// A login role that may not read pg_stat_activity tells the process that
// lost an answer by the lock every session of it holds: the process is gone
// once the lock is free. It is asked to end meanwhile where the server lets it.
TEST(DBConnectionLostAnswers, ARoleThatMayNotReadItsSessionsTellsTheProcessByItsLock) {
  TFakeClock clock(45000.5);
  TClockGuard guard(&clock);
  const std::string lock = "length(pg_advisory_lock(hashtext(?::text) ";
  const std::string free = "pg_try_advisory_lock(hashtext(?::text)  42";
  const std::string unlock = "pg_advisory_unlock(hashtext(?::text)  42";
  const std::string end = "pg_terminate_backend(?::integer)::integer 42";
  struct TCase {
    const char* Name;
    std::vector<std::vector<std::string>> Free, End;
    std::string Failure;  // of the connect after the lost answer
    std::vector<std::string> Asked;
    uint64_t WaitedMs;
  } cases[] = {
      {"gone at once", {{"1"}}, {}, "", {lock, free, unlock}, 0},
      {"ended a little later", {{"0"}, {"0"}, {"1"}}, {{"1"}}, "", {lock, free, end, free, end, free, unlock}, 200},
      {"not allowed to end it: waited for",
       {{"0"}, {"1"}},
       {{"[42501] must be a member of the role whose process is being terminated"}},
       "",
       {lock, free, end, free, unlock},
       100},
      {"still there after the time-out",
       {{"0"}},
       {{"1"}},
       "earlier session still running (server process 42), its last statement may yet commit",
       {},
       15000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSettlingConnection conn;
    conn.Answers["pg_backend_pid()"] = {{"[42501] permission denied for view pg_stat_activity"}};
    conn.Answers["length(pg_advisory_lock(hashtext(?::text)"] = {{"0", "42"}, {"0", "43"}};
    conn.Connect();
    EXPECT_EQ(conn.ServerProcess(), 42);
    conn.AnswerLost();
    conn.Disconnect();
    EXPECT_EQ(conn.ProcessInDoubt(), 42);
    conn.Answers["pg_try_advisory_lock(hashtext(?::text)"] = c.Free;
    conn.Answers["pg_advisory_unlock(hashtext(?::text)"] = {{"1"}};
    conn.Answers["pg_terminate_backend(?::integer)::integer"] = c.End;
    conn.Asked.clear();
    const uint64_t start = clock.MonoMs();
    EXPECT_EQ(DBErrorOf([&] { conn.Connect(); }), c.Failure.empty() ? "no error" : c.Failure);
    EXPECT_EQ(clock.MonoMs() - start, c.WaitedMs);
    if (!c.Asked.empty()) {
      EXPECT_EQ(conn.Asked, c.Asked);
    }
    EXPECT_EQ(conn.ProcessInDoubt(), c.Failure.empty() ? 0 : 42);
    EXPECT_EQ(conn.Connected(), c.Failure.empty());
  }
}

// A stop of the owner ends the wait for a process in doubt at once.
TEST(DBConnectionLostAnswers, TheWaitForAProcessInDoubtEndsAtTheStop) {
  TFakeClock clock(45000.5);
  TClockGuard guard(&clock);
  TSettlingConnection conn;
  conn.Answers["pg_backend_pid()"] = {{"42", "1.5"}, {"43", "2.5"}};
  conn.Connect();
  conn.AnswerLost();
  conn.Disconnect();
  conn.Answers["count(pg_terminate_backend(pid))::integer"] = {{"1"}};
  int pauses = 0;
  // The pause passes on the fake clock only: no real time goes by.
  conn.SetPause([&](int32_t Ms) {
    clock.Advance(Ms);
    return ++pauses == 3;
  });
  const uint64_t start = clock.MonoMs();
  EXPECT_EQ(DBErrorOf([&] { conn.Connect(); }), "stopped while waiting for an earlier session");
  EXPECT_EQ(clock.MonoMs() - start, 300u);
  EXPECT_EQ(conn.ProcessInDoubt(), 42);
  EXPECT_FALSE(conn.Connected());
}

// With session names, the first connect names the session and settles the
// sessions of the daemon's other runs (whatever their line) before any
// statement passes; later connects only name theirs. When one stays, the
// connects of the next minute fail at once without connecting, and then it
// is looked at again.
TEST(DBConnectionEarlierSessions, TheFirstConnectEndsTheSessionsOfOtherRunsAndWaitsForThem) {
  TFakeClock clock(45000.5);
  TClockGuard guard(&clock);
  const TSessionNames names = {"kelvad 0123456789abcdef 00000000abcd line 1", "kelvad 0123456789abcdef ",
                               "kelvad 0123456789abcdef 00000000abcd "};
  const std::string earlier = "kelvad 0123456789abcdef 0000000000ff line 2";
  const std::string naming = "length(set_config('application_name' " + names.Name;
  const std::string values = " " + names.Daemon + " " + names.Daemon + " " + names.Run + " " + names.Run;
  const std::string count = "count(*)::integer" + values;
  const std::string end = "count(pg_terminate_backend(pid))::integer" + values;
  const std::string still =
      "earlier session still running (1 server process(es) named '" + earlier + "'), its last statement may yet commit";
  struct TCase {
    const char* Name;
    std::vector<std::vector<std::string>> Count, End;
    std::string Failure;  // of the first connect
    std::vector<std::string> Asked;
    std::string Logged;  // at the first connect
    uint64_t WaitedMs;
  } cases[] = {
      {"none left", {{"0", ""}}, {}, "", {naming, "pg_backend_pid()", count}, "", 0},
      {"one ended",
       {{"1", earlier}, {"1", earlier}, {"0", ""}},
       {{"1"}},
       "",
       {naming, "pg_backend_pid()", count, end, count, end, count},
       "the earlier sessions named '" + earlier + "' have ended",
       200},
      {"not allowed to end it: waited for",
       {{"1", earlier}, {"1", earlier}, {"0", ""}},
       {{"[42501] must be a member of the role whose process is being terminated"}},
       "",
       {naming, "pg_backend_pid()", count, end, count, count},
       "can't end the earlier sessions named '" + earlier +
           "' ([42501] must be a member of the role whose process is being terminated): waiting until they end",
       200},
      {"still there after the time-out", {{"1", earlier}}, {{"1"}}, still, {}, "", 15000},
      {"a failure of the server",
       {{"[57P01] terminating connection"}},
       {},
       "[57P01] terminating connection",
       {},
       "",
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLogCapture log;
    TSettlingConnection conn;
    conn.SetSessionNames(names);
    conn.Answers["length(set_config('application_name'"] = {{"30"}};
    conn.Answers["pg_backend_pid()"] = {{"42", "1.5"}};
    conn.Answers["count(*)::integer"] = c.Count;
    conn.Answers["count(pg_terminate_backend(pid))::integer"] = c.End;
    const uint64_t start = clock.MonoMs();
    EXPECT_EQ(DBErrorOf([&] { conn.Connect(); }), c.Failure.empty() ? "no error" : c.Failure);
    EXPECT_EQ(clock.MonoMs() - start, c.WaitedMs);
    if (!c.Asked.empty()) {
      EXPECT_EQ(conn.Asked, c.Asked);
    }
    if (!c.Logged.empty()) {
      EXPECT_TRUE(log.Contains(c.Logged)) << log.Texts().size();
    }
    EXPECT_EQ(conn.Fenced(), c.Failure.empty());
    EXPECT_EQ(conn.Connected(), c.Failure.empty());
    conn.Disconnect();
    conn.Answers["count(*)::integer"] = {{"0", ""}};
    conn.Asked.clear();
    log.Clear();
    if (c.Failure == still) {
      // Not tried again within the minute: no connection, no statement.
      clock.Advance(59000);
      bool deferred = false;
      try {
        conn.Connect();
      } catch (const EDBDeferred& e) {
        deferred = e.Message() == still;
      }
      EXPECT_TRUE(deferred);
      EXPECT_FALSE(conn.Connected());
      EXPECT_TRUE(conn.Asked.empty());
      clock.Advance(1000);
    }
    // The next connect: settled already, or tried again.
    EXPECT_EQ(DBErrorOf([&] { conn.Connect(); }), "no error");
    EXPECT_EQ(log.Count("the earlier sessions named '" + earlier + "' have ended"), c.Failure == still ? 1u : 0u);
    std::vector<std::string> again = {naming, "pg_backend_pid()"};
    if (!c.Failure.empty()) again.push_back(count);
    EXPECT_EQ(conn.Asked, again);
  }
}

// A login role that may not read pg_stat_activity can neither see nor end
// the sessions of earlier runs: the first connect waits until none of them
// holds the site's lock (every session takes it shared once its run is
// settled), and says why it waits. The other lines of the same run do not
// wait for each other. A session that stays past the statement time-out
// defers the line's connects for a minute, as with names.
TEST(DBConnectionEarlierSessions, ARoleThatMayNotReadItsSessionsWaitsForTheSitesLock) {
  TFakeClock clock(45000.5);
  TClockGuard guard(&clock);
  const std::string daemon = "kelvad 0123456789abcdef ";
  // pg_locks names the holder of the site's lock: a session of the site's
  // daemon (it holds a lock of its own) whose name the role may not read.
  const std::string still = "earlier session still running (the site's lock '" + daemon +
                            "...' is held by server process 4242 (a session of this site's kelvad, its name not "
                            "shown to the role, shared)), its last statement may yet commit";
  const std::string warning =
      "the database role may not read its sessions (pg_stat_activity): an earlier run's sessions are not ended but "
      "waited for by their locks";
  struct TCase {
    const char* Run;
    std::vector<std::vector<std::string>> Free;
    std::string Failure;  // of the first connect
    uint64_t WaitedMs;
    bool Ended;  // the end of the earlier sessions is logged
  } cases[] = {
      {"0000000000a1", {{"1"}}, "", 0, false},
      {"0000000000a2", {{"0"}, {"0"}, {"1"}}, "", 200, true},
      {"0000000000a3", {{"0"}}, still, 15000, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Run);
    TLogCapture log;
    const TSessionNames names = {daemon + c.Run + " line 1", daemon, daemon + c.Run + " "};
    auto unread = [&](TSettlingConnection& Conn) {
      Conn.SetSessionNames(names);
      Conn.Answers["length(set_config('application_name'"] = {{"30"}};
      Conn.Answers["pg_backend_pid()"] = {{"[42501] permission denied for view pg_stat_activity"}};
      Conn.Answers["length(pg_advisory_lock(hashtext(?::text)"] = {{"0", "42"}};
      Conn.Answers["length(pg_advisory_lock_shared(hashtext(?::text)"] = {{"0"}};
      Conn.Answers["pg_advisory_unlock(hashtext(?::text)"] = {{"1"}};
      Conn.Answers["coalesce(string_agg(l.pid::text"] = {{"4242 ShareLock 1"}};
      Conn.Answers["coalesce(application_name"] = {{"[42501] permission denied for view pg_stat_activity"}};
    };
    TSettlingConnection conn;
    unread(conn);
    conn.Answers["pg_try_advisory_lock(hashtext(?::text)"] = c.Free;
    const uint64_t start = clock.MonoMs();
    EXPECT_EQ(DBErrorOf([&] { conn.Connect(); }), c.Failure.empty() ? "no error" : c.Failure);
    EXPECT_EQ(clock.MonoMs() - start, c.WaitedMs);
    EXPECT_EQ(log.Count(warning), 1u);
    EXPECT_EQ(conn.Fenced(), c.Failure.empty());
    const std::string naming = "length(set_config('application_name' " + names.Name;
    const std::string lock = "length(pg_advisory_lock(hashtext(?::text) " + daemon;
    const std::string hold = "length(pg_advisory_lock_shared(hashtext(?::text) " + daemon;
    const std::string free = "pg_try_advisory_lock(hashtext(?::text) " + daemon;
    const std::string unlock = "pg_advisory_unlock(hashtext(?::text) " + daemon;
    if (c.Failure.empty()) {
      std::vector<std::string> asked = {naming, "pg_backend_pid()", lock};
      for (size_t i = 0; i < c.Free.size(); ++i) asked.push_back(free);
      asked.push_back(unlock);
      asked.push_back(hold);
      EXPECT_EQ(conn.Asked, asked);
      // A later connect takes the site's lock at once.
      conn.Disconnect();
      conn.Asked.clear();
      conn.Answers["length(pg_advisory_lock(hashtext(?::text)"] = {{"0", "43"}};
      conn.Connect();
      EXPECT_EQ(conn.Asked, (std::vector<std::string>{naming, lock, hold}));
    } else {
      clock.Advance(59000);
      EXPECT_THROW(conn.Connect(), EDBDeferred);
      clock.Advance(1000);
      conn.Answers["pg_try_advisory_lock(hashtext(?::text)"] = {{"1"}};
      EXPECT_EQ(DBErrorOf([&] { conn.Connect(); }), "no error");
    }
    EXPECT_EQ(log.Count("the earlier sessions named '" + daemon + "...' have ended"), c.Ended ? 1u : 0u);
    // Another line of the same run, once the run is settled: no wait for the lock.
    TSettlingConnection sibling;
    unread(sibling);
    sibling.SetSessionNames({daemon + c.Run + " line 2", daemon, daemon + c.Run + " "});
    sibling.Answers["pg_try_advisory_lock(hashtext(?::text)"] = {{"0"}};
    EXPECT_EQ(DBErrorOf([&] { sibling.Connect(); }), "no error");
    EXPECT_EQ(sibling.Asked,
              (std::vector<std::string>{"length(set_config('application_name' " + daemon + c.Run + " line 2",
                                        "pg_backend_pid()", lock, hold}));
  }
}

// A server that cannot name its sessions gets one wait of the statement
// time-out before the first statement, with a warning; a stop ends it.
TEST(DBConnectionEarlierSessions, AServerThatCannotNameItsSessionsIsWaitedForOnce) {
  TFakeClock clock(45000.5);
  TClockGuard guard(&clock);
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "waited");
    TLogCapture log;
    TSettlingConnection conn;
    conn.SetSessionNames({"kelvad 0123456789abcdef 00000000abcd line 2", "kelvad 0123456789abcdef ",
                          "kelvad 0123456789abcdef 00000000abcd "});
    conn.Answers["length(set_config('application_name'"] = {{"[42883] function set_config does not exist"}};
    int pauses = 0;
    conn.SetPause([&](int32_t Ms) {
      clock.Advance(Ms);  // fake time only
      return stop && ++pauses == 5;
    });
    uint64_t start = clock.MonoMs();
    EXPECT_EQ(DBErrorOf([&] { conn.Connect(); }), stop ? "stopped while waiting for an earlier session" : "no error");
    EXPECT_EQ(clock.MonoMs() - start, stop ? 500u : 15000u);
    EXPECT_TRUE(log.Contains(LOG_WARNING,
                             "the database server can't name its sessions: waiting 15 s before the first statement "
                             "for what an earlier run may have left running"));
    if (stop) continue;
    conn.Disconnect();
    start = clock.MonoMs();
    conn.Connect();
    EXPECT_EQ(clock.MonoMs() - start, 0u);
  }
}

TEST(DBField, Conversions) {
  TDBField null;
  EXPECT_TRUE(null.IsNull());
  EXPECT_TRUE(null.Value().IsNull());
  EXPECT_EQ(null.AsString(), "");
  EXPECT_THROW(null.AsInteger(), EVariantError);
  EXPECT_THROW(null.AsFloat(), EVariantError);

  EXPECT_EQ(TDBField::String(std::string(300, 'a')).AsString(), std::string(255, 'a'));
  EXPECT_EQ(TDBField::String("42").AsInteger(), 42);
  EXPECT_DOUBLE_EQ(TDBField::String("1.5e3").AsFloat(), 1500.0);
  EXPECT_THROW(TDBField::String("abc").AsFloat(), EVariantError);
  EXPECT_EQ(TDBField::Double(2.5).AsInteger(), 2);  // halves to even
  EXPECT_EQ(TDBField::Single(0.1f).AsString(), "0.1");
  EXPECT_EQ(TDBField::Double(-2.25e-10).AsString(), "-2.25E-10");
  EXPECT_EQ(TDBField::SmallInt(-7).AsInteger(), -7);
  TDateTime t = EncodeDateTime(2009, 3, 1, 13, 5, 7, 0);
  EXPECT_EQ(TDBField::DateTime(t).AsFloat(), t);
  EXPECT_EQ(TDBField::DateTime(t).AsString(), "2009-03-01 13:05:07");
  EXPECT_EQ(TDBField::Boolean(true).AsInteger(), -1);
  EXPECT_EQ(TDBField::Char('k').AsString(), "k");
}

TEST(DBConnection, FieldsOutsideTheRowRaise) {
  TRecordingConnection c;
  EXPECT_TRUE(c.Eof());
  EXPECT_EQ(c.FieldCount(), 0);
  EXPECT_THROW(c.Fields(0), EDBError);
}

struct TTimeCase {
  const char* Text;
  int H, M, S, MS;
};

TEST(ParsePQ, Times) {
  const TTimeCase cases[] = {
      {"12:00:00", 12, 0, 0, 0},          {"12:00:00.5", 12, 0, 0, 500},     {"12:00:00.05", 12, 0, 0, 50},
      {"12:00:00.123456", 12, 0, 0, 123}, {"23:59:59.999", 23, 59, 59, 999}, {"00:00:00", 0, 0, 0, 0},
      {"12:00:00.", 12, 0, 0, 0},         {"12:00:00.4x", 12, 0, 0, 0},
  };
  for (const TTimeCase& c : cases)
    EXPECT_EQ(DateTimeToMs(ParsePQTime(c.Text)), ((c.H * 60 + c.M) * 60 + c.S) * 1000 + c.MS) << c.Text;
  EXPECT_EQ(ParsePQTime("12:00:00"), 0.5);
}

TEST(ParsePQ, DatesAndTimestamps) {
  EXPECT_EQ(ParsePQDate("2009-03-01"), EncodeDate(2009, 3, 1));
  EXPECT_EQ(ParsePQDate("1899-12-30"), 0.0);
  EXPECT_EQ(DateTimeToMs(ParsePQTimestamp("2009-03-01 13:05:07")),
            DateTimeToMs(EncodeDateTime(2009, 3, 1, 13, 5, 7, 0)));
  EXPECT_EQ(DateTimeToMs(ParsePQTimestamp("2009-03-01 13:05:07.25")),
            DateTimeToMs(EncodeDateTime(2009, 3, 1, 13, 5, 7, 250)));
  for (const char* bad : {"2009-13-01", "2009-02-29", "20x9-03-01", "infinity", ""})
    EXPECT_THROW(ParsePQDate(bad), EConvertError) << bad;
  for (const char* bad : {"24:00:00", "12:60:00", "1a:00:00", ""}) EXPECT_THROW(ParsePQTime(bad), EConvertError) << bad;
}

TEST(PQNumberParams, MarksOnlyOutsideQuotes) {
  struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"INSERT INTO t VALUES (?, ?, ?)", "INSERT INTO t VALUES ($1, $2, $3)"},
      {"SELECT '?', \"a?\", ? -- ?\n, ?", "SELECT '?', \"a?\", $1 -- ?\n, $2"},
      {"SELECT 'it''s ?', ? /* ? */", "SELECT 'it''s ?', $1 /* ? */"},
      {"SELECT E'\\'?', ?", "SELECT E'\\'?', $1"},
      {"SELECT $$ ? $$, $q$ ? $q$, ?", "SELECT $$ ? $$, $q$ ? $q$, $1"},
      {"SELECT $1, $2", "SELECT $1, $2"},
      {"SELECT 'open ?", "SELECT 'open ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(PQNumberParams(c.In), c.Out) << c.In;
}

}  // namespace
