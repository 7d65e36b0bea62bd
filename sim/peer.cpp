/*
 * Turns requests into timed answer pieces. Datagrams arrive whole, while stream bytes are first
 * cut into requests by the model's RequestEnd; both then go through Process, which records the
 * request, picks a fault, asks the model and alters the frame. Settings, faults, records and
 * outlets share one lock. It is recursive, so a model hook that already runs under it may call the
 * locking methods, as Send is called from within Answer.
 */
#include "sim/peer.h"

#include <algorithm>
#include <chrono>

namespace {

// A stream whose model never finds a request end is not kept for ever.
constexpr size_t MaxPending = 1 << 20;

// Hooks return -1 for a byte the frame does not have. Testing the sign before the cast keeps that
// from becoming a huge offset.
bool Within(int At, const TSimBytes& Frame) { return At >= 0 && static_cast<size_t>(At) < Frame.size(); }

}  // namespace

// ---- faults ----

void TSimPeer::Inject(TSimFaultKind Kind, int Param, int Param2, int Times) {
  TSimFault f;
  f.Kind = Kind;
  f.Param = Param;
  f.Param2 = Param2;
  f.Times = Times;
  Inject(f);
}

void TSimPeer::InjectModel(int Code, int Param, int Param2, int Times) {
  TSimFault f;
  f.Kind = TSimFaultKind::Model;
  f.Code = Code;
  f.Param = Param;
  f.Param2 = Param2;
  f.Times = Times;
  Inject(f);
}

void TSimPeer::Inject(const TSimFault& Fault) {
  auto g = Hold();
  FFaults.Push(Fault);
}

void TSimPeer::ClearFaults() {
  auto g = Hold();
  FFaults.Clear();
}

void TSimPeer::ClearFaults(TSimFaultKind Kind) {
  auto g = Hold();
  FFaults.Clear(Kind);
}

size_t TSimPeer::PendingFaults() const {
  auto g = Hold();
  return FFaults.Size();
}

void TSimPeer::SetAnswerPlan(TSimAnswerPlan Plan) {
  auto g = Hold();
  FPlan = std::move(Plan);
}

void TSimPeer::SetRequestWatch(TSimRequestWatch Watch) {
  auto g = Hold();
  FWatch = std::move(Watch);
}

// ---- tagged values ----

void TSimPeer::SetTagged(bool On) {
  auto g = Hold();
  FTagged = On;
}

bool TSimPeer::Tagged() const {
  if (FTagOwner) return FTagOwner->Tagged();
  auto g = Hold();
  return FTagged;
}

// Only the pointer is kept, so Owner must outlive its use here. Passing nullptr returns the peer
// to its own tags.
void TSimPeer::TagThrough(TSimPeer* Owner) {
  auto g = Hold();
  FTagOwner = Owner;
}

std::optional<TSimTagged> TSimPeer::ReadTag(double Shown) const {
  auto g = Hold();
  return FTags.Read(Shown);
}

uint64_t TSimPeer::TagAnswers(const TSimTagKey& Key) const {
  auto g = Hold();
  return FTags.Answers(Key);
}

// Once an owner is set it alone decides whether to tag, and this peer's own flag is not looked at.
uint64_t TSimPeer::Tag(int Field, int64_t Unit, uint64_t Plain, int Digits, int64_t Index) {
  if (FTagOwner) return FTagOwner->Tag(Field, Unit, Plain, Digits, Index);
  if (!FTagged) return Plain;
  return FTags.Next({Field, Unit, Index}, Digits);
}

double TSimPeer::TagReal(int Field, int64_t Unit, double Plain, int64_t Index) {
  if (FTagOwner) return FTagOwner->TagReal(Field, Unit, Plain, Index);
  if (!FTagged) return Plain;
  // The six-digit tag 123456 becomes 1234.56.
  return static_cast<double>(FTags.Next({Field, Unit, Index}, 6)) / 100.0;
}

uint64_t TSimPeer::TagIn(int Field, int64_t Unit, uint64_t Plain, uint64_t Lo, uint64_t Hi,
                         const std::function<double(uint64_t)>& Shown, int64_t Index) {
  if (FTagOwner) return FTagOwner->TagIn(Field, Unit, Plain, Lo, Hi, Shown, Index);
  if (!FTagged) return Plain;
  return FTags.NextIn({Field, Unit, Index}, Lo, Hi, Shown).value_or(Plain);
}

