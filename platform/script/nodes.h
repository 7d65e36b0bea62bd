// The compiled tree the interpreter runs. This header has what every part of
// the compiler builds (constants and variables) and the helpers the node
// kinds share; the other kinds are declared by topic: op_nodes.h (operators),
// call_nodes.h (calls and members), array_nodes.h (arrays and strings) and
// stmt_nodes.h (statements). Typed nodes (integer, float, boolean) evaluate
// without building values.
#pragma once

#include "platform/script/runtime.h"

namespace script {

[[noreturn]] inline void RunError(const std::string& msg, const TSrcPos& pos) {
  throw EScriptError(msg, pos.Line, pos.Col);
}

// Turns the exception being handled into a script error with a position.
[[noreturn]] void RethrowAsScriptError(const TSrcPos& pos);

// Copies a value, touching the string and array parts only when used.
inline void CopyValue(TValue& dst, const TValue& src) {
  dst.K = src.K;
  dst.I = src.I;
  switch (src.K) {
    case TVK::Str: dst.S = src.S; break;
    case TVK::Obj:
      dst.Cls = src.Cls;
      dst.S = src.S;
      break;
    case TVK::Array: dst.A = src.A; break;
    default: break;
  }
}

struct TConstNode : TExpr {
  TValue V;
  void Eval(TFrame&, TValue& out) override;
  int64_t EvalInt(TFrame&) override;
  double EvalFloat(TFrame&) override;
  bool EvalBool(TFrame&) override;
};

struct TVarNode : TExpr {
  int Depth = 0;
  int Slot = 0;
  bool ByRef = false;
  TValue* Loc(TFrame& f) const {
    TFrame* p = &f;
    for (int d = Depth; d > 0; --d) p = p->Up;
    TValue* v = &p->Slots[Slot];
    return ByRef ? v->R : v;
  }
  bool Same(const TVarNode& o) const { return Depth == o.Depth && Slot == o.Slot && ByRef == o.ByRef; }
  void Eval(TFrame& f, TValue& out) override;
  int64_t EvalInt(TFrame& f) override;
  double EvalFloat(TFrame& f) override;
  bool EvalBool(TFrame& f) override;
  TValue* Ref(TFrame& f) override;
};

// A variable of the running routine, passed by value.
struct TLocalVar final : TVarNode {
  void Eval(TFrame& f, TValue& out) override;
  int64_t EvalInt(TFrame& f) override;
  double EvalFloat(TFrame& f) override;
  bool EvalBool(TFrame& f) override;
  TValue* Ref(TFrame& f) override;
};

// Evaluates an object operand; a nil object is a script error.
inline void* ObjectOf(TExpr& e, TFrame& f, const TSrcPos& pos) {
  TValue v;
  e.Eval(f, v);
  void* o = v.K == TVK::Obj ? v.O : (v.K == TVK::Int ? reinterpret_cast<void*>(static_cast<intptr_t>(v.I)) : nullptr);
  if (!o) RunError("Access to a nil object", pos);
  return o;
}

}  // namespace script
