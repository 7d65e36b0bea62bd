// Child processes holding locks on a file, as the daemon holds its lock
// file or as another program might. A process of its own: a look at the file
// from the test program, which opens and closes it, would drop a lock of the
// test program's own process. Ended by its pid with the object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// A child that opens File (OpenFlags, made when missing), takes its locks
// with Take (given the descriptor: whether all were taken) and waits.
class TLockingChild {
 public:
  template <class TTake>
  TLockingChild(const std::string& File, int OpenFlags, TTake Take) {
    int ready[2];
    if (pipe(ready) != 0) return;
    const char* name = File.c_str();
    FPid = fork();
    if (FPid == 0) {
      // Only calls that allocate nothing: the test program may have threads.
      close(ready[0]);
      const int fd = open(name, OpenFlags | O_CREAT, 0644);
      const char c = fd >= 0 && Take(fd) ? 'L' : 'E';
      (void)!write(ready[1], &c, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    Held = FPid > 0 && read(ready[0], &c, 1) == 1 && c == 'L';
    close(ready[0]);
  }
  ~TLockingChild() {
    if (FPid <= 0) return;
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  TLockingChild(const TLockingChild&) = delete;
  TLockingChild& operator=(const TLockingChild&) = delete;
  pid_t Pid() const { return FPid; }
  // It still waits: no signal has ended it.
  bool Untouched() const {
    int st = 0;
    return FPid > 0 && waitpid(FPid, &st, WNOHANG) == 0;
  }

  bool Held = false;

 private:
  pid_t FPid = -1;
};

// Locks of one byte each, as the daemon holds its lock file (its lock of
// byte 0, of an open file description, and its holder's lock of byte 1, of
// its process), or one of them alone.
class TByteLocks : public TLockingChild {
 public:
  TByteLocks(const std::string& File, bool First, bool Second)
      : TLockingChild(File, O_RDWR, [First, Second](int Fd) {
          struct flock first = {};
          first.l_type = F_WRLCK;
          first.l_whence = SEEK_SET;
          first.l_start = 0;
          first.l_len = 1;
          struct flock second = first;
          second.l_start = 1;
          return (!First || fcntl(Fd, F_OFD_SETLK, &first) == 0) && (!Second || fcntl(Fd, F_SETLK, &second) == 0);
        }) {}
};

// A lock of the whole of a file, as another program might hold it: lockf
// (exclusive) or a shared fcntl lock from offset 0 to the end.
class TWholeFileLock : public TLockingChild {
 public:
  TWholeFileLock(const std::string& File, bool Shared)
      : TLockingChild(File, Shared ? O_RDONLY : O_RDWR, [Shared](int Fd) {
          struct flock whole = {};
          whole.l_type = F_RDLCK;
          whole.l_whence = SEEK_SET;
          return (Shared ? fcntl(Fd, F_SETLK, &whole) : lockf(Fd, F_TLOCK, 0)) == 0;
        }) {}
};
