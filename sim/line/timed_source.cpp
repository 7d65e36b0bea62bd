/*
 * Turns clock time into blocks on the line. Pump makes a block for every tick that has come,
 * queues its pieces by due time and sends those already due; the lock guards the schedule and the
 * queue. Pump is driven either by the source's own thread or by the in-process line, which calls
 * it before each operation and sleeps until the next due time while a block receive waits.
 */
#include "sim/line/timed_source.h"

#include <algorithm>
#include <chrono>

#include "platform/rtl/clock.h"

TSimTimedSource::~TSimTimedSource() { StopRealTime(); }

void TSimTimedSource::StartTransmitting(int32_t PeriodMs, size_t Skip) {
  auto g = Hold();
  const uint64_t now = MonoMs();
  FOn = true;
  // At least 1 ms: with a period of 0 the loop in Pump would never get past the present.
  FPeriod = std::max(PeriodMs, 1);
  FNextTick = now + static_cast<uint64_t>(FPeriod);
  if (Skip == 0) return;
  ++FTicks;
  static const uint8_t kTick[1] = {0};
  for (const TSimChunk& c : HandleFrame(kTick, 0)) {
    TSimBytes rest;
    if (Skip < c.Bytes.size()) rest.assign(c.Bytes.begin() + static_cast<std::ptrdiff_t>(Skip), c.Bytes.end());
    // Skip is used up across chunks: with chunks of 60 and 284 bytes, a Skip of 100 drops the
    // first and 40 bytes of the second.
    Skip -= std::min(Skip, c.Bytes.size());
    if (!rest.empty()) FOut.push_back({now + static_cast<uint64_t>(std::max(c.DelayMs, 0)), rest});
  }
  Pump();
}

// Pieces already queued are still sent by later pumps.
void TSimTimedSource::StopTransmitting() {
  auto g = Hold();
  FOn = false;
}

bool TSimTimedSource::Transmitting() const {
  auto g = Hold();
  return FOn;
}

int TSimTimedSource::Ticks() const {
  auto g = Hold();
  return FTicks;
}

TSimBytes TSimTimedSource::Reply(const TSimBytes& Request) {
  if (!Request.empty()) return {};
  return NextBlock();
}

void TSimTimedSource::Pump() {
  auto g = Hold();
  const uint64_t now = MonoMs();
  static const uint8_t kTick[1] = {0};
  while (FOn && FNextTick <= now) {
    uint64_t due = FNextTick;
    // Steps from the planned tick, not from now, so a late pump catches up without drift: period
    // 1000, tick due at 5000, pumped at 7300 gives blocks for 5000, 6000 and 7000, and the next at
    // 8000.
    FNextTick += static_cast<uint64_t>(FPeriod);
    ++FTicks;
    for (TSimChunk& c : HandleFrame(kTick, 0)) {
      due += static_cast<uint64_t>(std::max(c.DelayMs, 0));
      if (c.Bytes.empty()) continue;
      // Pieces with equal due times keep the order they were made in.
      auto at = std::upper_bound(FOut.begin(), FOut.end(), due, [](uint64_t D, const TOut& O) { return D < O.Due; });
      FOut.insert(at, {due, std::move(c.Bytes)});
    }
  }
  while (!FOut.empty() && FOut.front().Due <= now) {
    Send(FOut.front().Bytes);
    FOut.pop_front();
  }
}

int64_t TSimTimedSource::NextDueIn() const {
  auto g = Hold();
  const uint64_t now = MonoMs();
  uint64_t next = UINT64_MAX;
  if (FOn) next = FNextTick;
  if (!FOut.empty()) next = std::min(next, FOut.front().Due);
  if (next == UINT64_MAX) return -1;
  return next <= now ? 0 : static_cast<int64_t>(next - now);
}

void TSimTimedSource::RunOnRealTime() {
  if (FThread.joinable()) return;
  FStop = false;
  FThread = std::thread([this] {
    while (!FStop) {
      Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

// Must not be called with the lock held: the thread may be waiting for it in Pump, and the join
// would never return.
void TSimTimedSource::StopRealTime() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
}

// ---- the in-process line ----

TSimTimedLine::TSimTimedLine(TSimInstrument& Source)
    : TSimNYLLine(Source), FSource(dynamic_cast<TSimTimedSource&>(Source)) {}

bool TSimTimedLine::ReceiveByte(uint8_t& B) {
  FSource.Pump();
  return TSimNYLLine::ReceiveByte(B);
}

bool TSimTimedLine::WaitingData(int32_t& Count) {
  FSource.Pump();
  return TSimNYLLine::WaitingData(Count);
}

bool TSimTimedLine::Purge() {
  FSource.Pump();
  return TSimNYLLine::Purge();
}

bool TSimTimedLine::ReceiveBlock(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) {
  const uint64_t deadline = MonoMs() + LimitMs;
  for (uint16_t got = 0;;) {
    uint8_t b;
    while (got < Len && ReceiveByte(b)) Buf[got++] = b;
    if (got == Len) return true;
    const uint64_t now = MonoMs();
    if (now >= deadline || Stopping()) return false;
    uint64_t wait = std::min<uint64_t>(deadline - now, StopStepMs);
    const int64_t next = FSource.NextDueIn();
    // At least 1 ms, so that a fake clock moves on with every pass.
    if (next >= 0) wait = std::min<uint64_t>(wait, static_cast<uint64_t>(std::max<int64_t>(next, 1)));
    Clock().SleepMs(static_cast<int32_t>(wait));
  }
}
