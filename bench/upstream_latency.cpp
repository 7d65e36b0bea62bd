// Upstream latency through the real link over TCP on 127.0.0.1: from
// queuing value records (PushData, as a polling thread does) to the arrival
// of their last byte at the server.
//   Single: one record queued while the link idles in its wait for input;
//           the median of 100 (target < 10 ms).
//   Burst:  16,384 records queued at once, as many as the queue holds;
//           the median of 5 bursts (target < 50 ms). PlainSendBurst gives,
//           for comparison, the same bytes sent over a plain socket in the
//           link's blocks of 8 records.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/vq_sink.h"
#include "platform/net/socket.h"

namespace {

using namespace std::chrono_literals;

double Ms(TVQSink::TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TVQData Record(uint16_t N) {
  TVQData rec;
  rec.A1 = 1;
  rec.A2 = 2;
  rec.A3 = 3;
  rec.A4 = N;
  rec.DType = 6;
  return rec;
}

// Records Count timings, each from Queue(t0) to the arrival of the last of
// PerSample records, and reports their median (and the largest).
template <typename F>
void Measure(benchmark::State& state, TVQSink& sink, int Samples, uint64_t PerSample, double Target, F Queue) {
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < Samples; ++i) {
      std::this_thread::sleep_for(2ms);  // the link is back in its wait for input
      const uint64_t want = sink.Records() + PerSample;
      sink.Expect(want);
      const auto t0 = TVQSink::TClock::now();
      Queue();
      TVQSink::TClock::time_point at;
      if (!sink.WaitRecords(want, at)) return state.SkipWithError("records did not arrive");
      ms.push_back(Ms(at - t0));
    }
    const double median = Median(ms);
    state.SetIterationTime(median / 1000.0);
    state.counters["median_ms"] = median;
    state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
    state.counters["target_ms"] = Target;
  }
}

void Single(benchmark::State& state) {
  TVQSink sink;
  auto link = StartLinkTo(sink);
  if (!link) return state.SkipWithError("the link did not log in");
  uint16_t n = 0;
  Measure(state, sink, 100, 1, 10, [&] { link->PushData(Record(++n)); });
}

constexpr uint64_t kBurst = 16384;

void Burst(benchmark::State& state) {
  TVQSink sink;
  auto link = StartLinkTo(sink);
  if (!link) return state.SkipWithError("the link did not log in");
  Measure(state, sink, 5, kBurst, 50, [&] {
    for (uint64_t i = 0; i < kBurst; ++i) link->PushData(Record(static_cast<uint16_t>(i + 1)));
  });
}

void PlainSendBurst(benchmark::State& state) {
  TVQSink sink;
  TTcpClient client;
  client.Connect("127.0.0.1", sink.Port(), 5000);
  const std::vector<uint8_t> login(72, 0x2A);
  client.SendAll(login.data(), login.size(), 5000);
  uint8_t answer[25];
  for (size_t got = 0; got < sizeof answer;) {
    int n = client.Receive(answer + got, sizeof answer - got, 5000);
    if (n <= 0) return state.SkipWithError("no login answer");
    got += static_cast<size_t>(n);
  }
  std::vector<uint8_t> block(8 * 41, 0x14);
  Measure(state, sink, 5, kBurst, 0, [&] {
    for (uint64_t i = 0; i < kBurst / 8; ++i) client.SendAll(block.data(), block.size(), 5000);
  });
  state.counters.erase("target_ms");
}

BENCHMARK(Single)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Burst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PlainSendBurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
