/*
 * Drives a serial line behind a converter box over UDP, one command and one answer at a time. Line
 * operations go through ExchangeData, which numbers data packets and resets the box first when the
 * two are not synchronized; ExecCommand frames, sends and checks each command. Any data exchange
 * may bring line bytes, so they gather in Buffer until a receive takes them. Answers that come
 * after their command was given up are matched by request ID and lengthen the wait of later
 * commands. Failures end as false, not as exceptions.
 */
#include "framework/line/nyld_udp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/device/data_source.h"
#include "core/wire/checksums.h"
#include "framework/line/nyl_transport.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rounding.h"

// A bad port or failed connect is kept in FSocketError and leaves Socket null, on which
// ExecCommand and SetControlLines fail at once. The end check refuses text such as "80x".
TNYLDUDPDevice::TNYLDUDPDevice(const TDataSource* AOwner, const std::string& Host, const std::string& Port)
    : Owner(AOwner) {
  try {
    char* end = nullptr;
    long port = std::strtol(Port.c_str(), &end, 10);
    if (Port.empty() || *end != '\0' || port <= 0 || port > 65535) throw ESocketError("bad port: " + Port, EINVAL);
    auto s = NewUdpSocket();
    s->Connect(Host, static_cast<uint16_t>(port));
    FAddress = s->PeerAddress().Text();  // the socket's peer stays as connected
    Socket = std::move(s);
  } catch (const std::exception& e) {
    FSocketError = e.what();
    Log(e.what());
  }
}

TNYLDUDPDevice::~TNYLDUDPDevice() = default;

void TNYLDUDPDevice::Log(const std::string& Msg) const {
  if (Owner) Owner->DebugLog(Msg);
}

void TNYLDUDPDevice::LogDebug(const std::string& Msg) const {
  if (Owner) Owner->DebugLogVerbose(Msg);
}

// Must run before each send, so that a datagram already waiting is not taken for the new command's
// answer. Socket must not be null.
void TNYLDUDPDevice::ThrowAway() {
  FKept.clear();
  FKeptAt = 0;
  // What came since the last look answers commands given up: each tells
  // how late the box's answers come. It came no sooner than that look: at
  // once after it, as soon as now.
  constexpr uint64_t kFreshMs = 100;
  // Bounds the loop when datagrams keep arriving; Drain drops what is left without learning from
  // it.
  constexpr int kMaxLooked = 64;
  const uint64_t now = MonoMs();
  const uint64_t by = now - std::min(now, FLookedAt) <= kFreshMs ? now : FLookedAt;
  uint8_t d[8];
  for (int n = 0; n < kMaxLooked; ++n) {
    const int got = Socket->Receive(d, sizeof d, 0);
    if (got < 0) break;
    if (got >= 3 && d[0] == 'T' && d[1] == 'O' && d[2] == 'K') {
      EarlierAnswer(-1, by);
      FControlGivenUp = false;
    } else if (got >= 4) {
      EarlierAnswer(d[1], by);
      FGivenUp[d[1]] = false;
    }
  }
  Socket->Drain();
  FLookedAt = MonoMs();
}

// Lateness is forgotten once answers have been in time for LateWaits * AnswerTimeout since the
// last late one. Until then the wait is the worst lateness plus a quarter, within that same limit:
// 800 ms, when above AnswerTimeout, gives 1000 ms.
uint32_t TNYLDUDPDevice::AnswerWaitMs() {
  const uint64_t now = MonoMs();
  const uint64_t most = static_cast<uint64_t>(LateWaits) * AnswerTimeout;
  if (FLateMs > 0 && FInTimeSince != 0 && now >= FInTimeSince + most) {
    FLateMs = 0;
    FInTimeSince = 0;
    LogDebug("the box's answers come in time again");
  }
  if (FLateMs <= AnswerTimeout) return AnswerTimeout;
  return static_cast<uint32_t>(std::min(FLateMs + FLateMs / 4, most));
}

// An answer in time only starts the in-time period if none is running; a late one ends it and can
// only raise FLateMs.
void TNYLDUDPDevice::AnswerCame(uint64_t SentAt, uint64_t At) {
  const uint64_t took = At - std::min(At, SentAt);
  if (took <= AnswerTimeout) {
    if (FInTimeSince == 0) FInTimeSince = At;
    return;
  }
  FLateMs = std::max(FLateMs, took);
  FInTimeSince = 0;
}

