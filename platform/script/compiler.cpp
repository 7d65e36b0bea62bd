// The resolver: binds the names of a syntax tree, checks the types it can
// see and builds the compiled tree.
#include "platform/rtl/str_utils.h"
#include "platform/script/nodes.h"

namespace script {

[[noreturn]] void RethrowAsScriptError(const TSrcPos& pos) {
  try {
    throw;
  } catch (EScriptError& e) {
    if (e.Line() == 0) e.SetPos(pos.Line, pos.Col);
    throw;
  } catch (Exception& e) {
    throw EScriptError(e.Message(), pos.Line, pos.Col);
  } catch (std::bad_alloc&) {
    throw EScriptError("Out of memory", pos.Line, pos.Col);
  } catch (std::exception& e) {
    throw EScriptError(e.what(), pos.Line, pos.Col);
  }
}

void AssignArray(TArrayData& dst, const TArrayData& src) {
  for (size_t i = 0; i < dst.Items.size() && i < src.Items.size(); i++) {
    if (dst.Items[i].K == TVK::Array && src.Items[i].K == TVK::Array)
      AssignArray(*dst.Items[i].A, *src.Items[i].A);
    else
      dst.Items[i] = src.Items[i];
  }
}

void TRoutine::Run(TFrame& parent, TValue* slots, TCtx& ctx) {
  for (size_t i = Params.size(); i < SlotTypes.size(); i++) InitValue(slots[i], SlotTypes[i]);
  for (auto& init : Inits) slots[init.first] = init.second;
  TFrame nf{slots, &parent, &ctx};
  Body->Exec(nf);
}

namespace {
struct TCallGuard {
  TCtx& C;
  TSlotStack::TMark M;
  ~TCallGuard() {
    C.Stack.Release(M);
    C.Depth--;
  }
};
}  // namespace

template <typename F>
auto TRoutineCall::Invoke(TFrame& f, F&& take) {
  TCtx& c = *f.Ctx;
  if (c.Terminated()) ThrowTerminated(Pos);
  if (c.Depth >= c.MaxDepth) RunError("Stack overflow", Pos);
  TFrame* parent = &f;
  for (int h = Hops; h > 0; --h) parent = parent->Up;
  TSlotStack::TMark mark = c.Stack.Mark();
  TValue* slots = c.Stack.Alloc(R->SlotTypes.empty() ? 1 : R->SlotTypes.size());
  c.Depth++;
  TCallGuard guard{c, mark};
  for (size_t i = 0; i < Args.size(); i++) {
    const TParamInfo& p = R->Params[i];
    TValue& s = slots[i];
    if (IntArgs[i]) {
      s.K = TVK::Int;
      s.I = WrapInt(Args[i]->EvalInt(f), p.Type);
    } else if (p.Mode == TParamMode::Var) {
      s.K = TVK::Ref;
      s.R = Args[i]->Ref(f);
    } else {
      Args[i]->Eval(f, s);
      if (s.K == TVK::Array) s.A = CopyArray(*s.A);
      Coerce(s, p.Type);
    }
  }
  R->Run(*parent, slots, c);
  return take(slots[R->ResultSlot < 0 ? 0 : R->ResultSlot]);
}

void TRoutineCall::Eval(TFrame& f, TValue& out) {
  Invoke(f, [&](TValue& r) {
    if (R->IsFunction) out = std::move(r);
    return 0;
  });
}

int64_t TRoutineCall::EvalInt(TFrame& f) {
  return Invoke(f, [](TValue& r) { return r.K == TVK::Int ? r.I : ToInt(r); });
}

namespace {

const TScriptClass* ClassNamed(const TScriptLibrary& names, const std::string& name) {
  return names.FindClass(UpperCase(name));
}

const TScriptClass* Ancestor(const TScriptLibrary& names, const TScriptClass* c) {
  const TScriptClass* a = ClassNamed(names, c->AncestorName());
  return a == c ? nullptr : a;
}

// The object of a late-bound member; its class must be known.
TValue LateObject(TExpr& obj, TFrame& f, const TSrcPos& pos) {
  TValue o;
  obj.Eval(f, o);
  if (o.K == TVK::Ref) o = *o.R;
  if (o.K == TVK::Int && o.I == 0) RunError("Access to a nil object", pos);
  if (o.K != TVK::Obj) RunError("Object or class type required", pos);
  return o;
}

}  // namespace

void TLateMember::Eval(TFrame& f, TValue& out) {
  TValue o = LateObject(*Obj, f, Pos);
  if (o.Cls == ExcClass) {
    if (Name != "MESSAGE" || HasArgs) RunError("Undeclared identifier: '" + Name + "'", Pos);
    out.SetStr(o.S);
    return;
  }
  if (!o.O) RunError("Access to a nil object", Pos);
  if (!o.Cls) RunError("The class of the object is unknown", Pos);
  for (const TScriptClass* c = o.Cls; c; c = Ancestor(*Names, c)) {
    const TScriptHandler* h = nullptr;
    const std::string* name = nullptr;
    std::string resultType;
    if (auto* p = c->FindProperty(Name); p && !HasArgs) {
      h = &p->Getter;
      name = &p->UpperName;
      resultType = p->TypeName;
    } else if (auto* m = c->FindMethod(Name)) {
      h = &m->Handler;
      name = &m->UpperName;
      if (m->Decl->Result) resultType = m->Decl->Result->Name;
    } else {
      continue;
    }
    TScriptArgs args;
    Variant r;
    try {
      for (auto& a : Args) {
        TValue v;
        a->Eval(f, v);
        args.push_back(ToVariant(v));
      }
      r = (*h)(o.O, *name, args);
      FromVariant(r, out);
    } catch (...) {
      RethrowAsScriptError(Pos);
    }
    if (out.K == TVK::Obj || (out.K == TVK::Int && out.I == 0)) {
      if (const TScriptClass* rc = ClassNamed(*Names, resultType)) {
        void* p = out.K == TVK::Obj ? out.O : nullptr;
        out.SetObj(p, rc);
      }
    }
    return;
  }
  RunError("Undeclared identifier: '" + Name + "'", Pos);
}

void TLateMember::Store(TFrame& f) {
  TValue v;
  Value->Eval(f, v);
  TValue o = LateObject(*Obj, f, Pos);
  if (!o.O || o.Cls == ExcClass) RunError("Left side cannot be assigned to", Pos);
  if (!o.Cls) RunError("The class of the object is unknown", Pos);
  for (const TScriptClass* c = o.Cls; c; c = Ancestor(*Names, c)) {
    auto* p = c->FindProperty(Name);
    if (!p) continue;
    if (!p->Setter) RunError("Cannot assign to a read-only property", Pos);
    TScriptArgs args{ToVariant(v)};
    try {
      p->Setter(o.O, p->UpperName, args);
    } catch (...) {
      RethrowAsScriptError(Pos);
    }
    return;
  }
  RunError("Undeclared identifier: '" + Name + "'", Pos);
}

TFlow TTryExcept::Exec(TFrame& f) {
  try {
    return Body->Exec(f);
  } catch (EScriptTerminated&) {
    throw;
  } catch (...) {
    EScriptError err("");
    try {
      RethrowAsScriptError(Pos);
    } catch (EScriptTerminated&) {
      throw;
    } catch (EScriptError& e) {
      err = e;
    }
    TCtx& c = *f.Ctx;
    c.Handling.push_back(err);
    struct TPop {
      TCtx& C;
      ~TPop() { C.Handling.pop_back(); }
    } pop{c};
    if (VarSlot >= 0) {
      TValue& v = f.Slots[VarSlot];
      v.SetObj(nullptr, ExcClass);
      v.S = err.Message();
    }
    return Handler ? Handler->Exec(f) : TFlow::Normal;
  }
}

namespace {


[[noreturn]] void Fail(const std::string& msg, const TSrcPos& pos) { throw ECompile{msg, pos}; }

enum class TSymKind : uint8_t { Var, Const, Routine, Type };

struct TSym {
  TSymKind Kind;
  const TType* Type = nullptr;
  int Level = 0;
  int Slot = 0;
  bool ByRef = false;
  TValue Value;
  TRoutine* Routine = nullptr;
};

struct TScope {
  std::map<std::string, TSym> Names;
  int Level = 0;
  TRoutine* Routine = nullptr;  // none for the script level
  std::vector<const TType*>* Slots = nullptr;
  TScope* Up = nullptr;
};

struct TWithItem {
  const TType* Type;
  int Level;
  int Slot;
};

enum class TIntrinsic : uint8_t { None, Length, Copy, Ord, Chr, High, Low, Inc, Dec, SetLength, Assigned };

class TCompilerImpl {
 public:
  TCompilerImpl(const TScriptLibrary& names, TProgram& prog) : FNames(names), FP(prog) { MakeBuiltins(); }

  void Program(const TAstProgram& ast) {
    TScope global;
    global.Level = 0;
    global.Slots = &FP.GlobalTypes;
    FCur = &global;
    Decls(ast.Decls, &FP.GlobalInits);
    for (auto& r : ast.Decls.Routines) {
      TRoutine* rt = global.Names[UpperCase(r->Name)].Routine;
      FP.TopRoutines[UpperCase(r->Name)] = rt;
    }
    Bodies(ast.Decls);
    if (ast.Main) FP.Main = Stmt(*ast.Main);
    FCur = nullptr;
    FP.Globals.resize(FP.GlobalTypes.size());
    for (size_t i = 0; i < FP.GlobalTypes.size(); i++) InitValue(FP.Globals[i], FP.GlobalTypes[i]);
    for (auto& init : FP.GlobalInits) FP.Globals[init.first] = init.second;
  }

