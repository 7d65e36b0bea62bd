// A simulated instrument that transmits by itself: every Period ms it sends
// its next block on the line without being asked. The model only makes
// blocks: the source's tick is its request (an empty request, recorded as
// every request is), answered through the peer's fault queue, so a queued
// Silence leaves a gap of one block, BadCheck spoils the block's last byte,
// Truncate cuts it, Delay and Split send it (or its rest) later. Bytes the
// daemon sends to the instrument are recorded and left unanswered.
//
// Time is the clock seam's: Pump sends every block due by now. On a fake
// clock nothing pumps by itself, so the in-process line of such an
// instrument is TSimTimedLine, which pumps at every line operation and lets
// a receive wait for the next block; on real time (kelva-sim)
// RunOnRealTime pumps from a thread of the source's own.
//
//   TSimTEM05 meter;                         // a model on TSimTimedSource
//   meter.StartTransmitting(1000);           // a whole block every second
//   meter.StartTransmitting(1000, 100);      // joined mid-block: the last
//                                            // 244 bytes of one come at once
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <thread>

#include "sim/line/instrument.h"
#include "sim/line/nyl_inproc.h"

class TSimTimedSource : public TSimInstrument {
 public:
  ~TSimTimedSource() override;

  // Transmits a block every PeriodMs from now on, the first PeriodMs from
  // now. Skip > 0: the line is joined while a block is on its way, and the
  // rest of one block from byte Skip on arrives at once.
  void StartTransmitting(int32_t PeriodMs, size_t Skip = 0);
  void StopTransmitting();
  bool Transmitting() const;
  // Sends every block (and piece of one) due by the clock's time now.
  void Pump();
  // Milliseconds until the next block or piece is due (-1: none will come).
  int64_t NextDueIn() const;
  // Blocks made so far (gaps included).
  int Ticks() const;
  // Pumps on the real clock from a thread of the source's own until the
  // source stops it (kelva-sim). A model that runs on real time calls
  // StopRealTime in its destructor, before its blocks go away.
  void RunOnRealTime();
  void StopRealTime();

  // The next block the instrument sends (runs with the peer's lock held).
  virtual TSimBytes NextBlock() = 0;

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override { return TSimCut::Request(Pending.size()); }
  TSimBytes Reply(const TSimBytes& Request) override;

 private:
  struct TOut {
    uint64_t Due;
    TSimBytes Bytes;
  };
  bool FOn = false;
  int32_t FPeriod = 0;
  uint64_t FNextTick = 0;
  int FTicks = 0;
  std::deque<TOut> FOut;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// The in-process line of a transmitting instrument (a TSimTimedSource, else
// std::bad_cast): the plain in-process line that pumps the source first at
// every operation; a block receive waits on the clock for the blocks still
// to come.
class TSimTimedLine : public TSimNYLLine {
 public:
  explicit TSimTimedLine(TSimInstrument& Source);

  bool ReceiveByte(uint8_t& B) override;
  bool ReceiveBlock(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) override;
  bool WaitingData(int32_t& Count) override;
  bool Purge() override;

 private:
  TSimTimedSource& FSource;
};
