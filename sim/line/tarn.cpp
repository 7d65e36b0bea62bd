/*
 * Serves 35 numbers as Modbus holding registers: singles before the clock, a 32-bit count for the
 * clock and doubles after it. SetValue stores through the base class, while the clock is worked
 * out anew in Reply just before the base class answers. The register table and the split at kClock
 * decide the place and width of a value both when it is stored and when it is tagged.
 */
#include "sim/line/tarn.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/rtl/clock.h"
#include "sim/line/nyld_udp_box.h"
#include "sim/models.h"

namespace {

const uint16_t kRegisters[TSimTaran::kValues] = {0,   2,   4,   6,   8,   20,  22,  24,  26,  28,  40,  42,
                                                 44,  46,  48,  60,  62,  110, 120, 125, 130, 135, 140, 170,
                                                 175, 190, 195, 200, 205, 210, 220, 225, 230, 235, 240};

// The clock itself comes out as not single, so callers must set it aside first.
bool IsSingle(int N) { return N < TSimTaran::kClock; }

}  // namespace

TSimTaran::TSimTaran() {
  SetAddress(192);
  SetASCII(true);
  for (int n = 0; n < kValues; ++n)
    if (n != kClock) SetValue(n, 0);
  SetClockOffset(0);
}

// A number out of range gives 0, which is also the register of value 0; SetValue therefore checks
// N before asking.
uint16_t TSimTaran::Register(int N) { return N >= 0 && N < kValues ? kRegisters[N] : 0; }

void TSimTaran::SetValue(int N, double Value) {
  if (N < 0 || N >= kValues || N == kClock) return;
  // The cast picks the width: a float fills two registers and a double four.
  SetHolding(Register(N), IsSingle(N) ? SimWordsLowFirst(static_cast<float>(Value)) : SimWordsLowFirst(Value));
}

void TSimTaran::SetClockOffset(TDateTime Offset) {
  auto g = Hold();
  FClockOffset = Offset;
}

void TSimTaran::SetClockCount(std::optional<uint32_t> Count) {
  auto g = Hold();
  FClockCount = Count;
}

// Day 25569 of TDateTime is 1 January 1970, so 25569.5 gives 43200 + 28800 = 72000. Rounding keeps
// an error in the fraction of a day from losing a second.
TSimBytes TSimTaran::Reply(const TSimBytes& Request) {
  // The clock runs: its registers hold the time of the request, its count
  // 8 hours ahead of Unix time, lowest byte first on the wire.
  const uint32_t count = FClockCount
                             ? *FClockCount
                             : static_cast<uint32_t>(std::llround((Now() + FClockOffset - 25569.0) * 86400.0) + 28800);
  const uint8_t b[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                        static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
  // A count of 11223344h becomes the registers 4433h and 2211h. They must be set before the base
  // class reads them for the answer.
  SetHolding(kRegisters[kClock], {static_cast<uint16_t>(b[0] << 8 | b[1]), static_cast<uint16_t>(b[2] << 8 | b[3])});
  return TSimModbusSlave::Reply(Request);
}

void TSimTaran::TagRegisters(bool Holding, uint16_t First, std::vector<uint16_t>& Words) {
  if (!Holding) return;
  for (int n = 0; n < kValues; ++n) {
    if (n == kClock) continue;
    const size_t size = IsSingle(n) ? 2 : 4;
    // A value only partly inside the read is left alone; the copy below would otherwise run
    // outside Words.
    if (kRegisters[n] < First || kRegisters[n] + size > First + Words.size()) continue;
    const std::vector<uint16_t> w = IsSingle(n) ? SimWordsLowFirst(static_cast<float>(TagReal(1 + n, 0, 0)))
                                                : SimWordsLowFirst(static_cast<double>(Tag(1 + n, 0, 0, 7)) / 100.0);
    std::copy(w.begin(), w.end(), Words.begin() + (kRegisters[n] - First));
  }
}

namespace {

// Temperatures, flows and running totals.
void FillTaran(TSimTaran& Taran) {
  for (int n = 0; n < TSimTaran::kValues; ++n)
    if (n != TSimTaran::kClock) Taran.SetValue(n, n < TSimTaran::kClock ? 40.0 + n * 1.5 : 12000.25 + n * 100);
}

// A Taran at slave 192.
std::unique_ptr<TSimPeer> MakeTaran() {
  auto taran = std::make_unique<TSimTaran>();
  FillTaran(*taran);
  return taran;
}

// The box over UDP with two Tarans on its line, slaves 5 and 192, the same
// values in each.
class TSimTaranPairUdpBox : public TSimNYLDUdpBox {
 public:
  TSimTaranPairUdpBox() : TSimNYLDUdpBox(FLine) {
    FLine.SetASCII(true);
    for (uint8_t address : {5, 192}) {
      auto taran = std::make_unique<TSimTaran>();
      // Replaces the constructor's 192, so that the two slaves differ on the shared line.
      taran->SetAddress(address);
      FillTaran(*taran);
      FLine.AddSlave(std::move(taran));
    }
  }

 private:
  TSimModbusLine FLine;
};

}  // namespace

extern const TSimModelInfo SimTaranModel = {
    "taran", TSimFrontKind::Tcp, MakeTaran,
    "converter box over TCP with a Taran heat computer (Modbus ASCII slave 192)"};
extern const TSimModelInfo SimTaranPairModel = {
    "taran-pair", TSimFrontKind::Udp, MakeSimModel<TSimTaranPairUdpBox>,
    "converter box over UDP with two Taran heat computers on its line (Modbus ASCII slaves 5 and 192)"};
