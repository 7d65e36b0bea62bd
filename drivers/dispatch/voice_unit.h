// What the units with one voice channel (the lift unit JIX and the voice
// unit YAVN) do alike on the bus: the supply voltage every sixteenth poll,
// the output bits sent once at the first poll and then whenever a control
// changes them, and the busy signal while a call request waits.
#pragma once

#include <cstdint>

#include "framework/bus/hux_device.h"

namespace VoiceUnit {

// Unit commands both units understand.
constexpr uint8_t cmdOutputs = 3, cmdSound = 8, cmdSupply = 10;

// Counts the poll; at the first and every sixteenth after it reads the
// supply voltage into HUXVcc (a failed read changes nothing).
void ReadSupply(THUXDevice& Device, uint8_t& PollCount);
// Sends Output when Pending or at the first poll; success clears Pending
// (a failure keeps it for the next poll). FirstPoll is cleared in any case.
void SendOutput(THUXDevice& Device, uint8_t Output, bool& Pending, bool& FirstPoll);
// The busy signal, one attempt, result ignored: the outputs set to 4 with
// BusyMode, else the busy sound.
void SignalBusy(THUXDevice& Device, bool BusyMode);

}  // namespace VoiceUnit
