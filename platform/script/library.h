// What a host registers for its scripts: the handler type, host classes and
// the library of named constants, functions, classes and objects that scripts
// are compiled against (the script error is in script_error.h). The compiler
// and the runtime read it; a script (script.h) is a library of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/variant.h"
#include "platform/script/script_error.h"

using TScriptArgs = std::vector<Variant>;

// For a host function or built-in that may run long on large arguments:
// ends the running script (EScriptTerminated) when its stop or time-up flag
// is set. Called between steps of the work; nothing outside a script run.
void CheckScriptStop();
// One handler type for everything the host provides. Instance is the host
// object (nullptr for global functions); Name is the member name in upper
// case (index properties as NAME.GET and NAME.SET, the index first and, for
// NAME.SET, the value last in Args).
using TScriptHandler = std::function<Variant(void* Instance, const std::string& Name, TScriptArgs& Args)>;

namespace script {
struct TAstRoutine;
}  // namespace script

// A property of a host class.
struct TScriptProperty {
  std::string Name;  // as registered
  std::string TypeName;
  TScriptHandler Getter, Setter;
  std::string UpperName;
};

// An index property of a host class: Obj.Name[Index].
struct TScriptIndexProperty {
  std::string Name;
  std::string IndexTypeName, TypeName;
  TScriptHandler Handler;
  bool ReadOnly = true;
  std::string GetName, SetName;  // NAME.GET, NAME.SET
};

// A host routine: a global function or a method of a host class, by its
// Pascal declaration, with its handler.
struct TScriptRoutine {
  std::unique_ptr<script::TAstRoutine> Decl;
  TScriptHandler Handler;
  std::string UpperName;
};

// A host class as scripts see it.
class TScriptClass {
 public:
  TScriptClass(std::string name, std::string ancestor);
  ~TScriptClass();
  const std::string& Name() const { return FName; }
  const std::string& AncestorName() const { return FAncestor; }

  // A property of the given type name; without a setter it is read-only.
  void AddProperty(const std::string& name, const std::string& typeName, TScriptHandler getter,
                   TScriptHandler setter = nullptr);
  // A method by its Pascal declaration, e.g. "function AddrIs(A1, A2: Integer): Boolean".
  void AddMethod(const std::string& declaration, TScriptHandler handler);
  // An index property: Obj.Name[Index]. The handler is called with NAME.GET
  // (and NAME.SET unless read-only).
  void AddIndexProperty(const std::string& name, const std::string& indexTypeName, const std::string& typeName,
                        TScriptHandler handler, bool readOnly);

  const TScriptProperty* FindProperty(const std::string& upperName) const;
  const TScriptIndexProperty* FindIndexProperty(const std::string& upperName) const;
  const TScriptRoutine* FindMethod(const std::string& upperName) const;

 private:
  std::string FName, FAncestor;
  std::map<std::string, std::unique_ptr<TScriptProperty>> FProps;
  std::map<std::string, std::unique_ptr<TScriptIndexProperty>> FIndexProps;
  std::map<std::string, std::unique_ptr<TScriptRoutine>> FMethods;
};

// Registered names: constants, functions, classes, objects. A library may be
// the parent of many scripts. Compiled scripts refer to the registered
// handlers: register everything before compiling and change nothing while
// scripts compiled against the library exist.
class TScriptLibrary {
 public:
  TScriptLibrary();
  virtual ~TScriptLibrary();
  TScriptLibrary(const TScriptLibrary&) = delete;
  TScriptLibrary& operator=(const TScriptLibrary&) = delete;

  // A constant of a script type (Integer, Double, String, Boolean, ...).
  void AddConst(const std::string& name, const std::string& typeName, const Variant& value);
  // A global function or procedure by its Pascal declaration, e.g.
  // "function IIF(Cond: Boolean; Result1, Result2: Variant): Variant".
  // Raises EScriptError when the declaration does not parse.
  void AddFunction(const std::string& declaration, TScriptHandler handler);
  // A class; the ancestor is looked up by name when a script is compiled
  // (an unknown ancestor is simply the root).
  TScriptClass* AddClass(const std::string& name, const std::string& ancestorName);
  // A named object of a registered class.
  void AddObject(const std::string& name, void* object, const std::string& className);

  struct TConst {
    std::string TypeName;
    Variant Value;
  };
  struct TObject {
    void* Object;
    std::string ClassName;
  };
  // Look-ups by upper-case name, this library first, then its parent.
  const TConst* FindConst(const std::string& upperName) const;
  const TScriptRoutine* FindFunction(const std::string& upperName) const;
  const TScriptClass* FindClass(const std::string& upperName) const;
  const TObject* FindObject(const std::string& upperName) const;
  // A host object of a registered class (any letter case) as a value that
  // carries its class, so that a script reaches its members also through an
  // untyped or Variant parameter. Without such a class the value has none.
  Variant ObjectValue(void* object, const std::string& className) const;

 protected:
  const TScriptLibrary* FParent = nullptr;

 private:
  std::map<std::string, TConst> FConsts;
  std::map<std::string, std::unique_ptr<TScriptRoutine>> FFunctions;
  std::map<std::string, std::unique_ptr<TScriptClass>> FClasses;
  std::map<std::string, TObject> FObjects;
};
