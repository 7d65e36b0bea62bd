// The daemon's life on a one-line site: a script whose main block never ends
// (at start and at a reload) is reported, stopped at the end of its time and
// never makes the daemon unstoppable; of two starts at once exactly one runs,
// and a start still loading is seen by status and stop; the pid file names
// the live process across a reload, and a killed daemon's file bars no later
// start; a named pipe in a file's place keeps the running site; closed
// standard descriptors lose no log line; status files of another
// configuration are never shown; start-up warnings of the configuration; a
// lock that cannot be taken ends the start; stop signals only the lock's
// holder, whatever the files' texts say; pid and lock files that are no
// regular files are refused at once; restart after a daemon that does not
// stop leaves a daemon running, and without a daemon takes any pid file as
// stale; a lock file removed or replaced under a running daemon leaves one
// daemon; another program's lock of the lock file names no daemon; a start
// that fails after the lock file was removed leaves the running daemon
// running; a start whose output nobody reads leaves a daemon; a long
// StringReplace of a script ends at the main block's time and at the stop.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/process.h"
#include "tests/support/file_locks.h"
#include "tests/support/temp_dir.h"

namespace {

const char kDevices[] = "[DIRECT]\n#STAT: ; line statistics\n>1.1.1.1:5,0\n";
const char kLoopingScript[] = "[CODE]\nbegin\n  while True do ;\nend.\n";

class DaemonLife : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/var/run", "/var/log", "/var/kelva", "/etc/kelva", "/var/lock", "/htdocs"})
      std::filesystem::create_directories(Root.Path() + d);
    Env = {{"KELVA_ROOT", Root.Path()}, {"TZ", "UTC"}};
  }
  // The main configuration of a one-line site in one-file mode; Extra is
  // added at its end.
  std::string Conf(const std::string& Extra = "") {
    return Root.Write("etc/kelva/kelva.conf",
                      "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n[COMMUNICATION]\nHUX=NOUSE\n"
                      "[INIT]\nDEVICEINI=" +
                          DevIni() + "\n" + Extra);
  }
  std::string DevIni() const { return Root.File("etc/kelva/dev.ini"); }
  void Devices(const std::string& Text) { Root.Write("etc/kelva/dev.ini", Text); }
  std::string Log() const { return ReadFile(Root.Path() + "/var/log/kelva.log"); }
  bool LogHas(const std::string& Text) const { return Log().find(Text) != std::string::npos; }
  bool WaitLog(const std::string& Text, int Ms) const {
    return WaitFor([&] { return LogHas(Text); }, Ms);
  }
  std::string PidFile() const { return Root.Path() + "/var/run/kelvad.pid"; }
  std::string RunDir() const { return Root.Path() + "/var/run"; }
  // What a running daemon writes when it made its lock file Lock again.
  static std::string Renewed(const std::string& Lock) {
    return "Warning: file '" + Lock + "' was removed or replaced: made again and locked";
  }
  TProcessResult Kelvad(std::vector<std::string> Args) {
    Args.insert(Args.begin(), KelvadPath());
    return RunProgram(Args, Env, 60000);
  }
  std::unique_ptr<TProcess> Start(const std::string& ConfFile) {
    return std::make_unique<TProcess>(std::vector<std::string>{KelvadPath(), "-n", "-l", "-f" + ConfFile, "start"},
                                      Env);
  }
  size_t LogCount(const std::string& Text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find(Text); p != std::string::npos; p = log.find(Text, p + 1)) ++n;
    return n;
  }
  bool WaitLogCount(const std::string& Text, size_t Count, int Ms) const {
    return WaitFor([&] { return LogCount(Text) >= Count; }, Ms);
  }
  std::string Status() { return Kelvad({"status"}).Out; }

  TTempDir Root;
  std::map<std::string, std::string> Env;
};

using Clock = std::chrono::steady_clock;

// The file watcher looks every 10 s and takes a change once it has held for
// one look: a change is seen within 20 s; the bound leaves room for a busy
// machine.
constexpr int kChangeSeenMs = 45000;

// The main block's time in the tests that let it run out, and in those that
// stop it earlier (far beyond what they need).
const char kShortLimitMs[] = "2000";
const char kShortLimitText[] = "2 s";
const char kLongLimitMs[] = "300000";

// Only a build with assertions (Debug) reads KELVA_SCRIPT_MAIN_LIMIT_MS: a
// production daemon keeps the main block's 30 s whatever its environment.
// Where a test needs the short time, other builds skip it.
#ifdef NDEBUG
#define SKIP_WITHOUT_SHORT_LIMIT() \
  GTEST_SKIP() << "needs KELVA_SCRIPT_MAIN_LIMIT_MS, which only builds with assertions (Debug) read"
#else
#define SKIP_WITHOUT_SHORT_LIMIT() static_cast<void>(0)
#endif

// A daemon a start detached: ended by its pid when the test leaves early.
struct TDetached {
  pid_t Pid = 0;
  ~TDetached() {
    if (Pid > 0 && kill(Pid, 0) == 0) kill(Pid, SIGKILL);
  }
};

// The CPU time a process has used (user and system), in seconds; -1 when
// it is gone.
double CpuSeconds(pid_t Pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(Pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));  // from the state, the third field
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits until the process has used less than Share of one core over the
// last WindowMs.
bool CpuFallsBelow(pid_t Pid, double Share, int WindowMs, int Ms) {
  std::deque<std::pair<Clock::time_point, double>> seen;
  return WaitFor(
      [&] {
        const Clock::time_point now = Clock::now();
        const double cpu = CpuSeconds(Pid);
        if (cpu < 0) return false;
        seen.emplace_back(now, cpu);
        const auto window = std::chrono::milliseconds(WindowMs);
        while (seen.size() > 2 && now - seen[1].first >= window) seen.pop_front();
        const double span = std::chrono::duration<double>(now - seen.front().first).count();
        return now - seen.front().first >= window && (cpu - seen.front().second) / span < Share;
      },
      Ms);
}

// How soon after SIGTERM a daemon whose script's main block never ends must
// be gone: the stop command waits 31 rounds of a second before it kills, so
// a daemon that needs them fails, while a loaded machine has room to end the
// script, stop the threads and leave.
constexpr int kStopAfterSignalMs = 10000;

long MsSince(Clock::time_point T) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - T).count());
}

TEST_F(DaemonLife, ReloadIntoALoopingMainBlockStillStops) {
  Env["KELVA_SCRIPT_MAIN_LIMIT_MS"] = kLongLimitMs;
  Devices(kDevices);
  auto daemon = Start(Conf());
  const std::string pid = std::to_string(daemon->Pid());
  ASSERT_TRUE(WaitLog("kelvad daemon started", 20000)) << Log();

  Devices(std::string(kDevices) + kLoopingScript);
  // The new main block runs in the check of the changed files, while the
  // running site goes on.
  ASSERT_TRUE(WaitLog("Warning: the main block of the script in '" + DevIni() + "' is still running (10 s)", 60000))
      << Log();
  EXPECT_FALSE(LogHas("try reload configuration"));
  // The pid file still names the running daemon.
  EXPECT_EQ(ReadFile(PidFile()), pid + "\n");
  EXPECT_EQ(Kelvad({"status"}).Out, "service is started\n");
  TProcessResult again = Kelvad({"-n", "-f" + Conf(), "start"});
  EXPECT_EQ(again.ExitCode, 1);
  EXPECT_EQ(again.Out, "KELVAD: already running\n");

  // The stop command runs beside the test: the daemon must be gone soon
  // after the command sent its signal (it says so just before), whatever
  // rounds the command itself still waits.
  TProcess stopper({KelvadPath(), "stop"}, Env);
  ASSERT_TRUE(stopper.WaitOutput("send SIGTERM to daemon at pid " + pid, 30000)) << stopper.OutText();
  const Clock::time_point asked = Clock::now();
  TProcessResult end;
  ASSERT_TRUE(daemon->Wait(end, kStopAfterSignalMs)) << Log();
  EXPECT_LE(MsSince(asked), kStopAfterSignalMs);
  TProcessResult stop;
  ASSERT_TRUE(stopper.Wait(stop, 35000));
  EXPECT_EQ(end.ExitCode, 0);
  EXPECT_EQ(stop.ExitCode, 0);
  EXPECT_EQ(stop.Out.rfind("send SIGTERM to daemon at pid " + pid + ".", 0), 0u) << stop.Out;
  EXPECT_NE(stop.Out.find("\ndaemon stopped\n"), std::string::npos) << stop.Out;
  EXPECT_FALSE(std::filesystem::exists(PidFile()));
  EXPECT_TRUE(
      LogHas("Info: configuration loading stopped: script error: " + DevIni() + "(6:3) Error: Script terminated"))
      << Log();
  EXPECT_TRUE(LogHas("program terminate"));
}

