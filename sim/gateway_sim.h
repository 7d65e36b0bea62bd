// Simulated gateway program hux47gw: the control side over TCP, written from
// the control protocol's description. Each connection gets the greeting, then
// the program answers "GETVER", "getpsp N" (from a table of bus port numbers
// to UDP ports, typically the bus box simulator's UDP front end), "CALL ..."
// and ends at "QUIT". Replies are scripted: any greeting or none, any version
// reply, a fixed getpsp reply, a CALL reply or silence, replies split over
// two TCP segments, and connections closed at once (refused). Every request
// line is recorded. Connections are served one after another from one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/socket.h"

class TSimGateway {
 public:
  TSimGateway() = default;
  ~TSimGateway() { Stop(); }
  TSimGateway(const TSimGateway&) = delete;
  TSimGateway& operator=(const TSimGateway&) = delete;

  // Binds Host:Port (port 0: any free port) and starts serving; raises ESocketError.
  void Start(const std::string& Host, uint16_t Port);
  void Stop();
  uint16_t Port() const { return FListener.LocalAddress().Port; }

  // ---- script (set while no request is in flight) ----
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
  // Replies go out as their first Bytes bytes, then the rest after GapMs (0: whole).
  void SetSplit(int Bytes, int GapMs);
  // What ends every reply line ("\r\n" unless set; "" sends bare text).
  void SetLineEnd(const std::string& End);
  // The next Count connections are closed at once, without a greeting.
  void RefuseNext(int Count);

  // ---- record ----
  // Every request line, without its line end, in order.
  std::vector<std::string> Requests() const;
  void ClearRequests();
  // Waits until at least Count request lines were recorded (at most TimeoutMs).
  bool WaitForRequests(size_t Count, int TimeoutMs) const;
  int Connections() const { return FConnections.load(); }

 private:
  void Run();
  void Serve(TTcpClient& Conn);
  void Reply(TTcpClient& Conn, const std::string& Line);
  std::string Answer(const std::string& Request, bool& Quit);

  TTcpListener FListener;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  mutable std::mutex FLock;
  mutable std::condition_variable FRecorded;
  std::string FGreeting = "220 hux47gw ready";
  std::string FVersionReply = "200 2.0.3";
  std::map<int32_t, uint16_t> FBusPorts;
  std::string FPortReply;
  std::string FCallReply = "200 audio mode started";
  int FSplitBytes = 0;
  int FSplitGapMs = 0;
  int FRefuse = 0;
  std::string FLineEnd = "\r\n";
  std::vector<std::string> FRequests;
};
