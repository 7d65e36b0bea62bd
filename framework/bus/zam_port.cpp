/*
 * Carries out single request-and-answer exchanges with a bus box over a serial line or UDP, and
 * builds the ports that do it. The public exchange calls wrap private ones that build the request,
 * send it through the port's line and read the answer, then count the result. Answers are matched
 * to requests by a sequence number kept in the port and advanced per framed request, so exchanges
 * on one port must not overlap. On datagram lines the receive step sorts out malformed, stale and
 * error frames before the common answer check runs. Creation failures are kept as text in the port
 * instead of being thrown.
 */
#include "framework/bus/zam_port.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "core/wire/checksums.h"
#include "core/support/logger.h"

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t StructError = 0x00;
constexpr uint8_t StructExec = 0x03;
constexpr uint8_t StructFast = 0x04;
constexpr uint8_t LockedCode = 0x10;
// Largest frames: a fast request of 59 bytes is 66 bytes, its answer 67; a
// datagram buffer holds more so that an over-long datagram is still one read.
constexpr int FrameBuf = 128;

// A function-local static is built on first use, so a factory can be set during static
// initialisation of other units.
TZAMGatewayFactory& GatewayFactory() {
  static TZAMGatewayFactory f;
  return f;
}

// The bytes as decimal numbers, each followed by a space; the bytes at the
// offsets Hidden show as "**".
std::string DecimalBytes(const uint8_t* Buf, int Len, std::initializer_list<int> Hidden = {}) {
  std::string s;
  // The longest entry, "255 ", takes four characters and the terminator, so eight bytes suffice.
  char b[8];
  for (int i = 0; i < Len; ++i) {
    if (std::find(Hidden.begin(), Hidden.end(), i) != Hidden.end()) {
      s += "** ";
      continue;
    }
    std::snprintf(b, sizeof b, "%u ", Buf[i]);
    s += b;
  }
  return s;
}

}  // namespace

// Must run before CreateUDP is asked for a gateway port; while the factory is empty, such a port
// ends with an error text and no line.
void SetZAMGatewayFactory(TZAMGatewayFactory Factory) { GatewayFactory() = std::move(Factory); }

// ---- creation ----

std::unique_ptr<TZAMPort> TZAMPort::Create(const std::string& Name, int32_t Kind) {
  std::unique_ptr<TZAMPort> p(new TZAMPort);
  p->FTransport = 0;
  p->FKind = Kind;
  p->FPortNumber = PortNumberFromName(Name);
  std::unique_ptr<TCommPort> comm;
  if (Kind == 0)
    comm = std::make_unique<TCommPort>(Name, 19200, true);
  else if (Kind == 1)
    comm = std::make_unique<TCommPort>(Name, 115200, false);
  // A Kind other than 0 or 1 leaves no line; exchanges on that port then return -1.
  if (!comm) {
    p->FErrorText = "can't create comm port";
    return p;
  }
  // The line is attached even after an open error, so callers can still reach the serial port
  // object.
  if (comm->GetError() != 0) p->FErrorText = comm->ErrorText();
  p->FLine = std::make_unique<TZAMSerialLine>(std::move(comm));
  return p;
}

std::unique_ptr<TZAMPort> TZAMPort::CreateUDP(const std::string& Name, const std::string& Host, uint16_t Port,
                                              int32_t Kind, bool Direct) {
  std::unique_ptr<TZAMPort> p(new TZAMPort);
  p->FTransport = 1;
  p->FKind = Kind;
  try {
    p->FDirect = Direct;
    if (Direct) {
      p->FPortNumber = 0;
      p->FUDPPort = Port;
    } else {
      p->FPortNumber = PortNumberFromName(Name);
      // An empty factory and one that returns nullptr both end in the same exception below.
      if (GatewayFactory()) p->FGatewayControl = GatewayFactory()(Host, Port);
      if (!p->FGatewayControl) throw Exception("can't allocate H323GWControl");
      if (!p->FGatewayControl->ConnectAndCheck(20, 1000)) throw Exception(p->FGatewayControl->GetErrorText());
      // The exchange port must be fetched before Quit ends the control session. 0 means the
      // gateway gave no port for this name.
      p->FUDPPort = p->FGatewayControl->GetExchangePort(Name);
      if (p->FUDPPort == 0) throw Exception("can't get number of exchange port of hux47gw");
      Log(LOG_INFO, "get command UDP port: " + std::to_string(p->FUDPPort) + " for " + Name);
      p->FGatewayControl->Quit();
    }
    p->FHost = Host.substr(0, 255);
    p->FSeq = 0;
    p->FLocked = false;
    p->FLine = std::make_unique<TZAMUdpLine>(Host, p->FUDPPort);
    p->FErrorText.clear();
  } catch (const std::exception& e) {
    // The port is still returned. A failure before the line is made leaves FLine null, so IsReady
    // is false and exchanges return -1.
    p->FErrorText = e.what();
  }
  return p;
}