TEST_F(DaemonLife, LoopingMainBlockAtStartIsReportedAndEndsOnSIGTERM) {
  Env["KELVA_SCRIPT_MAIN_LIMIT_MS"] = kLongLimitMs;
  Devices(std::string(kDevices) + kLoopingScript);
  auto daemon = Start(Conf());
  const std::string warning = "Warning: the main block of the script in '" + DevIni() + "' is still running (10 s)";
  ASSERT_TRUE(WaitLog(warning, 30000)) << Log();
  EXPECT_FALSE(std::filesystem::exists(PidFile()));  // not started yet
  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(daemon->Stop(SIGTERM, kStopAfterSignalMs), 0);
  EXPECT_LE(MsSince(asked), kStopAfterSignalMs);
  EXPECT_TRUE(
      LogHas("Info: configuration loading stopped: script error: " + DevIni() + "(6:3) Error: Script terminated"))
      << Log();
  EXPECT_TRUE(LogHas("program terminate"));
  EXPECT_FALSE(std::filesystem::exists(PidFile()));
}

// The script's main block is stopped at the end of its time: a start ends
// on the FATAL road; at a reload the running site goes on, the next good
// edit loads, and the daemon's CPU falls back to idle.
TEST_F(DaemonLife, AMainBlockPastItsTimeIsStopped) {
  SKIP_WITHOUT_SHORT_LIMIT();
  Env["KELVA_SCRIPT_MAIN_LIMIT_MS"] = kShortLimitMs;
  const std::string stopped =
      "script error: " + DevIni() + "(6:3) Error: script main block stopped after " + kShortLimitText;
  Devices(std::string(kDevices) + kLoopingScript);
  TProcessResult start = Kelvad({"-l", "-f" + Conf(), "start"});
  EXPECT_EQ(start.ExitCode, 1);
  EXPECT_EQ(start.Out, "");
  EXPECT_EQ(start.Err, "FATAL: " + stopped + "\r\n");
  EXPECT_TRUE(LogHas("Error: " + stopped + "\n")) << Log();
  EXPECT_EQ(Status(), "service is stopped\n");

  Devices(kDevices);
  auto daemon = Start(Conf());
  ASSERT_TRUE(WaitLogCount("kelvad daemon started", 1, 20000)) << Log();
  Devices(std::string(kDevices) + kLoopingScript);
  ASSERT_TRUE(WaitLog("Warning: reload failed, the running configuration is kept", kChangeSeenMs)) << Log();
  EXPECT_EQ(LogCount("Error: " + stopped + "\n"), 2u) << Log();
  EXPECT_EQ(LogCount("try reload configuration"), 0u);
  Devices(std::string(kDevices) + "#STAT: ; two\n>1.1.1.2:5,0\n");
  ASSERT_TRUE(WaitLog("prepare data for DeviceStat: in total of devices:2", kChangeSeenMs)) << Log();
  EXPECT_EQ(LogCount("try reload configuration"), 1u);
  // 97 % of a core while a main block loops; a daemon at rest uses little.
  EXPECT_TRUE(CpuFallsBelow(daemon->Pid(), 0.25, 3000, 30000));
  EXPECT_EQ(daemon->Stop(SIGTERM, 10000), 0);
}

// Two starts at the same instant, twenty times: one daemon runs, its start
// says so and ends with 0; the other start says "already running" and ends
// with 1, and never loads.
TEST_F(DaemonLife, OfTwoStartsAtOnceOneRuns) {
  Devices(kDevices);
  const std::string conf = Conf();
  const std::regex started("daemon kelvad started with pid ([0-9]+)\n");
  for (int round = 1; round <= 20; ++round) {
    TProcess first({KelvadPath(), "-l", "-f" + conf, "start"}, Env);
    TProcess second({KelvadPath(), "-l", "-f" + conf, "start"}, Env);
    TProcessResult a, b;
    ASSERT_TRUE(first.Wait(a, 60000));
    ASSERT_TRUE(second.Wait(b, 60000));
    const TProcessResult& won = a.ExitCode == 0 ? a : b;
    const TProcessResult& lost = a.ExitCode == 0 ? b : a;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(won.Out, m, started)) << round << ": " << a.Out << b.Out << Log();
    TDetached daemon{std::stoi(m[1])};
    EXPECT_EQ(lost.ExitCode, 1) << round;
    EXPECT_EQ(lost.Out, "KELVAD: already running\n") << round;
    EXPECT_EQ(LogCount("reading " + conf), static_cast<size_t>(round)) << round;
    ASSERT_TRUE(WaitFor([&] { return ReadFile(PidFile()) == std::string(m[1]) + "\n"; }, 20000)) << Log();
    EXPECT_EQ(Status(), "service is started\n");
    ASSERT_EQ(kill(daemon.Pid, SIGTERM), 0);
    ASSERT_TRUE(WaitLogCount("program terminate", static_cast<size_t>(round), 20000)) << round << Log();
    EXPECT_FALSE(std::filesystem::exists(PidFile()));
    // The lock goes with the process, just after its last log line.
    ASSERT_TRUE(WaitFor([&] { return Status() == "service is stopped\n"; }, 20000)) << round << Log();
  }
  EXPECT_EQ(LogCount("kelvad daemon started"), 20u);
  EXPECT_EQ(LogCount("program terminate"), 20u);
}

// While a start loads (here a main block that runs on), status says the
// daemon is starting, another start is refused, and stop finds it by its
// lock and ends it; the start then ends with 1.
TEST_F(DaemonLife, AStartStillLoadingIsSeenByStatusAndStop) {
  Env["KELVA_SCRIPT_MAIN_LIMIT_MS"] = kLongLimitMs;
  Devices(std::string(kDevices) + kLoopingScript);
  TProcess start({KelvadPath(), "-l", "-f" + Conf(), "start"}, Env);
  ASSERT_TRUE(WaitLog("script compiled successfully", 20000)) << Log();
  EXPECT_EQ(Status(), "service is starting\n");
  TProcessResult again = Kelvad({"-n", "-f" + Conf(), "start"});
  EXPECT_EQ(again.ExitCode, 1);
  EXPECT_EQ(again.Out, "KELVAD: already running\n");
  TProcessResult stop = Kelvad({"stop"});
  EXPECT_EQ(stop.ExitCode, 0);
  EXPECT_TRUE(std::regex_match(
      stop.Out, std::regex("send SIGTERM to daemon at pid " + std::to_string(start.Pid()) + "\\.+\ndaemon stopped\n")))
      << stop.Out;
  // The start never got as far as a running daemon: it says so.
  TProcessResult ended;
  ASSERT_TRUE(start.Wait(ended, 10000));
  EXPECT_EQ(ended.ExitCode, 1);
  EXPECT_EQ(ended.Out, "KELVAD: the start did not complete\n");
  EXPECT_TRUE(LogHas("Error: the start did not complete\n")) << Log();
  EXPECT_EQ(Status(), "service is stopped\n");
  EXPECT_TRUE(LogHas("configuration loading stopped: script error: " + DevIni() + "(6:3) Error: Script terminated"))
      << Log();
}

// A named pipe put in place of the description file: the check of the
// changed files refuses it at once, the running site goes on, the next good
// edit loads, and stop ends the daemon in its time.
TEST_F(DaemonLife, ANamedPipeInPlaceOfADescriptionFileKeepsTheSite) {
  Devices(kDevices);
  auto daemon = Start(Conf());
  ASSERT_TRUE(WaitLog("kelvad daemon started", 20000)) << Log();
  std::filesystem::remove(DevIni());
  ASSERT_EQ(mkfifo(DevIni().c_str(), 0644), 0);
  ASSERT_TRUE(WaitLog("Warning: reload failed, the running configuration is kept", kChangeSeenMs)) << Log();
  EXPECT_TRUE(LogHas("Error: file '" + DevIni() + "' is not a regular file\n")) << Log();
  std::filesystem::remove(DevIni());
  Devices(std::string(kDevices) + "#STAT: ; two\n>1.1.1.2:5,0\n");
  ASSERT_TRUE(WaitLog("prepare data for DeviceStat: in total of devices:2", kChangeSeenMs)) << Log();
  const Clock::time_point asked = Clock::now();
  TProcessResult stop = Kelvad({"stop"});
  EXPECT_LE(MsSince(asked), kStopAfterSignalMs);
  EXPECT_NE(stop.Out.find("\ndaemon stopped\n"), std::string::npos) << stop.Out;
  TProcessResult end;
  ASSERT_TRUE(daemon->Wait(end, 10000));
  EXPECT_EQ(end.ExitCode, 0);
  EXPECT_TRUE(LogHas("program terminate"));
}

