/*
 * Logs each request, then answers it from the unit's input fields or stores what it was told in
 * the output fields. PresentKey feeds commands 2 and 16 until command 15 drops the flag, command 8
 * prepares what command 13 reports, and commands 19 to 21 go on to LK. FLock guards only the
 * request log, so the other fields must be changed between requests.
 */
#include "sim/bus/units/heql.h"

#include <algorithm>

bool TSimHEQLUnit::PresentKey(const std::array<uint8_t, 8>& Key) {
  FKey = Key;
  Status |= 0x40;
  return true;
}

std::vector<std::string> TSimHEQLUnit::Requests() {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<std::string> out;
  out.swap(FRequests);
  return out;
}

bool TSimHEQLUnit::Answer(uint8_t Data, uint8_t Cmd, uint8_t& Ans1, uint8_t& Ans2) {
  {
    // Logged before the silence and deaf tests, so that Requests also shows the requests that got
    // no answer.
    std::lock_guard<std::mutex> g(FLock);
    FRequests.push_back(std::to_string(Cmd) + "/" + std::to_string(Data));
  }
  if (Silent || std::find(Deaf.begin(), Deaf.end(), Cmd) != Deaf.end()) return false;
  Ans1 = Ans2 = 0;
  switch (Cmd) {
    case 0xF8:  // version
      Ans1 = static_cast<uint8_t>(Version);
      Ans2 = static_cast<uint8_t>(Version >> 8);
      return true;
    case 0xFF:  // status of the bus unit
      return true;
    case 1:
      // Buttons 1 to 3 go to Ans1 and button 0 to Ans2: Signals 05h with Buttons 0Ah gives 28h |
      // 05h = 2Dh here and a clear bit 0 in Ans2.
      Ans1 = static_cast<uint8_t>(((Signals & 0x1F) << 3) | ((Buttons >> 1) & 0x07));
      Ans2 = static_cast<uint8_t>((Buttons & 1) | (LiftOn ? 0x02 : 0) | ((VoiceBits & 3) << 2) | (PhaseOk ? 0x10 : 0) |
                                  (Output ? 0x20 : 0) | (Guard ? 0x80 : 0));
      return true;
    case 2:
      Ans1 = Status;
      Ans2 = static_cast<uint8_t>(Temperature);
      return true;
    case 5:  // a lift stopped over the link stands on the BZL signal
      Ans1 = ExtSignals;
      Ans2 = static_cast<uint8_t>(LiftStateBits | (LK.Stopped() ? 1 : 0));
      return true;
    case 14:
      if (Data >= Controllers.size() || static_cast<int>(Data) == SilentController) return false;
      Ans1 = Controllers[Data].first;
      Ans2 = Controllers[Data].second;
      return true;
    case 16:  // data d: key bytes 2d (Ans1) and 2d + 1 (Ans2)
      if (Data > 3) return false;
      Ans1 = FKey[2 * Data];
      Ans2 = FKey[2 * Data + 1];
      return true;
    case 15:
      KeyResets.push_back(Data);
      // Only the flag goes; command 16 still reads the old key bytes.
      Status &= static_cast<uint8_t>(~0x40);
      return true;
    case 9: Output = (Data & 1) == 0; return true;
    case 58: Relay = Data; return true;
    case 56:
      Channel = Data;
      Ans1 = WrongEcho ? static_cast<uint8_t>(Data + 1) : Data;
      return true;
    case 8:
      Sound = Data == 1;
      FNotReady = LevelNotReady;
      return true;
    case 13: {
      // With LevelNotReady 2, the first two requests after command 8 get 255 and the third gets
      // the level, 900 as 3, 132.
      if (FNotReady > 0) {
        --FNotReady;
        Ans1 = 255;
        return true;
      }
      const uint16_t level = Sound ? LevelOn : LevelOff;
      Ans1 = static_cast<uint8_t>(level >> 8);
      Ans2 = static_cast<uint8_t>(level);
      return true;
    }
    case 57: ++BusyTones; return true;
    case TSimLiftController::ResetCmd:
    case TSimLiftController::FirstCmd:
    case TSimLiftController::SecondCmd: return LK.Answer(Data, Cmd, Ans1, Ans2);
    default: return false;
  }
}