// Id -1 stands for the control command, whose answer carries no request ID. A send time of 0 means
// never sent, and an At not after the send proves no delay.
void TNYLDUDPDevice::EarlierAnswer(int Id, uint64_t At) {
  const uint64_t sent = Id < 0 ? FControlSentAt : FSentAt[Id & 0xFF];
  if (sent == 0 || At <= sent) return;
  const uint64_t took = std::min<uint64_t>(At - sent, static_cast<uint64_t>(LateWaits) * AnswerTimeout);
  if (took <= AnswerTimeout) return;
  if (took > FLateMs)
    LogDebug(StrFmt("an answer of an earlier command came %llu ms after it", static_cast<unsigned long long>(took)));
  FLateMs = std::max(FLateMs, took);
  FInTimeSince = 0;
}

// Takes Len bytes across datagrams and keeps the unread rest in FKept, so a header and its data
// can be read by separate calls. Raises ESocketError when the time runs out.
void TNYLDUDPDevice::Read(uint8_t* Buf, size_t Len, uint32_t Ms) {
  const uint64_t deadline = MonoMs() + Ms;
  size_t got = 0;
  while (got < Len) {
    if (FKeptAt >= FKept.size()) {
      const uint64_t now = MonoMs();
      const int wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
      // Room for the largest UDP datagram, so none is cut short.
      FKept.resize(65536);
      const int n = Socket->Receive(FKept.data(), FKept.size(), wait);
      FKept.resize(n > 0 ? static_cast<size_t>(n) : 0);
      FKeptAt = 0;
      if (n < 0) FLookedAt = MonoMs();
      // An empty datagram brings nothing: the read goes on after it only
      // while its time lasts and the thread is not stopping, so a stream of
      // them holds it no longer than a silent box.
      if (n < 0 || (n == 0 && (MonoMs() >= deadline || (Owner != nullptr && Owner->IsTerminated()))))
        throw ESocketError("Connection timed out", ETIMEDOUT);
      continue;
    }
    size_t take = std::min(Len - got, FKept.size() - FKeptAt);
    std::memcpy(Buf + got, FKept.data() + FKeptAt, take);
    FKeptAt += take;
    got += take;
  }
}

bool TNYLDUDPDevice::ExecCommand(uint8_t Cmd, uint16_t Adr, const uint8_t* Data, uint8_t Len, uint8_t* Answer,
                                 uint8_t& AnswerLen) {
  // Scaling both counters down keeps their ratio while newer exchanges weigh more: 30 exchanges
  // with 6 failures become 10 with 2.
  if (WindowExchanges >= 30) {
    WindowExchanges = static_cast<uint8_t>(WindowExchanges / 3);
    WindowFailures = static_cast<uint8_t>(WindowFailures / 3);
  }
  ++WindowExchanges;
  auto failed = [this] {
    ++WindowFailures;
    ++ErrorCount;
    return false;
  };
  if (!Socket) return failed();
  try {
    ++RequestID;
    std::vector<uint8_t> frame(12u + Len);
    frame[0] = Cmd;
    std::fill(frame.begin() + 1, frame.begin() + 7, 0xFF);
    frame[7] = RequestID;
    frame[8] = static_cast<uint8_t>(Adr & 0xFF);
    frame[9] = static_cast<uint8_t>(Adr >> 8);
    frame[10] = Len;
    if (Len) std::memcpy(frame.data() + 11, Data, Len);
    // The last byte makes the whole frame sum to 0 modulo 256; answers are checked by the same
    // rule.
    frame.back() = static_cast<uint8_t>(-Sum8(frame.data(), static_cast<uint16_t>(frame.size() - 1)));
    ThrowAway();
    const uint32_t wait = AnswerWaitMs();
    Socket->Send(frame.data(), frame.size());
    const uint64_t sent = FSentAt[RequestID] = MonoMs();
    uint8_t head[3];
    for (;;) {
      const uint64_t now = MonoMs();
      // The time left counts from the send, so skipped late answers do not extend the wait. The
      // min keeps the unsigned difference from wrapping below zero.
      Read(head, 3, static_cast<uint32_t>(sent + wait - std::min(sent + wait, now)));
      LogDebug(StrFmt("send: cmd:%u ID:%u Adr:%u Len:%u  recv: cmd:%u ID:%u Len:%u", Cmd, RequestID, Adr, Len, head[0],
                      head[1], head[2]));
      // The answer of a command given up, come after it: it teaches how
      // late the box answers, and this command's own answer is still
      // awaited (the datagram's rest is dropped).
      const bool control = head[0] == 'T' && head[1] == 'O' && head[2] == 'K';
      // An answer that no given-up command explains also leaves the loop, and the checks below
      // then fail the command.
      if (control ? !FControlGivenUp : (head[1] == RequestID || !FGivenUp[head[1]])) break;
      EarlierAnswer(control ? -1 : head[1], MonoMs());
      if (control)
        FControlGivenUp = false;
      else
        FGivenUp[head[1]] = false;
      FKeptAt = FKept.size();
    }
    if (head[0] != Cmd) throw Exception(StrFmt("unexpected value Type: %u, must been: %u", head[0], Cmd));
    if (head[1] != RequestID) throw Exception(StrFmt("incorrect value ID: %u, must been: %u", head[1], RequestID));
    AnswerCame(sent, MonoMs());
    AnswerLen = head[2];
    // A length byte of 255 plus the check byte fills this exactly. Answer, when not null, must
    // likewise hold up to 255 bytes.
    uint8_t rest[256];
    Read(rest, AnswerLen + 1u, AnswerTimeout);
    if (static_cast<uint8_t>(Sum8(head, 3) + Sum8(rest, static_cast<uint16_t>(AnswerLen + 1))) != 0)
      throw Exception("invalid checksum");
    if (Answer) std::memcpy(Answer, rest, AnswerLen);
    FGivenUp[RequestID] = false;
    return true;
  } catch (const std::exception& e) {
    LogDebug(std::string("ExecCommand():") + e.what());
    // Marks the ID so that its answer, should it still come, is recognized as late by a later
    // command.
    FGivenUp[RequestID] = true;
    return failed();
  }
}

