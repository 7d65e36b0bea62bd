// The late-answer checker: every driver whose instrument answers on a serial
// line (or behind a converter box) runs against its simulated instrument on
// the driver rig's fake clock, under a schedule of held, lost and damaged
// answers drawn from a seed, and three oracles judge the run against a run of
// the same model without faults:
//   never wrong  no value shown Ok and no archive field stored that is not
//                from an answer to its own request (the instrument tags its
//                values: sim/tags.h), and none that no answer gave;
//   reads        with answers held rarely (1/7 or rarer) up to 10 waits,
//                every value is shown within 5 rounds (of due polls: after
//                a failed poll a driver's own period after a failure, 20 s
//                or 30 s, so no held answer is still outstanding 5 rounds
//                on), archives are still stored, and a poll takes at most its time without faults
//                plus, per held answer, that hold and two waits;
//   costs        every budget from the protocol's waits (the model row's
//                wait, repeats and pause before a repeat, and each request's
//                own wait on a device that saw no answer late), never from
//                the waits the device used: a silent unit costs a poll at
//                most its attempts, and one outstanding time once in the run;
//                a unit whose answers are refused costs a poll at most its
//                attempts; a held answer costs its hold and two waits (in
//                the polls within an outstanding time of it, and in the
//                poll that finds it in the line, where it came between
//                polls: the rig polls a device only when it is due); a
//                line whose late answers stopped is back to its poll time
//                without faults one outstanding time later (a poll that
//                back-fills archive records the faults held back: by what
//                the held answers have left of their cost).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/line/instrument.h"
#include "tests/support/driver_rig.h"
#include "tests/support/udp_box_rig.h"

// How long an answer given up stays outstanding on the line: what the
// oracles grant a line to forget its late answers and a silent unit.
inline constexpr int64_t kOutstandingMs = 10000;

// The rig polls a device only when it is due (NeedIO), as the polling
// thread does: after a poll the rest of the line's pass (a model's StepMs),
// then it looks again every idle pause of the thread until the device is
// due. A device not due within kNeverDueMs of a poll (longer than any
// period a driver sets by itself) is polled no more: the run ends there.
inline constexpr int64_t kIdlePauseMs = 500;
// The period a busy site gives a device (its PERIOD, where its driver reads
// one: tests/late_check/late_models.cpp): shorter than the line's pass, so
// that without faults the device is due at every pass.
inline constexpr int64_t kBusyPeriodMs = 2400;
inline constexpr int64_t kNeverDueMs = 2 * 3600 * 1000;

// One channel a model configures.
struct TLateChannel {
  uint8_t DType;
  uint16_t Addr;
};

// How a model's device reaches its instrument: straight on its line, or
// through a converter box over TCP or UDP.
enum class TLateBox { None, Tcp, Udp };

// A model on its rig: the simulated line (its owner, a converter box or the
// line itself) and the driver rig on it: straight on the line or behind the
// TCP box (the run gives the device its line), or behind the UDP box
// (UdpBox, whose own replies the run holds and loses too).
struct TLateRig {
  std::unique_ptr<TSimPeer> Owner;
  TSimInstrument* Line = nullptr;  // owned by Owner
  TLateBox Box = TLateBox::None;
  std::unique_ptr<TUdpBoxRig> UdpBox;  // TLateBox::Udp: the box and the device behind it
  std::unique_ptr<TDriverRig> Own;     // the others' device
  TDriverRig* Rig = nullptr;           // the device's rig: Own's or UdpBox's
  bool Archives = false;               // an archive database is attached
};

