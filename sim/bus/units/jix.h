// Simulated units with one voice channel on the HUX bus, the lift unit JIX
// (HEQ2M) and the voice unit YAVN, written from their command sets:
//   0Ah supply: 0, raw supply measurement
//   10h inputs: input byte (bit 4: the call button), 0
//   01h, 02h status (YAVN): input byte, second input byte
//   03h outputs (data: the output bits): the output bits read back, 0
//   08h sound (data 1: the test sound on, 0: off, other values: a signal): 0, 0
//   0Bh sound level: high byte, low byte of the level heard (the test sound's
//       when it is on); 255 in the high byte while no level is ready yet
// Other requests are not answered.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bus/units/unit_model.h"

class TSimJIXUnit : public TSimUnitModel {
 public:
  TSimJIXUnit() { Version = 0x0103; }

  // ---- the unit's inputs (set while no request is in flight) ----
  uint8_t Supply = 84;
  uint8_t Inputs = 0;   // bit 4: the call button
  uint8_t Inputs2 = 0;  // second input byte of the status commands
  uint16_t LevelOn = 700, LevelOff = 200;
  int LevelNotReady = 0;  // level answers of 255 after each sound command

  // ---- what the unit was told ----
  uint8_t Outputs = 0;
  std::vector<uint8_t> Written;  // data of every output command
  std::vector<uint8_t> Sounds;   // data of every sound command

 protected:
  bool AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;

 private:
  bool FSoundOn = false;
  int FNotReady = 0;
};
