/*
 * Carries a unit's requests over its bus port and keeps the port's result code in LastResult.
 * Exchange repeats ExchangeOnce, which counts each PortExchange attempt; SecretExchange, Request,
 * ReadVersion and ReadStatus build on Exchange. ExchangeFast and the check-mode set-up reach the
 * port without touching the statistics. The port is looked up anew for each operation from Port,
 * PortList and GetZAMIndex, so a missing port is an ordinary failure.
 */
#include "framework/bus/hux_device.h"

#include "core/support/time_helpers.h"
#include "platform/rtl/format.h"

THUXDevice::THUXDevice(TZAMPort* APort, uint8_t Address, uint16_t ID) : TDataSource(Address, ID), Port(APort) {
  ProtocolID = "HUX";
}

int32_t THUXDevice::GetZAMIndex() { return ZAMNumber; }
bool THUXDevice::AlwaysCRC() { return false; }
bool THUXDevice::UseFastHUX() { return false; }

void THUXDevice::SetResource(TResource* Obj) {
  TDataSource::SetResource(Obj);
  // A resource of another kind leaves PortList as it was, so several resources can be handed over
  // one after another.
  if (auto* list = dynamic_cast<TZAMPortList*>(Obj)) PortList = list;
}

bool THUXDevice::GetPort(TZAMPort*& APort) {
  APort = LookupBusPort(Port, PortList, GetZAMIndex());
  return APort != nullptr;
}

bool THUXDevice::IsLinkDown() {
  TZAMPort* p;
  return GetPort(p) && !p->IsReady();
}

std::string THUXDevice::ResultText(int32_t Result, const TZAMPort& APort) {
  switch (Result) {
    case brNoBox: return "ZAM not connected";
    case brNoAnswer: return "not answer";
    case brBadCheck: return "error CRC";
    case brBadEsc: return "bad frame";
    case brBadStruct: return "invalid request";
    case brBadSeq: return "invalid answer ID";
    case brSendError: return "send request error";
    case brErrorAnswer:
      return APort.IsReady() ? StrFmt("answer with errorcode: %d", static_cast<int>(APort.ControllerError()))
                             : "port locked";
    default: return "unknown error";
  }
}

bool THUXDevice::PortExchange(uint8_t Addr, uint8_t Data, uint8_t Cmd, bool Fast, uint8_t& Ans1, uint8_t& Ans2) {
  TZAMPort* p;
  if (!GetPort(p)) return false;
  // The port is told which device is asking only for the duration of the call, and this is reset
  // right after it on success and failure alike.
  p->SetAsking(this);
  LastResult = p->Execute(Addr, Data, Cmd, Fast, Ans1, Ans2, HideData, HideAnswer);
  p->SetAsking(nullptr);
  const char* send = Fast ? "send (fast)" : "send";
  // Returns before any debug text is built, as the formatting below is wanted only from debug
  // level 2.
  if (Debug < 2) return LastResult == brOk;
  const std::string data = HideData ? "**" : StrFmt("%.2x", Data);
  if (LastResult == brOk) {
    const std::string answer = HideAnswer ? "**,**" : StrFmt("%.2x,%.2x", Ans1, Ans2);
    DebugLogVerbose(StrFmt("%s: %.2x,%s,%.2x receive: %s", send, Addr, data.c_str(), Cmd, answer.c_str()));
    return true;
  }
  DebugLogVerbose(
      StrFmt("%s: %.2x,%s,%.2x error: %s", send, Addr, data.c_str(), Cmd, ResultText(LastResult, *p).c_str()));
  return false;
}

bool THUXDevice::CountAttempt(bool Ok) {
  // Scaling both counts keeps their ratio while older attempts lose weight: 30 exchanges with 6
  // failures become 10 with 2, and this attempt then makes 11.
  if (WindowExchanges >= 30) {
    WindowExchanges /= 3;
    WindowFailures /= 3;
  }
  ++WindowExchanges;
  ++HUXExchangeCount;
  if (Ok) return true;
  ++WindowFailures;
  ++HUXNotAnswerCount;
  return false;
}

bool THUXDevice::ExchangeOnce(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  return CountAttempt(PortExchange(HUXAddress, Data, Cmd, UseFastHUX(), Ans1, Ans2));
}

bool THUXDevice::Exchange(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  TZAMPort* p;
  // Without a port no attempt is counted and LastResult keeps the code of the previous exchange.
  if (!GetPort(p)) return false;
  bool ok = false;
  for (int32_t attempt = 1;; ++attempt) {
    ok = ExchangeOnce(Data, Cmd, Ans1, Ans2);
    if (ok || LastResult == brNoBox || attempt >= RetryCount) break;
  }
  return ok;
}

