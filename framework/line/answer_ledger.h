// The ledger of a line's late answers: the requests given up whose answers
// have not shown yet (outstanding), per unit (a meter on a line of several,
// see TNYLDevice::SetAnswerUnit), what is learned of each unit (quiet: its
// answers given up do not come) and how late the line's answers, and each
// unit's, were seen to come.
//
// A request is known by its unit and its key (the bytes it sent, as the
// line hashes them). Quiet is learned of the request: a request whose
// answers given up never showed within their outstanding time is quiet. A
// unit that gave no answer at all since such a give-up (a silent meter,
// whatever its requests hold) is quiet as a whole, until it answers or a
// late answer of it shows. Quiet spares cost (a shorter settle, no
// longer answer wait, no ask of a far line for its answers): it never lowers
// the protection against its late answer taken as another request's, since
// an answer lost says nothing of the next asking's, which may be held; only
// two readings that may each have taken one of its answers are let agree
// (InDoubtOf). Its later give-ups are in doubt
// as any other's (only a repeat of the same request unchanged may take that
// answer: its own), and a unit with answers outstanding awaits them, quiet
// or not. It keeps the books only: the line (TNYLDevice)
// sends, waits, settles and tells it what happened, and asks it whether what is read now may be another request's
// answer and how long to wait. Every call takes the time now (the monotonic clock in ms), so that a test drives it
// alone:
//
//   TAnswerLedger l;
//   l.GivenUp(1, SentAt, Now, true);      // unit 1's request, nothing came
//   l.InDoubt(1, Now);                    // true: its answer may still come
//   l.LateSeen(1, 1, Now + 500);          // it came: settled
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The sizes in bytes a request's whole answer may have, as its driver
// declares them (its answer, and an error answer; 0: not declared).
struct TAnswerSizes {
  size_t Size = 0, OtherSize = 0;
  // An answer of Bytes (0: not known) may be one of them.
  bool May(size_t Bytes) const { return Bytes == 0 || Size == 0 || Bytes == Size || Bytes == OtherSize; }
};

class TAnswerLedger {
 public:
  // An answer given up stays outstanding twelve times its request's wait,
  // LateBoundMs at least and MaxLateBoundMs at most, so that one held twelve
  // waits from its send still finds its request kept (answers that name
  // nothing are told apart only so); once that has passed,
  // it is remembered LateBoundMs more (bytes seen then are most likely it),
  // unless its request is quiet (its answers do not come).
  static constexpr uint32_t LateBoundMs = 10000;
  static constexpr uint64_t LateWaits = 12, MaxLateBoundMs = 120000;
  // Outstanding answers kept per unit: past it the unit's oldest is dropped
  // (its newer ones keep the unit in doubt at least as long), never
  // another unit's. Quiet requests learned per unit.
  static constexpr size_t MaxOutstanding = 64, MaxQuietKeys = 16;

  // Where the ledger writes what it learns (the device's verbose debug log).
  using TLog = std::function<void(const std::string&)>;
  void SetLog(TLog Log) { FLog = std::move(Log); }

  // How long an answer given up after WaitedMs stays outstanding.
  static uint64_t OutstandingMs(uint64_t WaitedMs);

