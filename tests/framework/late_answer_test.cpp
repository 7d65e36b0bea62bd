// Late answers on a device's own line: an answer that comes after its
// request was given up, however late, is never taken for another request's.
// The instrument answers every request with a frame of the same shape, so a
// reader that compares nothing would take any answer for any request; only
// the line's mechanism (the settle, the outstanding answers, the guard
// behind an answer) keeps them apart.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/device/tc_error.h"
#include "core/support/logger.h"
#include "framework/line/line_toolkit.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/clock.h"
#include "sim/line/instrument.h"
#include "sim/line/nyl_inproc.h"
#include "sim/line/nyld_tcp_box.h"
#include "tests/support/late_answers.h"

namespace {

class TTestInstrument : public TNYLDevice {
 public:
  using TNYLDevice::TNYLDevice;
};

// An instrument that takes AnswerMs to answer (a slow meter behind a
// modem): request {N} is answered {0xA0, N} after AnswerMs and the
// characters' time on the line.
class TSlowMeter : public TSimInstrument {
 public:
  explicit TSlowMeter(int AnswerMs) : FAnswerMs(AnswerMs) {
    for (uint8_t n = 1; n <= 8; ++n) Expect({n}, {0xA0, n});
    SetWireTime(true);
  }

 protected:
  int WireMs(size_t Chars) override { return FAnswerMs + TSimInstrument::WireMs(Chars); }

 private:
  int FAnswerMs;
};

constexpr uint32_t kWaitMs = 300;    // the device's wait for an answer
constexpr int kAnswerMs = 40;        // the meter's usual answer time
constexpr uint8_t kMode9600 = 0x05;  // 9600 baud, 8N1

// One request as a driver asks it: up to three attempts of Purge, the
// request, two bytes within kWaitMs and MoreAfterAnswer. The number the
// answer names, or -1 when no attempt got one.
int Ask(TNYLDevice& D, uint8_t N, uint32_t WaitMs = kWaitMs) {
  try {
    return RepeatAttempts(D, 3, [&] {
      uint8_t a[2] = {0, 0};
      if (!D.Purge() || !D.SENDBLOCK(&N, 1)) throw ETCError("can't send", ETCError::PathFailed);
      if (!D.RECIVEBLOCK(a, 2, WaitMs)) throw ETCError("no answer", ETCError::AnswerFailed);
      if (a[0] != 0xA0) throw ETCError("bad answer", ETCError::AnswerFailed);
      if (D.MoreAfterAnswer()) throw ETCError("more bytes after the answer", ETCError::AnswerFailed);
      return static_cast<int>(a[1]);
    });
  } catch (const ETCError&) {
    return -1;
  }
}

// What Passes requests (numbers 1 .. 4 in turn) got: answers taken, wrong
// ones among them ("request 3 took the answer of 2").
struct TAsked {
  int Taken = 0;
  std::vector<std::string> Wrong;
};
// Clock, when given, is the test's fake clock: it moves PeriodMs between two
// requests, as a poll's period does; without it the requests follow each
// other at once.
// Sure: each request read as ReadAnswer reads it (again while an answer
// given up may still come, taken when two agree).
TAsked AskInTurn(TNYLDevice& D, int Passes, TFakeClock* Clock = nullptr, int64_t PeriodMs = 0,
                 uint32_t WaitMs = kWaitMs, bool Sure = false) {
  TAsked out;
  for (int pass = 0; pass < Passes; ++pass) {
    const uint8_t n = static_cast<uint8_t>(pass % 4 + 1);
    const int got = Sure ? ReadAnswer(D, [&] { return Ask(D, n, WaitMs); }).value_or(-1) : Ask(D, n, WaitMs);
    if (got >= 0) ++out.Taken;
    if (got >= 0 && got != n)
      out.Wrong.push_back("request " + std::to_string(n) + " took the answer of " + std::to_string(got));
    if (Clock) Clock->Advance(PeriodMs);
  }
  return out;
}

// TSlowMeter whose request 1 asks a value that moves at every asking
// ({0xA0, 0x10 + k} at the k-th), and whose request 9 is answered ({0xA0,
// 9}) only while AnswerNine is on.
class TLiveMeter : public TSlowMeter {
 public:
  explicit TLiveMeter(int AnswerMs) : TSlowMeter(AnswerMs) { Expect({9}, {}); }
  void AnswerNine(bool On) {
    auto g = Hold();
    FNine = On;
  }

 protected:
  TSimBytes Reply(const TSimBytes& Request) override {
    if (Request == TSimBytes{1}) return {0xA0, static_cast<uint8_t>(0x10 + FRuns++ % 0x80)};
    if (Request == TSimBytes{9}) return FNine ? TSimBytes{0xA0, 9} : TSimBytes{};
    return TSlowMeter::Reply(Request);
  }

 private:
  int FRuns = 0;
  bool FNine = false;
};

// Puts Dev on a line to Meter, in process, at 9600 baud.
void OnLine(TTestInstrument& Dev, TSimInstrument& Meter) {
  Dev.SetTransport(std::make_unique<TSimNYLLine>(Meter), TNYLDevice::trInProcess);
  Dev.SetMode(kMode9600, 8, 1);
}

template <class TMeter>
struct TLineOf : testing::Test {
  TLineOf() : Meter(kAnswerMs) { OnLine(Dev, Meter); }
  TFakeClock Clock;
  TClockGuard Guard{&Clock};
  TMeter Meter;
  TTestInstrument Dev{nullptr, 255, 1};
};
struct LateLine : TLineOf<TSlowMeter> {};
struct LiveLine : TLineOf<TLiveMeter> {};

// Request N sent and given up by a receive that fails (its answer held or
// never coming).
void GiveUp(TNYLDevice& D, uint8_t N) {
  uint8_t a[2];
  ASSERT_TRUE(D.Purge());
  ASSERT_TRUE(D.SENDBLOCK(&N, 1));
  ASSERT_FALSE(D.RECIVEBLOCK(a, 2, kWaitMs));
}

// Request 1 sent and its answer taken, then the poll ended by the driver's
// exception (no repeat), as on an answer refused for its check.
void EndPollOnItsAnswer(TNYLDevice& D) {
  uint8_t req = 1, a[2];
  ASSERT_TRUE(D.Purge());
  ASSERT_TRUE(D.SENDBLOCK(&req, 1));
  ASSERT_TRUE(D.RECIVEBLOCK(a, 2, kWaitMs));
  HandleTCError(D, ETCError("bad check", ETCError::AnswerFailed));
}

// Request 1 read as a driver reads a value that names nothing: through
// ReadAnswer, a poll ended by its error (HandleTCError) when no two
// readings agreed. The value taken, or -1.
int ReadLive(TNYLDevice& D) {
  const std::optional<int> v = ReadAnswer(D, [&] { return Ask(D, 1); });
  if (v && *v >= 0) return *v;
  HandleTCError(D, ETCError("no two answers agree", ETCError::AnswerFailed));
  return -1;
}

}  // namespace

// Every fifth answer held 2, 5 and 10 times the wait, and every twentieth
// 8 s (far beyond the longest settle), overtaken by later answers or holding
// them behind it: no request takes another's answer, the line shows the late
// answers, and requests are still answered (a line whose every fifth answer
// holds the others 3 s behind it answers about half of them).
TEST_F(LateLine, NoRequestTakesAnotherRequestsAnswer) {
  constexpr int kPasses = 80;
  struct TCase {
    TLateRun Run;
    int Every;
  };
  std::vector<TCase> cases;
  for (const TLateRun& run : kLateRuns) cases.push_back({run, 5});
  cases.push_back({{8000.0 / kWaitMs, true, "8 s, overtaken"}, 20});
  cases.push_back({{8000.0 / kWaitMs, false, "8 s, in order"}, 20});
  for (const auto& [run, every] : cases) {
    SCOPED_TRACE(run.Name);
    TSlowMeter meter(kAnswerMs);
    TTestInstrument d(nullptr, 255, 1);
    OnLine(d, meter);
    HoldEveryNth(meter, every, kWaitMs, run);
    const TAsked asked = AskInTurn(d, kPasses, &Clock, 1000);
    EXPECT_TRUE(asked.Wrong.empty()) << asked.Wrong.size() << " wrong, the first: " << asked.Wrong.front();
    EXPECT_GT(d.LateAnswersSeen(), 0u);
    EXPECT_GE(asked.Taken, kPasses * 2 / 5) << d.LateAnswersSeen() << " late answers seen";
    std::printf("[ %-23s ] %d of %d requests answered, %u late answers seen\n", run.Name, asked.Taken, kPasses,
                d.LateAnswersSeen());
  }
}