bool TSimPeer::TakeFault(bool ForConnection, TSimFault& F, int64_t Unit) {
  // One queue serves two uses: the comparison lets connections see only Refuse faults and answers
  // only the others. Connections pass unit -1, so a Refuse fault has to leave Unit negative to
  // fit.
  return FFaults.Take(F, [&](const TSimFault& f) {
    return (f.Kind == TSimFaultKind::Refuse) == ForConnection && (f.Unit < 0 || f.Unit == Unit);
  });
}

// ---- the fault queue ----

void TSimFaultQueue::Push(const TSimFault& Fault) {
  if (Fault.Times != 0) FFaults.push_back(Fault);
}

void TSimFaultQueue::Clear(TSimFaultKind Kind) {
  std::erase_if(FFaults, [&](const TSimFault& f) { return f.Kind == Kind; });
}

// Makes one pass over the whole queue and does not stop at the entry it takes, because waiting
// entries further back must count this answer too. A second entry that is already due keeps its
// place, uncounted, for the next answer.
bool TSimFaultQueue::Take(TSimFault& Fault, const std::function<bool(const TSimFault&)>& Fits) {
  bool taken = false;
  for (auto it = FFaults.begin(); it != FFaults.end();) {
    if (Fits && !Fits(*it)) {
      ++it;
    } else if (it->After > 0) {
      --it->After;
      ++it;
    } else if (taken) {
      ++it;
    } else {
      taken = true;
      Fault = *it;
      // With Every at 3 the entry waits for 2 more answers after each hit, so it applies to
      // answers 1, 4, 7 and so on.
      if (it->Every > 1) it->After = it->Every - 1;
      // A negative Times is never counted down, so such an entry stays until it is cleared.
      if (it->Times > 0 && --it->Times == 0)
        it = FFaults.erase(it);
      else
        ++it;
    }
  }
  return taken;
}

// ---- recording ----

std::vector<TSimBytes> TSimPeer::Requests() const {
  auto g = Hold();
  return FRequests;
}

std::vector<TSimBytes> TSimPeer::TakeRequests() {
  auto g = Hold();
  std::vector<TSimBytes> out;
  // Swapping under the lock means no request can be recorded between the copy and the clearing and
  // get lost.
  out.swap(FRequests);
  return out;
}

void TSimPeer::ClearRequests() {
  auto g = Hold();
  FRequests.clear();
}

bool TSimPeer::WaitForRequests(size_t Count, int TimeoutMs) const {
  auto g = Hold();
  // The wait releases the lock so that a front's thread can record meanwhile. It releases one
  // level only, so the caller must not hold the lock already.
  return FRecorded.wait_for(g, std::chrono::milliseconds(TimeoutMs), [&] { return FRequests.size() >= Count; });
}

void TSimPeer::SetRecording(bool On) {
  auto g = Hold();
  FRecording = On;
}

// ---- connections ----

int TSimPeer::Connections() const {
  auto g = Hold();
  return FConnections;
}

bool TSimPeer::Connected() const {
  auto g = Hold();
  return FOpen > 0;
}

void TSimPeer::SetReading(bool On) {
  auto g = Hold();
  FReading = On;
}

bool TSimPeer::Reading() const {
  auto g = Hold();
  return FReading;
}

bool TSimPeer::Send(const TSimBytes& Bytes) {
  auto g = Hold();
  // The push happens with the lock held, and the last entry is the front attached most recently.
  return !FOutlets.empty() && FOutlets.back()->Push(Bytes);
}

void TSimPeer::Attach(ISimOutlet* Outlet) {
  auto g = Hold();
  // The peer does not own the outlet, which must be detached before it is destroyed.
  FOutlets.push_back(Outlet);
}

void TSimPeer::Detach(ISimOutlet* Outlet) {
  auto g = Hold();
  std::erase(FOutlets, Outlet);
}