std::unique_ptr<TZAMPort> TZAMPort::CreateOnLine(std::unique_ptr<IZAMLine> Line, int32_t Kind, bool Direct,
                                                 int32_t PortNumber) {
  std::unique_ptr<TZAMPort> p(new TZAMPort);
  // Read before Line is moved from below; a null line counts as serial.
  p->FTransport = Line && Line->IsDatagram() ? 1 : 0;
  p->FKind = Kind;
  p->FDirect = Direct;
  p->FPortNumber = PortNumber;
  p->FLine = std::move(Line);
  if (!p->FLine) p->FErrorText = "can't create comm port";
  return p;
}

TZAMPort::~TZAMPort() = default;

TCommPort* TZAMPort::Serial() const {
  auto* s = dynamic_cast<TZAMSerialLine*>(FLine.get());
  return s ? s->Port() : nullptr;
}

bool TZAMPort::IsReady() const {
  if (!FLine || !FLine->IsOpen()) return false;
  // Only readiness looks at the lock. The exchanges do not test it, so a later good answer can
  // clear it.
  return FTransport == 0 || !FLocked;
}

// ---- exchanges ----

void TZAMPort::Count(int32_t Result) {
  // The result maps to its own slot, 0 to [0] and -9 to [9]; slot 10 is left to LateAnswer.
  if (Result <= 0 && Result >= -9) ++FCounters[static_cast<size_t>(-Result)];
}

bool TZAMPort::LateAnswer(int& Late) {
  Log(LOG_ERR, "received later answer, ignored");
  ++FCounters[LateCounter];
  // Late belongs to one exchange, so the limit starts anew with each request; the 32nd stale
  // answer gives up.
  return ++Late >= MaxLateAnswers || (FAsking != nullptr && FAsking->IsTerminated());
}

int32_t TZAMPort::Execute(uint8_t Addr, uint8_t Data, uint8_t Cmd, bool Fast, uint8_t& Ans1, uint8_t& Ans2,
                          bool SecretData, bool SecretAnswer) {
  // Counting is kept here so that every return path of DoExecute is counted exactly once.
  int32_t r = DoExecute(Addr, Data, Cmd, Fast, Ans1, Ans2, SecretData, SecretAnswer);
  Count(r);
  return r;
}

int32_t TZAMPort::ExecuteFast(uint8_t Addr, uint8_t Cmd, uint8_t Len, const uint8_t* Data, uint8_t* AnsData,
                              uint8_t& AnsLen) {
  int32_t r = DoExecuteFast(Addr, Cmd, Len, Data, AnsData, AnsLen);
  Count(r);
  return r;
}

int TZAMPort::ReceiveFrame(uint8_t* Ans, int Max, bool Fast, const char* Op) {
  const uint8_t want = Fast ? StructFast : StructExec;
  int late = 0;
  for (;;) {
    // Each pass waits the full timeout again, so stale answers can stretch an exchange well beyond
    // one FTimeout.
    int n = FLine->ReceiveDatagram(Ans, Max, FTimeout);
    if (n < 0) return -1;  // nothing within the wait or a socket failure: not logged
    // A datagram too short for the bytes a receive waits for is a receive
    // time-out: -1, not logged.
    const char* err = nullptr;
    // The length the frame must have by its own content. A fast answer with 59 data bytes needs 59
    // + 8 = 67; an error answer needs 5 whichever request was sent.
    int need = 0;
    if (n < (Fast ? 5 : 3)) {
      return -1;
    } else if (Ans[0] != ESC) {
      err = "wrong ESC code";
    } else if (Ans[1] == StructError) {
      need = 5;
    } else if (Ans[1] != want) {
      err = "wrong StructID";
    } else if (!Fast) {
      need = 9;
    } else if (n < 6) {
      return -1;
    } else if (Ans[5] > MaxFastData) {
      err = "datalen > zamMaxSizeFastData";
    } else {
      need = Ans[5] + 8;
    }
    // Checked before bytes past the received length are used. Longer datagrams pass, their surplus
    // ignored.
    if (!err && n < need) return -1;
    if (err) {
      Log(LOG_ERR, std::string(Op) + "(): " + err + ", purged");
      FLine->Purge();
      return -1;
    }
    // Compared before the error answer is handled, so a stale error neither locks the port nor
    // ends this exchange.
    if (Ans[2] != FSeq) {
      if (LateAnswer(late)) return -1;
      continue;
    }
    if (Ans[1] == StructError) {
      // An error answer with another code also releases the lock.
      FLocked = Ans[3] == LockedCode;
      FControllerError = Ans[3];
      return -9;
    }
    FLocked = false;
    // Returns the length the frame declares, not the datagram's, because CheckAnswer finds the
    // status and check bytes by counting back from it.
    return need;
  }
}

