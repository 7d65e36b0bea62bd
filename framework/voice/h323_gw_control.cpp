/*
 * Holds a dialogue of one request line and one reply at a time with the gateway program. Connect
 * opens the socket and accepts the peer only after its greeting; the requests then go out through
 * SendLine and come back through ReadReply, which turn socket errors into return values. The
 * Connected flag gates every request. GetExchangePort has to run before Call, because the
 * PortNumber it stores becomes part of the CALL line.
 */
#include "framework/voice/h323_gw_control.h"

#include <algorithm>

#include "core/support/time_helpers.h"
#include "platform/rtl/clock.h"

namespace {

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// Reads a run of decimal digits at Pos (advanced past it); false without one
// or when the number exceeds Max.
bool ReadNumber(const std::string& S, size_t& Pos, int64_t Max, int64_t& Value) {
  size_t start = Pos;
  Value = 0;
  while (Pos < S.size() && IsDigit(S[Pos])) {
    Value = Value * 10 + (S[Pos] - '0');
    // Checked after every digit, so Value cannot overflow however long the run is: with Max 65535
    // the text "65536" fails at its fifth digit.
    if (Value > Max) return false;
    ++Pos;
  }
  return Pos > start;
}

// A configuration value that would change the shape of a request line.
bool BreaksLine(const std::string& Value) { return Value.find_first_of(" \r\n") != std::string::npos; }

const char* CallText(int Code) {
  switch (Code) {
    case 200:
      return "audio mode started";
    case -1:
      return "H323 gateway not response, my be audio mode started ?";
    case 520:
      return "unable start audio mode";
    case 521:
      return "specified ZAM not exist";
    case 522:
      return "gateway busy";
    case 523:
      return "specified ZAM is busy";
    case 524:
      return "invalid call token";
    case 525:
      return "unable to start audio for specified device";
    case 526:
      return "connection to remote endpoint cleared";
    default:
      return "bad response of H323 gateway";
  }
}

}  // namespace

TH323GWControl::TH323GWControl(const std::string& AHost, uint16_t APort) : Host(AHost.substr(0, 255)), Port(APort) {}

TH323GWControl::~TH323GWControl() { Quit(); }

bool TH323GWControl::Connect() {
  if (Connected) return true;
  TSockAddr to;
  try {
    to = ResolveAddress(Host, Port);
  } catch (const ESocketError&) {
    ErrorText = "host " + Host + " not found";
    HostUnknown = true;
    return false;
  }
  std::string dotted = to.Text();
  // Cuts the port off at the last colon; it is passed to the socket separately.
  dotted.erase(dotted.rfind(':'));
  try {
    FSocket.Connect(dotted, Port, ConnectWait);
  } catch (const ESocketError& e) {
    FSocket.Close();
    ErrorText = e.Message().rfind("socket", 0) == 0 ? "can't create control socket" : "can't connect to hux47gw";
    return false;
  }
  std::string text;
  // A missing greeting reads as -1 and is refused like a wrong code. Connected is still false
  // here, so the socket is closed directly; Quit would do nothing.
  if (ReadReply(text, GreetingWait) != 220) {
    FSocket.Close();
    ErrorText = "unknown hux47gw answer";
    return false;
  }
  Connected = true;
  HostUnknown = false;
  return true;
}

bool TH323GWControl::ConnectAndCheck(int Attempts, int PauseMs) {
  for (int attempt = 1;; ++attempt) {
    if (Connect()) break;
    if (HostUnknown) return false;
    // The pause also follows the last failed try: 3 attempts mean three pauses. The count is
    // tested after the try, so at least one is made even for zero Attempts.
    Delay(PauseMs);
    if (attempt >= Attempts) return false;
  }
  // Zero stands for not yet known. An unreadable version leaves it at zero without failing the
  // connection, and the next ConnectAndCheck asks again.
  if (Version == 0) {
    std::string v = GetVersion();
    if (!v.empty()) Version = ParseVersion(v);
  }
  return true;
}

int32_t TH323GWControl::ParseVersion(const std::string& Text) {
  size_t pos = 0;
  int64_t part[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && (pos >= Text.size() || Text[pos++] != '.')) return 0;
    if (!ReadNumber(Text, pos, 0x7FFF, part[i])) return 0;
  }
  if (pos != Text.size()) return 0;
  int64_t v = part[0] * 65536 + part[1] * 256 + part[2];
  // "1.2.3" gives 65536 + 512 + 3 = 66051. The sum is 64 bits wide because accepted parts can
  // exceed the result type: "32767.256.0" makes 2147483648, one above INT32_MAX, and returns 0.
  return v > INT32_MAX ? 0 : static_cast<int32_t>(v);
}

