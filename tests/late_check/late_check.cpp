#include "tests/late_check/late_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <tuple>

#include "core/device/data_source.h"
#include "framework/line/answer_ledger.h"
#include "framework/line/nyl_device.h"
#include "framework/line/whole_read.h"
#include "platform/rtl/clock.h"
#include "sim/line/nyl_inproc.h"
#include "tests/support/fake_archive_store.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/hex_text.h"
#include "tests/support/tcp_box_line.h"

namespace {

// An answer the schedule held: when its request came and for how long.
struct THeld {
  int64_t AtMs, HoldMs;
  int64_t WaitMs = 0;        // its request's wait in the protocol
  int64_t DeviceWaitMs = 0;  // what the device waited for it
};

// A request as the instrument saw it come, and what the schedule did to its answer.
struct TRequestSeen {
  int64_t AtMs = 0;
  int64_t Unit = -1;
  int Poll = 0;
  int Held = -1;  // index in TRunSeen::Held
  bool Answered = false, Lost = false;
  int64_t GivenUpMs = -1;   // when a receive of the device failed after waiting for its answer
  int64_t NextMs = -1;      // when the device sent its next request (or its poll ended)
  int64_t ProtoWaitMs = 0;  // the protocol's wait for its answer
  // What the device waited for its answer: to the receive that gave it up,
  // else to the next request or the end of the poll.
  int64_t WaitMs() const { return (GivenUpMs >= 0 ? GivenUpMs : NextMs) - AtMs; }
};

// The device's in-process line (TLine: straight on the instrument's line
// or through the TCP box), telling when a receive waited and failed: the
// moment the device gave up the answer it waited for.
// With a least wait (a schedule's NeverForget), every receive waits at
// least that long.
template <class TLine>
class TWatchedLine : public TLine {
 public:
  TWatchedLine(TSimInstrument& Instrument, std::function<void()> GaveUp, const int64_t* LeastWaitMs = nullptr)
      : TLine(Instrument), FGaveUp(std::move(GaveUp)), FLeastWaitMs(LeastWaitMs) {}
  bool ReceiveBlock(uint8_t* Buf, uint16_t Len, uint32_t LimitMs) override {
    const uint64_t from = MonoMs();
    if (FLeastWaitMs != nullptr && LimitMs > 0)
      LimitMs = std::max<uint32_t>(LimitMs, static_cast<uint32_t>(*FLeastWaitMs));
    const bool ok = TLine::ReceiveBlock(Buf, Len, LimitMs);
    if (!ok && MonoMs() > from) FGaveUp();
    return ok;
  }
  bool WaitReadable(uint32_t Ms) override {
    if (FLeastWaitMs != nullptr && Ms > 0) Ms = std::max<uint32_t>(Ms, static_cast<uint32_t>(*FLeastWaitMs));
    return TLine::WaitReadable(Ms);
  }

 private:
  std::function<void()> FGaveUp;
  const int64_t* FLeastWaitMs;
};

// What one poll showed.
struct TPollSeen {
  int64_t StartMs = 0, EndMs = 0;
  std::vector<std::optional<double>> Shown;  // per channel: its value when shown Ok
  size_t Rows = 0;                           // archive rows stored so far
};

using TRowId = std::tuple<std::string, int32_t, int64_t, int32_t>;  // device, type, minute, field

// A stored archive field and the tag it carries.
struct TRowSeen {
  double Value;
  std::optional<TSimTagged> Tag;
};

// What the device waited for each request it gave up, by the request's bytes.
using TWaits = std::map<TSimBytes, int64_t>;

// One run of a model.
struct TRunSeen {
  std::vector<TPollSeen> Polls;
  std::vector<std::vector<std::optional<TSimTagged>>> Tags;  // per poll and channel
  std::map<TRowId, TRowSeen> Rows;
  std::vector<THeld> Held;  // each with its request's wait in the protocol
  std::vector<TRequestSeen> Requests;
  int64_t StopMs = -1;              // when the faults ended
  int Lost = 0;                     // answers lost
  TWaits Waits;                     // the waits of the requests given up in it, at their first give-up
  int64_t LongestSilentWaitMs = 0;  // the device's longest wait for an answer that never came
  int64_t BoxFaultWaitMs = 0;       // the box's wait, when a reply of the UDP box was held or lost
  bool TcpBox = false;              // the device is behind the converter box over TCP
  int NeverDueAfter = -2;           // the poll after which the device was never due again (-1: never due)
};

// How long a device waits for a reply of the converter box over UDP: a box
// reply's hold is that many times this.
constexpr int64_t kBoxWaitMs = TNYLDUDPDevice::DefaultAnswerTimeout;

// What a run without faults tells of each channel.
struct TChannelCal {
  std::optional<TSimTagKey> Key;       // every value shown carries a tag of this field, and it moves
  std::optional<TSimTagKey> ConstKey;  // the value shown carries a tag of this field, read once
  std::optional<double> Constant;      // the one value shown, untagged
  int FirstOk = -1;                    // the first poll it is shown Ok
};

struct TCalibration {
  std::vector<TChannelCal> Channels;
  std::map<TRowId, TRowSeen> Rows;
  std::vector<size_t> RowsPerPoll;
  int64_t CleanMaxMs = 0;
  int Rounds = 1;
  int WaitMs = 0;  // the wait for an answer
  TWaits Waits;    // each request's own wait, from a poll whose answers are all lost
};

std::string NeverDueText(int After) {
  return "reads: not due within " + std::to_string(kNeverDueMs / 1000) + " s " +
         (After < 0 ? std::string("of the start") : "after poll " + std::to_string(After));
}

int64_t Minute(double T) { return static_cast<int64_t>(T * 1440.0 + 0.5); }

std::string KeyText(const TSimTagKey& K) {
  return "field " + std::to_string(K.Field) + " unit " + std::to_string(K.Unit) + " index " + std::to_string(K.Index);
}

std::string TagText(double V, const std::optional<TSimTagged>& T) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", V);
  if (!T) return std::string(buf) + " (no answer gave it)";
  return std::string(buf) + " (" + KeyText(T->Key) + ", answer " + std::to_string(T->Count) + ")";
}