// A description file above the size of a settings file (16 MB): the start
// ends on the FATAL road naming it; at a reload the running site goes on.
TEST_F(DaemonLife, ADescriptionFileAboveTheLimitIsRefused) {
  const std::string tooLarge = "file '" + DevIni() + "' is larger than 16 MB";
  auto oversize = [&] {
    Devices(kDevices);
    ASSERT_EQ(truncate(DevIni().c_str(), 16 * 1024 * 1024 + 1), 0);  // sparse: cheap to make
  };
  oversize();
  TProcessResult start = Kelvad({"-l", "-f" + Conf(), "start"});
  EXPECT_EQ(start.ExitCode, 1);
  EXPECT_EQ(start.Err, "FATAL: " + tooLarge + "\r\n");
  EXPECT_EQ(Status(), "service is stopped\n");

  Devices(kDevices);
  auto daemon = Start(Conf());
  ASSERT_TRUE(WaitLog("kelvad daemon started", 20000)) << Log();
  oversize();
  ASSERT_TRUE(WaitLog("Warning: reload failed, the running configuration is kept", kChangeSeenMs)) << Log();
  EXPECT_TRUE(LogHas("Error: " + tooLarge + "\n")) << Log();
  EXPECT_FALSE(LogHas("try reload configuration"));
  EXPECT_EQ(Status(), "service is started\n");
  EXPECT_EQ(daemon->Stop(SIGTERM, 10000), 0);
}

TEST_F(DaemonLife, KilledDaemonLeavesNoBarToTheNextStart) {
  Devices(kDevices);
  auto first = Start(Conf());
  const std::string firstPid = std::to_string(first->Pid());
  ASSERT_TRUE(WaitFor([&] { return ReadFile(PidFile()) == firstPid + "\n"; }, 20000)) << Log();
  ASSERT_EQ(first->Stop(SIGKILL, 10000), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(PidFile()));
  EXPECT_EQ(Kelvad({"status"}).Out, "service is stopped\n");

  auto second = Start(Conf());
  const std::string secondPid = std::to_string(second->Pid());
  ASSERT_TRUE(WaitFor([&] { return ReadFile(PidFile()) == secondPid + "\n"; }, 20000)) << Log();
  EXPECT_TRUE(LogHas("stale pid file of process " + firstPid + " removed")) << Log();
  EXPECT_EQ(Kelvad({"status"}).Out, "service is started\n");
  TProcessResult again = Kelvad({"-n", "-f" + Conf(), "start"});
  EXPECT_EQ(again.ExitCode, 1);
  EXPECT_EQ(again.Out, "KELVAD: already running\n");
  EXPECT_EQ(second->Stop(SIGTERM, 10000), 0);
  EXPECT_FALSE(std::filesystem::exists(PidFile()));
}

// Runs kelvad with some of its standard descriptors closed (the others on
// /dev/null); the pid, or -1.
pid_t StartWithClosed(const std::vector<std::string>& Args, const std::map<std::string, std::string>& Env,
                      const std::vector<int>& Closed) {
  TExecImage image(Args, Env);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  if (null > 2) close(null);
  for (int fd : Closed) close(fd);
  image.Exec();
}

TEST_F(DaemonLife, ClosedStandardDescriptorsLoseNoLogLine) {
  Devices(kDevices);
  const std::string conf = Conf();
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    std::filesystem::remove(Root.Path() + "/var/log/kelva.log");
    pid_t pid = StartWithClosed({KelvadPath(), "-n", "-l", "-f" + conf, "start"}, Env, closed);
    ASSERT_GT(pid, 0);
    bool started = WaitLog("kelvad daemon started", 20000);
    kill(pid, SIGTERM);
    int code = WaitEnd(pid, 10000);
    if (code == -2) {
      kill(pid, SIGKILL);
      WaitEnd(pid, 5000);
    }
    EXPECT_TRUE(started) << "closed " << closed[0] << " of " << closed.size() << ":\n" << Log();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(LogHas("program terminate")) << Log();
  }
}

TEST_F(DaemonLife, StartUpTellsWhatTheConfigurationMisses) {
  // One line without KELVACOUNT: the files of a numbered configuration are
  // no files of it.
  Devices(kDevices);
  Root.Write("var/kelva/dout1.xml", "<?xml version=\"1.0\"?><dout dnr=\"0\"><stale/></dout>\n");
  const uint16_t http = FreePort();
  const std::string noRoot = Root.Path() + "/nohtdocs";
  const std::string firstConf = Conf(
      "[CONNECT]\nLOGIN=site\nPASSWORD=secret-of-25-characters!\n"
      "[HTTP]\nLISTEN=127.0.0.1\nPORT=" +
      std::to_string(http) + "\nDOCROOT=" + noRoot + "\n");
  auto daemon = Start(firstConf);
  ASSERT_TRUE(WaitLog("kelvad daemon started", 20000)) << Log();
  EXPECT_TRUE(LogHas("Error: can't open HTTP document root '" + noRoot + "': No such file or directory")) << Log();
  EXPECT_TRUE(LogHas("Warning: the password of [CONNECT] is longer than 19 characters: the login sends its first 19"))
      << Log();
  EXPECT_FALSE(LogHas("secret-of")) << Log();

  std::string page = HttpGet(http, "/dout?THR=1");
  EXPECT_NE(page.find("\r\n\r\n<?xml version=\"1.0\"?><dout dnr=\"1\"/>"), std::string::npos) << page;
  TProcessResult view = Kelvad({"-u", "-x", "dout1"});
  EXPECT_EQ(view.Out, "thread not running...\n");
  EXPECT_EQ(daemon->Stop(SIGTERM, 10000), 0);
  const std::string log = Log();
  size_t first = log.find("can't open HTTP document root");
  EXPECT_EQ(log.find("can't open HTTP document root", first + 1), std::string::npos) << "logged once";

  // With KELVACOUNT the unnumbered file is no file of the configuration.
  std::filesystem::remove(Root.Path() + "/var/log/kelva.log");
  Root.Write("var/kelva/dout.xml", "<?xml version=\"1.0\"?><dout dnr=\"0\"><stale/></dout>\n");
  std::filesystem::create_directories(noRoot);
  std::string conf = ReadFile(firstConf);
  conf = "[OPTIONS]\nKELVACOUNT=1\n" + conf.substr(conf.find("ONECONFIG"));
  for (const char* section : {"[COMMUNICATION]", "[INIT]"}) {
    size_t at = conf.find(section);
    conf.insert(at + std::string(section).size() - 1, "1");
  }
  daemon = Start(Root.Write("etc/kelva/kelva.conf", conf));
  ASSERT_TRUE(WaitLog("kelvad daemon started", 20000)) << Log();
  page = HttpGet(http, "/dout?THR=0");
  EXPECT_NE(page.find("\r\n\r\n<?xml version=\"1.0\"?><dout dnr=\"1\"/>"), std::string::npos) << page;
  EXPECT_EQ(Kelvad({"-u", "-x", "dout"}).Out, "thread not running...\n");
  EXPECT_EQ(daemon->Stop(SIGTERM, 10000), 0);
}

std::string LockFile(const std::string& Root) { return Root + "/var/run/kelvad.pid.lock"; }

