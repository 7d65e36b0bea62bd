#include "core/support/pid_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/support/text_stream.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/paths.h"

namespace {

std::string MoreLinksText(const std::string& Name) { return "file '" + Name + "' has more than one hard link"; }

// Whether an open of a daemon file may lead to a file of more than one name.
enum class TLinks {
  Refused,  // the file is to be written, or its text trusted
  Allowed,  // only its locks are looked at: whatever the name leads to
};

// Opens the pid or the lock file (see the header). -1 with the reason in
// Error; Error is empty when the file is not there and Flags do not create it.
int OpenDaemonFile(const std::string& Name, int Flags, std::string& Error, TLinks Links = TLinks::Refused) {
  TOpenRead result;
  const int fd = OpenRegularFile(Name, Flags | O_NOFOLLOW, result);
  if (fd >= 0) {
    // A second name of the file (a hard link made elsewhere, or one at this
    // name to a file elsewhere) would have the daemon write over a file that
    // is no file of its own. A look at the locks writes nothing.
    struct stat st;
    if (Links == TLinks::Allowed || (::fstat(fd, &st) == 0 && st.st_nlink <= 1)) return fd;
    ::close(fd);
    Error = MoreLinksText(Name);
    return -1;
  }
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
// another process holds them or a lock in their way), and neither taken.
bool LockBoth(int Fd, const std::string& Name, std::string& Error) {
  struct flock daemon = ByteLock(F_WRLCK, kDaemonByte);
  struct flock holder = ByteLock(F_WRLCK, kHolderByte);
  int err = 0;
  if (::fcntl(Fd, F_OFD_SETLK, &daemon) != 0) {
    err = errno;
  } else if (::fcntl(Fd, F_SETLK, &holder) != 0) {
    err = errno;
    struct flock undo = ByteLock(F_UNLCK, kDaemonByte);
    ::fcntl(Fd, F_OFD_SETLK, &undo);
  }
  if (err == 0) return true;
  Error = err == EAGAIN || err == EACCES ? TDaemonLockFile::LockedText
                                         : "can't lock file '" + Name + "': " + std::strerror(err);
  return false;
}

// Whether a lock the kernel reports is the daemon's own: the one byte of
// the daemon's lock, or (ProcessLock) a lock of the daemon's process within
// the holder's and the running mark's bytes (the kernel reports the two of
// one process as one lock). A lock of the whole file another program may
// hold (lockf, a shared or an exclusive lock from offset 0 to the end) is
// never one.
bool IsDaemonLock(const struct flock& Fl, bool ProcessLock) {
  const off_t first = ProcessLock ? kHolderByte : kDaemonByte;
  const off_t last = ProcessLock ? kRunningByte : kDaemonByte;
  return Fl.l_type != F_UNLCK && Fl.l_whence == SEEK_SET && Fl.l_len > 0 && Fl.l_start >= first &&
         Fl.l_start + Fl.l_len <= last + 1;
}

// What the locks of the file open at Fd tell, seen from that open file
// description (so never a lock of its own).
struct TLockLook {
  bool Daemon = false;   // the daemon's pair: its lock (of an open file description) and the holder's lock
  bool Half = false;     // one of the two alone
  int Holder = 0;        // the pid of the holder's lock of the pair; 0 when there is no pair
  bool Running = false;  // the running mark
};

// One look; false with errno when the kernel cannot be asked.
bool LookOnce(int Fd, TLockLook& Look) {
  Look = TLockLook{};
  struct flock daemon = ByteLock(F_WRLCK, kDaemonByte);
  if (::fcntl(Fd, F_OFD_GETLK, &daemon) != 0) return false;
  // A lock of an open file description has no pid (-1); a process's lock
  // that covers only this byte is no daemon's.
  const bool daemonLock = IsDaemonLock(daemon, false) && daemon.l_pid == -1;
  // Asked as a lock of this open file description, which every process
  // lock conflicts with, the looker's own included: a process that holds the
  // pair itself sees it too.
  struct flock holder = ByteLock(F_WRLCK, kHolderByte);
  if (::fcntl(Fd, F_OFD_GETLK, &holder) != 0) return false;
  const int holderPid = IsDaemonLock(holder, true) && holder.l_pid > 1 ? static_cast<int>(holder.l_pid) : 0;
  // Either lock alone may be another program's (a lock of one byte at the
  // start of the file is nothing rare): only the pair names a daemon.
  Look.Daemon = daemonLock && holderPid != 0;
  Look.Half = daemonLock != (holderPid != 0);
  if (!Look.Daemon) return true;
  Look.Holder = holderPid;
  struct flock running = ByteLock(F_WRLCK, kRunningByte);
  Look.Running = ::fcntl(Fd, F_OFD_GETLK, &running) == 0 && IsDaemonLock(running, true) && running.l_pid > 1;
  return true;
}

// A start takes the pair one lock after the other, a daemon takes the
// holder's lock over from its start just after the fork, and a process that
// ends lets the two go one after the other: a half of the pair is looked at
// again for up to this long before it is taken as another program's.
constexpr auto kHalfSettles = std::chrono::milliseconds(1000);

// The look once a half pair has settled; false with errno when the kernel
// cannot be asked.
bool LookAt(int Fd, TLockLook& Look) {
  const auto end = std::chrono::steady_clock::now() + kHalfSettles;
  for (;;) {
    if (!LookOnce(Fd, Look)) return false;
    if (!Look.Half || std::chrono::steady_clock::now() >= end) return true;
    ::usleep(10 * 1000);
  }
}

// The look at the file at the lock file's name; false when there is none or
// it cannot be opened or examined.
bool LookAtLockFile(TLockLook& Look) {
  std::string error;
  int fd = OpenDaemonFile(LockFileName(), O_RDONLY, error, TLinks::Allowed);
  if (fd < 0) return false;
  const bool looked = LookAt(fd, Look);
  ::close(fd);
  return looked;
}

// This site's lock file name as the kernel names a file opened under it:
// the run directory with every symbolic link on its path resolved. A
// directory that is not there (now) is taken as written, made absolute.
std::string SiteLockPath() {
  const std::string name = LockFileName();
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  // The kernel's own name of the directory, as it names the files opened
  // in it: nothing above the directory is looked at.
  const int dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    char real[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dirFd)).c_str(), real, sizeof real);
    ::close(dirFd);
    if (n > 0 && static_cast<size_t>(n) < sizeof real && real[0] == '/') {
      const std::string path(real, static_cast<size_t>(n));
      return (path == "/" ? "" : path) + "/" + base;
    }
  }
  std::string path = name;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    path = std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "") + "/" + path;
  }
  std::string clean;
  for (size_t at = 0; at < path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") clean += "/" + part;
    at = end + 1;
  }
  return clean;
}

