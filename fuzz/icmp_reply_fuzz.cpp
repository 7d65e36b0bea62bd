// ICMP replies as the pinger receives them, with and without the IPv4 header.
#include "fuzz/harness.h"
#include "platform/net/pinger.h"

void FuzzOne(std::span<const uint8_t> Data) {
  TFuzzReader in(Data);
  bool withIp = in.Bool();
  bool checkId = in.Bool();
  uint16_t id = static_cast<uint16_t>(in.Byte() << 8 | in.Byte());
  uint16_t seq = static_cast<uint16_t>(in.Byte() << 8 | in.Byte());
  bool ours = false;
  (void)ParseIcmpReply(in.Rest(), withIp, id, seq, checkId, ours);
}
