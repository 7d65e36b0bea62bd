// The in-process line of a simulated serial instrument with switches for
// what a line can refuse: sending (every frame, or the frames with one byte
// value at one offset), dropping the received input, setting the mode and
// setting the modem lines. With every switch off it is the plain in-process
// line; a test that needs a fault of its own derives from it.
//
//   TFlakyLine& flaky = Rig.FailingLine();  // the driver rig swaps it in
//   flaky.SendFailsFor = 0x08;              // requests with command 08h at byte 4
#pragma once

#include <cstdint>

#include "sim/line/instrument.h"
#include "sim/line/nyl_inproc.h"

class TFlakyLine : public TSimNYLLine {
 public:
  // Instrument is borrowed and must outlive the line.
  explicit TFlakyLine(TSimInstrument& Instrument) : TSimNYLLine(Instrument) {}
  bool Send(const uint8_t* Buf, uint16_t Len) override {
    const bool refused = SendFailsFor >= 0 && SendFailsAt < Len && Buf[SendFailsAt] == SendFailsFor;
    return !SendFails && !refused && TSimNYLLine::Send(Buf, Len);
  }
  bool SendByte(uint8_t B) override { return !SendFails && TSimNYLLine::SendByte(B); }
  bool Purge() override { return !PurgeFails && TSimNYLLine::Purge(); }
  bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop) override {
    return !ModeFails && TSimNYLLine::SetMode(Mode, Bits, Stop);
  }
  bool SetControlLines(bool On) override { return !ControlFails && TSimNYLLine::SetControlLines(On); }
  bool SetRTS(bool On) override { return !ControlFails && TSimNYLLine::SetRTS(On); }

  bool SendFails = false;  // frames and single bytes
  // The frames whose byte at SendFailsAt is SendFailsFor cannot be sent (-1: none).
  int SendFailsFor = -1;
  uint16_t SendFailsAt = 4;
  bool PurgeFails = false;
  bool ModeFails = false;
  bool ControlFails = false;  // DTR/RTS and RTS alone
};
