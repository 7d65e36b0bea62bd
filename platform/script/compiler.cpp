// The resolver: binds the names of a syntax tree, checks the types it can
// see and builds the compiled tree. This part: types as written, constants,
// parameters, type checks and the look-up of variables and class members.
#include "platform/script/compiler.h"

#include "platform/rtl/str_utils.h"
#include "platform/script/nodes.h"
#include "platform/script/program.h"

namespace script {

void FailIncompatible(const std::string& a, const std::string& b, const TSrcPos& pos) {
  Fail("Incompatible types: '" + a + "' and '" + b + "'", pos);
}

void FailUndeclared(const std::string& name, const TSrcPos& pos) { Fail("Undeclared identifier: '" + name + "'", pos); }

// A missing type counts as Variant, which is how untyped parameters arrive here. Element and field
// types are resolved by calling this again.
const TType* TCompiler::Type(const TAstType* t, const std::string& name) {
  if (!t) return FVariant;
  if (t->Name == kArrayOfConst) Fail("Dynamic arrays are not supported", t->Pos);
  if (!t->EnumNames.empty()) {
    // The values are constants of the type, numbered from 0.
    TType& e = AddType(TTypeKind::Int, name.empty() ? "enumeration" : name);
    e.Bits = 32;
    e.Enum = true;
    e.Low = 0;
    // Three names give Low 0 and High 2.
    e.High = static_cast<int64_t>(t->EnumNames.size()) - 1;
    for (size_t i = 0; i < t->EnumNames.size(); i++) {
      TSym s;
      s.Kind = TSymKind::Const;
      s.Type = &e;
      s.Value.SetInt(static_cast<int64_t>(i));
      Declare(t->EnumNames[i].first, std::move(s), t->EnumNames[i].second);
    }
    return &e;
  }
  if (t->IsRecord) {
    TType& r = AddType(TTypeKind::Record, name.empty() ? "record" : name);
    for (const TAstVar& f : t->Fields) {
      std::string u = UpperCase(f.Name);
      // Names are compared in upper case, so Size and SIZE are one field.
      for (const TField& other : r.Fields)
        if (other.Upper == u) Fail("Identifier redeclared: '" + f.Name + "'", f.Pos);
      // Resolving the field's type may add further types while r is in use, so AddType has to
      // return references that later additions leave valid.
      r.Fields.push_back(TField{f.Name, u, Type(f.Type.get())});
    }
    return &r;
  }
  if (t->Dynamic) {
    const TType* elem = Type(t->Elem.get());
    TType& a = AddType(TTypeKind::Array, "array");
    a.Dynamic = true;
    a.Elem = elem;
    return &a;
  }
  if (t->Dims.empty()) return TypeByName(t->Name, t->Pos);
  const TType* elem = Type(t->Elem.get());
  double total = 1;  // elements of all dimensions together
  // Nested fixed arrays count too: ten elements of a 20-element array type start total at 20 and
  // end at 200. A dynamic element ends the walk, as its length is not part of the type.
  for (const TType* e = elem; e->Kind == TTypeKind::Array && !e->Dynamic; e = e->Elem)
    total *= static_cast<double>(e->High - e->Low + 1);
  // Goes from the last dimension to the first, each array becoming the element of the next: [0..1,
  // 1..3] builds 1..3, then 0..1 around it, with a total of 6.
  for (size_t d = t->Dims.size(); d-- > 0;) {
    int64_t lo = ConstInt(*t->Dims[d].first);
    int64_t hi = ConstInt(*t->Dims[d].second);
    if (hi < lo) Fail("Low bound exceeds high bound", t->Dims[d].second->Pos);
    // Computed as double because the difference of two int64 bounds can overflow an int64.
    double count = static_cast<double>(hi) - static_cast<double>(lo) + 1;
    total *= count;
    if (count > static_cast<double>(kMaxArrayItems) || total > static_cast<double>(kMaxArrayItems))
      Fail("Array too large", t->Pos);
    TType& a = AddType(TTypeKind::Array, "array");
    a.Low = lo;
    a.High = hi;
    a.Elem = elem;
    elem = &a;
  }
  return elem;
}

// An operation that Expr folded to a constant node qualifies just like a literal. The type is
// written on success only.
TValue TCompiler::ConstValue(const TAstExpr& e, const TType** type) {
  TExprP x = Expr(e);
  auto* c = dynamic_cast<TConstNode*>(x.get());
  if (!c) Fail("Constant expression expected", e.Pos);
  if (type) *type = c->Type;
  return c->V;
}

int64_t TCompiler::ConstInt(const TAstExpr& e) {
  const TType* t;
  TValue v = ConstValue(e, &t);
  if (t->Kind != TTypeKind::Int && t->Kind != TTypeKind::Char) Fail("Ordinal constant expected", e.Pos);
  // The first byte is taken unsigned, so 'A' gives 65 and byte E9 gives 233 rather than -23.
  if (v.K == TVK::Str) return v.S.empty() ? 0 : static_cast<unsigned char>(v.S[0]);
  return v.I;
}

TExprP TCompiler::MakeConst(TValue v, const TType* t, const TSrcPos& pos) {
  auto c = New<TConstNode>();
  c->V = std::move(v);
  c->Type = t;
  c->Pos = pos;
  c->IsConst = true;
  return c;
}

TExprP TCompiler::IntConst(int64_t v, const TType* t, const TSrcPos& pos) {
  TValue c;
  c.SetInt(v);
  return MakeConst(std::move(c), t, pos);
}

// Evaluates a node whose operands are all constant.
TExprP TCompiler::Fold(TExprP e) {
  // No routine is running at this point, so the frame carries just the program's context. That is
  // why the operands have to be constant: there are no variables to read.
  TFrame f{nullptr, nullptr, &FP.Ctx};
  TValue v;
  try {
    e->Eval(f, v);
  } catch (EScriptError& err) {
    Fail(err.Message(), e->Pos);
  } catch (Exception& err) {
    Fail(err.Message(), e->Pos);
  }
  return MakeConst(std::move(v), e->Type, e->Pos);
}

TValue TCompiler::Initial(const TAstExpr& e, const TType* want) {
  const TType* t;
  TValue v;
  if (e.Kind == TExprKind::ArrayLit) {
    TExprP x = ArrayLiteral(e, want);
    auto* c = dynamic_cast<TConstNode*>(x.get());
    if (!c) Fail("Constant expression expected", e.Pos);
    return c->V;
  }
  v = ConstValue(e, &t);
  CheckAssign(want, t, e.Pos);
  try {
    // CheckAssign compares types alone; the value itself still has to be converted to what want
    // requires, for example an integer written for a Float variable.
    Coerce(v, want);
  } catch (Exception& err) {
    Fail(err.Message(), e.Pos);
  }
  return v;
}

void TCompiler::Params(const TAstRoutine& r, std::vector<TParamInfo>& out) {
  for (auto& p : r.Params) {
    TParamInfo pi;
    pi.Name = p.Name;
    pi.Type = Type(p.Type.get());
    pi.Mode = p.Mode;
    if (p.Default) {
      const TType* t;
      TValue v = ConstValue(*p.Default, &t);
      CheckAssign(pi.Type, t, p.Default->Pos);
      // The default is checked against the parameter's type but keeps the type it was written
      // with.
      pi.Default = MakeConst(std::move(v), t, p.Default->Pos);
    }
    out.push_back(std::move(pi));
  }
}

// Decides by the static types alone. A Variant source passes for scalars, strings and classes, as
// its content is known at run time; Int goes into Float, but Float does not go into Int.
void TCompiler::CheckAssign(const TType* dst, const TType* src, const TSrcPos& pos) {
  if (src->Kind == TTypeKind::Void) Fail("Expression has no value", pos);
  bool ok = false;
  switch (dst->Kind) {
    case TTypeKind::Variant: ok = src->Kind != TTypeKind::Array && src->Kind != TTypeKind::Record; break;
    case TTypeKind::Int: ok = src->Kind == TTypeKind::Int || src->Kind == TTypeKind::Variant; break;
    case TTypeKind::Float: ok = IsNumeric(src) || src->Kind == TTypeKind::Variant; break;
    case TTypeKind::Str: ok = IsString(src) || src->Kind == TTypeKind::Variant; break;
    case TTypeKind::Char: ok = src->Kind == TTypeKind::Char || src->Kind == TTypeKind::Variant; break;
    case TTypeKind::Bool: ok = src->Kind == TTypeKind::Bool || src->Kind == TTypeKind::Variant; break;
    case TTypeKind::Class:
      ok = src->Kind == TTypeKind::Nil || src->Kind == TTypeKind::Variant ||
           (src->Kind == TTypeKind::Class && IsDescendant(src->Class, dst->Class));
      break;
    case TTypeKind::Array: ok = SameType(dst, src) || (dst->Dynamic && src->Kind == TTypeKind::Nil); break;
    // Records match by identity: two record types with equal fields are still incompatible.
    case TTypeKind::Record: ok = dst == src; break;
    default: break;
  }
  if (!ok) FailIncompatible(TypeName(dst), TypeName(src), pos);
}

TExprP TCompiler::VarNode(const TSym& s, const TSrcPos& pos) {
  std::unique_ptr<TVarNode> v;
  if (FCur->Level == s.Level && !s.ByRef)
    v = New<TLocalVar>();
  else
    v = New<TVarNode>();
  v->Pos = pos;
  v->Type = s.Type;
  // The number of levels to go outwards: code at level 2 that reads a level 0 variable gets 2.
  // TLocalVar is kept for depth 0 without a reference.
  v->Depth = FCur->Level - s.Level;
  v->Slot = s.Slot;
  v->ByRef = s.ByRef;
  return v;
}

TExprP TCompiler::WithObject(const TWithItem& w, const TSrcPos& pos) {
  auto v = New<TVarNode>();
  v->Pos = pos;
  v->Type = w.Type;
  v->Depth = FCur->Level - w.Level;
  v->Slot = w.Slot;
  return v;
}

// Climbs from c to its ancestors, so the nearest declaration hides an inherited one. A null c
// gives nullptr.
const TScriptProperty* TCompiler::FindProp(const TScriptClass* c, const std::string& u) {
  for (; c; c = Parent(c))
    if (auto* p = c->FindProperty(u)) return p;
  return nullptr;
}

const TScriptRoutine* TCompiler::FindMethod(const TScriptClass* c, const std::string& u) {
  for (; c; c = Parent(c))
    if (auto* m = c->FindMethod(u)) return m;
  return nullptr;
}

const TScriptIndexProperty* TCompiler::FindIndexProp(const TScriptClass* c, const std::string& u) {
  for (; c; c = Parent(c))
    if (auto* p = c->FindIndexProperty(u)) return p;
  return nullptr;
}

bool TCompiler::HasMember(const TType* t, const std::string& u) {
  // Exceptions are answered before t->Class is looked at; Message is the one member they have
  // here.
  if (t == FExc) return u == "MESSAGE";
  return FindProp(t->Class, u) || FindMethod(t->Class, u) || FindIndexProp(t->Class, u);
}

const TScriptRoutine* TCompiler::FindFunction(const std::string& u) const {
  // The script's own library comes first, so its function wins over one of the same name in the
  // dialect, which may be absent.
  if (auto* f = FNames.FindFunction(u)) return f;
  return FDialect ? FDialect->FindFunction(u) : nullptr;
}

}  // namespace script
