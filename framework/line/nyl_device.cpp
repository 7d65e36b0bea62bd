#include "framework/line/nyl_device.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/support/logger.h"
#include "core/support/time_helpers.h"
#include "framework/bus/comm_port.h"
#include "framework/line/nyld_udp.h"
#include "framework/line/nylde_device.h"
#include "platform/net/socket.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rounding.h"

TNYLPortSpec ParseNYLPort(const std::string& Port) {
  TNYLPortSpec s;
  auto prefixed = [&](const char* P) {
    if (Port.size() < 4) return false;
    for (size_t i = 0; i < 4; ++i)
      if (std::toupper(static_cast<unsigned char>(Port[i])) != P[i]) return false;
    return true;
  };
  auto split = [&](const char* DefaultPort) {
    std::string rest = Port.substr(4);
    size_t c = rest.find(':');
    s.Host = rest.substr(0, c);
    s.Port = c == std::string::npos ? DefaultPort : rest.substr(c + 1);
    uint16_t number = 0;
    if (s.Host.empty())
      s.Error = "no host";
    else if (!ParseServicePort(s.Port, number))
      s.Error = "port '" + s.Port + "' is no number 1..65535";
  };
  if (prefixed("TCP:")) {
    s.Transport = TNYLDevice::trTCP;
    split("4001");
  } else if (prefixed("UDP:")) {
    s.Transport = TNYLDevice::trUDP;
    split("1030");
  } else {
    s.Transport = TNYLDevice::trSerial;
    s.Path = Port;
  }
  return s;
}

// ---- The NYL converter unit on the bus: one exchange per line byte ----

class TNYLBusConverter : public INYLTransport {
 public:
  explicit TNYLBusConverter(TNYLDevice& Owner) : D(Owner) {}

  bool Ready() override { return true; }

  bool SendByte(uint8_t B) override {
    uint8_t a1, a2;
    if (!D.OddEvenMode) return D.ExchangeOnce(B, TNYLDevice::cmdSend, a1, a2);
    if (!D.Exchange(B, D.SendToggle ? TNYLDevice::cmdSendOdd : TNYLDevice::cmdSendEven, a1, a2)) return false;
    D.SendToggle = !D.SendToggle;
    return true;
  }

  bool Send(const uint8_t* Buf, uint16_t Len) override {
    if (!D.ChannelOn()) return false;
    for (uint16_t i = 0; i < Len; ++i) {
      D.HideData = i >= D.FHideFrom && i < D.FHideFrom + D.FHideLen;
      bool ok = D.SendByte(Buf[i]);
      D.HideData = false;
      if (!ok) return false;
    }
    D.ChannelOff();
    return true;
  }

  bool ReceiveByte(uint8_t& B) override {
    uint8_t a1 = 0, a2 = 0;
    if (!D.OddEvenMode) {
      if (!D.ExchangeOnce(0, TNYLDevice::cmdReceive, a1, a2) || (a2 & 0x02)) return false;
      B = a1;
      return true;
    }
    for (int attempt = 0; attempt < 4; ++attempt) {
      bool ok = D.ExchangeOnce(0, D.RecvToggle ? TNYLDevice::cmdReceiveOdd : TNYLDevice::cmdReceiveEven, a1, a2);
      SleepMs(5);
      if (!ok) continue;
      if (a2 & 0x02) return false;
      B = a1;
      D.RecvToggle = !D.RecvToggle;
      return true;
    }
    return false;
  }

  bool ReceiveBlock(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) override {
    const uint32_t passes = LimitMs / 20;
    uint16_t got = 0;
    for (uint32_t pass = 0; got < Len && pass < passes && !D.IsTerminated();) {
      uint8_t b;
      while (got < Len && D.ReceiveByte(b)) Buf[got++] = b;
      ++pass;
      if (got < Len && pass < passes) SleepMs(20);
    }
    return got == Len;
  }

  bool WaitingData(int32_t& Count) override {
    uint8_t a1, a2;
    if (!D.Exchange(2, TNYLDevice::cmdWaiting, a1, a2)) return false;
    Count = a1 + 256 * a2;
    return true;
  }
  bool CountIsLocal() const override { return false; }
  uint32_t DelayMs() const override { return 20; }

  bool Purge() override {
    uint8_t a1, a2;
    if (!D.Exchange(0, TNYLDevice::cmdPurge, a1, a2)) return false;
    D.RecvToggle = D.SendToggle = true;
    return true;
  }

  // Up to 4 passes of the command pair, 5 ms after each command.
  bool Pair(uint8_t First, uint8_t Second, uint8_t Data) {
    for (int pass = 0; pass < 4; ++pass) {
      uint8_t a1, a2;
      bool ok = D.ExchangeOnce(Data, First, a1, a2);
      SleepMs(5);
      if (!ok) continue;
      ok = D.ExchangeOnce(Data, Second, a1, a2);
      SleepMs(5);
      if (ok) return true;
    }
    return false;
  }

  bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t /*Stop*/) override {
    if (!Pair(TNYLDevice::cmdMode, TNYLDevice::cmdModeConfirm, Mode)) return false;
    if ((Mode & 0x0F) <= 1)
      Pair(TNYLDevice::cmdBits, TNYLDevice::cmdBitsConfirm,
           static_cast<uint8_t>(Bits >= 5 && Bits <= 8 ? Bits - 5 : 3));
    if (!D.OddEvenChecked) {
      D.OddEvenChecked = true;
      D.OddEvenMode = D.SetParityMode();
      D.DebugLog(D.OddEvenMode ? "use odd and even bytes" : "don't use odd and even bytes");
    }
    return true;
  }

  bool SetControlLines(bool On) override {
    uint8_t a1, a2;
    return D.Exchange(On ? 1 : 0, TNYLDevice::cmdControl, a1, a2);
  }

  uint8_t Quality() override { return D.TDataSource::GetQuality(0); }
  std::string AddressText() const override { return D.TDataSource::GetAddressText(); }

 private:
  TNYLDevice& D;
};

// ---- A local serial port ----

namespace {

class TNYLSerialLine : public INYLTransport {
 public:
  TNYLSerialLine(TNYLDevice& Owner, const std::string& Path) : D(Owner), FPath(Path) {
    FPort = std::make_unique<TCommPort>(Path, 19200, false);
    if (!FPort->Opened()) {
      D.LineFailed(SerialError());
      FPort.reset();
      return;
    }
    TSerialParams p;
    p.Baud = 19200;
    if (!FPort->Configure(p)) {
      D.LineFailed(SerialError());
      FPort.reset();
    }
  }

  bool Opened() const { return FPort != nullptr; }
  bool Ready() override { return Opened(); }

  bool Send(const uint8_t* Buf, uint16_t Len) override {
    if (!FPort) return false;
    if (FPort->Write(Buf, Len)) {
      D.LineWorks();
      return true;
    }
    D.LineFailed(SerialError());
    return false;
  }
  bool SendByte(uint8_t B) override { return Send(&B, 1); }

  bool ReceiveByte(uint8_t& B) override { return FPort && FPort->BytesAvailable() > 0 && FPort->ReadByte(B); }

