#include "sim/bus/units/jor.h"

void TSimJORUnit::SetContact(int I, uint8_t S) {
  // For contact 2 in state 1 the shift is 4: bits 4 and 5 are cleared, then bit 4 is set, so 03FFh
  // becomes 03DFh.
  const unsigned shift = 2u * static_cast<unsigned>(I);
  Contacts = static_cast<uint16_t>((Contacts & ~(3u << shift)) | (unsigned(S & 3) << shift));
}

bool TSimJORUnit::AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  switch (Cmd) {
    case 0x02: {
      // The mask keeps the contacts out of bits 10 and 11, which come from Input5 and Smoke alone.
      const uint16_t w = static_cast<uint16_t>((Contacts & 0x03FF) | (Input5 ? Input5Bit : 0) | (Smoke ? SmokeBit : 0));
      LastData = Data;
      Ans1 = static_cast<uint8_t>(w >> 8);
      Ans2 = static_cast<uint8_t>(w & 0xFF);
      return true;
    }
    case 0x01:
      LastData = Data;
      Ans1 = static_cast<uint8_t>(Temperature);
      return true;
    default: return false;
  }
}
