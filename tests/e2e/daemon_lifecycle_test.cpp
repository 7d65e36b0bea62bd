// The daemon's life on a one-line site: a script whose main block never ends
// (at start and at a reload) is reported and never makes the daemon
// unstoppable; the pid file names the live process across a reload, and a
// killed daemon's file bars no later start; closed standard descriptors lose
// no log line; status files of another configuration are never shown;
// start-up warnings of the configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/e2e/process.h"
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
  TProcessResult Kelvad(std::vector<std::string> Args) {
    Args.insert(Args.begin(), KelvadPath());
    return RunProgram(Args, Env, 60000);
  }
  std::unique_ptr<TProcess> Start(const std::string& ConfFile) {
    return std::make_unique<TProcess>(std::vector<std::string>{KelvadPath(), "-n", "-l", "-f" + ConfFile, "start"},
                                      Env);
  }

  TTempDir Root;
  std::map<std::string, std::string> Env;
};

using Clock = std::chrono::steady_clock;

// How soon after SIGTERM a daemon whose script's main block never ends must
// be gone: the stop command waits 31 rounds of a second before it kills, so
// a daemon that needs them fails, while a loaded machine has room to end the
// script, stop the threads and leave.
constexpr int kStopAfterSignalMs = 10000;

long MsSince(Clock::time_point T) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - T).count());
}

TEST_F(DaemonLife, ReloadIntoALoopingMainBlockStillStops) {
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
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  if (null > 2) close(null);
  for (int fd : Closed) close(fd);
  for (auto& [k, v] : Env) setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> argv;
  for (auto& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Waits (bounded) for the end of a child; its exit code, -2 when it did not end.
int WaitEnd(pid_t Pid, int Ms) {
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

}  // namespace
