// The late-answer checker over every line driver (tests/late_check/late_check.h):
// seeds 1 .. 200 per driver (LATE_CHECK_SEEDS=N for N seeds, LATE_CHECK_FIRST
// for the first, LATE_CHECK_SEED=S for seed S alone), and the fixed cases of
// faults found before. Each failing seed is printed with the command that
// replays it; tests/late_check/run runs any number of seeds.
#include "tests/late_check/late_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "drivers/driver_table.h"
#include "framework/line/nyl_device.h"
#include "platform/rtl/clock.h"
#include "sim/line/nyl_inproc.h"
#include "tests/support/tcp_box_line.h"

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

// Failures the line shows today, each excused where it was seen and
// nowhere else: one oracle of one model in the schedules an entry lists (a
// seed, a fixed case, a sweep's run, a 300 s run), with the rule that makes
// it so. A finding no entry names fails, so a model that gets worse in a
// schedule not listed fails there. Never wrong is excused only while open
// (a rule "open: ...": found on the current line, its mend to come); reads
// and costs also for a rule of the protocol. Entries whose run passes are
// printed as stale, so that a mended model leaves the table.
struct TKnownFailure {
  const char* Key;
  TLateOracle Oracle;
  const char* Rule;
  // The schedules, ", " between them: "seed 17", "case Every7thHeldInOrder",
  // "sweep 1/3 10-12 overtaken seed 1", "300 s overtaken".
  const char* Schedules;
  bool Names(const std::string& Schedule) const {
    const std::string all = std::string(", ") + Schedules + ", ";
    return all.find(", " + Schedule + ", ") != std::string::npos;
  }
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    for (std::string rest = Schedules; !rest.empty();) {
      const size_t comma = rest.find(", ");
      out.push_back(rest.substr(0, comma));
      rest = comma == std::string::npos ? "" : rest.substr(comma + 2);
    }
    return out;
  }
};
// The rules found by tracing failing seeds (LATE_CHECK_TRACE=1 prints a
// run's requests, the schedule's faults and the device's lines).
constexpr const char* kOneTry =
    "one try per answer: a request is asked once on its own line (RETRY counts the attempts of a bus exchange "
    "only) and a missed answer fails the poll, whose channels then all carry the failure state; the next poll goes "
    "on from the read that failed (the clock's three words as a whole), but the first pass needs 19 answers "
    "(identity 7, values 12) within 6 polls, and with answers held 1/7 six or more of them are held in about 12% of "
    "such schedules (6 to 8 polls failed at held answers before the first whole pass; seed 17: 8 of the first 29). "
    "A held answer is never waited for longer: one found at the next poll's settle teaches the line no lateness "
    "(measured to the give-up)";
constexpr const char* kPhaseAgain =
    "a read given up fails its phase, which asks both types again from the start, each with its type selection "
    "and element list, as the protocol has it (seed 76: two reads held, poll 3 18.6 s for 18.1 s)";
constexpr const char* kCutShort =
    "polls cut short as the protocol has it: a 'Y' not answered in its 300 ms ends the poll, a letter not answered "
    "ends the letters of its poll; with 'Y' or the first letters held in poll after poll, a letter is not reached "
    "within 5 polls (seed 20: 'Y' held in polls 2, 4 and 5, L, N and O in polls 0, 1 and 3; O is first asked again "
    "in poll 6)";
constexpr const char* kOpenSilent =
    "open: a silent meter costs its polls more than its attempts in the protocol's waits and one outstanding time "
    "once: polls of the other meters, or its own, still wait out an outstanding time (ESCO seed 1: 7.5 s where "
    "its attempts are 0.15 s; T02OLD's case: 120 s), again after the late answers ended. Where the answers name no "
    "meter (ESCO, SIMAG, T106, TBN) that wait is the price of never wrong (the silent meter's late answer "
    "would pass for the next meter's); its repeats settle while another meter's give-up is kept (VKT5 seed 1 poll "
    "7)";
constexpr const char* kNamesNoMeter =
    "answers that name no meter (the Modbus base does not look at an answer's slave address, EE03's driver not at "
    "its answer's address and command): a silent meter's give-up puts every meter's answers in doubt, and the next "
    "meter's poll waits it out, the price of never wrong (TS20 seed 1: 7.0 s where its attempts are 0.3 s; EE03 "
    "seed 1: 7.0 s where its nine attempts of RETRY 8 are 0.27 s)";
constexpr const char* kOpenHeld =
    "open: answers held cost a poll more than their holds and two of each request's waits in the protocol (or "
    "the wait the answers seen late teach, within an outstanding time of them); TBN seed 6: 4.3 s for 3.97 s";
constexpr const char* kMoreReadings =
    "the price of never wrong: readings that give the same while answers of several other requests of their unit "
    "are in doubt may each hold one of them (two late answers to one question agree), so they are taken only once "
    "they outnumber those answers: a poll reads a request once more for each such answer past the first (KUVK sweep "
    "every 13th 2-5 in order seed 1: poll 11 takes 400 ms, a third reading of 100 ms, where its budget is 360 ms)";
constexpr const char* kRestsSettleNothing =
    "the price of never wrong: late bytes fewer than any clean answer the line took are no whole answer and settle "
    "no answer given up (a byte behind an answer refused for it settled another request's held answer, which a "
    "later request then took: TARN, TSR); VUQ51's give-ups stay in doubt a little longer, and a poll with one "
    "answer held takes up to 23 ms over its budget (seed 2: poll 3 takes 1888 ms for 1865 ms); behind the UDP box "
    "a poll after the faults waits such a doubt out (sweep untagged every 7th 1.2-2 in order seed 1: poll 11 takes "
    "20.1 s)";
constexpr const char* kRepeatKept =
    "the price of never wrong: a repeat answered within its wait while its earlier asking's answer is held may have "
    "taken that answer, its own then still to come; the earlier asking's give-up is kept, once, as long after the "
    "repeat's send as one of the repeat would be, so the polls after it read in doubt or wait it out a little "
    "longer, also past one outstanding time after the last fault (KUVK sweep every 2th 2-5 in order seed 1: poll 12, "
    "11.5 s after the last fault, takes 400 ms where a poll takes 300 ms; T02OLD sweep every 8th 5-9 in order seed "
    "3: poll 4 takes 117.6 s for 73.0 s); behind the UDP box a poll 30 s after a failed one waits it out (RUXT_UDP "
    "seed 162: poll 11 takes 84.6 s for 22.3 s)";
constexpr const char* kLongerDoubt =
    "the price of never wrong: an answer given up stays outstanding twelve of its request's waits (it was ten), so "
    "that one held up to twelve waits finds its request still kept; where a driver waits out every answer in doubt "
    "before its next request (TSR's text answers name nothing: a repeat that took its earlier asking's late answer "
    "keeps its own outstanding and waits it out, 12 s where it was 10 s), or a silent meter's give-ups of the poll "
    "before are still kept at its next poll (its repeats settle: WOP4 seed 1, 18.0 s for 15.5 s), a poll takes "
    "longer (TSR seed 34: 74.9 s for 30.5 s)";
constexpr const char* kOpenArchives =
    "open: with its archives, a TSR poll that reads archive records while answers are held takes past the holds' "
    "budget (seed 58: 126.9 s for 70.6 s); with every 7th answer held it makes 6 polls in 300 s, 168 values and 96 "
    "records where it makes 100 polls, 2800 values and 916 records without faults";
constexpr const char* kOpenQuiet =
    "open: a poll one outstanding time after the last fault still takes longer than without faults (late answers "
    "held beside answers lost, or held past ten waits, are not forgotten in time)";
constexpr const char* kOpenTcpDoubt =
    "open: behind the converter box over TCP an answer held past its wait is lost: the receive's time-out closes "
    "the connection, and the answer comes while none is up (or is dropped with what the new one finds), so it "
    "never settles its give-up, and the line keeps every read in doubt its whole outstanding time (10 s): ECL3's "
    "answers, which move, never agree meanwhile ('no two answers agree while a late answer may come'), its polls "
    "fail or wait the doubt out, and under rare holds a value is not shown within 5 rounds (seed 5: answers held "
    "713 and 615 ms in polls 2 and 4 fail polls 3 and 5, poll 6 waits 2968 ms for the answers outstanding to pass)";
constexpr const char* kOpenBoxSlow =
    "open: behind a converter box, polls long after the faults (one outstanding time and more after "
    "the last held or lost answer or box reply) stay slower than without faults (VUQ seed 6: 205 ms in poll 14, "
    "12.6 s after the last fault, where a poll takes 36 ms without faults; the extra time is the driver's receive "
    "rounds waiting behind answers that came whole); likely what the line learned of how long its answers take "
    "(from answers that came in a held reply of the box) is never forgotten. A device polled again only its "
    "driver's period after a failure (30 s) finds a box reply held past the failed poll's end at the next poll's "
    "start, and that poll then waits out answers in doubt, up to the line's whole outstanding time (RUXT_UDP seed "
    "14: poll 11, 30 s after the last fault, waits 120.0 s where 9.8 s is its budget; VUQ_UDP seed 37: poll 12, 81 "
    "s after the last fault, 20.1 s where a poll takes 36 ms)";
constexpr const char* kBoxAligned =
    "the schedule lined up with the attempts: behind the converter box over UDP the box's replies count as answers "
    "(to the buffer reset, DTR and each of the driver's receive rounds), so on the rig's clock each failed attempt "
    "takes as many answers as the one before it, and with every Nth answer held for N that number the same read is "
    "held in every attempt of every poll, as if the summators' block always came after the driver's receive rounds "
    "(200 ms); no line reads a block that always comes after its driver stops looking, and VUQ51 is due again 30 s "
    "after a failed poll, when that poll's late replies have come, so each poll begins alike (seed 19, every 9th "
    "held 1.2-1.5 waits in order: polls 2 to 7 hold the summators' block 530 to 640 ms in each of their three "
    "attempts, the channels not read again from poll 1 to 7)";
