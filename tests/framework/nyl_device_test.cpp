#include "framework/line/nyl_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/support/logger.h"
#include "framework/line/nylde_device.h"
#include "sim/bus/units/nyl_unit.h"
#include "sim/fronts.h"
#include "sim/line/instrument.h"
#include "sim/line/nyl_inproc.h"
#include "sim/line/nyld_tcp_box.h"
#include "sim/line/nyld_udp_box.h"
#include "tests/support/bus_rig.h"
#include "tests/support/refusing_port.h"
#include "tests/support/stoppable_run.h"
#include "tests/support/stream_line.h"
#include "tests/support/temp_dir.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t Addr = 5;

// The least an instrument driver is: the base with its line.
class TTestInstrument : public TNYLDevice {
 public:
  using TNYLDevice::TNYLDevice;
};

// A device on the bus behind a NYL converter unit with an instrument on its
// line, in-process on fake time.
struct ConverterRig : TBusRig {
  ConverterRig() : TBusRig(TFront::InProcDatagram, true), Unit(Box.AddModel<TNYLUnit>(Addr, Meter)) {
    Dev.AddParameter("DEBUG", 2);
    Dev.ReadParameters();
  }
  // The bus commands since the last call.
  std::vector<int> Commands() {
    std::vector<int> out;
    for (const auto& r : Box.TakeRequests())
      if (r.size() == 8 && r[1] == 0x03 && r[3] == Addr) out.push_back(r[4]);
    return out;
  }
  TSimInstrument Meter;
  TNYLUnit& Unit;
  TTestInstrument Dev{Port.get(), Addr, 1};
  TLogCapture Log;
};

}  // namespace

TEST(NYLDevice, OddEvenSendsAlternateAndARepeatIsNotSentTwice) {
  ConverterRig r;
  r.Dev.OddEvenMode = true;
  const Bytes block = {0x41, 0x42};
  ASSERT_TRUE(r.Dev.SENDBLOCK(block.data(), 2));
  EXPECT_EQ(r.Commands(), (std::vector<int>{62, 14, 15, 62}));

  ASSERT_TRUE(r.Dev.SendByte(0x43));  // 14
  r.Unit.LoseAnswers = 1;             // the unit sends 44h, its answer is lost
  ASSERT_TRUE(r.Dev.SendByte(0x44));
  EXPECT_EQ(r.Commands(), (std::vector<int>{14, 15, 15}));
  EXPECT_EQ(r.Unit.Sent, (Bytes{0x41, 0x42, 0x43, 0x44}));

  ASSERT_TRUE(r.Dev.SendByte(0x45));  // 14 again
  ASSERT_TRUE(r.Dev.Purge());
  ASSERT_TRUE(r.Dev.SendByte(0x46));
  EXPECT_EQ(r.Commands(), (std::vector<int>{14, 61, 14}));
  EXPECT_EQ(r.Unit.Sent.back(), 0x46);
}

TEST(NYLDevice, ReceivesOnTheBusInBothModes) {
  for (bool oddEven : {false, true}) {
    SCOPED_TRACE(oddEven);
    ConverterRig r;
    r.Meter.SetEcho(true);
    r.Dev.OddEvenMode = oddEven;
    uint8_t b = 0;
    EXPECT_FALSE(r.Dev.ReceiveByte(b));  // Ans2 bit 1: nothing waiting
    const Bytes block = {0x10, 0x20, 0x30};
    ASSERT_TRUE(r.Dev.SENDBLOCK(block.data(), 3));
    int32_t n = 0;
    ASSERT_TRUE(r.Dev.WaitingData(n));
    EXPECT_EQ(n, 3);
    r.Commands();
    Bytes got(3);
    ASSERT_TRUE(r.Dev.RECIVEBLOCK(got.data(), 3, 100));
    EXPECT_EQ(got, block);
    if (oddEven)
      EXPECT_EQ(r.Commands(), (std::vector<int>{12, 13, 12}));
    else
      EXPECT_EQ(r.Commands(), (std::vector<int>{3, 3, 3}));
  }
}

