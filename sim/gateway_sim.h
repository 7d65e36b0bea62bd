// Simulated gateway program hux47gw: the control side over TCP, written from
// the control protocol's description. Each connection gets the greeting, then
// the program answers "GETVER", "getpsp N" (from a table of bus port numbers
// to UDP ports, typically the bus box simulator's UDP front end), "CALL ..."
// and ends at "QUIT". Replies are scripted: any greeting or none, any version
// reply, a fixed getpsp reply, a CALL reply or silence. It is a simulated
// peer (sim/peer.h) on its own TCP front: every request line is recorded and
// faults (split replies, refused connections, ...) come from the peer's queue.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/fronts.h"
#include "sim/peer.h"

class TSimGateway : public TSimPeer {
 public:
  TSimGateway() = default;
  ~TSimGateway() override { Stop(); }

  // Binds Host:Port (port 0: any free port) and starts serving; raises ESocketError.
  void Start(const std::string& Host, uint16_t Port) { FFront.Start(Host, Port); }
  void Stop() { FFront.Stop(); }
  uint16_t Port() const { return FFront.Port(); }

  // ---- script ----
  // The greeting line; empty: none is sent.
  void SetGreeting(const std::string& Line);
  // The reply line to GETVER.
  void SetVersionReply(const std::string& Line);
  // The bus port number N of "getpsp N" is served on UdpPort ("200 <port>").
  void MapBusPort(int32_t PortNumber, uint16_t UdpPort);
  // A fixed reply line to every getpsp (empty: from the table, "500 ..." when unmapped).
  void SetPortReply(const std::string& Line);
  // The reply line to CALL; empty: silence.
  void SetCallReply(const std::string& Line);
  // What ends every reply line ("\r\n" unless set; "" sends bare text).
  void SetLineEnd(const std::string& End);

  // ---- faults (over the peer's queue) ----
  // Replies go out as their first Bytes bytes, then the rest after GapMs (0: whole).
  void SetSplit(int Bytes, int GapMs);
  // The next Count connections are closed at once, without a greeting.
  void RefuseNext(int Count);

  // Every request line, without its line end, in order.
  std::vector<std::string> Requests() const;

  std::string Describe(const TSimBytes& Request) override;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimAnswer Answer(const TSimBytes& Request) override;
  TSimBytes Greeting() override;

 private:
  TSimBytes Line(const std::string& Text) const;

  std::string FGreeting = "220 hux47gw ready";
  std::string FVersionReply = "200 2.0.3";
  std::map<int32_t, uint16_t> FBusPorts;
  std::string FPortReply;
  std::string FCallReply = "200 audio mode started";
  std::string FLineEnd = "\r\n";
  TSimTcpFront FFront{*this};  // last: stops before the script goes
};
