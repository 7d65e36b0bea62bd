// Runs an operator's shell command (the hardware-clock command). Replaceable
// so tests record commands instead of running them.
#pragma once

#include <string>

class ICommandRunner {
 public:
  virtual ~ICommandRunner() = default;
  // Runs Command and returns its exit status (-1 when it could not be run or
  // did not exit normally).
  virtual int Run(const std::string& Command) = 0;
};

// Runs "/bin/sh -c Command" and waits for it. The child starts with no
// blocked signals and default signal actions, whatever the daemon's own set
// up is; the daemon's signal mask and handlers are not touched.
class TShellRunner : public ICommandRunner {
 public:
  int Run(const std::string& Command) override;
};

// The runner the link uses by default.
ICommandRunner& DefaultCommandRunner();
