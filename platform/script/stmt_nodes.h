// Statement nodes: blocks, assignments, branches, loops and exception
// handling.
#pragma once

#include "platform/script/library.h"
#include "platform/script/op_nodes.h"

namespace script {

// ---- statements ----

struct TBlock : TStmt {
  std::vector<TStmtP> List;
  TFlow Exec(TFrame& f) override;
};

struct TExprStmt : TStmt {
  TExprP E;
  TFlow Exec(TFrame& f) override;
};

struct TAssign : TStmt {
  TExprP Target, Value;
  const TType* T;
  TFlow Exec(TFrame& f) override;
};

struct TAssignLocalInt : TStmt {
  int Slot;
  TExprP Value;
  const TType* T;
  TFlow Exec(TFrame& f) override;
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
  TFlow Exec(TFrame& f) override;
};

struct TAssignFloat : TStmt {
  TExprP Target, Value;
  const TType* T;
  TFlow Exec(TFrame& f) override;
};

// s := s + x, appended in place.
struct TAppendStr : TStmt {
  TExprP Target, Tail;
  TFlow Exec(TFrame& f) override;
};

struct TPropSet : TStmt {
  TExprP Obj;
  const TScriptHandler* Handler;
  const std::string* Name;
  std::vector<TExprP> Args;  // index (index properties) then the value
  std::vector<const TType*> ArgTypes;
  TFlow Exec(TFrame& f) override;
};

// s[i] := c; a Variant target is taken as its text.
struct TStrCharSet : TStmt {
  TExprP Target, Index, Value;
  TFlow Exec(TFrame& f) override;
};

struct TIf : TStmt {
  TExprP Cond;
  TStmtP Then, Else;
  TFlow Exec(TFrame& f) override;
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
  TFlow Exec(TFrame& f) override;
};

struct TRepeat : TStmt {
  TExprP Cond;
  TStmtP Body;
  TFlow Exec(TFrame& f) override;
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
  TFlow Exec(TFrame& f) override;
};

// The last value a counting loop takes from the limit of its test
// (variable Op limit): an integer limit as it is, one step nearer for < and
// >; another number rounded towards the loop's start. A limit that is no
// number at all (NaN) gives a count that does not start.
struct TCountLimit : TExpr {
  TExprP Limit;
  TOp Op = TOp::Le;
  int64_t EvalInt(TFrame& f) override;
  double EvalFloat(TFrame& f) override;
  void Eval(TFrame& f, TValue& out) override;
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
  TFlow Exec(TFrame& f) override;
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
  TFlow Exec(TFrame& f) override;
};

struct TFlowStmt : TStmt {
  TFlow Flow;
  TFlow Exec(TFrame&) override;
};

struct TTryFinally : TStmt {
  TStmtP Body, Final;
  TFlow Exec(TFrame& f) override;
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
  TFlow Exec(TFrame& f) override;
};

struct TWith : TStmt {
  std::vector<std::pair<int, TExprP>> Objects;  // hidden slot, object
  TStmtP Body;
  TFlow Exec(TFrame& f) override;
};

struct TIncDec : TStmt {
  TExprP Target, Delta;
  const TType* T;
  bool Dec = false;
  TFlow Exec(TFrame& f) override;
};

// local := value as one TAssignLocalBin when value is an integer operation
// (value is then taken); nullptr, value kept, otherwise.
TStmtP AssignLocalBin(TExprP& value, int slot, const TType* t);

// Built in stmt_nodes.cpp, once for every operator the compiler uses.
extern template struct TAssignLocalBin<TOp::Add>;
extern template struct TAssignLocalBin<TOp::Sub>;
extern template struct TAssignLocalBin<TOp::Mul>;
extern template struct TAssignLocalBin<TOp::IDiv>;
extern template struct TAssignLocalBin<TOp::Mod>;
extern template struct TAssignLocalBin<TOp::And>;
extern template struct TAssignLocalBin<TOp::Or>;
extern template struct TAssignLocalBin<TOp::Xor>;
extern template struct TAssignLocalBin<TOp::Shl>;
extern template struct TAssignLocalBin<TOp::Shr>;

}  // namespace script