std::string ChannelText(const TLateChannel& C) {
  return "channel " + std::to_string(C.DType) + "," + std::to_string(C.Addr);
}

// Polls polls, or as many as begin within ForMs of the first one's start
// (ForMs > 0). A hold is that many times its request's own wait in its
// protocol: as Waits gives it, else WaitMs (never as the device waited in
// the run: a wait the device learned from late answers would lengthen the
// holds and their budgets with it).
TRunSeen Run(const TLateModel& M, const TLateSchedule& S, int WaitMs, const TWaits& Waits, int Polls,
             int64_t ForMs = 0) {
  // the seam set for this run only
  struct TAgreeSeam {
    explicit TAgreeSeam(bool On) { gAnyReadingsAgreeForTest = On; }
    ~TAgreeSeam() { gAnyReadingsAgreeForTest = false; }
  } seam(S.AnyReadingsAgree);
  TLateRig rig = M.Make();
  TRunSeen seen;
  if (!rig.Rig || !rig.Rig->Created()) return seen;
  TSimInstrument& line = *rig.Line;
  seen.TcpBox = rig.Box == TLateBox::Tcp;
  line.SetTagged(!S.Plain);
  line.SetRecording(false);
  auto unitAt = [&](int I) { return I >= 0 && static_cast<size_t>(I) < M.Units.size() ? M.Units[I] : INT64_MIN; };
  std::mt19937_64 rng(S.Seed * 0x9E3779B97F4A7C15ull + 1);
  int answers = 0, poll = 0;
  bool stopped = false, lateOnceDone = false, deaf = false;
  const bool trace = std::getenv("LATE_CHECK_TRACE") != nullptr;
  auto traceLog = [&] {
    if (!trace) return;
    for (const std::string& l : rig.Rig->TakeDebug()) std::printf("        %s\n", l.c_str());
  };
  // The protocol's waits, by request: a hold is that many times its request's wait.
  TWaits waits = Waits;
  std::optional<TSimBytes> lastRequest;
  std::set<TSimBytes> asked;  // requests asked so far (LoseFirstAskings)
  auto ended = [&](int64_t AtMs) {
    if (seen.Requests.empty() || seen.Requests.back().NextMs >= 0) return;
    TRequestSeen& r = seen.Requests.back();
    r.NextMs = AtMs;
    // only a give-up the line saw tells the request's own wait: the time to
    // the next request also holds the settle and the doubt waits after the
    // give-up (seconds, for an answer awaited 56 ms), and a hold of that many
    // times it would outlast what any line keeps looking for; the first
    // give-up of a request tells the wait of a device that has seen no
    // answer late (a probe run's)
    if (lastRequest && r.GivenUpMs >= 0) seen.Waits.emplace(*lastRequest, r.WaitMs());
  };
  int64_t longestHoldMs = 0;  // NeverForget: the least wait of every receive
  const auto gaveUp = [&] {
    if (!seen.Requests.empty() && seen.Requests.back().GivenUpMs < 0 && seen.Requests.back().NextMs < 0)
      seen.Requests.back().GivenUpMs = static_cast<int64_t>(MonoMs());
  };
  const int64_t* leastWait = S.NeverForget ? &longestHoldMs : nullptr;
  // behind the UDP box the device keeps the line it has, the box's
  if (rig.Box == TLateBox::None)
    rig.Rig->SetLine(std::make_unique<TWatchedLine<TSimNYLLine>>(line, gaveUp, leastWait));
  else if (rig.Box == TLateBox::Tcp)
    rig.Rig->SetLine(std::make_unique<TWatchedLine<TInProcTcpBoxLine>>(line, gaveUp, leastWait));
  line.SetRequestWatch([&](const TSimBytes& R, int64_t Unit) {
    traceLog();
    ended(static_cast<int64_t>(MonoMs()));
    lastRequest = R;
    seen.Requests.push_back({static_cast<int64_t>(MonoMs()), Unit, poll});
    auto known = waits.find(R);
    seen.Requests.back().ProtoWaitMs = known != waits.end() ? known->second : WaitMs;
    if (trace)
      std::printf("%8lld poll %d unit %lld: %s\n", static_cast<long long>(MonoMs()), poll, static_cast<long long>(Unit),
                  Hex(TSimBytes(R.begin(), R.begin() + std::min<size_t>(R.size(), 12))).c_str());
  });
  // The schedule's faults for an answer of the instrument, or (FromBox) for
  // a reply of the UDP box to one of its commands, whose wait is the box's;
  // one count of answers for both.
  const auto planFor = [&](bool FromBox) {
    return [&, FromBox](const TSimBytes& Request, int64_t Unit, TSimFault& F) {
      if (S.On == (FromBox ? TLateFaultsOn::Line : TLateFaultsOn::Box)) return false;
      ++answers;
      TRequestSeen* request = FromBox || seen.Requests.empty() ? nullptr : &seen.Requests.back();
      if (!FromBox && S.LoseFirstAskings && asked.insert(Request).second) {
        ++seen.Lost;
        if (request) request->Lost = true;
        F.Kind = TSimFaultKind::Silence;
        return true;
      }
      if (request) request->Answered = true;
      if (!FromBox && ((S.SilentUnit >= 0 && Unit == unitAt(S.SilentUnit)) || deaf)) {
        F.Kind = TSimFaultKind::Silence;
        return true;
      }
      if (stopped) return false;
      if (!FromBox && S.BadCheckUnit >= 0 && Unit == unitAt(S.BadCheckUnit)) {
        F.Kind = TSimFaultKind::BadCheck;
        return true;
      }
      if (S.LossDenom > 0 && rng() % static_cast<uint64_t>(S.LossDenom) == 0) {
        ++seen.Lost;
        if (request) request->Lost = true;
        if (FromBox) seen.BoxFaultWaitMs = kBoxWaitMs;
        if (trace) std::printf("         lost%s\n", FromBox ? " (the box's reply)" : "");
        F.Kind = TSimFaultKind::Silence;
        return true;
      }
      double times = 0;
      if (!FromBox && S.LateOnceUnit >= 0 && Unit == unitAt(S.LateOnceUnit)) {
        if (lateOnceDone) return false;
        lateOnceDone = true;
        times = S.MaxTimes;
      } else if (S.HoldUnit < 0 || Unit == unitAt(S.HoldUnit)) {
        const bool held = (S.Denom > 0 && rng() % static_cast<uint64_t>(S.Denom) == 0) ||
                          (S.EveryNth > 0 && answers % S.EveryNth == 0);
        if (held) times = S.MinTimes + (S.MaxTimes - S.MinTimes) * static_cast<double>(rng() % 1000) / 999.0;
      }
      // an answer no hold took may get a copy of the answer before ahead
      // of it (the sim's Late fault: the peer's previous answer first, its
      // own Param ms after that), its own counted as held that long
      bool copy = false;
      if (times <= 0 && !FromBox &&
          ((S.CopyDenom > 0 && rng() % static_cast<uint64_t>(S.CopyDenom) == 0) ||
           (S.CopyEveryNth > 0 && answers % S.CopyEveryNth == 0))) {
        copy = true;
        times = S.CopyMinTimes + (S.CopyMaxTimes - S.CopyMinTimes) * static_cast<double>(rng() % 1000) / 999.0;
      }
      if (times <= 0) return false;
      F.Kind = copy ? TSimFaultKind::Late : TSimFaultKind::Delay;
      const int64_t proto = FromBox ? kBoxWaitMs : seen.Requests.empty() ? WaitMs : seen.Requests.back().ProtoWaitMs;
      F.Param = static_cast<int>(times * static_cast<double>(proto));
      F.Param2 = copy ? (S.CopySameLength ? 1 : 0) : S.Overtake ? 1 : 0;
      seen.Held.push_back({static_cast<int64_t>(MonoMs()), F.Param, proto});
      longestHoldMs = std::max<int64_t>(longestHoldMs, F.Param);
      if (request) request->Held = static_cast<int>(seen.Held.size()) - 1;
      if (FromBox) seen.BoxFaultWaitMs = kBoxWaitMs;
      if (trace && copy)
        std::printf("         %s first, its own %d ms later\n",
                    S.CopySameLength ? "an earlier answer of its length" : "the answer before", F.Param);
      if (trace && !copy)
        std::printf("         held %d ms%s%s\n", F.Param, F.Param2 ? " overtaken" : "",
                    FromBox ? " (the box's reply)" : "");
      return true;
    };
  };
  line.SetAnswerPlan(planFor(false));
  if (rig.UdpBox) rig.UdpBox->Box.SetAnswerPlan(planFor(true));
  for (const TLateChannel& c : M.Channels) rig.Rig->Channel(c.DType, c.Addr);
  if (trace) rig.Rig->Param("DEBUG", Variant(int32_t{2}));
  rig.Rig->Start();
  const int64_t runFrom = static_cast<int64_t>(MonoMs());
  const auto elapsed = [&] { return static_cast<int64_t>(MonoMs()) - runFrom; };
  for (int p = 0; ForMs > 0 ? elapsed() < ForMs : p < Polls; ++p) {
    // As the polling thread does: the rest of the line's pass after a poll,
    // then a look every idle pause until the device is due (NeedIO); a
    // device not due within kNeverDueMs is polled no more.
    if (p > 0) rig.Rig->Advance(M.StepMs);
    const int64_t lookFrom = elapsed();
    while (!rig.Rig->Device().NeedIO() && elapsed() - lookFrom < kNeverDueMs && (ForMs <= 0 || elapsed() < ForMs))
      rig.Rig->Advance(kIdlePauseMs);
    if (ForMs > 0 && elapsed() >= ForMs) break;
    if (!rig.Rig->Device().NeedIO()) {
      seen.NeverDueAfter = p - 1;
      break;
    }
    poll = p;
    TPollSeen onePoll;
    onePoll.StartMs = static_cast<int64_t>(MonoMs());
    if (trace) std::printf("%8lld poll %d starts\n", static_cast<long long>(onePoll.StartMs), p);
    rig.Rig->Poll(false);
    onePoll.EndMs = static_cast<int64_t>(MonoMs());
    ended(onePoll.EndMs);
    traceLog();
    if (trace) std::printf("%8lld poll %d ends\n", static_cast<long long>(onePoll.EndMs), p);
    if (S.SilentAfterGiveUp) deaf = deaf || !seen.Held.empty() || seen.Lost > 0;
    if (p == S.StopAfter) {
      stopped = true;
      seen.StopMs = onePoll.EndMs;
    }
    std::vector<std::optional<TSimTagged>> tags;
    for (const TLateChannel& c : M.Channels) {
      const bool ok = rig.Rig->Ready(c.DType, c.Addr) && rig.Rig->ChannelState(c.DType, c.Addr) == stOk;
      const double v = rig.Rig->Number(c.DType, c.Addr);
      onePoll.Shown.push_back(ok ? std::optional(v) : std::nullopt);
      tags.push_back(ok ? line.ReadTag(v) : std::nullopt);
    }
    if (rig.Archives) onePoll.Rows = rig.Rig->Store().Data.size();
    seen.Polls.push_back(std::move(onePoll));
    seen.Tags.push_back(std::move(tags));
  }
  if (rig.Archives)
    for (const TFakeArchiveStore::TRow& r : rig.Rig->Store().Data)
      if (r.Val) seen.Rows[{r.DevID, r.RecTypeID, Minute(r.Time), r.ParamID}] = {*r.Val, line.ReadTag(*r.Val)};
  line.SetAnswerPlan({});
  line.SetRequestWatch({});
  if (rig.UdpBox) rig.UdpBox->Box.SetAnswerPlan({});
  for (const TRequestSeen& r : seen.Requests)
    if (r.Held >= 0) seen.Held[static_cast<size_t>(r.Held)].DeviceWaitMs = r.WaitMs();
  if (const auto* d = dynamic_cast<const TNYLDevice*>(&rig.Rig->Device()))
    seen.LongestSilentWaitMs = static_cast<int64_t>(d->LongestSilentWaitMs());
  return seen;
}

