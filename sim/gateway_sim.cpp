/*
 * Plays a line-based text gateway that answers from a script. RequestEnd cuts the incoming bytes
 * at each newline, Answer matches the cut line against the commands and picks a reply, and Line
 * adds the configured line end. The setters change that script under the guard from Hold, while
 * splits and refusals go into the peer's fault queue.
 */
#include "sim/gateway_sim.h"

#include <exception>

#include "sim/models.h"

namespace {

// A request line without its line end.
std::string LineText(const TSimBytes& Request) {
  std::string s(Request.begin(), Request.end());
  // The newline has to go first, since only then is a carriage return before it the last
  // character: "GETVER\r\n" becomes "GETVER".
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

}  // namespace

void TSimGateway::SetGreeting(const std::string& Line) {
  auto g = Hold();
  FGreeting = Line;
}

void TSimGateway::SetVersionReply(const std::string& Line) {
  auto g = Hold();
  FVersionReply = Line;
}

void TSimGateway::MapBusPort(int32_t PortNumber, uint16_t UdpPort) {
  auto g = Hold();
  FBusPorts[PortNumber] = UdpPort;
}

void TSimGateway::SetPortReply(const std::string& Line) {
  auto g = Hold();
  FPortReply = Line;
}

void TSimGateway::SetCallReply(const std::string& Line) {
  auto g = Hold();
  FCallReply = Line;
}

void TSimGateway::SetLineEnd(const std::string& End) {
  auto g = Hold();
  FLineEnd = End;
}

void TSimGateway::SetSplit(int Bytes, int GapMs) {
  auto g = Hold();
  // Clearing first makes a new setting replace the old one instead of adding to it; with Bytes 0
  // or less only the clearing is left.
  ClearFaults(TSimFaultKind::Split);
  if (Bytes > 0) Inject(TSimFaultKind::Split, Bytes, GapMs, -1);
}

void TSimGateway::RefuseNext(int Count) {
  auto g = Hold();
  ClearFaults(TSimFaultKind::Refuse);
  if (Count > 0) Inject(TSimFaultKind::Refuse, 0, 0, Count);
}

std::vector<std::string> TSimGateway::Requests() const {
  std::vector<std::string> out;
  // The qualified name reaches the base class's raw list; plain Requests() would call this method
  // again without end.
  for (const auto& r : TSimPeer::Requests()) out.push_back(LineText(r));
  return out;
}

std::string TSimGateway::Describe(const TSimBytes& Request) { return "gateway " + LineText(Request); }

TSimBytes TSimGateway::Line(const std::string& Text) const {
  std::string s = Text + FLineEnd;
  return TSimBytes(s.begin(), s.end());
}

// The empty case is handled apart because Line("") would still send a bare line end.
TSimBytes TSimGateway::Greeting() { return FGreeting.empty() ? TSimBytes{} : Line(FGreeting); }

TSimCut TSimGateway::RequestEnd(const TSimBytes& Pending) {
  for (size_t i = 0; i < Pending.size(); ++i)
    if (Pending[i] == '\n') return TSimCut::Request(i + 1);
  return TSimCut::NeedMore();
}

TSimAnswer TSimGateway::Answer(const TSimBytes& Request) {
  const std::string req = LineText(Request);
  TSimAnswer a;
  std::string reply;
  if (req == "QUIT") {
    a.Close = true;
  } else if (req == "GETVER") {
    reply = FVersionReply;
  } else if (req.rfind("getpsp ", 0) == 0) {
    if (!FPortReply.empty()) {
      reply = FPortReply;
    } else {
      // Stays -1 when stoi throws, for text without a leading number or one out of range, so the
      // lookup normally ends in "500 unknown port". Trailing text is ignored: "getpsp 12x" looks
      // up 12.
      int32_t number = -1;
      try {
        number = std::stoi(req.substr(7));
      } catch (const std::exception&) {
      }
      auto it = FBusPorts.find(number);
      reply = it != FBusPorts.end() ? "200 " + std::to_string(it->second) : "500 unknown port";
    }
  } else if (req.rfind("CALL ", 0) == 0) {
    reply = FCallReply;
  } else {
    reply = "500 unknown command";
  }
  // An empty reply leaves the frame unset, which is how QUIT and a CALL with an empty script stay
  // silent.
  if (!reply.empty()) a.Frame = Line(reply);
  return a;
}

extern const TSimModelInfo SimGatewayModel = {"gateway", TSimFrontKind::Tcp, MakeSimModel<TSimGateway>,
                                              "gateway program hux47gw, control side"};