// However late an answer comes, it is never taken for another request's.
// The first request's answer comes at every lateness from the wait to 3 s
// (10 ms apart), while every second answer after it is held past the run:
// so the late answer comes, for some lateness, in the usual answer time of
// a request whose own answer is held, where nothing on the line shows it.
// Asked plainly, such a request takes it (the fault); asked as ReadAnswer
// asks (again while an answer given up may still come, taken when two
// agree) or as ReadSureAnswer asks (only once no other answer is in doubt),
// none does, and requests are still answered.
TEST(LateLineSweep, AnAnswerOfAnyLatenessIsNeverTakenForAnothers) {
  TFakeClock clock;
  TClockGuard guard{&clock};
  enum TWay { Plainly, AsReadAnswer, AsReadSureAnswer };
  const char* const kWays[] = {" ms, asked plainly", " ms, read as ReadAnswer reads",
                               " ms, read as ReadSureAnswer reads"};
  int plainWrong = 0;
  for (int late = static_cast<int>(kWaitMs); late <= 3000; late += 10) {
    for (TWay way : {Plainly, AsReadAnswer, AsReadSureAnswer}) {
      SCOPED_TRACE(std::to_string(late) + kWays[way]);
      TSlowMeter meter(kAnswerMs);
      TTestInstrument d(nullptr, 255, 1);
      OnLine(d, meter);
      meter.Inject({TSimFaultKind::Delay, late, 1, 1, 0, 0, 0});
      meter.Inject({TSimFaultKind::Delay, 600000, 1, -1, 0, 3, 2});
      int taken = 0;
      for (int n = 0; n < 12; ++n) {
        const uint8_t want = static_cast<uint8_t>(n % 4 + 1);
        int got = -1;
        if (way == Plainly)
          got = Ask(d, want);
        else if (way == AsReadAnswer)
          got = ReadAnswer(d, [&] { return Ask(d, want); }).value_or(-1);
        else
          ReadSureAnswer(d, [&] { return (got = Ask(d, want)) >= 0; });
        if (got < 0) continue;
        ++taken;
        if (way == Plainly) {
          plainWrong += got != want ? 1 : 0;
          continue;
        }
        EXPECT_EQ(got, want) << "request " << n;
      }
      EXPECT_GT(taken, 0);
    }
  }
  // the fault is there to be caught
  EXPECT_GT(plainWrong, 0);
}

// An answer given up leaves the answers of its own unit in doubt until its
// outstanding time has passed; another unit's answers (a meter whose answers
// name it) are not.
TEST_F(LateLine, AnAnswerGivenUpLeavesOnlyItsUnitInDoubt) {
  EXPECT_FALSE(Dev.AnswerInDoubt());
  Meter.Inject(TSimFaultKind::Silence);
  Dev.SetAnswerUnit(1);
  EXPECT_EQ(Ask(Dev, 1, kWaitMs), 1);  // the second attempt is answered
  EXPECT_TRUE(Dev.AnswerInDoubt());
  Dev.SetAnswerUnit(2);
  EXPECT_FALSE(Dev.AnswerInDoubt());
  Dev.SetAnswerUnit(1);
  Clock.Advance(TNYLDevice::LateBoundMs);
  EXPECT_FALSE(Dev.AnswerInDoubt());
}

// A late answer settles only an outstanding answer of its own unit: meter 2's
// answer given up (never to come), then meter 1's, come late and dropped
// before a request of meter 1, leave meter 2's answers in doubt, and its
// next value is read twice. Meter 1's is settled where the driver's answer
// counter tells the answer is meter 1's; where nothing tells whose it is, it
// settles none (it may be meter 2's).
TEST(LateLineUnits, ALateAnswerSettlesOnlyItsOwnUnit) {
  TFakeClock clock;
  TClockGuard guard{&clock};
  for (bool told : {true, false}) {
    SCOPED_TRACE(told ? "the counter tells the unit" : "nothing tells the unit");
    TSlowMeter meter(kAnswerMs);
    TTestInstrument d(nullptr, 255, 1);
    OnLine(d, meter);
    // Meter 1 is asked request 2, meter 2 request 1.
    if (told)
      d.SetAnswerCounter([](uint32_t Unit, const uint8_t* From, size_t Len) -> size_t {
        return Len >= 2 && From[0] == 0xA0 && From[1] == (Unit == 1 ? 2 : 1) ? 1 : 0;
      });
    d.SetAnswerUnit(2);
    meter.Inject(TSimFaultKind::Silence);
    GiveUp(d, 1);
    d.SetAnswerUnit(1);
    meter.Inject(TSimFaultKind::Delay, 1000, 1);
    GiveUp(d, 2);
    clock.Advance(2000);
    ASSERT_TRUE(d.Purge());  // meter 1's answer, come late
    EXPECT_EQ(d.LateAnswersSeen(), 1u);
    EXPECT_EQ(d.AnswerInDoubt(), !told);
    d.SetAnswerUnit(2);
    EXPECT_TRUE(d.AnswerInDoubt());
    meter.ClearRequests();
    EXPECT_EQ(ReadAnswer(d, [&] { return Ask(d, 3); }).value_or(-1), 3);
    EXPECT_EQ(meter.Requests().size(), 2u);
  }
}

// Readings that came whole but disagree (a value that moves at every
// asking, read while an answer is in doubt) are no failure of their
// exchanges: the poll that ends with its error leaves nothing new
// outstanding, nor does a request the protocol leaves unanswered.
TEST_F(LiveLine, ReadingsThatDisagreeLeaveNothingOutstanding) {
  Meter.Inject(TSimFaultKind::Silence);
  GiveUp(Dev, 2);
  ASSERT_EQ(Dev.AnswersOutstanding(), 1u);
  Meter.ClearRequests();
  EXPECT_EQ(ReadLive(Dev), -1);
  EXPECT_EQ(Meter.Requests().size(), 4u);
  EXPECT_EQ(Dev.AnswersOutstanding(), 1u);

  // A command the meter takes in silence, then an error.
  uint8_t req = 9;
  ASSERT_TRUE(Dev.Purge());
  ASSERT_TRUE(Dev.SENDBLOCK(&req, 1));
  Dev.RequestDone();
  HandleTCError(Dev, ETCError("bad value", ETCError::AnswerFailed));
  EXPECT_EQ(Dev.AnswersOutstanding(), 1u);
}

// A value that moves at every asking, read in polls 3 s apart on a line in
// doubt (an answer of another request given up: come late within the polls,
// or never): it is read within one outstanding time and one poll of the
// give-up, and never another request's answer.
TEST_F(LiveLine, AMovingValueIsReadOnceTheDoubtHasPassed) {
  constexpr int64_t kPollMs = 3000;
  for (bool comes : {true, false}) {
    SCOPED_TRACE(comes ? "the late answer comes" : "the late answer never comes");
    TLiveMeter meter(kAnswerMs);
    TTestInstrument d(nullptr, 255, 1);
    OnLine(d, meter);
    if (comes)
      meter.Inject(TSimFaultKind::Delay, 5000, 1);
    else
      meter.Inject(TSimFaultKind::Silence);
    const uint64_t givenUp = MonoMs();
    EXPECT_EQ(Ask(d, 2), 2);  // the first attempt given up
    int taken = -1;
    while (taken < 0 && MonoMs() < givenUp + TNYLDevice::LateBoundMs + 2 * kPollMs) {
      Clock.Advance(kPollMs);
      taken = ReadLive(d);
    }
    EXPECT_GE(taken, 0x10) << "not read within " << MonoMs() - givenUp << " ms";
    EXPECT_LE(MonoMs(), givenUp + TNYLDevice::LateBoundMs + kPollMs + kWaitMs);
  }
}

