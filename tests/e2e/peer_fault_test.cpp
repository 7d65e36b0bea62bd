// The daemon against misbehaving peers: kelva-sim serves the dispatch server
// with faults injected from its console, HTTP clients hold connections open.
// Whatever a peer does, the polling line keeps making its passes (seen in
// the status file it rewrites after every read) and the daemon recovers when
// the peer behaves again.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/net/socket.h"
#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

namespace {

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
  return s;
}

class PeerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/var/run", "/var/log", "/var/kelva", "/etc/kelva", "/var/lock", "/htdocs"})
      std::filesystem::create_directories(Root.Path() + d);
    Env = {{"KELVA_ROOT", Root.Path()}, {"TZ", "UTC"}};
    // The Ethernet bus box listens on its fixed port 3000, the converter box
    // of the electricity meters on 4001: an address of these tests' own.
    Sim = std::make_unique<TProcess>(
        std::vector<std::string>{KelvaSimPath(), "vq=127.0.0.1:0", "bus-demo=" + BusIp + ":3000",
                                 "merc230=" + BusIp + ":4001"},
        Env, true);
    ASSERT_TRUE(Sim->WaitOutput("ready merc230 " + BusIp + ":4001", 10000)) << Sim->OutText();
    std::smatch m;
    std::string first = Sim->OutText();
    ASSERT_TRUE(std::regex_search(first, m, std::regex("ready vq 127\\.0\\.0\\.1:(\\d+)")));
    VqPort = m[1];
    HttpPort = FreePort();
  }
  void TearDown() override {
    if (Daemon) {
      EXPECT_EQ(Daemon->Stop(SIGTERM, 20000), 0) << Log();
    }
    Sim->Input("quit\n");
    EXPECT_EQ(Sim->Stop(0, 5000), 0);
  }

  std::string Site(const std::string& name) {
    std::string s = ReadFile(std::string(KELVA_SOURCE_DIR) + "/scripts/demo-site/" + name);
    s = Replace(s, "@VQPORT@", VqPort);
    s = Replace(s, "@HTTPPORT@", std::to_string(HttpPort));
    s = Replace(s, "@BUSIP@", BusIp);
    return Replace(s, "@ROOT@", Root.Path());
  }
  void StartDaemon() {
    std::string conf = Root.Write("etc/kelva/kelva.conf", Site("kelva.conf"));
    Root.Write("etc/kelva/demo.ini", Site("demo.ini"));
    Daemon = std::make_unique<TProcess>(std::vector<std::string>{KelvadPath(), "-n", "-l", "-f" + conf, "start"}, Env);
    ASSERT_TRUE(WaitFor([&] { return Log().find("kelvad daemon started") != std::string::npos; }, 20000)) << Log();
  }
  std::string Log() { return ReadFile(Root.Path() + "/var/log/kelva.log"); }
  // How often Text stands in what kelva-sim printed so far.
  size_t Count(const std::string& Text) {
    Sim->WaitOutput(std::string(1, '\0'), 50);  // takes what has arrived
    const std::string& out = Sim->OutText();
    size_t n = 0;
    for (size_t p = 0; (p = out.find(Text, p)) != std::string::npos; ++p) ++n;
    return n;
  }
  // A console command of kelva-sim, answered "ok".
  void SimCommand(const std::string& Line) {
    size_t before = Count("\nok\n");
    Sim->Input(Line + "\n");
    ASSERT_TRUE(WaitFor([&] { return Count("\nok\n") > before; }, 5000)) << Sim->OutText();
  }
  // The time the line wrote into its status file, read over HTTP ("" when
  // the file has none yet). Each read makes the line write the file again
  // at its next pass.
  std::string StatusTime() {
    std::string page = HttpGet(HttpPort, "/dout.xml");
    std::smatch m;
    return std::regex_search(page, m, std::regex("<now>([^<]*)</now>")) ? std::string(m[1]) : "";
  }
  // The line makes Passes more passes, each seen as a new status time
  // within a few seconds.
  bool PollingGoesOn(int Passes) {
    std::string last = StatusTime();
    for (int i = 0; i < Passes; ++i) {
      std::string now;
      if (!WaitFor(
              [&] {
                now = StatusTime();
                return !now.empty() && now != last;
              },
              10000))
        return false;
      last = now;
    }
    return true;
  }

  TTempDir Root;
  std::map<std::string, std::string> Env;
  std::unique_ptr<TProcess> Sim;
  std::unique_ptr<TProcess> Daemon;
  const std::string BusIp = "127.0.0.44";
  std::string VqPort;
  uint16_t HttpPort = 0;
};

// The dispatch server takes the login and holds its answer for 30 s, time
// after time: the link waits on its own thread and the line polls on.
TEST_F(PeerFaults, StalledUpstreamServerDelaysNoPollPass) {
  SimCommand("fault vq delay 30000 0 -1");
  StartDaemon();
  ASSERT_TRUE(Sim->WaitOutput("login demo", 20000)) << Sim->OutText();
  EXPECT_TRUE(PollingGoesOn(3)) << Log();
  EXPECT_EQ(Count("value "), 0u) << Sim->OutText();

  // the server answers again: the link logs in anew and the values arrive
  SimCommand("clear vq");
  EXPECT_TRUE(Sim->WaitOutput("value 1.1.1.1 type=5 state=0", 60000)) << Sim->OutText() << Log();
  EXPECT_TRUE(PollingGoesOn(1)) << Log();
}

// A server that never answers and one that refuses connections: the same.
TEST_F(PeerFaults, SilentThenRefusingUpstreamServer) {
  SimCommand("fault vq silence 0 0 -1");
  StartDaemon();
  ASSERT_TRUE(Sim->WaitOutput("login demo", 20000)) << Sim->OutText();
  EXPECT_TRUE(PollingGoesOn(2)) << Log();
  SimCommand("clear vq");
  SimCommand("fault vq refuse 0 0 3");
  EXPECT_TRUE(PollingGoesOn(2)) << Log();
  EXPECT_TRUE(Sim->WaitOutput("value 1.1.1.1 type=5 state=0", 60000)) << Sim->OutText() << Log();
}

// 100 clients connect to the status pages and send nothing or half a
// request: the line polls on, the values reach the server and a further
// client is answered.
TEST_F(PeerFaults, HundredIdleHttpConnectionsStopNoPolling) {
  StartDaemon();
  ASSERT_TRUE(Sim->WaitOutput("value 1.1.1.1 type=5 state=0", 20000)) << Sim->OutText();
  std::vector<std::unique_ptr<TTcpClient>> idle;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<TTcpClient>();
    c->Connect("127.0.0.1", HttpPort, 5000);
    if (i % 2) c->SendAll("GET /dout", 9, 5000);
    idle.push_back(std::move(c));
  }
  EXPECT_TRUE(PollingGoesOn(3)) << Log();
  EXPECT_EQ(HttpGet(HttpPort, "/dout.xml").rfind("HTTP/1.1 200\r\n", 0), 0u);
  // the upstream link is still connected
  Sim->Input("time\n");
  EXPECT_TRUE(Sim->WaitOutput("sent time", 5000)) << Sim->OutText();
}

}  // namespace
