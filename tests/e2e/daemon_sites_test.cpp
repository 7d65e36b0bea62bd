// Two sites on one machine, each under a KELVA_ROOT of its own, and what
// their operator's commands may reach: a command of one site never signals
// the other site's daemon or another program, whatever its pid file names
// (a pid taken again, a hard-link copy of the other site's tree, a process
// of another program) or its lock file's name leads to (a hard link to the
// other site's lock file); a restart whose start would refuse the lock file
// leaves the running daemon running; commands whose output is a pipe nobody
// reads still end, and a restart still stops and starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>

#include "tests/e2e/process.h"
#include "tests/support/file_locks.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// One site: its root, its one-line configuration, and the commands run for it.
class TSite {
 public:
  TSite() {
    for (const char* d : {"/var/run", "/var/log", "/var/kelva", "/etc/kelva", "/var/lock"})
      std::filesystem::create_directories(Root.Path() + d);
    Env = {{"KELVA_ROOT", Root.Path()}, {"TZ", "UTC"}};
    Root.Write("etc/kelva/dev.ini", "[DIRECT]\n#STAT: ; line statistics\n>1.1.1.1:5,0\n");
    Root.Write("etc/kelva/kelva.conf",
               "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n[COMMUNICATION]\nHUX=NOUSE\n[INIT]\nDEVICEINI=" +
                   Root.File("etc/kelva/dev.ini") + "\n");
  }
  std::string Conf() const { return Root.File("etc/kelva/kelva.conf"); }
  std::string PidFile() const { return Root.File("var/run/kelvad.pid"); }
  std::string LockFile() const { return Root.File("var/run/kelvad.pid.lock"); }
  std::string Log() const { return ReadFile(Root.File("var/log/kelva.log")); }
  TProcessResult Kelvad(std::vector<std::string> Args) const {
    Args.insert(Args.begin(), KelvadPath());
    return RunProgram(Args, Env, 60000);
  }
  std::string Status() const { return Kelvad({"status"}).Out; }
  // The daemon in the foreground, once it has written its pid file.
  ::testing::AssertionResult Start() {
    Daemon =
        std::make_unique<TProcess>(std::vector<std::string>{KelvadPath(), "-n", "-l", "-f" + Conf(), "start"}, Env);
    const std::string pid = std::to_string(Daemon->Pid()) + "\n";
    if (WaitFor([&] { return ReadFile(PidFile()) == pid && Log().find("kelvad daemon started") != std::string::npos; },
                20000))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the daemon did not start: " << Log();
  }
  pid_t Pid() const { return Daemon ? Daemon->Pid() : -1; }

  TTempDir Root;
  std::map<std::string, std::string> Env;
  std::unique_ptr<TProcess> Daemon;
};

