#include "app/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "app/daemon_site.h"
#include "core/script_host/script_host.h"
#include "core/support/logger.h"
#include "core/support/pid_file.h"
#include "core/support/program_info.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/paths.h"

namespace {

constexpr int kMaxLines = 8;

struct TOptions {
  std::string ConfigFile = SystemPath("/etc/kelva/kelva.conf");
  bool SendConfig = false;
  bool OneShot = false;
  bool Xml = false;
  bool NoDaemon = false;
  bool LogToFile = false;
  bool StartRequested = false;
};

bool FileExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

std::string TrimArg(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) < 33) --e;
  return s.substr(b, e - b);
}

// The operator's commands write their lines as a start does (SayOnTerminal):
// as far as standard output takes them within kSayMs all told, and once it
// has not, only what it takes at once. A command never waits for good on a
// pipe nobody reads: a restart still stops and starts, a stop still signals.
// The C library's buffer of standard output is never used for them.
void Say(const std::string& Text) {
  static bool gaveUp = false;
  if (!SayOnTerminal(1, Text, gaveUp)) gaveUp = true;
}

[[noreturn]] void ShowUsage() {
  const std::string lines = std::to_string(kMaxLines);
  Say(std::string("KELVAD - polling daemon of the dispatching system\n") + KELVA_VERSION +
      "\n"
      "Use: kelvad [COMMAND] [OPTIONS]\n"
      "Commands:\n"
      " start            - start kelva daemon\n"
      " stop             - terminate kelva daemon\n"
      " restart          - stop and start kelva daemon\n"
      " status           - view run status\n"
      " cout             - view connection status\n"
      " dout[n]          - view devices status, n - number of thread (1.." +
      lines +
      ")\n"
      " cs[n]            - view channels status, n - number of thread (1.." +
      lines +
      ")\n"
      "Options:\n"
      " -h               - display this information\n"
      " -v               - show version information\n"
      " -n               - no daemon creating\n"
      " -c               - send configuration of channels to VQ server,\n"
      "                    only for commands start and restart\n"
      " -l               - write log to file (/var/log/kelva.log)\n"
      " -u               - unitary show information of the status (for commands dout, cout and cs)\n"
      " -x               - show information of the status as XML (for commands dout, cout and cs)\n"
      " -fcfg_file_name  - specify an alternative configuration\n"
      "                    file instead of /etc/kelva/kelva.conf,\n"
      "                    which is the default.\n"
      "\n"
      "Don`t place space between switch '-f' and value of his parameter.\n"
      "Examples:\n"
      " kelvad start -f/etc/kelva/kelva.alt.conf\n"
      "Running daemon kelva with /etc/kelva/kelva.alt.conf configuration file\n"
      " kelvad -v\n"
      "Show programm and compiller version and quit\n"
      "\n"
      "Accept signals:\n"
      " SIGTERM - close all used resource and terminate;\n");
  std::exit(1);
}

[[noreturn]] void ShowVersion() {
  Say(std::string("KELVAD ") + KELVA_VERSION + " (2009/04/02)\nCompiller version g++ " __VERSION__ "\n");
  std::exit(1);
}

// Reads the status command's suffix ("dout2" -> "2"); exits with the usage
// text when it is not a line number.
int StatusNumber(const std::string& arg, size_t prefixLen, std::string& suffix) {
  suffix = arg.substr(prefixLen, 2);
  if (suffix.empty()) return 1;
  for (char c : suffix)
    if (c < '0' || c > '9') ShowUsage();
  int n = std::atoi(suffix.c_str());
  if (n < 1 || n > kMaxLines) ShowUsage();
  return n;
}

[[noreturn]] void RunStatus(const std::string& file, int mode, bool oneShot, int index) {
  ShowStatusView(SystemPath(file), mode, oneShot, index);
  std::fflush(stdout);
  std::exit(0);
}

// After its pid file is gone the daemon only writes its last log line and
// ends; the lock goes with the process. A process killed with SIGKILL lets
// it go as it ends, which may take a moment when it is in the middle of a
// system call.
constexpr int kLastStepsMs = 5000;

// The line saying that a file's text does not name the daemon Pid; "" when
// it does or there is no such file.
std::string StaleTextLine(const std::string& Name, bool Found, const std::string& Text, const std::string& Error,
                          int Pid) {
  const std::string holder = "the lock is held by pid " + std::to_string(Pid);
  if (!Error.empty()) return "stale file: " + Error + "; " + holder;
  if (!Found || PidTextNames(Text, Pid)) return "";
  return "stale text \"" + ShownText(Text) + "\" in file '" + Name + "': " + holder;
}

// The lines a command prints on what it found before its own: for a daemon
// whose lock file is the file at the name, a line for each of the pid file
// and the lock file whose text does not name it, after the note that the
// lock file has another name too (Why, when not empty); for a daemon whose
// lock file's name leads elsewhere now, the line (Why) that tells what is
// there instead and the line naming the daemon; without a daemon, Why and
// the line naming a holder of the lock at the name that is no daemon of
// this site.
void SayFound(const TSiteDaemon& Daemon, const std::string& Why, bool PidFound, const std::string& PidText,
              const std::string& PidError) {
  std::string lines;
  if (Daemon.Pid != 0 && Daemon.AtName) {
    if (!Why.empty()) lines += Why + "; the lock is held by pid " + std::to_string(Daemon.Pid) + "\n";
    std::string lockText, lockError;
    const bool lockFound = ReadHeldLockFileText(lockText, lockError);
    for (const std::string& line : {StaleTextLine(PidFileName(), PidFound, PidText, PidError, Daemon.Pid),
                                    StaleTextLine(LockFileName(), lockFound, lockText, lockError, Daemon.Pid)})
      if (!line.empty()) lines += line + "\n";
  } else if (!Why.empty()) {
    lines += Why + "\n";
  }
  if (Daemon.Other != 0)
    lines += "file '" + LockFileName() + "' is locked by the process at pid " + std::to_string(Daemon.Other) +
             ", which is no daemon of this site\n";
  if (Daemon.Pid != 0 && !Daemon.AtName)
    lines += "the daemon at pid " + std::to_string(Daemon.Pid) + " holds its lock in a file no longer named '" +
             LockFileName() + "'\n";
  if (!lines.empty()) Say(lines);
}

