// A whole put together from several answers on one line (a record read in
// pieces, a search and the record it finds, an event log, a set of values
// whose answers do not name what they answer), or one answer that does not
// name what it answers, is taken only from reads a late answer cannot have
// got into: a read during which the line showed no late answer and had none
// outstanding for the unit asked (TNYLDevice::AnswerInDoubt, before and
// after the read), or two reads in a row that give the same whole (a late
// answer taken for one of the reads would not be taken the same way twice;
// one taken for a repeat of the same request is that request's answer). It
// is read again until then, a few times at most; a whole that never reads
// so is not taken (the caller asks for it again later, and never stores it
// empty or mixed).
//
//   TDayRecord rec;
//   if (!ReadWhole(*this, rec, [&](TDayRecord& R) { return ReadPieces(R); }, SameRecord)) return false;
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/device/tc_error.h"
#include "framework/archive/archive_records.h"
#include "platform/rtl/clock.h"

// Reads of one whole at most.
constexpr int32_t kWholeReads = 4;

// Test seam, never set in the daemon: while a test sets it, every reading
// is taken as agreeing with the one before it, the first reading too (the
// first run taken, as if any two readings agreed), so that the late-answer
// checker can show it catches a line whose readings need not agree.
inline std::atomic<bool> gAnyReadingsAgreeForTest{false};

// Whether a reading is taken as agreeing with the one before: Same (they
// give the same), unless the test seam above is set. Every decision that two
// readings agree goes through it.
inline bool ReadingsAgree(bool Same) { return Same || gAnyReadingsAgreeForTest.load(std::memory_order_relaxed); }

// The loop of the readers below: runs Read() (true: all its answers came;
// false: a read failed, which ends it) until one run reads clean on
// Device's line (no answer in doubt before or after it, LateAnswersSeen
// unchanged) or Agrees() says this run gives what the run before gave
// (Agrees is called after every run and keeps the run for the next call),
// at most Reads runs; a stopping thread makes the first run only. Runs that
// give the same agree only where they cannot all hold late answers of other
// requests: one of them took each of its answers while no other request's
// answer was in doubt (TNYLDevice::AnswersTakenInOthersDoubt; a late answer
// of the same request asked before is the answer to the same question) and
// no late answer nothing explains showed, or they are more than the answers
// of other requests they could have taken between them (each comes once:
// two runs that could take only the same one, three where two were in
// doubt). Two answers of one request given up, held and each taken by one
// of two runs whose own are held too, agree on that request's value (a
// meter's constants, asked again unchanged). Each run begins on a purged
// line (what a late answer left there then is in no run). Read's
// exceptions go on. Runs that all came whole but never agreed (a value that
// moves between readings, or a late answer taken by one of them) are no
// failure of their exchanges: nothing of them is given up
// (TNYLDevice::RequestDone); once the answers in doubt have passed, when
// that is soon (TNYLDevice::WaitOutDoubt), it is read once more, and taken
// when that run reads clean. Runs that give the same but may all hold
// others' late answers are read on, past Reads, until they outnumber those
// answers, where that takes less time (as long as the last run took each)
// than the doubt has left; else, as where they never agreed for it, the
// doubt is waited out however long it lasts: the value is there, only its
// source is in doubt, and that doubt lasts one outstanding time at most.
// Past so many answers of other requests in doubt, runs that give the same
// wait the doubt out rather than outnumber them.
constexpr uint32_t kOthersCounted = 32;

