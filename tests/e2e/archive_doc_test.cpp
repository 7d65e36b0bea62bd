// The archive database of docs/configuration.md, made with the document's own
// commands (the "sh archive-database" block, run line by line in the source
// directory) on the test server, and the document's [ARCHIVES] section (the
// "ini archive-database" block) in the daemon's kelva.conf: the daemon then
// writes its archive records there. The commands are written for the
// server's superuser ("sudo -u postgres"); here the superuser of the test
// server is chosen by the environment (PGHOST, PGPORT, PGUSER), so each line
// runs without that prefix, and the daemon finds the server's port in PGPORT.
// The document's ODBC data source (the "ini odbc.ini" block, its port the
// test server's) reaches the same database: a MERC meter's archive, whose
// type name is Windows-1251 text, is stored through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "platform/rtl/win1251.h"
#include "services/db/pg_connection.h"
#include "tests/db/db_test_env.h"
#include "tests/e2e/daemon_rig.h"
#include "tests/e2e/process.h"
#include "tests/support/doc_blocks.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kSuperuser = "sudo -u postgres ";

class ArchiveDatabaseDoc : public TDaemonSimTest {
 protected:
  void SetUp() override {
    REQUIRE_TEST_ENV("KELVA_TEST_PG");
    Port = TestEnv("KELVA_TEST_PG_PORT");
    ASSERT_NE(Port, "");
    // Dropping the database (its sessions ended first) takes a while on a
    // busy machine: the statements get a minute.
    Admin = std::make_unique<TPQDBConnection>(TestEnv("KELVA_TEST_PG"), 5, 60);
    Admin->Connect();
    Drop();
  }
  void TearDown() override {
    TDaemonSimTest::TearDown();
    if (!Admin) return;
    Drop();
    Admin->Disconnect();
  }
  // What an earlier run may have left (the document's names are fixed).
  void Drop() {
    Admin->ExecSQL("DROP DATABASE IF EXISTS kelva WITH (FORCE)", {});
    Admin->ExecSQL("DROP ROLE IF EXISTS kelva", {});
  }
  // Runs the document's commands that make the database: 3 lines.
  void MakeDatabase() {
    const std::string commands = DocBlock(Doc, "sh archive-database");
    ASSERT_NE(commands, "");
    const std::map<std::string, std::string> superuser = {
        {"PGHOST", "127.0.0.1"}, {"PGPORT", Port}, {"PGUSER", "postgres"}};
    std::istringstream lines(commands);
    int run = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      ASSERT_EQ(line.rfind(kSuperuser, 0), 0u) << "a command for the server's superuser: " << line;
      const std::string command = line.substr(kSuperuser.size());
      const TProcessResult r =
          RunProgram({"/bin/sh", "-c", "cd '" + std::string(KELVA_SOURCE_DIR) + "' && " + command}, superuser, 120000);
      ASSERT_EQ(r.ExitCode, 0) << command << "\n" << r.Out << r.Err;
      EXPECT_EQ(r.Err, "") << command;
      ++run;
    }
    EXPECT_EQ(run, 3);
  }

  const std::string Doc = ReadSourceDoc("docs/configuration.md");
  std::string Port;
  std::unique_ptr<TPQDBConnection> Admin;
};

TEST_F(ArchiveDatabaseDoc, TheDocumentsCommandsMakeADatabaseTheDaemonWritesTo) {
  const std::string archives = DocBlock(Doc, "ini archive-database");
  ASSERT_NE(archives, "");
  MakeDatabase();
  if (HasFatalFailure()) return;

  const std::string conf =
      Root.Write("etc/kelva/kelva.conf",
                 "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n[COMMUNICATION]\nHUX=NOUSE\n[INIT]\nDEVICEINI=" +
                     Root.Write("etc/kelva/test.ini", "[DIRECT]\n#TEST:\nSN=12345\nUSEARCHIVES=1\n>1.1.1.1:5,0\n") +
                     "\n" + archives);
  TProcess daemon({KelvadPath(), "-n", "-l", "-f" + conf, "start"},
                  {{"KELVA_ROOT", Root.Path()}, {"TZ", "UTC"}, {"PGPORT", Port}});

  // The daemon's role owns what the document made: it reads and writes all
  // of it as that role, in the document's database.
  TPQDBConnection kelva("host=127.0.0.1 port=" + Port + " dbname=kelva user=postgres", 5, 5);
  auto rows = [&] {
    kelva.Open("SELECT count(*)::integer FROM data WHERE devid = 'TEST_12345' AND paramid = 1", {});
    const int32_t n = kelva.Fields(0).AsInteger();
    kelva.Close();
    return n;
  };
  kelva.Connect();
  ASSERT_TRUE(WaitFor([&] { return rows() > 0; }, 90000)) << Log();
  kelva.Open("SELECT count(*)::integer FROM pg_tables WHERE schemaname = 'public' AND tableowner <> 'kelva'", {});
  EXPECT_EQ(kelva.Fields(0).AsInteger(), 0);
  kelva.Close();
  // The document's query of what is stored names the source, its kind of
  // record, how many and the newest.
  const std::string stored = DocBlock(Doc, "sql archive-stored");
  ASSERT_NE(stored, "");
  kelva.Open(stored, {});
  std::vector<std::string> sources;
  for (; !kelva.Eof(); kelva.Next()) {
    ASSERT_EQ(kelva.FieldCount(), 4);
    sources.push_back(kelva.Fields(0).AsString() + " " + kelva.Fields(1).AsString());
    EXPECT_GT(kelva.Fields(2).AsInteger(), 0);
    EXPECT_NE(kelva.Fields(3).AsString(), "");
  }
  kelva.Close();
  EXPECT_NE(std::find(sources.begin(), sources.end(), "TEST_12345 1"), sources.end())
      << testing::PrintToString(sources);
  kelva.Disconnect();
  const std::string log = Log();
  EXPECT_NE(log.find("version of database: 4.8"), std::string::npos) << log;
  EXPECT_EQ(log.find("permission denied"), std::string::npos) << log;
  EXPECT_EQ(daemon.Stop(SIGTERM, 35000), 0);
}