 private:
  // ---- types ----
  const TType* NewType(TTypeKind kind, const char* name, uint8_t bits = 64, bool sign = true) {
    FP.Types.push_back(TType{});
    TType& t = FP.Types.back();
    t.Kind = kind;
    t.Name = name;
    t.Bits = bits;
    t.Signed = sign;
    return &t;
  }

  void MakeBuiltins() {
    FInteger = NewType(TTypeKind::Int, "Integer", 32);
    FInt64 = NewType(TTypeKind::Int, "Int64", 64);
    FTypes["INTEGER"] = FInteger;
    FTypes["LONGINT"] = NewType(TTypeKind::Int, "LongInt", 32);
    FTypes["CARDINAL"] = NewType(TTypeKind::Int, "Cardinal", 32, false);
    FTypes["LONGWORD"] = NewType(TTypeKind::Int, "LongWord", 32, false);
    FTypes["DWORD"] = FTypes["LONGWORD"];
    FTypes["WORD"] = NewType(TTypeKind::Int, "Word", 16, false);
    FTypes["BYTE"] = NewType(TTypeKind::Int, "Byte", 8, false);
    FTypes["SMALLINT"] = NewType(TTypeKind::Int, "SmallInt", 16);
    FTypes["SHORTINT"] = NewType(TTypeKind::Int, "ShortInt", 8);
    FTypes["INT64"] = FInt64;
    FBool = NewType(TTypeKind::Bool, "Boolean");
    FTypes["BOOLEAN"] = FBool;
    FDouble = NewType(TTypeKind::Float, "Double");
    FTypes["DOUBLE"] = FDouble;
    TType* single = const_cast<TType*>(NewType(TTypeKind::Float, "Single"));
    single->Single = true;
    FTypes["SINGLE"] = single;
    FTypes["EXTENDED"] = NewType(TTypeKind::Float, "Extended");
    FTypes["REAL"] = NewType(TTypeKind::Float, "Real");
    FTypes["CURRENCY"] = NewType(TTypeKind::Float, "Currency");
    FTypes["TDATETIME"] = NewType(TTypeKind::Float, "TDateTime");
    FTypes["TDATE"] = NewType(TTypeKind::Float, "TDate");
    FTypes["TTIME"] = NewType(TTypeKind::Float, "TTime");
    FStr = NewType(TTypeKind::Str, "String");
    FTypes["STRING"] = FStr;
    FTypes["ANSISTRING"] = FStr;
    FChar = NewType(TTypeKind::Char, "Char");
    FTypes["CHAR"] = FChar;
    FVariant = NewType(TTypeKind::Variant, "Variant");
    FTypes["VARIANT"] = FVariant;
    FVoid = NewType(TTypeKind::Void, "procedure");
    FNil = NewType(TTypeKind::Nil, "nil");
    FExc = ClassType(&FP.ExceptionClass);
  }

  const TType* ClassType(const TScriptClass* cls) {
    auto it = FClassTypes.find(cls);
    if (it != FClassTypes.end()) return it->second;
    FP.Types.push_back(TType{});
    TType& t = FP.Types.back();
    t.Kind = TTypeKind::Class;
    t.Name = cls->Name();
    t.Class = cls;
    t.Parents = &FP.Parents;
    FClassTypes[cls] = &t;
    const TScriptClass* parent = FNames.FindClass(UpperCase(cls->AncestorName()));
    if (parent == cls) parent = nullptr;
    FP.Parents[cls] = parent;
    if (parent) ClassType(parent);
    return &t;
  }

  const TType* TypeByName(const std::string& name, const TSrcPos& pos) {
    std::string u = UpperCase(name);
    auto it = FTypes.find(u);
    if (it != FTypes.end()) return it->second;
    if (u == "EXCEPTION") return FExc;
    if (const TScriptClass* c = FNames.FindClass(u)) return ClassType(c);
    Fail("Undeclared identifier: '" + name + "'", pos);
  }

  const TType* Type(const TAstType* t) {
    if (!t) return FVariant;
    if (t->Name == kArrayOfConst) Fail("Dynamic arrays are not supported", t->Pos);
    if (t->Dims.empty()) return TypeByName(t->Name, t->Pos);
    const TType* elem = Type(t->Elem.get());
    for (size_t d = t->Dims.size(); d-- > 0;) {
      int64_t lo = ConstInt(*t->Dims[d].first);
      int64_t hi = ConstInt(*t->Dims[d].second);
      if (hi < lo) Fail("Low bound exceeds high bound", t->Dims[d].second->Pos);
      double count = static_cast<double>(hi) - static_cast<double>(lo) + 1;
      if (count > (1 << 24)) Fail("Array too large", t->Pos);
      FP.Types.push_back(TType{});
      TType& a = FP.Types.back();
      a.Kind = TTypeKind::Array;
      a.Name = "array";
      a.Low = lo;
      a.High = hi;
      a.Elem = elem;
      elem = &a;
    }
    return elem;
  }

  // ---- constants ----
  TValue ConstValue(const TAstExpr& e, const TType** type = nullptr) {
    TExprP x = Expr(e);
    auto* c = dynamic_cast<TConstNode*>(x.get());
    if (!c) Fail("Constant expression expected", e.Pos);
    if (type) *type = c->Type;
    return c->V;
  }

  int64_t ConstInt(const TAstExpr& e) {
    const TType* t;
    TValue v = ConstValue(e, &t);
    if (t->Kind != TTypeKind::Int && t->Kind != TTypeKind::Char) Fail("Ordinal constant expected", e.Pos);
    if (v.K == TVK::Str) return v.S.empty() ? 0 : static_cast<unsigned char>(v.S[0]);
    return v.I;
  }

  TExprP MakeConst(TValue v, const TType* t, const TSrcPos& pos) {
    auto c = std::make_unique<TConstNode>();
    c->V = std::move(v);
    c->Type = t;
    c->Pos = pos;
    c->IsConst = true;
    return c;
  }