  bool ReceiveBlock(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) override {
    if (!FPort) return false;
    const uint64_t deadline = MonoMs() + LimitMs;
    for (uint16_t got = 0; got < Len;) {
      uint8_t b;
      if (FPort->ReadByte(b)) {
        Buf[got++] = b;
        continue;
      }
      if (Stopping()) return false;
      const uint64_t now = MonoMs();
      if (now < deadline && FPort->WaitReadable(static_cast<int>(std::min<uint64_t>(deadline - now, StopStepMs))))
        continue;
      if (FPort->BytesAvailable() > 0 || MonoMs() < deadline) continue;
      D.DebugLog(StrFmt("%s (%d)", "Error reciving", -3));
      return false;
    }
    return true;
  }

  bool WaitingData(int32_t& Count) override {
    if (!FPort) return false;
    Count = FPort->BytesAvailable();
    return true;
  }
  bool WaitReadable(uint32_t Ms) override { return FPort && FPort->WaitReadable(static_cast<int>(Ms)); }

  bool Purge() override {
    if (!FPort) return false;
    FPort->Flush();
    return true;
  }

  bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop) override {
    if (!FPort) return false;
    static const char kParity[4] = {'N', 'O', 'E', 'M'};
    TSerialParams p;
    p.Baud = NYLSpeed(Mode);
    p.Parity = kParity[NYLParity(Mode)];
    p.DataBits = Bits;
    p.StopBits = Stop == 1 ? 1 : 2;
    if (FPort->Configure(p)) return true;
    SerialError();
    return false;
  }

  bool SetControlLines(bool On) override {
    if (!FPort) return false;
    if (FPort->SetModemLine(TIOCM_DTR, On) && FPort->SetModemLine(TIOCM_RTS, On)) return true;
    SerialError();
    return false;
  }

  bool SetRTS(bool On) override {
    if (!FPort) return false;
    if (FPort->SetModemLine(TIOCM_RTS, On)) return true;
    SerialError();
    return false;
  }

  uint8_t Quality() override { return FPort ? 100 : 0; }
  std::string AddressText() const override { return FPort ? FPath : ""; }

 private:
  // Writes the port's error to the debug log and gives its text.
  std::string SerialError() {
    std::string text = FPort->ErrorText();
    if (!FPort->Line().LastError().empty()) text += ": " + FPort->Line().LastError();
    text = StrFmt("%s (%d)", text.c_str(), FPort->GetError());
    D.DebugLog(text);
    return text;
  }

  TNYLDevice& D;
  std::string FPath;
  std::unique_ptr<TCommPort> FPort;
};

// ---- The converter box over TCP ----

class TNYLTCPLine : public INYLTransport {
 public:
  TNYLTCPLine(TNYLDevice& Owner, std::unique_ptr<TNYLDEDevice> Box) : D(Owner), FBox(std::move(Box)) {}
  TNYLDEDevice* Box() const { return FBox.get(); }

  bool CheckConnection() {
    try {
      if (FBox->Connected && FBox->Socket().WaitReadable(0) && SocketWaiting(FBox->Socket().Handle()) <= 0) {
        D.DebugLog("connection is lost");
        CloseConnection();
      }
      if (!FBox->Connected) {
        FBox->Connect();
        D.DebugLog("TCP connection established: IP=" + FBox->GetAddressText());
        D.LineWorks();
      }
      return true;
    } catch (const ENYLDESocketError& e) {
      D.DebugLog(e.Message() + ", code:" + std::to_string(e.Code()));
      // A connect given up because the line is stopping is no failure of it.
      if (!D.IsTerminated()) D.LineFailed(e.Message());
    } catch (const std::exception& e) {
      D.DebugLog(e.what());
      if (!D.IsTerminated()) D.LineFailed(e.what());
    }
    return false;
  }

  void CloseConnection() {
    FBox->Disconnect();
    D.DebugLog("TCP connection closed");
  }

  void Start() override { CheckConnection(); }
  bool Ready() override { return CheckConnection(); }

  bool Send(const uint8_t* Buf, uint16_t Len) override {
    if (!CheckConnection()) return false;
    try {
      FBox->Socket().SendAll(Buf, Len, 5000);
      return true;
    } catch (const ESocketError& e) {
      return Lost(e.Message(), e.Code());
    }
  }
  bool SendByte(uint8_t B) override { return Send(&B, 1); }

  bool ReceiveByte(uint8_t& B) override {
    if (!CheckConnection()) return false;
    if (SocketWaiting(FBox->Socket().Handle()) <= 0) return false;
    try {
      return FBox->Socket().Receive(&B, 1, 0) == 1;
    } catch (const ESocketError& e) {
      return Lost(e.Message(), e.Code());
    }
  }

  bool ReceiveBlock(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) override {
    if (!CheckConnection()) return false;
    const uint64_t deadline = MonoMs() + LimitMs;
    try {
      for (uint16_t got = 0; got < Len;) {
        if (Stopping()) return false;
        const uint64_t now = MonoMs();
        const int wait = now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, StopStepMs));
        const int n = FBox->Socket().Receive(Buf + got, Len - got, wait);
        if (n == 0) return Lost("receive: connection closed by peer", ECONNRESET);
        if (n < 0 && MonoMs() < deadline) continue;
        if (n < 0) return Lost("receive: Connection timed out", ETIMEDOUT);
        got = static_cast<uint16_t>(got + n);
      }
      return true;
    } catch (const ESocketError& e) {
      return Lost(e.Message(), e.Code());
    }
  }

  bool WaitingData(int32_t& Count) override {
    if (!CheckConnection()) return false;
    int32_t n = SocketWaiting(FBox->Socket().Handle());
    if (n < 0) return Lost("waiting data: " + std::string(std::strerror(errno)), errno);
    Count = n;
    return true;
  }

  bool WaitReadable(uint32_t Ms) override {
    if (!FBox->Connected) return false;
    try {
      return FBox->Socket().WaitReadable(static_cast<int>(Ms));
    } catch (const ESocketError& e) {
      return Lost(e.Message(), e.Code());
    }
  }

  bool Purge() override {
    if (!CheckConnection()) return false;
    try {
      // What has come so far; a peer that keeps sending holds no purge.
      uint8_t buf[256];
      for (int32_t left = SocketWaiting(FBox->Socket().Handle()); left > 0;) {
        const int n = FBox->Socket().Receive(
            buf, static_cast<size_t>(std::min<int32_t>(left, static_cast<int32_t>(sizeof buf))), 0);
        if (n <= 0) break;
        left -= n;
      }
      return true;
    } catch (const ESocketError& e) {
      return Lost(e.Message(), e.Code());
    }
  }

  bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop) override {
    try {
      if (FBox->SetMode(Mode, Bits, Stop)) {
        CloseConnection();
        CheckConnection();
      }
      uint16_t fw = FBox->GetFirmwareVersion();
      D.HUXVersionNumber = fw;
      if (fw != 0) D.HUXVersion = StrFmt("%u.%u", fw >> 8, fw & 0xFF);
      return true;
    } catch (const std::exception& e) {
      D.DebugLog(std::string("setmode(): ") + e.what());
      return false;
    }
  }

  bool SetControlLines(bool On) override {
    try {
      FBox->SetControlLines(On);
      return true;
    } catch (const std::exception& e) {
      D.DebugLog(e.what());
      return false;
    }
  }

  bool CanSetMode() override { return FBox->HasConfigSocket(); }
  uint32_t DelayMs() const override { return 20; }
  uint8_t Quality() override { return FBox->Connected ? 100 : 0; }
  std::string AddressText() const override { return FBox->GetAddressText(); }

 private:
  bool Lost(const std::string& Msg, int Code) {
    D.DebugLog(Msg + ", code:" + std::to_string(Code));
    CloseConnection();
    return false;
  }

  TNYLDevice& D;
  std::unique_ptr<TNYLDEDevice> FBox;
};

