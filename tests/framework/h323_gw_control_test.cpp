/*
 * Tests the control link to the gateway program, a line protocol over TCP in which each reply
 * starts with a three-digit code, and then a bus port created through it. A link is used in a
 * fixed order: Connect() waits for the greeting, GetExchangePort() learns the bus port number that
 * later CALL lines carry, Call() starts the audio and Quit() closes the link. ConnectAndCheck()
 * adds repeated attempts and the version request. The simulated gateway sets the replies and
 * records the request lines, which shows exactly what was sent.
 */
#include "framework/voice/h323_gw_control.h"
#include "framework/bus/zam_port.h"

#include <gtest/gtest.h>

#include "core/support/logger.h"
#include "platform/rtl/clock.h"
#include "sim/bus/bus_box.h"
#include "sim/bus/bus_servers.h"
#include "sim/gateway_sim.h"

using Lines = std::vector<std::string>;

namespace {

constexpr const char* GwHost = "127.0.0.9";

// A simulated gateway program and a control link to it.
struct GatewayControl : ::testing::Test {
  // Port 0 lets the system choose a free port, so Link() has to ask Gw.Port() for it. Link() just
  // builds the object; connecting is left to the test.
  void SetUp() override { Gw.Start(GwHost, 0); }
  std::unique_ptr<TH323GWControl> Link() { return std::make_unique<TH323GWControl>(GwHost, Gw.Port()); }
  TSimGateway Gw;
};

}  // namespace

TEST_F(GatewayControl, GreetingDecidesTheConnect) {
  struct {
    const char* Greeting;
    bool Connected;
  } cases[] = {{"220 hux47gw ready", true}, {"220", true}, {"221 closing", false}, {"", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.Greeting);
    Gw.SetGreeting(c.Greeting);
    int before = Gw.Connections();
    auto link = Link();
    EXPECT_EQ(link->Connect(), c.Connected);
    EXPECT_EQ(link->IsConnected(), c.Connected);
    EXPECT_EQ(link->GetErrorText(), c.Connected ? "" : "unknown hux47gw answer");
    // After a refused greeting the socket is closed again, so the handle is -1 although the TCP
    // connection itself had succeeded.
    EXPECT_EQ(link->Handle() >= 0, c.Connected);
    if (c.Connected) {
      EXPECT_TRUE(link->Connect());  // already connected: no new connection
      link->Quit();
      EXPECT_FALSE(link->IsConnected());
      EXPECT_EQ(link->Handle(), -1);
    }
    // One more connection in either case, which also proves that the second Connect() above opened
    // none.
    EXPECT_EQ(Gw.Connections(), before + 1);
  }
}

// The reply must be 200, spaces and a decimal number up to the end of the line. Even a trailing
// space makes it invalid, and 65536 or a longer number gives 0 and is not cut to 16 bits.
TEST_F(GatewayControl, ExchangePortFromGetpsp) {
  struct {
    const char* Reply;
    uint16_t Port;
  } cases[] = {
      {"200 5002", 5002}, {"200    5002", 5002}, {"200 5002 ports", 0}, {"200 5002 ", 0},       {"500 5002", 0},
      {"200", 0},         {"200 65535", 65535},  {"200 65536", 0},      {"200 99999999999", 0}, {"200 -5", 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.Reply);
    Gw.SetPortReply(c.Reply);
    Gw.ClearRequests();
    auto link = Link();
    ASSERT_TRUE(link->Connect());
    EXPECT_EQ(link->GetExchangePort("/dev/ttyS3"), c.Port);
    // The number comes from the device name, not from the reply: ttyS3 counts from 0 and is port
    // 4. So it is known even when the reply was bad.
    EXPECT_EQ(link->GetPortNumber(), 4);
    link->Quit();
    EXPECT_TRUE(Gw.WaitForRequests(2, 5000));
    EXPECT_EQ(Gw.Requests(), (Lines{"getpsp 4", "QUIT"}));
  }
  auto idle = Link();
  EXPECT_EQ(idle->GetExchangePort("/dev/ttyS3"), 0);  // not connected
}

