// What one load of the configuration builds: the polling lines with their
// ports, device lists and databases, the upstream link and the HTTP listener,
// started and stopped in the daemon's fixed order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/support/file_spy.h"

struct TSiteSettings {
  std::string ConfigFile;
  bool SendConfig = false;
};

class TSite {
 public:
  virtual ~TSite() = default;
  // Called once, in the process that goes on after the detach.
  virtual void AfterDetach() {}
  virtual void CreateSemaphores() = 0;
  virtual void StartThreads() = 0;
  // The stop steps: listener, link thread, polling lines, link, semaphores.
  // Every polling line is asked to stop, then each is waited for until it
  // ends or GiveUp says the wait is over: a line still running then (a call
  // into a database driver that does not return) is left to run with what
  // it uses (its device list, the link), and the result is false; the
  // process must end without freeing them.
  virtual bool Stop(const std::function<bool()>& GiveUp) = 0;
};

// Writes Text to the standard descriptor Fd (1 or 2) of a start, which may
// lead to a pipe nobody reads: the text goes out as far as the descriptor
// takes it within kSayMs, and not a moment longer once a SIGTERM waits for
// the process (blocked, as it is while a start loads and detaches) or when
// the caller is Stopping already; what it does not take is lost. A start
// never waits for good on its own output. The C library's buffers are
// passed by: the start has emptied them before. True when all of Text went
// out.
constexpr int kSayMs = 2000;
bool SayOnTerminal(int Fd, const std::string& Text, bool Stopping = false);

// The FATAL road's report: "FATAL: " and Failure on standard error, Failure
// in the log. The caller then ends the process with exit code 1.
void ReportFatal(const std::string& Failure);

// Loads the main configuration and builds every line. On a failure the
// lines built so far are freed, Failure gets the message and the result is
// nullptr; unless Stopped is set (the daemon was asked to stop meanwhile and
// the load ended for that) the failure goes the FATAL road first: "FATAL: "
// and the message on standard error, the message in the log. The caller then
// ends the process.
std::unique_ptr<TSite> LoadSite(const TSiteSettings& settings, TFileSpy& spy, const std::atomic<bool>& Stopped,
                                std::string& Failure);

// Reads the configuration as LoadSite does, to see whether it would load,
// while the running site goes on: nothing is opened (bus ports, devices'
// lines, databases) and the load's log lines are not written; the scripts'
// main blocks run. Tried gets every file the check read or tried to read.
// False with the message in Failure when the load would fail.
bool CheckSite(const TSiteSettings& settings, TFileSpy& Tried, std::string& Failure);

// The console status views of a status file (mode 0 devices, 1 channels,
// 2 link, 3 raw lines).
void ShowStatusView(const std::string& file, int mode, bool oneShot, int index);