// ---- The converter box over UDP ----

class TNYLUDPLine : public INYLTransport {
 public:
  explicit TNYLUDPLine(std::unique_ptr<TNYLDUDPDevice> Box) : FBox(std::move(Box)) {}
  TNYLDUDPDevice* Box() const { return FBox.get(); }

  bool Ready() override { return FBox->HasSocket(); }
  bool Send(const uint8_t* Buf, uint16_t Len) override { return FBox->Send(Buf, Len); }
  bool SendByte(uint8_t B) override { return FBox->SendByte(B); }
  bool ReceiveByte(uint8_t& B) override { return FBox->ReceiveByte(B); }
  bool ReceiveBlock(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) override {
    return FBox->ReceiveBlock(Buf, Len, LimitMs);
  }
  bool WaitingData(int32_t& Count) override { return FBox->WaitingData(Count); }
  bool CountIsLocal() const override { return false; }
  uint32_t DelayMs() const override { return 20; }
  bool Purge() override { return FBox->Purge(); }
  bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop) override { return FBox->SetMode(Mode, Bits, Stop); }
  bool SetControlLines(bool On) override { return FBox->SetControlLines(On); }
  uint8_t Quality() override { return FBox->GetQuality(); }
  std::string AddressText() const override { return FBox->GetAddressText(); }
  int32_t ErrorCount() const override { return FBox->GetErrorCount(); }

 private:
  std::unique_ptr<TNYLDUDPDevice> FBox;
};

}  // namespace

// ---- TNYLDevice ----

TNYLDevice::TNYLDevice(TZAMPort* APort, uint8_t Address, uint16_t ID)
    : TArchiveDevice(APort, Address, ID), OwnConverter(APort == nullptr) {
  FLedger.SetLog([this](const std::string& Text) { DebugLogVerbose(Text); });
  if (!OwnConverter) {
    auto bus = std::make_unique<TNYLBusConverter>(*this);
    FBus = bus.get();
    FLine = std::move(bus);
  }
}

TNYLDevice::~TNYLDevice() = default;

void TNYLDevice::SetTransport(std::unique_ptr<INYLTransport> ALine, int32_t Kind) {
  FLine = std::move(ALine);
  if (FLine) FLine->SetStopCheck([this] { return IsTerminated(); });
  Transport = Kind;
  FBus = dynamic_cast<TNYLBusConverter*>(FLine.get());
  auto* tcp = dynamic_cast<TNYLTCPLine*>(FLine.get());
  TCPBox = tcp ? tcp->Box() : nullptr;
  auto* udp = dynamic_cast<TNYLUDPLine*>(FLine.get());
  UDPBox = udp ? udp->Box() : nullptr;
}

// The connect limit of a box whose CONNECTTIMEOUT sets none: longer than the
// system's own connect time-out.
constexpr int32_t kNoConnectLimit = INT32_MAX / 2;

void TNYLDevice::ReadParameters() {
  TArchiveDevice::ReadParameters();
  // The keys of every line the device may have are its own, whichever it has.
  for (const char* key : {"USEFASTHUX", "PORT", "CONNECTTIMEOUT", "NYLDE"}) KnownParameter(key);
  if (!OwnConverter) {
    GetParamBool("USEFASTHUX", UseFastHUXParam, Port != nullptr && Port->IsFast());
    return;
  }
  std::string port;
  if (!GetParamStr("PORT", port, "")) {
    ProtocolID = "RS232(Error)";
    RequiredParamMissing("obligatory parameter PORT not present");
    return;
  }
  FPortText = port;
  TNYLPortSpec spec = ParseNYLPort(port);
  if (!spec.Error.empty()) {
    // A box at no address: nothing is connected, not even to a port the
    // text begins with.
    ProtocolID = spec.Transport == trTCP ? "TCP(Error)" : "UDP(Error)";
    DeviceLog("PORT='" + port + "' refused: " + spec.Error + DescriptionPlace(), LOG_ERR);
    return;
  }
  BoxHost = spec.Host;
  BoxPort = spec.Port;
  if (spec.Transport == trTCP) {
    // A limit only above 0; 0 or below: none of its own (the system's
    // connect time-out, or the stop, ends the wait).
    GetParamInt("CONNECTTIMEOUT", ConnectTimeout, 10000, {.Max = kMaxTimeoutMs, .AboveTakesMax = true});
    bool nylde = false;
    GetParamBool("NYLDE", nylde, false);
    auto box = std::make_unique<TNYLDEDevice>(spec.Host, spec.Port);
    try {
      box->OpenConfigSocket(nylde);
    } catch (const std::exception& e) {
      DebugLog(e.what());
    }
    box->NonBlockingConnect = true;
    box->ConnectTimeout = ConnectTimeout > 0 ? ConnectTimeout : kNoConnectLimit;
    box->OnCheckTerminated = [this](int32_t) { return IsTerminated(); };
    SetTransport(std::make_unique<TNYLTCPLine>(*this, std::move(box)), trTCP);
    ProtocolID = "TCP";
  } else if (spec.Transport == trUDP) {
    SetTransport(std::make_unique<TNYLUDPLine>(std::make_unique<TNYLDUDPDevice>(this, spec.Host, spec.Port)), trUDP);
    ProtocolID = "UDP";
    if (!UDPBox->HasSocket()) LineFailed(UDPBox->SocketError());
  } else {
    const bool opened = OpenSerial(spec.Path);
    // A device path may hold ':' (/dev/serial/by-path/...), so such a PORT
    // stays a path; one that does not open and reads like a box's address
    // says how a box is written.
    if (!opened && spec.Path.find(':') != std::string::npos && spec.Path[0] != '/')
      DeviceLog("PORT='" + port +
                    "' is taken as a serial device; a converter box is written 'TCP:host:port' or "
                    "'UDP:host:port'" +
                    DescriptionPlace(),
                LOG_ERR);
  }
}

bool TNYLDevice::OpenSerial(const std::string& Path) {
  DebugLog("opening local port: " + Path);
  auto line = std::make_unique<TNYLSerialLine>(*this, Path);
  const bool opened = line->Opened();
  ProtocolID = opened ? "RS232" : "RS232(Error)";
  SetTransport(std::move(line), trSerial);
  return opened;
}

void TNYLDevice::LineFailed(const std::string& Why) {
  if (FLineFailing) return;
  FLineFailing = true;
  DeviceLog("line PORT='" + FPortText + "' failed: " + Why + DescriptionPlace(), LOG_WARNING);
}

void TNYLDevice::LineWorks() {
  if (!FLineFailing) return;
  FLineFailing = false;
  DeviceLog("line PORT='" + FPortText + "' works again", LOG_NOTICE);
}

void TNYLDevice::DoIO() {
  TArchiveDevice::DoIO();
  if (OwnConverter) {
    if (FirstCall && FLine) FLine->Start();
    FirstCall = false;
    return;
  }
  if (FirstCall) {
    uint16_t v = 0;
    if (ReadVersion(v)) HUXVersionNumber = v;
    FirstCall = false;
  }
  if (AlwaysCRC()) {
    uint8_t raw = 0;
    HUXVcc = ReadVCC(raw) ? static_cast<uint16_t>(Round(raw * 100 / 8.4 + 200)) : 0;
  }
}