// The locks taken through one open file of a process, as /proc/PID/fdinfo
// lists them ("lock:" lines, the kernel's own look at them).
struct TFdLocks {
  bool Daemon = false;   // the daemon's lock: of the open file description, its first byte alone
  bool Holder = false;   // the holder's lock: of the process Pid, from the second byte
  bool Running = false;  // the running mark: of the process Pid, over the third byte
};

TFdLocks ReadFdLocks(const std::string& Info, int Pid) {
  TFdLocks locks;
  std::string text;
  const int fd = ::open(Info.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return locks;
  char buf[4096];
  ssize_t n;
  // The daemon's locks come first or soon; a file with a long list of locks
  // is no daemon's.
  while (text.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const std::string own = std::to_string(Pid);
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("lock:", 0) != 0) continue;
    // lock:  N: KIND ADVISORY TYPE PID MAJOR:MINOR:INODE START END
    char kind[16] = "", type[16] = "", pid[24] = "", start[24] = "", last[24] = "";
    if (std::sscanf(line.c_str(), "lock: %*s %15s %*s %15s %23s %*s %23s %23s", kind, type, pid, start, last) != 5)
      continue;
    if (std::strcmp(type, "WRITE") != 0) continue;
    const std::string from = start, to = last;
    if (std::strcmp(kind, "OFDLCK") == 0 && from == "0" && to == "0") locks.Daemon = true;
    if (std::strcmp(kind, "POSIX") == 0 && own == pid && (from == "1" || from == "2") && (to == "1" || to == "2") &&
        from <= to) {
      if (from == "1") locks.Holder = true;
      if (to == "2") locks.Running = true;
    }
  }
  return locks;
}

