/*
 * Sets up a driver rig around a simulated line: line, parameters, then archive store.
 */
#include "tests/support/meter_rig.h"

#include <gtest/gtest.h>

// Value in the high byte, meter in the low: meter 1, value 2 gives 0x0201.
uint16_t ChannelAddr(int Meter, int Value) { return static_cast<uint16_t>(Value << 8 | Meter); }

TMeterRigBase::TMeterRigBase(TSimInstrument& Line, const std::string& Key, const TRigParams& Params,
                             TDriverRigOptions Options)
    : Rig(Key, Options) {
  if (!Rig.Created()) {
    // Not fatal: the test body still runs, on a rig without line or store.
    ADD_FAILURE() << "no device for the model key " << Key;
    return;
  }
  Rig.Line(Line);
  for (const auto& [name, value] : Params) Rig.Param(name, value);
  Rig.Param("DEBUG", Variant(int32_t{1}));  // the first value of a name holds: unless Params give it
  Rig.Store();
}

// Count stays within 256, as value numbers fill one byte.
void TMeterRigBase::WantAll(int Meter, int Count, uint8_t DType) {
  for (int v = 0; v < Count; ++v) Rig.Channel(DType, ChannelAddr(Meter, v));
}