bool TNYLDevice::AlwaysCRC() { return (HUXVersionNumber >= 9 && HUXVersionNumber <= 99) || HUXVersionNumber >= 110; }

uint8_t TNYLDevice::GetQuality(uint16_t Addr) {
  if (!OwnConverter) return TDataSource::GetQuality(Addr);
  return FLine ? FLine->Quality() : 0;
}

std::string TNYLDevice::GetAddressText() const {
  if (!OwnConverter) return TDataSource::GetAddressText();
  if (FLine) return FLine->AddressText();
  if (Transport == trNone) return "?";
  return BoxHost + ":" + BoxPort;
}

int32_t TNYLDevice::GetErrorCount() {
  if (FLine && FLine->ErrorCount() >= 0) return FLine->ErrorCount();
  return TDataSource::GetErrorCount();
}

void TNYLDevice::HideInNextSend(uint16_t From, uint16_t Len) {
  FHideFrom = From;
  FHideLen = Len;
}

void TNYLDevice::Dump(const std::string& Title, const uint8_t* Buf, uint16_t Len, int32_t HideFrom,
                      int32_t HideLen) const {
  if (Debug < 2) return;
  DeviceLog(Title + StrFmt(" size %d byte[s]", static_cast<int>(Len)));
  LogHexDump(LOG_DEBUG, Buf, Len, HideFrom, HideLen);
}

bool TNYLDevice::SENDBLOCK(const uint8_t* Buf, uint16_t Len) {
  Dump("SENDBLOCK():", Buf, Len, FHideFrom, FHideLen);
  SettleBeforeSend(Buf, Len);
  bool ok = FLine && FLine->Send(Buf, Len);
  FHideFrom = FHideLen = 0;
  Sent(ok, Buf, Len);
  return ok;
}

bool TNYLDevice::SendString(const std::string& S) {
  if (S.empty()) return true;
  return SENDBLOCK(reinterpret_cast<const uint8_t*>(S.data()), static_cast<uint16_t>(std::min<size_t>(S.size(), 255)));
}

bool TNYLDevice::SendByte(uint8_t B) {
  SettleBeforeSend(&B, 1);
  const bool ok = FLine && FLine->SendByte(B);
  Sent(ok, &B, 1);
  return ok;
}

void TNYLDevice::Sent(bool Ok, const uint8_t* Buf, uint16_t Len) {
  if (Ok) {
    // A send after an answer (or the first after a Purge) starts an exchange.
    if (!FSent || FReadChars > 0) {
      ExchangeAnswered();
      FSentChars = FReadChars = 0;
      FExchange.Clear();
      FSentKey = KeyBasis;
      FAskedWaitMs = 0;
      FNothingKeptAtSend = FLedger.Empty(MonoMs());
      FDoubtAtSend = FNothingKeptAtSend ? std::vector<TAnswerLedger::TInDoubt>{} : FLedger.InDoubtOf(FUnit, MonoMs());
      FOthersCounted = false;
      FSentSizes = FNextSizes;
      FNextSizes = {};
      FSendsInExchange = 0;
    }
    ++FSendsInExchange;
    FSentKey = KeyOf(FSentKey, Buf, Len);
    FSentChars += Len;
    FSentAt = MonoMs();
    FSentUnit = FUnit;
  }
  FSent = Ok;
}

uint64_t TNYLDevice::KeyOf(uint64_t Key, const uint8_t* Buf, size_t Len) {
  for (size_t i = 0; i < Len; ++i) Key = (Key ^ Buf[i]) * 1099511628211ull;
  return Key;
}

void TNYLDevice::ExchangeAnswered() {
  if (!FSent || FReadChars == 0) return;
  CountOthersDoubt();
  FLedger.Answered(FSentUnit, MonoMs(), FSentKey, FSentAt, FAskedWaitMs);
}

void TNYLDevice::CountOthersDoubt() {
  if (FOthersCounted) return;
  FOthersCounted = true;
  std::vector<TAnswerLedger::TInDoubt> others;
  for (const TAnswerLedger::TInDoubt& d : FDoubtAtSend)
    if (d.Key != FSentKey) others.push_back(d);
  if (others.empty()) return;
  ++FInOthersDoubt;
  FOthersTaken.push_back(std::move(others));
  if (FOthersTaken.size() > kOthersKept) FOthersTaken.pop_front();
}

uint32_t TNYLDevice::AnswersTakenInOthersDoubt() {
  if (FSent && FReadChars > 0) CountOthersDoubt();
  return FInOthersDoubt;
}

uint32_t TNYLDevice::OthersAnswersSince(uint32_t Mark) {
  const uint32_t since = AnswersTakenInOthersDoubt() - Mark;
  if (since == 0) return 0;
  // Answers taken beyond those kept: what they may have been is not known.
  if (since > FOthersTaken.size()) return UINT32_MAX;
  std::vector<TAnswerLedger::TInDoubt> all;
  for (auto it = FOthersTaken.end() - since; it != FOthersTaken.end(); ++it)
    for (const TAnswerLedger::TInDoubt& d : *it)
      if (std::find(all.begin(), all.end(), d) == all.end()) all.push_back(d);
  return static_cast<uint32_t>(all.size());
}

void TNYLDevice::AnswerBegins() {
  if (!FSent || FReadChars > 0 || FAskedWaitMs == 0) return;
  const uint64_t took = MonoMs() - FSentAt;
  if (took > FAskedWaitMs)
    FLedger.CameLate(FSentUnit, took, MonoMs());
  else
    FLedger.CameInTime(FSentUnit, MonoMs());
}

void TNYLDevice::SeenEmpty() {
  FEmptyAt = MonoMs();
  if (!FSettleDropping) FLedger.LineSeenEmpty(FEmptyAt);
}

bool TNYLDevice::ReceiveByte(uint8_t& B) {
  if (FLine && FLine->ReceiveByte(B)) {
    AnswerBegins();
    ++FReadChars;
    FLastReadAt = MonoMs();
    KeepRead(&B, 1);
    return true;
  }
  SeenEmpty();
  return false;
}

void TNYLDevice::ReceiveFailed() { GiveUp(false); }

bool TNYLDevice::RECIVEBLOCK(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) {
  if (Len == 0) return true;
  DebugLogVerbose(StrFmt("RECIVEBLOCK(): wait %d byte[s]", static_cast<int>(Len)));
  if (!FLine || !FLine->ReceiveBlock(Buf, Len, LimitMs)) {
    SeenEmpty();
    ReceiveFailed();
    return false;
  }
  AnswerBegins();
  FReadChars += Len;
  FLastReadAt = MonoMs();
  KeepRead(Buf, Len);
  Dump("RECIVEBLOCK():", Buf, Len, 0, 0);
  return true;
}

bool TNYLDevice::ReceiveLine(std::string& S, bool Marked) { return ReceiveUntil(S, 13, Marked); }

