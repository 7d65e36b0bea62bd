/*
 * Exchanges checksummed request frames with a unit over one UDP socket, either waiting for the
 * reply or queueing the request and matching its reply later by identifier. ReadParameters opens
 * and aims the socket; an exchange tried before that ends as a counted failure. Received data goes
 * through one buffer, Kept with its position KeptPos, from which ReadBytes takes first the header
 * and then the rest. Both kinds of exchange share that buffer and the socket, so a synchronous
 * one, which empties them first, also discards asynchronous answers not yet gathered by PollAsnc.
 */
#include "framework/net/net_device.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/support/logger.h"
#include "core/wire/checksums.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/format.h"

namespace {

// Guards the address and its flag together, so a sender never sees the flag set with a
// half-written address.
std::mutex GTargetLock;
TSockAddr GTarget;
bool GTargetSet = false;

TSockAddr RealBroadcastTarget() {
  TSockAddr a;
  // Addr is held in network byte order, hence htonl; Port takes the plain number.
  a.Addr = htonl(INADDR_BROADCAST);
  a.Port = kNetUnitPort;
  return a;
}

// An error of the exchange, with a socket's description where there is one.
std::string ErrorText(const std::exception& E) { return E.what(); }

}  // namespace

TSockAddr NetBroadcastTarget() {
  std::lock_guard<std::mutex> g(GTargetLock);
  return GTargetSet ? GTarget : RealBroadcastTarget();
}

void SetNetBroadcastTarget(const TSockAddr& Target) {
  std::lock_guard<std::mutex> g(GTargetLock);
  GTarget = Target;
  GTargetSet = true;
}

void ResetNetBroadcastTarget() {
  std::lock_guard<std::mutex> g(GTargetLock);
  // Clearing the flag is enough: the old GTarget stays in place but is not read again until the
  // next Set.
  GTargetSet = false;
}

// Identifiers are single bytes and come round after 256 requests. Of two entries with the same one
// the older is found, so a finished request has to be removed before its number is used again.
int32_t TRequestList::IndexOfID(uint8_t ID) const {
  for (size_t i = 0; i < Items.size(); ++i)
    if (Items[i]->ID == ID) return static_cast<int32_t>(i);
  return -1;
}

TNetDevice::TNetDevice(uint16_t AID) : TDataSource(255, AID) { ProtocolID = "UDP"; }

TNetDevice::~TNetDevice() = default;

void TNetDevice::CreateSocket() {
  Socket = NewUdpSocket();
  Socket->Open();
  // Aim, learnt address and kept bytes belonged to the former socket. With Aimed false, SendFrame
  // throws until ReadParameters has resolved a target again. Queued requests and Seq are left as
  // they are.
  Aimed = false;
  Broadcast = false;
  UnitKnown = false;
  Kept.clear();
  KeptPos = 0;
}

void TNetDevice::ReadParameters() {
  TDataSource::ReadParameters();
  std::string port;
  if (!GetParamStr("PORT", port, "")) {
    RequiredParamMissing("ERROR: parameter PORT not assigned");
    return;
  }
  // "door:2000" splits into host "door" and service "2000"; "door" alone keeps service 1030.
  std::string host = port, service = "1030";
  const size_t colon = port.find(':');
  if (colon != std::string::npos) {
    host = port.substr(0, colon);
    service = port.substr(colon + 1);
  }
  try {
    if (!Socket) CreateSocket();
    uint16_t number = 0;
    // Raised as a socket error so that the handler below logs a bad port the same way as a host
    // that does not resolve.
    if (!ParseServicePort(service, number)) throw ESocketError("invalid port " + service, EINVAL);
    Target = ResolveAddress(host, number);
    Aimed = true;
    UnitKnown = false;
    if (Target.Addr == htonl(INADDR_BROADCAST)) {
      // The system refuses to send to the broadcast address unless the socket has been given this
      // option.
      Socket->SetBroadcast(true);
      Broadcast = true;
    }
    DebugLog("use IP:" + host + " port:" + service);
  } catch (const ESocketError& E) {
    // The unit cannot be reached at all: said without DEBUG too.
    DeviceLog(StrFmt("%s code:%d", E.what(), E.Code()), LOG_WARNING);
  }
}

