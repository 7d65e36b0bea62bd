// The resolver's tables: the program's types, the scopes and their
// symbols, the declarations that fill them and the compiler's entry point.
// Kept apart from the other parts so that the code of the maps and lists
// is built in one place.
#include "platform/rtl/str_utils.h"
#include "platform/script/compiler.h"
#include "platform/script/program.h"
#include "platform/script/stmt_nodes.h"

namespace script {

// Fills the tables that names are resolved against, in a fixed order: declarations enter a scope
// first, routine bodies are compiled after them, and the main statement comes last. Scopes live on
// the C++ stack and are chained through Up from FCur, so lookups go from the innermost outwards,
// while types, routines and slot types go into FP and outlast them. Names are stored in upper
// case, and lookups expect a key already converted. Types are handed around as raw pointers into
// FP.Types, so that container must keep its elements in place as it grows.
TScope::TScope() = default;
TScope::~TScope() = default;

TSym* TScope::Find(const std::string& u) {
  auto it = Names.find(u);
  return it == Names.end() ? nullptr : &it->second;
}

// Expects the name to be there: unlike Find, it throws on a missing key. The statement code uses
// it for RESULT, which RoutineBody declares for a function before compiling its body.
TSym& TScope::At(const std::string& u) { return Names.at(u); }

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
  // Must run before the globals are sized: a with or an exception variable in the main statement
  // takes further slots in GlobalTypes.
  if (ast.Main) FP.Main = Stmt(*ast.Main);
  FCur = nullptr;
  FP.Globals.resize(FP.GlobalTypes.size());
  for (size_t i = 0; i < FP.GlobalTypes.size(); i++) InitValue(FP.Globals[i], FP.GlobalTypes[i]);
  // Explicit initial values overwrite the defaults just set, so this loop has to come second.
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
  // Shares the LONGWORD type instead of making a new one, so the line above must run first. STRING
  // and ANSISTRING share a type in the same way.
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
  // This type and the nil type stay out of FTypes, so BuiltinType cannot find them by name.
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
  // Registered before the parent is visited: a chain of ancestor names that leads back here then
  // finds this entry instead of recursing without end.
  FClassTypes[cls] = &t;
  const TScriptClass* parent = FNames.FindClass(UpperCase(cls->AncestorName()));
  // A class that names itself as its ancestor becomes a root. Otherwise IsDescendant would step
  // from it to itself forever.
  if (parent == cls) parent = nullptr;
  FP.Parents[cls] = parent;
  if (parent) ClassType(parent);
  return &t;
}

const TType* TCompiler::BuiltinType(const std::string& u) const {
  auto it = FTypes.find(u);
  return it == FTypes.end() ? nullptr : it->second;
}

// Tries a visible type symbol, then a type still waiting in FPendingTypes, then the built-in
// names, Exception and the library's classes. A pending type is declared on the spot, but only
// when no scope has the name at all. A visible symbol of another kind does not stop the search, so
// a variable called Integer leaves the built-in type reachable.
const TType* TCompiler::TypeByName(const std::string& name, const TSrcPos& pos) {
  std::string u = UpperCase(name);
  TFound f = FindSym(u);
  if (f.Sym && f.Sym->Kind == TSymKind::Type) return f.Sym->Type;
  auto pending = FPendingTypes.find(u);
  if (!f.Sym && pending != FPendingTypes.end()) {
    DeclareType(*pending->second);
    return FindSym(u).Sym->Type;
  }
  if (const TType* t = BuiltinType(u)) return t;
  if (u == "EXCEPTION") return FExc;
  if (const TScriptClass* c = FNames.FindClass(u)) return ClassType(c);
  FailUndeclared(name, pos);
}

TType& TCompiler::AddType(TTypeKind kind, const std::string& name) {
  FP.Types.push_back(TType{});
  TType& t = FP.Types.back();
  t.Kind = kind;
  t.Name = name;
  return t;
}

// Only the current scope is checked for duplicates, so an inner scope may hide an outer name.
void TCompiler::Declare(const std::string& name, TSym sym, const TSrcPos& pos) {
  std::string u = UpperCase(name);
  if (FCur->Names.count(u)) Fail("Identifier redeclared: '" + name + "'", pos);
  FCur->Names.emplace(u, std::move(sym));
}

// The new slot is the old size of the list: with three types present it returns 3.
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
  // The pending map must hold just the types of this list, so the caller's map is set aside until
  // the types are done.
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
          // The constant is stored already converted to its declared type. A failed conversion is
          // reported as a compile error at the value.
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
    // A type that a constant or another type has already used was declared then and left the map;
    // declaring it again would fail as a duplicate.
    if (FPendingTypes.count(UpperCase(t.Name))) DeclareType(t);
  }
  FPendingTypes.swap(saved);
  for (auto& v : d.Vars) {
    TSym s;
    s.Kind = TSymKind::Var;
    s.Type = Type(v.Type.get());
    s.Level = FCur->Level;
    s.Slot = NewSlot(s.Type);
    // Evaluated before the variable is declared, so its own name in the initial value cannot refer
    // to it.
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
    // The raw pointer stays good after the move into FP.Routines, since only ownership of the
    // routine moves, not the object.
    s.Routine = rt.get();
    Declare(r->Name, std::move(s), r->Pos);
    FP.Routines.push_back(std::move(rt));
  }
}

void TCompiler::DeclareType(const TAstTypeDecl& t) {
  // Removed before the type is built, so a type that mentions its own name does not start
  // declaring itself again.
  FPendingTypes.erase(UpperCase(t.Name));
  TSym s;
  s.Kind = TSymKind::Type;
  s.Type = Type(t.Type.get(), t.Name);
  Declare(t.Name, std::move(s), t.Pos);
}

void TCompiler::Bodies(const TAstDecls& d) {
  for (auto& r : d.Routines) RoutineBody(*r, FCur->Names[UpperCase(r->Name)].Routine);
}

// Compiles one body in a scope of its own, with Decls having made rt beforehand. Parameters take
// the first slots, then Result, then the variables: with two parameters, a function has Result in
// slot 2 and its first variable in slot 3. Loop, handler, switch and with state starts empty and
// is put back at the end, so a Break here cannot refer to a loop outside the routine.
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
    // Goes through a local because assigning to Body destroys the block that owned the statement.
    rt->Body = std::move(only);
    rt->BodyAlone = true;
  }
  FCur = scope.Up;
  FWith.swap(savedWith);
  FLoops = savedLoops;
  FExcept = savedExcept;
  FSwitches = savedSwitches;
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

const TScriptClass* TCompiler::Parent(const TScriptClass* c) {
  // Called for its effect: it enters the class and its parent in FP.Parents, without which the
  // lookup below would add a null parent.
  ClassType(c);
  return FP.Parents[c];
}

std::unique_ptr<TProgram> CompileProgram(const TAstProgram& ast, const TScriptLibrary& names,
                                         const TScriptLibrary* dialect) {
  auto prog = std::make_unique<TProgram>();
  TCompiler c(names, *prog, dialect);
  c.Program(ast);
  return prog;
}

}  // namespace script
