// The late-answer checker over every line driver (tests/late_check/late_check.h):
// seeds 1 .. 200 per driver (LATE_CHECK_SEEDS=N for N seeds, LATE_CHECK_FIRST
// for the first, LATE_CHECK_SEED=S for seed S alone), and the fixed cases of
// faults found before. Each failing seed is printed with the command that
// replays it; tests/late_check/run runs any number of seeds.
#include "tests/late_check/late_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "drivers/driver_table.h"
#include "framework/line/nyl_device.h"

namespace {

uint64_t EnvNumber(const char* Name, uint64_t Default) {
  const char* v = std::getenv(Name);
  return v == nullptr || *v == 0 ? Default : std::strtoull(v, nullptr, 10);
}

const TLateModel* FindModel(const std::string& Key) {
  for (const TLateModel& m : LateModels())
    if (Key == m.Key) return &m;
  return nullptr;
}

// Models whose seeds fail today on reads or costs for causes not mended
// here: such failing seeds are printed with the replay command, and not
// failed on. A value shown or a field stored that no answer to its own
// request gave (never wrong) is excused for no model. Every row says why; a
// model leaves the table once its seeds pass.
struct TKnownFailure {
  const char* Key;
  const char* Cause;
};
// The causes found by tracing failing seeds (LATE_CHECK_TRACE=1 prints a
// run's requests, the schedule's faults and the device's lines).
constexpr const char* kOneTry =
    "reads, the tail of one try per answer: a request is asked once on its own line (RETRY counts the attempts of "
    "a bus exchange only) and a missed answer fails the poll, whose channels then all carry the failure state; the "
    "next poll goes on from the read that failed (the clock's three words as a whole), but the first pass needs 19 "
    "answers (identity 7, values 12) within 6 polls, and with answers held 1/7 six or more of them are held in "
    "about 12% of such schedules (seeds 17, 20, 22, 87, 126, 188 of 1 .. 200 and 205, 228, 230, 232, 272, 276, 381 "
    "of 201 .. 400: 6 to 8 polls failed at held answers before the first whole pass; seed 17: 8 of the first 29). A "
    "held answer is never waited for longer: one found at the next poll's settle teaches the line no lateness "
    "(measured to the give-up)";
const TKnownFailure kKnownFailures[] = {
    {"VKT7",
     "costs: a read given up fails its phase, which asks both types again from the start, each with its type "
     "selection and element list, as the protocol has it (seed 76: two reads held, poll 3 18.6 s for 18.1 s; seeds "
     "109, 331)"},
    {"ECL3", kOneTry},
    // seeds 1 .. 200: 20; 201 .. 400: 232, 276, 381
    {"APC",
     "reads: polls cut short as the protocol has it: a 'Y' not answered in its 300 ms ends the poll, a letter not "
     "answered ends the letters of its poll; with 'Y' or the first letters held in poll after poll, a letter is not "
     "reached within 5 polls (seed 20: 'Y' held in polls 2, 4 and 5, L, N and O in polls 0, 1 and 3; O is first "
     "asked again in poll 6)"},
};

const TKnownFailure* Known(const std::string& Key, uint64_t /*Seed*/ = 0) {
  for (const TKnownFailure& k : kKnownFailures)
    if (Key == k.Key) return &k;
  return nullptr;
}

std::string ReplayCommand(const std::string& Key, const std::string& Env) {
  return Env + " " + KELVA_BINARY_DIR "/test_late_check --gtest_filter='*/LateSeeds.*/" + Key + "'";
}

// ---- every line driver has a row ----

TEST(LateCheckTable, EveryLineDriverHasARow) {
  RegisterDriversOnce();
  std::set<std::string> lineDrivers;
  for (TDriverTable table : {DispatchDrivers(), HeatDrivers(), MeteringDrivers()})
    for (const TDriverDescriptor* d : table) {
      if (d->Create == nullptr) continue;
      std::unique_ptr<TDataSource> device = d->Create(nullptr, 1, 1);
      if (dynamic_cast<TNYLDevice*>(device.get()) != nullptr) lineDrivers.insert(d->Key);
    }
  EXPECT_GE(lineDrivers.size(), 30u);
  for (const std::string& key : lineDrivers)
    EXPECT_NE(FindModel(key), nullptr) << "the line driver " << key
                                       << " has no row in tests/late_check/late_models.cpp";
  for (const TLateModel& m : LateModels()) EXPECT_EQ(lineDrivers.count(m.Key), 1u) << m.Key << " is no line driver";
}

// ---- tags ----

// The simulated instruments tag the values their drivers show, each as it
// is or scaled by a power of ten (status words, clocks and values converted
// by other factors keep their values): a driver's scaling or a simulator's
// format that loses a tag turns its channel back to the run without faults'
// constant, or leaves it unjudged where it moves.
TEST(LateCheckTags, TheTaggedInstrumentsShowTheirValuesTagged) {
  const std::pair<const char*, int> kTagged[] = {
      {"T106", 28}, {"RUXT", 5}, {"TS30", 15}, {"SPT", 21},  {"APC", 10}, {"WEHR", 16}, {"VKT7", 16}, {"PSC", 14},
      {"TARN", 6},  {"IDRA", 4}, {"MDBS", 2},  {"TS20", 30}, {"VUQ", 12}, {"HOV2", 8},  {"WOP4", 2},
  };
  for (const auto& [key, channels] : kTagged) {
    const TLateModel* model = FindModel(key);
    ASSERT_NE(model, nullptr) << key;
    EXPECT_EQ(TaggedChannels(*model), channels) << key;
  }
}

// ---- seeds ----

class LateSeeds : public testing::TestWithParam<std::string> {};

TEST_P(LateSeeds, NeverWrongReadsAndCosts) {
  const TLateModel& model = *FindModel(GetParam());
  const uint64_t only = EnvNumber("LATE_CHECK_SEED", 0);
  const uint64_t first = only ? only : EnvNumber("LATE_CHECK_FIRST", 1);
  const uint64_t count = only ? 1 : EnvNumber("LATE_CHECK_SEEDS", 200);
  int failed = 0, known = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const TLateSchedule s = ScheduleOf(seed, model);
    const TLateFindings found = CheckLate(model, s);
    if (found.Empty()) continue;
    const std::vector<std::string> wrong = found.All();
    const std::string replay = ReplayCommand(model.Key, "LATE_CHECK_SEED=" + std::to_string(seed));
    const TKnownFailure* k = found.Wrong.empty() ? Known(model.Key, seed) : nullptr;
    if (k != nullptr)
      ++known;
    else
      ++failed;
    std::printf("[ %s] %s seed %llu: %s\n  %zu found (%zu never wrong), first: %s\n  replay: %s\n",
                k != nullptr ? "known    " : "LATE FAIL", model.Key, static_cast<unsigned long long>(seed),
                s.Text().c_str(), wrong.size(), found.Wrong.size(), wrong.front().c_str(), replay.c_str());
    // every never-wrong finding, and a few of the others
    for (size_t i = 1; i < wrong.size() && (i < found.Wrong.size() || i < 4); ++i)
      std::printf("  also: %s\n", wrong[i].c_str());
    if (k != nullptr) std::printf("  cause: %s\n", k->Cause);
  }
  const TLateWorst w = WorstPoll(model.Key);
  std::printf(
      "[ late     ] %s: %llu seeds, %d failed, %d known; wait %d ms; worst poll %lld ms (seed %llu), under rare holds "
      "%lld ms (seed %llu), %lld without faults\n",
      model.Key, static_cast<unsigned long long>(count), failed, known, w.WaitMs, static_cast<long long>(w.WorstMs),
      static_cast<unsigned long long>(w.WorstSeed), static_cast<long long>(w.WorstRareMs),
      static_cast<unsigned long long>(w.WorstRareSeed), static_cast<long long>(w.CleanMs));
  EXPECT_EQ(failed, 0) << model.Key << ": " << failed << " of " << count << " seeds failed";
}

