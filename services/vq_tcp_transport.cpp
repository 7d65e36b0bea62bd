#include "services/vq_tcp_transport.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

uint64_t RealMonoMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

uint64_t DeadlineAfter(int32_t ms) { return RealMonoMs() + static_cast<uint64_t>(ms > 0 ? ms : 0); }

void SetNonBlocking(int fd, bool on) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0) return;
  fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

}  // namespace

TVQTcpTransport::~TVQTcpTransport() { Close(); }

void TVQTcpTransport::RaiseErrno(int Err) { throw EVQSocketError(std::strerror(Err), Err); }

bool TVQTcpTransport::WaitFor(short Events, uint64_t DeadlineMs) {
  for (;;) {
    uint64_t now = RealMonoMs();
    int left = now >= DeadlineMs ? 0 : static_cast<int>(DeadlineMs - now);
    struct pollfd p{FSocket, Events, 0};
    int r = poll(&p, 1, left);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) RaiseErrno(errno);
  }
}

void TVQTcpTransport::Connect(const std::string& Host, uint16_t Port, int32_t TimeoutMs) {
  Close();
  FSent = FReceived = 0;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  std::string port = std::to_string(Port);
  int gai = getaddrinfo(Host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 || res == nullptr) {
    if (res) freeaddrinfo(res);
    throw EVQSocketError(gai_strerror(gai), gai);
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(res);
    RaiseErrno(e);
  }
  FSocket = fd;
  SetNonBlocking(fd, true);
  int r = connect(fd, res->ai_addr, res->ai_addrlen);
  int err = r == 0 ? 0 : errno;
  freeaddrinfo(res);
  if (err == EINPROGRESS) {
    bool ready = false;
    try {
      ready = WaitFor(POLLOUT, DeadlineAfter(TimeoutMs));
    } catch (...) {
      Close();
      throw;
    }
    if (!ready) {
      err = ETIMEDOUT;
    } else {
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  if (err != 0) {
    Close();
    RaiseErrno(err);
  }
  SetNonBlocking(fd, false);
}

bool TVQTcpTransport::SetKeepAlive(bool On) {
  int v = On ? 1 : 0;
  return FSocket >= 0 && setsockopt(FSocket, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) == 0;
}

void TVQTcpTransport::Send(const uint8_t* Data, size_t Size, int32_t TimeoutMs) {
  if (FSocket < 0) RaiseErrno(ENOTCONN);
  uint64_t deadline = DeadlineAfter(TimeoutMs);
  size_t done = 0;
  while (done < Size) {
    ssize_t n = send(FSocket, Data + done, Size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      FSent += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) RaiseErrno(errno);
    if (!WaitFor(POLLOUT, deadline)) RaiseErrno(ETIMEDOUT);
  }
}

bool TVQTcpTransport::WaitReadable(int32_t TimeoutMs) {
  if (FSocket < 0) RaiseErrno(ENOTCONN);
  return WaitFor(POLLIN, DeadlineAfter(TimeoutMs));
}

void TVQTcpTransport::RecvExact(uint8_t* Data, size_t Size, int32_t TimeoutMs) {
  if (FSocket < 0) RaiseErrno(ENOTCONN);
  uint64_t deadline = DeadlineAfter(TimeoutMs);
  size_t done = 0;
  while (done < Size) {
    ssize_t n = recv(FSocket, Data + done, Size - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      FReceived += n;
      continue;
    }
    if (n == 0) RaiseErrno(ECONNRESET);  // the peer closed the connection
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) RaiseErrno(errno);
    if (!WaitFor(POLLIN, deadline)) RaiseErrno(ETIMEDOUT);
  }
}

void TVQTcpTransport::Purge() {
  if (FSocket < 0) return;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = recv(FSocket, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      FReceived += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

void TVQTcpTransport::Close() {
  if (FSocket >= 0) {
    close(FSocket);
    FSocket = -1;
  }
}
