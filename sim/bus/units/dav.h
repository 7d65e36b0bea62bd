// Simulated counter unit DAV on the bus: twenty 32-bit pulse counters and a
// clock. Written from the unit's command set:
//   F8h (data FFh) version: low byte, high byte
//   32h..37h (data BCD) seconds, minutes, hours, day, month, year of the clock
//   38h (data sum) ends the clock setting: Ans2 = 1 when the data is the low
//       8 bits of the sum of the six bytes received, else 0
//   24h (data c) selects counter c (0..19): byte 1, byte 0 of its value
//   23h (data 0) byte 3, byte 2 of the selected counter
// Other requests (and counters above 19) are not answered.
#pragma once

#include <array>
#include <cstdint>

#include "sim/bus/units/unit_model.h"

class TSimDAVUnit : public TSimUnitModel {
 public:
  TSimDAVUnit() { Version = 0x0100; }

  std::array<uint32_t, 20> Counters{};
  // The clock as last acknowledged (seconds first).
  std::array<uint8_t, 6> Clock{};
  bool ClockSet = false;
  int ClockSettings = 0;  // acknowledged settings

 protected:
  bool AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;

 private:
  std::array<uint8_t, 6> FReceived{};
  uint8_t FSelected = 0;
};
