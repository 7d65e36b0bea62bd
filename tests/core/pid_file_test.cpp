// The daemon's lock file: only the daemon's pair of locks (its lock of the
// first byte, of an open file description, and its holder's lock of the
// second, of a process) names a daemon; either lock alone, as another
// program may hold it, names none, and a start puts a new file in its place.
#include "core/support/pid_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/file_locks.h"
#include "tests/support/temp_dir.h"

namespace {

ino_t Inode(const std::string& File) {
  struct stat st;
  return ::stat(File.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(DaemonLockFile, OnlyThePairOfLocksNamesADaemon) {
  struct TCase {
    const char* Name;
    bool First, Second;
    bool Daemon;
  };
  const TCase cases[] = {
      {"the first byte alone, a lock of an open file description", true, false, false},
      {"the second byte alone, a lock of a process", false, true, false},
      {"the pair", true, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKelvaRoot root;
    const std::string lock = LockFileName();
    TByteLocks other(lock, c.First, c.Second);
    ASSERT_TRUE(other.Held);
    const ino_t before = Inode(lock);
    EXPECT_EQ(DaemonLockState(), c.Daemon ? TDaemonLock::Held : TDaemonLock::Free);
    if (c.Daemon) {
      EXPECT_EQ(DaemonLockHolder(), other.Pid());
    }
    TDaemonLockFile start;
    std::string error;
    if (c.Daemon) {
      EXPECT_FALSE(start.Take(error));
      EXPECT_EQ(error, TDaemonLockFile::LockedText);
      EXPECT_EQ(Inode(lock), before);
    } else {
      // The start takes a new file in the place of the one the other
      // program keeps locked.
      ASSERT_TRUE(start.Take(error)) << error;
      const std::string by = c.Second ? "the process at pid " + std::to_string(other.Pid()) : "another program";
      EXPECT_EQ(start.MadeAnew(),
                "file '" + lock + "' was locked by " + by + ", which is no daemon: a new file took its name");
      EXPECT_NE(Inode(lock), before);
    }
  }
}

}  // namespace

// This site's daemon is a process that holds the pair on a file it opened
// under this site's lock file name. A holder of the pair on a file it opened
// under another name is none, whether that file is at the name now (a hard
// link to it) or the pid file names the holder; the pid file finds a daemon
// whose file at the name was replaced.
TEST(DaemonLockFile, TheSitesDaemonOpenedItsFileUnderTheSitesName) {
  TKelvaRoot root;
  const std::string lock = LockFileName();
  const std::string elsewhere = root.Path() + "/elsewhere.lock";
  {
    SCOPED_TRACE("the pair on the file at the name");
    TByteLocks daemon(lock, true, true);
    ASSERT_TRUE(daemon.Held);
    const TSiteDaemon found = FindSiteDaemon();
    EXPECT_EQ(found.Pid, daemon.Pid());
    EXPECT_TRUE(found.AtName);
    EXPECT_FALSE(found.Running);
    EXPECT_EQ(SiteLockHeldBy(daemon.Pid()), TSiteHold::Yes);
    EXPECT_TRUE(DaemonRunning());
    // Its file replaced by a link to another file: found by its pid file.
    std::filesystem::remove(lock);
    ASSERT_EQ(link(root.Dir().Write("target.txt", "").c_str(), lock.c_str()), 0);
    EXPECT_EQ(FindSiteDaemon().Pid, 0);
    root.Dir().Write("var/run/kelvad.pid", std::to_string(daemon.Pid()) + "\n");
    const TSiteDaemon byPidFile = FindSiteDaemon();
    EXPECT_EQ(byPidFile.Pid, daemon.Pid());
    EXPECT_FALSE(byPidFile.AtName);
    std::filesystem::remove(lock);
    std::filesystem::remove(PidFileName());
  }
  {
    SCOPED_TRACE("the pair on a file of another name");
    TByteLocks other(elsewhere, true, true);
    ASSERT_TRUE(other.Held);
    EXPECT_EQ(SiteLockHeldBy(other.Pid()), TSiteHold::No);
    root.Dir().Write("var/run/kelvad.pid", std::to_string(other.Pid()) + "\n");
    EXPECT_EQ(FindSiteDaemon().Pid, 0);
    EXPECT_FALSE(DaemonRunning());
    ASSERT_EQ(link(elsewhere.c_str(), lock.c_str()), 0);
    std::string why;
    const TSiteDaemon linked = FindSiteDaemon(&why);
    EXPECT_EQ(linked.Pid, 0);
    EXPECT_EQ(linked.Other, other.Pid());
    EXPECT_EQ(linked.Lock, TDaemonLock::Held);
    EXPECT_EQ(why, "file '" + lock + "' has more than one hard link");
    EXPECT_FALSE(DaemonRunning());
    TDaemonProcess process;
    EXPECT_FALSE(process.Take(other.Pid()));
    EXPECT_TRUE(other.Untouched());
  }
}