TCalibration Calibrate(const TLateModel& M, bool Plain) {
  TLateSchedule none;
  none.Plain = Plain;
  const TRunSeen clean = Run(M, none, 0, {}, M.Polls);
  TCalibration cal;
  cal.WaitMs = M.WaitMs;
  // Each request's wait, from a poll whose answers are all lost: a line
  // keeps an answer given up outstanding twelve of its request's own waits, so
  // a hold of a request with a short wait counts in that wait, not in the
  // model's longest or mean one.
  TLateSchedule lost;
  lost.LossDenom = 1;
  lost.On = TLateFaultsOn::Line;
  const TRunSeen probe = Run(M, lost, 0, {}, 1);
  cal.Waits = probe.Waits;
  // and of the requests such a poll never reaches, from a run that loses
  // each request's first asking (no answer ever comes late there: each
  // wait is the protocol's, none learned)
  TLateSchedule firsts;
  firsts.LoseFirstAskings = true;
  firsts.On = TLateFaultsOn::Line;
  for (const auto& [request, wait] : Run(M, firsts, 0, {}, M.Polls).Waits) cal.Waits.emplace(request, wait);
  if (cal.WaitMs <= 0) {
    // the wait, from the same poll: the longest the device waited for an
    // answer there (a request whose wait the run has not seen yet is held
    // in that), else the poll's time per answer lost (which holds the
    // settles and pauses after each too)
    if (probe.LongestSilentWaitMs > 0)
      cal.WaitMs = static_cast<int>(probe.LongestSilentWaitMs);
    else if (!probe.Polls.empty() && probe.Lost > 0)
      cal.WaitMs = static_cast<int>((probe.Polls[0].EndMs - probe.Polls[0].StartMs) / probe.Lost);
    cal.WaitMs = std::max(cal.WaitMs, 20);
  }
  cal.Rounds = M.Rounds > 0 ? M.Rounds : std::max<int>(1, static_cast<int>(M.Units.size()));
  for (const TPollSeen& p : clean.Polls) {
    cal.CleanMaxMs = std::max(cal.CleanMaxMs, p.EndMs - p.StartMs);
    cal.RowsPerPoll.push_back(p.Rows);
  }
  cal.Rows = clean.Rows;
  for (size_t c = 0; c < M.Channels.size(); ++c) {
    TChannelCal ch;
    std::set<TSimTagKey> keys;
    std::set<uint64_t> counts;
    std::set<double> values;
    bool untagged = false;
    for (size_t p = 0; p < clean.Polls.size(); ++p) {
      if (!clean.Polls[p].Shown[c]) continue;
      if (ch.FirstOk < 0) ch.FirstOk = static_cast<int>(p);
      values.insert(*clean.Polls[p].Shown[c]);
      if (const auto& t = clean.Tags[p][c]) {
        keys.insert(t->Key);
        counts.insert(t->Count);
      } else {
        untagged = true;
      }
    }
    if (!untagged && keys.size() == 1 && counts.size() > 1) ch.Key = *keys.begin();
    if (!untagged && keys.size() == 1 && counts.size() == 1) ch.ConstKey = *keys.begin();
    if (keys.empty() && values.size() == 1) ch.Constant = *values.begin();
    cal.Channels.push_back(ch);
  }
  return cal;
}

