/*
 * Checks the box and instrument classes of the line layer against simulated NYLD boxes on loopback
 * addresses. ConfigRig joins a simulated configuration channel to a TNYLDEDevice, and its tests
 * compare the raw frames sent with the line settings the simulated instrument records. The connect
 * tests use real sockets to provoke a refusal, a connect that stays pending and a stop request.
 * The longest test goes through a whole instrument, from its parameters over DoIO to sending,
 * receiving, mode changes and reconnects.
 */
#include "framework/line/nylde_device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/support/logger.h"
#include "framework/line/nyl_device.h"
#include "sim/line/instrument.h"
#include "sim/line/nyld_tcp_box.h"
#include "tests/support/hex_text.h"
#include "tests/support/own_address.h"
#include "tests/support/wait_for.h"

namespace {

class TTestInstrument : public TNYLDevice {
 public:
  using TNYLDevice::TNYLDevice;
};

// A box's configuration channel on Host:1030 (an address of the test
// program's own: the port is fixed) and a box object talking to it.
struct ConfigRig {
  // Members are built in the order Meter, Config, Front, Box and destroyed in reverse, so the
  // channel outlives the box object that talks to it. The front is started before the box opens
  // its socket, so that the first request finds a receiver.
  explicit ConfigRig(const std::string& Host) : Box(Host, "4001") {
    Front.Start(Host, 1030);
    Box.OpenConfigSocket(true);
  }
  // The frames the channel got after the discovery requests.
  std::vector<TSimBytes> Frames() {
    std::vector<TSimBytes> out;
    // A request is left out only if it is 14 bytes long and starts with 'C'. The size test comes
    // first, so an empty request is never indexed.
    for (auto& r : Config.TakeRequests())
      if (r.size() != 14 || r[0] != 'C') out.push_back(r);
    return out;
  }
  TSimInstrument Meter;
  TSimNYLDConfig Config{&Meter};
  TSimUdpFront Front{Config};
  TNYLDEDevice Box;
};

}  // namespace

