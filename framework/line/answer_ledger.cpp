#include "framework/line/answer_ledger.h"

#include <algorithm>

#include "platform/rtl/format.h"

uint64_t TAnswerLedger::OutstandingMs(uint64_t WaitedMs) {
  return std::clamp<uint64_t>(LateWaits * WaitedMs, LateBoundMs, MaxLateBoundMs);
}

void TAnswerLedger::GivenUp(uint32_t Unit, uint64_t Key, uint64_t SentAt, uint64_t Now, bool Silent,
                            uint64_t WaitMs, TAnswerSizes Sizes) {
  Expire(Now);
  if (!Silent) UnitShowed(Unit, Now);
  // The first of a run of give-ups: none before it, or the one before so
  // long ago that its answer is no longer looked for.
  TUnitLearned& u = Learned(Unit);
  if (u.GivenUpSentAt == 0 || SentAt > u.GivenUpSentAt + LateBoundMs) u.GivenUpSentAt = SentAt;
  // Past the bound the unit's own oldest goes: its newer answers keep the
  // unit in doubt at least as long.
  if (static_cast<size_t>(std::count_if(FOutstanding.begin(), FOutstanding.end(),
                                        [Unit](const TOutstanding& O) { return O.Unit == Unit; })) >= MaxOutstanding)
    FOutstanding.erase(std::find_if(FOutstanding.begin(), FOutstanding.end(),
                                    [Unit](const TOutstanding& O) { return O.Unit == Unit; }));
  FOutstanding.push_back({SentAt, Now + OutstandingMs(std::max(Now - SentAt, WaitMs)), Key, Unit, Silent, false, Sizes});
}

bool TAnswerLedger::Empty(uint64_t Now) {
  Expire(Now);
  return FOutstanding.empty();
}

void TAnswerLedger::RefusedOwn(uint32_t Unit, uint64_t Now) {
  UnitShowed(Unit, Now);
  Answered(Unit, Now);
}

void TAnswerLedger::Answered(uint32_t Unit, uint64_t Now, uint64_t Key, uint64_t SentAt, uint32_t WaitMs) {
  if (Key != 0) {
    Expire(Now);
    TOutstanding* newest = nullptr;
    for (TOutstanding& o : FOutstanding) {
      if (o.Unit != Unit || o.Key != Key) continue;
      o.AnsweredSince = true;
      if (!o.Passed && o.SentAt < SentAt) newest = &o;
    }
    if (newest != nullptr && !newest->KeptForRepeat) {
      // As long after the repeat's send as the give-up was kept after its
      // own, but no longer than an answer of the repeat given up after its
      // own wait would be (a give-up after a long learned wait is not
      // carried over in full).
      uint64_t span = newest->Until - newest->SentAt;
      if (WaitMs > 0) span = std::min<uint64_t>(span, WaitMs + OutstandingMs(WaitMs));
      newest->Until = std::max(newest->Until, SentAt + span);
      newest->KeptForRepeat = true;
    }
  }
  TUnitLearned& u = Learned(Unit);
  u.AnsweredAt = Now;
  if (!u.Quiet) return;
  u.Quiet = false;
  Log(StrFmt("unit %u answers: only its requests learned quiet stay so", Unit));
}

std::vector<uint32_t> TAnswerLedger::AwaitingUnits(bool QuietToo) {
  std::vector<uint32_t> units;
  for (const TOutstanding& o : FOutstanding)
    if ((QuietToo || !Quiet(o.Unit, o.Key)) && std::find(units.begin(), units.end(), o.Unit) == units.end())
      units.push_back(o.Unit);
  return units;
}

std::optional<uint32_t> TAnswerLedger::UnitOf(uint32_t Likely, const std::function<bool(uint32_t Unit)>& Of,
                                              uint64_t Now) {
  Expire(Now);
  // A unit or request learned quiet may answer late all the same (an answer
  // lost says nothing of the next one, which may be held): its answers
  // outstanding may be these bytes as any other's.
  std::vector<uint32_t> units = AwaitingUnits(true);
  if (std::find(units.begin(), units.end(), Likely) == units.end()) units.push_back(Likely);
  if (units.size() == 1) return Likely;
  if (!Of) return std::nullopt;
  return OneOf(units, Of);
}

std::optional<uint32_t> TAnswerLedger::AwaitingUnitOf(const std::function<bool(uint32_t Unit)>& Of, uint64_t Now) {
  Expire(Now);
  return OneOf(AwaitingUnits(true), Of);
}

std::optional<uint32_t> TAnswerLedger::OneOf(const std::vector<uint32_t>& Units,
                                             const std::function<bool(uint32_t Unit)>& Of) {
  std::optional<uint32_t> found;
  for (uint32_t unit : Units) {
    if (!Of(unit)) continue;
    if (found) return std::nullopt;
    found = unit;
  }
  return found;
}

