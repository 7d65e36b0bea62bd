// The resolver's intrinsics: the routines the compiler builds itself
// (Length, Copy, Ord, Chr, High, Low, SetLength, Assigned).
#include "platform/rtl/str_utils.h"
#include "platform/script/array_nodes.h"
#include "platform/script/compiler.h"

namespace script {

// Recognises the routines that the compiler builds itself, checks their arguments and returns a
// node for each. Name comes here last, asks IntrinsicOf for a match and passes the call to
// Intrinsic. What the types already settle, such as the bounds of a fixed array, becomes an
// integer constant; the rest becomes a node that works at run time. IntrinsicNode folds such a
// node when its arguments are all constant. Arguments are normally compiled by Args, but High and
// Low look at the syntax first, because they also accept a type name.
TIntrinsic TCompiler::IntrinsicOf(const std::string& u) {
  // Keys are upper case, as IntrinsicOf compares exactly. The last one begins with a space, which
  // no identifier can contain, so a script can't write it. Inc and Dec are listed only so that
  // using them as a value gets a message of its own.
  static const std::pair<const char*, TIntrinsic> kNames[] = {{"LENGTH", TIntrinsic::Length},
                                                              {"COPY", TIntrinsic::Copy},
                                                              {"ORD", TIntrinsic::Ord},
                                                              {"CHR", TIntrinsic::Chr},
                                                              {"HIGH", TIntrinsic::High},
                                                              {"LOW", TIntrinsic::Low},
                                                              {"INC", TIntrinsic::Inc},
                                                              {"DEC", TIntrinsic::Dec},
                                                              {"SETLENGTH", TIntrinsic::SetLength},
                                                              {"ASSIGNED", TIntrinsic::Assigned},
                                                              {"UBOUND", TIntrinsic::UBound},
                                                              {"LBOUND", TIntrinsic::LBound},
                                                              {" SETLENGTH", TIntrinsic::SetLength}};
  for (auto& n : kNames)
    if (u == n.first) return n.second;
  return TIntrinsic::None;
}

// A name without parentheses has null args and counts as zero arguments. The limits are checked
// before anything is compiled, so a wrong count is reported ahead of errors inside the arguments.
std::vector<TExprP> TCompiler::Args(const TAstExpr& e, const std::vector<TAstExprP>* args, size_t min, size_t max) {
  size_t n = args ? args->size() : 0;
  if (n < min) Fail("Not enough actual parameters", e.Pos);
  if (n > max) Fail("Too many actual parameters", (*args)[max]->Pos);
  std::vector<TExprP> r;
  for (size_t i = 0; i < n; i++) r.push_back(Expr(*(*args)[i]));
  return r;
}

TExprP TCompiler::IntrinsicNode(const TType* t, const TSrcPos& pos, std::vector<TExprP> args, TIntrinsicFn fn) {
  auto x = New<TIntrinsicNode>(fn);
  x->Pos = pos;
  x->Type = t;
  bool allConst = true;
  // Must run before args is moved into the node.
  for (auto& a : args) allConst = allConst && a->IsConst;
  x->A = std::move(args);
  // A node without arguments would pass as all constant, so it is excluded, as is one that gives
  // no value and exists for its effect. Functions passed with a result type may therefore run at
  // compile time.
  if (allConst && t != FVoid && !x->A.empty()) return Fold(std::move(x));
  return x;
}

void TCompiler::NeedType(const TExprP& x, bool ok, const char* what) {
  if (!ok) FailIncompatible(what, TypeName(x->Type), x->Pos);
}

TExprP TCompiler::Intrinsic(TIntrinsic in, const TAstExpr& e, const std::vector<TAstExprP>* args) {
  using TArgs = std::vector<TExprP>;
  const TSrcPos& pos = e.Pos;
  switch (in) {
    case TIntrinsic::Length: {
      TArgs a = Args(e, args, 1, 1);
      if (a[0]->Type->Kind == TTypeKind::Array && a[0]->Type->Dynamic) {
        return IntrinsicNode(FInteger, pos, std::move(a), LengthOfArray);
      }
      if (a[0]->Type->Kind == TTypeKind::Array) {
        // The length follows from the type: bounds 2 to 5 give 5 - 2 + 1 = 4. The argument is only
        // compiled for its type and is not evaluated at run time.
        return IntConst(a[0]->Type->High - a[0]->Type->Low + 1, FInteger, pos);
      }
      NeedType(a[0], IsString(a[0]->Type) || a[0]->Type->Kind == TTypeKind::Variant, "String");
      return IntrinsicNode(FInteger, pos, std::move(a), LengthOfString);
    }
    case TIntrinsic::Copy: {
      // The third argument is optional, so CopyOf receives either two or three.
      TArgs a = Args(e, args, 2, 3);
      NeedType(a[0], IsString(a[0]->Type) || a[0]->Type->Kind == TTypeKind::Variant, "String");
      for (size_t i = 1; i < a.size(); i++)
        NeedType(a[i], a[i]->Type->Kind == TTypeKind::Int || a[i]->Type->Kind == TTypeKind::Variant, "Integer");
      return IntrinsicNode(FStr, pos, std::move(a), CopyOf);
    }
    case TIntrinsic::Ord: {
      TArgs a = Args(e, args, 1, 1);
      TTypeKind k = a[0]->Type->Kind;
      // A String gives the code of its first character (0 when empty).
      NeedType(a[0],
               k == TTypeKind::Int || k == TTypeKind::Char || k == TTypeKind::Str || k == TTypeKind::Bool ||
                   k == TTypeKind::Variant,
               "ordinal");
      return IntrinsicNode(FInteger, pos, std::move(a), OrdOf);
    }
    case TIntrinsic::Chr: {
      TArgs a = Args(e, args, 1, 1);
      NeedType(a[0], a[0]->Type->Kind == TTypeKind::Int || a[0]->Type->Kind == TTypeKind::Variant, "Integer");
      return IntrinsicNode(FChar, pos, std::move(a), ChrOf);
    }
    case TIntrinsic::High:
    case TIntrinsic::Low: {
      size_t n = args ? args->size() : 0;
      if (n != 1) Fail(n ? "Too many actual parameters" : "Not enough actual parameters", pos);
      const TAstExpr& arg = *(*args)[0];
      const TType* t = nullptr;
      if (arg.Kind == TExprKind::Name) {
        // A type name: the bounds of the type.
        std::string u = UpperCase(arg.Text);
        TFound f = FindSym(u);
        // A script type hides a built-in one. Any other script symbol, such as a variable named
        // like a type, leaves t null and is compiled as a value below.
        if (f.Sym && f.Sym->Kind == TSymKind::Type)
          t = f.Sym->Type;
        else if (!f.Sym)
          t = BuiltinType(u);
      }
      // Stays empty when the argument was a type name; the tests below use this to tell a type
      // from a value.
      TExprP x;
      if (!t) {
        x = Expr(arg);
        t = x->Type;
      }
      if (t->Kind == TTypeKind::Array && t->Dynamic) {
        // The bounds of a dynamic array belong to a value, so the bare type has none to give.
        if (!x) Fail("Array type required", arg.Pos);
        return Bound(std::move(x), 1, in == TIntrinsic::High, pos);
      }
      if (t->Kind == TTypeKind::Array) return IntConst(in == TIntrinsic::High ? t->High : t->Low, FInteger, pos);
      if (t->Enum && !x) return IntConst(in == TIntrinsic::High ? t->High : t->Low, t, pos);
      if (t->Kind == TTypeKind::Int && !x) {
        // For 8 bits the signed range is -128 to 127 and the unsigned one 0 to 255. 64 bits are
        // handled apart, because shifting a 64-bit number by 64 is undefined.
        uint64_t max = t->Bits == 64 ? (t->Signed ? INT64_MAX : UINT64_MAX)
                                     : (t->Signed ? (1ull << (t->Bits - 1)) - 1 : (1ull << t->Bits) - 1);
        int64_t min = t->Signed ? (t->Bits == 64 ? INT64_MIN : -static_cast<int64_t>(1ull << (t->Bits - 1))) : 0;
        // The highest unsigned 64-bit value turns into -1 in the cast; the bits are unchanged, and
        // type t says how to read them.
        return IntConst(in == TIntrinsic::High ? static_cast<int64_t>(max) : min, t, pos);
      }
      if (!IsString(t) || !x) Fail("Array type required", arg.Pos);
      // Characters of a string count from 1, so Low needs no look at the value, while High does.
      if (in == TIntrinsic::Low) return IntConst(1, FInteger, pos);
      TArgs a;
      a.push_back(std::move(x));
      return IntrinsicNode(FInteger, pos, std::move(a), HighOfString);
    }
    case TIntrinsic::Assigned: {
      TArgs a = Args(e, args, 1, 1);
      TTypeKind k = a[0]->Type->Kind;
      NeedType(a[0], k == TTypeKind::Class || k == TTypeKind::Variant || k == TTypeKind::Nil, "TObject");
      return IntrinsicNode(FBool, pos, std::move(a), AssignedOf);
    }
    case TIntrinsic::UBound:
    case TIntrinsic::LBound: {
      // UBound(a[, dimension]): the bounds of an array, dimensions from 1.
      TArgs a = Args(e, args, 1, 2);
      int dim = 1;
      if (a.size() > 1) {
        // The dimension must be known while compiling, since it selects the type level below. It
        // is then removed, leaving the array alone in a.
        dim = static_cast<int>(ConstInt(*(*args)[1]));
        a.pop_back();
      }
      const TType* t = a[0]->Type;
      if (t->Kind != TTypeKind::Array) Fail("Array type required", a[0]->Pos);
      bool dynamic = false;
      // Steps one element type inwards per dimension: dimension 2 takes one step, and t becomes
      // null when the array has fewer levels. A dynamic level passed on the way is remembered, so
      // a fixed array inside a dynamic one is also asked at run time.
      for (int d = 1; d < dim && t; d++) {
        dynamic = dynamic || t->Dynamic;
        t = t->Elem->Kind == TTypeKind::Array ? t->Elem : nullptr;
      }
      // Without a second argument dim is 1 and t is the array itself, so this can't fail and args
      // has an element 1 whenever it is read.
      if (dim < 1 || !t) Fail("Index out of range", (*args)[1]->Pos);
      if (dynamic || t->Dynamic) return Bound(std::move(a[0]), dim, in == TIntrinsic::UBound, pos);
      return IntConst(in == TIntrinsic::UBound ? t->High : t->Low, FInteger, pos);
    }
    case TIntrinsic::SetLength: {
      if (args && !args->empty()) {
        // There is no upper limit yet, since an array takes one length per dimension. If the
        // target turns out not to be an array, these nodes are dropped and the arguments compiled
        // again below, with exactly two required.
        TArgs a = Args(e, args, 1, args->size());
        if (a[0]->Type->Kind == TTypeKind::Array) return SetArrayLength(std::move(a), pos);
      }
      TArgs a = Args(e, args, 2, 2);
      // Basic's Dim and ReDim use the hidden name for arrays only.
      if (e.Text == " SETLENGTH") Fail("Array type required", a[0]->Pos);
      // Only a variable of type String will do: a Char can't change its length, and a constant or
      // a call's result can't be stored back.
      if (!IsLValue(*a[0]) || a[0]->Type->Kind != TTypeKind::Str) Fail("String variable required", a[0]->Pos);
      NeedType(a[1], a[1]->Type->Kind == TTypeKind::Int || a[1]->Type->Kind == TTypeKind::Variant, "Integer");
      auto x = New<TIntrinsicNode>(SetStringLength);
      x->Pos = pos;
      x->Type = FVoid;
      x->A = std::move(a);
      return x;
    }
    case TIntrinsic::Inc:
    case TIntrinsic::Dec: Fail("Inc and Dec are statements", pos);
    default: break;
  }
  FailUndeclared(e.Text, pos);
}

// dim counts from 1, and callers must have checked it against the type. The bound is taken from
// the array at each evaluation, because SetLength may have changed it.
TExprP TCompiler::Bound(TExprP arr, int dim, bool upper, const TSrcPos& pos) {
  auto b = New<TBound>();
  b->Pos = pos;
  b->Type = FInteger;
  b->Arr = std::move(arr);
  b->Dim = dim;
  b->Upper = upper;
  return b;
}

// SetLength(a, n1, n2, ...) of a dynamic array with one length per dimension.
TExprP TCompiler::SetArrayLength(std::vector<TExprP> a, const TSrcPos& pos) {
  auto n = New<TSetLength>();
  n->Pos = pos;
  n->Type = FVoid;
  if (!IsLValue(*a[0])) Fail("Variable required", a[0]->Pos);
  if (a.size() < 2) Fail("Not enough actual parameters", pos);
  const TType* t = a[0]->Type;
  n->ArrayType = t;
  for (size_t i = 1; i < a.size(); i++) {
    // Each length uses up one dynamic level. For an array of array, SetLength(a, 3, 4) records 3
    // and 4, and a third length fails because t is null by then. Giving fewer lengths than levels
    // is allowed.
    if (!t || t->Kind != TTypeKind::Array || !t->Dynamic) Fail("Dynamic array expected", a[0]->Pos);
    NeedType(a[i], a[i]->Type->Kind == TTypeKind::Int || a[i]->Type->Kind == TTypeKind::Variant, "Integer");
    n->Counts.push_back(std::move(a[i]));
    t = t->Elem->Kind == TTypeKind::Array ? t->Elem : nullptr;
  }
  // Moved last, because the loop above still reads the position of a[0] for its errors.
  n->Target = std::move(a[0]);
  return n;
}

}  // namespace script
