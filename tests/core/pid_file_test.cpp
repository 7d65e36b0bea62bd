// The daemon's lock file: only the daemon's pair of locks (its lock of the
// first byte, of an open file description, and its holder's lock of the
// second, of a process) names a daemon; either lock alone, as another
// program may hold it, names none, and a start puts a new file in its place.
#include "core/support/pid_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

// A child process holding locks of one byte each on a file: of an open file
// description at byte 0 and/or of its process at byte 1. Ended by its pid
// with the object.
class TByteLocks {
 public:
  TByteLocks(const std::string& File, bool First, bool Second) {
    int ready[2];
    if (pipe(ready) != 0) return;
    const char* name = File.c_str();
    FPid = fork();
    if (FPid == 0) {
      // Only calls that allocate nothing: the test program may have threads.
      close(ready[0]);
      const int fd = open(name, O_RDWR | O_CREAT, 0644);
      struct flock first = {};
      first.l_type = F_WRLCK;
      first.l_whence = SEEK_SET;
      first.l_start = 0;
      first.l_len = 1;
      struct flock second = first;
      second.l_start = 1;
      const bool held =
          fd >= 0 && (!First || fcntl(fd, F_OFD_SETLK, &first) == 0) && (!Second || fcntl(fd, F_SETLK, &second) == 0);
      const char c = held ? 'L' : 'E';
      (void)!write(ready[1], &c, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    Held = FPid > 0 && read(ready[0], &c, 1) == 1 && c == 'L';
    close(ready[0]);
  }
  ~TByteLocks() {
    if (FPid <= 0) return;
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  TByteLocks(const TByteLocks&) = delete;
  TByteLocks& operator=(const TByteLocks&) = delete;
  pid_t Pid() const { return FPid; }

  bool Held = false;

 private:
  pid_t FPid = -1;
};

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
