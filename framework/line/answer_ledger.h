// The ledger of a line's late answers: the requests given up whose answers
// have not shown yet (outstanding), per unit (a meter on a line of several,
// see TNYLDevice::SetAnswerUnit), what is learned of each unit (quiet: its
// answers given up do not come) and how late the line's answers were seen
// to come. It keeps the books only: the line (TNYLDevice) sends, waits,
// settles and tells it what happened, and asks it whether what is read now
// may be another request's answer and how long to wait. Every call takes
// the time now (the monotonic clock in ms), so that a test drives it alone:
//
//   TAnswerLedger l;
//   l.GivenUp(1, SentAt, Now, true);      // unit 1's request, nothing came
//   l.InDoubt(1, Now);                    // true: its answer may still come
//   l.LateSeen(1, 1, Now + 500);          // it came: settled
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class TAnswerLedger {
 public:
  // An answer given up stays outstanding ten times its request's wait,
  // LateBoundMs at least and MaxLateBoundMs at most; once that has passed,
  // it is remembered LateBoundMs more (bytes seen then are most likely it).
  static constexpr uint32_t LateBoundMs = 10000;
  static constexpr uint64_t LateWaits = 10, MaxLateBoundMs = 120000;
  static constexpr size_t MaxOutstanding = 64;

  // Where the ledger writes what it learns (the device's verbose debug log).
  using TLog = std::function<void(const std::string&)>;
  void SetLog(TLog Log) { FLog = std::move(Log); }

  // How long an answer given up after WaitedMs stays outstanding.
  static uint64_t OutstandingMs(uint64_t WaitedMs);

  // A request of Unit sent at SentAt got no valid answer and was given up
  // at Now: its answer is outstanding. Silent: nothing of its answer came
  // (bytes that came and were refused may have been a late answer: the
  // unit showed).
  void GivenUp(uint32_t Unit, uint64_t SentAt, uint64_t Now, bool Silent);
  // A late answer taken for one of Unit showed at Now: it settles the
  // oldest Settles of its outstanding answers (none where it has none: each
  // unit with answers outstanding may have shown, none is settled).
  void LateSeen(uint32_t Unit, size_t Settles, uint64_t Now);
  // An answer of Unit showed or was refused: it is no longer quiet, and its
  // give-ups until now teach nothing.
  void UnitShowed(uint32_t Unit, uint64_t Now);
  // A late answer of Unit began to come at SeenAt: the oldest of its
  // outstanding answers sent before Before (and SeenAt) and since its late
  // answer seen before came that late (of a quiet unit, or none since: the
  // newest); found only after the outstanding time, from the send of the
  // unit's first request given up since its late answer before.
  void LearnLateness(uint32_t Unit, uint64_t SeenAt, uint64_t Before, uint64_t Now);

  // Given-up requests whose answers have not shown yet, of every unit (0
  // once their outstanding time has passed).
  uint32_t Outstanding(uint64_t Now);
  // Of those, the ones of units not learned quiet.
  uint32_t Awaited(uint64_t Now);
  // An answer of Unit is outstanding (and Unit is not quiet): what is read
  // of it now may be another request's answer.
  bool InDoubt(uint32_t Unit, uint64_t Now);
  // When the last answer of Unit in doubt passes (0: none is in doubt).
  uint64_t DoubtEndsAt(uint32_t Unit, uint64_t Now);
  // Unit's give-ups leave its answers out of doubt.
  bool Quiet(uint32_t Unit);
  // How late the line's late answers came (from their send), at most
  // MaxLateBoundMs.
  uint32_t LateMs() const { return FLateMs; }
  // How long to wait for an answer of Unit whose protocol waits WaitMs:
  // as late as the line's answers were seen to come and a quarter more and
  // GuardMs (unless Unit is quiet), at most WaitMs and its outstanding time;
  // WaitMs where they came in time.
  uint32_t AnswerWaitMs(uint32_t Unit, uint32_t WaitMs, uint32_t GuardMs);

 private:
  // Given-up requests whose answers have not shown, oldest first: the send
  // of each, until when its answer may still come, its unit, whether
  // nothing of its answer came before the give-up, and whether its time has
  // passed (it is only remembered then).
  struct TOutstanding {
    uint64_t SentAt, Until;
    uint32_t Unit;
    bool Silent, Passed;
  };
  // Per unit: its give-ups leave its answers out of doubt (Quiet); when a
  // late answer of it last showed or an answer of it was refused; when a
  // late answer of it was last seen; the send of its first request given up
  // since then (0: none), which outlives the outstanding time.
  struct TUnitLearned {
    uint32_t Unit;
    bool Quiet;
    uint64_t ShowedAt, LateAt, GivenUpSentAt;
  };
  // The outstanding answers whose time has passed: forgotten LateBoundMs
  // later; a quiet unit is learned from them.
  void Expire(uint64_t Now);
  TUnitLearned& Learned(uint32_t Unit);
  void Log(const std::string& Text) const {
    if (FLog) FLog(Text);
  }

  std::deque<TOutstanding> FOutstanding;
  std::vector<TUnitLearned> FUnits;
  uint32_t FLateMs = 0;
  TLog FLog;
};
