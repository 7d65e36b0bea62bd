// A line of 32 Mercury 230 meters behind a converter box over TCP, polled
// as the daemon polls it: the MERC device read from a description file by
// the parser, one meter per pass in the list's order. The simulated box
// holds every answer until the request and the answer have taken their time
// on the line at 9600 baud, so the wire time of each cycle is known; the
// figure is the time of one meter's poll against the wire time of its bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/wiring.h"
#include "core/polling/kelva_thread.h"
#include "sim/fronts.h"
#include "sim/line/merc.h"

namespace {

constexpr int kMeters = 32;
constexpr int kBaud = 9600;

std::string LineDescription(uint16_t Port) {
  std::string s = "[DIRECT]\n#MERC: ; electricity meters\nPORT='TCP:127.0.0.1:" + std::to_string(Port) + "'\n";
  for (int m = 0; m < kMeters; ++m) s += "ADDR" + std::to_string(m) + "=" + std::to_string(m + 1) + "\n";
  // Voltage, power and energy of every meter are wanted.
  int channel = 0;
  for (int m = 0; m < kMeters; ++m)
    for (int v : {0, 6, 26}) s += ">1.1.1." + std::to_string(++channel) + ":9," + std::to_string(v * 256 + m) + "\n";
  return s;
}

void MeterLine(benchmark::State& state) {
  static const bool wired = (WireProcess(), true);
  (void)wired;
  TSimMercury230 line;
  for (int m = 1; m <= kMeters; ++m) line.AddMeter(TSimMercuryMeter::ThreePhase(static_cast<uint8_t>(m)));
  line.SetLineMode({kBaud, 'N', 8, 1});
  line.SetWireTime(true);
  TSimTcpFront front(line);
  front.Start("127.0.0.1", 0);

  char dir[] = "/tmp/kelva-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return state.SkipWithError("no temporary directory");
  const std::string file = std::string(dir) + "/line1.ini";
  std::ofstream(file) << LineDescription(front.Port());
  TKelvaDeviceList list(file, nullptr, true, 1);
  std::remove(file.c_str());
  rmdir(dir);
  if (!list.ErrorText.empty()) return state.SkipWithError(list.ErrorText.c_str());
  if (list.Devices.size() != 1) return state.SkipWithError("no MERC device");
  ReadDeviceParameters(list);
  list.PrepareChannels();
  auto& device = *list.Devices.front();
  auto cycle = [&] {
    for (int m = 0; m < kMeters; ++m) {
      device.ImmediatelyDoIO();
      list.Poll();
    }
  };
  // The first round opens every meter and reads what is read once.
  cycle();
  if (device.State != stOk) return state.SkipWithError("the meters do not answer");

  double seconds = 0, wireMs = 0;
  for (auto _ : state) {
    const double wireBefore = line.WireMsSpent();
    const auto t0 = std::chrono::steady_clock::now();
    cycle();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    wireMs += line.WireMsSpent() - wireBefore;
  }
  if (device.State != stOk) return state.SkipWithError("a meter stopped answering");
  const double polls = static_cast<double>(state.iterations()) * kMeters;
  const double pollMs = seconds * 1000 / polls, wirePollMs = wireMs / polls;
  state.counters["ms_per_poll"] = pollMs;
  state.counters["wire_ms_per_poll"] = wirePollMs;
  state.counters["target_ms"] = 1.5 * wirePollMs + 20;
  state.counters["ratio"] = pollMs / wirePollMs;
}

BENCHMARK(MeterLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