  // Evaluates a node whose operands are all constant.
  TExprP Fold(TExprP e) {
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

  static bool IsConstNode(const TExprP& e) { return e && e->IsConst; }

  // ---- declarations ----
  void Declare(const std::string& name, TSym sym, const TSrcPos& pos) {
    std::string u = UpperCase(name);
    if (FCur->Names.count(u)) Fail("Identifier redeclared: '" + name + "'", pos);
    FCur->Names.emplace(u, std::move(sym));
  }

  int NewSlot(const TType* t) {
    FCur->Slots->push_back(t);
    return static_cast<int>(FCur->Slots->size() - 1);
  }

  void Decls(const TAstDecls& d, std::vector<std::pair<int, TValue>>* inits) {
    for (auto& c : d.Consts) {
      const TType* t;
      TValue v = ConstValue(*c.Value, &t);
      if (c.Type) {
        const TType* want = Type(c.Type.get());
        CheckAssign(want, t, c.Value->Pos);
        try {
          Coerce(v, want);
        } catch (Exception& e) {
          Fail(e.Message(), c.Value->Pos);
        }
        t = want;
      }
      TSym s;
      s.Kind = TSymKind::Const;
      s.Type = t;
      s.Value = std::move(v);
      Declare(c.Name, std::move(s), c.Pos);
    }
    for (auto& v : d.Vars) {
      TSym s;
      s.Kind = TSymKind::Var;
      s.Type = Type(v.Type.get());
      s.Level = FCur->Level;
      s.Slot = NewSlot(s.Type);
      if (v.Init) {
        const TType* t;
        TValue val = ConstValue(*v.Init, &t);
        CheckAssign(s.Type, t, v.Init->Pos);
        try {
          Coerce(val, s.Type);
        } catch (Exception& e) {
          Fail(e.Message(), v.Init->Pos);
        }
        inits->push_back({s.Slot, std::move(val)});
      }
      Declare(v.Name, std::move(s), v.Pos);
    }
    for (auto& r : d.Routines) {
      auto rt = std::make_unique<TRoutine>();
      rt->Name = r->Name;
      rt->Pos = r->Pos;
      rt->Level = FCur->Level + 1;
      rt->IsFunction = r->IsFunction;
      Params(*r, rt->Params);
      if (r->IsFunction) rt->Result = Type(r->Result.get());
      TSym s;
      s.Kind = TSymKind::Routine;
      s.Routine = rt.get();
      Declare(r->Name, std::move(s), r->Pos);
      FP.Routines.push_back(std::move(rt));
    }
  }

  void Params(const TAstRoutine& r, std::vector<TParamInfo>& out) {
    for (auto& p : r.Params) {
      TParamInfo pi;
      pi.Name = p.Name;
      pi.Type = Type(p.Type.get());
      pi.Mode = p.Mode;
      if (p.Default) {
        const TType* t;
        TValue v = ConstValue(*p.Default, &t);
        CheckAssign(pi.Type, t, p.Default->Pos);
        pi.Default = MakeConst(std::move(v), t, p.Default->Pos);
      }
      out.push_back(std::move(pi));
    }
  }

  void Bodies(const TAstDecls& d) {
    for (auto& r : d.Routines) RoutineBody(*r, FCur->Names[UpperCase(r->Name)].Routine);
  }

  void RoutineBody(const TAstRoutine& ast, TRoutine* rt) {
    TScope scope;
    scope.Level = rt->Level;
    scope.Routine = rt;
    scope.Slots = &rt->SlotTypes;
    scope.Up = FCur;
    FCur = &scope;
    std::vector<TWithItem> savedWith;
    savedWith.swap(FWith);
    int savedLoops = FLoops, savedExcept = FExcept, savedSwitches = FSwitches;
    FLoops = FExcept = FSwitches = 0;
    for (size_t i = 0; i < rt->Params.size(); i++) {
      TSym s;
      s.Kind = TSymKind::Var;
      s.Type = rt->Params[i].Type;
      s.Level = rt->Level;
      s.Slot = NewSlot(s.Type);
      s.ByRef = rt->Params[i].Mode == TParamMode::Var;
      Declare(rt->Params[i].Name, std::move(s), ast.Params[i].Pos);
    }
    if (rt->IsFunction) {
      TSym s;
      s.Kind = TSymKind::Var;
      s.Type = rt->Result;
      s.Level = rt->Level;
      s.Slot = NewSlot(s.Type);
      rt->ResultSlot = s.Slot;
      Declare("Result", std::move(s), ast.Pos);
    }
    Decls(ast.Decls, &rt->Inits);
    Bodies(ast.Decls);
    rt->Body = Stmt(*ast.Body);
    FCur = scope.Up;
    FWith.swap(savedWith);
    FLoops = savedLoops;
    FExcept = savedExcept;
    FSwitches = savedSwitches;
  }

  // ---- type checks ----
  void CheckAssign(const TType* dst, const TType* src, const TSrcPos& pos) {
    if (src->Kind == TTypeKind::Void) Fail("Expression has no value", pos);
    bool ok = false;
    switch (dst->Kind) {
      case TTypeKind::Variant: ok = src->Kind != TTypeKind::Array; break;
      case TTypeKind::Int: ok = src->Kind == TTypeKind::Int || src->Kind == TTypeKind::Variant; break;
      case TTypeKind::Float: ok = IsNumeric(src) || src->Kind == TTypeKind::Variant; break;
      case TTypeKind::Str: ok = IsString(src) || src->Kind == TTypeKind::Variant; break;
      case TTypeKind::Char: ok = src->Kind == TTypeKind::Char || src->Kind == TTypeKind::Variant; break;
      case TTypeKind::Bool: ok = src->Kind == TTypeKind::Bool || src->Kind == TTypeKind::Variant; break;
      case TTypeKind::Class:
        ok = src->Kind == TTypeKind::Nil || src->Kind == TTypeKind::Variant ||
             (src->Kind == TTypeKind::Class && IsDescendant(src->Class, dst->Class));
        break;
      case TTypeKind::Array: ok = SameType(dst, src); break;
      default: break;
    }
    if (!ok) Fail("Incompatible types: '" + TypeName(dst) + "' and '" + TypeName(src) + "'", pos);
  }

  bool IsDescendant(const TScriptClass* c, const TScriptClass* base) {
    while (c) {
      if (c == base) return true;
      auto it = FP.Parents.find(c);
      c = it == FP.Parents.end() ? nullptr : it->second;
    }
    return false;
  }

  // ---- names ----
  struct TFound {
    TSym* Sym = nullptr;
    TScope* Scope = nullptr;
  };
  TFound FindSym(const std::string& u) {
    for (TScope* s = FCur; s; s = s->Up) {
      auto it = s->Names.find(u);
      if (it != s->Names.end()) return {&it->second, s};
    }
    return {};
  }

  TExprP VarNode(const TSym& s, const TSrcPos& pos) {
    std::unique_ptr<TVarNode> v;
    if (FCur->Level == s.Level && !s.ByRef)
      v = std::make_unique<TLocalVar>();
    else
      v = std::make_unique<TVarNode>();
    v->Pos = pos;
    v->Type = s.Type;
    v->Depth = FCur->Level - s.Level;
    v->Slot = s.Slot;
    v->ByRef = s.ByRef;
    return v;
  }

  TExprP WithObject(const TWithItem& w, const TSrcPos& pos) {
    auto v = std::make_unique<TVarNode>();
    v->Pos = pos;
    v->Type = w.Type;
    v->Depth = FCur->Level - w.Level;
    v->Slot = w.Slot;
    return v;
  }

  const TScriptClass::TProperty* FindProp(const TScriptClass* c, const std::string& u) {
    for (; c; c = Parent(c))
      if (auto* p = c->FindProperty(u)) return p;
    return nullptr;
  }
  const TScriptClass::TMethod* FindMethod(const TScriptClass* c, const std::string& u) {
    for (; c; c = Parent(c))
      if (auto* m = c->FindMethod(u)) return m;
    return nullptr;
  }
  const TScriptClass::TIndexProperty* FindIndexProp(const TScriptClass* c, const std::string& u) {
    for (; c; c = Parent(c))
      if (auto* p = c->FindIndexProperty(u)) return p;
    return nullptr;
  }
  const TScriptClass* Parent(const TScriptClass* c) {
    ClassType(c);
    return FP.Parents[c];
  }

  bool HasMember(const TType* t, const std::string& u) {
    if (t == FExc) return u == "MESSAGE";
    return FindProp(t->Class, u) || FindMethod(t->Class, u) || FindIndexProp(t->Class, u);
  }

  // A name, with the arguments of a call when args is given.
  TExprP Name(const TAstExpr& e, const std::vector<TAstExprP>* args, const TSrcPos& callPos) {
    std::string u = UpperCase(e.Text);
    for (size_t i = FWith.size(); i-- > 0;) {
      if (HasMember(FWith[i].Type, u)) return Member(WithObject(FWith[i], e.Pos), e.Text, e.Pos, args, callPos);
    }
    TFound f = FindSym(u);
    if (f.Sym) {
      TSym& s = *f.Sym;
      switch (s.Kind) {
        case TSymKind::Var:
          if (args) Fail("Not a function: '" + e.Text + "'", callPos);
          return VarNode(s, e.Pos);
        case TSymKind::Const:
          if (args) Fail("Not a function: '" + e.Text + "'", callPos);
          return MakeConst(s.Value, s.Type, e.Pos);
        case TSymKind::Routine:
          return CallRoutine(s.Routine, args, e.Pos);
        case TSymKind::Type:
          break;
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
        Fail(err.Message(), e.Pos);
      }
      return MakeConst(std::move(v), t, e.Pos);
    }
    if (auto* fn = FNames.FindFunction(u)) return HostCall(nullptr, *fn->Decl, fn->Handler, fn->UpperName, args, e.Pos);
    if (auto* o = FNames.FindObject(u)) {
      if (args) Fail("Not a function: '" + e.Text + "'", callPos);
      TValue v;
      const TType* t = TypeByName(o->ClassName, e.Pos);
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
    Fail("Undeclared identifier: '" + e.Text + "'", e.Pos);
  }

  TExprP CallRoutine(TRoutine* r, const std::vector<TAstExprP>* args, const TSrcPos& pos) {
    auto c = std::make_unique<TRoutineCall>();
    c->Pos = pos;
    c->R = r;
    c->Type = r->IsFunction ? r->Result : FVoid;
    c->Hops = FCur->Level - (r->Level - 1);
    size_t n = args ? args->size() : 0;
    if (n > r->Params.size()) Fail("Too many actual parameters", (*args)[r->Params.size()]->Pos);
    for (size_t i = 0; i < r->Params.size(); i++) {
      const TParamInfo& p = r->Params[i];
      if (i >= n) {
        if (!p.Default) Fail("Not enough actual parameters", pos);
        auto* d = static_cast<TConstNode*>(p.Default.get());
        c->Args.push_back(MakeConst(d->V, d->Type, pos));
        c->IntArgs.push_back(0);
        continue;
      }
      const TAstExpr& a = *(*args)[i];
      TExprP x = Expr(a);
      if (p.Mode == TParamMode::Var) {
        if (!IsLValue(*x)) Fail("Variable required", a.Pos);
        if (!SameType(x->Type, p.Type))
          Fail("Types of actual and formal var parameters must be identical", a.Pos);
      } else {
        CheckAssign(p.Type, x->Type, a.Pos);
      }
      c->IntArgs.push_back(p.Mode != TParamMode::Var && p.Type->Kind == TTypeKind::Int &&
                           x->Type->Kind == TTypeKind::Int);
      c->Args.push_back(std::move(x));
    }
    return c;
  }

  bool IsLValue(TExpr& x) {
    if (dynamic_cast<TVarNode*>(&x)) return !x.IsConst;
    if (auto* a = dynamic_cast<TArrayIndex*>(&x)) return IsLValue(*a->Arr);
    return false;
  }

  TExprP HostCall(TExprP obj, const TAstRoutine& decl, const TScriptHandler& h, const std::string& name,
                  const std::vector<TAstExprP>* args, const TSrcPos& pos) {
    auto c = std::make_unique<THostCall>();
    c->Pos = pos;
    c->Obj = std::move(obj);
    c->Handler = &h;
    c->Name = &name;
    c->Type = decl.IsFunction ? Type(decl.Result.get()) : FVoid;
    size_t n = args ? args->size() : 0;
    if (n > decl.Params.size()) Fail("Too many actual parameters", (*args)[decl.Params.size()]->Pos);
    for (size_t i = 0; i < decl.Params.size(); i++) {
      const TAstParam& p = decl.Params[i];
      if (p.Type && p.Type->Name == kArrayOfConst) {
        if (i + 1 != decl.Params.size()) Fail("An open array must be the last parameter", p.Pos);
        if (i >= n) Fail("Not enough actual parameters", pos);
        c->Args.push_back(OpenArray(*(*args)[i]));
        c->ArgTypes.push_back(nullptr);
        continue;
      }
      const TType* pt = Type(p.Type.get());
      if (i >= n) {
        if (!p.Default) Fail("Not enough actual parameters", pos);
        const TType* t;
        TValue v = ConstValue(*p.Default, &t);
        c->Args.push_back(MakeConst(std::move(v), t, pos));
      } else {
        TExprP x = Expr(*(*args)[i]);
        if (p.Mode == TParamMode::Var) {
          // The handler's value goes back converted to the variable's own type.
          if (!IsLValue(*x) || x->Type->Kind == TTypeKind::Array) Fail("Variable required", (*args)[i]->Pos);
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
  TExprP OpenArray(const TAstExpr& e) {
    if (e.Kind != TExprKind::Set) Fail("Array constructor expected", e.Pos);
    auto a = std::make_unique<TOpenArray>();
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
  TExprP Member(TExprP obj, const std::string& name, const TSrcPos& pos, const std::vector<TAstExprP>* args,
                const TSrcPos& callPos) {
    std::string u = UpperCase(name);
    if (obj->Type->Kind == TTypeKind::Variant) return LateMember(std::move(obj), u, pos, args);
    if (obj->Type->Kind != TTypeKind::Class) Fail("Object or class type required", pos);
    if (obj->Type == FExc) {
      if (u != "MESSAGE") Fail("Undeclared identifier: '" + name + "'", pos);
      if (args) Fail("Not a function: '" + name + "'", callPos);
      struct TExcMessage : TExpr {
        TExprP Obj;
        void Eval(TFrame& f, TValue& out) override {
          TValue v;
          Obj->Eval(f, v);
          out.SetStr(v.S);
        }
      };
      auto m = std::make_unique<TExcMessage>();
      m->Pos = pos;
      m->Type = FStr;
      m->Obj = std::move(obj);
      return m;
    }
    const TScriptClass* cls = obj->Type->Class;
    if (auto* p = FindProp(cls, u)) {
      if (args) Fail("Not a function: '" + name + "'", callPos);
      auto c = std::make_unique<THostCall>();
      c->Pos = pos;
      c->Obj = std::move(obj);
      c->Handler = &p->Getter;
      c->Name = &p->UpperName;
      c->Type = TypeByName(p->TypeName, pos);
      return c;
    }
    if (auto* m = FindMethod(cls, u)) return HostCall(std::move(obj), *m->Decl, m->Handler, m->UpperName, args, pos);
    if (FindIndexProp(cls, u)) Fail("Index expected for '" + name + "'", pos);
    Fail("Undeclared identifier: '" + name + "'", pos);
  }

  std::unique_ptr<TLateMember> LateMember(TExprP obj, const std::string& u, const TSrcPos& pos,
                                          const std::vector<TAstExprP>* args) {
    auto m = std::make_unique<TLateMember>();
    m->Pos = pos;
    m->Type = FVariant;
    m->Obj = std::move(obj);
    m->Name = u;
    m->HasArgs = args != nullptr;
    if (args)
      for (auto& a : *args) m->Args.push_back(Expr(*a));
    m->Names = &FNames;
    m->ExcClass = &FP.ExceptionClass;
    return m;
  }

  // The object and index property of obj.Name[...] or of a bare Name inside
  // "with"; nullptr when the expression is no index property.
  const TScriptClass::TIndexProperty* IndexProp(const TAstExpr& e, TExprP& obj) {
    if (e.Kind == TExprKind::Member) {
      if (e.Left->Kind == TExprKind::Name && UpperCase(e.Left->Text) == "EXCEPTION") return nullptr;
      TExprP o = Expr(*e.Left);
      if (o->Type->Kind != TTypeKind::Class || o->Type == FExc) return nullptr;
      auto* p = FindIndexProp(o->Type->Class, UpperCase(e.Text));
      if (p) obj = std::move(o);
      return p;
    }
    if (e.Kind == TExprKind::Name) {
      std::string u = UpperCase(e.Text);
      for (size_t i = FWith.size(); i-- > 0;) {
        if (!HasMember(FWith[i].Type, u)) continue;
        if (FWith[i].Type == FExc) return nullptr;
        auto* p = FindIndexProp(FWith[i].Type->Class, u);
        if (p) obj = WithObject(FWith[i], e.Pos);
        return p;
      }
    }
    return nullptr;
  }

  TExprP Index(const TAstExpr& e) {
    TExprP obj;
    if (auto* p = IndexProp(*e.Left, obj)) {
      if (e.Args.size() != 1) Fail("One index expected", e.Pos);
      auto c = std::make_unique<THostCall>();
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
    TExprP base = Expr(*e.Left);
    for (auto& a : e.Args) {
      TExprP idx = Expr(*a);
      if (base->Type->Kind == TTypeKind::Array) {
        if (idx->Type->Kind != TTypeKind::Int && idx->Type->Kind != TTypeKind::Variant)
          Fail("Incompatible types: 'Integer' and '" + TypeName(idx->Type) + "'", a->Pos);
        auto x = std::make_unique<TArrayIndex>();
        x->Pos = a->Pos;
        x->Type = base->Type->Elem;
        x->Arr = std::move(base);
        x->Index = std::move(idx);
        base = std::move(x);
      } else if (IsString(base->Type) || base->Type->Kind == TTypeKind::Variant) {
        if (idx->Type->Kind != TTypeKind::Int && idx->Type->Kind != TTypeKind::Variant)
          Fail("Incompatible types: 'Integer' and '" + TypeName(idx->Type) + "'", a->Pos);
        auto x = std::make_unique<TStrIndex>();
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

  // ---- intrinsics ----
  TIntrinsic IntrinsicOf(const std::string& u) {
    static const std::pair<const char*, TIntrinsic> kNames[] = {
        {"LENGTH", TIntrinsic::Length}, {"COPY", TIntrinsic::Copy},           {"ORD", TIntrinsic::Ord},
        {"CHR", TIntrinsic::Chr},       {"HIGH", TIntrinsic::High},           {"LOW", TIntrinsic::Low},
        {"INC", TIntrinsic::Inc},       {"DEC", TIntrinsic::Dec},             {"SETLENGTH", TIntrinsic::SetLength},
        {"ASSIGNED", TIntrinsic::Assigned}};
    for (auto& n : kNames)
      if (u == n.first) return n.second;
    return TIntrinsic::None;
  }

  std::vector<TExprP> Args(const TAstExpr& e, const std::vector<TAstExprP>* args, size_t min, size_t max) {
    size_t n = args ? args->size() : 0;
    if (n < min) Fail("Not enough actual parameters", e.Pos);
    if (n > max) Fail("Too many actual parameters", (*args)[max]->Pos);
    std::vector<TExprP> r;
    for (size_t i = 0; i < n; i++) r.push_back(Expr(*(*args)[i]));
    return r;
  }

  template <typename F>
  struct TLambdaExpr : TExpr {
    std::vector<TExprP> A;
    F Fn;
    explicit TLambdaExpr(F fn) : Fn(std::move(fn)) {}
    void Eval(TFrame& f, TValue& out) override { Fn(A, f, out, Pos); }
  };
  template <typename F>
  TExprP Lambda(const TType* t, const TSrcPos& pos, std::vector<TExprP> args, F fn) {
    auto x = std::make_unique<TLambdaExpr<F>>(std::move(fn));
    x->Pos = pos;
    x->Type = t;
    bool allConst = true;
    for (auto& a : args) allConst = allConst && a->IsConst;
    x->A = std::move(args);
    if (allConst && t != FVoid && !x->A.empty()) return Fold(std::move(x));
    return x;
  }

  void NeedType(const TExprP& x, bool ok, const char* what) {
    if (!ok) Fail(std::string("Incompatible types: '") + what + "' and '" + TypeName(x->Type) + "'", x->Pos);
  }

  TExprP Intrinsic(TIntrinsic in, const TAstExpr& e, const std::vector<TAstExprP>* args) {
    using TArgs = std::vector<TExprP>;
    const TSrcPos& pos = e.Pos;
    switch (in) {
      case TIntrinsic::Length: {
        TArgs a = Args(e, args, 1, 1);
        if (a[0]->Type->Kind == TTypeKind::Array) {
          TValue v;
          v.SetInt(a[0]->Type->High - a[0]->Type->Low + 1);
          return MakeConst(std::move(v), FInteger, pos);
        }
        NeedType(a[0], IsString(a[0]->Type) || a[0]->Type->Kind == TTypeKind::Variant, "String");
        return Lambda(FInteger, pos, std::move(a), [](TArgs& x, TFrame& f, TValue& out, const TSrcPos&) {
          TValue s;
          x[0]->Eval(f, s);
          out.SetInt(static_cast<int64_t>(s.K == TVK::Str ? s.S.size() : ToStr(s).size()));
        });
      }
      case TIntrinsic::Copy: {
        TArgs a = Args(e, args, 2, 3);
        NeedType(a[0], IsString(a[0]->Type) || a[0]->Type->Kind == TTypeKind::Variant, "String");
        for (size_t i = 1; i < a.size(); i++)
          NeedType(a[i], a[i]->Type->Kind == TTypeKind::Int || a[i]->Type->Kind == TTypeKind::Variant, "Integer");
        return Lambda(FStr, pos, std::move(a), [](TArgs& x, TFrame& f, TValue& out, const TSrcPos&) {
          TValue s;
          x[0]->Eval(f, s);
          std::string str = ToStr(s);
          int64_t i = x[1]->EvalInt(f);
          int64_t n = x.size() > 2 ? x[2]->EvalInt(f) : INT64_MAX;
          int64_t len = static_cast<int64_t>(str.size());
          if (i < 1) i = 1;
          if (i > len || n <= 0) {
            out.SetStr(std::string());
            return;
          }
          if (n > len - i + 1) n = len - i + 1;
          out.SetStr(str.substr(static_cast<size_t>(i - 1), static_cast<size_t>(n)));
        });
      }
      case TIntrinsic::Ord: {
        TArgs a = Args(e, args, 1, 1);
        TTypeKind k = a[0]->Type->Kind;
        NeedType(a[0], k == TTypeKind::Int || k == TTypeKind::Char || k == TTypeKind::Bool || k == TTypeKind::Variant,
                 "ordinal");
        return Lambda(FInteger, pos, std::move(a), [](TArgs& x, TFrame& f, TValue& out, const TSrcPos&) {
          TValue v;
          x[0]->Eval(f, v);
          if (v.K == TVK::Str) out.SetInt(v.S.empty() ? 0 : static_cast<unsigned char>(v.S[0]));
          else if (v.K == TVK::Bool) out.SetInt(v.B ? 1 : 0);
          else out.SetInt(ToInt(v));
        });
      }
      case TIntrinsic::Chr: {
        TArgs a = Args(e, args, 1, 1);
        NeedType(a[0], a[0]->Type->Kind == TTypeKind::Int || a[0]->Type->Kind == TTypeKind::Variant, "Integer");
        return Lambda(FChar, pos, std::move(a), [](TArgs& x, TFrame& f, TValue& out, const TSrcPos&) {
          out.K = TVK::Str;
          out.S.assign(1, static_cast<char>(x[0]->EvalInt(f) & 0xFF));
        });
      }
      case TIntrinsic::High:
      case TIntrinsic::Low: {
        size_t n = args ? args->size() : 0;
        if (n != 1) Fail(n ? "Too many actual parameters" : "Not enough actual parameters", pos);
        const TAstExpr& arg = *(*args)[0];
        const TType* t = nullptr;
        if (arg.Kind == TExprKind::Name && !FindSym(UpperCase(arg.Text)).Sym && FTypes.count(UpperCase(arg.Text)))
          t = FTypes[UpperCase(arg.Text)];
        TExprP x;
        if (!t) {
          x = Expr(arg);
          t = x->Type;
        }
        TValue v;
        if (t->Kind == TTypeKind::Array) {
          v.SetInt(in == TIntrinsic::High ? t->High : t->Low);
        } else if (t->Kind == TTypeKind::Int && !x) {
          uint64_t max = t->Bits == 64 ? (t->Signed ? INT64_MAX : UINT64_MAX)
                                       : (t->Signed ? (1ull << (t->Bits - 1)) - 1 : (1ull << t->Bits) - 1);
          int64_t min = t->Signed ? (t->Bits == 64 ? INT64_MIN : -static_cast<int64_t>(1ull << (t->Bits - 1))) : 0;
          v.SetInt(in == TIntrinsic::High ? static_cast<int64_t>(max) : min);
          return MakeConst(std::move(v), t, pos);
        } else if (IsString(t) && x) {
          if (in == TIntrinsic::Low) {
            v.SetInt(1);
          } else {
            TArgs a;
            a.push_back(std::move(x));
            return Lambda(FInteger, pos, std::move(a), [](TArgs& y, TFrame& f, TValue& out, const TSrcPos&) {
              TValue s;
              y[0]->Eval(f, s);
              out.SetInt(static_cast<int64_t>(s.S.size()));
            });
          }
        } else {
          Fail("Array type required", arg.Pos);
        }
        return MakeConst(std::move(v), FInteger, pos);
      }
      case TIntrinsic::Assigned: {
        TArgs a = Args(e, args, 1, 1);
        TTypeKind k = a[0]->Type->Kind;
        NeedType(a[0], k == TTypeKind::Class || k == TTypeKind::Variant || k == TTypeKind::Nil, "TObject");
        return Lambda(FBool, pos, std::move(a), [](TArgs& x, TFrame& f, TValue& out, const TSrcPos&) {
          TValue v;
          x[0]->Eval(f, v);
          out.SetBool(v.K == TVK::Obj ? (v.O != nullptr || (v.Cls && v.Cls->Name() == "Exception"))
                                      : (v.K == TVK::Int && v.I != 0));
        });
      }
      case TIntrinsic::SetLength: {
        TArgs a = Args(e, args, 2, 2);
        if (!IsLValue(*a[0]) || a[0]->Type->Kind != TTypeKind::Str) Fail("String variable required", a[0]->Pos);
        NeedType(a[1], a[1]->Type->Kind == TTypeKind::Int || a[1]->Type->Kind == TTypeKind::Variant, "Integer");
        auto x = std::make_unique<TLambdaExpr<void (*)(TArgs&, TFrame&, TValue&, const TSrcPos&)>>(
            [](TArgs& y, TFrame& f, TValue&, const TSrcPos& p) {
              int64_t n = y[1]->EvalInt(f);
              if (n < 0) n = 0;
              if (static_cast<uint64_t>(n) > kMaxString) RunError("String too long", p);
              y[0]->Ref(f)->S.resize(static_cast<size_t>(n), '\0');
            });
        x->Pos = pos;
        x->Type = FVoid;
        x->A = std::move(a);
        return x;
      }
      case TIntrinsic::Inc:
      case TIntrinsic::Dec:
        Fail("Inc and Dec are statements", pos);
      default:
        break;
    }
    Fail("Undeclared identifier: '" + e.Text + "'", pos);
  }

  // ---- expressions ----
  TExprP Expr(const TAstExpr& e) {
    switch (e.Kind) {
      case TExprKind::Int: {
        TValue v;
        v.SetInt(e.IntVal);
        bool small = e.IntVal >= INT32_MIN && e.IntVal <= INT32_MAX;
        return MakeConst(std::move(v), small ? FInteger : FInt64, e.Pos);
      }
      case TExprKind::Float: {
        TValue v;
        v.SetFloat(e.FloatVal);
        return MakeConst(std::move(v), FDouble, e.Pos);
      }
      case TExprKind::Str: {
        TValue v;
        v.SetStr(e.Text);
        return MakeConst(std::move(v), e.Text.size() == 1 ? FChar : FStr, e.Pos);
      }
      case TExprKind::Nil: {
        TValue v;
        v.SetObj(nullptr, nullptr);
        return MakeConst(std::move(v), FNil, e.Pos);
      }
      case TExprKind::Name:
        return Name(e, nullptr, e.Pos);
      case TExprKind::Member:
        if (e.Left->Kind == TExprKind::Name && UpperCase(e.Left->Text) == "EXCEPTION" && !FindSym("EXCEPTION").Sym)
          Fail("Exception.Create expects a message", e.Pos);
        {
          TExprP idxObj;
          if (IndexProp(e, idxObj)) Fail("Index expected for '" + e.Text + "'", e.Pos);
        }
        return Member(Expr(*e.Left), e.Text, e.Pos, nullptr, e.Pos);
      case TExprKind::Index:
        return Index(e);
      case TExprKind::Call:
        return Call(e);
      case TExprKind::Binary:
        return Binary(e);
      case TExprKind::Unary:
        return Unary(e);
      case TExprKind::Set:
        Fail("Set constructors are allowed only after IN", e.Pos);
      case TExprKind::Range:
        Fail("Ranges are allowed only in sets and case labels", e.Pos);
    }
    Fail("Expression expected", e.Pos);
  }

  TExprP Call(const TAstExpr& e) {
    const TAstExpr& callee = *e.Left;
    if (callee.Kind == TExprKind::Name) return Name(callee, &e.Args, e.Pos);
    if (callee.Kind == TExprKind::Member) {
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
            out.S = ToStr(m);
          }
        };
        auto c = std::make_unique<TExcCreate>();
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

  template <template <TOp> class N, TOp OP>
  TExprP Make2(TExprP l, TExprP r, const TType* t, const TSrcPos& pos) {
    auto n = std::make_unique<N<OP>>();
    n->Pos = pos;
    n->Type = t;
    n->L = std::move(l);
    n->R = std::move(r);
    return n;
  }

  template <template <TOp> class N, TOp OP>
  TExprP MakeInt(TExprP l, TExprP r, const TType* t, const TSrcPos& pos) {
    auto n = std::make_unique<N<OP>>();
    n->Pos = pos;
    n->Type = t;
    n->L = std::move(l);
    n->R = std::move(r);
    n->SetConstRight();
    return n;
  }

  template <template <TOp> class N>
  TExprP Cmp(TOp op, TExprP l, TExprP r, const TSrcPos& pos) {
    switch (op) {
      case TOp::Eq: return Make2<N, TOp::Eq>(std::move(l), std::move(r), FBool, pos);
      case TOp::Ne: return Make2<N, TOp::Ne>(std::move(l), std::move(r), FBool, pos);
      case TOp::Lt: return Make2<N, TOp::Lt>(std::move(l), std::move(r), FBool, pos);
      case TOp::Gt: return Make2<N, TOp::Gt>(std::move(l), std::move(r), FBool, pos);
      case TOp::Le: return Make2<N, TOp::Le>(std::move(l), std::move(r), FBool, pos);
      default: return Make2<N, TOp::Ge>(std::move(l), std::move(r), FBool, pos);
    }
  }

  TExprP CmpInt(TOp op, TExprP l, TExprP r, const TSrcPos& pos) {
    switch (op) {
      case TOp::Eq: return MakeInt<TCmpInt, TOp::Eq>(std::move(l), std::move(r), FBool, pos);
      case TOp::Ne: return MakeInt<TCmpInt, TOp::Ne>(std::move(l), std::move(r), FBool, pos);
      case TOp::Lt: return MakeInt<TCmpInt, TOp::Lt>(std::move(l), std::move(r), FBool, pos);
      case TOp::Gt: return MakeInt<TCmpInt, TOp::Gt>(std::move(l), std::move(r), FBool, pos);
      case TOp::Le: return MakeInt<TCmpInt, TOp::Le>(std::move(l), std::move(r), FBool, pos);
      default: return MakeInt<TCmpInt, TOp::Ge>(std::move(l), std::move(r), FBool, pos);
    }
  }

  TExprP IntOp(TOp op, TExprP l, TExprP r, const TSrcPos& pos) {
    const TType* lt = l->Type;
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
        int narrow = lt->Bits <= 32 ? (lt->Signed ? 1 : 2) : 0;
        if (op == TOp::Shl) static_cast<TIntBin<TOp::Shl>*>(n.get())->Narrow = narrow;
        else static_cast<TIntBin<TOp::Shr>*>(n.get())->Narrow = narrow;
        if (narrow == 2 || (op == TOp::Shr && narrow)) n->Type = FTypes["CARDINAL"];
        return n;
      }
      default: return nullptr;
    }
  }

  TExprP Binary(const TAstExpr& e) {
    if (e.Op == TOp::In) return InSet(e);
    if (e.Op == TOp::Is) return IsOp(e);
    TExprP l = Expr(*e.Left);
    TExprP r = Expr(*e.Right);
    TOp op = e.Op;
    if (op == TOp::Div) {
      op = l->Type->Kind == TTypeKind::Int && r->Type->Kind == TTypeKind::Int ? TOp::IDiv : TOp::FDiv;
    } else if (op == TOp::Concat) {
      l = AsString(std::move(l));
      r = AsString(std::move(r));
      op = TOp::Add;
    } else if (op == TOp::LAnd || op == TOp::LOr) {
      l = Truth(std::move(l));
      r = Truth(std::move(r));
      op = op == TOp::LAnd ? TOp::And : TOp::Or;
    }
    bool fold = l->IsConst && r->IsConst;
    TExprP n = BinaryNode(op, std::move(l), std::move(r), e.Pos);
    return fold ? Fold(std::move(n)) : std::move(n);
  }

  // An integer as the truth of C's logical operators (not 0); other values
  // stay as they are.
  TExprP Truth(TExprP x) {
    if (x->Type->Kind != TTypeKind::Int) return x;
    const TSrcPos pos = x->Pos;
    TValue zero;
    zero.SetInt(0);
    bool fold = x->IsConst;
    TExprP n = BinaryNode(TOp::Ne, std::move(x), MakeConst(std::move(zero), FInteger, pos), pos);
    return fold ? Fold(std::move(n)) : std::move(n);
  }

  // The value as text; strings stay as they are.
  TExprP AsString(TExprP x) {
    if (IsString(x->Type)) return x;
    if (x->Type->Kind == TTypeKind::Array || x->Type->Kind == TTypeKind::Void) NeedType(x, false, "String");
    const TSrcPos pos = x->Pos;
    std::vector<TExprP> a;
    a.push_back(std::move(x));
    return Lambda(FStr, pos, std::move(a), [](std::vector<TExprP>& y, TFrame& f, TValue& out, const TSrcPos&) {
      TValue v;
      y[0]->Eval(f, v);
      out.SetStr(ToStr(v));
    });
  }

  TExprP BinaryNode(TOp op, TExprP l, TExprP r, const TSrcPos& pos) {
    const TType* lt = l->Type;
    const TType* rt = r->Type;
    if (lt->Kind == TTypeKind::Void || rt->Kind == TTypeKind::Void) Fail("Expression has no value", pos);
    bool cmp = op == TOp::Eq || op == TOp::Ne || op == TOp::Lt || op == TOp::Gt || op == TOp::Le || op == TOp::Ge;
    auto bad = [&]() -> TExprP {
      Fail("Incompatible types: '" + TypeName(lt) + "' and '" + TypeName(rt) + "'", pos);
    };
    if (lt->Kind == TTypeKind::Array || rt->Kind == TTypeKind::Array) return bad();
    if (lt->Kind == TTypeKind::Variant || rt->Kind == TTypeKind::Variant) {
      auto n = std::make_unique<TDynBin>();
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
      if (li && ri) return CmpInt(op, std::move(l), std::move(r), pos);
      if (ln && rn) return Cmp<TCmpFloat>(op, std::move(l), std::move(r), pos);
      if (ls && rs) return Cmp<TCmpStr>(op, std::move(l), std::move(r), pos);
      if (lb && rb) return Cmp<TCmpBool>(op, std::move(l), std::move(r), pos);
      bool lo = lt->Kind == TTypeKind::Class || lt->Kind == TTypeKind::Nil;
      bool ro = rt->Kind == TTypeKind::Class || rt->Kind == TTypeKind::Nil;
      if (lo && ro && (op == TOp::Eq || op == TOp::Ne)) {
        auto n = std::make_unique<TDynBin>();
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
        if (ls && rs) {
          auto n = std::make_unique<TConcat>();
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
        if (!ln || !rn) return bad();
        if (op == TOp::Add) return Make2<TFloatBin, TOp::Add>(std::move(l), std::move(r), FDouble, pos);
        if (op == TOp::Sub) return Make2<TFloatBin, TOp::Sub>(std::move(l), std::move(r), FDouble, pos);
        return Make2<TFloatBin, TOp::Mul>(std::move(l), std::move(r), FDouble, pos);
      case TOp::FDiv:
        if (!ln || !rn) return bad();
        return Make2<TFloatBin, TOp::FDiv>(std::move(l), std::move(r), FDouble, pos);
      case TOp::IDiv:
      case TOp::Mod:
      case TOp::Shl:
      case TOp::Shr:
        if (!li || !ri) return bad();
        return IntOp(op, std::move(l), std::move(r), pos);
      case TOp::And:
      case TOp::Or:
      case TOp::Xor:
        if (lb && rb) {
          if (op == TOp::Xor) {
            auto n = std::make_unique<TBoolXor>();
            n->Pos = pos;
            n->Type = FBool;
            n->L = std::move(l);
            n->R = std::move(r);
            return n;
          }
          auto n = std::make_unique<TAndOr>();
          n->Pos = pos;
          n->Type = FBool;
          n->IsAnd = op == TOp::And;
          n->L = std::move(l);
          n->R = std::move(r);
          return n;
        }
        if (li && ri) return IntOp(op, std::move(l), std::move(r), pos);
        return bad();
      default:
        return bad();
    }
  }

  TExprP Unary(const TAstExpr& e) {
    TExprP l = Expr(*e.Left);
    TOp op = e.Op;
    if (op == TOp::Truth) return Truth(std::move(l));
    if (op == TOp::LNot) {
      l = Truth(std::move(l));
      op = TOp::Not;
    }
    const TType* t = l->Type;
    if (op == TOp::Plus) {
      if (!IsNumeric(t) && t->Kind != TTypeKind::Variant) Fail("Operator not applicable to this operand type", e.Pos);
      return l;
    }
    bool fold = l->IsConst;
    TExprP n;
    if (t->Kind == TTypeKind::Variant) {
      auto d = std::make_unique<TDynUnary>();
      d->IsNot = op == TOp::Not;
      d->L = std::move(l);
      d->Type = FVariant;
      n = std::move(d);
    } else if (op == TOp::Not && t->Kind == TTypeKind::Bool) {
      auto d = std::make_unique<TNotBool>();
      d->L = std::move(l);
      d->Type = FBool;
      n = std::move(d);
    } else if (t->Kind == TTypeKind::Int) {
      auto d = std::make_unique<TIntUnary>();
      d->IsNot = op == TOp::Not;
      d->Type = t->Bits == 64 ? FInt64 : FInteger;
      d->L = std::move(l);
      n = std::move(d);
    } else if (op == TOp::Neg && t->Kind == TTypeKind::Float) {
      auto d = std::make_unique<TFloatNeg>();
      d->L = std::move(l);
      d->Type = FDouble;
      n = std::move(d);
    } else {
      Fail("Operator not applicable to this operand type", e.Pos);
    }
    n->Pos = e.Pos;
    return fold ? Fold(std::move(n)) : std::move(n);
  }

  TExprP InSet(const TAstExpr& e) {
    if (e.Right->Kind != TExprKind::Set) Fail("Set constructor expected after IN", e.Right->Pos);
    auto n = std::make_unique<TInSet>();
    n->Pos = e.Pos;
    n->Type = FBool;
    n->L = Expr(*e.Left);
    const TType* lt = n->L->Type;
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
        if (!*x) continue;
        const TType* t = (*x)->Type;
        bool ok = lt->Kind == TTypeKind::Variant || t->Kind == TTypeKind::Variant ||
                  (lt->Kind == TTypeKind::Int && t->Kind == TTypeKind::Int) ||
                  (IsString(lt) && IsString(t)) || (lt->Kind == TTypeKind::Bool && t->Kind == TTypeKind::Bool);
        if (!ok) Fail("Incompatible types: '" + TypeName(lt) + "' and '" + TypeName(t) + "'", (*x)->Pos);
        if (t->Kind != TTypeKind::Int) intOnly = false;
      }
      n->Items.push_back({std::move(lo), std::move(hi)});
    }
    n->IntOnly = intOnly;
    return n;
  }

  TExprP IsOp(const TAstExpr& e) {
    TExprP l = Expr(*e.Left);
    if (l->Type->Kind != TTypeKind::Class && l->Type->Kind != TTypeKind::Variant)
      Fail("Object or class type required", e.Left->Pos);
    if (e.Right->Kind != TExprKind::Name) Fail("Class type required", e.Right->Pos);
    const TType* t = TypeByName(e.Right->Text, e.Right->Pos);
    if (t->Kind != TTypeKind::Class) Fail("Class type required", e.Right->Pos);
    auto n = std::make_unique<TIsNode>();
    n->Pos = e.Pos;
    n->Type = FBool;
    n->L = std::move(l);
    n->Target = t->Class;
    n->Parents = &FP.Parents;
    return n;
  }

  // ---- statements ----
  TStmtP Stmt(const TAstStmt& s) {
    TStmtP r = StmtNode(s);
    if (r) r->Pos = s.Pos;
    return r;
  }

  TStmtP List(const std::vector<TAstStmtP>& list, const TSrcPos& pos) {
    auto b = std::make_unique<TBlock>();
    b->Pos = pos;
    for (auto& s : list)
      if (TStmtP x = Stmt(*s)) b->List.push_back(std::move(x));
    return b;
  }

  TStmtP Flow(TFlow fl) {
    auto f = std::make_unique<TFlowStmt>();
    f->Flow = fl;
    return f;
  }

  TStmtP StmtNode(const TAstStmt& s) {
    switch (s.Kind) {
      case TStmtKind::Empty: return nullptr;
      case TStmtKind::Block: return List(s.Body, s.Pos);
      case TStmtKind::Assign: return Assign(*s.Target, *s.Value, s.Pos);
      case TStmtKind::Call: return CallStmt(*s.Value);
      case TStmtKind::If: {
        auto n = std::make_unique<TIf>();
        n->Cond = Condition(*s.Value);
        if (s.Then) n->Then = Stmt(*s.Then);
        if (s.ElseStmt) n->Else = Stmt(*s.ElseStmt);
        return n;
      }
      case TStmtKind::While: {
        auto n = std::make_unique<TWhile>();
        n->Cond = Condition(*s.Value);
        FLoops++;
        if (s.Then) n->Body = Stmt(*s.Then);
        FLoops--;
        if (!s.Else.empty()) n->Step = List(s.Else, s.Pos);
        return n;
      }
      case TStmtKind::Repeat: {
        auto n = std::make_unique<TRepeat>();
        FLoops++;
        n->Body = List(s.Body, s.Pos);
        FLoops--;
        n->Cond = Condition(*s.Value);
        return n;
      }
      case TStmtKind::For: return For(s);
      case TStmtKind::Case: return Case(s);
      case TStmtKind::Break:
      case TStmtKind::Continue:
        if (!FLoops && !(s.Kind == TStmtKind::Break && FSwitches))
          Fail(s.Kind == TStmtKind::Break ? "BREAK outside a loop" : "CONTINUE outside a loop", s.Pos);
        return Flow(s.Kind == TStmtKind::Break ? TFlow::Break : TFlow::Continue);
      case TStmtKind::Exit: {
        if (!s.Value) return Flow(TFlow::Exit);
        TSym* res = nullptr;
        for (TScope* sc = FCur; sc; sc = sc->Up)
          if (sc->Routine) {
            if (sc->Routine->IsFunction) res = &sc->Names.at("RESULT");
            break;
          }
        if (!res) Fail("Exit with a value outside a function", s.Pos);
        auto b = std::make_unique<TBlock>();
        b->List.push_back(MakeAssign(VarNode(*res, s.Pos), Expr(*s.Value), s.Value->Pos));
        b->List.back()->Pos = s.Pos;
        b->List.push_back(Flow(TFlow::Exit));
        return b;
      }
      case TStmtKind::TryFinally: {
        auto n = std::make_unique<TTryFinally>();
        n->Body = List(s.Body, s.Pos);
        n->Final = List(s.Else, s.Pos);
        return n;
      }
      case TStmtKind::TryExcept: return TryExcept(s);
      case TStmtKind::Raise: {
        auto n = std::make_unique<TRaise>();
        if (s.Value) {
          n->Value = Expr(*s.Value);
          if (n->Value->Type != FExc && !IsString(n->Value->Type) && n->Value->Type->Kind != TTypeKind::Variant)
            Fail("Exception object expected", s.Value->Pos);
        } else if (!FExcept) {
          Fail("Re-raising an exception only allowed in exception handler", s.Pos);
        }
        return n;
      }
      case TStmtKind::With: return With(s);
    }
    return nullptr;
  }

  TExprP Condition(const TAstExpr& e) {
    TExprP c = Expr(e);
    if (c->Type->Kind != TTypeKind::Bool && c->Type->Kind != TTypeKind::Variant)
      Fail("Type of expression must be BOOLEAN", e.Pos);
    return c;
  }

  TStmtP CallStmt(const TAstExpr& e) {
    if (e.Kind == TExprKind::Call && e.Left->Kind == TExprKind::Name) {
      std::string u = UpperCase(e.Left->Text);
      if ((u == "INC" || u == "DEC") && !FindSym(u).Sym && !FNames.FindFunction(u)) return IncDec(e, u == "DEC");
    }
    if (e.Kind != TExprKind::Name && e.Kind != TExprKind::Call && e.Kind != TExprKind::Member)
      Fail("Statement expected", e.Pos);
    auto n = std::make_unique<TExprStmt>();
    n->E = Expr(e);
    return n;
  }

  TStmtP IncDec(const TAstExpr& e, bool dec) {
    if (e.Args.empty() || e.Args.size() > 2)
      Fail(e.Args.empty() ? "Not enough actual parameters" : "Too many actual parameters", e.Pos);
    auto n = std::make_unique<TIncDec>();
    n->Target = Expr(*e.Args[0]);
    if (!IsLValue(*n->Target)) Fail("Variable required", e.Args[0]->Pos);
    n->T = n->Target->Type;
    if (n->T->Kind != TTypeKind::Int && n->T->Kind != TTypeKind::Variant)
      Fail("Ordinal type required", e.Args[0]->Pos);
    if (e.Args.size() == 2) {
      n->Delta = Expr(*e.Args[1]);
      CheckAssign(FInt64, n->Delta->Type, e.Args[1]->Pos);
    }
    n->Dec = dec;
    return n;
  }

  // The Result variable when name is a function being compiled (assignment
  // to the function's name).
  TSym* FunctionResult(const std::string& u) {
    for (TScope* s = FCur; s; s = s->Up)
      if (s->Routine && s->Routine->IsFunction && UpperCase(s->Routine->Name) == u && !s->Names.count(u))
        return &s->Names.at("RESULT");
    return nullptr;
  }

  TStmtP Assign(const TAstExpr& target, const TAstExpr& value, const TSrcPos& pos) {
    if (target.Kind == TExprKind::Name) {
      std::string u = UpperCase(target.Text);
      for (size_t i = FWith.size(); i-- > 0;) {
        if (HasMember(FWith[i].Type, u)) return PropSet(WithObject(FWith[i], target.Pos), target, u, value, pos);
      }
      TFound f = FindSym(u);
      if (f.Sym && f.Sym->Kind == TSymKind::Routine) {
        TSym* res = FunctionResult(u);
        if (!res) Fail("Left side cannot be assigned to", target.Pos);
        return MakeAssign(VarNode(*res, target.Pos), Expr(value), value.Pos);
      }
      if (!f.Sym || f.Sym->Kind != TSymKind::Var) {
        if (!f.Sym) Name(target, nullptr, target.Pos);  // reports an undeclared name
        Fail("Left side cannot be assigned to", target.Pos);
      }
      return MakeAssign(VarNode(*f.Sym, target.Pos), Expr(value), value.Pos);
    }
    if (target.Kind == TExprKind::Member) {
      TExprP obj = Expr(*target.Left);
      if (obj->Type->Kind == TTypeKind::Variant) {
        auto st = std::make_unique<TLateStore>();
        st->M = LateMember(std::move(obj), UpperCase(target.Text), target.Pos, nullptr);
        st->M->Value = Expr(value);
        CheckAssign(FVariant, st->M->Value->Type, value.Pos);
        return st;
      }
      if (obj->Type->Kind != TTypeKind::Class || obj->Type == FExc) Fail("Left side cannot be assigned to", target.Pos);
      return PropSet(std::move(obj), target, UpperCase(target.Text), value, pos);
    }
    if (target.Kind == TExprKind::Index) {
      TExprP obj;
      if (auto* p = IndexProp(*target.Left, obj)) {
        if (p->ReadOnly) Fail("Cannot assign to a read-only property", target.Pos);
        if (target.Args.size() != 1) Fail("One index expected", target.Pos);
        auto n = std::make_unique<TPropSet>();
        n->Obj = std::move(obj);
        n->Handler = &p->Handler;
        n->Name = &p->SetName;
        TExprP idx = Expr(*target.Args[0]);
        const TType* it = TypeByName(p->IndexTypeName, target.Pos);
        CheckAssign(it, idx->Type, target.Args[0]->Pos);
        TExprP v = Expr(value);
        const TType* vt = TypeByName(p->TypeName, target.Pos);
        CheckAssign(vt, v->Type, value.Pos);
        n->Args.push_back(std::move(idx));
        n->Args.push_back(std::move(v));
        n->ArgTypes = {it, vt};
        return n;
      }
      TExprP t = Index(target);
      if (auto* si = dynamic_cast<TStrIndex*>(t.get())) {
        if (!IsLValue(*si->Str) || si->Str->Type->Kind != TTypeKind::Str) Fail("Left side cannot be assigned to", target.Pos);
        auto n = std::make_unique<TStrCharSet>();
        n->Target = std::move(si->Str);
        n->Index = std::move(si->Index);
        n->Value = Expr(value);
        CheckAssign(FChar, n->Value->Type, value.Pos);
        return n;
      }
      if (!IsLValue(*t)) Fail("Left side cannot be assigned to", target.Pos);
      return MakeAssign(std::move(t), Expr(value), value.Pos);
    }
    Fail("Left side cannot be assigned to", target.Pos);
  }

  TStmtP PropSet(TExprP obj, const TAstExpr& target, const std::string& u, const TAstExpr& value, const TSrcPos&) {
    if (obj->Type == FExc) Fail("Left side cannot be assigned to", target.Pos);
    auto* p = FindProp(obj->Type->Class, u);
    if (!p) {
      if (FindMethod(obj->Type->Class, u) || FindIndexProp(obj->Type->Class, u))
        Fail("Left side cannot be assigned to", target.Pos);
      Fail("Undeclared identifier: '" + target.Text + "'", target.Pos);
    }
    if (!p->Setter) Fail("Cannot assign to a read-only property", target.Pos);
    auto n = std::make_unique<TPropSet>();
    n->Obj = std::move(obj);
    n->Handler = &p->Setter;
    n->Name = &p->UpperName;
    TExprP v = Expr(value);
    const TType* vt = TypeByName(p->TypeName, target.Pos);
    CheckAssign(vt, v->Type, value.Pos);
    n->Args.push_back(std::move(v));
    n->ArgTypes.push_back(vt);
    return n;
  }

  TStmtP MakeAssign(TExprP target, TExprP value, const TSrcPos& vpos) {
    const TType* t = target->Type;
    CheckAssign(t, value->Type, vpos);
    if (t->Kind == TTypeKind::Int && value->Type->Kind == TTypeKind::Int && dynamic_cast<TLocalVar*>(target.get())) {
      auto n = std::make_unique<TAssignLocalInt>();
      n->Slot = static_cast<TLocalVar*>(target.get())->Slot;
      n->Value = std::move(value);
      n->T = t;
      return n;
    }
    if (t->Kind == TTypeKind::Int && value->Type->Kind == TTypeKind::Int) {
      auto n = std::make_unique<TAssignInt>();
      n->Target = std::move(target);
      n->Value = std::move(value);
      n->T = t;
      return n;
    }
    if (t->Kind == TTypeKind::Float && IsNumeric(value->Type)) {
      auto n = std::make_unique<TAssignFloat>();
      n->Target = std::move(target);
      n->Value = std::move(value);
      n->T = t;
      return n;
    }
    if (t->Kind == TTypeKind::Str) {
      auto* cat = dynamic_cast<TConcat*>(value.get());
      auto* tv = dynamic_cast<TVarNode*>(target.get());
      auto* lv = cat ? dynamic_cast<TVarNode*>(cat->L.get()) : nullptr;
      if (tv && lv && tv->Same(*lv) && !dynamic_cast<TConcat*>(cat->R.get())) {
        auto n = std::make_unique<TAppendStr>();
        n->Target = std::move(target);
        n->Tail = std::move(cat->R);
        return n;
      }
    }
    auto n = std::make_unique<TAssign>();
    n->Target = std::move(target);
    n->Value = std::move(value);
    n->T = t;
    return n;
  }

  TStmtP For(const TAstStmt& s) {
    auto n = std::make_unique<TFor>();
    n->Var = Expr(*s.Target);
    if (!IsLValue(*n->Var) || !dynamic_cast<TVarNode*>(n->Var.get())) Fail("Variable required", s.Target->Pos);
    n->T = n->Var->Type;
    if (n->T->Kind != TTypeKind::Int && n->T->Kind != TTypeKind::Variant)
      Fail("Ordinal type required", s.Target->Pos);
    n->From = Expr(*s.Value);
    CheckAssign(FInt64, n->From->Type, s.Value->Pos);
    n->To = Expr(*s.Limit);
    CheckAssign(FInt64, n->To->Type, s.Limit->Pos);
    n->Down = s.Down;
    FLoops++;
    if (s.Then) n->Body = Stmt(*s.Then);
    FLoops--;
    return n;
  }

  TStmtP Case(const TAstStmt& s) {
    auto n = std::make_unique<TCase>();
    n->Sel = Expr(*s.Value);
    const TType* st = n->Sel->Type;
    if (st->Kind != TTypeKind::Int && !IsString(st) && st->Kind != TTypeKind::Variant && st->Kind != TTypeKind::Bool)
      Fail("Ordinal type required", s.Value->Pos);
    n->IntSel = st->Kind == TTypeKind::Int;
    n->Breakable = s.Breakable;
    FSwitches += s.Breakable;
    for (auto& b : s.Branches) {
      TCase::TBranch br;
      for (auto& label : b.Labels) {
        const TAstExpr& lo = label->Kind == TExprKind::Range ? *label->Left : *label;
        const TAstExpr& hi = label->Kind == TExprKind::Range ? *label->Right : *label;
        const TType *lt, *ht;
        TValue a = ConstValue(lo, &lt), z = ConstValue(hi, &ht);
        for (const TType* t : {lt, ht}) {
          bool ok = st->Kind == TTypeKind::Variant || (st->Kind == TTypeKind::Int && t->Kind == TTypeKind::Int) ||
                    (IsString(st) && IsString(t)) || (st->Kind == TTypeKind::Bool && t->Kind == TTypeKind::Bool);
          if (!ok) Fail("Incompatible types: '" + TypeName(st) + "' and '" + TypeName(t) + "'", lo.Pos);
        }
        br.Ranges.push_back({std::move(a), std::move(z)});
      }
      if (b.Body) br.Body = Stmt(*b.Body);
      n->Branches.push_back(std::move(br));
    }
    if (!s.Else.empty()) n->Else = List(s.Else, s.Pos);
    FSwitches -= s.Breakable;
    return n;
  }

  TStmtP TryExcept(const TAstStmt& s) {
    auto n = std::make_unique<TTryExcept>();
    n->Body = List(s.Body, s.Pos);
    n->ExcClass = &FP.ExceptionClass;
    FExcept++;
    if (s.Handlers.empty()) {
      n->Handler = List(s.Else, s.Pos);
    } else {
      // Every script error is an Exception: the first handler takes it.
      const TAstHandler& h = s.Handlers[0];
      const TType* t = TypeByName(h.TypeName, h.Pos);
      if (t != FExc) Fail("Exception class expected", h.Pos);
      TScope scope;
      scope.Level = FCur->Level;
      scope.Routine = nullptr;
      scope.Slots = FCur->Slots;
      scope.Up = FCur;
      FCur = &scope;
      if (!h.VarName.empty()) {
        TSym sym;
        sym.Kind = TSymKind::Var;
        sym.Type = FExc;
        sym.Level = FCur->Level;
        sym.Slot = NewSlot(FExc);
        n->VarSlot = sym.Slot;
        Declare(h.VarName, std::move(sym), h.Pos);
      }
      if (h.Body) n->Handler = Stmt(*h.Body);
      FCur = scope.Up;
    }
    FExcept--;
    return n;
  }

  TStmtP With(const TAstStmt& s) {
    auto n = std::make_unique<TWith>();
    size_t before = FWith.size();
    for (auto& o : s.Objects) {
      TExprP x = Expr(*o);
      if (x->Type->Kind != TTypeKind::Class) Fail("Object or class type required", o->Pos);
      int slot = NewSlot(x->Type);
      FWith.push_back({x->Type, FCur->Level, slot});
      n->Objects.push_back({slot, std::move(x)});
    }
    if (s.Then) n->Body = Stmt(*s.Then);
    FWith.resize(before);
    return n;
  }

  const TScriptLibrary& FNames;
  TProgram& FP;
  std::map<std::string, const TType*> FTypes;
  std::map<const TScriptClass*, const TType*> FClassTypes;
  const TType *FInteger, *FInt64, *FBool, *FDouble, *FStr, *FChar, *FVariant, *FVoid, *FNil, *FExc;
  TScope* FCur = nullptr;
  std::vector<TWithItem> FWith;
  int FLoops = 0;
  int FSwitches = 0;  // enclosing cases that BREAK leaves
  int FExcept = 0;
};

}  // namespace

std::unique_ptr<TProgram> CompileProgram(const TAstProgram& ast, const TScriptLibrary& names) {
  auto prog = std::make_unique<TProgram>();
  TCompilerImpl c(names, *prog);
  c.Program(ast);
  return prog;
}

}  // namespace script
