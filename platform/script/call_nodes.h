// Call nodes: host functions, methods and properties, members bound at run
// time, and calls of the script's own routines.
#pragma once

#include "platform/script/library.h"
#include "platform/script/nodes.h"

namespace script {

// Evaluates the arguments of a handler call, each converted to its declared
// type. An open array (its type is nullptr; always the last parameter) goes
// as its number of elements followed by the elements.
inline void HostArgs(std::vector<TExprP>& exprs, const std::vector<const TType*>& types, TFrame& f, TScriptArgs& out) {
  out.reserve(exprs.size());
  for (size_t i = 0; i < exprs.size(); i++) {
    TValue v;
    exprs[i]->Eval(f, v);
    if (!types[i]) {
      out.push_back(Variant(static_cast<int64_t>(v.A->Items.size())));
      for (const TValue& item : v.A->Items) out.push_back(ToVariant(item));
      continue;
    }
    Coerce(v, types[i]);
    out.push_back(ToVariant(v));
  }
}

// [a, b, ...] given for an "array of const" parameter of a host function.
struct TOpenArray : TExpr {
  std::vector<TExprP> Items;
  void Eval(TFrame& f, TValue& out) override;
};

// A call of a host handler: global function, method, property or index property.
struct THostCall : TExpr {
  TExprP Obj;  // none for a global function
  const TScriptHandler* Handler = nullptr;
  const std::string* Name = nullptr;
  std::vector<TExprP> Args;
  std::vector<const TType*> ArgTypes;
  std::vector<size_t> VarArgs;  // var parameters: the handler's value is written back
  void Eval(TFrame& f, TValue& out) override;
};

// obj.Name, obj.Name(args) or obj.Name[index] on a Variant: the member is
// looked up at run time in the class the object value carries. Arguments in
// parentheses go to a method or, failing one, to an index property.
struct TLateMember : TExpr {
  TExprP Obj;
  std::string Name;  // upper case
  bool HasArgs = false;
  bool IsIndex = false;  // Args are the index of an index property
  std::vector<TExprP> Args;
  TExprP Value;  // the value to store, for an assignment
  const TScriptLibrary* Names = nullptr;
  const TScriptClass* ExcClass = nullptr;
  void Eval(TFrame& f, TValue& out) override;
  void Store(TFrame& f);
};

struct TLateStore : TStmt {
  std::unique_ptr<TLateMember> M;
  TFlow Exec(TFrame& f) override;
};

struct TRoutineCall : TExpr {
  TRoutine* R = nullptr;
  int Hops = 0;
  std::vector<TExprP> Args;
  std::vector<uint8_t> IntArgs;  // 1: an integer value parameter given an integer
  std::vector<int> ArgSlots;     // with IntArgs: the argument is this variable of the running routine, else -1
  void Eval(TFrame& f, TValue& out) override;
  int64_t EvalInt(TFrame& f) override;
  // Runs the call and hands the result slot to take before the frame goes.
  template <typename F>
  auto Invoke(TFrame& f, F&& take);
};

}  // namespace script
