// One poll pass over a full line of statistics devices, as the daemon runs
// it: 250 STAT devices with 16 channels each, read from a description file
// by the parser (formulas compiled as at start-up), every device due in
// every pass, and every report going through the real upstream link, which
// sends it over TCP to a server on 127.0.0.1 while the pass runs. Two
// channels of each device report in every pass, the others only when they
// change (they do not: the states stay). Every report must reach the server.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/wiring.h"
#include "bench/vq_sink.h"
#include "core/polling/kelva_thread.h"

namespace {

constexpr int kDevices = 250;
constexpr int kChannels = 16;
constexpr int kReportedPerDevice = 2;

// The channels of one statistics device: every state as an integer, counts
// scaled by formulas as floats and doubles, and two channels that report in
// every pass (flag 1).
const char* const kLayout[kChannels] = {
    "5,0", "5,1", "5,2", "5,3", "5,4", "5,5", "5,6", "5,255",
    "6,0=VALUE*0.1", "6,3=(VALUE-4)*100/16", "6,255=((VALUE*0.001+0.25)*VALUE-3.5)*VALUE/(VALUE+1)",
    "6,2=VALUE+273.15", "9,0=VALUE*0.001", "9,255", "5,255,1", "6,0,1=VALUE*0.1",
};

std::string LineDescription(int Line) {
  std::string s = "[DIRECT]\n";
  char text[160];
  for (int d = 1; d <= kDevices; ++d) {
    std::snprintf(text, sizeof text, "#STAT: ; statistics %d\n", d);
    s += text;
    for (int c = 0; c < kChannels; ++c) {
      std::snprintf(text, sizeof text, ">%d.%d.1.%d:%s\n", Line, d, c + 1, kLayout[c]);
      s += text;
    }
  }
  return s;
}

void PollPass(benchmark::State& state) {
  static const bool wired = (WireProcess(), true);
  (void)wired;
  char dir[] = "/tmp/kelva-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return state.SkipWithError("no temporary directory");
  const std::string file = std::string(dir) + "/line1.ini";
  std::ofstream(file) << LineDescription(1);
  TKelvaDeviceList list(file, nullptr, true, 1);
  std::remove(file.c_str());
  rmdir(dir);
  if (!list.ErrorText.empty()) return state.SkipWithError(list.ErrorText.c_str());
  if (list.ChannelList->Count() != kDevices * kChannels) return state.SkipWithError("channels missing");

  TVQSink sink;
  auto link = StartLinkTo(sink);
  if (!link) return state.SkipWithError("the link did not log in");
  list.SetVQClient(link.get());
  auto pass = [&] {
    for (auto& device : list.Devices) device->ImmediatelyDoIO();
    return list.Poll();
  };
  // The first pass reports every channel.
  const uint64_t before = sink.Records() + kDevices * kChannels;
  sink.Expect(before);
  pass();
  TVQSink::TClock::time_point at;
  if (!sink.WaitRecords(before, at)) return state.SkipWithError("the first reports did not reach the server");

  // Only the pass is timed (wall clock). Between passes the link sends what
  // is still queued, as on a site, where a line's devices are due about
  // once a second; the link works while the pass runs, as on a site.
  uint64_t arrived = before;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(pass());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    arrived += kDevices * kReportedPerDevice;
    sink.Expect(arrived);
    if (!sink.WaitRecords(arrived, at)) return state.SkipWithError("reports did not reach the server");
  }
  link->TerminateLink();

  const double channels = kDevices * kChannels;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(channels));
  state.counters["ns_per_channel"] = seconds * 1e9 / static_cast<double>(state.iterations()) / channels;
  state.counters["target_ns"] = 150;
  state.counters["reports_per_pass"] = kDevices * kReportedPerDevice;
}

BENCHMARK(PollPass)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