std::string TNetDevice::GetAddressText() const {
  if (!Socket) return "unknown";
  return Target.Text();
}

void TNetDevice::SetUnitAddress(const TSockAddr& Addr) {
  Unit = Addr;
  UnitKnown = true;
}

TSockAddr TNetDevice::LocalAddress() const { return Socket ? Socket->LocalAddress() : TSockAddr{}; }

void TNetDevice::CountExchange() {
  // Scaling both counters by a third keeps their ratio roughly the same while older outcomes lose
  // weight: 30 exchanges with 12 failures become 10 with 4, and this exchange is then the 11th.
  // The HUX totals are not scaled.
  if (WindowExchanges >= 30) {
    WindowExchanges /= 3;
    WindowFailures /= 3;
  }
  ++WindowExchanges;
  ++HUXExchangeCount;
}

void TNetDevice::CountFailure() {
  ++WindowFailures;
  ++HUXNotAnswerCount;
}

std::vector<uint8_t> TNetDevice::BuildFrame(uint8_t Cmd, const TMACAddress& AMAC, uint8_t ID, uint16_t Adr,
                                            const uint8_t* Data, uint8_t Len) {
  std::vector<uint8_t> f;
  // 12 is command 1, MAC 6, identifier 1, address 2, length 1 and checksum 1.
  f.reserve(12u + Len);
  f.push_back(Cmd);
  f.insert(f.end(), AMAC.begin(), AMAC.end());
  f.push_back(ID);
  // The address goes low byte first: 0x1234 is sent as 34 12.
  f.push_back(static_cast<uint8_t>(Adr & 0xFF));
  f.push_back(static_cast<uint8_t>(Adr >> 8));
  f.push_back(Len);
  if (Len > 0) f.insert(f.end(), Data, Data + Len);
  // The last byte brings the sum of the whole frame to zero modulo 256: bytes adding up to 0x3A
  // get 0xC6. Replies are checked by the same rule.
  f.push_back(static_cast<uint8_t>(-Sum8(f.data(), static_cast<uint16_t>(f.size()))));
  return f;
}

void TNetDevice::SendFrame(const std::vector<uint8_t>& Frame) {
  if (!Aimed) throw ESocketError("Destination address required", EDESTADDRREQ);
  Socket->SendTo(Broadcast ? NetBroadcastTarget() : Target, Frame.data(), Frame.size());
}

// A unit replies from its own address, not from the broadcast one, so in broadcast mode Target
// cannot be compared. Any sender passes until SetUnitAddress has been called, and after that only
// the address counts, not the port.
bool TNetDevice::FromUnit(const TSockAddr& From) const {
  if (Broadcast) return !UnitKnown || From.Addr == Unit.Addr;
  return From.Addr == Target.Addr && From.Port == Target.Port;
}

bool TNetDevice::ReceiveDatagram(uint64_t Deadline) {
  uint8_t buf[2048];
  // a flood of foreign datagrams cannot keep the exchange waiting: after
  // each one the deadline and the stop request are looked at again
  for (int dropped = 0; dropped < kMaxDatagramsPerWait; ++dropped) {
    const uint64_t now = MonoMs();
    // A deadline already reached gives a wait of 0, which still picks up a datagram that has
    // arrived; DataWaiting depends on this.
    const int left = now >= Deadline ? 0 : static_cast<int>(Deadline - now);
    TSockAddr from;
    const int n = Socket->ReceiveFrom(buf, sizeof buf, left, from);
    if (n < 0) return false;
    if (FromUnit(from)) {
      Kept.assign(buf, buf + n);
      KeptPos = 0;
      return true;
    }
    DebugLog("receive strange packet, purged");
    if (MonoMs() >= Deadline || IsTerminated()) return false;
  }
  return false;
}

