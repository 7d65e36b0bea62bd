// Bus exchanges per second through the bus port: in-process (the daemon's own
// cost per exchange: framing, checks, counters) and over UDP on loopback to
// the simulated box (adds two socket round trips and the box's thread). For
// comparison, a plain exchange at 19200 baud takes about 2.6 ms on the wire
// (5 bytes of 11 bits, plus the unit's turnaround), about 385 per second.
#include <benchmark/benchmark.h>

#include "framework/bus/zam_port.h"
#include "sim/bus/bus_box.h"
#include "sim/bus/bus_line.h"
#include "sim/bus/bus_servers.h"

namespace {

void Exchange(benchmark::State& State, TZAMPort& Port) {
  uint8_t a1, a2;
  for (auto _ : State) {
    int r = Port.Execute(0x0D, 0xFF, 0xF8, false, a1, a2);
    if (r != 0) State.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(a1);
  }
  State.SetItemsProcessed(State.iterations());
}

void FastExchange(benchmark::State& State, TZAMPort& Port) {
  uint8_t data[TZAMPort::MaxFastData] = {}, ans[TZAMPort::MaxFastData], ansLen;
  for (auto _ : State) {
    int r = Port.ExecuteFast(0x0D, 0x20, TZAMPort::MaxFastData, data, ans, ansLen);
    if (r != 0) State.SkipWithError("exchange failed");
  }
  State.SetItemsProcessed(State.iterations());
}

TSimBusBox& Box(bool Framed) {
  static TSimBusBox framed(true), plain(false);
  for (auto* b : {&framed, &plain}) {
    b->AddUnit(0x0D).Set(0xFF, 0xF8, 0x12, 0x01);
    b->SetRecording(false);
  }
  return Framed ? framed : plain;
}

void BM_InProcessFramed(benchmark::State& State) {
  auto port = TZAMPort::CreateOnLine(std::make_unique<TSimBusLine>(Box(true), true), 1);
  Exchange(State, *port);
}

void BM_InProcessPlainStream(benchmark::State& State) {
  auto port = TZAMPort::CreateOnLine(std::make_unique<TSimBusLine>(Box(false), false), 0);
  Exchange(State, *port);
}

void BM_InProcessFast59(benchmark::State& State) {
  auto port = TZAMPort::CreateOnLine(std::make_unique<TSimBusLine>(Box(true), true), 1);
  FastExchange(State, *port);
}

void BM_UdpLoopbackFramed(benchmark::State& State) {
  TSimBusUdpServer server(Box(true));
  server.Start("127.0.0.7", 0);
  auto port = TZAMPort::CreateUDP("", "127.0.0.7", server.Port(), 1, true);
  Exchange(State, *port);
}

void BM_UdpLoopbackFast59(benchmark::State& State) {
  TSimBusUdpServer server(Box(true));
  server.Start("127.0.0.7", 0);
  auto port = TZAMPort::CreateUDP("", "127.0.0.7", server.Port(), 1, true);
  FastExchange(State, *port);
}

}  // namespace

BENCHMARK(BM_InProcessFramed);
BENCHMARK(BM_InProcessPlainStream);
BENCHMARK(BM_InProcessFast59);
BENCHMARK(BM_UdpLoopbackFramed)->UseRealTime();
BENCHMARK(BM_UdpLoopbackFast59)->UseRealTime();