std::mutex gCalLock;
std::map<std::pair<std::string, bool>, TCalibration> gCal;  // by model and Plain
std::map<std::string, TLateWorst> gWorst;

const TCalibration& CalibrationOf(const TLateModel& M, bool Plain = false) {
  std::lock_guard<std::mutex> g(gCalLock);
  auto it = gCal.find({M.Key, Plain});
  if (it == gCal.end()) it = gCal.emplace(std::pair<std::string, bool>(M.Key, Plain), Calibrate(M, Plain)).first;
  return it->second;
}

}  // namespace

bool TLateSchedule::Reads() const {
  const bool rare = (Denom == 0 || Denom >= 7) && (EveryNth == 0 || EveryNth >= 7);
  return rare && LossDenom == 0 && BadCheckUnit < 0 && MaxTimes <= 10 && CopyDenom == 0 && CopyEveryNth == 0;
}

std::string TLateSchedule::Text() const {
  std::string t = Name.empty() ? "seed " + std::to_string(Seed) : Name;
  if (Denom) t += ", held 1/" + std::to_string(Denom);
  if (EveryNth) t += ", every " + std::to_string(EveryNth) + "th held";
  if (Denom || EveryNth || LateOnceUnit >= 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " %.1f-%.1f waits", MinTimes, MaxTimes);
    t += buf;
    t += Overtake ? " overtaken" : " in order";
  }
  if (HoldUnit >= 0) t += " (unit " + std::to_string(HoldUnit) + " only)";
  if (CopyDenom || CopyEveryNth) {
    t += CopySameLength ? ", an earlier answer of the same length ahead of " : ", the answer before ahead of ";
    if (CopyDenom) t += "1/" + std::to_string(CopyDenom) + (CopyEveryNth ? " and " : "");
    if (CopyEveryNth) t += "every " + std::to_string(CopyEveryNth) + "th";
    char buf[64];
    std::snprintf(buf, sizeof buf, ", its own %.1f-%.1f waits later", CopyMinTimes, CopyMaxTimes);
    t += buf;
  }
  if (LossDenom) t += ", lost 1/" + std::to_string(LossDenom);
  if (SilentUnit >= 0) t += ", unit " + std::to_string(SilentUnit) + " silent";
  if (BadCheckUnit >= 0) t += ", unit " + std::to_string(BadCheckUnit) + " fails its check";
  if (LateOnceUnit >= 0) t += ", unit " + std::to_string(LateOnceUnit) + " late once";
  if (StopAfter >= 0) t += ", faults end after poll " + std::to_string(StopAfter);
  if (SilentAfterGiveUp) t += ", silent after the first fault";
  if (NeverForget) t += ", a wait that never forgets";
  if (AnyReadingsAgree) t += ", any two readings agree";
  if (Plain) t += ", untagged";
  if (On == TLateFaultsOn::Line) t += ", the line's answers only";
  if (On == TLateFaultsOn::Box) t += ", the box's replies only";
  return t;
}

