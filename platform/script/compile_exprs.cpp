// The resolver's expressions: literals, operators and their typed nodes.
#include "platform/rtl/str_utils.h"
#include "platform/script/array_nodes.h"
#include "platform/script/compiler.h"
#include "platform/script/op_nodes.h"
#include "platform/script/program.h"

namespace script {

// Turns expressions of the syntax tree into typed nodes and rejects operand types that don't fit
// while compiling. Expr picks a builder by the kind of node, and the builders call it back for
// their operands, so types are known from the leaves up. Binary and Unary first reduce division,
// concatenation and logical operators to simpler ones, then BinaryNode chooses a node from the
// operand types; a Variant operand leaves the choice to run time. Operands are moved into their
// new node, so their types, positions and IsConst must be read before that. Several builders pass
// nodes with constant operands to Fold.
TExprP TCompiler::Expr(const TAstExpr& e) {
  switch (e.Kind) {
    case TExprKind::Int: {
      // The size of the literal sets its type: 2147483647 is an Integer and 2147483648 an Int64.
      // That type then widens the arithmetic around it, see IntOp.
      bool small = e.IntVal >= INT32_MIN && e.IntVal <= INT32_MAX;
      return IntConst(e.IntVal, small ? FInteger : FInt64, e.Pos);
    }
    case TExprKind::Float: {
      TValue v;
      v.SetFloat(e.FloatVal);
      return MakeConst(std::move(v), FDouble, e.Pos);
    }
    case TExprKind::Str: {
      TValue v;
      v.SetStr(e.Text);
      // A literal of one character is typed Char, while an empty or longer one is a String. The
      // stored value is text in both cases.
      return MakeConst(std::move(v), e.Text.size() == 1 ? FChar : FStr, e.Pos);
    }
    case TExprKind::Nil: {
      TValue v;
      v.SetObj(nullptr, nullptr);
      return MakeConst(std::move(v), FNil, e.Pos);
    }
    case TExprKind::Name: return Name(e, nullptr, e.Pos);
    case TExprKind::Member:
      // Exception is a special word only while the script declares no symbol of that name;
      // otherwise the usual member lookup applies.
      if (e.Left->Kind == TExprKind::Name && UpperCase(e.Left->Text) == "EXCEPTION" && !FindSym("EXCEPTION").Sym)
        Fail("Exception.Create expects a message", e.Pos);
      {
        TExprP idxObj;
        // Only an index property used without an index stops here. For a Variant object the result
        // is nullptr, so the member goes on to Member with a newly compiled left side, and idxObj
        // is dropped.
        if (IndexProp(e, idxObj)) Fail("Index expected for '" + e.Text + "'", e.Pos);
      }
      return Member(Expr(*e.Left), e.Text, e.Pos, nullptr, e.Pos);
    case TExprKind::Index: return Index(e);
    case TExprKind::Call: return Call(e);
    case TExprKind::Binary: return Binary(e);
    case TExprKind::Unary: return Unary(e);
    case TExprKind::Cond: return Conditional(e);
    // Literals that are allowed arrive through Typed, which knows the wanted array type; here
    // there is none.
    case TExprKind::ArrayLit: Fail("An array constant is allowed only as the value of an array", e.Pos);
    case TExprKind::Set: Fail("Set constructors are allowed only after IN", e.Pos);
    case TExprKind::Range: Fail("Ranges are allowed only in sets and case labels", e.Pos);
  }
  Fail("Expression expected", e.Pos);
}

// The operator becomes a template argument, so it is chosen once while compiling and not at each
// evaluation. The default branch stands for >=, so callers must pass comparison operators only.
TExprP TCompiler::CmpInt(TOp op, TExprP l, TExprP r, const TSrcPos& pos) {
  switch (op) {
    case TOp::Eq: return MakeInt<TCmpInt, TOp::Eq>(std::move(l), std::move(r), FBool, pos);
    case TOp::Ne: return MakeInt<TCmpInt, TOp::Ne>(std::move(l), std::move(r), FBool, pos);
    case TOp::Lt: return MakeInt<TCmpInt, TOp::Lt>(std::move(l), std::move(r), FBool, pos);
    case TOp::Gt: return MakeInt<TCmpInt, TOp::Gt>(std::move(l), std::move(r), FBool, pos);
    case TOp::Le: return MakeInt<TCmpInt, TOp::Le>(std::move(l), std::move(r), FBool, pos);
    default: return MakeInt<TCmpInt, TOp::Ge>(std::move(l), std::move(r), FBool, pos);
  }
}

TExprP TCompiler::IntOp(TOp op, TExprP l, TExprP r, const TSrcPos& pos) {
  const TType* lt = l->Type;
  // One 64-bit operand makes the result Int64; otherwise it is Integer, even for two Byte
  // operands.
  const TType* t = (lt->Bits == 64 || r->Type->Bits == 64) ? FInt64 : FInteger;
  switch (op) {
    case TOp::Add: return MakeInt<TIntBin, TOp::Add>(std::move(l), std::move(r), t, pos);
    case TOp::Sub: return MakeInt<TIntBin, TOp::Sub>(std::move(l), std::move(r), t, pos);
    case TOp::Mul: return MakeInt<TIntBin, TOp::Mul>(std::move(l), std::move(r), t, pos);
    case TOp::IDiv: return MakeInt<TIntBin, TOp::IDiv>(std::move(l), std::move(r), t, pos);
    case TOp::Mod: return MakeInt<TIntBin, TOp::Mod>(std::move(l), std::move(r), t, pos);
    case TOp::And: return MakeInt<TIntBin, TOp::And>(std::move(l), std::move(r), t, pos);
    case TOp::Or: return MakeInt<TIntBin, TOp::Or>(std::move(l), std::move(r), t, pos);
    case TOp::Xor: return MakeInt<TIntBin, TOp::Xor>(std::move(l), std::move(r), t, pos);
    case TOp::Shl:
    case TOp::Shr: {
      TExprP n = op == TOp::Shl ? MakeInt<TIntBin, TOp::Shl>(std::move(l), std::move(r), t, pos)
                                : MakeInt<TIntBin, TOp::Shr>(std::move(l), std::move(r), t, pos);
      // Only the left operand counts, since the right one is just the shift count: 1 for signed up
      // to 32 bits, 2 for unsigned up to 32 bits, 0 for 64 bits. An Integer shifted by an Int64
      // count therefore still gets 1.
      int narrow = lt->Bits <= 32 ? (lt->Signed ? 1 : 2) : 0;
      // The two shifts are different template types without a shared Narrow to set through TExpr,
      // so each needs its own cast.
      if (op == TOp::Shl)
        static_cast<TIntBin<TOp::Shl>*>(n.get())->Narrow = narrow;
      else
        static_cast<TIntBin<TOp::Shr>*>(n.get())->Narrow = narrow;
      // An unsigned narrow operand gives a Cardinal for both shifts, and a signed one only for
      // Shr. An Integer shifted left keeps type t, the same Integer shifted right becomes a
      // Cardinal, and an Int64 is left alone.
      if (narrow == 2 || (op == TOp::Shr && narrow)) n->Type = FTypes["CARDINAL"];
      return n;
    }
    default: return nullptr;
  }
}

TExprP TCompiler::Binary(const TAstExpr& e) {
  // These two go first because their right side is a set or a class name, which can't be compiled
  // as a value by Expr below.
  if (e.Op == TOp::In) return InSet(e);
  if (e.Op == TOp::Is) return IsOp(e);
  TExprP l = Expr(*e.Left);
  TExprP r = Expr(*e.Right);
  TOp op = e.Op;
  if (op == TOp::Div) {
    // The operand types choose the division: 7 / 2 on integers gives 3, and 7 / 2.0 gives 3.5. A
    // Variant operand also takes FDiv.
    op = l->Type->Kind == TTypeKind::Int && r->Type->Kind == TTypeKind::Int ? TOp::IDiv : TOp::FDiv;
  } else if (op == TOp::Concat) {
    // Both sides become text before the operator turns into Add, so 1 and 2 give '12'; without
    // this step BinaryNode would add them to 3.
    l = AsString(std::move(l));
    r = AsString(std::move(r));
    op = TOp::Add;
  } else if (op == TOp::LAnd || op == TOp::LOr) {
    // Integers must become Booleans first. With 6 and 1 both sides are true, while a bitwise And
    // of the same numbers gives 0.
    l = Truth(std::move(l));
    r = Truth(std::move(r));
    op = op == TOp::LAnd ? TOp::And : TOp::Or;
    auto truth = [this](const TExprP& x) { return x->Type == FBool || x->Type->Kind == TTypeKind::Variant; };
    // Two Booleans skip this branch and get the same TAndOr from BinaryNode. A String beside a
    // Boolean goes there as well and is rejected.
    if (truth(l) && truth(r) && (l->Type != FBool || r->Type != FBool)) {
      // A Variant operand is taken as its truth too: the right operand is
      // evaluated only when the left one does not decide.
      bool fold = l->IsConst && r->IsConst;
      auto n = New<TAndOr>();
      n->Pos = e.Pos;
      n->Type = FBool;
      n->IsAnd = op == TOp::And;
      n->L = std::move(l);
      n->R = std::move(r);
      return fold ? Fold(std::move(n)) : std::move(n);
    }
  }
  // Must be read before the operands are moved away on the next line.
  bool fold = l->IsConst && r->IsConst;
  TExprP n = BinaryNode(op, std::move(l), std::move(r), e.Pos);
  return fold ? Fold(std::move(n)) : std::move(n);
}

// An integer as the truth of C's logical operators (not 0); other values
// stay as they are.
TExprP TCompiler::Truth(TExprP x) {
  // Builds the comparison x <> 0, so 5 becomes True, already at compile time when x is constant.
  // Booleans and Variants pass unchanged, and so do types the caller must reject later.
  if (x->Type->Kind != TTypeKind::Int) return x;
  // A copy, because x is given away in the same call that needs the position.
  const TSrcPos pos = x->Pos;
  bool fold = x->IsConst;
  TExprP n = BinaryNode(TOp::Ne, std::move(x), IntConst(0, FInteger, pos), pos);
  return fold ? Fold(std::move(n)) : std::move(n);
}

// The value as text; strings stay as they are.
TExprP TCompiler::AsString(TExprP x) {
  if (IsString(x->Type)) return x;
  // Passing false makes NeedType fail at once: arrays and values of type Void have no text form.
  if (x->Type->Kind == TTypeKind::Array || x->Type->Kind == TTypeKind::Void) NeedType(x, false, "String");
  const TSrcPos pos = x->Pos;
  // Filled with push_back because the node pointers can only be moved, which an initializer list
  // doesn't allow. IntrinsicNode then folds a constant, so 5 turns into '5' while compiling.
  std::vector<TExprP> a;
  a.push_back(std::move(x));
  return IntrinsicNode(FStr, pos, std::move(a), [](std::vector<TExprP>& y, TFrame& f, TValue& out, const TSrcPos&) {
    TValue v;
    y[0]->Eval(f, v);
    out.SetStr(ToStr(v));
  });
}

// The order of the tests matters: operands without a value, arrays and records are refused first,
// then Variants are split off, so the code below sees only simple types known at compile time. The
// operands are not folded here; callers do that.
TExprP TCompiler::BinaryNode(TOp op, TExprP l, TExprP r, const TSrcPos& pos) {
  const TType* lt = l->Type;
  const TType* rt = r->Type;
  if (lt->Kind == TTypeKind::Void || rt->Kind == TTypeKind::Void) Fail("Expression has no value", pos);
  bool cmp = op == TOp::Eq || op == TOp::Ne || op == TOp::Lt || op == TOp::Gt || op == TOp::Le || op == TOp::Ge;
  // Never returns normally; the TExprP return type only lets it stand in a return statement.
  auto bad = [&]() -> TExprP { FailIncompatible(TypeName(lt), TypeName(rt), pos); };
  if (lt->Kind == TTypeKind::Array || rt->Kind == TTypeKind::Array || lt->Kind == TTypeKind::Record ||
      rt->Kind == TTypeKind::Record)
    return bad();
  // One Variant is enough, whatever the other simple type is. Even operators that don't suit the
  // static side are accepted here and settled by TDynBin at run time.
  if (lt->Kind == TTypeKind::Variant || rt->Kind == TTypeKind::Variant) {
    auto n = New<TDynBin>();
    n->Pos = pos;
    n->Op = op;
    n->Type = cmp ? FBool : FVariant;
    n->L = std::move(l);
    n->R = std::move(r);
    if (cmp) {
      // Comparisons give a Boolean: wrap so EvalBool reads it directly.
      return n;
    }
    return n;
  }
  bool li = lt->Kind == TTypeKind::Int, ri = rt->Kind == TTypeKind::Int;
  bool ln = IsNumeric(lt), rn = IsNumeric(rt);
  bool ls = IsString(lt), rs = IsString(rt);
  bool lb = lt->Kind == TTypeKind::Bool, rb = rt->Kind == TTypeKind::Bool;
  if (cmp) {
    // Integers are matched before the wider numeric case, so large Int64 values are not compared
    // as floating point. As doubles, 9007199254740992 and 9007199254740993 would be equal.
    if (li && ri) return CmpInt(op, std::move(l), std::move(r), pos);
    if (ln && rn) return Cmp<TCmpFloat>(op, std::move(l), std::move(r), pos);
    if (ls && rs) return Cmp<TCmpStr>(op, std::move(l), std::move(r), pos);
    if (lb && rb) return Cmp<TCmpBool>(op, std::move(l), std::move(r), pos);
    bool lo = lt->Kind == TTypeKind::Class || lt->Kind == TTypeKind::Nil;
    bool ro = rt->Kind == TTypeKind::Class || rt->Kind == TTypeKind::Nil;
    // Objects and nil can be tested only for equality; an ordering such as < falls through to the
    // error.
    if (lo && ro && (op == TOp::Eq || op == TOp::Ne)) {
      auto n = New<TDynBin>();
      n->Pos = pos;
      n->Op = op;
      n->Type = FBool;
      n->L = std::move(l);
      n->R = std::move(r);
      return n;
    }
    return bad();
  }
  switch (op) {
    case TOp::Add:
      // Two strings are joined. Anything else falls into the arithmetic cases, where a string
      // beside a number fails the numeric test.
      if (ls && rs) {
        auto n = New<TConcat>();
        n->Pos = pos;
        n->Type = FStr;
        n->L = std::move(l);
        n->R = std::move(r);
        return n;
      }
      [[fallthrough]];
    case TOp::Sub:
    case TOp::Mul:
      if (li && ri) return IntOp(op, std::move(l), std::move(r), pos);
      // One integer and one floating-point operand land here, and the result is a Double.
      if (!ln || !rn) return bad();
      if (op == TOp::Add) return Make2<TFloatBin, TOp::Add>(std::move(l), std::move(r), FDouble, pos);
      if (op == TOp::Sub) return Make2<TFloatBin, TOp::Sub>(std::move(l), std::move(r), FDouble, pos);
      return Make2<TFloatBin, TOp::Mul>(std::move(l), std::move(r), FDouble, pos);
    case TOp::FDiv:
      if (!ln || !rn) return bad();
      return Make2<TFloatBin, TOp::FDiv>(std::move(l), std::move(r), FDouble, pos);
    case TOp::Pow:
      if (!ln || !rn) return bad();
      // Raising to a power gives a Double even for two integers, so its result doesn't qualify for
      // integer-only operators such as Mod.
      return Make2<TFloatBin, TOp::Pow>(std::move(l), std::move(r), FDouble, pos);
    case TOp::IDiv:
    case TOp::Mod:
    case TOp::Shl:
    case TOp::Shr:
      if (!li || !ri) return bad();
      return IntOp(op, std::move(l), std::move(r), pos);
    case TOp::And:
    case TOp::Or:
    case TOp::Xor:
      // And, Or and Xor are logical on two Booleans and bitwise on two integers, where 6 And 3
      // gives 2. Mixing a Boolean with an integer is an error.
      if (lb && rb) {
        if (op == TOp::Xor) {
          auto n = New<TBoolXor>();
          n->Pos = pos;
          n->Type = FBool;
          n->L = std::move(l);
          n->R = std::move(r);
          return n;
        }
        auto n = New<TAndOr>();
        n->Pos = pos;
        n->Type = FBool;
        n->IsAnd = op == TOp::And;
        n->L = std::move(l);
        n->R = std::move(r);
        return n;
      }
      if (li && ri) return IntOp(op, std::move(l), std::move(r), pos);
      return bad();
    default: return bad();
  }
}

TExprP TCompiler::Unary(const TAstExpr& e) {
  TExprP l = Expr(*e.Left);
  TOp op = e.Op;
  if (op == TOp::Truth) return Truth(std::move(l));
  // Reducing the operand to a truth value first makes the logical not of 5 False; a plain Not on
  // an integer gives an integer instead.
  if (op == TOp::LNot) {
    l = Truth(std::move(l));
    op = TOp::Not;
  }
  const TType* t = l->Type;
  if (op == TOp::Plus) {
    if (!IsNumeric(t) && t->Kind != TTypeKind::Variant) Fail("Operator not applicable to this operand type", e.Pos);
    // A unary plus adds no node; the operand itself is the result, with its type and constness.
    return l;
  }
  bool fold = l->IsConst;
  TExprP n;
  if (t->Kind == TTypeKind::Variant) {
    auto d = New<TDynUnary>();
    d->IsNot = op == TOp::Not;
    d->L = std::move(l);
    d->Type = FVariant;
    n = std::move(d);
  } else if (op == TOp::Not && t->Kind == TTypeKind::Bool) {
    auto d = New<TNotBool>();
    d->L = std::move(l);
    d->Type = FBool;
    n = std::move(d);
  } else if (t->Kind == TTypeKind::Int) {
    // Only Neg and Not remain at this point. The result is widened to Integer, or to Int64 for a
    // 64-bit operand.
    auto d = New<TIntUnary>();
    d->IsNot = op == TOp::Not;
    d->Type = t->Bits == 64 ? FInt64 : FInteger;
    d->L = std::move(l);
    n = std::move(d);
  } else if (op == TOp::Neg && t->Kind == TTypeKind::Float) {
    auto d = New<TFloatNeg>();
    d->L = std::move(l);
    d->Type = FDouble;
    n = std::move(d);
  } else {
    Fail("Operator not applicable to this operand type", e.Pos);
  }
  // Set once for all the branches, and before Fold evaluates the node, so an error there has a
  // position.
  n->Pos = e.Pos;
  return fold ? Fold(std::move(n)) : std::move(n);
}

TExprP TCompiler::InSet(const TAstExpr& e) {
  // The set is not a value of its own: its items are compiled here, because Expr refuses a set
  // anywhere else.
  if (e.Right->Kind != TExprKind::Set) Fail("Set constructor expected after IN", e.Right->Pos);
  auto n = New<TInSet>();
  n->Pos = e.Pos;
  n->Type = FBool;
  n->L = Expr(*e.Left);
  const TType* lt = n->L->Type;
  // Holds only while the left side and every bound are integers. One Variant item clears it for
  // the whole set.
  bool intOnly = lt->Kind == TTypeKind::Int;
  for (auto& item : e.Right->Args) {
    TExprP lo, hi;
    if (item->Kind == TExprKind::Range) {
      lo = Expr(*item->Left);
      hi = Expr(*item->Right);
    } else {
      lo = Expr(*item);
    }
    for (TExprP* x : {&lo, &hi}) {
      // hi stays null for a single item, and the null is stored too: it is what tells [3] from the
      // range [3..3].
      if (!*x) continue;
      const TType* t = (*x)->Type;
      // Without a Variant on one side, both must be integers, both strings or both Booleans. A
      // floating-point value is therefore refused beside an integer.
      bool ok = lt->Kind == TTypeKind::Variant || t->Kind == TTypeKind::Variant ||
                (lt->Kind == TTypeKind::Int && t->Kind == TTypeKind::Int) || (IsString(lt) && IsString(t)) ||
                (lt->Kind == TTypeKind::Bool && t->Kind == TTypeKind::Bool);
      if (!ok) FailIncompatible(TypeName(lt), TypeName(t), (*x)->Pos);
      if (t->Kind != TTypeKind::Int) intOnly = false;
    }
    n->Items.push_back({std::move(lo), std::move(hi)});
  }
  n->IntOnly = intOnly;
  return n;
}

// The right side is looked up as a type name and never evaluated. The node points to the program's
// table of parent classes, which must outlive it. A Variant is accepted on the left, as its object
// is known only at run time.
TExprP TCompiler::IsOp(const TAstExpr& e) {
  TExprP l = Expr(*e.Left);
  if (l->Type->Kind != TTypeKind::Class && l->Type->Kind != TTypeKind::Variant)
    Fail("Object or class type required", e.Left->Pos);
  if (e.Right->Kind != TExprKind::Name) Fail("Class type required", e.Right->Pos);
  const TType* t = TypeByName(e.Right->Text, e.Right->Pos);
  if (t->Kind != TTypeKind::Class) Fail("Class type required", e.Right->Pos);
  auto n = New<TIsNode>();
  n->Pos = e.Pos;
  n->Type = FBool;
  n->L = std::move(l);
  n->Target = t->Class;
  n->Parents = &FP.Parents;
  return n;
}

// e, or the elements of an array for want when e gives them.
TExprP TCompiler::Typed(const TAstExpr& e, const TType* want) {
  if (e.Kind == TExprKind::ArrayLit) return ArrayLiteral(e, want);
  return Expr(e);
}

TExprP TCompiler::ArrayLiteral(const TAstExpr& e, const TType* want) {
  if (want->Kind != TTypeKind::Array) FailIncompatible(TypeName(want), "array", e.Pos);
  size_t n = e.Args.size();
  // A fixed array needs exactly its declared number of elements: bounds 1 to 3 require 3 - 1 + 1 =
  // 3. A dynamic array takes any number, including none.
  if (!want->Dynamic && static_cast<int64_t>(n) != want->High - want->Low + 1)
    Fail("Number of elements (" + std::to_string(n) + ") differs from declaration (" +
             std::to_string(want->High - want->Low + 1) + ")",
         e.Pos);
  auto a = New<TArrayLit>();
  a->Pos = e.Pos;
  a->Type = want;
  bool allConst = true;
  for (const TAstExprP& item : e.Args) {
    // Going through Typed lets an element be a literal again, so nested arrays are checked level
    // by level, each against its own bounds.
    TExprP x = Typed(*item, want->Elem);
    CheckAssign(want->Elem, x->Type, item->Pos);
    allConst = allConst && x->IsConst;
    a->Items.push_back(std::move(x));
  }
  // An array of constants is built once while compiling. An empty literal counts as constant too.
  return allConst ? Fold(std::move(a)) : std::move(a);
}

TExprP TCompiler::Conditional(const TAstExpr& e) {
  auto n = New<TCond>();
  n->Pos = e.Pos;
  // Both branches are compiled and checked, so a type error is reported even in one that would
  // never be chosen.
  n->C = Condition(*e.Left);
  n->A = Expr(*e.Args[0]);
  n->B = Expr(*e.Args[1]);
  const TType* a = n->A->Type;
  const TType* b = n->B->Type;
  if (a->Kind == TTypeKind::Void || b->Kind == TTypeKind::Void) Fail("Expression has no value", e.Pos);
  if (a->Kind == TTypeKind::Array || b->Kind == TTypeKind::Array || a->Kind == TTypeKind::Record ||
      b->Kind == TTypeKind::Record) {
    // Arrays and records have no common wider type to convert to, so both branches must have the
    // same one.
    if (!SameType(a, b)) FailIncompatible(TypeName(a), TypeName(b), e.Pos);
    n->Type = a;
  } else if (a->Kind == TTypeKind::Int && b->Kind == TTypeKind::Int) {
    n->Type = a->Bits == 64 || b->Bits == 64 ? FInt64 : FInteger;
  } else if (IsNumeric(a) && IsNumeric(b)) {
    n->Type = FDouble;
  } else if (IsString(a) && IsString(b)) {
    n->Type = FStr;
  } else if (a->Kind == TTypeKind::Bool && b->Kind == TTypeKind::Bool) {
    n->Type = FBool;
  } else if (a->Kind == TTypeKind::Class && SameType(a, b)) {
    n->Type = a;
  } else {
    // Any other mix of simple types leaves the result open until run time: an Integer and a String
    // give a Variant, as do objects of different classes.
    n->Type = FVariant;
  }
  return n;
}

}  // namespace script