TEST(NYLDevice, ReceiveBlockPassesOnTheBus) {
  ConverterRig r;
  Bytes buf(4);
  EXPECT_FALSE(r.Dev.RECIVEBLOCK(buf.data(), 4, 19));
  EXPECT_TRUE(r.Commands().empty());
  EXPECT_TRUE(r.Log.Contains("NONE [5] RECIVEBLOCK(): wait 4 byte[s]"));
  EXPECT_TRUE(r.Dev.RECIVEBLOCK(buf.data(), 0, 19));

  uint64_t start = MonoMs();
  EXPECT_FALSE(r.Dev.RECIVEBLOCK(buf.data(), 4, 1000));
  EXPECT_EQ(r.Commands(), std::vector<int>(50, 3));  // one empty receive per pass
  EXPECT_GE(MonoMs() - start, 49u * 20);
}

TEST(NYLDevice, SetModeOnTheBus) {
  struct Case {
    uint8_t Mode;
    std::vector<int> Commands;
    const char* Line;
  };
  const Case cases[] = {
      {0x07, {10, 11}, "19200 8N1"},
      {0x41, {10, 11, 17, 18}, "600 7O1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    ConverterRig r;
    r.Dev.OddEvenChecked = true;
    ASSERT_TRUE(r.Dev.SetMode(c.Mode, 7, 1));
    EXPECT_EQ(r.Commands(), c.Commands);
    EXPECT_EQ(r.Meter.LineEvents().back(), c.Line);
  }
  // The first mode set decides the odd/even byte mode once.
  ConverterRig r;
  ASSERT_TRUE(r.Dev.SetMode(0x05, 8, 1));
  EXPECT_EQ(r.Commands(), (std::vector<int>{10, 11, 12, 61}));
  EXPECT_TRUE(r.Dev.OddEvenMode);
  EXPECT_TRUE(r.Log.Contains("NONE [5] use odd and even bytes"));
  ASSERT_TRUE(r.Dev.SetMode(0x05, 8, 1));
  EXPECT_EQ(r.Commands(), (std::vector<int>{10, 11}));

  ConverterRig q;
  q.Dev.AddParameter("NOPARITY", true);
  ASSERT_TRUE(q.Dev.SetMode(0x05, 8, 1));
  EXPECT_FALSE(q.Dev.OddEvenMode);
  EXPECT_EQ(q.Log.Count("NONE [5] don't use odd and even bytes"), 1u);

  ConverterRig silent;
  silent.Unit.Unanswered = {10};
  EXPECT_FALSE(silent.Dev.SetMode(0x05, 8, 1));
  EXPECT_FALSE(silent.Dev.OddEvenChecked);
}

TEST(NYLDevice, SupplyVoltageByConverterVersion) {
  struct Case {
    uint16_t Version;
    uint8_t Raw;
    bool Silent;
    uint16_t Vcc;
    bool Asked;
  };
  const Case cases[] = {
      {0x0100, 84, false, 1200, true},                                                             // 256: from 110 on
      {0x0100, 0, false, 200, true},   {50, 84, false, 1200, true}, {105, 84, false, 777, false},  // untouched
      {8, 84, false, 777, false},      {0x0100, 84, true, 0, true},                                // no answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Version * 1000 + c.Raw);
    ConverterRig r;
    r.Unit.Version = c.Version;
    r.Unit.Supply = c.Raw;
    if (c.Silent) r.Unit.Unanswered = {210};
    r.Dev.HUXVcc = 777;
    r.Dev.DoIO();
    EXPECT_EQ(r.Dev.HUXVersionNumber, c.Version);
    EXPECT_EQ(r.Dev.HUXVcc, c.Vcc);
    auto cmds = r.Commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 210) > 0, c.Asked);
    EXPECT_FALSE(r.Dev.FirstCall);
  }
}

