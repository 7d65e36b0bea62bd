// A whole put together from several answers on one line (a record read in
// pieces, a search and the record it finds, an event log, a set of values
// whose answers do not name what they answer) is taken only from reads a
// late answer cannot have got into: reads during which the line showed no
// late answer, or two reads in a row that give the same whole (a late answer
// taken for one of the reads would not be taken the same way twice). It is
// read again until then, a few times at most; a whole that never reads so
// is not taken (the caller asks for it again later, and never stores it
// empty or mixed).
//
//   TDayRecord rec;
//   if (!ReadWhole(*this, rec, [&](TDayRecord& R) { return ReadPieces(R); }, SameRecord)) return false;
#pragma once

#include <cstdint>
#include <optional>

// Reads of one whole at most.
constexpr int32_t kWholeReads = 4;

// Runs Read(Whole) (true: all its answers came; false: a read failed, which
// ends it) until one run sees no late answer on Device's line
// (LateAnswersSeen unchanged) or Same(the run before, this run) holds, at
// most Reads runs or until the thread is stopping. True when Whole is so
// read; Read's exceptions go on.
template <class TLineDevice, class TWhole, class TRead, class TSame>
bool ReadWhole(TLineDevice& Device, TWhole& Whole, TRead&& Read, TSame&& Same, int32_t Reads = kWholeReads) {
  std::optional<TWhole> before;
  for (int32_t n = 0; n < Reads && !Device.IsTerminated(); ++n) {
    const uint32_t late = Device.LateAnswersSeen();
    if (!Read(Whole)) return false;
    if (Device.LateAnswersSeen() == late || (before && Same(*before, Whole))) return true;
    if (n + 1 < Reads) Device.DebugLog("late answer seen during the reads, reading again");
    before = Whole;
  }
  Device.DebugLog("late answers during every read, asked again later");
  return false;
}

// The same with the whole's own comparison.
template <class TLineDevice, class TWhole, class TRead>
bool ReadWhole(TLineDevice& Device, TWhole& Whole, TRead&& Read, int32_t Reads = kWholeReads) {
  return ReadWhole(
      Device, Whole, Read, [](const TWhole& A, const TWhole& B) { return A == B; }, Reads);
}

// Runs Read() (true: all its answers came) until one run sees no late answer
// on Device's line, at most Reads runs: for a whole that is not worth
// comparing (an archive record filled in place). True when one run read
// clean; false when none did (the record is asked again later, never stored
// mixed) or a read failed. Read's exceptions go on.
template <class TLineDevice, class TRead>
bool ReadClean(TLineDevice& Device, int32_t Reads, TRead&& Read) {
  bool none = false;
  return ReadWhole(
      Device, none, [&](bool&) { return Read(); }, [](bool, bool) { return false; }, Reads);
}
