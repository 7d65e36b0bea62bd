// The resolver's names and designators: variables, constants, routine and
// host calls, class members, late-bound members and indexes.
#include "platform/rtl/str_utils.h"
#include "platform/script/array_nodes.h"
#include "platform/script/call_nodes.h"
#include "platform/script/compiler.h"
#include "platform/script/parse_base.h"
#include "platform/script/program.h"

namespace script {

// A name, with the arguments of a call when args is given.
TExprP TCompiler::Name(const TAstExpr& e, const std::vector<TAstExprP>* args, const TSrcPos& callPos) {
  // Lookups use the upper-case name; e.Text keeps the script's spelling for messages. The first
  // match wins, in this order: "with" objects, script symbols, host constants, host functions,
  // host objects, True and False, intrinsics. A script routine called Length therefore hides the
  // intrinsic, and moving a block changes what existing scripts mean.
  std::string u = UpperCase(e.Text);
  // Runs from the last "with" entry to the first, so the latest one wins. The test compares before
  // it decrements, so an empty list never enters the body and i can't wrap below 0 there.
  for (size_t i = FWith.size(); i-- > 0;) {
    if (HasMember(FWith[i].Type, u)) return Member(WithObject(FWith[i], e.Pos), e.Text, e.Pos, args, callPos);
  }
  TFound f = FindSym(u);
  if (f.Sym) {
    TSym& s = *f.Sym;
    switch (s.Kind) {
      case TSymKind::Var:
        // args is non-null even for empty parentheses, so X() on a variable fails here too. The
        // same test guards each kind of name that can't be called.
        if (args) Fail("Not a function: '" + e.Text + "'", callPos);
        return VarNode(s, e.Pos);
      case TSymKind::Const:
        if (args) Fail("Not a function: '" + e.Text + "'", callPos);
        return MakeConst(s.Value, s.Type, e.Pos);
      case TSymKind::Routine: return CallRoutine(s.Routine, args, e.Pos);
      // A type name is no value. The break leaves only the switch, so the search goes on through
      // the host names and intrinsics below.
      case TSymKind::Type: break;
    }
  }
  if (auto* c = FNames.FindConst(u)) {
    if (args) Fail("Not a function: '" + e.Text + "'", callPos);
    const TType* t = TypeByName(c->TypeName, e.Pos);
    TValue v;
    FromVariant(c->Value, v);
    try {
      Coerce(v, t);
    } catch (Exception& err) {
      // Failing again through Fail ties the conversion error to the name's position in the script.
      Fail(err.Message(), e.Pos);
    }
    return MakeConst(std::move(v), t, e.Pos);
  }
  if (auto* fn = FindFunction(u)) return HostCall(nullptr, *fn, args, e.Pos);
  if (auto* o = FNames.FindObject(u)) {
    if (args) Fail("Not a function: '" + e.Text + "'", callPos);
    TValue v;
    const TType* t = TypeByName(o->ClassName, e.Pos);
    // The object pointer is read now, at compile time, and kept in a constant node. Code compiled
    // earlier doesn't see a later change of o->Object.
    v.SetObj(o->Object, t->Class);
    return MakeConst(std::move(v), t, e.Pos);
  }
  if (u == "TRUE" || u == "FALSE") {
    if (args) Fail("Not a function: '" + e.Text + "'", callPos);
    TValue v;
    v.SetBool(u == "TRUE");
    return MakeConst(std::move(v), FBool, e.Pos);
  }
  TIntrinsic in = IntrinsicOf(u);
  if (in != TIntrinsic::None) return Intrinsic(in, e, args);
  FailUndeclared(e.Text, e.Pos);
}

// Args, IntArgs and ArgSlots run in parallel with one entry per declared parameter, so both the
// default path and the given-argument path must push to all three.
TExprP TCompiler::CallRoutine(TRoutine* r, const std::vector<TAstExprP>* args, const TSrcPos& pos) {
  auto c = New<TRoutineCall>();
  c->Pos = pos;
  c->R = r;
  c->Type = r->IsFunction ? r->Result : FVoid;
  // The number of levels from the current routine out to the level that encloses r. From level 2,
  // calling another routine of level 2 gives 2 - (2 - 1) = 1, and calling a routine of level 3
  // nested inside gives 2 - (3 - 1) = 0.
  c->Hops = FCur->Level - (r->Level - 1);
  size_t n = args ? args->size() : 0;
  // Tested before the loop so that the error points at the first surplus argument. n can exceed
  // the count only when args is non-null, so the dereference holds.
  if (n > r->Params.size()) Fail("Too many actual parameters", (*args)[r->Params.size()]->Pos);
  for (size_t i = 0; i < r->Params.size(); i++) {
    const TParamInfo& p = r->Params[i];
    if (i >= n) {
      if (!p.Default) Fail("Not enough actual parameters", pos);
      // The cast is unchecked: a parameter's Default must be a TConstNode. The call gets a
      // constant node of its own, with the call's position, and the routine keeps its default for
      // other calls.
      auto* d = static_cast<TConstNode*>(p.Default.get());
      c->Args.push_back(MakeConst(d->V, d->Type, pos));
      c->IntArgs.push_back(0);
      c->ArgSlots.push_back(-1);
      continue;
    }
    const TAstExpr& a = *(*args)[i];
    // Typed rather than Expr, so that an array literal can take its element types from the
    // parameter.
    TExprP x = Typed(a, p.Type);
    if (p.Mode == TParamMode::Var) {
      if (!IsLValue(*x)) Fail("Variable required", a.Pos);
      // A var parameter allows no conversion, so being assignable is not enough and the types must
      // be the same.
      if (!SameType(x->Type, p.Type)) Fail("Types of actual and formal var parameters must be identical", a.Pos);
    } else if (p.Type->Kind == TTypeKind::Array && p.Type->Dynamic && x->Type->Kind == TTypeKind::Array &&
               SameType(p.Type->Elem, x->Type->Elem)) {
      // "array of T": any array of T, counted from 0 inside.
    } else {
      CheckAssign(p.Type, x->Type, a.Pos);
    }
    // Marks a by-value integer parameter that receives an integer. A Variant argument is not
    // marked, because its kind is known only at run time.
    c->IntArgs.push_back(p.Mode != TParamMode::Var && p.Type->Kind == TTypeKind::Int &&
                         x->Type->Kind == TTypeKind::Int);
    auto* local = dynamic_cast<TLocalVar*>(x.get());
    // The slot is recorded only for a marked argument that is a plain local variable; -1 stands
    // for every other case, such as the expression i + 1.
    c->ArgSlots.push_back(c->IntArgs.back() && local ? local->Slot : -1);
    c->Args.push_back(std::move(x));
  }
  return c;
}

// An element or field can be assigned when its base can, so the test walks inwards: for a[1].X it
// goes through two TArrayIndex nodes down to the variable a. An array returned by a call fails at
// the base, and a character of a string is not accepted, since TStrIndex is not among the cases.
bool TCompiler::IsLValue(TExpr& x) {
  if (dynamic_cast<TVarNode*>(&x)) return !x.IsConst;
  if (auto* a = dynamic_cast<TArrayIndex*>(&x)) return IsLValue(*a->Arr);
  return false;
}

// obj is null for a free function and holds the instance for a method. The node keeps pointers to
// routine's Handler and UpperName, so the routine's description must outlive the compiled code and
// must not move.
TExprP TCompiler::HostCall(TExprP obj, const TScriptRoutine& routine, const std::vector<TAstExprP>* args,
                           const TSrcPos& pos) {
  const TAstRoutine& decl = *routine.Decl;
  auto c = New<THostCall>();
  c->Pos = pos;
  c->Obj = std::move(obj);
  c->Handler = &routine.Handler;
  c->Name = &routine.UpperName;
  c->Type = decl.IsFunction ? Type(decl.Result.get()) : FVoid;
  size_t n = args ? args->size() : 0;
  if (n > decl.Params.size()) Fail("Too many actual parameters", (*args)[decl.Params.size()]->Pos);
  for (size_t i = 0; i < decl.Params.size(); i++) {
    const TAstParam& p = decl.Params[i];
    if (p.Type && p.Type->Name == kArrayOfConst) {
      if (i + 1 != decl.Params.size()) Fail("An open array must be the last parameter", p.Pos);
      if (i >= n) Fail("Not enough actual parameters", pos);
      c->Args.push_back(OpenArray(*(*args)[i]));
      // The null type keeps ArgTypes in step with Args; an open array has no single parameter type
      // to give.
      c->ArgTypes.push_back(nullptr);
      continue;
    }
    const TType* pt = Type(p.Type.get());
    if (i >= n) {
      if (!p.Default) Fail("Not enough actual parameters", pos);
      const TType* t;
      // The default is computed from the declaration at each call that omits the argument. It
      // keeps its own type t, while the declared type pt goes into ArgTypes below.
      TValue v = ConstValue(*p.Default, &t);
      c->Args.push_back(MakeConst(std::move(v), t, pos));
    } else {
      TExprP x = Expr(*(*args)[i]);
      if (p.Mode == TParamMode::Var) {
        // The handler's value goes back converted to the variable's own type.
        if (!IsLValue(*x) || x->Type->Kind == TTypeKind::Array) Fail("Variable required", (*args)[i]->Pos);
        // Values travel both ways, so both directions are checked: the parameter's type must be
        // assignable to the variable here, and the variable's type to the parameter below. Unlike
        // script routines, identical types are not required. VarArgs records the parameter's index
        // for the write-back.
        CheckAssign(x->Type, pt, (*args)[i]->Pos);
        c->VarArgs.push_back(i);
      }
      CheckAssign(pt, x->Type, (*args)[i]->Pos);
      c->Args.push_back(std::move(x));
    }
    c->ArgTypes.push_back(pt);
  }
  return c;
}

// [a, b, ...] for an "array of const" parameter.
TExprP TCompiler::OpenArray(const TAstExpr& e) {
  // The parser's set syntax doubles as the array constructor. Items are compiled one by one and
  // keep their own types, and [] gives a node without items. A nested [..] item is refused by
  // Expr, which accepts no set.
  if (e.Kind != TExprKind::Set) Fail("Array constructor expected", e.Pos);
  auto a = New<TOpenArray>();
  a->Pos = e.Pos;
  a->Type = FVariant;
  for (const TAstExprP& item : e.Args) {
    if (item->Kind == TExprKind::Range) Fail("Ranges are allowed only in sets and case labels", item->Pos);
    TExprP x = Expr(*item);
    if (x->Type->Kind == TTypeKind::Void || x->Type->Kind == TTypeKind::Array)
      Fail("Incompatible types: an array element must be a simple value", item->Pos);
    a->Items.push_back(std::move(x));
  }
  return a;
}

// obj.Name, with the arguments of a call when args is given.
TExprP TCompiler::Member(TExprP obj, const std::string& name, const TSrcPos& pos, const std::vector<TAstExprP>* args,
                         const TSrcPos& callPos) {
  std::string u = UpperCase(name);
  // The class behind a Variant is unknown here, so an unknown name can't be reported at compile
  // time and the lookup is left to TLateMember.
  if (obj->Type->Kind == TTypeKind::Variant) return LateMember(std::move(obj), u, pos, args);
  if (obj->Type->Kind == TTypeKind::Record) {
    if (args) Fail("Not a function: '" + name + "'", callPos);
    return Field(std::move(obj), name, pos);
  }
  if (obj->Type->Kind != TTypeKind::Class) Fail("Object or class type required", pos);
  // The exception type is of kind Class as well, so it must be caught before the host class
  // lookups. Message is its one member.
  if (obj->Type == FExc) {
    if (u != "MESSAGE") FailUndeclared(name, pos);
    if (args) Fail("Not a function: '" + name + "'", callPos);
    struct TExcMessage : TExpr {
      TExprP Obj;
      void Eval(TFrame& f, TValue& out) override {
        TValue v;
        Obj->Eval(f, v);
        // The message lives in the value's S field, where TExcCreate in Call puts it; the object
        // pointer of such a value is null.
        out.SetStr(v.S);
      }
    };
    auto m = New<TExcMessage>();
    m->Pos = pos;
    m->Type = FStr;
    m->Obj = std::move(obj);
    return m;
  }
  const TScriptClass* cls = obj->Type->Class;
  // A property is read as a host call of its getter without arguments. Properties are tried before
  // methods, so a property hides a method of the same name.
  if (auto* p = FindProp(cls, u)) {
    if (args) Fail("Not a function: '" + name + "'", callPos);
    auto c = New<THostCall>();
    c->Pos = pos;
    c->Obj = std::move(obj);
    c->Handler = &p->Getter;
    c->Name = &p->UpperName;
    c->Type = TypeByName(p->TypeName, pos);
    return c;
  }
  if (auto* m = FindMethod(cls, u)) return HostCall(std::move(obj), *m, args, pos);
  // Reached only when no plain property or method matched; it gives a clearer message than an
  // undeclared name.
  if (FindIndexProp(cls, u)) Fail("Index expected for '" + name + "'", pos);
  FailUndeclared(name, pos);
}

// HasArgs tells o.M from o.M(), as Args is empty in both, and IsIndex marks o.M[i]. The node
// points to the compiler's name table and exception class, which must live as long as the compiled
// code.
std::unique_ptr<TLateMember> TCompiler::LateMember(TExprP obj, const std::string& u, const TSrcPos& pos,
                                                   const std::vector<TAstExprP>* args, bool index) {
  auto m = New<TLateMember>();
  m->Pos = pos;
  m->Type = FVariant;
  m->Obj = std::move(obj);
  m->Name = u;
  m->HasArgs = args != nullptr;
  m->IsIndex = index;
  if (args)
    for (auto& a : *args) m->Args.push_back(Expr(*a));
  m->Names = &FNames;
  m->ExcClass = &FP.ExceptionClass;
  return m;
}

// The object and index property of obj.Name[...] or of a bare Name inside
// "with"; nullptr when the expression is no index property.
const TScriptIndexProperty* TCompiler::IndexProp(const TAstExpr& e, TExprP& obj) {
  // There are three outcomes for the caller: a property with obj set, nullptr with obj set (a
  // Variant to bind late), and nullptr with obj empty (no index property). obj must therefore be
  // empty on entry.
  if (e.Kind == TExprKind::Member) {
    // Keeps this probe from compiling the bare word Exception, which need not be a value.
    if (e.Left->Kind == TExprKind::Name && UpperCase(e.Left->Text) == "EXCEPTION") return nullptr;
    TExprP o = Expr(*e.Left);
    if (o->Type->Kind == TTypeKind::Variant) {
      // Bound at run time: the caller finds the object in obj.
      obj = std::move(o);
      return nullptr;
    }
    if (o->Type->Kind != TTypeKind::Class || o->Type == FExc) return nullptr;
    auto* p = FindIndexProp(o->Type->Class, UpperCase(e.Text));
    if (p) obj = std::move(o);
    return p;
  }
  if (e.Kind == TExprKind::Name) {
    std::string u = UpperCase(e.Text);
    for (size_t i = FWith.size(); i-- > 0;) {
      // The last "with" object that has the member decides, as in Name. If the member is no index
      // property there, earlier entries are not tried.
      if (!HasMember(FWith[i].Type, u)) continue;
      if (FWith[i].Type == FExc) return nullptr;
      auto* p = FindIndexProp(FWith[i].Type->Class, u);
      if (p) obj = WithObject(FWith[i], e.Pos);
      return p;
    }
  }
  return nullptr;
}

TExprP TCompiler::Index(const TAstExpr& e) {
  TExprP obj;
  const TScriptIndexProperty* p = IndexProp(*e.Left, obj);
  // All indexes go to the late-bound member as its arguments.
  if (!p && obj) return LateMember(std::move(obj), UpperCase(e.Left->Text), e.Left->Pos, &e.Args, true);
  if (p) {
    // P[1, 2] is rejected, while P[1][2] applies the second index to the property's value.
    if (e.Args.size() != 1) Fail("One index expected", e.Pos);
    auto c = New<THostCall>();
    c->Pos = e.Pos;
    c->Obj = std::move(obj);
    c->Handler = &p->Handler;
    c->Name = &p->GetName;
    c->Type = TypeByName(p->TypeName, e.Pos);
    TExprP idx = Expr(*e.Args[0]);
    const TType* it = TypeByName(p->IndexTypeName, e.Pos);
    CheckAssign(it, idx->Type, e.Args[0]->Pos);
    c->Args.push_back(std::move(idx));
    c->ArgTypes.push_back(it);
    return c;
  }
  // Any node IndexProp built for its test is gone by now, so the left side is compiled again as an
  // ordinary value.
  TExprP base = Expr(*e.Left);
  // Each index wraps the node built so far, so a[1, 2] equals a[1][2]. For an array of String,
  // s[2, 3] takes element 2 and then its character 3.
  for (auto& a : e.Args) {
    TExprP idx = Expr(*a);
    if (base->Type->Kind == TTypeKind::Array) {
      if (idx->Type->Kind != TTypeKind::Int && idx->Type->Kind != TTypeKind::Variant)
        FailIncompatible("Integer", TypeName(idx->Type), a->Pos);
      auto x = New<TArrayIndex>();
      x->Pos = a->Pos;
      // Must be read before base is moved into the node on the next line.
      x->Type = base->Type->Elem;
      x->Arr = std::move(base);
      x->Index = std::move(idx);
      base = std::move(x);
    } else if (IsString(base->Type) || base->Type->Kind == TTypeKind::Variant) {
      if (idx->Type->Kind != TTypeKind::Int && idx->Type->Kind != TTypeKind::Variant)
        FailIncompatible("Integer", TypeName(idx->Type), a->Pos);
      auto x = New<TStrIndex>();
      x->Pos = a->Pos;
      x->Type = FChar;
      x->Str = std::move(base);
      x->Index = std::move(idx);
      base = std::move(x);
    } else {
      Fail("Array type required", e.Pos);
    }
  }
  return base;
}

// A record field is a TArrayIndex with a fixed position instead of an index expression, so the
// third field has Field = 2. Sharing the node type lets IsLValue accept fields without a case of
// their own.
TExprP TCompiler::Field(TExprP rec, const std::string& name, const TSrcPos& pos) {
  const std::string u = UpperCase(name);
  const std::vector<TField>& fields = rec->Type->Fields;
  for (size_t i = 0; i < fields.size(); i++) {
    if (fields[i].Upper != u) continue;
    auto x = New<TArrayIndex>();
    x->Pos = pos;
    x->Type = fields[i].Type;
    x->Arr = std::move(rec);
    x->Field = static_cast<int64_t>(i);
    return x;
  }
  FailUndeclared(name, pos);
}

// Decides whether name(...) means an index where the syntax allows parentheses for both. Script
// symbols are asked before host constants, so a routine hides a constant of the same name.
// Expressions compiled here serve only to learn a type and are dropped.
bool TCompiler::ParenIndexes(const TAstExpr& callee) {
  if (callee.Kind == TExprKind::Name) {
    std::string u = UpperCase(callee.Text);
    TFound f = FindSym(u);
    if (f.Sym) return f.Sym->Kind == TSymKind::Var || f.Sym->Kind == TSymKind::Const;
    return FNames.FindConst(u) != nullptr;
  }
  if (callee.Kind == TExprKind::Member) {
    if (callee.Left->Kind == TExprKind::Name && UpperCase(callee.Left->Text) == "EXCEPTION") return false;
    TExprP obj = Expr(*callee.Left);
    std::string u = UpperCase(callee.Text);
    // A record has no methods, so parentheses after a field can only be an index.
    if (obj->Type->Kind == TTypeKind::Record) return true;
    if (obj->Type->Kind != TTypeKind::Class || obj->Type == FExc) return false;
    // When a class has both an index property and a method of this name, the method wins.
    return FindIndexProp(obj->Type->Class, u) && !FindMethod(obj->Type->Class, u);
  }
  TExprP x = Expr(callee);
  return x->Type->Kind == TTypeKind::Array || IsString(x->Type);
}

// The copy is stored in FMadeAst, so the returned reference stays valid after this call. The list
// holds pointers, and its growth doesn't move the nodes.
const TAstExpr& TCompiler::AsIndex(const TAstExpr& call) {
  auto x = std::make_unique<TAstExpr>(TExprKind::Index, call.Pos);
  x->Left = CloneExpr(*call.Left);
  for (auto& a : call.Args) x->Args.push_back(CloneExpr(*a));
  FMadeAst.push_back(std::move(x));
  return *FMadeAst.back();
}

TExprP TCompiler::Call(const TAstExpr& e) {
  const TAstExpr& callee = *e.Left;
  // Empty parentheses always stay a call, even on an array.
  if (e.ParenIndex && !e.Args.empty() && ParenIndexes(callee)) return Index(AsIndex(e));
  if (callee.Kind == TExprKind::Name) return Name(callee, &e.Args, e.Pos);
  if (callee.Kind == TExprKind::Member) {
    // Exception.Create is recognised by its words alone, so a script symbol named Exception must
    // switch this off and go through the normal member lookup.
    if (callee.Left->Kind == TExprKind::Name && UpperCase(callee.Left->Text) == "EXCEPTION" &&
        UpperCase(callee.Text) == "CREATE" && !FindSym("EXCEPTION").Sym) {
      if (e.Args.size() != 1) Fail("Exception.Create expects a message", e.Pos);
      TExprP msg = Expr(*e.Args[0]);
      CheckAssign(FStr, msg->Type, e.Args[0]->Pos);
      struct TExcCreate : TExpr {
        TExprP Msg;
        const TScriptClass* Cls;
        void Eval(TFrame& f, TValue& out) override {
          TValue m;
          Msg->Eval(f, m);
          out.SetObj(nullptr, Cls);
          // The value is made of a null object, the exception class and the text in S. Reading
          // Message relies on this layout.
          out.S = ToStr(m);
        }
      };
      auto c = New<TExcCreate>();
      c->Pos = e.Pos;
      c->Type = FExc;
      c->Msg = std::move(msg);
      c->Cls = &FP.ExceptionClass;
      return c;
    }
    return Member(Expr(*callee.Left), callee.Text, callee.Pos, &e.Args, e.Pos);
  }
  Fail("Not a function", e.Pos);
}

}  // namespace script
