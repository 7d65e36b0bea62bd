// The daemon against a misbehaving gateway program: kelva-sim serves the
// gateway's control side on TCP and, behind it, a bus box over UDP whose
// voice unit holds its call button, so the voice device asks the gateway for
// a call at every poll. At start-up the bus port learns the box's UDP port
// from the gateway: a reply it cannot use ends the start with the FATAL
// text, in bounded time, and closed connections are tried again. While
// polling, a gateway that closes, stays silent, stalls or splits its reply
// fails or assumes the call as the control link says, and the bus goes on
// being polled; calls are placed again once the gateway behaves.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/daemon_rig.h"

namespace {

const char* const GatewayConf = R"([OPTIONS]
ONECONFIG=1
SETSERVERCLOCK=0
[HTTP]
LISTEN=127.0.0.1
PORT=@HTTPPORT@
DOCROOT=@ROOT@/htdocs
[COMMUNICATION]
HUX=1
USEUDP=1
[H323]
DEFGATEIP=127.0.0.45
DEFGATEPORT=@GATEPORT@
[INIT]
DEVICEINI=@ROOT@/etc/kelva/site.ini
)";

const char* const CallSite = R"([HUX]
#YEM:1
>1.2.1.1:5,0 ; signals set
#YAVN:7 ; places a call while its button is held
NEEDOUTCALL=1
SUBSCRIBIP='127.0.0.1'
DEBUG=1
>1.2.7.1:26,0 ; call buttons
[DIRECT]
#STAT:
>1.1.1.1:5,0 ; devices in state Ok
)";

class GatewayFaults : public TDaemonSimTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartSim({"gateway=127.0.0.45:0", "bus-call=127.0.0.45:0"}));
    std::smatch m;
    std::string gw = Where("gateway"), bus = Where("bus-call");
    ASSERT_TRUE(std::regex_match(gw, m, std::regex("127\\.0\\.0\\.45:(\\d+)"))) << gw;
    GatePort = m[1];
    ASSERT_TRUE(std::regex_match(bus, m, std::regex("127\\.0\\.0\\.45:(\\d+)"))) << bus;
    BusPort = m[1];
  }
  std::string Conf() {
    std::string s = GatewayConf;
    return s.replace(s.find("@GATEPORT@"), 10, GatePort);
  }
  // How often Text stands in the log.
  size_t LogCount(const std::string& Text) {
    std::string log = Log();
    size_t n = 0;
    for (size_t p = 0; (p = log.find(Text, p)) != std::string::npos; ++p) ++n;
    return n;
  }
  // The status page shows the control unit and the voice unit polled well
  // and the statistics device counting them.
  bool BusPolled() {
    std::string page = StatusPage();
    return std::regex_search(page, std::regex("<device type=\"YEM\"[^>]* state=\"0\"")) &&
           std::regex_search(page, std::regex("<device type=\"YAVN\"[^>]* state=\"0\"")) &&
           std::regex_search(page, std::regex("a1=\"1\" a2=\"1\" a3=\"1\" a4=\"1\" state=\"0\"[^>]* val=\"2\""));
  }

  // The calls Log shows: each a run of Lines in order; the time from the
  // first line of a call to its last, in ms.
  static std::vector<long> Calls(const std::string& Log, const std::vector<std::string>& Lines) {
    std::vector<long> gaps;
    for (size_t p = 0;;) {
      size_t first = Log.find(Lines[0], p), q = first;
      for (const auto& l : Lines) {
        if (q == std::string::npos) break;
        q = Log.find(l, q);
        if (q != std::string::npos) p = q + l.size();
      }
      if (q == std::string::npos) break;
      gaps.push_back(StampMs(Log, q) - StampMs(Log, first));
    }
    return gaps;
  }
  // The time of day, in ms, of the log line at Pos ("...:DD-MM-YY hh:mm:ss.zzz>").
  static long StampMs(const std::string& Log, size_t Pos) {
    size_t gt = Log.rfind('>', Pos);
    if (gt == std::string::npos || gt < 12) return 0;
    const std::string t = Log.substr(gt - 12, 12);
    return ((std::stol(t.substr(0, 2)) * 60 + std::stol(t.substr(3, 2))) * 60 + std::stol(t.substr(6, 2))) * 1000 +
           std::stol(t.substr(9, 3));
  }

  std::string GatePort, BusPort;
};

