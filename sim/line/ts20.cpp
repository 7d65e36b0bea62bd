/*
 * Serves a TSRV-020's values as Modbus registers. The setters place each value at its register,
 * floats as two registers with the high word first, and the base slave answers requests from those
 * tables. Reply refreshes the clock registers before it passes a request on, and TagRegisters can
 * overwrite the channel and power floats in a set of words with tag values.
 */
#include "sim/line/ts20.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/rtl/clock.h"
#include "sim/models.h"

namespace {

// Powers and energies share the number 49152 but not the table: powers are input registers,
// energies holding registers.
constexpr uint16_t kPoints = 0, kSystems = 16384, kPowers = 49152, kChannels = 49178, kClock = 32770, kEnergies = 49152;

}  // namespace

TSimTSRV020::TSimTSRV020(uint8_t Address) : FUnit(Address) {
  SetAddress(Address);
  SetInput(kPoints, std::vector<uint16_t>(7));
  SetInput(kSystems, std::vector<uint16_t>(3));
  SetInput(kPowers, std::vector<uint16_t>(18));
  SetInput(kChannels, std::vector<uint16_t>(60));
  SetHolding(kClock, std::vector<uint16_t>(2));
  SetHolding(kEnergies, std::vector<uint16_t>(36));
}

// C counts from 1, Q from 0 to 4, and each channel takes ten registers: channel 2, Q 3 is at 49178
// + 2 * (5 + 3) = 49194. Nothing here checks the range.
void TSimTSRV020::SetChannel(int C, int Q, float Value) {
  SetInput(static_cast<uint16_t>(kChannels + 2 * ((C - 1) * 5 + Q)), SimWordsHighFirst(Value));
}

void TSimTSRV020::SetPower(int I, float Value) {
  SetInput(static_cast<uint16_t>(kPowers + 2 * I), SimWordsHighFirst(Value));
}

void TSimTSRV020::SetEnergy(int I, float Value) {
  SetHolding(static_cast<uint16_t>(kEnergies + 2 * I), SimWordsHighFirst(Value));
}

void TSimTSRV020::SetSystemState(int S, uint16_t Value) { SetInput(static_cast<uint16_t>(kSystems + S), {Value}); }

void TSimTSRV020::SetPointState(int P, uint16_t Value) { SetInput(static_cast<uint16_t>(kPoints + P), {Value}); }

void TSimTSRV020::SetClockOffset(TDateTime Offset) {
  auto g = Hold();
  FClockOffset = Offset;
}

TSimBytes TSimTSRV020::Reply(const TSimBytes& Request) {
  // The clock runs: its registers hold the time of the request.
  const auto unix = static_cast<uint32_t>(std::llround((Now() + FClockOffset - 25569.0) * 86400.0));
  SetHolding(kClock, SimWordsHighFirst(unix));
  return TSimModbusSlave::Reply(Request);
}

void TSimTSRV020::TagRegisters(bool Holding, uint16_t First, std::vector<uint16_t>& Words) {
  // Without this, a read of the energies would be tagged as powers, since their addresses are the
  // same.
  if (Holding) return;
  auto put = [&](int Field, uint32_t At) {
    // Only floats with both registers in the range are replaced: for three words from 49179, the
    // one at 49178 is left alone and the one at 49180 goes to Words[1].
    if (At < First || At + 2 > First + Words.size()) return;
    const std::vector<uint16_t> w = SimWordsHighFirst(static_cast<float>(TagReal(Field, FUnit, 0)));
    std::copy(w.begin(), w.end(), Words.begin() + (At - First));
  };
  for (uint32_t i = 0; i < 30; ++i) put(1 + static_cast<int>(i), kChannels + 2 * i);
  for (uint32_t i = 0; i < 9; ++i) put(40 + static_cast<int>(i), kPowers + 2 * i);
}

namespace {

// Two meters, slaves 3 and 5, with running values.
std::unique_ptr<TSimPeer> MakeTSRV020Line() {
  auto line = std::make_unique<TSimModbusLine>();
  for (uint8_t address : {3, 5}) {
    auto& m = line->Add(std::make_unique<TSimTSRV020>(address));
    // Meter 5 gets values 1.5 times those of meter 3 where k applies, so answers of the two can be
    // told apart: 72.5 against 108.75 for channel 1, Q 2.
    const float k = address == 3 ? 1.0f : 1.5f;
    for (int c = 1; c <= 6; ++c) {
      m.SetChannel(c, 0, 971.8f);
      m.SetChannel(c, 1, 70.2f * k);
      m.SetChannel(c, 2, (c % 2 == 1 ? 72.5f : 48.25f) * k);
      m.SetChannel(c, 3, 0.6f);
      m.SetChannel(c, 4, 2.5f * static_cast<float>(c));
    }
    for (int i = 0; i < 9; ++i) m.SetPower(i, 0.125f * static_cast<float>(i + 1) * k);
    for (int i = 0; i < 18; ++i) m.SetEnergy(i, i % 6 < 3 ? 1500.0f * k : 0.5f);
    m.SetSystemState(0, 1);
    m.SetPointState(1, 0x0102);
  }
  return line;
}

}  // namespace

extern const TSimModelInfo SimTSRV020Model = {"tsrv020", TSimFrontKind::Tcp, MakeTSRV020Line,
                                              "converter box over TCP with TSRV-020 meters 3 and 5 (Modbus RTU)"};