// What the checker knows of a line driver.
struct TLateModel {
  // The row: the driver's model key, or for a row of the driver behind a
  // converter box the key and the box ("VUQ_UDP"; Driver then names the key).
  const char* Key;
  int WaitMs;                  // the wait for an answer (0: measured on a line that loses every answer)
  int Retry;                   // repeats of a request that gets no answer
  int RepeatPauseMs = 0;       // the protocol's pause before each repeat
  std::vector<int64_t> Units;  // the units (meter addresses) the device polls; empty: one
  // Makes the rig: the simulated line with its units, the device on it
  // with its parameters (a silent unit is made so by the schedule).
  std::function<TLateRig()> Make;
  std::vector<TLateChannel> Channels;
  // False where the device shows no value a run can see: an instrument that
  // sends by itself (no request to hold) or values written to the log only.
  bool Shows = true;
  int Polls = 16;  // polls of a run (each when the device is due)
  // Polls a round of the device's values takes, where a poll reads one value
  // and a failed one is read again in the next round (0: a poll per unit).
  int Rounds = 0;
  int64_t StepMs = 3000;  // the least time between polls: the rest of the line's pass
  // The period the driver keeps after a good poll where it reads no PERIOD
  // and that is longer than the line's pass (VUQ51: 10 minutes; 0: the
  // device is due at every pass). A run of a given time lasts that many
  // periods for each pass of it (RunMs), so that the model makes the polls
  // there that a model due at every pass makes.
  int64_t OwnPeriodMs = 0;
  const char* Driver = nullptr;
  // The driver's model key.
  const char* DriverKey() const { return Driver != nullptr ? Driver : Key; }
};

// The line drivers the checker runs, one row each (tests/late_check/late_models.cpp).
const std::vector<TLateModel>& LateModels();

// Model's row with an archive database attached (and USEARCHIVES set), under
// Key of its own (what the checker learns of a model is kept by its key): a
// model whose driver reads its archives only so, where the row itself reads
// none (its poll time without faults, which the costs oracle budgets from,
// stays that of its values).
TLateModel ReadingArchives(TLateModel Model, const char* Key);

// What a schedule's holds and losses apply to behind a converter box over
// UDP: everything that comes back over the box (the instrument's answers and
// the box's own replies to its commands, counted together), the instrument's
// answers only, or the box's replies only. Elsewhere there is no box reply.
enum class TLateFaultsOn { Everything, Line, Box };

// A schedule of faults drawn from a seed.
struct TLateSchedule {
  uint64_t Seed = 0;
  std::string Name;
  int Denom = 0;                         // each answer held with probability 1/Denom (0: not so)
  int EveryNth = 0;                      // every Nth answer held (0: not so)
  double MinTimes = 1.2, MaxTimes = 10;  // a hold, in waits
  bool Overtake = false;                 // later answers may overtake a held one
  int LossDenom = 0;                     // each answer lost with probability 1/LossDenom
  int SilentUnit = -1;                   // index of a unit that never answers
  int BadCheckUnit = -1;                 // index of a unit whose answers fail their check
  int LateOnceUnit = -1;                 // index of a unit whose first answer is held MaxTimes, the rest in time
  int HoldUnit = -1;                     // holds only for this unit's answers (-1: all)
  int StopAfter = -1;                    // holds, losses and damage end after this poll (-1: never)
  // From the poll after the first answer held or lost, the instrument
  // answers nothing more: a device that never reads again after one
  // failure, made so on purpose to show that the oracles catch it.
  bool SilentAfterGiveUp = false;
  // Once an answer was held, every receive that gets nothing waits as long
  // as the longest hold so far: a line whose learned wait never forgets,
  // made so on purpose to show that the costs oracle catches it.
  bool NeverForget = false;
  // Copy ahead, as a converter box or repeater that replays the last frame
  // makes it: for an answer of the instrument chosen with probability
  // 1/CopyDenom or every CopyEveryNth answer (0: not so; never one the
  // holds above took), the instrument first sends a copy of the answer it
  // sent before (another request's, mostly), and its own answer
  // CopyMinTimes to CopyMaxTimes of its request's waits later: within the
  // wait below 1, given up and late above; its own counts as held that
  // long. Judged for never wrong and for the costs once the faults end (the
  // reads oracle and the costs while they last budget holds, not answers a
  // copy turned away).
  int CopyDenom = 0;
  int CopyEveryNth = 0;
  double CopyMinTimes = 0.5, CopyMaxTimes = 0.5;
  // The copy is of the last answer of the same length to another request
  // (a frame a repeater kept; none where there is none) in place of the
  // answer just before, which on a protocol that asks for a block after a
  // selection is of another shape.
  bool CopySameLength = false;
  // Every reading taken as agreeing with the one before it, the first one
  // too (gAnyReadingsAgreeForTest): a line whose two readings need not
  // agree, made so on purpose to show that the never-wrong oracle catches it.
  bool AnyReadingsAgree = false;
  // The instrument answers without tags: each constant the same to every
  // request that answers it, so that late answers of different requests
  // agree (a real meter's constants do); values are judged against the
  // constants of a run without faults, untagged as well.
  bool Plain = false;
  // Each request's first asking lost: the probe of the protocol's own wait
  // for each request (a device that has seen no answer late).
  bool LoseFirstAskings = false;
  TLateFaultsOn On = TLateFaultsOn::Everything;
  // The reads and costs oracles hold (rare holds, nothing lost or damaged).
  bool Reads() const;
  std::string Text() const;
};