// Every connection closed at once, then none: the port connects at its
// third try; calls then fail while connections are closed, are assumed
// placed while the gateway is silent or stalls, fail on a split reply, and
// succeed again after each fault; the bus is polled all along.
TEST_F(GatewayFaults, ClosedSilentStalledAndSplitWhilePolling) {
  ASSERT_TRUE(SimCommand("fault gateway refuse 0 0 2"));
  ASSERT_TRUE(StartDaemon(Conf(), CallSite));
  EXPECT_EQ(LogCount("get command UDP port: " + BusPort + " for 1\n"), 1u) << Log();
  // kelva-sim prints the requests it took at its next tick, which may come
  // after the daemon has logged the answer.
  EXPECT_TRUE(WaitFor([&] { return Count("gateway GETVER\n") >= 1; }, 5000)) << Sim->OutText();
  EXPECT_EQ(Count("gateway GETVER\n"), 1u) << Sim->OutText();
  EXPECT_TRUE(WaitFor([&] { return BusPolled(); }, 15000)) << StatusPage();
  const std::string started = "YAVN[7] Audio mode started\n";
  ASSERT_TRUE(WaitFor([&] { return LogCount(started) >= 1; }, 15000)) << Log();
  EXPECT_TRUE(WaitFor([&] { return Count("gateway CALL 127.0.0.1 1*7*0 1*7*0\n") >= 1; }, 5000)) << Sim->OutText();

  struct {
    const char* Fault;
    std::vector<std::string> Lines;  // the voice device's log lines of one call, in order
    bool Waited;                     // the call waited out the reply's second
  } cases[] = {
      {"refuse 0 0 -1",
       {"YAVN[7] DoOutCall(): VoiceChannel: 0\n", "YAVN[7] unknown hux47gw answer\n",
        "YAVN[7] Can't established voice connection, channel=0\n"},
       false},
      {"silence 0 0 -1", {"YAVN[7] DoOutCall(): VoiceChannel: 0\n", "YAVN[7] Audio mode started\n"}, true},
      {"delay 1500 0 -1", {"YAVN[7] DoOutCall(): VoiceChannel: 0\n", "YAVN[7] Audio mode started\n"}, true},
      {"split 2 500 -1",
       {"YAVN[7] DoOutCall(): VoiceChannel: 0\n", "YAVN[7] Connected to control port hux47gw\n",
        "YAVN[7] bad response of H323 gateway\n", "YAVN[7] Can't established voice connection, channel=0\n"},
       false},
  };
  const std::vector<std::string> placed = {"YAVN[7] DoOutCall(): VoiceChannel: 0\n",
                                           "YAVN[7] Connected to control port hux47gw\n", started};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fault);
    ASSERT_TRUE(SimCommand(std::string("fault gateway ") + c.Fault));
    const size_t from = Log().size();
    // two calls under the fault, each leaving its lines in order
    std::vector<long> gaps;
    EXPECT_TRUE(WaitFor(
        [&] {
          gaps = Calls(Log().substr(from), c.Lines);
          return gaps.size() >= 2;
        },
        15000))
        << Log().substr(from);
    for (long gap : gaps) {
      EXPECT_LT(gap, 5000);
      if (c.Waited) {
        EXPECT_GE(gap, 1000);
      }
    }
    EXPECT_TRUE(BusPolled()) << StatusPage();

    // the gateway behaves again: a call is placed with the gateway's answer
    ASSERT_TRUE(SimCommand("clear gateway"));
    const size_t cleared = Log().size();
    EXPECT_TRUE(WaitFor(
        [&] {
          for (long gap : Calls(Log().substr(cleared), placed))
            if (gap < 1000) return true;
          return false;
        },
        15000))
        << Log().substr(cleared);
  }
}

// Replies to "getpsp" the port cannot use, and a gateway that closes every
// connection: the start ends on the FATAL road with the port's text, in
// bounded time.
using GatewayStartFaults = GatewayFaults;

TEST_F(GatewayStartFaults, UnusableGatewayEndsTheStart) {
  struct {
    std::vector<std::string> Faults;  // queued in order: GETVER, getpsp, ...
    const char* Error;
    int WithinMs;  // the start's own waits, with room for a loaded machine
  } cases[] = {
      // no reply within 5 s
      {{"delay 0 0 1", "silence 0 0 1"}, "can't get number of exchange port of hux47gw", 30000},
      // the code without its number
      {{"delay 0 0 1", "truncate 3 0 1"}, "can't get number of exchange port of hux47gw", 20000},
      // the number comes too long after the code ("200 ", then a gap
      // longer than a reply's pieces may leave)
      {{"delay 0 0 1", "split 4 500 1"}, "can't get number of exchange port of hux47gw", 20000},
      // a stale reply first (the version's) is the one read
      {{"delay 0 0 1", "late 300 0 1"}, "can't get number of exchange port of hux47gw", 20000},
      // 20 tries, a second apart
      {{"refuse 0 0 -1"}, "unknown hux47gw answer", 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Faults.back());
    ASSERT_TRUE(SimCommand("clear gateway"));
    for (const auto& f : c.Faults) ASSERT_TRUE(SimCommand("fault gateway " + f));
    LaunchDaemon(Conf(), CallSite);
    TProcessResult r;
    ASSERT_TRUE(Daemon->Wait(r, c.WithinMs)) << Log();
    Daemon.reset();
    EXPECT_EQ(r.ExitCode, 1);
    // the port's text, named with the key of the line's bus port
    EXPECT_EQ(r.Err, std::string("FATAL: ") + c.Error + " ([COMMUNICATION] HUX=1 at line 9 file '" + Root.Path() +
                         "/etc/kelva/kelva.conf')\r\n");
    EXPECT_EQ(Log().find("kelvad daemon started"), std::string::npos);
  }
  // and a gateway that behaves lets it start
  ASSERT_TRUE(SimCommand("clear gateway"));
  ASSERT_TRUE(StartDaemon(Conf(), CallSite));
  EXPECT_TRUE(WaitFor([&] { return BusPolled(); }, 15000)) << StatusPage();
}

}  // namespace
