// A child process holding locks of one byte each on a file, as the daemon
// holds its lock file (its lock of byte 0, of an open file description, and
// its holder's lock of byte 1, of its process) or as another program might
// hold one of them alone. A process of its own: a look at the file from the
// test program, which opens and closes it, would drop a lock of the test
// program's own process. Ended by its pid with the object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
