// Simulated door and contact unit JOR on the bus: five contacts of two bits
// each, input 5, the smoke input and a temperature sensor. Written from the
// unit's command set:
//   F8h (data FFh) version: low byte, high byte
//   02h (data D) contact word: high byte, low byte (contact i in bits 2i and
//       2i+1, input 5 in bit 10, smoke in bit 11)
//   01h (data D) temperature: degrees (signed), 0
// D is 1 while the unit is told to signal an alarm; the model keeps the last
// one it got. Other requests are not answered.
#pragma once

#include <cstdint>

#include "sim/bus/units/unit_model.h"

class TSimJORUnit : public TSimUnitModel {
 public:
  static constexpr uint16_t Input5Bit = 1u << 10, SmokeBit = 1u << 11;

  TSimJORUnit() { Version = 0x0100; }

  // Contact i (0..4) in state S (0..3).
  void SetContact(int I, uint8_t S);

  uint16_t Contacts = 0x03FF;  // every contact in state 3
  bool Input5 = false;
  bool Smoke = false;
  int8_t Temperature = 20;
  uint8_t LastData = 0;

 protected:
  bool AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;
};
