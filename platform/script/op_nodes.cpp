// The run-time side of the operator nodes.
#include "platform/script/op_nodes.h"

#include "platform/script/library.h"

namespace script {

void TBoolExpr::Eval(TFrame& f, TValue& out) { out.SetBool(EvalBool(f)); }

int64_t TBoolExpr::EvalInt(TFrame& f) { return EvalBool(f) ? 1 : 0; }

// Both operands are evaluated before the try, left first, so an error raised inside an operand is
// not caught here. Only a failure of DynBinary itself is rethrown with this operator's Pos.
void TDynBin::Eval(TFrame& f, TValue& out) {
  TValue a, b;
  L->Eval(f, a);
  R->Eval(f, b);
  try {
    DynBinary(Op, a, b, out);
  } catch (...) {
    RethrowAsScriptError(Pos);
  }
}

// The left text is built directly in out and the right one appended to it, so a chain such as a +
// b + c keeps growing one string. A value that is not a string is converted by ToStr first.
void TConcat::Eval(TFrame& f, TValue& out) {
  L->Eval(f, out);
  if (out.K != TVK::Str) out.SetStr(ToStr(out));
  TValue r;
  R->Eval(f, r);
  if (r.K != TVK::Str) r.SetStr(ToStr(r));
  // The sum is checked before the append, so out never grows past kMaxString here.
  if (out.S.size() + r.S.size() > kMaxString) RunError("String too long", Pos);
  out.S += r.S;
}

bool TAndOr::EvalBool(TFrame& f) {
  bool a = L->EvalBool(f);
  // Short circuit: a false left side settles an and, a true one settles an or, and R is then not
  // evaluated at all.
  if (IsAnd ? !a : a) return a;
  return R->EvalBool(f);
}

bool TBoolXor::EvalBool(TFrame& f) { return L->EvalBool(f) != R->EvalBool(f); }

bool TNotBool::EvalBool(TFrame& f) { return !L->EvalBool(f); }

int64_t TIntUnary::EvalInt(TFrame& f) {
  int64_t a = L->EvalInt(f);
  // Negation runs on unsigned values because negating INT64_MIN as signed is undefined; here it
  // wraps back to INT64_MIN. The not branch flips the bits, so 5 gives -6.
  return IsNot ? ~a : static_cast<int64_t>(0 - static_cast<uint64_t>(a));
}

double TIntUnary::EvalFloat(TFrame& f) { return static_cast<double>(EvalInt(f)); }

void TIntUnary::Eval(TFrame& f, TValue& out) { out.SetInt(EvalInt(f)); }

double TFloatNeg::EvalFloat(TFrame& f) { return -L->EvalFloat(f); }

void TFloatNeg::Eval(TFrame& f, TValue& out) { out.SetFloat(EvalFloat(f)); }

void TDynUnary::Eval(TFrame& f, TValue& out) {
  TValue a;
  L->Eval(f, a);
  try {
    if (IsNot) {
      // The run-time kind picks the meaning of not: logical for a Bool, bitwise on the ToInt value
      // for the rest.
      if (a.K == TVK::Bool)
        out.SetBool(!a.B);
      else
        out.SetInt(~ToInt(a));
    } else if (a.K == TVK::Float || a.K == TVK::Str) {
      // A string is negated as a float, so "5" gives -5.0 and a fractional part is kept.
      out.SetFloat(-ToFloat(a));
    } else {
      out.SetInt(static_cast<int64_t>(0 - static_cast<uint64_t>(ToInt(a))));
    }
  } catch (...) {
    RethrowAsScriptError(Pos);
  }
}

// Items are tried in order and the search stops at the first match, so later items may stay
// unevaluated. For 5 in [1, 3..7] the 1 fails, then 5 >= 3 and 5 <= 7 gives true.
bool TInSet::EvalBool(TFrame& f) {
  if (IntOnly) {
    int64_t x = L->EvalInt(f);
    for (auto& it : Items) {
      int64_t lo = it.first->EvalInt(f);
      // The upper bound is evaluated only when x has reached the lower one.
      if (!it.second ? x == lo : (x >= lo && x <= it.second->EvalInt(f))) return true;
    }
    return false;
  }
  TValue x, lo, hi;
  L->Eval(f, x);
  for (auto& it : Items) {
    it.first->Eval(f, lo);
    if (!it.second) {
      if (CompareValues(x, lo) == 0) return true;
    } else {
      it.second->Eval(f, hi);
      if (CompareValues(x, lo) >= 0 && CompareValues(x, hi) <= 0) return true;
    }
  }
  return false;
}

bool TIsNode::EvalBool(TFrame& f) {
  TValue v;
  L->Eval(f, v);
  // An Obj value with an empty O can still match, but only if its class is named Exception.
  if (v.K != TVK::Obj || (!v.O && v.Cls && v.Cls->Name() != "Exception")) return false;
  // Climbs from the value's own class through Parents; a class without an entry there ends the
  // climb.
  for (const TScriptClass* c = v.Cls; c;) {
    if (c == Target) return true;
    auto it = Parents->find(c);
    c = it == Parents->end() ? nullptr : it->second;
  }
  return false;
}

void TCond::Eval(TFrame& f, TValue& out) {
  (C->EvalBool(f) ? A : B)->Eval(f, out);
  // The chosen branch may yield another kind than the common type, hence the conversion; a Variant
  // result keeps the kind it has.
  if (Type->Kind != TTypeKind::Variant) Coerce(out, Type);
}

int64_t TCond::EvalInt(TFrame& f) { return (C->EvalBool(f) ? A : B)->EvalInt(f); }

double TCond::EvalFloat(TFrame& f) { return (C->EvalBool(f) ? A : B)->EvalFloat(f); }

bool TCond::EvalBool(TFrame& f) { return (C->EvalBool(f) ? A : B)->EvalBool(f); }

// These definitions match the extern template declarations in op_nodes.h; dropping one here while
// its declaration stays can leave the linker without the methods.
template struct TIntBin<TOp::Add>;
template struct TIntBin<TOp::Sub>;
template struct TIntBin<TOp::Mul>;
template struct TIntBin<TOp::IDiv>;
template struct TIntBin<TOp::Mod>;
template struct TIntBin<TOp::And>;
template struct TIntBin<TOp::Or>;
template struct TIntBin<TOp::Xor>;
template struct TIntBin<TOp::Shl>;
template struct TIntBin<TOp::Shr>;
template struct TFloatBin<TOp::Add>;
template struct TFloatBin<TOp::Sub>;
template struct TFloatBin<TOp::Mul>;
template struct TFloatBin<TOp::FDiv>;
template struct TFloatBin<TOp::Pow>;
template struct TCmpInt<TOp::Eq>;
template struct TCmpInt<TOp::Ne>;
template struct TCmpInt<TOp::Lt>;
template struct TCmpInt<TOp::Gt>;
template struct TCmpInt<TOp::Le>;
template struct TCmpInt<TOp::Ge>;
template struct TCmpFloat<TOp::Eq>;
template struct TCmpFloat<TOp::Ne>;
template struct TCmpFloat<TOp::Lt>;
template struct TCmpFloat<TOp::Gt>;
template struct TCmpFloat<TOp::Le>;
template struct TCmpFloat<TOp::Ge>;
template struct TCmpBool<TOp::Eq>;
template struct TCmpBool<TOp::Ne>;
template struct TCmpBool<TOp::Lt>;
template struct TCmpBool<TOp::Gt>;
template struct TCmpBool<TOp::Le>;
template struct TCmpBool<TOp::Ge>;
template struct TCmpStr<TOp::Eq>;
template struct TCmpStr<TOp::Ne>;
template struct TCmpStr<TOp::Lt>;
template struct TCmpStr<TOp::Gt>;
template struct TCmpStr<TOp::Le>;
template struct TCmpStr<TOp::Ge>;

}  // namespace script