void TNetDevice::ReadBytes(uint8_t* Buf, size_t Count) {
  // one deadline for the whole read: empty datagrams from the unit bring
  // nothing and do not start the wait again
  const uint64_t deadline = MonoMs() + static_cast<uint64_t>(std::max(Timeout, 0));
  // The first wait is made even if the deadline has passed, so a Timeout of 0 still finds data
  // already there. Later rounds check the deadline and the stop request first.
  bool first = true;
  while (Count > 0) {
    if (KeptPos >= Kept.size()) {
      Kept.clear();
      KeptPos = 0;
      if ((!first && (MonoMs() >= deadline || IsTerminated())) || !ReceiveDatagram(deadline))
        throw ESocketError("Connection timed out", ETIMEDOUT);
      first = false;
      continue;
    }
    // A read may span datagrams: with 3 bytes wanted and 2 kept, it copies 2 and waits for the
    // next datagram to supply the third.
    const size_t n = std::min(Count, Kept.size() - KeptPos);
    std::copy_n(Kept.begin() + static_cast<std::ptrdiff_t>(KeptPos), n, Buf);
    KeptPos += n;
    Buf += n;
    Count -= n;
  }
}

void TNetDevice::ThrowAway() {
  Kept.clear();
  KeptPos = 0;
  if (Socket) Socket->Drain();
}

bool TNetDevice::DataWaiting() {
  if (KeptPos < Kept.size()) return true;
  Kept.clear();
  KeptPos = 0;
  // The current time as deadline makes this a look without waiting. A datagram found is already in
  // Kept for the next ReadBytes.
  return ReceiveDatagram(MonoMs());
}

bool TNetDevice::ExecCommand(uint8_t Cmd, uint16_t Adr, const uint8_t* Data, uint8_t Len, uint8_t* Answer,
                             uint8_t AnswerLen) {
  CountExchange();
  if (!Socket) {
    CountFailure();
    return false;
  }
  try {
    // Each attempt gets its own identifier, so a late reply to an earlier attempt fails the
    // comparison below instead of passing for this one. After 255 comes 0.
    ++Seq;
    const std::vector<uint8_t> frame = BuildFrame(Cmd, MAC, Seq, Adr, Data, Len);
    // Leftovers must go before the request is sent; done afterwards, this could discard the reply
    // itself.
    ThrowAway();
    SendFrame(frame);
    uint8_t head[kHeaderSize];
    ReadBytes(head, kHeaderSize);
    DebugLogVerbose(StrFmt("send: cmd:%u ID:%u Adr:%u Len:%u  recv: cmd:%u ID:%u Len:%u", Cmd, Seq, Adr, Len, head[0],
                           head[1], head[2]));
    if (head[0] != Cmd) throw Exception(StrFmt("unexpected value Type: %u, must been: %u", head[0], Cmd));
    if (head[1] != Seq) throw Exception(StrFmt("incorrect value ID: %u, must been: %u", head[1], Seq));
    // The length has to match before the body is read, because AnswerLen decides how many more
    // bytes are awaited and copied.
    if (head[2] != AnswerLen) throw Exception(StrFmt("unexpected value Len: %u, must been: %u", head[2], AnswerLen));
    std::vector<uint8_t> rest(AnswerLen + 1u);
    ReadBytes(rest.data(), rest.size());
    // The rest includes the checksum byte, so header and rest of an intact reply add up to zero.
    const uint8_t sum =
        static_cast<uint8_t>(Sum8(head, kHeaderSize) + Sum8(rest.data(), static_cast<uint16_t>(rest.size())));
    if (sum != 0) throw Exception("invalid checksum");
    // Answer is written only after every check has passed; a failed exchange leaves the caller's
    // buffer untouched.
    if (Answer != nullptr && AnswerLen > 0) std::copy_n(rest.begin(), AnswerLen, Answer);
    return true;
  } catch (const std::exception& E) {
    DebugLogVerbose("ExecCommand():" + ErrorText(E));
    CountFailure();
    return false;
  }
}

bool TNetDevice::ExecCommandRetry(uint8_t Cmd, uint16_t Adr, const uint8_t* Data, uint8_t Len, uint8_t* Answer,
                                  uint8_t AnswerLen) {
  if (!Socket) return false;
  for (int32_t attempt = 1;; ++attempt) {
    if (ExecCommand(Cmd, Adr, Data, Len, Answer, AnswerLen)) return true;
    // Tested after the attempt, so one is made even with Attempts at 0. With the defaults, 4
    // attempts of 1000 ms, a silent unit holds the caller for about 4 seconds.
    if (attempt >= Attempts || IsTerminated()) return false;
  }
}