// Runs a program as the unprivileged user 65534 (the test runs as root).
std::vector<std::string> AsNobody(std::vector<std::string> Args) {
  Args.insert(Args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return Args;
}

// A lock that cannot be taken for any reason but another holder ends the
// start on the FATAL road with the file and the reason, and no daemon runs.
// "Not writable" and "another owner's" need a start without root's rights:
// as root the start runs as user 65534 on a root its own but for the run
// directory; without root only the first is possible (chmod).
TEST_F(DaemonLife, ALockThatCannotBeTakenEndsTheStart) {
  Devices(kDevices);
  const std::string conf = Conf();
  const std::string run = RunDir();
  const std::string lock = LockFile(Root.Path());
  const bool root = geteuid() == 0;
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    bool Unprivileged;  // the start must lack root's rights
    std::string Reason;
  };
  const TCase cases[] = {
      {"no run directory", [&] { std::filesystem::remove_all(run); }, false,
       "can't open file '" + lock + "': No such file or directory"},
      {"a directory as the lock file", [&] { std::filesystem::create_directories(lock); }, false,
       "file '" + lock + "' is not a regular file"},
      {"run directory not writable", [&] { chmod(run.c_str(), 0555); }, true,
       "can't open file '" + lock + "': Permission denied"},
      {"lock file of another owner, unreadable",
       [&] {
         Root.Write("var/run/kelvad.pid.lock", "");
         chmod(lock.c_str(), 0600);
       },
       true, "can't open file '" + lock + "': Permission denied"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(run);
    std::filesystem::create_directories(run);
    std::filesystem::remove(Root.Path() + "/var/log/kelva.log");
    std::vector<std::string> args = {KelvadPath(), "-l", "-f" + conf, "start"};
    if (c.Unprivileged && root) {
      if (access("/usr/bin/setpriv", X_OK) != 0) {
        ADD_FAILURE() << "setpriv is missing";
        continue;
      }
      // Everything but the run directory (and what the case puts into it)
      // belongs to the user the start runs as.
      chmod(Root.Path().c_str(), 0755);
      for (const auto& e : std::filesystem::recursive_directory_iterator(Root.Path()))
        if (e.path().string().rfind(run, 0) != 0) lchown(e.path().c_str(), 65534, 65534);
      args = AsNobody(args);
    } else if (c.Unprivileged && !root && std::string(c.Name).find("owner") != std::string::npos) {
      continue;  // a file of another owner needs root to make
    }
    c.Arrange();
    TProcessResult start = RunProgram(args, Env, 60000);
    chmod(run.c_str(), 0755);
    EXPECT_EQ(start.ExitCode, 1);
    EXPECT_EQ(start.Out, "");
    EXPECT_EQ(start.Err, "FATAL: " + c.Reason + "\r\n");
    EXPECT_TRUE(LogHas("Error: " + c.Reason + "\n")) << Log();
    EXPECT_FALSE(LogHas("reading ")) << Log();  // no load, no daemon
    EXPECT_FALSE(LogHas("creating daemon")) << Log();
  }
}

// Whatever the pid file and the lock file's text hold (another live
// process, here one the test started; no pid; no regular file), stop and
// status go by the process the kernel names as the lock's holder: each names
// the stale text, stop ends the daemon, and the other process lives on.
TEST_F(DaemonLife, StopSignalsOnlyTheHolderOfTheLock) {
  Devices(kDevices);
  const std::string conf = Conf();
  const std::string lock = LockFile(Root.Path());
  const std::string target = Root.Write("target.txt", "keep\n");
  auto staleText = [](const std::string& Text, const std::string& File) {
    return "stale text \"" + Text + "\" in file '" + File + "': ";
  };
  struct TCase {
    const char* Name;
    std::function<void(const std::string& Other)> Arrange;
    std::function<std::string(const std::string& Other)> Stale;  // the line before "the lock is held by pid"
  };
  const TCase cases[] = {
      {"pid file names another process", [&](const std::string& o) { Root.Write("var/run/kelvad.pid", o + "\n"); },
       [&](const std::string& o) { return staleText(o, PidFile()); }},
      {"lock file names another process",
       [&](const std::string& o) { Root.Write("var/run/kelvad.pid.lock", o + "\n"); },
       [&](const std::string& o) { return staleText(o, lock); }},
      {"lock file empty", [&](const std::string&) { Root.Write("var/run/kelvad.pid.lock", ""); },
       [&](const std::string&) { return staleText("", lock); }},
      {"lock file garbage", [&](const std::string&) { Root.Write("var/run/kelvad.pid.lock", "abc\n"); },
       [&](const std::string&) { return staleText("abc", lock); }},
      {"pid file a pipe",
       [&](const std::string&) {
         std::filesystem::remove(PidFile());
         mkfifo(PidFile().c_str(), 0644);
       },
       [&](const std::string&) { return "stale file: file '" + PidFile() + "' is not a regular file; "; }},
      {"pid file a symbolic link",
       [&](const std::string&) {
         std::filesystem::remove(PidFile());
         symlink(target.c_str(), PidFile().c_str());
       },
       [&](const std::string&) { return "stale file: file '" + PidFile() + "' is a symbolic link; "; }},
      {"pid file a directory",
       [&](const std::string&) {
         std::filesystem::remove(PidFile());
         std::filesystem::create_directory(PidFile());
       },
       [&](const std::string&) { return "stale file: file '" + PidFile() + "' is not a regular file; "; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto daemon = Start(conf);
    const std::string pid = std::to_string(daemon->Pid());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(PidFile()) == pid + "\n"; }, 20000)) << Log();
    TProcess other({"/bin/sleep", "600"}, Env);
    const std::string otherPid = std::to_string(other.Pid());
    c.Arrange(otherPid);
    const std::string stale = c.Stale(otherPid) + "the lock is held by pid " + pid + "\n";
    EXPECT_EQ(Status(), stale + "service is started\n");
    TProcessResult stop = Kelvad({"stop"});
    EXPECT_EQ(stop.ExitCode, 0);
    EXPECT_EQ(stop.Out.rfind(stale, 0), 0u) << stop.Out;
    EXPECT_TRUE(std::regex_match(stop.Out.substr(std::min(stale.size(), stop.Out.size())),
                                 std::regex("send SIGTERM to daemon at pid " + pid + "\\.+\ndaemon stopped\n")))
        << stop.Out;
    TProcessResult end;
    ASSERT_TRUE(daemon->Wait(end, 10000));
    EXPECT_EQ(end.ExitCode, 0);
    EXPECT_EQ(Status(), "service is stopped\n");
    // The other process lived on until the test ends it.
    EXPECT_EQ(other.Stop(SIGKILL, 10000), 128 + SIGKILL);
    EXPECT_EQ(ReadFile(target), "keep\n");
    std::filesystem::remove_all(PidFile());
  }
}

// A daemon in the foreground whose pid file cannot be written (here: a start
// as user 65534 in a run directory it may not write, beside a lock file of
// its own) says so on its terminal and in its log, and runs on: stop finds
// it by its lock.
TEST_F(DaemonLife, ADaemonWithoutItsPidFileIsStopped) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  Devices(kDevices);
  const std::string conf = Conf();
  const std::string run = RunDir();
  Root.Write("var/run/kelvad.pid.lock", "");
  chmod(Root.Path().c_str(), 0755);
  for (const auto& e : std::filesystem::recursive_directory_iterator(Root.Path()))
    if (e.path().string() != run) lchown(e.path().c_str(), 65534, 65534);
  chmod(run.c_str(), 0755);  // root's, not writable for the daemon
  TProcess daemon(AsNobody({KelvadPath(), "-n", "-l", "-f" + conf, "start"}), Env);
  ASSERT_TRUE(WaitLog("kelvad daemon started", 20000)) << Log();
  const std::string fault = "Error write PID file: can't open file '" + PidFile() + "': Permission denied";
  EXPECT_TRUE(LogHas("Error: " + fault + "\n")) << Log();
  EXPECT_EQ(Status(), "service is started\n");  // without a pid file
  TProcessResult stop = Kelvad({"stop"});
  EXPECT_TRUE(std::regex_match(
      stop.Out, std::regex("send SIGTERM to daemon at pid " + std::to_string(daemon.Pid()) + "\\.+\ndaemon stopped\n")))
      << stop.Out;
  TProcessResult end;
  ASSERT_TRUE(daemon.Wait(end, 10000));
  EXPECT_EQ(end.ExitCode, 0);
  EXPECT_EQ(end.Err, "KELVAD: " + fault + "\n");
}

// How long a command may take when a file in its way is no regular file.
constexpr int kRefusedMs = 5000;

// A named pipe in place of the pid file or of the lock file holds no
// command; a symbolic link in place of the lock file, and a hard link to a
// file elsewhere in place of either, is refused and its target left as it
// was.
TEST_F(DaemonLife, PidAndLockFilesMustBeRegularFiles) {
  Devices(kDevices);
  const std::string conf = Conf();
  const std::string lock = LockFile(Root.Path());
  const std::string target = Root.Write("target.txt", "keep\n");
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    std::string Refused;  // the line naming the file
    std::string Status;   // what status prints
    std::string StopOut;  // what stop prints
  };
  const TCase cases[] = {
      {"pipe as pid file", [&] { mkfifo(PidFile().c_str(), 0644); }, "file '" + PidFile() + "' is not a regular file",
       "service is stopped\n", "file '" + PidFile() + "' is not a regular file\ndaemon not running\n"},
      {"pipe as lock file", [&] { mkfifo(lock.c_str(), 0644); }, "file '" + lock + "' is not a regular file",
       "file '" + lock + "' is not a regular file\nservice is stopped\n",
       "\nfile '" + lock + "' is not a regular file\n"},
      {"symbolic link as lock file", [&] { symlink(target.c_str(), lock.c_str()); },
       "file '" + lock + "' is a symbolic link", "file '" + lock + "' is a symbolic link\nservice is stopped\n",
       "\nfile '" + lock + "' is a symbolic link\n"},
      {"hard link as lock file", [&] { link(target.c_str(), lock.c_str()); },
       "file '" + lock + "' has more than one hard link",
       "file '" + lock + "' has more than one hard link\nservice is stopped\n",
       "file '" + lock + "' has more than one hard link\ndaemon not running\n"},
      {"hard link as pid file", [&] { link(target.c_str(), PidFile().c_str()); },
       "file '" + PidFile() + "' has more than one hard link", "service is stopped\n",
       "file '" + PidFile() + "' has more than one hard link\ndaemon not running\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(PidFile());
    std::filesystem::remove(lock);
    c.Arrange();
    TProcessResult start = RunProgram({KelvadPath(), "-l", "-f" + conf, "start"}, Env, kRefusedMs);
    EXPECT_EQ(start.ExitCode, 1);
    EXPECT_EQ(start.Err, "FATAL: " + c.Refused + "\r\n");
    TProcessResult status = RunProgram({KelvadPath(), "status"}, Env, kRefusedMs);
    EXPECT_EQ(status.ExitCode, 0);
    EXPECT_EQ(status.Out, c.Status);
    // No daemon holds the lock: stop names a pid file that is no regular
    // file and leaves it; a lock file that cannot be examined ends it, one
    // of more names is looked at all the same.
    TProcessResult stop = RunProgram({KelvadPath(), "stop"}, Env, kRefusedMs);
    EXPECT_EQ(stop.ExitCode, 0);
    EXPECT_EQ(stop.Out, c.StopOut);
    EXPECT_EQ(ReadFile(target), "keep\n");
  }
  EXPECT_FALSE(LogHas("creating daemon")) << Log();
}