// Whether the process Pid holds the pair of locks on a file it opened under
// this site's name (with the file's device and inode in Dev, Ino). Only its
// open files' names are read, and the locks of those whose name is this
// site's lock file name: nothing of the process is opened.
TSiteHold HeldBy(int Pid, bool* Running, dev_t* Dev, ino_t* Ino) {
  if (Pid <= 1) return TSiteHold::No;
  const std::string proc = "/proc/" + std::to_string(Pid);
  DIR* d = ::opendir((proc + "/fd").c_str());
  if (d == nullptr) {
    // No such process, or none that can be looked at: another user's, or
    // no /proc at all.
    const int err = errno;
    if (err == EACCES || err == EPERM) return TSiteHold::Unknown;
    return ::access("/proc/self/fd", R_OK) == 0 ? TSiteHold::No : TSiteHold::Unknown;
  }
  const std::string named = SiteLockPath();
  const std::string gone = named + " (deleted)";
  TSiteHold result = TSiteHold::No;
  char link[PATH_MAX + 16];
  for (const struct dirent* e; result == TSiteHold::No && (e = ::readdir(d)) != nullptr;) {
    if (e->d_name[0] == '.') continue;
    const std::string fd = proc + "/fd/" + e->d_name;
    const ssize_t n = ::readlink(fd.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
    const std::string path(link, static_cast<size_t>(n));
    if (path != named && path != gone) continue;
    const TFdLocks locks = ReadFdLocks(proc + "/fdinfo/" + e->d_name, Pid);
    struct stat st;
    if (!locks.Daemon || !locks.Holder || ::stat(fd.c_str(), &st) != 0) continue;
    result = TSiteHold::Yes;
    if (Running != nullptr) *Running = locks.Running;
    if (Dev != nullptr) *Dev = st.st_dev;
    if (Ino != nullptr) *Ino = st.st_ino;
  }
  ::closedir(d);
  return result;
}

// Writes Text over the file's content before the rest is cut off: a reader
// of a rewrite never meets an empty file.
bool WriteOver(int Fd, const std::string& Name, const std::string& Text, std::string& Error) {
  // A second name made since the file was opened leads elsewhere too.
  struct stat st;
  if (::fstat(Fd, &st) == 0 && st.st_nlink > 1) {
    Error = MoreLinksText(Name);
    return false;
  }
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
  int fd = OpenDaemonFile(LockFileName(), O_RDONLY, error, TLinks::Allowed);
  if (fd < 0 && error.empty()) return TDaemonLock::Free;
  TLockLook look;
  struct stat st;
  if (fd >= 0 && !LookAt(fd, look))
    error = "can't examine the lock of file '" + LockFileName() + "': " + std::strerror(errno);
  else if (fd >= 0 && Reason != nullptr && ::fstat(fd, &st) == 0 && st.st_nlink > 1)
    *Reason = MoreLinksText(LockFileName());
  if (fd >= 0) ::close(fd);
  if (!error.empty()) {
    if (Reason != nullptr) *Reason = error;
    return TDaemonLock::Unknown;
  }
  return look.Daemon ? TDaemonLock::Held : TDaemonLock::Free;
}

int ParsePidText(const std::string& Text) {
  char* end = nullptr;
  errno = 0;
  long v = Text.empty() ? 0 : std::strtol(Text.c_str(), &end, 10);
  if (Text.empty() || *end != '\0' || errno != 0) throw EConvertError("\"" + Text + "\" is an invalid integer");
  if (v <= 1 || v > 0x7FFFFFFF) throw EConvertError("\"" + Text + "\" is an invalid pid");
  return static_cast<int>(v);
}

bool PidTextNames(const std::string& Text, int Pid) { return Pid > 1 && Text == std::to_string(Pid); }

std::string ShownText(const std::string& Text) {
  static const char hex[] = "0123456789abcdef";
  std::string shown;
  for (const char c : Text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\' && b != '"') {
      shown += c;
    } else {
      shown += "\\x";
      shown += hex[b >> 4];
      shown += hex[b & 15];
    }
  }
  return shown;
}

int DaemonLockHolder() {
  TLockLook look;
  return LookAtLockFile(look) ? look.Holder : 0;
}

TSiteHold SiteLockHeldBy(int Pid, bool* Running) { return HeldBy(Pid, Running, nullptr, nullptr); }

