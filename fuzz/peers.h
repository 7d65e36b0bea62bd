// Scripted peers of the fuzz targets: each stands where a real peer would
// (a bus unit behind the simulated bus box, a serial instrument, the far end
// of a UDP socket) and answers the product's requests with the next bytes of
// the input. Everything runs in the caller's thread on a fake clock, so a
// silent peer costs no time. Once the input is used up every peer is silent.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/bus/zam_port.h"
#include "fuzz/harness.h"
#include "platform/net/socket.h"
#include "platform/rtl/clock.h"
#include "sim/bus/bus_box.h"
#include "sim/line/instrument.h"

// A fake clock made current for one input; every input starts at the same time.
class TFuzzClock {
 public:
  TFuzzClock() : FGuard(&Clock) {}
  TFakeClock Clock;

 private:
  TClockGuard FGuard;
};

// A bus unit whose answers are the input: per request a control byte (0
// modulo 8: silence), then Ans1 and Ans2; per fast block a control byte (0
// modulo 8: silence), a length and that many bytes.
class TFuzzBusUnit : public TSimBusUnit {
 public:
  explicit TFuzzBusUnit(TFuzzReader& In) : FIn(In) {}
  bool Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;
  bool AnswerFast(uint8_t Cmd, const std::vector<uint8_t>& Data, std::vector<uint8_t>& Reply) override;

 private:
  TFuzzReader& FIn;
};

// A serial instrument whose answers are the input: every piece of bytes the
// line brings is a request, answered by a control byte (0 modulo 4:
// silence), a length and that many bytes.
class TFuzzInstrument : public TSimInstrument {
 public:
  explicit TFuzzInstrument(TFuzzReader& In) : FIn(In) {}

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override { return TSimCut::Request(Pending.size()); }
  TSimBytes Reply(const TSimBytes& Request) override;

 private:
  TFuzzReader& FIn;
};

// The simulated bus box and a bus port on its in-process line. Mode bit 0:
// the framed protocol (else the plain one); bit 1: a datagram line (else a
// stream). Units are added to Box by the target (a TFuzzBusUnit, or a model
// around a TFuzzInstrument).
class TFuzzBus {
 public:
  explicit TFuzzBus(uint8_t Mode);
  TSimBusBox Box;
  std::unique_ptr<TZAMPort> Port;
};

// A UDP socket whose far end is the input. Every datagram sent releases the
// next answer group: a count (0 .. 3) and that many datagrams, each a control
// byte, a length and the bytes. Control bit 0 makes the bytes the data of an
// answer frame of the network units and the converter box (the request's
// command and identifier, the length, the check byte); bit 1 makes the
// datagram come from another address than the one the request went to.
// Receiving with nothing released moves the fake clock on by the wait.
class TFuzzUdpSocket : public TUdpSocket {
 public:
  explicit TFuzzUdpSocket(TFuzzReader& In) : FIn(In) {}

  void Open() override {}
  void Bind(const std::string&, uint16_t) override {}
  void Connect(const std::string& Host, uint16_t Port) override;
  void SetBroadcast(bool) override {}
  void Send(const void* Buf, size_t Len) override { SendTo(FPeer, Buf, Len); }
  void SendTo(const TSockAddr& To, const void* Buf, size_t Len) override;
  int Receive(void* Buf, size_t Max, int TimeoutMs) override {
    TSockAddr from;
    return ReceiveFrom(Buf, Max, TimeoutMs, from);
  }
  int ReceiveFrom(void* Buf, size_t Max, int TimeoutMs, TSockAddr& From) override;
  int Drain() override;
  using TSocket::WaitReadable;
  bool WaitReadable(int TimeoutMs) const override;

 private:
  struct TDatagram {
    std::vector<uint8_t> Bytes;
    TSockAddr From;
  };
  TFuzzReader& FIn;
  TSockAddr FPeer;
  std::vector<TDatagram> FWaiting;
};

// While it exists every UDP socket the process makes is a TFuzzUdpSocket
// reading In.
class TFuzzUdpPeer {
 public:
  explicit TFuzzUdpPeer(TFuzzReader& In);
  ~TFuzzUdpPeer();
  TFuzzUdpPeer(const TFuzzUdpPeer&) = delete;
  TFuzzUdpPeer& operator=(const TFuzzUdpPeer&) = delete;
};
