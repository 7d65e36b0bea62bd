// The line a bus port talks through: a byte stream (the serial line, or an
// in-process stand-in) or a datagram link (UDP to the box, or an in-process
// stand-in). The bus port's framing runs unchanged over every kind, so the
// framing is tested over a real pty and real UDP while unit drivers are tested
// in-process on fake time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/bus/comm_port.h"
#include "platform/net/socket.h"

class IZAMLine {
 public:
  virtual ~IZAMLine() = default;
  // Datagram lines carry one frame per datagram (UDP); stream lines carry bytes.
  virtual bool IsDatagram() const = 0;
  virtual bool IsOpen() const = 0;
  // Sends a whole frame (one datagram on a datagram line). False when it did
  // not go out whole.
  virtual bool Send(const uint8_t* Buf, int Len) = 0;
  // Discards pending input (and, on a stream, unsent output).
  virtual void Purge() = 0;

  // Stream lines: reads exactly Len bytes, each within the line's byte gap.
  virtual bool Read(uint8_t* /*Buf*/, int /*Len*/) { return false; }
  // Stream lines: -5 after a read that delivered a marked (damaged) character.
  virtual int GetError() const { return 0; }
  virtual void ClearError() {}

  // Datagram lines: receives one datagram waiting at most WaitMs; its length
  // (bytes beyond Max are dropped with it), or -1 when none came or the link
  // failed.
  virtual int ReceiveDatagram(uint8_t* /*Buf*/, int /*Max*/, int /*WaitMs*/) { return -1; }
};

// The serial line of a bus port.
class TZAMSerialLine : public IZAMLine {
 public:
  explicit TZAMSerialLine(std::unique_ptr<TCommPort> Port) : FPort(std::move(Port)) {}
  bool IsDatagram() const override { return false; }
  bool IsOpen() const override { return FPort && FPort->Opened(); }
  bool Send(const uint8_t* Buf, int Len) override { return FPort->Write(Buf, Len); }
  void Purge() override { FPort->Flush(); }
  bool Read(uint8_t* Buf, int Len) override { return FPort->Read(Buf, Len); }
  int GetError() const override { return FPort->GetError(); }
  void ClearError() override { FPort->ClearError(); }
  TCommPort* Port() const { return FPort.get(); }

 private:
  std::unique_ptr<TCommPort> FPort;
};

// A UDP socket connected to the box.
class TZAMUdpLine : public IZAMLine {
 public:
  // Creates the socket and connects it; raises ESocketError.
  TZAMUdpLine(const std::string& Host, uint16_t Port) { FSocket.Connect(Host, Port); }
  bool IsDatagram() const override { return true; }
  bool IsOpen() const override { return FSocket.IsOpen(); }
  bool Send(const uint8_t* Buf, int Len) override;
  void Purge() override { FSocket.Drain(); }
  int ReceiveDatagram(uint8_t* Buf, int Max, int WaitMs) override;
  const TUdpSocket& Socket() const { return FSocket; }

 private:
  TUdpSocket FSocket;
};
