/*
 * Starts a shell with posix_spawn, blocks the caller until that child ends and turns its wait
 * status into one number.
 */
#include "services/command_runner.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int TShellRunner::Run(const std::string& Command) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);  // ignored signals (SIGPIPE) back to default
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const char* argv[] = {"sh", "-c", Command.c_str(), nullptr};
  pid_t pid = 0;
  int r = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  if (r != 0) return -1;
  int status = 0;
  // A signal handled in the caller can interrupt the wait; giving up then would leave the child
  // unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A command ending with exit 3 gives 3; one killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ICommandRunner& DefaultCommandRunner() {
  static TShellRunner runner;
  return runner;
}
