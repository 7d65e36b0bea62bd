// The run-time side of the statement nodes.
#include "platform/script/stmt_nodes.h"

#include "platform/script/call_nodes.h"
#include "platform/script/program.h"

namespace script {

// Takes a lone statement out of its block to save a level of calls in each pass. The block would
// have put the statement's position on its errors; Alone records that this layer is gone.
void TLoopBody::Set(TStmtP body) {
  auto* b = dynamic_cast<TBlock*>(body.get());
  if (b && b->List.size() == 1) {
    Body = std::move(b->List[0]);
    Alone = true;
  } else {
    Body = std::move(body);
  }
}

TFlow TTryExcept::Exec(TFrame& f) {
  try {
    return Body->Exec(f);
  } catch (EScriptTerminated&) {
    // Passed on before any handling, so a script cannot swallow its own stop.
    throw;
  } catch (...) {
    // Any other exception, host errors included, is turned into an EScriptError with a position.
    // That conversion may itself yield a termination, hence the second check.
    EScriptError err("");
    try {
      RethrowAsScriptError(Pos);
    } catch (EScriptTerminated&) {
      throw;
    } catch (EScriptError& e) {
      err = e;
    }
    TCtx& c = *f.Ctx;
    // Makes the error available to a raise without a value. It is a stack because a handler can
    // contain another try; TPop removes the entry however the handler is left, by an exception
    // too.
    c.Handling.push_back(err);
    struct TPop {
      TCtx& C;
      ~TPop() { C.Handling.pop_back(); }
    } pop{c};
    if (VarSlot >= 0) {
      TValue& v = f.Slots[VarSlot];
      // The exception variable holds no real object: it is a null of the exception class whose
      // text field carries the message.
      v.SetObj(nullptr, ExcClass);
      v.S = err.Message();
    }
    return Handler ? Handler->Exec(f) : TFlow::Normal;
  }
}

TFlow TBlock::Exec(TFrame& f) {
  for (auto& s : List) {
    TFlow fl;
    try {
      fl = s->Exec(f);
    } catch (...) {
      // Does not return, so fl is set whenever the test below is reached.
      RethrowAsScriptError(s->Pos);
    }
    if (fl != TFlow::Normal) return fl;
  }
  return TFlow::Normal;
}

TFlow TExprStmt::Exec(TFrame& f) {
  TValue v;
  E->Eval(f, v);
  return TFlow::Normal;
}

TFlow TAssign::Exec(TFrame& f) {
  TValue v;
  // The value is evaluated before the target is located, because a call inside it could move the
  // storage the pointer refers to.
  Value->Eval(f, v);
  Coerce(v, T);
  TValue* d = Target->Ref(f);
  // Records and fixed arrays are values, so their elements are copied into the target's own
  // storage; sharing it would let a change to one show in the other. Equal pointers mean
  // self-assignment, with nothing to copy.
  if (T->Kind == TTypeKind::Record || (T->Kind == TTypeKind::Array && !T->Dynamic)) {
    if (d->A != v.A) AssignArray(*d->A, *v.A);
  } else {
    *d = std::move(v);
  }
  return TFlow::Normal;
}

TFlow TAssignLocalInt::Exec(TFrame& f) {
  // WrapInt brings the result into the range of the target type before it is stored.
  int64_t v = WrapInt(Value->EvalInt(f), T);
  TValue& d = f.Slots[Slot];
  d.K = TVK::Int;
  d.I = v;
  return TFlow::Normal;
}

TFlow TAssignInt::Exec(TFrame& f) {
  int64_t v = WrapInt(Value->EvalInt(f), T);
  TValue* d = Target->Ref(f);
  d->K = TVK::Int;
  d->I = v;
  return TFlow::Normal;
}

TFlow TAssignFloat::Exec(TFrame& f) {
  double v = Value->EvalFloat(f);
  TValue* d = Target->Ref(f);
  d->K = TVK::Float;
  d->F = v;
  // Only a Single needs the extra step, to bring the stored double to its type.
  if (T->Single) Coerce(*d, T);
  return TFlow::Normal;
}

// Appends in place instead of building a new text from both parts, so a loop of appends does not
// copy the whole text each time. The limit is checked first, leaving the target unchanged on
// error.
TFlow TAppendStr::Exec(TFrame& f) {
  TValue r;
  Tail->Eval(f, r);
  if (r.K != TVK::Str) r.SetStr(ToStr(r));
  TValue* d = Target->Ref(f);
  if (d->S.size() + r.S.size() > kMaxString) RunError("String too long", Pos);
  d->S += r.S;
  return TFlow::Normal;
}

TFlow TPropSet::Exec(TFrame& f) {
  void* inst = ObjectOf(*Obj, f, Pos);
  TScriptArgs args;
  try {
    // Errors from converting the arguments and from the host's handler both receive this
    // statement's position.
    HostArgs(Args, ArgTypes, f, args);
    (*Handler)(inst, *Name, args);
  } catch (...) {
    RethrowAsScriptError(Pos);
  }
  return TFlow::Normal;
}

TFlow TStrCharSet::Exec(TFrame& f) {
  TValue c;
  Value->Eval(f, c);
  if (c.K != TVK::Str) c.SetStr(ToStr(c));
  int64_t i = Index->EvalInt(f);
  TValue* d = Target->Ref(f);
  if (d->K != TVK::Str) {
    try {
      d->SetStr(ToStr(*d));
    } catch (...) {
      RethrowAsScriptError(Pos);
    }
  }
  // Positions count from 1, so an empty text has no valid one. Storing 'xy' at 2 in 'abc' gives
  // 'axc', as only the first byte is used.
  if (i < 1 || i > static_cast<int64_t>(d->S.size())) RunError("String index out of range", Pos);
  d->S[static_cast<size_t>(i - 1)] = c.S.empty() ? '\0' : c.S[0];
  return TFlow::Normal;
}

TFlow TIf::Exec(TFrame& f) {
  if (Cond->EvalBool(f)) return Then ? Then->Exec(f) : TFlow::Normal;
  return Else ? Else->Exec(f) : TFlow::Normal;
}

TFlow TWhile::Exec(TFrame& f) {
  TCtx& c = *f.Ctx;
  while (Cond->EvalBool(f)) {
    // Checked in every pass, so even an empty endless loop can be stopped.
    if (c.Terminated()) ThrowTerminated(Pos);
    TFlow fl = Body.Run(f);
    if (fl == TFlow::Break) break;
    if (fl == TFlow::Exit) return fl;
    // Any flow but Break and Exit arrives here, so continuing early does not skip the step.
    if (Step) Step->Exec(f);
  }
  return TFlow::Normal;
}

TFlow TRepeat::Exec(TFrame& f) {
  TCtx& c = *f.Ctx;
  do {
    if (c.Terminated()) ThrowTerminated(Pos);
    TFlow fl = Body->Exec(f);
    if (fl == TFlow::Break) break;
    if (fl == TFlow::Exit) return fl;
  } while (!Cond->EvalBool(f));
  return TFlow::Normal;
}

// Both bounds are evaluated once, before the first pass. An empty range leaves the variable
// untouched.
TFlow TFor::Exec(TFrame& f) {
  TCtx& c = *f.Ctx;
  int64_t a = From->EvalInt(f);
  int64_t b = To->EvalInt(f);
  if (Down ? a < b : a > b) return TFlow::Normal;
  // A variable's storage stays where it is while the loop runs.
  TValue* v = Var->Ref(f);
  bool wrap = T->Kind == TTypeKind::Int;
  // The count runs in i, so a body that changes the variable does not change the number of passes.
  for (int64_t i = a;; Down ? --i : ++i) {
    if (c.Terminated()) ThrowTerminated(Pos);
    v->K = TVK::Int;
    v->I = wrap ? WrapInt(i, T) : i;
    TFlow fl = Body.Run(f);
    if (fl == TFlow::Break) break;
    if (fl == TFlow::Exit) return fl;
    // Testing for the end before stepping keeps i from overflowing when b is the largest int64_t.
    // With Past set, 1 to 3 leaves 4 in the variable, and 3 down to 1 leaves 0.
    if (i == b) {
      if (Past) {
        v->K = TVK::Int;
        v->I = WrapInt(Down ? static_cast<int64_t>(static_cast<uint64_t>(b) - 1)
                            : static_cast<int64_t>(static_cast<uint64_t>(b) + 1),
                       T);
      }
      break;
    }
  }
  return TFlow::Normal;
}

// Turns a comparison into the last value it admits: i < 10 gives 9, i > 0 gives 1. For a limit of
// 2.5, Lt and Le give 2, Gt and Ge give 3.
int64_t TCountLimit::EvalInt(TFrame& f) {
  TValue v;
  if (Limit->Type->Kind == TTypeKind::Int) {
    v.SetInt(Limit->EvalInt(f));
  } else {
    Limit->Eval(f, v);
    if (v.K == TVK::Ref) v = *v.R;
  }
  if (v.K == TVK::Int) {
    uint64_t x = static_cast<uint64_t>(v.I);
    return Op == TOp::Lt ? static_cast<int64_t>(x - 1) : Op == TOp::Gt ? static_cast<int64_t>(x + 1) : v.I;
  }
  double d;
  try {
    d = ToFloat(v);
  } catch (...) {
    RethrowAsScriptError(Pos);
  }
  bool up = Op == TOp::Lt || Op == TOp::Le;
  // No comparison with NaN holds, so the limit is put at the far end, where the range is empty for
  // ordinary start values.
  if (std::isnan(d)) return up ? INT64_MIN : INT64_MAX;
  double r = Op == TOp::Le   ? std::floor(d)
             : Op == TOp::Lt ? std::ceil(d) - 1
             : Op == TOp::Ge ? std::ceil(d)
                             : std::floor(d) + 1;
  // Casting a double outside the int64_t range is undefined, so such limits are clamped just
  // inside it.
  if (r >= 9.2e18) return INT64_MAX - 1;
  if (r <= -9.2e18) return INT64_MIN + 1;
  return static_cast<int64_t>(r);
}

double TCountLimit::EvalFloat(TFrame& f) { return static_cast<double>(EvalInt(f)); }

void TCountLimit::Eval(TFrame& f, TValue& out) { out.SetInt(EvalInt(f)); }

TFlow TCase::Exec(TFrame& f) {
  TFlow fl = FallThrough ? RunFrom(f, Find(f)) : Select(f);
  // A breakable case consumes Break itself; otherwise it passes on to the enclosing loop.
  return Breakable && fl == TFlow::Break ? TFlow::Normal : fl;
}

TFlow TReturn::Exec(TFrame& f) {
  Assign->Exec(f);
  return TFlow::Exit;
}

TFlow TFlowStmt::Exec(TFrame&) { return Flow; }

TFlow TTryFinally::Exec(TFrame& f) {
  TFlow fl;
  try {
    fl = Body->Exec(f);
  } catch (...) {
    // Runs for a termination too. An error raised in the final part replaces the one being passed
    // on.
    Final->Exec(f);
    throw;
  }
  TFlow f2 = Final->Exec(f);
  // An Exit or Break in the final part overrides the body's flow.
  return f2 != TFlow::Normal ? f2 : fl;
}

TFlow TRaise::Exec(TFrame& f) {
  if (!Value) {
    if (f.Ctx->Handling.empty()) RunError("Re-raising an exception only allowed in exception handler", Pos);
    throw f.Ctx->Handling.back();
  }
  TValue v;
  Value->Eval(f, v);
  RunError(ToStr(v), Pos);
}

TFlow TWith::Exec(TFrame& f) {
  // Each object is evaluated once, in order, so a later one can build on the slots of earlier
  // ones.
  for (auto& o : Objects) o.second->Eval(f, f.Slots[o.first]);
  return Body ? Body->Exec(f) : TFlow::Normal;
}

TFlow TIncDec::Exec(TFrame& f) {
  int64_t n = Delta ? Delta->EvalInt(f) : 1;
  TValue* d = Target->Ref(f);
  // Unsigned arithmetic lets the sum wrap without undefined behaviour before WrapInt fits it to
  // the type.
  uint64_t un = static_cast<uint64_t>(n);
  if (T->Kind == TTypeKind::Int) {
    uint64_t x = static_cast<uint64_t>(d->I);
    d->I = WrapInt(static_cast<int64_t>(Dec ? x - un : x + un), T);
  } else {
    TValue delta, out;
    delta.SetInt(n);
    DynBinary(Dec ? TOp::Sub : TOp::Add, *d, delta, out);
    *d = std::move(out);
  }
  return TFlow::Normal;
}

namespace {

// local := a OP b as one node, when value is that operation.
template <TOp OP>
TStmtP LocalBin(TExprP& value, int slot, const TType* t) {
  auto* bin = dynamic_cast<TIntBin<OP>*>(value.get());
  if (!bin) return nullptr;
  // The new node is allocated before ownership is released, so a failed allocation does not leak
  // the expression.
  auto n = std::make_unique<TAssignLocalBin<OP>>();
  value.release();
  n->Value.reset(bin);
  n->Slot = slot;
  n->T = t;
  return n;
}

template <TOp... OPS>
TStmtP AnyLocalBin(TExprP& value, int slot, const TType* t) {
  TStmtP r;
  ((r = r ? std::move(r) : LocalBin<OPS>(value, slot, t)), ...);
  return r;
}

}  // namespace

// The first matching operator takes over the value and the remaining ones are skipped. Without a
// match the result is null and value is intact for the caller.
TStmtP AssignLocalBin(TExprP& value, int slot, const TType* t) {
  return AnyLocalBin<TOp::Add, TOp::Sub, TOp::Mul, TOp::IDiv, TOp::Mod, TOp::And, TOp::Or, TOp::Xor, TOp::Shl,
                     TOp::Shr>(value, slot, t);
}

template struct TAssignLocalBin<TOp::Add>;
template struct TAssignLocalBin<TOp::Sub>;
template struct TAssignLocalBin<TOp::Mul>;
template struct TAssignLocalBin<TOp::IDiv>;
template struct TAssignLocalBin<TOp::Mod>;
template struct TAssignLocalBin<TOp::And>;
template struct TAssignLocalBin<TOp::Or>;
template struct TAssignLocalBin<TOp::Xor>;
template struct TAssignLocalBin<TOp::Shl>;
template struct TAssignLocalBin<TOp::Shr>;

}  // namespace script
