// The simulated-peer base. A peer records every request it saw, keeps one
// locked queue of faults to put into its next answers, and answers through
// its instrument model. A model is a sub-class that only answers requests:
// it tells where a request ends in a byte stream (RequestEnd) and what the
// answer to a whole request is (Answer). The few protocol faults (bad check
// byte, wrong address or sequence, error answer) are applied through small
// hooks the model states once (CheckAt, AddressAt, SequenceAt, Seal,
// ErrorAnswer). The fronts (sim/line.h in-process, sim/fronts.h pty, UDP and
// TCP) hand requests to the peer and carry its answer pieces back.
//
// A model's own settings are guarded by the peer's lock: setters take Hold(),
// the hooks run with it held. A model, in short:
//
//   class TSimMeter : public TSimPeer {
//    public:
//     void SetValue(uint8_t V) { auto g = Hold(); FValue = V; }
//    protected:
//     TSimCut RequestEnd(const TSimBytes& P) override {  // stream fronts
//       if (P[0] != 0x10) return TSimCut::Noise(1);
//       return P.size() < 5 ? TSimCut::NeedMore() : TSimCut::Request(5);
//     }
//     TSimAnswer Answer(const TSimBytes& Req) override {  // no bytes: silence
//       TSimAnswer a;
//       if (Req.size() != 5 || Sum(Req) != Req[4]) return a;
//       a.Frame = {0x68, Req[1], Req[2], FValue, 0};
//       Seal(a.Frame, Req);
//       return a;
//     }
//     int CheckAt(const TSimBytes& F) const override { return int(F.size()) - 1; }
//     int AddressAt(const TSimBytes&) const override { return 1; }
//     int SequenceAt(const TSimBytes&) const override { return 2; }
//     void Seal(TSimBytes& F, const TSimBytes&) const override { F.back() = Sum(F); }
//     uint8_t FValue = 0;
//   };
//
// and where it is served: TSimLine (in-process, fake time), TSimPtyFront,
// TSimUdpFront or TSimTcpFront (sim/fronts.h); for kelva-sim a row beside
// the model and one line in sim/models.cpp (sim/models.h). A peer without a
// model answers from a script (sim/script_peer.h).
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/tags.h"

using TSimBytes = std::vector<uint8_t>;

// The head bytes of a frame followed by its data, made at their full size.
// (A braced list followed by an insert makes g++ 12 warn of bounds it
// misreads at -O2: -Warray-bounds.)
template <class TData>
TSimBytes SimFrame(std::initializer_list<uint8_t> Head, const TData& Data) {
  TSimBytes f(Head.size() + Data.size());
  std::copy(Head.begin(), Head.end(), f.begin());
  std::copy(Data.begin(), Data.end(), f.begin() + static_cast<std::ptrdiff_t>(Head.size()));
  return f;
}

enum class TSimFaultKind {
  Silence,        // no answer
  Delay,          // the answer after Param ms; Param2 1: later answers may overtake it (else they
                  // come after it, as on one line)
  Truncate,       // the answer cut to its first Param bytes
  BadCheck,       // the check byte (CheckAt) is one off
  WrongAddress,   // the address byte (AddressAt) is Param, or one more when Param is 0
  WrongSequence,  // the sequence byte (SequenceAt) is Param, or the previous number when Param is 0
  ErrorAnswer,    // the model's error answer with code Param (requests it has none for are answered as usual)
  Split,          // the first Param bytes, then the rest after Param2 ms
  Late,           // a late answer first (the answer with the previous sequence number, or the
                  // peer's previous answer when the model has no sequence; Param2 1: the last
                  // answer of the same length to another request, none when there is none), then
                  // the right one after Param ms
  Extra,          // Param bytes EEh more after the answer, in the same piece
  Marked,         // the answer carries a damaged (marked) character: shown by in-process stream lines only
  Refuse,         // connection fronts: the next connection is closed at once, without a greeting
  Model,          // a fault of the model's own (Code), applied by its ApplyFault
};