TLateSchedule ScheduleOf(uint64_t Seed, const TLateModel& Model) {
  std::mt19937_64 rng(Seed);
  TLateSchedule s;
  s.Seed = Seed;
  const int units = static_cast<int>(Model.Units.size());
  static constexpr int kDenoms[] = {3, 7, 13};
  const int kind = static_cast<int>(rng() % 10);
  s.Overtake = rng() % 2 == 1;
  s.MaxTimes = 1.2 + 8.8 * static_cast<double>(rng() % 1000) / 999.0;
  s.StopAfter = Model.Polls * 2 / 3;
  auto rareHolds = [&] {
    if (rng() % 2 == 0)
      s.Denom = rng() % 2 == 0 ? 7 : 13;
    else
      s.EveryNth = 7 + static_cast<int>(rng() % 7);
  };
  if (kind <= 3) {
    s.Denom = kDenoms[rng() % 3];
  } else if (kind <= 6) {
    s.EveryNth = 3 + static_cast<int>(rng() % 11);
  } else if (kind == 7) {
    rareHolds();
    s.LossDenom = 5 + static_cast<int>(rng() % 16);
  } else if (kind == 8 && units >= 2) {
    rareHolds();
    // the unit stays silent after the holds end: its polls are back to its
    // attempts once the line forgot the late answers
    s.SilentUnit = static_cast<int>(rng() % static_cast<uint64_t>(units));
  } else if (kind == 9 && units >= 2) {
    const int u = static_cast<int>(rng() % static_cast<uint64_t>(units));
    if (rng() % 2 == 0) {
      s.BadCheckUnit = u;
    } else {
      s.LateOnceUnit = u;
      s.MaxTimes = 10;
    }
  } else {
    rareHolds();
  }
  if (units >= 2 && s.SilentUnit < 0 && s.BadCheckUnit < 0 && s.LateOnceUnit < 0 && rng() % 4 == 0)
    s.HoldUnit = static_cast<int>(rng() % static_cast<uint64_t>(units));
  return s;
}

const char* OracleName(TLateOracle O) {
  return O == TLateOracle::NeverWrong ? "never wrong" : O == TLateOracle::Reads ? "reads" : "costs";
}

std::vector<std::string> TLateFindings::All() const {
  std::vector<std::string> all = Wrong;
  all.insert(all.end(), Reads.begin(), Reads.end());
  all.insert(all.end(), Costs.begin(), Costs.end());
  return all;
}