// Whether a live process (no zombie) has the pid.
bool ProcessLives(int Pid) {
  if (::kill(Pid, 0) != 0 && errno != EPERM) return false;
  const std::string stat = "/proc/" + std::to_string(Pid) + "/stat";
  FILE* f = std::fopen(stat.c_str(), "r");
  if (f == nullptr) return true;  // no /proc to ask: it exists
  char buf[512];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string text(buf, n);
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || (text[close + 2] != 'Z' && text[close + 2] != 'X');
}

// stop without a daemon of this site: any pid file is a dead daemon's, or
// names a process that is no daemon of this site. A regular one is deleted;
// anything else in its place is only named (a start refuses it).
bool StopWithoutDaemon(bool PidFound, const std::string& PidText, const std::string& PidError) {
  const std::string pidFile = PidFileName();
  if (!PidError.empty()) {
    Say(PidError + "\ndaemon not running\n");
    return true;
  }
  if (!PidFound) {
    Say("daemon not running\n");
    return true;
  }
  int pid = 0;
  try {
    pid = ParsePidText(PidText);
  } catch (const std::exception&) {
  }
  // Nothing is sent: a file no daemon of this site holds names no daemon,
  // whatever process has that pid now. A pid that names no live process (a
  // killed daemon, reaped or not) is told as not found; one that names a
  // live process, another program or another site's daemon, is told as the
  // stale text it is.
  std::string lines;
  if (pid != 0 && !ProcessLives(pid))
    lines = "send SIGTERM to daemon at pid " + std::to_string(pid) + "\nprocess " + std::to_string(pid) +
            " not found, delete pid file\n";
  else
    lines = "stale text \"" + ShownText(PidText) + "\" in file '" + pidFile +
            "': no daemon holds the lock, delete pid file\n";
  if (std::remove(pidFile.c_str()) == 0 || errno == ENOENT)
    lines += "pid file deleted\n";
  else
    lines += "can't delete file '" + pidFile + "': " + std::strerror(errno) + "\n";
  Say(lines);
  return true;
}

// Whether the daemon being stopped (Daemon) still runs, or, when it was
// found by the lock at the name, a daemon of this site holds that lock now
// (the daemon a loading start has detached meanwhile, which Daemon then
// holds). SIGTERM goes to a daemon taken over so.
bool DaemonStillRuns(TDaemonProcess& Daemon, bool ByName) {
  if (Daemon.Runs()) return true;
  if (!ByName) return false;
  const TSiteDaemon now = FindSiteDaemon();
  if (now.Pid == 0 || !now.AtName || !Daemon.Take(now.Pid)) return false;
  Daemon.Signal(SIGTERM);
  return true;
}

// Waits up to Ms while the daemon still runs; true when it has ended.
bool WaitDaemonEnd(TDaemonProcess& Daemon, bool ByName, int Ms) {
  const uint64_t end = MonoMs() + static_cast<uint64_t>(Ms);
  for (;;) {
    if (!DaemonStillRuns(Daemon, ByName)) return true;
    if (MonoMs() >= end) return false;
    ::usleep(20 * 1000);
  }
}

// The line a restart refuses with, "" when its start can take the lock file.
std::string RestartRefused() {
  std::string error;
  return LockFileCanBeTaken(error) ? "" : "FATAL: " + error + "\r\n";
}

}  // namespace

bool MainLoopRound(TMainLoopState& st, const std::function<void(TMainLoopState&)>& Wait,
                   const std::function<bool()>& Changed) {
  if (st.HangUp) {
    st.HangUp = false;
    Log(LOG_INFO, "received SIGHUP");
  }
  Wait(st);
  ++st.Tick;
  if (st.Tick % 10 == 0 && Changed()) {
    Log(LOG_INFO, "configuration changed");
    st.Reload = true;
  }
  if (st.Terminate || st.Reload || st.LockLost) {
    if (st.Terminate) Log(LOG_INFO, "received SIGTERM");
    return true;
  }
  return false;
}

void EndDaemon(bool LockLost, bool LinesLeftRunning) {
  // A daemon that lost its lock file leaves the pid file to the daemon that
  // holds the new one, unless it still names this process.
  std::string pidText, pidError;
  if (!LockLost || (ReadPidFileText(pidText, pidError) && PidTextNames(pidText, getpid())))
    std::remove(PidFileName().c_str());
  Log(LOG_INFO, "program terminate");
  // A line left running may still write to the log until the process ends:
  // the log stays, its lines written out.
  if (LinesLeftRunning)
    FlushLog();
  else
    StopLogger();
}

