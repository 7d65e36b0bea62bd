// The resolver: binds the names of a syntax tree, checks the types it can
// see and builds the compiled tree. This part: types, constants,
// declarations, scopes and the look-up of names and class members.
#include "platform/script/compiler.h"

#include "platform/rtl/str_utils.h"
#include "platform/script/stmt_nodes.h"

namespace script {

void TCompiler::Program(const TAstProgram& ast) {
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
  for (auto& init : FP.GlobalInits) SetInitial(FP.Globals[init.first], init.second);
}

const TType* TCompiler::NewType(TTypeKind kind, const char* name, uint8_t bits, bool sign) {
  FP.Types.push_back(TType{});
  TType& t = FP.Types.back();
  t.Kind = kind;
  t.Name = name;
  t.Bits = bits;
  t.Signed = sign;
  return &t;
}

void TCompiler::MakeBuiltins() {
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

const TType* TCompiler::ClassType(const TScriptClass* cls) {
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

const TType* TCompiler::TypeByName(const std::string& name, const TSrcPos& pos) {
  std::string u = UpperCase(name);
  TFound f = FindSym(u);
  if (f.Sym && f.Sym->Kind == TSymKind::Type) return f.Sym->Type;
  auto pending = FPendingTypes.find(u);
  if (!f.Sym && pending != FPendingTypes.end()) {
    DeclareType(*pending->second);
    return FindSym(u).Sym->Type;
  }
  auto it = FTypes.find(u);
  if (it != FTypes.end()) return it->second;
  if (u == "EXCEPTION") return FExc;
  if (const TScriptClass* c = FNames.FindClass(u)) return ClassType(c);
  Fail("Undeclared identifier: '" + name + "'", pos);
}

TType& TCompiler::AddType(TTypeKind kind, const std::string& name) {
  FP.Types.push_back(TType{});
  TType& t = FP.Types.back();
  t.Kind = kind;
  t.Name = name;
  return t;
}

const TType* TCompiler::Type(const TAstType* t, const std::string& name) {
  if (!t) return FVariant;
  if (t->Name == kArrayOfConst) Fail("Dynamic arrays are not supported", t->Pos);
  if (!t->EnumNames.empty()) {
    // The values are constants of the type, numbered from 0.
    TType& e = AddType(TTypeKind::Int, name.empty() ? "enumeration" : name);
    e.Bits = 32;
    e.Enum = true;
    e.Low = 0;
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
      for (const TField& other : r.Fields)
        if (other.Upper == u) Fail("Identifier redeclared: '" + f.Name + "'", f.Pos);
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
  for (const TType* e = elem; e->Kind == TTypeKind::Array && !e->Dynamic; e = e->Elem)
    total *= static_cast<double>(e->High - e->Low + 1);
  for (size_t d = t->Dims.size(); d-- > 0;) {
    int64_t lo = ConstInt(*t->Dims[d].first);
    int64_t hi = ConstInt(*t->Dims[d].second);
    if (hi < lo) Fail("Low bound exceeds high bound", t->Dims[d].second->Pos);
    double count = static_cast<double>(hi) - static_cast<double>(lo) + 1;
    total *= count;
    if (count > (1 << 24) || total > (1 << 24)) Fail("Array too large", t->Pos);
    TType& a = AddType(TTypeKind::Array, "array");
    a.Low = lo;
    a.High = hi;
    a.Elem = elem;
    elem = &a;
  }
  return elem;
}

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

// Evaluates a node whose operands are all constant.
TExprP TCompiler::Fold(TExprP e) {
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

void TCompiler::Declare(const std::string& name, TSym sym, const TSrcPos& pos) {
  std::string u = UpperCase(name);
  if (FCur->Names.count(u)) Fail("Identifier redeclared: '" + name + "'", pos);
  FCur->Names.emplace(u, std::move(sym));
}

int TCompiler::NewSlot(const TType* t) {
  FCur->Slots->push_back(t);
  return static_cast<int>(FCur->Slots->size() - 1);
}

void TCompiler::Decls(const TAstDecls& d, std::vector<std::pair<int, TValue>>* inits) {
  // Types and constants may refer to each other in either order: the
  // enumerations come first (constants use their values), then the constants
  // in their order, each type being declared when first used, then the rest
  // of the types.
  std::map<std::string, const TAstTypeDecl*> saved;
  saved.swap(FPendingTypes);
  for (auto& t : d.Types) {
    if (t.Type->EnumNames.empty()) FPendingTypes[UpperCase(t.Name)] = &t;
  }
  for (auto& t : d.Types) {
    if (!t.Type->EnumNames.empty()) DeclareType(t);
  }
  for (auto& c : d.Consts) {
    const TType* t;
    TValue v;
    if (c.Type && c.Value->Kind == TExprKind::ArrayLit) {
      t = Type(c.Type.get());
      v = Initial(*c.Value, t);
    } else {
      v = ConstValue(*c.Value, &t);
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
    }
    TSym s;
    s.Kind = TSymKind::Const;
    s.Type = t;
    s.Value = std::move(v);
    Declare(c.Name, std::move(s), c.Pos);
  }
  for (auto& t : d.Types) {
    if (FPendingTypes.count(UpperCase(t.Name))) DeclareType(t);
  }
  FPendingTypes.swap(saved);
  for (auto& v : d.Vars) {
    TSym s;
    s.Kind = TSymKind::Var;
    s.Type = Type(v.Type.get());
    s.Level = FCur->Level;
    s.Slot = NewSlot(s.Type);
    if (v.Init) inits->push_back({s.Slot, Initial(*v.Init, s.Type)});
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

void TCompiler::DeclareType(const TAstTypeDecl& t) {
  FPendingTypes.erase(UpperCase(t.Name));
  TSym s;
  s.Kind = TSymKind::Type;
  s.Type = Type(t.Type.get(), t.Name);
  Declare(t.Name, std::move(s), t.Pos);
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
      pi.Default = MakeConst(std::move(v), t, p.Default->Pos);
    }
    out.push_back(std::move(pi));
  }
}

void TCompiler::Bodies(const TAstDecls& d) {
  for (auto& r : d.Routines) RoutineBody(*r, FCur->Names[UpperCase(r->Name)].Routine);
}

void TCompiler::RoutineBody(const TAstRoutine& ast, TRoutine* rt) {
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
  if (auto* b = dynamic_cast<TBlock*>(rt->Body.get()); b && b->List.size() == 1) {
    // A block of one statement runs as that statement, errors placed alike.
    TStmtP only = std::move(b->List[0]);
    rt->Body = std::move(only);
    rt->BodyAlone = true;
  }
  FCur = scope.Up;
  FWith.swap(savedWith);
  FLoops = savedLoops;
  FExcept = savedExcept;
  FSwitches = savedSwitches;
}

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
    case TTypeKind::Record: ok = dst == src; break;
    default: break;
  }
  if (!ok) Fail("Incompatible types: '" + TypeName(dst) + "' and '" + TypeName(src) + "'", pos);
}

bool TCompiler::IsDescendant(const TScriptClass* c, const TScriptClass* base) {
  while (c) {
    if (c == base) return true;
    auto it = FP.Parents.find(c);
    c = it == FP.Parents.end() ? nullptr : it->second;
  }
  return false;
}

TCompiler::TFound TCompiler::FindSym(const std::string& u) {
  for (TScope* s = FCur; s; s = s->Up) {
    auto it = s->Names.find(u);
    if (it != s->Names.end()) return {&it->second, s};
  }
  return {};
}

TExprP TCompiler::VarNode(const TSym& s, const TSrcPos& pos) {
  std::unique_ptr<TVarNode> v;
  if (FCur->Level == s.Level && !s.ByRef)
    v = New<TLocalVar>();
  else
    v = New<TVarNode>();
  v->Pos = pos;
  v->Type = s.Type;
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

const TScriptClass::TProperty* TCompiler::FindProp(const TScriptClass* c, const std::string& u) {
  for (; c; c = Parent(c))
    if (auto* p = c->FindProperty(u)) return p;
  return nullptr;
}

const TScriptClass::TMethod* TCompiler::FindMethod(const TScriptClass* c, const std::string& u) {
  for (; c; c = Parent(c))
    if (auto* m = c->FindMethod(u)) return m;
  return nullptr;
}

const TScriptClass::TIndexProperty* TCompiler::FindIndexProp(const TScriptClass* c, const std::string& u) {
  for (; c; c = Parent(c))
    if (auto* p = c->FindIndexProperty(u)) return p;
  return nullptr;
}

const TScriptClass* TCompiler::Parent(const TScriptClass* c) {
  ClassType(c);
  return FP.Parents[c];
}

bool TCompiler::HasMember(const TType* t, const std::string& u) {
  if (t == FExc) return u == "MESSAGE";
  return FindProp(t->Class, u) || FindMethod(t->Class, u) || FindIndexProp(t->Class, u);
}

const TScriptLibrary::TFunction* TCompiler::FindFunction(const std::string& u) const {
  if (auto* f = FNames.FindFunction(u)) return f;
  return FDialect ? FDialect->FindFunction(u) : nullptr;
}

std::unique_ptr<TProgram> CompileProgram(const TAstProgram& ast, const TScriptLibrary& names,
                                         const TScriptLibrary* dialect) {
  auto prog = std::make_unique<TProgram>();
  TCompiler c(names, *prog, dialect);
  c.Program(ast);
  return prog;
}

}  // namespace script
