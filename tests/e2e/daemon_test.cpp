// The daemon on a small site: start in the foreground, pid file, log lines,
// values at the simulated dispatch server, status views and HTTP, SIGHUP,
// reload on a changed description file, stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/e2e/process.h"
#include "tests/support/own_address.h"
#include "tests/support/temp_dir.h"

namespace {

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
  return s;
}

class DemoSite : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/var/run", "/var/log", "/var/kelva", "/etc/kelva", "/var/lock", "/htdocs"})
      std::filesystem::create_directories(Root.Path() + d);
    Env = {{"KELVA_ROOT", Root.Path()}, {"TZ", "UTC"}};
  }
  // A file of the demo site; of its description file the [DIRECT] devices up
  // to the electricity meters (the seven this test plays the peers of; the
  // other instruments of the demo have their own tests).
  std::string Site(const std::string& name) {
    std::string s = ReadFile(std::string(KELVA_SOURCE_DIR) + "/scripts/demo-site/" + name);
    if (name != "demo.ini") return s;
    size_t at = s.find("\n[DIRECT]");
    for (int n = 0; n < 8 && at != std::string::npos; ++n) at = s.find("\n#", at + 1);
    const size_t code = s.find("\n[CODE]");
    if (at != std::string::npos && code != std::string::npos && at < code) s.erase(at, code - at);
    return s;
  }
  std::string Log() { return ReadFile(Root.Path() + "/var/log/kelva.log"); }
  std::string PidFile() { return Root.Path() + "/var/run/kelvad.pid"; }
  TProcessResult Kelvad(std::vector<std::string> args) {
    args.insert(args.begin(), KelvadPath());
    return RunProgram(args, Env, 60000);
  }

  TTempDir Root;
  std::map<std::string, std::string> Env;
};