bool StopDaemon() {
  const std::string pidFile = PidFileName();
  try {
    std::string why;
    std::string pidText, pidError;
    const bool hadFile = ReadPidFileText(pidText, pidError);
    // Only this site's daemon is signalled, never a pid read from a file
    // alone: the holder of the lock at the lock file's name once it is seen
    // to have opened that file under the name, or, when the name leads to no
    // daemon of this site (a link put in its place), the process the pid
    // file names once it is seen to hold the lock of a file it opened under
    // the name. The process is held from before that look to its signals.
    TSiteDaemon found;
    TDaemonProcess daemon;
    for (int look = 0; look < 3; ++look) {
      why.clear();
      found = FindSiteDaemon(&why);
      if (found.Pid == 0 || daemon.Take(found.Pid)) break;
      found.Pid = 0;  // it ended or let its lock go meanwhile: looked at again
    }
    if (found.Pid == 0 && found.Lock == TDaemonLock::Unknown) throw Exception(why);
    SayFound(found, why, hadFile, pidText, pidError);
    if (found.Pid == 0) return StopWithoutDaemon(hadFile, pidText, pidError);
    const bool byName = found.AtName;
    // The signal follows its line at once: everything that finds the daemon
    // is done before.
    Say("send SIGTERM to daemon at pid " + std::to_string(daemon.Pid()));
    // A daemon that has ended by now (ESRCH) is seen in the wait.
    if (const int err = daemon.Signal(SIGTERM); err != 0 && err != ESRCH)
      throw Exception("can't send signal TERM, errno=" + std::to_string(err));
    bool lastSteps = false;  // the wait for the daemon's last steps has been given
    for (int i = 0; i < 31; ++i) {
      Say(".");
      ::usleep(1000 * 1000);
      // The daemon has stopped once it holds its lock no more; the pid file
      // goes just before that, unless it ended without its stop step.
      const bool pidGone = hadFile && !FileExists(pidFile);
      const bool ended = WaitDaemonEnd(daemon, byName, pidGone && !lastSteps ? kLastStepsMs : 0);
      lastSteps = lastSteps || pidGone;
      if (ended) {
        const bool left = !pidGone && std::remove(pidFile.c_str()) == 0;
        Say(std::string("\ndaemon stopped\n") + (left ? "pid file deleted\n" : ""));
        return true;
      }
    }
    Say("\ncan't terminate daemon, try kill: send SIGKILL to daemon at pid " + std::to_string(daemon.Pid()) + "\n");
    if (const int err = daemon.Signal(SIGKILL); err != 0 && err != ESRCH)
      throw Exception("can't send signal KILL, errno=" + std::to_string(err));
    // A start that follows (restart) needs the lock: the killed process
    // must have let it go.
    if (!WaitDaemonEnd(daemon, byName, kLastStepsMs))
      throw Exception("the process at pid " + std::to_string(daemon.Pid()) + " still holds " + LockFileName());
    std::remove(pidFile.c_str());
    Say("pid file deleted\n");
    return true;
  } catch (const std::exception& e) {
    std::string msg = e.what();
    Say("\n" + (msg.empty() ? std::string("unrecognized error") : msg) + "\n");
    return false;
  }
}

namespace {

void DetectMyIP() {
  try {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
      Log(LOG_ERR, "can't create socket");
      return;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
    ifr.ifr_addr.sa_family = AF_INET;
    if (::ioctl(fd, SIOCGIFADDR, &ifr) < 0) {
      Log(LOG_ERR, "can't execute ioctl()");
      ::close(fd);
      return;
    }
    char buf[INET_ADDRSTRLEN] = {0};
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    SetLocalIP(buf);
    Log(LOG_INFO, "determinate local IP address:" + LocalIP());
    ::close(fd);
  } catch (...) {
    Log(LOG_ERR, "Exception at DetectMyIP()");
  }
}

// Every signal the daemon does not use, the real-time ones up to SIGRTMAX
// included (whose default action would end it), is blocked in the main
// thread before any other thread exists, so all threads inherit the mask;
// SIGHUP and SIGTERM, blocked too, are then taken only by the main loop or,
// during a load, by the load's own thread (from a signal descriptor), and no
// device read in a polling thread is ever interrupted by them. SIGPIPE is
// ignored. (The C library keeps the two signals just below SIGRTMIN for
// itself.)
void SetSignals(sigset_t& waitSet) {
  sigset_t all;
  sigemptyset(&all);
  for (int s = 1; s <= SIGRTMAX; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
  sigemptyset(&waitSet);
  sigaddset(&waitSet, SIGHUP);
  sigaddset(&waitSet, SIGTERM);
}

struct TRunState : TMainLoopState {
  bool Daemonized = false;
  int ReadyFd = -1;  // the detached daemon's end of the start's ready pipe, until it is ready
};

// The byte the detached daemon sends the start once it runs.
constexpr char kReadyByte = 'R';

// What a start says when its daemon did not get as far as running (a stop
// during the load, a daemon that died): exit code 1. Stopping: a stop came,
// which its line does not wait for.
constexpr const char* kStartIncomplete = "the start did not complete";

int StartIncomplete(bool Stopping) {
  SayOnTerminal(1, std::string("KELVAD: ") + kStartIncomplete + "\n", Stopping);
  Log(LOG_ERR, kStartIncomplete);
  return 1;
}

// The detached daemon runs: its pid file is written. The start ends with 0.
void ReportReady(TRunState& St) {
  if (St.ReadyFd < 0) return;
  while (::write(St.ReadyFd, &kReadyByte, 1) < 0 && errno == EINTR) {
  }
  ::close(St.ReadyFd);
  St.ReadyFd = -1;
}

// Wakes the main loop when the lock file's name may lead to another file:
// an entry of the run directory made, removed or renamed; the run directory
// or any directory on its path removed or moved away; a file system mounted
// or unmounted anywhere (over the run directory, say); a directory of the
// path that is missing made again, or a symbolic link on the path replaced.
// An idle daemon sleeps until then. Without a watch of the run directory
// (none there, no inotify) the loop looks every second, and sets the watch
// again as soon as it can.
class TRunDirectoryWatch {
 public:
  TRunDirectoryWatch()
      : FFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), FMounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
    Arm();
  }
  ~TRunDirectoryWatch() {
    if (FFd >= 0) ::close(FFd);
    if (FMounts >= 0) ::close(FMounts);
  }
  TRunDirectoryWatch(const TRunDirectoryWatch&) = delete;
  TRunDirectoryWatch& operator=(const TRunDirectoryWatch&) = delete;

