// Simulated door unit JORS on the bus: eight inputs of two bits each, a
// temperature sensor, a supply measurement, a status byte with a change
// counter and a TM key reader. Written from the unit's command set:
//   F8h (data FFh) version: low byte, high byte (status bit 0 is cleared)
//   01h status: change counter, status byte
//   02h inputs: low byte, high byte (input i in bits 2i, 2i+1)
//   09h temperature: degrees (signed), 0
//   0Ah supply: 0, supply byte
//   0Bh smoke reset: 0, 0
//   0Fh clear the key: 0, 0 (the key bytes and status bit 6 are cleared)
//   10h (data 0..3) key bytes 2*data and 2*data+1
// Other requests are not answered.
#pragma once

#include <array>
#include <cstdint>

#include "sim/bus/units/unit_model.h"

class TSimJORSUnit : public TSimUnitModel {
 public:
  static constexpr uint8_t VersionWaits = 0x01, KeyWaits = 0x40;

  TSimJORSUnit() { Version = 0x0105; }

  // A key held to the reader: its bytes, and status bit 6.
  bool PresentKey(const std::array<uint8_t, 8>& Key) override;
  // New input states; the change counter moves on.
  void SetInputs(uint16_t States);

  uint8_t Status = 0x21;  // bit 0 version to read, bit 5 temperature, bit 6 key waits
  uint8_t ChangeCounter = 0;
  int8_t Temperature = 21;
  uint16_t Inputs = 0;
  uint8_t Supply = 94;
  std::array<uint8_t, 8> Key{};
  int KeyClears = 0;
  int SmokeResets = 0;

 protected:
  void OnVersionRead() override { Status &= static_cast<uint8_t>(~VersionWaits); }
  bool AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;
};
