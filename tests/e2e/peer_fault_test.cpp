// The daemon against misbehaving peers: kelva-sim serves the dispatch server
// with faults injected from its console, HTTP clients hold connections open.
// Whatever a peer does, the polling line keeps making its passes (seen in
// the status file it rewrites after every read) and the daemon recovers when
// the peer behaves again. An instrument that never answers, waited for as
// long as the daemon allows, still lets the daemon stop at once.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "platform/net/socket.h"
#include "tests/e2e/daemon_rig.h"
#include "tests/e2e/status_view.h"

namespace {

// The daemon's configuration of the tests below that describe their own
// instruments: one polling line, no bus, no upstream server.
const std::string kOneLine =
    "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n[COMMUNICATION]\nHUX=NOUSE\n"
    "[INIT]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n";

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

// A VIS.T computer behind its converter box over TCP that never answers,
// with TIMEOUT=60000 (a pause of 20 s before every line it is sent): the
// stop command, run beside the test, ends the daemon within 5 s. The bound
// here adds room for the stop command's own start on a loaded machine; a
// wait that does not end on the stop holds the daemon 20 s or 60 s.
class SilentInstrument : public TDaemonSimTest {};

TEST_F(SilentInstrument, LongestWaitsStillLetTheDaemonStopWithinFiveSeconds) {
  ASSERT_TRUE(StartSim({"vist=127.0.0.49:0"}));
  ASSERT_TRUE(SimCommand("fault vist silence 0 0 -1"));
  ASSERT_TRUE(
      StartDaemon(kOneLine,
                  "[DIRECT]\n#VIST: ; VIS.T\nPORT='TCP:" + Where("vist") +
                      "'\nTIMEOUT=60000\nSPEED=19200\nDEBUG=1\n>1.1.1.1:9,23\n"));
  ASSERT_TRUE(WaitFor([&] { return Log().find("calling VIST, try 1") != std::string::npos; }, 20000)) << Log();

  using Clock = std::chrono::steady_clock;
  const Clock::time_point asked = Clock::now();
  TProcess stopper({KelvadPath(), "stop"}, Env);
  constexpr int kStopBoundMs = 5000 + 10000;
  TProcessResult end;
  ASSERT_TRUE(Daemon->Wait(end, kStopBoundMs)) << Log();
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count(), kStopBoundMs);
  TProcessResult stop;
  ASSERT_TRUE(stopper.Wait(stop, 35000));
  EXPECT_EQ(end.ExitCode, 0);
  EXPECT_EQ(stop.ExitCode, 0);
  EXPECT_NE(stop.Out.find("\ndaemon stopped\n"), std::string::npos) << stop.Out;
  Daemon.reset();
}

// Mercury 230 meter 17 behind kelva-sim's converter box, which puts a copy
// of the answer before ahead of every second answer and the right one 200
// ms behind it: the copy of the check's status answer ahead of the open
// request's own is not taken for a refused password, and the meter is read
// at every poll.
class StaleCopies : public TDaemonSimTest {};

TEST_F(StaleCopies, AMercuryMeterIsReadThoughEverySecondAnswerHasACopyAhead) {
  ASSERT_TRUE(StartSim({"merc230=127.0.0.1:0"}));
  ASSERT_TRUE(SimCommand("fault merc230 late 200 0 -1 2"));
  ASSERT_TRUE(
      StartDaemon(kOneLine,
                  "[DIRECT]\n#MERC: ; a poll every 3 s\nPORT='TCP:" + Where("merc230") +
                      "'\nADDR0=17\nPERIOD=0.05\nDEBUG=1\n>1.1.1.1:9,0 ; voltage\n"));
  auto count = [&](const std::string& Text) { return Logged(Text); };
  const std::string read = "adr=17 data read successfully", failed = "adr=17 trys is completed";
  // the first poll, then five more 3 s apart, each at most its attempts of
  // a few requests long
  ASSERT_TRUE(WaitFor([&] { return count(read) + count(failed) >= 6; }, 90000)) << Log();
  EXPECT_EQ(count(failed), 0u) << Log();
  EXPECT_EQ(count("bad password"), 0u) << Log();
}

// Answers refused on their content while no other answer is outstanding (a
// check that fails, another meter's address) are the requests' own,
// damaged: they cost their attempts only. The daemon reads on at its pace,
// with no wait for answers outstanding (DEBUG=2 logs each wait), and takes
// no value from them.
struct TRefusedCase {
  const char* Name;
  const char* Model;  // kelva-sim's
  const char* Fault;  // after "fault MODEL"
  const char* Site;   // the description file; @WHERE@: where kelva-sim serves the model
  const char* Read;   // what the log shows of a good read
  int Reads;          // good reads to see
  // The longest from one good read to the next: the device's pause and the
  // attempts between, with room for a busy machine; a wait for answers
  // outstanding (up to 10 s) takes longer.
  int ReadMs;
  const char* Refused;  // what the log shows of a refused answer
  // Channels the status page shows with their values, and channels that
  // show a failure (their state not 0 and no value).
  std::vector<std::pair<std::string, std::string>> Values;
  std::vector<std::string> Failing;
};