TEST(NYLDevice, ReceiveUntilAndWaitForByte) {
  ConverterRig r;
  r.Meter.Expect({'?'}, {'1', '2', '\r', 'x'});
  r.Meter.Expect({'!'}, Bytes(200, 'A'));
  r.Meter.Expect({'#'}, {'a', 'b', 'K', 'c'});
  std::string s;
  ASSERT_TRUE(r.Dev.SendString("?"));
  ASSERT_TRUE(r.Dev.ReceiveLine(s));
  EXPECT_EQ(s, "12");
  ASSERT_TRUE(r.Dev.Purge());

  ASSERT_TRUE(r.Dev.SendString("!"));
  r.Commands();
  EXPECT_FALSE(r.Dev.ReceiveUntil(s, '\r'));
  EXPECT_EQ(s, std::string(128, 'A'));
  EXPECT_EQ(r.Commands(), std::vector<int>(128, 3));  // read no further
  ASSERT_TRUE(r.Dev.Purge());                         // the line too long was given up: the purge lets it settle
  r.Commands();

  EXPECT_FALSE(r.Dev.ReceiveUntil(s, '\r'));         // nothing in 30 passes
  EXPECT_EQ(r.Commands(), std::vector<int>(30, 3));  // one receive per pass

  ASSERT_TRUE(r.Dev.SendString("#"));
  EXPECT_TRUE(r.Dev.WaitForByte('K', 100));
  uint8_t b = 0;
  ASSERT_TRUE(r.Dev.ReceiveByte(b));
  EXPECT_EQ(b, 'c');
  EXPECT_FALSE(r.Dev.WaitForByte('K', 100));
}

TEST(NYLDevice, SecretBytesAreMaskedInDumpsAndExchangeLines) {
  ConverterRig r;
  const std::string frame = "P:1234\r";
  r.Dev.HideInNextSend(2, 4);
  ASSERT_TRUE(r.Dev.SendString(frame));
  EXPECT_TRUE(r.Log.Contains("DUMP[0] 50 3A ** ** ** ** 0D "));
  EXPECT_TRUE(r.Log.Contains("NONE [5] send: 05,**,07 receive: 00,00"));
  EXPECT_TRUE(r.Log.Contains("NONE [5] send: 05,50,07 receive: 00,00"));
  for (const auto& t : r.Log.Texts()) {
    EXPECT_EQ(t.find("31 32"), std::string::npos) << t;
    EXPECT_EQ(t.find(",31,"), std::string::npos) << t;
  }
  // only the next block
  r.Log.Clear();
  ASSERT_TRUE(r.Dev.SendString(frame));
  EXPECT_TRUE(r.Log.Contains("DUMP[0] 50 3A 31 32 33 34 0D "));
  const std::string twice = frame + frame;
  EXPECT_EQ(r.Unit.Sent, Bytes(twice.begin(), twice.end()));
}

TEST(NYLDevice, PortParameter) {
  struct Case {
    const char* Port;
    int32_t Transport;
    const char* Host;
    const char* PortNo;
    const char* Error = "";  // why a box's address is refused
  };
  const Case cases[] = {
      {"tcp:127.0.0.5", TNYLDevice::trTCP, "127.0.0.5", "4001"},
      {"TCP:127.0.0.5:4005", TNYLDevice::trTCP, "127.0.0.5", "4005"},
      {"udp:h:1040", TNYLDevice::trUDP, "h", "1040"},
      {"Udp:h", TNYLDevice::trUDP, "h", "1030"},
      {"/dev/ttyS1", TNYLDevice::trSerial, "", ""},
      {"TCP:h:65535", TNYLDevice::trTCP, "h", "65535"},
      // a port that is no number 1..65535, or no host: refused
      {"TCP:h:4754x", TNYLDevice::trTCP, "h", "4754x", "port '4754x' is no number 1..65535"},
      {"TCP:h:0", TNYLDevice::trTCP, "h", "0", "port '0' is no number 1..65535"},
      {"TCP:h:65536", TNYLDevice::trTCP, "h", "65536", "port '65536' is no number 1..65535"},
      {"TCP:h:-1", TNYLDevice::trTCP, "h", "-1", "port '-1' is no number 1..65535"},
      {"TCP:h:", TNYLDevice::trTCP, "h", "", "port '' is no number 1..65535"},
      {"UDP:h:1030:1", TNYLDevice::trUDP, "h", "1030:1", "port '1030:1' is no number 1..65535"},
      {"TCP::4001", TNYLDevice::trTCP, "", "4001", "no host"},
      {"tcp:", TNYLDevice::trTCP, "", "4001", "no host"},
      // without a prefix: a path, ':' and all
      {"TCPh:4001", TNYLDevice::trSerial, "", ""},
      {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", TNYLDevice::trSerial, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Port);
    TNYLPortSpec s = ParseNYLPort(c.Port);
    EXPECT_EQ(s.Transport, c.Transport);
    EXPECT_EQ(s.Host, c.Host);
    EXPECT_EQ(s.Port, c.PortNo);
    EXPECT_EQ(s.Path, c.Transport == TNYLDevice::trSerial ? c.Port : "");
    EXPECT_EQ(s.Error, c.Error);
  }

  TTestInstrument tcp(nullptr, 255, 1);
  tcp.AddParameter("PORT", "tcp:127.0.0.5");
  tcp.ReadParameters();
  EXPECT_EQ(tcp.ProtocolID, "TCP");
  EXPECT_EQ(tcp.GetAddressText(), "127.0.0.5:4001");
  EXPECT_EQ(tcp.ConnectTimeout, 10000);
  ASSERT_NE(tcp.TCPBox, nullptr);
  EXPECT_TRUE(tcp.TCPBox->NonBlockingConnect);
  EXPECT_FALSE(tcp.TCPBox->Connected);  // nothing connected before the first poll
  EXPECT_FALSE(tcp.CanSetMode());       // no configuration channel

  TTestInstrument udp(nullptr, 255, 1);
  udp.AddParameter("PORT", "udp:127.0.0.5:1040");
  udp.ReadParameters();
  EXPECT_EQ(udp.ProtocolID, "UDP");
  EXPECT_EQ(udp.GetAddressText(), "127.0.0.5:1040");
  ASSERT_NE(udp.UDPBox, nullptr);

  // A box address that is refused: no line at all, and the error line names
  // PORT, its value and where the device is written.
  TLogCapture log;
  TTestInstrument bad(nullptr, 255, 1);
  bad.DescriptionFile = "site.ini";
  bad.DescriptionLine = 3;
  bad.AddParameter("PORT", "TCP:127.0.0.5:4754x");
  bad.ReadParameters();
  EXPECT_EQ(bad.ProtocolID, "TCP(Error)");
  EXPECT_EQ(bad.Transport, TNYLDevice::trNone);
  EXPECT_EQ(bad.TCPBox, nullptr);
  EXPECT_EQ(bad.Line(), nullptr);
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Contains(LOG_ERR,
                           "NONE [?] PORT='TCP:127.0.0.5:4754x' refused: port '4754x' is no number 1..65535 (device at "
                           "line 3 file 'site.ini')"));
}