// A value that moves at every asking, read on its own (ReadSureAnswer) on a
// line in doubt (another request's answer given up: held five waits, or
// never coming): it is asked once, when the late answer has shown and been
// dropped (within the hold and a wait), or once its outstanding time has
// passed, and its answer is taken at once, where two readings of it would
// never agree.
TEST_F(LiveLine, AMovingValueReadOnItsOwnIsAskedOnceTheDoubtHasPassed) {
  constexpr uint64_t kHoldMs = 5 * kWaitMs;
  for (bool comes : {true, false}) {
    SCOPED_TRACE(comes ? "the late answer comes" : "the late answer never comes");
    TLiveMeter meter(kAnswerMs);
    TTestInstrument d(nullptr, 255, 1);
    OnLine(d, meter);
    if (comes)
      meter.Inject(TSimFaultKind::Delay, static_cast<int>(kHoldMs));
    else
      meter.Inject(TSimFaultKind::Silence);
    const uint64_t sent = MonoMs();
    GiveUp(d, 2);
    ASSERT_TRUE(d.AnswerInDoubt());
    meter.ClearRequests();
    int got = -1;
    EXPECT_TRUE(ReadSureAnswer(d, [&] { return (got = Ask(d, 1)) >= 0; }));
    EXPECT_GE(got, 0x10);
    EXPECT_EQ(meter.Requests().size(), 1u);
    EXPECT_FALSE(d.AnswerInDoubt());
    EXPECT_LE(MonoMs(), sent + (comes ? kHoldMs + kWaitMs : TNYLDevice::LateBoundMs + 2 * kWaitMs));
  }
}

// A whole whose answers are each read sure (ReadSureWhole over
// ReadSureAnswer). The meter sends the answer it gave before again, the
// right one right behind it (a late answer of a request never given up):
// nothing the line knew of explains it, so the run, whose answers before
// may have been such answers too, is read again, and the whole taken is
// right. A late answer of a request given up is explained: it is waited
// out before the whole's first request, and the whole is read once.
TEST_F(LateLine, AWholeReadSureIsReadAgainAfterALateAnswerNothingExplains) {
  auto whole = [&](std::vector<int>& Got) {
    return ReadSureWhole(Dev, [&] {
      Got.clear();
      for (uint8_t n = 2; n <= 4; ++n) {
        int v = -1;
        if (!ReadSureAnswer(Dev, [&] { return (v = Ask(Dev, n)) >= 0; })) return false;
        Got.push_back(v);
      }
      return true;
    });
  };
  const std::vector<int> want = {2, 3, 4};
  EXPECT_EQ(Ask(Dev, 1), 1);
  Meter.Inject(TSimFaultKind::Late, 0);
  std::vector<int> got;
  uint32_t unexplained = Dev.LateAnswersUnexplained();
  Meter.ClearRequests();
  EXPECT_TRUE(whole(got));
  EXPECT_EQ(got, want);
  EXPECT_GT(Dev.LateAnswersUnexplained(), unexplained);
  EXPECT_EQ(Meter.Requests().size(), 7u);  // request 2 twice, then the whole again

  Meter.Inject(TSimFaultKind::Delay, 3 * static_cast<int>(kWaitMs));
  GiveUp(Dev, 1);
  unexplained = Dev.LateAnswersUnexplained();
  const uint32_t seen = Dev.LateAnswersSeen();
  Meter.ClearRequests();
  EXPECT_TRUE(whole(got));
  EXPECT_EQ(got, want);
  EXPECT_GT(Dev.LateAnswersSeen(), seen);
  EXPECT_EQ(Dev.LateAnswersUnexplained(), unexplained);
  EXPECT_EQ(Meter.Requests().size(), 3u);
}

// A request the meter never answers, asked with three others in every poll
// (polls 3 s apart): each of its give-ups may yet be answered late (an
// answer lost says nothing of the next asking's, which may be held), so the
// others are read twice in every poll, also once it is learned quiet. In
// a poll where it is not (yet) quiet, two of its three give-ups could each
// put a late answer into one of another request's two readings, which
// would agree: the others are read four times, more than its answers that
// could come. Once it is learned quiet, what a poll costs stays the same
// from poll to poll: the request's three waits, the settle after each, and
// the others' answers read twice. One of its answers that comes late is
// seen, and the request is no longer quiet.
TEST_F(LiveLine, ARequestNeverAnsweredCostsTheOthersASecondReadingInEveryPoll) {
  struct TPoll {
    size_t Sent;
    uint64_t Took;
  };
  auto poll = [&] {
    Meter.ClearRequests();
    const uint64_t before = MonoMs();
    Ask(Dev, 9);
    for (uint8_t n = 2; n <= 4; ++n) EXPECT_EQ(ReadAnswer(Dev, [&] { return Ask(Dev, n); }).value_or(-1), n);
    const TPoll p{Meter.Requests().size(), MonoMs() - before};
    Clock.Advance(3000);
    return p;
  };
  const uint64_t start = MonoMs();
  const TPoll first = poll();
  EXPECT_EQ(first.Sent, 3u + 12u);
  while (MonoMs() < start + TNYLDevice::LateBoundMs + 2 * kWaitMs) poll();
  const TPoll quiet = poll();
  EXPECT_EQ(quiet.Sent, 3u + 6u);
  EXPECT_LT(quiet.Took, TNYLDevice::MaxSettleMs);

  // Its answer comes once, late: seen.
  Meter.AnswerNine(true);
  Meter.Inject(TSimFaultKind::Delay, 400, 1);
  const uint32_t seen = Dev.LateAnswersSeen();
  poll();
  EXPECT_GT(Dev.LateAnswersSeen(), seen);
  Meter.AnswerNine(false);
  EXPECT_GT(poll().Sent, 3u + 6u);  // no longer quiet: the others read more than twice
}

// A request whose answer was lost once, then learned quiet (nothing of it
// came within its outstanding time), asked again with its answer held 1.07
// to 5 waits, in order or overtaken: the next request, read as a value that
// names nothing (ReadAnswer), never takes that answer.
TEST(LateLineQuiet, ARequestLostOnceThenHeldLandsInNoOtherRequest) {
  TFakeClock clock;
  TClockGuard guard{&clock};
  int wrong = 0, taken = 0, holds = 0;
  for (int hold = 320; hold <= 1500; hold += 20)
    for (int overtaken : {0, 1}) {
      SCOPED_TRACE("request 1 held " + std::to_string(hold) + " ms" + (overtaken ? ", overtaken" : ""));
      TLiveMeter meter(kAnswerMs);
      TTestInstrument d(nullptr, 255, 1);
      OnLine(d, meter);
      EXPECT_EQ(Ask(d, 2), 2);
      meter.Inject(TSimFaultKind::Silence);
      GiveUp(d, 1);
      clock.Advance(TNYLDevice::LateBoundMs + 3000);
      EXPECT_EQ(ReadAnswer(d, [&] { return Ask(d, 3); }).value_or(-1), 3);
      meter.Inject(TSimFaultKind::Delay, hold, overtaken);
      GiveUp(d, 1);
      const int got = ReadAnswer(d, [&] { return Ask(d, 2); }).value_or(-1);
      ++holds;
      if (got >= 0) ++taken;
      if (got >= 0 && got != 2) ++wrong;
    }
  EXPECT_EQ(wrong, 0) << "of " << holds << " holds";
  EXPECT_GT(taken, 0);
}

// A line whose count of waiting bytes asks the far end (the bus, the UDP
// box), as the in-process line counts its asks: each ask is an exchange.
class TFarCountLine : public TSimNYLLine {
 public:
  using TSimNYLLine::TSimNYLLine;
  bool CountIsLocal() const override { return false; }
  bool WaitingData(int32_t& Count) override {
    ++Asks;
    return TSimNYLLine::WaitingData(Count);
  }
  bool Purge() override {
    ++Asks;
    return TSimNYLLine::Purge();
  }
  int Asks = 0;
};

