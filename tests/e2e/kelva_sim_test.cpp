// kelva-sim as a program: its command line, the "ready" lines, models served
// over real sockets on 127.0.0.1, the console and "quit".
#include <gtest/gtest.h>

#include <regex>

#include "core/upstream/vq_records.h"
#include "platform/net/socket.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "tests/e2e/daemon_rig.h"
#include "tests/e2e/process.h"
#include "tests/support/hex_text.h"

namespace {

constexpr double kSecond = 1.0 / 86400.0;

uint16_t ReadyPort(TProcess& P, const std::string& Model) {
  std::regex ready("ready " + Model + " 127\\.0\\.0\\.1:(\\d+)\n");
  std::smatch m;
  WaitFor(
      [&] {
        P.WaitOutput("\n", 100);
        return std::regex_search(P.OutText(), m, ready);
      },
      10000);
  std::string out = P.OutText();
  return std::regex_search(out, m, ready) ? static_cast<uint16_t>(std::stoi(m[1])) : 0;
}

std::string ReadLine(TTcpClient& C) {
  std::string s;
  char ch;
  while (s.find('\n') == std::string::npos && C.Receive(&ch, 1, 5000) == 1) s += ch;
  return s;
}

// Logs in to the dispatch server on Port and returns the time of its answer
// (0 when no whole answer came).
TDateTime LoginTime(uint16_t Port) {
  TTcpClient c;
  c.Connect("127.0.0.1", Port, 5000);
  auto login = EncodeVQLogin("site", "pw", 3, 17);
  c.SendAll(login.data(), login.size(), 5000);
  std::vector<uint8_t> answer;
  uint8_t buf[64];
  int n;
  while (answer.size() < VQ_LOGIN_ANSWER_SIZE && (n = c.Receive(buf, sizeof buf, 5000)) > 0)
    answer.insert(answer.end(), buf, buf + n);
  if (answer.size() != VQ_LOGIN_ANSWER_SIZE) return 0;
  return DecodeVQLoginAnswer(answer).ServerTime;
}

}  // namespace

