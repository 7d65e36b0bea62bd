// The in-process line of a serial instrument: a product device's line
// operations go straight to a simulated instrument in the caller's thread,
// on the clock seam's time (a fake clock makes every wait instant). Mode and
// control-line changes reach the instrument as they would over a real line.
//
//   TSimInstrument meter;   // or a meter model
//   device.SetTransport(std::make_unique<TSimNYLLine>(meter), TNYLDevice::trInProcess);
#pragma once

#include <cstdint>
#include <string>

#include "framework/line/nyl_transport.h"
#include "sim/line.h"
#include "sim/line/instrument.h"

class TSimNYLLine : public INYLTransport {
 public:
  // Instrument is borrowed and must outlive the line.
  explicit TSimNYLLine(TSimInstrument& Instrument);

  bool Ready() override { return FLine.IsOpen(); }
  bool Send(const uint8_t* Buf, uint16_t Len) override { return FLine.Send(Buf, Len); }
  bool SendByte(uint8_t B) override { return FLine.Send(&B, 1); }
  bool ReceiveByte(uint8_t& B) override;
  bool ReceiveBlock(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) override;
  bool WaitingData(int32_t& Count) override;
  // Returns as soon as a byte has come, as a real line's wait does.
  bool WaitReadable(uint32_t Ms) override { return FLine.WaitReadable(static_cast<int>(Ms)); }
  bool Purge() override;
  bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop) override;
  bool SetControlLines(bool On) override;
  bool SetRTS(bool On) override;
  uint8_t Quality() override { return 100; }
  std::string AddressText() const override { return "sim"; }

 private:
  TSimInstrument& FInstrument;
  TSimLine FLine;
};

// The instrument's view of a mode byte, data bits and stop bits.
TSimLineMode SimLineMode(uint8_t Mode, uint8_t Bits, uint8_t Stop);