// Drops buffered line bytes even when the command fails. Packet numbers restart from 0 only on
// success; after a failure Synchronized stays false and the next ExchangeData resets again.
bool TNYLDUDPDevice::Reset(const uint8_t* Data, uint8_t Len) {
  BufCount = 0;
  uint8_t n = 0;
  Synchronized = ExecCommand(cmdReset, 0, Data, Len, nullptr, n);
  if (Synchronized) PacketNumber = 0;
  return Synchronized;
}

bool TNYLDUDPDevice::Purge() { return Reset(nullptr, 0); }

bool TNYLDUDPDevice::SetMode(uint8_t Mode, uint8_t /*Bits*/, uint8_t Stop) {
  // For 9600 baud: 6250000 / 9600 is 651, less 1 is 650, sent low byte first as 0x8A, 0x02.
  const uint16_t divisor = static_cast<uint16_t>(6250000 / NYLSpeed(Mode) - 1);
  const uint8_t data[6] = {static_cast<uint8_t>(divisor & 0xFF),
                           static_cast<uint8_t>(divisor >> 8),
                           0xFF,
                           NYLParity(Mode),
                           static_cast<uint8_t>(Stop > 1 ? 1 : 0),
                           0};
  return Reset(data, sizeof data);
}

bool TNYLDUDPDevice::ExchangeData(const uint8_t* Data, uint8_t Count) {
  if (!Synchronized) Purge();
  uint8_t answer[256];
  uint8_t len = 0;
  if (!ExecCommand(cmdData, PacketNumber, Data, Count, answer, len)) return false;
  // Advances only after an answered exchange, so after a failed one the next goes out under the
  // same number.
  ++PacketNumber;
  if (len > 8) {
    // Byte 7 counts the line bytes, which start at byte 8: an answer of 12 bytes may carry at most
    // 4.
    uint16_t k = answer[7];
    // The line bytes must lie inside the answer; more would read past it.
    if (8u + k > len) {
      LogDebug(StrFmt("ExecCommand():line byte count %u exceeds the answer of %u bytes, refused", k, len));
      ++WindowFailures;
      ++ErrorCount;
      return false;
    }
    // When the buffer fills, the bytes already held stay and the end of the new ones is dropped;
    // the exchange still succeeds.
    if (BufCount + k > BufferSize) {
      Log("NYLDE: overflow of the local buffer");
      k = static_cast<uint16_t>(BufferSize - BufCount);
    }
    std::memcpy(Buffer + BufCount, answer + 8, k);
    BufCount = static_cast<uint16_t>(BufCount + k);
  }
  return true;
}

