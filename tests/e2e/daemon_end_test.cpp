// The daemon's last steps once its site has stopped: the pid file after the
// lock file was lost to a newer daemon, and the log of a stop that left a
// polling line running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/daemon.h"
#include "core/support/logger.h"
#include "core/support/pid_file.h"
#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(DaemonEnd, APidFileOfAnotherDaemonStaysAndALineLeftRunningStillLogs) {
  TKelvaRoot root;
  const std::string log = root.Path() + "/var/log/kelva.log";
  const std::string own = std::to_string(getpid()) + "\n";
  const std::string other = std::to_string(getppid()) + "\n";  // a live process, the newer daemon here
  struct TCase {
    const char* Name;
    bool LockLost;
    bool LinesLeft;
    std::string PidText;
    bool Removed;
  };
  const TCase cases[] = {
      {"lost lock, a line left, the newer daemon's file", true, true, other, false},
      {"lost lock, a line left, this daemon's file", true, true, own, true},
      {"lost lock, every line ended, the newer daemon's file", true, false, other, false},
      {"lock held, a line left", false, true, own, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(log);
    StartLogger(0, "kelva", log);
    root.Dir().Write("var/run/kelvad.pid", c.PidText);
    EndDaemon(c.LockLost, c.LinesLeft);
    EXPECT_EQ(std::filesystem::exists(PidFileName()), !c.Removed);
    if (!c.Removed) {
      EXPECT_EQ(ReadFile(PidFileName()), c.PidText);
    }
    // The line left running writes on until the process ends.
    std::thread([] { Log(LOG_NOTICE, "a line still running"); }).join();
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("Info: program terminate\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Notice: a line still running\n") != std::string::npos, c.LinesLeft) << text;
    StopLogger();
  }
}

}  // namespace