std::vector<TSimChunk> TSimPeer::Connect() {
  auto g = Hold();
  ++FConnections;
  // Counted before the refusal is decided, so the Disconnect that follows a refused connection
  // balances it.
  ++FOpen;
  TSimFault f;
  if (TakeFault(true, f)) {
    TSimChunk close;
    close.Close = true;
    return {close};
  }
  // A refused connection never gets here, so a model that resets its state in Greeting does not do
  // so for it.
  TSimBytes greeting = Greeting();
  if (greeting.empty()) return {};
  TSimChunk c;
  c.Bytes = std::move(greeting);
  return {c};
}

void TSimPeer::Disconnect() {
  auto g = Hold();
  if (FOpen > 0) --FOpen;
  OnDisconnect();
}

// ---- answering ----

std::vector<TSimChunk> TSimPeer::HandleFrame(const uint8_t* Req, size_t Len) {
  auto g = Hold();
  return Process(TSimBytes(Req, Req + Len));
}

std::vector<TSimChunk> TSimPeer::FeedStream(const uint8_t* Buf, size_t Len) {
  auto g = Hold();
  return FeedStream(FStream, Buf, Len);
}

std::vector<TSimChunk> TSimPeer::FeedStream(TSimStream& Stream, const uint8_t* Buf, size_t Len) {
  auto g = Hold();
  TSimBytes& p = Stream.Pending;
  p.insert(p.end(), Buf, Buf + Len);
  std::vector<TSimChunk> out;
  while (!p.empty()) {
    TSimCut cut = RequestEnd(p);
    if (cut.Kind == TSimCut::TKind::Noise) {
      // At least one byte is dropped even for a noise length of 0, otherwise the loop would never
      // end; the upper bound keeps the erase inside the buffer.
      p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(std::clamp<size_t>(cut.Len, 1, p.size())));
      continue;
    }
    if (cut.Kind == TSimCut::TKind::Close) {
      p.clear();
      TSimChunk close;
      close.Close = true;
      out.push_back(close);
      break;
    }
    // A length of 0 or beyond the pending bytes is treated like an unfinished request: the bytes
    // stay and are tried again with the next ones.
    if (cut.Kind == TSimCut::TKind::More || cut.Len == 0 || cut.Len > p.size()) break;
    TSimBytes req(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(cut.Len));
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(cut.Len));
    auto part = Process(req);
    out.insert(out.end(), part.begin(), part.end());
    // Requests that arrived behind one whose answer closes the connection are dropped unanswered.
    if (!out.empty() && out.back().Close) {
      p.clear();
      break;
    }
  }
  // Past 1048576 bytes everything pending is dropped, not only the oldest part.
  if (p.size() > MaxPending) p.clear();
  return out;
}