// The document's odbc.ini (only its port is the test server's) with the
// ODBC driver registered under the name it gives: a MERC meter's archive,
// its type name "Меркурий 230..." in Windows-1251, is stored through it.
// Without the client encoding the registration is refused, nothing is
// stored, and the line's last message in dout says why.
TEST_F(ArchiveDatabaseDoc, TheDocumentsOdbcDataSourceStoresAMercArchive) {
  REQUIRE_TEST_ENV("KELVA_TEST_ODBC_DSN");
  const std::string dataSource = DocBlock(Doc, "ini odbc.ini");
  ASSERT_NE(dataSource.find("\nPort=5432\n"), std::string::npos) << dataSource;
  const std::string encoding = "ConnSettings=SET client_encoding TO 'WIN1251'\n";
  ASSERT_NE(dataSource.find(encoding), std::string::npos) << dataSource;
  std::smatch driver;
  const std::string drivers = ReadFile(TestEnv("ODBCSYSINI") + "/odbcinst.ini");
  ASSERT_TRUE(std::regex_search(drivers, driver, std::regex("\nDriver=([^\n]+)"))) << drivers;
  std::smatch name;
  ASSERT_TRUE(std::regex_search(dataSource, name, std::regex("\nDriver=([^\n]+)")));
  Root.Dir("odbc");
  Root.Write("odbc/odbcinst.ini", "[" + std::string(name[1]) + "]\nDriver=" + std::string(driver[1]) + "\n");
  MakeDatabase();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(StartSim({"merc230=127.0.0.49:0"}));
  const std::string where = Where("merc230");
  const std::string site = "[DIRECT]\n#MERC:\nPORT='TCP:" + where + "'\nADDR0=17\nUSEARCHIVES=1\n>1.1.1.1:9,0[0]\n";
  const std::string conf =
      "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n[COMMUNICATION]\nHUX=NOUSE\n"
      "[INIT]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n[HTTP]\nLISTEN=127.0.0.1\nPORT=@HTTPPORT@\n"
      "DOCROOT=@ROOT@/htdocs\n[ARCHIVES]\nUSEARCHIVES=1\nDSN=kelva\n";
  Env["ODBCSYSINI"] = Root.Path() + "/odbc";
  Env["LSAN_OPTIONS"] = "suppressions=" + Root.Write("lsan.supp", "leak:psqlodbca.so\n");
  TPQDBConnection kelva("host=127.0.0.1 port=" + Port + " dbname=kelva user=postgres", 5, 5);
  kelva.Connect();
  auto number = [&](const std::string& Sql) {
    kelva.Open(Sql, {});
    const int32_t n = kelva.Fields(0).AsInteger();
    kelva.Close();
    return n;
  };

  // Without the client encoding: refused, and dout says so.
  std::string withoutEncoding = dataSource;
  withoutEncoding.erase(withoutEncoding.find(encoding), encoding.size());
  Env["ODBCINI"] = Root.Write(
      "odbc/odbc.ini", std::regex_replace(withoutEncoding, std::regex("\nPort=5432\n"), "\nPort=" + Port + "\n"));
  ASSERT_TRUE(StartDaemon(conf, site));
  const std::string refused = "invalid byte sequence for encoding \"UTF8\": 0xcc 0xe5";
  ASSERT_TRUE(WaitFor([&] { return Log().find(refused) != std::string::npos; }, 60000)) << Log();
  ASSERT_TRUE(WaitFor([&] { return StatusPage().find(refused) != std::string::npos; }, 30000)) << StatusPage() << Log();
  EXPECT_EQ(StatusPage().find(">Ok<"), std::string::npos) << StatusPage();
  ASSERT_EQ(Daemon->Stop(SIGTERM, 35000), 0);
  Daemon.reset();
  EXPECT_EQ(number("SELECT count(*)::integer FROM hdevices"), 0);

  // The document's text.
  const size_t logged = Log().size();
  Env["ODBCINI"] =
      Root.Write("odbc/odbc.ini", std::regex_replace(dataSource, std::regex("\nPort=5432\n"), "\nPort=" + Port + "\n"));
  ASSERT_TRUE(StartDaemon(conf, site));
  ASSERT_TRUE(
      WaitFor([&] { return number("SELECT count(*)::integer FROM data WHERE devid LIKE 'MRC3\\_%'") > 0; }, 60000))
      << Log().substr(logged);
  kelva.Open("SELECT typename FROM hdevices WHERE hdevid LIKE 'MRC3%'", {});
  ASSERT_FALSE(kelva.Eof());
  EXPECT_EQ(kelva.Fields(0).AsString().rfind(Win1251("Меркурий 230"), 0), 0u) << kelva.Fields(0).AsString();
  kelva.Close();
  kelva.Disconnect();
  EXPECT_EQ(Log().find("invalid byte sequence", logged), std::string::npos) << Log().substr(logged);
  EXPECT_EQ(Daemon->Stop(SIGTERM, 35000), 0);
  Daemon.reset();
}

}  // namespace
