// ICMP echo (ping) of one host at a time, with the kinds of failure an
// operator needs to tell apart. The pinger uses an unprivileged ICMP
// datagram socket where the system allows it, otherwise a raw socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

// Why an echo got no reply. The numbering is what the ping device reports.
enum class TPingError : int32_t {
  None = 0,          // no reply within the time-out
  Other = 1,         // anything else (no such host, a send failure ...)
  TTLExceeded = 2,   // time exceeded in transit
  UnreachOther = 3,  // destination unreachable, another code
  UnreachRoute = 4,  // network unreachable
  UnreachAdmin = 5,  // communication administratively prohibited
  UnreachAddr = 6,   // host unreachable
  UnreachPort = 7,   // port unreachable
};

struct TPingResult {
  bool Replied = false;
  int32_t TimeMs = 0;  // round trip of a reply
  TPingError Error = TPingError::None;
  std::string ErrorText;  // empty on a reply or a time-out
};

class IPinger {
 public:
  virtual ~IPinger() = default;
  // Bytes of data after the 8-byte ICMP header.
  virtual void SetDataSize(int32_t Size) = 0;
  virtual int32_t DataSize() const = 0;
  // Time to live of the requests.
  virtual int32_t TTL() const = 0;
  virtual void SetTimeout(int32_t Ms) = 0;
  // One echo request to Host (a dotted address or a name) and its outcome.
  virtual TPingResult Ping(const std::string& Host) = 0;
};

// A new pinger from the installed factory, or the system's ICMP pinger.
// Raises ESocketError when no ICMP socket can be opened.
std::unique_ptr<IPinger> CreatePinger();
using TPingerFactory = std::function<std::unique_ptr<IPinger>()>;
// Installs a factory (tests); an empty one restores the system's pinger.
void SetPingerFactory(TPingerFactory Factory);

// What a received ICMP message means for the echo (Id, Seq): Ours is false for
// anything else. WithIpHeader: the packet starts with its IPv4 header (raw
// sockets). CheckId: false on datagram sockets, where the system sets the id.
TPingError ParseIcmpReply(std::span<const uint8_t> Packet, bool WithIpHeader, uint16_t Id, uint16_t Seq, bool CheckId,
                          bool& Ours);
// The kind of an ICMP error message (type, code); None for an echo reply.
TPingError IcmpErrorKind(uint8_t Type, uint8_t Code);
// The Internet checksum of the bytes.
uint16_t IcmpChecksum(std::span<const uint8_t> Data);