// A daemon that does not stop in time (stopped with SIGSTOP): restart ends
// it with SIGKILL after its 31 rounds, waits until its lock is free and
// starts a new daemon.
TEST_F(DaemonLife, RestartAfterADaemonThatDoesNotStopLeavesADaemonRunning) {
  Devices(kDevices);
  const std::string conf = Conf();
  auto first = Start(conf);
  const std::string firstPid = std::to_string(first->Pid());
  ASSERT_TRUE(WaitFor([&] { return ReadFile(PidFile()) == firstPid + "\n"; }, 20000)) << Log();
  ASSERT_EQ(kill(first->Pid(), SIGSTOP), 0);
  TProcessResult restart = RunProgram({KelvadPath(), "-l", "-f" + conf, "restart"}, Env, 120000);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(restart.Out, m,
                               std::regex("send SIGTERM to daemon at pid " + firstPid +
                                          "\\.{31}\ncan't terminate daemon, try kill: send SIGKILL to daemon at pid " +
                                          firstPid + "\npid file deleted\ndaemon kelvad started with pid ([0-9]+)\n")))
      << restart.Out << restart.Err;
  TDetached second{std::stoi(m[1])};
  EXPECT_EQ(restart.ExitCode, 0);
  EXPECT_EQ(first->Stop(0, 10000), 128 + SIGKILL);
  EXPECT_EQ(Status(), "service is started\n");
  EXPECT_EQ(ReadFile(PidFile()), std::string(m[1]) + "\n");
  ASSERT_EQ(kill(second.Pid, SIGTERM), 0);
  EXPECT_TRUE(WaitLogCount("program terminate", 1, 20000)) << Log();
  EXPECT_TRUE(WaitFor([&] { return Status() == "service is stopped\n"; }, 20000));
}

// A process runs (a zombie holds no lock and runs nothing).
bool Alive(pid_t Pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(Pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

const std::regex kStarted("daemon kelvad started with pid ([0-9]+)\n");

// The lock file removed or replaced while a daemon runs (by hand, or with
// the run directory by a clean-up), and then a start: before the running
// daemon looked again (it is held with SIGSTOP meanwhile: the start takes
// the new file and runs, the older daemon finds it taken and ends) or once
// the running daemon has made the file again (the start finds it held).
// Either way one daemon runs within seconds, status says so, and stop ends
// it and leaves none.
TEST_F(DaemonLife, OneDaemonRunsWhenTheLockFileGoes) {
  Devices(kDevices);
  const std::string conf = Conf();
  const std::string run = RunDir();
  const std::string lock = LockFile(Root.Path());
  const std::string renewed = Renewed(lock);
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    bool StartFirst;  // the start comes before the running daemon looks again
  };
  const TCase cases[] = {
      {"removed, a start first", [&] { std::filesystem::remove(lock); }, true},
      {"removed, made again first", [&] { std::filesystem::remove(lock); }, false},
      {"replaced by a copy",
       [&] {
         std::filesystem::copy_file(lock, run + "/copy");
         std::filesystem::rename(run + "/copy", lock);
       },
       true},
      {"run directory made anew",
       [&] {
         std::filesystem::remove_all(run);
         std::filesystem::create_directories(run);
       },
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(Root.Path() + "/var/log/kelva.log");
    TProcessResult first = Kelvad({"-l", "-f" + conf, "start"});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first.Out, m, kStarted)) << first.Out << first.Err << Log();
    TDetached one{std::stoi(m[1])};
    ASSERT_TRUE(WaitFor([&] { return ReadFile(PidFile()) == std::string(m[1]) + "\n"; }, 20000)) << Log();
    if (c.StartFirst) kill(one.Pid, SIGSTOP);
    c.Arrange();
    if (!c.StartFirst) {
      ASSERT_TRUE(WaitLog(renewed, 10000)) << Log();
    }
    TProcessResult second = Kelvad({"-l", "-f" + conf, "start"});
    TDetached two;
    if (std::regex_match(second.Out, m, kStarted)) two.Pid = std::stoi(m[1]);
    if (c.StartFirst) {
      EXPECT_GT(two.Pid, 0) << second.Out << second.Err;
      kill(one.Pid, SIGCONT);
    } else {
      EXPECT_EQ(second.Out, "KELVAD: already running\n") << second.Err;
    }
    // The running daemon looks at its lock file as soon as the run
    // directory changes.
    auto count = [&] { return (Alive(one.Pid) ? 1 : 0) + (two.Pid > 0 && Alive(two.Pid) ? 1 : 0); };
    ASSERT_TRUE(WaitFor([&] { return count() == 1; }, 10000)) << Log();
    if (c.StartFirst) {
      EXPECT_TRUE(Alive(two.Pid));
      EXPECT_TRUE(LogHas("Error: file '" + lock + "' was made anew and is locked by the process at pid " +
                         std::to_string(two.Pid) + ": another daemon runs, this one stops"))
          << Log();
      // The older daemon left the pid file to the newer.
      EXPECT_EQ(ReadFile(PidFile()), std::to_string(two.Pid) + "\n");
    }
    EXPECT_EQ(Status(), "service is started\n");
    TProcessResult stop = Kelvad({"stop"});
    EXPECT_EQ(stop.ExitCode, 0);
    EXPECT_NE(stop.Out.find("\ndaemon stopped\n"), std::string::npos) << stop.Out;
    EXPECT_TRUE(WaitFor([&] { return count() == 0; }, 10000));
    EXPECT_EQ(Status(), "service is stopped\n");
  }
}

// Only the daemon's own locks name a daemon. Another program's lock of the
// whole lock file (exclusive or shared), with no daemon running: status says
// stopped, stop sends nothing, and a start makes the file anew and runs. Such
// a locked file moved over the running daemon's lock file: the daemon makes
// its file again and runs on. No signal ever reaches the other program.
TEST_F(DaemonLife, ALockOfAnotherProgramNamesNoDaemon) {
  Devices(kDevices);
  const std::string conf = Conf();
  const std::string run = RunDir();
  const std::string lock = LockFile(Root.Path());
  const std::string renewed = Renewed(lock);
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "lockf");
    std::filesystem::remove(lock);
    std::filesystem::remove(Root.Path() + "/var/log/kelva.log");
    TWholeFileLock other(lock, shared);
    ASSERT_TRUE(other.Held);
    EXPECT_EQ(Status(), "service is stopped\n");
    EXPECT_EQ(Kelvad({"stop"}).Out, "daemon not running\n");

    TProcessResult start = Kelvad({"-l", "-f" + conf, "start"});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(start.Out, m, kStarted)) << start.Out << start.Err << Log();
    TDetached daemon{std::stoi(m[1])};
    const std::string madeAnew = "Warning: file '" + lock + "' was locked by the process at pid " +
                                 std::to_string(other.Pid()) + ", which is no daemon: a new file took its name\n";
    EXPECT_EQ(LogCount(madeAnew), 1u) << Log();
    EXPECT_EQ(Status(), "service is started\n");

    TWholeFileLock moved(run + "/moved", shared);
    ASSERT_TRUE(moved.Held);
    std::filesystem::rename(run + "/moved", lock);
    ASSERT_TRUE(WaitLog(renewed, 10000)) << Log();
    EXPECT_EQ(LogCount("which is no daemon: a new file took its name"), 2u) << Log();
    EXPECT_FALSE(LogHas("another daemon runs")) << Log();
    EXPECT_TRUE(Alive(daemon.Pid));
    EXPECT_EQ(Status(), "service is started\n");

    TProcessResult stop = Kelvad({"stop"});
    EXPECT_TRUE(std::regex_match(
        stop.Out, std::regex("send SIGTERM to daemon at pid " + std::to_string(daemon.Pid) + "\\.+\ndaemon stopped\n")))
        << stop.Out;
    EXPECT_TRUE(WaitFor([&] { return !Alive(daemon.Pid); }, 10000));
    EXPECT_EQ(Status(), "service is stopped\n");
    EXPECT_TRUE(other.Untouched());
    EXPECT_TRUE(moved.Untouched());
  }
}

