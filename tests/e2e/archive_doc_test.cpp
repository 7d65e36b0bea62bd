// The archive database of docs/configuration.md, made with the document's own
// commands (the "sh archive-database" block, run line by line in the source
// directory) on the test server, and the document's [ARCHIVES] section (the
// "ini archive-database" block) in the daemon's kelva.conf: the daemon then
// writes its archive records there. The commands are written for the
// server's superuser ("sudo -u postgres"); here the superuser of the test
// server is chosen by the environment (PGHOST, PGPORT, PGUSER), so each line
// runs without that prefix, and the daemon finds the server's port in PGPORT.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "services/db/pg_connection.h"
#include "tests/db/db_test_env.h"
#include "tests/e2e/process.h"
#include "tests/support/doc_blocks.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kSuperuser = "sudo -u postgres ";

class ArchiveDatabaseDoc : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_ENV("KELVA_TEST_PG");
    Port = TestEnv("KELVA_TEST_PG_PORT");
    ASSERT_NE(Port, "");
    for (const char* d : {"/var/run", "/var/log", "/var/kelva", "/etc/kelva", "/var/lock"})
      std::filesystem::create_directories(Root.Path() + d);
    Admin = std::make_unique<TPQDBConnection>(TestEnv("KELVA_TEST_PG"), 5, 5);
    Admin->Connect();
    Drop();
  }
  void TearDown() override {
    if (!Admin) return;
    Drop();
    Admin->Disconnect();
  }
  // What an earlier run may have left (the document's names are fixed).
  void Drop() {
    Admin->ExecSQL("DROP DATABASE IF EXISTS kelva WITH (FORCE)", {});
    Admin->ExecSQL("DROP ROLE IF EXISTS kelva", {});
  }
  std::string Log() { return ReadFile(Root.Path() + "/var/log/kelva.log"); }

  std::string Port;
  TTempDir Root;
  std::unique_ptr<TPQDBConnection> Admin;
};

TEST_F(ArchiveDatabaseDoc, TheDocumentsCommandsMakeADatabaseTheDaemonWritesTo) {
  const std::string doc = ReadSourceDoc("docs/configuration.md");
  const std::string commands = DocBlock(doc, "sh archive-database");
  const std::string archives = DocBlock(doc, "ini archive-database");
  ASSERT_NE(commands, "");
  ASSERT_NE(archives, "");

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
  kelva.Disconnect();
  const std::string log = Log();
  EXPECT_NE(log.find("version of database: 4.8"), std::string::npos) << log;
  EXPECT_EQ(log.find("permission denied"), std::string::npos) << log;
  EXPECT_EQ(daemon.Stop(SIGTERM, 35000), 0);
}

}  // namespace
