// The run-time side of the call nodes: routine calls, late-bound members and
// host calls.
#include "platform/script/call_nodes.h"

#include "platform/rtl/str_utils.h"
#include "platform/script/op_nodes.h"
#include "platform/script/program.h"

namespace script {

namespace {

// Expects the caller to have filled the parameter slots already. Both Run and Invoke end here.
inline void RunRoutine(TRoutine& r, TFrame& parent, TValue* slots, TCtx& ctx) {
  // Parameters take the first slots, so with 2 parameters and 5 slot types only slots 2 to 4 are
  // set up here.
  for (size_t i = r.Params.size(); i < r.SlotTypes.size(); i++) InitSlot(slots[i], r.SlotTypes[i]);
  // Must follow InitSlot, which would otherwise overwrite these initial values.
  for (auto& init : r.Inits) SetInitial(slots[init.first], init.second);
  TFrame nf{slots, &parent, &ctx};
  if (!r.BodyAlone) {
    r.Body->Exec(nf);
    return;
  }
  // With BodyAlone, whatever the body throws is rethrown as a script error at the body's position;
  // otherwise it passes up unchanged.
  try {
    r.Body->Exec(nf);
  } catch (...) {
    RethrowAsScriptError(r.Body->Pos);
  }
}

}  // namespace

void TRoutine::Run(TFrame& parent, TValue* slots, TCtx& ctx) { RunRoutine(*this, parent, slots, ctx); }

namespace {
// Gives back the slots and the depth count on a normal return and on an exception alike.
struct TCallGuard {
  TCtx& C;
  TSlotStack::TMark M;
  ~TCallGuard() {
    C.Stack.Release(M);
    C.Depth--;
  }
};
}  // namespace

// The result of take is computed before the guard's destructor runs, so take may read or move from
// the slot but must not keep a reference to it.
template <typename F>
auto TRoutineCall::Invoke(TFrame& f, F&& take) {
  TCtx& c = *f.Ctx;
  if (c.Terminated()) ThrowTerminated(Pos);
  if (c.Depth >= c.MaxDepth) RunError("Stack overflow", Pos);
  TFrame* parent = &f;
  // With 0 hops the calling frame itself is the parent; with 1 the callee shares the caller's
  // parent.
  for (int h = Hops; h > 0; --h) parent = parent->Up;
  TSlotStack::TMark mark = c.Stack.Mark();
  // At least one slot is needed, because slot 0 is handed to take when there is no result slot.
  TValue* slots = c.Stack.Alloc(R->SlotTypes.empty() ? 1 : R->SlotTypes.size());
  c.Depth++;
  TCallGuard guard{c, mark};
  // Arguments are evaluated in the caller's frame f, not in parent. Calls nested in them take
  // their slots after this block and release them first.
  for (size_t i = 0; i < Args.size(); i++) {
    const TParamInfo& p = R->Params[i];
    TValue& s = slots[i];
    // The integer path skips Eval and Coerce, so WrapInt has to fit the value to the parameter's
    // type.
    if (IntArgs[i]) {
      s.K = TVK::Int;
      s.I = WrapInt(ArgSlots[i] >= 0 ? TIntOperands::Slot(f, ArgSlots[i]) : Args[i]->EvalInt(f), p.Type);
    } else if (p.Mode == TParamMode::Var) {
      // The slot refers to the caller's variable, so assignments in the routine reach it.
      s.K = TVK::Ref;
      s.R = Args[i]->RefKeep(f, s.A);
    } else {
      Args[i]->Eval(f, s);
      if (s.K == TVK::Array) {
        // A value parameter needs its own copy. Without it, the routine's writes and the Low
        // change below would reach the caller's array: 3 items counted from 5 become 0 to 2 here
        // only.
        s.A = CopyArray(*s.A);
        if (p.Type->Dynamic) {
          // An "array of T" parameter: any array, counted from 0.
          s.A->Dynamic = true;
          s.A->Low = 0;
        }
      }
      Coerce(s, p.Type);
    }
  }
  RunRoutine(*R, *parent, slots, c);
  return take(slots[R->ResultSlot < 0 ? 0 : R->ResultSlot]);
}

// Moving the result is fine because its slot is about to be released. A procedure leaves out
// untouched.
void TRoutineCall::Eval(TFrame& f, TValue& out) {
  Invoke(f, [&](TValue& r) {
    if (R->IsFunction) out = std::move(r);
    return 0;
  });
}

int64_t TRoutineCall::EvalInt(TFrame& f) {
  return Invoke(f, [](TValue& r) { return r.K == TVK::Int ? r.I : ToInt(r); });
}

namespace {

const TScriptClass* ClassNamed(const TScriptLibrary& names, const std::string& name) {
  return names.FindClass(UpperCase(name));
}

const TScriptClass* Ancestor(const TScriptLibrary& names, const TScriptClass* c) {
  const TScriptClass* a = ClassNamed(names, c->AncestorName());
  // A class naming itself as ancestor ends the chain; otherwise the member searches would never
  // stop.
  return a == c ? nullptr : a;
}

// The object of a late-bound member; its class must be known.
TValue LateObject(TExpr& obj, TFrame& f, const TSrcPos& pos) {
  TValue o;
  obj.Eval(f, o);
  if (o.K == TVK::Ref) o = *o.R;
  // Integer 0 stands for nil here, hence the separate message.
  if (o.K == TVK::Int && o.I == 0) RunError("Access to a nil object", pos);
  if (o.K != TVK::Obj) RunError("Object or class type required", pos);
  return o;
}

}  // namespace

// Searches from the object's own class up through its ancestors, and the first class that has the
// member wins.
void TLateMember::Eval(TFrame& f, TValue& out) {
  TValue o = LateObject(*Obj, f, Pos);
  // Comes before the test of o.O because the message is taken from o.S.
  if (o.Cls == ExcClass) {
    if (Name != "MESSAGE" || HasArgs) RunError("Undeclared identifier: '" + Name + "'", Pos);
    out.SetStr(o.S);
    return;
  }
  if (!o.O) RunError("Access to a nil object", Pos);
  if (!o.Cls) RunError("The class of the object is unknown", Pos);
  for (const TScriptClass* c = o.Cls; c; c = Ancestor(*Names, c)) {
    const TScriptHandler* h = nullptr;
    const std::string* name = nullptr;
    std::string resultType;
    if (IsIndex) {
      // obj.Name[i]: an index property only.
    } else if (auto* p = c->FindProperty(Name); p && !HasArgs) {
      h = &p->Getter;
      name = &p->UpperName;
      resultType = p->TypeName;
    } else if (auto* m = c->FindMethod(Name)) {
      h = &m->Handler;
      name = &m->UpperName;
      if (m->Decl->Result) resultType = m->Decl->Result->Name;
    }
    // Reached with parentheses only if this class has no such method, so a method hides an index
    // property of the same name.
    if (!h && (IsIndex || HasArgs)) {
      if (auto* ip = c->FindIndexProperty(Name)) {
        if (Args.size() != 1) RunError("One index expected", Pos);
        h = &ip->Handler;
        name = &ip->GetName;
        resultType = ip->TypeName;
      }
    }
    if (!h) continue;
    TScriptArgs args;
    Variant r;
    try {
      for (auto& a : Args) {
        TValue v;
        a->Eval(f, v);
        args.push_back(ToVariant(v));
      }
      r = (*h)(o.O, *name, args);
      FromVariant(r, out);
    } catch (...) {
      RethrowAsScriptError(Pos);
    }
    // An object or nil result gets its declared class, so further members can be looked up on it.
    // A plain integer 0 stays as it is unless the declared type names a known class.
    if (out.K == TVK::Obj || (out.K == TVK::Int && out.I == 0)) {
      if (const TScriptClass* rc = ClassNamed(*Names, resultType)) {
        void* p = out.K == TVK::Obj ? out.O : nullptr;
        out.SetObj(p, rc);
      }
    }
    return;
  }
  RunError("Undeclared identifier: '" + Name + "'", Pos);
}

// The value is evaluated first, then the object, then the index.
void TLateMember::Store(TFrame& f) {
  TValue v;
  Value->Eval(f, v);
  TValue o = LateObject(*Obj, f, Pos);
  if (!o.O || o.Cls == ExcClass) RunError("Left side cannot be assigned to", Pos);
  if (!o.Cls) RunError("The class of the object is unknown", Pos);
  for (const TScriptClass* c = o.Cls; c; c = Ancestor(*Names, c)) {
    const TScriptHandler* h = nullptr;
    const std::string* name = nullptr;
    TScriptArgs args;
    if (IsIndex || HasArgs) {
      // obj.Name[i] := v, or obj.Name(i) = v in Basic.
      auto* ip = c->FindIndexProperty(Name);
      if (!ip) {
        // Another kind of member with this name stops the search, so an ancestor's index property
        // is not tried.
        if (c->FindMethod(Name) || c->FindProperty(Name)) RunError("Left side cannot be assigned to", Pos);
        continue;
      }
      if (ip->ReadOnly) RunError("Cannot assign to a read-only property", Pos);
      if (Args.size() != 1) RunError("One index expected", Pos);
      h = &ip->Handler;
      name = &ip->SetName;
    } else {
      auto* p = c->FindProperty(Name);
      if (!p) continue;
      if (!p->Setter) RunError("Cannot assign to a read-only property", Pos);
      h = &p->Setter;
      name = &p->UpperName;
    }
    try {
      for (auto& a : Args) {
        TValue x;
        a->Eval(f, x);
        args.push_back(ToVariant(x));
      }
      // The value goes last: obj.Name[2] := 7 passes 2, then 7.
      args.push_back(ToVariant(v));
      (*h)(o.O, *name, args);
    } catch (...) {
      RethrowAsScriptError(Pos);
    }
    return;
  }
  RunError("Undeclared identifier: '" + Name + "'", Pos);
}

void TOpenArray::Eval(TFrame& f, TValue& out) {
  auto a = std::make_shared<TArrayData>();
  a->Items.resize(Items.size());
  for (size_t i = 0; i < Items.size(); i++) Items[i]->Eval(f, a->Items[i]);
  // Clears whatever out held before; the items are already evaluated by then.
  out = TValue{};
  out.K = TVK::Array;
  out.A = std::move(a);
}

void THostCall::Eval(TFrame& f, TValue& out) {
  TCtx& c = *f.Ctx;
  if (c.Terminated()) ThrowTerminated(Pos);
  void* inst = Obj ? ObjectOf(*Obj, f, Pos) : nullptr;
  TScriptArgs args;
  Variant r;
  try {
    HostArgs(Args, ArgTypes, f, args);
    if (!*Handler) RunError("No handler for '" + *Name + "'", Pos);
    r = (*Handler)(inst, *Name, args);
    // Index i fits both lists because only an open array, always last, expands into several
    // arguments. The new value is coerced to the variable's type before it is stored.
    for (size_t i : VarArgs) {
      TValue v;
      FromVariant(args[i], v);
      Coerce(v, Args[i]->Type);
      *Args[i]->Ref(f) = std::move(v);
    }
  } catch (...) {
    RethrowAsScriptError(Pos);
  }
  // Without a result, out keeps its previous value.
  if (Type->Kind == TTypeKind::Void) return;
  try {
    FromVariant(r, out);
    Coerce(out, Type);
  } catch (...) {
    RethrowAsScriptError(Pos);
  }
}

TFlow TLateStore::Exec(TFrame& f) {
  M->Store(f);
  return TFlow::Normal;
}

}  // namespace script
