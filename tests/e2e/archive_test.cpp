// The daemon writes the hour archive of a test device into the archive
// database of the test server, and a restart of the daemon continues where
// the stored archive ends. The archives of instruments that kelva-sim plays
// are stored once though the server process of the daemon's session stops
// in the middle of a write.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "services/arc_database.h"
#include "services/db/pg_connection.h"
#include "tests/db/db_test_env.h"
#include "tests/e2e/daemon_rig.h"
#include "tests/e2e/process.h"
#include "tests/support/silent_server.h"
#include "tests/support/temp_dir.h"

namespace {

size_t Occurrences(const std::string& Text, const std::string& What) {
  size_t n = 0;
  for (size_t p = Text.find(What); p != std::string::npos; p = Text.find(What, p + 1)) ++n;
  return n;
}

class DaemonArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_ENV("KELVA_TEST_PG");
    for (const char* d : {"/var/run", "/var/log", "/var/kelva", "/etc/kelva", "/var/lock"})
      std::filesystem::create_directories(Root.Path() + d);
    Env = {{"KELVA_ROOT", Root.Path()}, {"TZ", "UTC"}};
    Admin = std::make_unique<TPQDBConnection>(TestEnv("KELVA_TEST_PG"), 5, 5);
    Admin->Connect();
    for (const char* table : {"data", "archrecs", "attrs"})
      Admin->ExecSQL(std::string("DELETE FROM arc48.") + table + " WHERE devid = ?", {"TEST_12345"});
    Conf = Root.Write("etc/kelva/kelva.conf",
                      "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n"
                      "[COMMUNICATION]\nHUX=NOUSE\n"
                      "[INIT]\nDEVICEINI=" +
                          Root.Path() +
                          "/etc/kelva/test.ini\n"
                          "[ARCHIVES]\nUSEARCHIVES=1\nPQCONN=" +
                          TestEnv("KELVA_TEST_PG") + " user=arc48\n");
    Root.Write("etc/kelva/test.ini", "[DIRECT]\n#TEST:\nSN=12345\nUSEARCHIVES=1\nDEBUG=1\n>1.1.1.1:5,0\n");
  }
  void TearDown() override {
    if (Admin) Admin->Disconnect();
  }
  std::string Log() { return ReadFile(Root.Path() + "/var/log/kelva.log"); }
  int32_t Number(const std::string& Sql, const TDBValues& Values = {"TEST_12345"}) {
    Admin->Open(Sql, Values);
    int32_t n = Admin->Fields(0).AsInteger();
    Admin->Close();
    return n;
  }
  // The stored hours run without a gap from yesterday 00:00 up to the newest
  // hour that is due, each once.
  bool Complete() {
    return Number(
               "SELECT count(*)::integer FROM arc48.data WHERE devid = ? AND paramid = 1 AND val = 1.23456789 AND "
               "dt >= date_trunc('day', now() AT TIME ZONE 'UTC') - interval '1 day' AND "
               "dt <= date_trunc('hour', now() AT TIME ZONE 'UTC' - interval '70 minutes')") ==
           Number(
               "SELECT (extract(epoch FROM date_trunc('hour', now() AT TIME ZONE 'UTC' - interval '70 minutes') - "
               "(date_trunc('day', now() AT TIME ZONE 'UTC') - interval '1 day')) / 3600 + 1)::integer",
               {});
  }
  int32_t Rows() { return Number("SELECT count(*)::integer FROM arc48.data WHERE devid = ?"); }
  int32_t Times() { return Number("SELECT count(DISTINCT dt)::integer FROM arc48.data WHERE devid = ?"); }

  TTempDir Root;
  std::map<std::string, std::string> Env;
  std::unique_ptr<TPQDBConnection> Admin;
  std::string Conf;
};

TEST_F(DaemonArchive, FillsTheHourArchiveAndARestartAddsNoRowTwice) {
  const std::string registered = "TEST[255] register virtual device: VDevID:TEST_12345 HDevID:TEST_D_12345";
  {
    TProcess daemon({KelvadPath(), "-n", "-l", "-f" + Conf, "start"}, Env);
    ASSERT_TRUE(WaitFor([&] { return Log().find("kelvad daemon started") != std::string::npos; }, 20000)) << Log();
    ASSERT_TRUE(WaitFor([&] { return Complete(); }, 90000)) << Rows() << " rows\n" << Log();
    EXPECT_EQ(daemon.Stop(SIGTERM, 35000), 0);
  }
  EXPECT_EQ(Occurrences(Log(), registered), 1u);
  EXPECT_EQ(Rows(), Times());

  TProcess daemon({KelvadPath(), "-n", "-l", "-f" + Conf, "start"}, Env);
  ASSERT_TRUE(WaitFor([&] { return Occurrences(Log(), registered) == 2; }, 20000)) << Log();
  // A few more cycles after the position was taken again.
  const size_t cycles = Occurrences(Log(), "TEST[255] Test device DoIO()");
  ASSERT_TRUE(WaitFor([&] { return Occurrences(Log(), "TEST[255] Test device DoIO()") >= cycles + 3; }, 20000));
  EXPECT_EQ(daemon.Stop(SIGTERM, 35000), 0);
  EXPECT_TRUE(Complete());
  EXPECT_EQ(Rows(), Times());
  const std::string log = Log();
  // No operation of the database failed (the upstream link has no server here).
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line.find(">Error: ") == std::string::npos || line.find(">Error: VQClient:") != std::string::npos)
        << line;
  EXPECT_EQ(log.find("duplicate key"), std::string::npos) << log;
  EXPECT_EQ(Occurrences(log, "version of database: 4.8"), 2u);
}

// ---- a server process that stops while it has a write ----------------------

struct TStallCase {
  const char* Name;
  const char* Model;      // of kelva-sim, on 127.0.0.48
  const char* Device;     // the description file's device lines (@PORT@: the model's port)
  const char* DevPrefix;  // of the archive sources' identities
};