TSiteDaemon FindSiteDaemon(std::string* Reason) {
  TSiteDaemon found;
  std::string error;
  const int fd = OpenDaemonFile(LockFileName(), O_RDONLY, error, TLinks::Allowed);
  if (fd < 0 && !error.empty()) {
    found.Lock = TDaemonLock::Unknown;
    if (Reason != nullptr) *Reason = error;
  }
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) != 0) {
    found.Lock = TDaemonLock::Unknown;
    if (Reason != nullptr) *Reason = "can't examine the lock of file '" + LockFileName() + "': " + std::strerror(errno);
  } else if (fd >= 0) {
    if (Reason != nullptr && st.st_nlink > 1) *Reason = MoreLinksText(LockFileName());
    // The holder of the lock at the name is this site's daemon when the file
    // at the name is one it opened under the name. A start hands the
    // holder's lock to its daemon just after the fork: a holder that is not
    // seen so is looked at again once the lock has been looked at again.
    int refused = 0;
    for (int look = 0; look < 5; ++look) {
      TLockLook lock;
      if (!LookAt(fd, lock)) {
        found.Lock = TDaemonLock::Unknown;
        if (Reason != nullptr)
          *Reason = "can't examine the lock of file '" + LockFileName() + "': " + std::strerror(errno);
        break;
      }
      found.Lock = lock.Daemon ? TDaemonLock::Held : TDaemonLock::Free;
      found.Other = 0;
      if (!lock.Daemon) break;
      bool running = false;
      dev_t dev = 0;
      ino_t ino = 0;
      const TSiteHold hold = HeldBy(lock.Holder, &running, &dev, &ino);
      if (hold != TSiteHold::No) {
        // A process that cannot be looked at is taken by the lock at the name
        // alone: it is another user's, which no signal of this one reaches.
        found.Pid = lock.Holder;
        found.AtName = hold == TSiteHold::Unknown || (dev == st.st_dev && ino == st.st_ino);
        found.Running = hold == TSiteHold::Yes ? running : lock.Running;
        break;
      }
      found.Other = lock.Holder;
      if (lock.Holder == refused) break;
      refused = lock.Holder;
      ::usleep(10 * 1000);
    }
  }
  if (fd >= 0) ::close(fd);
  if (found.Pid != 0) return found;
  // The daemon whose lock file's name leads elsewhere now (a link put in its
  // place): the process its pid file names, once it is seen to hold the lock
  // of a file it opened under the name.
  std::string text;
  int pid = 0;
  try {
    if (ReadPidFileText(text, error)) pid = ParsePidText(text);
  } catch (const std::exception&) {
  }
  bool running = false;
  if (pid != 0 && pid != found.Other && HeldBy(pid, &running, nullptr, nullptr) == TSiteHold::Yes) {
    found.Pid = pid;
    found.Running = running;
  }
  return found;
}

bool DaemonRunning() {
  const TSiteDaemon daemon = FindSiteDaemon();
  return daemon.Pid != 0 || daemon.Lock == TDaemonLock::Unknown;
}

TDaemonProcess::~TDaemonProcess() { Close(); }

void TDaemonProcess::Close() {
  if (FPidFd >= 0) ::close(FPidFd);
  FPidFd = -1;
  FPid = 0;
}

bool TDaemonProcess::Take(int Pid) {
  Close();
  if (Pid <= 1) return false;
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
  if (pidFd < 0 && errno == ESRCH) return false;  // gone
  FPid = Pid;
  FPidFd = pidFd;
  // Looked at once the descriptor holds the process: when it is this site's
  // daemon now, the descriptor holds that very process.
  if (!Ended() && HoldsNow()) return true;
  Close();
  return false;
}

