// The line of a device behind the converter box over TCP, in process on the
// clock seam's time: what the box puts between the device and the
// instrument. The device's TCP line closes its connection at every socket
// error, a receive that times out included, and the next line operation
// connects again; the box hands the line's bytes to the connection that is
// there when they come, so what came while no connection was up, and what
// the closed connection had received and not read, is gone. The box's
// configuration channel sets the line mode (a new mode reconnects, as the
// device does) and the control lines. The device's own TCP line works over
// real sockets only; this line follows the rules it keeps.
//
//   TSimInstrument meter;
//   device.SetTransport(std::make_unique<TInProcTcpBoxLine>(meter), TNYLDevice::trInProcess);
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "framework/line/nyl_transport.h"
#include "platform/rtl/clock.h"
#include "sim/line.h"
#include "sim/line/instrument.h"
#include "sim/line/nyl_inproc.h"

class TInProcTcpBoxLine : public INYLTransport {
 public:
  // Instrument is borrowed and must outlive the line.
  explicit TInProcTcpBoxLine(TSimInstrument& Instrument) : FInstrument(Instrument), FLine(Instrument, false) {}

  bool Ready() override { return Connect(); }
  void Start() override { Connect(); }
  bool Send(const uint8_t* Buf, uint16_t Len) override { return Connect() && FLine.Send(Buf, Len); }
  bool SendByte(uint8_t B) override { return Send(&B, 1); }
  bool ReceiveByte(uint8_t& B) override { return Connect() && FLine.Available() > 0 && FLine.Read(&B, 1, 0); }
  bool ReceiveBlock(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) override {
    if (!Connect()) return false;
    const uint64_t deadline = MonoMs() + LimitMs;
    for (uint16_t got = 0; got < Len; ++got)
      for (;;) {
        if (Stopping()) return false;
        const uint64_t now = MonoMs();
        const int gap = now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, StopStepMs));
        if (FLine.Read(Buf + got, 1, gap)) break;
        if (MonoMs() < deadline) continue;
        Close();  // the time-out is a socket error: the connection is closed
        return false;
      }
    return true;
  }
  bool WaitingData(int32_t& Count) override {
    if (!Connect()) return false;
    Count = static_cast<int32_t>(FLine.Available());
    return true;
  }
  // No connection: nothing to wait on (the device lets the time pass).
  bool WaitReadable(uint32_t Ms) override { return FConnected && FLine.WaitReadable(static_cast<int>(Ms)); }
  bool Purge() override {
    if (!Connect()) return false;
    FLine.Purge();
    return true;
  }
  bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop) override {
    const TSimLineMode m = SimLineMode(Mode, Bits, Stop);
    if (m.Baud == FInstrument.LineMode().Baud && m.Parity == FInstrument.LineMode().Parity &&
        m.StopBits == FInstrument.LineMode().StopBits)
      return true;
    FInstrument.SetLineMode(m);
    Close();
    return Connect();
  }
  bool SetControlLines(bool On) override {
    const TSimBytes sent = FInstrument.SetControlLines(On);
    if (!sent.empty()) FLine.Push(sent);
    return true;
  }
  uint32_t DelayMs() const override { return 20; }
  uint8_t Quality() override { return FConnected ? 100 : 0; }
  std::string AddressText() const override { return "sim:tcp"; }

  // Connections made so far.
  int Connections() const { return FConnections; }

 private:
  bool Connect() {
    if (FConnected) return true;
    FLine.Purge();  // what came while no connection was up went nowhere
    FConnected = true;
    ++FConnections;
    return true;
  }
  void Close() {
    FLine.Purge();  // what the connection received and did not read goes with it
    FConnected = false;
  }

  TSimInstrument& FInstrument;
  TSimLine FLine;  // the box's end of the instrument's line
  bool FConnected = false;
  int FConnections = 0;
};
