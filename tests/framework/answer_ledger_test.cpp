// The ledger of late answers alone, on times of its own: what it keeps
// outstanding per unit, what it learns quiet, whose answer a late one is,
// and the answer wait it learns and forgets.
#include "framework/line/answer_ledger.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kWaitMs = 300;

}  // namespace

// A request whose answers given up never come is learned quiet by itself,
// and a unit that answers nothing at all is quiet as a whole, until it
// answers again. What quiet spares is only cost: its later give-ups are not
// awaited (a purge of a far line does not ask for them).
TEST(AnswerLedger, QuietIsLearnedOfTheRequest) {
  TAnswerLedger l;
  uint64_t now = 1000;
  for (int poll = 0; poll < 8; ++poll, now += 3000) {
    l.GivenUp(0, 9, now, now + kWaitMs, true);
    l.Answered(0, now + 400);
  }
  EXPECT_TRUE(l.Quiet(0, 9));
  EXPECT_FALSE(l.Quiet(0, 1));
  l.GivenUp(0, 9, now, now + kWaitMs, true);
  EXPECT_EQ(l.Awaited(now + kWaitMs), 0u);
  l.GivenUp(0, 1, now + 400, now + 700, true);
  EXPECT_EQ(l.Awaited(now + 700), 1u);

  // A meter that never answers, whatever its requests hold.
  for (uint64_t key = 100; key < 108; ++key, now += 3000) l.GivenUp(5, key, now, now + kWaitMs, true);
  now += TAnswerLedger::LateBoundMs;
  l.GivenUp(5, 200, now, now + kWaitMs, true);
  EXPECT_TRUE(l.Quiet(5, 200));
  // It answers again: only its requests learned quiet stay so.
  l.Answered(5, now + 1000);
  EXPECT_FALSE(l.Quiet(5, 200));
}

// Quiet lowers no protection against another request's late answer: an
// answer lost says nothing of the next asking's, which may be held. A
// request learned quiet after one lost answer, asked again and given up, is
// in doubt again for every other request of its unit (only a repeat of it
// unchanged may take that answer, its own); a unit learned quiet as a whole
// keeps its answers in doubt, and a late answer seen while it has one
// outstanding is charged to no other unit.
TEST(AnswerLedger, QuietLowersNoProtectionAgainstAnothersLateAnswer) {
  TAnswerLedger l;
  l.GivenUp(0, 9, 1000, 1000 + kWaitMs, true);  // lost
  l.Answered(0, 1400);
  uint64_t now = 1000 + kWaitMs + TAnswerLedger::LateBoundMs;
  ASSERT_FALSE(l.InDoubt(0, now));
  ASSERT_TRUE(l.Quiet(0, 9));
  l.GivenUp(0, 9, now, now + kWaitMs, true);  // asked again: held
  now += kWaitMs;
  EXPECT_TRUE(l.InDoubt(0, now));
  EXPECT_EQ(l.DoubtEndsAt(0, now), now + TAnswerLedger::OutstandingMs(kWaitMs));
  EXPECT_TRUE(l.InDoubtOnlyOf(0, 9, now));
  EXPECT_FALSE(l.InDoubtOnlyOf(0, 1, now));
  EXPECT_FALSE(l.InDoubt(3, now));

  // Unit 5 answers nothing: quiet as a whole. Asked again and given up, its
  // answer is in doubt, and a late answer seen after unit 2's request may be
  // unit 5's: it is charged to neither.
  for (uint64_t key = 100; key < 104; ++key, now += 3000) l.GivenUp(5, key, now, now + kWaitMs, true);
  now += TAnswerLedger::LateBoundMs;
  l.GivenUp(5, 200, now, now + kWaitMs, true);
  ASSERT_TRUE(l.Quiet(5, 200));
  now += kWaitMs;
  EXPECT_TRUE(l.InDoubt(5, now));
  l.GivenUp(2, 7, now, now + kWaitMs, true);
  now += kWaitMs;
  EXPECT_EQ(l.UnitOf(2, nullptr, now), std::nullopt);
  // Seen: it settles nothing; unit 5 stays quiet (that spares cost only).
  l.LateSeenOfUnknownUnit(2, now);
  EXPECT_TRUE(l.InDoubt(5, now));
  EXPECT_TRUE(l.InDoubt(2, now));
  EXPECT_TRUE(l.Quiet(5, 200));
}