// A silent meter (unit 9) on a line whose count asks the far end: once it is
// learned quiet, its later give-ups leave the other meter's readings (unit
// 1, read as a value that names nothing) costing the line no more asks than
// with nothing given up at all.
TEST_F(LiveLine, AQuietUnitCostsTheOthersNoAskOfAFarLine) {
  auto line = std::make_unique<TFarCountLine>(Meter);
  TFarCountLine& far = *line;
  Dev.SetTransport(std::move(line), TNYLDevice::trInProcess);
  Dev.SetMode(kMode9600, 8, 1);
  const auto reading = [&] {
    Dev.SetAnswerUnit(1);
    const int before = far.Asks;
    EXPECT_EQ(ReadAnswer(Dev, [&] { return Ask(Dev, 2); }).value_or(-1), 2);
    return far.Asks - before;
  };
  const auto silent = [&] {
    Dev.SetAnswerUnit(9);
    EXPECT_EQ(Ask(Dev, 9), -1);
    ASSERT_TRUE(Dev.Purge());  // the settle after its last give-up
  };
  const int clean = reading();
  silent();
  Clock.Advance(TNYLDevice::LateBoundMs + 3 * kWaitMs);
  silent();
  ASSERT_GT(Dev.AnswersOutstanding(), 0u);
  EXPECT_EQ(Dev.AnswersAwaited(), 0u);
  EXPECT_EQ(reading(), clean);
}

// A silent meter's request (9) learned quiet: asked again unchanged, each
// attempt costs its wait only (no settle before the repeat), its answers
// given up stay in doubt, and a request other than its repeat still waits
// out the settle of the last give-up.
TEST_F(LiveLine, AQuietRequestsRepeatsCostTheirWaitsOnly) {
  Dev.SetAnswerUnit(9);
  EXPECT_EQ(Ask(Dev, 9), -1);
  Clock.Advance(TNYLDevice::LateBoundMs + 3 * kWaitMs);
  EXPECT_EQ(Dev.AnswersAwaited(), 0u);
  uint64_t from = MonoMs();
  EXPECT_EQ(Ask(Dev, 9), -1);
  EXPECT_LT(MonoMs() - from, 3 * kWaitMs + kWaitMs / 2);
  EXPECT_TRUE(Dev.AnswerInDoubt());
  from = MonoMs();
  EXPECT_EQ(Ask(Dev, 2), 2);
  EXPECT_GE(MonoMs() - from, kWaitMs);
}

// A line whose requests are all answered in time sends and waits exactly as
// without the mechanism: each request takes its answer's time and nothing
// more. After a failure the answers are guarded while the lost answer may
// still come; once the outstanding time has passed, the cost is gone again.
TEST_F(LateLine, ACleanLinePaysNothing) {
  auto timed = [&](uint8_t N) {
    const uint64_t before = MonoMs();
    EXPECT_EQ(Ask(Dev, N), N);
    return MonoMs() - before;
  };
  const uint64_t clean = timed(1);
  EXPECT_EQ(clean, static_cast<uint64_t>(kAnswerMs + 4));  // 40 ms and 3 characters at 9600 baud
  for (uint8_t n = 2; n <= 4; ++n) EXPECT_EQ(timed(n), clean);
  EXPECT_EQ(Dev.AnswersOutstanding(), 0u);

  // A silent answer: given up by the failed receive itself.
  Meter.Inject(TSimFaultKind::Silence);
  uint8_t req = 1, a[2];
  ASSERT_TRUE(Dev.Purge());
  ASSERT_TRUE(Dev.SENDBLOCK(&req, 1));
  EXPECT_FALSE(Dev.RECIVEBLOCK(a, 2, kWaitMs));
  EXPECT_EQ(Dev.AnswersOutstanding(), 1u);
  // The next request settles first, and its answer is guarded.
  EXPECT_GT(timed(2), clean + kWaitMs);
  EXPECT_GT(timed(3), clean);
  Clock.Advance(TNYLDevice::LateBoundMs);
  EXPECT_EQ(Dev.AnswersOutstanding(), 0u);
  EXPECT_EQ(timed(4), clean);
  EXPECT_EQ(Dev.LateAnswersSeen(), 0u);
}

// The late answer comes early in the wait of a later request of the same
// shape, and that request's own answer only after the meter's usual answer
// time: the guard waits for it and the answer taken is refused.
TEST_F(LateLine, AGuardCoversTheRequestsOwnAnswerTime) {
  EXPECT_EQ(Ask(Dev, 1), 1);  // the device learns how long its answers take
  Meter.Inject(TSimFaultKind::Delay, 2 * kWaitMs + 50, 1);
  uint8_t req = 2, a[2];
  ASSERT_TRUE(Dev.Purge());
  ASSERT_TRUE(Dev.SENDBLOCK(&req, 1));
  EXPECT_FALSE(Dev.RECIVEBLOCK(a, 2, kWaitMs));  // given up at 300 ms; the answer comes at 690
  ASSERT_TRUE(Dev.Purge());                      // quiet for 300 ms: up to 600
  Clock.Advance(80);                             // request 3 goes out at 680
  req = 3;
  ASSERT_TRUE(Dev.SENDBLOCK(&req, 1));
  ASSERT_TRUE(Dev.RECIVEBLOCK(a, 2, kWaitMs));
  EXPECT_EQ(a[1], 2);  // answer 2, come late, read for request 3 ...
  const uint32_t seen = Dev.LateAnswersSeen();
  EXPECT_TRUE(Dev.MoreAfterAnswer());  // ... and refused: answer 3 came behind it
  EXPECT_EQ(Dev.LateAnswersSeen(), seen + 1);
  EXPECT_EQ(Ask(Dev, 4), 4);  // the line settled
}

