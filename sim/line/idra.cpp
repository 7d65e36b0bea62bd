/*
 * Lays out a row of sensors as Modbus input registers, five to a sensor: two 32-bit values, high
 * word first, and a status word. The setters write the registers through SetInput, and
 * TagRegisters replaces values in the words of a read.
 */
#include "sim/line/idra.h"

#include <memory>

#include "sim/models.h"

namespace {

// Shifted as unsigned, so a negative value keeps its two's complement bits: -1275 becomes FFFFh
// FB05h.
uint16_t High(int32_t V) { return static_cast<uint16_t>(static_cast<uint32_t>(V) >> 16); }
uint16_t Low(int32_t V) { return static_cast<uint16_t>(static_cast<uint32_t>(V) & 0xFFFF); }

}  // namespace

TSimIDRA::TSimIDRA(int Sensors) : FSensors(Sensors) {
  SetAddress(10);
  // Gives every sensor its registers from the start, with the default status 1.
  for (int s = 0; s < Sensors; ++s) SetSensor(s, 0, 0);
}

void TSimIDRA::SetSensor(int Sensor, int32_t Value0, int32_t Value1, uint16_t Status) {
  SetInput(static_cast<uint16_t>(5 * Sensor), {High(Value0), Low(Value0), High(Value1), Low(Value1), Status});
}

void TSimIDRA::SetStatus(int Sensor, uint16_t Status) { SetInput(static_cast<uint16_t>(5 * Sensor + 4), {Status}); }

void TSimIDRA::TagRegisters(bool Holding, uint16_t First, std::vector<uint16_t>& Words) {
  if (Holding) return;
  for (int s = 0; s < FSensors; ++s)
    for (int k = 0; k < 2; ++k) {
      const int at = 5 * s + 2 * k;
      // Only a value wholly inside the words read is tagged; a read of registers 1 and 2 cuts both
      // values of sensor 0 and leaves them plain.
      if (at < First || at + 2 > First + static_cast<int>(Words.size())) continue;
      const auto tag = static_cast<int32_t>(Tag(1 + k, s, 0, 7));
      Words[static_cast<size_t>(at - First)] = High(tag);
      Words[static_cast<size_t>(at - First + 1)] = Low(tag);
    }
}

namespace {

// Three sensors: a temperature in hundredths and a pressure in pascals, the
// second below zero, the third out of order.
std::unique_ptr<TSimPeer> MakeIDRARow() {
  auto row = std::make_unique<TSimIDRA>(3);
  row->SetSensor(0, 2150, 101325);
  row->SetSensor(1, -1275, 99870);
  row->SetSensor(2, 0, 0, 0);
  return row;
}

}  // namespace

extern const TSimModelInfo SimIDRAModel = {"idra", TSimFrontKind::Tcp, MakeIDRARow,
                                           "IDRA sensor row (Modbus RTU slave 10, sensors 0, 1 and 2) behind a "
                                           "converter box over TCP"};
