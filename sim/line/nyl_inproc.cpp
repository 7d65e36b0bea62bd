/*
 * Connects a driver to a simulated instrument in the same process. Reads, purges and pushed bytes
 * go through FLine, while line settings and control lines go straight to the instrument.
 */
#include "sim/line/nyl_inproc.h"

#include <algorithm>

#include "platform/rtl/clock.h"

TSimLineMode SimLineMode(uint8_t Mode, uint8_t Bits, uint8_t Stop) {
  static const char kParity[4] = {'N', 'O', 'E', 'M'};
  TSimLineMode m;
  m.Baud = NYLSpeed(Mode);
  m.Parity = kParity[NYLParity(Mode)];
  m.DataBits = Bits;
  // Any stop setting other than 1 counts as two stop bits.
  m.StopBits = Stop == 1 ? 1 : 2;
  return m;
}

TSimNYLLine::TSimNYLLine(TSimInstrument& Instrument) : FInstrument(Instrument), FLine(Instrument, false) {}

bool TSimNYLLine::ReceiveByte(uint8_t& B) { return FLine.Available() > 0 && FLine.Read(&B, 1, 0); }

// LimitMs covers the whole block, not each byte. On false, the bytes received so far are already
// taken from the line and lie in Buf.
bool TSimNYLLine::ReceiveBlock(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) {
  const uint64_t deadline = MonoMs() + LimitMs;
  for (uint16_t got = 0; got < Len; ++got) {
    // In steps, as a real line waits, so that a stop request ends the wait.
    for (;;) {
      if (Stopping()) return false;
      const uint64_t now = MonoMs();
      // Past the deadline the gap is 0, so a byte already waiting is still taken before the wait
      // is given up.
      const int gap = now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, StopStepMs));
      if (FLine.Read(Buf + got, 1, gap)) break;
      if (MonoMs() >= deadline) return false;
    }
  }
  return true;
}

bool TSimNYLLine::WaitingData(int32_t& Count) {
  Count = static_cast<int32_t>(FLine.Available());
  return true;
}

bool TSimNYLLine::Purge() {
  FLine.Purge();
  return true;
}

bool TSimNYLLine::SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop) {
  FInstrument.SetLineMode(SimLineMode(Mode, Bits, Stop));
  return true;
}

bool TSimNYLLine::SetControlLines(bool On) {
  const TSimBytes sent = FInstrument.SetControlLines(On);
  // Bytes the instrument returns when the control lines change are put on the line.
  if (!sent.empty()) FLine.Push(sent);
  return true;
}

bool TSimNYLLine::SetRTS(bool On) {
  FInstrument.SetControlLines(On);
  return true;
}
