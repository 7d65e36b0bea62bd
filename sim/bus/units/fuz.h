// The indicator panel FUZ as a bus unit model: eight two-bit LEDs kept as a
// high and a low byte (bit i of each is bit 1 and bit 0 of LED i), which
// command 3 (high) and command 4 (low) write and command 2 reads back, eight
// keys and a temperature byte that commands 1, 3 and 4 answer.
#pragma once

#include <cstdint>

#include "sim/bus/bus_box.h"

class TSimFUZUnit : public TSimBusUnit {
 public:
  static constexpr uint8_t ReadKeysCmd = 1, ReadLedsCmd = 2, WriteHighCmd = 3, WriteLowCmd = 4;

  bool Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;

  uint16_t Version = 0x0203;
  uint8_t High = 0, Low = 0;
  uint8_t Keys = 0;
  int8_t Temperature = 19;
};