bool TNYLDevice::ReceiveUntil(std::string& S, uint8_t Terminator, bool Marked) {
  if (!FLine || !FLine->Ready()) return false;
  S.clear();
  for (int32_t pass = 0; pass < LinePasses; ++pass) {
    uint8_t b;
    while (static_cast<int32_t>(S.size()) < MaxLine && ReceiveByte(b)) {
      if (b == Terminator) return true;
      S += static_cast<char>(b);
    }
    if (static_cast<int32_t>(S.size()) >= MaxLine) break;
    SleepMs(10);
  }
  // Bytes came: with Marked, the request's own answer, refused.
  if (Marked && !S.empty())
    GiveUp(FNothingKeptAtSend, true);
  else
    ReceiveFailed();
  return false;
}

bool TNYLDevice::WaitForByte(uint8_t B, uint32_t LimitMs) {
  constexpr uint32_t kRoundMs = 20;
  const uint32_t passes = LimitMs / kRoundMs;
  // A line that keeps bringing other bytes is read no longer than the
  // rounds last.
  const uint64_t deadline = MonoMs() + (static_cast<uint64_t>(passes) + 1) * kRoundMs;
  for (uint32_t pass = 0;;) {
    uint8_t b;
    bool over = false;
    while (!over && ReceiveByte(b)) {
      if (b == B) return true;
      over = MonoMs() >= deadline || IsTerminated();
    }
    if (over || ++pass > passes) break;
    SleepMs(kRoundMs);
    if (IsTerminated()) break;
  }
  ReceiveFailed();
  return false;
}

bool TNYLDevice::WaitingData(int32_t& Count) {
  if (!FLine || !FLine->WaitingData(Count)) return false;
  if (Count == 0) SeenEmpty();
  return true;
}

uint32_t TNYLDevice::AnswerWaitMs(uint32_t WaitMs) {
  // Asked for the request on the line: that request's wait (the unit it
  // asked, and whether it is quiet); before a send, the unit asked now.
  if (FSent && FReadChars == 0) {
    FAskedWaitMs = WaitMs;
    return FLedger.AnswerWaitMs(FSentUnit, FSentKey, WaitMs, GuardMs(kGuardChars), MonoMs());
  }
  return FLedger.AnswerWaitMs(FUnit, 0, WaitMs, GuardMs(kGuardChars), MonoMs());
}

int32_t TNYLDevice::WaitForAnswer(uint32_t FirstMs, uint8_t SpeedCode, size_t Sent, size_t Whole) {
  constexpr uint64_t kBitsPerChar = 10;
  constexpr uint64_t kStep = 10;  // a stop request is seen within one step
  const uint64_t baud = NYLSpeed(SpeedCode);
  auto wireMs = [&](size_t Chars) { return (Chars * kBitsPerChar * 1000 + baud - 1) / baud; };
  const uint64_t limit = MonoMs() + FirstMs + wireMs(Sent + Whole);
  for (;;) {
    int32_t count = 0;
    if (!WaitingData(count)) return -1;
    const uint64_t now = MonoMs();
    // Short of Whole is no failure by itself (a short answer may be whole):
    // the caller decides and gives the request up.
    if (count >= static_cast<int32_t>(Whole) || now >= limit || IsTerminated()) return count;
    const uint64_t step = std::min(kStep, limit - now);
    if (count > 0) {
      // Part of the answer is in: the rest takes its time on the line.
      SleepMs(static_cast<int32_t>(std::clamp<uint64_t>(wireMs(Whole - static_cast<size_t>(count)), 1, step)));
    } else {
      WaitLine(static_cast<uint32_t>(step));
    }
  }
}

void TNYLDevice::WaitLine(uint32_t Ms) {
  const uint64_t before = MonoMs();
  // Nothing came and no time passed on the device's clock (a test's clock
  // that moves only when slept on): let it pass there too.
  if ((!FLine || !FLine->WaitReadable(Ms)) && MonoMs() == before) SleepMs(static_cast<int32_t>(Ms));
}

uint32_t TNYLDevice::AnswersOutstanding() { return FLedger.Outstanding(MonoMs()); }

uint32_t TNYLDevice::AnswersAwaited() { return FLedger.Awaited(MonoMs()); }

bool TNYLDevice::AnswerInDoubt() { return FLedger.InDoubt(FUnit, MonoMs()); }

bool TNYLDevice::AnswerInDoubtOnlyOf(const std::string& Request) {
  const uint64_t key = KeyOf(KeyBasis, reinterpret_cast<const uint8_t*>(Request.data()), Request.size());
  return FLedger.InDoubtOnlyOf(FUnit, key, MonoMs());
}

uint64_t TNYLDevice::DoubtLeftMs() {
  const uint64_t now = MonoMs(), end = FLedger.DoubtEndsAt(FUnit, now);
  return end > now ? end - now : 0;
}

bool TNYLDevice::WaitOutDoubt(uint32_t LimitMs) {
  const uint64_t from = MonoMs();
  uint64_t end = FLedger.DoubtEndsAt(FUnit, from);
  if (end == 0) return true;
  if (end > from + LimitMs || !FLine) return false;
  DebugLogVerbose(StrFmt("waiting %u ms for the answers outstanding to pass", static_cast<unsigned>(end - from)));
  // The end is looked at afresh at every step: a late answer seen while
  // waiting puts a unit learned quiet in doubt again, and its answers given
  // up may pass later than those waited for at first.
  while ((end = FLedger.DoubtEndsAt(FUnit, MonoMs())) != 0) {
    if (IsTerminated() || end > from + LimitMs) return false;
    int32_t count = 0;
    if (!WaitingData(count)) return false;
    if (count > 0) {
      // A late answer: of the unit of the request last sent, which learns
      // how late its answers come as a purge's late answer teaches it.
      LearnLateAnswer(FEmptyAt);
      FLump.Clear();
      KeepLump(count);
      LateSeen(count, "dropped while answers are in doubt");
      if (!FLine->Purge()) return false;
      continue;
    }
    const uint64_t now = MonoMs();
    WaitLine(static_cast<uint32_t>(std::clamp<uint64_t>(end > now ? end - now : 1, 1, INYLTransport::StopStepMs)));
  }
  return true;
}

uint32_t TNYLDevice::CharsMs(uint64_t Chars) const {
  constexpr uint64_t kBitsPerChar = 10;
  const uint64_t baud = static_cast<uint64_t>(std::max<int32_t>(FBaud, 1));
  return static_cast<uint32_t>(std::min<uint64_t>((Chars * kBitsPerChar * 1000 + baud - 1) / baud, UINT32_MAX));
}

uint32_t TNYLDevice::GuardMs(uint32_t Chars) const { return CharsMs(Chars) + (FLine ? FLine->DelayMs() : 0); }

uint32_t TNYLDevice::SettleMs(uint64_t Waited) const {
  uint64_t quiet = std::min<uint64_t>(Waited, MaxSettleMs);
  // Answers were seen to come later than that: the settle covers it (as
  // far as LateBoundMs).
  const uint64_t late = std::min<uint64_t>(FLedger.LateMs(), LateBoundMs);
  if (late > Waited)
    quiet = std::max<uint64_t>(quiet, std::min<uint64_t>(late - Waited + GuardMs(kGuardChars), LateBoundMs));
  return static_cast<uint32_t>(quiet);
}

uint64_t TNYLDevice::OwnAnswerDue() const {
  // An answer of the shape just read takes its characters' time and the
  // device's latency.
  if (FAnswerSeen) return FSentAt + FLatencyMs + CharsMs(uint64_t{FSentChars} + FReadChars);
  return FSentAt + FLongestWaitMs;
}

