// The TSRV-020 heat meter as a Modbus slave; several of them share one line
// (TSimModbusLine), each at its own slave address.
//
// Register map (register numbers from 0; a 32-bit value takes two
// registers, the high word first; floats are IEEE single precision):
//   input 0 .. 6         state of measuring points 0 .. 6 (the low byte
//                        counts)
//   input 16384 .. 16386 state word of heat systems 1 .. 3
//   input 49152          powers P0 .. P8 (floats): system s, power k at
//                        s x 3 + k
//   input 49178          measuring channels 1 .. 6, five floats each:
//                        density, enthalpy, temperature, pressure, charge
//   holding 32770        the clock, Unix seconds (32-bit), running
//   holding 49152        energies E0 .. E17 (floats): system s has the
//                        energies k = 0 .. 2 in two parts, at s x 6 + k and
//                        s x 6 + k + 3
//
//   TSimModbusLine line;
//   TSimTSRV020& m = line.Add(std::make_unique<TSimTSRV020>(3));
//   m.SetChannel(1, 2, 71.5f);    // temperature of channel 1
#pragma once

#include <cstdint>

#include "platform/rtl/datetime.h"
#include "sim/line/modbus_slave.h"

class TSimTSRV020 : public TSimModbusSlave {
 public:
  // A meter at slave address Address, every value 0, its clock on the
  // host's.
  explicit TSimTSRV020(uint8_t Address);

  // Quantity Q (0 .. 4) of measuring channel C (1 .. 6).
  void SetChannel(int C, int Q, float Value);
  // Power P0 .. P8 and energy part E0 .. E17.
  void SetPower(int I, float Value);
  void SetEnergy(int I, float Value);
  void SetSystemState(int S, uint16_t Value);
  void SetPointState(int P, uint16_t Value);
  // The clock runs this far (days) from the host's.
  void SetClockOffset(TDateTime Offset);

 protected:
  TSimBytes Reply(const TSimBytes& Request) override;
  // Tags: the measuring channels' values and the powers; the energies (a
  // master adds their two parts), the states and the clock keep theirs.
  void TagRegisters(bool Holding, uint16_t First, std::vector<uint16_t>& Words) override;

 private:
  TDateTime FClockOffset = 0;
  uint8_t FUnit = 0;  // the slave address
};