// The lock file removed while a daemon runs, and a start takes the new file
// before the daemon looks (it is held with SIGSTOP meanwhile) and then fails
// while it loads: its main block raises, or a stop ends it. The running
// daemon waits while the start loads, then takes the file again and runs
// on: status says started, and the pid file names it again.
TEST_F(DaemonLife, AFailingStartLeavesTheRunningDaemonRunning) {
  Devices(kDevices);
  auto daemon = Start(Conf());
  const std::string pid = std::to_string(daemon->Pid());
  ASSERT_TRUE(WaitFor([&] { return ReadFile(PidFile()) == pid + "\n"; }, 20000)) << Log();
  const std::string lock = LockFile(Root.Path());
  const std::string waits = "which still loads: this daemon runs on until it has loaded";
  const std::string renewed = Renewed(lock);
  struct TCase {
    const char* Name;
    std::string Script;
    bool Stopped;  // the test stops the start once the daemon waits for it
    int ExitCode;  // the start's in the foreground
  };
  const TCase cases[] = {
      {"a main block that raises",
       "[CODE]\nvar t: TDateTime;\nbegin\n  t := Now;\n  while Now < t + 3 / 86400 do ;\n"
       "  RaiseException('no site today');\nend.\n",
       false, 1},
      {"a start stopped while it loads", kLoopingScript, true, 0},
  };
  size_t round = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ++round;
    const std::string ini = Root.Write("etc/kelva/failing.ini", std::string(kDevices) + c.Script);
    const std::string conf = Root.Write("etc/kelva/failing.conf",
                                        "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n[COMMUNICATION]\nHUX=NOUSE\n"
                                        "[INIT]\nDEVICEINI=" +
                                            ini + "\n");
    const size_t waited = LogCount(waits);
    const size_t compiled = LogCount("script compiled successfully");
    ASSERT_EQ(kill(daemon->Pid(), SIGSTOP), 0);
    std::filesystem::remove(lock);
    std::map<std::string, std::string> env = Env;
    env["KELVA_SCRIPT_MAIN_LIMIT_MS"] = kLongLimitMs;
    TProcess start({KelvadPath(), "-n", "-l", "-f" + conf, "start"}, env);
    // The start holds the new file from before its load on.
    ASSERT_TRUE(WaitLogCount("script compiled successfully", compiled + 1, 20000)) << Log();
    ASSERT_EQ(kill(daemon->Pid(), SIGCONT), 0);
    if (c.Stopped) {
      ASSERT_TRUE(WaitLogCount(waits, waited + 1, 10000)) << Log();
      ASSERT_EQ(kill(start.Pid(), SIGTERM), 0);
    }
    TProcessResult end;
    ASSERT_TRUE(start.Wait(end, 30000)) << Log();
    EXPECT_EQ(end.ExitCode, c.ExitCode) << end.Err;
    ASSERT_TRUE(WaitLogCount(renewed, round, 10000)) << Log();
    EXPECT_TRUE(WaitFor([&] { return ReadFile(PidFile()) == pid + "\n"; }, 10000)) << Log();
    EXPECT_TRUE(Alive(daemon->Pid()));
    EXPECT_EQ(Status(), "service is started\n");
    EXPECT_FALSE(LogHas("another daemon runs")) << Log();
  }
  TProcessResult stop = Kelvad({"stop"});
  EXPECT_TRUE(std::regex_match(stop.Out, std::regex("send SIGTERM to daemon at pid " + pid + "\\.+\ndaemon stopped\n")))
      << stop.Out;
  TProcessResult end;
  ASSERT_TRUE(daemon->Wait(end, 10000));
  EXPECT_EQ(end.ExitCode, 0);
}

// No daemon holds the lock: whatever the pid file holds, it is stale. The
// stop of restart names the file and deletes it, and the daemon starts.
TEST_F(DaemonLife, RestartWithoutADaemonTakesAnyPidFileAsStale) {
  Devices(kDevices);
  const std::string conf = Conf();
  struct TCase {
    std::string Content;  // of the pid file
    std::string Shown;    // its text as the line shows it
  };
  // A pid of a live process that is no daemon (this test program) is as
  // stale as any other text; bytes that are no text are shown escaped.
  const std::string live = std::to_string(getpid());
  const TCase cases[] = {{"", ""},
                         {"abc\n", "abc"},
                         {" 123 \n", " 123 "},
                         {"0\n", "0"},
                         {"-1\n", "-1"},
                         {live + "\n", live},
                         {std::string("\x7f\xfe\x01\x00"
                                      "12",
                                      6),
                          "\\x7f\\xfe"},
                         {"a\"b\\c\n", "a\\x22b\\x5cc"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Shown);
    Root.Write("var/run/kelvad.pid", c.Content);
    TProcessResult restart = Kelvad({"-l", "-f" + conf, "restart"});
    EXPECT_EQ(restart.ExitCode, 0) << restart.Out << restart.Err;
    const std::string stale = "stale text \"" + c.Shown + "\" in file '" + PidFile() +
                              "': no daemon holds the lock, delete pid file\npid file deleted\n";
    EXPECT_EQ(restart.Out.rfind(stale, 0), 0u) << restart.Out;
    std::smatch m;
    const std::string rest = restart.Out.substr(std::min(stale.size(), restart.Out.size()));
    ASSERT_TRUE(std::regex_match(rest, m, kStarted)) << restart.Out << restart.Err << Log();
    TDetached daemon{std::stoi(m[1])};
    EXPECT_EQ(Status(), "service is started\n");
    TProcessResult stop = Kelvad({"stop"});
    EXPECT_NE(stop.Out.find("\ndaemon stopped\n"), std::string::npos) << stop.Out;
    EXPECT_TRUE(WaitFor([&] { return !Alive(daemon.Pid); }, 10000));
  }
}

// Runs kelvad with the standard descriptors Broken leading to a pipe whose
// reading end is closed (kelvad start | true), the others on /dev/null, and
// SIGPIPE at its default; the pid, or -1.
pid_t StartIntoABrokenPipe(const std::vector<std::string>& Args, const std::map<std::string, std::string>& Env,
                           const std::vector<int>& Broken) {
  TExecImage image(Args, Env);
  int p[2];
  if (pipe(p) != 0) return -1;
  close(p[0]);
  pid_t pid = fork();
  if (pid != 0) {
    close(p[1]);
    return pid;
  }
  signal(SIGPIPE, SIG_DFL);
  int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  for (int fd : Broken) dup2(p[1], fd);
  image.Exec();
}

// A start whose output nobody reads loses its lines, never its daemon: the
// start ends with 0, and the daemon runs until stop.
TEST_F(DaemonLife, AStartWhoseOutputIsClosedLeavesADaemon) {
  Devices(kDevices);
  const std::string conf = Conf();
  for (const std::vector<int>& broken : std::vector<std::vector<int>>{{1}, {1, 2}}) {
    SCOPED_TRACE(broken.size());
    const pid_t start = StartIntoABrokenPipe({KelvadPath(), "-l", "-f" + conf, "start"}, Env, broken);
    ASSERT_GT(start, 0);
    EXPECT_EQ(WaitEnd(start, 60000), 0) << Log();
    TDetached daemon;
    ASSERT_TRUE(WaitFor(
        [&] {
          daemon.Pid = std::atoi(ReadFile(PidFile()).c_str());
          return daemon.Pid > 0;
        },
        20000))
        << Log();
    EXPECT_TRUE(Alive(daemon.Pid));
    EXPECT_EQ(Status(), "service is started\n");
    TProcessResult stop = Kelvad({"stop"});
    EXPECT_NE(stop.Out.find("\ndaemon stopped\n"), std::string::npos) << stop.Out;
    EXPECT_TRUE(WaitFor([&] { return !Alive(daemon.Pid); }, 10000));
  }
}

// Replacements without end (an 8 MB text and a 256 KB pattern that
// matches all but its last byte at every place), all on line 9 of the
// description file: the stop comes during one of them or between two.
const char kLongReplace[] =
    "  s := StringOfChar('a', 8388608);\n"
    "  t := StringOfChar('a', 262143) + 'b';\n"
    "  while True do s := StringReplace(s, t, 'x', [rfReplaceAll]);\n";