  // The descriptor of the watch to wait on (readable); -1 while nothing is
  // watched.
  int Fd() const { return FWatches.empty() ? -1 : FFd; }
  // The mount table's descriptor (POLLPRI on a change); -1 without one.
  int MountsFd() const { return FMounts; }
  // Whether the run directory itself is watched.
  bool Complete() const { return FComplete; }
  // Reads what has come; sets the watches again when a directory of the
  // path went or came, or the mounts changed (MountsChanged).
  void Take(bool MountsChanged) {
    bool again = MountsChanged || !FComplete;
    alignas(struct inotify_event) char buf[4096];
    ssize_t n;
    while (FFd >= 0 && (n = ::read(FFd, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        if ((e->mask & IN_Q_OVERFLOW) != 0) again = true;
        // An old watch's end, told after it was set anew, names no watch
        // of these.
        for (const TWatch& w : FWatches) {
          if (w.Wd != e->wd) continue;
          if ((e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0 ||
              (!w.Next.empty() && e->len > 0 && w.Next == e->name))
            again = true;
        }
      }
    }
    if (again) Arm();
  }

 private:
  struct TWatch {
    int Wd;
    std::string Next;  // the name of the path's next directory in it; "" for the run directory
  };

  // Watches each directory of the path from the site's root down to the
  // run directory, and where a name on it is a symbolic link, each directory
  // on the way to the link's target (from / for a target outside the root):
  // each for its own removal or move; the run directory for its entries too,
  // and a directory whose next name on the path is missing or a symbolic
  // link for that name's coming and going (other entries of those
  // directories, /tmp say, never wake the daemon).
  void Arm() {
    if (FFd < 0) return;
    for (const TWatch& w : FWatches) ::inotify_rm_watch(FFd, w.Wd);
    FWatches.clear();
    FComplete = false;
    const std::string name = LockFileName();
    const std::string dir = name.substr(0, name.rfind('/') + 1);
    // The path from the site's root (KELVA_ROOT, when set, is that root:
    // nothing above it is looked at but the way to a link's target).
    std::string path = SystemPath("/");
    if (dir.rfind(path, 0) != 0) path = !dir.empty() && dir[0] == '/' ? "/" : "./";
    std::deque<std::string> parts;
    AddParts(parts, dir.substr(path == "./" ? 0 : path.size()));
    // The part of path that leads through no link this walk followed: a
    // ".." there is left to the system.
    size_t unresolved = path.size();
    int links = 0;
    constexpr uint32_t kSelf = IN_ONLYDIR | IN_MASK_ADD | IN_DELETE_SELF | IN_MOVE_SELF;
    constexpr uint32_t kEntries = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    for (;;) {
      if (!parts.empty() && parts.front() == "..") {
        parts.pop_front();
        if (path.size() > unresolved) {
          path.erase(path.rfind('/', path.size() - 2) + 1);
        } else {
          path += "../";
          unresolved = path.size();
        }
        continue;
      }
      const bool run = parts.empty();
      struct stat next;
      const bool found = !run && ::lstat((path + parts.front()).c_str(), &next) == 0;
      const bool plain = found && S_ISDIR(next.st_mode);
      const int wd = ::inotify_add_watch(FFd, path.c_str(), kSelf | (plain ? 0 : kEntries));
      if (wd < 0) return;
      FWatches.push_back({wd, run ? std::string() : parts.front()});
      if (run) {
        FComplete = true;
        return;
      }
      const std::string part = parts.front();
      parts.pop_front();
      std::string target;
      if (found && S_ISLNK(next.st_mode) && ++links <= kLinksFollowed && ReadLink(path + part, target)) {
        // The walk goes on through the link's target.
        AddParts(parts, target);
        if (target[0] == '/') {
          path = "/";
          unresolved = path.size();
        }
        continue;
      }
      path += part + "/";
    }
  }

  // The links followed on one walk at most (a loop of links ends it).
  static constexpr int kLinksFollowed = 40;

  // Puts the names of Path (but "." and empty ones) before those of Parts.
  static void AddParts(std::deque<std::string>& Parts, const std::string& Path) {
    std::vector<std::string> names;
    for (size_t from = 0; from < Path.size();) {
      const size_t slash = std::min(Path.find('/', from), Path.size());
      if (slash > from && Path.compare(from, slash - from, ".") != 0) names.push_back(Path.substr(from, slash - from));
      from = slash + 1;
    }
    Parts.insert(Parts.begin(), names.begin(), names.end());
  }

  // The target of the symbolic link Name; false when it cannot be read.
  static bool ReadLink(const std::string& Name, std::string& Target) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(Name.c_str(), buf, sizeof buf);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return false;
    Target.assign(buf, static_cast<size_t>(n));
    return true;
  }

  int FFd;
  int FMounts;
  std::vector<TWatch> FWatches;
  bool FComplete = false;
};

// After the watch woke the main loop, the watch rests this long: a burst of
// changes in the run directory (or of mounts) costs the loop one look per
// rest, not one per change.
constexpr uint64_t kWatchRestMs = 500;

// What woke a wait of the main loop, besides its time and the signals.
constexpr int kWatchWoke = 1;   // the run directory's watch
constexpr int kMountsWoke = 2;  // the mount table

// The main loop's wait: until the 10th tick (when the file watcher looks),
// SIGHUP or SIGTERM, or a change on the watch's descriptors (Fd, MountsFd;
// not during a rest after the last one); at most a second with Poll,
// without Fd (-1) or once a SIGTERM has been taken. The whole seconds waited count as ticks, all but the
// last one (the loop counts that); the part of a second left over counts in
// the next wait. The signals are read from a signal descriptor; without
// one, the wait looks for them every second.
class TMainLoopWait {
 public:
  explicit TMainLoopWait(const sigset_t& Set) : FSet(Set), FSignals(::signalfd(-1, &Set, SFD_NONBLOCK | SFD_CLOEXEC)) {}
  ~TMainLoopWait() {
    if (FSignals >= 0) ::close(FSignals);
  }
  TMainLoopWait(const TMainLoopWait&) = delete;
  TMainLoopWait& operator=(const TMainLoopWait&) = delete;