  // A request of Unit (Key: its bytes) sent at SentAt got no valid answer
  // and was given up at Now: its answer is outstanding. Silent: nothing of
  // its answer came (bytes that came and were refused may have been a late
  // answer: the unit showed). WaitMs: how long such a request is waited
  // for, where it was given up sooner (an answer refused on its content
  // before the request's own could come): its own answer may come as late
  // as that of a request waited for in full, and stays outstanding as long.
  // Sizes: what its answer may be (a late answer of another size settles
  // another request's, not this one).
  void GivenUp(uint32_t Unit, uint64_t Key, uint64_t SentAt, uint64_t Now, bool Silent, uint64_t WaitMs = 0,
               TAnswerSizes Sizes = {});
  // No give-up of any unit is kept (outstanding, or remembered past its
  // time): bytes read now are no late answer of a request the line knows.
  bool Empty(uint64_t Now);
  // An answer of Unit came whole and was refused on its content (its check,
  // another meter's address, its size) while nothing was kept since its
  // request went out: it is that request's own, damaged. It settles the
  // request (nothing is outstanding for it), and the unit answers.
  void RefusedOwn(uint32_t Unit, uint64_t Now);
  // A request of Unit (Key: its bytes, 0: not known) was answered in time at
  // Now: the unit is no longer quiet as a whole (its requests learned quiet
  // stay so), and the request's own give-ups are of a request the unit
  // answers (their answers may yet come late, see Expire). The answer taken
  // may be a held answer of an earlier asking of the request, come within
  // this one's wait (this one sent at SentAt, 0: not known): then this
  // asking's own is the one still to come, as late after its send as the
  // earlier one's was kept after its own. The newest give-up of the request
  // still in doubt stands for it and is kept so much longer, once: a give-up
  // kept so is not kept longer for the askings after (an answer lost would
  // keep every later asking of a request answered in every poll in doubt for
  // good).
  // WaitMs: the wait the repeat was asked with (0: not known); the give-up
  // is kept at most as long as one of the repeat given up after it.
  void Answered(uint32_t Unit, uint64_t Now, uint64_t Key = 0, uint64_t SentAt = 0, uint32_t WaitMs = 0);
  // The unit a late answer seen now is of, where it can be known: Likely
  // (the unit of the request last sent) when no other unit awaits answers
  // (has answers outstanding, quiet or not), else the one unit among
  // them and Likely that Of (when given) says the bytes answer; nullopt
  // where it cannot be known.
  std::optional<uint32_t> UnitOf(uint32_t Likely, const std::function<bool(uint32_t Unit)>& Of, uint64_t Now);
  // The one unit among those that await answers that Of says the bytes
  // answer (bytes behind another unit's late answer); nullopt where none
  // does, or several do (bytes that do not tell units apart).
  std::optional<uint32_t> AwaitingUnitOf(const std::function<bool(uint32_t Unit)>& Of, uint64_t Now);
  // A late answer of Unit showed at Now: it settles the oldest Settles of
  // its outstanding answers (none where it has none: each unit with answers
  // outstanding may have shown, none is settled). Sizes: the size in bytes
  // of each whole answer seen, in order (where the driver frames its
  // answers; 0 or none: not known). An answer settles only an outstanding
  // one it may be: of a request whose answer may have its size (or whose
  // size is not declared). An answer of another size is another request's
  // (one whose give-up was forgotten, or never kept): settling the answer
  // outstanding in its place would end that one's doubt while it may still
  // come.
  void LateSeen(uint32_t Unit, size_t Settles, uint64_t Now, const std::vector<size_t>& Sizes = {});
  // A late answer of a unit that cannot be known (Likely: the unit of the
  // request last sent) showed at Now: it settles nothing; every unit that
  // awaits answers not learned quiet, and Likely, may have shown.
  void LateSeenOfUnknownUnit(uint32_t Likely, uint64_t Now);
  // The line was seen with nothing waiting at At: an answer given up that
  // has not shown by then did not come before At. A quiet request's give-up
  // whose time ended since the line was last so seen is remembered as
  // another's is (its answer may be waiting unseen, come in its time), and
  // forgotten once the line was seen empty after its time.
  void LineSeenEmpty(uint64_t At) { FSeenEmptyAt = std::max(FSeenEmptyAt, At); }
  // An answer of Unit showed or was refused: it is no longer quiet, and its
  // give-ups until now teach nothing.
  void UnitShowed(uint32_t Unit, uint64_t Now);
  // A late answer of Unit began to come at SeenAt: the oldest of its
  // outstanding answers sent before Before (and SeenAt) and since its late
  // answer seen before came that late (of a quiet unit, or none since: the
  // newest); found only after the outstanding time, from the send of the
  // unit's first request given up since its late answer before. The line's
  // lateness (LateMs) and the unit's (AnswerWaitMs) grow to it.
  void LearnLateness(uint32_t Unit, uint64_t SeenAt, uint64_t Before, uint64_t Now);
  // An answer of Unit that began to come after its protocol's wait WaitMs,
  // within the longer wait its driver was given (AnswerWaitMs), was taken at
  // Now as the own of its request Key sent at SentAt while answers of the
  // unit were outstanding: it is that request's own or the oldest
  // outstanding one's, and the other may still come. The oldest is settled,
  // and the request's own answer is outstanding in its place until the later
  // of the oldest's end and the end it would have had, given up at its
  // protocol's wait: the longer wait lets a held answer be taken, it does not
  // make its doubt longer (twelve times its hold would keep a line whose every
  // Nth answer is held in doubt for good). The answer left is either
  // request's: a repeat of neither takes it as its own (InDoubtOnlyOf),
  // unless both asked the same.
  void TakenAsOwn(uint32_t Unit, uint64_t Key, uint64_t SentAt, uint32_t WaitMs, uint64_t Now);
  // An answer of Unit began to come TookMs after its send, later than its
  // protocol's wait (taken all the same, under a longer AnswerWaitMs): the
  // unit's answers still come that late.
  void CameLate(uint32_t Unit, uint64_t TookMs, uint64_t Now);
  // An answer of Unit began to come within its protocol's wait at Now.
  void CameInTime(uint32_t Unit, uint64_t Now);

