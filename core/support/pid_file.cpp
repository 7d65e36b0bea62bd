#include "core/support/pid_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/exception.h"
#include "platform/rtl/paths.h"

namespace {

// The whole file, as one record lock of the open file description (not of
// the process): it is not dropped when the process closes another descriptor
// of the same file, a forked child shares it, and a child started with exec
// does not keep it (the descriptor closes on exec).
struct flock WholeFile(short Type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = Type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

// Writes Text over the file's content before the rest is cut off: a reader
// of a rewrite never meets an empty file.
bool WriteOver(int Fd, const std::string& Text, std::string& Error) {
  if (::pwrite(Fd, Text.data(), Text.size(), 0) != static_cast<ssize_t>(Text.size()) ||
      ::ftruncate(Fd, static_cast<off_t>(Text.size())) != 0) {
    Error = std::strerror(errno);
    return false;
  }
  return true;
}

std::string OwnPidText() { return std::to_string(static_cast<long>(::getpid())) + "\n"; }

}  // namespace

std::string PidFileName() { return SystemPath("/var/run/kelvad.pid"); }

std::string LockFileName() { return PidFileName() + ".lock"; }

TDaemonLock DaemonLockState() {
  int fd = ::open(LockFileName().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? TDaemonLock::Free : TDaemonLock::Unknown;
  struct flock fl = WholeFile(F_WRLCK);
  const int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
  ::close(fd);
  if (rc != 0) return TDaemonLock::Unknown;
  return fl.l_type == F_UNLCK ? TDaemonLock::Free : TDaemonLock::Held;
}

bool DaemonRunning() { return DaemonLockState() != TDaemonLock::Free; }

int ParsePidText(const std::string& Text) {
  char* end = nullptr;
  errno = 0;
  long v = Text.empty() ? 0 : std::strtol(Text.c_str(), &end, 10);
  if (Text.empty() || *end != '\0' || errno != 0) throw EConvertError("\"" + Text + "\" is an invalid integer");
  if (v <= 1 || v > 0x7FFFFFFF) throw EConvertError("\"" + Text + "\" is an invalid pid");
  return static_cast<int>(v);
}

int DaemonLockHolder() {
  int fd = ::open(LockFileName().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  if (n <= 0) return 0;
  std::string text(buf, static_cast<size_t>(n));
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return 0;  // caught while being written
  try {
    return ParsePidText(text.substr(0, nl));
  } catch (const std::exception&) {
    return 0;
  }
}

TDaemonLockFile::~TDaemonLockFile() { Release(); }

bool TDaemonLockFile::Take(std::string& Error) {
  if (FFd >= 0) return WritePid(Error);
  int fd = ::open(LockFileName().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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
  return WritePid(Error);
}

bool TDaemonLockFile::WritePid(std::string& Error) { return WriteOver(FFd, OwnPidText(), Error); }

void TDaemonLockFile::Release() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool WritePidFile(std::string& Error) {
  int fd = ::open(PidFileName().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    Error = std::strerror(errno);
    return false;
  }
  const bool ok = WriteOver(fd, OwnPidText(), Error);
  ::close(fd);
  return ok;
}
