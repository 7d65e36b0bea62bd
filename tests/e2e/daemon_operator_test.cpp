// The daemon as its operator meets it: a slip saved into a description file
// keeps the running site; a killed daemon, reaped or not, is told as stopped
// by every command and view and bars no start; a site under KELVA_ROOT opens
// nothing outside it; a device whose line fails or comes back says so
// without DEBUG.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "platform/net/socket.h"
#include "tests/e2e/daemon_rig.h"

namespace {

const char kConf[] =
    "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n"
    "[HTTP]\nLISTEN=127.0.0.1\nPORT=@HTTPPORT@\nDOCROOT=@ROOT@/htdocs\n"
    "[COMMUNICATION]\nHUX=NOUSE\n"
    "[INIT]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n";
const char kStatSite[] = "[DIRECT]\n#STAT: ; line statistics\n>1.1.1.1:5,0\n";

class DaemonOperator : public TDaemonSimTest {
 protected:
  size_t LogCount(const std::string& Text) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find(Text); p != std::string::npos; p = log.find(Text, p + 1)) ++n;
    return n;
  }
  bool WaitLogCount(const std::string& Text, size_t Count, int Ms) {
    return WaitFor([&] { return LogCount(Text) >= Count; }, Ms);
  }
  TProcessResult Kelvad(std::vector<std::string> Args) {
    Args.insert(Args.begin(), KelvadPath());
    return RunProgram(Args, Env, 60000);
  }
  std::string PidFile() const { return Root.Path() + "/var/run/kelvad.pid"; }
};

// The file watcher looks every 10 s and takes a change once it has held for
// one look: a change is seen within 20 s; the bound leaves room for a busy
// machine.
constexpr int kChangeSeenMs = 45000;

TEST_F(DaemonOperator, ASlipInAChangedFileKeepsTheRunningSite) {
  ASSERT_TRUE(StartDaemon(kConf, kStatSite));
  const std::string site = Root.Path() + "/etc/kelva/site.ini";
  const std::string kept = "Warning: reload failed, the running configuration is kept";

  // A device name mistyped in the description file.
  Root.Write("etc/kelva/site.ini", std::string(kStatSite) + "#M20:\n");
  ASSERT_TRUE(WaitLogCount(kept, 1, kChangeSeenMs)) << Log();
  EXPECT_EQ(LogCount("Error: bad device name 'M20' at line 4 file '" + site + "'\n"), 1u) << Log();
  EXPECT_TRUE(PollingGoesOn(2)) << Log();
  EXPECT_EQ(Kelvad({"status"}).Out, "service is started\n");

  // The main configuration names a description file that is not there yet:
  // the check fails, and the new file is watched from then on.
  const std::string next = Root.Path() + "/etc/kelva/next.ini";
  std::string conf = Fill(kConf);
  conf.replace(conf.find(site), site.size(), next);
  Root.Write("etc/kelva/kelva.conf", conf);
  ASSERT_TRUE(WaitLogCount(kept, 2, kChangeSeenMs)) << Log();
  EXPECT_EQ(LogCount("Error: file '" + next + "' not found\n"), 1u) << Log();
  EXPECT_TRUE(PollingGoesOn(1)) << Log();
  EXPECT_EQ(LogCount("try reload configuration"), 0u) << Log();
  EXPECT_EQ(LogCount("kelvad daemon started"), 1u);

  // The file the new configuration names comes: the site is loaded anew.
  Root.Write("etc/kelva/next.ini", "[DIRECT]\n#STAT: ; one\n>1.1.1.1:5,0\n#STAT: ; two\n>1.1.1.2:5,0\n");
  ASSERT_TRUE(WaitLogCount("prepare data for DeviceStat: in total of devices:2", 1, kChangeSeenMs)) << Log();
  EXPECT_EQ(LogCount("try reload configuration"), 1u);
  EXPECT_EQ(LogCount(kept), 2u);
  EXPECT_TRUE(PollingGoesOn(1)) << Log();
}

