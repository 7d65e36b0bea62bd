// The daemon writes the hour archive of a test device into the archive
// database of the test server, and a restart of the daemon continues where
// the stored archive ends.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/db/pg_connection.h"
#include "tests/db/db_test_env.h"
#include "tests/e2e/process.h"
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
  EXPECT_EQ(log.find("can't put record to database"), std::string::npos) << log;
  EXPECT_EQ(log.find("duplicate key"), std::string::npos) << log;
  EXPECT_EQ(Occurrences(log, "version of database: 4.8"), 2u);
}

}  // namespace
