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

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/device/data_source.h"
#include "platform/rtl/clock.h"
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
// channel of Want that is shown (ready, in stOk) must show its value. The
// wrong ones as "pass P: channel A shows X, not Y"; OkSeen counts the
// channels seen ok; AfterPoll, when given, is told those of each poll.
//
// Reads, when given, gets the channels of Want that were not read as a line
// whose answers come late still reads: each is shown Ok within Window polls
// of the start and again within every Window polls after that ("channel A
// not shown in polls P to Q"); it counts polls on over several calls.
struct TReadsWithin {
  int Window = 5;
  std::vector<std::string> Unread;
  int Polls = 0;            // polls seen so far
  std::vector<int> LastOk;  // per channel: the last poll it was shown Ok (-1: none)
  // The channels held to it (all when empty): those a line without faults shows.
  std::function<bool(const TShownValue&)> Wanted;
};

inline std::vector<std::string> WrongValuesShown(TDriverRig& Rig, int Passes, int64_t StepMs,
                                                 const std::vector<TShownValue>& Want, int* OkSeen = nullptr,
                                                 const std::function<void(int)>& AfterPoll = {},
                                                 TReadsWithin* Reads = nullptr) {
  std::vector<std::string> wrong;
  TReadsWithin none;
  TReadsWithin& reads = Reads ? *Reads : none;
  reads.LastOk.resize(Want.size(), -1);
  for (int pass = 0; pass < Passes; ++pass) {
    const int poll = reads.Polls++;
    Rig.Advance(StepMs);
    Rig.Poll();
    int ok = 0;
    for (size_t i = 0; i < Want.size(); ++i) {
      const TShownValue& c = Want[i];
      if (!Rig.Ready(c.DType, c.Addr) || Rig.ChannelState(c.DType, c.Addr) != stOk) {
        if (poll - reads.LastOk[i] == reads.Window && (!reads.Wanted || reads.Wanted(c)))
          reads.Unread.push_back("channel " + std::to_string(c.Addr) + " not shown in polls " +
                                 std::to_string(reads.LastOk[i] + 1) + " to " + std::to_string(poll));
        continue;
      }
      reads.LastOk[i] = poll;
      ++ok;
      const double v = Rig.Number(c.DType, c.Addr);
      if (v != c.Value)
        wrong.push_back("pass " + std::to_string(pass) + ": channel " + std::to_string(c.Addr) + " shows " +
                        std::to_string(v) + ", not " + std::to_string(c.Value));
    }
    if (OkSeen) *OkSeen += ok;
    if (AfterPoll) AfterPoll(ok);
  }
  return wrong;
}

// The period of the held answers a model's counts (TLateCounts) are taken
// with: every seventh answer held.
inline constexpr int kCountEvery = 7;

// What a model shows and stores while answers come late, against a run
// without faults: in as many polls (each late run shows and stores at least
// half of what the run without faults does), and in the time the run
// without faults takes for its polls (reported only: its answers take no
// time on the rig's line, so a run whose held answers cost their waits
// does less in that time however well it reads). Report prints one line
// per model with the counts without faults and the least of the late runs:
//
//   [ counts   ] T106, 30 polls: 1470 values shown, late at least 1470 (...);
//   42 records stored, late at least 42 (...); in 30 s: ...
//
//   TLateCounts counts("T106");
//   for (each run, the one without faults first) {
//     int ok = 0;
//     const auto wrong = counts.Poll(Rig, Clean, 30, 1000, channels, &ok,
//                                    [&] { return StoredRecords(Store).size(); });
//     counts.Add(RunName);
//   }
//   counts.Report();
class TLateCounts {
 public:
  explicit TLateCounts(std::string Model) : FModel(std::move(Model)) {}

  // One run's Passes polls, as WrongValuesShown checks them; Stored() tells
  // the records the run has stored so far. The run without faults (Clean,
  // the first) sets the time of the counts in time.
  template <class TStored>
  std::vector<std::string> Poll(TDriverRig& Rig, bool Clean, int Passes, int64_t StepMs,
                                const std::vector<TShownValue>& Want, int* OkSeen, TStored&& Stored) {
    const uint64_t start = MonoMs();
    FPolls = Passes;
    FRun = {};
    FRun.Stored = FRun.StoredInTime = Stored();
    std::vector<std::string> wrong = WrongValuesShown(Rig, Passes, StepMs, Want, OkSeen, [&](int Ok) {
      FRun.Shown += Ok;
      FRun.Stored = Stored();
      if (!Clean && MonoMs() - start > FSpanMs) return;
      FRun.ShownInTime += Ok;
      FRun.StoredInTime = FRun.Stored;
    });
    if (Clean) FSpanMs = MonoMs() - start;
    return wrong;
  }

  // The counts of the run just polled; the first is the run without faults.
  // Before: records the store had before the run.
  void Add(const std::string& Run, size_t Before = 0) {
    TCount c = FRun;
    c.Run = Run;
    c.Stored -= std::min(Before, c.Stored);
    c.StoredInTime -= std::min(Before, c.StoredInTime);
    if (!FClean) {
      FClean = c;
      return;
    }
    EXPECT_GE(2 * c.Shown, FClean->Shown) << Run << ": values shown in " << FPolls << " polls";
    EXPECT_GE(2 * c.Stored, FClean->Stored) << Run << ": records stored in " << FPolls << " polls";
    const auto less = [&](size_t I, bool Less) {
      if (!FLeast[I] || Less) FLeast[I] = c;
    };
    less(0, FLeast[0] && c.Shown < FLeast[0]->Shown);
    less(1, FLeast[1] && c.Stored < FLeast[1]->Stored);
    less(2, FLeast[2] && c.ShownInTime < FLeast[2]->ShownInTime);
    less(3, FLeast[3] && c.StoredInTime < FLeast[3]->StoredInTime);
  }

  void Report() const {
    if (!FClean) return;
    if (!FLeast[0])
      std::printf("[ counts   ] %s, %d polls without faults: %d values shown, %zu records stored\n", FModel.c_str(),
                  FPolls, FClean->Shown, FClean->Stored);
    else
      std::printf(
          "[ counts   ] %s, %d polls: %d values shown, late at least %d (%s); %zu records stored, late at least %zu "
          "(%s); in %.0f s: %d values shown, late at least %d (%s); %zu records stored, late at least %zu (%s)\n",
          FModel.c_str(), FPolls, FClean->Shown, FLeast[0]->Shown, FLeast[0]->Run.c_str(), FClean->Stored,
          FLeast[1]->Stored, FLeast[1]->Run.c_str(), static_cast<double>(FSpanMs) / 1000.0, FClean->ShownInTime,
          FLeast[2]->ShownInTime, FLeast[2]->Run.c_str(), FClean->StoredInTime, FLeast[3]->StoredInTime,
          FLeast[3]->Run.c_str());
  }

 private:
  struct TCount {
    std::string Run;
    int Shown = 0, ShownInTime = 0;
    size_t Stored = 0, StoredInTime = 0;
  };
  std::string FModel;
  int FPolls = 0;
  uint64_t FSpanMs = 0;
  TCount FRun;
  std::optional<TCount> FClean, FLeast[4];
};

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
