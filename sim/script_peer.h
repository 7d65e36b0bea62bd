// A peer that answers from a script rather than a model: fixed answers to
// given requests, and answers handed out in order to the other requests.
// The generic faults of the peer's queue apply to its answers; the protocol
// faults need a model's hooks and leave its answers alone.
#pragma once

#include <deque>
#include <functional>
#include <map>

#include "sim/peer.h"

class TSimScriptPeer : public TSimPeer {
 public:
  // The answer to exactly this request, every time it comes.
  void On(const TSimBytes& Request, const TSimBytes& Answer);
  // The next request without a fixed answer gets Answer (empty: silence).
  // A request with no answer left is not answered.
  void Then(const TSimBytes& Answer);
  size_t AnswersLeft() const;
  // Stream fronts: where a request ends (unset: every piece the transport
  // delivers is one request).
  void SetRequestEnd(std::function<TSimCut(const TSimBytes& Pending)> End);

 protected:
  TSimCut RequestEnd(const TSimBytes& Pending) override;
  TSimAnswer Answer(const TSimBytes& Request) override;

 private:
  // Shorter requests first, then byte by byte. (The vectors' own ordering
  // makes g++ 12 warn at -O2 of a comparison length it misreads,
  // -Wstringop-overread.)
  struct TBytesOrder {
    bool operator()(const TSimBytes& A, const TSimBytes& B) const;
  };
  std::map<TSimBytes, TSimBytes, TBytesOrder> FFixed;
  std::deque<TSimBytes> FNext;
  std::function<TSimCut(const TSimBytes&)> FEnd;
};
