// The daemon's pid file "/var/run/kelvad.pid" (through SystemPath) and its
// lock file beside it, "/var/run/kelvad.pid.lock". A start takes the lock
// before it loads the configuration, the daemon that goes on after the
// detach keeps it for its whole life, reloads included, and the kernel drops
// it when the process ends, whether or not its parent has reaped it yet. So
// exactly one process holds it per pid file, and a pid file without the lock
// held is a dead daemon's, whatever process may have that pid now.
//
// The lock is record locks of the file. The daemon's lock (its first
// byte) belongs to the open file description: the daemon forked after the
// load shares it with the start, so no other start can come in between.
// The holder's lock (its second byte) belongs to the process that holds the
// daemon's lock, the loading start and then the daemon: the kernel names its
// holder. The operator's commands signal only a process that holds the pair
// on a file it opened under this site's name (FindSiteDaemon). A
// third lock of the daemon's process (the third byte) marks a daemon past
// its load, for status. Only the pair of these one-byte locks names a
// daemon: a lock another program holds on the file (lockf, a lock of the
// whole file, a lock of its first byte alone) names none, and a start or a
// daemon that meets one makes the file anew. The pid in the lock file's
// text and the pid file are for the operator's eye; a text that names
// another process is stale.
//
// Both files are opened without blocking and without following a symbolic
// link, and only as regular files: a named pipe in their place never holds
// a command. A file that is to be written (or whose text is to be trusted)
// must have one name, so that neither a symbolic nor a hard link leads a
// daemon running as root to write over another file; a look at the lock
// writes nothing and takes the file at the name whatever other names it
// has. Every failure text names the file.
#pragma once

#include <string>

std::string PidFileName();
std::string LockFileName();

// What the lock file tells about the daemon.
enum class TDaemonLock {
  Free,     // no process holds it (or there is no lock file): no daemon
  Held,     // a daemon holds it, loading or running
  Unknown,  // the file cannot be opened or its lock examined: taken as held
};

// Looks at the lock without taking it, so a look never gets in the way of a
// start that is just taking it. Unknown gives the reason in Reason; Free
// and Held give there the note that the file has more than one hard link.
// Held says only that some process holds the pair of locks on the file at
// the name: whether it is this site's daemon is FindSiteDaemon's to tell.
TDaemonLock DaemonLockState(std::string* Reason = nullptr);
// The pid of the process that holds the pair of locks on the file at the
// name, as the kernel records it; 0 when none does (a half of the pair that
// does not settle into the pair within a second included).
int DaemonLockHolder();

// This site's daemon. A process is it only when it holds the daemon's pair
// of locks, as their holder, on a file it opened under this site's lock
// file name, whatever that name leads to now: the kernel keeps, for each
// open file of a process, the name it was opened by (followed through
// renames; marked deleted once that name is gone) and the locks taken
// through it. A file at the name that another site's daemon opened under
// its own name (a hard link to it) makes no process this site's daemon, nor
// does a pid file naming a process of another site or another program.
struct TSiteDaemon {
  TDaemonLock Lock = TDaemonLock::Free;  // the file at the name, as DaemonLockState tells
  int Pid = 0;                           // this site's daemon; 0 when none runs
  bool AtName = false;                   // its lock file is the file at the name (else its pid file named it)
  bool Running = false;                  // it runs past its load
  int Other = 0;                         // the holder of the lock at the name when that is no daemon of this site
};
// Looks for this site's daemon: the holder of the lock at the name, or else
// the process the pid file names. Reason as DaemonLockState gives it. The
// look costs a few system calls per open file of the one or two processes
// looked at, and never opens their files.
TSiteDaemon FindSiteDaemon(std::string* Reason = nullptr);
// A daemon of this site runs or is starting, or the lock file cannot be
// examined (taken as held).
bool DaemonRunning();

// What a look at a process tells of its hold of this site's lock.
enum class TSiteHold {
  No,
  Yes,
  Unknown,  // its open files cannot be looked at (another user's process, no /proc)
};
// Whether the process Pid holds the pair of locks, as their holder, on a
// file it opened under this site's lock file name; Running tells whether it
// runs past its load.
TSiteHold SiteLockHeldBy(int Pid, bool* Running = nullptr);

// A hold of this site's daemon's process for signals: taken by a pid
// descriptor before the process is looked at, so that a pid taken by
// another process later is never signalled; once taken, a signal is one
// system call. Without pid descriptors (an older kernel, a filter that
// refuses them) the process is looked at again just before each signal.
class TDaemonProcess {
 public:
  TDaemonProcess() = default;
  ~TDaemonProcess();
  TDaemonProcess(const TDaemonProcess&) = delete;
  TDaemonProcess& operator=(const TDaemonProcess&) = delete;