TLateFindings CheckLate(const TLateModel& M, const TLateSchedule& S) {
  const TCalibration& cal = CalibrationOf(M, S.Plain);
  const TRunSeen run = Run(M, S, cal.WaitMs, cal.Waits, M.Polls);
  TLateFindings found;
  std::vector<std::string>& wrong = found.Wrong;
  if (run.Polls.empty() && run.NeverDueAfter == -1) return {{}, {NeverDueText(-1)}, {}};
  if (run.Polls.empty()) return {{"no device for the model key"}, {}, {}};
  // a row whose device shows nothing without faults checks nothing
  if (M.Shows &&
      std::none_of(cal.Channels.begin(), cal.Channels.end(), [](const TChannelCal& C) { return C.FirstOk >= 0; }))
    return {{"no channel shown without faults: the model's row sets up no working device"}, {}, {}};
  auto at = [](size_t P) { return "poll " + std::to_string(P) + ": "; };

  // Untagged (Plain), a value the instrument moves in time may differ from
  // the run without faults' constant in a run that takes longer: there a
  // value is wrong where it is another channel's constant, the value a late
  // answer of another request that agreed would show.
  std::set<double> constants;
  for (const TChannelCal& ch : cal.Channels)
    if (ch.Constant) constants.insert(*ch.Constant);
  // never wrong: the values shown
  for (size_t p = 0; p < run.Polls.size(); ++p)
    for (size_t c = 0; c < M.Channels.size(); ++c) {
      const std::optional<double>& v = run.Polls[p].Shown[c];
      if (!v) continue;
      const TChannelCal& ch = cal.Channels[c];
      const std::optional<TSimTagged>& t = run.Tags[p][c];
      // a field answered more often than its digits can count gives 10^k: no tag to judge by
      if (!t && TSimTags::Digits(*v) == "1") continue;
      const std::optional<TSimTagKey> key = ch.Key ? ch.Key : ch.ConstKey;
      if (key && (!t || t->Key != *key))
        wrong.push_back(at(p) + ChannelText(M.Channels[c]) + " shows " + TagText(*v, t) + ", not " + KeyText(*key));
      else if (!key && ch.Constant && !t && *v != *ch.Constant && (!S.Plain || constants.count(*v) != 0))
        wrong.push_back(at(p) + ChannelText(M.Channels[c]) + " shows " + TagText(*v, t) + ", not " +
                        TagText(*ch.Constant, std::nullopt));
    }
  // never wrong: the archive fields stored
  for (const auto& [id, row] : run.Rows) {
    auto it = cal.Rows.find(id);
    if (it == cal.Rows.end()) continue;
    const auto& [dev, type, minute, field] = id;
    const std::string name = "record " + dev + " type " + std::to_string(type) + " minute " + std::to_string(minute) +
                             " field " + std::to_string(field);
    if (it->second.Tag) {
      if (!row.Tag || row.Tag->Key != it->second.Tag->Key)
        wrong.push_back(name + " stored " + TagText(row.Value, row.Tag) + ", not " + KeyText(it->second.Tag->Key));
    } else if (!row.Tag && row.Value != it->second.Value) {
      wrong.push_back(name + " stored " + TagText(row.Value, row.Tag) + ", not " +
                      TagText(it->second.Value, std::nullopt));
    }
  }

  std::vector<std::string>& unread = found.Reads;
  std::vector<std::string>& slow = found.Costs;
  // a device the polling thread never finds due again reads nothing more
  if (run.NeverDueAfter >= 0) unread.push_back(NeverDueText(run.NeverDueAfter));
  const bool budgeted = S.Reads();
  // An answer given up is outstanding as long as the line keeps it (a
  // number of its request's waits, within bounds).
  const auto outstandingAfter = [](int64_t WaitMs) {
    return static_cast<int64_t>(TAnswerLedger::OutstandingMs(static_cast<uint64_t>(WaitMs)));
  };
  // What a wait for an answer at time T may cost: its request's wait in
  // the protocol, or what the device waited, up to the longest hold of the
  // answers seen late within one outstanding time before T (a wait learned
  // from late answers; one that outlives that time is not budgeted: a wait
  // that never forgets fails). Never the device's own wait alone, which
  // would budget itself.
  const auto budgetedWait = [&](int64_t ProtoMs, int64_t DeviceMs, int64_t T) {
    int64_t learned = ProtoMs;
    for (const THeld& h : run.Held) {
      const int64_t came = h.AtMs + h.HoldMs;
      if (came <= T && T < came + outstandingAfter(h.WaitMs)) learned = std::max(learned, h.HoldMs);
    }
    return std::max(ProtoMs, std::min(DeviceMs, learned));
  };
  // A unit that never answers, or whose answers are refused, costs each
  // poll at most its attempts: RETRY + 1 of its requests' waits (the
  // longest of them, as budgeted above) and the protocol's pause before
  // each repeat; a silent one besides one outstanding time of such a
  // request once in the run, not in every poll.
  const auto unitWait = [&](int Index, int Poll) {
    int64_t w = 0;
    for (const TRequestSeen& r : run.Requests) {
      if (r.Unit != M.Units[static_cast<size_t>(Index)]) continue;
      w = std::max(w, r.ProtoWaitMs);
      if (r.Poll == Poll) w = std::max(w, budgetedWait(r.ProtoWaitMs, r.WaitMs(), r.AtMs));
    }
    return w;
  };
  const auto attempts = [&](int64_t WaitMs) {
    return static_cast<int64_t>(M.Retry + 1) * WaitMs + static_cast<int64_t>(M.Retry) * M.RepeatPauseMs;
  };
  const auto silentCost = [&](int Poll) { return S.SilentUnit >= 0 ? attempts(unitWait(S.SilentUnit, Poll)) : 0; };
  int64_t silentOnce = S.SilentUnit >= 0 ? outstandingAfter(unitWait(S.SilentUnit, -1)) : 0;
  const auto refusedCost = [&](int Poll) { return S.BadCheckUnit >= 0 ? attempts(unitWait(S.BadCheckUnit, Poll)) : 0; };
  // spends Over from a budget left, down to 0; what it spent
  const auto spend = [](int64_t& Over, int64_t& Left) {
    const int64_t spent = std::min(std::max<int64_t>(Over, 0), Left);
    Left -= spent;
    Over -= spent;
    return spent;
  };
  // reads: every value shown, and read again, within 5 rounds
  const int window = 5 * cal.Rounds;
  if (budgeted && S.SilentUnit < 0) {
    for (size_t c = 0; c < M.Channels.size(); ++c) {
      const TChannelCal& ch = cal.Channels[c];
      if (ch.FirstOk < 0) continue;
      const size_t due = static_cast<size_t>(ch.FirstOk + window);
      if (due >= run.Polls.size()) continue;
      bool shown = false;
      for (size_t p = 0; p <= due && !shown; ++p) shown = run.Polls[p].Shown[c].has_value();
      if (!shown) {
        unread.push_back("reads: " + ChannelText(M.Channels[c]) + " not shown by poll " + std::to_string(due));
        continue;
      }
      if (!ch.Key) continue;
      // a moving value is read again in every window of 5 rounds
      std::optional<uint64_t> last;
      size_t lastNew = 0;
      for (size_t p = 0; p < run.Polls.size(); ++p) {
        const auto& t = run.Tags[p][c];
        if (t && (!last || t->Count != *last)) {
          last = t->Count;
          lastNew = p;
        }
        if (last && p - lastNew > static_cast<size_t>(window)) {
          unread.push_back("reads: " + ChannelText(M.Channels[c]) + " not read again from poll " +
                           std::to_string(lastNew) + " to " + std::to_string(p));
          break;
        }
      }
    }
    // archives: a poll that stores records without faults stores some
    for (size_t k = 0; k < cal.RowsPerPoll.size() && k < run.Polls.size(); ++k) {
      const size_t before = k == 0 ? 0 : cal.RowsPerPoll[k - 1];
      if (cal.RowsPerPoll[k] <= before) continue;
      const size_t due = std::min(run.Polls.size() - 1, k + static_cast<size_t>(window));
      const size_t had = k == 0 ? 0 : run.Polls[k - 1].Rows;
      if (run.Polls[due].Rows <= had && had < cal.RowsPerPoll[k])
        unread.push_back("reads: nothing stored from poll " + std::to_string(k) + " to " + std::to_string(due) +
                         " (without faults " + std::to_string(cal.RowsPerPoll[k] - before) + " rows in poll " +
                         std::to_string(k) + ")");
    }
  }
  // reads and costs: what a poll may take. Each held answer may cost its
  // hold and two of its request's waits in the protocol, spent in the poll
  // it was held in or in later ones until one outstanding time after it
  // came; a poll takes its time without faults and what it spends of that.
  // Behind the converter box over TCP an answer held past the device's wait
  // was given up with a receive that timed out, which closes the connection
  // until the next line operation: what comes meanwhile is lost, and the
  // line keeps the answer in doubt its outstanding time, which it may cost
  // besides.
  std::vector<int64_t> left;
  for (const THeld& h : run.Held)
    left.push_back(h.HoldMs + 2 * budgetedWait(h.WaitMs, h.DeviceWaitMs, h.AtMs) +
                   (run.TcpBox && h.DeviceWaitMs < h.HoldMs ? outstandingAfter(h.WaitMs) : 0));
  // The faults end after poll StopAfter and the last held answer: the line
  // is back to its time without faults one outstanding time later, counted
  // from the end of a wait in full (a request refused before its own answer
  // could come keeps that answer outstanding as long as one given up at the
  // end of its wait).
  int64_t quietFrom = run.StopMs, longestWait = 0;
  for (const THeld& h : run.Held) quietFrom = std::max(quietFrom, h.AtMs + h.HoldMs);
  for (const TRequestSeen& r : run.Requests)
    if (r.Held >= 0 || r.Lost) longestWait = std::max(longestWait, r.ProtoWaitMs);
  longestWait = std::max(longestWait, run.BoxFaultWaitMs);
  const int64_t outstanding = outstandingAfter(longestWait);
  // The line is not read between polls: what of a held answer the line has
  // not read when its poll ends (all of it, where it comes after that poll)
  // waits there until the next poll finds it, however long after it came
  // that poll begins (when the device is due again), and that poll may
  // spend what is left of its cost.
  std::vector<size_t> foundIn(run.Held.size(), run.Polls.size());
  for (size_t i = 0; i < run.Held.size(); ++i)
    for (size_t p = 0; p < run.Polls.size() && foundIn[i] == run.Polls.size(); ++p)
      if (run.Polls[p].StartMs >= run.Held[i].AtMs + run.Held[i].HoldMs) foundIn[i] = p;
  int64_t worst = 0;
  for (size_t p = 0; p < run.Polls.size(); ++p) {
    const TPollSeen& poll = run.Polls[p];
    const int64_t took = poll.EndMs - poll.StartMs;
    worst = std::max(worst, took);
    if (run.StopMs >= 0 && poll.StartMs >= quietFrom + longestWait + outstanding) {
      // A poll that begins with fewer archive rows stored than the run
      // without faults had by then back-fills records its archive pass read
      // late for the faults: its work is not that of the same poll without
      // faults, and it may take longer by what the held answers have left
      // of their cost.
      int64_t over = took - cal.CleanMaxMs - silentCost(static_cast<int>(p)), backFill = 0;
      spend(over, silentOnce);
      for (size_t i = 0; i < run.Held.size(); ++i)
        if (foundIn[i] == p) spend(over, left[i]);
      if (over > 0 && p > 0 && p - 1 < cal.RowsPerPoll.size() && run.Polls[p - 1].Rows < cal.RowsPerPoll[p - 1])
        for (int64_t& l : left) backFill += spend(over, l);
      if (over > 0)
        slow.push_back(at(p) + "took " + std::to_string(took) + " ms " + std::to_string(poll.StartMs - quietFrom) +
                       " ms after the last fault, more than " + std::to_string(took - over) + " ms" +
                       (backFill > 0 ? " (a back-fill)" : "") + (S.SilentUnit >= 0 ? ", a silent unit" : ""));
      continue;
    }
    const bool refused = S.BadCheckUnit >= 0 && (run.StopMs < 0 || poll.StartMs < run.StopMs);
    if (!budgeted && !refused) continue;
    const int64_t unitsCost = silentCost(static_cast<int>(p)) + (refused ? refusedCost(static_cast<int>(p)) : 0);
    const int64_t onceBefore = silentOnce;
    int64_t over = took - cal.CleanMaxMs - unitsCost, budget = 0;
    spend(over, silentOnce);
    int held = 0;
    for (size_t i = 0; i < run.Held.size(); ++i) {
      const THeld& h = run.Held[i];
      if (h.AtMs > poll.EndMs || (h.AtMs + h.HoldMs + outstanding < poll.StartMs && foundIn[i] != p)) continue;
      ++held;
      budget += left[i];
      spend(over, left[i]);
    }
    if (over > 0)
      slow.push_back(
          at(p) + "took " + std::to_string(took) + " ms, more than " +
          std::to_string(cal.CleanMaxMs + unitsCost + onceBefore + budget) + " ms (" + std::to_string(cal.CleanMaxMs) +
          " without faults, " + std::to_string(held) + " answers held costing at most " + std::to_string(budget) +
          " ms" +
          (S.SilentUnit >= 0 ? ", a silent unit's attempts " + std::to_string(silentCost(static_cast<int>(p))) +
                                   " ms and its outstanding time once, " + std::to_string(onceBefore) + " ms left"
                             : "") +
          (refused ? ", a refused unit's attempts " + std::to_string(refusedCost(static_cast<int>(p))) + " ms" : "") +
          ")");
  }
  if (!S.SilentAfterGiveUp && !S.AnyReadingsAgree) {  // a line broken on purpose tells nothing of the model
    std::lock_guard<std::mutex> g(gCalLock);
    TLateWorst& w = gWorst[M.Key];
    w.CleanMs = cal.CleanMaxMs;
    w.WaitMs = cal.WaitMs;
    if (worst > w.WorstMs) {
      w.WorstMs = worst;
      w.WorstSeed = S.Seed;
    }
    if (budgeted && worst > w.WorstRareMs) {
      w.WorstRareMs = worst;
      w.WorstRareSeed = S.Seed;
    }
  }
  return found;
}