// The daemon on one model of kelva-sim archiving to arcnokey, whose data
// table has no unique key (a record stored twice shows as a second row).
class TStallRig : public TDaemonSimTest {
 protected:
  explicit TStallRig(const TStallCase& C) : Case(C) {}
  void SetUp() override {
    REQUIRE_TEST_ENV("KELVA_TEST_PG");
    Admin = std::make_unique<TPQDBConnection>(TestEnv("KELVA_TEST_PG"), 5, 5);
    Admin->Connect();
    // A daemon of another test archiving the same sources would mix its rows
    // into the counts: tests of one source prefix take turns (the lock is
    // Admin's session's, let go when it disconnects).
    ASSERT_TRUE(
        WaitFor([&] { return Number("SELECT pg_try_advisory_lock(20730, hashtext(?))::integer") == 1; }, 300000));
    for (const char* table : {"data", "archrecs", "attrs", "devices", "vdevices"}) {
      const std::string column = std::string(table) == "vdevices" ? "vdevid" : "devid";
      Admin->ExecSQL("DELETE FROM arcnokey." + std::string(table) + " WHERE " + column + " LIKE ?",
                     {std::string(Case.DevPrefix) + "%"});
    }
  }
  void TearDown() override {
    Stopped.Resume();
    TDaemonSimTest::TearDown();
    if (Admin) Admin->Disconnect();
  }
  int32_t Number(const std::string& Sql) {
    Admin->Open(Sql, {std::string(Case.DevPrefix) + "%"});
    int32_t n = Admin->Eof() || Admin->Fields(0).IsNull() ? 0 : Admin->Fields(0).AsInteger();
    Admin->Close();
    return n;
  }
  int32_t Records() {
    return Number("SELECT count(DISTINCT (devid, rectypeid, dt))::integer FROM arcnokey.data WHERE devid LIKE ?");
  }
  // Rows of a record stored more than once.
  int32_t Repeated() {
    return Number(
        "SELECT count(*)::integer FROM (SELECT 1 FROM arcnokey.data WHERE devid LIKE ? "
        "GROUP BY devid, rectypeid, dt, paramid HAVING count(*) > 1) AS r");
  }
  bool Alive(int32_t Pid) {
    Admin->Open("SELECT count(*)::integer FROM pg_stat_activity WHERE pid = ?::integer", {std::to_string(Pid)});
    const bool alive = Admin->Fields(0).AsInteger() > 0;
    Admin->Close();
    return alive;
  }
  // The line archives to arcnokey with a statement time-out of RunTimeout
  // seconds, through libpq or through the ODBC data source of arcnokey.
  std::string Conf(int RunTimeout = 1, bool Odbc = false) {
    return "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n[COMMUNICATION]\nHUX=NOUSE\n"
           "[INIT]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n"
           "[ARCHIVES]\nUSEARCHIVES=1\nRUN_TIMEOUT=" +
           std::to_string(RunTimeout) + "\nCON_TIMEOUT=5\n" +
           (Odbc ? "DSN=" + TestEnv("KELVA_TEST_ODBC_DSN") + "_arcnokey\n"
                 : "PQCONN=" + TestEnv("KELVA_TEST_PG") + " user=arcnokey\n");
  }
  // The device of the case on the port kelva-sim serves its model at.
  std::string Site() {
    std::string device = Case.Device;
    const std::string where = Where(Case.Model);
    device.replace(device.find("@PORT@"), 6, where.substr(where.rfind(':') + 1));
    return "[DIRECT]\n" + device;
  }
  // Sessions of the daemon other than the one of the server process Pid.
  int32_t OtherSessions(int32_t Pid) {
    Admin->Open(
        "SELECT count(*)::integer FROM pg_stat_activity WHERE left(application_name, length(?::text)) = "
        "?::text AND pid <> ?::integer",
        {Application(), Application(), std::to_string(Pid)});
    const int32_t n = Admin->Fields(0).AsInteger();
    Admin->Close();
    return n;
  }
  // The daemon names its sessions after the site (what every name starts
  // with), the load and the line. The site's part is taken as the daemon
  // takes it, its fixed paths (the machine's identity) below Root.
  std::string Application() {
    if (!FApplication.empty()) return FApplication;
    const char* previous = std::getenv("KELVA_ROOT");
    const std::string saved = previous ? previous : "";
    setenv("KELVA_ROOT", Root.Path().c_str(), 1);
    FApplication = ArchiveSessionPrefix(Root.Path() + "/etc/kelva/kelva.conf");
    if (previous)
      setenv("KELVA_ROOT", saved.c_str(), 1);
    else
      unsetenv("KELVA_ROOT");
    return FApplication;
  }
  std::string FApplication;
  // The server process of the daemon's archive session while it waits for
  // the next statement; 0 when there is none.
  int32_t IdleSession() {
    Admin->Open(
        "SELECT pid FROM pg_stat_activity WHERE left(application_name, length(?::text)) = ?::text AND "
        "state = 'idle' LIMIT 1",
        {Application(), Application()});
    int32_t pid = Admin->Eof() ? 0 : Admin->Fields(0).AsInteger();
    Admin->Close();
    return pid;
  }

  // Sources whose hour or day records have a gap.
  int32_t Gaps() {
    return Number(
        "SELECT count(*)::integer FROM (SELECT rectypeid, count(DISTINCT dt) AS n, min(dt) AS a, max(dt) AS b "
        "FROM arcnokey.data WHERE devid LIKE ? AND rectypeid IN (1, 2) GROUP BY devid, rectypeid) AS s "
        "WHERE n <> (extract(epoch FROM b - a) / CASE rectypeid WHEN 1 THEN 3600 ELSE 86400 END)::integer + 1");
  }

  TStallCase Case;
  std::unique_ptr<TPQDBConnection> Admin;
  TStoppedProcess Stopped;
};

class DaemonStalledArchive : public TStallRig, public ::testing::WithParamInterface<TStallCase> {
 protected:
  DaemonStalledArchive() : TStallRig(GetParam()) {}
};

