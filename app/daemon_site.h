// What one load of the configuration builds: the polling lines with their
// ports, device lists and databases, the upstream link and the HTTP listener,
// started and stopped in the daemon's fixed order.
#pragma once

#include <memory>
#include <string>

#include "core/file_spy.h"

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
  virtual void Stop() = 0;
};

// Loads the main configuration and builds every line. Any failure ends the
// process on the FATAL road (message on standard error, log, exit code 1).
std::unique_ptr<TSite> LoadSite(const TSiteSettings& settings, TFileSpy& spy);

// The console status views of a status file (mode 0 devices, 1 channels,
// 2 link, 3 raw lines).
void ShowStatusView(const std::string& file, int mode, bool oneShot, int index);
