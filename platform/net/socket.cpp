/*
 * Wraps IPv4 TCP and UDP sockets whose descriptors are non-blocking, so that waiting happens in
 * poll under a time-out in milliseconds. TSocket owns the descriptor in FHandle, with -1 for none,
 * and the client, listener and UDP classes build on its Create, BindTo and Close. Failures are
 * thrown as ESocketError with the errno value, while an expired receive or accept wait is an
 * ordinary return value. UDP sockets can be replaced through a process-wide maker guarded by a
 * mutex.
 */
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/rtl/clock.h"

namespace {

// Addr is already in network byte order and is copied as it is; only Port is kept in host order
// and converted.
sockaddr_in ToSockaddr(const TSockAddr& A) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = A.Addr;
  sa.sin_port = htons(A.Port);
  return sa;
}

TSockAddr FromSockaddr(const sockaddr_in& sa) {
  TSockAddr a;
  a.Addr = sa.sin_addr.s_addr;
  a.Port = ntohs(sa.sin_port);
  return a;
}

std::string ErrText(int Err) { return std::strerror(Err); }

}  // namespace

std::string TSockAddr::Text() const {
  char buf[INET_ADDRSTRLEN] = {0};
  in_addr ia{};
  ia.s_addr = Addr;
  inet_ntop(AF_INET, &ia, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(Port);
}

// Five digits at most keep n at 99999 or below, so it cannot overflow. "00080" gives 80, while
// "0", "65536" and "+80" are refused with Port left unchanged.
bool ParseServicePort(const std::string& Text, uint16_t& Port) {
  if (Text.empty() || Text.size() > 5) return false;
  uint32_t n = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n < 1 || n > 65535) return false;
  Port = static_cast<uint16_t>(n);
  return true;
}