// The server process is stopped between two statements of the daemon's
// session; the daemon's next statement there goes unanswered, and the
// process is let go on only after the daemon went on and tried the database
// again. Every record is stored once.
TEST_P(DaemonStalledArchive, EveryRecordOnceThoughTheServerProcessStopped) {
  const TStallCase& c = Case;
  ASSERT_TRUE(StartSim({std::string(c.Model) + "=127.0.0.48:0"}));
  ASSERT_TRUE(StartDaemon(Conf(), Site()));
  ASSERT_TRUE(WaitFor([&] { return Records() >= 4; }, 60000)) << Log();

  // Stopped while idle, the process may have been one whose pass had just
  // ended: the daemon then opens another session without a word about this
  // one (its unanswered statement would have been logged before), and this
  // one is let go and another is stopped.
  const std::string unanswered = "timeout expired, can't cancel request";
  int32_t pid = 0;
  for (int round = 0; round < 20 && pid == 0; ++round) {
    int32_t idle = 0;
    ASSERT_TRUE(WaitFor([&] { return (idle = IdleSession()) != 0; }, 20000)) << Log();
    const size_t before = Occurrences(Log(), unanswered);
    ASSERT_TRUE(Stopped.Stop(idle));
    bool lost = false;
    ASSERT_TRUE(
        WaitFor([&] { return (lost = Occurrences(Log(), unanswered) > before) || OtherSessions(idle) > 0; }, 30000))
        << Log();
    if (lost || Occurrences(Log(), unanswered) > before)
      pid = idle;
    else
      Stopped.Resume();
  }
  ASSERT_NE(pid, 0) << Log();
  // The daemon goes on: it tries the database again (and waits for the
  // stopped process), or it writes records.
  const int32_t held = Records();
  const std::string waiting = "earlier session still running (server process " + std::to_string(pid) + ")";
  ASSERT_TRUE(WaitFor([&] { return Occurrences(Log(), waiting) >= 2 || Records() > held + 2; }, 30000)) << Log();
  // Once the daemon names the stopped process as the one its unanswered
  // statement went to, it writes nothing until that process is gone. (On a
  // busy machine the unanswered statement may have been another session's:
  // the daemon then goes on writing, and what counts is that nothing is
  // stored twice, checked below.)
  if (Occurrences(Log(), waiting) > 0) {
    EXPECT_EQ(Records(), held) << Log();
  }
  Stopped.Resume();
  ASSERT_TRUE(WaitFor([&] { return Records() >= held + 6; }, 60000)) << Log();
  EXPECT_EQ(Daemon->Stop(SIGTERM, 35000), 0);
  Daemon.reset();
  // What the stopped process still had to do is done once it is gone.
  ASSERT_TRUE(WaitFor([&] { return !Alive(pid); }, 20000));
  EXPECT_EQ(Repeated(), 0);
}

// Another session holds the registration of the next records of every
// source in a transaction longer than the statement time-out: the daemon's
// writes are cancelled, their outcome known, and nothing waits for the
// server process. Every record is stored once.
TEST_P(DaemonStalledArchive, EveryRecordOnceThoughAWriteWaitedForALock) {
  const TStallCase& c = Case;
  ASSERT_TRUE(StartSim({std::string(c.Model) + "=127.0.0.48:0"}));
  ASSERT_TRUE(StartDaemon(Conf(), Site()));
  ASSERT_TRUE(WaitFor([&] { return Records() >= 4; }, 60000)) << Log();
  Admin->StartTransaction();
  Admin->ExecSQL(
      "INSERT INTO arcnokey.archrecs (devid, rectypeid, dt) SELECT devid, rectypeid, max(dt) + g * "
      "CASE rectypeid WHEN 1 THEN interval '1 hour' ELSE interval '1 day' END FROM arcnokey.data, "
      "generate_series(1, 20) AS g WHERE devid LIKE ? GROUP BY devid, rectypeid, g ON CONFLICT DO NOTHING",
      {std::string(c.DevPrefix) + "%"});
  const bool cancelled =
      WaitFor([&] { return Occurrences(Log(), "[57014] canceling statement due to user request") > 0; }, 30000);
  Admin->Rollback();
  ASSERT_TRUE(cancelled) << Log();
  const int32_t held = Records();
  ASSERT_TRUE(WaitFor([&] { return Records() >= held + 6; }, 60000)) << Log();
  EXPECT_EQ(Daemon->Stop(SIGTERM, 35000), 0);
  Daemon.reset();
  EXPECT_EQ(Repeated(), 0);
  EXPECT_EQ(Occurrences(Log(), "earlier session still running"), 0u);
}

const TStallCase kStallCases[] = {
    {"TSR", "tsr", "#TSR:\nPORT='TCP:127.0.0.48:@PORT@'\nPERIOD=0.05\nUSEARCHIVES=1\nARCPRIORITY=3\n>1.1.1.1:9,1\n",
     "TSR\\_"},
    {"TERM02", "term02",
     "#T02OLD:\nPORT='TCP:127.0.0.48:@PORT@'\nADDR0=175\nADDR1=176\nPERIOD=0.05\nUSEARCHIVES=1\nARCPRIORITY=3\n"
     ">1.1.1.1:9,0\n",
     "TERM02\\_"},
};