namespace {

// Checks a framed or fast answer of AnsLen bytes against its request; the
// status byte is the one before the check byte. SecretAt: the offset of a
// secret byte in the request (-1: none); its line shows it as "**", and the
// check bytes with it, since the request's check is a sum over the secret
// and the answer's check adds the request's. SecretAnswer: the two answer
// bytes of an exchange (offsets 5 and 6) are a secret; the line shows them
// and the answer's check byte (a sum over them) as "**".
int CheckAnswer(const uint8_t* Req, int ReqLen, const uint8_t* Ans, int AnsLen, uint8_t StructID, uint8_t Seq,
                uint8_t StatusMask, int SecretAt = -1, bool SecretAnswer = false) {
  if (Ans[0] != ESC) return -4;
  // The sum leaves out ESC and the check byte itself, then adds the request's check, which ties
  // the answer to its request. With a sum of 200 and a request check of 100, the expected byte is
  // 300 mod 256 = 44.
  uint8_t check = static_cast<uint8_t>(Sum8(Ans + 1, static_cast<uint16_t>(AnsLen - 2)) + Req[ReqLen - 1]);
  if (Ans[AnsLen - 1] != check) {
    const std::string req =
        SecretAt < 0 ? DecimalBytes(Req, ReqLen) : DecimalBytes(Req, ReqLen, {SecretAt, ReqLen - 1});
    const std::string ans = SecretAnswer   ? DecimalBytes(Ans, AnsLen, {5, 6, AnsLen - 1})
                            : SecretAt < 0 ? DecimalBytes(Ans, AnsLen)
                                           : DecimalBytes(Ans, AnsLen, {AnsLen - 1});
    Log(LOG_ERR, "error CRC: Req:" + req + "Ans:" + ans);
    return -3;
  }
  // After ReceiveFrame these two tests cannot fail; they matter for answers read from a stream.
  if (Ans[1] != StructID) return -5;
  if (Ans[2] != Seq) return -6;
  if ((Ans[AnsLen - 2] & StatusMask) == 0) return -2;
  return 0;
}

}  // namespace

int32_t TZAMPort::DoExecute(uint8_t Addr, uint8_t Data, uint8_t Cmd, bool Fast, uint8_t& Ans1, uint8_t& Ans2,
                            bool SecretData, bool SecretAnswer) {
  if (!FLine || !FLine->IsOpen()) return -1;
  const bool stream = !FLine->IsDatagram();
  if (FKind == 0) {
    // The plain protocol runs on stream lines only.
    if (!stream) return -1;
    const uint8_t req[3] = {Addr, Data, Cmd};
    // Plain answers carry no sequence number or sum, so leftover bytes of an earlier exchange
    // would pass for this answer unless dropped first.
    FLine->Purge();
    FLine->ClearError();
    if (!FLine->Send(req, 3)) return -1;
    uint8_t ans[2];
    if (!FLine->Read(ans, 2)) return -1;
    // The error was cleared before sending, so it belongs to this exchange. Both bytes are
    // discarded then.
    if (FLine->GetError() == -5) return -2;
    Ans1 = ans[0];
    Ans2 = ans[1];
    return 0;
  }
  if (FKind != 1) return -1;

  // Wraps from 255 to 0; the answer is compared for equality only, so the wrap needs no special
  // case.
  FSeq = static_cast<uint8_t>(FSeq + 1);
  uint8_t req[8] = {ESC, StructExec, FSeq, Addr, Cmd, Data, static_cast<uint8_t>(Fast ? 0x80 : 0x41), 0};
  // Covers bytes 1 to 6, without ESC. Sequence 5, address 2, command 7, data 1 and Fast give 3 + 5
  // + 2 + 7 + 1 + 128 = 146.
  req[7] = Sum8(req + 1, 6);
  uint8_t ans[FrameBuf];
  if (stream) {
    FLine->Purge();
    FLine->ClearError();
    if (!FLine->Send(req, sizeof req)) {
      FLine->Purge();
      return -1;
    }
    // A stale answer is consumed as a whole 9-byte frame and the next one read without sending
    // again. The first byte is tested only later, in CheckAnswer.
    for (int late = 0;;) {
      if (!FLine->Read(ans, 9)) {
        FLine->Purge();
        return -1;
      }
      if (ans[2] == FSeq) break;
      if (LateAnswer(late)) {
        FLine->Purge();
        return -1;
      }
    }
  } else {
    if (!FLine->Send(req, sizeof req)) return -1;
    int n = ReceiveFrame(ans, sizeof ans, false, "Execute");
    // Passes on -1 or the error answer's -9 unchanged.
    if (n < 0) return n;
  }
  int32_t r = CheckAnswer(req, sizeof req, ans, 9, StructExec, FSeq, 0xC0, SecretData ? 5 : -1, SecretAnswer);
  // A wrong first byte means the stream is out of step with the frames, so what remains is
  // dropped.
  if (r == -4 && stream) FLine->Purge();
  if (r != 0) return r;
  Ans1 = ans[5];
  Ans2 = ans[6];
  FAudio = (ans[7] & 0x08) != 0;
  return 0;
}

