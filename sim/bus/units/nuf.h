// Simulated key-reader unit NUF on the bus. Written from the unit's command
// set:
//   F8h (data FFh) version: low byte, high byte
//   01h (data = control byte) status: event byte, 0; the unit takes the
//       control byte
// Other requests are not answered.
#pragma once

#include <cstdint>

#include "sim/bus/units/unit_model.h"

class TSimNUFUnit : public TSimUnitModel {
 public:
  TSimNUFUnit() { Version = 0x0102; }

  uint8_t Event = 0;
  uint8_t Control = 0;  // the control byte of the last status request

 protected:
  bool AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;
};
