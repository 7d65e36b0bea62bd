// The daemon's pid file "/var/run/kelvad.pid" (through SystemPath) and its
// lock file beside it, "/var/run/kelvad.pid.lock". The lock file is never
// removed or replaced: a start takes its lock before it loads the
// configuration, the daemon that goes on after the detach keeps it for its
// whole life, reloads included, and the kernel drops it when the process
// ends, whether or not its parent has reaped it yet. So exactly one process
// holds it per pid file, and a pid file without the lock held is a dead
// daemon's, whatever process may have that pid now. The lock file holds the
// pid of its holder, which names a daemon still loading before it wrote its
// pid file. The operator's commands and views judge by the lock.
//
// Both files are opened without blocking and without following a symbolic
// link, and only as regular files: a named pipe in their place never holds a
// command, and a link never leads a daemon running as root to write over
// another file. Every failure text names the file.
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
// start that is just taking it. Unknown gives the reason in Reason.
TDaemonLock DaemonLockState(std::string* Reason = nullptr);
// A daemon runs or is starting: the lock is held (or cannot be examined).
bool DaemonRunning();
// The pid the lock file names (its holder's while it is held); 0 when it
// names none.
int DaemonLockHolder();

// The text of a pid: decimal digits of a pid above 1, nothing else. A pid of
// 1 or less would signal a process group or every process. Raises
// EConvertError.
int ParsePidText(const std::string& Text);

// A start's hold of the lock file. Taken before the load; kept across the
// detach (the lock belongs to the open file description, which the forked
// daemon shares), and dropped only when the process ends.
class TDaemonLockFile {
 public:
  TDaemonLockFile() = default;
  ~TDaemonLockFile();
  TDaemonLockFile(const TDaemonLockFile&) = delete;
  TDaemonLockFile& operator=(const TDaemonLockFile&) = delete;

  // The reason Take gives when another process holds the lock.
  static constexpr const char* LockedText = "locked by another process";

  // Opens (creates) the lock file, takes its lock and writes this process's
  // pid into it; a hold already taken is kept and names this process from
  // now on. False with the reason in Error when another process holds it
  // (LockedText), or when the file cannot be opened (no run directory, no
  // right to it, no regular file in its place), locked or written: the text
  // then names the file and says what is wrong.
  bool Take(std::string& Error);
  // Drops the hold (the file stays).
  void Release();
  bool Held() const { return FFd >= 0; }

 private:
  bool WritePid(std::string& Error);
  int FFd = -1;
};

// Writes the process id in decimal and a line feed into the pid file.
bool WritePidFile(std::string& Error);
// Reads the pid file's text: the characters of code 32 and above up to the
// first one below 32 (at most its first 64 bytes). False when there is no pid
// file (Error empty) or it cannot be read (Error says why).
bool ReadPidFileText(std::string& Text, std::string& Error);
