// The script engine: one runtime shared by the script languages of the
// [CODE] section (PascalScript, C++Script and BasicScript). A host registers
// constants, functions, classes with properties, methods and index
// properties, and named objects; then sets the script text, compiles it,
// runs its main block and calls its procedures by name.
//
// Every TScript is independent: scripts of different threads share only a
// read-only TScriptLibrary (the standard functions) given as their parent.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/variant.h"

// A script error: a compile or runtime error of the script, or an error a
// host handler raises on purpose to stop the running script procedure. The
// message is the bare text; Line and Col give the place in the script text
// (0 when unknown).
class EScriptError : public Exception {
 public:
  explicit EScriptError(std::string msg, int line = 0, int col = 0)
      : Exception(std::move(msg)), FLine(line), FCol(col) {}
  int Line() const { return FLine; }
  int Col() const { return FCol; }
  void SetPos(int line, int col) {
    FLine = line;
    FCol = col;
  }

 private:
  int FLine;
  int FCol;
};

// The script stopped because its owning thread asked it to terminate. A
// script's own try/except never catches it.
class EScriptTerminated : public EScriptError {
 public:
  using EScriptError::EScriptError;
};

using TScriptArgs = std::vector<Variant>;
// One handler type for everything the host provides. Instance is the host
// object (nullptr for global functions); Name is the member name in upper
// case (index properties as NAME.GET and NAME.SET, the index first and, for
// NAME.SET, the value last in Args).
using TScriptHandler = std::function<Variant(void* Instance, const std::string& Name, TScriptArgs& Args)>;

namespace script {
struct TAstRoutine;
struct TRoutine;
struct TProgram;
class TCompiler;
}  // namespace script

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

  struct TProperty {
    std::string Name;  // as registered
    std::string TypeName;
    TScriptHandler Getter, Setter;
    std::string UpperName;
  };
  struct TIndexProperty {
    std::string Name;
    std::string IndexTypeName, TypeName;
    TScriptHandler Handler;
    bool ReadOnly = true;
    std::string GetName, SetName;  // NAME.GET, NAME.SET
  };
  struct TMethod {
    std::unique_ptr<script::TAstRoutine> Decl;
    TScriptHandler Handler;
    std::string UpperName;
  };
  const TProperty* FindProperty(const std::string& upperName) const;
  const TIndexProperty* FindIndexProperty(const std::string& upperName) const;
  const TMethod* FindMethod(const std::string& upperName) const;

 private:
  std::string FName, FAncestor;
  std::map<std::string, std::unique_ptr<TProperty>> FProps;
  std::map<std::string, std::unique_ptr<TIndexProperty>> FIndexProps;
  std::map<std::string, std::unique_ptr<TMethod>> FMethods;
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
  struct TFunction {
    std::unique_ptr<script::TAstRoutine> Decl;
    TScriptHandler Handler;
    std::string UpperName;
  };
  struct TObject {
    void* Object;
    std::string ClassName;
  };
  // Look-ups by upper-case name, this library first, then its parent.
  const TConst* FindConst(const std::string& upperName) const;
  const TFunction* FindFunction(const std::string& upperName) const;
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
  std::map<std::string, std::unique_ptr<TFunction>> FFunctions;
  std::map<std::string, std::unique_ptr<TScriptClass>> FClasses;
  std::map<std::string, TObject> FObjects;
};

// A script procedure or function found by name (borrowed from its script;
// valid until the script is compiled again or freed).
using TScriptProc = script::TRoutine;

class TScript : public TScriptLibrary {
 public:
  explicit TScript(const TScriptLibrary* parent = nullptr);
  ~TScript() override;

  // The script text, one line per element, and its language:
  // "PascalScript" (also when empty), "C++Script" or "BasicScript", in any
  // letter case.
  void SetLines(std::vector<std::string> lines) { FLines = std::move(lines); }
  const std::vector<std::string>& Lines() const { return FLines; }
  void SetLanguage(const std::string& language) { FLanguage = language; }

  // The flag the owning thread sets to stop the script; loops and calls
  // check it and end the script with EScriptTerminated. Borrowed.
  void SetTerminateFlag(const std::atomic<bool>* flag) { FTerminate = flag; }
  // Nesting of script calls allowed before "Stack overflow".
  void SetMaxCallDepth(int depth) { FMaxDepth = depth; }

  // Compiles the text. On failure returns false and ErrorMsg, ErrorPos
  // ("line:column", lines counted from 1 in the script text) and ErrorUnit
  // (empty for the main text) describe the error.
  bool Compile();
  const std::string& ErrorMsg() const { return FErrorMsg; }
  const std::string& ErrorPos() const { return FErrorPos; }
  const std::string& ErrorUnit() const { return FErrorUnit; }

  // Runs the main block (nothing when the script has none). Raises
  // EScriptError (EScriptTerminated when stopped).
  void Execute();
  // The script's procedure or function of that name (any letter case), or
  // nullptr when there is none or the name is no routine.
  const TScriptProc* FindProc(const std::string& name) const;
  // Calls a routine with positional arguments; returns the function result
  // (empty for a procedure). Raises EScriptError.
  Variant CallProc(const TScriptProc* proc, const TScriptArgs& args);
  Variant Call(const std::string& name, const TScriptArgs& args);

 private:
  std::vector<std::string> FLines;
  std::string FLanguage;
  const std::atomic<bool>* FTerminate = nullptr;
  int FMaxDepth = 400;
  std::string FErrorMsg, FErrorPos, FErrorUnit;
  std::unique_ptr<script::TProgram> FProgram;
};
