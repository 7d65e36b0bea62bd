// The shared run-time pieces of the compiled tree: error conversion and the
// constant and variable nodes.
#include "platform/script/nodes.h"

namespace script {

// Supplies the error conversion and the variable access that compiled nodes share.
// RethrowAsScriptError must be called inside a catch block, because its bare throw ends the
// program when no exception is active. The typed evaluators read the stored field directly when
// the kind matches and convert otherwise, while Ref gives the variable's own storage for changes
// in place.
[[noreturn]] void RethrowAsScriptError(const TSrcPos& pos) {
  try {
    throw;
  } catch (EScriptError& e) {
    if (e.Line() == 0) e.SetPos(pos.Line, pos.Col);
    throw;
  } catch (Exception& e) {
    throw EScriptError(e.Message(), pos.Line, pos.Col);
  } catch (std::bad_alloc&) {
    // Caught ahead of its base std::exception, so this text replaces what().
    throw EScriptError("Out of memory", pos.Line, pos.Col);
  } catch (std::exception& e) {
    throw EScriptError(e.what(), pos.Line, pos.Col);
  }
}

// CopyValue leaves unused string and array parts of out as they were, so readers must go by K.
void TConstNode::Eval(TFrame&, TValue& out) { CopyValue(out, V); }

int64_t TConstNode::EvalInt(TFrame&) { return V.K == TVK::Int ? V.I : ToInt(V); }

double TConstNode::EvalFloat(TFrame&) { return V.K == TVK::Float ? V.F : ToFloat(V); }

bool TConstNode::EvalBool(TFrame&) { return V.K == TVK::Bool ? V.B : ToBool(V); }

void TVarNode::Eval(TFrame& f, TValue& out) { CopyValue(out, *Loc(f)); }

int64_t TVarNode::EvalInt(TFrame& f) {
  const TValue& v = *Loc(f);
  return v.K == TVK::Int ? v.I : ToInt(v);
}

double TVarNode::EvalFloat(TFrame& f) {
  const TValue& v = *Loc(f);
  return v.K == TVK::Float ? v.F : v.K == TVK::Int ? static_cast<double>(v.I) : ToFloat(v);
}

bool TVarNode::EvalBool(TFrame& f) {
  const TValue& v = *Loc(f);
  return v.K == TVK::Bool ? v.B : ToBool(v);
}

TValue* TVarNode::Ref(TFrame& f) { return Loc(f); }

// Skips the walk in Loc, so Depth must be 0 and ByRef false for this node.
void TLocalVar::Eval(TFrame& f, TValue& out) { CopyValue(out, f.Slots[Slot]); }

int64_t TLocalVar::EvalInt(TFrame& f) {
  const TValue& v = f.Slots[Slot];
  return v.K == TVK::Int ? v.I : ToInt(v);
}

double TLocalVar::EvalFloat(TFrame& f) {
  const TValue& v = f.Slots[Slot];
  return v.K == TVK::Float ? v.F : v.K == TVK::Int ? static_cast<double>(v.I) : ToFloat(v);
}

bool TLocalVar::EvalBool(TFrame& f) {
  const TValue& v = f.Slots[Slot];
  return v.K == TVK::Bool ? v.B : ToBool(v);
}

TValue* TLocalVar::Ref(TFrame& f) { return &f.Slots[Slot]; }

}  // namespace script