TEST(NYLDEDevice, ModeFrames) {
  struct Case {
    const char* Name;
    uint16_t Firmware;
    uint16_t Divisor;
    uint8_t Flags;
    uint8_t Mode, Stop;
    bool Sent;
    const char* Frame;
    const char* Line;
  };
  // The frame ends in the divisor, low byte first, and the flags: 8A 02 is 650. Both rates fit
  // 6250000 / (divisor + 1): 6250000 / 651 gives 9600 and 6250000 / 54 gives 115740. The byte
  // before the divisor makes the frame sum to 0 modulo 256: 57 + 20 + 00 + 03 + FA + 8A + 02 + 00
  // = 200 hex. Firmware 0101 adds six bytes after the 57. Starting from flags FF, mode 45 with two
  // stop bits clears bits 3 and 7, which leaves 77.
  const Case cases[] = {
      {"short form", 0x0100, 324, 0x00, 0x05, 1, true, "57 20 00 03 FA 8A 02 00", "9600 8N1"},
      {"long form", 0x0101, 324, 0x00, 0x05, 1, true, "57 00 11 22 33 44 55 20 00 03 FB 8A 02 00", "9600 8N1"},
      {"flags kept", 0x0101, 324, 0xFF, 0x45, 2, true, "57 00 11 22 33 44 55 20 00 03 84 8A 02 77", "9600 8O2"},
      {"mode bit 5", 0x0101, 324, 0x00, 0xA5, 1, true, "57 00 11 22 33 44 55 20 00 03 73 8A 02 88", "9600 8E1"},
      {"unchanged", 0x0101, 650, 0x00, 0x05, 1, false, "", ""},
      {"115200", 0x0101, 650, 0x00, 0x0E, 1, true, "57 00 11 22 33 44 55 20 00 03 52 35 00 00", "115740 8N1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ConfigRig r(OwnLoopbackAddress(31));
    r.Config.SetFirmware(c.Firmware);
    r.Config.SetLine(c.Divisor, c.Flags);
    // The result tells whether a frame was sent. With divisor 650 and flags 0 already in the box,
    // mode 05 changes nothing, so SetMode returns false and the channel gets no frame.
    EXPECT_EQ(r.Box.SetMode(c.Mode, 8, c.Stop), c.Sent);
    auto frames = r.Frames();
    if (!c.Sent) {
      EXPECT_TRUE(frames.empty());
      continue;
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Hex(frames[0]), c.Frame);
    EXPECT_EQ(r.Meter.LineEvents().back(), c.Line);
    EXPECT_EQ(r.Box.GetFirmwareVersion(), c.Firmware);
  }
}

TEST(NYLDEDevice, ControlFramesAndAnswers) {
  ConfigRig r(OwnLoopbackAddress(32));
  // The acknowledgement now starts with 'x', and both calls below must still pass: an exception
  // from them would fail the test.
  r.Config.SetAckFirst('x');
  r.Box.SetControlLines(true);
  r.Box.SetControlLines(false);
  auto frames = r.Frames();
  ASSERT_EQ(frames.size(), 2u);
  // The data byte is inverted: lines on sends 00, lines off sends 01. The byte before it again
  // brings the sum to 0 modulo 256, so it drops from AC to AB as the data grows by one.
  EXPECT_EQ(Hex(frames[0]), "54 00 11 22 33 44 55 00 00 01 AC 00");
  EXPECT_EQ(Hex(frames[1]), "54 00 11 22 33 44 55 00 00 01 AB 01");
  EXPECT_EQ(r.Meter.LineEvents(), (std::vector<std::string>{"DTR/RTS on", "DTR/RTS off"}));

  r.Config.Inject(TSimFaultKind::Truncate, 2);
  try {
    r.Box.SetControlLines(true);
    // Reached only if the call did not throw; it marks the test as failed but lets the remaining
    // steps run.
    ADD_FAILURE() << "no error";
  } catch (const ENYLDEError& e) {
    EXPECT_EQ(e.Message(), "bad nylde answer");
  }
  r.Config.SetConfigured(false);
  // Closing and reopening the socket makes the box object start afresh, so that Discover meets the
  // changed configuration.
  r.Box.OpenConfigSocket(false);
  r.Box.OpenConfigSocket(true);
  try {
    r.Box.Discover();
    ADD_FAILURE() << "no error";
  } catch (const ENYLDEError& e) {
    EXPECT_EQ(e.Message(), "bad nyld-e configuration");
  }
  r.Config.Inject(TSimFaultKind::Silence);
  try {
    r.Box.SetMode(5, 8, 1);
    ADD_FAILURE() << "no error";
  } catch (const ENYLDESocketError& e) {
    // Silence is reported by the socket error type, with 110 (ETIMEDOUT on Linux), whereas a
    // malformed answer above raises ENYLDEError with a text.
    EXPECT_EQ(e.Code(), 110);
  }
}

TEST(NYLDEDevice, RefusedConnectIsNotConnected) {
  // a port nobody listens on
  TTcpListener l;
  l.Listen("127.0.0.33", 0);
  // Port 0 let the system pick a free port, so the number has to be read while the listener is
  // still open.
  uint16_t port = l.LocalAddress().Port;
  l.Close();
  // Both ways of connecting must report the same refusal. A non-blocking connect may learn of it
  // only after the call has returned, so it has to fetch the error afterwards.
  for (bool limited : {false, true}) {
    TNYLDEDevice box("127.0.0.33", std::to_string(port));
    box.NonBlockingConnect = limited;
    try {
      box.Connect();
      ADD_FAILURE() << "connected";
    } catch (const ENYLDESocketError& e) {
      EXPECT_EQ(e.Code(), ECONNREFUSED);
    }
    EXPECT_FALSE(box.Connected);
  }
}

TEST(NYLDEDevice, LimitedConnectToAFullListenerGivesUp) {
  // A listener that accepts nothing, its queue filled: connects stay pending.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = inet_addr("127.0.0.34");
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  // The bind used port 0; this call puts the port actually chosen into sa, for the fillers and the
  // device.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, because a blocking connect to the full queue would hang the test itself.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
  }
  const std::string port = std::to_string(ntohs(sa.sin_port));

  struct Case {
    int32_t StopAt;  // elapsed time at which the thread stops (-1: never)
    int Waits, Code;
  };
  // The fake wait returns at once, so these counts hold only if elapsed time grows by one second
  // per wait, not by the clock. With a limit of 10000 the tenth wait reaches 10000 and an eleventh
  // passes it, giving 110. A stop at 3000 comes after three waits, giving 103.
  for (const Case c : {Case{-1, 11, 110}, Case{3000, 3, 103}}) {
    TNYLDEDevice box("127.0.0.34", port);
    box.NonBlockingConnect = true;
    box.ConnectTimeout = 10000;
    int waits = 0;
    box.WaitWritable = [&](int Fd, int32_t) {
      ++waits;
      return WaitFd(Fd, true, 0) > 0 ? 1 : 0;  // never waits its second
    };
    box.OnCheckTerminated = [&](int32_t Elapsed) { return c.StopAt >= 0 && Elapsed >= c.StopAt; };
    try {
      box.Connect();
      ADD_FAILURE() << "connected";
    } catch (const ENYLDESocketError& e) {
      EXPECT_EQ(e.Code(), c.Code);
      EXPECT_EQ(e.Message(),
                "can't connect to 127.0.0.34:" + port + " " + std::to_string(c.Code) + ":" + std::strerror(c.Code));
    }
    EXPECT_EQ(waits, c.Waits);
    EXPECT_FALSE(box.Connected);
  }
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

TEST(NYLDEDevice, InstrumentOverTheTcpBox) {
  TLogCapture log;
  TSimInstrument meter;
  // The instrument sends back what it receives, so each SendString below supplies the bytes for
  // the following receive.
  meter.SetEcho(true);
  TSimNYLDTcpBox box(meter);
  const std::string host = OwnLoopbackAddress(35);  // the configuration channel's port is fixed
  box.Start(host, 0);
  // Starts from a divisor other than the 324 that mode 07 needs; otherwise the first SetMode would
  // find nothing to change and would not reconnect.
  box.Config.SetLine(650, 0);
  TTestInstrument d(nullptr, 255, 1);
  d.AddParameter("PORT", "tcp:" + host + ":" + std::to_string(box.Data.Port()));
  d.AddParameter("NYLDE", true);
  d.AddParameter("DEBUG", 1);
  d.ReadParameters();
  ASSERT_TRUE(d.CanSetMode());
  const std::string me = "NONE [" + host + ":" + std::to_string(box.Data.Port()) + "] ";
  // The first DoIO opens the connection; success shows in the log line and in a quality of 100.
  d.DoIO();
  EXPECT_TRUE(log.Contains(me + "TCP connection established: IP=" + host + ":" + std::to_string(box.Data.Port())));
  EXPECT_EQ(d.GetQuality(0), 100);

  ASSERT_TRUE(d.SendString("abc"));
  TSimBytes got(3);
  ASSERT_TRUE(d.RECIVEBLOCK(got.data(), 3, 2000));
  EXPECT_EQ(std::string(got.begin(), got.end()), "abc");

  // a new mode reconnects; the firmware becomes the version
  ASSERT_TRUE(d.SetMode(0x07, 8, 1));
  EXPECT_EQ(box.Config.Divisor(), 324);
  EXPECT_EQ(d.HUXVersion, "1.1");
  EXPECT_EQ(d.HUXVersionNumber, 0x0101);
  ASSERT_TRUE(d.SetMode(0x07, 8, 1));  // unchanged: no reconnect
  ASSERT_TRUE(d.SetControlLines(true));
  EXPECT_TRUE(meter.ControlLines());
  // the box side counts the new connection when it takes it, a little later
  ASSERT_TRUE(WaitFor([&] { return meter.Connections() >= 2; }, 10000));
  int before = meter.Connections();
  // One connection from DoIO and one from the changed mode. The repeated SetMode and
  // SetControlLines must not have added a third.
  EXPECT_EQ(before, 2);

  // the box drops the connection: the next operation sees it and reconnects
  box.Data.DropConnection();
  // Without this wait SendString could run before the drop has taken effect, and the loss would
  // not be noticed at that call.
  ASSERT_TRUE(WaitFor([&] { return !meter.Connected(); }, 10000));
  ASSERT_TRUE(d.SendString("x"));
  EXPECT_TRUE(log.Contains(me + "connection is lost"));
  EXPECT_TRUE(log.Contains(me + "TCP connection closed"));
  ASSERT_TRUE(d.RECIVEBLOCK(got.data(), 1, 2000));
  EXPECT_EQ(got[0], 'x');
  EXPECT_EQ(meter.Connections(), before + 1);

  // a receive that times out closes the connection; the next reconnects
  EXPECT_FALSE(d.RECIVEBLOCK(got.data(), 1, 50));
  EXPECT_TRUE(log.Contains(me + "receive: Connection timed out, code:110"));
  EXPECT_FALSE(d.TCPBox->Connected);
  ASSERT_TRUE(d.SendString("y"));
  ASSERT_TRUE(d.RECIVEBLOCK(got.data(), 1, 2000));
  EXPECT_EQ(got[0], 'y');
}

TEST(NYLDEDevice, StopRequestEndsTheFirstConnect) {
  TLogCapture log;
  TTestInstrument d(nullptr, 255, 1);
  d.AddParameter("PORT", "tcp:127.0.0.36:1");
  d.AddParameter("DEBUG", 1);
  d.ReadParameters();
  struct TStopped : IPollingThread {
    bool Terminated() const override { return true; }
  } thread;
  // The thread reports a stop from the start, so the connect ends with 103 (ECONNABORTED) and not
  // with a refusal. Sending then fails too, and quality stays 0.
  d.SetThread(&thread);
  d.DoIO();
  EXPECT_TRUE(log.Contains("NONE [127.0.0.36:1] can't connect to 127.0.0.36:1 103:" + std::string(std::strerror(103)) +
                           ", code:103"));
  EXPECT_FALSE(d.SendString("x"));
  EXPECT_EQ(d.GetQuality(0), 0);
}