bool THUXDevice::ExchangeFast(uint8_t Addr, uint8_t Cmd, uint8_t Len, const uint8_t* Data, uint8_t* AnsData,
                              uint8_t& AnsLen) {
  TZAMPort* p;
  if (!GetPort(p)) return false;
  AnsLen = 0;
  p->SetAsking(this);
  LastResult = p->ExecuteFast(Addr, Cmd, Len, Data, AnsData, AnsLen);
  p->SetAsking(nullptr);
  if (LastResult == brOk) {
    DebugLogVerbose(StrFmt("send (fast): adr=%.2x cmd=%.2x size=%d receive: size=%d", Addr, Cmd, static_cast<int>(Len),
                           static_cast<int>(AnsLen)));
    return true;
  }
  if (Debug >= 2)
    DebugLogVerbose(StrFmt("send (fast): adr=%.2x cmd=%.2x size=%d error: %s", Addr, Cmd, static_cast<int>(Len),
                           ResultText(LastResult, *p).c_str()));
  return false;
}

bool THUXDevice::SecretExchange(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  // PortExchange reads the flag on each attempt, so it stays set through all retries and is
  // cleared whatever the outcome.
  HideAnswer = true;
  const bool ok = Exchange(Data, Cmd, Ans1, Ans2);
  HideAnswer = false;
  return ok;
}

void THUXDevice::Request(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2, const char* Failure) {
  if (!Exchange(Data, Cmd, Ans1, Ans2)) throw EHUXRequestError(Failure);
}

bool THUXDevice::ReadVersion(uint16_t& Version) {
  uint8_t a1, a2;
  if (!Exchange(VersionData, VersionCmd, a1, a2)) return false;
  // The low byte comes first: answers 5 and 1 give 5 + 256 * 1 = 261.
  Version = a1 == VersionData && a2 == VersionCmd ? 0 : static_cast<uint16_t>(a1 + 256 * a2);
  HUXVersion = std::to_string(Version);
  return true;
}

bool THUXDevice::ReadStatus(uint8_t& Status) {
  uint8_t a1, a2;
  if (!Exchange(StatusData, StatusCmd, a1, a2)) return false;
  // The status is the second answer byte; the first is ignored.
  Status = a2;
  return true;
}

void THUXDevice::DoIO() {
  TDataSource::DoIO();
  TZAMPort* p;
  // Address 0 reaches the box's own registers, so such a device has no unit bit to set.
  if (!GetPort(p) || CRCSetUp || HUXAddress == 0) return;
  bool crc = AlwaysCRC();
  // The parameter is consulted only when the driver does not demand check mode itself.
  if (!crc) GetParamBool("CRC", crc, false);
  if (crc) ProtocolID = p->IsFast() && UseFastHUX() ? "HUX(FST)" : "HUX(CRC)";
  // the framed protocol carries its own check byte; a plain port's box is
  // told per address, and is asked again at the next DoIO when it did not answer
  CRCSetUp = p->IsFast() || SetUpCheckMode(crc);
}

bool THUXDevice::SetUpCheckMode(bool CRC) {
  // Each register holds the bits of eight addresses: address 19 uses register 20h + 2 = 22h and
  // bit 3, mask 08h.
  const uint8_t reg = static_cast<uint8_t>(HUXAddress / 8 + CheckModeRegister);
  const uint8_t bit = static_cast<uint8_t>(1u << (HUXAddress % 8));
  uint8_t a1, a2;
  // The other seven bits belong to other units, so the current value is read first and only this
  // unit's bit is changed. When the read fails nothing is written.
  if (!PortExchange(0, reg, RegisterReadCmd, false, a1, a2)) return false;
  const uint8_t value = static_cast<uint8_t>(CRC ? a2 | bit : a2 & ~bit);
  const bool written = PortExchange(0, value, RegisterWriteCmd, false, a1, a2);
  Delay(10);
  return written;
}

int32_t THUXDevice::GetPortNumber() {
  TZAMPort* p;
  return GetPort(p) ? p->PortNumber() : 0;
}

bool THUXDevice::IsPortFast() {
  TZAMPort* p;
  return GetPort(p) && p->IsFast();
}

bool THUXDevice::IsPortUDP() {
  TZAMPort* p;
  return GetPort(p) && p->IsUDP();
}

bool THUXDevice::IsPortDirect() {
  TZAMPort* p;
  return GetPort(p) && p->Direct();
}

bool THUXDevice::IsAudioActive() {
  TZAMPort* p;
  return GetPort(p) && p->Audio();
}

IZAMGatewayControl* THUXDevice::GetGatewayControl() {
  TZAMPort* p;
  return GetPort(p) ? p->GatewayControl() : nullptr;
}

bool THUXDevice::AcceptTemperature(int8_t Value, int8_t Previous, int8_t& Stored) {
  if (Value <= -55 || Value >= 125) return false;
  // A reading of 85 after 20 is refused, after 82 it is stored. A refused value leaves Stored
  // untouched, so the caller keeps its earlier one.
  if (Value == 85 && (Previous < 80 || Previous > 90)) return false;
  Stored = Value;
  return true;
}
