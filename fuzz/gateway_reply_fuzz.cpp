// Gateway reply lines: the control link connects to a peer on 127.0.0.1
// that greets it, takes its "GETVER" and answers with the input, then closes.
#include <thread>

#include "framework/voice/h323_gw_control.h"
#include "fuzz/harness.h"
#include "platform/net/socket.h"

namespace {

TTcpListener& Listener() {
  static TTcpListener* l = [] {
    auto* s = new TTcpListener;
    s->Listen("127.0.0.1", 0);
    return s;
  }();
  return *l;
}

}  // namespace

void FuzzOne(std::span<const uint8_t> Data) {
  std::string answer = FuzzText(Data);
  std::thread peer([&] {
    auto c = Listener().Accept(5000);
    if (!c) return;
    try {
      c->SendAll("220 hux47gw\r\n", 13, 1000);
      char buf[64];
      (void)c->Receive(buf, sizeof buf, 5000);  // the request line
      if (!answer.empty()) c->SendAll(answer.data(), answer.size(), 1000);
      c->Shutdown();
    } catch (const ESocketError&) {
    }
  });
  TH323GWControl link("127.0.0.1", Listener().LocalAddress().Port);
  if (link.Connect()) (void)TH323GWControl::ParseVersion(link.GetVersion());
  peer.join();
  (void)TH323GWControl::ParseVersion(answer);
}