// The state of a process: 'Z' for a zombie, ' ' when there is none.
char ProcessState(pid_t Pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(Pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? ' ' : stat[close + 2];
}

// Killed, and not reaped yet by its parent (here: this test): the pid names
// a zombie, the pid file and the semaphore set are still there, and the
// status files show its last state.
TEST_F(DaemonOperator, AKilledDaemonNotReapedYetIsStoppedForEveryCommand) {
  ASSERT_TRUE(StartDaemon(kConf, kStatSite));
  ASSERT_TRUE(WaitFor([&] { return StatusTime() != ""; }, 20000)) << Log();
  const pid_t first = Daemon->Pid();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return ProcessState(first) == 'Z'; }, 10000));
  ASSERT_TRUE(std::filesystem::exists(PidFile()));
  ASSERT_TRUE(std::filesystem::exists(Root.Path() + "/var/kelva/dout.xml"));

  EXPECT_EQ(Kelvad({"status"}).Out, "service is stopped\n");
  // The views say what they say after a clean stop.
  for (const std::vector<std::string>& view : std::vector<std::vector<std::string>>{
           {"-u", "dout"}, {"-u", "cs"}, {"-u", "cout"}, {"-u", "-x", "dout"}, {"-u", "-x", "cout"}}) {
    TProcessResult r = Kelvad(view);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, "kelva not running...\n") << view.back();
  }

  // A start starts.
  auto second = std::make_unique<TProcess>(
      std::vector<std::string>{KelvadPath(), "-n", "-l", "-f" + ConfPath, "start"}, Env);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(PidFile()) == std::to_string(second->Pid()) + "\n"; }, 20000)) << Log();
  EXPECT_EQ(LogCount("stale pid file of process " + std::to_string(first) + " removed"), 1u) << Log();
  ASSERT_TRUE(WaitLogCount("kelvad daemon started", 2, 20000)) << Log();
  EXPECT_EQ(Kelvad({"status"}).Out, "service is started\n");
  TProcessResult again = Kelvad({"-n", "-f" + ConfPath, "start"});
  EXPECT_EQ(again.ExitCode, 1);
  EXPECT_EQ(again.Out, "KELVAD: already running\n");
  EXPECT_TRUE(WaitFor([&] { return Kelvad({"-u", "cout"}).Out.find("Connection:") != std::string::npos; }, 20000));

  // stop takes the killed one's file for what it is at once, and sends
  // nothing to the zombie's pid.
  ASSERT_EQ(kill(second->Pid(), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return ProcessState(second->Pid()) == 'Z'; }, 10000));
  const std::string pid = std::to_string(second->Pid());
  auto asked = std::chrono::steady_clock::now();
  TProcessResult stop = Kelvad({"stop"});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20)) << "no wait for 31 rounds";
  EXPECT_EQ(stop.ExitCode, 0);
  EXPECT_EQ(stop.Out,
            "send SIGTERM to daemon at pid " + pid + "\nprocess " + pid + " not found, delete pid file\npid file deleted\n");
  EXPECT_FALSE(std::filesystem::exists(PidFile()));
  Daemon.reset();  // reaps the first; the second is reaped with its object
  second.reset();
}

