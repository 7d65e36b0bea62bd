// The compiled tree: expression and statement nodes the interpreter runs.
// Typed nodes (integer, float, boolean) evaluate without building values.
#pragma once

#include <cmath>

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
    case TVK::Obj: dst.Cls = src.Cls; dst.S = src.S; break;
    case TVK::Array: dst.A = src.A; break;
    default: break;
  }
}

struct TConstNode : TExpr {
  TValue V;
  void Eval(TFrame&, TValue& out) override { CopyValue(out, V); }
  int64_t EvalInt(TFrame&) override { return V.K == TVK::Int ? V.I : ToInt(V); }
  double EvalFloat(TFrame&) override { return V.K == TVK::Float ? V.F : ToFloat(V); }
  bool EvalBool(TFrame&) override { return V.K == TVK::Bool ? V.B : ToBool(V); }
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
  void Eval(TFrame& f, TValue& out) override { CopyValue(out, *Loc(f)); }
  int64_t EvalInt(TFrame& f) override {
    const TValue& v = *Loc(f);
    return v.K == TVK::Int ? v.I : ToInt(v);
  }
  double EvalFloat(TFrame& f) override {
    const TValue& v = *Loc(f);
    return v.K == TVK::Float ? v.F : v.K == TVK::Int ? static_cast<double>(v.I) : ToFloat(v);
  }
  bool EvalBool(TFrame& f) override {
    const TValue& v = *Loc(f);
    return v.K == TVK::Bool ? v.B : ToBool(v);
  }
  TValue* Ref(TFrame& f) override { return Loc(f); }
};

// A variable of the running routine, passed by value.
struct TLocalVar final : TVarNode {
  void Eval(TFrame& f, TValue& out) override { CopyValue(out, f.Slots[Slot]); }
  int64_t EvalInt(TFrame& f) override {
    const TValue& v = f.Slots[Slot];
    return v.K == TVK::Int ? v.I : ToInt(v);
  }
  double EvalFloat(TFrame& f) override {
    const TValue& v = f.Slots[Slot];
    return v.K == TVK::Float ? v.F : v.K == TVK::Int ? static_cast<double>(v.I) : ToFloat(v);
  }
  bool EvalBool(TFrame& f) override {
    const TValue& v = f.Slots[Slot];
    return v.K == TVK::Bool ? v.B : ToBool(v);
  }
  TValue* Ref(TFrame& f) override { return &f.Slots[Slot]; }
};

// Operands of integer nodes: a constant right operand is read in place.
// Operands of integer nodes: a constant right operand is read in place, so
// is a variable of the running routine.
struct TIntOperands : TExpr {
  TExprP L, R;
  bool RConst = false;
  int64_t K = 0;
  int LSlot = -1, RSlot = -1;  // the operand is a variable of the running routine
  void SetConstRight() {
    if (auto* l = dynamic_cast<TLocalVar*>(L.get())) LSlot = l->Slot;
    if (auto* r = dynamic_cast<TLocalVar*>(R.get())) RSlot = r->Slot;
    if (!R->IsConst) return;
    TValue v;
    TFrame f{nullptr, nullptr, nullptr};
    R->Eval(f, v);
    if (v.K != TVK::Int) return;
    RConst = true;
    K = v.I;
  }
  static int64_t Slot(TFrame& f, int slot) {
    const TValue& v = f.Slots[slot];
    return v.K == TVK::Int ? v.I : ToInt(v);
  }
  int64_t Left(TFrame& f) { return LSlot >= 0 ? Slot(f, LSlot) : L->EvalInt(f); }
  int64_t Right(TFrame& f) { return RConst ? K : RSlot >= 0 ? Slot(f, RSlot) : R->EvalInt(f); }
};