// CONNECTTIMEOUT limits the connect to a TCP box only above 0; 0 and below
// set no limit of its own (the wait still ends at the stop).
TEST(NYLDevice, ConnectTimeoutParameter) {
  const struct {
    const char* Value;  // nullptr: absent
    int32_t Taken;      // ConnectTimeout
    int32_t BoxLimit;   // the box's limit
    const char* Warning;
  } cases[] = {
      {nullptr, 10000, 10000, nullptr},
      {"2500", 2500, 2500, nullptr},
      {"0", 0, INT32_MAX / 2, nullptr},
      {"-1", -1, INT32_MAX / 2, nullptr},
      {"70000", 60000, 60000, "NONE [?] CONNECTTIMEOUT 70000 is out of range, 60000 used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value ? c.Value : "absent");
    TLogCapture log;
    TTestInstrument d(nullptr, 255, 1);
    d.AddParameter("PORT", "tcp:127.0.0.5");
    if (c.Value) d.AddParameter("CONNECTTIMEOUT", std::atof(c.Value));
    d.ReadParameters();
    EXPECT_EQ(d.ConnectTimeout, c.Taken);
    ASSERT_NE(d.TCPBox, nullptr);
    EXPECT_TRUE(d.TCPBox->NonBlockingConnect);
    EXPECT_EQ(d.TCPBox->ConnectTimeout, c.BoxLimit);
    size_t warnings = 0;
    for (const TLogLine& l : log.Lines()) warnings += l.Priority == LOG_WARNING;
    EXPECT_EQ(warnings, c.Warning ? 1u : 0u);
    if (c.Warning) {
      EXPECT_TRUE(log.Contains(LOG_WARNING, c.Warning));
    }
  }
}

TEST(NYLDevice, MissingPortFailsEveryExchange) {
  TLogCapture log;
  TTestInstrument d(nullptr, 255, 1);
  d.AddParameter("DEBUG", 1);
  d.DescriptionFile = "/etc/kelva/site.ini";
  d.DescriptionLine = 7;
  d.ReadParameters();
  EXPECT_EQ(d.ProtocolID, "RS232(Error)");
  EXPECT_EQ(d.GetAddressText(), "?");
  EXPECT_TRUE(log.Contains(LOG_DEBUG, "NONE [?] obligatory parameter PORT not present"));
  EXPECT_TRUE(log.Contains(
      LOG_WARNING, "NONE [?] obligatory parameter PORT not present (device at line 7 file '/etc/kelva/site.ini')"));
  uint8_t b = 0;
  Bytes buf(2);
  int32_t n = 0;
  std::string s;
  EXPECT_FALSE(d.SENDBLOCK(buf.data(), 2));
  EXPECT_FALSE(d.SendByte(1));
  EXPECT_FALSE(d.ReceiveByte(b));
  EXPECT_FALSE(d.RECIVEBLOCK(buf.data(), 2, 100));
  EXPECT_FALSE(d.ReceiveUntil(s, 13));
  EXPECT_FALSE(d.WaitingData(n));
  EXPECT_FALSE(d.Purge());
  EXPECT_EQ(d.GetQuality(0), 0);
  EXPECT_TRUE(d.SetMode(5, 8, 1));  // nothing to set
  EXPECT_TRUE(d.SetControlLines(true));
  EXPECT_TRUE(d.ChannelOn());
  EXPECT_FALSE(d.ReadVCC(b));
}

// Without DEBUG a device's own line says when it stops working and when it
// works again, once each, naming the device and its PORT: here a converter
// box over TCP that refuses the connection, then takes it.
TEST(NYLDevice, OwnLineFailureAndRecoveryAreLoggedOnceEach) {
  TLogCapture log;
  TRefusingPort box;
  ASSERT_NE(box.Port(), 0);
  const std::string port = std::to_string(box.Port());
  TTestInstrument d(nullptr, 255, 1);
  d.AddParameter("PORT", "TCP:127.0.0.1:" + port);
  d.ReadParameters();
  const std::string head = "NONE [127.0.0.1:" + port + "] line PORT='TCP:127.0.0.1:" + port + "' ";
  const std::vector<TLogLine> failed = {
      {LOG_WARNING, head + "failed: can't connect to 127.0.0.1:" + port + " 111:Connection refused"}};
  auto lines = [&] {
    std::vector<TLogLine> out;
    for (const TLogLine& l : log.Lines())
      if (l.Text.rfind(head, 0) == 0) out.push_back(l);
    return out;
  };
  auto same = [](const std::vector<TLogLine>& A, const std::vector<TLogLine>& B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i)
      if (A[i].Priority != B[i].Priority || A[i].Text != B[i].Text) return false;
    return true;
  };
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(d.SendString("x"));
  EXPECT_TRUE(d.LineFailing());
  EXPECT_TRUE(same(lines(), failed)) << log.Texts().size();

  ASSERT_TRUE(box.Listen());  // the box takes connections again
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(d.SendString("x"));
  EXPECT_FALSE(d.LineFailing());
  std::vector<TLogLine> both = failed;
  both.push_back({LOG_NOTICE, head + "works again"});
  EXPECT_TRUE(same(lines(), both));
  for (const TLogLine& l : log.Lines()) EXPECT_NE(l.Priority, LOG_DEBUG) << l.Text;  // DEBUG is 0
}