constexpr const char* kOpenBoxEarly =
    "open: behind the converter box over UDP, after polls whose box replies were held several to an attempt (1/13 "
    "of the replies, the receive rounds' among them), the summators' block come in time is refused as late bytes "
    "taken before their request's own could come, in every attempt of polls 7 to 11 (poll 11 with no fault since "
    "poll 10, 30 s before), each attempt then settling 10 s: the channels are not read again from poll 5 to 11 "
    "(seed 77, held 1/13 1.2-6.3 waits overtaken)";
constexpr const char* kOpenReads = "open: under rare holds a value is not shown, or not read again, within 5 rounds";
constexpr const char* kOpenUnread =
    "open: the answer ledger forgets a give-up by the clock alone, also while the line is not read (between polls, "
    "the device due again 20 s to 5 min later): a give-up whose outstanding and remembered times both passed "
    "between two polls is dropped before it is marked passed. So a silent meter never learns quiet, and each of "
    "its polls settles every attempt for a wait (WOP4 seed 2: polls 3 and 5 27.0 s where its attempts are 15.0 s, "
    "poll 1 having spent the outstanding time once); and a held answer that came within its outstanding time, found "
    "in the line only at the next poll, is explained by nothing and teaches no lateness: that poll settles and "
    "reads its first value again, and with ECL3's one try per answer and answers held 1/7 the pass reaches no value "
    "within 5 polls (ECL3 seed 36: polls 2 to 10 each fail at a held answer, from poll 3 on after settling the late "
    "answer found at its start and reading its first value twice); SPT, every 7th answer held 9 to 10 waits in "
    "order, gives up the held answer and the repeats' behind it in every poll, finds them at the next poll a "
    "minute later, and shows no value by poll 5 (sweep every 7th 9-10 in order seed 1); so does TSR, due again 20 "
    "s after a failed poll (sweep every 12th 9-10 in order seed 1)";
