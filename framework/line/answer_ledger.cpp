#include "framework/line/answer_ledger.h"

#include <algorithm>

#include "platform/rtl/format.h"

uint64_t TAnswerLedger::OutstandingMs(uint64_t WaitedMs) {
  return std::clamp<uint64_t>(LateWaits * WaitedMs, LateBoundMs, MaxLateBoundMs);
}

void TAnswerLedger::GivenUp(uint32_t Unit, uint64_t SentAt, uint64_t Now, bool Silent) {
  Expire(Now);
  if (!Silent) UnitShowed(Unit, Now);
  // The first of a run of give-ups: none before it, or the one before so
  // long ago that its answer is no longer looked for.
  TUnitLearned& u = Learned(Unit);
  if (u.GivenUpSentAt == 0 || SentAt > u.GivenUpSentAt + LateBoundMs) u.GivenUpSentAt = SentAt;
  if (FOutstanding.size() >= MaxOutstanding) FOutstanding.pop_front();
  FOutstanding.push_back({SentAt, Now + OutstandingMs(Now - SentAt), Unit, Silent, false});
}

void TAnswerLedger::LateSeen(uint32_t Unit, size_t Settles, uint64_t Now) {
  Expire(Now);
  const auto own =
      std::find_if(FOutstanding.begin(), FOutstanding.end(), [Unit](const TOutstanding& O) { return O.Unit == Unit; });
  UnitShowed(Unit, Now);
  if (own == FOutstanding.end())
    for (const TOutstanding& o : FOutstanding) UnitShowed(o.Unit, Now);
  for (auto o = own; o != FOutstanding.end() && Settles > 0;) {
    if (o->Unit != Unit) {
      ++o;
      continue;
    }
    o = FOutstanding.erase(o);
    --Settles;
  }
  TUnitLearned& u = Learned(Unit);
  u.LateAt = Now;
  u.GivenUpSentAt = 0;
}

void TAnswerLedger::UnitShowed(uint32_t Unit, uint64_t Now) {
  TUnitLearned& u = Learned(Unit);
  if (u.Quiet) Log(StrFmt("a late answer of unit %u showed: its give-ups put the line in doubt again", Unit));
  u.Quiet = false;
  u.ShowedAt = Now;
}

void TAnswerLedger::LearnLateness(uint32_t Unit, uint64_t SeenAt, uint64_t Before, uint64_t Now) {
  // Of the answers outstanding that may have come so, the oldest given up
  // since the unit's late answer seen before (an answer held behind a late
  // one comes with it, so the lateness to cover is the first request's;
  // older ones came with that one, or are held longer); of a quiet unit,
  // whose answers given up do not come, and where none was given up since,
  // the newest.
  Expire(Now);
  const TUnitLearned& u = Learned(Unit);
  const TOutstanding *since = nullptr, *newest = nullptr;
  for (const TOutstanding& o : FOutstanding) {
    if (o.Unit != Unit || o.Passed || o.SentAt >= std::min(SeenAt, Before)) continue;
    newest = &o;
    if (since == nullptr && o.SentAt >= u.LateAt) since = &o;
  }
  const TOutstanding* answered = since != nullptr && !u.Quiet ? since : newest;
  uint64_t sentAt = answered != nullptr ? answered->SentAt : 0;
  // None is outstanding any more (the bytes were found only after their
  // time, at the next poll): the first request of the unit given up since
  // its late answer seen before, when the line was last seen empty within
  // that request's outstanding time.
  if (answered == nullptr && !u.Quiet && u.GivenUpSentAt != 0 && u.GivenUpSentAt < std::min(SeenAt, Before) &&
      SeenAt - u.GivenUpSentAt <= LateBoundMs)
    sentAt = u.GivenUpSentAt;
  if (sentAt == 0) return;
  const uint64_t late = SeenAt - sentAt;
  if (late > FLateMs) FLateMs = static_cast<uint32_t>(std::min<uint64_t>(late, MaxLateBoundMs));
}

uint32_t TAnswerLedger::Outstanding(uint64_t Now) {
  Expire(Now);
  return static_cast<uint32_t>(
      std::count_if(FOutstanding.begin(), FOutstanding.end(), [](const TOutstanding& O) { return !O.Passed; }));
}

uint32_t TAnswerLedger::Awaited(uint64_t Now) {
  Expire(Now);
  return static_cast<uint32_t>(std::count_if(FOutstanding.begin(), FOutstanding.end(), [this](const TOutstanding& O) {
    return !O.Passed && !Learned(O.Unit).Quiet;
  }));
}

bool TAnswerLedger::InDoubt(uint32_t Unit, uint64_t Now) {
  Expire(Now);
  return !Learned(Unit).Quiet && std::any_of(FOutstanding.begin(), FOutstanding.end(),
                                             [Unit](const TOutstanding& O) { return !O.Passed && O.Unit == Unit; });
}

uint64_t TAnswerLedger::DoubtEndsAt(uint32_t Unit, uint64_t Now) {
  if (!InDoubt(Unit, Now)) return 0;
  uint64_t end = 0;
  for (const TOutstanding& o : FOutstanding)
    if (!o.Passed && o.Unit == Unit) end = std::max(end, o.Until);
  return end;
}

bool TAnswerLedger::Quiet(uint32_t Unit) { return Learned(Unit).Quiet; }

uint32_t TAnswerLedger::AnswerWaitMs(uint32_t Unit, uint32_t WaitMs, uint32_t GuardMs) {
  if (FLateMs <= WaitMs || Learned(Unit).Quiet) return WaitMs;
  // The lateness was measured to the line's last empty look before the
  // answer, and answers held vary: a quarter more.
  const uint64_t most = OutstandingMs(WaitMs) + WaitMs;
  const uint64_t late = uint64_t{FLateMs} + FLateMs / 4 + GuardMs;
  return static_cast<uint32_t>(std::min(late, most));
}

void TAnswerLedger::Expire(uint64_t Now) {
  // An answer whose time has passed is still remembered a while: bytes seen
  // then are most likely it, and settle it rather than a later request's.
  std::erase_if(FOutstanding, [Now](const TOutstanding& O) { return Now >= O.Until + LateBoundMs; });
  for (TOutstanding& o : FOutstanding) {
    if (o.Passed || Now < o.Until) continue;
    o.Passed = true;
    // Given up in silence and never shown, while nothing else of its unit
    // showed or was refused since its send: its unit is quiet, unless an
    // answer of it refused is still outstanding.
    TUnitLearned& u = Learned(o.Unit);
    const bool refusedOutstanding = std::any_of(FOutstanding.begin(), FOutstanding.end(), [&](const TOutstanding& R) {
      return R.Unit == o.Unit && !R.Silent && !R.Passed;
    });
    if (o.Silent && u.ShowedAt <= o.SentAt && !refusedOutstanding && !u.Quiet) {
      u.Quiet = true;
      Log(StrFmt("answers given up of unit %u do not come: its give-ups leave the line out of doubt", o.Unit));
    }
  }
}

TAnswerLedger::TUnitLearned& TAnswerLedger::Learned(uint32_t Unit) {
  for (TUnitLearned& u : FUnits)
    if (u.Unit == Unit) return u;
  return FUnits.emplace_back(TUnitLearned{Unit, false, 0, 0, 0});
}