template <TOp OP>
struct TIntBin : TIntOperands {
  int Narrow = 0;  // 32-bit shifts: 1 signed, 2 unsigned
  int64_t EvalInt(TFrame& f) override {
    int64_t a = Left(f);
    int64_t b = Right(f);
    uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    if constexpr (OP == TOp::Add) return static_cast<int64_t>(ua + ub);
    if constexpr (OP == TOp::Sub) return static_cast<int64_t>(ua - ub);
    if constexpr (OP == TOp::Mul) return static_cast<int64_t>(ua * ub);
    if constexpr (OP == TOp::IDiv || OP == TOp::Mod) {
      if (b == 0) RunError("Division by zero", Pos);
      if (b == -1) return OP == TOp::IDiv ? static_cast<int64_t>(0 - ua) : 0;
      if (a == static_cast<int32_t>(a) && b == static_cast<int32_t>(b)) {
        // The 32-bit division is the faster one.
        int32_t x = static_cast<int32_t>(a), y = static_cast<int32_t>(b);
        return OP == TOp::IDiv ? x / y : x % y;
      }
      return OP == TOp::IDiv ? a / b : a % b;
    }
    if constexpr (OP == TOp::And) return a & b;
    if constexpr (OP == TOp::Or) return a | b;
    if constexpr (OP == TOp::Xor) return a ^ b;
    if constexpr (OP == TOp::Shl) {
      if (Narrow == 1) return static_cast<int32_t>(static_cast<uint32_t>(ua) << (ub & 31));
      if (Narrow == 2) return static_cast<uint32_t>(static_cast<uint32_t>(ua) << (ub & 31));
      return static_cast<int64_t>(ua << (ub & 63));
    }
    if constexpr (OP == TOp::Shr) {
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
      if (b == 0) RunError("Division by zero", Pos);
      return a / b;
    }
    if constexpr (OP == TOp::Pow) return std::pow(a, b);
    return 0;
  }
  void Eval(TFrame& f, TValue& out) override { out.SetFloat(EvalFloat(f)); }
};

template <TOp OP, typename T>
inline bool Compare(const T& a, const T& b) {
  if constexpr (OP == TOp::Eq) return a == b;
  if constexpr (OP == TOp::Ne) return a != b;
  if constexpr (OP == TOp::Lt) return a < b;
  if constexpr (OP == TOp::Gt) return a > b;
  if constexpr (OP == TOp::Le) return a <= b;
  return a >= b;
}

struct TBoolExpr : TExpr {
  void Eval(TFrame& f, TValue& out) override { out.SetBool(EvalBool(f)); }
  int64_t EvalInt(TFrame& f) override { return EvalBool(f) ? 1 : 0; }
};

template <TOp OP>
struct TCmpInt : TIntOperands {
  bool EvalBool(TFrame& f) override {
    int64_t a = Left(f);
    return Compare<OP>(a, Right(f));
  }
  void Eval(TFrame& f, TValue& out) override { out.SetBool(EvalBool(f)); }
  int64_t EvalInt(TFrame& f) override { return EvalBool(f) ? 1 : 0; }
};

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
    int a = L->EvalBool(f) ? 1 : 0;
    int b = R->EvalBool(f) ? 1 : 0;
    return Compare<OP>(a, b);
  }
};

template <TOp OP>
struct TCmpStr : TBoolExpr {
  TExprP L, R;
  int8_t LVar = -1, RVar = -1;  // the operand is a variable: 1, not: 0, not known yet: -1
  bool EvalBool(TFrame& f) override {
    TValue a, b;
    const std::string& x = Get(L, LVar, f, a);
    const std::string& y = Get(R, RVar, f, b);
    return Compare<OP>(x.compare(y), 0);
  }
  // A variable is read in place (its storage stays while the other operand
  // is evaluated); an element of an array is copied.
  static const std::string& Get(TExprP& e, int8_t& isVar, TFrame& f, TValue& tmp) {
    if (isVar < 0) isVar = dynamic_cast<TVarNode*>(e.get()) ? 1 : 0;
    if (isVar)
      if (TValue* r = e->Ref(f)) return r->S;
    e->Eval(f, tmp);
    return tmp.S;
  }
};

struct TDynBin : TExpr {
  TOp Op;
  TExprP L, R;
  void Eval(TFrame& f, TValue& out) override {
    TValue a, b;
    L->Eval(f, a);
    R->Eval(f, b);
    try {
      DynBinary(Op, a, b, out);
    } catch (...) {
      RethrowAsScriptError(Pos);
    }
  }
};

struct TConcat : TExpr {
  TExprP L, R;
  void Eval(TFrame& f, TValue& out) override {
    L->Eval(f, out);
    if (out.K != TVK::Str) out.SetStr(ToStr(out));
    TValue r;
    R->Eval(f, r);
    if (r.K != TVK::Str) r.SetStr(ToStr(r));
    if (out.S.size() + r.S.size() > kMaxString) RunError("String too long", Pos);
    out.S += r.S;
  }
};

struct TAndOr : TBoolExpr {
  bool IsAnd;
  TExprP L, R;
  bool EvalBool(TFrame& f) override {
    bool a = L->EvalBool(f);
    if (IsAnd ? !a : a) return a;
    return R->EvalBool(f);
  }
};

struct TBoolXor : TBoolExpr {
  TExprP L, R;
  bool EvalBool(TFrame& f) override { return L->EvalBool(f) != R->EvalBool(f); }
};

struct TNotBool : TBoolExpr {
  TExprP L;
  bool EvalBool(TFrame& f) override { return !L->EvalBool(f); }
};