// The version number packs three parts into one value: 2.0.3 is 2*65536 + 0*256 + 3 = 131075. With
// fewer or more parts, or a part that is no number, the text is kept and the number is 0. The
// connect succeeds in any case.
TEST_F(GatewayControl, VersionIsLearnedOnce) {
  struct {
    const char* Reply;
    const char* Text;
    int32_t Version;
  } cases[] = {{"200 2.0.3", "2.0.3", 131075}, {"200 2.0", "2.0", 0}, {"200 2.0.3.1", "2.0.3.1", 0},
               {"200 1.2.x", "1.2.x", 0},      {"500 2.0.3", "", 0},  {"200 10.20.30", "10.20.30", 660510}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.Reply);
    Gw.SetVersionReply(c.Reply);
    Gw.ClearRequests();
    auto link = Link();
    ASSERT_TRUE(link->ConnectAndCheck(1, 0));
    EXPECT_EQ(link->GetVersionNumber(), c.Version);
    EXPECT_EQ(link->GetVersion(), c.Text);
    link->Quit();
    EXPECT_TRUE(Gw.WaitForRequests(3, 5000));
    if (c.Version != 0) {
      ASSERT_TRUE(link->ConnectAndCheck(1, 0));  // known now: not asked again
      link->Quit();
      EXPECT_TRUE(Gw.WaitForRequests(4, 5000));
      // The first GETVER is from ConnectAndCheck(), the second from GetVersion(), which asks anew
      // for the text. The second session adds its QUIT alone.
      EXPECT_EQ(Gw.Requests(), (Lines{"GETVER", "GETVER", "QUIT", "QUIT"}));
    }
  }
}

TEST_F(GatewayControl, ReplyTextIsCutAtItsFirst250Bytes) {
  Gw.SetVersionReply("200 " + std::string(300, '7'));
  auto link = Link();
  ASSERT_TRUE(link->Connect());
  // The limit counts the whole reply, so 250 less the four bytes of "200 " leaves 246.
  EXPECT_EQ(link->GetVersion(), std::string(246, '7'));
}

TEST_F(GatewayControl, ReplySplitOverTwoSegmentsIsReadWhole) {
  // "200 50" then "02" CR LF: the port is 5002, never 50
  Gw.SetSplit(6, 20);
  Gw.SetPortReply("200 5002");
  Gw.SetGreeting("220 hux47gw");
  auto link = Link();
  ASSERT_TRUE(link->Connect());
  EXPECT_EQ(link->GetExchangePort("1"), 5002);
  // The cut now falls right after "523 ", so the code arrives without its text.
  Gw.SetSplit(4, 20);
  Gw.SetCallReply("523 busy");
  int32_t code = 0;
  EXPECT_FALSE(link->Call("", "10.0.0.5", "77", 13, 2, code));
  EXPECT_EQ(code, 523);
}

TEST_F(GatewayControl, ReplyWithoutLineEndEndsAfterAQuietGap) {
  Gw.SetLineEnd("");
  Gw.SetPortReply("200 5002");
  auto link = Link();
  ASSERT_TRUE(link->Connect());
  uint64_t start = MonoMs();
  EXPECT_EQ(link->GetExchangePort("1"), 5002);
  // Without a line end the reply is taken as complete after a short silence; staying below
  // RequestWait shows that the full wait was not used up.
  EXPECT_LT(MonoMs() - start, static_cast<uint64_t>(TH323GWControl::RequestWait));
}

TEST_F(GatewayControl, ConnectGivesUpAfterFiveSeconds) {
  // a listener whose queue is full lets a new connect hang
  TTcpListener full;
  full.Listen(GwHost, 0, 0);
  std::vector<std::unique_ptr<TTcpClient>> queued;
  // The listener never accepts, so connects succeed until its queue is full; the first one that
  // times out after 300 ms ends the loop. The clients are kept in the vector because closing them
  // could make room again.
  for (int i = 0; i < 16; ++i) {
    auto c = std::make_unique<TTcpClient>();
    try {
      c->Connect(GwHost, full.LocalAddress().Port, 300);
    } catch (const ESocketError&) {
      break;
    }
    queued.push_back(std::move(c));
  }
  TH323GWControl link(GwHost, full.LocalAddress().Port);
  uint64_t start = MonoMs();
  EXPECT_FALSE(link.Connect());
  uint64_t took = MonoMs() - start;
  EXPECT_EQ(link.GetErrorText(), "can't connect to hux47gw");
  EXPECT_GE(took, static_cast<uint64_t>(TH323GWControl::ConnectWait));
  // The upper bound shows that the time went into the connect and that no wait for a greeting
  // followed.
  EXPECT_LT(took, static_cast<uint64_t>(TH323GWControl::ConnectWait + TH323GWControl::GreetingWait));
}