INSTANTIATE_TEST_SUITE_P(Drivers, DaemonStalledArchive, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- a new run while a server process holds a whole write ------------------

enum class TNewRun { Kill, StopAndStart, Reload };

struct TNewRunCase {
  const char* Name;
  TNewRun How;
};

// Holds an insert into arcnokey.data of a session of a daemon whose sessions'
// names (their common start) have a gate sequence (held_write_ and the md5
// of that start), on the first call after the gate was set to 1, until the
// session of the test that holds the advisory lock (20731, hashtext(start))
// lets it go. A cancel of the statement
// does not end the wait; ending the server process does. Sessions of other
// names are never held.
const char* const kHoldWrite =
    "CREATE OR REPLACE FUNCTION public.hold_archive_write() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER "
    "SET search_path = pg_catalog, public AS $$\n"
    "DECLARE\n"
    "  app text := substring(current_setting('application_name') FROM '^kelvad [0-9a-f]{16} ');\n"
    "  gate regclass := to_regclass('public.held_write_' || md5(app));\n"
    "BEGIN\n"
    "  IF gate IS NOT NULL AND nextval(gate) = 1 THEN\n"
    "    LOOP\n"
    "      BEGIN\n"
    "        PERFORM pg_advisory_xact_lock_shared(20731, hashtext(app));\n"
    "        EXIT;\n"
    "      EXCEPTION WHEN query_canceled THEN\n"
    "        NULL;\n"
    "      END;\n"
    "    END LOOP;\n"
    "  END IF;\n"
    "  RETURN NEW;\n"
    "END $$";

// The daemon's server process is held inside a record's write, the first row
// being inserted and the rest of the record with its COMMIT sent already, and
// is stopped there; then the daemon is killed and started, stopped and
// started, or its site reloads. The new run ends the earlier session and
// writes nothing until it is gone; the process is resumed and let go only
// then. Every record is stored once and none is missing.
// The rig of a held write: Trigger (of the table Table, named
// hold_archive_write) runs hold_archive_write where the write is to be held.
class THeldWriteRig : public TStallRig {
 protected:
  THeldWriteRig(const TStallCase& C, const char* Table, const char* Trigger)
      : TStallRig(C), FTable(Table), FTrigger(Trigger) {}
  void SetUp() override {
    TStallRig::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Admin->Open("SELECT 'public.held_write_' || md5(?)", {Application()});
    Gate = Admin->Fields(0).AsString();
    Admin->Close();
    Admin->ExecSQL(kHoldWrite, {});
    Admin->ExecSQL("DROP SEQUENCE IF EXISTS " + Gate, {});
    Admin->ExecSQL("CREATE SEQUENCE " + Gate, {});
    Admin->ExecSQL("SELECT nextval(?::regclass)", {Gate});
    ASSERT_TRUE(ChangeData("DROP TRIGGER IF EXISTS hold_archive_write ON " + FTable));
    ASSERT_TRUE(ChangeData(FTrigger));
  }
  void TearDown() override {
    Stopped.Resume();
    if (Admin && !Gate.empty()) {
      try {
        LetGo();
        EXPECT_TRUE(ChangeData("DROP TRIGGER IF EXISTS hold_archive_write ON " + FTable));
        Admin->ExecSQL("DROP FUNCTION IF EXISTS public.hold_archive_write()", {});
        Admin->ExecSQL("DROP SEQUENCE IF EXISTS " + Gate, {});
      } catch (const EDBError& e) {
        ADD_FAILURE() << e.Message();
      }
    }
    TStallRig::TearDown();
  }

  // Changes the triggers of arcnokey.data, shared with tests running beside
  // this one, in short tries: a try neither waits for a write there nor
  // makes one wait long behind it.
  bool ChangeData(const std::string& Sql) {
    return WaitFor(
        [&] {
          try {
            Admin->StartTransaction();
            Admin->ExecSQL("SET LOCAL lock_timeout = '100ms'", {});
            Admin->ExecSQL(Sql, {});
            Admin->Commit();
            return true;
          } catch (const EDBError&) {
            Admin->Rollback();
            return false;
          }
        },
        60000);
  }
  // The server process of the daemon's session held in a write; 0 when none.
  int32_t HeldSession() {
    Admin->Open(
        "SELECT pid FROM pg_stat_activity WHERE left(application_name, length(?::text)) = ?::text AND "
        "wait_event_type = 'Lock' AND wait_event = 'advisory' LIMIT 1",
        {Application(), Application()});
    int32_t pid = Admin->Eof() ? 0 : Admin->Fields(0).AsInteger();
    Admin->Close();
    return pid;
  }
  // Holds the daemon's next write and stops its server process there. The
  // daemon gives a write up after twice its statement time-out and ends that
  // process at a later pass: a process ended before it was stopped is let go,
  // and the next write is held.
  int32_t StopInAWrite() {
    Admin->ExecSQL("SELECT pg_advisory_lock(20731, hashtext(?))", {Application()});
    for (int round = 0; round < 5; ++round) {
      Admin->ExecSQL("SELECT setval(?::regclass, 1, false)", {Gate});
      int32_t pid = 0;
      if (!WaitFor([&] { return (pid = HeldSession()) != 0; }, 60000)) return 0;
      if (!Stopped.Stop(pid)) return 0;
      if (HeldSession() == pid) return pid;
      Stopped.Resume();
    }
    return 0;
  }
  // Holds the daemon's next write (of the table the trigger is on).
  void Hold() {
    Admin->ExecSQL("SELECT pg_advisory_lock(20731, hashtext(?))", {Application()});
    Admin->ExecSQL("SELECT setval(?::regclass, 1, false)", {Gate});
  }
  // Lets the held write go on (the test may have taken the lock more than once).
  void LetGo() {
    for (bool held = true; held;) {
      Admin->Open("SELECT pg_advisory_unlock(20731, hashtext(?))::integer", {Application()});
      held = Admin->Fields(0).AsInteger() == 1;
      Admin->Close();
    }
  }

  std::string Gate;  // the gate sequence of the daemon's sessions

 private:
  std::string FTable;
  std::string FTrigger;
};

const TStallCase kTsrCase = {
    "TSR", "tsr",
    "#TSR:\nPORT='TCP:127.0.0.48:@PORT@'\nPERIOD=0.05\nUSEARCHIVES=1\nARCPRIORITY=3\nDEBUG=1\n>1.1.1.1:9,1\n",
    "TSR\\_"};
// A record's write is held at its first row, the rest of the record with its
// COMMIT sent already (the statements of a record go out together).
const char* const kHoldRecord =
    "CREATE TRIGGER hold_archive_write BEFORE INSERT ON arcnokey.data "
    "FOR EACH ROW EXECUTE FUNCTION public.hold_archive_write()";

class DaemonNewRunArchive : public THeldWriteRig, public ::testing::WithParamInterface<TNewRunCase> {
 protected:
  DaemonNewRunArchive() : THeldWriteRig(kTsrCase, "arcnokey.data", kHoldRecord) {}
};

TEST_P(DaemonNewRunArchive, EveryRecordOnceAndNoneMissing) {
  ASSERT_TRUE(StartSim({"tsr=127.0.0.48:0"}));
  ASSERT_TRUE(StartDaemon(Conf(), Site()));
  ASSERT_TRUE(WaitFor([&] { return Records() >= 4; }, 60000)) << Log();
  const int32_t pid = StopInAWrite();
  ASSERT_NE(pid, 0) << Log();
  const int32_t held = Records();

  const size_t logged = Log().size();
  switch (GetParam().How) {
    case TNewRun::Kill:
      ASSERT_EQ(Daemon->Stop(SIGKILL, 20000), 128 + SIGKILL);
      Daemon.reset();
      ASSERT_TRUE(StartDaemon(Conf(), Site()));
      break;
    case TNewRun::StopAndStart:
      ASSERT_EQ(Daemon->Stop(SIGTERM, 35000), 0);
      Daemon.reset();
      ASSERT_TRUE(StartDaemon(Conf(), Site()));
      break;
    case TNewRun::Reload:
      Root.Write("etc/kelva/site.ini", Site() + "; changed\n");
      ASSERT_TRUE(WaitFor([&] { return Log().find("try reload configuration", logged) != std::string::npos; }, 30000))
          << Log();
      break;
  }
  // The new run waits for the stopped process and stores nothing meanwhile
  // (a run that does not wait stores the held record again, and more); it
  // looks at the process again a minute later.
  const std::string waits = "earlier session still running (1 server process(es) named '" + Application();
  ASSERT_TRUE(WaitFor([&] { return Occurrences(Log().substr(logged), waits) >= 1 || Records() > held; }, 60000))
      << Log().substr(logged);
  EXPECT_EQ(Occurrences(Log().substr(logged), waits), 1u) << Log().substr(logged);
  EXPECT_EQ(Records(), held);
  Stopped.Resume();
  LetGo();
  ASSERT_TRUE(WaitFor([&] { return !Alive(pid); }, 20000));
  ASSERT_TRUE(WaitFor([&] { return Records() >= held + 6; }, 120000)) << Log().substr(logged);
  EXPECT_EQ(Occurrences(Log().substr(logged), "the earlier sessions named '" + Application()), 1u)
      << Log().substr(logged);
  EXPECT_EQ(Daemon->Stop(SIGTERM, 35000), 0);
  Daemon.reset();
  EXPECT_EQ(Repeated(), 0);
  EXPECT_EQ(Gaps(), 0);
}

const TNewRunCase kNewRunCases[] = {
    {"KilledAndStarted", TNewRun::Kill},
    {"StoppedAndStarted", TNewRun::StopAndStart},
    {"Reloaded", TNewRun::Reload},
};

INSTANTIATE_TEST_SUITE_P(Archive, DaemonNewRunArchive, ::testing::ValuesIn(kNewRunCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- a reload or a restart that moves a device to another line ------------

// One KM-5 meter with its event log (5 entries) and nothing else archived.
const TStallCase kKm5Case = {
    "KM5", "km5",
    "#TBN:\nPORT='TCP:127.0.0.48:@PORT@'\nTBN0=74565\nDAYARC=0\nPERIOD=0.05\nUSEARCHIVES=1\nDEBUG=1\n>1.1.1.1:6,0\n",
    "KM5\\_"};
// An event-log write is held at its COMMIT (a deferred trigger runs there).
const char* const kHoldCommit =
    "CREATE CONSTRAINT TRIGGER hold_archive_write AFTER INSERT ON arcnokey.datalog DEFERRABLE INITIALLY DEFERRED "
    "FOR EACH ROW EXECUTE FUNCTION public.hold_archive_write()";

class DaemonMovedArchive : public THeldWriteRig {
 protected:
  DaemonMovedArchive() : THeldWriteRig(kKm5Case, "arcnokey.datalog", kHoldCommit) {}
  void SetUp() override {
    THeldWriteRig::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ForgetEntries();
  }
  void ForgetEntries() { Admin->ExecSQL("DELETE FROM arcnokey.datalog WHERE devid LIKE ?", {"KM5\\_%"}); }
  // The site of Lines lines archiving to arcnokey (statement time-out 60 s),
  // the meter on line MeterLine and a test device on any other.
  std::string Lines(int Lines, int MeterLine) {
    std::string conf = "[OPTIONS]\nKELVACOUNT=" + std::to_string(Lines) + "\nONECONFIG=1\nSETSERVERCLOCK=0\n";
    for (int i = 1; i <= Lines; ++i) {
      const std::string n = std::to_string(i);
      Root.Write("etc/kelva/line" + n + ".ini",
                 i == MeterLine ? Site() : "[DIRECT]\n#TEST:\nSN=" + n + "\n>1.1.2." + n + ":5,0\n");
      conf += "[COMMUNICATION" + n + "]\nHUX=NOUSE\n[INIT" + n + "]\nDEVICEINI=" + Root.Path() + "/etc/kelva/line" + n +
              ".ini\n[ARCHIVES" + n +
              "]\nUSEARCHIVES=1\nRUN_TIMEOUT=60\nCON_TIMEOUT=5\nPQCONN=" + TestEnv("KELVA_TEST_PG") +
              " user=arcnokey\n";
    }
    return conf;
  }
  int32_t Entries() { return Number("SELECT count(*)::integer FROM arcnokey.datalog WHERE devid LIKE ?"); }
  // Entries stored more than once.
  int32_t RepeatedEntries() {
    return Number(
        "SELECT count(*)::integer FROM (SELECT 1 FROM arcnokey.datalog WHERE devid LIKE ? "
        "GROUP BY devid, number HAVING count(*) > 1) AS r");
  }
  // The earlier session of line Line was ended, or waited for, before the
  // log was written again.
  bool Ended(size_t From, int Line) {
    const std::string log = Log().substr(From);
    const std::regex ended("the earlier sessions named '" + Application() + "[0-9a-f]{12} line " +
                           std::to_string(Line) + "' have ended");
    return std::regex_search(log, ended);
  }
};

// The meter's first event-log write is held at its COMMIT; the site is
// reloaded with the meter on another line, and later the daemon is killed
// while the meter's log is written again, and started with the meter moved
// back. Each time the new line ends the earlier session before its first
// statement, and each entry is stored once.
TEST_F(DaemonMovedArchive, EventLogEntriesOnceWhenAReloadOrARestartMovesTheMeter) {
  ASSERT_TRUE(StartSim({"km5=127.0.0.48:0"}));
  Hold();
  ASSERT_TRUE(StartDaemon(Lines(2, 2), ""));
  int32_t pid = 0;
  ASSERT_TRUE(WaitFor([&] { return (pid = HeldSession()) != 0; }, 60000)) << Log();
  size_t logged = Log().size();
  Root.Write("etc/kelva/kelva.conf", Lines(1, 1));
  ASSERT_TRUE(WaitFor([&] { return Log().find("try reload configuration", logged) != std::string::npos; }, 30000))
      << Log();
  ASSERT_TRUE(WaitFor([&] { return Entries() >= 5; }, 60000)) << Log().substr(logged);
  EXPECT_TRUE(Ended(logged, 2)) << Log().substr(logged);
  LetGo();
  ASSERT_TRUE(WaitFor([&] { return !Alive(pid); }, 20000));
  EXPECT_EQ(Entries(), 5);
  EXPECT_EQ(RepeatedEntries(), 0);

  // The entries go again at the next start (they were removed meanwhile),
  // and that write is held; the daemon is killed there.
  ASSERT_EQ(Daemon->Stop(SIGTERM, 35000), 0);
  Daemon.reset();
  ForgetEntries();
  Hold();
  ASSERT_TRUE(StartDaemon(Lines(1, 1), ""));
  ASSERT_TRUE(WaitFor([&] { return (pid = HeldSession()) != 0; }, 60000)) << Log();
  ASSERT_EQ(Daemon->Stop(SIGKILL, 20000), 128 + SIGKILL);
  Daemon.reset();
  logged = Log().size();
  ASSERT_TRUE(StartDaemon(Lines(2, 2), ""));
  ASSERT_TRUE(WaitFor([&] { return Entries() >= 5; }, 60000)) << Log().substr(logged);
  EXPECT_TRUE(Ended(logged, 1)) << Log().substr(logged);
  LetGo();
  ASSERT_TRUE(WaitFor([&] { return !Alive(pid); }, 20000));
  EXPECT_EQ(Entries(), 5);
  EXPECT_EQ(RepeatedEntries(), 0);
}

// ---- statements that do not end, and the stop ---------------------------------

// The daemon's stop through its own command, with the daemon's time.
struct TStopped {
  TProcessResult Command;  // of kelvad stop
  int DaemonExit = -2;     // of the daemon
  std::string DaemonErr;   // what the daemon wrote on its standard error
  double Seconds = 0;      // from the command's signal to the daemon's end
};

// The line archives over the ODBC data source of arcnokey.
class DaemonOdbcArchive : public THeldWriteRig {
 protected:
  DaemonOdbcArchive() : THeldWriteRig(kTsrCase, "arcnokey.data", kHoldRecord) {}
  void SetUp() override {
    REQUIRE_TEST_ENV("KELVA_TEST_ODBC_DSN");
    for (const char* name : {"ODBCSYSINI", "ODBCINI"}) Env[name] = TestEnv(name);
    // What the ODBC driver keeps until the process ends is no leak of the
    // daemon's (the database tests suppress the same).
    Env["LSAN_OPTIONS"] = "suppressions=" + Root.Write("lsan.supp", "leak:psqlodbca.so\n");
    THeldWriteRig::SetUp();
  }
};

// The time is the daemon's own: from when the command says it sends the
// signal to when the daemon has ended. The command has found the daemon
// before it says so and sends the signal right after, so its start (slow
// under the sanitizers on a busy machine), its looks at the lock and its
// one-second rounds are not in it; the daemon gives its lines 2 s to end and
// then ends.
TStopped StopWithTheCommand(TProcess& Daemon, const std::map<std::string, std::string>& Env) {
  TStopped s;
  TProcess command({KelvadPath(), "stop"}, Env);
  const bool signalled = command.WaitOutput("send SIGTERM to daemon at pid", 40000);
  const uint64_t start = MonoMs();
  TProcessResult r;
  if (signalled && Daemon.Wait(r, 40000)) {
    s.DaemonExit = r.ExitCode;
    s.DaemonErr = r.Err;
    s.Seconds = static_cast<double>(MonoMs() - start) / 1000.0;
  } else {
    s.Seconds = 1e9;
  }
  if (!command.Wait(s.Command, 40000)) s.Command.ExitCode = -2;
  return s;
}

// A record's write whose cancel is ignored (the trigger that holds it goes
// on waiting): the line gives it up after about twice the statement
// time-out and goes on; the next write is held the same way and the stop
// command ends the daemon at once. After a start every record is stored once.
TEST_F(DaemonOdbcArchive, AStatementThatIgnoresItsCancelIsGivenUpAndTheStopEndsIt) {
  constexpr int kRunTimeout = 2;
  ASSERT_TRUE(StartSim({"tsr=127.0.0.48:0"}));
  ASSERT_TRUE(StartDaemon(Conf(kRunTimeout, true), Site()));
  ASSERT_TRUE(WaitFor([&] { return Records() >= 4; }, 60000)) << Log();
  const size_t logged = Log().size();
  Hold();
  int32_t pid = 0;
  ASSERT_TRUE(WaitFor([&] { return (pid = HeldSession()) != 0; }, 60000)) << Log();
  const uint64_t heldAt = MonoMs();
  ASSERT_TRUE(
      WaitFor([&] { return Log().find("timeout expired, can't cancel request", logged) != std::string::npos; }, 30000))
      << Log().substr(logged);
  const double gaveUp = static_cast<double>(MonoMs() - heldAt) / 1000.0;
  EXPECT_GT(gaveUp, 2.0 * kRunTimeout - 1);
  EXPECT_LT(gaveUp, 2.0 * kRunTimeout + 1 + 5);
  // The line goes on: it ends the process in doubt and writes again.
  const int32_t held = Records();
  ASSERT_TRUE(WaitFor([&] { return !Alive(pid); }, 30000)) << Log().substr(logged);
  ASSERT_TRUE(WaitFor([&] { return Records() >= held + 3; }, 60000)) << Log().substr(logged);

  LetGo();
  Hold();
  ASSERT_TRUE(WaitFor([&] { return (pid = HeldSession()) != 0; }, 60000)) << Log();
  const TStopped stop = StopWithTheCommand(*Daemon, Env);
  Daemon.reset();
  EXPECT_EQ(stop.Command.ExitCode, 0) << stop.Command.Out << stop.Command.Err;
  EXPECT_EQ(stop.DaemonExit, 0) << stop.DaemonErr << Log().substr(logged);
  EXPECT_LT(stop.Seconds, 5.0) << Log().substr(logged);
  LetGo();

  const int32_t before = Records();
  ASSERT_TRUE(StartDaemon(Conf(kRunTimeout, true), Site()));
  ASSERT_TRUE(WaitFor([&] { return Records() >= before + 6; }, 60000)) << Log().substr(logged);
  EXPECT_EQ(Daemon->Stop(SIGTERM, 35000), 0);
  Daemon.reset();
  EXPECT_EQ(Repeated(), 0);
  EXPECT_EQ(Gaps(), 0);
}

// With a statement time-out of 0 over ODBC a statement has no limit: a
// write held for 3 s is waited for and stored, without a cancel. The stop
// command still ends the daemon at once while the next write is held.
TEST_F(DaemonOdbcArchive, ARunTimeoutOf0IsNoLimitAndTheStopStillEndsTheWait) {
  ASSERT_TRUE(StartSim({"tsr=127.0.0.48:0"}));
  ASSERT_TRUE(StartDaemon(Conf(0, true), Site()));
  ASSERT_TRUE(WaitFor([&] { return Records() >= 4; }, 60000)) << Log();
  const size_t logged = Log().size();
  Hold();
  ASSERT_TRUE(WaitFor([&] { return HeldSession() != 0; }, 60000)) << Log();
  const int32_t held = Records();
  // For 3 s the write waits; nothing gives it up.
  EXPECT_FALSE(WaitFor([&] { return Log().find(">Error: ", logged) != std::string::npos; }, 3000))
      << Log().substr(logged);
  LetGo();
  ASSERT_TRUE(WaitFor([&] { return Records() > held; }, 30000)) << Log().substr(logged);
  const std::string log = Log().substr(logged);
  EXPECT_EQ(log.find("canceling statement"), std::string::npos) << log;
  EXPECT_EQ(log.find("timeout expired"), std::string::npos) << log;

  Hold();
  ASSERT_TRUE(WaitFor([&] { return HeldSession() != 0; }, 60000)) << Log();
  const TStopped stop = StopWithTheCommand(*Daemon, Env);
  Daemon.reset();
  LetGo();
  EXPECT_EQ(stop.Command.ExitCode, 0) << stop.Command.Out << stop.Command.Err;
  EXPECT_EQ(stop.DaemonExit, 0) << stop.DaemonErr;
  EXPECT_LT(stop.Seconds, 5.0) << Log().substr(logged);
  EXPECT_NE(Log().find("stopped while waiting for the answer of a statement", logged), std::string::npos)
      << Log().substr(logged);
  EXPECT_EQ(Repeated(), 0);
}

// The driver manager runs one call at a time (unixODBC's Threading=3), so
// that while line 1's write is held, a call of line 2 waits behind it.
class DaemonOdbcOneCallAtATime : public DaemonOdbcArchive {
 protected:
  void SetUp() override {
    DaemonOdbcArchive::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The test's driver definition with Threading=3.
    const std::string drivers = ReadFile(TestEnv("ODBCSYSINI") + "/odbcinst.ini");
    ASSERT_NE(drivers, "");
    Root.Dir("odbc");
    Root.Write("odbc/odbcinst.ini", drivers + "Threading=3\n");
    Env["ODBCSYSINI"] = Root.Path() + "/odbc";
    Env["ODBCINI"] = Root.Write("odbc/odbc.ini", ReadFile(TestEnv("ODBCINI")));
  }
  // Line 1 the meter, line 2 a test device; both archive over the data source.
  std::string TwoLines() {
    const std::string dsn = "DSN=" + TestEnv("KELVA_TEST_ODBC_DSN") + "_arcnokey\n";
    return "[OPTIONS]\nKELVACOUNT=2\nONECONFIG=1\nSETSERVERCLOCK=0\n"
           "[COMMUNICATION1]\nHUX=NOUSE\n[INIT1]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n"
           "[ARCHIVES1]\nUSEARCHIVES=1\nRUN_TIMEOUT=60\nCON_TIMEOUT=60\n" +
           dsn + "[COMMUNICATION2]\nHUX=NOUSE\n[INIT2]\nDEVICEINI=" +
           Root.Write("etc/kelva/line2.ini", "[DIRECT]\n#TEST:\nSN=2\nUSEARCHIVES=1\n>1.1.2.1:5,0\n") +
           "\n[ARCHIVES2]\nUSEARCHIVES=1\nRUN_TIMEOUT=60\nCON_TIMEOUT=60\n" + dsn;
  }
};

// Whatever line 2 is doing when the stop comes, the stop command ends the
// daemon within its bound, and no record is stored twice.
TEST_F(DaemonOdbcOneCallAtATime, TheStopEndsTheDaemon) {
  ASSERT_TRUE(StartSim({"tsr=127.0.0.48:0"}));
  ASSERT_TRUE(StartDaemon(TwoLines(), Site()));
  ASSERT_TRUE(WaitFor([&] { return Records() >= 4; }, 60000)) << Log();
  const size_t logged = Log().size();
  Hold();
  ASSERT_TRUE(WaitFor([&] { return HeldSession() != 0; }, 60000)) << Log();
  const TStopped stop = StopWithTheCommand(*Daemon, Env);
  Daemon.reset();
  LetGo();
  EXPECT_EQ(stop.Command.ExitCode, 0) << stop.Command.Out << stop.Command.Err;
  EXPECT_EQ(stop.DaemonExit, 0) << stop.DaemonErr;
  EXPECT_LT(stop.Seconds, 5.0) << Log().substr(logged);
  EXPECT_NE(Log().find("program terminate", logged), std::string::npos) << Log().substr(logged);
  EXPECT_EQ(Repeated(), 0);
}

// ---- a connect to a database that does not answer ---------------------------

struct TSilentCase {
  const char* Name;
  bool Odbc;
};

// The line's archive database is a server that accepts and never answers;
// the connect time-out is the default 15 s.
class DaemonSilentDatabase : public TDaemonSimTest, public ::testing::WithParamInterface<TSilentCase> {};

TEST_P(DaemonSilentDatabase, TheStopEndsAConnectThatWaits) {
  TSilentServer server;
  std::string archives = "[ARCHIVES]\nUSEARCHIVES=1\n";
  if (GetParam().Odbc) {
    REQUIRE_TEST_ENV("KELVA_TEST_ODBC_DSN");
    Env["ODBCSYSINI"] = TestEnv("ODBCSYSINI");
    Env["ODBCINI"] = Root.Write("odbc.ini", "[silent]\nDriver=KelvaPostgreSQL\nServername=127.0.0.1\nPort=" +
                                                std::to_string(server.Port()) + "\nDatabase=kelva\nUsername=kelva\n");
    Env["LSAN_OPTIONS"] = "suppressions=" + Root.Write("lsan.supp", "leak:psqlodbca.so\n");
    archives += "DSN=silent\n";
  } else {
    archives += "PQCONN=host=127.0.0.1 port=" + std::to_string(server.Port()) + " dbname=kelva user=kelva\n";
  }
  ASSERT_TRUE(
      StartDaemon("[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n[COMMUNICATION]\nHUX=NOUSE\n"
                  "[INIT]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n" +
                      archives,
                  "[DIRECT]\n#TEST:\nSN=1\nUSEARCHIVES=1\n>1.1.1.1:5,0\n"));
  ASSERT_TRUE(WaitFor([&] { return server.Accepted() > 0; }, 20000)) << Log();
  const TStopped stop = StopWithTheCommand(*Daemon, Env);
  Daemon.reset();
  EXPECT_EQ(stop.Command.ExitCode, 0) << stop.Command.Out << stop.Command.Err;
  EXPECT_EQ(stop.DaemonExit, 0) << stop.DaemonErr;
  EXPECT_LT(stop.Seconds, 5.0) << Log();
  EXPECT_NE(Log().find("stopped while connecting to the database"), std::string::npos) << Log();
}

const TSilentCase kSilentCases[] = {{"Libpq", false}, {"Odbc", true}};

INSTANTIATE_TEST_SUITE_P(Archive, DaemonSilentDatabase, ::testing::ValuesIn(kSilentCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- a login role that may not read its sessions ---------------------------

// An event-log write of arcnoread (a role that may not read pg_stat_activity)
// is held at its COMMIT.
const char* const kHoldUnreadCommit =
    "CREATE CONSTRAINT TRIGGER hold_archive_write AFTER INSERT ON arcnoread.datalog DEFERRABLE INITIALLY DEFERRED "
    "FOR EACH ROW EXECUTE FUNCTION public.hold_archive_write()";

class DaemonUnreadSessions : public THeldWriteRig {
 protected:
  DaemonUnreadSessions() : THeldWriteRig(kKm5Case, "arcnoread.datalog", kHoldUnreadCommit) {}
  void SetUp() override {
    THeldWriteRig::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* table : {"data", "archrecs", "attrs", "datalog", "devices", "vdevices"}) {
      const std::string column = std::string(table) == "vdevices" ? "vdevid" : "devid";
      Admin->ExecSQL("DELETE FROM arcnoread." + std::string(table) + " WHERE " + column + " LIKE ?", {"KM5\\_%"});
    }
  }
  // The meter's line archives to arcnoread.
  std::string UnreadConf(int RunTimeout) {
    return "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n[COMMUNICATION]\nHUX=NOUSE\n"
           "[INIT]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n[ARCHIVES]\nUSEARCHIVES=1\nRUN_TIMEOUT=" +
           std::to_string(RunTimeout) + "\nCON_TIMEOUT=5\nPQCONN=" + TestEnv("KELVA_TEST_PG") + " user=arcnoread\n";
  }
  int32_t Entries() { return Number("SELECT count(*)::integer FROM arcnoread.datalog WHERE devid LIKE ?"); }
  int32_t RepeatedEntries() {
    return Number(
        "SELECT count(*)::integer FROM (SELECT 1 FROM arcnoread.datalog WHERE devid LIKE ? "
        "GROUP BY devid, number HAVING count(*) > 1) AS r");
  }
};

// The meter's event-log write is held at its COMMIT and the daemon is
// stopped and started: the new run, which can neither see nor end the held
// session, stores nothing while that session is there, and every entry is
// stored once.
TEST_F(DaemonUnreadSessions, AWriteHeldAtItsCommitIsStoredOnceAfterARestart) {
  const std::string unread = "the database role may not read its sessions (pg_stat_activity)";
  ASSERT_TRUE(StartSim({"km5=127.0.0.48:0"}));
  Hold();
  ASSERT_TRUE(StartDaemon(UnreadConf(60), Site()));
  int32_t pid = 0;
  ASSERT_TRUE(WaitFor([&] { return (pid = HeldSession()) != 0; }, 60000)) << Log();
  EXPECT_NE(Log().find(unread), std::string::npos) << Log();
  ASSERT_EQ(Daemon->Stop(SIGTERM, 35000), 0);
  Daemon.reset();

  const size_t logged = Log().size();
  ASSERT_TRUE(StartDaemon(UnreadConf(2), Site()));
  // It waits its statement time-out for the held session, then goes on
  // without its archive (and looks again a minute later), naming the
  // session that holds the site's lock.
  const std::string holder = "' is held by server process " + std::to_string(pid) +
                             " (a session of this site's kelvad, its name not shown to the role, shared)), its last "
                             "statement may yet commit";
  ASSERT_TRUE(WaitFor([&] { return Log().find(holder, logged) != std::string::npos; }, 30000)) << Log().substr(logged);
  EXPECT_NE(Log().find("earlier session still running (the site's lock 'kelvad ", logged), std::string::npos);
  EXPECT_NE(Log().find(unread, logged), std::string::npos) << Log().substr(logged);
  EXPECT_EQ(Entries(), 0);
  LetGo();
  ASSERT_TRUE(WaitFor([&] { return !Alive(pid); }, 20000));
  EXPECT_EQ(Entries(), 5);
  EXPECT_EQ(Daemon->Stop(SIGTERM, 35000), 0);
  Daemon.reset();
  EXPECT_EQ(Entries(), 5);
  EXPECT_EQ(RepeatedEntries(), 0);
}

class DaemonArchiveStop : public TStallRig {
 protected:
  DaemonArchiveStop() : TStallRig(kTsrCase) {}
  // The server process of the daemon's session waiting for a table lock; 0 when none.
  int32_t BlockedSession() {
    Admin->Open(
        "SELECT pid FROM pg_stat_activity WHERE left(application_name, length(?::text)) = ?::text AND "
        "wait_event_type = 'Lock' AND wait_event = 'relation' LIMIT 1",
        {Application(), Application()});
    int32_t pid = Admin->Eof() ? 0 : Admin->Fields(0).AsInteger();
    Admin->Close();
    return pid;
  }
};

// A session of another login role named as the daemon's sessions are does
// not hold the line back: records are written at the line's pace and nothing
// waits for it. With a statement time-out of a minute, a write blocked by a
// table lock ends at the stop command within 5 s; after a start every record
// is stored once.
TEST_F(DaemonArchiveStop, AWriteBlockedByATableLockEndsAtTheStop) {
  TPQDBConnection other(
      TestEnv("KELVA_TEST_PG") + " user=arc48 application_name='" + Application() + "000000000000 line 1'", 5, 5);
  other.Connect();
  ASSERT_TRUE(StartSim({"tsr=127.0.0.48:0"}));
  ASSERT_TRUE(StartDaemon(Conf(60), Site()));
  ASSERT_TRUE(WaitFor([&] { return Records() >= 6; }, 30000)) << Log();
  EXPECT_EQ(Log().find("earlier session"), std::string::npos) << Log();

  TPQDBConnection locker(TestEnv("KELVA_TEST_PG"), 5, 5);
  locker.Connect();
  locker.StartTransaction();
  locker.ExecSQL("LOCK TABLE arcnokey.data IN SHARE MODE", {});
  const bool blocked = WaitFor([&] { return BlockedSession() != 0; }, 30000);
  TStopped stop;
  if (blocked) stop = StopWithTheCommand(*Daemon, Env);
  locker.Rollback();
  ASSERT_TRUE(blocked) << Log();
  Daemon.reset();
  EXPECT_EQ(stop.Command.ExitCode, 0) << stop.Command.Out << stop.Command.Err;
  EXPECT_EQ(stop.DaemonExit, 0);
  EXPECT_LT(stop.Seconds, 5.0) << Log();
  EXPECT_NE(Log().find("stopped while waiting for the answer of a statement"), std::string::npos) << Log();

  const int32_t before = Records();
  ASSERT_TRUE(StartDaemon(Conf(60), Site()));
  ASSERT_TRUE(WaitFor([&] { return Records() >= before + 6; }, 60000)) << Log();
  EXPECT_EQ(Daemon->Stop(SIGTERM, 35000), 0);
  Daemon.reset();
  EXPECT_EQ(Repeated(), 0);
  EXPECT_EQ(Gaps(), 0);
}

}  // namespace