struct TIntUnary : TExpr {
  bool IsNot;
  TExprP L;
  int64_t EvalInt(TFrame& f) override {
    int64_t a = L->EvalInt(f);
    return IsNot ? ~a : static_cast<int64_t>(0 - static_cast<uint64_t>(a));
  }
  double EvalFloat(TFrame& f) override { return static_cast<double>(EvalInt(f)); }
  void Eval(TFrame& f, TValue& out) override { out.SetInt(EvalInt(f)); }
};

struct TFloatNeg : TExpr {
  TExprP L;
  double EvalFloat(TFrame& f) override { return -L->EvalFloat(f); }
  void Eval(TFrame& f, TValue& out) override { out.SetFloat(EvalFloat(f)); }
};

struct TDynUnary : TExpr {
  bool IsNot;
  TExprP L;
  void Eval(TFrame& f, TValue& out) override {
    TValue a;
    L->Eval(f, a);
    try {
      if (IsNot) {
        if (a.K == TVK::Bool) out.SetBool(!a.B);
        else out.SetInt(~ToInt(a));
      } else if (a.K == TVK::Float || a.K == TVK::Str) {
        out.SetFloat(-ToFloat(a));
      } else {
        out.SetInt(static_cast<int64_t>(0 - static_cast<uint64_t>(ToInt(a))));
      }
    } catch (...) {
      RethrowAsScriptError(Pos);
    }
  }
};