// Bytes found before a request are a late answer seen: counted, dropped and
// written to the debug log at DEBUG 2.
TEST_F(LateLine, BytesBeforeARequestAreALateAnswerSeen) {
  TLogCapture log;
  Dev.AddParameter("DEBUG", 2);
  Dev.ReadParameters();
  Meter.Inject(TSimFaultKind::Delay, 1000, 1);
  uint8_t req = 1, a[2];
  ASSERT_TRUE(Dev.Purge());
  ASSERT_TRUE(Dev.SENDBLOCK(&req, 1));
  EXPECT_FALSE(Dev.RECIVEBLOCK(a, 2, kWaitMs));
  ASSERT_TRUE(Dev.Purge());  // the settle is over before the answer comes
  EXPECT_EQ(Dev.LateAnswersSeen(), 0u);
  Clock.Advance(2000);
  ASSERT_TRUE(Dev.Purge());
  EXPECT_EQ(Dev.LateAnswersSeen(), 1u);
  EXPECT_EQ(Dev.AnswersOutstanding(), 0u);
  bool logged = false;
  for (const TLogLine& l : log.Lines())
    logged = logged || l.Text.find("late bytes dropped before a request: 2") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The device learns how late its answers come (here: one 6 s late, found
// before a later request): the settle after the next request given up waits
// for its answer 4 s late (where it used to wait the request's own 300 ms),
// then for 300 ms of quiet behind it, and the repeat gets its own answer.
TEST_F(LateLine, TheSettleLearnsHowLateAnswersCome) {
  Meter.Inject(TSimFaultKind::Delay, 6000, 1);
  for (int n = 0; n < 20 && Dev.LateAnswersSeen() == 0; ++n) {
    const uint8_t req = static_cast<uint8_t>(n % 4 + 1);
    EXPECT_EQ(Ask(Dev, req), req);
    Clock.Advance(1000);
  }
  ASSERT_EQ(Dev.LateAnswersSeen(), 1u);
  Meter.Inject(TSimFaultKind::Delay, 4000, 1);
  const uint64_t before = MonoMs();
  EXPECT_EQ(Ask(Dev, 2), 2);
  EXPECT_EQ(Dev.LateAnswersSeen(), 2u);  // dropped while settling, not taken
  const uint64_t took = MonoMs() - before;
  EXPECT_GE(took, 4044u + kWaitMs + 44);
  EXPECT_LE(took, 4044u + kWaitMs + 44 + INYLTransport::StopStepMs);
}

// An answer held five times the wait, the repeats queued behind it (one
// line, in order), is found only at the next poll, long after its
// outstanding time: how late it came (at least until the line was last
// seen empty) is learned all the same, also after an answer refused a
// minute before. Held so again, the settle after the give-up outlasts the
// hold, and the repeat gets its own answer.
TEST_F(LateLine, ALateAnswerFoundAfterItsTimeStillTeachesItsLateness) {
  constexpr int kHoldMs = 5 * static_cast<int>(kWaitMs);
  Meter.Inject(TSimFaultKind::BadCheck);
  EndPollOnItsAnswer(Dev);
  Clock.Advance(60000);
  Meter.Inject(TSimFaultKind::Delay, kHoldMs);
  for (uint8_t n = 1; n <= 3; ++n) GiveUp(Dev, n);
  Clock.Advance(600000);
  const uint32_t seen = Dev.LateAnswersSeen();
  ASSERT_TRUE(Dev.Purge());
  EXPECT_EQ(Dev.LateAnswersSeen(), seen + 1);
  Meter.Inject(TSimFaultKind::Delay, kHoldMs);
  EXPECT_EQ(Ask(Dev, 4), 4);
  EXPECT_EQ(Dev.LateAnswersSeen(), seen + 2);  // dropped while settling
}

// An answer held five times the wait and found at a purge a pause after
// the settle that followed its give-up (the line last seen empty then):
// it is taken to have come at that purge, so that the settle after the next
// such give-up outlasts the hold and the repeat is sent once, on a quiet
// line. Counted only to the settle's end, every settle would end before it.
TEST_F(LateLine, ALateAnswerFoundAtAPurgeTeachesItsLatenessToThen) {
  constexpr int kHoldMs = 5 * static_cast<int>(kWaitMs);
  Meter.Inject(TSimFaultKind::Delay, kHoldMs);
  GiveUp(Dev, 1);
  ASSERT_TRUE(Dev.Purge());  // the settle ends before the answer comes
  ASSERT_EQ(Dev.LateAnswersSeen(), 0u);
  Clock.Advance(kHoldMs);  // a driver's pause
  ASSERT_TRUE(Dev.Purge());
  ASSERT_EQ(Dev.LateAnswersSeen(), 1u);
  Clock.Advance(60000);
  Meter.Inject(TSimFaultKind::Delay, kHoldMs);
  Meter.ClearRequests();
  EXPECT_EQ(Ask(Dev, 2), 2);
  EXPECT_EQ(Meter.Requests().size(), 2u);
  EXPECT_EQ(Dev.LateAnswersSeen(), 2u);  // dropped while settling
}

// A protocol whose reads start over after any failure waits for an answer
// as late as its line's answers were seen to come (AnswerWaitMs): the
// answer of the next request held as long is taken as that request's, sent
// once, with nothing given up. Before any late answer, and once the unit is
// learned quiet (its answers given up never came), the wait is the
// protocol's own.
TEST_F(LateLine, AnAnswerSeenLateIsWaitedForThatLongAfter) {
  constexpr int kHoldMs = 10 * static_cast<int>(kWaitMs);
  EXPECT_EQ(Dev.AnswerWaitMs(kWaitMs), kWaitMs);
  Meter.Inject(TSimFaultKind::Delay, kHoldMs);
  GiveUp(Dev, 1);
  for (int32_t count = 0; count == 0;) {  // looked for as a driver's next wait looks
    Clock.Advance(50);
    ASSERT_TRUE(Dev.WaitingData(count));
  }
  ASSERT_TRUE(Dev.Purge());
  ASSERT_EQ(Dev.LateAnswersSeen(), 1u);
  const uint32_t wait = Dev.AnswerWaitMs(kWaitMs);
  EXPECT_GT(wait, static_cast<uint32_t>(kHoldMs));
  EXPECT_LE(wait, kWaitMs + TNYLDevice::LateBoundMs);  // ten waits are 3 s: the line's least bound
  Meter.Inject(TSimFaultKind::Delay, kHoldMs);
  Meter.ClearRequests();
  EXPECT_EQ(Ask(Dev, 2, wait), 2);
  EXPECT_EQ(Meter.Requests().size(), 1u);
  EXPECT_EQ(Dev.AnswersOutstanding(), 0u);
  Meter.Inject(TSimFaultKind::Silence);
  GiveUp(Dev, 3);
  Clock.Advance(TNYLDevice::LateBoundMs + kWaitMs);
  EXPECT_EQ(Dev.AnswersOutstanding(), 0u);  // passed in silence: the unit is quiet
  EXPECT_EQ(Dev.AnswerWaitMs(kWaitMs), kWaitMs);
}

// An answer that began to come after the protocol's wait, within the
// longer wait a line whose answers come late gives (AnswerWaitMs), is taken
// as the request's own only where every answer in doubt is of that request:
// with another request's answer in doubt it may be that one, and is refused.
// Here it is: request 1's answer, held past the settle, comes in request
// 2's longer wait, whose own answer is lost.
TEST_F(LateLine, AnAnswerWithinTheLongerWaitIsTakenOnlyWhereItsRequestsKeySaysSo) {
  constexpr int kHoldMs = 10 * static_cast<int>(kWaitMs);
  ASSERT_EQ(Ask(Dev, 3), 3);
  Meter.Inject(TSimFaultKind::Delay, kHoldMs);
  GiveUp(Dev, 1);
  for (int32_t count = 0; count == 0;) {
    Clock.Advance(50);
    ASSERT_TRUE(Dev.WaitingData(count));
  }
  ASSERT_TRUE(Dev.Purge());
  ASSERT_GT(Dev.AnswerWaitMs(kWaitMs), static_cast<uint32_t>(kHoldMs));

  Meter.Inject(TSimFaultKind::Delay, 15 * static_cast<int>(kWaitMs));
  GiveUp(Dev, 1);
  Meter.Inject(TSimFaultKind::Silence);
  uint8_t req = 2, a[2] = {0, 0};
  ASSERT_TRUE(Dev.Purge());
  ASSERT_TRUE(Dev.SENDBLOCK(&req, 1));
  ASSERT_TRUE(Dev.RECIVEBLOCK(a, 2, Dev.AnswerWaitMs(kWaitMs)));
  ASSERT_EQ(a[1], 1);  // request 1's answer
  EXPECT_TRUE(Dev.MoreAfterAnswer()) << "request 1's answer taken as request 2's own";
  EXPECT_TRUE(Dev.AnswerInDoubt());
}

// The answers held behind a late one (one line, in order) come with it, in
// one lump: where the driver frames its answers (here {A0h, N}), the lump
// settles every outstanding answer it holds whole, and none is left to keep
// the line in doubt (one settled, the other two would stay until their
// outstanding time). Where the driver frames nothing, one is settled.
// Three requests given up, their answers held ten times the wait: the
// answers outstanding once the lump is dropped.
namespace {
// The whole answers of the test instrument (A0h and the request's byte)
// at the start of a lump.
size_t PairsFramed(uint32_t, const uint8_t* From, size_t Len) {
  size_t whole = 0;
  while (2 * whole + 2 <= Len && From[2 * whole] == 0xA0) ++whole;
  return whole;
}

uint32_t LeftAfterALump(TNYLDevice& Dev, TSimPeer& Meter, TFakeClock& Clock) {
  constexpr int kHoldMs = 10 * static_cast<int>(kWaitMs);
  Meter.Inject(TSimFaultKind::Delay, kHoldMs);
  for (uint8_t n = 1; n <= 3; ++n) GiveUp(Dev, n);
  EXPECT_EQ(Dev.AnswersOutstanding(), 3u);
  Clock.Advance(kHoldMs);
  const uint32_t seen = Dev.LateAnswersSeen();
  EXPECT_TRUE(Dev.Purge());
  EXPECT_EQ(Dev.LateAnswersSeen(), seen + 1);  // one lump
  return Dev.AnswersOutstanding();
}
}  // namespace

TEST_F(LateLine, ALumpOfLateAnswersSettlesEveryAnswerItHolds) {
  Dev.SetAnswerCounter(PairsFramed);
  EXPECT_EQ(LeftAfterALump(Dev, Meter, Clock), 0u);
  EXPECT_FALSE(Dev.AnswerInDoubt());
}

TEST_F(LateLine, ALumpOfAnswersNotFramedSettlesOne) {
  EXPECT_EQ(LeftAfterALump(Dev, Meter, Clock), 2u);
  EXPECT_TRUE(Dev.AnswerInDoubt());
}

// The answers held behind a late one (in order) come right behind it, in
// the read of a later request: request 1's answer held ten times the wait,
// 2 given up behind it, and 3 reads 1's answer with 2's and its own behind
// (refused). Where the driver frames its answers, the settle that drops
// them settles as many outstanding answers as they hold whole (two: 1's
// came, taken, and 2's), and none is left to keep the line in doubt; where
// it frames nothing, one.
namespace {
uint32_t LeftAfterALumpBehindAnAnswer(TNYLDevice& Dev, TSimPeer& Meter) {
  constexpr uint32_t kHoldMs = 10 * kWaitMs;
  Meter.Inject(TSimFaultKind::Delay, static_cast<int>(kHoldMs));
  GiveUp(Dev, 1);
  GiveUp(Dev, 2);
  uint8_t req = 3, a[2] = {0, 0};
  EXPECT_TRUE(Dev.Purge());
  EXPECT_TRUE(Dev.SENDBLOCK(&req, 1));
  EXPECT_TRUE(Dev.RECIVEBLOCK(a, 2, kHoldMs));
  EXPECT_EQ(a[1], 1);
  EXPECT_TRUE(Dev.MoreAfterAnswer());
  EXPECT_TRUE(Dev.Purge());
  return Dev.AnswersOutstanding();
}
}  // namespace

TEST_F(LateLine, ALumpBehindAnAnswerSettlesEveryAnswerItHolds) {
  Dev.SetAnswerCounter(PairsFramed);
  EXPECT_EQ(LeftAfterALumpBehindAnAnswer(Dev, Meter), 0u);
  EXPECT_FALSE(Dev.AnswerInDoubt());
}

TEST_F(LateLine, ALumpBehindAnAnswerNotFramedSettlesOne) { EXPECT_EQ(LeftAfterALumpBehindAnAnswer(Dev, Meter), 1u); }

// A request given up leaves the line in doubt of its own answer only: that
// request asked again unchanged may take it (the answer to the same
// question); once another request's answer is in doubt too, neither may.
TEST_F(LateLine, TheDoubtOfOneRequestIsKnownAsItsOwn) {
  const std::string one(1, '\1'), two(1, '\2');
  EXPECT_FALSE(Dev.AnswerInDoubtOnlyOf(one));  // nothing in doubt
  Meter.Inject(TSimFaultKind::Silence);
  GiveUp(Dev, 1);
  EXPECT_TRUE(Dev.AnswerInDoubtOnlyOf(one));
  EXPECT_FALSE(Dev.AnswerInDoubtOnlyOf(two));
  Meter.Inject(TSimFaultKind::Silence);
  GiveUp(Dev, 2);
  EXPECT_FALSE(Dev.AnswerInDoubtOnlyOf(one));
  EXPECT_FALSE(Dev.AnswerInDoubtOnlyOf(two));
}

// A meter whose request 2 is answered, for its next StandIns askings, with
// request 9's answer: a late answer of request 9 come in request 2's usual
// answer time while request 2's own is held past the reads (nothing comes
// behind it).
class TStandInMeter : public TSlowMeter {
 public:
  TStandInMeter(int AnswerMs, int StandIns) : TSlowMeter(AnswerMs), FStandIns(StandIns) {}

 protected:
  TSimBytes Reply(const TSimBytes& Request) override {
    if (Request == TSimBytes{2} && FStandIns > 0) {
      --FStandIns;
      return {0xA0, 9};
    }
    return TSlowMeter::Reply(Request);
  }

 private:
  int FStandIns;
};

// Request 2, a meter's constant, read as a value that names nothing
// (ReadAnswer) while answers given up are in doubt. Two of request 9's,
// asked twice unchanged (the same answer to each): its two late answers,
// each taken by one reading of request 2 whose own is held too, agree on
// request 9's value; the readings after them, of request 2's own, are
// taken once three agree, more than request 9's answers that could have
// come (sooner than the doubt passes). One of request 9's:
// it comes once, so two readings that agree cannot both be it, and request
// 2 is read twice, as ever. Two of request 2's own: their late answers are
// the answer to the same question, and two readings agree.
TEST(LateLineAgree, TwoLateAnswersOfAnotherRequestNeverAgree) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> GivenUp;
    int StandIns;
    size_t Sent;
  };
  const TCase cases[] = {
      {"two of another request's answers in doubt, taken by both readings", {9, 9}, 2, 5},
      {"two of another request's answers in doubt, none taken", {9, 9}, 0, 3},
      {"one of another request's answers in doubt", {9}, 0, 2},
      {"two of the request's own answers in doubt", {2, 2}, 0, 2},
  };
  TFakeClock clock;
  TClockGuard guard{&clock};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStandInMeter meter(kAnswerMs, c.StandIns);
    TTestInstrument d(nullptr, 255, 1);
    OnLine(d, meter);
    for (uint8_t n : c.GivenUp) {
      if (n != 9) meter.Inject(TSimFaultKind::Silence);  // the meter answers no request 9
      GiveUp(d, n);
    }
    meter.ClearRequests();
    const bool doubt = d.AnswerInDoubt();
    EXPECT_EQ(ReadAnswer(d, [&] { return Ask(d, 2); }).value_or(-1), 2);
    EXPECT_EQ(meter.Requests().size(), c.Sent);
    EXPECT_EQ(d.AnswerInDoubt(), doubt);  // read without waiting the doubt out
  }
}

