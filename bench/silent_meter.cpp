// What a silent meter costs a line of 16: a MERC (Mercury 230) or a PSC
// device read from a description file by the parser, 16 meters on its own
// line (in-process, on fake time, each answer taking its time on the wire
// at the line's speed), one meter per pass in the list's order. The figure
// is the time of one round over the 16 meters on the line's clock, with
// every meter answering and with meter 9 silent (not on the line), and what
// the silent meter adds to a round: its own polls (the waits and settles of
// its attempts) and what the other meters' answers cost after it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <type_traits>

#include "app/wiring.h"
#include "core/polling/kelva_thread.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/clock.h"
#include "sim/line/merc.h"
#include "sim/line/nyl_inproc.h"
#include "sim/line/psc.h"

namespace {

constexpr int kMeters = 16;
constexpr int kSilent = 9;
constexpr int kRounds = 5;

std::string LineDescription(const std::string& Key) {
  std::string s = "[DIRECT]\n#" + Key + ": ; electricity meters\nPORT='TCP:127.0.0.1:1'\n";
  for (int m = 0; m < kMeters; ++m) s += "ADDR" + std::to_string(m) + "=" + std::to_string(m + 1) + "\n";
  int channel = 0;
  for (int m = 0; m < kMeters; ++m)
    for (int v : {0, 6, 26}) s += ">1.1.1." + std::to_string(++channel) + ":9," + std::to_string(v * 256 + m) + "\n";
  return s;
}

// The milliseconds of one round on the line's clock, the mean of kRounds
// after the first; Silent: meter kSilent is not on the line.
template <class TLine>
double RoundMs(const std::string& Key, bool Silent, benchmark::State& State) {
  TFakeClock clock;
  TClockGuard guard(&clock);
  TLine line;
  for (int m = 1; m <= kMeters; ++m)
    if (!Silent || m != kSilent) {
      if constexpr (std::is_same_v<TLine, TSimMercury230>)
        line.AddMeter(TSimMercuryMeter::ThreePhase(static_cast<uint8_t>(m)));
      else
        line.AddMeter(TSimPSCMeter::Typical(static_cast<uint16_t>(m)));
    }
  line.SetWireTime(true);

  char dir[] = "/tmp/kelva-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    State.SkipWithError("no temporary directory");
    return 0;
  }
  const std::string file = std::string(dir) + "/line1.ini";
  std::ofstream(file) << LineDescription(Key);
  TKelvaDeviceList list(file, nullptr, true, 1);
  std::remove(file.c_str());
  rmdir(dir);
  if (!list.ErrorText.empty() || list.Devices.size() != 1) {
    State.SkipWithError("no device");
    return 0;
  }
  ReadDeviceParameters(list);
  list.PrepareChannels();
  auto* device = dynamic_cast<TNYLDevice*>(list.Devices.front().get());
  device->SetTransport(std::make_unique<TSimNYLLine>(line), TNYLDevice::trInProcess);
  auto round = [&] {
    const uint64_t before = MonoMs();
    for (int m = 0; m < kMeters; ++m) {
      device->ImmediatelyDoIO();
      list.Poll();
    }
    return static_cast<double>(MonoMs() - before);
  };
  round();  // the first round opens every meter and reads what is read once
  double ms = 0;
  for (int r = 0; r < kRounds; ++r) ms += round();
  return ms / kRounds;
}

template <class TLine>
void SilentMeter(benchmark::State& state, const char* Key) {
  static const bool wired = (WireProcess(), true);
  (void)wired;
  double clean = 0, silent = 0;
  for (auto _ : state) {
    clean = RoundMs<TLine>(Key, false, state);
    silent = RoundMs<TLine>(Key, true, state);
  }
  state.counters["round_ms_all_answer"] = clean;
  state.counters["round_ms_one_silent"] = silent;
  state.counters["silent_adds_ms"] = silent - clean;
}

void SilentMERC(benchmark::State& state) { SilentMeter<TSimMercury230>(state, "MERC"); }
void SilentPSC(benchmark::State& state) { SilentMeter<TSimPSCLine>(state, "PSC"); }

BENCHMARK(SilentMERC)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SilentPSC)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