bool TNYLDUDPDevice::Send(const uint8_t* Data, uint16_t Count) {
  try {
    uint16_t done = 0;
    // Runs once even for Count 0, which still makes an exchange.
    do {
      uint8_t piece = static_cast<uint8_t>(std::min<uint16_t>(MaxPiece, Count - done));
      if (!ExchangeData(Data + done, piece)) throw Exception("can't send data");
      done = static_cast<uint16_t>(done + piece);
    } while (done < Count);
    return true;
  } catch (const Exception& e) {
    LogDebug(e.Message());
    return false;
  }
}

bool TNYLDUDPDevice::ReceiveByte(uint8_t& B) {
  // The box is asked only when the buffer is empty, and its answer may bring no line bytes, hence
  // the second check.
  if (BufCount == 0 && !ExchangeData(nullptr, 0)) return false;
  if (BufCount == 0) return false;
  B = Buffer[0];
  TakeFromBuffer(1);
  return true;
}

// Timeout is looked at between steps, so an exchange under way can overrun it. On false, bytes
// already copied to Buf have left the buffer.
bool TNYLDUDPDevice::ReceiveBlock(uint8_t* Buf, uint16_t Count, uint32_t Timeout) {
  if (Count == 0) return true;
  const uint64_t start = MonoMs();
  uint16_t got = 0;
  for (;;) {
    if (BufCount > 0) {
      uint16_t take = std::min<uint16_t>(static_cast<uint16_t>(Count - got), BufCount);
      std::memcpy(Buf + got, Buffer, take);
      TakeFromBuffer(take);
      got = static_cast<uint16_t>(got + take);
      if (got == Count) return true;
    } else if (!ExchangeData(nullptr, 0)) {
      return false;
    }
    if (MonoMs() - start > Timeout || (Owner != nullptr && Owner->IsTerminated())) return false;
  }
}

bool TNYLDUDPDevice::WaitingData(int32_t& N) {
  if (!ExchangeData(nullptr, 0)) return false;
  N = BufCount;
  return true;
}

// Its failures do not count towards the quality or ErrorCount. The last byte is inverted: 0
// switches the outputs on, 1 off.
bool TNYLDUDPDevice::SetControlLines(bool On) {
  if (!Socket) return false;
  // The configuration frame: command, hardware address, target, length,
  // check byte, data.
  uint8_t frame[12] = {cmdControl, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF,       0x00, 0x00, 0x01, 0x00, static_cast<uint8_t>(On ? 0 : 1)};
  // Byte 10 is still 0 here, so summing the whole frame gives the right check byte.
  frame[10] = static_cast<uint8_t>(-Sum8(frame, sizeof frame));
  try {
    ThrowAway();
    const uint32_t wait = AnswerWaitMs();
    Socket->Send(frame, sizeof frame);
    const uint64_t sent = FControlSentAt = MonoMs();
    uint8_t ans[3];
    Read(ans, 3, wait);
    const bool ok = ans[0] == 'T' && ans[1] == 'O' && ans[2] == 'K';
    // A data or reset answer here belongs to an earlier command: it teaches the delay, but this
    // command fails without waiting further.
    if (ok)
      AnswerCame(sent, MonoMs());
    else if (ans[0] == cmdReset || ans[0] == cmdData)
      EarlierAnswer(ans[1], MonoMs());
    FControlGivenUp = !ok;
    return ok;
  } catch (const std::exception& e) {
    Log(e.what());
    FControlGivenUp = true;
    return false;
  }
}

void TNYLDUDPDevice::TakeFromBuffer(uint16_t N) {
  N = std::min(N, BufCount);
  std::memmove(Buffer, Buffer + N, BufCount - N);
  BufCount = static_cast<uint16_t>(BufCount - N);
}

std::string TNYLDUDPDevice::GetAddressText() const { return Socket ? FAddress : std::string(); }

// 10 exchanges with 2 failures give 80. Results below 10, and a window without exchanges, read as
// 0.
uint8_t TNYLDUDPDevice::GetQuality() const {
  if (WindowExchanges == 0) return 0;
  int32_t q = 100 - static_cast<int32_t>(Round(WindowFailures * 100.0 / WindowExchanges));
  return q < 10 ? 0 : static_cast<uint8_t>(q);
}
