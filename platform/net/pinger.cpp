/*
 * Sends one ICMP echo request and waits until a matching reply, a matching ICMP error or the
 * deadline ends the ping. Ping builds the packet, drains old input, sends, then loops over WaitFd,
 * the socket's error queue and ParseIcmpReply, skipping whatever does not carry its sequence
 * number. The parsing, checksum and error mapping are free functions without state. CreatePinger
 * chooses between the real pinger and a factory kept under a lock.
 */
#include "platform/net/pinger.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/net/socket.h"
#include "platform/rtl/clock.h"

namespace {

constexpr uint8_t kEchoReply = 0, kUnreachable = 3, kEchoRequest = 8, kTimeExceeded = 11;
constexpr int32_t kDefaultTTL = 128;
constexpr int32_t kDefaultTimeoutMs = 1000;

std::mutex gFactoryLock;
TPingerFactory gFactory;

const char* ErrorText(TPingError E) {
  switch (E) {
    case TPingError::None: return "";
    case TPingError::Other: return "error";
    case TPingError::TTLExceeded: return "TTL expired in transit";
    case TPingError::UnreachOther: return "Destination unreachable";
    case TPingError::UnreachRoute: return "Destination net unreachable";
    case TPingError::UnreachAdmin: return "Communication administratively prohibited";
    case TPingError::UnreachAddr: return "Destination host unreachable";
    case TPingError::UnreachPort: return "Destination port unreachable";
  }
  return "error";
}

class TIcmpPinger : public IPinger {
 public:
  // Tries the datagram socket first and the raw one only if that fails, so a thrown error carries
  // the errno of the raw attempt. FRaw then decides how replies are parsed and where errors are
  // looked for.
  TIcmpPinger() {
    FHandle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (FHandle < 0) {
      FRaw = true;
      FHandle = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    if (FHandle < 0) throw ESocketError(std::string("can't open ICMP socket: ") + std::strerror(errno), errno);
    const int ttl = kDefaultTTL, on = 1;
    setsockopt(FHandle, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    // errors of a datagram socket arrive on its error queue
    if (!FRaw) setsockopt(FHandle, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    // Keeps the low 16 bits of the process id, so 70000 becomes 4464. It is compared on raw
    // sockets only.
    FId = static_cast<uint16_t>(getpid());
  }
  ~TIcmpPinger() override {
    if (FHandle >= 0) close(FHandle);
  }

  // The cap of 65000 keeps data, 8 ICMP bytes and a 20-byte IPv4 header (65028) within the 65535
  // bytes of an IPv4 packet.
  void SetDataSize(int32_t Size) override { FDataSize = Size < 0 ? 0 : (Size > 65000 ? 65000 : Size); }
  int32_t DataSize() const override { return FDataSize; }
  int32_t TTL() const override { return kDefaultTTL; }
  // With zero or a negative value Ping still sends, then returns as timed out without waiting.
  void SetTimeout(int32_t Ms) override { FTimeoutMs = Ms; }

  TPingResult Ping(const std::string& Host) override {
    TPingResult r;
    TSockAddr to;
    try {
      to = ResolveAddress(Host, 0);
    } catch (const ESocketError& e) {
      return Failed(TPingError::Other, e.what());
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = to.Addr;
    // A new number per ping tells a late reply to an earlier request from the current one. It
    // wraps from 65535 to 0.
    const uint16_t seq = ++FSeq;
    std::vector<uint8_t> req(8 + static_cast<size_t>(FDataSize));
    req[0] = kEchoRequest;
    req[4] = static_cast<uint8_t>(FId >> 8);
    req[5] = static_cast<uint8_t>(FId);
    req[6] = static_cast<uint8_t>(seq >> 8);
    req[7] = static_cast<uint8_t>(seq);
    for (size_t i = 8; i < req.size(); ++i) req[i] = static_cast<uint8_t>('a' + (i - 8) % 23);
    // The sum must be taken last, with every other byte filled and bytes 2 and 3 still zero from
    // the vector's initialisation. Otherwise the receiver's check fails.
    const uint16_t sum = IcmpChecksum(req);
    req[2] = static_cast<uint8_t>(sum >> 8);
    req[3] = static_cast<uint8_t>(sum);
    // Leftovers are removed before sending, because afterwards the reply to this request could be
    // thrown away too.
    Drain();
    const uint64_t start = MonoMs();
    if (sendto(FHandle, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
      return Failed(TPingError::Other, std::strerror(errno));
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const uint64_t now = MonoMs();
      // Measured from the start on every pass, so foreign packets cannot prolong the wait. With
      // start 5000, time-out 1000 and now 5400, 600 ms are left; the signed type lets a passed
      // deadline come out negative.
      const int64_t left = static_cast<int64_t>(start + static_cast<uint64_t>(FTimeoutMs)) - static_cast<int64_t>(now);
      if (left <= 0) return r;  // timed out: no error kind
      if (WaitFd(FHandle, false, static_cast<int>(left)) <= 0) {
        if (TPingError e = TakeQueuedError(seq); e != TPingError::None) return Failed(e, ErrorText(e));
        continue;
      }
      // A queued error also makes the socket count as ready, though no reply is there to read, so
      // the queue is checked before recvfrom.
      if (TPingError e = TakeQueuedError(seq); e != TPingError::None) return Failed(e, ErrorText(e));
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n =
          recvfrom(FHandle, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      bool ours = false;
      // FRaw is passed twice: a raw socket delivers the IPv4 header and also the ICMP traffic of
      // other programs, so both the header skip and the identifier check depend on it.
      const TPingError e =
          ParseIcmpReply(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), FRaw, FId, seq, FRaw, ours);
      if (!ours) continue;
      if (e != TPingError::None) return Failed(e, ErrorText(e));
      r.Replied = true;
      r.TimeMs = static_cast<int32_t>(MonoMs() - start);
      return r;
    }
  }

 private:
  static TPingResult Failed(TPingError E, const std::string& Text) {
    TPingResult r;
    r.Error = E;
    r.ErrorText = Text;
    return r;
  }

  // Throws away what earlier pings left behind.
  void Drain() {
    uint8_t b[1500];
    while (recv(FHandle, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
    while (!FRaw && recv(FHandle, b, sizeof b, MSG_DONTWAIT | MSG_ERRQUEUE) > 0) {
    }
  }

  // An ICMP error that the system queued for a datagram socket.
  TPingError TakeQueuedError(uint16_t Seq) {
    // A raw socket receives ICMP errors as ordinary packets, which ParseIcmpReply handles.
    if (FRaw) return TPingError::None;
    uint8_t data[1500];
    uint8_t control[512];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(FHandle, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return TPingError::None;
    // the queued copy is our request: check its sequence number
    if (n >= 8 && ((data[6] << 8) | data[7]) != Seq) return TPingError::None;
    // The cause of the error travels in a control message, not in the data. An error that did not
    // come from ICMP, such as a local one, is reported as Other.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err err;
      std::memcpy(&err, CMSG_DATA(c), sizeof err);
      if (err.ee_origin == SO_EE_ORIGIN_ICMP) return IcmpErrorKind(err.ee_type, err.ee_code);
      return TPingError::Other;
    }
    return TPingError::None;
  }

  int FHandle = -1;
  bool FRaw = false;
  uint16_t FId = 0;
  uint16_t FSeq = 0;
  // 28 data bytes make a 36-byte ICMP message, or 56 bytes with a plain IPv4 header.
  int32_t FDataSize = 28;
  int32_t FTimeoutMs = kDefaultTimeoutMs;
};

}  // namespace

// Adds big-endian 16-bit words, folds the carries back in and inverts. For 08 00 00 00 12 34 00 01
// the sum is 0x1A35 and the result 0xE5CA. An odd last byte counts as the high half of a word.
uint16_t IcmpChecksum(std::span<const uint8_t> Data) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < Data.size(); i += 2) sum += static_cast<uint32_t>(Data[i] << 8 | Data[i + 1]);
  if (Data.size() % 2) sum += static_cast<uint32_t>(Data.back() << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

TPingError IcmpErrorKind(uint8_t Type, uint8_t Code) {
  if (Type == kEchoReply) return TPingError::None;
  if (Type == kTimeExceeded) return TPingError::TTLExceeded;
  if (Type != kUnreachable) return TPingError::Other;
  switch (Code) {
    case 0: return TPingError::UnreachRoute;
    case 1: return TPingError::UnreachAddr;
    case 3: return TPingError::UnreachPort;
    case 13: return TPingError::UnreachAdmin;
    default: return TPingError::UnreachOther;
  }
}

// A malformed or foreign packet gives None with Ours false, so the caller must test Ours before
// the result: None with Ours true is the real reply.
TPingError ParseIcmpReply(std::span<const uint8_t> Packet, bool WithIpHeader, uint16_t Id, uint16_t Seq, bool CheckId,
                          bool& Ours) {
  Ours = false;
  // The low four bits of the first byte count 4-byte words, so 0x45 means 20 bytes. Anything but
  // IPv4 gives a length beyond the packet, which the callers' range check rejects.
  auto ipHeader = [](std::span<const uint8_t> P) -> size_t {
    if (P.empty() || (P[0] >> 4) != 4) return P.size() + 1;
    return static_cast<size_t>(P[0] & 0x0F) * 4;
  };
  auto matches = [&](std::span<const uint8_t> Echo) {
    if (Echo.size() < 8) return false;
    const uint16_t id = static_cast<uint16_t>(Echo[4] << 8 | Echo[5]);
    const uint16_t seq = static_cast<uint16_t>(Echo[6] << 8 | Echo[7]);
    return (!CheckId || id == Id) && seq == Seq;
  };
  if (WithIpHeader) {
    const size_t h = ipHeader(Packet);
    if (h < 20 || h > Packet.size()) return TPingError::None;
    Packet = Packet.subspan(h);
  }
  if (Packet.size() < 8) return TPingError::None;
  const uint8_t type = Packet[0];
  if (type == kEchoReply) {
    Ours = matches(Packet);
    return TPingError::None;
  }
  // Other types end here, including our own echo request, which a raw socket sees when the host
  // pings itself.
  if (type != kUnreachable && type != kTimeExceeded) return TPingError::None;
  // an error carries the IPv4 header and the first 8 bytes of our request
  std::span<const uint8_t> inner = Packet.subspan(8);
  const size_t h = ipHeader(inner);
  if (h < 20 || h > inner.size()) return TPingError::None;
  inner = inner.subspan(h);
  // The quoted packet must be an echo request: an error about a reply this host sent is not an
  // answer to our ping.
  if (inner.size() < 8 || inner[0] != kEchoRequest || !matches(inner)) return TPingError::None;
  Ours = true;
  return IcmpErrorKind(type, Packet[1]);
}

std::unique_ptr<IPinger> CreatePinger() {
  {
    std::lock_guard<std::mutex> g(gFactoryLock);
    // The factory runs with the lock held, so it must not call CreatePinger or SetPingerFactory,
    // which take the same non-recursive mutex.
    if (gFactory) return gFactory();
  }
  return std::make_unique<TIcmpPinger>();
}

void SetPingerFactory(TPingerFactory Factory) {
  std::lock_guard<std::mutex> g(gFactoryLock);
  gFactory = std::move(Factory);
}