std::vector<TSimChunk> TSimPeer::Process(const TSimBytes& Req) {
  if (FRecording) {
    // Recording comes before any fault, so requests met with silence are recorded too and wake
    // WaitForRequests.
    FRequests.push_back(Req);
    FRecorded.notify_all();
  }
  const int64_t unit = UnitOf(Req);
  if (FWatch) FWatch(Req, unit);
  TSimFault f;
  bool fault = TakeFault(false, f, unit);
  auto is = [&](TSimFaultKind K) { return fault && f.Kind == K; };
  // A queued silence returns before the model is asked, so the request changes nothing in the
  // model. Silence chosen by the plan comes after Answer, when the model has already acted on the
  // request.
  if (is(TSimFaultKind::Silence)) return {};

  TSimAnswer a;
  bool error = false;
  if (is(TSimFaultKind::ErrorAnswer)) {
    // When the model has no error answer the usual one is given, yet the fault has been used up.
    a.Frame = ErrorAnswer(Req, f.Param);
    error = !a.Frame.empty();
  }
  if (!error) a = Answer(Req);
  // the unit after the answer: a request that selects a meter names it only
  // once answered
  if (!fault && FPlan && !a.Frame.empty()) fault = FPlan(Req, UnitOf(Req), f);
  if (is(TSimFaultKind::Silence)) return {};
  std::vector<TSimChunk> out;
  if (a.Frame.empty()) {
    // With no bytes to carry it, the close travels in an empty piece of its own.
    if (a.Close) {
      out.emplace_back();
      out.back().Close = true;
    }
    return out;
  }
  TSimBytes& frame = a.Frame;

  // protocol fields
  if (is(TSimFaultKind::Model)) {
    // Seal runs only when the model reports a change.
    if (ApplyFault(f, frame, Req)) Seal(frame, Req);
  } else if (is(TSimFaultKind::WrongAddress) && Within(AddressAt(frame), frame)) {
    uint8_t& b = frame[static_cast<size_t>(AddressAt(frame))];
    b = static_cast<uint8_t>(f.Param ? f.Param : b + 1);
    Seal(frame, Req);
  } else if (is(TSimFaultKind::WrongSequence) && Within(SequenceAt(frame), frame)) {
    uint8_t& b = frame[static_cast<size_t>(SequenceAt(frame))];
    // The previous number of 0 wraps to 255. Sealing afterwards keeps the check byte right, so the
    // sequence is the only thing wrong.
    b = static_cast<uint8_t>(f.Param ? f.Param : b - 1);
    Seal(frame, Req);
  } else if (is(TSimFaultKind::BadCheck) && Within(CheckAt(frame), frame)) {
    uint8_t& b = frame[static_cast<size_t>(CheckAt(frame))];
    // Not sealed again, as that would repair the damage.
    b = static_cast<uint8_t>(b + 1);
  }

  if (is(TSimFaultKind::Late)) {
    TSimBytes stale;
    int at = SequenceAt(frame);
    if (f.Param2 == 1) {
      // an earlier answer of the same length to another request
      auto it = FLastBySize.find(frame.size());
      if (it != FLastBySize.end())
        for (const auto& [request, answer] : it->second)
          if (request != Req && !answer.empty()) {
            stale = answer;
            break;
          }
    } else if (Within(at, frame)) {
      // An answer with sequence 5 is preceded by a copy that says 4, sealed to look whole.
      stale = frame;
      stale[static_cast<size_t>(at)] = static_cast<uint8_t>(stale[static_cast<size_t>(at)] - 1);
      Seal(stale, Req);
    } else {
      // Empty before the first answer, in which case no stale piece is sent.
      stale = FLastAnswer;
    }
    if (!stale.empty()) {
      out.emplace_back();
      out.back().Bytes = std::move(stale);
    }
  }
  // Kept before bytes are added, cut or split, so a later stale answer has its full length.
  FLastAnswer = frame;
  // the last two answers of each length, to two different requests
  auto& same = FLastBySize[frame.size()];
  // Moves the old entry back only for a different request. After requests A, B, B the entries are
  // B and A, so one for another request remains.
  if (same[0].first != Req) same[1] = std::move(same[0]);
  same[0] = {Req, frame};

  // the bytes on the way
  if (is(TSimFaultKind::Extra) && f.Param > 0) frame.insert(frame.end(), static_cast<size_t>(f.Param), 0xEE);
  if (is(TSimFaultKind::Truncate) && f.Param >= 0 && static_cast<size_t>(f.Param) < frame.size())
    frame.resize(static_cast<size_t>(f.Param));
  // With Param 3 an 8-byte frame goes out as 3 and 5 bytes. A cut at 0 or past the end leaves the
  // frame in one piece.
  if (is(TSimFaultKind::Split) && f.Param > 0 && static_cast<size_t>(f.Param) < frame.size()) {
    TSimChunk first, rest;
    first.Bytes.assign(frame.begin(), frame.begin() + f.Param);
    rest.Bytes.assign(frame.begin() + f.Param, frame.end());
    rest.DelayMs = f.Param2;
    out.push_back(std::move(first));
    out.push_back(std::move(rest));
  } else {
    TSimChunk c;
    c.Bytes = std::move(frame);
    if (is(TSimFaultKind::Delay)) {
      c.DelayMs = f.Param;
      c.Overtakable = f.Param2 == 1;
    }
    if (is(TSimFaultKind::Late)) c.DelayMs = f.Param;
    c.Marked = is(TSimFaultKind::Marked);
    out.push_back(std::move(c));
  }
  // Set on the last piece, so that the pieces before it still go out.
  out.back().Close = a.Close;
  size_t chars = Req.size();
  for (const auto& c : out) chars += c.Bytes.size();
  // Delays count from the previous piece, so adding the line time to the first one shifts them
  // all. The count takes in the request, a stale answer and bytes added by faults.
  out.front().DelayMs += WireMs(chars);
  return out;
}
