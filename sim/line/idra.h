// The IDRA sensor row as a Modbus slave (address 10 unless set otherwise):
// sensor s is five input registers from 5 x s, value 0 and value 1 as
// 32-bit numbers (high word first, two's complement when negative) and a
// status word whose bit 0 says the sensor is in order. Everything else is
// the Modbus slave's: a register beyond the row gets exception 2, and the
// slave's faults apply.
//
//   TSimIDRA row(3);                  // three sensors, values 0, in order
//   row.SetSensor(1, -2, 12345);      // sensor 1, status 1
//   row.SetStatus(2, 0);              // sensor 2 out of order
#pragma once

#include <cstdint>
#include <vector>

#include "sim/line/modbus_slave.h"

class TSimIDRA : public TSimModbusSlave {
 public:
  explicit TSimIDRA(int Sensors = 1);

  void SetSensor(int Sensor, int32_t Value0, int32_t Value1, uint16_t Status = 1);
  void SetStatus(int Sensor, uint16_t Status);

 protected:
  // Tags: the sensors' values (not their status words).
  void TagRegisters(bool Holding, uint16_t First, std::vector<uint16_t>& Words) override;

 private:
  int FSensors = 0;
};