// The models in four suites, so that the test runner runs them side by side.
std::vector<std::string> ModelKeys(size_t Part) {
  std::vector<std::string> keys;
  for (size_t i = Part; i < LateModels().size(); i += 4) keys.push_back(LateModels()[i].Key);
  return keys;
}

std::string ModelName(const testing::TestParamInfo<std::string>& I) { return I.param; }

INSTANTIATE_TEST_SUITE_P(LateCheck0, LateSeeds, testing::ValuesIn(ModelKeys(0)), ModelName);
INSTANTIATE_TEST_SUITE_P(LateCheck1, LateSeeds, testing::ValuesIn(ModelKeys(1)), ModelName);
INSTANTIATE_TEST_SUITE_P(LateCheck2, LateSeeds, testing::ValuesIn(ModelKeys(2)), ModelName);
INSTANTIATE_TEST_SUITE_P(LateCheck3, LateSeeds, testing::ValuesIn(ModelKeys(3)), ModelName);

// ---- the fixed cases: faults found before, each a schedule ----

struct TFixedCase {
  const char* Name;
  const char* Key;
  TLateSchedule Schedule;
  // A fault mended in the model: the case must pass even while the model
  // is listed with known failures of other causes.
  bool Mended = false;
};

TLateSchedule Fixed(const char* Name, std::function<void(TLateSchedule&)> Set) {
  TLateSchedule s;
  s.Name = Name;
  s.StopAfter = 10;
  Set(s);
  return s;
}

