/*
 * Answers requests from two stores: Answer looks up FFixed by the whole request and, failing that,
 * takes the head of the FNext queue.
 */
#include "sim/script_peer.h"

bool TSimScriptPeer::TBytesOrder::operator()(const TSimBytes& A, const TSimBytes& B) const {
  if (A.size() != B.size()) return A.size() < B.size();
  for (size_t i = 0; i < A.size(); ++i)
    if (A[i] != B[i]) return A[i] < B[i];
  return false;
}

void TSimScriptPeer::On(const TSimBytes& Request, const TSimBytes& Answer) {
  auto g = Hold();
  FFixed[Request] = Answer;
}

void TSimScriptPeer::Then(const TSimBytes& Answer) {
  auto g = Hold();
  FNext.push_back(Answer);
}

size_t TSimScriptPeer::AnswersLeft() const {
  auto g = Hold();
  return FNext.size();
}

void TSimScriptPeer::SetRequestEnd(std::function<TSimCut(const TSimBytes& Pending)> End) {
  auto g = Hold();
  FEnd = std::move(End);
}

TSimCut TSimScriptPeer::RequestEnd(const TSimBytes& Pending) {
  return FEnd ? FEnd(Pending) : TSimPeer::RequestEnd(Pending);
}

TSimAnswer TSimScriptPeer::Answer(const TSimBytes& Request) {
  TSimAnswer a;
  auto it = FFixed.find(Request);
  // A fixed answer is copied and stays for repeats, leaving the queue untouched; a queued one is
  // moved out and gone. With neither, Frame stays as constructed.
  if (it != FFixed.end()) {
    a.Frame = it->second;
  } else if (!FNext.empty()) {
    a.Frame = std::move(FNext.front());
    FNext.pop_front();
  }
  return a;
}
