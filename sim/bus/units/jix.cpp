/*
 * Answers input, output and sound commands and records what the unit was sent. A sound command
 * chooses the level that later 0Bh requests report and restarts the countdown of not-ready
 * answers.
 */
#include "sim/bus/units/jix.h"

bool TSimJIXUnit::AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  switch (Cmd) {
    case 0x0A: Ans2 = Supply; return true;
    case 0x10: Ans1 = Inputs; return true;
    case 0x01:
    case 0x02:
      Ans1 = Inputs;
      Ans2 = Inputs2;
      return true;
    case 0x03:
      Outputs = Data;
      Written.push_back(Data);
      Ans1 = Outputs;
      return true;
    case 0x08:
      Sounds.push_back(Data);
      // Any value but 1, a signal included, selects LevelOff.
      FSoundOn = Data == 1;
      FNotReady = LevelNotReady;
      return true;
    case 0x0B: {
      if (FNotReady > 0) {
        --FNotReady;
        Ans1 = 255;
        return true;
      }
      const uint16_t level = FSoundOn ? LevelOn : LevelOff;
      Ans1 = static_cast<uint8_t>(level >> 8);
      Ans2 = static_cast<uint8_t>(level);
      return true;
    }
    default: return false;
  }
}
