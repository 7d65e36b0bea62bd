// Starting the built programs for process tests: run to the end with a
// bound, or start in the background and end by pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_for.h"

struct TProcessResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

inline std::string KelvadPath() { return std::string(KELVA_BINARY_DIR) + "/kelvad"; }
inline std::string KelvaSimPath() { return std::string(KELVA_BINARY_DIR) + "/kelva-sim"; }

// A program's arguments and environment (the test program's own with Env
// over it), built before a fork: the test program has threads of its own
// (peers, floods), and one of them may hold the allocator's lock at the
// fork, so the child only calls what allocates nothing and then Exec.
class TExecImage {
 public:
  TExecImage(const std::vector<std::string>& Args, const std::map<std::string, std::string>& Env)
      : FArgs(Args) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string item = *e;
      if (Env.find(item.substr(0, item.find('='))) == Env.end()) FEnv.push_back(item);
    }
    for (const auto& [k, v] : Env) FEnv.push_back(k + "=" + v);
    for (auto& a : FArgs) FArgv.push_back(a.data());
    FArgv.push_back(nullptr);
    for (auto& item : FEnv) FEnvp.push_back(item.data());
    FEnvp.push_back(nullptr);
  }
  // In the child: runs the program, or ends the child with 127.
  [[noreturn]] void Exec() {
    execve(FArgv[0], FArgv.data(), FEnvp.data());
    _exit(127);
  }

 private:
  std::vector<std::string> FArgs, FEnv;
  std::vector<char*> FArgv, FEnvp;
};

class TProcess {
 public:
  // WithInput: the program's standard input is a pipe the test writes to
  // (else /dev/null).
  TProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           bool WithInput = false) {
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe(out) != 0) return;
    if (pipe(err) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    if (WithInput && pipe(in) != 0) in[0] = in[1] = -1;
    // A write to a process or a connection that has gone away is an error
    // the test sees, not a signal that ends the test program.
    static const bool pipeIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)pipeIgnored;
    TExecImage image(args, env);
    FPid = fork();
    if (FPid == 0) {
      signal(SIGPIPE, SIG_DFL);  // the programs under test start as they would anywhere
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      close(out[1]);
      close(err[1]);
      if (in[0] >= 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
      } else {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
      }
      image.Exec();
    }
    close(out[1]);
    close(err[1]);
    if (in[0] >= 0) {
      close(in[0]);
      FIn = in[1];
    }
    FOut = out[0];
    FErr = err[0];
  }
  ~TProcess() {
    if (FPid > 0 && !FExited) {
      kill(FPid, SIGKILL);
      int st;
      waitpid(FPid, &st, 0);
    }
    if (FOut >= 0) close(FOut);
    if (FErr >= 0) close(FErr);
    if (FIn >= 0) close(FIn);
  }
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  pid_t Pid() const { return FPid; }

  // Writes to the program's standard input (WithInput only).
  bool Input(const std::string& text) {
    return FIn >= 0 && write(FIn, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void CloseInput() {
    if (FIn >= 0) close(FIn);
    FIn = -1;
  }

  // Reads standard output until it holds Text (true) or the time runs out.
  bool WaitOutput(const std::string& Text, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (FOutText.find(Text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || FOut < 0) return false;
      struct pollfd p = {FOut, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t k = read(FOut, buf, sizeof buf);
      if (k <= 0) {
        close(FOut);
        FOut = -1;
        return FOutText.find(Text) != std::string::npos;
      }
      FOutText.append(buf, static_cast<size_t>(k));
    }
    return true;
  }
  const std::string& OutText() const { return FOutText; }

  // Sends a signal; waits (bounded) for the end and gives the exit code
  // (-2 when it did not end).
  int Stop(int sig, int timeoutMs) {
    if (FPid <= 0 || FExited) return -2;
    kill(FPid, sig);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(FPid, &st, WNOHANG) == FPid) {
        FExited = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
  }

  // Reads both outputs until they close and the process has ended, or the
  // time runs out (false).
  bool Wait(TProcessResult& r, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    CloseInput();
    bool open[2] = {FOut >= 0, FErr >= 0};
    std::string* text[2] = {&FOutText, &FErrText};
    while (open[0] || open[1]) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      struct pollfd p[2] = {{open[0] ? FOut : -1, POLLIN, 0}, {open[1] ? FErr : -1, POLLIN, 0}};
      if (poll(p, 2, static_cast<int>(left)) < 0) continue;
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t k = read(p[i].fd, buf, sizeof buf);
        if (k <= 0)
          open[i] = false;
        else
          text[i]->append(buf, static_cast<size_t>(k));
      }
    }
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(FPid, &st, WNOHANG) == FPid) {
        FExited = true;
        r.ExitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.Out = FOutText;
        r.Err = FErrText;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  pid_t FPid = -1;
  int FOut = -1, FErr = -1, FIn = -1;
  bool FExited = false;
  std::string FOutText, FErrText;
};

// Runs a program to its end (bounded: a bound far above what a loaded
// machine needs, against a program that hangs); exit code -2 when it did
// not end.
inline TProcessResult RunProgram(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env = {}, int timeoutMs = 60000) {
  TProcess p(args, env);
  TProcessResult r;
  if (!p.Wait(r, timeoutMs)) r.ExitCode = -2;
  return r;
}

// Waits (bounded) for the end of a child; its exit code, -2 when it did not end.
inline int WaitEnd(pid_t Pid, int Ms) {
  int code = -2;
  WaitFor(
      [&] {
        int st = 0;
        if (waitpid(Pid, &st, WNOHANG) != Pid) return false;
        code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      Ms);
  return code;
}

// A pipe that is full and never read, for a program's standard output: each
// write to it waits for good.
class TFullPipe {
 public:
  TFullPipe() {
    if (pipe(FFds) != 0) return;
    // Filled without blocking, then blocking again as a program finds it.
    fcntl(FFds[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(FFds[1], block.data(), block.size()) > 0) {
    }
    fcntl(FFds[1], F_SETFL, 0);
  }
  ~TFullPipe() {
    for (int fd : FFds)
      if (fd >= 0) close(fd);
  }
  TFullPipe(const TFullPipe&) = delete;
  TFullPipe& operator=(const TFullPipe&) = delete;
  int WriteEnd() const { return FFds[1]; }

 private:
  int FFds[2] = {-1, -1};
};

// Starts a program with its standard output on Fd, its input and error on
// /dev/null; its pid, or -1. The caller waits for it (WaitEnd).
inline pid_t StartWithOutput(const std::vector<std::string>& Args, const std::map<std::string, std::string>& Env,
                             int Fd) {
  TExecImage image(Args, Env);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(Fd, 1);
  dup2(null, 2);
  image.Exec();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A TCP port of 127.0.0.1 that was free a moment ago.
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A GET of Path from 127.0.0.1:Port with HTTP/1.0; the whole answer.
inline std::string HttpGet(uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t k;
    while ((k = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(k));
  }
  close(fd);
  return out;
}
