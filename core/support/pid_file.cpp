#include "core/support/pid_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/rtl/paths.h"

namespace {

// The whole file, as one record lock of the open file description (not of
// the process): it is not dropped when the process closes another descriptor
// of the same file, and a child started with exec does not keep it.
struct flock WholeFile(short Type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = Type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

}  // namespace

std::string PidFileName() { return SystemPath("/var/run/kelvad.pid"); }

TPidFileState PidFileStateOf(const std::string& Name) {
  int fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? TPidFileState::None : TPidFileState::Unknown;
  struct flock fl = WholeFile(F_WRLCK);
  const int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
  ::close(fd);
  if (rc != 0) return TPidFileState::Unknown;
  return fl.l_type == F_UNLCK ? TPidFileState::Stale : TPidFileState::Held;
}

bool DaemonRunning(const std::string& Name) {
  const TPidFileState s = PidFileStateOf(Name);
  return s == TPidFileState::Held || s == TPidFileState::Unknown;
}

TPidFile::~TPidFile() { Release(); }

bool TPidFile::Take(const std::string& Name, std::string& Error) {
  if (FFd >= 0) return true;
  int fd = ::open(Name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    Error = std::strerror(errno);
    return false;
  }
  struct flock fl = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int err = errno;
    ::close(fd);
    Error = err == EAGAIN || err == EACCES ? LockedText : std::strerror(err);
    return false;
  }
  FFd = fd;
  return true;
}

bool TPidFile::Write(std::string& Error) {
  if (FFd < 0) {
    Error = "the pid file is not open";
    return false;
  }
  const std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
  // Written over the old content before the rest is cut off: a reader of a
  // rewrite (a reload) never meets an empty file.
  if (::pwrite(FFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(FFd, static_cast<off_t>(text.size())) != 0) {
    Error = std::strerror(errno);
    return false;
  }
  return true;
}

void TPidFile::Release() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}