// A process runs (a zombie holds no lock and runs nothing).
bool Alive(pid_t Pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(Pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A daemon a start detached: ended by its pid when the test leaves early.
struct TDetached {
  pid_t Pid = 0;
  ~TDetached() {
    if (Pid > 0 && kill(Pid, 0) == 0) kill(Pid, SIGKILL);
  }
};

// Puts a link to Target in place of Name at once (a running daemon whose
// file goes makes it again at once): a hard link, or a symbolic one.
bool LinkInPlace(const std::string& Target, const std::string& Name, bool Symbolic) {
  const std::string temp = Name + ".link";
  return (Symbolic ? symlink(Target.c_str(), temp.c_str()) : link(Target.c_str(), temp.c_str())) == 0 &&
         rename(temp.c_str(), Name.c_str()) == 0;
}

const std::regex kStarted("daemon kelvad started with pid ([0-9]+)\n");

// The site's restart; Started: the daemon it says it started (ended at the
// test's end if it still runs).
TProcessResult Restart(TSite& Site, TDetached& Started) {
  TProcessResult r = Site.Kelvad({"-l", "-f" + Site.Conf(), "restart"});
  std::smatch m;
  if (std::regex_search(r.Out, m, kStarted)) Started.Pid = std::stoi(m[1]);
  return r;
}

// How long a command that signals nothing may take: it looks, says what it
// found and ends. A stop that took another program for the daemon waits
// its 31 rounds.
constexpr int kNoSignalMs = 15000;

class TwoSites : public ::testing::Test {
 protected:
  TSite X, Y;
};

// Site X is stopped and Y runs. Whatever X's files say (its pid file names
// Y's daemon, as a pid taken again would; X's tree is a hard-link copy of
// Y's; its pid file names a process of another program that holds a pair of
// one-byte locks on a file of its own), X's status says stopped, X's view
// says its daemon is not running, X's stop signals nothing and names what it
// found, and X's restart signals nothing: it starts X's daemon, or refuses
// the linked lock file.
TEST_F(TwoSites, ACommandOfAStoppedSiteReachesNoOtherProcess) {
  ASSERT_TRUE(Y.Start());
  const std::string y = std::to_string(Y.Pid());
  // X ran and was killed: its semaphore set and its status files stay, and
  // a view that took another process for X's daemon would show them.
  ASSERT_TRUE(X.Start());
  ASSERT_TRUE(WaitFor(
      [&] {
        return X.Kelvad({"-u", "dout"}).Out.find("STAT") != std::string::npos;
      },
      20000))
      << X.Log();
  ASSERT_EQ(X.Daemon->Stop(SIGKILL, 10000), 128 + SIGKILL);
  TByteLocks other(X.Root.File("other.lock"), true, true);
  ASSERT_TRUE(other.Held);
  const std::string otherPid = std::to_string(other.Pid());
  const std::string links = "file '" + X.LockFile() + "' has more than one hard link";
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    std::string Found;     // what status and stop say they found first
    std::string StopRest;  // the rest of what stop says
    std::string Refused;   // what restart refuses with; "" when it starts X's daemon
  };
  const auto staleText = [&](const std::string& Pid) {
    return "stale text \"" + Pid + "\" in file '" + X.PidFile() + "': no daemon holds the lock, delete pid file\n" +
           "pid file deleted\n";
  };
  const TCase cases[] = {
      {"the pid file names the other site's daemon", [&] { X.Root.Write("var/run/kelvad.pid", y + "\n"); }, "",
       staleText(y), ""},
      {"the pid file names another program's process", [&] { X.Root.Write("var/run/kelvad.pid", otherPid + "\n"); }, "",
       staleText(otherPid), ""},
      {"a hard-link copy of the other site's tree",
       [&] {
         std::filesystem::remove_all(X.Root.File("var"));
         ASSERT_EQ(system(("cp -al '" + Y.Root.File("var") + "' '" + X.Root.Path() + "/'").c_str()), 0);
       },
       links + "\nfile '" + X.LockFile() + "' is locked by the process at pid " + y +
           ", which is no daemon of this site\n",
       "file '" + X.PidFile() + "' has more than one hard link\ndaemon not running\n", "FATAL: " + links + "\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Arrange();
    EXPECT_EQ(X.Status(), c.Found + "service is stopped\n");
    TProcessResult view = X.Kelvad({"-u", "dout"});
    EXPECT_EQ(view.Out, "kelva not running...\n");
    const Clock::time_point asked = Clock::now();
    TProcessResult stop = X.Kelvad({"stop"});
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(kNoSignalMs));
    EXPECT_EQ(stop.ExitCode, 0);
    EXPECT_EQ(stop.Out, c.Found + c.StopRest);
    EXPECT_TRUE(Alive(Y.Pid()));
    EXPECT_TRUE(other.Untouched());

    c.Arrange();
    TDetached started;
    TProcessResult restart = Restart(X, started);
    if (c.Refused.empty()) {
      EXPECT_EQ(restart.ExitCode, 0) << restart.Err;
      EXPECT_EQ(restart.Out,
                c.Found + c.StopRest + "daemon kelvad started with pid " + std::to_string(started.Pid) + "\n");
      ASSERT_GT(started.Pid, 0) << restart.Out << X.Log();
      EXPECT_EQ(X.Status(), "service is started\n");
      TProcessResult stopX = X.Kelvad({"stop"});
      EXPECT_NE(stopX.Out.find("\ndaemon stopped\n"), std::string::npos) << stopX.Out;
      EXPECT_TRUE(WaitFor([&] { return !Alive(started.Pid); }, 10000));
    } else {
      EXPECT_EQ(restart.ExitCode, 1);
      EXPECT_EQ(restart.Out, "");
      EXPECT_EQ(restart.Err, c.Refused);
      EXPECT_EQ(started.Pid, 0);
    }
    EXPECT_TRUE(Alive(Y.Pid()));
    EXPECT_TRUE(other.Untouched());
  }
  // The hard-link copy gone, Y's files have one name again.
  std::filesystem::remove_all(X.Root.File("var"));
  EXPECT_EQ(Y.Status(), "service is started\n");
  EXPECT_EQ(ReadFile(Y.PidFile()), y + "\n");
}

// X and Y run, and X's lock file name is made a hard link to Y's lock file:
// X's daemon cannot make its file again and runs on with its own. X's status
// and stop find X's daemon by its pid file, not Y's by the lock at the name;
// stop ends X, and Y runs on with its pid file.
TEST_F(TwoSites, ALockFileNameLinkedToTheOtherSitesLockLeadsToNoOtherDaemon) {
  ASSERT_TRUE(Y.Start());
  ASSERT_TRUE(X.Start());
  const std::string x = std::to_string(X.Pid()), y = std::to_string(Y.Pid());
  // Put in place at once: X's daemon would make its file again at once.
  ASSERT_TRUE(LinkInPlace(Y.LockFile(), X.LockFile(), false));
  const std::string links = "file '" + X.LockFile() + "' has more than one hard link";
  ASSERT_TRUE(WaitFor([&] { return X.Log().find("can't be made again: " + links) != std::string::npos; }, 20000))
      << X.Log();
  const std::string found = links + "\nfile '" + X.LockFile() + "' is locked by the process at pid " + y +
                            ", which is no daemon of this site\nthe daemon at pid " + x +
                            " holds its lock in a file no longer named '" + X.LockFile() + "'\n";
  EXPECT_EQ(X.Status(), found + "service is started\n");
  TProcessResult stop = X.Kelvad({"stop"});
  EXPECT_EQ(stop.ExitCode, 0);
  EXPECT_TRUE(std::regex_match(stop.Out.substr(std::min(found.size(), stop.Out.size())),
                               std::regex("send SIGTERM to daemon at pid " + x + "\\.+\ndaemon stopped\n")))
      << stop.Out;
  EXPECT_EQ(stop.Out.rfind(found, 0), 0u) << stop.Out;
  TProcessResult end;
  ASSERT_TRUE(X.Daemon->Wait(end, 10000)) << X.Log();
  EXPECT_EQ(end.ExitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(X.PidFile()));
  EXPECT_TRUE(Alive(Y.Pid()));
  EXPECT_EQ(ReadFile(Y.PidFile()), y + "\n");
  EXPECT_EQ(X.Status(), links + "\nfile '" + X.LockFile() + "' is locked by the process at pid " + y +
                            ", which is no daemon of this site\nservice is stopped\n");
  ASSERT_EQ(unlink(X.LockFile().c_str()), 0);
  EXPECT_EQ(Y.Status(), "service is started\n");
}

// A pid taken again for real: in a pid namespace of its own (where the test
// may make one), X's daemon is killed and Y's daemon is started with its
// pid. X's status says stopped and X's stop leaves Y's daemon running.
TEST_F(TwoSites, APidTakenAgainByTheOtherSitesDaemonIsNotSignalled) {
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is missing";
  if (RunProgram({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                  "echo 1 > /proc/sys/kernel/ns_last_pid"})
          .ExitCode != 0)
    GTEST_SKIP() << "no pid namespace of the test's own, or its pids cannot be chosen";
  // Inside the namespace the shell is pid 1; every process it starts ends
  // with it. Exit code 3: the pid was not taken again.
  const std::string script = R"sh(
k=$1; x=$2; y=$3
wait_pid() { i=0; while [ "$(cat "$1/var/run/kelvad.pid" 2>/dev/null)" != "$2" ]; do
  i=$((i+1)); [ $i -lt 400 ] || exit 2; sleep 0.05; done; }
KELVA_ROOT=$x "$k" -n -l -f"$x/etc/kelva/kelva.conf" start >/dev/null & a=$!
wait_pid "$x" $a
kill -9 $a; wait $a 2>/dev/null
echo $((a-1)) > /proc/sys/kernel/ns_last_pid
KELVA_ROOT=$y "$k" -n -l -f"$y/etc/kelva/kelva.conf" start >/dev/null & b=$!
[ $b = $a ] || exit 3
wait_pid "$y" $b
echo "pid $b"
KELVA_ROOT=$x "$k" status
KELVA_ROOT=$x "$k" stop
sleep 1
if kill -0 $b 2>/dev/null; then echo "y runs"; else echo "y ended"; fi
KELVA_ROOT=$y "$k" stop >/dev/null
wait $b
)sh";
  TProcessResult r = RunProgram({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script, "sh",
                                 KelvadPath(), X.Root.Path(), Y.Root.Path()},
                                {{"TZ", "UTC"}}, 120000);
  if (r.ExitCode == 3) GTEST_SKIP() << "the namespace gave the pid to another process";
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err << X.Log() << Y.Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.Out, m, std::regex("^pid ([0-9]+)\n"))) << r.Out << r.Err;
  const std::string pid = m[1];
  EXPECT_EQ(r.Out, "pid " + pid + "\nservice is stopped\nstale text \"" + pid + "\" in file '" + X.PidFile() +
                       "': no daemon holds the lock, delete pid file\npid file deleted\ny runs\n")
      << r.Err;
}