// Addr is reset even when the lookup fails. A dotted address is taken without asking the resolver;
// for a name the first IPv4 result is used.
bool TryResolveAddress(const std::string& Host, uint16_t Port, TSockAddr& Addr) {
  Addr = TSockAddr();
  Addr.Port = Port;
  in_addr ia{};
  if (inet_pton(AF_INET, Host.c_str(), &ia) == 1) {
    Addr.Addr = ia.s_addr;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (Host.empty() || getaddrinfo(Host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  Addr.Addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return true;
}

// The code 0 marks a failed lookup, for which no errno value is reported.
TSockAddr ResolveAddress(const std::string& Host, uint16_t Port) {
  TSockAddr a;
  if (!TryResolveAddress(Host, Port, a)) throw ESocketError("host " + Host + " not found", 0);
  return a;
}

// Returns 1 when ready, 0 on time-out and -1 with errno set on failure; a negative time-out waits
// without limit. The fixed deadline stops signals from stretching the wait: 500 ms interrupted
// after 200 continue with 300.
int WaitFd(int Fd, bool Write, int TimeoutMs) {
  uint64_t deadline = TimeoutMs >= 0 ? MonoMs() + static_cast<uint64_t>(TimeoutMs) : 0;
  int wait = TimeoutMs;
  for (;;) {
    pollfd p{Fd, static_cast<short>(Write ? POLLOUT : POLLIN), 0};
    int r = poll(&p, 1, wait);
    if (r > 0) return 1;  // ready, or an error/hang-up the next call reports
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
    if (TimeoutMs >= 0) {
      uint64_t now = MonoMs();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
  }
}

TSocket::~TSocket() { Close(); }

void TSocket::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

// Takes over ownership of Handle. Adopting the handle already held must not close it, hence the
// comparison.
void TSocket::Adopt(int Handle) {
  if (Handle != FHandle) Close();
  FHandle = Handle;
}

// The caller owns the returned descriptor from here on and has to close it.
int TSocket::Release() {
  int h = FHandle;
  FHandle = -1;
  return h;
}

// An existing socket is kept, whatever its type, so options set or a binding made earlier survive
// later calls that also need a socket.
void TSocket::Create(int Type) {
  if (FHandle >= 0) return;
  FHandle = ::socket(AF_INET, Type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (FHandle < 0) Fail("socket");
}

void TSocket::BindTo(int Type, const std::string& Host, uint16_t Port) {
  // Resolving first means that an unknown host leaves no new socket behind.
  TSockAddr at = ResolveAddress(Host, Port);
  Create(Type);
  int one = 1;
  // Has to come before bind; it allows binding a port whose old connections are still in
  // TIME_WAIT.
  setsockopt(FHandle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = ToSockaddr(at);
  if (::bind(FHandle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fail("bind " + at.Text());
}

void TSocket::Fail(const std::string& What) const {
  // errno is saved before building the text can change it. The failed call must be the last one
  // that set it.
  int e = errno;
  throw ESocketError(What + ": " + ErrText(e), e);
}

TSockAddr TSocket::LocalAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (FHandle < 0 || getsockname(FHandle, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return FromSockaddr(sa);
}

TSockAddr TSocket::PeerAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (FHandle < 0 || getpeername(FHandle, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return FromSockaddr(sa);
}

// For TCP this is the number of unread bytes, for UDP the size of the next datagram. Zero does not
// tell an idle peer from one that has closed.
int32_t SocketWaiting(int Fd) {
  int n = 0;
  if (Fd < 0 || ioctl(Fd, FIONREAD, &n) != 0) return -1;
  return n;
}

// Returns 1 only when Fd has something to report. A wake-up and a time-out both give 0, and the
// wake event is not consumed here, so the caller has to look at it.
int WaitFdOrWake(int Fd, int WakeFd, int TimeoutMs) {
  uint64_t deadline = TimeoutMs >= 0 ? MonoMs() + static_cast<uint64_t>(TimeoutMs) : 0;
  int wait = TimeoutMs;
  for (;;) {
    pollfd p[2] = {{Fd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
    int r = poll(p, 2, wait);
    if (r > 0) return p[0].revents != 0 ? 1 : 0;  // data first; else woken
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
    if (TimeoutMs >= 0) {
      uint64_t now = MonoMs();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
  }
}

bool TSocket::WaitReadable(int TimeoutMs) const { return FHandle >= 0 && WaitFd(FHandle, false, TimeoutMs) > 0; }

bool TSocket::WaitReadable(int TimeoutMs, const TWakeEvent& Wake) const {
  return FHandle >= 0 && WaitFdOrWake(FHandle, Wake.Handle(), TimeoutMs) > 0;
}

// ---- TCP client ----

void TTcpClient::Connect(const std::string& Host, uint16_t Port, int TimeoutMs) {
  std::string error;
  int code = 0;
  if (!TryConnect(Host, Port, TimeoutMs, error, code)) throw ESocketError(error, code);
}

// Drops any earlier connection first. On failure the socket is closed again, Error holds the text
// and Code the errno value, or 0 for an unknown host.
bool TTcpClient::TryConnect(const std::string& Host, uint16_t Port, int TimeoutMs, std::string& Error, int& Code) {
  Close();
  TSockAddr to;
  if (!TryResolveAddress(Host, Port, to)) {
    Error = "host " + Host + " not found";
    Code = 0;
    return false;
  }
  // The error number comes in as an argument, read before Close can overwrite errno.
  auto fail = [&](const std::string& What, int E) {
    Close();
    Error = What + ": " + ErrText(E);
    Code = E;
    return false;
  };
  FHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (FHandle < 0) return fail("socket", errno);
  sockaddr_in sa = ToSockaddr(to);
  const std::string what = "connect to " + to.Text();
  if (::connect(FHandle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the attempt also
    // goes on in the background, so it is waited for, not started again.
    if (e != EINPROGRESS && e != EINTR) return fail(what, e);
    int w = WaitFd(FHandle, true, TimeoutMs);
    if (w <= 0) return fail(what, w == 0 ? ETIMEDOUT : errno);
    // A socket becomes writable after a refused connection too; only SO_ERROR tells, for example,
    // ECONNREFUSED from success.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(FHandle, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return fail(what, soerr);
  }
  // Switches off Nagle's algorithm, so small messages leave without waiting for earlier data to be
  // acknowledged.
  int one = 1;
  setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// The time-out covers the whole buffer, and a negative one counts as 0. Sending is tried before
// waiting, so even 0 sends what the kernel can take at once. After an exception part of the data
// may already have gone out.
void TTcpClient::SendAll(const void* Buf, size_t Len, int TimeoutMs) {
  if (FHandle < 0) throw ESocketError("send: socket not connected", ENOTCONN);
  const auto* p = static_cast<const uint8_t*>(Buf);
  uint64_t deadline = MonoMs() + static_cast<uint64_t>(TimeoutMs < 0 ? 0 : TimeoutMs);
  while (Len > 0) {
    // Without MSG_NOSIGNAL a connection closed by the peer would raise SIGPIPE and could end the
    // process; this way send fails with EPIPE. It may take only part: of 10000 bytes, 4000 now and
    // 6000 on later passes.
    ssize_t n = ::send(FHandle, p, Len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      Len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Fail("send");
    uint64_t now = MonoMs();
    int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
    int w = WaitFd(FHandle, true, left);
    if (w < 0) Fail("send");
    if (w == 0) throw ESocketError("send: " + ErrText(ETIMEDOUT), ETIMEDOUT);
  }
}

// Returns -1 when nothing came in time and 0 when the peer closed its side (for Max above 0), so
// the two must not be treated alike.
int TTcpClient::Receive(void* Buf, size_t Max, int TimeoutMs) {
  if (FHandle < 0) throw ESocketError("recv: socket not connected", ENOTCONN);
  int w = WaitFd(FHandle, false, TimeoutMs);
  if (w < 0) Fail("recv");
  if (w == 0) return -1;
  for (;;) {
    ssize_t n = ::recv(FHandle, Buf, Max, 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    Fail("recv");
  }
}

// Ends traffic both ways and wakes a thread waiting in poll, but keeps the descriptor open, so its
// number cannot be reused until Close.
void TTcpClient::Shutdown() {
  if (FHandle >= 0) ::shutdown(FHandle, SHUT_RDWR);
}

// ---- TCP listener ----

void TTcpListener::Listen(const std::string& Host, uint16_t Port, int Backlog) {
  Close();
  // With port 0 the system picks a free port, which LocalAddress then reports.
  BindTo(SOCK_STREAM, Host, Port);
  if (::listen(FHandle, Backlog) != 0) Fail("listen " + LocalAddress().Text());
}

std::unique_ptr<TTcpClient> TTcpListener::Accept(int TimeoutMs) {
  if (FHandle < 0) throw ESocketError("accept: not listening", EINVAL);
  int w = WaitFd(FHandle, false, TimeoutMs);
  if (w < 0) Fail("accept");
  if (w == 0) return nullptr;
  for (;;) {
    // On Linux an accepted socket does not inherit the non-blocking flag of the listener, so it is
    // requested here.
    int fd = ::accept4(FHandle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<TTcpClient>(fd);
    }
    if (errno == EINTR) continue;
    // The client can vanish between poll and accept; that counts as no connection, not as a
    // listener failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return nullptr;
    Fail("accept");
  }
}

// ---- UDP ----

namespace {

std::mutex GUdpMakerLock;
TUdpSocketMaker GUdpMaker;

}  // namespace

std::unique_ptr<TUdpSocket> NewUdpSocket() {
  TUdpSocketMaker maker;
  {
    std::lock_guard<std::mutex> g(GUdpMakerLock);
    // The maker is copied and then run outside the lock, so it may itself call NewUdpSocket or
    // SetUdpSocketMaker without a deadlock.
    maker = GUdpMaker;
  }
  return maker ? maker() : std::make_unique<TUdpSocket>();
}

void SetUdpSocketMaker(TUdpSocketMaker Maker) {
  std::lock_guard<std::mutex> g(GUdpMakerLock);
  GUdpMaker = std::move(Maker);
}

void TUdpSocket::Open() { Create(SOCK_DGRAM); }

void TUdpSocket::Bind(const std::string& Host, uint16_t Port) { BindTo(SOCK_DGRAM, Host, Port); }

// No packet is sent. The kernel notes the peer for Send and from then on delivers only datagrams
// from that address.
void TUdpSocket::Connect(const std::string& Host, uint16_t Port) {
  TSockAddr to = ResolveAddress(Host, Port);
  Create(SOCK_DGRAM);
  sockaddr_in sa = ToSockaddr(to);
  if (::connect(FHandle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fail("connect to " + to.Text());
}

// Linux refuses a send to a broadcast address with EACCES unless this option is on.
void TUdpSocket::SetBroadcast(bool On) {
  Create(SOCK_DGRAM);
  int v = On ? 1 : 0;
  if (setsockopt(FHandle, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) != 0) Fail("broadcast");
}

void TUdpSocket::Send(const void* Buf, size_t Len) {
  if (FHandle < 0) throw ESocketError("send: socket not connected", ENOTCONN);
  SendDatagram(nullptr, Buf, Len);
}

void TUdpSocket::SendTo(const TSockAddr& To, const void* Buf, size_t Len) {
  Create(SOCK_DGRAM);
  SendDatagram(&To, Buf, Len);
}

// A null To uses the connected peer. A full send buffer is waited for up to one second at a time
// before the send is reported as failed.
void TUdpSocket::SendDatagram(const TSockAddr* To, const void* Buf, size_t Len) {
  sockaddr_in sa{};
  if (To) sa = ToSockaddr(*To);
  std::string what = To ? "sendto " + To->Text() : std::string("send");
  for (;;) {
    ssize_t n = To ? ::sendto(FHandle, Buf, Len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa)
                   : ::send(FHandle, Buf, Len, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(Len)) return;
    if (n >= 0) throw ESocketError(what + ": datagram cut", EMSGSIZE);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFd(FHandle, true, 1000) > 0) continue;
    Fail(what);
  }
}

int TUdpSocket::Receive(void* Buf, size_t Max, int TimeoutMs) {
  TSockAddr from;
  return ReceiveFrom(Buf, Max, TimeoutMs, from);
}

// Returns 0 for an empty datagram and -1 on time-out, with From then unchanged. A datagram longer
// than Max is cut and its rest is lost.
int TUdpSocket::ReceiveFrom(void* Buf, size_t Max, int TimeoutMs, TSockAddr& From) {
  if (FHandle < 0) throw ESocketError("recv: no socket", EBADF);
  uint64_t deadline = MonoMs() + static_cast<uint64_t>(TimeoutMs < 0 ? 0 : TimeoutMs);
  int wait = TimeoutMs;
  for (;;) {
    int w = WaitFd(FHandle, false, wait);
    if (w < 0) Fail("recv");
    if (w == 0) return -1;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(FHandle, Buf, Max, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      From = FromSockaddr(sa);
      return static_cast<int>(n);
    }
    // poll can report a datagram that the kernel then drops for a bad checksum, so EAGAIN leads to
    // another wait with the time left.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) Fail("recv");
    if (TimeoutMs >= 0) {
      uint64_t now = MonoMs();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
  }
}

int TUdpSocket::Drain() {
  if (FHandle < 0) return 0;
  // Up to eight pending errors are skipped and the ninth ends the loop, so a socket that keeps
  // failing cannot hold the caller here.
  int count = 0, errors = 0;
  // 16 bytes are enough, because recv discards the rest of a longer datagram.
  uint8_t buf[16];
  for (;;) {
    ssize_t n = ::recv(FHandle, buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 0) {
      ++count;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return count;
    // a pending error (for example an unreachable port) is consumed by the call
    if (++errors > 8) return count;
  }
}