void TNYLDevice::LateSeen(int32_t Count, const char* Where, bool Settles, bool Known) {
  ++FLateSeen;
  const uint64_t now = MonoMs();
  const uint32_t outstanding = FLedger.Outstanding(now);
  const bool lump = FAnswerCounter && !FLump.Bytes.empty();
  auto answers = [&](uint32_t Unit) { return FAnswerCounter(Unit, FLump.Bytes.data(), FLump.Bytes.size()); };
  // Charged to the unit of the request last sent only where no other unit
  // awaits answers (or the driver knows): else the bytes may be another
  // unit's answer, and settle nothing unless the counter tells whose (told).
  bool told = false;
  const std::function<bool(uint32_t)> of = [&](uint32_t U) {
    told = true;
    return answers(U) > 0;
  };
  const std::optional<uint32_t> unit =
      Known ? std::optional<uint32_t>(FSentUnit) : FLedger.UnitOf(FSentUnit, lump ? of : nullptr, now);
  // Nothing outstanding explains it; nor, where the bytes kept hold more
  // whole answers of the unit than the line had outstanding, the answers
  // beyond them (one of them answers a request answered before: the right
  // answer behind a copy of an earlier one that was taken). Bytes that
  // begin with the answer taken last are that answer come again (a copy
  // ahead of a later request's): it puts nothing taken in doubt.
  const size_t held = lump && unit ? answers(*unit) : 0;
  const std::vector<uint8_t>& taken = FLastTaken.Bytes;
  const bool again = lump && !taken.empty() && FLump.Bytes.size() >= taken.size() &&
                     std::equal(taken.begin(), taken.end(), FLump.Bytes.begin());
  if (outstanding == 0 || held > outstanding + (again ? 1 : 0)) ++FLateUnexplained;
  if (unit) {
    // The bytes kept hold that many whole answers: the answers held behind
    // a late one came with it. Their sizes tell which outstanding answers
    // they may be.
    // Fewer bytes than any clean answer the line took are no whole answer:
    // they settle none given up (bytes behind an answer refused for them
    // would otherwise leave a held answer unawaited).
    const bool whole = FFewestAnswerChars == 0 || static_cast<uint32_t>(std::max(Count, 0)) >= FFewestAnswerChars;
    size_t settles = Settles && whole ? 1 : 0;
    std::vector<size_t> sizes;
    if (Settles && lump) {
      settles = std::max<size_t>(settles, held);
      sizes = AnswerSizes(*unit, 0, held);
    }
    FLedger.LateSeen(*unit, settles, now, sizes);
    if (Settles && told) SettleAnswersBehind(*unit, now);
  } else {
    FLedger.LateSeenOfUnknownUnit(FSentUnit, now);
  }
  FLump.Clear();
  DebugLogVerbose(StrFmt("late bytes %s: %d", Where, static_cast<int>(Count)));
}

size_t TNYLDevice::AnswersEnd(const std::vector<uint8_t>& Bytes, uint32_t Unit, size_t At, size_t Whole) const {
  // The count from the start grows with the bytes counted.
  size_t lo = 1, hi = Bytes.size() - At;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (FAnswerCounter(Unit, Bytes.data() + At, mid) >= Whole)
      hi = mid;
    else
      lo = mid + 1;
  }
  return hi;
}

std::vector<size_t> TNYLDevice::AnswerSizes(uint32_t Unit, size_t At, size_t Whole) const {
  std::vector<size_t> sizes;
  for (size_t n = 1, end = 0; n <= Whole; ++n) {
    const size_t next = AnswersEnd(FLump.Bytes, Unit, At, n);
    sizes.push_back(next - end);
    end = next;
  }
  return sizes;
}

void TNYLDevice::SettleAnswersBehind(uint32_t Unit, uint64_t Now) {
  const std::vector<uint8_t>& bytes = FLump.Bytes;
  auto answers = [&](uint32_t U, size_t From, size_t Len) { return FAnswerCounter(U, bytes.data() + From, Len); };
  for (size_t at = 0;;) {
    // Where Unit's answers end: the fewest bytes from at that hold as many.
    at += AnswersEnd(bytes, Unit, at, answers(Unit, at, bytes.size() - at));
    if (at >= bytes.size()) return;
    // Right there, answers of the one unit awaiting them that the counter
    // finds there: bytes of no such unit, or that several units' counts
    // find answers in, end it.
    const std::optional<uint32_t> next =
        FLedger.AwaitingUnitOf([&](uint32_t U) { return answers(U, at, bytes.size() - at) > 0; }, Now);
    if (!next) return;
    Unit = *next;
    const size_t whole = answers(Unit, at, bytes.size() - at);
    FLedger.LateSeen(Unit, whole, Now, AnswerSizes(Unit, at, whole));
  }
}

void TNYLDevice::LateAnswerTaken() {
  if (!FSent || FReadChars == 0) return;
  FLump.Clear();
  FExchange.Clear();
  LateSeen(static_cast<int32_t>(std::min<uint32_t>(FReadChars, INT32_MAX)), "taken for another request's answer", true,
           true);
}

void TNYLDevice::KeepLump(int32_t Count) {
  if (!FAnswerCounter || !FLine || !FLine->CountIsLocal()) return;
  for (int32_t n = 0; n < Count && FLump.Whole; ++n) {
    uint8_t b = 0;
    if (!FLine->ReceiveByte(b)) {
      FLump.Whole = false;
      break;
    }
    FLump.Add(&b, 1);
  }
}

bool TNYLDevice::Purge() { return PurgeLine(true); }

void TNYLDevice::SettleBeforeSend(const uint8_t* Buf, uint16_t Len) {
  if (!FSettleDeferred || (FSent && FReadChars == 0)) return;
  FSettleDeferred = false;
  // The same request of the same unit, while only its own give-ups are
  // kept: what comes in its answer time is its own answer, or that of its
  // asking before, which answers the same question.
  if (FUnit == FDeferredUnit && KeyOf(KeyBasis, Buf, Len) == FDeferredKey &&
      FLedger.KeptOnlyOf(FDeferredUnit, FDeferredKey, MonoMs())) {
    DebugLogVerbose("the request given up is asked again unchanged: no settle before it");
    FSettleMs = FSettleAfterMs = 0;
    return;
  }
  PurgeLine(false);
}

