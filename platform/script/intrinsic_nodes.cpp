// The nodes of the compiler's intrinsics.
#include "platform/script/intrinsic_nodes.h"

#include <cstdint>

#include "platform/script/library.h"
#include "platform/script/nodes.h"

namespace script {

// Runs each intrinsic through one node class: Eval hands the unevaluated operands, the frame and
// the call position to the function in Fn, which evaluates them itself. Most of these functions
// read values and fill out; SetStringLength instead takes a Ref to its first operand, changes that
// string in place and leaves out untouched.
void TIntrinsicNode::Eval(TFrame& f, TValue& out) { Fn(A, f, out, Pos); }

void LengthOfArray(std::vector<TExprP>& x, TFrame& f, TValue& out, const TSrcPos&) {
  TValue v;
  x[0]->Eval(f, v);
  out.SetInt(static_cast<int64_t>(v.A->Items.size()));
}

void LengthOfString(std::vector<TExprP>& x, TFrame& f, TValue& out, const TSrcPos&) {
  TValue s;
  x[0]->Eval(f, s);
  out.SetInt(static_cast<int64_t>(s.K == TVK::Str ? s.S.size() : ToStr(s).size()));
}

void CopyOf(std::vector<TExprP>& x, TFrame& f, TValue& out, const TSrcPos&) {
  TValue s;
  x[0]->Eval(f, s);
  // A piece of a long text is copied alone, not the whole text first.
  std::string converted;
  if (s.K != TVK::Str) converted = ToStr(s);
  const std::string& str = s.K == TVK::Str ? s.S : converted;
  int64_t i = x[1]->EvalInt(f);
  int64_t n = x.size() > 2 ? x[2]->EvalInt(f) : INT64_MAX;
  int64_t len = static_cast<int64_t>(str.size());
  // A start below 1 moves to 1 without shortening the count.
  if (i < 1) i = 1;
  if (i > len || n <= 0) {
    out.SetStr(std::string());
    return;
  }
  // Comparing with what is left avoids computing i + n, which would overflow for the INT64_MAX of
  // an omitted count. For HELLO with i = 4 and n = 10, 5 - 4 + 1 = 2 gives LO.
  if (n > len - i + 1) n = len - i + 1;
  out.SetStr(str.substr(static_cast<size_t>(i - 1), static_cast<size_t>(n)));
}

void OrdOf(std::vector<TExprP>& x, TFrame& f, TValue& out, const TSrcPos&) {
  TValue v;
  x[0]->Eval(f, v);
  // An empty string gives 0; the unsigned cast keeps bytes from 128 up positive.
  if (v.K == TVK::Str)
    out.SetInt(v.S.empty() ? 0 : static_cast<unsigned char>(v.S[0]));
  else if (v.K == TVK::Bool)
    out.SetInt(v.B ? 1 : 0);
  else
    out.SetInt(ToInt(v));
}

void ChrOf(std::vector<TExprP>& x, TFrame& f, TValue& out, const TSrcPos&) {
  out.K = TVK::Str;
  out.S.assign(1, static_cast<char>(x[0]->EvalInt(f) & 0xFF));
}

void HighOfString(std::vector<TExprP>& y, TFrame& f, TValue& out, const TSrcPos&) {
  TValue s;
  y[0]->Eval(f, s);
  out.SetInt(static_cast<int64_t>(s.S.size()));
}

void AssignedOf(std::vector<TExprP>& x, TFrame& f, TValue& out, const TSrcPos&) {
  TValue v;
  x[0]->Eval(f, v);
  // A value of class Exception counts as assigned even with a null pointer.
  out.SetBool(v.K == TVK::Obj ? (v.O != nullptr || (v.Cls && v.Cls->Name() == "Exception"))
                              : (v.K == TVK::Int && v.I != 0));
}

void SetStringLength(std::vector<TExprP>& y, TFrame& f, TValue&, const TSrcPos& p) {
  int64_t n = y[1]->EvalInt(f);
  // Must precede the unsigned cast below, where -1 would become huge and raise the error.
  if (n < 0) n = 0;
  if (static_cast<uint64_t>(n) > kMaxString) RunError("String too long", p);
  y[0]->Ref(f)->S.resize(static_cast<size_t>(n), '\0');
}

}  // namespace script
