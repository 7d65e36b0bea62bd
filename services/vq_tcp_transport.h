// The upstream link's connection over the platform's TCP client.
#pragma once

#include "platform/net/socket.h"
#include "services/vq_transport.h"

class TVQTcpTransport : public IVQTransport {
 public:
  bool Connect(const std::string& Host, uint16_t Port, int32_t TimeoutMs, std::string& Error, int& Code) override;
  bool SetKeepAlive(bool On) override;
  void Send(const uint8_t* Data, size_t Size, int32_t TimeoutMs) override;
  bool WaitReadable(int32_t TimeoutMs, const TWakeEvent& Wake) override;
  void RecvExact(uint8_t* Data, size_t Size, int32_t TimeoutMs) override;
  void Purge() override;
  // Closing keeps both counts; Connect is what sets them back to zero.
  void Close() override { FClient.Close(); }
  int64_t BytesSent() const override { return FSent; }
  int64_t BytesReceived() const override { return FReceived; }

 private:
  TTcpClient FClient;
  // Grows after SendAll has returned, so a send that raises adds nothing.
  int64_t FSent = 0;
  // Grows with each piece, so bytes taken by a RecvExact that later raises are counted too.
  int64_t FReceived = 0;
};