// One entry of the fault queue. Times: how many answers (connections for
// Refuse) get it; -1 every one from now on. After: how many answers pass
// unharmed before it applies. Every: above 1, it applies to every Every-th
// answer only (the others pass unharmed and count as After does). Unit: at
// 0 or above, it applies to the answers of that unit only (UnitOf: a meter
// or slave of a line), the others pass unharmed and count nothing.
struct TSimFault {
  TSimFaultKind Kind = TSimFaultKind::Silence;
  int Param = 0;
  int Param2 = 0;
  int Times = 1;
  int Code = 0;  // Model faults: the model's code
  int After = 0;
  int Every = 0;
  int64_t Unit = -1;
};

// The queue of faults a simulated peer puts into its next answers, in the
// order injected. Its owner locks it.
class TSimFaultQueue {
 public:
  // Queues a fault (Times 0: none).
  void Push(const TSimFault& Fault);
  void Clear() { FFaults.clear(); }
  void Clear(TSimFaultKind Kind);
  size_t Size() const { return FFaults.size(); }
  // One answer: the first entry that Fits and is due is taken once (and
  // dropped when its Times are used up); the entries that Fit but wait count
  // the answer. False when none is due.
  bool Take(TSimFault& Fault, const std::function<bool(const TSimFault&)>& Fits = {});

 private:
  std::deque<TSimFault> FFaults;
};

// One piece of an answer as the transport carries it: sent DelayMs after the
// previous piece (the first after the request).
struct TSimChunk {
  TSimBytes Bytes;
  int DelayMs = 0;
  bool Marked = false;  // carries a damaged character (in-process stream lines)
  bool Close = false;   // connection fronts: the connection ends after this piece
  // Later pieces (of later answers) may arrive before this one; otherwise
  // pieces arrive in the order sent, as on one line.
  bool Overtakable = false;
};

// A model's answer to one whole request. No bytes: silence.
struct TSimAnswer {
  TSimBytes Frame;
  bool Close = false;  // connection fronts: end the connection after the answer
};

// Where the first request among a stream's pending bytes ends.
struct TSimCut {
  enum class TKind { More, Request, Noise, Close };
  TKind Kind = TKind::More;
  size_t Len = 0;
  // The request is not whole yet.
  static TSimCut NeedMore() { return {TKind::More, 0}; }
  // The first Len bytes are one request.
  static TSimCut Request(size_t Len) { return {TKind::Request, Len}; }
  // The first Len bytes are noise and are dropped unanswered.
  static TSimCut Noise(size_t Len) { return {TKind::Noise, Len}; }
  // The stream cannot be understood: its pending bytes are dropped and a
  // connection front ends the connection.
  static TSimCut Close() { return {TKind::Close, 0}; }
};

// The pending bytes of one stream (each stream front keeps its own).
struct TSimStream {
  TSimBytes Pending;
};

// A front that can carry bytes the peer sends on its own (unsolicited).
class ISimOutlet {
 public:
  virtual ~ISimOutlet() = default;
  virtual bool Push(const TSimBytes& Bytes) = 0;
};

class TSimPeer {
 public:
  TSimPeer() = default;
  virtual ~TSimPeer() = default;
  TSimPeer(const TSimPeer&) = delete;
  TSimPeer& operator=(const TSimPeer&) = delete;