TEST(NYLDevice, InProcessInstrumentOnFakeTime) {
  TFakeClock clock;
  TClockGuard guard(&clock);
  TSimInstrument meter;
  meter.Expect({0x01, 0x03}, {0x01, 0x83, 0x55});
  meter.AnswerOnlyAt(9600);
  TTestInstrument d(nullptr, 255, 1);
  d.SetTransport(std::make_unique<TSimNYLLine>(meter), TNYLDevice::trInProcess);
  const Bytes req = {0x01, 0x03};
  Bytes ans(3);
  ASSERT_TRUE(d.SENDBLOCK(req.data(), 2));
  EXPECT_FALSE(d.RECIVEBLOCK(ans.data(), 3, 500));  // wrong speed: silence
  ASSERT_TRUE(d.SetMode(0x05 | 0x80, 8, 2));
  EXPECT_EQ(meter.LineEvents(), (std::vector<std::string>{"9600 8E2"}));
  ASSERT_TRUE(d.SetControlLines(true));
  EXPECT_TRUE(meter.ControlLines());

  meter.Inject(TSimFaultKind::Delay, 300);
  ASSERT_TRUE(d.SENDBLOCK(req.data(), 2));
  int32_t n = -1;
  ASSERT_TRUE(d.WaitingData(n));
  EXPECT_EQ(n, 0);  // the late answer is not there yet
  EXPECT_FALSE(d.RECIVEBLOCK(ans.data(), 3, 200));
  ASSERT_TRUE(d.RECIVEBLOCK(ans.data(), 3, 200));  // the rest arrived within
  EXPECT_EQ(ans, (Bytes{0x01, 0x83, 0x55}));

  meter.Inject(TSimFaultKind::Truncate, 2);
  ASSERT_TRUE(d.SENDBLOCK(req.data(), 2));
  EXPECT_FALSE(d.RECIVEBLOCK(ans.data(), 3, 200));
  ASSERT_TRUE(d.Purge());

  meter.Inject(TSimFaultKind::BadCheck);
  ASSERT_TRUE(d.SENDBLOCK(req.data(), 2));
  ASSERT_TRUE(d.RECIVEBLOCK(ans.data(), 3, 200));
  EXPECT_EQ(ans, (Bytes{0x01, 0x83, 0x56}));
  EXPECT_EQ(d.GetQuality(0), 100);
}

