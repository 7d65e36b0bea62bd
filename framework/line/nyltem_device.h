// The base of meters read through the NYL-TEM converter on the bus: the
// converter keeps a 512-byte image of the meter's memory, read as 256
// two-byte words (command 30, data: the word number), renewed on command 31
// and ready when command 32 answers with bits 0 and 4 of its first byte
// clear. Every request is one counted bus attempt at a time, retried here.
#pragma once

#include <cstdint>

#include "framework/line/nyl_device.h"

class TNYLTEMDevice : public TNYLDevice {
 public:
  static constexpr uint8_t ReadWordCmd = 30, RefreshCmd = 31, ReadyCmd = 32;
  static constexpr int32_t Attempts = 9;
  static constexpr int32_t RetryPauseMs = 5;
  // The last image byte a read may reach is 510.
  static constexpr uint32_t ImageEnd = 511;

  // APort: the polling thread's own bus port (borrowed, may be nullptr).
  TNYLTEMDevice(TZAMPort* APort, uint8_t Address, uint16_t ID);

  // Count image bytes from Offset into Buf; false when a word is not
  // answered, or at once when Offset + Count is above 511.
  bool ReadMemory(uint8_t* Buf, uint16_t Offset, uint16_t Count);
  // Tells the converter to renew its image; true when answered.
  bool Refresh();
  // True when the converter answered (Answered) and its image is ready.
  bool ReadReady(bool& Answered);

 private:
  // Up to 9 attempts; PauseMs after each failed one.
  bool Ask(uint8_t Data, uint8_t Cmd, int32_t PauseMs, uint8_t& Ans1, uint8_t& Ans2);
};