// An answer whose outstanding time has passed is remembered a while: bytes
// seen then are most likely it, and settle it rather than the give-up just
// made. Not so a quiet request's once the line was seen empty after its
// time: its answers were learned not to come, so bytes seen after that are
// the later request's answer (else a silent meter's passed give-up would
// keep the other meter's held request in doubt for its whole outstanding
// time). Until the line is seen so, its answer may be waiting there, come
// in time: it is remembered as another's is.
TEST(AnswerLedger, APassedGiveUpIsRememberedUnlessItsRequestIsQuiet) {
  for (const bool silent : {true, false})
    for (const bool seenAfter : {true, false}) {
      TAnswerLedger l;
      l.GivenUp(0, 9, 1000, 1000 + kWaitMs, silent);
      l.Answered(0, 1400);
      l.LineSeenEmpty(1400);
      const uint64_t passed = 1000 + kWaitMs + TAnswerLedger::OutstandingMs(kWaitMs);
      if (seenAfter) l.LineSeenEmpty(passed);
      ASSERT_FALSE(l.InDoubt(0, passed));
      EXPECT_EQ(l.Quiet(0, 9), silent);
      l.GivenUp(0, 1, passed, passed + kWaitMs, true);  // held
      l.LateSeen(0, 1, passed + 2 * kWaitMs);
      EXPECT_EQ(l.InDoubt(0, passed + 2 * kWaitMs), !(silent && seenAfter))
          << (silent ? "quiet" : "refused") << (seenAfter ? ", line seen after its time" : ", line not seen since");
    }
}

// A request given up in silence whose repeat was answered is no request the
// unit never answers: its answer was held (or lost). Held past its time, it
// comes behind the answers of the requests after it, and settles its own
// give-up, remembered, not the next request's, whose held answer stays in
// doubt (SPT: a page of system 1 held past its outstanding time settled the
// request of system 2's page, whose answer came next and was taken for it).
// Where the answer's size is not declared, such a give-up is not kept: it
// would settle any answer of the unit, most likely the held one of the
// request given up next, when its own answer was lost.
TEST(AnswerLedger, AGiveUpOfARequestAnsweredSinceIsRememberedWhenLearnedQuiet) {
  for (const size_t size : {size_t{53}, size_t{0}}) {
    TAnswerLedger l;
    l.GivenUp(0, 9, 1000, 1000 + kWaitMs, true, 0, {size, 6});  // held past its time
    l.Answered(0, 1400, 9);                                     // its repeat answered
    const uint64_t passed = 1000 + kWaitMs + TAnswerLedger::OutstandingMs(kWaitMs);
    l.LineSeenEmpty(passed);  // looked at after its time
    ASSERT_FALSE(l.InDoubt(0, passed));
    ASSERT_TRUE(l.Quiet(0, 9));
    l.GivenUp(0, 1, passed, passed + kWaitMs, true, 0, {size, 6});  // held as well
    l.LateSeen(0, 1, passed + 2 * kWaitMs, {size});                 // the first held answer
    EXPECT_EQ(l.InDoubt(0, passed + 2 * kWaitMs), size != 0) << size;
    l.LateSeen(0, 1, passed + 3 * kWaitMs, {size});  // the next request's
    EXPECT_FALSE(l.InDoubt(0, passed + 3 * kWaitMs));
  }
}

// A late answer is charged to the unit of the request last sent only where
// no other unit awaits answers, or where the answer counter tells whose it
// is; one whose unit cannot be known settles nothing.
TEST(AnswerLedger, ALateAnswerOfAnUnknownUnitSettlesNothing) {
  TAnswerLedger l;
  l.GivenUp(2, 2, 0, 300, true);
  EXPECT_EQ(l.UnitOf(2, nullptr, 400), 2u);
  l.GivenUp(1, 1, 600, 900, true);
  EXPECT_EQ(l.UnitOf(2, nullptr, 1700), std::nullopt);
  EXPECT_EQ(l.UnitOf(
                2, [](uint32_t U) { return U == 1; }, 1700),
            1u);
  l.LateSeenOfUnknownUnit(2, 1700);
  EXPECT_EQ(l.Outstanding(1700), 2u);
  l.LateSeen(1, 1, 1700);
  EXPECT_TRUE(l.InDoubt(2, 1700));
  EXPECT_FALSE(l.InDoubt(1, 1700));
}