constexpr TLateOracle kWrong = TLateOracle::NeverWrong, kReads = TLateOracle::Reads, kCosts = TLateOracle::Costs;
const TKnownFailure kKnownFailures[] = {
    {"APC", kReads, kCutShort, "seed 20"},
    {"ECL3", kReads, kOneTry, "seed 17, seed 20, seed 22, seed 87, seed 126, seed 141, seed 188"},
    {"ECL3", kReads, kOpenUnread, "seed 36, seed 41"},
    {"ECL3_TCP", kReads, kOpenTcpDoubt, "seed 17, seed 20, seed 22, seed 87, seed 126, seed 141, seed 188"},
    {"EE03", kCosts, kNamesNoMeter,
     "seed 1, seed 2, seed 19, seed 25, seed 28, seed 38, seed 40, seed 52, seed 69, seed 71, seed 74, seed 75, seed "
     "100, seed 104, seed 127, seed 137, seed 141, seed 155"},
    {"ESCO", kCosts, kOpenHeld, "seed 33, seed 53"},
    {"ESCO", kCosts, kOpenSilent,
     "seed 1, seed 2, seed 19, seed 25, seed 28, seed 38, seed 40, seed 52, seed 69, seed 71, seed 74, seed 75, seed "
     "100, seed 104, seed 127, seed 137, seed 141, seed 155"},
    {"HOV2", kCosts, kOpenHeld, "sweep 1/13 9-10 in order seed 2"},
    {"KUVK", kCosts, kOpenHeld,
     "seed 36, seed 53, seed 89, seed 95, seed 125, seed 174, sweep every 11th 2-5 in order seed 1, sweep 1/13 5-9 in "
     "order seed 3, sweep every 13th 5-9 in order seed 3"},
    {"KUVK", kCosts, kMoreReadings,
     "sweep 1/7 2-5 in order seed 1, sweep 1/13 2-5 in order seed 3, sweep every 13th 2-5 in order seed 1, sweep every "
     "13th 2-5 in order seed 3, sweep 1/13 5-9 in order seed 1, sweep 1/13 9-10 in order seed 1, sweep every 11th 9-10 "
     "in order seed 2"},
    {"KUVK", kCosts, kRepeatKept,
     "seed 34, seed 140, sweep untagged 1/7 2-5 in order seed 3, sweep every 2th 2-5 in order seed 1, sweep every 2th "
     "2-5 in order seed 2, sweep every 2th 2-5 in order seed 3, sweep every 2th 2-5 overtaken seed 1, sweep every 2th "
     "2-5 overtaken seed 2, sweep every 10th 2-5 in order seed 1, sweep every 10th 2-5 in order seed 3, sweep every "
     "11th 2-5 in order seed 2, sweep every 12th 2-5 in order seed 1, sweep every 12th 2-5 in order seed 2, sweep "
     "every 2th 5-9 in order seed 1, sweep every 2th 5-9 in order seed 2, sweep every 2th 5-9 in order seed 3, sweep "
     "every 2th 5-9 overtaken seed 1, sweep every 2th 5-9 overtaken seed 2, sweep every 2th 5-9 overtaken seed 3, "
     "sweep every 10th 5-9 in order seed 3, sweep every 12th 5-9 in order seed 1, sweep every 13th 5-9 in order seed "
     "2, sweep 1/13 9-10 in order seed 2, sweep every 2th 9-10 in order seed 1, sweep every 2th 9-10 in order seed 2, "
     "sweep every 2th 9-10 in order seed 3, sweep every 2th 9-10 overtaken seed 1, sweep every 2th 9-10 overtaken seed "
     "3, sweep untagged every 7th 9-10 overtaken seed 3, sweep every 11th 9-10 in order seed 3, sweep every 2th 10-12 "
     "in order seed 1, sweep every 2th 10-12 in order seed 2, sweep every 2th 10-12 in order seed 3, sweep every 2th "
     "10-12 overtaken seed 1, sweep every 2th 10-12 overtaken seed 2, sweep every 2th 10-12 overtaken seed 3, sweep "
     "untagged every 7th 10-12 overtaken seed 3, sweep every 10th 10-12 in order seed 1, sweep every 10th 10-12 in "
     "order seed 2, sweep every 10th 10-12 in order seed 3, sweep every 11th 10-12 in order seed 2"},
    {"M200", kCosts, kOpenHeld, "seed 6"},
    {"PSC", kCosts, kOpenHeld, "sweep 1/13 5-9 overtaken seed 3"},
    {"PSC", kCosts, kRepeatKept,
     "sweep untagged every 7th 9-10 in order seed 3, sweep untagged every 7th 10-12 in order seed 3"},
    {"RUXT_UDP", kCosts, kOpenBoxSlow,
     "seed 3, seed 11, seed 14, seed 140, seed 154, sweep untagged 1/7 1.2-2 in order seed 2, sweep untagged 1/7 1.2-2 "
     "overtaken seed 2, sweep untagged 1/7 1.2-2 overtaken seed 3, sweep untagged 1/3 2-5 in order seed 1, sweep "
     "untagged 1/3 2-5 in order seed 3, sweep untagged 1/7 2-5 overtaken seed 1, sweep untagged every 7th 5-9 in order "
     "seed 1, sweep untagged every 7th 5-9 in order seed 3, sweep untagged every 7th 5-9 overtaken seed 3, sweep "
     "untagged 1/3 9-10 in order seed 1, sweep untagged 1/3 9-10 overtaken seed 2, sweep untagged 1/7 9-10 in order "
     "seed 1, sweep untagged 1/7 9-10 in order seed 3, sweep untagged every 7th 9-10 in order seed 3, sweep untagged "
     "1/7 10-12 in order seed 1, sweep untagged 1/7 10-12 in order seed 2, sweep 1/7 10-12 in order seed 3, sweep "
     "untagged 1/7 10-12 in order seed 3, sweep untagged 1/7 10-12 overtaken seed 2, sweep every 3th 10-12 in order "
     "seed 2, sweep every 4th 10-12 in order seed 1, sweep every 7th 10-12 in order seed 1, sweep untagged every 7th "
     "10-12 in order seed 3"},
    {"RUXT_UDP", kCosts, kRepeatKept,
     "seed 101, seed 111, seed 119, seed 162, seed 192, seed 196, sweep untagged 1/3 1.2-2 overtaken seed 1, sweep "
     "untagged 1/3 1.2-2 overtaken seed 2, sweep untagged every 7th 1.2-2 in order seed 1, sweep untagged every 7th "
     "1.2-2 overtaken seed 2, sweep untagged 1/3 2-5 in order seed 2, sweep untagged 1/3 2-5 overtaken seed 3, sweep "
     "untagged 1/7 2-5 in order seed 1, sweep untagged 1/7 2-5 overtaken seed 2, sweep untagged 1/7 2-5 overtaken seed "
     "3, sweep untagged every 7th 2-5 in order seed 1, sweep untagged 1/3 5-9 overtaken seed 2, sweep untagged 1/7 5-9 "
     "in order seed 1, sweep untagged 1/7 5-9 in order seed 3, sweep untagged 1/7 5-9 overtaken seed 2, sweep untagged "
     "1/7 5-9 overtaken seed 3, sweep untagged every 7th 5-9 overtaken seed 1, sweep untagged 1/3 9-10 in order seed "
     "3, sweep untagged every 7th 9-10 in order seed 2, sweep untagged every 7th 9-10 overtaken seed 1, sweep untagged "
     "every 7th 9-10 overtaken seed 3, sweep 1/3 10-12 in order seed 3, sweep untagged 1/7 10-12 overtaken seed 1, "
     "sweep untagged 1/7 10-12 overtaken seed 3, sweep every 5th 10-12 in order seed 2, sweep untagged every 7th 10-12 "
     "in order seed 2, sweep every 7th 10-12 in order seed 3, sweep untagged every 7th 10-12 overtaken seed 1, sweep "
     "every 11th 10-12 in order seed 1, sweep every 11th 10-12 in order seed 2, sweep every 12th 10-12 in order seed "
     "3"},
    {"SIMAG", kCosts, kOpenSilent,
     "seed 1, seed 2, seed 19, seed 25, seed 28, seed 38, seed 40, seed 52, seed 69, seed 71, seed 74, seed 75, seed "
     "100, seed 104, seed 127, seed 137, seed 141, seed 155, case SilentMeterBesideLateAnswers"},
    {"SPT", kReads, kOpenUnread,
     "sweep 1/7 9-10 in order seed 2, sweep 1/7 9-10 in order seed 3, sweep every 7th 9-10 in order seed 1, sweep "
     "every 7th 9-10 in order seed 2, sweep every 7th 9-10 in order seed 3, sweep every 8th 9-10 in order seed 1, "
     "sweep every 8th 9-10 in order seed 2, sweep every 8th 9-10 in order seed 3, sweep every 9th 9-10 in order seed "
     "1, sweep every 9th 9-10 in order seed 2, sweep every 9th 9-10 in order seed 3, sweep every 10th 9-10 in order "
     "seed 1, sweep every 10th 9-10 in order seed 2, sweep every 10th 9-10 in order seed 3, sweep every 11th 9-10 in "
     "order seed 1, sweep every 11th 9-10 in order seed 2, sweep every 11th 9-10 in order seed 3, sweep every 12th "
     "9-10 in order seed 1, sweep every 12th 9-10 in order seed 2, sweep every 12th 9-10 in order seed 3, sweep every "
     "13th 9-10 in order seed 1, sweep every 13th 9-10 in order seed 2, sweep every 13th 9-10 in order seed 3"},
    {"T02OLD", kCosts, kOpenHeld,
     "sweep 1/7 5-9 in order seed 2, sweep every 10th 5-9 in order seed 1, sweep every 9th 9-10 in order seed 3"},
    {"T02OLD", kCosts, kOpenQuiet,
     "sweep every 11th 5-9 in order seed 1, sweep untagged 1/7 9-10 in order seed 3, sweep untagged 1/7 10-12 in order "
     "seed 2, sweep untagged 1/3 9-10 in order seed 1"},
    {"T02OLD", kCosts, kLongerDoubt, "seed 163"},
    {"T02OLD", kCosts, kOpenSilent,
     "seed 1, seed 2, seed 19, seed 25, seed 28, seed 38, seed 40, seed 52, seed 69, seed 71, seed 74, seed 75, seed "
     "100, seed 104, seed 127, seed 136, seed 137, seed 141, seed 155, case SilentMeterBesideLateAnswers, case "
     "Seed3095"},
    {"T02OLD", kCosts, kRepeatKept,
     "sweep every 8th 5-9 in order seed 3, sweep every 10th 5-9 in order seed 3, sweep every 6th 10-12 in order seed "
     "1, sweep every 6th 10-12 in order seed 3"},
    {"T106", kCosts, kOpenSilent,
     "seed 1, seed 2, seed 19, seed 25, seed 28, seed 38, seed 40, seed 52, seed 69, seed 71, seed 74, seed 75, seed "
     "100, seed 104, seed 127, seed 137, seed 141, seed 155"},
    {"TBN", kCosts, kOpenHeld,
     "seed 4, seed 6, seed 8, seed 12, seed 22, seed 23, seed 31, seed 32, seed 33, seed 34, seed 36, seed 41, seed "
     "42, seed 43, seed 44, seed 45, seed 51, seed 59, seed 60, seed 61, seed 63, seed 64, seed 67, seed 70, seed 72, "
     "seed 78, seed 81, seed 87, seed 88, seed 89, seed 93, seed 95, seed 96, seed 97, seed 99, seed 106, seed 107, "
     "seed 110, seed 115, seed 116, seed 121, seed 123, seed 125, seed 126, seed 131, seed 134, seed 138, seed 142, "
     "seed 143, seed 146, seed 153, seed 157, seed 161, seed 163, seed 166, seed 168, seed 169, seed 172, seed 174, "
     "seed 178, seed 182, seed 183, seed 184, seed 185, seed 188, seed 190, seed 199, sweep 1/13 1.2-2 in order seed "
     "1, sweep 1/13 1.2-2 in order seed 2, sweep 1/13 1.2-2 in order seed 3, sweep 1/13 1.2-2 overtaken seed 1, sweep "
     "1/13 1.2-2 overtaken seed 2, sweep 1/13 1.2-2 overtaken seed 3, sweep 1/13 2-5 in order seed 1, sweep 1/13 2-5 "
     "in order seed 2, sweep 1/13 2-5 in order seed 3, sweep 1/13 2-5 overtaken seed 1, sweep 1/13 2-5 overtaken seed "
     "2, sweep 1/13 2-5 overtaken seed 3, sweep 1/13 5-9 in order seed 1, sweep 1/13 5-9 in order seed 2, sweep 1/13 "
     "5-9 in order seed 3, sweep 1/13 5-9 overtaken seed 1, sweep 1/13 5-9 overtaken seed 2, sweep 1/13 5-9 overtaken "
     "seed 3, sweep 1/13 9-10 in order seed 1, sweep 1/13 9-10 in order seed 2, sweep 1/13 9-10 in order seed 3, sweep "
     "1/13 9-10 overtaken seed 1, sweep 1/13 9-10 overtaken seed 2, sweep 1/13 9-10 overtaken seed 3, sweep 1/7 1.2-2 "
     "in order seed 1, sweep 1/7 1.2-2 in order seed 2, sweep 1/7 1.2-2 in order seed 3, sweep 1/7 1.2-2 overtaken "
     "seed 1, sweep 1/7 1.2-2 overtaken seed 2, sweep 1/7 1.2-2 overtaken seed 3, sweep 1/7 2-5 in order seed 1, sweep "
     "1/7 2-5 in order seed 2, sweep 1/7 2-5 in order seed 3, sweep 1/7 2-5 overtaken seed 1, sweep 1/7 2-5 overtaken "
     "seed 2, sweep 1/7 2-5 overtaken seed 3, sweep 1/7 5-9 in order seed 1, sweep 1/7 5-9 overtaken seed 1, sweep 1/7 "
     "9-10 in order seed 1, sweep 1/7 9-10 in order seed 2, sweep 1/7 9-10 in order seed 3, sweep 1/7 9-10 overtaken "
     "seed 2, sweep 1/7 9-10 overtaken seed 3, sweep every 10th 1.2-2 in order seed 1, sweep every 10th 1.2-2 in order "
     "seed 2, sweep every 10th 1.2-2 overtaken seed 1, sweep every 10th 1.2-2 overtaken seed 2, sweep every 10th 5-9 "
     "in order seed 1, sweep every 10th 5-9 in order seed 3, sweep every 10th 5-9 overtaken seed 1, sweep every 10th "
     "5-9 overtaken seed 3, sweep every 10th 9-10 in order seed 1, sweep every 10th 9-10 in order seed 3, sweep every "
     "10th 9-10 overtaken seed 1, sweep every 10th 9-10 overtaken seed 2, sweep every 10th 9-10 overtaken seed 3, "
     "sweep every 11th 1.2-2 in order seed 1, sweep every 11th 1.2-2 in order seed 2, sweep every 11th 1.2-2 in order "
     "seed 3, sweep every 11th 1.2-2 overtaken seed 1, sweep every 11th 1.2-2 overtaken seed 2, sweep every 11th 1.2-2 "
     "overtaken seed 3, sweep every 11th 2-5 in order seed 1, sweep every 11th 2-5 in order seed 2, sweep every 11th "
     "2-5 in order seed 3, sweep every 11th 2-5 overtaken seed 1, sweep every 11th 2-5 overtaken seed 2, sweep every "
     "11th 2-5 overtaken seed 3, sweep every 11th 5-9 in order seed 1, sweep every 11th 5-9 in order seed 2, sweep "
     "every 11th 5-9 in order seed 3, sweep every 11th 5-9 overtaken seed 1, sweep every 11th 5-9 overtaken seed 2, "
     "sweep every 11th 5-9 overtaken seed 3, sweep every 11th 9-10 in order seed 1, sweep every 11th 9-10 in order "
     "seed 2, sweep every 11th 9-10 in order seed 3, sweep every 11th 9-10 overtaken seed 1, sweep every 11th 9-10 "
     "overtaken seed 2, sweep every 11th 9-10 overtaken seed 3, sweep every 12th 1.2-2 in order seed 1, sweep every "
     "12th 1.2-2 in order seed 2, sweep every 12th 1.2-2 in order seed 3, sweep every 12th 1.2-2 overtaken seed 1, "
     "sweep every 12th 1.2-2 overtaken seed 2, sweep every 12th 1.2-2 overtaken seed 3, sweep every 12th 2-5 in order "
     "seed 1, sweep every 12th 2-5 in order seed 2, sweep every 12th 2-5 in order seed 3, sweep every 12th 2-5 "
     "overtaken seed 1, sweep every 12th 2-5 overtaken seed 2, sweep every 12th 2-5 overtaken seed 3, sweep every 12th "
     "5-9 in order seed 1, sweep every 12th 5-9 in order seed 2, sweep every 12th 5-9 in order seed 3, sweep every "
     "12th 5-9 overtaken seed 1, sweep every 12th 5-9 overtaken seed 2, sweep every 12th 5-9 overtaken seed 3, sweep "
     "every 12th 9-10 in order seed 1, sweep every 12th 9-10 in order seed 2, sweep every 12th 9-10 in order seed 3, "
     "sweep every 12th 9-10 overtaken seed 1, sweep every 12th 9-10 overtaken seed 2, sweep every 12th 9-10 overtaken "
     "seed 3, sweep every 13th 1.2-2 in order seed 1, sweep every 13th 1.2-2 in order seed 2, sweep every 13th 1.2-2 "
     "in order seed 3, sweep every 13th 1.2-2 overtaken seed 1, sweep every 13th 1.2-2 overtaken seed 2, sweep every "
     "13th 1.2-2 overtaken seed 3, sweep every 13th 2-5 in order seed 1, sweep every 13th 2-5 in order seed 2, sweep "
     "every 13th 2-5 in order seed 3, sweep every 13th 2-5 overtaken seed 1, sweep every 13th 2-5 overtaken seed 2, "
     "sweep every 13th 2-5 overtaken seed 3, sweep every 13th 5-9 in order seed 1, sweep every 13th 5-9 in order seed "
     "3, sweep every 13th 5-9 overtaken seed 1, sweep every 13th 5-9 overtaken seed 3, sweep every 13th 9-10 in order "
     "seed 1, sweep every 13th 9-10 in order seed 2, sweep every 13th 9-10 in order seed 3, sweep every 13th 9-10 "
     "overtaken seed 1, sweep every 13th 9-10 overtaken seed 2, sweep every 13th 9-10 overtaken seed 3, sweep every "
     "7th 1.2-2 in order seed 1, sweep every 7th 1.2-2 in order seed 2, sweep every 7th 1.2-2 in order seed 3, sweep "
     "every 7th 1.2-2 overtaken seed 1, sweep every 7th 1.2-2 overtaken seed 2, sweep every 7th 1.2-2 overtaken seed "
     "3, sweep every 7th 5-9 in order seed 1, sweep every 7th 5-9 in order seed 2, sweep every 7th 5-9 in order seed "
     "3, sweep every 7th 5-9 overtaken seed 1, sweep every 7th 5-9 overtaken seed 2, sweep every 7th 5-9 overtaken "
     "seed 3, sweep every 7th 9-10 in order seed 1, sweep every 7th 9-10 in order seed 2, sweep every 7th 9-10 in "
     "order seed 3, sweep every 7th 9-10 overtaken seed 1, sweep every 7th 9-10 overtaken seed 2, sweep every 7th 9-10 "
     "overtaken seed 3, sweep every 8th 1.2-2 in order seed 1, sweep every 8th 1.2-2 in order seed 2, sweep every 8th "
     "1.2-2 in order seed 3, sweep every 8th 1.2-2 overtaken seed 1, sweep every 8th 1.2-2 overtaken seed 2, sweep "
     "every 8th 1.2-2 overtaken seed 3, sweep every 8th 2-5 in order seed 1, sweep every 8th 2-5 in order seed 2, "
     "sweep every 8th 2-5 in order seed 3, sweep every 8th 2-5 overtaken seed 1, sweep every 8th 2-5 overtaken seed 2, "
     "sweep every 8th 2-5 overtaken seed 3, sweep every 8th 5-9 in order seed 1, sweep every 8th 5-9 in order seed 2, "
     "sweep every 8th 5-9 in order seed 3, sweep every 8th 5-9 overtaken seed 1, sweep every 8th 5-9 overtaken seed 2, "
     "sweep every 8th 5-9 overtaken seed 3, sweep every 8th 9-10 in order seed 1, sweep every 8th 9-10 in order seed "
     "2, sweep every 8th 9-10 in order seed 3, sweep every 8th 9-10 overtaken seed 1, sweep every 8th 9-10 overtaken "
     "seed 2, sweep every 8th 9-10 overtaken seed 3, sweep every 9th 1.2-2 in order seed 1, sweep every 9th 1.2-2 in "
     "order seed 2, sweep every 9th 1.2-2 in order seed 3, sweep every 9th 1.2-2 overtaken seed 1, sweep every 9th "
     "1.2-2 overtaken seed 2, sweep every 9th 1.2-2 overtaken seed 3, sweep every 9th 5-9 in order seed 1, sweep every "
     "9th 5-9 in order seed 2, sweep every 9th 5-9 in order seed 3, sweep every 9th 5-9 overtaken seed 1, sweep every "
     "9th 5-9 overtaken seed 2, sweep every 9th 5-9 overtaken seed 3, sweep every 9th 9-10 in order seed 1, sweep "
     "every 9th 9-10 in order seed 2, sweep every 9th 9-10 in order seed 3, sweep every 9th 9-10 overtaken seed 1, "
     "sweep every 9th 9-10 overtaken seed 2, sweep every 9th 9-10 overtaken seed 3, sweep every 7th 2-5 in order seed "
     "2, sweep every 7th 2-5 overtaken seed 2, sweep every 9th 2-5 in order seed 2, sweep every 9th 2-5 overtaken seed "
     "2"},
    {"TS20", kCosts, kNamesNoMeter,
     "seed 1, seed 2, seed 19, seed 25, seed 28, seed 38, seed 40, seed 52, seed 69, seed 71, seed 74, seed 75, seed "
     "100, seed 104, seed 127, seed 137, seed 141, seed 155"},
    {"TSR", kCosts, kOpenArchives,
     "seed 24, seed 40, seed 42, seed 44, seed 52, seed 53, seed 58, seed 82, seed 85, seed 125, seed 161, seed 185, "
     "sweep 1/7 2-5 in order seed 2, sweep 1/7 2-5 overtaken seed 1, sweep 1/7 2-5 overtaken seed 3, sweep every 10th "
     "2-5 in order seed 2, sweep every 11th 2-5 in order seed 2, sweep every 12th 2-5 in order seed 2, sweep every "
     "12th 5-9 in order seed 2, sweep every 13th 2-5 in order seed 2, sweep every 8th 2-5 in order seed 2, sweep every "
     "9th 2-5 in order seed 2"},
    {"TSR", kCosts, kLongerDoubt,
     "seed 136, sweep every 11th 5-9 in order seed 2, sweep every 13th 5-9 in order seed 2"},
    {"TSR", kReads, kOpenUnread,
     "sweep 1/7 9-10 in order seed 1, sweep 1/7 9-10 in order seed 2, sweep every 12th 9-10 in order seed 1, sweep "
     "every 12th 9-10 in order seed 2, sweep every 12th 9-10 in order seed 3, sweep every 13th 9-10 in order seed 1, "
     "sweep every 13th 9-10 in order seed 2, sweep every 13th 9-10 in order seed 3"},
    {"VIST", kCosts, kOpenHeld, "seed 22, seed 33"},
    {"VKT5", kCosts, kOpenSilent,
     "seed 1, seed 2, seed 19, seed 40, seed 52, seed 71, seed 74, seed 100, seed 127, seed 137, seed 141, seed 155, "
     "case SilentMeterBesideLateAnswers"},
    {"VKT7", kCosts, kPhaseAgain, "seed 76, seed 109"},
    {"VUQ_UDP", kCosts, kOpenBoxSlow,
     "seed 18, seed 77, seed 79, seed 170, sweep untagged 1/3 2-5 overtaken seed 1, sweep untagged 1/7 2-5 in order "
     "seed 3, sweep every 6th 5-9 in order seed 2, sweep untagged every 7th 9-10 overtaken seed 3, sweep untagged 1/3 "
     "5-9 in order seed 1, sweep 1/3 9-10 in order seed 3, sweep every 6th 10-12 in order seed 3, sweep every 6th "
     "10-12 overtaken seed 1, sweep every 6th 10-12 overtaken seed 2"},
    {"VUQ", kCosts, kRestsSettleNothing,
     "seed 2, seed 25, seed 28, seed 29, seed 31, seed 84, seed 87, seed 88, seed 93, seed 102, seed 104, seed 116, "
     "seed 131, seed 145, seed 155, seed 166, seed 168, seed 174, seed 182, seed 185, seed 190, sweep every 11th 1.2-2 "
     "in order seed 3, sweep every 11th 1.2-2 overtaken seed 3, sweep 1/13 2-5 in order seed 3, sweep 1/13 2-5 "
     "overtaken seed 1, sweep 1/13 2-5 overtaken seed 3, sweep every 9th 2-5 in order seed 1, sweep every 9th 2-5 in "
     "order seed 2, sweep every 9th 2-5 overtaken seed 1, sweep every 9th 2-5 overtaken seed 2, sweep every 9th 2-5 "
     "overtaken seed 3, sweep every 11th 2-5 overtaken seed 1, sweep every 11th 2-5 overtaken seed 2, sweep every 11th "
     "2-5 overtaken seed 3, sweep every 13th 2-5 in order seed 1, sweep every 13th 2-5 in order seed 2, sweep every "
     "13th 2-5 overtaken seed 1, sweep every 13th 2-5 overtaken seed 2, sweep 1/7 5-9 overtaken seed 2"},
    {"VUQ_UDP", kCosts, kRestsSettleNothing,
     "sweep untagged every 7th 1.2-2 in order seed 1, sweep untagged every 7th 1.2-2 in order seed 2, sweep untagged "
     "every 7th 1.2-2 overtaken seed 2"},
    {"VUQ_UDP", kReads, kBoxAligned,
     "seed 19, seed 43, seed 100, seed 130, seed 143, sweep every 9th 1.2-2 overtaken seed 1, sweep every 9th 1.2-2 "
     "overtaken seed 2"},
    {"VUQ_UDP", kReads, kOpenBoxEarly, "seed 77"},
    {"VUQ_UDP", kCosts, kRepeatKept,
     "seed 112, seed 119, seed 129, seed 160, seed 196, sweep untagged every 7th 1.2-2 overtaken seed 1, sweep "
     "untagged 1/3 5-9 in order seed 2, sweep untagged 1/3 5-9 overtaken seed 3, sweep every 6th 5-9 in order seed 1, "
     "sweep untagged every 7th 5-9 overtaken seed 2, sweep untagged every 7th 9-10 in order seed 1, sweep untagged "
     "every 7th 9-10 overtaken seed 2"},
    {"WOP4", kCosts, kOpenSilent, "case SilentMeterBesideLateAnswers"},
    {"WOP4", kCosts, kLongerDoubt, "seed 1, seed 74, seed 155"},
};