// A byte behind an answer (the answer refused for it, its repeat taken) is
// fewer than any whole answer the line took: dropped, it settles no answer
// given up, and another request's answer held meanwhile is still awaited.
TEST_F(LateLine, BytesBehindAnAnswerSettleNoAnswerGivenUp) {
  EXPECT_EQ(Ask(Dev, 2), 2);
  Meter.Inject(TSimFaultKind::Delay, 3000, 1);
  GiveUp(Dev, 1);
  ASSERT_TRUE(Dev.AnswerInDoubt());
  Meter.Inject(TSimFaultKind::Extra, 1);
  const uint32_t seen = Dev.LateAnswersSeen();
  EXPECT_EQ(Ask(Dev, 3), 3);
  ASSERT_GT(Dev.LateAnswersSeen(), seen);  // the byte behind the answer, dropped
  EXPECT_TRUE(Dev.AnswerInDoubt());
}

// A late answer taken for a later request and refused because it names
// another request (LateAnswerTaken) settles the answer it is; the refused
// request's own, dropped by the settle before the repeat, settles its own.
// Nothing is then outstanding (before, the refused one stayed so for its
// outstanding time and kept the line in doubt).
TEST_F(LateLine, AnAnswerNamingAnotherRequestSettlesItsOwn) {
  Meter.Inject(TSimFaultKind::Delay, 3 * static_cast<int>(kWaitMs));
  GiveUp(Dev, 1);
  uint8_t req = 2, a[2] = {0, 0};
  ASSERT_TRUE(Dev.Purge());
  ASSERT_TRUE(Dev.SENDBLOCK(&req, 1));
  ASSERT_TRUE(Dev.RECIVEBLOCK(a, 2, 3 * kWaitMs));
  ASSERT_EQ(a[1], 1);  // the answer of request 1
  Dev.LateAnswerTaken();
  Dev.RequestGivenUp();
  EXPECT_EQ(Dev.AnswersOutstanding(), 1u);
  Clock.Advance(kWaitMs);
  ASSERT_TRUE(Dev.Purge());  // request 2's own answer, dropped
  EXPECT_EQ(Dev.AnswersOutstanding(), 0u);
  EXPECT_FALSE(Dev.AnswerInDoubt());
}

