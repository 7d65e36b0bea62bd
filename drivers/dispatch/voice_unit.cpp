/*
 * Bus steps run from a driver's poll or busy handler; the poll counter and flags belong to the
 * caller and are updated by reference.
 */
#include "drivers/dispatch/voice_unit.h"

#include "platform/rtl/rounding.h"

namespace VoiceUnit {

namespace {

constexpr uint8_t kSupplyEvery = 16;
constexpr uint8_t kBusyOutputs = 4;
constexpr uint8_t kBusySound = 58;

}  // namespace

void ReadSupply(THUXDevice& Device, uint8_t& PollCount) {
  if (PollCount % kSupplyEvery == 0) {
    uint8_t a1 = 0, a2 = 0;
    // HUXVcc is in hundredths of a volt: a2 = 84 gives 1000 + 200 = 1200.
    if (Device.Exchange(0, cmdSupply, a1, a2)) Device.HUXVcc = static_cast<uint16_t>(Round(a2 * 100 / 8.4 + 200));
  }
  // Counts failed reads too, so the next try comes sixteen polls later; the wrap at 256 keeps that
  // spacing.
  ++PollCount;
}

void SendOutput(THUXDevice& Device, uint8_t Output, bool& Pending, bool& FirstPoll) {
  if (Pending || FirstPoll) {
    uint8_t a1 = 0, a2 = 0;
    if (Device.Exchange(Output, cmdOutputs, a1, a2)) Pending = false;
  }
  FirstPoll = false;
}

void SignalBusy(THUXDevice& Device, bool BusyMode) {
  uint8_t a1 = 0, a2 = 0;
  // Neither branch touches the caller's stored output bits.
  if (BusyMode)
    Device.ExchangeOnce(kBusyOutputs, cmdOutputs, a1, a2);
  else
    Device.ExchangeOnce(kBusySound, cmdSound, a1, a2);
}

}  // namespace VoiceUnit
