// Each front once over its real transport: UDP and TCP on 127.0.0.1, and a
// pseudo-terminal. Waits are real and bounded.
#include "sim/fronts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "sim/models.h"
#include "tests/sim/test_model.h"
#include "tests/support/hex_text.h"

namespace {

constexpr int Wait = 5000;
const TSimBytes Req = TTestModel::Request(0x07, 0x10, 0x01);  // answer AA 07 10 42 59

std::string Datagram(TUdpSocket& S, int WaitMs = Wait) {
  uint8_t buf[64];
  int n = S.Receive(buf, sizeof buf, WaitMs);
  return n < 0 ? "none" : Hex(TSimBytes(buf, buf + n));
}

// Reads until Len bytes came (or the peer closed, or the time ran out).
std::string Received(TTcpClient& C, size_t Len) {
  TSimBytes got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Wait);
  while (got.size() < Len && std::chrono::steady_clock::now() < end) {
    uint8_t buf[64];
    int n = C.Receive(buf, std::min(sizeof buf, Len - got.size()), 50);
    if (n == 0) break;
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  return Hex(got);
}

// True when the server closed the connection within the wait.
bool Closed(TTcpClient& C) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Wait);
  while (std::chrono::steady_clock::now() < end) {
    uint8_t b;
    try {
      int n = C.Receive(&b, 1, 50);
      if (n == 0) return true;
    } catch (const ESocketError&) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<TTcpClient> Dial(uint16_t Port) {
  auto c = std::make_unique<TTcpClient>();
  c->Connect("127.0.0.1", Port, Wait);
  return c;
}

}  // namespace

TEST(SimUdpFront, AnswersEachDatagramAndSendsToTheLastClient) {
  TTestModel m;
  TSimUdpFront front(m);
  front.Start("127.0.0.1", 0);
  EXPECT_EQ(front.Where(), "127.0.0.1:" + std::to_string(front.Port()));
  EXPECT_FALSE(m.Send({0x01}));  // no client yet
  TUdpSocket client;
  client.Connect("127.0.0.1", front.Port());
  client.Send(Req.data(), Req.size());
  EXPECT_EQ(Datagram(client), "AA 07 10 42 59");
  m.Inject(TSimFaultKind::Split, 2, 30);
  client.Send(Req.data(), Req.size());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Datagram(client), "AA 07");
  EXPECT_EQ(Datagram(client), "10 42 59");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
  EXPECT_TRUE(m.Send({0x01, 0x02}));
  EXPECT_EQ(Datagram(client), "01 02");

  // while the peer does not read, requests wait in the socket
  m.SetReading(false);
  client.Send(Req.data(), Req.size());
  EXPECT_EQ(Datagram(client, 100), "none");
  m.SetReading(true);
  EXPECT_EQ(Datagram(client), "AA 07 10 42 59");
  EXPECT_EQ(m.Requests(), (std::vector<TSimBytes>{Req, Req, Req}));
  front.Stop();
  EXPECT_FALSE(front.Running());
  EXPECT_FALSE(m.Send({0x01}));
}

TEST(SimTcpFront, ServesOneConnectionAtATime) {
  TTestModel m;
  m.Hello = "hi";
  TSimTcpFront front(m);
  front.Start("127.0.0.1", 0);
  auto c = Dial(front.Port());
  EXPECT_EQ(Received(*c, 2), "68 69");
  // a request in two segments is one request
  c->SendAll(Req.data(), 2, Wait);
  ASSERT_FALSE(m.WaitForRequests(1, 30));
  c->SendAll(Req.data() + 2, 3, Wait);
  EXPECT_EQ(Received(*c, 5), "AA 07 10 42 59");
  EXPECT_TRUE(m.Send({0x01}));
  EXPECT_EQ(Received(*c, 1), "01");

  // a new client replaces the old one after what the old one sent is read
  const TSimBytes r2 = TTestModel::Request(0x08, 0x11, 0x01);
  c->SendAll(r2.data(), r2.size(), Wait);
  auto c2 = Dial(front.Port());
  EXPECT_EQ(Received(*c2, 2), "68 69");
  EXPECT_TRUE(Closed(*c));
  EXPECT_EQ(m.Requests(), (std::vector<TSimBytes>{Req, r2}));
  EXPECT_EQ(m.Connections(), 2);

  // an answer that ends the connection
  const TSimBytes bye = TTestModel::Request(0x07, 0x12, 0x02);
  c2->SendAll(bye.data(), bye.size(), Wait);
  EXPECT_EQ(Received(*c2, 5), "AA 07 12 42 5B");
  EXPECT_TRUE(Closed(*c2));

  // refused: closed at once, without the greeting
  m.Inject(TSimFaultKind::Refuse);
  auto c3 = Dial(front.Port());
  EXPECT_TRUE(Closed(*c3));
  auto c4 = Dial(front.Port());
  EXPECT_EQ(Received(*c4, 2), "68 69");
  front.DropConnection();
  EXPECT_TRUE(Closed(*c4));
  EXPECT_EQ(m.Connections(), 4);
  front.Stop();
  EXPECT_FALSE(m.Connected());
  EXPECT_EQ(m.Disconnects, 4);
}