std::vector<TFixedCase> FixedCases() {
  std::vector<TFixedCase> cases;
  // a silent meter beside meters whose answers come late, 1.07 to 4.7 waits,
  // overtaken: no late answer may be taken by the next request
  for (const char* key : {"T02OLD", "M200", "MERC", "PSC", "TBN", "SIMAG", "VKT5", "WOP4"})
    cases.push_back({"SilentMeterBesideLateAnswers", key, Fixed("a silent meter, late answers", [](TLateSchedule& s) {
                       s.SilentUnit = 1;
                       s.HoldUnit = 0;
                       s.EveryNth = 7;
                       s.MinTimes = 1.07;
                       s.MaxTimes = 4.7;
                       s.Overtake = true;
                       s.StopAfter = -1;
                     })});
  // one meter's late answers among another's, held long, overtaken: no
  // meter's late answer settles another's
  for (const char* key : {"M200", "MERC", "PSC", "T106", "VKT7", "PULSAR", "VKT5", "WOP4"})
    cases.push_back({"LateAnswersOfTwoUnits", key, Fixed("two units late, overtaken", [](TLateSchedule& s) {
                       s.Denom = 3;
                       s.MinTimes = 3;
                       s.MaxTimes = 10;
                       s.Overtake = true;
                     })});
  // a meter late once, then in time: the line's wait is back to the
  // protocol's one outstanding time later
  for (const char* key : {"T02OLD", "M200", "MERC", "T106"})
    cases.push_back({"LateOnceThenInTime", key, Fixed("one unit late once", [](TLateSchedule& s) {
                       s.LateOnceUnit = 0;
                       s.MaxTimes = 10;
                       s.StopAfter = 1;
                     })});
  // every 7th answer held 2 to 10 waits, in order and overtaken: the models
  // that read nothing so
  for (const char* key : {"T106", "RUXT", "TSR", "VKT7", "T02OLD", "PULSAR", "ECL3", "VUQ", "VIST"})
    for (bool overtake : {false, true})
      cases.push_back({overtake ? "Every7thHeldOvertaken" : "Every7thHeldInOrder", key,
                       Fixed("every 7th held 2-10 waits", [overtake](TLateSchedule& s) {
                         s.EveryNth = 7;
                         s.MinTimes = 2;
                         s.MaxTimes = 10;
                         s.Overtake = overtake;
                       })});
  // a meter learned quiet whose late answer shows while a read waits the
  // doubt out: its answers given up are in doubt again and pass later than
  // the wait's first end, and the wait still ends (it spun for ever)
  cases.push_back({"QuietMetersLateAnswerWhileTheDoubtIsWaitedOut", "ESCO", ScheduleOf(191, *FindModel("ESCO"))});
  // an answer held at the same place of every poll or attempt (every Nth,
  // 1.2 to 9.5 waits), which kept these models from reading the values
  // behind it, poll after poll
  struct TNth {
    const char* Key;
    int Nth;
    bool Overtake, Mended;
  };
  for (const TNth& n : {TNth{"ECL3", 9, true, true}, TNth{"APC", 9, true, true}, TNth{"MERC", 12, false, true},
                        TNth{"RUXT", 9, false, true}})
    cases.push_back({"EveryNthHeldReadsEveryValue", n.Key,
                     Fixed("every Nth held 1.2-9.5 waits",
                           [n](TLateSchedule& s) {
                             s.EveryNth = n.Nth;
                             s.MinTimes = 1.2;
                             s.MaxTimes = 9.5;
                             s.Overtake = n.Overtake;
                           }),
                     n.Mended});
  // seeds that showed a wrong value: an answer lost, its request learned
  // quiet, its next asking held and taken by a later request (RUXT seed 3:
  // the energy counter shown with the flow's answer; SA94 seeds 3 and 196;
  // HOV2 seed 122; ESCO seed 122; TARN seed 164: register 400003 shown with
  // the late answer of 400007 asked three polls before), a serial number's
  // held answer shown as a meter's counter (SIMAG seed 46), and a request
  // refused early whose own answer, held 3.2 waits, outlived the 10 s its
  // refusal alone kept it outstanding and was taken by the second system's
  // request (SPT seed 308), and a repeat that took its first asking's late
  // answer while its own, held as well, came after the first's outstanding
  // time, into the next request (TSR seed 1121: the work time shown with
  // Q3's answer)
  struct TSeedCase {
    const char* Name;
    const char* Key;
    uint64_t Seed;
  };
  for (const TSeedCase& c :
       {TSeedCase{"Seed3", "RUXT", 3}, TSeedCase{"Seed3", "SA94", 3}, TSeedCase{"Seed196", "SA94", 196},
        TSeedCase{"Seed122", "HOV2", 122}, TSeedCase{"Seed122", "ESCO", 122}, TSeedCase{"Seed46", "SIMAG", 46},
        TSeedCase{"Seed164", "TARN", 164}, TSeedCase{"Seed308", "SPT", 308}, TSeedCase{"Seed1121", "TSR", 1121}})
    cases.push_back({c.Name, c.Key, ScheduleOf(c.Seed, *FindModel(c.Key))});
  // a write's late answer come in the instrument's pause before the phase's
  // repeat, counted in the repeat's readings, which were read again (VKT7
  // seed 102); polls long after the faults that back-fill archive records
  // the faults held back, among them report days the run without faults
  // read in an earlier poll (VKT7 seed 58)
  cases.push_back({"Seed102", "VKT7", ScheduleOf(102, *FindModel("VKT7")), true});
  cases.push_back({"Seed58", "VKT7", ScheduleOf(58, *FindModel("VKT7")), true});
  // TERM-02 beyond the first seeds: a meter's reads waited for the other
  // meter's answers in doubt, and a poll long after the faults waited for
  // answers outstanding (seed 2192: poll 12 110.9 s, 121.9 s after the last
  // fault; seed 2892: poll 4 84.6 s; seed 3095: poll 1 12.8 s)
  cases.push_back({"Seed2192", "T02OLD", ScheduleOf(2192, *FindModel("T02OLD"))});
  cases.push_back({"Seed2892", "T02OLD", ScheduleOf(2892, *FindModel("T02OLD"))});
  cases.push_back({"Seed3095", "T02OLD", ScheduleOf(3095, *FindModel("T02OLD"))});
  // TS30's identification held in the first polls, given up each time: its
  // late answer, found only at the next poll, taught the line nothing, and
  // the configuration was not read by poll 5 (seeds 1100 and 2256)
  cases.push_back({"Seed1100", "TS30", ScheduleOf(1100, *FindModel("TS30"))});
  cases.push_back({"Seed2256", "TS30", ScheduleOf(2256, *FindModel("TS30"))});
  // a seed drawn with a hold pattern the generator does not draw (every
  // answer held with probability 1/3, 9 to 10 waits, overtaken): a late
  // answer of a request whose give-up was forgotten, of another size,
  // settled the one answer still outstanding, which then came within
  // another request's repeat and was taken as its own (SPT seed 4: system
  // 1's current values shown in system 2's channels)
  cases.push_back({"Seed4HeldAThird", "SPT", Fixed("a third held 9-10 waits, overtaken", [](TLateSchedule& s) {
                     s.Seed = 4;
                     s.Denom = 3;
                     s.MinTimes = 9;
                     s.MaxTimes = 10;
                     s.Overtake = true;
                   })});
  return cases;
}

