// The daemon's pid file "/var/run/kelvad.pid" (through SystemPath). The
// running daemon holds a lock on it for its whole life; the kernel drops the
// lock when the process ends, whether or not its parent has reaped it yet.
// So a file without its lock is a dead daemon's, whatever process may have
// that pid now, and the operator's commands and views judge by the lock.
#pragma once

#include <string>

std::string PidFileName();

// What a pid file tells about the daemon.
enum class TPidFileState {
  None,     // no file: no daemon
  Stale,    // a file nobody holds: its daemon has ended
  Held,     // the running daemon holds it
  Unknown,  // the file cannot be opened or its lock examined: taken as held
};

// Looks at the file's lock without taking it, so a look never gets in the
// way of a daemon that is just taking it.
TPidFileState PidFileStateOf(const std::string& Name);
// A daemon runs: the file is held (or cannot be examined).
bool DaemonRunning(const std::string& Name);

// The daemon's own hold of its pid file.
class TPidFile {
 public:
  TPidFile() = default;
  ~TPidFile();
  TPidFile(const TPidFile&) = delete;
  TPidFile& operator=(const TPidFile&) = delete;

  // The reason Take gives when another process holds the file.
  static constexpr const char* LockedText = "locked by another process";

  // Opens (creates) Name and takes its lock; a hold already taken is kept.
  // False with the reason in Error when the file cannot be opened or another
  // process holds it (LockedText).
  bool Take(const std::string& Name, std::string& Error);
  // Writes the process id in decimal and a line feed over the file's content.
  bool Write(std::string& Error);
  // Drops the hold (the file stays).
  void Release();
  bool Held() const { return FFd >= 0; }

 private:
  int FFd = -1;
};