// A restart whose start would refuse the lock file (a link at its name: a
// symbolic or a hard link to a file elsewhere, or a second hard link of the
// daemon's own file) refuses before it stops anything: the daemon runs on,
// the restart says why as the start would and ends with 1.
TEST_F(TwoSites, ARestartThatCannotStartLeavesTheDaemonRunning) {
  const std::string lock = X.LockFile();
  const std::string target = X.Root.Write("target.txt", "keep\n");
  const std::string links = "FATAL: file '" + lock + "' has more than one hard link\r\n";
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    std::string Refused;
  };
  const TCase cases[] = {
      {"a symbolic link to a file elsewhere", [&] { ASSERT_TRUE(LinkInPlace(target, lock, true)); },
       "FATAL: file '" + lock + "' is a symbolic link\r\n"},
      {"a hard link to a file elsewhere", [&] { ASSERT_TRUE(LinkInPlace(target, lock, false)); }, links},
      {"a second hard link of the lock file",
       [&] { ASSERT_EQ(link(lock.c_str(), X.Root.File("var/run/other").c_str()), 0); }, links},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(lock);
    std::filesystem::remove(X.Root.File("var/run/other"));
    ASSERT_TRUE(X.Start());
    c.Arrange();
    TDetached started;
    TProcessResult restart = Restart(X, started);
    EXPECT_EQ(restart.ExitCode, 1);
    EXPECT_EQ(restart.Out, "");
    EXPECT_EQ(restart.Err, c.Refused);
    EXPECT_TRUE(Alive(X.Pid()));
    EXPECT_NE(X.Status().find("service is started\n"), std::string::npos);
    EXPECT_EQ(ReadFile(target), "keep\n");
    EXPECT_EQ(X.Daemon->Stop(SIGTERM, 10000), 0) << X.Log();
    X.Daemon.reset();
  }
}