// The dispatch server answers a login with the host's time, so that a site
// that sets the machine's clock from it keeps the right time; a test that
// needs a fixed time gives it on the console.
TEST(KelvaSim, DispatchServerLogsInWithTheHostsTimeUnlessGivenAnother) {
  TProcess sim({KelvaSimPath(), "vq=127.0.0.1:0"}, {}, true);
  uint16_t port = ReadyPort(sim, "vq");
  ASSERT_NE(port, 0) << sim.OutText();
  const TDateTime before = Now();
  const TDateTime t = LoginTime(port);
  EXPECT_GE(t, before - 5 * kSecond);
  EXPECT_LE(t, Now() + 5 * kSecond);

  struct {
    const char* Command;
    const char* Reply;
    TDateTime Fixed;  // 0: the host's time
  } cases[] = {
      {"clock 15-03-2023 12:00:00", "ok clock 15-03-2023 12:00:00\n", EncodeDateTime(2023, 3, 15, 12, 0, 0, 0)},
      {"clock 31-02-2023 12:00", "error bad clock 31-02-2023 12:00\n", EncodeDateTime(2023, 3, 15, 12, 0, 0, 0)},
      {"clock now", "ok clock now\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command);
    size_t at = sim.OutText().size();
    sim.Input(std::string(c.Command) + "\n");
    EXPECT_TRUE(WaitFor(
        [&] {
          sim.WaitOutput(std::string(1, '\0'), 50);
          return sim.OutText().find(c.Reply, at) != std::string::npos;
        },
        5000))
        << sim.OutText().substr(at);
    const TDateTime from = Now();
    const TDateTime got = LoginTime(port);
    if (c.Fixed != 0) {
      EXPECT_EQ(got, c.Fixed);
    } else {
      EXPECT_GE(got, from - 5 * kSecond);
      EXPECT_LE(got, Now() + 5 * kSecond);
    }
  }
  sim.Input("quit\n");
  TProcessResult r;
  ASSERT_TRUE(sim.Wait(r, 10000));
  EXPECT_EQ(r.ExitCode, 0);
}

TEST(KelvaSim, ServesTheBusBoxAndTheGatewayThatLeadsToIt) {
  TProcess sim({KelvaSimPath(), "bus=127.0.0.1:0", "gateway"}, {}, true);
  uint16_t bus = ReadyPort(sim, "bus");
  uint16_t gateway = ReadyPort(sim, "gateway");
  ASSERT_NE(bus, 0) << sim.OutText();
  ASSERT_NE(gateway, 0) << sim.OutText();

  // the box's version at bus address 0, framed
  TUdpSocket udp;
  udp.Connect("127.0.0.1", bus);
  const std::vector<uint8_t> req = Bytes("1B 03 01 00 F8 FF 41 3C");
  udp.Send(req.data(), req.size());
  uint8_t buf[64];
  int n = udp.Receive(buf, sizeof buf, 5000);
  ASSERT_GT(n, 0);
  EXPECT_EQ(Hex(std::vector<uint8_t>(buf, buf + n)), "1B 03 01 00 F8 02 03 80 BD");

  // the gateway names the box's port as bus port 1
  TTcpClient gw;
  gw.Connect("127.0.0.1", gateway, 5000);
  EXPECT_EQ(ReadLine(gw), "220 hux47gw ready\r\n");
  std::string ask = "getpsp 1\r\n";
  gw.SendAll(ask.data(), ask.size(), 5000);
  EXPECT_EQ(ReadLine(gw), "200 " + std::to_string(bus) + "\r\n");
  EXPECT_TRUE(sim.WaitOutput("gateway getpsp 1\n", 5000)) << sim.OutText();

  sim.Input("time\n");
  EXPECT_TRUE(sim.WaitOutput("error unknown command time\n", 5000)) << sim.OutText();
  sim.Input("quit\n");
  TProcessResult r;
  ASSERT_TRUE(sim.Wait(r, 10000));
  EXPECT_EQ(r.ExitCode, 0);
}

// The bus box's own faults from the console: a frame not led by ESC, a
// wrong StructID, another status byte; other models have none of them.
TEST(KelvaSim, BusBoxFaultsFromTheConsole) {
  TProcess sim({KelvaSimPath(), "bus=127.0.0.1:0", "vq=127.0.0.1:0"}, {}, true);
  uint16_t bus = ReadyPort(sim, "bus");
  ASSERT_NE(bus, 0) << sim.OutText();
  TUdpSocket udp;
  udp.Connect("127.0.0.1", bus);
  const std::vector<uint8_t> req = Bytes("1B 03 01 00 F8 FF 41 3C");
  struct {
    const char* Command;
    const char* Reply;
    const char* Answer;
  } cases[] = {
      {"fault bus wrongesc", "ok\n", "1C 03 01 00 F8 02 03 80 BD"},
      {"fault bus wrongstruct 7 0 1", "ok\n", "1B 07 01 00 F8 02 03 80 C1"},
      {"fault bus status 0", "ok\n", "1B 03 01 00 F8 02 03 00 3D"},
      {"fault bus wrongstruct x", "error bad fault fault bus wrongstruct x\n", "1B 03 01 00 F8 02 03 80 BD"},
      {"fault vq wrongesc", "error unknown fault wrongesc\n", "1B 03 01 00 F8 02 03 80 BD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command);
    size_t at = sim.OutText().size();
    sim.Input(std::string(c.Command) + "\n");
    EXPECT_TRUE(WaitFor(
        [&] {
          sim.WaitOutput(std::string(1, '\0'), 50);  // takes what has arrived
          return sim.OutText().find(c.Reply, at) != std::string::npos;
        },
        5000))
        << sim.OutText().substr(at);
    udp.Send(req.data(), req.size());
    uint8_t buf[64];
    int n = udp.Receive(buf, sizeof buf, 5000);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Hex(std::vector<uint8_t>(buf, buf + n)), c.Answer);
  }
  sim.Input("quit\n");
  TProcessResult r;
  ASSERT_TRUE(sim.Wait(r, 10000));
  EXPECT_EQ(r.ExitCode, 0);
}

// The SPT943 heat computer kelva-sim serves is read by the daemon through
// the simulator's TCP front, as the other models are: the converter box
// there has no configuration channel to switch its control output, and
// holds it on.
class KelvaSimSite : public TDaemonSimTest {};

TEST_F(KelvaSimSite, TheDaemonReadsTheSPT943ThroughTheTCPFront) {
  ASSERT_TRUE(StartSim({"spt943=127.0.0.1:0"}));
  const std::string conf =
      "[OPTIONS]\nONECONFIG=1\nSETSERVERCLOCK=0\n"
      "[HTTP]\nLISTEN=127.0.0.1\nPORT=@HTTPPORT@\nDOCROOT=@ROOT@/htdocs\n"
      "[COMMUNICATION]\nHUX=NOUSE\n[INIT]\nDEVICEINI=@ROOT@/etc/kelva/site.ini\n";
  ASSERT_TRUE(StartDaemon(conf, "[DIRECT]\n#SPT: ; the heat computer\nPORT='TCP:" + Where("spt943") +
                                    "'\n>1.1.1.1:9,1 ; TV1 current value\n>1.1.1.2:9,27 ; TV1 total\n"));
  const std::regex read(
      "<cs a1=\"1\" a2=\"1\" a3=\"1\" a4=\"1\" state=\"0\"[^>]* val=\"[^\"]+\"[^]*"
      "<cs a1=\"1\" a2=\"1\" a3=\"1\" a4=\"2\" state=\"0\"[^>]* val=\"[^\"]+\"");
  std::string page;
  EXPECT_TRUE(WaitFor(
      [&] {
        page = StatusPage();
        return std::regex_search(page, read);
      },
      30000))
      << page << Log();
  EXPECT_GE(Count("spt function 3F"), 1u);  // the session was started
}

TEST(KelvaSim, CommandLine) {
  struct {
    std::vector<std::string> Args;
    int Exit;  // -1: it serves until SIGTERM
    const char* Out;
    const char* Err;
  } cases[] = {
      {{"--list"}, 0, "vq         tcp  upstream dispatch server\n", ""},
      {{"--help"}, 0, "usage: kelva-sim [--help] [--list] MODEL[/FRONT][=HOST:PORT]...\n", ""},
      {{"--help"}, 0, "\nmerc230    tcp  converter box over TCP with Mercury 230 meters", ""},
      // the fault kinds, and the addresses of every model with several meters
      {{"--help"}, 0, "\n  wrongaddress   the address byte PARAM (0: one more)\n", ""},
      {{"--help"}, 0, "\n  a bus box also: wrongesc", ""},
      {{"--help"}, 0, "\nkm5        tcp  KM-5 meters 74565 and 74566 and PM-5 meter 131073 on one line", ""},
      {{"--help"}, 0, "\nts30       tcp  TS30 heat computer (Modbus RTU slave 1, model 3)", ""},
      {{"--help"}, 0, "\nidra       tcp  IDRA sensor row (Modbus RTU slave 10, sensors 0, 1 and 2)", ""},
      {{"nope"}, 2, "", "kelva-sim: unknown model nope\n"},
      {{"bus/serial"}, 2, "", "kelva-sim: unknown front serial\n"},
      {{"vq=localhost"}, 2, "", "kelva-sim: bad address localhost\n"},
      {{"--vq"}, 2, "", "usage: kelva-sim"},
      // the older spellings; at the end of its input (here /dev/null) it
      // serves on until SIGTERM
      {{"--bus-udp", "127.0.0.1:0"}, -1, "ready bus 127.0.0.1:", ""},
      {{"bus-plain"}, -1, "ready bus-plain /dev/", ""},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = c.Args;
    args.insert(args.begin(), KelvaSimPath());
    SCOPED_TRACE(args.back());
    if (c.Exit < 0) {
      TProcess serving(args, {});
      EXPECT_TRUE(serving.WaitOutput(c.Out, 10000)) << serving.OutText();
      EXPECT_EQ(serving.Stop(SIGTERM, 10000), 0);
      continue;
    }
    TProcessResult r = RunProgram(args);
    EXPECT_EQ(r.ExitCode, c.Exit);
    EXPECT_NE(r.Out.find(c.Out), std::string::npos) << r.Out;
    EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
  }
}
