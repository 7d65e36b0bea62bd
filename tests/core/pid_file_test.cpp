// The daemon's lock file: only the daemon's pair of locks (its lock of the
// first byte, of an open file description, and its holder's lock of the
// second, of a process) names a daemon; either lock alone, as another
// program may hold it, names none, and a start puts a new file in its place.
#include "core/support/pid_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