// A request given up (no answer within its wait) makes the next Purge wait
// until the line has been quiet for as long as that request was waited for:
// its late answer is dropped there and the next request gets its own. A
// meter that never answers costs twice the wait per request; a line that
// keeps bringing bytes holds the Purge twice the settle time at most; a
// request answered costs nothing.
TEST(NYLDevice, APurgeAfterARequestGivenUpLetsTheLineSettle) {
  TFakeClock clock;
  TClockGuard guard(&clock);
  TSimInstrument meter;
  meter.Expect({0x01}, {0xA1});
  meter.Expect({0x02}, {0xA2});
  TTestInstrument d(nullptr, 255, 1);
  d.SetTransport(std::make_unique<TSimNYLLine>(meter), TNYLDevice::trInProcess);
  uint8_t ans = 0;
  // Purge, the request and its one-byte answer within 200 ms; the time it took.
  auto ask = [&](uint8_t Req, bool Answered) {
    const uint64_t before = MonoMs();
    ans = 0;
    EXPECT_TRUE(d.Purge());
    EXPECT_TRUE(d.SENDBLOCK(&Req, 1));
    EXPECT_EQ(d.RECIVEBLOCK(&ans, 1, 200), Answered);
    if (!Answered) d.RequestGivenUp();
    return MonoMs() - before;
  };
  EXPECT_EQ(ask(1, true), 0u);
  EXPECT_EQ(ans, 0xA1);
  EXPECT_EQ(ask(2, true), 0u);

  // answer 1 comes 300 ms after its request, 100 ms into the settle time
  meter.Inject(TSimFaultKind::Delay, 300);
  EXPECT_EQ(ask(1, false), 200u);
  EXPECT_EQ(ask(2, true), 300u);
  EXPECT_EQ(ans, 0xA2);

  // both faults of the line: a silent meter, then a delay behind the next answer
  meter.Inject(TSimFaultKind::Silence, 0, 0, 3);
  EXPECT_EQ(ask(1, false), 200u);
  EXPECT_EQ(ask(1, false), 400u);
  EXPECT_EQ(ask(1, false), 400u);
  EXPECT_EQ(ask(2, true), 200u);
  EXPECT_EQ(ans, 0xA2);

  // a line that never falls silent
  d.SetTransport(std::make_unique<TStreamLine>(), TNYLDevice::trInProcess);
  ASSERT_TRUE(d.SENDBLOCK(&ans, 1));
  SleepMs(10000);
  d.RequestGivenUp();  // waited 10 s: the settle time is bounded
  uint64_t before = MonoMs();
  ASSERT_TRUE(d.Purge());
  EXPECT_EQ(MonoMs() - before, 2u * TNYLDevice::MaxSettleMs);
}

