/*
 * Answers the panel's requests: version and LED reads return at once, while the key read and both
 * LED writes leave the switch for one shared answer of keys and temperature.
 */
#include "sim/bus/units/fuz.h"

bool TSimFUZUnit::Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  if (Silent) return false;
  switch (Cmd) {
    case 0xF8:  // version
      Ans1 = static_cast<uint8_t>(Version & 0xFF);
      Ans2 = static_cast<uint8_t>(Version >> 8);
      return true;
    case ReadLedsCmd:
      Ans1 = High;
      Ans2 = Low;
      return true;
    case WriteHighCmd: High = Data; break;
    case WriteLowCmd: Low = Data; break;
    case ReadKeysCmd: break;
    default: return false;
  }
  Ans1 = Keys;
  Ans2 = static_cast<uint8_t>(Temperature);
  return true;
}