int TaggedChannels(const TLateModel& M) {
  const TCalibration& cal = CalibrationOf(M);
  return static_cast<int>(std::count_if(cal.Channels.begin(), cal.Channels.end(),
                                        [](const TChannelCal& C) { return C.Key || C.ConstKey; }));
}

TLateWorst WorstPoll(const std::string& Key) {
  std::lock_guard<std::mutex> g(gCalLock);
  auto it = gWorst.find(Key);
  return it == gWorst.end() ? TLateWorst{} : it->second;
}

TLateFigures FiguresOf(const TLateModel& M, const TLateSchedule& S, int64_t ForMs) {
  const TCalibration& cal = CalibrationOf(M, S.Plain);
  const TRunSeen run = Run(M, S, cal.WaitMs, cal.Waits, 0, ForMs);
  TLateFigures f;
  f.Polls = static_cast<int>(run.Polls.size());
  f.Held = static_cast<int>(run.Held.size());
  for (size_t p = 0; p < run.Polls.size(); ++p) {
    f.LongestPollMs = std::max(f.LongestPollMs, run.Polls[p].EndMs - run.Polls[p].StartMs);
    for (const std::optional<double>& v : run.Polls[p].Shown) f.Values += v.has_value() ? 1 : 0;
    f.Rows = run.Polls[p].Rows;
    if (p > 0) f.GapsMs.push_back(run.Polls[p].StartMs - run.Polls[p - 1].EndMs);
  }
  return f;
}

int64_t RunMs(const TLateModel& M, int64_t ForMs) {
  if (M.OwnPeriodMs <= M.StepMs) return ForMs;
  return ForMs / M.StepMs * M.OwnPeriodMs;
}
