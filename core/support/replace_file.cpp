#include "core/support/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/rtl/exception.h"

std::string ErrnoText(int Err) { return std::strerror(Err); }

namespace {

// Sets the access time of the open file one second before its modification
// time and gives what the file system stored (ns since 1970): any read
// after that moves it, also on a relatime mount, where only a read of a file
// whose access time is not after its last change moves it.
int64_t StampUnread(int Fd) {
  struct stat st {};
  if (fstat(Fd, &st) != 0) throw Exception(std::string("can't stat the new file: ") + ErrnoText(errno));
  struct timespec times[2];
  times[0] = st.st_mtim;
  times[0].tv_sec -= 1;
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_OMIT;
  if (futimens(Fd, times) != 0 || fstat(Fd, &st) != 0)
    throw Exception(std::string("can't set the access time of the new file: ") + ErrnoText(errno));
  return static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
}

}  // namespace

void ReplaceFile(const std::string& FileName, const std::string& Data, int64_t* AccessTime) {
  std::string tmp = FileName + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Exception("can't create '" + tmp + "': " + ErrnoText(errno));
  size_t done = 0;
  while (done < Data.size()) {
    ssize_t n = write(fd, Data.data() + done, Data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : ENOSPC;
      close(fd);
      unlink(tmp.c_str());
      throw Exception("can't write '" + tmp + "': " + ErrnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  if (AccessTime) {
    try {
      *AccessTime = StampUnread(fd);
    } catch (...) {
      close(fd);
      unlink(tmp.c_str());
      throw;
    }
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    throw Exception("can't write '" + tmp + "': " + ErrnoText(err));
  }
  if (rename(tmp.c_str(), FileName.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    throw Exception("can't rename '" + tmp + "': " + ErrnoText(err));
  }
}