// clang-format off
const TRefusedCase kRefusedCases[] = {
    // Two Taran computers on the line of one converter box, each reading
    // value 3, the clock and value 20 a second apart, pausing 0.6 s after;
    // every answer of slave 5 fails its check: each of its reads fails in
    // its two attempts (1.7 to 2.2 s), and slave 192 reads between them,
    // its reads at most 4 s apart (bound: 9 s, short of a wait for answers
    // outstanding, up to 10 s).
    {"TaranWithAFailingCheckBeside", "taran-pair", "badcheck 0 0 -1 0 5",
     "[DIRECT]\n"
     "#TARN: ; slave 192\nPORT='UDP:@WHERE@'\nPERIOD=0.01\nDEBUG=2\n"
     ">1.1.1.1:6,3 ; value 3\n>1.1.1.2:9,20 ; value 20\n"
     "#TARN: ; slave 5, its answers fail their check\nPORT='UDP:@WHERE@'\nADDR=5\nPERIOD=0.01\nDEBUG=2\n"
     ">1.1.2.1:6,3 ; value 3\n>1.1.2.2:9,20 ; value 20\n",
     "Value of '", 12, 9000, "Error reading 'single' register '400007'",
     {{"1.1.1.1", "44.500"}, {"1.1.1.2", "14000.250"}}, {"1.1.2.1", "1.1.2.2"}},
    // Mercury 230 meter 17 polled as often as the line comes round (each
    // second); every second answer names meter 18: that request is
    // repeated, and the meter is read at every poll, a poll taking a few
    // tens of milliseconds.
    {"MercuryAnswersNamingAnotherMeter", "merc230", "wrongaddress 0 0 -1 2",
     "[DIRECT]\n#MERC:\nPORT='TCP:@WHERE@'\nADDR0=17\nPERIOD=0.01\nDEBUG=2\n>1.1.1.1:9,0 ; voltage\n",
     "adr=17 data read successfully", 10, 7000, "adr=17 receive answer from other device, adr=18",
     {{"1.1.1.1", "230.150"}}, {}},
};
// clang-format on

void PrintTo(const TRefusedCase& C, std::ostream* Out) { *Out << C.Name; }

class RefusedAnswers : public TDaemonSimTest, public ::testing::WithParamInterface<TRefusedCase> {
 protected:
  // What the status page shows of the case's channels that differs from
  // what it should; "" when nothing. A channel not shown yet, or a good
  // one not read yet, is no difference until the end.
  std::string Mismatch(const TRefusedCase& C, bool AtEnd) {
    const std::string page = StatusPage();
    const TLineView line = ParseLine(page);
    for (const auto& [channel, value] : C.Values) {
      const TChannelView* v = line.Channel(channel);
      if ((v == nullptr || v->State != 0) ? AtEnd : v->Val != value) return channel + "\n" + page;
    }
    for (const std::string& channel : C.Failing) {
      const TChannelView* v = line.Channel(channel);
      if (v == nullptr ? AtEnd : ((v->State == 0 && AtEnd) || !v->Val.empty())) return channel + "\n" + page;
    }
    return "";
  }
};

TEST_P(RefusedAnswers, CostTheirAttemptsOnly) {
  const TRefusedCase& c = GetParam();
  ASSERT_TRUE(StartSim({std::string(c.Model) + "=127.0.0.1:0"}));
  ASSERT_TRUE(SimCommand(std::string("fault ") + c.Model + " " + c.Fault));
  std::string site = c.Site;
  for (size_t p; (p = site.find("@WHERE@")) != std::string::npos;) site.replace(p, 7, Where(c.Model));
  ASSERT_TRUE(
      StartDaemon(kOneLine + "[HTTP]\nLISTEN=127.0.0.1\nPORT=@HTTPPORT@\n",
                  site));
  // every good read within ReadMs of the one before (the first: of the
  // start, the devices' first polls at once), and after each the status
  // page shows the instrument's values, none taken from a refused answer
  for (size_t seen = 0; seen < static_cast<size_t>(c.Reads);) {
    const size_t before = seen;
    if (!WaitFor([&] { return (seen = Logged(c.Read)) > before; }, seen == 0 ? 20000 : c.ReadMs)) {
      ADD_FAILURE() << "good reads: " << seen << "\n" << Log();
      break;
    }
    EXPECT_EQ(Mismatch(c, false), "");
  }
  EXPECT_GE(Logged(c.Refused), 1u) << Log();
  EXPECT_EQ(Logged("answers outstanding"), 0u) << Log();
  EXPECT_EQ(Logged("in doubt"), 0u) << Log();
  EXPECT_EQ(Mismatch(c, true), "");
}

INSTANTIATE_TEST_SUITE_P(Daemon, RefusedAnswers, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<TRefusedCase>& I) { return std::string(I.param.Name); });

}  // namespace