template <class TLineDevice, class TRead, class TAgrees>
bool ReadUntilSure(TLineDevice& Device, int32_t Reads, TRead&& Read, TAgrees&& Agrees) {
  // The row of runs that gave the same, up to the last: how many, the mark
  // of AnswersTakenInOthersDoubt before its first, whether one of them took
  // no answer in others' doubt (clean of others), and whether a late answer
  // nothing explains showed during one (its request is not known).
  int32_t row = 0;
  uint32_t rowMark = 0;
  bool rowClean = false, rowStrange = false;
  // Runs gave the same, refused only for their sources; how many runs the
  // row needs to outnumber the answers its runs could have taken.
  bool sameButInDoubt = false;
  int32_t rowNeeds = 0;
  auto run = [&] {
    // A late answer that shows before the run's first request is dropped
    // now: it cannot be in the run. A line with nothing awaited (nothing
    // outstanding, or only a quiet unit's answers, which do not come) is not
    // asked (on the bus a purge is an exchange of its own).
    if (Device.AnswersAwaited() > 0) Device.Purge();
    const uint32_t late = Device.LateAnswersSeen(), unexplained = Device.LateAnswersUnexplained();
    const uint32_t mark = Device.AnswersTakenInOthersDoubt();
    const bool doubt = Device.AnswerInDoubt();
    if (!Read()) return std::optional<bool>();
    const bool clean = !doubt && Device.LateAnswersSeen() == late && !Device.AnswerInDoubt();
    const bool strange = Device.LateAnswersUnexplained() != unexplained;
    const bool others = strange || Device.AnswersTakenInOthersDoubt() != mark;
    const bool same = Agrees();
    if (!same) {
      row = 0;
      rowMark = mark;
      rowClean = rowStrange = false;
    }
    ++row;
    rowClean = rowClean || !others;
    rowStrange = rowStrange || strange;
    const uint32_t takeable = rowClean || rowStrange ? 0 : Device.OthersAnswersSince(rowMark);
    const bool sources = row >= 2 && (rowClean || (!rowStrange && takeable < static_cast<uint32_t>(row)));
    const bool agrees = ReadingsAgree(same && sources);
    sameButInDoubt = sameButInDoubt || (same && !sources);
    rowNeeds = same && !sources && !rowStrange && takeable < kOthersCounted ? static_cast<int32_t>(takeable) + 1 : 0;
    return std::optional<bool>(agrees || clean);
  };
  for (int32_t n = 0, limit = Reads; n < limit && (n == 0 || !Device.IsTerminated()); ++n) {
    const uint64_t began = MonoMs();
    const std::optional<bool> taken = run();
    if (!taken) return false;
    if (*taken) return true;
    if (rowNeeds > row && static_cast<uint64_t>(rowNeeds - row) * (MonoMs() - began) < Device.DoubtLeftMs())
      limit = std::max(limit, n + 1 + rowNeeds - row);
    if (n + 1 < limit) Device.DebugLog("late answer seen or outstanding during the reads, reading again");
  }
  Device.RequestDone();
  if (!Device.IsTerminated() && (sameButInDoubt ? Device.WaitOutDoubt(UINT32_MAX) : Device.WaitOutDoubt())) {
    Device.DebugLogVerbose("no answer in doubt now, reading again");
    const std::optional<bool> taken = run();
    if (!taken) return false;
    if (*taken) return true;
    Device.RequestDone();
  }
  Device.DebugLog("late answers during every read, asked again later");
  return false;
}

// Runs Read(Whole) as ReadUntilSure does, two runs agreeing when
// Same(the run before, this run) holds. True when Whole is so read.
template <class TLineDevice, class TWhole, class TRead, class TSame>
bool ReadWhole(TLineDevice& Device, TWhole& Whole, TRead&& Read, TSame&& Same, int32_t Reads = kWholeReads) {
  std::optional<TWhole> before;
  return ReadUntilSure(
      Device, Reads, [&] { return Read(Whole); },
      [&] {
        const bool same = before && Same(*before, Whole);
        before = Whole;
        return same;
      });
}

// The same with the whole's own comparison.
template <class TLineDevice, class TWhole, class TRead>
bool ReadWhole(TLineDevice& Device, TWhole& Whole, TRead&& Read, int32_t Reads = kWholeReads) {
  return ReadWhole(
      Device, Whole, Read, [](const TWhole& A, const TWhole& B) { return A == B; }, Reads);
}

// An archive record filled in place by Read() (true: all its answers came),
// read as ReadUntilSure reads, two runs agreeing when their records have the
// same fields. False when it never read so (the record is asked again
// later, never stored mixed) or a read failed.
template <class TLineDevice, class TRead>
bool ReadRecordWhole(TLineDevice& Device, TARCRecord& Rec, TRead&& Read, int32_t Reads = kWholeReads) {
  TARCRecord before;
  bool have = false;
  return ReadUntilSure(Device, Reads, Read, [&] {
    const bool same = have && SameArcRecord(before, Rec);
    before.Clear();
    CopyArcRecord(Rec, before);
    have = true;
    return same;
  });
}

