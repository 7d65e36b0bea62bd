/*
 * Answers known commands straight from the unit's fields; writing the outputs is the one that
 * changes state. For other commands, or while Silent, it returns false and leaves both answer
 * bytes untouched.
 */
#include "sim/bus/units/yem.h"

bool TSimYEMUnit::Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  if (Silent) return false;
  switch (Cmd) {
    case 0xFF:  // status
      Ans1 = 0;
      Ans2 = DevID;
      return true;
    case 0xF8:  // version
      Ans1 = static_cast<uint8_t>(Version & 0xFF);
      Ans2 = static_cast<uint8_t>(Version >> 8);
      return true;
    case ReadSignalsCmd:
      Ans1 = Signals;
      // A negative temperature travels as two's complement: -5 is 0xFB.
      Ans2 = static_cast<uint8_t>(Temperature);
      return true;
    case ReadOutputsCmd:
      Ans1 = 0;
      Ans2 = Outputs;
      return true;
    case WriteOutputsCmd:
      Outputs = Data;
      Written.push_back(Data);
      Ans1 = Data;
      Ans2 = Outputs;
      return true;
    case ReadSupplyCmd:
      Ans1 = 0;
      Ans2 = Supply;
      return true;
    default: return false;
  }
}