// A driver whose poll ends with its exception (no repeat) gives the request
// up (HandleTCError). Its answer came whole and was refused (a bad check):
// on a line with nothing outstanding it is the request's own, damaged, and
// settles it, so that the next request goes out at once; with another
// request's answer outstanding (one given up before, still to come) it may
// be that one's, and the request's own stays outstanding as well.
TEST_F(LateLine, APollEndedByAnErrorGivesTheRequestUp) {
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "another answer outstanding" : "nothing outstanding");
    TSlowMeter meter(kAnswerMs);
    TTestInstrument d(nullptr, 255, 1);
    OnLine(d, meter);
    if (before) {
      meter.Inject(TSimFaultKind::Silence);
      GiveUp(d, 2);
    }
    meter.Inject(TSimFaultKind::BadCheck);
    EndPollOnItsAnswer(d);
    EXPECT_EQ(d.AnswersOutstanding(), before ? 2u : 0u);
    EXPECT_EQ(d.AnswerInDoubt(), before);
    const uint64_t from = MonoMs();
    EXPECT_EQ(ReadSureAnswer(d, [&] { return Ask(d, 3) == 3; }), true);
    if (!before) {
      EXPECT_LT(MonoMs() - from, kWaitMs);
    }
  }
}

// A line read that ends without its terminator (the meter's answer, here
// one without a CR). Where every answer of the protocol begins with a mark
// (Marked), what came is the request's own, damaged: with nothing
// outstanding it settles the request, and the next request goes out at
// once; with another request's answer outstanding it may be that one's,
// and the request's own stays outstanding as well. Without the mark it may
// be an answer cut short whose rest is still to come: outstanding.
TEST_F(LateLine, ALineReadWithoutItsEndIsTheRequestsOwnWhereAnswersAreMarked) {
  struct TCase {
    bool Marked, Before;
    uint32_t Outstanding;
  } cases[] = {{true, false, 0}, {true, true, 2}, {false, false, 1}, {false, true, 2}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Marked ? "marked" : "not marked") + (c.Before ? ", another outstanding" : ""));
    TSlowMeter meter(kAnswerMs);
    TTestInstrument d(nullptr, 255, 1);
    OnLine(d, meter);
    if (c.Before) {
      meter.Inject(TSimFaultKind::Silence);
      GiveUp(d, 2);
    }
    const uint8_t req = 1;
    std::string s;
    ASSERT_TRUE(d.Purge());
    ASSERT_TRUE(d.SENDBLOCK(&req, 1));
    ASSERT_FALSE(d.ReceiveUntil(s, '\r', c.Marked));
    EXPECT_EQ(s, std::string("\xA0\x01"));
    EXPECT_EQ(d.AnswersOutstanding(), c.Outstanding);
    EXPECT_EQ(d.AnswerInDoubt(), c.Outstanding > 0);
    if (c.Outstanding == 0) {
      const uint64_t from = MonoMs();
      EXPECT_TRUE(ReadSureAnswer(d, [&] { return Ask(d, 3) == 3; }));
      // the settle as long as the answer took (the line was seen quiet for
      // the rest of the read), then the answer
      EXPECT_LT(MonoMs() - from, kWaitMs);
    }
  }
}

// Answers refused whole on a line with nothing outstanding (every one fails
// its check) cost their attempts only: each request's attempts go out, and
// nothing stays in doubt for the next request, which is asked at once.
// Refused by a receive that failed part-way (the answer cut short), the
// request's own answer, or the rest of it, may still come: outstanding.
TEST_F(LateLine, AnswersRefusedWholeCostTheirAttemptsOnly) {
  // the meter's check: the answer names its request
  auto checked = [&](uint8_t N) {
    try {
      return RepeatAttempts(Dev, 3, [&] {
        uint8_t a[2] = {0, 0};
        if (!Dev.Purge() || !Dev.SENDBLOCK(&N, 1)) throw ETCError("can't send", ETCError::PathFailed);
        if (!Dev.RECIVEBLOCK(a, 2, kWaitMs)) throw ETCError("no answer", ETCError::AnswerFailed);
        if (Dev.MoreAfterAnswer()) throw ETCError("more bytes after the answer", ETCError::AnswerFailed);
        if (a[0] != 0xA0 || a[1] != N) throw ETCError("bad check", ETCError::AnswerFailed);
        return true;
      });
    } catch (const ETCError&) {
      return false;
    }
  };
  Meter.Inject({.Kind = TSimFaultKind::BadCheck, .Times = 6});
  for (uint8_t n = 1; n <= 2; ++n) {
    const uint64_t from = MonoMs();
    EXPECT_FALSE(ReadSureAnswer(Dev, [&] { return checked(n); }));
    EXPECT_LT(MonoMs() - from, 3 * (kWaitMs + 2 * kAnswerMs));
    EXPECT_EQ(Dev.AnswersOutstanding(), 0u);
  }
  EXPECT_EQ(Meter.Requests().size(), 6u);
  const uint64_t from = MonoMs();
  EXPECT_TRUE(ReadSureAnswer(Dev, [&] { return checked(3); }));
  EXPECT_LT(MonoMs() - from, kWaitMs);

  uint8_t req = 4, a[3];
  Meter.Inject(TSimFaultKind::Truncate, 1);
  ASSERT_TRUE(Dev.Purge());
  ASSERT_TRUE(Dev.SENDBLOCK(&req, 1));
  ASSERT_FALSE(Dev.RECIVEBLOCK(a, 2, kWaitMs));
  EXPECT_EQ(Dev.AnswersOutstanding(), 1u);
}

// Over a real TCP box on 127.0.0.1 (real time): every sixth answer held 5
// times the wait, overtaken and in order; no request takes another's answer.
// On a real line the time an answer takes varies (on a busy machine a clean
// answer may take longer than the wait), so a late answer can come in the
// usual answer time of a request whose own answer is slow: the requests are
// read as a driver whose answers name nothing reads them (ReadAnswer).
TEST(LateLineOverTCP, NoRequestTakesAnotherRequestsAnswer) {
  constexpr uint32_t kWait = 100;
  for (bool overtakable : {true, false}) {
    SCOPED_TRACE(overtakable ? "overtaken" : "in order");
    TSlowMeter meter(20);
    TSimNYLDTcpBox box(meter);
    box.Data.Start("127.0.0.1", 0);
    TTestInstrument d(nullptr, 255, 1);
    d.AddParameter("PORT", "TCP:127.0.0.1:" + std::to_string(box.Data.Port()));
    d.ReadParameters();
    d.DoIO();
    DelayEveryNth(meter, 6, 5 * kWait, overtakable);
    const TAsked asked = AskInTurn(d, 24, nullptr, 0, kWait, true);
    EXPECT_TRUE(asked.Wrong.empty()) << asked.Wrong.size() << " wrong, the first: " << asked.Wrong.front();
    EXPECT_GT(d.LateAnswersSeen(), 0u);
    EXPECT_GE(asked.Taken, 8);
    std::printf("[ %-9s ] %d of 24 requests answered, %u late answers seen\n", overtakable ? "overtaken" : "in order",
                asked.Taken, d.LateAnswersSeen());
  }
}