// A meter whose PERIOD is no number is left out of the poll in state Error.
// The views show it in that state when it is the line's only device, whose
// line then never exchanges, as when another device beside it does.
TEST_F(DaemonOperator, ADeviceWhoseParameterDoesNotReadShowsErrorAloneOrBesideAnother) {
  ASSERT_TRUE(StartSim({"merc230=127.0.0.1:0"}));
  const std::string box = Where("merc230");
  const std::string bad = "[DIRECT]\n#MERC: ; its period is no number\nPORT='TCP:" + box +
                          "'\nADDR0=17\nPERIOD='abc'\n>1.1.1.1:9,0[0] ; voltage\n";
  const std::string beside = "#MERC: ; beside it\nPORT='TCP:" + box + "'\nADDR0=18\n>1.1.1.2:9,0[0] ; voltage\n";
  const std::regex errorRow("\nMERC +" + std::regex_replace(box, std::regex("\\."), "\\.") + " +TCP +[^ ]* +Error ");
  const std::regex errorChannel("\n1\\.1\\.1\\.1 +Error +no data +0 ");
  const std::regex errorDevice("<device type=\"MERC\" addr=\"[^\"]*\" proto=\"TCP\" ver=\"[^\"]*\" state=\"3\"");
  for (const std::string& site : {bad, bad + beside}) {
    SCOPED_TRACE(site);
    ASSERT_TRUE(StartDaemon(kConf, site));
    ASSERT_TRUE(
        WaitLogCount("ERROR reading parameters, device:MERC[255] Invalid variant type cast (PERIOD=abc)", 1, 20000))
        << Log();
    // The first pass ends at once: the views show the line within the time
    // the start takes, with room for a busy machine.
    TProcessResult dout, cs;
    EXPECT_TRUE(WaitFor(
        [&] {
          dout = Kelvad({"-u", "dout"});
          return std::regex_search(dout.Out, errorRow);
        },
        20000))
        << dout.Out;
    EXPECT_EQ(dout.Out.find("data not ready"), std::string::npos) << dout.Out;
    EXPECT_TRUE(WaitFor(
        [&] {
          cs = Kelvad({"-u", "cs"});
          return std::regex_search(cs.Out, errorChannel);
        },
        20000))
        << cs.Out;
    std::string page;
    EXPECT_TRUE(WaitFor(
        [&] {
          page = StatusPage();
          return std::regex_search(page, errorDevice);
        },
        20000))
        << page;
    EXPECT_EQ(Daemon->Stop(SIGTERM, 20000), 0) << Log();
    Daemon.reset();
    Root.Write("var/log/kelva.log", "");
  }
}

// Keys the daemon does not know, in the main configuration and in a
// description file, get one warning line each with their file and line
// (a device's once an exchange went well), and the site runs as written.
// Keys it knows whose values do not count here are not named: those of a
// database not used, ZAMMEIP without the Ethernet box, a meter's ADDR and
// PASS beyond the end of its list, a box's NYLDE and CONNECTTIMEOUT on a
// serial line.
TEST_F(DaemonOperator, KeysTheDaemonDoesNotKnowAreNamedWithTheirPlace) {
  ASSERT_TRUE(StartSim({"merc230=127.0.0.1:0", "merc230/pty"}));
  std::smatch ready;
  Sim->WaitOutput(std::string(1, '\0'), 20);
  const std::string out = Sim->OutText();
  ASSERT_TRUE(std::regex_search(out, ready, std::regex("ready merc230 (/dev/[^\n]+)\n"))) << out;
  const std::string pty = ready[1];
  const std::string conf =
      "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\nKELVACOUNTS=2\n"                        // 1-4
      "[HTTP]\nLISTEN=127.0.0.1\nPORT=@HTTPPORT@\nDOCROOT=@ROOT@/htdocs\n"               // 5-8
      "[COMMUNICATION]\nHUX=NOUSE\nZAMMEIP=127.0.0.1\n"                                  // 9-11
      "[INIT]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n"                                    // 12-13
      "[ARCHIVES]\nUSEARCHIVES=0\nPQCONN=host=127.0.0.1\nRUN_TIMEOUT=5\nRUN_TIMOUT=5\n"  // 14-18
      "[INIT2]\nDEVICEINI=other.ini\n";                                                  // 19-20
  const std::string devices =
      "[DIRECT]\n#STAT: ; line statistics\nPERIDO=5\n>1.1.1.1:5,0\n"  // 1-4
      "#MERC: ; behind a box\nPORT='TCP:" +
      Where("merc230") +                             // 5-6 (the first merc230 served)
      "'\nNYLDE=0\nADDR0=17\nADDR2=18\nPASS5='1'\n"  // 7-10
      "COLOR='red'\nDEBUG=0\n>1.1.1.2:9,0[0]\n"      // 11-13
      "#MERC: ; on a serial line\nPORT='" +
      pty +
      "'\nNYLDE=1\nCONNECTTIMEOUT=5\n"                                                        // 14-17
      "ADDR0=17\nSPEDE=9600\n>1.1.1.3:9,0[0]\n"                                               // 18-20
      "#MERC: ; no box there: never Ok, never told\nPORT='TCP:127.0.0.1:1'\nCOLOUR='red'\n";  // 21-23
  ASSERT_TRUE(StartDaemon(conf, devices));
  const std::string site = Root.Path() + "/etc/kelva/site.ini";
  const std::vector<std::string> named = {
      "Warning: unknown key [OPTIONS] KELVACOUNTS at line 4 file '" + ConfPath + "'\n",
      "Warning: unknown key [ARCHIVES] RUN_TIMOUT at line 18 file '" + ConfPath + "'\n",
      "Warning: unknown key [INIT2] DEVICEINI at line 20 file '" + ConfPath + "'\n",
      "Warning: STAT[255] unknown parameter PERIDO at line 3 file '" + site + "'\n",
      "unknown parameter COLOR at line 11 file '" + site + "'\n",
      "unknown parameter SPEDE at line 19 file '" + site + "'\n",
  };
  // Each meter is read in the first pass; a refused one comes later.
  for (const std::string& line : named) EXPECT_TRUE(WaitLogCount(line, 1, 30000)) << line << Log();
  ASSERT_TRUE(PollingGoesOn(2)) << Log();
  for (const std::string& line : named) EXPECT_EQ(LogCount(line), 1u) << line << Log();
  EXPECT_EQ(LogCount("unknown "), named.size()) << Log();
}

