// The in-process line of a simulated serial instrument with switches for
// what a line can refuse: sending (every frame, or the frames with one byte
// value at one offset), dropping the received input, and setting the mode.
//
//   auto line = std::make_unique<TFlakyLine>(meters);
//   TFlakyLine* flaky = line.get();
//   device.SetTransport(std::move(line), TNYLDevice::trInProcess);
//   flaky->SendFailsFor = 0x08;  // requests with command 08h at byte 4
#pragma once

#include <cstdint>
#include <string>

#include "framework/nyl_transport.h"
#include "sim/line/instrument.h"
#include "sim/line/nyl_inproc.h"

class TFlakyLine : public INYLTransport {
 public:
  // Instrument is borrowed and must outlive the line.
  explicit TFlakyLine(TSimInstrument& Instrument) : FLine(Instrument) {}
  bool Ready() override { return FLine.Ready(); }
  bool Send(const uint8_t* Buf, uint16_t Len) override {
    const bool refused = SendFailsFor >= 0 && SendFailsAt < Len && Buf[SendFailsAt] == SendFailsFor;
    return !SendFails && !refused && FLine.Send(Buf, Len);
  }
  bool SendByte(uint8_t B) override { return !SendFails && FLine.SendByte(B); }
  bool ReceiveByte(uint8_t& B) override { return FLine.ReceiveByte(B); }
  bool ReceiveBlock(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) override {
    return FLine.ReceiveBlock(Buf, Len, LimitMs);
  }
  bool WaitingData(int32_t& Count) override { return FLine.WaitingData(Count); }
  bool Purge() override { return !PurgeFails && FLine.Purge(); }
  bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop) override {
    return !ModeFails && FLine.SetMode(Mode, Bits, Stop);
  }
  bool SetControlLines(bool On) override { return FLine.SetControlLines(On); }
  uint8_t Quality() override { return 100; }
  std::string AddressText() const override { return "sim"; }

  bool SendFails = false;
  // The frames whose byte at SendFailsAt is SendFailsFor cannot be sent (-1: none).
  int SendFailsFor = -1;
  uint16_t SendFailsAt = 4;
  bool PurgeFails = false;
  bool ModeFails = false;

 private:
  TSimNYLLine FLine;
};