  // Given-up requests whose answers have not shown yet, of every unit (0
  // once their outstanding time has passed).
  uint32_t Outstanding(uint64_t Now);
  // Of those, the ones of requests and units not learned quiet (looked for
  // where a look costs an exchange).
  uint32_t Awaited(uint64_t Now);
  // An answer of Unit is outstanding (of a quiet request or unit too): what
  // is read of it now may be another request's answer.
  bool InDoubt(uint32_t Unit, uint64_t Now);
  // Every answer of Unit in doubt is of the request Key: a late answer of
  // it is an answer to that request asked before.
  bool InDoubtOnlyOf(uint32_t Unit, uint64_t Key, uint64_t Now);
  // Every give-up kept (outstanding, or remembered past its time), of every
  // unit, is of the request Key of Unit: a late answer the line knows of
  // can only be that request's. False when none is kept.
  bool KeptOnlyOf(uint32_t Unit, uint64_t Key, uint64_t Now);
  // When the last answer of Unit in doubt passes (0: none is in doubt).
  uint64_t DoubtEndsAt(uint32_t Unit, uint64_t Now);
  // One answer of a unit in doubt: the send of its request (which tells it
  // from the unit's other answers) and the request's key.
  struct TInDoubt {
    uint64_t SentAt, Key;
    bool operator==(const TInDoubt&) const = default;
  };
  // The answers of Unit in doubt (InDoubt), oldest first, but those of
  // requests learned quiet: those are answers that did not come for a whole
  // outstanding time while nothing late of the unit showed, and two readings
  // that took answers while only they were in doubt may agree (a request
  // never answered would otherwise leave every other request of its unit
  // unread or waiting in every poll).
  std::vector<TInDoubt> InDoubtOf(uint32_t Unit, uint64_t Now);
  // Unit's answers to the request Key given up are taken not to come: the
  // request is quiet, or the unit as a whole (their settle and answer wait
  // are short; their doubt is not).
  bool Quiet(uint32_t Unit, uint64_t Key);
  // The request Key of Unit was itself learned quiet (its own answers given
  // up did not come), not only its unit as a whole (on a line that names no
  // units, a silent meter's quiet is every meter's).
  bool RequestQuiet(uint32_t Unit, uint64_t Key);
  // How late the line's late answers came (from their send), at most
  // MaxLateBoundMs.
  uint32_t LateMs() const { return FLateMs; }
  // How long to wait for an answer to the request Key of Unit whose
  // protocol waits WaitMs: as late as the unit's answers were seen to come
  // and a quarter more and GuardMs, at most WaitMs and its outstanding time;
  // WaitMs where its answers came in time, and for a quiet request. What
  // is learned is forgotten once the unit's answers have come in time
  // (CameInTime) for one outstanding time with none seen late since: the
  // wait falls back to WaitMs.
  uint32_t AnswerWaitMs(uint32_t Unit, uint64_t Key, uint32_t WaitMs, uint32_t GuardMs, uint64_t Now);

 private:
  // Given-up requests whose answers have not shown, oldest first: the send
  // of each, until when its answer may still come, its unit, whether
  // nothing of its answer came before the give-up, and whether its time has
  // passed (it is only remembered then); the sizes its answer may have;
  // whether its request, asked again, was answered since (the unit answers
  // it: a held answer of it may still come).
  struct TOutstanding {
    uint64_t SentAt, Until, Key;
    uint32_t Unit;
    bool Silent, Passed;
    TAnswerSizes Sizes{};
    bool AnsweredSince = false;
    // Kept longer once for a later asking of the request answered in time
    // (Answered): it stands for that asking's own answer.
    bool KeptForRepeat = false;
  };
  // Per unit: its answers given up are taken not to come (Quiet, as a
  // whole; QuietKeys: those of these requests); when a late answer of it
  // last showed or an answer of it was refused; when a late answer of it
  // was last seen; the send of its first request given up since then (0:
  // none), which outlives the outstanding time; when it last answered in
  // time; how late its answers came since WaitLateAt (the answer wait),
  // and since when they come in time again (0: none did since).
  struct TUnitLearned {
    uint32_t Unit;
    bool Quiet = false;
    std::vector<uint64_t> QuietKeys{};
    uint64_t ShowedAt = 0, LateAt = 0, GivenUpSentAt = 0, AnsweredAt = 0;
    uint64_t WaitLateMs = 0, WaitLateAt = 0, InTimeSince = 0;
  };
  // The outstanding answers whose time has passed: forgotten LateBoundMs
  // later (a quiet request's at once); a quiet unit is learned from them.
  void Expire(uint64_t Now);
  TUnitLearned& Learned(uint32_t Unit);
  // The units that have answers outstanding (QuietToo false: of requests
  // and units not learned quiet).
  std::vector<uint32_t> AwaitingUnits(bool QuietToo);
  // The one of Units that Of says the bytes answer (nullopt: none, or
  // several).
  static std::optional<uint32_t> OneOf(const std::vector<uint32_t>& Units,
                                       const std::function<bool(uint32_t Unit)>& Of);
  // Unit's answers came TookMs late at Now: its answer wait covers it.
  void WaitCovers(TUnitLearned& U, uint64_t TookMs, uint64_t Now);
  void Log(const std::string& Text) const {
    if (FLog) FLog(Text);
  }

  std::deque<TOutstanding> FOutstanding;
  std::vector<TUnitLearned> FUnits;
  uint32_t FLateMs = 0;
  // When the line was last seen with nothing waiting.
  uint64_t FSeenEmptyAt = 0;
  TLog FLog;
};