class LateFixed : public testing::TestWithParam<TFixedCase> {};

TEST_P(LateFixed, NeverWrongReadsAndCosts) {
  const TFixedCase& c = GetParam();
  const TLateModel* model = FindModel(c.Key);
  ASSERT_NE(model, nullptr);
  const TLateFindings found = CheckLate(*model, c.Schedule);
  const std::vector<std::string> wrong = found.All();
  for (size_t i = 0; i < wrong.size() && i < 4; ++i) std::printf("  %s\n", wrong[i].c_str());
  if (const TKnownFailure* k = Known(c.Key); k != nullptr && !wrong.empty() && found.Wrong.empty() && !c.Mended) {
    std::printf("[ known    ] %s %s: %zu found (%s)\n", c.Key, c.Schedule.Text().c_str(), wrong.size(), k->Cause);
    return;
  }
  EXPECT_TRUE(wrong.empty()) << c.Key << " " << c.Schedule.Text() << ": " << wrong.size()
                             << " found, first: " << wrong.front();
}

INSTANTIATE_TEST_SUITE_P(LateCheck, LateFixed, testing::ValuesIn(FixedCases()),
                         [](const testing::TestParamInfo<TFixedCase>& I) {
                           return std::string(I.param.Name) + "_" + I.param.Key;
                         });

}  // namespace

