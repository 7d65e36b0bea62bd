/*
 * Keeps twenty counters and a clock that is set in steps: the bytes of 32h to 37h gather in
 * FReceived and reach Clock only when 38h brings a matching sum.
 */
#include "sim/bus/units/dav.h"

bool TSimDAVUnit::AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  if (Cmd >= 0x32 && Cmd <= 0x37) {
    FReceived[Cmd - 0x32] = Data;
    return true;
  }
  switch (Cmd) {
    case 0x38: {
      uint8_t sum = 0;
      for (uint8_t b : FReceived) sum = static_cast<uint8_t>(sum + b);
      // Bytes 59 59 23 31 12 99 add up to 1B1h, so B1h is accepted. Another sum leaves Clock alone
      // but is still answered.
      if (sum == Data) {
        Clock = FReceived;
        ClockSet = true;
        ++ClockSettings;
        Ans2 = 1;
      }
      return true;
    }
    case 0x24:
      if (Data >= Counters.size()) return false;
      // Stored after the range check, so 23h can index with it unchecked. For 12345678h, 24h
      // answers 56 78 and 23h answers 12 34.
      FSelected = Data;
      Ans1 = static_cast<uint8_t>(Counters[Data] >> 8);
      Ans2 = static_cast<uint8_t>(Counters[Data]);
      return true;
    case 0x23:
      Ans1 = static_cast<uint8_t>(Counters[FSelected] >> 24);
      Ans2 = static_cast<uint8_t>(Counters[FSelected] >> 16);
      return true;
    default: return false;
  }
}