bool TDaemonProcess::Ended() const {
  if (FPidFd < 0) return false;
  pollfd p = {FPidFd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool TDaemonProcess::HoldsNow() const {
  switch (HeldBy(FPid, nullptr, nullptr, nullptr)) {
    case TSiteHold::Yes: return true;
    case TSiteHold::No: return false;
    case TSiteHold::Unknown: break;
  }
  return DaemonLockHolder() == FPid;
}

bool TDaemonProcess::Runs() const {
  if (FPid <= 1) return false;
  // The descriptor tells once every thread of the process has ended, and so
  // closed its files (its first thread may end before the others, and then
  // shows no open file while they still hold the lock). Without it, the lock
  // at the name tells too.
  if (FPidFd >= 0) return !Ended();
  return HoldsNow() || DaemonLockHolder() == FPid;
}

int TDaemonProcess::Signal(int Sig) {
  if (FPid <= 1) return ESRCH;
  long rc;
  if (FPidFd >= 0) {
    rc = ::syscall(SYS_pidfd_send_signal, FPidFd, Sig, nullptr, 0);
  } else {
    if (!HoldsNow()) return ESRCH;
    rc = ::kill(FPid, Sig);
  }
  return rc == 0 ? 0 : errno;
}

TDaemonLockFile::~TDaemonLockFile() { Release(); }

bool TDaemonLockFile::Take(std::string& Error) {
  if (FFd >= 0) return true;
  FMadeAnew.clear();
  const int fd = OpenLocked(Error);
  if (fd < 0) return false;
  FFd = fd;
  return true;
}

int TDaemonLockFile::OpenLocked(std::string& Error) {
  // When the name leads to yet another file while a file another program
  // has locked is made anew, that one is looked at in turn.
  for (int look = 0; look < 3; ++look) {
    Error.clear();
    const int fd = OpenOrMakeAnew(Error);
    if (fd >= 0 || !Error.empty()) return fd;
  }
  Error = "file '" + LockFileName() + "' is replaced again and again";
  return -1;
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

int TDaemonLockFile::OpenOrMakeAnew(std::string& Error) {
  const std::string name = LockFileName();
  int fd = OpenDaemonFile(name, O_RDWR | O_CREAT, Error);
  if (fd < 0) return -1;
  if (LockBoth(fd, name, Error)) return fd;
  if (Error != LockedText) {
    ::close(fd);
    return -1;
  }
  TLockLook look;
  if (!LookAt(fd, look)) {
    Error = "can't examine the lock of file '" + name + "': " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  FOtherHolder = 0;
  FOtherRunning = false;
  if (look.Daemon) {
    ::close(fd);
    FOtherHolder = look.Holder;
    FOtherRunning = look.Running;
    return -1;  // Error: LockedText
  }
  // Another program's lock (of the whole file, say) names no daemon, and
  // no daemon could lock this file while it holds it: a new file, locked
  // before it takes the name, stands in its place. Whoever holds the old
  // one keeps it, nameless.
  struct flock other = ByteLock(F_WRLCK, kDaemonByte);
  other.l_len = 0;
  const int otherPid = ::fcntl(fd, F_GETLK, &other) == 0 && other.l_type != F_UNLCK ? other.l_pid : 0;
  struct stat seen;
  const bool known = ::fstat(fd, &seen) == 0;
  ::close(fd);
  Error.clear();
  if (!known) return -1;  // look again
  const std::string temp = name + ".new" + std::to_string(static_cast<long>(::getpid()));
  ::unlink(temp.c_str());  // left by an earlier process of this pid that ended halfway
  fd = OpenDaemonFile(temp, O_RDWR | O_CREAT | O_EXCL, Error);
  if (fd < 0) return -1;
  std::string lockError;
  struct stat now;
  if (!LockBoth(fd, temp, lockError) ||
      !(::lstat(name.c_str(), &now) == 0 && now.st_dev == seen.st_dev && now.st_ino == seen.st_ino)) {
    // Not ours to lock after all, or the name leads elsewhere by now: look again.
    ::unlink(temp.c_str());
    ::close(fd);
    return -1;
  }
  if (::rename(temp.c_str(), name.c_str()) != 0) {
    Error = "can't make file '" + name + "' anew: " + std::strerror(errno);
    ::unlink(temp.c_str());
    ::close(fd);
    return -1;
  }
  FMadeAnew = "file '" + name + "' was locked by " +
              (otherPid > 0 ? "the process at pid " + std::to_string(otherPid) : std::string("another program")) +
              ", which is no daemon: a new file took its name";
  return fd;
}

TDaemonLockFile::TCheck TDaemonLockFile::Check(std::string& Why) {
  Why.clear();
  if (FFd < 0) return TCheck::Same;
  struct stat held, named;
  if (::fstat(FFd, &held) == 0 && ::lstat(LockFileName().c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino)
    return TCheck::Same;
  FMadeAnew.clear();
  const int fd = OpenLocked(Why);
  if (fd < 0) {
    if (Why != LockedText) return TCheck::Failed;
    Why = "file '" + LockFileName() + "' was made anew and is locked by " +
          (FOtherHolder > 0 ? "the process at pid " + std::to_string(FOtherHolder) : std::string("another daemon"));
    // A start still loading may yet fail: this daemon runs on until the
    // other one runs past its load.
    return FOtherRunning ? TCheck::Taken : TCheck::Waiting;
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

bool LockFileCanBeTaken(std::string& Error) {
  const int fd = OpenDaemonFile(LockFileName(), O_RDWR | O_CREAT, Error);
  if (fd < 0) return false;
  ::close(fd);
  return true;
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

bool ReadDaemonFileText(const std::string& Name, std::string& Text, std::string& Error, TLinks Links) {
  Text.clear();
  int fd = OpenDaemonFile(Name, O_RDONLY, Error, Links);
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

bool ReadPidFileText(std::string& Text, std::string& Error) {
  return ReadDaemonFileText(PidFileName(), Text, Error, TLinks::Refused);
}

bool ReadHeldLockFileText(std::string& Text, std::string& Error) {
  return ReadDaemonFileText(LockFileName(), Text, Error, TLinks::Allowed);
}