// Without DEBUG: a meter whose converter box refuses the connection, and one
// without PORT. Each says so once, naming the device and its PORT, and the
// first says when its box takes connections again. No dispatch server is
// configured: no link is tried.
TEST_F(DaemonOperator, ALineThatFailsOrComesBackIsLoggedWithoutDebug) {
  const std::string box = OwnLoopbackAddress(48) + ":4001";  // the box port is fixed
  ASSERT_TRUE(StartDaemon(kConf,
                          "[DIRECT]\n#MERC: ; behind a box\nPORT='TCP:" + box +
                              "'\nADDR0=17\nPERIOD=0.1\n>1.1.1.1:9,0[0]\n#MERC: ; no PORT\nADDR0=17\n>1.1.1.2:9,0[0]\n"));
  const std::string site = Root.Path() + "/etc/kelva/site.ini";
  const std::string line = "MERC[" + box + "] line PORT='TCP:" + box + "' ";
  const std::string place = " (device at line 2 file '" + site + "')";
  const std::string failed =
      "Warning: " + line + "failed: can't connect to " + box + " 111:Connection refused" + place + "\n";
  ASSERT_TRUE(WaitLogCount(failed, 1, 20000)) << Log();
  EXPECT_EQ(LogCount("Warning: MERC[?] obligatory parameter PORT not present (device at line 7 file '" + site + "')\n"),
            1u)
      << Log();
  // The protocol column names the line each device has.
  auto row = [](const std::string& Address, const std::string& Protocol) {
    auto pad = [](std::string S, size_t W) { return S.size() < W ? S + std::string(W - S.size(), ' ') : S; };
    return "\nMERC   " + pad(Address, 20) + " " + pad(Protocol, 8) + " ";
  };
  TProcessResult dout;
  ASSERT_TRUE(WaitFor(
      [&] {
        dout = Kelvad({"-u", "dout"});
        return dout.Out.find(row("?", "RS232(Error)")) != std::string::npos;
      },
      20000))
      << dout.Out;
  EXPECT_NE(dout.Out.find(row(box, "TCP")), std::string::npos) << dout.Out;

  // A few more polls fail (PERIOD 0.1: one every 6 s; the other meter waits
  // 10 minutes, so every new status file is a poll of this one), then the
  // box is there. A poll of a refused box is due every 6 s: three periods
  // with room for a busy machine.
  ASSERT_TRUE(PollingGoesOn(3, 20000)) << Log();
  ASSERT_TRUE(StartSim({"merc230=" + box}));
  ASSERT_TRUE(WaitLogCount("Notice: " + line + "works again\n", 1, 60000)) << Log();
  EXPECT_EQ(LogCount(failed), 1u) << Log();
  EXPECT_EQ(LogCount("obligatory parameter PORT not present"), 1u);
  EXPECT_EQ(LogCount("Info: VQ server address ([SERVER] IP) not set: no link is made\n"), 1u) << Log();
  EXPECT_EQ(LogCount("VQClient:"), 0u) << Log();
}

