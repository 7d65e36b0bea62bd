// The program's entry: the operator's commands (status views, stop, restart)
// and the daemon's life: load, detach, threads, main loop, reload and stop.
#pragma once

#include <functional>
#include <string>

// Opens /dev/null on each of the standard descriptors 0..2 that is closed,
// so that no file the program opens (the log) lands on one of them. Called
// first thing in main.
void OpenStandardDescriptors();

// Runs the program with its command line; returns the process exit code.
int KelvaMain(int argc, char** argv);

// The main loop's state: the signal flags, the reload request and the tick.
struct TMainLoopState {
  bool Terminate = false;  // never cleared: a SIGTERM during a reload ends the rebuilt daemon
  bool HangUp = false;
  bool Reload = false;
  // Another daemon, past its load, holds the lock file at its name now:
  // this one ends.
  bool LockLost = false;
  int Tick = 0;
};

// One round of the main loop: the SIGHUP line, the wait (which may set the
// signal flags and, in the daemon, lasts until the next 10th tick unless a
// signal or a change of the run directory ends it earlier, and counts the
// seconds it took as ticks but the last one), one tick, the file check every
// 10th tick. True when the loop ends (terminate, reload or a lost lock; a
// reload wins over a terminate).
bool MainLoopRound(TMainLoopState& State, const std::function<void(TMainLoopState&)>& Wait,
                   const std::function<bool()>& Changed);

// Sends SIGTERM to the daemon named by the pid file and waits for it to end;
// false when the caller must not go on.
bool StopDaemon();

// The daemon's last steps once its site has stopped: the pid file goes
// (after a lost lock only while it names this process), "program terminate"
// is logged, and the log closes. When the stop left a polling line running
// (LinesLeftRunning), the log stays open for it and the caller ends the
// process at once.
void EndDaemon(bool LockLost, bool LinesLeftRunning);
