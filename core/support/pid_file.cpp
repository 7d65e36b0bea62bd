#include "core/support/pid_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/support/text_stream.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/paths.h"

namespace {

// Opens the pid or the lock file (see the header). -1 with the reason in
// Error; Error is empty when the file is not there and Flags do not create it.
int OpenDaemonFile(const std::string& Name, int Flags, std::string& Error) {
  TOpenRead result;
  const int fd = OpenRegularFile(Name, Flags | O_NOFOLLOW, result);
  if (fd >= 0) return fd;
  const int err = errno;
  if (result == TOpenRead::NotFound && (Flags & O_CREAT) == 0)
    Error.clear();
  else if (result == TOpenRead::NotRegular)
    Error = NotRegularText(Name);
  else if (err == ELOOP)
    Error = "file '" + Name + "' is a symbolic link";
  else
    Error = "can't open file '" + Name + "': " + std::strerror(err);
  return -1;
}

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
bool WriteOver(int Fd, const std::string& Name, const std::string& Text, std::string& Error) {
  if (::pwrite(Fd, Text.data(), Text.size(), 0) != static_cast<ssize_t>(Text.size()) ||
      ::ftruncate(Fd, static_cast<off_t>(Text.size())) != 0) {
    Error = "can't write file '" + Name + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string OwnPidText() { return std::to_string(static_cast<long>(::getpid())) + "\n"; }

}  // namespace

std::string PidFileName() { return SystemPath("/var/run/kelvad.pid"); }

std::string LockFileName() { return PidFileName() + ".lock"; }

TDaemonLock DaemonLockState(std::string* Reason) {
  std::string error;
  int fd = OpenDaemonFile(LockFileName(), O_RDONLY, error);
  if (fd < 0 && error.empty()) return TDaemonLock::Free;
  struct flock fl = WholeFile(F_WRLCK);
  if (fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &fl) != 0)
    error = "can't examine the lock of file '" + LockFileName() + "': " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  if (!error.empty()) {
    if (Reason != nullptr) *Reason = error;
    return TDaemonLock::Unknown;
  }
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
  std::string error;
  int fd = OpenDaemonFile(LockFileName(), O_RDONLY, error);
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
  int fd = OpenDaemonFile(LockFileName(), O_RDWR | O_CREAT, Error);
  if (fd < 0) return false;
  struct flock fl = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int err = errno;
    ::close(fd);
    Error =
        err == EAGAIN || err == EACCES ? LockedText : "can't lock file '" + LockFileName() + "': " + std::strerror(err);
    return false;
  }
  FFd = fd;
  return WritePid(Error);
}

bool TDaemonLockFile::WritePid(std::string& Error) { return WriteOver(FFd, LockFileName(), OwnPidText(), Error); }

void TDaemonLockFile::Release() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool WritePidFile(std::string& Error) {
  // Read and write: a write-only open of a named pipe would fail for want of
  // a reader before it could be told as no regular file.
  int fd = OpenDaemonFile(PidFileName(), O_RDWR | O_CREAT, Error);
  if (fd < 0) return false;
  const bool ok = WriteOver(fd, PidFileName(), OwnPidText(), Error);
  ::close(fd);
  return ok;
}

bool ReadPidFileText(std::string& Text, std::string& Error) {
  Text.clear();
  int fd = OpenDaemonFile(PidFileName(), O_RDONLY, Error);
  if (fd < 0) return false;
  char buf[64];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  const int err = errno;
  ::close(fd);
  if (n < 0) {
    Error = "can't read file '" + PidFileName() + "': " + std::strerror(err);
    return false;
  }
  for (ssize_t i = 0; i < n && static_cast<unsigned char>(buf[i]) >= 32; ++i) Text += buf[i];
  return true;
}