TEST_F(DemoSite, RunsReloadsAndStops) {
  // The Ethernet bus box listens on its fixed port 3000, the converter box of
  // the pump, fan and gas units on 1030, the converter box of the electricity
  // meters on 4001: an address of this test's own.
  const std::string busIp = OwnLoopbackAddress(43);
  TProcess sim({KelvaSimPath(), "vq=127.0.0.1:0", "bus-demo=" + busIp + ":3000", "kuvk=" + busIp + ":1030",
                "modbus/tcp=127.0.0.1:0", "km5=127.0.0.1:0", "merc230=" + busIp + ":4001"},
               Env, true);
  // The ready lines come in one piece, the electricity meters' last.
  ASSERT_TRUE(sim.WaitOutput("ready merc230 " + busIp + ":4001\n", 10000)) << sim.OutText();
  ASSERT_NE(sim.OutText().find("ready kuvk " + busIp + ":1030\n"), std::string::npos) << sim.OutText();
  std::smatch m;
  std::string first = sim.OutText();
  ASSERT_TRUE(std::regex_search(first, m, std::regex("ready vq 127\\.0\\.0\\.1:(\\d+)")));
  std::string vqPort = m[1];
  ASSERT_TRUE(std::regex_search(first, m, std::regex("ready modbus 127\\.0\\.0\\.1:(\\d+)\n"))) << first;
  std::string modbusPort = m[1];
  ASSERT_TRUE(std::regex_search(first, m, std::regex("ready km5 127\\.0\\.0\\.1:(\\d+)\n"))) << first;
  std::string km5Port = m[1];
  uint16_t httpPort = FreePort();

  auto fill = [&](std::string s) {
    s = Replace(s, "@VQPORT@", vqPort);
    s = Replace(s, "@HTTPPORT@", std::to_string(httpPort));
    s = Replace(s, "@MODBUSPORT@", modbusPort);
    s = Replace(s, "@BUSIP@", busIp);
    s = Replace(s, "@KM5PORT@", km5Port);
    return Replace(s, "@ROOT@", Root.Path());
  };
  std::string conf = Root.Write("etc/kelva/kelva.conf", fill(Site("kelva.conf")));
  std::string ini = Root.Write("etc/kelva/demo.ini", fill(Site("demo.ini")));
  Root.Write("htdocs/index.htm", "<html>demo</html>");

  TProcess daemon({KelvadPath(), "-n", "-l", "-f" + conf, "start"}, Env);
  ASSERT_TRUE(daemon.WaitOutput("\n", 20000)) << daemon.OutText();
  std::string pid = std::to_string(daemon.Pid());
  EXPECT_EQ(daemon.OutText(), "daemon kelvad started with pid " + pid + "\n");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(PidFile()) == pid + "\n"; }, 20000));
  ASSERT_TRUE(WaitFor([&] { return Log().find("kelvad daemon started") != std::string::npos; }, 20000)) << Log();

  // The start-up lines, in order.
  const char* order[] = {"logger started, Version 2.90 [linux x86]",
                         "",  // "reading " and the configuration file
                         "use ONECONFIG mode",
                         "creating TZAMPort for thread 1",
                         "creating TDeviceList for thread  1, reading ",
                         "script compiled successfully (",
                         "script initialized successfully (",
                         "preparing parameters of devices for thread 1",
                         "preparing devices for need data channels",
                         "set default values of H323 parameters",
                         "writing pid",
                         "set signal handler",
                         "creating semaphore, ID=",
                         "creating VQClient thread",
                         "creating and starting TKelvaThread 1",
                         "prepare data for DeviceStat: in total of devices:14",
                         "starting VQClient thread",
                         "http thread started",
                         "kelvad daemon started"};
  std::string log = Log();
  size_t at = 0;
  for (const char* line : order) {
    std::string text = *line ? line : "reading " + conf;
    size_t p = log.find(text, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << text << "\n" << log;
    at = p;
  }
  EXPECT_NE(log.find("kelva[" + pid + "]:"), std::string::npos);

  // Values and the statistics record reach the dispatch server.
  EXPECT_TRUE(sim.WaitOutput("stat lines=1 devices=14 Version 2.90 [linux x86]", 20000)) << sim.OutText();
  // 14 devices, all Ok once the units, the Modbus slave, the heat meters and
  // the electricity meters answered: address 0 counts the other thirteen; 255
  // all but itself (13) times ten = 130.0 as a float (43020000).
  EXPECT_TRUE(sim.WaitOutput("value 1.1.1.1 type=5 state=0 data=0D000000000000000000000000000000", 20000))
      << sim.OutText();
  EXPECT_TRUE(sim.WaitOutput("value 1.1.1.3 type=6 state=0 data=00000243000000000000000000000000", 20000))
      << sim.OutText();
  // the voltage of phase 1 of the first electricity meter, 230.15 V as a double
  EXPECT_TRUE(sim.WaitOutput("value 1.1.7.1 type=9 state=0 data=CDCCCCCCCCC46C400000000000000000", 20000))
      << sim.OutText();
  // the Modbus reader's registers from the simulated slave: holding register
  // 10 holds 10, input register 20 holds 20 (2.0 in tenths, 40000000)
  EXPECT_TRUE(sim.WaitOutput("value 1.1.5.1 type=8 state=0 data=0A000000000000000000000000000000", 20000))
      << sim.OutText();
  EXPECT_TRUE(sim.WaitOutput("value 1.1.5.2 type=6 state=0 data=00000040000000000000000000000000", 20000))
      << sim.OutText();
  // the first heat meter on the simulated line: current value 0 (10.0) and
  // total 0 (1000.0)
  EXPECT_TRUE(sim.WaitOutput("value 1.1.6.1 type=6 state=0 data=00002041000000000000000000000000", 20000))
      << sim.OutText();
  EXPECT_TRUE(sim.WaitOutput("value 1.1.6.2 type=9 state=0 data=0000000000408F400000000000000000", 20000))
      << sim.OutText();
  // the small input unit's two inputs set, from the simulated bus box
  EXPECT_TRUE(sim.WaitOutput("value 1.2.5.1 type=20 state=0 data=02000000000000000000000000000000", 20000))
      << sim.OutText();
  // the voice unit's door call button, held on the simulated unit
  EXPECT_TRUE(sim.WaitOutput("value 1.2.7.1 type=26 state=0 data=01000000000000000000000000000000", 20000))
      << sim.OutText();
  // pump 3 of the first pump, fan and gas unit: signal bits 10 and 12 of the
  // simulated unit give state 3; the second unit's gas signal 1 is set
  EXPECT_TRUE(sim.WaitOutput("value 1.1.4.1 type=16 state=0 data=03000000000000000000000000000000", 20000))
      << sim.OutText();
  EXPECT_TRUE(sim.WaitOutput("value 1.1.4.2 type=15 state=0 data=01000000000000000000000000000000", 20000))
      << sim.OutText();
  // the ping device's reply time of the loopback address
  EXPECT_TRUE(sim.WaitOutput("value 1.1.3.1 type=5 state=0 data=", 20000)) << sim.OutText();

  // Status views from another process, and HTTP.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(Root.Path() + "/var/kelva/dout.xml"); }, 20000));
  // Until the first pass the file says "data not ready"; then it shows the
  // devices.
  TProcessResult view;
  WaitFor(
      [&] {
        view = Kelvad({"-u", "dout"});
        return view.Out.find("Statistics:") != std::string::npos;
      },
      20000);
  EXPECT_EQ(view.ExitCode, 0);
  EXPECT_NE(view.Out.find("Statistics:"), std::string::npos) << view.Out;
  EXPECT_NE(view.Out.find("STAT"), std::string::npos) << view.Out;
  view = Kelvad({"-x", "cs"});
  EXPECT_EQ(view.ExitCode, 0);
  EXPECT_EQ(view.Out.rfind("<?xml", 0), 0u) << view.Out;
  // Without KELVACOUNT the line's file is dout.xml, THR 0 (the default).
  std::string http = HttpGet(httpPort, "/dout.xml");
  EXPECT_EQ(http.rfind("HTTP/1.1 200\r\n", 0), 0u) << http;
  EXPECT_NE(http.find("<?xml"), std::string::npos) << http;
  EXPECT_NE(http.find("STAT"), std::string::npos) << http;

  view = Kelvad({"-u", "cout"});
  EXPECT_EQ(view.ExitCode, 0);
  EXPECT_NE(view.Out.find(" Logged in     : TRUE"), std::string::npos) << view.Out;
  view = Kelvad({"-x", "cout"});
  EXPECT_EQ(view.Out.rfind("<?xml", 0), 0u) << view.Out;
  if (system("command -v curl >/dev/null 2>&1") == 0) {
    TProcessResult curl = RunProgram(
        {"/usr/bin/env", "curl", "-s", "--compressed", "http://127.0.0.1:" + std::to_string(httpPort) + "/dout.xml"});
    EXPECT_EQ(curl.ExitCode, 0);
    EXPECT_EQ(curl.Out.rfind("<?xml", 0), 0u) << curl.Out;
    EXPECT_NE(curl.Out.find("STAT"), std::string::npos) << curl.Out;
  }

  // The line's script counts the reports and logs them from a timer.
  EXPECT_TRUE(WaitFor([&] { return Log().find("Notice: script: ") != std::string::npos; }, 20000)) << Log();

  // SIGHUP is only logged.
  kill(daemon.Pid(), SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return Log().find("received SIGHUP") != std::string::npos; }, 10000));

  // A changed description file rebuilds the daemon (checked every 10 s,
  // confirmed at the next check).
  std::string changed = fill(Site("demo.ini"));
  changed.insert(changed.find("[CODE]"), "#STAT: ; added\n");
  Root.Write("etc/kelva/demo.ini", changed);
  ASSERT_TRUE(WaitFor([&] { return Log().find("try reload configuration") != std::string::npos; }, 45000)) << Log();
  EXPECT_NE(Log().find("configuration changed"), std::string::npos);
  EXPECT_TRUE(WaitFor(
      [&] { return Log().find("prepare data for DeviceStat: in total of devices:15") != std::string::npos; }, 20000));

  // stop: the dots and "daemon stopped"
  TProcessResult stop = Kelvad({"stop"});
  EXPECT_EQ(stop.ExitCode, 0);
  EXPECT_TRUE(std::regex_match(stop.Out, std::regex("send SIGTERM to daemon at pid " + pid + "\\.+\ndaemon stopped\n")))
      << stop.Out;
  EXPECT_FALSE(std::filesystem::exists(PidFile()));
  EXPECT_EQ(daemon.Stop(0, 10000), 0);
  EXPECT_NE(Log().find("received SIGTERM"), std::string::npos);
  EXPECT_NE(Log().find("program terminate"), std::string::npos);
  sim.Input("quit\n");
  EXPECT_EQ(sim.Stop(0, 5000), 0);
}

}  // namespace