int32_t TNetDevice::ExecCommandAsnc(uint8_t Cmd, uint16_t Adr, const uint8_t* Data, uint8_t Len, uint8_t AnswerLen) {
  CountExchange();
  if (!Socket) {
    CountFailure();
    return -1;
  }
  try {
    ++Seq;
    SendFrame(BuildFrame(Cmd, MAC, Seq, Adr, Data, Len));
    DebugLogVerbose(StrFmt("send: cmd:%u ID:%u Adr:%u Len:%u", Cmd, Seq, Adr, Len));
    auto item = std::make_unique<TRequestItem>();
    item->Cmd = Cmd;
    item->ID = Seq;
    item->AnswerLen = AnswerLen;
    // Queued only once the frame has been sent, so a failed send leaves no entry that could never
    // be answered.
    Requests.Items.push_back(std::move(item));
    return Seq;
  } catch (const std::exception& E) {
    DebugLogVerbose("ExecCommandAsnc():" + ErrorText(E));
    CountFailure();
    return -1;
  }
}

void TNetDevice::PollAsnc() {
  if (Requests.Items.empty() || !Socket) return;
  try {
    // What is waiting now, as far as a flood of datagrams lets it: a bounded
    // number of them, and none once the thread is stopping.
    for (int taken = 0; taken < kMaxDatagramsPerWait && !IsTerminated() && DataWaiting(); ++taken) {
      uint8_t head[kHeaderSize];
      ReadBytes(head, kHeaderSize);
      DebugLog(StrFmt("asnc_recv: cmd:%u ID:%u Len:%u", head[0], head[1], head[2]));
      // The header is judged before its length is used: without this, a stray datagram could make
      // the loop wait for bytes that never come.
      if (head[2] > kMaxAsyncLen || head[0] < 'A' || head[0] > 'Z') {
        DebugLog("receive strange packet, purged");
        ThrowAway();
        continue;
      }
      std::vector<uint8_t> rest(head[2] + 1u);
      ReadBytes(rest.data(), rest.size());
      const uint8_t sum =
          static_cast<uint8_t>(Sum8(head, kHeaderSize) + Sum8(rest.data(), static_cast<uint16_t>(rest.size())));
      const int32_t i = Requests.IndexOfID(head[1]);
      if (sum != 0) {
        DebugLog("receive packet with wrong checksum, purged");
      } else if (i < 0) {
        DebugLog("receive packet with wrong ID (may be loss?), purged");
      } else {
        TRequestItem& r = *Requests.Items[static_cast<size_t>(i)];
        // A reply of the wrong length leaves the request open, so a proper one can still answer
        // it.
        if (r.AnswerLen != head[2]) {
          DebugLog("receive packet with wrong Len, purged");
        } else if (r.Answered) {
          DebugLog("packet already received, purged");
        } else {
          r.Answered = true;
          // The checksum byte at the end of rest is left out of the stored data.
          r.Data.assign(rest.begin(), rest.begin() + head[2]);
        }
      }
      // the rest of this datagram is no answer
      Kept.clear();
      KeptPos = 0;
    }
  } catch (const Exception& E) {
    // A datagram cut short ends the pass here through the timeout of ReadBytes; the requests stay
    // queued for the next poll.
    DebugLog("exception at PollAsnc():" + E.Message());
  }
}

int32_t TNetDevice::TakeAnswer(uint8_t ID, std::span<uint8_t> Buf) {
  // Polling first means a caller can simply repeat TakeAnswer until it stops returning -2.
  PollAsnc();
  const int32_t i = Requests.IndexOfID(ID);
  if (i < 0) return -1;
  const TRequestItem& r = *Requests.Items[static_cast<size_t>(i)];
  if (!r.Answered) return -2;
  std::copy_n(r.Data.begin(), std::min(r.Data.size(), Buf.size()), Buf.begin());
  return 0;
}

// An unknown identifier is ignored. An answer that arrives after the removal finds no entry and is
// dropped by PollAsnc.
void TNetDevice::RemoveRequest(uint8_t ID) {
  const int32_t i = Requests.IndexOfID(ID);
  if (i >= 0) Requests.Items.erase(Requests.Items.begin() + i);
}
