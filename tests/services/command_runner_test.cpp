/*
 * Runs real shell commands and checks how their end becomes a return value and which signal state
 * they start with. The second test changes the signal mask and SIGPIPE handling of the test
 * process itself, and puts both back before it looks at what the command saw.
 */
#include "services/command_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <unistd.h>

TEST(ShellRunner, ReturnsTheExitStatus) {
  TShellRunner r;
  EXPECT_EQ(r.Run("exit 3"), 3);
  EXPECT_EQ(r.Run("true"), 0);
  // $$ is the shell's own process id, so the shell dies by a signal and has no exit status to
  // return.
  EXPECT_EQ(r.Run("kill -9 $$"), -1);
}

TEST(ShellRunner, CommandStartsWithDefaultSignalsAndDaemonKeepsItsOwn) {
  // The daemon blocks most signals and ignores SIGPIPE; the command must not
  // inherit either.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);

  char path[] = "/tmp/kelva_runner_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  TShellRunner r;
  EXPECT_EQ(r.Run(std::string("grep -E '^Sig(Blk|Ign)' /proc/self/status > ") + path), 0);

  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_TRUE(sigismember(&now, SIGUSR1));
  // signal() returns the handling it replaces, so this one call restores the old one and shows
  // that Run left SIG_IGN in place.
  EXPECT_EQ(signal(SIGPIPE, oldPipe), SIG_IGN);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::remove(path);
  // Signals 1 .. 31 (the C library keeps a few real-time signals of its own).
  unsigned long long blk = 0, ign = 0;
  ASSERT_EQ(std::sscanf(ss.str().c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blk, &ign), 2) << ss.str();
  EXPECT_EQ(blk & 0x7FFFFFFFull, 0u);
  EXPECT_EQ(ign & 0x7FFFFFFFull, 0u);
}
