// The NYL-TEM converter as a bus unit model: a 512-byte image of the meter's
// memory read as 256 words (command 30, data: the word number; answer: image
// bytes 2w, 2w + 1), renewed on command 31 (the image is then copied from
// Meter and the converter is busy for BusyPolls status requests), and a
// status on command 32 (first byte: Busy while busy, else Ready).
#pragma once

#include <array>
#include <cstdint>

#include "sim/bus/units/unit_model.h"

class TSimNYLTEMUnit : public TSimUnitModel {
 public:
  static constexpr uint8_t ReadWordCmd = 30, RefreshCmd = 31, ReadyCmd = 32;

  std::array<uint8_t, 512> Image{};
  // What the meter holds; command 31 copies it into Image.
  std::array<uint8_t, 512> Meter{};
  int BusyPolls = 0;
  uint8_t Busy = 0x10, Ready = 0x00;
  int Refreshes = 0;

 protected:
  bool AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;

 private:
  int FBusyLeft = 0;
};