TEST(NYLDevice, LocalSerialPortEchoesThroughThePty) {
  TKelvaRoot kelvaRoot;
  TTempDir root;
  TSimInstrument meter;
  meter.SetEcho(true);
  TSimPtyFront pty(meter);
  ASSERT_TRUE(pty.Start());
  {
    TTestInstrument d(nullptr, 255, 1);
    d.AddParameter("PORT", pty.SlavePath());
    d.ReadParameters();
    EXPECT_EQ(d.ProtocolID, "RS232");
    EXPECT_EQ(d.Transport, TNYLDevice::trSerial);
    EXPECT_EQ(d.GetAddressText(), pty.SlavePath());
    EXPECT_EQ(d.GetQuality(0), 100);
    ASSERT_TRUE(d.SendString("hello"));
    Bytes got(5);
    ASSERT_TRUE(d.RECIVEBLOCK(got.data(), 5, 5000));
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    EXPECT_FALSE(d.RECIVEBLOCK(got.data(), 1, 50));
    EXPECT_TRUE(d.SetMode(0x05, 8, 1));
    EXPECT_TRUE(d.Purge());
  }
  TTestInstrument bad(nullptr, 255, 1);
  bad.AddParameter("PORT", root.File("no-such-tty"));
  bad.ReadParameters();
  EXPECT_EQ(bad.ProtocolID, "RS232(Error)");
  EXPECT_EQ(bad.GetAddressText(), "");
  EXPECT_FALSE(bad.SendString("x"));
}

// A receive with the longest time-out the daemon allows, on a silent line,
// ends at a stop request on every line a device takes from PORT: a local
// serial port, the box over TCP and the box over UDP (real time).
TEST(NYLDevice, AStopRequestEndsAReceiveOnEveryOwnLine) {
  TKelvaRoot kelvaRoot;
  TSimInstrument serialMeter, tcpMeter, udpMeter;  // all silent
  TSimPtyFront pty(serialMeter);
  ASSERT_TRUE(pty.Start());
  TSimNYLDTcpBox tcp(tcpMeter);
  tcp.Start("127.0.0.119", 0, 0);
  TSimNYLDUdpBox udpBox(udpMeter);
  TSimUdpFront udp(udpBox);
  udp.Start("127.0.0.119", 0);
  for (const std::string& port : {pty.SlavePath(), "TCP:127.0.0.119:" + std::to_string(tcp.Data.Port()),
                                  "UDP:127.0.0.119:" + std::to_string(udp.Port())}) {
    SCOPED_TRACE(port);
    TTestInstrument d(nullptr, 255, 1);
    d.AddParameter("PORT", port);
    d.ReadParameters();
    d.DoIO();
    TStoppableRun run;
    d.SetThread(&run);
    std::atomic<bool> received{true};
    run.Start([&] {
      uint8_t b;
      received = d.RECIVEBLOCK(&b, 1, 60000);
    });
    EXPECT_FALSE(run.WaitEnd(200));
    run.Stop();
    EXPECT_TRUE(run.WaitEnd(5000)) << "still waiting " << run.MsSinceStop() << " ms after the stop request";
    ASSERT_TRUE(run.WaitEnd(70000));
    EXPECT_FALSE(received);
    d.SetThread(nullptr);
  }
}

TEST(NYLDevice, SpeedCodesOfLineSpeeds) {
  const uint32_t speeds[16] = {300,   600,   1200,  2400,  4800,  9600,  16000,  19200,
                               24000, 32000, 48000, 96000, 38400, 57600, 115200, 230400};
  for (uint8_t code = 0; code < 16; ++code) {
    EXPECT_EQ(NYLSpeedCode(speeds[code], 5), code) << speeds[code];
    EXPECT_EQ(NYLSpeed(code), static_cast<int32_t>(speeds[code]));
  }
  // any other speed takes the caller's default
  for (uint32_t baud : {0u, 14400u, 9601u, 76800u, 4294967295u}) EXPECT_EQ(NYLSpeedCode(baud, 5), 5) << baud;
  EXPECT_EQ(NYLSpeedCode(14400, 7), 7);
}

TEST(NYLDevice, BigEndianNumbers) {
  const uint8_t p[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  EXPECT_EQ(TNYLDevice::Swap16(p), 0x0102);
  EXPECT_EQ(TNYLDevice::Swap32(p), 0x01020304u);
  EXPECT_EQ(TNYLDevice::BE2ToFloat(p), 258.0);
  EXPECT_EQ(TNYLDevice::BE4ToFloat(p), 16909060.0);
  EXPECT_EQ(TNYLDevice::BE6ToFloat(p), 1108152157446.0);
}
