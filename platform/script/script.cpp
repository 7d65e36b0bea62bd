#include "platform/script/script.h"

#include "platform/rtl/str_utils.h"
#include "platform/script/basic_parser.h"
#include "platform/script/cpp_parser.h"
#include "platform/script/nodes.h"
#include "platform/script/pascal_parser.h"
#include "platform/script/stdlib.h"

using namespace script;

namespace {


std::unique_ptr<TAstRoutine> Heading(const std::string& declaration) {
  try {
    return ParsePascalHeading(declaration);
  } catch (ECompile& e) {
    throw EScriptError("bad declaration '" + declaration + "': " + e.Message, e.Pos.Line, e.Pos.Col);
  }
}

template <typename M>
auto FindIn(const M& map, const std::string& key) -> decltype(&map.begin()->second) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// ---- TScriptClass ----

TScriptClass::TScriptClass(std::string name, std::string ancestor)
    : FName(std::move(name)), FAncestor(std::move(ancestor)) {}
TScriptClass::~TScriptClass() = default;

void TScriptClass::AddProperty(const std::string& name, const std::string& typeName, TScriptHandler getter,
                               TScriptHandler setter) {
  auto p = std::make_unique<TProperty>();
  p->Name = name;
  p->TypeName = typeName;
  p->Getter = std::move(getter);
  p->Setter = std::move(setter);
  p->UpperName = UpperCase(name);
  FProps[p->UpperName] = std::move(p);
}

void TScriptClass::AddMethod(const std::string& declaration, TScriptHandler handler) {
  auto m = std::make_unique<TMethod>();
  m->Decl = Heading(declaration);
  m->Handler = std::move(handler);
  m->UpperName = UpperCase(m->Decl->Name);
  FMethods[m->UpperName] = std::move(m);
}

void TScriptClass::AddIndexProperty(const std::string& name, const std::string& indexTypeName,
                                    const std::string& typeName, TScriptHandler handler, bool readOnly) {
  auto p = std::make_unique<TIndexProperty>();
  p->Name = name;
  p->IndexTypeName = indexTypeName;
  p->TypeName = typeName;
  p->Handler = std::move(handler);
  p->ReadOnly = readOnly;
  std::string u = UpperCase(name);
  p->GetName = u + ".GET";
  p->SetName = u + ".SET";
  FIndexProps[u] = std::move(p);
}

const TScriptClass::TProperty* TScriptClass::FindProperty(const std::string& u) const {
  auto it = FProps.find(u);
  return it == FProps.end() ? nullptr : it->second.get();
}
const TScriptClass::TIndexProperty* TScriptClass::FindIndexProperty(const std::string& u) const {
  auto it = FIndexProps.find(u);
  return it == FIndexProps.end() ? nullptr : it->second.get();
}
const TScriptClass::TMethod* TScriptClass::FindMethod(const std::string& u) const {
  auto it = FMethods.find(u);
  return it == FMethods.end() ? nullptr : it->second.get();
}

// ---- TScriptLibrary ----

TScriptLibrary::TScriptLibrary() = default;
TScriptLibrary::~TScriptLibrary() = default;

void TScriptLibrary::AddConst(const std::string& name, const std::string& typeName, const Variant& value) {
  FConsts[UpperCase(name)] = TConst{typeName, value};
}

void TScriptLibrary::AddFunction(const std::string& declaration, TScriptHandler handler) {
  auto f = std::make_unique<TFunction>();
  f->Decl = Heading(declaration);
  f->Handler = std::move(handler);
  f->UpperName = UpperCase(f->Decl->Name);
  FFunctions[f->UpperName] = std::move(f);
}

TScriptClass* TScriptLibrary::AddClass(const std::string& name, const std::string& ancestorName) {
  auto& slot = FClasses[UpperCase(name)];
  slot = std::make_unique<TScriptClass>(name, ancestorName);
  return slot.get();
}

void TScriptLibrary::AddObject(const std::string& name, void* object, const std::string& className) {
  FObjects[UpperCase(name)] = TObject{object, className};
}

const TScriptLibrary::TConst* TScriptLibrary::FindConst(const std::string& u) const {
  if (auto* c = FindIn(FConsts, u)) return c;
  return FParent ? FParent->FindConst(u) : nullptr;
}
const TScriptLibrary::TFunction* TScriptLibrary::FindFunction(const std::string& u) const {
  auto it = FFunctions.find(u);
  if (it != FFunctions.end()) return it->second.get();
  return FParent ? FParent->FindFunction(u) : nullptr;
}
const TScriptClass* TScriptLibrary::FindClass(const std::string& u) const {
  auto it = FClasses.find(u);
  if (it != FClasses.end()) return it->second.get();
  return FParent ? FParent->FindClass(u) : nullptr;
}
const TScriptLibrary::TObject* TScriptLibrary::FindObject(const std::string& u) const {
  if (auto* o = FindIn(FObjects, u)) return o;
  return FParent ? FParent->FindObject(u) : nullptr;
}

Variant TScriptLibrary::ObjectValue(void* object, const std::string& className) const {
  return Variant::FromObject(object, FindClass(UpperCase(className)));
}

// ---- TScript ----

TScript::TScript(const TScriptLibrary* parent) { FParent = parent; }
TScript::~TScript() = default;

bool TScript::Compile() {
  FProgram.reset();
  FErrorMsg.clear();
  FErrorPos.clear();
  FErrorUnit.clear();
  std::string lang = UpperCase(FLanguage);
  try {
    std::unique_ptr<TAstProgram> ast;
    const TScriptLibrary* dialect = nullptr;
    if (lang.empty() || lang == "PASCALSCRIPT") {
      ast = ParsePascal(FLines);
    } else if (lang == "C++SCRIPT") {
      ast = ParseCpp(FLines);
    } else if (lang == "BASICSCRIPT") {
      ast = ParseBasic(FLines);
      dialect = &ScriptBasicLib();
    } else {
      throw ECompile{"language '" + FLanguage + "' is not supported", {1, 1}};
    }
    FProgram = CompileProgram(*ast, *this, dialect);
  } catch (ECompile& e) {
    FErrorMsg = e.Message;
    FErrorPos = std::to_string(e.Pos.Line) + ":" + std::to_string(e.Pos.Col);
    FProgram.reset();
    return false;
  } catch (Exception& e) {
    FErrorMsg = e.Message();
    FErrorPos = "0:0";
    FProgram.reset();
    return false;
  }
  FProgram->Ctx.Prog = FProgram.get();
  FProgram->GlobalFrame = TFrame{FProgram->Globals.data(), nullptr, &FProgram->Ctx};
  return true;
}

void TScript::Execute() {
  if (!FProgram) throw EScriptError("script is not compiled");
  TCtx& c = FProgram->Ctx;
  c.Terminate = FTerminate;
  c.MaxDepth = FMaxDepth;
  if (!FProgram->Main) return;
  try {
    FProgram->Main->Exec(FProgram->GlobalFrame);
  } catch (...) {
    RethrowAsScriptError(TSrcPos{});
  }
}

const TScriptProc* TScript::FindProc(const std::string& name) const {
  if (!FProgram) return nullptr;
  auto it = FProgram->TopRoutines.find(UpperCase(name));
  return it == FProgram->TopRoutines.end() ? nullptr : it->second;
}

Variant TScript::Call(const std::string& name, const TScriptArgs& args) {
  const TScriptProc* p = FindProc(name);
  if (!p) throw EScriptError("Undeclared identifier: '" + name + "'");
  return CallProc(p, args);
}

Variant TScript::CallProc(const TScriptProc* proc, const TScriptArgs& args) {
  if (!FProgram) throw EScriptError("script is not compiled");
  if (!proc) throw EScriptError("no procedure to call");
  TRoutine* r = const_cast<TRoutine*>(proc);
  TCtx& c = FProgram->Ctx;
  c.Terminate = FTerminate;
  c.MaxDepth = FMaxDepth;
  if (args.size() > r->Params.size()) throw EScriptError("Too many actual parameters", r->Pos.Line, r->Pos.Col);
  if (c.Depth >= c.MaxDepth) throw EScriptError("Stack overflow", r->Pos.Line, r->Pos.Col);
  TSlotStack::TMark mark = c.Stack.Mark();
  TValue* slots = c.Stack.Alloc(r->SlotTypes.empty() ? 1 : r->SlotTypes.size());
  c.Depth++;
  struct TGuard {
    TCtx& C;
    TSlotStack::TMark M;
    ~TGuard() {
      C.Stack.Release(M);
      C.Depth--;
    }
  } guard{c, mark};
  // Values that var parameters of the host's call refer to.
  std::vector<TValue> temps(r->Params.size());
  TValue result;
  try {
    for (size_t i = 0; i < r->Params.size(); i++) {
      const TParamInfo& p = r->Params[i];
      TValue v;
      if (i < args.size()) {
        FromVariant(args[i], v);
      } else if (p.Default) {
        v = static_cast<TConstNode*>(p.Default.get())->V;
      } else {
        throw EScriptError("Not enough actual parameters", r->Pos.Line, r->Pos.Col);
      }
      Coerce(v, p.Type);
      if (p.Mode == TParamMode::Var) {
        temps[i] = std::move(v);
        slots[i].K = TVK::Ref;
        slots[i].R = &temps[i];
      } else {
        slots[i] = std::move(v);
      }
    }
    r->Run(FProgram->GlobalFrame, slots, c);
    if (r->IsFunction) result = std::move(slots[r->ResultSlot]);
  } catch (...) {
    RethrowAsScriptError(r->Pos);
  }
  if (!r->IsFunction) return Variant();
  return ToVariant(result);
}
