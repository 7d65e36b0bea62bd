// The control and indication unit YEM as a bus unit model: a status byte, a
// version word, a byte of phase and signal inputs with a temperature byte,
// an output byte (a set bit switches the output off) that command 3 writes
// and command 2 reads back, and a supply measurement.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bus/bus_box.h"

class TSimYEMUnit : public TSimBusUnit {
 public:
  static constexpr uint8_t ReadSignalsCmd = 1, ReadOutputsCmd = 2, WriteOutputsCmd = 3, ReadSupplyCmd = 10;

  bool Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;

  uint8_t DevID = 0x31;       // the status byte
  uint16_t Version = 0x0105;  // low byte first on the wire
  uint8_t Signals = 0;
  int8_t Temperature = 21;
  uint8_t Outputs = 0xFF;  // every output off
  uint8_t Supply = 0;      // raw supply measurement
  // The output bytes command 3 wrote, in order.
  std::vector<uint8_t> Written;
};
