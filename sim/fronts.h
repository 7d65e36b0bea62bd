// Fronts of a simulated peer over real transports: a pseudo-terminal (a
// serial instrument), a UDP socket (one request per datagram) and a TCP
// listener (a byte stream per connection). Each serves its peer from its own
// thread until stopped; answer pieces with a delay are sent after that delay
// (real time: the fronts never use the clock seam, so tests may fake time
// around them), later answers coming after them; an overtakable piece is
// sent when due, before later answers that are due first. A delayed piece
// is held for as long as it says (10 s and more too) while the front serves
// on: the answer of an instrument on a line goes to the connection that is
// there when it is due, another peer's ends with its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net/socket.h"
#include "platform/serial/serial_line.h"
#include "sim/peer.h"

class TSimFront : public ISimOutlet {
 public:
  // How long one wait of the serving thread lasts at most (it looks at the
  // stop flag between waits).
  static constexpr int PollMs = 20;

  ~TSimFront() override;
  TSimFront(const TSimFront&) = delete;
  TSimFront& operator=(const TSimFront&) = delete;

  // Ends the serving thread (and what the front holds open). Sub-classes
  // call it from their destructor.
  virtual void Stop();
  bool Running() const { return FThread.joinable(); }
  // Where a client reaches the front: "host:port" or the pty's device.
  virtual std::string Where() const = 0;

 protected:
  // Peer is borrowed and must outlive the front.
  explicit TSimFront(TSimPeer& Peer) : FPeer(Peer) {}
  // Attaches to the peer and starts the thread running Step until stopped.
  void Launch();
  // One bounded wait (about PollMs, StepWaitMs) and what came in.
  virtual void Step() = 0;
  // How long a step may wait: PollMs, less when a held piece is due sooner.
  int StepWaitMs() const;
  // Forgets the held pieces (their connection ended).
  void DropHeld();
  // Sends answer pieces with their delays; false when a send failed or a
  // piece closes the connection.
  bool Deliver(const std::vector<TSimChunk>& Chunks);
  // Puts bytes on the transport (the serving thread or a Push).
  virtual bool Put(const TSimBytes& Bytes) = 0;
  bool Stopping() const { return FStop.load(); }

  TSimPeer& FPeer;

 private:
  // Sends the held pieces that are due (the serving thread, between two
  // steps).
  void SendDue();
  // Holds Bytes until Due.
  void Later(std::chrono::steady_clock::time_point Due, const TSimBytes& Bytes);

  std::thread FThread;
  std::atomic<bool> FStop{false};
  // Pieces of delayed answers and those held behind them, in the order they
  // are due, sent when due while the front serves on; when the last piece
  // that may not be overtaken is due.
  struct TLater {
    std::chrono::steady_clock::time_point Due;
    TSimBytes Bytes;
  };
  std::vector<TLater> FLater;
  std::chrono::steady_clock::time_point FInOrderDue{};
};

class TSimUdpFront : public TSimFront {
 public:
  explicit TSimUdpFront(TSimPeer& Peer) : TSimFront(Peer) {}
  ~TSimUdpFront() override { Stop(); }
  // Binds Host:Port (port 0: any free port) and starts serving; raises ESocketError.
  void Start(const std::string& Host, uint16_t Port);
  void Stop() override;
  uint16_t Port() const { return FSocket.LocalAddress().Port; }
  std::string Where() const override { return FSocket.LocalAddress().Text(); }
  // Sends to the client that sent the last request.
  bool Push(const TSimBytes& Bytes) override;

 protected:
  void Step() override;
  bool Put(const TSimBytes& Bytes) override;

 private:
  TUdpSocket FSocket;
  std::mutex FClientLock;
  TSockAddr FClient;
  bool FHasClient = false;
};

class TSimPtyFront : public TSimFront {
 public:
  explicit TSimPtyFront(TSimPeer& Peer) : TSimFront(Peer) {}
  ~TSimPtyFront() override { Stop(); }
  // Creates the pseudo-terminal and starts serving; false when it cannot.
  bool Start();
  void Stop() override;
  // The device a serial port opens.
  const std::string& SlavePath() const { return FPty.SlavePath(); }
  std::string Where() const override { return FPty.SlavePath(); }
  bool Push(const TSimBytes& Bytes) override { return Put(Bytes); }

 protected:
  void Step() override;
  bool Put(const TSimBytes& Bytes) override;

 private:
  TPty FPty;
  std::mutex FWriteLock;
  TSimStream FStream;
};

// One client at a time: a new connection replaces the one before (after what
// the old one had sent is read).
class TSimTcpFront : public TSimFront {
 public:
  explicit TSimTcpFront(TSimPeer& Peer) : TSimFront(Peer) {}
  ~TSimTcpFront() override { Stop(); }
  // Accepted connections get a receive buffer of Bytes (0: the system's),
  // so that a peer that stops reading soon fills the client's send path.
  // Set before Start.
  void SetReceiveBuffer(int Bytes) { FReceiveBuffer = Bytes; }
  // Binds Host:Port (port 0: any free port) and starts serving; raises ESocketError.
  void Start(const std::string& Host, uint16_t Port);
  void Stop() override;
  uint16_t Port() const { return FListener.LocalAddress().Port; }
  std::string Where() const override { return FListener.LocalAddress().Text(); }
  // Ends the current connection (the client sees it at once).
  void DropConnection();
  bool Push(const TSimBytes& Bytes) override { return Put(Bytes); }

 protected:
  void Step() override;
  bool Put(const TSimBytes& Bytes) override;

 private:
  // Reads what the connection has (waiting at most WaitMs); false when it ended.
  bool ReadConnection(int WaitMs);
  void CloseConnection();

  TTcpListener FListener;
  int FReceiveBuffer = 0;
  std::mutex FConnLock;  // guards FConn against sends from other threads
  std::unique_ptr<TTcpClient> FConn;
  std::atomic<bool> FDrop{false};
  TSimStream FStream;
};

enum class TSimFrontKind { Pty, Udp, Tcp };

// Starts a front of Kind for Peer (Host and Port are not used by a pty);
// raises ESocketError, or returns nullptr when a pty cannot be made.
std::unique_ptr<TSimFront> StartSimFront(TSimFrontKind Kind, TSimPeer& Peer, const std::string& Host, uint16_t Port);
const char* SimFrontName(TSimFrontKind Kind);