void TAnswerLedger::LateSeen(uint32_t Unit, size_t Settles, uint64_t Now, const std::vector<size_t>& Sizes) {
  Expire(Now);
  const auto own =
      std::find_if(FOutstanding.begin(), FOutstanding.end(), [Unit](const TOutstanding& O) { return O.Unit == Unit; });
  UnitShowed(Unit, Now);
  if (own == FOutstanding.end())
    for (const TOutstanding& o : FOutstanding) UnitShowed(o.Unit, Now);
  // Each answer settles the oldest of the unit's it may be: of its size, or
  // of a request whose answer's size is not known; one it may be none of
  // settles nothing.
  for (size_t n = 0; n < Settles; ++n) {
    const size_t size = n < Sizes.size() ? Sizes[n] : 0;
    const auto settled = std::find_if(FOutstanding.begin(), FOutstanding.end(), [&](const TOutstanding& O) {
      return O.Unit == Unit && O.Sizes.May(size);
    });
    if (settled != FOutstanding.end()) {
      FOutstanding.erase(settled);
    } else {
      Log(StrFmt("a late answer of unit %u of %zu bytes is of none of its answers outstanding: none is settled", Unit,
                 size));
    }
  }
  TUnitLearned& u = Learned(Unit);
  u.LateAt = Now;
  u.GivenUpSentAt = 0;
}

void TAnswerLedger::LateSeenOfUnknownUnit(uint32_t Likely, uint64_t Now) {
  Expire(Now);
  // A unit learned quiet stays so: its quiet spares cost only, and bytes
  // that may be anyone's teach nothing of it.
  for (uint32_t unit : AwaitingUnits(false)) UnitShowed(unit, Now);
  UnitShowed(Likely, Now);
}