  // ---- faults ----
  // Queues a fault for the next Times answers (Times < 0: every answer).
  // Answers take the first queued fault other than Refuse, connections the
  // first Refuse; each in the order injected.
  void Inject(TSimFaultKind Kind, int Param = 0, int Param2 = 0, int Times = 1);
  void Inject(const TSimFault& Fault);
  void ClearFaults();
  void ClearFaults(TSimFaultKind Kind);
  size_t PendingFaults() const;
  // Queues a fault of the model's own (Model) with its Code.
  void InjectModel(int Code, int Param = 0, int Param2 = 0, int Times = 1);
  // A plan that decides the faults of answers beside the queue: asked for
  // every answer the model gives (not for silence) that no queued fault
  // took, with the request and the unit it is for (UnitOf); true puts F
  // into the answer (Silence, Delay, BadCheck ...). An empty plan: none.
  using TSimAnswerPlan = std::function<bool(const TSimBytes& Request, int64_t Unit, TSimFault& F)>;
  void SetAnswerPlan(TSimAnswerPlan Plan);
  // Told of every whole request as it comes, answered or not, with the unit
  // it is for (UnitOf), before the model answers it. An empty watch: none.
  using TSimRequestWatch = std::function<void(const TSimBytes& Request, int64_t Unit)>;
  void SetRequestWatch(TSimRequestWatch Watch);

  // ---- tagged values (sim/tags.h) ----
  // On: the models that tag their values give every value field a tag in
  // place of its value.
  void SetTagged(bool On);
  bool Tagged() const;
  // The field and count a shown or stored value names (none: no tag given).
  std::optional<TSimTagged> ReadTag(double Shown) const;
  // How many times the field Key was answered.
  uint64_t TagAnswers(const TSimTagKey& Key) const;
  // A peer answering behind Owner (a slave of several on one line): it tags
  // while Owner does, with Owner's tags, so that Owner reads them back.
  void TagThrough(TSimPeer* Owner);

  // ---- recording ----
  // Every request seen, whole, in order.
  std::vector<TSimBytes> Requests() const;
  // The requests seen so far, and forgets them.
  std::vector<TSimBytes> TakeRequests();
  void ClearRequests();
  // Waits (real time) until at least Count requests are recorded; false
  // when TimeoutMs passed first.
  bool WaitForRequests(size_t Count, int TimeoutMs) const;
  // Off: requests are not kept (long runs, benchmarks).
  void SetRecording(bool On);

  // ---- connections and unsolicited bytes ----
  // Connections accepted so far (refused ones too), and whether one is open.
  int Connections() const;
  bool Connected() const;
  // Off: the fronts stop reading requests (they pile up in the transport).
  void SetReading(bool On);
  bool Reading() const;
  // Sends bytes of the peer's own through the front attached last; false
  // when there is none or it could not send them (no client yet, closed).
  bool Send(const TSimBytes& Bytes);

  // ---- the fronts' side ----
  // Answers one whole request (a datagram).
  std::vector<TSimChunk> HandleFrame(const uint8_t* Req, size_t Len);
  // Takes bytes of a stream; answers each request they complete.
  std::vector<TSimChunk> FeedStream(TSimStream& Stream, const uint8_t* Buf, size_t Len);
  // The same on the peer's own stream.
  std::vector<TSimChunk> FeedStream(const uint8_t* Buf, size_t Len);
  // A new connection: its greeting, or one closing piece when refused. Every
  // Connect is followed by one Disconnect when the connection ends.
  std::vector<TSimChunk> Connect();
  void Disconnect();
  void Attach(ISimOutlet* Outlet);
  void Detach(ISimOutlet* Outlet);

  // Its answers go out on a serial line, behind a box that hands them to
  // whichever client it serves when they come (a held answer goes to a
  // client that connected meanwhile); else an answer belongs to the
  // connection of its request and ends with it.
  virtual bool AnswersOnALine() const { return false; }

  // ---- the console of kelva-sim ----
  // A line telling what a request was, for the console ("" to say nothing).
  virtual std::string Describe(const TSimBytes& /*Request*/) { return ""; }
  // Runs a console command; its reply line, or "" when the model has no such
  // command.
  virtual std::string Command(const std::string& /*Line*/) { return ""; }
  // The code of a fault of the model's own by its console name (the "fault"
  // command takes it beside the base's kinds); -1 when the model has none.
  virtual int ModelFault(const std::string& /*Name*/) const { return -1; }

