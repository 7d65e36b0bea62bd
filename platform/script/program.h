// A compiled script as a whole: its types, routines, globals and main block,
// the exception class its scripts raise, and the context it runs in.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/script/library.h"
#include "platform/script/runtime.h"

namespace script {

struct TCtx {
  const std::atomic<bool>* Terminate = nullptr;
  const std::atomic<bool>* TimeUp = nullptr;
  int Depth = 0;
  int MaxDepth = 400;
  TSlotStack Stack;
  TProgram* Prog = nullptr;
  std::vector<EScriptError> Handling;  // exceptions of the running except parts, for "raise;"
  bool Terminated() const {
    return (Terminate && Terminate->load(std::memory_order_relaxed)) ||
           (TimeUp && TimeUp->load(std::memory_order_relaxed));
  }
};

struct TProgram {
  std::deque<TType> Types;
  std::vector<std::unique_ptr<TRoutine>> Routines;
  std::map<std::string, TRoutine*> TopRoutines;  // upper-case name -> routine of the script level
  std::vector<const TType*> GlobalTypes;
  std::vector<TValue> Globals;
  std::vector<std::pair<int, TValue>> GlobalInits;
  TStmtP Main;
  TScriptClass ExceptionClass{"Exception", "TObject"};
  std::map<const TScriptClass*, const TScriptClass*> Parents;
  TCtx Ctx;
  TFrame GlobalFrame{nullptr, nullptr, nullptr};
  TProgram();
  ~TProgram();
};

// Builds the program of a parsed script with the names of a script object.
// Raises ECompile.
// Dialect: functions the script's language adds (Basic's Len, Mid, ...),
// found after the names of the script; may be nullptr.
std::unique_ptr<TProgram> CompileProgram(const TAstProgram& ast, const TScriptLibrary& names,
                                         const TScriptLibrary* dialect = nullptr);

}  // namespace script