bool TNYLDevice::PurgeLine(bool MayDefer) {
  if (!FLine) return false;
  // A quiet request's settle costs a silent meter's every repeat its wait
  // once more. Its own answers were learned not to come (a unit quiet as a
  // whole is not enough: on a line that names no units that is another
  // meter's silence, and this request's answer may be merely held and be
  // dropped by the settle, sparing its poll); where the line keeps
  // no other give-up, a late answer that comes all the same can be only
  // that request's, and is in doubt as ever: the settle waits for the next
  // send, which goes out at once when it asks the same again (see
  // SettleBeforeSend). Bytes waiting now end the quiet: settled now. Where
  // the count of waiting bytes asks the far end, the settle is not moved
  // into another unit's request (each of its looks an exchange there).
  int32_t waiting = 0;
  FSettleDeferred = MayDefer && FSettleMs != 0 && !FSettleCounted && FSendsInExchange == 1 &&
                    FLedger.RequestQuiet(FSentUnit, FSentKey) && FLedger.KeptOnlyOf(FSentUnit, FSentKey, MonoMs()) &&
                    FLine->CountIsLocal() && WaitingData(waiting) && waiting == 0;
  if (FSettleDeferred) {
    FDeferredUnit = FSentUnit;
    FDeferredKey = FSentKey;
  }
  const bool settled = FSettleMs == 0 || FSettleDeferred || Settle();
  ExchangeAnswered();
  FSent = false;
  FLump.Clear();
  // What waits now came after the request before it was given up or
  // answered: a late answer. Where counting asks the far end, it is looked
  // at only while an answer is awaited (a quiet unit's do not come).
  const uint64_t emptyAt = FEmptyAt;
  int32_t count = 0;
  if ((FLine->CountIsLocal() || AnswersAwaited() > 0) && WaitingData(count) && count > 0) {
    // It came after the line was last seen empty, that much at least after
    // the send of the request given up last (also when it is found only
    // after its outstanding time); a line that never fell quiet teaches
    // nothing. Seen empty a little before (a driver's pause after the
    // settle), it is taken to have come now: a settle that covers only the
    // last empty look would end before such an answer every time.
    if (settled) LearnLateAnswer(emptyAt);
    KeepLump(count);
    LateSeen(count, "dropped before a request");
  }
  return FLine->Purge();
}

void TNYLDevice::LearnLateAnswer(uint64_t EmptyAt) {
  const uint64_t now = MonoMs();
  FLedger.LearnLateness(FSentUnit, now - EmptyAt <= MaxSettleMs ? now : EmptyAt, EmptyAt, now);
}

void TNYLDevice::RequestGivenUp() {
  // The driver refused what it read (a receive that fails gives up by
  // itself, ReceiveFailed): where nothing was kept since the send, it was
  // the request's own answer, damaged.
  GiveUp(FReadChars > 0 && FNothingKeptAtSend);
}

void TNYLDevice::GiveUp(bool OwnRefused, bool Marked) {
  if (!FSent) return;
  FSent = false;
  FGivenUpAt = MonoMs();
  const uint64_t waited = FGivenUpAt - FSentAt;
  FLongestWaitMs = std::max(FLongestWaitMs, static_cast<uint32_t>(std::min<uint64_t>(waited, MaxSettleMs)));
  if (FReadChars == 0) FLongestSilentMs = std::max(FLongestSilentMs, waited);
  // A whole answer refused while no other request's answer was outstanding
  // (nor remembered) since the send is the request's own, damaged: it
  // settles the request and puts nothing in doubt, and the line settles
  // only for the rest of it that may follow.
  const bool own = OwnRefused && FLedger.Empty(FGivenUpAt);
  if (own) {
    FLedger.RefusedOwn(FSentUnit, FGivenUpAt);
  } else {
    // Bytes came and were refused: they may have been a late answer. Its
    // answer may still come: twelve times its wait, LateBoundMs at least (a
    // request refused before its wait ended: as long as one waited for in
    // full).
    FLedger.GivenUp(FSentUnit, FSentKey, FSentAt, FGivenUpAt, FReadChars == 0, FLongestSilentMs, FSentSizes);
  }
  // What it read heads the late bytes the settle drops (the rest of an
  // answer whose start it took).
  FGivenUpRead = std::move(FExchange);
  FExchange.Clear();
  // A quiet unit's answer is waited for as long as its request was, and so
  // is the rest of the request's own, which may follow. The rest of a marked
  // answer never passes for an answer: the line settles only as long as the
  // answer took to come (from the send to its last byte read; the read saw
  // the line quiet since), so that a rest that follows on is dropped.
  const uint64_t settled = own && Marked ? FLastReadAt - FSentAt : waited;
  FSettleAfterMs = static_cast<uint32_t>(std::min<uint64_t>(settled, MaxSettleMs));
  FSettleMs = own || FLedger.Quiet(FSentUnit, FSentKey) ? FSettleAfterMs : SettleMs(waited);
  FSettleCounted = FSettleSettles = false;
}

bool TNYLDevice::Settle() {
  constexpr uint64_t kBusyPauseMs = 10;
  // Quiet for FSettleMs while nothing comes; once bytes came (the late
  // answer), for FSettleAfterMs after the last of them.
  const uint64_t first = FSettleMs, after = std::min(FSettleAfterMs, FSettleMs);
  FSettleMs = FSettleAfterMs = 0;
  const bool counted = FSettleCounted, settles = FSettleSettles;
  FSettleCounted = FSettleSettles = false;
  const uint64_t limit = MonoMs() + 2 * first;
  int64_t dropped = 0;
  FLump = std::move(FGivenUpRead);
  FGivenUpRead.Clear();
  bool fellQuiet = false;
  // Nothing waiting: the line has been quiet since the request was given up.
  for (uint64_t quietSince = std::min(FGivenUpAt, MonoMs());;) {
    int32_t count = 0;
    if (!WaitingData(count)) break;
    if (count > 0) {
      // Bytes came: dropped, and quiet from now. The first of them came
      // after the line was last seen empty: that late at least after the
      // send of the oldest request given up.
      if (dropped == 0 && !counted) FLedger.LearnLateness(FSentUnit, FEmptyAt, FEmptyAt, MonoMs());
      dropped += count;
      FSettleDropping = true;
      KeepLump(count);
      if (!FLine->Purge()) break;
      quietSince = MonoMs();
    }
    const uint64_t now = MonoMs();
    const uint64_t quiet = dropped > 0 ? after : first;
    fellQuiet = now - quietSince >= quiet;
    if (fellQuiet || now >= limit || IsTerminated()) break;
    const uint64_t step = std::min({quiet - (now - quietSince), limit - now, uint64_t{INYLTransport::StopStepMs}});
    if (count == 0) WaitLine(static_cast<uint32_t>(step));
    // A line that keeps bringing bytes is looked at in short pauses.
    if (MonoMs() == now) SleepMs(static_cast<int32_t>(std::min<uint64_t>(step, kBusyPauseMs)));
  }
  if (dropped > 0 && (!counted || settles))
    LateSeen(static_cast<int32_t>(std::min<int64_t>(dropped, INT32_MAX)),
             counted ? "dropped behind an answer" : "dropped");
  FSettleDropping = false;
  FLump.Clear();
  return fellQuiet || dropped == 0;
}

