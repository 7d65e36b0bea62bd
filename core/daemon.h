// The program's entry: the operator's commands (status views, stop, restart)
// and the daemon's life: load, detach, threads, main loop, reload and stop.
#pragma once

#include <string>

// Runs the program with its command line; returns the process exit code.
int KelvaMain(int argc, char** argv);

// The local IPv4 address ("127.0.0.1" until eth0's address is read).
const std::string& LocalIP();

// Sends SIGTERM to the daemon named by the pid file and waits for it to end;
// false when the caller must not go on.
bool StopDaemon();