int32_t TZAMPort::DoExecuteFast(uint8_t Addr, uint8_t Cmd, uint8_t Len, const uint8_t* Data, uint8_t* AnsData,
                                uint8_t& AnsLen) {
  if (FKind != 1 || !FLine || !FLine->IsOpen()) return -1;
  const bool stream = !FLine->IsDatagram();
  FSeq = static_cast<uint8_t>(FSeq + 1);
  // Cutting here keeps the copy below inside req, which holds 59 data bytes plus 7 of framing.
  if (Len > MaxFastData) {
    Log(LOG_ERR, "ExecuteFast(): data length " + std::to_string(Len) + " cut to " + std::to_string(MaxFastData));
    Len = MaxFastData;
  }
  uint8_t req[MaxFastData + 7] = {ESC, StructFast, FSeq, Addr, Cmd, Len};
  for (int i = 0; i < Len; ++i) req[6 + i] = Data[i];
  const int reqLen = Len + 7;
  // With Len 2 the request is 9 bytes: the sum runs over bytes 1 to 7 and lands in byte 8.
  req[reqLen - 1] = Sum8(req + 1, static_cast<uint16_t>(Len + 5));
  uint8_t ans[FrameBuf];
  int ansLen;
  if (stream) {
    FLine->Purge();
    FLine->ClearError();
    // The first six bytes end with the answer's data length, which tells how much more to read.
    bool ok = FLine->Send(req, reqLen) && FLine->Read(ans, 6);
    // Must precede the second read: it bounds the frame to 67 bytes, within ans.
    if (ok && ans[5] > MaxFastData) ok = false;
    if (ok && ans[2] != FSeq) {
      int late = 0;
      LateAnswer(late);  // the fast serial path does not wait for another answer
      ok = false;
    }
    // The two extra bytes are the status and the check.
    if (ok) ok = FLine->Read(ans + 6, ans[5] + 2);
    if (!ok) {
      FLine->Purge();
      return -1;
    }
    ansLen = ans[5] + 8;
  } else {
    if (!FLine->Send(req, reqLen)) return -1;
    ansLen = ReceiveFrame(ans, sizeof ans, true, "ExecuteFast");
    if (ansLen < 0) return ansLen;
  }
  // Set before the check, so it may change although the result is negative; AnsData is then left
  // untouched.
  AnsLen = ans[5];
  int32_t r = CheckAnswer(req, reqLen, ans, ansLen, StructFast, FSeq, 0x80);
  if (r == -4 && stream) FLine->Purge();
  if (r != 0) return r;
  for (int i = 0; i < ans[5]; ++i) AnsData[i] = ans[6 + i];
  FAudio = (ans[ansLen - 2] & 0x08) != 0;
  return 0;
}

TZAMPort* TZAMPortList::GetPort(int Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return FPorts[static_cast<size_t>(Index)].get();
}

// ---- UDP line ----

bool TZAMUdpLine::Send(const uint8_t* Buf, int Len) {
  try {
    FSocket.Send(Buf, static_cast<size_t>(Len));
    return true;
  } catch (const ESocketError&) {
    return false;
  }
}

int TZAMUdpLine::ReceiveDatagram(uint8_t* Buf, int Max, int WaitMs) {
  try {
    return FSocket.Receive(Buf, static_cast<size_t>(Max), WaitMs);
  } catch (const ESocketError&) {
    return -1;
  }
}

TZAMPort* LookupBusPort(TZAMPort* Own, const TZAMPortList* List, int32_t Index) {
  // Without a thread port the list moves up by one: index 0 becomes 1 and yields list entry 0,
  // while with one, index 2 yields entry 1. An index of -1 becomes 0 and returns Own, which is
  // nullptr.
  if (Own == nullptr) ++Index;
  if (Index > 0) return List != nullptr ? List->GetPort(Index - 1) : nullptr;
  return Index == 0 ? Own : nullptr;
}