// A request the meter never answers, asked in every poll beside others
// (polls 3 s apart), is learned quiet as a request, not the whole line: a
// later request's answer given up (held 320 to 1400 ms, later answers may
// overtake it) keeps the line in doubt, and the next request, read as
// ReadAnswer reads a value that names nothing, never takes it. Also where
// the meter's answers take 250 ms.
TEST(LateLineQuiet, ARequestNeverAnsweredLowersNoProtectionAgainstAnothersLateAnswer) {
  TFakeClock clock;
  TClockGuard guard{&clock};
  for (int answerMs : {kAnswerMs, 250}) {
    int wrong = 0, taken = 0;
    for (int hold = 320; hold <= 1400; hold += 20) {
      SCOPED_TRACE(std::to_string(answerMs) + " ms answers, request 1 held " + std::to_string(hold) + " ms");
      TLiveMeter meter(answerMs);
      TTestInstrument d(nullptr, 255, 1);
      OnLine(d, meter);
      for (int poll = 0; poll < 8; ++poll) {
        EXPECT_EQ(Ask(d, 9), -1);
        for (uint8_t n = 2; n <= 4; ++n) ReadAnswer(d, [&] { return Ask(d, n); });
        clock.Advance(3000);
      }
      meter.Inject(TSimFaultKind::Delay, hold, 1);
      GiveUp(d, 1);
      const int got = ReadAnswer(d, [&] { return Ask(d, 2); }).value_or(-1);
      if (got >= 0) ++taken;
      if (got >= 0 && got != 2) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "of 55 holds, " << answerMs << " ms answers";
    EXPECT_GT(taken, 0);
  }
}

// One unit's late answer, found by a purge after another unit's request,
// cannot be told from that unit's own: it settles neither. Unit 2's answer
// held 3 s, then unit 1's held 1 s, unit 2 answers a request in time, and
// unit 1's answer is dropped at a purge: unit 2's answer is still
// outstanding, and unit 2's request answered by it (come in that request's
// usual answer time) is refused, never taken.
TEST(LateLineUnits, ALateAnswerOfAnUnknownUnitSettlesNoOtherUnitsAnswer) {
  TFakeClock clock;
  TClockGuard guard{&clock};
  for (int sendAt : {3010, 3020, 3030}) {
    SCOPED_TRACE("request 4 sent " + std::to_string(sendAt) + " ms after request 2");
    TSlowMeter meter(kAnswerMs);
    TTestInstrument d(nullptr, 255, 1);
    OnLine(d, meter);
    EXPECT_EQ(Ask(d, 1), 1);  // the device learns how long its answers take
    d.SetAnswerUnit(2);
    meter.Inject(TSimFaultKind::Delay, 3000, 1);
    const uint64_t sent2 = MonoMs();
    GiveUp(d, 2);
    d.SetAnswerUnit(1);
    meter.Inject(TSimFaultKind::Delay, 1000, 1);
    GiveUp(d, 1);
    d.SetAnswerUnit(2);
    EXPECT_EQ(Ask(d, 3), 3);
    clock.Advance(static_cast<int64_t>(sent2 + 1700 - MonoMs()));
    ASSERT_TRUE(d.Purge());  // unit 1's answer
    ASSERT_EQ(d.LateAnswersSeen(), 1u);
    EXPECT_TRUE(d.AnswerInDoubt());
    clock.Advance(static_cast<int64_t>(sent2 + static_cast<uint64_t>(sendAt) - MonoMs()));
    EXPECT_EQ(Ask(d, 4), 4);
  }
}

// Several units' answers held in one lump (in order): unit 1's, unit 2's
// and unit 1's again (unit N asks request N), come together and dropped at
// one purge. A counter that tells units apart settles each unit's answers
// where those before them end: nothing is left outstanding (before, only the
// head's unit was settled, unit 2's answer kept its unit in doubt its whole
// outstanding time). One that knows only unit 1's answers settles unit 1's
// at the head and stops at bytes of no unit it knows; one blind to units (it
// finds answers for either) settles nothing where both await.
TEST(LateLineUnits, ALumpOfSeveralUnitsAnswersSettlesEachUnitsOwn) {
  TFakeClock clock;
  TClockGuard guard{&clock};
  struct TCase {
    const char* Name;
    TNYLDevice::TAnswerCounter Counter;
    uint32_t Left;
  };
  auto ofUnits = [](bool Unit2Known) {
    return [Unit2Known](uint32_t Unit, const uint8_t* From, size_t Len) -> size_t {
      if (Unit == 2 && !Unit2Known) return 0;
      size_t whole = 0;
      while (2 * whole + 2 <= Len && From[2 * whole] == 0xA0 && From[2 * whole + 1] == Unit) ++whole;
      return whole;
    };
  };
  const TCase cases[] = {{"the counter tells units apart", ofUnits(true), 0},
                         {"the counter knows unit 1 only", ofUnits(false), 2},
                         {"the counter is blind to units", PairsFramed, 3}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSlowMeter meter(kAnswerMs);
    TTestInstrument d(nullptr, 255, 1);
    OnLine(d, meter);
    d.SetAnswerCounter(c.Counter);
    constexpr int kHoldMs = 10 * static_cast<int>(kWaitMs);
    meter.Inject(TSimFaultKind::Delay, kHoldMs);
    for (uint8_t n : {1, 2, 1}) {
      d.SetAnswerUnit(n);
      GiveUp(d, n);
    }
    ASSERT_EQ(d.AnswersOutstanding(), 3u);
    clock.Advance(kHoldMs);
    ASSERT_TRUE(d.Purge());
    EXPECT_EQ(d.LateAnswersSeen(), 1u);  // one lump
    EXPECT_EQ(d.AnswersOutstanding(), c.Left);
  }
}

// The outstanding answers past their bound: a unit's own oldest is
// dropped, never another unit's. Unit 1's answer given up after a long wait
// (outstanding for two minutes), then unit 2's given up 70 times after
// short waits: unit 1's answers are still in doubt.
TEST_F(LateLine, ManyGiveUpsOfOneUnitDropNothingOfAnother) {
  Dev.SetAnswerUnit(1);
  Meter.Inject(TSimFaultKind::Silence);
  uint8_t req = 1, a[2];
  ASSERT_TRUE(Dev.Purge());
  ASSERT_TRUE(Dev.SENDBLOCK(&req, 1));
  ASSERT_FALSE(Dev.RECIVEBLOCK(a, 2, 12000));
  Dev.SetAnswerUnit(2);
  req = 2;
  for (int n = 0; n < 70; ++n) {
    Meter.Inject(TSimFaultKind::Silence);
    ASSERT_TRUE(Dev.Purge());
    ASSERT_TRUE(Dev.SENDBLOCK(&req, 1));
    ASSERT_FALSE(Dev.RECIVEBLOCK(a, 2, 20));
  }
  Dev.SetAnswerUnit(1);
  EXPECT_TRUE(Dev.AnswerInDoubt());
}

// The answer wait is learned per unit: after unit 1's answer came 3 s late
// once, unit 1 is waited for that long (within its bound), unit 2 (never
// late) only for its protocol's wait. Once unit 1's answers, each waited
// for as its driver asks (AnswerWaitMs), have come in time for one
// outstanding time, it is waited for its protocol's wait again.
TEST_F(LateLine, TheAnswerWaitIsLearnedPerUnitAndForgotten) {
  Dev.SetAnswerUnit(1);
  Meter.Inject(TSimFaultKind::Delay, 3000, 1);
  GiveUp(Dev, 1);
  for (int32_t count = 0; count == 0;) {
    Clock.Advance(50);
    ASSERT_TRUE(Dev.WaitingData(count));
  }
  ASSERT_TRUE(Dev.Purge());
  ASSERT_EQ(Dev.LateAnswersSeen(), 1u);
  const uint32_t wait = Dev.AnswerWaitMs(kWaitMs);
  EXPECT_GT(wait, 3000u);
  EXPECT_LE(wait, kWaitMs + TNYLDevice::LateBoundMs);
  Dev.SetAnswerUnit(2);
  EXPECT_EQ(Dev.AnswerWaitMs(kWaitMs), kWaitMs);
  EXPECT_EQ(Ask(Dev, 2), 2);
  Dev.SetAnswerUnit(1);
  auto askWaiting = [&](uint8_t N) {
    uint8_t a[2] = {0, 0};
    ASSERT_TRUE(Dev.Purge());
    ASSERT_TRUE(Dev.SENDBLOCK(&N, 1));
    ASSERT_TRUE(Dev.RECIVEBLOCK(a, 2, Dev.AnswerWaitMs(kWaitMs)));
    ASSERT_FALSE(Dev.MoreAfterAnswer());
    EXPECT_EQ(a[1], N);
  };
  const uint64_t start = MonoMs();
  while (MonoMs() < start + TAnswerLedger::OutstandingMs(kWaitMs)) {
    EXPECT_GT(Dev.AnswerWaitMs(kWaitMs), 3000u);
    askWaiting(3);
    Clock.Advance(1000);
  }
  askWaiting(4);
  EXPECT_EQ(Dev.AnswerWaitMs(kWaitMs), kWaitMs);
}