// A number of the main configuration that is none runs with the key's
// default and a warning line naming the section, key, value and what is
// used. A converter box PORT whose port is no number is refused with the
// device's place, and nothing connects to the port its text begins with; a
// box address without its prefix is a serial path that says how a box is
// written.
TEST_F(DaemonOperator, ANumberThatIsNoneIsNamedAndConnectsNowhere) {
  TTcpListener box;  // where "TCP:127.0.0.1:N x" would have connected
  box.Listen("127.0.0.1", 0);
  const std::string port = std::to_string(box.LocalAddress().Port);
  const std::string conf =
      "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\nKELVACOUNT=two\nTCPTIMEOUT=5s\n[SERVER]\nPORT=abc\n"
      "[HTTP]\nLISTEN=127.0.0.1\nPORT=@HTTPPORT@\nDOCROOT=@ROOT@/htdocs\n"
      "[COMMUNICATION]\nHUX=NOUSE\n[INIT]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n";
  const std::string devices =
      "[DIRECT]\n#STAT: ; a pass every second\n>1.1.9.1:5,0\n"
      "#MERC: ; a box port with a slip\nPORT='TCP:127.0.0.1:" +
      port + " x'\nADDR0=17\n>1.1.1.1:9,0[0]\n" + "#MERC: ; a box without its prefix\nPORT='TCP 127.0.0.1:" + port +
      "'\nADDR0=17\n>1.1.1.2:9,0[0]\n";
  ASSERT_TRUE(StartDaemon(conf, devices));
  const std::string site = Root.Path() + "/etc/kelva/site.ini";
  ASSERT_TRUE(PollingGoesOn(2)) << Log();
  EXPECT_EQ(LogCount("Warning: [SERVER] PORT abc is out of range, default 3000 used\n"), 1u) << Log();
  EXPECT_EQ(LogCount("Warning: [OPTIONS] KELVACOUNT two is out of range, one line used\n"), 1u) << Log();
  EXPECT_EQ(LogCount("Warning: [OPTIONS] TCPTIMEOUT 5s is out of range, default 5000 used\n"), 1u) << Log();
  EXPECT_EQ(LogCount("Error: MERC[?] PORT='TCP:127.0.0.1:" + port + "x' refused: port '" + port +
                     "x' is no number 1..65535 (device at line 4 file '" + site + "')\n"),
            1u)
      << Log();
  EXPECT_EQ(LogCount("PORT='TCP127.0.0.1:" + port +
                     "' is taken as a serial device; a converter box is written 'TCP:host:port' or "
                     "'UDP:host:port' (device at line 8 file '" +
                     site + "')\n"),
            1u)
      << Log();
  // Every device had its first poll in the first pass: nothing came.
  EXPECT_EQ(box.Accept(200), nullptr);
}

