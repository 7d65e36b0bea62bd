#include "core/support/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The two locks, one byte each (see the header). The daemon's lock is a
// record lock of the open file description (F_OFD_*): it is not dropped when
// the process closes another descriptor of the same file, a forked child
// shares it, and a child started with exec does not keep it (the descriptor
// closes on exec). The holder's lock is a record lock of the process
// (F_SETLK): F_GETLK names its holder's pid, which it never does for a lock
// of an open file description.
constexpr off_t kDaemonByte = 0;
constexpr off_t kHolderByte = 1;
// Taken by the daemon, as a lock of its process, once it runs (its load done
// and its pid file written): a holder without it is a start still loading.
constexpr off_t kRunningByte = 2;

struct flock ByteLock(short Type, off_t Byte) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = Type;
  fl.l_whence = SEEK_SET;
  fl.l_start = Byte;
  fl.l_len = 1;
  return fl;
}

// Takes both locks on Fd; false with the reason in Error (LockedText when
// another process holds them).
bool LockBoth(int Fd, const std::string& Name, std::string& Error) {
  struct flock daemon = ByteLock(F_WRLCK, kDaemonByte);
  struct flock holder = ByteLock(F_WRLCK, kHolderByte);
  int err = 0;
  if (::fcntl(Fd, F_OFD_SETLK, &daemon) != 0 || ::fcntl(Fd, F_SETLK, &holder) != 0) err = errno;
  if (err == 0) return true;
  Error = err == EAGAIN || err == EACCES ? TDaemonLockFile::LockedText
                                         : "can't lock file '" + Name + "': " + std::strerror(err);
  return false;
}

// Whether a process holds the lock at Byte of Fd (of a process, F_GETLK).
bool ByteHeld(int Fd, off_t Byte) {
  struct flock fl = ByteLock(F_WRLCK, Byte);
  return ::fcntl(Fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// The holder the kernel names for the lock of Fd; 0 when none.
int HolderOf(int Fd) {
  struct flock fl = ByteLock(F_WRLCK, kHolderByte);
  if (::fcntl(Fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK || fl.l_pid <= 1) return 0;
  return static_cast<int>(fl.l_pid);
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
  struct flock fl = ByteLock(F_WRLCK, kDaemonByte);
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

bool PidTextNames(const std::string& Text, int Pid) { return Pid > 1 && Text == std::to_string(Pid); }

bool DaemonRunsPastItsLoad() {
  std::string error;
  int fd = OpenDaemonFile(LockFileName(), O_RDONLY, error);
  if (fd < 0) return false;
  const bool running = ByteHeld(fd, kRunningByte);
  ::close(fd);
  return running;
}

int DaemonLockHolder() {
  std::string error;
  int fd = OpenDaemonFile(LockFileName(), O_RDONLY, error);
  if (fd < 0) return 0;
  const int pid = HolderOf(fd);
  ::close(fd);
  return pid;
}

int SignalLockHolder(int Pid, int Sig) {
  if (Pid <= 1) return ESRCH;
  // Without pid descriptors (an older kernel, a filter that refuses them)
  // the check is made just before the signal.
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
  if (pidFd < 0 && errno == ESRCH) return ESRCH;  // gone
  int result = ESRCH;
  if (DaemonLockHolder() == Pid) {
    const long rc = pidFd >= 0 ? ::syscall(SYS_pidfd_send_signal, pidFd, Sig, nullptr, 0) : ::kill(Pid, Sig);
    result = rc == 0 ? 0 : errno;
  }
  if (pidFd >= 0) ::close(pidFd);
  return result;
}

TDaemonLockFile::~TDaemonLockFile() { Release(); }

bool TDaemonLockFile::Take(std::string& Error) {
  if (FFd >= 0) return true;
  int fd = OpenDaemonFile(LockFileName(), O_RDWR | O_CREAT, Error);
  if (fd < 0) return false;
  if (!LockBoth(fd, LockFileName(), Error)) {
    ::close(fd);
    return false;
  }
  FFd = fd;
  return true;
}

bool TDaemonLockFile::WritePid(std::string& Error) {
  return FFd >= 0 && WriteOver(FFd, LockFileName(), OwnPidText(), Error);
}

bool TDaemonLockFile::MarkRunning(std::string& Error) {
  struct flock fl = ByteLock(F_WRLCK, kRunningByte);
  if (FFd >= 0 && ::fcntl(FFd, F_SETLK, &fl) == 0) {
    FRunning = true;
    return true;
  }
  Error = "can't lock file '" + LockFileName() + "': " + std::strerror(errno);
  return false;
}

void TDaemonLockFile::HandOver() {
  struct flock fl = ByteLock(F_UNLCK, kHolderByte);
  if (FFd >= 0) ::fcntl(FFd, F_SETLK, &fl);
}

bool TDaemonLockFile::TakeOver(std::string& Error) {
  struct flock fl = ByteLock(F_WRLCK, kHolderByte);
  int rc;
  while ((rc = ::fcntl(FFd, F_SETLKW, &fl)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return true;
  Error = "can't lock file '" + LockFileName() + "': " + std::strerror(errno);
  return false;
}

TDaemonLockFile::TCheck TDaemonLockFile::Check(std::string& Why) {
  if (FFd < 0) return TCheck::Same;
  struct stat held, named;
  if (::fstat(FFd, &held) == 0 && ::lstat(LockFileName().c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino)
    return TCheck::Same;
  int fd = OpenDaemonFile(LockFileName(), O_RDWR | O_CREAT, Why);
  if (fd < 0) return TCheck::Failed;
  if (!LockBoth(fd, LockFileName(), Why)) {
    const bool taken = Why == LockedText;
    if (taken) {
      const int holder = HolderOf(fd);
      Why = "file '" + LockFileName() + "' was made anew and is locked by " +
            (holder > 0 ? "the process at pid " + std::to_string(holder) : std::string("another process"));
    }
    ::close(fd);
    return taken ? TCheck::Taken : TCheck::Failed;
  }
  ::close(FFd);  // the old file's locks go with it
  FFd = fd;
  std::string error;
  if (FRunning) MarkRunning(error);
  return TCheck::Renewed;
}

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

namespace {

bool ReadDaemonFileText(const std::string& Name, std::string& Text, std::string& Error) {
  Text.clear();
  int fd = OpenDaemonFile(Name, O_RDONLY, Error);
  if (fd < 0) return false;
  char buf[64];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  const int err = errno;
  ::close(fd);
  if (n < 0) {
    Error = "can't read file '" + Name + "': " + std::strerror(err);
    return false;
  }
  for (ssize_t i = 0; i < n && static_cast<unsigned char>(buf[i]) >= 32; ++i) Text += buf[i];
  return true;
}

}  // namespace

bool ReadPidFileText(std::string& Text, std::string& Error) { return ReadDaemonFileText(PidFileName(), Text, Error); }

bool ReadLockFileText(std::string& Text, std::string& Error) { return ReadDaemonFileText(LockFileName(), Text, Error); }
