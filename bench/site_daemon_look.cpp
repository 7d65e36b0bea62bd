// What the operator's commands spend to find this site's daemon before they
// signal it, against the number of files the daemon has open: the daemon
// holds its lock on one of its first descriptors, and the look reads the
// names of its open files up to that one (it opens none of them); a holder
// of another site's lock linked at the name has every name read, and is
// never signalled. The signal itself is one call on the process held.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/support/pid_file.h"
#include "tests/support/file_locks.h"

namespace {

// A site under a temporary KELVA_ROOT, removed with the object.
class TBenchSite {
 public:
  TBenchSite() {
    char dir[] = "/tmp/kelva-bench-XXXXXX";
    if (mkdtemp(dir) != nullptr) FRoot = dir;
    std::filesystem::create_directories(FRoot + "/var/run");
    setenv("KELVA_ROOT", FRoot.c_str(), 1);
  }
  ~TBenchSite() {
    unsetenv("KELVA_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(FRoot, ec);
  }
  const std::string& Root() const { return FRoot; }

 private:
  std::string FRoot;
};

// A child that opens File, takes the daemon's pair of locks on it (the
// write lock of its open file on the first byte, of its process on the
// second), opens Files more descriptors and waits; ended by its pid with
// the object.
class THolder : public TLockingChild {
 public:
  THolder(const std::string& File, int Files)
      : TLockingChild(File, O_RDWR | O_CLOEXEC, [Files](int Fd) {
          struct rlimit lim;
          if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
            lim.rlim_cur = lim.rlim_max;
            setrlimit(RLIMIT_NOFILE, &lim);
          }
          struct flock first = {};
          first.l_type = F_WRLCK;
          first.l_whence = SEEK_SET;
          first.l_len = 1;
          struct flock second = first;
          second.l_start = 1;
          bool ok = fcntl(Fd, F_OFD_SETLK, &first) == 0 && fcntl(Fd, F_SETLK, &second) == 0;
          const int null = open("/dev/null", O_RDONLY);
          for (int i = 0; ok && i < Files; ++i) ok = dup(null) >= 0;
          return ok;
        }) {}
};

// This site's daemon with range(0) more open files: found at the name.
void BM_FindTheSitesDaemon(benchmark::State& State) {
  TBenchSite site;
  THolder daemon(LockFileName(), static_cast<int>(State.range(0)));
  if (!daemon.Held) {
    State.SkipWithError("the holder did not take its locks (too many files?)");
    return;
  }
  for (auto _ : State) {
    const TSiteDaemon found = FindSiteDaemon();
    if (found.Pid != daemon.Pid() || !found.AtName) State.SkipWithError("the daemon was not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindTheSitesDaemon)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Another site's daemon with range(0) more open files, its lock file linked
// at this site's name: every name is read, nothing is found.
void BM_FindAnotherSitesDaemonAtTheName(benchmark::State& State) {
  TBenchSite site;
  const std::string other = site.Root() + "/other.lock";
  THolder daemon(other, static_cast<int>(State.range(0)));
  if (!daemon.Held || link(other.c_str(), LockFileName().c_str()) != 0) {
    State.SkipWithError("the holder did not take its locks (too many files?)");
    return;
  }
  for (auto _ : State) {
    const TSiteDaemon found = FindSiteDaemon();
    if (found.Pid != 0 || found.Other != daemon.Pid()) State.SkipWithError("another site's daemon was taken");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindAnotherSitesDaemonAtTheName)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The signal after the line: one call on the process held (signal 0 here).
void BM_SignalTheProcessHeld(benchmark::State& State) {
  TBenchSite site;
  THolder daemon(LockFileName(), 1000);
  TDaemonProcess process;
  if (!daemon.Held || !process.Take(daemon.Pid())) {
    State.SkipWithError("the daemon was not taken");
    return;
  }
  for (auto _ : State) benchmark::DoNotOptimize(process.Signal(0));
}
BENCHMARK(BM_SignalTheProcessHeld)->Unit(benchmark::kMicrosecond);

}  // namespace
