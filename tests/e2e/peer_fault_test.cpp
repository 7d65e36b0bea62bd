// The daemon against misbehaving peers: kelva-sim serves the dispatch server
// with faults injected from its console, HTTP clients hold connections open.
// Whatever a peer does, the polling line keeps making its passes (seen in
// the status file it rewrites after every read) and the daemon recovers when
// the peer behaves again.
#include <gtest/gtest.h>

#include <regex>

#include "platform/net/socket.h"
#include "tests/e2e/daemon_rig.h"

namespace {

class PeerFaults : public TDaemonSimTest {
 protected:
  void SetUp() override {
    // The Ethernet bus box listens on its fixed port 3000, the converter box
    // of the electricity meters on 4001: an address of these tests' own.
    ASSERT_TRUE(StartSim({"vq=127.0.0.1:0", "bus-demo=" + BusIp + ":3000", "merc230=" + BusIp + ":4001"}));
    ASSERT_EQ(Where("bus-demo"), BusIp + ":3000");
    ASSERT_EQ(Where("merc230"), BusIp + ":4001");
    std::smatch m;
    std::string vq = Where("vq");
    ASSERT_TRUE(std::regex_match(vq, m, std::regex("127\\.0\\.0\\.1:(\\d+)"))) << vq;
    VqPort = m[1];
  }

  std::string Site(const std::string& name) {
    std::string s = ReadFile(std::string(KELVA_SOURCE_DIR) + "/scripts/demo-site/" + name);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"@VQPORT@", VqPort},
                                   {"@BUSIP@", BusIp},
                                   {"@ROOT@/etc/kelva/demo.ini", "@ROOT@/etc/kelva/site.ini"}})
      for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
    return s;
  }
  void StartDaemon() { ASSERT_TRUE(TDaemonSimTest::StartDaemon(Site("kelva.conf"), Site("demo.ini"))); }

  const std::string BusIp = OwnLoopbackAddress(44);
  std::string VqPort;
};

// The dispatch server takes the login and holds its answer for 30 s, time
// after time: the link waits on its own thread and the line polls on.
TEST_F(PeerFaults, StalledUpstreamServerDelaysNoPollPass) {
  ASSERT_TRUE(SimCommand("fault vq delay 30000 0 -1"));
  StartDaemon();
  ASSERT_TRUE(Sim->WaitOutput("login demo", 20000)) << Sim->OutText();
  EXPECT_TRUE(PollingGoesOn(3)) << Log();
  EXPECT_EQ(Count("value "), 0u) << Sim->OutText();

  // the server answers again: the link logs in anew and the values arrive
  ASSERT_TRUE(SimCommand("clear vq"));
  EXPECT_TRUE(Sim->WaitOutput("value 1.1.1.1 type=5 state=0", 60000)) << Sim->OutText() << Log();
  EXPECT_TRUE(PollingGoesOn(1)) << Log();
}

// A server that never answers and one that refuses connections: the same.
TEST_F(PeerFaults, SilentThenRefusingUpstreamServer) {
  ASSERT_TRUE(SimCommand("fault vq silence 0 0 -1"));
  StartDaemon();
  ASSERT_TRUE(Sim->WaitOutput("login demo", 20000)) << Sim->OutText();
  EXPECT_TRUE(PollingGoesOn(2)) << Log();
  ASSERT_TRUE(SimCommand("clear vq"));
  ASSERT_TRUE(SimCommand("fault vq refuse 0 0 3"));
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