void TAnswerLedger::UnitShowed(uint32_t Unit, uint64_t Now) {
  TUnitLearned& u = Learned(Unit);
  if (u.Quiet || !u.QuietKeys.empty())
    Log(StrFmt("a late answer of unit %u showed: its give-ups are settled in full again", Unit));
  u.Quiet = false;
  u.QuietKeys.clear();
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
  TUnitLearned& u = Learned(Unit);
  const TOutstanding *since = nullptr, *newest = nullptr;
  for (const TOutstanding& o : FOutstanding) {
    if (o.Unit != Unit || o.Passed || o.SentAt >= std::min(SeenAt, Before)) continue;
    newest = &o;
    if (since == nullptr && o.SentAt >= u.LateAt && !Quiet(Unit, o.Key)) since = &o;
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
  WaitCovers(u, late, Now);
}

void TAnswerLedger::TakenAsOwn(uint32_t Unit, uint64_t Key, uint64_t SentAt, uint32_t WaitMs, uint64_t Now) {
  Expire(Now);
  uint64_t until = SentAt + WaitMs + OutstandingMs(WaitMs), key = Key;
  const auto oldest =
      std::find_if(FOutstanding.begin(), FOutstanding.end(), [Unit](const TOutstanding& O) { return O.Unit == Unit; });
  if (oldest != FOutstanding.end()) {
    if (!oldest->Passed) until = std::max(until, oldest->Until);
    // The one left may be either's: a repeat of neither request may take
    // it as its own, unless both asked the same.
    if (oldest->Key != Key) key = 0;
    FOutstanding.erase(oldest);
  }
  if (until > Now) FOutstanding.push_back({SentAt, until, key, Unit, false, false});
}

void TAnswerLedger::CameLate(uint32_t Unit, uint64_t TookMs, uint64_t Now) { WaitCovers(Learned(Unit), TookMs, Now); }

void TAnswerLedger::CameInTime(uint32_t Unit, uint64_t Now) {
  TUnitLearned& u = Learned(Unit);
  if (u.WaitLateMs > 0 && u.InTimeSince == 0) u.InTimeSince = Now;
}

void TAnswerLedger::WaitCovers(TUnitLearned& U, uint64_t TookMs, uint64_t Now) {
  U.WaitLateMs = std::max(U.WaitLateMs, std::min<uint64_t>(TookMs, MaxLateBoundMs));
  U.WaitLateAt = Now;
  U.InTimeSince = 0;
}

uint32_t TAnswerLedger::Outstanding(uint64_t Now) {
  Expire(Now);
  return static_cast<uint32_t>(
      std::count_if(FOutstanding.begin(), FOutstanding.end(), [](const TOutstanding& O) { return !O.Passed; }));
}

uint32_t TAnswerLedger::Awaited(uint64_t Now) {
  Expire(Now);
  return static_cast<uint32_t>(std::count_if(FOutstanding.begin(), FOutstanding.end(), [this](const TOutstanding& O) {
    return !O.Passed && !Quiet(O.Unit, O.Key);
  }));
}

bool TAnswerLedger::InDoubt(uint32_t Unit, uint64_t Now) { return DoubtEndsAt(Unit, Now) != 0; }

bool TAnswerLedger::InDoubtOnlyOf(uint32_t Unit, uint64_t Key, uint64_t Now) {
  Expire(Now);
  bool any = false;
  for (const TOutstanding& o : FOutstanding) {
    if (o.Passed || o.Unit != Unit) continue;
    if (o.Key != Key) return false;
    any = true;
  }
  return any;
}

bool TAnswerLedger::KeptOnlyOf(uint32_t Unit, uint64_t Key, uint64_t Now) {
  Expire(Now);
  return !FOutstanding.empty() && std::all_of(FOutstanding.begin(), FOutstanding.end(),
                                              [&](const TOutstanding& O) { return O.Unit == Unit && O.Key == Key; });
}

uint64_t TAnswerLedger::DoubtEndsAt(uint32_t Unit, uint64_t Now) {
  Expire(Now);
  uint64_t end = 0;
  for (const TOutstanding& o : FOutstanding)
    if (!o.Passed && o.Unit == Unit) end = std::max(end, o.Until);
  return end;
}

std::vector<TAnswerLedger::TInDoubt> TAnswerLedger::InDoubtOf(uint32_t Unit, uint64_t Now) {
  Expire(Now);
  std::vector<TInDoubt> doubt;
  for (const TOutstanding& o : FOutstanding)
    if (!o.Passed && o.Unit == Unit && !Quiet(o.Unit, o.Key)) doubt.push_back({o.SentAt, o.Key});
  return doubt;
}

bool TAnswerLedger::Quiet(uint32_t Unit, uint64_t Key) {
  const TUnitLearned& u = Learned(Unit);
  return u.Quiet || std::find(u.QuietKeys.begin(), u.QuietKeys.end(), Key) != u.QuietKeys.end();
}

bool TAnswerLedger::RequestQuiet(uint32_t Unit, uint64_t Key) {
  const TUnitLearned& u = Learned(Unit);
  return std::find(u.QuietKeys.begin(), u.QuietKeys.end(), Key) != u.QuietKeys.end();
}

uint32_t TAnswerLedger::AnswerWaitMs(uint32_t Unit, uint64_t Key, uint32_t WaitMs, uint32_t GuardMs, uint64_t Now) {
  TUnitLearned& u = Learned(Unit);
  const uint64_t most = OutstandingMs(WaitMs) + WaitMs;
  // Its answers have come in time for one outstanding time: the late ones
  // have passed, and the wait falls back.
  if (u.WaitLateMs > 0 && u.InTimeSince != 0 && Now >= u.InTimeSince + OutstandingMs(WaitMs)) {
    u.WaitLateMs = 0;
    u.InTimeSince = 0;
    Log(StrFmt("answers of unit %u come in time again: its answer wait falls back", Unit));
  }
  if (u.WaitLateMs <= WaitMs || Quiet(Unit, Key)) return WaitMs;
  // The lateness was measured to the line's last empty look before the
  // answer, and answers held vary: a quarter more.
  const uint64_t late = u.WaitLateMs + u.WaitLateMs / 4 + GuardMs;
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
    if (!o.Silent || u.ShowedAt > o.SentAt || refusedOutstanding || Quiet(o.Unit, o.Key)) continue;
    // The request is quiet; the unit as a whole where it answered nothing
    // since (a silent meter, whatever its requests hold).
    if (u.QuietKeys.size() >= MaxQuietKeys) u.QuietKeys.erase(u.QuietKeys.begin());
    u.QuietKeys.push_back(o.Key);
    u.Quiet = u.AnsweredAt <= o.SentAt;
    Log(StrFmt("answers given up of %sunit %u do not come: its give-ups are settled only for their wait",
               u.Quiet ? "" : "a request of ", o.Unit));
  }
  // A quiet request's answers were learned not to come: once its time has
  // passed and the line was seen empty after it, its give-up is not
  // remembered, so that bytes seen then settle the give-up they most likely
  // answer (a held answer of the unit's next request), not one of a silent
  // meter's. Until the line is seen, its answer may be waiting there, come
  // in its time: bytes found then settle it, not a later request's give-up
  // whose answer is still to come. A request the unit answered when asked
  // again since is no such request: its answer given up was held or lost,
  // and one held past its time comes after its give-up's end, behind the
  // answers of the requests after it (overtaken). Where its driver declares
  // its answer's size it is remembered as any other, so that its answer
  // settles it, not a later request's give-up (whose answer, come after it,
  // would else be taken for another's); it settles only an answer of its
  // size then. Of a size not known it would settle any answer of the unit,
  // most likely the held one of the request given up next (when its own was
  // lost), which would then stay in doubt for its whole time.
  std::erase_if(FOutstanding, [this](const TOutstanding& O) {
    return O.Passed && O.Silent && !(O.AnsweredSince && O.Sizes.Size != 0) && Quiet(O.Unit, O.Key) &&
           FSeenEmptyAt >= O.Until;
  });
}

TAnswerLedger::TUnitLearned& TAnswerLedger::Learned(uint32_t Unit) {
  for (TUnitLearned& u : FUnits)
    if (u.Unit == Unit) return u;
  return FUnits.emplace_back(TUnitLearned{Unit});
}
