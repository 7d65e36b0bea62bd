// The errors a script raises. Kept apart from the host library (library.h)
// so that the runtime and the compiler reach them without the library's
// handler and container types.
#pragma once

#include <string>

#include "platform/rtl/exception.h"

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