// In the main block it ends at the block's time: the start ends on the
// FATAL road naming the place.
TEST_F(DaemonLife, ALongStringReplaceEndsAtTheMainBlocksTime) {
  SKIP_WITHOUT_SHORT_LIMIT();
  Env["KELVA_SCRIPT_MAIN_LIMIT_MS"] = kShortLimitMs;
  Devices(std::string(kDevices) + "[CODE]\nvar s, t: String;\nbegin\n" + kLongReplace + "end.\n");
  const Clock::time_point begun = Clock::now();
  TProcessResult start = Kelvad({"-l", "-f" + Conf(), "start"});
  EXPECT_LE(MsSince(begun), kStopAfterSignalMs);
  EXPECT_EQ(start.ExitCode, 1);
  const std::string head = "FATAL: script error: " + DevIni() + "(9:";
  const std::string tail = std::string(") Error: script main block stopped after ") + kShortLimitText + "\r\n";
  EXPECT_TRUE(start.Err.size() > head.size() + tail.size() && start.Err.starts_with(head) &&
              start.Err.ends_with(tail) &&
              start.Err.find_first_not_of("0123456789", head.size()) == start.Err.size() - tail.size())
      << start.Err;
}

// In a timer's procedure it ends at the stop: the daemon is gone within
// 5 s of the signal.
TEST_F(DaemonLife, ALongStringReplaceInAProcedureEndsAtTheStop) {
  Devices(std::string(kDevices) + "[CODE]\nvar s, t: String;\nprocedure Work;\nbegin\n  Writeln('replacing');\n" +
          kLongReplace + "end;\nbegin\n  SetTimer('Work', OneSecond);\nend.\n");
  auto daemon = Start(Conf());
  const std::string pid = std::to_string(daemon->Pid());
  ASSERT_TRUE(WaitLog("Notice: replacing", 20000)) << Log();
  TProcess stopper({KelvadPath(), "stop"}, Env);
  ASSERT_TRUE(stopper.WaitOutput("send SIGTERM to daemon at pid " + pid, 30000)) << stopper.OutText();
  const Clock::time_point asked = Clock::now();
  TProcessResult end;
  ASSERT_TRUE(daemon->Wait(end, 5000)) << Log();
  EXPECT_LE(MsSince(asked), 5000);
  EXPECT_EQ(end.ExitCode, 0);
  TProcessResult stop;
  ASSERT_TRUE(stopper.Wait(stop, 35000));
  EXPECT_NE(stop.Out.find("\ndaemon stopped\n"), std::string::npos) << stop.Out;
  EXPECT_TRUE(LogHas("Script terminated")) << Log();
}

// A second name for the running daemon's lock file, or a link to a file
// elsewhere put at its name: status names the daemon, a second start is
// refused, and stop ends it, found by the lock at the name or, when the name
// leads elsewhere, by its pid file and the lock it holds itself. The file
// the link leads to is never written.
TEST_F(DaemonLife, ALinkAtTheLockFileLeavesTheDaemonStoppable) {
  Devices(kDevices);
  const std::string conf = Conf();
  const std::string run = RunDir();
  const std::string lock = LockFile(Root.Path());
  const std::string target = Root.Write("target.txt", "keep\n");
  const std::string links = "file '" + lock + "' has more than one hard link";
  const std::string symbolic = "file '" + lock + "' is a symbolic link";
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    std::string Why;    // the line on the file at the name
    bool Elsewhere;     // the name no longer leads to the daemon's lock file
    std::string Fatal;  // what a second start says on the FATAL road; "" for "already running"
  };
  const TCase cases[] = {
      {"a second hard link", [&] { link(lock.c_str(), (run + "/other").c_str()); }, links, false, ""},
      {"a hard link to a file elsewhere",
       [&] {
         // Put in place by a rename: a daemon that sees its name gone may
         // make the file again between a remove and a link.
         link(target.c_str(), (lock + ".new").c_str());
         std::filesystem::rename(lock + ".new", lock);
       },
       links, true, links},
      {"a symbolic link to a file elsewhere",
       [&] {
         symlink(target.c_str(), (lock + ".new").c_str());
         std::filesystem::rename(lock + ".new", lock);
       },
       symbolic, true, symbolic},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(lock);
    std::filesystem::remove(run + "/other");
    auto daemon = Start(conf);
    const std::string pid = std::to_string(daemon->Pid());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(PidFile()) == pid + "\n"; }, 20000)) << Log();
    c.Arrange();
    const std::string named = c.Elsewhere ? c.Why + "\nthe daemon at pid " + pid +
                                                " holds its lock in a file no longer named '" + lock + "'\n"
                                          : c.Why + "; the lock is held by pid " + pid + "\n";
    EXPECT_EQ(Status(), named + "service is started\n");
    TProcessResult again = Kelvad({"-l", "-f" + conf, "start"});
    std::smatch m;
    TDetached second;
    if (std::regex_match(again.Out, m, kStarted)) second.Pid = std::stoi(m[1]);
    EXPECT_EQ(again.ExitCode, 1);
    EXPECT_EQ(again.Out, c.Fatal.empty() ? "KELVAD: already running\n" : "");
    EXPECT_EQ(again.Err, c.Fatal.empty() ? "" : "FATAL: " + c.Fatal + "\r\n");
    TProcessResult stop = Kelvad({"stop"});
    EXPECT_EQ(stop.Out.rfind(named, 0), 0u) << stop.Out;
    EXPECT_TRUE(std::regex_match(stop.Out.substr(std::min(named.size(), stop.Out.size())),
                                 std::regex("send SIGTERM to daemon at pid " + pid + "\\.+\ndaemon stopped\n")))
        << stop.Out;
    TProcessResult end;
    ASSERT_TRUE(daemon->Wait(end, 10000)) << Log();
    EXPECT_EQ(end.ExitCode, 0);
    EXPECT_EQ(Status(), c.Why + "\nservice is stopped\n");
    EXPECT_EQ(ReadFile(target), "keep\n");
  }
}

// How soon a running daemon sees that its run directory's path leads
// elsewhere: at once, with room for a busy machine, and well before the look
// it takes every 10 s anyway.
constexpr int kRunDirectorySeenMs = 4000;

// The run directory moved away with its parent, or removed, while a daemon
// runs, or, where the run directory is a symbolic link to a directory
// outside the site's root, the parent of the link's target moved away: the
// daemon sees it at once and makes its lock file again where the path leads
// once there is a directory there; a second start meanwhile is refused, and
// stop ends the one daemon. (The test acts just after the daemon started,
// 10 s before its next look by the clock.)
TEST_F(DaemonLife, TheRunDirectoryMovedAwayOrRemovedIsSeenAtOnce) {
  Devices(kDevices);
  const std::string conf = Conf();
  const std::string var = Root.Path() + "/var";
  const std::string lock = LockFile(Root.Path());
  const std::string renewed = Renewed(lock);
  TTempDir outside;
  const std::string target = outside.Path() + "/site";
  // The run directory made a symbolic link to Target, which leads to a new
  // run directory outside the root.
  auto linkRunDirectory = [&](const std::filesystem::path& Target) {
    std::filesystem::remove_all(target);
    std::filesystem::remove_all(target + ".old");
    std::filesystem::create_directories(target + "/run");
    std::filesystem::remove_all(var + "/run");
    std::filesystem::create_directory_symlink(Target, var + "/run");
  };
  // The parent of the link's target moved away and made again.
  auto moveTargetsParent = [&] {
    std::filesystem::rename(target, target + ".old");
    std::filesystem::create_directories(target + "/run");
  };
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    std::string LogAfter;                  // where the daemon's log is then
    std::function<void()> Before = [] {};  // what the case needs before the daemon starts
  };
  const TCase cases[] = {
      {"its parent moved away and made again",
       [&] {
         std::filesystem::rename(var, var + ".old");
         for (const char* d : {"/run", "/log"}) std::filesystem::create_directories(var + d);
       },
       var + ".old/log/kelva.log"},
      {"removed, a start, and made again",
       [&] {
         std::filesystem::remove_all(var + "/run");
         TProcessResult start = Kelvad({"-l", "-f" + conf, "start"});
         EXPECT_EQ(start.ExitCode, 1);
         EXPECT_EQ(start.Err, "FATAL: can't open file '" + lock + "': No such file or directory\r\n");
         std::filesystem::create_directories(var + "/run");
       },
       var + "/log/kelva.log"},
      {"a symbolic link to a directory outside the root, its target's parent moved away and made again",
       moveTargetsParent, var + "/log/kelva.log", [&] { linkRunDirectory(target + "/run"); }},
      {"the same with a link relative to its directory", moveTargetsParent, var + "/log/kelva.log",
       [&] { linkRunDirectory(std::filesystem::relative(target + "/run", var)); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(var + ".old");
    std::filesystem::remove(Root.Path() + "/var/log/kelva.log");
    c.Before();
    auto daemon = Start(conf);
    const std::string pid = std::to_string(daemon->Pid());
    ASSERT_TRUE(WaitLog("kelvad daemon started", 20000)) << Log();
    c.Arrange();
    EXPECT_TRUE(WaitFor([&] { return ReadFile(c.LogAfter).find(renewed) != std::string::npos; }, kRunDirectorySeenMs))
        << ReadFile(c.LogAfter);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(PidFile()) == pid + "\n"; }, 20000)) << ReadFile(c.LogAfter);
    TProcessResult again = Kelvad({"-l", "-f" + conf, "start"});
    std::smatch m;
    TDetached second;
    if (std::regex_match(again.Out, m, kStarted)) second.Pid = std::stoi(m[1]);
    EXPECT_EQ(again.Out, "KELVAD: already running\n") << again.Err;
    EXPECT_EQ(Status(), "service is started\n");
    TProcessResult stop = Kelvad({"stop"});
    EXPECT_TRUE(
        std::regex_match(stop.Out, std::regex("send SIGTERM to daemon at pid " + pid + "\\.+\ndaemon stopped\n")))
        << stop.Out;
    TProcessResult end;
    ASSERT_TRUE(daemon->Wait(end, 10000)) << ReadFile(c.LogAfter);
    EXPECT_EQ(end.ExitCode, 0);
  }
}