bool TNYLDevice::MoreAfterAnswer() {
  constexpr uint64_t kBusyPauseMs = 10;
  const uint64_t at = MonoMs();
  int32_t count = 0;
  if (!WaitingData(count)) return false;
  // While an answer is outstanding, an answer whole sooner after its send
  // than any clean answer of the device came, or one that began to come
  // (the line seen empty before it) later than the device's answers ever
  // are due, may be the late one.
  // Another unit's late answer (answers that name their unit) cannot pass
  // for this one's: only an answer of this unit outstanding asks for care.
  const bool outstanding = AnswerInDoubt();
  const bool soon = at < FSentAt + FMinTookMs;
  const bool early = count == 0 && FSent && FAnswerSeen && outstanding &&
                     (soon || (FEmptyAt > FSentAt && FEmptyAt > OwnAnswerDue() + GuardMs(kGuardChars)));
  // Such an answer is taken only where every answer in doubt is of this
  // request asked before unchanged (the answer to the same question): an
  // answer of another request in doubt may be what came, however likely the
  // request's own held answer is (one that began to come after the
  // protocol's wait, within the longer wait the driver was given for it,
  // AnswerWaitMs). It may still be an earlier asking's, this request's own
  // then coming later: the oldest answer in doubt is settled, this
  // request's is outstanding, and the reads in doubt take it only when a
  // second reading agrees. Taken within the longer wait, its doubt is that
  // of the answer it may be, or of a request given up at its protocol's
  // wait (TAnswerLedger::TakenAsOwn), not twelve times its hold.
  const bool withinLongerWait = !soon && FAskedWaitMs > 0 && FEmptyAt > FSentAt + FAskedWaitMs;
  if (early && FLedger.InDoubtOnlyOf(FSentUnit, FSentKey, at)) {
    const auto count = static_cast<int32_t>(std::min<uint32_t>(FReadChars, INT32_MAX));
    if (withinLongerWait) {
      LateSeen(count, "taken as their request's own", false, true);
      FLedger.TakenAsOwn(FSentUnit, FSentKey, FSentAt, FAskedWaitMs, MonoMs());
    } else {
      // The answer counter tells whose answer the bytes taken are, where
      // other units await answers too.
      FLump = FExchange;
      LateSeen(count, "taken as their request's own");
      FLedger.GivenUp(FSentUnit, FSentKey, FSentAt, MonoMs(), false, FLongestSilentMs, FSentSizes);
    }
    FSent = false;
    return false;
  }
  if (early) count = static_cast<int32_t>(std::min<uint32_t>(FReadChars, INT32_MAX));
  if (count == 0 && outstanding) {
    // A late answer may have been taken for this one, or may come right
    // behind it: wait until this request's own answer is due and a few
    // characters more.
    const uint64_t end = std::max(MonoMs(), OwnAnswerDue()) + GuardMs(kGuardChars);
    for (;;) {
      const uint64_t now = MonoMs();
      if (now >= end || IsTerminated()) break;
      WaitLine(static_cast<uint32_t>(std::min<uint64_t>(end - now, INYLTransport::StopStepMs)));
      if (!WaitingData(count) || count > 0) break;
      if (MonoMs() == now) SleepMs(static_cast<int32_t>(std::min<uint64_t>(end - now, kBusyPauseMs)));
    }
  }
  if (count > 0) {
    const bool lumpSettles = FAnswerCounter && FLine->CountIsLocal();
    // A late answer come this late after the send of the request given up
    // last (or this request's own, behind a late one): the settle after the
    // next request given up waits that long.
    if (AnswersOutstanding() > 0) FLedger.LearnLateness(FSentUnit, MonoMs(), FSentAt, MonoMs());
    // An answer come too early may also be a fault of this exchange's own:
    // it settles no outstanding answer. This request's own answer has not
    // come and may itself be held: it is outstanding, as a request given up
    // is (the unit showed), so that it is not taken for a later request's
    // once the answers outstanding before have passed.
    if (early) {
      LateSeen(count, "taken before their request's own could come", false);
      FLedger.GivenUp(FSentUnit, FSentKey, FSentAt, MonoMs(), false, FLongestSilentMs, FSentSizes);
    } else {
      // The answers held behind a late one come with it: where the driver
      // frames its answers, the settle's drop (these bytes and what comes
      // behind them until the line is quiet) settles as many as it holds
      // whole, else this settles one. No more than have come: with the
      // answer taken, or this request's own among them.
      LateSeen(count, "behind an answer", !lumpSettles);
    }
    // The answer is refused: the line settles before the repeat, at least
    // until this request's own answer is in (it may be the one still to
    // come), and the settle's drop is this late answer, counted now.
    const uint64_t now = MonoMs();
    const uint64_t own = std::max(OwnAnswerDue(), now) - now + GuardMs(kGuardChars);
    FGivenUpAt = now;
    FSettleMs = static_cast<uint32_t>(std::max<uint64_t>(SettleMs(now - FSentAt), own));
    FSettleAfterMs = static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(now - FSentAt, MaxSettleMs), own));
    FSettleCounted = !early;
    FSettleSettles = !early && lumpSettles;
    FGivenUpRead.Clear();
    FSent = false;
    return true;
  }
  FLastTaken = FExchange;
  if (FReadChars > 0)
    FFewestAnswerChars = FFewestAnswerChars == 0 ? FReadChars : std::min(FFewestAnswerChars, FReadChars);
  // A clean answer: how long the device takes to answer, beyond the time
  // of the exchange's characters on the line.
  if (FSent) {
    const uint64_t took = at - FSentAt, wire = CharsMs(uint64_t{FSentChars} + FReadChars);
    const auto latency = static_cast<uint32_t>(std::min<uint64_t>(took > wire ? took - wire : 0, MaxSettleMs));
    FLatencyMs = std::max(FLatencyMs, latency);
    const auto tookMs = static_cast<uint32_t>(std::min<uint64_t>(took, MaxSettleMs));
    FMinTookMs = FAnswerSeen ? std::min(FMinTookMs, tookMs) : tookMs;
    FAnswerSeen = true;
  }
  return false;
}

bool TNYLDevice::SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop) {
  FBaud = NYLSpeed(Mode);
  if (!FLine) return Transport == trNone;
  return FLine->SetMode(Mode, Bits, Stop);
}

bool TNYLDevice::SetControlLines(bool On) {
  if (!FLine) return Transport == trNone;
  return FLine->SetControlLines(On);
}

bool TNYLDevice::SetRTS(bool On) {
  if (!FLine) return Transport == trNone;
  return FLine->SetRTS(On);
}

bool TNYLDevice::SetParityMode() {
  bool noParity = false;
  GetParamBool("NOPARITY", noParity, false);
  if (noParity || !FBus) return false;
  uint8_t a1, a2;
  if (!Exchange(0, cmdReceiveOdd, a1, a2)) return false;
  Purge();
  return true;
}

bool TNYLDevice::SwitchChannel(bool On) {
  if (!FBus) return true;
  uint8_t a1, a2;
  return Exchange(On ? 1 : 0, cmdChannel, a1, a2);
}

bool TNYLDevice::ReadVCC(uint8_t& Raw) {
  if (!FBus) return false;
  uint8_t a1, a2;
  if (!Exchange(0, cmdSupply, a1, a2)) return false;
  Raw = a2;
  return true;
}

bool TNYLDevice::CanSetMode() { return !FLine || FLine->CanSetMode(); }

bool TNYLDevice::CheckConnection() {
  auto* tcp = dynamic_cast<TNYLTCPLine*>(FLine.get());
  return !tcp || tcp->CheckConnection();
}

void TNYLDevice::CloseConnection() {
  if (auto* tcp = dynamic_cast<TNYLTCPLine*>(FLine.get())) tcp->CloseConnection();
}

double TNYLDevice::BE2ToFloat(const uint8_t* P) { return Swap16(P); }
double TNYLDevice::BE4ToFloat(const uint8_t* P) { return Swap32(P); }
double TNYLDevice::BE6ToFloat(const uint8_t* P) {
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | P[i];
  return static_cast<double>(v);
}
uint16_t TNYLDevice::Swap16(const uint8_t* P) { return static_cast<uint16_t>((P[0] << 8) | P[1]); }
uint32_t TNYLDevice::Swap32(const uint8_t* P) {
  return (static_cast<uint32_t>(P[0]) << 24) | (static_cast<uint32_t>(P[1]) << 16) |
         (static_cast<uint32_t>(P[2]) << 8) | P[3];
}
