// What a silent meter costs a line of 16: a MERC (Mercury 230) or a PSC
// device read from a description file by the parser, 16 meters on its own
// line (in-process, on fake time, each answer taking its time on the wire
// at the line's speed), one meter per pass in the list's order. The figures
// are times of rounds over the 16 meters on the line's clock, with every
// meter answering and with meter 9 silent (not on the line), and what the
// silent meter adds to a round: its own polls (the waits and settles of its
// attempts) and what the other meters' answers cost after it.
//
// The answers the silent meter's attempts give up stay outstanding for the
// line's outstanding time (TNYLDevice::LateBoundMs here: twelve times a wait
// of these meters is less), and the line learns the meter quiet once the
// first of them has passed. So the rounds after the opening one (which
// opens every meter and reads what is read once, and is given apart) fall
// in three: before (ended before the outstanding time can have passed since
// the silent meter's first request), across (the time passes during it:
// the first give-up lies within the silent meter's first pass), and after
// (begun once it has passed even from that pass's end).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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
constexpr int kRounds = 10;

std::string LineDescription(const std::string& Key) {
  std::string s = "[DIRECT]\n#" + Key + ": ; electricity meters\nPORT='TCP:127.0.0.1:1'\n";
  for (int m = 0; m < kMeters; ++m) s += "ADDR" + std::to_string(m) + "=" + std::to_string(m + 1) + "\n";
  int channel = 0;
  for (int m = 0; m < kMeters; ++m)
    for (int v : {0, 6, 26}) s += ">1.1.1." + std::to_string(++channel) + ":9," + std::to_string(v * 256 + m) + "\n";
  return s;
}

// The rounds over the meters on the line's clock, the opening one first:
// how long each took and when it began; when the pass of meter kSilent
// began in the opening round and when it ended.
struct TRounds {
  std::vector<uint64_t> Ms, At;
  uint64_t SilentFrom = 0, SilentTo = 0;
};

// kRounds rounds; Silent: meter kSilent is not on the line.
template <class TLine>
TRounds Rounds(const std::string& Key, bool Silent, benchmark::State& State) {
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

  TRounds r;
  char dir[] = "/tmp/kelva-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    State.SkipWithError("no temporary directory");
    return r;
  }
  const std::string file = std::string(dir) + "/line1.ini";
  std::ofstream(file) << LineDescription(Key);
  TKelvaDeviceList list(file, nullptr, true, 1);
  std::remove(file.c_str());
  rmdir(dir);
  if (!list.ErrorText.empty() || list.Devices.size() != 1) {
    State.SkipWithError("no device");
    return r;
  }
  ReadDeviceParameters(list);
  list.PrepareChannels();
  auto* device = dynamic_cast<TNYLDevice*>(list.Devices.front().get());
  device->SetTransport(std::make_unique<TSimNYLLine>(line), TNYLDevice::trInProcess);
  for (int n = 0; n <= kRounds; ++n) {
    r.At.push_back(MonoMs());
    for (int m = 1; m <= kMeters; ++m) {
      if (n == 0 && m == kSilent) r.SilentFrom = MonoMs();
      device->ImmediatelyDoIO();
      list.Poll();
      if (n == 0 && m == kSilent) r.SilentTo = MonoMs();
    }
    r.Ms.push_back(MonoMs() - r.At.back());
  }
  return r;
}

// The mean of the rounds after the opening one that Take(round) takes, and
// how many it took.
template <class TTake>
std::pair<double, int> MeanMs(const TRounds& R, TTake&& Take) {
  double sum = 0;
  int n = 0;
  for (size_t i = 1; i < R.Ms.size(); ++i)
    if (Take(i)) {
      sum += static_cast<double>(R.Ms[i]);
      ++n;
    }
  return {n > 0 ? sum / n : 0, n};
}

template <class TLine>
void SilentMeter(benchmark::State& state, const char* Key) {
  static const bool wired = (WireProcess(), true);
  (void)wired;
  TRounds clean, silent;
  for (auto _ : state) {
    clean = Rounds<TLine>(Key, false, state);
    silent = Rounds<TLine>(Key, true, state);
  }
  if (clean.Ms.empty() || silent.Ms.empty()) return;
  // The first request of the silent meter goes out as its first pass
  // begins; its first give-up falls within that pass.
  const uint64_t passedAfter = silent.SilentFrom + TNYLDevice::LateBoundMs;
  const uint64_t passedBy = silent.SilentTo + TNYLDevice::LateBoundMs;
  const double all = MeanMs(clean, [](size_t) { return true; }).first;
  const auto before = MeanMs(silent, [&](size_t i) { return silent.At[i] + silent.Ms[i] <= passedAfter; });
  const auto across =
      MeanMs(silent, [&](size_t i) { return silent.At[i] + silent.Ms[i] > passedAfter && silent.At[i] < passedBy; });
  const auto after = MeanMs(silent, [&](size_t i) { return silent.At[i] >= passedBy; });
  state.counters["opening_ms_all_answer"] = static_cast<double>(clean.Ms[0]);
  state.counters["opening_ms_one_silent"] = static_cast<double>(silent.Ms[0]);
  state.counters["round_ms_all_answer"] = all;
  auto put = [&](const std::string& Name, std::pair<double, int> Ms) {
    state.counters["rounds_" + Name] = Ms.second;
    if (Ms.second == 0) return;
    state.counters["round_ms_silent_" + Name] = Ms.first;
    state.counters["silent_adds_ms_" + Name] = Ms.first - all;
  };
  put("before", before);
  put("across", across);
  put("after", after);
  state.counters["silent_first_ask_ms"] = static_cast<double>(silent.SilentFrom - silent.At[0]);
  state.counters["outstanding_ms"] = TNYLDevice::LateBoundMs;
}

void SilentMERC(benchmark::State& state) { SilentMeter<TSimMercury230>(state, "MERC"); }
void SilentPSC(benchmark::State& state) { SilentMeter<TSimPSCLine>(state, "PSC"); }

BENCHMARK(SilentMERC)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SilentPSC)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