const TKnownFailure* Known(const std::string& Key, const std::string& Schedule, TLateOracle Oracle) {
  for (const TKnownFailure& k : kKnownFailures)
    if (Key == k.Key && Oracle == k.Oracle && k.Names(Schedule)) return &k;
  return nullptr;
}

// A run's findings judged against the known failures: those no entry
// excuses and the entries that excused the others.
struct TJudged {
  std::vector<std::string> Failing;
  std::vector<const TKnownFailure*> Excused;
};

// Each finding no entry excuses is printed as a line of its own,
// "[ unexcused] KEY | schedule | oracle | first finding", for tools.
TJudged Judge(const std::string& Key, const std::string& Schedule, const TLateFindings& Found, bool Print = true) {
  TJudged j;
  for (TLateOracle o : {kWrong, kReads, kCosts}) {
    const std::vector<std::string>& f = Found.Of(o);
    if (f.empty()) continue;
    if (const TKnownFailure* k = Known(Key, Schedule, o)) {
      j.Excused.push_back(k);
      continue;
    }
    if (Print)
      std::printf("[ unexcused] %s | %s | %s | %s\n", Key.c_str(), Schedule.c_str(), OracleName(o), f.front().c_str());
    j.Failing.insert(j.Failing.end(), f.begin(), f.end());
  }
  return j;
}