// Silence counts as success: Call() returns true with code -1, as the audio may have started
// without a reply. Codes without a text of their own, such as 500, share the text of 527.
TEST_F(GatewayControl, CallAnswers) {
  struct {
    const char* Reply;  // "" silence
    int32_t Code;
    bool Result;
    const char* Text;
  } cases[] = {
      {"200 ok", 200, true, "audio mode started"},
      {"520", 520, false, "unable start audio mode"},
      {"521", 521, false, "specified ZAM not exist"},
      {"522", 522, false, "gateway busy"},
      {"523", 523, false, "specified ZAM is busy"},
      {"524", 524, false, "invalid call token"},
      {"525", 525, false, "unable to start audio for specified device"},
      {"526", 526, false, "connection to remote endpoint cleared"},
      {"527", 527, false, "bad response of H323 gateway"},
      {"500 what", 500, false, "bad response of H323 gateway"},
      {"", -1, true, "H323 gateway not response, my be audio mode started ?"},
  };
  Gw.SetPortReply("200 5002");
  for (auto& c : cases) {
    SCOPED_TRACE(c.Reply);
    Gw.SetCallReply(c.Reply);
    Gw.ClearRequests();
    auto link = Link();
    ASSERT_TRUE(link->Connect());
    // This call is needed before Call(): it sets the port number, the 4 in 4*13*2. Without it the
    // CALL line would start its triple with 0, as in the next test.
    ASSERT_EQ(link->GetExchangePort("/dev/ttyS3"), 5002);
    int32_t code = 0;
    EXPECT_EQ(link->Call("sub", "10.0.0.5", "77", 13, 2, code), c.Result);
    EXPECT_EQ(code, c.Code);
    EXPECT_EQ(link->GetErrorText(), c.Text);
    link->Quit();
    EXPECT_TRUE(Gw.WaitForRequests(3, 5000));
    EXPECT_EQ(Gw.Requests(), (Lines{"getpsp 4", "CALL sub@10.0.0.5 4*13*2 77", "QUIT"}));
  }
}

TEST_F(GatewayControl, CallLineWithoutAliasAndRefusedValues) {
  auto link = Link();
  int32_t code = 0;
  EXPECT_FALSE(link->Call("", "10.0.0.5", "1", 1, 0, code));  // not connected
  EXPECT_EQ(code, -1);
  ASSERT_TRUE(link->Connect());
  EXPECT_TRUE(link->Call("", "10.0.0.5", "1", 255, 0, code));
  struct {
    const char *Alias, *IP, *Id;
  } bad[] = {{"a b", "10.0.0.5", "1"}, {"a", "10.0.0.5\r\nQUIT", "1"}, {"a", "10.0.0.5", "1\n"}, {"a", "1 2", "1"}};
  for (auto& b : bad) {
    // The code is reset each time, so the -1 below must come from this call.
    code = 0;
    EXPECT_FALSE(link->Call(b.Alias, b.IP, b.Id, 1, 0, code));
    EXPECT_EQ(code, -1);
    EXPECT_EQ(link->GetErrorText(), "invalid value in CALL request");
  }
  link->Quit();
  EXPECT_TRUE(Gw.WaitForRequests(2, 5000));
  // One CALL is recorded, so the refused values sent nothing, and the link was still usable for
  // QUIT.
  EXPECT_EQ(Gw.Requests(), (Lines{"CALL 10.0.0.5 0*255*0 1", "QUIT"}));
}

