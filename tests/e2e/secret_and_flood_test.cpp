// The daemon with its devices' debug lines on (DEBUG=1): a door key held to
// the readers of the simulated bus units and the keys of the description
// file never stand in the log in clear. And peers that answer with packets
// the daemon does not want, without end: the other lines poll on, and
// `kelvad stop` ends the daemon within 5 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <regex>

#include "tests/e2e/daemon_rig.h"
#include "tests/support/udp_flood.h"

namespace {

// A valid 1-Wire key, byte 0 first, and its text as the units give it.
const char kKeyBytes[] =
    "01020304050607"
    "0F";
const char kKeyText[] = "0F07060504030201";

std::string Lower(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return S;
}

class SecretsInTheLog : public TDaemonSimTest {};

TEST_F(SecretsInTheLog, NoDoorKeyInClearAtDebugOne) {
  const std::string boxIp = OwnLoopbackAddress(46);
  ASSERT_TRUE(StartSim({"bus-demo=" + boxIp + ":3000"}));
  ASSERT_TRUE(StartDaemon("[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n[COMMUNICATION]\nHUX=box\nUSEZAMME=1\nZAMMEIP=" +
                              boxIp + "\n[INIT]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n",
                          std::string("[HUX]\n#HEQL:2\nDEBUG=1\nTM0='") + kKeyText +
                              "'\n>1.2.2.1:24,0 ; lift state\n#JORS:3\nDEBUG=1\n>1.2.3.1:12,0 ; door inputs\n"));
  ASSERT_TRUE(SimCommand(std::string("key 2 ") + kKeyBytes));
  ASSERT_TRUE(SimCommand(std::string("key 3 ") + kKeyBytes));
  const std::string masked(16, '*');
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = Log();
        return log.find("Receive new TM code: " + masked) != std::string::npos &&
               log.find("receive TM code: " + masked) != std::string::npos;
      },
      20000))
      << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("TM key:" + masked), std::string::npos) << log;
  EXPECT_EQ(Lower(log).find(Lower(kKeyText)), std::string::npos) << log;
}

// Two lines: line 1 has a peer that floods it, line 2 a device that polls on.
class FloodedLine : public TDaemonSimTest {};

TEST_F(FloodedLine, OtherLinesPollOnAndTheStopEndsTheDaemonWithinFiveSeconds) {
  const struct {
    const char* Name;
    std::vector<uint8_t> Packet;
    const char* Device;  // the flooded device's lines; @PORT@ is the flood's port
  } cases[] = {
      {"converter box over UDP, empty datagrams",
       {},
       "#MERC: ; meter behind the box\nPORT='UDP:127.0.0.1:@PORT@'\nADDR0=17\nDEBUG=1\n>1.1.1.1:9,0[0] ; voltage\n"},
      {"door controller, empty answers",
       {},
       "#JORE: ; door controller\nPORT='127.0.0.1:@PORT@'\nTIMEOUT=1000\nDEBUG=1\n>1.1.1.1:5,0 ; input\n"},
      {"door controller, answers of a wrong size", std::vector<uint8_t>(70, 'S'),
       "#JORE: ; door controller\nPORT='127.0.0.1:@PORT@'\nTIMEOUT=1000\nDEBUG=1\n>1.1.1.1:5,0 ; input\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto flood = std::make_unique<TUdpFlood>("127.0.0.1", c.Packet);
    std::string device = c.Device;
    device.replace(device.find("@PORT@"), 6, std::to_string(flood->Port()));
    Root.Write("etc/kelva/line2.ini", "[DIRECT]\n#TEST: ; test device\n>2.1.1.1:5,0 ; value\n");
    LaunchDaemon(
        "[OPTIONS]\nKELVACOUNT=2\nONECONFIG=1\nSETSERVERCLOCK=0\n[HTTP]\nLISTEN=127.0.0.1\nPORT=@HTTPPORT@\n"
        "DOCROOT=@ROOT@/htdocs\n[COMMUNICATION1]\nHUX=NOUSE\n[INIT1]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n"
        "[COMMUNICATION2]\nHUX=NOUSE\n[INIT2]\nDEVICEINI=@ROOT@/etc/kelva/line2.ini\n",
        "[DIRECT]\n" + device);
    ASSERT_TRUE(WaitFor([&] { return Log().find("kelvad daemon started") != std::string::npos; }, 20000)) << Log();
    ASSERT_TRUE(WaitFor([&] { return flood->Sent() > 1000; }, 20000)) << Log();
    // line 2 polls on: its status file is written again and again
    std::string last;
    int passes = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::string page = HttpGet(HttpPort, "/dout.xml?thr=2");
          std::smatch m;
          const std::string now = std::regex_search(page, m, std::regex("<now>([^<]*)</now>")) ? std::string(m[1]) : "";
          if (!now.empty() && now != last) {
            last = now;
            ++passes;
          }
          return passes >= 3;
        },
        20000))
        << Log();
    using Clock = std::chrono::steady_clock;
    TProcess stopper({KelvadPath(), "stop"}, Env);
    // The stop command says so right before it sends SIGTERM: the five
    // seconds count from there, not from the command's own start.
    ASSERT_TRUE(stopper.WaitOutput("send SIGTERM to daemon at pid", 30000)) << stopper.OutText();
    const Clock::time_point asked = Clock::now();
    TProcessResult end;
    const bool ended = Daemon->Wait(end, 5000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    flood.reset();
    if (!ended) {
      ASSERT_TRUE(Daemon->Wait(end, 40000)) << Log();
    }
    EXPECT_TRUE(ended) << ms << " ms\n" << Log();
    EXPECT_LE(ms, 5000);
    EXPECT_EQ(end.ExitCode, 0);
    TProcessResult stopped;
    ASSERT_TRUE(stopper.Wait(stopped, 35000));
    Daemon.reset();
    std::filesystem::remove(Root.Path() + "/var/log/kelva.log");
  }
}

}  // namespace