// The schedules of a kind ("seed ", "sweep ") a model's entries name that
// passed in the runs judged (Seen: those excused): printed, so that a
// mended model leaves the table. Seeds only within First .. First + Count.
void PrintStale(const std::string& Key, const std::set<std::pair<std::string, TLateOracle>>& Seen,
                const std::string& Prefix, uint64_t First = 0, uint64_t Count = 0,
                const std::set<std::string>* Ran = nullptr) {
  for (const TKnownFailure& k : kKnownFailures) {
    if (Key != k.Key) continue;
    for (const std::string& sched : k.List()) {
      if (sched.rfind(Prefix, 0) != 0 || Seen.count({sched, k.Oracle})) continue;
      if (Ran != nullptr && Ran->count(sched) == 0) continue;
      if (Count > 0) {
        const uint64_t seed = std::strtoull(sched.c_str() + Prefix.size(), nullptr, 10);
        if (seed < First || seed >= First + Count) continue;
      }
      std::printf("[ stale    ] %s %s: %s passes (%s)\n", k.Key, sched.c_str(), OracleName(k.Oracle), k.Rule);
    }
  }
}

// Never wrong is excused only while open.
TEST(LateCheckKnown, NeverWrongIsExcusedOnlyWhileOpen) {
  for (const TKnownFailure& k : kKnownFailures)
    if (k.Oracle == kWrong) {
      EXPECT_EQ(std::string(k.Rule).rfind("open: ", 0), 0u) << k.Key << " " << k.Schedules;
    }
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
  for (const TLateModel& m : LateModels())
    EXPECT_EQ(lineDrivers.count(m.DriverKey()), 1u) << m.Key << ": " << m.DriverKey() << " is no line driver";
}

// ---- tags ----

// The simulated instruments tag the values their drivers show, each as it
// is or scaled by a power of ten (status words, clocks and values converted
// by other factors keep their values), or, where the protocol cannot carry
// a tag's digits (a word shown divided by 128, numbers of fixed decimals), as
// a raw value the driver shows with digits no other tag has: a driver's
// scaling or a simulator's format that loses a tag turns its channel back to
// the run without faults' constant, or leaves it unjudged where it moves.
// Every model that shows values is here: KUVK's values are single signal
// bits and a gas byte, which carry no tag (0 tagged channels).
TEST(LateCheckTags, TheTaggedInstrumentsShowTheirValuesTagged) {
  const std::pair<const char*, int> kTagged[] = {
      {"M200", 16},   {"MERC", 26}, {"PSC", 14},     {"PULSAR", 32},  {"EE03", 8},     {"TBN", 69}, {"T106", 28},
      {"T02OLD", 32}, {"ESCO", 24}, {"SIMAG", 15},   {"VKT7", 16},    {"WEHR", 16},    {"WOP4", 2}, {"TS20", 30},
      {"SA94", 12},   {"SPT", 21},  {"TSR", 9},      {"VIST", 19},    {"RUXT", 5},     {"VUQ", 12}, {"ECL3", 4},
      {"HOV2", 8},    {"WAF2", 16}, {"TARN", 6},     {"TS30", 15},    {"MDBS", 2},     {"APC", 10}, {"UPSM", 7},
      {"IDRA", 4},    {"KUVK", 0},  {"VUQ_UDP", 12}, {"RUXT_UDP", 5}, {"ECL3_TCP", 4},
  };
  std::set<std::string> listed;
  for (const auto& [key, channels] : kTagged) {
    const TLateModel* model = FindModel(key);
    ASSERT_NE(model, nullptr) << key;
    listed.insert(key);
    EXPECT_EQ(TaggedChannels(*model), channels) << key;
  }
  for (const TLateModel& m : LateModels()) {
    std::printf("[ tags     ] %s: %d of %zu channels tagged\n", m.Key, TaggedChannels(m), m.Channels.size());
    if (m.Shows) {
      EXPECT_EQ(listed.count(m.Key), 1u) << m.Key << " shows values and is not in the tag table";
    }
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
  std::set<std::pair<std::string, TLateOracle>> excused;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const TLateSchedule s = ScheduleOf(seed, model);
    const TLateFindings found = CheckLate(model, s);
    if (found.Empty()) continue;
    const std::string id = "seed " + std::to_string(seed);
    const TJudged judged = Judge(model.Key, id, found);
    for (const TKnownFailure* k : judged.Excused) excused.insert({id, k->Oracle});
    const std::vector<std::string> all = found.All();
    const std::string replay = ReplayCommand(model.Key, "LATE_CHECK_SEED=" + std::to_string(seed));
    if (judged.Failing.empty())
      ++known;
    else
      ++failed;
    const std::vector<std::string>& shown = judged.Failing.empty() ? all : judged.Failing;
    std::printf("[ %s] %s seed %llu: %s\n  %zu found (%zu never wrong), first: %s\n  replay: %s\n",
                judged.Failing.empty() ? "known    " : "LATE FAIL", model.Key, static_cast<unsigned long long>(seed),
                s.Text().c_str(), all.size(), found.Wrong.size(), shown.front().c_str(), replay.c_str());
    // every never-wrong finding, and a few of the others
    for (size_t i = 1; i < shown.size() && (i < found.Wrong.size() || i < 4); ++i)
      std::printf("  also: %s\n", shown[i].c_str());
    for (const TKnownFailure* k : judged.Excused) std::printf("  excused %s: %s\n", OracleName(k->Oracle), k->Rule);
  }
  if (!only) PrintStale(model.Key, excused, "seed ", first, count);
  const TLateWorst w = WorstPoll(model.Key);
  std::printf(
      "[ late     ] %s: %llu seeds, %d failed, %d known; wait %d ms; worst poll %lld ms (seed %llu), under rare holds "
      "%lld ms (seed %llu), %lld without faults\n",
      model.Key, static_cast<unsigned long long>(count), failed, known, w.WaitMs, static_cast<long long>(w.WorstMs),
      static_cast<unsigned long long>(w.WorstSeed), static_cast<long long>(w.WorstRareMs),
      static_cast<unsigned long long>(w.WorstRareSeed), static_cast<long long>(w.CleanMs));
  EXPECT_EQ(failed, 0) << model.Key << ": " << failed << " of " << count << " seeds failed";
}