TEST_F(GatewayControl, ConnectAttemptsAndPauses) {
  // The fake clock counts the pauses without spending them, so twenty attempts a second apart cost
  // no time.
  TFakeClock fake;
  TClockGuard guard(&fake);
  {
    // two connections closed at once, the third is greeted
    Gw.RefuseNext(2);
    auto link = Link();
    EXPECT_TRUE(link->ConnectAndCheck(20, 1000));
    EXPECT_EQ(Gw.Connections(), 3);
    // A pause follows each failed attempt, and none follows the third, which succeeded.
    EXPECT_EQ(fake.Sleeps(), 2);
    EXPECT_EQ(link->GetVersionNumber(), 131075);
  }
  {
    // nothing listens there: every attempt fails, each followed by the pause
    TH323GWControl link("127.0.0.9", 1);
    int sleeps = fake.Sleeps();
    EXPECT_FALSE(link.ConnectAndCheck(3, 1000));
    EXPECT_EQ(link.GetErrorText(), "can't connect to hux47gw");
    EXPECT_FALSE(link.IsHostUnknown());
    EXPECT_EQ(fake.Sleeps() - sleeps, 3);
  }
  {
    // a name that cannot be resolved is tried once
    TH323GWControl link("nonexistent.invalid", 4000);
    int sleeps = fake.Sleeps();
    EXPECT_FALSE(link.ConnectAndCheck(20, 1000));
    EXPECT_EQ(link.GetErrorText(), "host nonexistent.invalid not found");
    // This flag tells an unknown host, where another attempt is pointless, from a gateway that
    // does not answer yet.
    EXPECT_TRUE(link.IsHostUnknown());
    EXPECT_EQ(fake.Sleeps(), sleeps);
  }
}

// ---- a bus port through the gateway program ----

TEST(ZAMPortThroughGateway, CreateUDPAsksTheProgramAndReachesTheBox) {
  // Has to come before CreateUDP(), which gets its control link from this factory.
  SetZAMGatewayFactory(H323GatewayFactory());
  TSimBusBox box(true);
  box.AddUnit(0x0D).Set(0xFF, 0xF8, 0x12, 0x01);
  TSimBusUdpServer udp(box);
  udp.Start("127.0.0.9", 0);
  TSimGateway gw;
  gw.Start("127.0.0.9", 0);
  gw.MapBusPort(4, udp.Port());

  TLogCapture cap;
  auto p = TZAMPort::CreateUDP("/dev/ttyS3", "127.0.0.9", gw.Port(), 1, false);
  ASSERT_EQ(p->GetErrorText(), "");
  EXPECT_TRUE(gw.WaitForRequests(3, 5000));
  EXPECT_EQ(gw.Requests(), (Lines{"GETVER", "getpsp 4", "QUIT"}));
  EXPECT_TRUE(cap.Contains(LOG_INFO, "get command UDP port: " + std::to_string(udp.Port()) + " for /dev/ttyS3"));
  EXPECT_EQ(p->UDPPort(), udp.Port());
  EXPECT_EQ(p->PortNumber(), 4);
  EXPECT_FALSE(p->Direct());
  auto* link = dynamic_cast<TH323GWControl*>(p->GatewayControl());
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->GetVersionNumber(), 131075);
  // The link object stays with the port and keeps the version, but its connection is closed once
  // the UDP port is known. The exchange below goes directly to the box.
  EXPECT_FALSE(link->IsConnected());

  uint8_t a1 = 0, a2 = 0;
  EXPECT_EQ(p->Execute(0x0D, 0xFF, 0xF8, false, a1, a2), 0);
  EXPECT_EQ(a1, 0x12);
  EXPECT_EQ(a2, 0x01);
  ASSERT_EQ(box.Requests().size(), 1u);
  // The first byte 1B shows that the port used the framed form.
  EXPECT_EQ(box.Requests()[0][0], 0x1B);
}

TEST(ZAMPortThroughGateway, CreationErrors) {
  SetZAMGatewayFactory(H323GatewayFactory());
  TSimGateway gw;
  gw.Start("127.0.0.9", 0);
  struct {
    const char* PortReply;
    const char* Error;
  } cases[] = {{"200 70000", "can't get number of exchange port of hux47gw"},
               {"500 no such port", "can't get number of exchange port of hux47gw"}};
  for (auto& c : cases) {
    gw.SetPortReply(c.PortReply);
    // CreateUDP() returns a port object even when it fails, and the reason is in its error text.
    // 70000 does not fit 16 bits and ends like a refusal.
    EXPECT_EQ(TZAMPort::CreateUDP("/dev/ttyS0", "127.0.0.9", gw.Port(), 1, false)->GetErrorText(), c.Error);
  }
  EXPECT_EQ(TZAMPort::CreateUDP("/dev/ttyS0", "nonexistent.invalid", 4000, 1, false)->GetErrorText(),
            "host nonexistent.invalid not found");
}