// One answer that does not name what it answers (a text, a value of one
// register among many of the same shape): Ask() (the request and its answer,
// its errors go on) is taken at once on a line with nothing in doubt; while
// an answer is in doubt it is asked again until two answers in a row agree,
// at most Reads times. nullopt when none agreed (the caller's request fails
// as if unanswered).
template <class TLineDevice, class TAsk>
auto ReadAnswer(TLineDevice& Device, TAsk&& Ask, int32_t Reads = kWholeReads) -> std::optional<decltype(Ask())> {
  decltype(Ask()) answer{};
  if (!ReadWhole(
          Device, answer,
          [&](decltype(Ask())& A) {
            A = Ask();
            return true;
          },
          Reads))
    return std::nullopt;
  return answer;
}

// Before a request whose answer names nothing that tells it from another
// request's: while an answer is in doubt (a late answer of the unit asked
// may still come, TNYLDevice::AnswerInDoubt) the line is purged (a settle
// due drops what came) and the request waits until the doubt has passed:
// the late answer shows and is dropped, or its outstanding time ends,
// however long that is (a stopping thread ends the wait). An answer in
// doubt of Request itself (its bytes, when given: the same request asked
// before unchanged, whose late answer answers the same question) holds it
// back no longer than needed: once only such answers are in doubt it goes
// out. True when it may go out.
template <class TLineDevice>
bool WaitForNoDoubt(TLineDevice& Device, const std::string& Request = {}) {
  auto held = [&] { return Device.AnswerInDoubt() && (Request.empty() || !Device.AnswerInDoubtOnlyOf(Request)); };
  if (!held()) return true;
  if (Device.AnswersAwaited() > 0) Device.Purge();
  if (!held()) return true;
  Device.DebugLogVerbose("an answer is in doubt: the request waits for it to pass");
  if (Device.WaitOutDoubt(UINT32_MAX)) return true;
  Device.DebugLog("the answers in doubt have not passed, the request is not asked");
  return false;
}

// One such request read on its own rather than as part of a whole: Ask()
// (the request with its repeats, each the same request unchanged, so that
// a late answer of an earlier asking answers it too; true when an answer
// was taken) goes out only on a line where no other request's answer is in
// doubt (WaitForNoDoubt; Request: its bytes, when known), so that any
// answer it takes is its own. A value that moves at every reading is so
// read at the cost of the late answer's hold, where two readings of it
// would never agree. False without asking when another answer is still in
// doubt; else what Ask gives.
template <class TLineDevice, class TAsk>
bool ReadSureAnswer(TLineDevice& Device, TAsk&& Ask, const std::string& Request = {}) {
  return WaitForNoDoubt(Device, Request) && Ask();
}

// ReadSureAnswer for the meter at Address of a line of meters, whose
// answers name nothing of their request (or not even the meter): Ask() (the
// request with its repeats, each the same request unchanged; its errors go
// on) goes out only once no other request's answer is in doubt
// (WaitForNoDoubt; Request: its bytes, when known), so that the answer it
// takes is its own, or the late answer of its own earlier asking. A value
// that moves at every reading is so read at the cost of the late answer's
// hold. The meter's exchange error when the answers in doubt did not pass
// (a stopping thread).
template <class TLineDevice, class TAsk>
auto ReadMeterAnswer(TLineDevice& Device, uint32_t Address, TAsk&& Ask, const std::string& Request = {})
    -> decltype(Ask()) {
  if (!WaitForNoDoubt(Device, Request))
    throw EADRTCError("the answers in doubt have not passed", ETCError::AnswerFailed, static_cast<int32_t>(Address));
  return Ask();
}

// A whole put together from several such answers, each read sure on its own
// (ReadSureAnswer): Read() (true: all its answers came; false ends it, its
// exceptions go on) runs on a line with no answer in doubt, and is taken
// unless a late answer that nothing the line knew of explains showed during
// it (TNYLDevice::LateAnswersUnexplained: an answer later than its
// outstanding time, or one of a request never given up, which one of its
// answers may have been); then it is read again, Reads times at most. The
// late answers of its own requests given up, and of those before it, are
// waited out before each request and are no reason to read it again.
template <class TLineDevice, class TRead>
bool ReadSureWhole(TLineDevice& Device, TRead&& Read, int32_t Reads = kWholeReads) {
  for (int32_t n = 0; n < Reads && (n == 0 || !Device.IsTerminated()); ++n) {
    if (!WaitForNoDoubt(Device)) return false;
    const uint32_t unexplained = Device.LateAnswersUnexplained();
    if (!Read()) return false;
    if (Device.LateAnswersUnexplained() == unexplained) return true;
    Device.DebugLog("a late answer nothing explains showed during the reads, reading again");
  }
  Device.DebugLog("late answers nothing explains during every read, asked again later");
  return false;
}
