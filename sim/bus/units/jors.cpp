/*
 * Answers the door unit's requests from its public fields. PresentKey stores a key and raises the
 * waiting flag, command 10h reads the key in four pairs, and command 0Fh wipes both bytes and
 * flag.
 */
#include "sim/bus/units/jors.h"

bool TSimJORSUnit::AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  switch (Cmd) {
    case 0x01:
      Ans1 = ChangeCounter;
      Ans2 = Status;
      return true;
    case 0x02:
      Ans1 = static_cast<uint8_t>(Inputs & 0xFF);
      Ans2 = static_cast<uint8_t>(Inputs >> 8);
      return true;
    case 0x09: Ans1 = static_cast<uint8_t>(Temperature); return true;
    case 0x0A: Ans2 = Supply; return true;
    case 0x0B: ++SmokeResets; return true;
    case 0x0F:
      ++KeyClears;
      Key.fill(0);
      Status &= static_cast<uint8_t>(~KeyWaits);
      return true;
    case 0x10:
      // Four pairs cover the eight key bytes; a higher number would index past the array.
      if (Data > 3) return false;
      Ans1 = Key[2 * Data];
      Ans2 = Key[2 * Data + 1];
      return true;
    default: return false;
  }
}

bool TSimJORSUnit::PresentKey(const std::array<uint8_t, 8>& K) {
  Key = K;
  Status |= KeyWaits;
  return true;
}

void TSimJORSUnit::SetInputs(uint16_t States) {
  Inputs = States;
  // Counts calls, even with unchanged states, and wraps from 255 to 0.
  ++ChangeCounter;
}
