// The connection the upstream link talks through: a TCP client with a
// connect deadline, sends and exact receives with time-outs, a readable wait,
// input purge and byte counters. Failures raise the socket layer's
// ESocketError (its code is the system's error number), except a failed
// connect, which the link tries again every few seconds while the server is
// away: that one is a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/socket.h"
#include "platform/net/wake_event.h"

class IVQTransport {
 public:
  virtual ~IVQTransport() = default;
  // Opens a new connection (closing an old one first); false on failure
  // with its real cause in Error and its code in Code (a connect that does
  // not finish within TimeoutMs: code 110).
  virtual bool Connect(const std::string& Host, uint16_t Port, int32_t TimeoutMs, std::string& Error, int& Code) = 0;
  // Switches SO_KEEPALIVE; true on success.
  virtual bool SetKeepAlive(bool On) = 0;
  // Sends every byte within TimeoutMs; raises on error or time-out (code 110).
  virtual void Send(const uint8_t* Data, size_t Size, int32_t TimeoutMs) = 0;
  // True when input (or the end of the stream) is waiting within TimeoutMs;
  // false when the time ran out or Wake was signalled first.
  virtual bool WaitReadable(int32_t TimeoutMs, const TWakeEvent& Wake) = 0;
  // Receives exactly Size bytes within TimeoutMs; raises on error, on the end
  // of the stream and on time-out (code 110).
  virtual void RecvExact(uint8_t* Data, size_t Size, int32_t TimeoutMs) = 0;
  // Discards all input waiting now.
  virtual void Purge() = 0;
  virtual void Close() = 0;
  // Bytes moved on the current connection (0 after Connect).
  virtual int64_t BytesSent() const = 0;
  virtual int64_t BytesReceived() const = 0;
};