// A late answer settles only an outstanding answer it may be: one of a
// size its request's answer may have, or of a request whose answer's size
// is not declared. An answer of another size is that of a request no longer
// kept (its give-up forgotten): it leaves the answer outstanding in doubt,
// which may still come and be taken by another request.
TEST(AnswerLedger, ALateAnswerSettlesOnlyAnAnswerOfItsSize) {
  const TAnswerSizes a{53, 6};
  TAnswerLedger l;
  l.GivenUp(0, 7, 1000, 1000 + kWaitMs, true, 0, a);
  l.LateSeen(0, 1, 2000, {11});
  EXPECT_TRUE(l.InDoubtOnlyOf(0, 7, 2000));
  l.LateSeen(0, 1, 2100, {6});  // its error answer
  EXPECT_FALSE(l.InDoubt(0, 2100));

  // Of several, the oldest it may be; a request whose size is not declared
  // may be answered by any; an answer whose size is not known settles the
  // oldest.
  l.GivenUp(0, 7, 3000, 3000 + kWaitMs, true, 0, a);
  l.GivenUp(0, 8, 4000, 4000 + kWaitMs, true);
  l.GivenUp(0, 7, 5000, 5000 + kWaitMs, true, 0, a);
  l.LateSeen(0, 1, 6000, {11});  // 8's
  EXPECT_TRUE(l.InDoubtOnlyOf(0, 7, 6000));
  l.LateSeen(0, 1, 6100, {53});
  EXPECT_EQ(l.Outstanding(6100), 1u);
  l.LateSeen(0, 1, 6200);
  EXPECT_FALSE(l.InDoubt(0, 6200));
}

// Past its bound, a unit drops its own oldest outstanding answer, never
// another unit's.
TEST(AnswerLedger, TheBoundDropsOnlyTheUnitsOwn) {
  TAnswerLedger l;
  l.GivenUp(1, 1, 0, 12000, true);  // outstanding two minutes
  uint64_t now = 12000;
  for (size_t n = 0; n < TAnswerLedger::MaxOutstanding + 10; ++n, now += 10) l.GivenUp(2, 2, now, now + 5, true);
  EXPECT_TRUE(l.InDoubt(1, now));
  EXPECT_EQ(l.Outstanding(now), TAnswerLedger::MaxOutstanding + 1);
}

// The answer wait grows with the unit's late answers (also one taken late
// under the longer wait), stays the protocol's for another unit, and never
// exceeds the protocol's wait and one outstanding time.
TEST(AnswerLedger, TheAnswerWaitIsLearnedPerUnit) {
  TAnswerLedger l;
  EXPECT_EQ(l.AnswerWaitMs(1, 0, kWaitMs, 3, 0), kWaitMs);
  l.GivenUp(1, 1, 1000, 1300, true);
  l.LearnLateness(1, 4000, 4000, 4000);  // came 3 s late
  l.LateSeen(1, 1, 4000);
  const uint32_t wait = l.AnswerWaitMs(1, 0, kWaitMs, 3, 4000);
  EXPECT_GT(wait, 3000u);
  EXPECT_EQ(l.AnswerWaitMs(2, 0, kWaitMs, 3, 4000), kWaitMs);
  const uint64_t outstanding = TAnswerLedger::OutstandingMs(kWaitMs);
  l.CameLate(1, 3900, 8000);  // taken under the longer wait: it grows
  EXPECT_GT(l.AnswerWaitMs(1, 0, kWaitMs, 3, 8000), wait);
  // The bound: the protocol's wait and one outstanding time (6 s waits: 66 s).
  l.CameLate(3, 200000, 9000);
  EXPECT_EQ(l.AnswerWaitMs(3, 0, 6000, 3, 9000), 6000u + TAnswerLedger::OutstandingMs(6000));
  EXPECT_EQ(l.AnswerWaitMs(3, 0, kWaitMs, 3, 9000), kWaitMs + outstanding);
}

