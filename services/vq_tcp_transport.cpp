/*
 * Runs the upstream link over one TTcpClient and keeps a byte count for each direction. A connect
 * starts both counts at zero; sends and receives then add to them, and input discarded by a purge
 * counts as received. A failed connect comes back as a result, while a failed RecvExact raises
 * ESocketError.
 */
#include "services/vq_tcp_transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/rtl/clock.h"

bool TVQTcpTransport::Connect(const std::string& Host, uint16_t Port, int32_t TimeoutMs, std::string& Error,
                              int& Code) {
  FSent = FReceived = 0;
  return FClient.TryConnect(Host, Port, TimeoutMs, Error, Code);
}

bool TVQTcpTransport::SetKeepAlive(bool On) {
  int v = On ? 1 : 0;
  return FClient.IsOpen() && setsockopt(FClient.Handle(), SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) == 0;
}

void TVQTcpTransport::Send(const uint8_t* Data, size_t Size, int32_t TimeoutMs) {
  FClient.SendAll(Data, Size, TimeoutMs);
  FSent += static_cast<int64_t>(Size);
}

bool TVQTcpTransport::WaitReadable(int32_t TimeoutMs, const TWakeEvent& Wake) {
  if (!FClient.IsOpen()) throw ESocketError("recv: socket not connected", ENOTCONN);
  return FClient.WaitReadable(TimeoutMs, Wake);
}

void TVQTcpTransport::RecvExact(uint8_t* Data, size_t Size, int32_t TimeoutMs) {
  const uint64_t deadline = MonoMs() + static_cast<uint64_t>(TimeoutMs > 0 ? TimeoutMs : 0);
  size_t done = 0;
  while (done < Size) {
    uint64_t now = MonoMs();
    // The time-out covers the whole block, not each piece: with 100 ms given and 30 ms spent, the
    // next piece may take 70 ms. Past the deadline the wait is 0, not a wrapped unsigned
    // difference.
    int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
    int n = FClient.Receive(Data + done, Size - done, left);
    if (n < 0) throw ESocketError(std::string("recv: ") + std::strerror(ETIMEDOUT), ETIMEDOUT);
    if (n == 0) throw ESocketError(std::string("recv: ") + std::strerror(ECONNRESET), ECONNRESET);
    done += static_cast<size_t>(n);
    FReceived += n;
  }
}

void TVQTcpTransport::Purge() {
  if (!FClient.IsOpen()) return;
  // What has come so far: a server that keeps sending holds no purge.
  uint8_t buf[4096];
  // The amount is read once, so 10000 waiting bytes go in pieces of at most 4096, 4096 and 1808.
  for (int32_t left = SocketWaiting(FClient.Handle()); left > 0;) {
    int n = FClient.Receive(buf, static_cast<size_t>(std::min<int32_t>(left, static_cast<int32_t>(sizeof buf))), 0);
    if (n <= 0) return;  // nothing more now, or the peer closed (the next read tells)
    FReceived += n;
    left -= n;
  }
}
