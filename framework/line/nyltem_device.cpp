/*
 * Reads a meter's memory image through a converter, one two-byte word per exchange. Refresh,
 * ReadReady and ReadMemory do not call one another: the caller renews the image, polls until it is
 * ready, then reads.
 */
#include "framework/line/nyltem_device.h"

#include "core/support/time_helpers.h"

TNYLTEMDevice::TNYLTEMDevice(TZAMPort* APort, uint8_t Address, uint16_t ID) : TNYLDevice(APort, Address, ID) {
  DeviceID = "NYLT";
}

bool TNYLTEMDevice::Ask(uint8_t Data, uint8_t Cmd, int32_t PauseMs, uint8_t& Ans1, uint8_t& Ans2) {
  for (int32_t attempt = 0; attempt < Attempts; ++attempt) {
    if (ExchangeOnce(Data, Cmd, Ans1, Ans2)) return true;
    if (PauseMs > 0) SleepMs(PauseMs);
  }
  return false;
}

bool TNYLTEMDevice::ReadMemory(uint8_t* Buf, uint16_t Offset, uint16_t Count) {
  if (Count == 0) return true;
  // This limit keeps word at 255 or below, so it fits the request's single data byte.
  if (static_cast<uint32_t>(Offset) + Count > ImageEnd) return false;
  int32_t fetched = -1;
  uint8_t lo = 0, hi = 0;
  for (uint16_t i = 0; i < Count; ++i) {
    const uint32_t at = static_cast<uint32_t>(Offset) + i;
    const auto word = static_cast<int32_t>(at / 2);
    // One answer brings both bytes of a word: Offset 3 with Count 4 asks for words 1, 2 and 3.
    if (word != fetched) {
      if (!Ask(static_cast<uint8_t>(word), ReadWordCmd, 0, lo, hi)) return false;
      fetched = word;
    }
    Buf[i] = at % 2 == 0 ? lo : hi;
  }
  return true;
}

bool TNYLTEMDevice::Refresh() {
  uint8_t a1, a2;
  return Ask(0, RefreshCmd, RetryPauseMs, a1, a2);
}

bool TNYLTEMDevice::ReadReady(bool& Answered) {
  uint8_t a1 = 0, a2 = 0;
  Answered = Ask(0, ReadyCmd, RetryPauseMs, a1, a2);
  return Answered && (a1 & 0x11) == 0;
}