// status, a one-shot view, stop and restart with their standard output a
// pipe that is full and never read: each gives up its lines once they have
// waited the start's time for them (2 s), so each ends within that and its
// own work; stop and restart end the running daemon, and restart starts
// another.
TEST_F(TwoSites, CommandsIntoAFullPipeEnd) {
  // The output's wait, one stop of a daemon at rest (its rounds of 1 s; the
  // daemon ends within one), and a start's load and its own output's wait,
  // with room for a busy machine.
  constexpr int kCommandMs = 20000;
  TFullPipe out;
  ASSERT_TRUE(X.Start());
  auto run = [&](const std::string& Command) {
    const pid_t pid = StartWithOutput({KelvadPath(), "-l", "-u", "-f" + X.Conf(), Command}, X.Env, out.WriteEnd());
    TDetached left{pid};
    const int code = WaitEnd(pid, kCommandMs);
    if (code != -2) left.Pid = 0;
    return code;
  };
  EXPECT_EQ(run("status"), 0);
  EXPECT_EQ(run("dout"), 0);
  EXPECT_TRUE(Alive(X.Pid()));

  EXPECT_EQ(run("restart"), 0);
  TProcessResult end;
  ASSERT_TRUE(X.Daemon->Wait(end, 10000)) << X.Log();
  EXPECT_EQ(end.ExitCode, 0);
  TDetached second{std::atoi(ReadFile(X.PidFile()).c_str())};
  EXPECT_NE(second.Pid, X.Pid());
  EXPECT_TRUE(second.Pid > 0 && Alive(second.Pid)) << X.Log();
  EXPECT_EQ(X.Status(), "service is started\n");

  EXPECT_EQ(run("stop"), 0);
  EXPECT_TRUE(WaitFor([&] { return !Alive(second.Pid); }, 10000));
  EXPECT_EQ(X.Status(), "service is stopped\n");
}

}  // namespace
