// A radio key fob as a ZIK-E receiver hears it: a hand-held transmitter with
// a 32-bit ID and four buttons. A press sends one frame:
//
//   0 L (the frame length, with this byte and the CRC: 7 or 10), 1 the type
//   '8' + button (38h .. 3Bh), 2..5 the ID (low byte first), in a 10-byte
//   frame 6..8 three signed values, L - 1 CRC-8 (1-Wire) of bytes 0..L-2.
//
// The receiver files it as a block: size, radio level, frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/bus/bus_box.h"
#include "sim/bus/units/zike_unit.h"

class TSimKeyFob {
 public:
  using TBytes = std::vector<uint8_t>;
  using TValues = std::array<int8_t, 3>;

  explicit TSimKeyFob(uint32_t AID, uint8_t ALevel = 80) : ID(AID), Level(ALevel) {}

  // The frame of a press of Button (0 .. 3): 7 bytes, or 10 with Values.
  TBytes Frame(uint8_t Button, std::optional<TValues> Values = std::nullopt) const;
  // The receiver hears a press.
  void Press(TSimZikeUnit& Rx, uint8_t Button, std::optional<TValues> Values = std::nullopt) const {
    Rx.Hear(Frame(Button, Values), Level);
  }

  uint32_t ID;
  uint8_t Level;  // radio level the receiver hears it at
};

// A receiver with fobs in its range that press their buttons by themselves,
// one press every PressMs (on the monotonic clock, looked at when the status
// is asked): the fobs take turns, each press the next button; a fob given
// values sends 10-byte frames whose first value counts its presses.
class TSimKeyFobReceiver : public TSimZikeUnit {
 public:
  explicit TSimKeyFobReceiver(uint32_t APressMs = 2000) : PressMs(APressMs) {}

  struct TPresser {
    TSimKeyFob Fob;
    bool WithValues = false;
  };
  std::vector<TPresser> Fobs;
  uint32_t PressMs;

 protected:
  bool AnswerCommand(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;

 private:
  uint64_t FNextPress = 0;
  uint32_t FPresses = 0;
};

// Puts a receiver at Addr of a bus box with two fobs that take turns every
// 2 s: 00A1B2C3 (7-byte frames, level 90) and 01020304 (10-byte frames,
// level 70).
TSimKeyFobReceiver& AddKeyFobReceiver(TSimBusBox& Box, uint8_t Addr);