 protected:
  // ---- the instrument model (hooks run with the peer's lock held) ----
  // Where the first request among Pending (never empty) ends. Without an
  // override every piece of the stream is one request.
  virtual TSimCut RequestEnd(const TSimBytes& Pending) { return TSimCut::Request(Pending.size()); }
  // The answer to one whole request.
  virtual TSimAnswer Answer(const TSimBytes& Request) = 0;
  // The protocol's error answer to Request with Code; none (empty) when the
  // protocol has no error answer for it.
  virtual TSimBytes ErrorAnswer(const TSimBytes& /*Request*/, int /*Code*/) { return {}; }
  // Offsets of the check byte, the address byte and the sequence byte in an
  // answer frame; -1 when it has none.
  virtual int CheckAt(const TSimBytes& /*Frame*/) const { return -1; }
  virtual int AddressAt(const TSimBytes& /*Frame*/) const { return -1; }
  virtual int SequenceAt(const TSimBytes& /*Frame*/) const { return -1; }
  // The unit (meter address) a whole request is for; -1 when the model
  // does not tell.
  virtual int64_t UnitOf(const TSimBytes& /*Request*/) { return -1; }
  // The value of a field of an answer: Plain while tags are off, else the
  // tag of the field's next answer in Digits significant digits (3 to 7).
  // Each answer asks once for each of its value fields; fields of too few
  // digits for a tag (a status byte, a flag) keep their plain value.
  uint64_t Tag(int Field, int64_t Unit, uint64_t Plain, int Digits, int64_t Index = 0);
  // The same for a field that carries a real number (a float of the
  // protocol): a tag of 6 digits in hundredths.
  double TagReal(int Field, int64_t Unit, double Plain, int64_t Index = 0);
  // The same for a field whose driver shows Shown(raw) of a raw value in
  // Lo .. Hi (sim/tags.h NextIn): Plain while tags are off or the range is
  // used up.
  uint64_t TagIn(int Field, int64_t Unit, uint64_t Plain, uint64_t Lo, uint64_t Hi,
                 const std::function<double(uint64_t)>& Shown, int64_t Index = 0);
  // Recomputes the check bytes of an answer frame after a field changed.
  virtual void Seal(TSimBytes& /*Frame*/, const TSimBytes& /*Request*/) const {}
  // Applies a Model fault to an answer frame; true when it changed it (the
  // frame is sealed again then).
  virtual bool ApplyFault(const TSimFault& /*Fault*/, TSimBytes& /*Frame*/, const TSimBytes& /*Request*/) {
    return false;
  }
  // Connection fronts: the greeting a new connection gets (none when empty);
  // the place to reset per-connection state.
  virtual TSimBytes Greeting() { return {}; }
  // Connection fronts: the connection ended.
  virtual void OnDisconnect() {}
  // How long Chars characters of a request and its answer take on the
  // peer's line before the answer is all out (none by default: at once).
  virtual int WireMs(size_t /*Chars*/) { return 0; }

  // The peer's lock, for a model's setters and getters.
  std::unique_lock<std::recursive_mutex> Hold() const { return std::unique_lock<std::recursive_mutex>(FLock); }

 private:
  std::vector<TSimChunk> Process(const TSimBytes& Req);
  bool TakeFault(bool ForConnection, TSimFault& F, int64_t Unit = -1);

  mutable std::recursive_mutex FLock;
  mutable std::condition_variable_any FRecorded;
  TSimFaultQueue FFaults;
  TSimAnswerPlan FPlan;
  TSimRequestWatch FWatch;
  bool FTagged = false;
  TSimTags FTags;
  TSimPeer* FTagOwner = nullptr;
  std::vector<TSimBytes> FRequests;
  bool FRecording = true;
  bool FReading = true;
  int FConnections = 0;
  int FOpen = 0;
  TSimBytes FLastAnswer;
  // By length: the last answer of that length and the last before it to another request.
  std::map<size_t, std::array<std::pair<TSimBytes, TSimBytes>, 2>> FLastBySize;
  TSimStream FStream;
  std::vector<ISimOutlet*> FOutlets;
};
