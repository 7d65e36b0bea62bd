// The archive schema the project ships (sql/archive_schema.sql), loaded with
// psql as docs/configuration.md says, into an empty schema of the test
// server that a running daemon already writes to: the daemon reports the
// missing tables, then picks the database up without a restart and stores
// its archive rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "services/db/pg_connection.h"
#include "tests/db/db_test_env.h"
#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

namespace {

class ShippedArchiveSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_ENV("KELVA_TEST_PG");
    Env = {{"KELVA_ROOT", Root.Path()}, {"TZ", "UTC"}};
    for (const char* d : {"/var/run", "/var/log", "/var/kelva", "/etc/kelva", "/var/lock"})
      std::filesystem::create_directories(Root.Path() + d);
    Admin = std::make_unique<TPQDBConnection>(TestEnv("KELVA_TEST_PG"), 5, 5);
    Admin->Connect();
    DropSchema();
    // An empty schema of its own, which the role's search path names, as a
    // user's new database would be.
    for (const std::string& sql : {"CREATE ROLE " + Name + " LOGIN", "CREATE SCHEMA " + Name + " AUTHORIZATION " + Name,
                                   "ALTER ROLE " + Name + " SET search_path = " + Name})
      Admin->ExecSQL(sql, {});
  }
  void TearDown() override {
    if (!Admin) return;
    DropSchema();
    Admin->Disconnect();
  }
  void DropSchema() {
    Admin->ExecSQL("DROP SCHEMA IF EXISTS " + Name + " CASCADE", {});
    Admin->ExecSQL("DROP ROLE IF EXISTS " + Name, {});
  }
  std::string Log() { return ReadFile(Root.Path() + "/var/log/kelva.log"); }
  int32_t Rows() {
    Admin->Open("SELECT count(*)::integer FROM " + Name + ".data WHERE devid = 'TEST_12345' AND paramid = 1", {});
    int32_t n = Admin->Fields(0).AsInteger();
    Admin->Close();
    return n;
  }
  bool SchemaHasData() {
    Admin->Open("SELECT count(*)::integer FROM pg_tables WHERE schemaname = ? AND tablename = 'data'", {Name});
    bool has = Admin->Fields(0).AsInteger() == 1;
    Admin->Close();
    return has;
  }

  const std::string Name = "arcship" + std::to_string(getpid());
  TTempDir Root;
  std::map<std::string, std::string> Env;
  std::unique_ptr<TPQDBConnection> Admin;
};

TEST_F(ShippedArchiveSchema, LoadedWithPsqlWhileTheDaemonRunsItGetsTheArchive) {
  const std::string conn = TestEnv("KELVA_TEST_PG") + " user=" + Name;
  const std::string conf = Root.Write("etc/kelva/kelva.conf",
                                      "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n[COMMUNICATION]\nHUX=NOUSE\n"
                                      "[INIT]\nDEVICEINI=" +
                                          Root.Write("etc/kelva/test.ini", "[DIRECT]\n#TEST:\nSN=12345\nUSEARCHIVES=1\n"
                                                                           ">1.1.1.1:5,0\n") +
                                          "\n[ARCHIVES]\nUSEARCHIVES=1\nPQCONN=" + conn + "\n");
  TProcess daemon({KelvadPath(), "-n", "-l", "-f" + conf, "start"}, Env);
  ASSERT_TRUE(WaitFor([&] { return Log().find("relation \"dbprops\" does not exist") != std::string::npos; }, 30000))
      << Log();
  ASSERT_FALSE(SchemaHasData());

  // The document's command, on this test's database and role.
  TProcessResult psql = RunProgram({"/usr/bin/psql", "-q", "-v", "ON_ERROR_STOP=1", "-d", conn, "-f",
                                    std::string(KELVA_SOURCE_DIR) + "/sql/archive_schema.sql"},
                                   {}, 60000);
  ASSERT_EQ(psql.ExitCode, 0) << psql.Err;
  EXPECT_EQ(psql.Err, "");

  ASSERT_TRUE(WaitFor([&] { return Rows() > 0; }, 90000)) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("Info: version of database: 4.8"), std::string::npos) << log;
  for (const char* gate :
       {"using registration of archive record", "using hardware and virtual device model", "using fast fill of empty records"})
    EXPECT_NE(log.find(gate), std::string::npos) << gate;
  EXPECT_EQ(log.find("try reload configuration"), std::string::npos) << "picked up without a restart";
  EXPECT_EQ(daemon.Stop(SIGTERM, 35000), 0);
}

}  // namespace
