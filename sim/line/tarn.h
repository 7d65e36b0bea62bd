// The Taran heat computer as a Modbus slave in ASCII framing (slave 192 by
// default): 35 values in holding registers, each number's bytes on the wire
// lowest first (the first register's high byte is the lowest byte).
//
//   value     registers (from 0)                  kind
//   0 .. 4    0, 2, 4, 6, 8                       single
//   5 .. 9    20, 22, 24, 26, 28                  single
//   10 .. 14  40, 42, 44, 46, 48                  single
//   15, 16    60, 62                              single
//   17        110                                 the clock: seconds, 8 hours
//                                                 ahead of Unix time (32-bit)
//   18 .. 22  120, 125, 130, 135, 140             double
//   23 .. 29  170, 175, 190, 195, 200, 205, 210   double
//   30 .. 34  220, 225, 230, 235, 240             double
//
//   TSimTaran taran;
//   taran.SetValue(3, 55.5);
#pragma once

#include <cstdint>
#include <optional>

#include "platform/rtl/datetime.h"
#include "sim/line/modbus_slave.h"

class TSimTaran : public TSimModbusSlave {
 public:
  static constexpr int kValues = 35, kClock = 17;

  // A computer at slave 192, every value 0, its clock on the host's.
  TSimTaran();

  // Value N (not the clock) in its kind.
  void SetValue(int N, double Value);
  // The clock runs this far (days) from the host's; a fixed count, when
  // given, is answered instead.
  void SetClockOffset(TDateTime Offset);
  void SetClockCount(std::optional<uint32_t> Count);

  // The first register of value N.
  static uint16_t Register(int N);

 protected:
  TSimBytes Reply(const TSimBytes& Request) override;
  // Tags: every value but the clock (a single: six digits in hundredths; a
  // double: seven).
  void TagRegisters(bool Holding, uint16_t First, std::vector<uint16_t>& Words) override;

 private:
  TDateTime FClockOffset = 0;
  std::optional<uint32_t> FClockCount;
};
