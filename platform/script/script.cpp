/*
 * Compiles a script and runs it for the host. Compile picks a parser by language, builds the
 * program from its tree and links its global frame; after that Execute runs the main block, and
 * Call or CallProc enters one routine. Both ways in share the program's globals and its single
 * context of slot stack, call depth and stop flags. Compile keeps its errors in fields and returns
 * false, while running reports errors by exceptions. Compiling again destroys the old program, so
 * pointers from FindProc don't outlive it.
 */
#include "platform/script/script.h"

#include "platform/rtl/str_utils.h"
#include "platform/script/basic_parser.h"
#include "platform/script/cpp_parser.h"
#include "platform/script/nodes.h"
#include "platform/script/pascal_parser.h"
#include "platform/script/program.h"
#include "platform/script/stdlib.h"

using namespace script;

// ---- TScript ----

TScript::TScript(const TScriptLibrary* parent) { FParent = parent; }
TScript::~TScript() = default;

bool TScript::Compile() {
  // The old program and messages go first, so a failed compile leaves nothing runnable behind.
  FProgram.reset();
  FErrorMsg.clear();
  FErrorPos.clear();
  FErrorUnit.clear();
  std::string lang = UpperCase(FLanguage);
  try {
    std::unique_ptr<TAstProgram> ast;
    const TScriptLibrary* dialect = nullptr;
    // An empty language means PascalScript.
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
    // These exceptions carry no script position.
    FErrorPos = "0:0";
    FProgram.reset();
    return false;
  }
  FProgram->Ctx.Prog = FProgram.get();
  // The frame points straight into Globals, so that vector mustn't be resized from here on.
  FProgram->GlobalFrame = TFrame{FProgram->Globals.data(), nullptr, &FProgram->Ctx};
  return true;
}

namespace {

// The context of the script the thread runs now (nullptr: none), for
// CheckScriptStop.
thread_local const TCtx* tRunning = nullptr;

// Restores the previous context instead of nullptr, so when a host function called by one script
// runs another, the outer one is current again afterwards.
struct TRunningGuard {
  explicit TRunningGuard(const TCtx& C) : Saved(tRunning) { tRunning = &C; }
  ~TRunningGuard() { tRunning = Saved; }
  TRunningGuard(const TRunningGuard&) = delete;
  TRunningGuard& operator=(const TRunningGuard&) = delete;
  const TCtx* Saved;
};

}  // namespace

void TScript::Execute() {
  if (!FProgram) throw EScriptError("script is not compiled");
  TCtx& c = FProgram->Ctx;
  // Copied at every entry, so settings changed since the last run take effect.
  c.Terminate = FTerminate;
  c.TimeUp = FTimeUp;
  c.MaxDepth = FMaxDepth;
  if (!FProgram->Main) return;
  TRunningGuard running(c);
  try {
    FProgram->Main->Exec(FProgram->GlobalFrame);
  } catch (...) {
    RethrowAsScriptError(TSrcPos{});
  }
}

const TScriptProc* TScript::FindProc(const std::string& name) const {
  if (!FProgram) return nullptr;
  // Keys are in upper case, and nested routines aren't among them.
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
  c.TimeUp = FTimeUp;
  c.MaxDepth = FMaxDepth;
  TRunningGuard running(c);
  // A call from outside the script: the message names the routine.
  auto mismatch = [r](const char* What) {
    return EScriptError(std::string(What) + (r->IsFunction ? " (function " : " (procedure ") + r->Name + ")",
                        r->Pos.Line, r->Pos.Col);
  };
  if (args.size() > r->Params.size()) throw mismatch("Too many actual parameters");
  // With a limit of 400, a call at depth 399 still runs and one at depth 400 raises.
  if (c.Depth >= c.MaxDepth) throw EScriptError("Stack overflow", r->Pos.Line, r->Pos.Col);
  TSlotStack::TMark mark = c.Stack.Mark();
  TValue* slots = c.Stack.Alloc(r->SlotTypes.empty() ? 1 : r->SlotTypes.size());
  c.Depth++;
  // Gives back slots and depth on every way out, exceptions included.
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
        // Relies on a default value being a constant node.
        v = static_cast<TConstNode*>(p.Default.get())->V;
      } else {
        throw mismatch("Not enough actual parameters");
      }
      Coerce(v, p.Type);
      if (p.Mode == TParamMode::Var) {
        temps[i] = std::move(v);
        slots[i].K = TVK::Ref;
        // The address stays valid because temps has its full size from the start. What the routine
        // writes there is dropped, so the host's arguments don't change.
        slots[i].R = &temps[i];
      } else {
        slots[i] = std::move(v);
      }
    }
    r->Run(FProgram->GlobalFrame, slots, c);
    // Moved out before the guard releases the slots.
    if (r->IsFunction) result = std::move(slots[r->ResultSlot]);
  } catch (...) {
    RethrowAsScriptError(r->Pos);
  }
  if (!r->IsFunction) return Variant();
  return ToVariant(result);
}

void CheckScriptStop() {
  // Does nothing on a thread that runs no script.
  if (tRunning != nullptr && tRunning->Terminated()) throw EScriptTerminated("Script terminated");
}
