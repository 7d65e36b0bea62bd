#include "platform/net/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

TEST(Socket, TcpConnectRefusedGivesTheSystemError) {
  // a port that was bound and closed again refuses connections
  uint16_t port;
  {
    TTcpListener l;
    l.Listen("127.0.0.1", 0);
    port = l.LocalAddress().Port;
  }
  TTcpClient c;
  try {
    c.Connect("127.0.0.1", port, 1000);
    FAIL() << "connected";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Code(), ECONNREFUSED);
    EXPECT_EQ(e.Message(), "connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(ECONNREFUSED));
  }
  EXPECT_FALSE(c.IsOpen());

  // The same failure as a result.
  std::string error;
  int code = 0;
  EXPECT_FALSE(c.TryConnect("127.0.0.1", port, 1000, error, code));
  EXPECT_EQ(code, ECONNREFUSED);
  EXPECT_EQ(error, "connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(ECONNREFUSED));
  EXPECT_FALSE(c.IsOpen());
}

TEST(Socket, UnknownHostIsReported) {
  TTcpClient c;
  try {
    c.Connect("no-such-host.invalid", 1, 100);
    FAIL();
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), "host no-such-host.invalid not found");
  }
  std::string error;
  int code = -1;
  EXPECT_FALSE(c.TryConnect("no-such-host.invalid", 1, 100, error, code));
  EXPECT_EQ(error, "host no-such-host.invalid not found");
  EXPECT_EQ(code, 0);
}

TEST(Socket, TcpExchangeWithDeadlines) {
  TTcpListener l;
  l.Listen("127.0.0.1", 0);
  EXPECT_EQ(l.Accept(0), nullptr);  // nobody there yet
  TTcpClient c;
  c.Connect("127.0.0.1", l.LocalAddress().Port, 1000);
  auto s = l.Accept(1000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->PeerAddress().Port, c.LocalAddress().Port);

  char buf[64];
  EXPECT_EQ(s->Receive(buf, sizeof buf, 0), -1);  // nothing sent: the wait ends empty
  c.SendAll("hello", 5, 1000);
  ASSERT_EQ(s->Receive(buf, sizeof buf, 1000), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // a large block goes out whole even when the socket buffers fill up
  std::string big(1 << 20, 'x');
  std::thread reader([&] {
    size_t got = 0;
    std::vector<char> b(65536);
    while (got < big.size()) {
      int n = s->Receive(b.data(), b.size(), 5000);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, big.size());
  });
  c.SendAll(big.data(), big.size(), 10000);
  reader.join();

  c.Shutdown();
  EXPECT_EQ(s->Receive(buf, sizeof buf, 1000), 0);  // peer closed
}

TEST(Socket, UdpConnectedReadsOneDatagramAtATime) {
  TUdpSocket box;
  box.Bind("127.0.0.1", 0);
  TUdpSocket u;
  u.Connect("127.0.0.1", box.LocalAddress().Port);

  u.Send("abc", 3);
  char buf[16];
  TSockAddr from;
  ASSERT_EQ(box.ReceiveFrom(buf, sizeof buf, 1000, from), 3);
  EXPECT_EQ(from.Port, u.LocalAddress().Port);

  // a datagram longer than asked for loses its tail; the next read starts
  // with the next datagram
  box.SendTo(from, "0123456789", 10);
  box.SendTo(from, "XY", 2);
  ASSERT_EQ(u.Receive(buf, 4, 1000), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  ASSERT_EQ(u.Receive(buf, sizeof buf, 1000), 2);
  EXPECT_EQ(std::string(buf, 2), "XY");
  EXPECT_EQ(u.Receive(buf, sizeof buf, 0), -1);

  // datagrams from anyone but the connected peer are not received
  TUdpSocket other;
  other.SendTo(u.LocalAddress(), "zz", 2);
  EXPECT_EQ(u.Receive(buf, sizeof buf, 50), -1);

  box.SendTo(from, "1", 1);
  box.SendTo(from, "2", 1);
  ASSERT_TRUE(u.WaitReadable(1000));
  // both datagrams were sent before the drain; give the second one the same wait
  int drained = 0;
  for (int i = 0; i < 2 && drained < 2; ++i) {
    drained += u.Drain();
    if (drained < 2) u.WaitReadable(1000);
  }
  EXPECT_EQ(drained, 2);
  EXPECT_EQ(u.Receive(buf, sizeof buf, 0), -1);
}

TEST(Socket, UdpToClosedPortRaisesOnReceive) {
  uint16_t port;
  {
    TUdpSocket gone;
    gone.Bind("127.0.0.1", 0);
    port = gone.LocalAddress().Port;
  }
  TUdpSocket u;
  u.Connect("127.0.0.1", port);
  u.Send("x", 1);
  char buf[4];
  try {
    u.Receive(buf, sizeof buf, 1000);
    FAIL();
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Code(), ECONNREFUSED);
  }
}

TEST(Socket, UdpBroadcastFlagAndUnconnectedSend) {
  TUdpSocket u;
  u.SetBroadcast(true);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(u.Handle(), SOL_SOCKET, SO_BROADCAST, &v, &len), 0);
  EXPECT_EQ(v, 1);
  TUdpSocket peer;
  peer.Bind("127.0.0.2", 0);
  u.SendTo(ResolveAddress("127.0.0.2", peer.LocalAddress().Port), "hi", 2);
  char buf[8];
  TSockAddr from;
  ASSERT_EQ(peer.ReceiveFrom(buf, sizeof buf, 1000, from), 2);
  EXPECT_EQ(from.Port, u.LocalAddress().Port);
}

TEST(Socket, TcpConnectEndsAtItsDeadline) {
  // a listener whose accept queue is full drops further handshakes
  TTcpListener l;
  l.Listen("127.0.0.3", 0, 0);
  std::vector<std::unique_ptr<TTcpClient>> filled;
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<TTcpClient>();
    try {
      c->Connect("127.0.0.3", l.LocalAddress().Port, 200);
      filled.push_back(std::move(c));
    } catch (const ESocketError& e) {
      EXPECT_EQ(e.Code(), ETIMEDOUT);
      EXPECT_EQ(e.Message(),
                "connect to 127.0.0.3:" + std::to_string(l.LocalAddress().Port) + ": " + std::strerror(ETIMEDOUT));
      SUCCEED();
      return;
    }
  }
  FAIL() << "every connection was taken";
}

// A stand-in takes the place of every UDP socket the framework makes while
// its maker is set; without one the sockets are real again.
TEST(Socket, UdpSocketMakerStandsInUntilReset) {
  struct TStandIn : TUdpSocket {
    void SendTo(const TSockAddr&, const void*, size_t Len) override { Sent += Len; }
    size_t Sent = 0;
  };
  SetUdpSocketMaker([] { return std::make_unique<TStandIn>(); });
  std::unique_ptr<TUdpSocket> s = NewUdpSocket();
  SetUdpSocketMaker(nullptr);
  auto* standIn = dynamic_cast<TStandIn*>(s.get());
  ASSERT_NE(standIn, nullptr);
  s->SendTo(ResolveAddress("255.255.255.255", 1030), "ping", 4);
  EXPECT_EQ(standIn->Sent, 4u);
  EXPECT_FALSE(s->IsOpen());  // nothing went on the network
  std::unique_ptr<TUdpSocket> real = NewUdpSocket();
  EXPECT_EQ(dynamic_cast<TStandIn*>(real.get()), nullptr);
}
