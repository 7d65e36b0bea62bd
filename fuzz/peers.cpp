/*
 * Turns reader bytes into answers at the moment the code under test asks, so the order of its
 * requests decides what each byte means. The bus unit, the instrument and the UDP socket keep a
 * reference to the caller's reader, which must outlive them. On the UDP side SendTo queues answers
 * in FWaiting and ReceiveFrom hands them out first in, first out, while a wait on an empty queue
 * just sleeps.
 */
#include "fuzz/peers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/support/time_helpers.h"
#include "framework/net/net_device.h"
#include "sim/bus/bus_line.h"
#include "sim/net/net_unit.h"

namespace {

std::vector<uint8_t> Bytes(std::span<const uint8_t> S) { return std::vector<uint8_t>(S.begin(), S.end()); }

}  // namespace

bool TFuzzBusUnit::Answer(uint8_t, uint8_t, uint8_t& Ans1, uint8_t& Ans2) {
  if (FIn.Empty() || FIn.Byte() % 8 == 0) return false;
  Ans1 = FIn.Byte();
  Ans2 = FIn.Byte();
  return true;
}

bool TFuzzBusUnit::AnswerFast(uint8_t, const std::vector<uint8_t>&, std::vector<uint8_t>& Reply) {
  if (FIn.Empty() || FIn.Byte() % 8 == 0) return false;
  Reply = Bytes(FIn.Take(FIn.Byte()));
  return true;
}

TSimBytes TFuzzInstrument::Reply(const TSimBytes&) {
  if (FIn.Empty() || FIn.Byte() % 4 == 0) return {};
  return Bytes(FIn.Take(FIn.Byte()));
}

TFuzzBus::TFuzzBus(uint8_t Mode) : Box((Mode & 1) != 0) {
  Port = TZAMPort::CreateOnLine(std::make_unique<TSimBusLine>(Box, (Mode & 2) != 0), Mode & 1);
}

void TFuzzUdpSocket::Connect(const std::string& Host, uint16_t Port) {
  // A host that does not resolve must not end the run, so the peer becomes address 0 with the port
  // kept.
  try {
    FPeer = ResolveAddress(Host, Port);
  } catch (const ESocketError&) {
    FPeer = TSockAddr{0, Port};
  }
}

void TFuzzUdpSocket::SendTo(const TSockAddr& To, const void* Buf, size_t Len) {
  const auto* req = static_cast<const uint8_t*>(Buf);
  // A short request gives 0 for the missing field: 5 bytes yield a command from byte 0 and
  // identifier 0.
  const uint8_t cmd = Len > 0 ? req[0] : 0;
  const uint8_t id = Len > 7 ? req[7] : 0;
  for (int n = FIn.Byte() % 4; n > 0 && !FIn.Empty(); --n) {
    const uint8_t control = FIn.Byte();
    TDatagram d;
    d.Bytes = Bytes(FIn.Take(FIn.Byte()));
    if (control & 1) d.Bytes = TSimNetUnit::AnswerFrame(cmd, id, d.Bytes);
    d.From = To;
    if (control & 2) d.From.Port = static_cast<uint16_t>(d.From.Port + 1);
    FWaiting.push_back(std::move(d));
  }
}

int TFuzzUdpSocket::ReceiveFrom(void* Buf, size_t Max, int TimeoutMs, TSockAddr& From) {
  if (FWaiting.empty()) {
    SleepMs(std::max(TimeoutMs, 0));
    return -1;
  }
  TDatagram d = std::move(FWaiting.front());
  FWaiting.erase(FWaiting.begin());
  // A datagram longer than Max loses its tail. An empty one returns 0, which differs from the -1
  // of a wait without data.
  const size_t n = std::min(d.Bytes.size(), Max);
  if (n > 0) std::memcpy(Buf, d.Bytes.data(), n);
  From = d.From;
  return static_cast<int>(n);
}

int TFuzzUdpSocket::Drain() {
  const int n = static_cast<int>(FWaiting.size());
  FWaiting.clear();
  return n;
}

bool TFuzzUdpSocket::WaitReadable(int TimeoutMs) const {
  if (!FWaiting.empty()) return true;
  SleepMs(std::max(TimeoutMs, 0));
  return false;
}

TFuzzUdpPeer::TFuzzUdpPeer(TFuzzReader& In) {
  SetUdpSocketMaker([&In] { return std::make_unique<TFuzzUdpSocket>(In); });
  // should a socket ever be made past the maker, a broadcast stays on this machine
  TSockAddr local;
  local.Addr = htonl(INADDR_LOOPBACK);
  local.Port = 9;
  SetNetBroadcastTarget(local);
}

TFuzzUdpPeer::~TFuzzUdpPeer() {
  // With an empty maker NewUdpSocket builds plain TUdpSocket objects again.
  SetUdpSocketMaker(nullptr);
  ResetNetBroadcastTarget();
}
