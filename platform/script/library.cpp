// Host classes and libraries: what a host registers for its scripts.
#include "platform/script/library.h"

#include "platform/rtl/str_utils.h"
#include "platform/script/pascal_parser.h"

using namespace script;

namespace {

// Stores what a host registers in maps keyed by upper-case name and hands out pointers into them.
// Routine declarations are parsed at registration, so a bad heading fails there and not when a
// script is compiled. The look-ups compare keys exactly, so callers must pass names already in
// upper case. A library that misses a name asks its parent, so its own entry hides the parent's; a
// class searches only its own members and leaves the ancestor to the caller.
std::unique_ptr<TAstRoutine> Heading(const std::string& declaration) {
  try {
    return ParsePascalHeading(declaration);
  } catch (ECompile& e) {
    // Quotes the whole declaration, since the line and column come from parsing that text alone
    // and not from a script.
    throw EScriptError("bad declaration '" + declaration + "': " + e.Message, e.Pos.Line, e.Pos.Col);
  }
}

// Returns the address of the stored value, or null when the key is absent. For a map of unique_ptr
// that would be the address of the smart pointer, so those look-ups call get() themselves.
template <typename M>
auto FindIn(const M& map, const std::string& key) -> decltype(&map.begin()->second) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// ---- TScriptClass ----

TScriptClass::TScriptClass(std::string name, std::string ancestor)
    : FName(std::move(name)), FAncestor(std::move(ancestor)) {}
// Defined here because library.h only forward-declares TAstRoutine, and destroying the routines in
// FMethods needs the complete type.
TScriptClass::~TScriptClass() = default;

void TScriptClass::AddProperty(const std::string& name, const std::string& typeName, TScriptHandler getter,
                               TScriptHandler setter) {
  auto p = std::make_unique<TScriptProperty>();
  p->Name = name;
  p->TypeName = typeName;
  p->Getter = std::move(getter);
  p->Setter = std::move(setter);
  p->UpperName = UpperCase(name);
  // The key is still readable here: std::move is only a cast, and p gives up its object inside the
  // assignment. Registering the same name again, in any letter case, destroys the earlier
  // property.
  FProps[p->UpperName] = std::move(p);
}

void TScriptClass::AddMethod(const std::string& declaration, TScriptHandler handler) {
  auto m = std::make_unique<TScriptRoutine>();
  m->Decl = Heading(declaration);
  m->Handler = std::move(handler);
  m->UpperName = UpperCase(m->Decl->Name);
  FMethods[m->UpperName] = std::move(m);
}

void TScriptClass::AddIndexProperty(const std::string& name, const std::string& indexTypeName,
                                    const std::string& typeName, TScriptHandler handler, bool readOnly) {
  auto p = std::make_unique<TScriptIndexProperty>();
  p->Name = name;
  p->IndexTypeName = indexTypeName;
  p->TypeName = typeName;
  p->Handler = std::move(handler);
  p->ReadOnly = readOnly;
  std::string u = UpperCase(name);
  // Items gives ITEMS.GET and ITEMS.SET. Both names are built even for a read-only property, so
  // ReadOnly is what tells the two kinds apart.
  p->GetName = u + ".GET";
  p->SetName = u + ".SET";
  FIndexProps[u] = std::move(p);
}

const TScriptProperty* TScriptClass::FindProperty(const std::string& u) const {
  auto it = FProps.find(u);
  return it == FProps.end() ? nullptr : it->second.get();
}
const TScriptIndexProperty* TScriptClass::FindIndexProperty(const std::string& u) const {
  auto it = FIndexProps.find(u);
  return it == FIndexProps.end() ? nullptr : it->second.get();
}
const TScriptRoutine* TScriptClass::FindMethod(const std::string& u) const {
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
  auto f = std::make_unique<TScriptRoutine>();
  f->Decl = Heading(declaration);
  f->Handler = std::move(handler);
  f->UpperName = UpperCase(f->Decl->Name);
  FFunctions[f->UpperName] = std::move(f);
}

TScriptClass* TScriptLibrary::AddClass(const std::string& name, const std::string& ancestorName) {
  auto& slot = FClasses[UpperCase(name)];
  // The library owns the class. Adding the same name again destroys the previous class with its
  // members, and pointers returned for it earlier dangle.
  slot = std::make_unique<TScriptClass>(name, ancestorName);
  return slot.get();
}

void TScriptLibrary::AddObject(const std::string& name, void* object, const std::string& className) {
  // Only the raw pointer is kept, so the library never frees the object. The class name is stored
  // without checking that it is registered.
  FObjects[UpperCase(name)] = TObject{object, className};
}

const TScriptLibrary::TConst* TScriptLibrary::FindConst(const std::string& u) const {
  if (auto* c = FindIn(FConsts, u)) return c;
  return FParent ? FParent->FindConst(u) : nullptr;
}
const TScriptRoutine* TScriptLibrary::FindFunction(const std::string& u) const {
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