// The test model as an instrument on a serial line behind a box.
struct TLineModel : TTestModel {
  bool AnswersOnALine() const override { return true; }
};

// A held answer does not hold the front: answers queued behind it (in
// order) come after it, an overtakable one lets them pass. A client that
// connects again meanwhile gets an instrument's held answer once it is due;
// another peer's held answer ends with its connection.
TEST(SimTcpFront, AHeldAnswerGoesToTheConnectionThereWhenItIsDue) {
  constexpr int kHoldMs = 400;
  const TSimBytes r2 = TTestModel::Request(0x07, 0x11, 0x01);
  const std::string first = "AA 07 10 42 59", second = "AA 07 11 42 5A";
  struct TCase {
    const char* Name;
    bool OnALine, Overtakable;
    std::string Want;
  };
  const TCase cases[] = {
      {"on a line, in order", true, false, first + " " + second},
      {"on a line, overtaken", true, true, second + " " + first},
      {"a connection's peer", false, false, second},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestModel plain;
    TLineModel line;
    TTestModel& m = c.OnALine ? line : plain;
    TSimTcpFront front(m);
    front.Start("127.0.0.1", 0);
    m.Inject(TSimFaultKind::Delay, kHoldMs, c.Overtakable ? 1 : 0);
    auto c1 = Dial(front.Port());
    c1->SendAll(Req.data(), Req.size(), Wait);
    ASSERT_TRUE(m.WaitForRequests(1, Wait));
    c1.reset();  // the client connects again while the answer is held
    auto c2 = Dial(front.Port());
    const auto sent = std::chrono::steady_clock::now();
    c2->SendAll(r2.data(), r2.size(), Wait);
    ASSERT_TRUE(m.WaitForRequests(2, Wait));  // served on meanwhile
    EXPECT_EQ(Received(*c2, c.Want.size() / 3 + 1), c.Want);
    if (c.OnALine) {
      EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(kHoldMs / 2));
    }
  }
}

TEST(SimPtyFront, AnswersOnTheSlaveDevice) {
  TTestModel m;
  TSimPtyFront front(m);
  ASSERT_TRUE(front.Start());
  EXPECT_EQ(front.Where(), front.SlavePath());
  int fd = open(front.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  TSimBytes noisy = {0x00};
  noisy.insert(noisy.end(), Req.begin(), Req.end());
  ASSERT_EQ(write(fd, noisy.data(), noisy.size()), static_cast<ssize_t>(noisy.size()));
  TSimBytes got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Wait);
  while (got.size() < 5 && std::chrono::steady_clock::now() < end) {
    uint8_t buf[16];
    if (WaitFd(fd, false, 50) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(Hex(got), "AA 07 10 42 59");
  EXPECT_TRUE(m.Send({0x01}));
  uint8_t b = 0;
  ASSERT_EQ(WaitFd(fd, false, Wait), 1);
  EXPECT_EQ(read(fd, &b, 1), 1);
  EXPECT_EQ(b, 0x01);
  EXPECT_EQ(m.Requests(), (std::vector<TSimBytes>{Req}));
  close(fd);
}

TEST(SimModels, EveryModelServesOnItsDefaultFront) {
  std::set<std::string> names;
  for (const auto& info : SimModels()) {
    SCOPED_TRACE(info.Name);
    EXPECT_TRUE(names.insert(info.Name).second);
    EXPECT_EQ(FindSimModel(info.Name), &info);
    auto peer = info.Create();
    ASSERT_NE(peer, nullptr);
    auto front = StartSimFront(info.Front, *peer, "127.0.0.1", 0);
    ASSERT_NE(front, nullptr);
    EXPECT_TRUE(front->Running());
    EXPECT_FALSE(front->Where().empty());
    front->Stop();
  }
  EXPECT_EQ(FindSimModel("nope"), nullptr);
}
