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
#include <memory>
#include <string>
#include <vector>

#include "platform/script/library.h"

namespace script {
struct TRoutine;
struct TProgram;
}  // namespace script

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
  // A second such flag, set by whoever bounds the script's running time; the
  // script ends the same way. Borrowed; nullptr: none.
  void SetTimeUpFlag(const std::atomic<bool>* flag) { FTimeUp = flag; }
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
  const std::atomic<bool>* FTimeUp = nullptr;
  int FMaxDepth = 400;
  std::string FErrorMsg, FErrorPos, FErrorUnit;
  std::unique_ptr<script::TProgram> FProgram;
};