// A file system mounted over the run directory while a daemon runs, in a
// mount namespace of the test program's own (so nothing outside sees it):
// the daemon makes its lock file again on it at once, a second start is
// refused, and stop ends the daemon. Skipped where mounting is not permitted.
class DaemonLifeMount : public DaemonLife {};

TEST_F(DaemonLifeMount, AFileSystemMountedOverTheRunDirectoryIsSeenAtOnce) {
  // The namespace belongs to this thread and the processes it starts.
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const std::string probe = Root.Dir("probe");
  if (mount("tmpfs", probe.c_str(), "tmpfs", 0, "size=1m") != 0) {
    if (errno == EPERM || errno == EACCES) GTEST_SKIP() << "mounting is not permitted";
    FAIL() << std::strerror(errno);
  }
  umount2(probe.c_str(), MNT_DETACH);
  Devices(kDevices);
  const std::string conf = Conf();
  const std::string run = RunDir();
  auto daemon = Start(conf);
  const std::string pid = std::to_string(daemon->Pid());
  ASSERT_TRUE(WaitLog("kelvad daemon started", 20000)) << Log();
  ASSERT_EQ(mount("tmpfs", run.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  struct TUnmount {
    std::string Dir;
    ~TUnmount() { umount2(Dir.c_str(), MNT_DETACH); }
  } unmount{run};
  EXPECT_TRUE(WaitLog(Renewed(LockFile(Root.Path())), kRunDirectorySeenMs)) << Log();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(PidFile()) == pid + "\n"; }, 20000)) << Log();
  TProcessResult again = Kelvad({"-l", "-f" + conf, "start"});
  std::smatch m;
  TDetached second;
  if (std::regex_match(again.Out, m, kStarted)) second.Pid = std::stoi(m[1]);
  EXPECT_EQ(again.Out, "KELVAD: already running\n") << again.Err;
  TProcessResult stop = Kelvad({"stop"});
  EXPECT_TRUE(std::regex_match(stop.Out, std::regex("send SIGTERM to daemon at pid " + pid + "\\.+\ndaemon stopped\n")))
      << stop.Out;
  TProcessResult end;
  ASSERT_TRUE(daemon->Wait(end, 10000)) << Log();
  EXPECT_EQ(end.ExitCode, 0);
}

// The wake-ups of a process's main thread so far (its voluntary context
// switches: each wait it returned from); -1 when it is gone.
long MainThreadWakeUps(pid_t Pid) {
  const std::string pid = std::to_string(Pid);
  const std::string status = ReadFile("/proc/" + pid + "/task/" + pid + "/status");
  const std::string key = "\nvoluntary_ctxt_switches:";
  const size_t at = status.find(key);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + key.size());
}

// Files made and removed in the run directory as fast as the test can:
// the daemon's main thread looks once per rest of its watch, so it wakes a
// few times a second, not once per change; and it still sees its lock file
// go in the middle of the storm.
TEST_F(DaemonLife, AStormInTheRunDirectoryWakesTheMainThreadAFewTimesASecond) {
  Devices(kDevices);
  auto daemon = Start(Conf());
  const pid_t pid = daemon->Pid();
  ASSERT_TRUE(WaitLog("kelvad daemon started", 20000)) << Log();
  const std::string run = RunDir();
  std::atomic<bool> storming{true};
  std::atomic<long> changes{0};
  std::thread storm([&] {
    for (long i = 0; storming; ++i) {
      const std::string file = run + "/storm" + std::to_string(i % 16);
      const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
      unlink(file.c_str());
      ++changes;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return changes > 1000; }, 10000));
  const long before = MainThreadWakeUps(pid);
  const long changesBefore = changes;
  const Clock::time_point from = Clock::now();
  // The rate is measured over at least 3 s and 3,000 changes: a storm
  // slowed by a busy machine is measured the longer.
  EXPECT_TRUE(WaitFor([&] { return Clock::now() - from >= std::chrono::seconds(3) && changes - changesBefore >= 3000; },
                      60000));
  const long after = MainThreadWakeUps(pid);
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  const double stormRate = static_cast<double>(changes - changesBefore) / seconds;
  std::filesystem::remove(LockFile(Root.Path()));
  const bool seen = WaitLog(Renewed(LockFile(Root.Path())), kRunDirectorySeenMs);
  storming = false;
  storm.join();
  ASSERT_GE(before, 0);
  ASSERT_GE(after, before);
  EXPECT_GT(stormRate, 100.0);  // a storm indeed
  EXPECT_LT(static_cast<double>(after - before) / seconds, 10.0)
      << (after - before) << " wake-ups in " << seconds << " s of " << stormRate << " changes a second";
  EXPECT_TRUE(seen) << Log();
  EXPECT_EQ(daemon->Stop(SIGTERM, 10000), 0);
}

// The signals pending for a whole process (its ShdPnd mask, bit N-1 for
// signal N); 0 when it is gone.
uint64_t PendingSignals(pid_t Pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(Pid) + "/status");
  const std::string key = "\nShdPnd:";
  const size_t at = status.find(key);
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + key.size(), nullptr, 16);
}

// Every real-time signal sent to a running daemon is blocked like the other
// signals it does not use: each waits, the daemon runs on, and stop ends it.
TEST_F(DaemonLife, RealTimeSignalsLeaveTheDaemonRunning) {
  Devices(kDevices);
  auto daemon = Start(Conf());
  const pid_t pid = daemon->Pid();
  ASSERT_TRUE(WaitLog("kelvad daemon started", 20000)) << Log();
  uint64_t sent = 0;
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    ASSERT_EQ(kill(pid, sig), 0) << sig;
    sent |= uint64_t{1} << (sig - 1);
  }
  EXPECT_TRUE(WaitFor([&] { return (PendingSignals(pid) & sent) == sent; }, 5000)) << Log();
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(Status(), "service is started\n");
  TProcessResult stop = Kelvad({"stop"});
  EXPECT_TRUE(std::regex_match(
      stop.Out, std::regex("send SIGTERM to daemon at pid " + std::to_string(pid) + "\\.+\ndaemon stopped\n")))
      << stop.Out;
  TProcessResult end;
  ASSERT_TRUE(daemon->Wait(end, 10000)) << Log();
  EXPECT_EQ(end.ExitCode, 0);
  EXPECT_TRUE(LogHas("program terminate")) << Log();
}

// A start whose standard output is a pipe that is full and never read
// loses its lines, never its stop: stop ends the daemon (loading, or
// detached and writing its line) within 5 s, the start ends too, and
// nothing holds the lock then.
TEST_F(DaemonLife, AStartIntoAFullPipeIsStoppedInTime) {
  Devices(kDevices);
  const std::string conf = Conf();
  TFullPipe out;
  const pid_t start = StartWithOutput({KelvadPath(), "-l", "-f" + conf, "start"}, Env, out.WriteEnd());
  ASSERT_GT(start, 0);
  TDetached startLeft{start};
  // The lock file's text names its holder: the start, then its daemon.
  TDetached daemonLeft;
  ASSERT_TRUE(WaitFor([&] { return Status() != "service is stopped\n"; }, 20000)) << Log();
  const Clock::time_point asked = Clock::now();
  TProcessResult stop = RunProgram({KelvadPath(), "stop"}, Env, 15000);
  daemonLeft.Pid = std::atoi(ReadFile(LockFile(Root.Path())).c_str());
  EXPECT_LE(MsSince(asked), 5000) << stop.Out;
  EXPECT_NE(stop.Out.find("\ndaemon stopped\n"), std::string::npos) << stop.Out << Log();
  const int code = WaitEnd(start, 5000);
  EXPECT_TRUE(code == 0 || code == 1) << code;
  EXPECT_EQ(Status(), "service is stopped\n");
}

}  // namespace
