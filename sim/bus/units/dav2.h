// Simulated counter unit DAV2 (JOR8 answers alike) on the bus: eight 32-bit
// pulse counters with two pulse-period measurements each, contacts, a status
// byte (bit 0 set: cover closed), NAMUR line faults, supply and battery
// measurements and a four-byte serial number. Written from the unit's
// command set:
//   F8h (data FFh) version: low byte, high byte
//   64h (data 20h + i, i = 0..3) serial number byte i: data, byte
//   0Ah (data 00h) supply: 0, supply byte; (data 4Ah) battery: 0, battery byte
//   04h (data 00h) status: 0, status byte
//   05h (data 00h) contacts: contact byte, 0
//   01h (data 4i, i = 0..7) counter i, bytes 0 and 1; latches the counter
//   02h (data 00h) the latched counter, bytes 2 and 3
//   01h (data 20h + 2i) first period of input i, (data 30h + 2i) second
//       period: low byte, high byte
//   01h (data 68h) NAMUR faults: fault bits, 0
// Other requests are not answered.
#pragma once

#include <array>
#include <cstdint>

#include "sim/bus/units/unit_model.h"

class TSimDAV2Unit : public TSimUnitModel {
 public:
  TSimDAV2Unit() { Version = 0x0105; }

  // Sets the serial number bytes 0..2 and a byte 3 that makes their sum 0.
  void SetSerial(uint8_t B0, uint8_t B1, uint8_t B2);

  std::array<uint8_t, 4> Serial{};
  uint8_t Supply = 94;
  uint8_t Battery = 200;
  uint8_t Status = 0x01;  // cover closed
  uint8_t Contacts = 0;
  uint8_t Namur = 0;
  std::array<uint32_t, 8> Counters{};
  std::array<uint16_t, 8> FirstPeriods{};
  std::array<uint16_t, 8> SecondPeriods{};

 protected:
  bool AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;

 private:
  uint32_t FLatched = 0;
};