TLateSchedule ScheduleOf(uint64_t Seed, const TLateModel& Model);

// The oracles, by the findings a known failure names (never wrong only
// while it is open: found on the current line and not yet mended).
enum class TLateOracle { NeverWrong, Reads, Costs };
const char* OracleName(TLateOracle O);

// What the oracles found in a run (nothing: the run passes): values shown
// and fields stored that no answer to their own request gave (never wrong),
// values not shown or read again in time and archives not stored (reads),
// and polls that took longer than their budget (costs).
struct TLateFindings {
  std::vector<std::string> Wrong, Reads, Costs;
  bool Empty() const { return Wrong.empty() && Reads.empty() && Costs.empty(); }
  const std::vector<std::string>& Of(TLateOracle O) const {
    return O == TLateOracle::NeverWrong ? Wrong : O == TLateOracle::Reads ? Reads : Costs;
  }
  // Every finding, the never-wrong ones first.
  std::vector<std::string> All() const;
};

// Runs a model under a schedule and returns what the oracles found.
TLateFindings CheckLate(const TLateModel& Model, const TLateSchedule& Schedule);

// How many channels of a model show values that carry tags in a run
// without faults: those the never-wrong oracle judges by tag (the others by
// the run's constants, or not at all where they move).
int TaggedChannels(const TLateModel& Model);

// The worst poll of the CheckLate runs of a model so far against its poll
// without faults, in ms: of every schedule, and of those the reads and costs
// oracles hold (rare holds, nothing lost or damaged), with the seed of each.
struct TLateWorst {
  int64_t CleanMs = 0, WorstMs = 0, WorstRareMs = 0;
  uint64_t WorstSeed = 0, WorstRareSeed = 0;
  int WaitMs = 0;
};
TLateWorst WorstPoll(const std::string& Key);

// What a model reads in ForMs of polls under a schedule: the values shown Ok,
// summed over its polls and channels, and the archive rows stored; and the
// time from the end of each poll to the start of the next.
// Held: answers the schedule held (the box's replies among them);
// LongestPollMs: the longest poll.
struct TLateFigures {
  int Polls = 0;
  size_t Values = 0, Rows = 0;
  int Held = 0;
  int64_t LongestPollMs = 0;
  std::vector<int64_t> GapsMs;
};
TLateFigures FiguresOf(const TLateModel& Model, const TLateSchedule& Schedule, int64_t ForMs);

// How long a run of Model lasts that stands for ForMs of polls at every
// pass of the line: ForMs, or for a model whose driver keeps a longer
// period of its own after a good poll (OwnPeriodMs) one such period for
// each pass (StepMs) of ForMs.
int64_t RunMs(const TLateModel& Model, int64_t ForMs);
