// Operator nodes: arithmetic, comparisons, logic, concatenation, sets,
// class tests and the conditional.
#pragma once

#include <cmath>

#include "platform/script/nodes.h"

namespace script {

// Operands of integer nodes: a constant right operand is read in place.
// Operands of integer nodes: a constant right operand is read in place, so
// is a variable of the running routine.
struct TIntOperands : TExpr {
  TExprP L, R;
  bool RConst = false;
  int64_t K = 0;
  int LSlot = -1, RSlot = -1;  // the operand is a variable of the running routine
  // Picks the shortcuts for both operands, so it has to run after L and R are set. For x + 5 with
  // x a local variable, LSlot becomes the slot of x, RConst true and K 5. Without this call the
  // node still works, through EvalInt of its operands.
  void SetConstRight() {
    if (auto* l = dynamic_cast<TLocalVar*>(L.get())) LSlot = l->Slot;
    if (auto* r = dynamic_cast<TLocalVar*>(R.get())) RSlot = r->Slot;
    if (!R->IsConst) return;
    TValue v;
    // The constant is evaluated once, with a frame of null pointers, so a node marked IsConst must
    // not read its frame.
    TFrame f{nullptr, nullptr, nullptr};
    R->Eval(f, v);
    // A constant of another kind is not cached; Right then asks the node's EvalInt each time.
    if (v.K != TVK::Int) return;
    RConst = true;
    K = v.I;
  }
  // A slot need not hold an Int at run time; other kinds go through ToInt.
  static int64_t Slot(TFrame& f, int slot) {
    const TValue& v = f.Slots[slot];
    return v.K == TVK::Int ? v.I : ToInt(v);
  }
  int64_t Left(TFrame& f) { return LSlot >= 0 ? Slot(f, LSlot) : L->EvalInt(f); }
  int64_t Right(TFrame& f) { return RConst ? K : RSlot >= 0 ? Slot(f, RSlot) : R->EvalInt(f); }
};

// One class per operator: if constexpr leaves just the branch of OP in each instance, so no
// operator is chosen at run time.
template <TOp OP>
struct TIntBin : TIntOperands {
  int Narrow = 0;  // 32-bit shifts: 1 signed, 2 unsigned
  int64_t EvalInt(TFrame& f) override {
    // Left is read into a local before Right, which fixes the order of side effects.
    int64_t a = Left(f);
    int64_t b = Right(f);
    // Add, Sub and Mul work on unsigned copies, where overflow wraps modulo 2^64 instead of being
    // undefined: INT64_MAX + 1 gives INT64_MIN.
    uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    if constexpr (OP == TOp::Add) return static_cast<int64_t>(ua + ub);
    if constexpr (OP == TOp::Sub) return static_cast<int64_t>(ua - ub);
    if constexpr (OP == TOp::Mul) return static_cast<int64_t>(ua * ub);
    if constexpr (OP == TOp::IDiv || OP == TOp::Mod) {
      if (b == 0) RunError("Division by zero", Pos);
      // INT64_MIN / -1 does not fit in 64 bits and can trap, so -1 is answered without dividing:
      // the wrapped negation for IDiv, 0 for Mod. This must stay ahead of the 32-bit path, where
      // INT32_MIN / -1 has the same problem.
      if (b == -1) return OP == TOp::IDiv ? static_cast<int64_t>(0 - ua) : 0;
      if (a == static_cast<int32_t>(a) && b == static_cast<int32_t>(b)) {
        // The 32-bit division is the faster one.
        int32_t x = static_cast<int32_t>(a), y = static_cast<int32_t>(b);
        // Division truncates toward zero and the remainder takes the sign of the dividend: -7 and
        // 2 give -3 and -1.
        return OP == TOp::IDiv ? x / y : x % y;
      }
      return OP == TOp::IDiv ? a / b : a % b;
    }
    if constexpr (OP == TOp::And) return a & b;
    if constexpr (OP == TOp::Or) return a | b;
    if constexpr (OP == TOp::Xor) return a ^ b;
    if constexpr (OP == TOp::Shl) {
      // The count is masked, since a shift by the full width or more is undefined: a 32-bit shift
      // by 33 shifts by 1. For 1 shifted by 31, Narrow 1 gives -2147483648 and Narrow 2 gives
      // 2147483648.
      if (Narrow == 1) return static_cast<int32_t>(static_cast<uint32_t>(ua) << (ub & 31));
      if (Narrow == 2) return static_cast<uint32_t>(static_cast<uint32_t>(ua) << (ub & 31));
      return static_cast<int64_t>(ua << (ub & 63));
    }
    if constexpr (OP == TOp::Shr) {
      // Right shifts fill with zeros for both Narrow kinds and for 64 bits: -1 shifted by 28 gives
      // 15 when narrow.
      if (Narrow) return static_cast<uint32_t>(ua) >> (ub & 31);
      return static_cast<int64_t>(ua >> (ub & 63));
    }
    return 0;
  }
  double EvalFloat(TFrame& f) override { return static_cast<double>(EvalInt(f)); }
  void Eval(TFrame& f, TValue& out) override { out.SetInt(EvalInt(f)); }
};

template <TOp OP>
struct TFloatBin : TExpr {
  TExprP L, R;
  double EvalFloat(TFrame& f) override {
    double a = L->EvalFloat(f);
    double b = R->EvalFloat(f);
    if constexpr (OP == TOp::Add) return a + b;
    if constexpr (OP == TOp::Sub) return a - b;
    if constexpr (OP == TOp::Mul) return a * b;
    if constexpr (OP == TOp::FDiv) {
      // The test also catches -0.0, which compares equal to 0, so a division never yields infinity
      // from a zero divisor.
      if (b == 0) RunError("Division by zero", Pos);
      return a / b;
    }
    if constexpr (OP == TOp::Pow) return std::pow(a, b);
    return 0;
  }
  void Eval(TFrame& f, TValue& out) override { out.SetFloat(EvalFloat(f)); }
};

// Ge has no test of its own: it is what remains after the other five, so an OP outside the six
// would also act as >=.
template <TOp OP, typename T>
inline bool Compare(const T& a, const T& b) {
  if constexpr (OP == TOp::Eq) return a == b;
  if constexpr (OP == TOp::Ne) return a != b;
  if constexpr (OP == TOp::Lt) return a < b;
  if constexpr (OP == TOp::Gt) return a > b;
  if constexpr (OP == TOp::Le) return a <= b;
  return a >= b;
}

// Base of the nodes whose natural result is a bool: a derived node supplies EvalBool, and the
// other two forms are made from it, with true as 1.
struct TBoolExpr : TExpr {
  void Eval(TFrame& f, TValue& out) override;
  int64_t EvalInt(TFrame& f) override;
};

// Inherits the operand shortcuts of TIntOperands instead of TBoolExpr, which is why it repeats the
// two conversions from EvalBool.
template <TOp OP>
struct TCmpInt : TIntOperands {
  bool EvalBool(TFrame& f) override {
    int64_t a = Left(f);
    return Compare<OP>(a, Right(f));
  }
  void Eval(TFrame& f, TValue& out) override { out.SetBool(EvalBool(f)); }
  int64_t EvalInt(TFrame& f) override { return EvalBool(f) ? 1 : 0; }
};

// Comparisons follow IEEE rules: with a NaN operand Ne is true and the other five are false.
template <TOp OP>
struct TCmpFloat : TBoolExpr {
  TExprP L, R;
  bool EvalBool(TFrame& f) override {
    double a = L->EvalFloat(f);
    return Compare<OP>(a, R->EvalFloat(f));
  }
};

template <TOp OP>
struct TCmpBool : TBoolExpr {
  TExprP L, R;
  bool EvalBool(TFrame& f) override {
    // Bools are ordered as 0 and 1, so false < true holds.
    int a = L->EvalBool(f) ? 1 : 0;
    int b = R->EvalBool(f) ? 1 : 0;
    return Compare<OP>(a, b);
  }
};

// Compares by the sign of std::string::compare, byte by byte and with letter case significant:
// "abc" against "abd" is negative, so Lt is true. S is read without conversion, so both operands
// have to yield strings.
template <TOp OP>
struct TCmpStr : TBoolExpr {
  TExprP L, R;
  int8_t LVar = -1, RVar = -1;  // the operand is a variable: 1, not: 0, not known yet: -1
  bool EvalBool(TFrame& f) override {
    // The returned references may point into a and b, so these must live until the comparison is
    // done.
    TValue a, b;
    const std::string& x = Get(L, LVar, f, a);
    const std::string& y = Get(R, RVar, f, b);
    return Compare<OP>(x.compare(y), 0);
  }
  // A variable is read in place (its storage stays while the other operand
  // is evaluated); an element of an array is copied.
  static const std::string& Get(TExprP& e, int8_t& isVar, TFrame& f, TValue& tmp) {
    // The cast runs once per operand; its result is kept in the node for later evaluations.
    if (isVar < 0) isVar = dynamic_cast<TVarNode*>(e.get()) ? 1 : 0;
    if (isVar)
      if (TValue* r = e->Ref(f)) return r->S;
    e->Eval(f, tmp);
    return tmp.S;
  }
};

// Used where the operand kinds are known only at run time; DynBinary chooses the operation from
// the values.
struct TDynBin : TExpr {
  TOp Op;
  TExprP L, R;
  void Eval(TFrame& f, TValue& out) override;
};

struct TConcat : TExpr {
  TExprP L, R;
  void Eval(TFrame& f, TValue& out) override;
};

struct TAndOr : TBoolExpr {
  bool IsAnd;
  TExprP L, R;
  bool EvalBool(TFrame& f) override;
};

struct TBoolXor : TBoolExpr {
  TExprP L, R;
  bool EvalBool(TFrame& f) override;
};

struct TNotBool : TBoolExpr {
  TExprP L;
  bool EvalBool(TFrame& f) override;
};

struct TIntUnary : TExpr {
  // True for bitwise not, false for negation.
  bool IsNot;
  TExprP L;
  int64_t EvalInt(TFrame& f) override;
  double EvalFloat(TFrame& f) override;
  void Eval(TFrame& f, TValue& out) override;
};

struct TFloatNeg : TExpr {
  TExprP L;
  double EvalFloat(TFrame& f) override;
  void Eval(TFrame& f, TValue& out) override;
};

struct TDynUnary : TExpr {
  bool IsNot;
  TExprP L;
  void Eval(TFrame& f, TValue& out) override;
};

struct TInSet : TBoolExpr {
  TExprP L;
  std::vector<std::pair<TExprP, TExprP>> Items;  // second empty for a single value
  // When set, x and the bounds are compared as int64_t through EvalInt, with no TValue built;
  // otherwise CompareValues decides.
  bool IntOnly = false;
  bool EvalBool(TFrame& f) override;
};

struct TIsNode : TBoolExpr {
  TExprP L;
  const TScriptClass* Target;
  // Maps a class to its parent. The node holds plain pointers to the map and to Target, so both
  // must outlive it.
  const std::map<const TScriptClass*, const TScriptClass*>* Parents;
  bool EvalBool(TFrame& f) override;
};

// c ? a : b, the value converted to the common type.
struct TCond : TExpr {
  // Only the branch that C selects is evaluated, in all four forms.
  TExprP C, A, B;
  void Eval(TFrame& f, TValue& out) override;
  int64_t EvalInt(TFrame& f) override;
  double EvalFloat(TFrame& f) override;
  bool EvalBool(TFrame& f) override;
};

// Built in op_nodes.cpp, once for every operator the compiler uses.
extern template struct TIntBin<TOp::Add>;
// An operator added to this list needs its matching definition in op_nodes.cpp.
extern template struct TIntBin<TOp::Sub>;
extern template struct TIntBin<TOp::Mul>;
extern template struct TIntBin<TOp::IDiv>;
extern template struct TIntBin<TOp::Mod>;
extern template struct TIntBin<TOp::And>;
extern template struct TIntBin<TOp::Or>;
extern template struct TIntBin<TOp::Xor>;
extern template struct TIntBin<TOp::Shl>;
extern template struct TIntBin<TOp::Shr>;
extern template struct TFloatBin<TOp::Add>;
extern template struct TFloatBin<TOp::Sub>;
extern template struct TFloatBin<TOp::Mul>;
extern template struct TFloatBin<TOp::FDiv>;
extern template struct TFloatBin<TOp::Pow>;
extern template struct TCmpInt<TOp::Eq>;
extern template struct TCmpInt<TOp::Ne>;
extern template struct TCmpInt<TOp::Lt>;
extern template struct TCmpInt<TOp::Gt>;
extern template struct TCmpInt<TOp::Le>;
extern template struct TCmpInt<TOp::Ge>;
extern template struct TCmpFloat<TOp::Eq>;
extern template struct TCmpFloat<TOp::Ne>;
extern template struct TCmpFloat<TOp::Lt>;
extern template struct TCmpFloat<TOp::Gt>;
extern template struct TCmpFloat<TOp::Le>;
extern template struct TCmpFloat<TOp::Ge>;
extern template struct TCmpBool<TOp::Eq>;
extern template struct TCmpBool<TOp::Ne>;
extern template struct TCmpBool<TOp::Lt>;
extern template struct TCmpBool<TOp::Gt>;
extern template struct TCmpBool<TOp::Le>;
extern template struct TCmpBool<TOp::Ge>;
extern template struct TCmpStr<TOp::Eq>;
extern template struct TCmpStr<TOp::Ne>;
extern template struct TCmpStr<TOp::Lt>;
extern template struct TCmpStr<TOp::Gt>;
extern template struct TCmpStr<TOp::Le>;
extern template struct TCmpStr<TOp::Ge>;

}  // namespace script
