// Late answers on a simulated line: every N-th answer comes after the
// device's wait for it, and what the device shows and stores meanwhile is
// compared with what a line without faults gives.
//
//   DelayEveryNth(r.Line, 5, 150, false);
//   const auto wrong = WrongValuesShown(r.Rig, 30, 1000, want);
//   EXPECT_TRUE(wrong.empty()) << wrong.front();
//
// kLateRuns is the table of holds (2, 5 and 10 times the wait, overtaken and
// in order) a test loops over with HoldEveryNth.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "core/device/data_source.h"
#include "sim/peer.h"
#include "tests/support/driver_rig.h"

// Every Every-th answer of Line comes DelayMs after its request; Overtakable
// lets the answers after it come first, else they come behind it (one line).
inline void DelayEveryNth(TSimPeer& Line, int Every, int DelayMs, bool Overtakable) {
  TSimFault f;
  f.Kind = TSimFaultKind::Delay;
  f.Param = DelayMs;
  f.Param2 = Overtakable ? 1 : 0;
  f.Times = -1;
  f.After = Every - 1;
  f.Every = Every;
  Line.Inject(f);
}

// One way answers come late: held Times the device's wait, later answers
// overtaking it or queued behind it.
struct TLateRun {
  double Times;
  bool Overtakable;
  const char* Name;
};

// The runs every model with requests read in turn is tried with:
//
//   for (const TLateRun& run : kLateRuns) {
//     SCOPED_TRACE(run.Name);
//     ... a fresh rig r ...
//     HoldEveryNth(r.Line, 5, kTimeoutMs, run);
//     const auto wrong = WrongValuesShown(r.Rig, 30, 1000, want);
//     EXPECT_TRUE(wrong.empty()) << wrong.front();
//   }
inline constexpr TLateRun kLateRuns[] = {
    {2, true, "2x the wait, overtaken"}, {2, false, "2x the wait, in order"},   {5, true, "5x the wait, overtaken"},
    {5, false, "5x the wait, in order"}, {10, true, "10x the wait, overtaken"}, {10, false, "10x the wait, in order"},
};

// A line without faults, then kLateRuns: a test that compares what a faulty
// line shows and stores with what a line without faults does (Times 0).
inline std::vector<TLateRun> LateRunsAfterAClean() {
  std::vector<TLateRun> runs = {{0, false, "no faults"}};
  runs.insert(runs.end(), std::begin(kLateRuns), std::end(kLateRuns));
  return runs;
}

// One run of a many-pass check that holds every Every-th answer as Run
// says; Every 0: the line without faults the others are compared with.
struct TLateNthRun {
  int Every;
  TLateRun Run;
  std::string Name;  // "no faults", "every 5th 2x in order" ...
};

// A line without faults, then every Every-th answer held 2 and 5 times the
// wait and every Every10-th 10 times, in order and overtaken (a model whose
// records take many answers needs a longer period at 10x, so that the hold
// does not lock onto the same answer of every reading).
inline std::vector<TLateNthRun> LateRunsEveryNth(int Every, int Every10) {
  std::vector<TLateNthRun> runs = {{0, {0, false, "no faults"}, "no faults"}};
  for (const TLateRun& r : kLateRuns) {
    const int every = r.Times >= 10 ? Every10 : Every;
    runs.push_back({every, r,
                    "every " + std::to_string(every) + "th " + std::to_string(static_cast<int>(r.Times)) + "x " +
                        (r.Overtakable ? "overtaken" : "in order")});
  }
  return runs;
}

// Every Every-th answer of Line held Run.Times WaitMs (the device's wait
// for it) after its request.
inline void HoldEveryNth(TSimPeer& Line, int Every, int WaitMs, const TLateRun& Run) {
  DelayEveryNth(Line, Every, static_cast<int>(Run.Times * WaitMs), Run.Overtakable);
}

// One channel and the value a line without faults shows on it.
struct TShownValue {
  uint8_t DType;
  uint16_t Addr;
  double Value;
};

// The values Channels show now (state as it may be).
inline std::vector<TShownValue> ShownValues(TDriverRig& Rig, const std::vector<TShownValue>& Channels) {
  std::vector<TShownValue> out = Channels;
  for (TShownValue& c : out) c.Value = Rig.Number(c.DType, c.Addr);
  return out;
}

// Polls Passes times, StepMs apart on the rig's clock; after each poll every
// channel of Want that is shown (ready, in stOk) must show its value. The wrong ones as
// "pass P: channel A shows X, not Y"; OkSeen counts the channels seen ok.
inline std::vector<std::string> WrongValuesShown(TDriverRig& Rig, int Passes, int64_t StepMs,
                                                 const std::vector<TShownValue>& Want, int* OkSeen = nullptr) {
  std::vector<std::string> wrong;
  for (int pass = 0; pass < Passes; ++pass) {
    Rig.Advance(StepMs);
    Rig.Poll();
    for (const TShownValue& c : Want) {
      if (!Rig.Ready(c.DType, c.Addr) || Rig.ChannelState(c.DType, c.Addr) != stOk) continue;
      if (OkSeen) ++*OkSeen;
      const double v = Rig.Number(c.DType, c.Addr);
      if (v != c.Value)
        wrong.push_back("pass " + std::to_string(pass) + ": channel " + std::to_string(c.Addr) + " shows " +
                        std::to_string(v) + ", not " + std::to_string(c.Value));
    }
  }
  return wrong;
}

// How a model's many-pass check of shown values runs: every Every-th answer
// held (kLateRuns) WaitMs times the run's factor; Passes polls StepMs apart;
// the line without faults polled CleanPolls times before its values are
// taken as what the channels must show.
struct TLateShape {
  const char* Model;
  int Every, WaitMs;
  int CleanPolls = 1, Passes = 30;
  int64_t StepMs = 100;
};

// The many-pass check of shown values: a line without faults, then every
// run of kLateRuns. Make(Body) makes a fresh rig with its simulated line and
// calls Body(rig, line) once. No channel of Channels ever shows another
// value than the line without faults gives, and each run still shows more
// than a quarter of the values it shows.
template <class TMake>
void ExpectNoWrongValueShown(TMake&& Make, std::vector<TShownValue> Channels, const TLateShape& Shape) {
  int clean = 0;
  for (const TLateRun& run : LateRunsAfterAClean()) {
    SCOPED_TRACE(run.Name);
    Make([&](TDriverRig& Rig, TSimPeer& Line) {
      for (const TShownValue& c : Channels) Rig.Channel(c.DType, c.Addr);
      if (run.Times == 0) {
        for (int i = 0; i < Shape.CleanPolls; ++i) Rig.Poll();
        Channels = ShownValues(Rig, Channels);
      } else {
        HoldEveryNth(Line, Shape.Every, Shape.WaitMs, run);
      }
      int ok = 0;
      const std::vector<std::string> wrong = WrongValuesShown(Rig, Shape.Passes, Shape.StepMs, Channels, &ok);
      EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
      if (run.Times == 0) clean = ok;
      EXPECT_GT(ok, clean / 4) << "of " << clean;
      std::printf("[ %-8s ] %s: %d of %d values shown\n", Shape.Model, run.Name, ok, clean);
    });
  }
}