// The answer wait forgets: once the unit's answers have come in time for one
// outstanding time, with none seen late since, it falls back to the
// protocol's wait (a late answer meanwhile starts the count again); it is
// learned anew from the next late answer. Another unit's answers in time
// make the late unit forget nothing.
TEST(AnswerLedger, TheAnswerWaitFallsBackOnceAnswersComeInTime) {
  TAnswerLedger l;
  const uint64_t outstanding = TAnswerLedger::OutstandingMs(kWaitMs);
  l.CameLate(1, 3000, 1000);
  EXPECT_GT(l.AnswerWaitMs(1, 0, kWaitMs, 3, 1000), 3000u);
  l.CameInTime(2, 2000);
  l.CameInTime(1, 2000);
  l.CameLate(1, 2500, 5000);  // late again: counted from its next answer in time
  l.CameInTime(1, 6000);
  l.CameInTime(1, 2000 + outstanding);
  EXPECT_GT(l.AnswerWaitMs(1, 0, kWaitMs, 3, 2000 + outstanding), 3000u);
  EXPECT_GT(l.AnswerWaitMs(1, 0, kWaitMs, 3, 6000 + outstanding - 1), 3000u);
  EXPECT_EQ(l.AnswerWaitMs(1, 0, kWaitMs, 3, 6000 + outstanding), kWaitMs);
  EXPECT_EQ(l.AnswerWaitMs(1, 0, kWaitMs, 3, 600000), kWaitMs);
  l.CameLate(1, 1000, 600000);
  EXPECT_GT(l.AnswerWaitMs(1, 0, kWaitMs, 3, 600000), 1000u);
  EXPECT_LT(l.AnswerWaitMs(1, 0, kWaitMs, 3, 600000), 3000u);  // learned anew, not the old lateness
}

// An answer taken as its request's own within the longer answer wait, while
// another answer of its unit was outstanding, is that request's own or the
// other's: one of the two is left in doubt, until the later of the other's
// end and the end the request's own answer would have had given up at its
// protocol's wait, never ten times its hold. Taken so at every held answer
// of a line whose every Nth answer is held, the doubt ends once the takes
// stop, as the answers outstanding before would have. The one left is
// either request's: a repeat of neither takes it as its own.
TEST(AnswerLedger, AnAnswerTakenWithinTheLongerWaitLeavesNoLongerDoubt) {
  constexpr uint32_t kProtocolMs = 3000;
  const uint64_t own = kProtocolMs + TAnswerLedger::OutstandingMs(kProtocolMs);
  TAnswerLedger l;
  l.GivenUp(1, 1, 0, kProtocolMs, true);  // outstanding until 33 s
  const uint64_t otherEnds = l.DoubtEndsAt(1, kProtocolMs);
  // sent at 10 s, held 11 s: its own answer given up at 3 s would end at 43 s
  l.TakenAsOwn(1, 2, 10000, kProtocolMs, 21000);
  EXPECT_EQ(l.Outstanding(21000), 1u);
  EXPECT_EQ(l.DoubtEndsAt(1, 21000), 10000 + own);
  EXPECT_LT(l.DoubtEndsAt(1, 21000), 21000 + TAnswerLedger::OutstandingMs(11000));
  EXPECT_FALSE(l.InDoubtOnlyOf(1, 1, 21000));
  EXPECT_FALSE(l.InDoubtOnlyOf(1, 2, 21000));
  EXPECT_GT(10000 + own, otherEnds);

  // The other ends later than that: its end stays.
  TAnswerLedger m;
  m.GivenUp(1, 1, 0, 12000, true);  // waited 12 s: outstanding two minutes
  const uint64_t longEnds = m.DoubtEndsAt(1, 12000);
  m.TakenAsOwn(1, 1, 20000, kProtocolMs, 25000);
  EXPECT_EQ(m.DoubtEndsAt(1, 25000), longEnds);
  EXPECT_TRUE(m.InDoubtOnlyOf(1, 1, 25000));  // both asked the same

  // Taken at every held answer, every 20 s: the doubt ends one own end after
  // the last take.
  TAnswerLedger n;
  n.GivenUp(1, 1, 0, kProtocolMs, true);
  uint64_t sent = 10000;
  for (int held = 0; held < 10; ++held, sent += 20000) n.TakenAsOwn(1, 10 + held, sent, kProtocolMs, sent + 11000);
  const uint64_t last = sent - 20000;
  EXPECT_EQ(n.Outstanding(last + 11000), 1u);
  EXPECT_EQ(n.DoubtEndsAt(1, last + 11000), last + own);
  EXPECT_FALSE(n.InDoubt(1, last + own));
  // nor is another unit's answer settled or put in doubt
  EXPECT_FALSE(n.InDoubt(2, last + 11000));
}