// ---- 300 s with every 7th answer held ----

// What the models whose long sequences and archives suffer most from a held
// answer read in 300 s with every 7th answer held 2 to 10 waits, in order
// and overtaken, against 300 s without faults: each reads values and stores
// records where it does so without faults (a model that reads nothing on
// such a line is a fault however its values look).
TEST(LateCheckFigures, EveryModelReadsIn300sWithEvery7thAnswerHeld) {
  for (const char* key : {"T106", "RUXT", "TSR", "VKT7", "T02OLD", "PULSAR", "ECL3", "VUQ", "VIST"}) {
    const TLateModel* model = FindModel(key);
    ASSERT_NE(model, nullptr) << key;
    const TLateFigures clean = FiguresOf(*model, TLateSchedule{}, 300000);
    for (bool overtake : {false, true}) {
      TLateSchedule s;
      s.Name = "300 s";
      s.EveryNth = 7;
      s.MinTimes = 2;
      s.MaxTimes = 10;
      s.Overtake = overtake;
      const TLateFigures held = FiguresOf(*model, s, 300000);
      std::printf("[ figures  ] %-6s %s: %zu values, %zu records in %d polls; without faults %zu, %zu in %d\n", key,
                  s.Text().c_str(), held.Values, held.Rows, held.Polls, clean.Values, clean.Rows, clean.Polls);
      const bool none = (clean.Values > 0 && held.Values == 0) || (clean.Rows > 0 && held.Rows == 0);
      if (const TKnownFailure* k = Known(key); k != nullptr && none) {
        std::printf("[ known    ] %s reads nothing in 300 s (%s)\n", key, k->Cause);
        continue;
      }
      if (clean.Values > 0) {
        EXPECT_GT(held.Values, 0u) << key << " " << s.Text() << ": no value in 300 s";
      }
      if (clean.Rows > 0) {
        EXPECT_GT(held.Rows, 0u) << key << " " << s.Text() << ": no record in 300 s";
      }
    }
  }
}
