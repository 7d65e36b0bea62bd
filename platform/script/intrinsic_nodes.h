// The nodes of the routines the compiler builds itself (Length, Copy, Ord,
// Chr, High, Assigned, SetLength of a string): one node class that calls
// the evaluation of its intrinsic on its operands.
#pragma once

#include <vector>

#include "platform/script/runtime.h"

namespace script {

// An intrinsic's evaluation: the operands, the frame, the result and the
// place of the call.
using TIntrinsicFn = void (*)(std::vector<TExprP>&, TFrame&, TValue&, const TSrcPos&);

struct TIntrinsicNode : TExpr {
  std::vector<TExprP> A;
  TIntrinsicFn Fn;
  explicit TIntrinsicNode(TIntrinsicFn fn) : Fn(fn) {}
  void Eval(TFrame& f, TValue& out) override;
};

void LengthOfArray(std::vector<TExprP>& a, TFrame& f, TValue& out, const TSrcPos& pos);
void LengthOfString(std::vector<TExprP>& a, TFrame& f, TValue& out, const TSrcPos& pos);
void CopyOf(std::vector<TExprP>& a, TFrame& f, TValue& out, const TSrcPos& pos);
void OrdOf(std::vector<TExprP>& a, TFrame& f, TValue& out, const TSrcPos& pos);
void ChrOf(std::vector<TExprP>& a, TFrame& f, TValue& out, const TSrcPos& pos);
void HighOfString(std::vector<TExprP>& a, TFrame& f, TValue& out, const TSrcPos& pos);
void AssignedOf(std::vector<TExprP>& a, TFrame& f, TValue& out, const TSrcPos& pos);
void SetStringLength(std::vector<TExprP>& a, TFrame& f, TValue& out, const TSrcPos& pos);

}  // namespace script
