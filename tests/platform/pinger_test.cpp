/*
 * Feeds hand-built ICMP messages to ParseIcmpReply and checks its two answers, whether the message
 * belongs to our echo and which error it reports; then sends one real ping to the loopback. Icmp
 * builds a message, and WithIp puts an IPv4 header before it, as a raw socket delivers it.
 */
#include "platform/net/pinger.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/net/socket.h"

namespace {

// An ICMP message of a type and code; an error carries the IPv4 header and
// the first 8 bytes of the echo request (id, seq).
std::vector<uint8_t> Icmp(uint8_t Type, uint8_t Code, uint16_t Id, uint16_t Seq, bool Error) {
  // Header of an error message: type, code, two checksum bytes and four unused ones. The checksum
  // stays zero, so the cases below rely on the parser not refusing it.
  std::vector<uint8_t> m = {Type, Code, 0, 0, 0, 0, 0, 0};
  // Id and sequence go in network byte order: 77 becomes 0, 77. Inside an error the quoted message
  // has type 8, the request that failed. Without an error, Code is not used.
  std::vector<uint8_t> echo = {Error ? uint8_t{8} : Type, 0,           0, 0, uint8_t(Id >> 8), uint8_t(Id),
                               uint8_t(Seq >> 8),         uint8_t(Seq)};
  if (!Error) return echo;
  std::vector<uint8_t> ip(20, 0);
  // 0x45 is IP version 4 with a header of 5 words, 20 bytes; an error message is thus 8 + 20 + 8 =
  // 36 bytes long.
  ip[0] = 0x45;
  m.insert(m.end(), ip.begin(), ip.end());
  m.insert(m.end(), echo.begin(), echo.end());
  return m;
}

std::vector<uint8_t> WithIp(std::vector<uint8_t> M) {
  std::vector<uint8_t> p(20, 0);
  p[0] = 0x45;
  p.insert(p.end(), M.begin(), M.end());
  return p;
}

TEST(Pinger, RepliesAndErrorsOnBuiltPackets) {
  struct {
    const char* Name;
    std::vector<uint8_t> Packet;
    bool Ours;
    TPingError Kind;
  } cases[] = {
      {"echo reply", Icmp(0, 0, 77, 5, false), true, TPingError::None},
      {"foreign id", Icmp(0, 0, 78, 5, false), false, TPingError::None},
      {"old sequence", Icmp(0, 0, 77, 4, false), false, TPingError::None},
      {"ttl exceeded", Icmp(11, 0, 77, 5, true), true, TPingError::TTLExceeded},
      {"net unreachable", Icmp(3, 0, 77, 5, true), true, TPingError::UnreachRoute},
      {"host unreachable", Icmp(3, 1, 77, 5, true), true, TPingError::UnreachAddr},
      {"port unreachable", Icmp(3, 3, 77, 5, true), true, TPingError::UnreachPort},
      {"prohibited", Icmp(3, 13, 77, 5, true), true, TPingError::UnreachAdmin},
      {"other unreachable", Icmp(3, 6, 77, 5, true), true, TPingError::UnreachOther},
      {"error of a foreign echo", Icmp(3, 1, 99, 5, true), false, TPingError::None},
      {"our own request", Icmp(8, 0, 77, 5, false), false, TPingError::None},
      {"cut", {0, 0, 0}, false, TPingError::None},
  };
  for (const auto& c : cases) {
    // Starts as true so that a parser which leaves it untouched fails the foreign cases.
    bool ours = true;
    EXPECT_EQ(ParseIcmpReply(WithIp(c.Packet), true, 77, 5, true, ours), c.Kind) << c.Name;
    EXPECT_EQ(ours, c.Ours) << c.Name;
  }
  // a datagram socket gives the message alone and sets the id itself
  bool ours = false;
  // Id 1234 differs from 77 and is still accepted, because the fifth argument turns the id
  // comparison off.
  EXPECT_EQ(ParseIcmpReply(Icmp(0, 0, 1234, 5, false), false, 77, 5, false, ours), TPingError::None);
  EXPECT_TRUE(ours);
  const std::vector<uint8_t> req = {8, 0, 0, 0, 0, 1, 0, 1};
  // The 16-bit words add up to 0x0800 + 0 + 1 + 1 = 0x0802, whose complement is 0xF7FD.
  EXPECT_EQ(IcmpChecksum(req), 0xF7FD);
}

TEST(Pinger, RealPingOfTheLoopback) {
  std::unique_ptr<IPinger> p;
  try {
    p = CreatePinger();
  } catch (const ESocketError& e) {
    GTEST_SKIP() << "no ICMP socket here: " << e.what();
  }
  p->SetDataSize(28);
  const TPingResult r = p->Ping("127.0.0.1");
  EXPECT_TRUE(r.Replied) << r.ErrorText;
  // Zero is allowed, since the loopback can answer in less than a millisecond.
  EXPECT_GE(r.TimeMs, 0);
}

}  // namespace