  // Which of the watch's descriptors woke it (kWatchWoke, kMountsWoke).
  int Wait(TMainLoopState& St, int Fd, int MountsFd, bool Poll) {
    const uint64_t seconds = static_cast<uint64_t>(10 - St.Tick % 10);
    const uint64_t start = MonoMs();
    uint64_t limit = seconds * 1000 - FCarryMs;
    // A SIGTERM taken while the configuration loaded (or before a reload)
    // is not waited for again: one tick, and the loop ends.
    if (Poll || FSignals < 0 || Fd < 0 || St.Terminate) limit = std::min<uint64_t>(limit, 1000);
    bool timedOut = false;
    int woke = 0;
    if (FSignals >= 0) {
      for (;;) {
        const uint64_t now = MonoMs();
        const uint64_t spent = now - start;
        if (spent >= limit) {
          timedOut = true;
          break;
        }
        const bool rest = now < FRestUntil;
        const uint64_t left = limit - spent;
        const bool restEnds = rest && FRestUntil - now < left;
        pollfd p[3] = {{FSignals, POLLIN, 0}, {rest ? -1 : Fd, POLLIN, 0}, {rest ? -1 : MountsFd, POLLPRI, 0}};
        const int rc = ::poll(p, 3, static_cast<int>(restEnds ? FRestUntil - now : left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0 && restEnds) continue;
        timedOut = rc == 0;
        if (rc > 0 && p[1].revents != 0) woke |= kWatchWoke;
        if (rc > 0 && (p[2].revents & (POLLPRI | POLLERR)) != 0) woke |= kMountsWoke;
        if (woke != 0) FRestUntil = MonoMs() + kWatchRestMs;
        break;
      }
      signalfd_siginfo info;
      while (::read(FSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        Take(St, static_cast<int>(info.ssi_signo));
    } else {
      struct timespec ts = {static_cast<time_t>(limit / 1000), static_cast<long>(limit % 1000) * 1000000};
      siginfo_t info;
      const int sig = sigtimedwait(&FSet, &info, &ts);
      timedOut = sig < 0 && errno == EAGAIN;
      Take(St, sig);
      struct timespec zero = {0, 0};
      int more;
      while ((more = sigtimedwait(&FSet, &info, &zero)) > 0) Take(St, more);
    }
    uint64_t elapsed = MonoMs() - start + FCarryMs;
    if (timedOut) elapsed = std::max(elapsed, limit + FCarryMs);
    const uint64_t passed = std::min(elapsed / 1000, seconds);
    FCarryMs = passed == seconds ? 0 : elapsed - passed * 1000;
    St.Tick += static_cast<int>(passed) - 1;  // the loop counts the last one
    return woke;
  }

 private:
  static void Take(TMainLoopState& St, int Sig) {
    if (Sig == SIGTERM) St.Terminate = true;
    if (Sig == SIGHUP) St.HangUp = true;
  }

  sigset_t FSet;
  int FSignals;
  uint64_t FCarryMs = 0;
  uint64_t FRestUntil = 0;  // the watch's descriptors are not waited on before this (MonoMs)
};

// What the daemon last found when it looked at its lock file.
struct TLockFileLook {
  std::string LastFailure;  // the last failure to make the lock file again
  std::string Waiting;      // the start that holds the file at the name and still loads
  // Looked at every second until it is settled.
  bool Poll() const { return !LastFailure.empty() || !Waiting.empty(); }
};

// The daemon looks whether its lock file is still the file at the lock
// file's name whenever the run directory changes, and at least every 10
// seconds: removed (by hand, or with the run directory by a clean-up) or
// replaced, it would let a start run a second daemon. The file is made again
// and locked, and the pid file written again. When another daemon holds the
// new file already, this one ends, but only once that one runs past its
// load: while it loads this daemon runs on, and takes the file when that
// start fails. A failure to make the file is logged once until it changes,
// and tried again each second.
void CheckLockFile(TDaemonLockFile& Lock, TMainLoopState& St, TLockFileLook& Look) {
  std::string why;
  const TDaemonLockFile::TCheck check = Lock.Check(why);
  if (check != TDaemonLockFile::TCheck::Waiting) Look.Waiting.clear();
  if (check != TDaemonLockFile::TCheck::Failed) Look.LastFailure.clear();
  switch (check) {
    case TDaemonLockFile::TCheck::Same: return;
    case TDaemonLockFile::TCheck::Renewed: {
      if (!Lock.MadeAnew().empty()) Log(LOG_WARNING, Lock.MadeAnew());
      Log(LOG_WARNING, "file '" + LockFileName() + "' was removed or replaced: made again and locked");
      std::string error;
      if (!Lock.WritePid(error)) Log(LOG_ERR, error);
      if (!WritePidFile(error)) Log(LOG_ERR, "Error write PID file: " + error);
      return;
    }
    case TDaemonLockFile::TCheck::Taken:
      Log(LOG_ERR, why + ": another daemon runs, this one stops");
      St.LockLost = true;
      return;
    case TDaemonLockFile::TCheck::Waiting:
      if (Look.Waiting.empty()) Log(LOG_WARNING, why + ", which still loads: this daemon runs on until it has loaded");
      Look.Waiting = why;
      return;
    case TDaemonLockFile::TCheck::Failed:
      if (why != Look.LastFailure)
        Log(LOG_ERR, "the lock file was removed or replaced and can't be made again: " + why);
      Look.LastFailure = why;
      return;
  }
}

// Puts /dev/null on the standard descriptors 0..2: on those that are closed,
// or (All) on each of them.
void NullStandardDescriptors(bool All) {
  for (int fd = 0; fd < 3; ++fd) {
    if (!All && ::fcntl(fd, F_GETFD) != -1) continue;
    int n = ::open("/dev/null", O_RDWR);
    if (n < 0) return;
    if (n != fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
}

// A fault of the lock or the pid file before the daemon runs goes to the log
// and, while the start still has its terminal, to standard error.
void ReportFileFault(const TRunState& St, const std::string& Text) {
  Log(LOG_ERR, Text);
  if (!St.Daemonized) SayOnTerminal(2, "KELVAD: " + Text + "\n");
}

// The start waits for its daemon's ready byte (true) or the end of the
// pipe (false). A SIGTERM meant for the loading process that comes after the
// load (stop found it as the lock's holder) is the daemon's: it is passed on
// at once (Passed), so that a daemon still writing its line to a terminal
// nobody reads gives that up and stops.
bool AwaitReady(int ReadyFd, pid_t Daemon, bool& Passed) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  const int signals = ::signalfd(-1, &term, SFD_NONBLOCK | SFD_CLOEXEC);
  char c = 0;
  ssize_t n = -1;
  for (;;) {
    pollfd p[2] = {{ReadyFd, POLLIN, 0}, {signals, POLLIN, 0}};
    const int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    signalfd_siginfo info;
    if ((p[1].revents & POLLIN) != 0 && ::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      ::kill(Daemon, SIGTERM);
      Passed = true;
    }
    if (p[0].revents == 0) continue;
    while ((n = ::read(ReadyFd, &c, 1)) < 0 && errno == EINTR) {
    }
    break;
  }
  if (signals >= 0) ::close(signals);
  // Without a signal descriptor the signal is still pending.
  sigset_t pending;
  if (n == 1 && ::sigpending(&pending) == 0 && sigismember(&pending, SIGTERM)) ::kill(Daemon, SIGTERM);
  return n == 1 && c == kReadyByte;
}

// The start's process loaded the configuration while holding the lock; the
// daemon that goes on after the fork shares the daemon's lock, takes the
// holder's lock over from the start, writes its pid file and then sends the
// start its ready byte (ReportReady). The start ends with 0 only on that
// byte: when the daemon ends before it (a stop, a failure, a crash), the
// pipe just closes, and the start says it did not complete and ends with 1.
void Detach(TRunState& st, const TOptions& opt, TDaemonLockFile& Lock) {
  if (st.Daemonized) return;
  if (!opt.NoDaemon) {
    Log(LOG_INFO, "creating daemon");
    std::fflush(stdout);
    std::fflush(stderr);
    int ready[2] = {-1, -1};
    const pid_t pid = ::pipe2(ready, O_CLOEXEC) == 0 ? ::fork() : -1;
    if (pid < 0) {
      SayOnTerminal(1, "FATAL: error making daemon\n");
      std::exit(1);
    }
    if (pid > 0) {
      Lock.HandOver();
      ::close(ready[1]);
      bool passed = false;
      if (!AwaitReady(ready[0], pid, passed)) std::_Exit(StartIncomplete(passed));
      std::_Exit(0);
    }
    ::close(ready[0]);
    st.ReadyFd = ready[1];
    // A daemon that does not hold the lock as its holder could not be found
    // by stop: it does not run.
    std::string error;
    if (!Lock.TakeOver(error)) {
      ReportFatal(error);
      std::_Exit(1);
    }
    if (!Lock.WritePid(error)) ReportFileFault(st, error);
  }
  SayOnTerminal(1, "daemon kelvad started with pid " + std::to_string(getpid()) + "\n", st.Terminate);
}

// While the configuration loads, a thread of its own takes SIGTERM and
// SIGHUP (blocked everywhere, as in the main loop): SIGTERM sets the load's
// stop flag, which ends a script main block that runs meanwhile. The thread
// waits on a signal descriptor and on an event the end of the load signals,
// so the load's end wakes it at once. Without the descriptors (none left) it
// looks for the signals every 100 ms instead.
class TLoadSignals {
 public:
  TLoadSignals(const sigset_t& WaitSet, std::atomic<bool>& Stop)
      : FSet(WaitSet),
        FStop(Stop),
        FSignals(::signalfd(-1, &WaitSet, SFD_CLOEXEC)),
        FLoaded(::eventfd(0, EFD_CLOEXEC)),
        FThread([this] { Run(); }) {}
  ~TLoadSignals() {
    FDone = true;
    if (FLoaded >= 0) {
      const uint64_t one = 1;
      (void)!::write(FLoaded, &one, sizeof one);
    }
    FThread.join();
    if (FSignals >= 0) ::close(FSignals);
    if (FLoaded >= 0) ::close(FLoaded);
  }
  TLoadSignals(const TLoadSignals&) = delete;
  TLoadSignals& operator=(const TLoadSignals&) = delete;
  bool HangUp() const { return FHangUp; }

 private:
  void Take(int Sig) {
    if (Sig == SIGTERM) FStop = true;
    if (Sig == SIGHUP) FHangUp = true;
  }
  void Run() {
    if (FSignals < 0 || FLoaded < 0) {
      while (!FDone) {
        struct timespec ts = {0, 100 * 1000 * 1000};
        siginfo_t info;
        Take(sigtimedwait(&FSet, &info, &ts));
      }
      return;
    }
    for (;;) {
      pollfd p[2] = {{FSignals, POLLIN, 0}, {FLoaded, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (::read(FSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          Take(static_cast<int>(info.ssi_signo));
      }
      if (p[1].revents) return;
    }
  }

  sigset_t FSet;
  std::atomic<bool>& FStop;
  std::atomic<bool> FDone{false};
  std::atomic<bool> FHangUp{false};
  int FSignals;
  int FLoaded;
  std::thread FThread;  // last: starts once the fields above exist
};

// Before a reload stops the running site, the changed files are read as the
// load would read them. When they would not load (a slip while editing, or a
// file caught half written), the running site goes on with what it had: the
// failure and "reload failed, the running configuration is kept" go to the
// log, and the next change of the files tries again. Files the new
// configuration names are watched from now on as well.
bool NewConfigurationLoads(const TSiteSettings& Settings, TFileSpy& Spy, const sigset_t& WaitSet,
                           std::atomic<bool>& Stopped, TMainLoopState& St) {
  TFileSpy tried;
  std::string failure;
  bool loads;
  {
    TLoadSignals signals(WaitSet, Stopped);
    loads = CheckSite(Settings, tried, failure);
    if (signals.HangUp()) St.HangUp = true;
  }
  if (Stopped) St.Terminate = true;
  if (loads) return true;
  if (Stopped) {
    // A stop ended the check (a script's main block that runs on): the
    // daemon ends.
    Log(LOG_INFO, "configuration loading stopped: " + failure);
  } else {
    Log(LOG_ERR, failure);
    Log(LOG_WARNING, "reload failed, the running configuration is kept");
  }
  for (const auto& item : tried.Items()) {
    bool watched = false;
    for (const auto& known : Spy.Items()) watched = watched || known->Name() == item->Name();
    if (!watched) Spy.Add(item->Name());
  }
  return false;
}

// At a stop the polling lines get this long to end (every wait of theirs
// ends at once); a line still in a call into a database driver then is left
// behind, and the process ends without it.
constexpr uint64_t kLinesEndMs = 2000;

// Stops the site; false when a polling line was left running. A reload
// waits for the lines as long as they take, unless a stop comes meanwhile.
bool StopSite(TSite& Site, TRunState& St, const sigset_t& WaitSet, std::atomic<bool>& Stopped) {
  if (!St.Reload || St.Terminate) {
    const uint64_t until = MonoMs() + kLinesEndMs;
    return Site.Stop([until] { return MonoMs() >= until; });
  }
  TLoadSignals signals(WaitSet, Stopped);
  const bool ended = Site.Stop([&Stopped] { return Stopped.load(); });
  if (signals.HangUp()) St.HangUp = true;
  if (Stopped) St.Terminate = true;
  return ended;
}

int RunDaemon(const TOptions& opt) {
  // From here on the start writes its lines past the C library's buffers,
  // within a bound (SayOnTerminal): what the stop of a restart left in them
  // goes out first, while no lock is held yet and SIGTERM still ends the
  // process.
  std::fflush(stdout);
  std::fflush(stderr);
  sigset_t waitSet;
  sigemptyset(&waitSet);
  sigaddset(&waitSet, SIGHUP);
  sigaddset(&waitSet, SIGTERM);
  // SIGTERM and SIGHUP are taken by the load's own thread or by the main
  // loop, never by their default action, from before the lock is taken (a
  // stop finds the start by the lock); the rest of the mask is set after the
  // first load.
  pthread_sigmask(SIG_BLOCK, &waitSet, nullptr);
  // One daemon per pid file: the lock is taken before the load, and of two
  // starts at the same time the one that finds it taken ends here. A lock
  // that cannot be taken at all (no run directory, no right to it, no
  // regular file in its place) is no lock: the start ends on the FATAL road.
  TDaemonLockFile lock;
  std::string lockError;
  if (!lock.Take(lockError) && lockError == TDaemonLockFile::LockedText) {
    SayOnTerminal(1, "KELVAD: already running\n");
    return 1;
  }
  // With the lock held, a pid file left behind is a dead daemon's: it is gone
  // before the daemon writes its own; the line goes to the log once the
  // logger runs.
  std::string stalePid, pidError;
  const bool stale = lock.Held() && ReadPidFileText(stalePid, pidError);
  const bool staleRemoved = stale && std::remove(PidFileName().c_str()) == 0;
  StartLogger(opt.LogToFile ? 0 : 1, "kelva", SystemPath("/var/log/kelva.log"));
  if (!lock.Held() || !pidError.empty()) {
    ReportFatal(lock.Held() ? pidError : lockError);
    StopLogger();
    return 1;
  }
  if (!lock.MadeAnew().empty()) Log(LOG_WARNING, lock.MadeAnew());
  if (staleRemoved) Log(LOG_WARNING, "stale pid file of process " + ShownText(stalePid) + " removed");
  TRunState st;
  // The lock file's text is for the operator's eye; the commands find the
  // daemon by the lock itself.
  if (!lock.WritePid(lockError)) ReportFileFault(st, lockError);
  DetectMyIP();
  TFileSpy spy;
  static std::atomic<bool> stopped{false};  // a SIGTERM came; never cleared
  SetMainBlockTerminateFlag(&stopped);
#ifndef NDEBUG
  // Debug (test) builds only: process tests shorten the main block's time.
  if (const char* limit = std::getenv("KELVA_SCRIPT_MAIN_LIMIT_MS"); limit && *limit)
    SetMainBlockTimeLimit(std::atoi(limit));
#endif
  bool pidWritten = false;
  TLockFileLook lockLook;
  // Made once the daemon has detached, so that no other process shares it.
  std::unique_ptr<TRunDirectoryWatch> runDirectory;
  for (;;) {
    st.Reload = false;
    st.Tick = 0;
    spy.Clear();
    TSiteSettings settings;
    settings.ConfigFile = opt.ConfigFile;
    settings.SendConfig = opt.SendConfig;
    std::unique_ptr<TSite> site;
    std::string failure;
    {
      TLoadSignals signals(waitSet, stopped);
      site = LoadSite(settings, spy, stopped, failure);
      if (signals.HangUp()) st.HangUp = true;
    }
    if (stopped) st.Terminate = true;
    if (!site) {
      // The FATAL road (LoadSite has reported it), or a stop during the
      // load: either way the daemon ends here, its pid file with it.
      if (pidWritten) std::remove(PidFileName().c_str());
      if (!stopped) {
        // At a reload the files passed the check, and the load failed all
        // the same (a port that does not open): the running site is gone.
        if (pidWritten) Log(LOG_INFO, "program terminate");
        return 1;
      }
      Log(LOG_INFO, "configuration loading stopped: " + failure);
      // A start that was to detach and is stopped before: its daemon never ran.
      const int code = !st.Daemonized && !opt.NoDaemon ? StartIncomplete(true) : 0;
      Log(LOG_INFO, "program terminate");
      StopLogger();
      return code;
    }
    bool wasDaemonized = st.Daemonized;
    Detach(st, opt, lock);
    if (!wasDaemonized) site->AfterDetach();
    // Past its load: status says "started" from here on, pid file or not.
    std::string runError;
    if (!wasDaemonized && !lock.MarkRunning(runError)) Log(LOG_ERR, runError);
    Log(LOG_INFO, "writing pid");
    std::string pidError;
    if (!WritePidFile(pidError)) ReportFileFault(st, "Error write PID file: " + pidError);
    pidWritten = true;
    if (!st.Daemonized) {
      // Standard input, output and error lead to /dev/null from here on; the
      // descriptors stay taken, so no file opened later can land on them.
      NullStandardDescriptors(true);
      st.Daemonized = true;
    }
    ReportReady(st);
    Log(LOG_INFO, "set signal handler");
    SetSignals(waitSet);
    site->CreateSemaphores();
    bool allEnded = true;
    try {
      site->StartThreads();
      TMainLoopWait wait(waitSet);
      // A change while the watch did not exist yet (during the load) is
      // looked for before the first wait.
      bool looked = runDirectory != nullptr;
      if (!runDirectory) runDirectory = std::make_unique<TRunDirectoryWatch>();
      for (;;) {
        while (!MainLoopRound(
            st,
            [&](TMainLoopState& s) {
              if (!looked) {
                looked = true;
                CheckLockFile(lock, s, lockLook);
                if (s.LockLost) return;
              }
              const int woke = wait.Wait(s, runDirectory->Fd(), runDirectory->MountsFd(),
                                         lockLook.Poll() || !runDirectory->Complete());
              runDirectory->Take((woke & kMountsWoke) != 0);
              CheckLockFile(lock, s, lockLook);
            },
            [&] { return spy.Changed(); })) {
        }
        if (st.LockLost) st.Reload = false;
        if (!st.Reload || NewConfigurationLoads(settings, spy, waitSet, stopped, st)) break;
        st.Reload = false;
        if (st.Terminate) break;
      }
      allEnded = StopSite(*site, st, waitSet, stopped);
    } catch (const std::exception& e) {
      allEnded = StopSite(*site, st, waitSet, stopped);
      Log(LOG_ERR, e.what());
    }
    if (!allEnded) {
      // A line left running still uses what the site holds: nothing of it is
      // freed, and the process ends here, a reload too.
      (void)site.release();
      EndDaemon(st.LockLost, true);
      std::_Exit(0);
    }
    site.reset();
    if (st.Reload) {
      // The pid file stays: it names this same process, which goes on.
      Log(LOG_INFO, "try reload configuration");
      continue;
    }
    EndDaemon(st.LockLost, false);
    return 0;
  }
}

}  // namespace

void OpenStandardDescriptors() { NullStandardDescriptors(false); }

int KelvaMain(int argc, char** argv) {
  TOptions opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = TrimArg(argv[i]);
    if (a.empty()) continue;
    if (a.size() == 1 || a == "-h") ShowUsage();
    if (a == "-v") ShowVersion();
    if (a.rfind("-f", 0) == 0) {
      opt.ConfigFile = a.substr(2, 255);
      continue;
    }
    if (a == "-c") opt.SendConfig = true;
    if (a == "-u") opt.OneShot = true;
    if (a == "-x") {
      opt.Xml = true;
      opt.OneShot = true;
    }
    if (a == "-n") opt.NoDaemon = true;
    if (a == "-l") opt.LogToFile = true;
    if (a.rfind("dout", 0) == 0) {
      std::string suffix;
      int n = StatusNumber(a, 4, suffix);
      RunStatus("/var/kelva/dout" + suffix + ".xml", opt.Xml ? 3 : 0, opt.OneShot, n);
    }
    if (a.rfind("cs", 0) == 0) {
      std::string suffix;
      int n = StatusNumber(a, 2, suffix);
      RunStatus("/var/kelva/dout" + suffix + ".xml", opt.Xml ? 3 : 1, opt.OneShot, n);
    }
    if (a == "cout") RunStatus("/var/kelva/cout.xml", opt.Xml ? 3 : 2, opt.OneShot, 0);
    if (a == "start") {
      // The daemon takes the lock before it loads (RunDaemon); this look
      // only answers early. A lock file that cannot be examined, or whose
      // name leads to a file this site's daemon did not open under it, is
      // left to the start, which says what is wrong with it.
      const TSiteDaemon daemon = FindSiteDaemon();
      if (daemon.Pid != 0 && daemon.AtName) {
        SayOnTerminal(1, "KELVAD: already running\n");
        return 1;
      }
      opt.StartRequested = true;
    }
    if (a == "status") {
      // This site's daemon tells: none, stopped; one, still loading until it
      // marks itself running. A pid file or lock file whose text does not
      // name it is named as stale, and so is a holder of the lock at the name
      // that is no daemon of this site. A lock file that cannot be examined
      // is named with its fault, and the pid file alone tells.
      std::string why;
      const TSiteDaemon daemon = FindSiteDaemon(&why);
      std::string pidText, pidError;
      const bool pidFound = ReadPidFileText(pidText, pidError);
      const bool pidFile = pidFound || !pidError.empty();
      SayFound(daemon, why, pidFound, pidText, pidError);
      const char* state = daemon.Pid != 0                       ? (daemon.Running ? "started" : "starting")
                          : daemon.Lock == TDaemonLock::Unknown ? (pidFile ? "started" : "stopped")
                                                                : "stopped";
      Say(std::string("service is ") + state + "\n");
      return 0;
    }
    if (a == "stop") {
      StopDaemon();
      return 0;
    }
    if (a == "restart") {
      // What the start would refuse is refused before the running daemon is
      // stopped: it runs on.
      if (const std::string refused = RestartRefused(); !refused.empty()) {
        SayOnTerminal(2, refused);
        return 1;
      }
      if (!StopDaemon()) return 1;
      opt.StartRequested = true;
    }
  }
  if (!opt.StartRequested) {
    Say("Command not specified, type 'kelvad -h' for help\n");
    return 1;
  }
  return RunDaemon(opt);
}
