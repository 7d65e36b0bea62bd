// Blocking-style IPv4 sockets with deadlines: a TCP client, a TCP listener and
// a UDP socket (connected or not, with broadcast). Every wait is bounded; the
// deadlines run on the monotonic clock (MonoMs). Failures raise ESocketError
// with the system's own error text; a wait that ends without data is not a
// failure and is reported by the return value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/socket_error.h"
#include "platform/net/wake_event.h"

// An IPv4 address and port; Addr in network byte order.
struct TSockAddr {
  uint32_t Addr = 0;
  uint16_t Port = 0;
  std::string Text() const;  // "a.b.c.d:port"
};

// Resolves a dotted address or a host name to an IPv4 address. Raises
// ESocketError "host <name> not found" when it cannot.
TSockAddr ResolveAddress(const std::string& Host, uint16_t Port);
// The same without raising: false when the host is not found.
bool TryResolveAddress(const std::string& Host, uint16_t Port, TSockAddr& Addr);
// A port number as a setting writes it: decimal digits only, 1..65535.
bool ParseServicePort(const std::string& Text, uint16_t& Port);

// Waits until Fd is readable (Write false) or writable (Write true), at most
// TimeoutMs (negative: no limit). 1 ready, 0 time-out, -1 error (errno set).
int WaitFd(int Fd, bool Write, int TimeoutMs);

// Waits until Fd is readable or WakeFd (a TWakeEvent's handle) is
// signalled, at most TimeoutMs (negative: no limit). 1 Fd ready, 0 woken or
// time-out, -1 error (errno set).
int WaitFdOrWake(int Fd, int WakeFd, int TimeoutMs);

// Bytes received on Fd and not read yet; -1 when the system gives no count.
int32_t SocketWaiting(int Fd);

// Owner of one socket descriptor (closed on destruction).
class TSocket {
 public:
  TSocket() = default;
  explicit TSocket(int Handle) : FHandle(Handle) {}
  virtual ~TSocket();
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  int Handle() const { return FHandle; }
  bool IsOpen() const { return FHandle >= 0; }
  void Close();
  // Takes over Handle (closing the one held before).
  void Adopt(int Handle);
  // Gives up the descriptor without closing it.
  int Release();
  // The address the socket is bound to (after Bind, Listen or Connect).
  TSockAddr LocalAddress() const;
  // The address the socket is connected to (a TCP peer, the fixed peer of a
  // connected UDP socket); zero when it has none.
  TSockAddr PeerAddress() const;
  // True when data (or an end of stream) is waiting within TimeoutMs.
  virtual bool WaitReadable(int TimeoutMs) const;
  // The same, ending early (false) when Wake is signalled.
  bool WaitReadable(int TimeoutMs, const TWakeEvent& Wake) const;

 protected:
  void Create(int Type);  // non-blocking, close-on-exec
  void BindTo(int Type, const std::string& Host, uint16_t Port);
  [[noreturn]] void Fail(const std::string& What) const;
  int FHandle = -1;
};

class TTcpClient : public TSocket {
 public:
  TTcpClient() = default;
  explicit TTcpClient(int Handle) : TSocket(Handle) {}
  // Connects within TimeoutMs. Raises ESocketError "connect to a.b.c.d:p: <reason>"
  // (reason "Connection timed out" when the deadline passes).
  void Connect(const std::string& Host, uint16_t Port, int TimeoutMs);
  // The same without raising, for callers that try again and again: false
  // with the message and code Connect would raise.
  bool TryConnect(const std::string& Host, uint16_t Port, int TimeoutMs, std::string& Error, int& Code);
  // Sends every byte within TimeoutMs, or raises ESocketError.
  void SendAll(const void* Buf, size_t Len, int TimeoutMs);
  // One receive: the byte count (> 0), 0 when the peer closed, -1 when nothing
  // came within TimeoutMs. Raises ESocketError on a socket error.
  int Receive(void* Buf, size_t Max, int TimeoutMs);
  // Shuts both directions down (the descriptor stays until Close).
  void Shutdown();
};

class TTcpListener : public TSocket {
 public:
  // Binds Host:Port (port 0: any free port) and listens.
  void Listen(const std::string& Host, uint16_t Port, int Backlog = 16);
  // The next connection, or nullptr when none came within TimeoutMs.
  std::unique_ptr<TTcpClient> Accept(int TimeoutMs);
};

// The operations are virtual so that a stand-in (a scripted peer in-process)
// can take a socket's place; NewUdpSocket makes the sockets the framework
// uses.
class TUdpSocket : public TSocket {
 public:
  // Creates the socket (Bind and Connect create it when needed).
  virtual void Open();
  virtual void Bind(const std::string& Host, uint16_t Port);
  // Fixes the peer: Send goes there and only its datagrams are received.
  virtual void Connect(const std::string& Host, uint16_t Port);
  virtual void SetBroadcast(bool On);
  // Sends one datagram to the connected peer; raises unless it went whole.
  virtual void Send(const void* Buf, size_t Len);
  virtual void SendTo(const TSockAddr& To, const void* Buf, size_t Len);
  // Receives one datagram, waiting at most TimeoutMs: its length (bytes beyond
  // Max are dropped with the datagram, never kept for the next receive), or -1
  // when none came. Raises ESocketError on a socket error (for example the
  // connected peer's port is closed).
  virtual int Receive(void* Buf, size_t Max, int TimeoutMs);
  virtual int ReceiveFrom(void* Buf, size_t Max, int TimeoutMs, TSockAddr& From);
  // Discards every datagram already waiting; returns how many.
  virtual int Drain();

 private:
  void SendDatagram(const TSockAddr* To, const void* Buf, size_t Len);
};

// A new UDP socket (not created yet) from the process's socket maker: a
// plain TUdpSocket unless a test or fuzz harness set another maker.
std::unique_ptr<TUdpSocket> NewUdpSocket();
// Sets the maker (process-wide); nullptr restores the plain one.
using TUdpSocketMaker = std::function<std::unique_ptr<TUdpSocket>()>;
void SetUdpSocketMaker(TUdpSocketMaker Maker);