// Every path the daemon and its commands touch, traced by strace, lies
// under KELVA_ROOT or belongs to the system (libraries, /proc, /dev, time
// zone): the main configuration without -f, the pid file, the log, the status
// files and the HTTP pages' default root included.
TEST_F(DaemonOperator, ASiteUnderKelvaRootOpensNothingOutsideIt) {
  if (system("command -v strace >/dev/null 2>&1") != 0) {
    if (getenv("CI")) FAIL() << "strace is missing (scripts/setup installs it)";
    GTEST_SKIP() << "strace is missing";
  }
  const TTempDir traces;
  Root.Write("etc/kelva/kelva.conf",
             Fill("[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n[HTTP]\nLISTEN=127.0.0.1\nPORT=@HTTPPORT@\n"
                  "[COMMUNICATION]\nHUX=NOUSE\n[INIT]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n"));
  Root.Write("etc/kelva/site.ini", kStatSite);
  Root.Dir("mnt/dos/htdocs");
  Root.Write("mnt/dos/htdocs/index.html", "<p>site</p>\n");
  // LeakSanitizer does not run under a tracer.
  std::map<std::string, std::string> env = Env;
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  int n = 0;
  auto traced = [&](const std::vector<std::string>& Args) {
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=%file", "-o",
                                     traces.File("trace" + std::to_string(++n)), KelvadPath()};
    argv.insert(argv.end(), Args.begin(), Args.end());
    return argv;
  };
  TProcess start(traced({"-l", "start"}), env);  // detaches; strace follows the daemon
  ASSERT_TRUE(WaitFor([&] { return Log().find("kelvad daemon started") != std::string::npos; }, 30000)) << Log();
  EXPECT_NE(HttpGet(HttpPort, "/index.html").find("<p>site</p>"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return StatusTime() != ""; }, 20000)) << Log();
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"status"}, {"-u", "dout"}, {"-u", "cs"}, {"-u", "cout"}, {"stop"}}) {
    TProcess p(traced(command), env);
    TProcessResult r;
    ASSERT_TRUE(p.Wait(r, 60000)) << command.back();
    EXPECT_EQ(r.ExitCode, 0) << command.back() << r.Err;
  }
  TProcessResult ended;
  ASSERT_TRUE(start.Wait(ended, 30000));
  EXPECT_EQ(Log().find("can't open HTTP document root"), std::string::npos) << Log();

  // The system's own: libraries, the kernel's files, devices, and the
  // machine's settings under /etc that the C library and libpq read (time
  // zone, resolver, TLS), but not /etc/kelva. Everything else, /var, /mnt,
  // /run and /tmp included, must lie under the root.
  const std::vector<std::string> system = {"/lib/", "/lib64/", "/usr/", "/proc/", "/sys/", "/dev/",
                                           std::string(KELVA_BINARY_DIR) + "/"};
  std::set<std::string> outside;
  size_t seen = 0;
  const std::regex call("^(?:\\d+\\s+)?([a-z0-9_]+)\\((.*)$");
  const std::regex quoted("\"((?:[^\"\\\\]|\\\\.)*)\"");
  for (int i = 1; i <= n; ++i) {
    std::istringstream trace(ReadFile(traces.File("trace" + std::to_string(i))));
    for (std::string row; std::getline(trace, row);) {
      std::smatch m;
      if (!std::regex_match(row, m, call)) continue;
      const std::string name = m[1], args = m[2];
      for (auto q = std::sregex_iterator(args.begin(), args.end(), quoted); q != std::sregex_iterator(); ++q) {
        const std::string path = (*q)[1];
        if (path.empty()) continue;  // a call on an open descriptor
        ++seen;
        bool ok = path.rfind(Root.Path() + "/", 0) == 0 || path == Root.Path() ||
                  (path.rfind("/etc/", 0) == 0 && path.rfind("/etc/kelva", 0) != 0);
        for (const std::string& s : system) ok = ok || path.rfind(s, 0) == 0;
        if (!ok) outside.insert(name + " " + path);
        if (name == "execve") break;  // then come the arguments
      }
    }
  }
  EXPECT_GT(seen, 20u) << "nothing traced";
  EXPECT_TRUE(outside.empty()) << [&] {
    std::string s;
    for (const std::string& o : outside) s += o + "\n";
    return s;
  }();
}

}  // namespace