std::string TH323GWControl::GetVersion() {
  if (!Connected || !SendLine("GETVER")) return "";
  std::string text;
  if (ReadReply(text, RequestWait) != 200) return "";
  // The reply "200 1.2.3" leaves a blank before the version, which ParseVersion would reject; a
  // text of blanks only becomes empty.
  text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size() : text.find_first_not_of(' '));
  return text;
}

uint16_t TH323GWControl::GetExchangePort(const std::string& Name) {
  if (!Connected) return 0;
  // Stored before the request is sent, so Call uses this number even when the exchange port could
  // not be learned.
  PortNumber = PortNumberFromName(Name);
  if (!SendLine("getpsp " + std::to_string(PortNumber))) return 0;
  std::string text;
  if (ReadReply(text, RequestWait) != 200) return 0;
  size_t pos = text.find_first_not_of(' ');
  int64_t port;
  // The whole rest of the reply must be one number up to 65535: "200 5000" gives 5000, but any
  // text after the number gives 0.
  if (pos == std::string::npos || !ReadNumber(text, pos, 65535, port) || pos != text.size()) return 0;
  return static_cast<uint16_t>(port);
}

bool TH323GWControl::Call(const std::string& Alias, const std::string& IP, const std::string& CallID, uint8_t Addr,
                          uint8_t Channel, int32_t& Code) {
  Code = -1;
  if (!Connected) return false;
  // A blank separates the fields of the line and a line end would start another request, so such
  // values are refused before anything is sent.
  if (BreaksLine(Alias) || BreaksLine(IP) || BreaksLine(CallID)) {
    ErrorText = "invalid value in CALL request";
    return false;
  }
  std::string line = "CALL ";
  if (!Alias.empty()) line += Alias + "@";
  line +=
      IP + " " + std::to_string(PortNumber) + "*" + std::to_string(Addr) + "*" + std::to_string(Channel) + " " + CallID;
  if (!SendLine(line)) {
    ErrorText = "can't send request to control port H323 gateway";
    return false;
  }
  std::string text;
  Code = ReadReply(text, CallWait);
  ErrorText = CallText(Code);
  // Silence for CallWait counts as a placed call, as does a reply without a leading code, since
  // both read as -1. ErrorText is set on success too, so the result has to be judged by the return
  // value.
  return Code == 200 || Code == -1;
}

void TH323GWControl::Quit() {
  if (!Connected) return;
  // The outcome is ignored, as the connection is closed either way.
  SendLine("QUIT");
  FSocket.Shutdown();
  FSocket.Close();
  Connected = false;
}

bool TH323GWControl::SendLine(const std::string& Line) {
  std::string data = Line + "\r\n";
  try {
    FSocket.SendAll(data.data(), data.size(), RequestWait);
    return true;
  } catch (const ESocketError&) {
    return false;
  }
}

int TH323GWControl::ReadReply(std::string& Text, int WaitMs) {
  Text.clear();
  // Tests the socket and not Connected, because Connect reads the greeting before it sets that
  // flag.
  if (!FSocket.IsOpen()) return -1;
  std::string data;
  char buf[ReplyMax];
  try {
    int n = FSocket.Receive(buf, sizeof buf, WaitMs);
    if (n <= 0) return -1;
    data.assign(buf, static_cast<size_t>(n));
    // the rest of a reply split over several segments follows closely
    const uint64_t deadline = MonoMs() + static_cast<uint64_t>(WaitMs);
    // Ends at a line feed, a full 1024 bytes, a gap of 200 ms or the deadline. The deadline starts
    // with the first piece, so a reply may take up to about twice WaitMs.
    while (data.find('\n') == std::string::npos && data.size() < sizeof buf) {
      const uint64_t now = MonoMs();
      if (now >= deadline) break;
      const int gap = static_cast<int>(std::min<uint64_t>(ReplyGap, deadline - now));
      n = FSocket.Receive(buf, sizeof buf - data.size(), gap);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  } catch (const ESocketError&) {
    // When the socket fails after some bytes have come, those are still evaluated.
    if (data.empty()) return -1;
  }
  size_t end = data.find('\n');
  // Only the first line counts; bytes received behind it are dropped.
  if (end != std::string::npos) data.erase(end);
  size_t pos = 0;
  int64_t code;
  if (!ReadNumber(data, pos, 999999999, code)) return -1;
  // The limit counts from the start of the reply, code included, and the filter below also removes
  // the carriage return.
  const size_t limit = std::min<size_t>(data.size(), ReplyTextLimit);
  for (; pos < limit; ++pos)
    if (static_cast<uint8_t>(data[pos]) >= 0x20) Text += data[pos];
  return static_cast<int>(code);
}

TZAMGatewayFactory H323GatewayFactory() {
  // Creating the control opens no connection; that waits for Connect or ConnectAndCheck.
  return [](const std::string& Host, uint16_t Port) -> std::unique_ptr<IZAMGatewayControl> {
    return std::make_unique<TH323GWControl>(Host, Port);
  };
}