struct TInSet : TBoolExpr {
  TExprP L;
  std::vector<std::pair<TExprP, TExprP>> Items;  // second empty for a single value
  bool IntOnly = false;
  bool EvalBool(TFrame& f) override {
    if (IntOnly) {
      int64_t x = L->EvalInt(f);
      for (auto& it : Items) {
        int64_t lo = it.first->EvalInt(f);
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
};

struct TIsNode : TBoolExpr {
  TExprP L;
  const TScriptClass* Target;
  const std::map<const TScriptClass*, const TScriptClass*>* Parents;
  bool EvalBool(TFrame& f) override {
    TValue v;
    L->Eval(f, v);
    if (v.K != TVK::Obj || (!v.O && v.Cls && v.Cls->Name() != "Exception")) return false;
    for (const TScriptClass* c = v.Cls; c;) {
      if (c == Target) return true;
      auto it = Parents->find(c);
      c = it == Parents->end() ? nullptr : it->second;
    }
    return false;
  }
};

// Evaluates an object operand; a nil object is a script error.
inline void* ObjectOf(TExpr& e, TFrame& f, const TSrcPos& pos) {
  TValue v;
  e.Eval(f, v);
  void* o = v.K == TVK::Obj ? v.O : (v.K == TVK::Int ? reinterpret_cast<void*>(static_cast<intptr_t>(v.I)) : nullptr);
  if (!o) RunError("Access to a nil object", pos);
  return o;
}

// [a, b, ...] given for an "array of const" parameter of a host function.
struct TOpenArray : TExpr {
  std::vector<TExprP> Items;
  void Eval(TFrame& f, TValue& out) override {
    auto a = std::make_shared<TArrayData>();
    a->Items.resize(Items.size());
    for (size_t i = 0; i < Items.size(); i++) Items[i]->Eval(f, a->Items[i]);
    out = TValue{};
    out.K = TVK::Array;
    out.A = std::move(a);
  }
};

// Evaluates the arguments of a handler call, each converted to its declared
// type. An open array (its type is nullptr; always the last parameter) goes
// as its number of elements followed by the elements.
inline void HostArgs(std::vector<TExprP>& exprs, const std::vector<const TType*>& types, TFrame& f, TScriptArgs& out) {
  out.reserve(exprs.size());
  for (size_t i = 0; i < exprs.size(); i++) {
    TValue v;
    exprs[i]->Eval(f, v);
    if (!types[i]) {
      out.push_back(Variant(static_cast<int64_t>(v.A->Items.size())));
      for (const TValue& item : v.A->Items) out.push_back(ToVariant(item));
      continue;
    }
    Coerce(v, types[i]);
    out.push_back(ToVariant(v));
  }
}

// A call of a host handler: global function, method, property or index property.
struct THostCall : TExpr {
  TExprP Obj;  // none for a global function
  const TScriptHandler* Handler = nullptr;
  const std::string* Name = nullptr;
  std::vector<TExprP> Args;
  std::vector<const TType*> ArgTypes;
  std::vector<size_t> VarArgs;  // var parameters: the handler's value is written back
  void Eval(TFrame& f, TValue& out) override {
    TCtx& c = *f.Ctx;
    if (c.Terminated()) ThrowTerminated(Pos);
    void* inst = Obj ? ObjectOf(*Obj, f, Pos) : nullptr;
    TScriptArgs args;
    Variant r;
    try {
      HostArgs(Args, ArgTypes, f, args);
      if (!*Handler) RunError("No handler for '" + *Name + "'", Pos);
      r = (*Handler)(inst, *Name, args);
      for (size_t i : VarArgs) {
        TValue v;
        FromVariant(args[i], v);
        Coerce(v, Args[i]->Type);
        *Args[i]->Ref(f) = std::move(v);
      }
    } catch (...) {
      RethrowAsScriptError(Pos);
    }
    if (Type->Kind == TTypeKind::Void) return;
    try {
      FromVariant(r, out);
      Coerce(out, Type);
    } catch (...) {
      RethrowAsScriptError(Pos);
    }
  }
};

// obj.Name, obj.Name(args) or obj.Name[index] on a Variant: the member is
// looked up at run time in the class the object value carries. Arguments in
// parentheses go to a method or, failing one, to an index property.
struct TLateMember : TExpr {
  TExprP Obj;
  std::string Name;  // upper case
  bool HasArgs = false;
  bool IsIndex = false;  // Args are the index of an index property
  std::vector<TExprP> Args;
  TExprP Value;  // the value to store, for an assignment
  const TScriptLibrary* Names = nullptr;
  const TScriptClass* ExcClass = nullptr;
  void Eval(TFrame& f, TValue& out) override;
  void Store(TFrame& f);
};

struct TLateStore : TStmt {
  std::unique_ptr<TLateMember> M;
  TFlow Exec(TFrame& f) override {
    M->Store(f);
    return TFlow::Normal;
  }
};

struct TRoutineCall : TExpr {
  TRoutine* R = nullptr;
  int Hops = 0;
  std::vector<TExprP> Args;
  std::vector<uint8_t> IntArgs;  // 1: an integer value parameter given an integer
  std::vector<int> ArgSlots;     // with IntArgs: the argument is this variable of the running routine, else -1
  void Eval(TFrame& f, TValue& out) override;
  int64_t EvalInt(TFrame& f) override;
  // Runs the call and hands the result slot to take before the frame goes.
  template <typename F>
  auto Invoke(TFrame& f, F&& take);
};

// An element of an array, or (Field) a field of a record. The index is
// evaluated before the array is reached: a call in it may change the array.
struct TArrayIndex : TExpr {
  TExprP Arr;
  TExprP Index;     // none for a record's field
  int64_t Field = 0;
  TValue* Element(TArrayData& a, int64_t index) {
    int64_t i = index - a.Low;
    if (i < 0 || i >= static_cast<int64_t>(a.Items.size())) RunError("Index out of range", Pos);
    return &a.Items[static_cast<size_t>(i)];
  }
  int64_t At(TFrame& f) { return Index ? Index->EvalInt(f) : Field; }
  TValue* Ref(TFrame& f) override {
    int64_t i = At(f);
    TValue* a = Arr->Ref(f);
    if (!a) return nullptr;
    return Element(*a->A, i);
  }
  TValue* RefKeep(TFrame& f, std::shared_ptr<TArrayData>& keep) override {
    int64_t i = At(f);
    TValue* a = Arr->RefKeep(f, keep);
    if (!a) return nullptr;
    keep = a->A;
    return Element(*a->A, i);
  }
  void Eval(TFrame& f, TValue& out) override {
    int64_t i = At(f);
    if (TValue* a = Arr->Ref(f)) {
      CopyValue(out, *Element(*a->A, i));
      return;
    }
    TValue a;
    Arr->Eval(f, a);
    CopyValue(out, *Element(*a.A, i));
  }
  int64_t EvalInt(TFrame& f) override {
    int64_t i = At(f);
    if (TValue* a = Arr->Ref(f)) {
      const TValue& v = *Element(*a->A, i);
      return v.K == TVK::Int ? v.I : ToInt(v);
    }
    TValue a;
    Arr->Eval(f, a);
    return ToInt(*Element(*a.A, i));
  }
  double EvalFloat(TFrame& f) override {
    int64_t i = At(f);
    if (TValue* a = Arr->Ref(f)) {
      const TValue& v = *Element(*a->A, i);
      return v.K == TVK::Float ? v.F : ToFloat(v);
    }
    TValue a;
    Arr->Eval(f, a);
    return ToFloat(*Element(*a.A, i));
  }
};

// The elements of an array given in the text: (1, 2, 3) or {1, 2, 3}.
struct TArrayLit : TExpr {
  std::vector<TExprP> Items;
  void Eval(TFrame& f, TValue& out) override {
    auto a = std::make_shared<TArrayData>();
    a->Low = Type->Dynamic ? 0 : Type->Low;
    a->Dynamic = Type->Dynamic;
    a->Items.resize(Items.size());
    for (size_t i = 0; i < Items.size(); i++) {
      Items[i]->Eval(f, a->Items[i]);
      Coerce(a->Items[i], Type->Elem);
    }
    out = TValue{};
    out.K = TVK::Array;
    out.A = std::move(a);
  }
};

// c ? a : b, the value converted to the common type.
struct TCond : TExpr {
  TExprP C, A, B;
  void Eval(TFrame& f, TValue& out) override {
    (C->EvalBool(f) ? A : B)->Eval(f, out);
    if (Type->Kind != TTypeKind::Variant) Coerce(out, Type);
  }
  int64_t EvalInt(TFrame& f) override { return (C->EvalBool(f) ? A : B)->EvalInt(f); }
  double EvalFloat(TFrame& f) override { return (C->EvalBool(f) ? A : B)->EvalFloat(f); }
  bool EvalBool(TFrame& f) override { return (C->EvalBool(f) ? A : B)->EvalBool(f); }
};

// The bounds of an array known at run time: High/Low of a dynamic array,
// UBound/LBound of dimension Dim (from 1).
struct TBound : TExpr {
  TExprP Arr;
  int Dim = 1;
  bool Upper = true;
  int64_t EvalInt(TFrame& f) override {
    TValue v;
    Arr->Eval(f, v);
    const TArrayData* a = v.A.get();
    for (int d = 1; d < Dim; d++) {
      if (a->Items.empty() || a->Items[0].K != TVK::Array) RunError("Index out of range", Pos);
      a = a->Items[0].A.get();
    }
    return Upper ? a->Low + static_cast<int64_t>(a->Items.size()) - 1 : a->Low;
  }
  double EvalFloat(TFrame& f) override { return static_cast<double>(EvalInt(f)); }
  void Eval(TFrame& f, TValue& out) override { out.SetInt(EvalInt(f)); }
};

// SetLength of a dynamic array: the length of each dimension; a new array
// keeps the elements that fit.
struct TSetLength : TExpr {
  TExprP Target;
  std::vector<TExprP> Counts;
  std::vector<const TType*> Levels;  // the array type of each dimension
  void Eval(TFrame& f, TValue&) override {
    std::vector<int64_t> n;
    double total = 1;
    for (auto& c : Counts) {
      n.push_back(c->EvalInt(f));
      total *= static_cast<double>(n.back() > 0 ? n.back() : 0);
    }
    if (total > (1 << 24)) RunError("Array too large", Pos);
    TValue* d = Target->Ref(f);
    try {
      Resize(*d, n, 0);
    } catch (...) {
      RethrowAsScriptError(Pos);
    }
  }
  void Resize(TValue& v, const std::vector<int64_t>& n, size_t level) {
    v.A = ResizeArray(*v.A, n[level], Levels[level]->Elem);
    if (level + 1 < n.size())
      for (TValue& it : v.A->Items) Resize(it, n, level + 1);
  }
};

struct TStrIndex : TExpr {
  TExprP Str, Index;
  void Eval(TFrame& f, TValue& out) override {
    TValue tmp;
    const std::string* s;
    TValue* r = Str->Ref(f);
    if (r && r->K == TVK::Str) {
      s = &r->S;
    } else {
      Str->Eval(f, tmp);
      if (tmp.K != TVK::Str) tmp.SetStr(ToStr(tmp));
      s = &tmp.S;
    }
    int64_t i = Index->EvalInt(f);
    if (i < 1 || i > static_cast<int64_t>(s->size())) RunError("String index out of range", Pos);
    char c = (*s)[static_cast<size_t>(i - 1)];
    out.K = TVK::Str;
    out.S.assign(1, c);
  }
};

// ---- statements ----

struct TBlock : TStmt {
  std::vector<TStmtP> List;
  TFlow Exec(TFrame& f) override {
    for (auto& s : List) {
      TFlow fl;
      try {
        fl = s->Exec(f);
      } catch (...) {
        RethrowAsScriptError(s->Pos);
      }
      if (fl != TFlow::Normal) return fl;
    }
    return TFlow::Normal;
  }
};

struct TExprStmt : TStmt {
  TExprP E;
  TFlow Exec(TFrame& f) override {
    TValue v;
    E->Eval(f, v);
    return TFlow::Normal;
  }
};

struct TAssign : TStmt {
  TExprP Target, Value;
  const TType* T;
  TFlow Exec(TFrame& f) override {
    TValue v;
    Value->Eval(f, v);
    Coerce(v, T);
    TValue* d = Target->Ref(f);
    if (T->Kind == TTypeKind::Record || (T->Kind == TTypeKind::Array && !T->Dynamic)) {
      if (d->A != v.A) AssignArray(*d->A, *v.A);
    } else {
      *d = std::move(v);
    }
    return TFlow::Normal;
  }
};

struct TAssignLocalInt : TStmt {
  int Slot;
  TExprP Value;
  const TType* T;
  TFlow Exec(TFrame& f) override {
    int64_t v = WrapInt(Value->EvalInt(f), T);
    TValue& d = f.Slots[Slot];
    d.K = TVK::Int;
    d.I = v;
    return TFlow::Normal;
  }
};

// local := a op b on integers: the operation computed in place (no dispatch).
template <TOp OP>
struct TAssignLocalBin : TStmt {
  int Slot;
  std::unique_ptr<TIntBin<OP>> Value;
  const TType* T;
  TFlow Exec(TFrame& f) override {
    int64_t v = WrapInt(Value->TIntBin<OP>::EvalInt(f), T);
    TValue& d = f.Slots[Slot];
    d.K = TVK::Int;
    d.I = v;
    return TFlow::Normal;
  }
};

struct TAssignInt : TStmt {
  TExprP Target, Value;
  const TType* T;
  TFlow Exec(TFrame& f) override {
    int64_t v = WrapInt(Value->EvalInt(f), T);
    TValue* d = Target->Ref(f);
    d->K = TVK::Int;
    d->I = v;
    return TFlow::Normal;
  }
};

struct TAssignFloat : TStmt {
  TExprP Target, Value;
  const TType* T;
  TFlow Exec(TFrame& f) override {
    double v = Value->EvalFloat(f);
    TValue* d = Target->Ref(f);
    d->K = TVK::Float;
    d->F = v;
    if (T->Single) Coerce(*d, T);
    return TFlow::Normal;
  }
};

// s := s + x, appended in place.
struct TAppendStr : TStmt {
  TExprP Target, Tail;
  TFlow Exec(TFrame& f) override {
    TValue r;
    Tail->Eval(f, r);
    if (r.K != TVK::Str) r.SetStr(ToStr(r));
    TValue* d = Target->Ref(f);
    if (d->S.size() + r.S.size() > kMaxString) RunError("String too long", Pos);
    d->S += r.S;
    return TFlow::Normal;
  }
};

struct TPropSet : TStmt {
  TExprP Obj;
  const TScriptHandler* Handler;
  const std::string* Name;
  std::vector<TExprP> Args;  // index (index properties) then the value
  std::vector<const TType*> ArgTypes;
  TFlow Exec(TFrame& f) override {
    void* inst = ObjectOf(*Obj, f, Pos);
    TScriptArgs args;
    try {
      HostArgs(Args, ArgTypes, f, args);
      (*Handler)(inst, *Name, args);
    } catch (...) {
      RethrowAsScriptError(Pos);
    }
    return TFlow::Normal;
  }
};

// s[i] := c; a Variant target is taken as its text.
struct TStrCharSet : TStmt {
  TExprP Target, Index, Value;
  TFlow Exec(TFrame& f) override {
    TValue c;
    Value->Eval(f, c);
    if (c.K != TVK::Str) c.SetStr(ToStr(c));
    int64_t i = Index->EvalInt(f);
    TValue* d = Target->Ref(f);
    if (d->K != TVK::Str) {
      try {
        d->SetStr(ToStr(*d));
      } catch (...) {
        RethrowAsScriptError(Pos);
      }
    }
    if (i < 1 || i > static_cast<int64_t>(d->S.size())) RunError("String index out of range", Pos);
    d->S[static_cast<size_t>(i - 1)] = c.S.empty() ? '\0' : c.S[0];
    return TFlow::Normal;
  }
};

struct TIf : TStmt {
  TExprP Cond;
  TStmtP Then, Else;
  TFlow Exec(TFrame& f) override {
    if (Cond->EvalBool(f)) return Then ? Then->Exec(f) : TFlow::Normal;
    return Else ? Else->Exec(f) : TFlow::Normal;
  }
};

// The body of a loop. A block of one statement is run as that statement,
// its errors placed as the block places them.
struct TLoopBody {
  TStmtP Body;
  bool Alone = false;  // Body was the one statement of a block
  void Set(TStmtP body);
  TFlow Run(TFrame& f) {
    if (!Alone) return Body ? Body->Exec(f) : TFlow::Normal;
    try {
      return Body->Exec(f);
    } catch (...) {
      RethrowAsScriptError(Body->Pos);
    }
  }
};

struct TWhile : TStmt {
  TExprP Cond;
  TLoopBody Body;
  TStmtP Step;  // after each round, also after continue
  TFlow Exec(TFrame& f) override {
    TCtx& c = *f.Ctx;
    while (Cond->EvalBool(f)) {
      if (c.Terminated()) ThrowTerminated(Pos);
      TFlow fl = Body.Run(f);
      if (fl == TFlow::Break) break;
      if (fl == TFlow::Exit) return fl;
      if (Step) Step->Exec(f);
    }
    return TFlow::Normal;
  }
};

struct TRepeat : TStmt {
  TExprP Cond;
  TStmtP Body;
  TFlow Exec(TFrame& f) override {
    TCtx& c = *f.Ctx;
    do {
      if (c.Terminated()) ThrowTerminated(Pos);
      TFlow fl = Body->Exec(f);
      if (fl == TFlow::Break) break;
      if (fl == TFlow::Exit) return fl;
    } while (!Cond->EvalBool(f));
    return TFlow::Normal;
  }
};

// A counting loop from From to To (both included). Pascal's for; also C's
// and Basic's loops of the plain form, which (Past) leave the variable at the
// first value past To when the count ends them.
struct TFor : TStmt {
  TExprP Var, From, To;
  bool Down = false;
  bool Past = false;
  const TType* T;
  TLoopBody Body;
  TFlow Exec(TFrame& f) override {
    TCtx& c = *f.Ctx;
    int64_t a = From->EvalInt(f);
    int64_t b = To->EvalInt(f);
    if (Down ? a < b : a > b) return TFlow::Normal;
    // A variable's storage stays where it is while the loop runs.
    TValue* v = Var->Ref(f);
    bool wrap = T->Kind == TTypeKind::Int;
    for (int64_t i = a;; Down ? --i : ++i) {
      if (c.Terminated()) ThrowTerminated(Pos);
      v->K = TVK::Int;
      v->I = wrap ? WrapInt(i, T) : i;
      TFlow fl = Body.Run(f);
      if (fl == TFlow::Break) break;
      if (fl == TFlow::Exit) return fl;
      if (i == b) {
        if (Past) {
          v->K = TVK::Int;
          v->I = WrapInt(Down ? static_cast<int64_t>(static_cast<uint64_t>(b) - 1)
                              : static_cast<int64_t>(static_cast<uint64_t>(b) + 1),
                         T);
        }
        break;
      }
    }
    return TFlow::Normal;
  }
};

// The last value a counting loop takes from the limit of its test
// (variable Op limit): an integer limit as it is, one step nearer for < and
// >; another number rounded towards the loop's start. A limit that is no
// number at all (NaN) gives a count that does not start.
struct TCountLimit : TExpr {
  TExprP Limit;
  TOp Op = TOp::Le;
  int64_t EvalInt(TFrame& f) override {
    TValue v;
    if (Limit->Type->Kind == TTypeKind::Int) {
      v.SetInt(Limit->EvalInt(f));
    } else {
      Limit->Eval(f, v);
      if (v.K == TVK::Ref) v = *v.R;
    }
    if (v.K == TVK::Int) {
      uint64_t x = static_cast<uint64_t>(v.I);
      return Op == TOp::Lt ? static_cast<int64_t>(x - 1) : Op == TOp::Gt ? static_cast<int64_t>(x + 1) : v.I;
    }
    double d;
    try {
      d = ToFloat(v);
    } catch (...) {
      RethrowAsScriptError(Pos);
    }
    bool up = Op == TOp::Lt || Op == TOp::Le;
    if (std::isnan(d)) return up ? INT64_MIN : INT64_MAX;
    double r = Op == TOp::Le ? std::floor(d) : Op == TOp::Lt ? std::ceil(d) - 1 : Op == TOp::Ge ? std::ceil(d) : std::floor(d) + 1;
    if (r >= 9.2e18) return INT64_MAX - 1;
    if (r <= -9.2e18) return INT64_MIN + 1;
    return static_cast<int64_t>(r);
  }
  double EvalFloat(TFrame& f) override { return static_cast<double>(EvalInt(f)); }
  void Eval(TFrame& f, TValue& out) override { out.SetInt(EvalInt(f)); }
};

struct TCase : TStmt {
  struct TBranch {
    std::vector<std::pair<TValue, TValue>> Ranges;
    std::vector<std::pair<TOp, TValue>> Tests;  // selector op value
    TStmtP Body;
  };
  TExprP Sel;
  bool IntSel = false;
  std::vector<TBranch> Branches;
  TStmtP Else;
  bool Breakable = false;    // break leaves the case
  bool FallThrough = false;  // the branch found runs on into the following ones
  int Default = -1;          // FallThrough: the branch taken when none matches
  TFlow Exec(TFrame& f) override {
    TFlow fl = FallThrough ? RunFrom(f, Find(f)) : Select(f);
    return Breakable && fl == TFlow::Break ? TFlow::Normal : fl;
  }
  static bool Holds(TOp op, int c) {
    switch (op) {
      case TOp::Eq: return c == 0;
      case TOp::Ne: return c != 0;
      case TOp::Lt: return c < 0;
      case TOp::Gt: return c > 0;
      case TOp::Le: return c <= 0;
      default: return c >= 0;
    }
  }
  bool Matches(const TBranch& b, const TValue& v) {
    if (IntSel) {
      for (auto& r : b.Ranges)
        if (v.I >= r.first.I && v.I <= r.second.I) return true;
      for (auto& t : b.Tests)
        if (Holds(t.first, v.I < t.second.I ? -1 : v.I > t.second.I ? 1 : 0)) return true;
      return false;
    }
    for (auto& r : b.Ranges)
      if (CompareValues(v, r.first) >= 0 && CompareValues(v, r.second) <= 0) return true;
    for (auto& t : b.Tests)
      if (Holds(t.first, CompareValues(v, t.second))) return true;
    return false;
  }
  void Selector(TFrame& f, TValue& v) {
    if (IntSel)
      v.SetInt(Sel->EvalInt(f));
    else
      Sel->Eval(f, v);
  }
  TFlow Select(TFrame& f) {
    TValue v;
    Selector(f, v);
    for (auto& b : Branches)
      if (Matches(b, v)) return b.Body ? b.Body->Exec(f) : TFlow::Normal;
    return Else ? Else->Exec(f) : TFlow::Normal;
  }
  // The index of the branch to start at, Branches.size() for none.
  size_t Find(TFrame& f) {
    TValue v;
    Selector(f, v);
    for (size_t i = 0; i < Branches.size(); i++)
      if (Matches(Branches[i], v)) return i;
    return Default >= 0 ? static_cast<size_t>(Default) : Branches.size();
  }
  TFlow RunFrom(TFrame& f, size_t i) {
    for (; i < Branches.size(); i++) {
      TFlow fl = Branches[i].Body ? Branches[i].Body->Exec(f) : TFlow::Normal;
      if (fl != TFlow::Normal) return fl;
    }
    return TFlow::Normal;
  }
};

// return x: the function's result, then the end of the routine.
struct TReturn : TStmt {
  TStmtP Assign;
  TFlow Exec(TFrame& f) override {
    Assign->Exec(f);
    return TFlow::Exit;
  }
};

struct TFlowStmt : TStmt {
  TFlow Flow;
  TFlow Exec(TFrame&) override { return Flow; }
};

struct TTryFinally : TStmt {
  TStmtP Body, Final;
  TFlow Exec(TFrame& f) override {
    TFlow fl;
    try {
      fl = Body->Exec(f);
    } catch (...) {
      Final->Exec(f);
      throw;
    }
    TFlow f2 = Final->Exec(f);
    return f2 != TFlow::Normal ? f2 : fl;
  }
};

struct TTryExcept : TStmt {
  TStmtP Body;
  int VarSlot = -1;  // slot of "on E: Exception", -1 without
  bool HasHandler = false;
  const TScriptClass* ExcClass = nullptr;
  TStmtP Handler;  // handler body or the plain except part
  TFlow Exec(TFrame& f) override;
};

struct TRaise : TStmt {
  TExprP Value;  // none: raise the exception being handled again
  TFlow Exec(TFrame& f) override {
    if (!Value) {
      if (f.Ctx->Handling.empty()) RunError("Re-raising an exception only allowed in exception handler", Pos);
      throw f.Ctx->Handling.back();
    }
    TValue v;
    Value->Eval(f, v);
    RunError(ToStr(v), Pos);
  }
};

struct TWith : TStmt {
  std::vector<std::pair<int, TExprP>> Objects;  // hidden slot, object
  TStmtP Body;
  TFlow Exec(TFrame& f) override {
    for (auto& o : Objects) o.second->Eval(f, f.Slots[o.first]);
    return Body ? Body->Exec(f) : TFlow::Normal;
  }
};

struct TIncDec : TStmt {
  TExprP Target, Delta;
  const TType* T;
  bool Dec = false;
  TFlow Exec(TFrame& f) override {
    int64_t n = Delta ? Delta->EvalInt(f) : 1;
    TValue* d = Target->Ref(f);
    uint64_t un = static_cast<uint64_t>(n);
    if (T->Kind == TTypeKind::Int) {
      uint64_t x = static_cast<uint64_t>(d->I);
      d->I = WrapInt(static_cast<int64_t>(Dec ? x - un : x + un), T);
    } else {
      TValue delta, out;
      delta.SetInt(n);
      DynBinary(Dec ? TOp::Sub : TOp::Add, *d, delta, out);
      *d = std::move(out);
    }
    return TFlow::Normal;
  }
};

}  // namespace script