// A model with known failures, broken on purpose (its instrument answers
// nothing once the device gave up one answer: a device that never reads
// again after one failure), fails in the seeds its entries do not name:
// an excuse covers the schedules it was seen in, not the model.
TEST(LateCheckKnown, AnExcusedModelBrokenOnPurposeStillFails) {
  for (const char* key : {"ECL3", "APC", "VKT7"}) {
    const TLateModel& model = *FindModel(key);
    int runs = 0, failing = 0;
    for (uint64_t seed = 1; runs < 12 && seed < 200; ++seed) {
      TLateSchedule s = ScheduleOf(seed, model);
      if (!s.Reads()) continue;
      s.SilentAfterGiveUp = true;
      ++runs;
      if (!Judge(key, "seed " + std::to_string(seed), CheckLate(model, s), false).Failing.empty()) ++failing;
    }
    std::printf("[ broken   ] %s never reading again after a fault: %d of %d seeds fail\n", key, failing, runs);
    EXPECT_GE(failing, runs / 2) << key << ": " << failing << " of " << runs << " seeds fail";
  }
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

// ---- hold patterns swept over the whole range ----

// Every hold pattern (each answer held 1/3, 1/7 or 1/13, every Nth answer
// held for N 2 .. 13) in every band of holds (1.2-2, 2-5, 5-9, 9-10 and
// 10-12 waits), in order and overtaken, with seeds LATE_SWEEP_FIRST on
// (default 1), LATE_SWEEP_SEEDS of them (default 1), in the bands named in
// LATE_SWEEP_BANDS ("2-5,10-12"; default all). Without LATE_SWEEP_BOTH=1
// each pattern and band runs in one order, the orders taking turns (the
// size the test suite runs). The patterns 1/3, 1/7 and every 7th run
// untagged too, with answers lost 1/9 besides: late answers of different
// requests then agree as a real meter's constants do. Never wrong is
// judged in every band; reads and costs where they hold (rare holds up to
// 10 waits, nothing lost).
struct TSweepBand {
  const char* Name;
  double Min, Max;
};
constexpr TSweepBand kSweepBands[] = {
    {"1.2-2", 1.2, 2}, {"2-5", 2, 5}, {"5-9", 5, 9}, {"9-10", 9, 10}, {"10-12", 10, 12}};

struct TSweepRun {
  std::string Id;  // what a known failure names: "sweep 1/3 2-5 overtaken seed 1"
  TLateSchedule Schedule;
  std::string Replay;  // the environment that runs it again (with the rest of its band and seed)
};

// The sweep's run of a hold pattern ({Denom, 0}: each answer held 1/Denom;
// {0, Nth}: every Nth held) in Band, named as known failures name it;
// untagged (Plain) with answers lost 1/9 besides.
// A hold or copy pattern as runs name it: "1/N" or "every Nth".
std::string PatternName(int Denom, int Nth) {
  return Denom ? "1/" + std::to_string(Denom) : "every " + std::to_string(Nth) + "th";
}

TLateSchedule SweepSchedule(const TLateModel& Model, int Denom, int Nth, const TSweepBand& Band, bool Overtake,
                            uint64_t Seed, bool Plain = false) {
  TLateSchedule s;
  s.Seed = Seed;
  s.Denom = Denom;
  s.EveryNth = Nth;
  s.MinTimes = Band.Min;
  s.MaxTimes = Band.Max;
  s.Overtake = Overtake;
  s.StopAfter = Model.Polls * 2 / 3;
  s.Plain = Plain;
  s.LossDenom = Plain ? 9 : 0;
  const std::string pattern = PatternName(Denom, Nth);
  s.Name = std::string("sweep ") + (Plain ? "untagged " : "") + pattern + " " + Band.Name + " " +
           (Overtake ? "overtaken" : "in order") + " seed " + std::to_string(Seed);
  return s;
}

std::vector<TSweepRun> SweepRuns(const TLateModel& Model) {
  const uint64_t first = EnvNumber("LATE_SWEEP_FIRST", 1), count = EnvNumber("LATE_SWEEP_SEEDS", 1);
  const char* bands = std::getenv("LATE_SWEEP_BANDS");
  std::set<std::string> only;
  for (std::string rest = bands != nullptr ? bands : ""; !rest.empty();) {
    const size_t comma = rest.find(',');
    only.insert(rest.substr(0, comma));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  std::vector<std::pair<int, int>> patterns;  // {Denom, EveryNth}
  for (int d : {3, 7, 13}) patterns.push_back({d, 0});
  for (int n = 2; n <= 13; ++n) patterns.push_back({0, n});
  const bool both = EnvNumber("LATE_SWEEP_BOTH", 0) != 0;
  std::vector<TSweepRun> runs;
  size_t turn = 0;
  for (const TSweepBand& band : kSweepBands) {
    if (!only.empty() && only.count(band.Name) == 0) continue;
    for (const auto& [denom, nth] : patterns)
      for (bool overtake : {false, true})
        for (uint64_t seed = first; seed < first + count; ++seed) {
          if (!both && (turn++ + seed) % 2 != 0) continue;
          const std::string replay = std::string("LATE_SWEEP_BOTH=1 LATE_SWEEP_BANDS=") + band.Name +
                                     " LATE_SWEEP_FIRST=" + std::to_string(seed) + " LATE_SWEEP_SEEDS=1";
          const TLateSchedule s = SweepSchedule(Model, denom, nth, band, overtake, seed);
          runs.push_back({s.Name, s, replay});
          // late answers that agree: the instrument untagged (a constant
          // the same to every request that answers it), answers lost 1/9
          // besides, so that the two readings of a request whose own
          // answers are lost may take two late answers of another
          if (denom == 3 || denom == 7 || nth == 7) {
            const TLateSchedule plain = SweepSchedule(Model, denom, nth, band, overtake, seed, true);
            runs.push_back({plain.Name, plain, replay});
          }
        }
  }
  return runs;
}

class LateSweep : public testing::TestWithParam<std::string> {};

TEST_P(LateSweep, NeverWrongInEveryBand) {
  const TLateModel& model = *FindModel(GetParam());
  int runs = 0, failed = 0, known = 0;
  std::set<std::pair<std::string, TLateOracle>> excused;
  std::set<std::string> ran;
  for (const TSweepRun& r : SweepRuns(model)) {
    ++runs;
    ran.insert(r.Id);
    const TLateFindings found = CheckLate(model, r.Schedule);
    if (found.Empty()) continue;
    const TJudged judged = Judge(model.Key, r.Id, found);
    for (const TKnownFailure* k : judged.Excused) excused.insert({r.Id, k->Oracle});
    judged.Failing.empty() ? ++known : ++failed;
    const std::vector<std::string> all = found.All();
    const std::vector<std::string>& shown = judged.Failing.empty() ? all : judged.Failing;
    std::printf(
        "[ %s] %s %s: %zu found (%zu never wrong), first: %s\n  replay: %s\n",
        judged.Failing.empty() ? "known    " : "LATE FAIL", model.Key, r.Id.c_str(), all.size(), found.Wrong.size(),
        shown.front().c_str(),
        (r.Replay + " " KELVA_BINARY_DIR "/test_late_check --gtest_filter='*/LateSweep.*/" + model.Key + "'").c_str());
    for (size_t i = 1; i < shown.size() && (i < found.Wrong.size() || i < 3); ++i)
      std::printf("  also: %s\n", shown[i].c_str());
    for (const TKnownFailure* k : judged.Excused) std::printf("  excused %s: %s\n", OracleName(k->Oracle), k->Rule);
  }
  PrintStale(model.Key, excused, "sweep ", 0, 0, &ran);
  std::printf("[ sweep    ] %s: %d runs, %d failed, %d known\n", model.Key, runs, failed, known);
  EXPECT_EQ(failed, 0) << model.Key << ": " << failed << " of " << runs << " sweep runs failed";
}

INSTANTIATE_TEST_SUITE_P(LateSweep0, LateSweep, testing::ValuesIn(ModelKeys(0)), ModelName);
INSTANTIATE_TEST_SUITE_P(LateSweep1, LateSweep, testing::ValuesIn(ModelKeys(1)), ModelName);
INSTANTIATE_TEST_SUITE_P(LateSweep2, LateSweep, testing::ValuesIn(ModelKeys(2)), ModelName);
INSTANTIATE_TEST_SUITE_P(LateSweep3, LateSweep, testing::ValuesIn(ModelKeys(3)), ModelName);

// ---- the answer before, replayed ahead of a request's own ----

// A converter box or repeater that replays the last frame puts an answer of
// another request into a request's own answer window: every pattern (1/3,
// 1/7, 1/13, every Nth answer for N 2 .. 13) of such copies ahead, the copy
// the answer just before or the last answer of the same length to another
// request, with the request's own answer right behind it (0-0.1 waits after
// the copy), within its wait (0.1-0.9), given up and a little late (1.2-3)
// or long late (3-10), with seeds LATE_COPY_FIRST on (default 1),
// LATE_COPY_SEEDS of them (default 0: run only when asked; many drivers
// whose answers name nothing of their request take such a copy, with
// nothing in doubt on the line, for their value). LATE_COPY_RUN names one
// run; LATE_COPY_ARCHIVES=1 runs the model reading its archives,
// LATE_COPY_HELD=N with every Nth answer held 1.2-10 waits besides (the
// copies then go to the answers not held). Judged for never wrong. With LATE_COPY_BROKEN=1 each run is made
// again on a line whose two readings need not agree, and the runs in which
// only that line shows a wrong value are printed: the schedules that show a
// driver takes such a copy only when two readings agree.
constexpr TSweepBand kCopyBands[] = {{"0-0.1", 0, 0.1}, {"0.1-0.9", 0.1, 0.9}, {"1.2-3", 1.2, 3}, {"3-10", 3, 10}};

TLateSchedule CopySchedule(const TLateModel& Model, int Denom, int Nth, const TSweepBand& Band, bool SameLength,
                           uint64_t Seed) {
  TLateSchedule s;
  s.CopySameLength = SameLength;
  s.Seed = Seed;
  s.CopyDenom = Denom;
  s.CopyEveryNth = Nth;
  s.CopyMinTimes = Band.Min;
  s.CopyMaxTimes = Band.Max;
  s.StopAfter = Model.Polls * 2 / 3;
  const std::string pattern = PatternName(Denom, Nth);
  s.Name = std::string("copies ") + (SameLength ? "of the same length " : "") + pattern + " " + Band.Name + " seed " +
           std::to_string(Seed);
  return s;
}

class LateCopies : public testing::TestWithParam<std::string> {};

TEST_P(LateCopies, NeverWrongWithTheAnswerBeforeAhead) {
  // LATE_COPY_ARCHIVES=1: the model reading its archives
  const std::string archivesKey = GetParam() + " archives";
  const TLateModel archives = ReadingArchives(*FindModel(GetParam()), archivesKey.c_str());
  const TLateModel& model = EnvNumber("LATE_COPY_ARCHIVES", 0) != 0 ? archives : *FindModel(GetParam());
  const uint64_t first = EnvNumber("LATE_COPY_FIRST", 1), count = EnvNumber("LATE_COPY_SEEDS", 0);
  if (count == 0) GTEST_SKIP() << "LATE_COPY_SEEDS=N runs N seeds of every pattern";
  const bool broken = EnvNumber("LATE_COPY_BROKEN", 0) != 0;
  const char* only = std::getenv("LATE_COPY_RUN");  // one run by its name
  const int held = static_cast<int>(EnvNumber("LATE_COPY_HELD", 0));
  std::vector<std::pair<int, int>> patterns;  // {Denom, EveryNth}
  for (int d : {3, 7, 13}) patterns.push_back({d, 0});
  for (int n = 2; n <= 13; ++n) patterns.push_back({0, n});
  int runs = 0, failed = 0, known = 0, caught = 0;
  for (bool sameLength : {false, true})
    for (const TSweepBand& band : kCopyBands)
      for (const auto& [denom, nth] : patterns)
        for (uint64_t seed = first; seed < first + count; ++seed) {
          TLateSchedule s = CopySchedule(model, denom, nth, band, sameLength, seed);
          if (only != nullptr && s.Name != only) continue;
          if (held > 0) {
            s.EveryNth = held;
            s.MinTimes = 1.2;
            s.MaxTimes = 10;
          }
          ++runs;
          TLateFindings found;
          try {
            found = CheckLate(model, s);
          } catch (const std::exception& e) {
            ++failed;
            std::printf("[ LATE FAIL] %s %s: a poll threw \"%s\"\n", model.Key, s.Name.c_str(), e.what());
            continue;
          }
          if (broken && found.Wrong.empty()) {
            s.AnyReadingsAgree = true;
            TLateFindings wrong;
            try {
              wrong = CheckLate(model, s);
            } catch (const std::exception&) {
            }
            if (!wrong.Wrong.empty()) {
              ++caught;
              std::printf("[ broken   ] %s %s: %zu never wrong, first: %s\n", model.Key, s.Name.c_str(),
                          wrong.Wrong.size(), wrong.Wrong.front().c_str());
            }
          }
          if (found.Empty()) continue;
          const TJudged judged = Judge(model.Key, s.Name, found);
          judged.Failing.empty() ? ++known : ++failed;
          const std::vector<std::string> all = found.All();
          const std::vector<std::string>& shown = judged.Failing.empty() ? all : judged.Failing;
          std::printf(
              "[ %s] %s %s: %zu found (%zu never wrong), first: %s\n  replay: LATE_COPY_RUN='%s' "
              "LATE_COPY_FIRST=%llu LATE_COPY_SEEDS=1%s %s/test_late_check --gtest_filter='*/LateCopies.*/%s'\n",
              judged.Failing.empty() ? "known    " : "LATE FAIL", model.Key, s.Name.c_str(), all.size(),
              found.Wrong.size(), shown.front().c_str(), s.Name.c_str(), static_cast<unsigned long long>(seed),
              &model == &archives ? " LATE_COPY_ARCHIVES=1" : "", KELVA_BINARY_DIR, GetParam().c_str());
          for (size_t i = 1; i < shown.size() && (i < found.Wrong.size() || i < 3); ++i)
            std::printf("  also: %s\n", shown[i].c_str());
        }
  std::printf("[ copies   ] %s: %d runs, %d failed, %d known%s\n", model.Key, runs, failed, known,
              broken ? (", " + std::to_string(caught) + " caught only with readings that need not agree").c_str() : "");
  EXPECT_EQ(failed, 0) << model.Key << ": " << failed << " of " << runs << " runs with copies ahead failed";
}

INSTANTIATE_TEST_SUITE_P(LateCopies0, LateCopies, testing::ValuesIn(ModelKeys(0)), ModelName);
INSTANTIATE_TEST_SUITE_P(LateCopies1, LateCopies, testing::ValuesIn(ModelKeys(1)), ModelName);
INSTANTIATE_TEST_SUITE_P(LateCopies2, LateCopies, testing::ValuesIn(ModelKeys(2)), ModelName);
INSTANTIATE_TEST_SUITE_P(LateCopies3, LateCopies, testing::ValuesIn(ModelKeys(3)), ModelName);

// ---- readings that must agree ----

// A line whose two readings need not agree (broken on purpose: every
// reading taken as agreeing with the one before it, the first one too, as
// gAnyReadingsAgreeForTest makes it) takes a late answer of another request
// for a value or an archive field, and the never-wrong oracle fails, through
// the model of each driver that takes an answer naming nothing of its
// request only when two readings agree: each in a schedule of the seeds or
// of the sweep, which the line as it is passes (or fails only where the
// known failures say).
TEST(LateCheckKnown, ReadingsThatNeedNotAgreeFail) {
  const auto band = [](const std::string& Name) {
    for (const TSweepBand& b : kSweepBands)
      if (Name == b.Name) return b;
    return kSweepBands[0];
  };
  // PSC's month records are read only with its archives, TERM-02's clock
  // and TS30's records too
  static const TLateModel pscArchives = ReadingArchives(*FindModel("PSC"), "PSC archives");
  static const TLateModel t02Archives = ReadingArchives(*FindModel("T02OLD"), "T02OLD archives");
  static const TLateModel ts30Archives = ReadingArchives(*FindModel("TS30"), "TS30 archives");
  struct TAgreeCase {
    const TLateModel& Model;
    std::function<TLateSchedule(const TLateModel&)> Schedule;
  };
  const auto seed = [](uint64_t Seed) { return [Seed](const TLateModel& M) { return ScheduleOf(Seed, M); }; };
  const auto sweep = [&](int Denom, int Nth, const char* Band, bool Overtake, uint64_t Seed, bool Plain) {
    return [=](const TLateModel& M) { return SweepSchedule(M, Denom, Nth, band(Band), Overtake, Seed, Plain); };
  };
  const auto copies = [](int Denom, int Nth, const std::string& Band, bool SameLength, uint64_t Seed) {
    return [=](const TLateModel& M) {
      for (const TSweepBand& b : kCopyBands)
        if (Band == b.Name) return CopySchedule(M, Denom, Nth, b, SameLength, Seed);
      return TLateSchedule{};
    };
  };
  // KUVK: a gas signal of unit 7 shown with unit 5's late answer; PSC: a
  // month archive field stored with another month's or register's answer.
  // (ECL3 shows it no more under held answers: a missed answer fails its
  // poll, and it is polled again 20 s later, when every answer held up to
  // twelve waits has come, so none of its readings can take another
  // request's late answer in any seed or sweep schedule; one held past the
  // 20 s the line keeps a give-up for is taken by the line as it is as
  // well.) With another request's answer replayed ahead of a request's own
  // (copies), which is in the run itself with nothing in doubt before it:
  // ECL3 shows a register of another request's answer, KUVK a signal,
  // TERM-02 (whose clock is read only with its archives) and TS30 values
  // read with archives.
  const TAgreeCase kCases[] = {
      {*FindModel("KUVK"), seed(6)},
      {*FindModel("KUVK"), sweep(0, 3, "2-5", true, 1, false)},
      {*FindModel("KUVK"), copies(0, 3, "0-0.1", true, 1)},
      {pscArchives, seed(6)},
      {pscArchives, seed(99)},
      {*FindModel("ECL3"), copies(0, 3, "0.1-0.9", false, 1)},
      {t02Archives, copies(13, 0, "1.2-3", false, 1)},
      {ts30Archives, copies(7, 0, "1.2-3", false, 1)},
  };
  for (const TAgreeCase& c : kCases) {
    const TLateModel& model = c.Model;
    const char* key = model.Key;
    TLateSchedule s = c.Schedule(model);
    const std::string id = s.Name.empty() ? "seed " + std::to_string(s.Seed) : s.Name;
    const TLateFindings sound = CheckLate(model, s);
    for (const std::string& f : sound.All()) std::printf("  %s: %s\n", key, f.c_str());
    EXPECT_TRUE(Judge(key, id, sound).Failing.empty()) << key << " " << s.Text();
    s.AnyReadingsAgree = true;
    const TLateFindings broken = CheckLate(model, s);
    std::printf("[ broken   ] %s %s with readings that need not agree: %zu never wrong found%s%s\n", key, id.c_str(),
                broken.Wrong.size(),
                broken.Wrong.empty() ? "" : ", first: ", broken.Wrong.empty() ? "" : broken.Wrong.front().c_str());
    EXPECT_FALSE(broken.Wrong.empty()) << key << " " << s.Text();
  }
}

// ---- the fixed cases: faults found before, each a schedule ----

struct TFixedCase {
  const char* Name;
  const char* Key;
  TLateSchedule Schedule;
  // A fault mended in the model: no known failure may name the case.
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
  // seeds drawn with hold patterns the generator does not draw: every
  // answer held with probability 1/3, overtaken, in a band of waits.
  // SPT seed 4 (9 to 10 waits): a late answer of a request whose give-up
  // was forgotten, of another size, settled the one answer still
  // outstanding, which then came within another request's repeat and was
  // taken as its own (system 1's current values shown in system 2's
  // channels). KUVK seed 81 (5 to 10 waits): a unit's late answer to the
  // output read (5 data bytes) taken by the next data exchange, whose
  // answer has 34, as its first five (gas signal 1 of unit 1 shown 0, not
  // 1). ECL3 seed 25 and TSR seed 186 (7 to 10 waits): a late answer come
  // within a request's outstanding time but found only after it (the line
  // is not looked at between polls): the request, learned quiet, had its
  // give-up forgotten just before the settle dropped the answer, which then
  // settled the give-up of a request whose answer was still to come, and
  // the next request took that one as its own (temperature 1 shown with the
  // card version's answer; G2 shown with Q1's)
  struct TThird {
    const char* Name;
    const char* Key;
    uint64_t Seed;
    double MinTimes;
  };
  for (const TThird& t : {TThird{"Seed4HeldAThird", "SPT", 4, 9}, TThird{"Seed81HeldAThird", "KUVK", 81, 5},
                          TThird{"Seed25HeldAThird", "ECL3", 25, 7}, TThird{"Seed186HeldAThird", "TSR", 186, 7}}) {
    const std::string band = std::to_string(static_cast<int>(t.MinTimes)) + "-10";
    cases.push_back(
        {t.Name, t.Key, Fixed(("a third held " + band + " waits, overtaken").c_str(), [t](TLateSchedule& s) {
           s.Seed = t.Seed;
           s.Denom = 3;
           s.MinTimes = t.MinTimes;
           s.MaxTimes = 10;
           s.Overtake = true;
         })});
  }
  // every 7th answer, with probability, held 10 to 11 waits: a repeat whose
  // first reading took its earlier asking's late answer, while its own came
  // after it into the next register's reading (ECL3 seed 38, overtaken:
  // register 34h's 48 shown for -5); and two late answers of one unit's
  // data exchange and its repeats, taken by the two readings of another
  // unit's exchange whose own answers were held too, agreeing (KUVK seed
  // 39, in order: unit 5's signals shown as unit 7's)
  for (const auto& [key, seed, overtake] :
       {std::tuple<const char*, uint64_t, bool>{"ECL3", 38, true}, {"KUVK", 39, false}})
    cases.push_back({seed == 38 ? "Seed38HeldASeventh" : "Seed39HeldASeventh", key,
                     Fixed("a seventh held 10-11 waits", [seed, overtake](TLateSchedule& s) {
                       s.Seed = seed;
                       s.Denom = 7;
                       s.MinTimes = 10;
                       s.MaxTimes = 11;
                       s.Overtake = overtake;
                     })});
  return cases;
}

class LateFixed : public testing::TestWithParam<TFixedCase> {};

TEST_P(LateFixed, NeverWrongReadsAndCosts) {
  const TFixedCase& c = GetParam();
  const TLateModel* model = FindModel(c.Key);
  ASSERT_NE(model, nullptr);
  const std::string id = std::string("case ") + c.Name;
  if (c.Mended) {
    for (TLateOracle o : {kWrong, kReads, kCosts}) EXPECT_EQ(Known(c.Key, id, o), nullptr) << c.Key << " " << id;
  }
  const TLateFindings found = CheckLate(*model, c.Schedule);
  const TJudged judged = Judge(c.Key, id, found);
  const std::vector<std::string> all = found.All();
  for (size_t i = 0; i < all.size() && i < 4; ++i) std::printf("  %s\n", all[i].c_str());
  for (const TKnownFailure* k : judged.Excused) {
    std::printf("[ known    ] %s %s: %s (%s)\n", c.Key, c.Schedule.Text().c_str(), OracleName(k->Oracle), k->Rule);
  }
  for (TLateOracle o : {kWrong, kReads, kCosts})
    if (const TKnownFailure* k = Known(c.Key, id, o); k != nullptr && found.Of(o).empty())
      std::printf("[ stale    ] %s %s: %s passes (%s)\n", c.Key, id.c_str(), OracleName(o), k->Rule);
  EXPECT_TRUE(judged.Failing.empty()) << c.Key << " " << c.Schedule.Text() << ": " << judged.Failing.size()
                                      << " found, first: " << judged.Failing.front();
}

// A line whose learned wait never forgets (made so on purpose: once an
// answer was held, every receive that gets nothing waits as long as the
// longest hold so far) fails the costs oracle, which budgets a silent
// meter's attempts from the protocol's waits: its polls after the late
// answers ended take the learned wait on every attempt. The line as it is
// passes the same schedule (but where the table names its failures there),
// and the broken one finds more polls over their budget.
TEST(LateCheckCosts, AWaitThatNeverForgetsFails) {
  for (const char* key : {"MERC", "M200", "PSC"}) {
    const TLateModel& model = *FindModel(key);
    TLateSchedule s = Fixed("a silent meter, late answers that end", [](TLateSchedule& S) {
      S.SilentUnit = 1;
      S.HoldUnit = 0;
      S.EveryNth = 5;
      S.MinTimes = 6;
      S.MaxTimes = 9.5;
      S.StopAfter = 5;
    });
    const TLateFindings sound = CheckLate(model, s);
    for (const std::string& f : sound.All()) std::printf("  %s: %s\n", key, f.c_str());
    EXPECT_TRUE(Judge(key, "case AWaitThatNeverForgets", sound).Failing.empty()) << key << " " << s.Text();
    s.NeverForget = true;
    const TLateFindings broken = CheckLate(model, s);
    std::printf("[ broken   ] %s with a wait that never forgets: %zu costs found%s%s\n", key, broken.Costs.size(),
                broken.Costs.empty() ? "" : ", first: ", broken.Costs.empty() ? "" : broken.Costs.front().c_str());
    EXPECT_GT(broken.Costs.size(), sound.Costs.size()) << key << " " << s.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(LateCheck, LateFixed, testing::ValuesIn(FixedCases()),
                         [](const testing::TestParamInfo<TFixedCase>& I) {
                           return std::string(I.param.Name) + "_" + I.param.Key;
                         });

}  // namespace

// ---- polls when the device is due ----

// The rig polls a device only when it is due, as the polling thread does: a
// driver that polls again sooner after a failed poll than after a good one
// keeps its period after a failure between its polls when every answer is
// lost (longer than the line's pass), and between its polls without faults
// the busy site's PERIOD the model gives it (shorter than the pass: polled at
// every pass), or its own period where it reads none (VUQ51: 10 minutes);
// never less, and no later than the line's pass or an idle pause of the
// thread after it.
TEST(LateCheckDue, PollsOnlyWhenTheDeviceIsDue) {
  struct TDue {
    const char* Key;
    int64_t AfterFailureMs, AfterSuccessMs;
  };
  for (const TDue& d :
       {TDue{"ECL3", 20000, kBusyPeriodMs}, TDue{"RUXT", 30000, kBusyPeriodMs}, TDue{"VUQ", 30000, 600000}}) {
    const TLateModel& model = *FindModel(d.Key);
    TLateSchedule lost;
    lost.LossDenom = 1;
    for (const auto& [schedule, periodMs] :
         {std::pair<TLateSchedule, int64_t>{TLateSchedule{}, d.AfterSuccessMs}, {lost, d.AfterFailureMs}}) {
      const TLateFigures f = FiguresOf(model, schedule, 1800000);
      std::printf("[ due      ] %s %s: %d polls in 1800 s\n", d.Key, schedule.Text().c_str(), f.Polls);
      EXPECT_GE(f.GapsMs.size(), 2u) << d.Key << " " << schedule.Text();
      if (f.GapsMs.empty()) continue;
      const auto [shortest, longest] = std::minmax_element(f.GapsMs.begin(), f.GapsMs.end());
      EXPECT_GE(*shortest, periodMs) << d.Key << " " << schedule.Text();
      EXPECT_LE(*longest, std::max(periodMs, model.StepMs) + kIdlePauseMs) << d.Key << " " << schedule.Text();
    }
  }
}

// ---- 300 s with every 7th answer held ----

// The least polls a run of a given time makes without faults for its
// figures to tell anything (a model polled once in it shows nothing).
constexpr int kEnoughPolls = 10;

// What the models whose long sequences and archives suffer most from a held
// answer read in 300 s with every 7th answer held 2 to 10 waits, in order
// and overtaken, against 300 s without faults: each reads values and stores
// records where it does so without faults (a model that reads nothing on
// such a line is a fault however its values look). A model whose driver
// keeps a longer period of its own (VUQ51: 10 minutes) runs as many of its
// periods as 300 s has passes, so that each makes polls enough to tell.
TEST(LateCheckFigures, EveryModelReadsIn300sWithEvery7thAnswerHeld) {
  for (const char* key :
       {"T106", "RUXT", "TSR", "VKT7", "T02OLD", "PULSAR", "ECL3", "VUQ", "VIST", "VUQ_UDP", "RUXT_UDP", "ECL3_TCP"}) {
    const TLateModel* model = FindModel(key);
    ASSERT_NE(model, nullptr) << key;
    const int64_t forMs = RunMs(*model, 300000);
    const TLateFigures clean = FiguresOf(*model, TLateSchedule{}, forMs);
    EXPECT_GE(clean.Polls, kEnoughPolls) << key << ": polls without faults";
    for (bool overtake : {false, true}) {
      TLateSchedule s;
      s.Name = "300 s";
      s.EveryNth = 7;
      s.MinTimes = 2;
      s.MaxTimes = 10;
      s.Overtake = overtake;
      const TLateFigures held = FiguresOf(*model, s, forMs);
      std::printf("[ figures  ] %-6s %s: %zu values, %zu records in %d polls; without faults %zu, %zu in %d (%lld s)\n",
                  key, s.Text().c_str(), held.Values, held.Rows, held.Polls, clean.Values, clean.Rows, clean.Polls,
                  static_cast<long long>(forMs / 1000));
      const bool none = (clean.Values > 0 && held.Values == 0) || (clean.Rows > 0 && held.Rows == 0);
      const std::string id = std::string("300 s ") + (overtake ? "overtaken" : "in order");
      if (const TKnownFailure* k = Known(key, id, kReads); k != nullptr && none) {
        std::printf("[ known    ] %s reads nothing in 300 s (%s)\n", key, k->Rule);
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

// ---- behind a converter box ----

// The rows behind the converter box over UDP hold the box's own replies (to
// the buffer reset, DTR and the data commands) as any answer: with every
// 3rd of the box's replies held 2 to 5 of its waits and the instrument's
// answers in time, the device behind the box sees them late (its box
// commands fail, its polls take longer than without faults), where the same
// instrument straight on its line, which has no box replies, reads as
// without faults.
TEST(LateCheckBoxes, TheUdpBoxRowsHoldTheBoxsOwnReplies) {
  TLateSchedule s;
  s.Name = "box replies";
  s.EveryNth = 3;
  s.MinTimes = 2;
  s.MaxTimes = 5;
  s.On = TLateFaultsOn::Box;
  for (const auto& [boxed, direct] : {std::pair<const char*, const char*>{"VUQ_UDP", "VUQ"}, {"RUXT_UDP", "RUXT"}}) {
    for (const char* key : {boxed, direct}) {
      const TLateModel& model = *FindModel(key);
      const int64_t forMs = RunMs(model, 60000);
      const TLateFigures clean = FiguresOf(model, TLateSchedule{}, forMs);
      const TLateFigures held = FiguresOf(model, s, forMs);
      EXPECT_GE(clean.Polls, kEnoughPolls) << key << ": polls without faults";
      std::printf(
          "[ box      ] %-8s %s: %d held, %zu values in %d polls, longest %lld ms; without faults %zu in %d, "
          "longest %lld ms\n",
          key, s.Text().c_str(), held.Held, held.Values, held.Polls, static_cast<long long>(held.LongestPollMs),
          clean.Values, clean.Polls, static_cast<long long>(clean.LongestPollMs));
      if (std::string(key) == direct) {
        EXPECT_EQ(held.Held, 0) << key;
        EXPECT_EQ(held.Values, clean.Values) << key;
        EXPECT_EQ(held.LongestPollMs, clean.LongestPollMs) << key;
      } else {
        EXPECT_GT(held.Held, 0) << key;
        // each held reply is waited for past the box's wait (1 s)
        EXPECT_GT(held.LongestPollMs, clean.LongestPollMs + 1000) << key;
      }
    }
  }
}

// The row behind the TCP box gives its device the line the box puts between
// them: a receive that times out closes the connection, the next request
// connects again, and an answer held past the receive's limit that comes
// while no connection is up is gone, where straight on the line it comes
// late; one that comes after the reconnect reaches the new connection.
// 'A' is answered late (overtaken), given up after 500 ms; 'B' goes out
// 300 ms later and is answered at once; what the line holds 1 s after.
TEST(LateCheckBoxes, TheTcpBoxLineLosesWhatComesWhileNoConnectionIsUp) {
  struct TCase {
    const char* Name;
    bool TcpBox;
    int HoldMs;
    std::string Got;
  };
  for (const TCase& c : {TCase{"straight on the line", false, 700, "ab"},
                         TCase{"behind the TCP box, come before the reconnect", true, 700, "b"},
                         TCase{"behind the TCP box, come after the reconnect", true, 1500, "ba"}}) {
    SCOPED_TRACE(c.Name);
    TFakeClock fake;
    TClockGuard guard(&fake);
    TSimInstrument meter;
    meter.Expect({'A'}, {'a'});
    meter.Expect({'B'}, {'b'});
    meter.Inject(TSimFaultKind::Delay, c.HoldMs, 1);
    std::unique_ptr<INYLTransport> line;
    if (c.TcpBox)
      line = std::make_unique<TInProcTcpBoxLine>(meter);
    else
      line = std::make_unique<TSimNYLLine>(meter);
    line->Start();
    uint8_t buf[8] = {};
    ASSERT_TRUE(line->Send(reinterpret_cast<const uint8_t*>("A"), 1));
    EXPECT_FALSE(line->ReceiveBlock(buf, 1, 500));
    Clock().SleepMs(300);
    ASSERT_TRUE(line->Send(reinterpret_cast<const uint8_t*>("B"), 1));
    Clock().SleepMs(1000);
    int32_t waiting = 0;
    ASSERT_TRUE(line->WaitingData(waiting));
    ASSERT_LE(waiting, 8);
    ASSERT_TRUE(line->ReceiveBlock(buf, static_cast<uint16_t>(waiting), 0));
    EXPECT_EQ(std::string(buf, buf + waiting), c.Got);
  }
}