// A request whose answer was refused on its content before its own could
// come (another request's late answer, taken off the line at once) keeps
// its own answer outstanding as long as a request waited for in full: its
// answer held three waits must still be in doubt when it comes, not only
// LateBoundMs after the early refusal.
TEST(AnswerLedger, ARequestRefusedEarlyKeepsItsAnswerOutstandingAsLongAsAFullWait) {
  constexpr uint64_t kFullWaitMs = 3850, kSent = 1000, kRefused = kSent + 360;
  const uint64_t comes = kSent + 12373;  // held 3.2 full waits
  TAnswerLedger early;
  early.GivenUp(0, 7, kSent, kRefused, false);
  EXPECT_FALSE(early.InDoubt(0, comes)) << "the bound an early refusal alone gives";
  TAnswerLedger full;
  full.GivenUp(0, 7, kSent, kRefused, false, kFullWaitMs);
  EXPECT_TRUE(full.InDoubt(0, comes));
  EXPECT_TRUE(full.InDoubt(0, kRefused + TAnswerLedger::OutstandingMs(kFullWaitMs) - 1));
  EXPECT_FALSE(full.InDoubt(0, kRefused + TAnswerLedger::OutstandingMs(kFullWaitMs) + 1));
  // A request waited for longer than that keeps its own wait's time.
  TAnswerLedger longer;
  longer.GivenUp(0, 7, kSent, kSent + 5000, true, kFullWaitMs);
  EXPECT_TRUE(longer.InDoubt(0, kSent + 5000 + TAnswerLedger::OutstandingMs(5000) - 1));
}

// A request given up (its answer held) and asked again unchanged, the
// repeat answered within its wait: that answer may be the first asking's,
// come late, and then the repeat's own is the one still to come, as late
// after its send as the first one's was kept after its own. The first
// asking's give-up stands for it that long, once (a third asking answered
// keeps it no longer), and no longer than a give-up of the repeat after
// the repeat's own wait; another request answered keeps nothing longer.
TEST(AnswerLedger, ARepeatAnsweredInTimeKeepsOneAnswerOutstandingAsLongAsItsOwnGiveUp) {
  constexpr uint64_t kSlowWaitMs = 6850, kFirst = 1000, kRepeat = kFirst + 9850;
  const uint64_t firstEnds = kFirst + kSlowWaitMs + TAnswerLedger::OutstandingMs(kSlowWaitMs);
  const uint64_t repeatEnds = kRepeat + kSlowWaitMs + TAnswerLedger::OutstandingMs(kSlowWaitMs);
  struct TCase {
    const char* Name;
    uint64_t Key;  // of the request answered at kRepeat + 1800
    bool Third;    // the same request asked and answered once more, 9850 ms later
    uint64_t Ends;
    uint32_t WaitMs = 0;  // the repeat's own wait (0: not known)
  };
  // the repeat asked with a shorter wait than the first asking waited
  // (learned): kept no longer than a give-up of the repeat after its own
  constexpr uint32_t kShortWaitMs = 6500;
  const uint64_t shortEnds = kRepeat + kShortWaitMs + TAnswerLedger::OutstandingMs(kShortWaitMs);
  static_assert(kShortWaitMs < kSlowWaitMs);
  for (const TCase& c : {TCase{"the same request", 7, false, repeatEnds}, TCase{"another request", 8, false, firstEnds},
                         TCase{"the same request, then a third asking", 7, true, repeatEnds},
                         TCase{"the same request, asked with a shorter wait", 7, false, shortEnds, kShortWaitMs}}) {
    SCOPED_TRACE(c.Name);
    TAnswerLedger l;
    l.GivenUp(0, 7, kFirst, kFirst + kSlowWaitMs, true, kSlowWaitMs);
    l.Answered(0, kRepeat + 1800, c.Key, kRepeat, c.WaitMs);
    if (c.Third) l.Answered(0, kRepeat + 9850 + 1800, c.Key, kRepeat + 9850, c.WaitMs);
    EXPECT_TRUE(l.InDoubt(0, c.Ends - 1));
    EXPECT_FALSE(l.InDoubt(0, c.Ends + 1));
  }
}
