// TCP client for the upstream link on blocking POSIX sockets with poll()
// deadlines (monotonic, so a clock step never cuts a wait short).
#pragma once

#include "services/vq_transport.h"

class TVQTcpTransport : public IVQTransport {
 public:
  TVQTcpTransport() = default;
  ~TVQTcpTransport() override;
  TVQTcpTransport(const TVQTcpTransport&) = delete;
  TVQTcpTransport& operator=(const TVQTcpTransport&) = delete;

  void Connect(const std::string& Host, uint16_t Port, int32_t TimeoutMs) override;
  bool SetKeepAlive(bool On) override;
  void Send(const uint8_t* Data, size_t Size, int32_t TimeoutMs) override;
  bool WaitReadable(int32_t TimeoutMs) override;
  void RecvExact(uint8_t* Data, size_t Size, int32_t TimeoutMs) override;
  void Purge() override;
  void Close() override;
  int64_t BytesSent() const override { return FSent; }
  int64_t BytesReceived() const override { return FReceived; }

 private:
  // Waits for Events until the monotonic deadline; false on time-out.
  bool WaitFor(short Events, uint64_t DeadlineMs);
  void RaiseErrno(int Err);

  int FSocket = -1;
  int64_t FSent = 0;
  int64_t FReceived = 0;
};