  // Takes the process Pid when it is this site's daemon (or cannot be looked
  // at while it holds the lock at the name); false when it is not or has
  // ended.
  bool Take(int Pid);
  int Pid() const { return FPid; }
  // 0 when sent, ESRCH when the process has ended (nothing sent), or the
  // error of the send.
  int Signal(int Sig);
  // Whether the process still runs: a daemon holds its lock as long as it
  // runs.
  bool Runs() const;

 private:
  void Close();
  bool Ended() const;
  bool HoldsNow() const;

  int FPid = 0;
  int FPidFd = -1;
};

// The text of a pid: decimal digits of a pid above 1, nothing else. A pid of
// 1 or less would signal a process group or every process. Raises
// EConvertError.
int ParsePidText(const std::string& Text);
// Whether Text is the pid Pid, exactly as the daemon writes it.
bool PidTextNames(const std::string& Text, int Pid);
// A file's text as the operator's lines show it: bytes outside printable
// ASCII, the backslash and the double quote as \xHH.
std::string ShownText(const std::string& Text);

// A start's hold of the lock file. Taken before the load; the daemon's lock
// is kept across the detach, the holder's lock is handed from the start to
// the daemon (HandOver, TakeOver); both go only when the process ends.
class TDaemonLockFile {
 public:
  TDaemonLockFile() = default;
  ~TDaemonLockFile();
  TDaemonLockFile(const TDaemonLockFile&) = delete;
  TDaemonLockFile& operator=(const TDaemonLockFile&) = delete;

  // The reason Take gives when another process holds the lock.
  static constexpr const char* LockedText = "locked by another process";

  // Opens (creates) the lock file and takes both its locks. False with the
  // reason in Error when a daemon holds it (LockedText), or when the file
  // cannot be opened (no run directory, no right to it, no regular file of
  // one name in its place) or locked: the text then names the file and says
  // what is wrong. A file another program has locked is made anew (MadeAnew
  // says so).
  bool Take(std::string& Error);
  // The line saying that the last Take or Check made the file anew in place
  // of one another program had locked; "" when it did not.
  const std::string& MadeAnew() const { return FMadeAnew; }
  // Writes this process's pid as the lock file's text.
  bool WritePid(std::string& Error);
  // The forked daemon takes the holder's lock over from the start: the
  // start lets it go just after the fork (HandOver), the daemon waits for
  // it (TakeOver). No other process ever asks for it meanwhile: a start
  // that does not hold the daemon's lock never gets that far.
  void HandOver();
  bool TakeOver(std::string& Error);
  // The daemon runs past its load: a third lock of the process says so to
  // status (kept when the file is made again).
  bool MarkRunning(std::string& Error);

  // The file at the lock file's name may have gone (removed, or the run
  // directory made anew) or been replaced: a start would find no lock there.
  enum class TCheck {
    Same,     // the name still leads to the file this process holds
    Renewed,  // it did not: the file was made again and both locks taken
    Taken,    // another daemon, past its load, holds the file now at the name (Why names it)
    Waiting,  // a start holds the file now at the name and still loads (Why names it)
    Failed,   // the file at the name cannot be made or locked (Why says why)
  };
  // Looks whether the name leads to the held file (the same device and
  // inode); when not, makes the file again and takes its locks, or tells
  // who holds the new one. This process's hold of the old file goes only
  // once the new one is held: while a start loads, this daemon keeps it,
  // and takes the file at the name when the start fails.
  TCheck Check(std::string& Why);

  // Drops the hold (the file stays).
  void Release();
  bool Held() const { return FFd >= 0; }

 private:
  // The file at the name, locked: -1 with LockedText when a daemon holds it
  // (FOtherHolder, FOtherRunning tell about it), or with the reason.
  int OpenLocked(std::string& Error);
  // One look of OpenLocked; -1 with Error empty when the name led to another
  // file meanwhile.
  int OpenOrMakeAnew(std::string& Error);

  int FFd = -1;
  bool FRunning = false;
  std::string FMadeAnew;
  int FOtherHolder = 0;
  bool FOtherRunning = false;
};

// Whether a start could open (or make) the lock file to take its lock: not
// a symbolic link, no second hard link, a regular file it may write, in a
// run directory that is there. False with the start's own reason in Error.
// Nothing is locked or written (the file is made when missing, as the start
// would make it).
bool LockFileCanBeTaken(std::string& Error);

// Writes the process id in decimal and a line feed into the pid file.
bool WritePidFile(std::string& Error);
// Reads the pid file's text: the characters of code 32 and above up to the
// first one below 32 (at most its first 64 bytes). False when there is no pid
// file (Error empty) or it cannot be read (Error says why).
bool ReadPidFileText(std::string& Text, std::string& Error);
// The same of the lock file, once its lock has been seen held: its text is
// read whatever other names the file has.
bool ReadHeldLockFileText(std::string& Text, std::string& Error);
