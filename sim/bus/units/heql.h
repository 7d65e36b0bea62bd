// Simulated lift dispatch unit HEQL on the HUX bus, written from the unit's
// command set: the lift's control signals and call buttons (command 1), the
// unit status with the TM key flag and the engine temperature (2), the lift
// state bits (5), the external FYV controllers (14), the TM code (16, two
// bytes per data 3..0) and its reset (15), the output (9), the relay (58),
// the voice channel select (56), the sound signal (8), the sound level (13)
// the busy signal (57) and the link to the lift controller (19 resets it, 20
// and 21 carry its bytes: sim/bus/units/lift_controller.h). Every request is
// remembered as "cmd/data".
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/bus/bus_box.h"
#include "sim/bus/units/lift_controller.h"

class TSimHEQLUnit : public TSimBusUnit {
 public:
  bool Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) override;

  // ---- the unit's inputs (set while no request is in flight) ----
  uint8_t Signals = 0;                                       // five lift control signals (command 1, Ans1 bits 3-7)
  bool Guard = true;                                         // the guard signal (command 1, Ans2 bit 7)
  uint8_t Buttons = 0;                                       // call buttons 0..3 held (bit i: button i)
  bool LiftOn = true;                                        // command 1, Ans2 bit 1
  uint8_t VoiceBits = 0;                                     // command 1, Ans2 bits 2-3
  bool PhaseOk = true;                                       // command 1, Ans2 bit 4
  uint8_t Status = 0;                                        // command 2, Ans1 (bit 6 is set while a key waits)
  int8_t Temperature = 25;                                   // command 2, Ans2
  uint8_t ExtSignals = 0x20;                                 // command 5, Ans1
  uint8_t LiftStateBits = 0;                                 // command 5, Ans2 (bit 0 also while LK.Stopped())
  std::array<std::pair<uint8_t, uint8_t>, 6> Controllers{};  // command 14: VEZState, VEZError
  int SilentController = -1;                                 // command 14 for this index is not answered
  uint16_t LevelOn = 900, LevelOff = 100;                    // command 13 with the sound on / off
  int LevelNotReady = 0;                                     // answers of 255 before each level
  bool WrongEcho = false;                                    // command 56 answers another channel
  uint16_t Version = 0x0105;

  // Presents a TM key (8 bytes, byte 0 first): command 2 reports it until reset by command 15.
  bool PresentKey(const std::array<uint8_t, 8>& Key) override;
  // Commands that stay unanswered (the unit is deaf to them).
  std::vector<uint8_t> Deaf;
  // The lift controller on the unit's link (commands 19, 20 and 21).
  TSimLiftController LK;

  // ---- what the unit did ----
  std::vector<std::string> Requests();  // "cmd/data" in decimal, and cleared
  bool Output = false;                  // command 9 (the data inverted)
  uint8_t Relay = 0;                    // command 58
  bool Sound = false;                   // command 8
  uint8_t Channel = 0;                  // command 56
  std::vector<uint8_t> KeyResets;       // data of every command 15
  int BusyTones = 0;                    // command 57

 private:
  std::mutex FLock;
  std::vector<std::string> FRequests;
  std::array<uint8_t, 8> FKey{};
  int FNotReady = 0;
};
