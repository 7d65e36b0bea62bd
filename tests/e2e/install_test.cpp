// cmake --install of this build into a temporary prefix puts the daemon
// where the systemd unit of docs/operations.md runs it (the unit's path
// with the default prefix /usr/local), with the schema and the documents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "tests/e2e/process.h"
#include "tests/support/doc_blocks.h"
#include "tests/support/temp_dir.h"

namespace {

// The program of the unit's ExecStart line; "" when there is none.
std::string UnitProgram(const std::string& Unit) {
  std::istringstream in(Unit);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("ExecStart=", 0) == 0) {
      std::istringstream words(line.substr(10));
      std::string program;
      words >> program;
      return program;
    }
  return "";
}

bool IsExecutableFile(const std::string& Path) {
  struct stat st {};
  return stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(Path.c_str(), X_OK) == 0;
}

}  // namespace

TEST(Install, PutsTheDaemonWhereTheUnitRunsIt) {
  const std::string unit = DocBlock(ReadSourceDoc("docs/operations.md"), "ini kelvad.service");
  const std::string program = UnitProgram(unit);
  const std::string defaultPrefix = "/usr/local";
  ASSERT_EQ(program.rfind(defaultPrefix + "/", 0), 0u) << "the unit runs " << program;

  TTempDir prefix;
  const TProcessResult r =
      RunProgram({KELVA_CMAKE_COMMAND, "--install", KELVA_BINARY_DIR, "--prefix", prefix.Path()}, {}, 120000);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;

  const std::string installed = prefix.Path() + program.substr(defaultPrefix.size());
  EXPECT_TRUE(IsExecutableFile(installed)) << installed;
  EXPECT_EQ(ReadFile(installed), ReadFile(KelvadPath()));
  EXPECT_EQ(ReadFile(prefix.File("share/kelvad/archive_schema.sql")), ReadSourceDoc("sql/archive_schema.sql"));
  for (const char* doc :
       {"README.md", "docs/configuration.md", "docs/drivers.md", "docs/operations.md", "docs/scripts.md"})
    EXPECT_EQ(ReadFile(prefix.File(std::string("share/doc/kelvad/") + doc)), ReadSourceDoc(doc)) << doc;

  // The installed daemon runs from there.
  const TProcessResult version = RunProgram({installed, "-v"});
  EXPECT_EQ(version.Out.rfind("KELVAD Version ", 0), 0u) << version.Out << version.Err;
}
