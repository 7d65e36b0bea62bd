// The resolver's statements.
#include "platform/rtl/str_utils.h"
#include "platform/script/array_nodes.h"
#include "platform/script/call_nodes.h"
#include "platform/script/compiler.h"
#include "platform/script/program.h"
#include "platform/script/stmt_nodes.h"

namespace script {

// Turns syntax tree statements into the nodes that run, checking types and context on the way.
// Stmt passes each one to StmtNode, which builds it or hands it to a helper for its kind, and then
// stamps the source position on the result. FLoops, FSwitches and FExcept count the enclosing
// loops, breakable cases and exception handlers, and FWith stacks the objects of open with
// statements; code that raises one of them lowers it again once the nested statements are
// compiled. Assignments and simple counting loops are matched against special forms first and fall
// back to general nodes.
TStmtP TCompiler::Stmt(const TAstStmt& s) {
  TStmtP r = StmtNode(s);
  if (r) r->Pos = s.Pos;
  return r;
}

// Gives back a block even when nothing is left in it, since empty statements are dropped. It sets
// the position itself because its callers often store the block directly, without passing it
// through Stmt.
TStmtP TCompiler::List(const std::vector<TAstStmtP>& list, const TSrcPos& pos) {
  auto b = New<TBlock>();
  b->Pos = pos;
  for (auto& s : list)
    if (TStmtP x = Stmt(*s)) b->List.push_back(std::move(x));
  return b;
}

TStmtP TCompiler::Flow(TFlow fl) {
  auto f = New<TFlowStmt>();
  f->Flow = fl;
  return f;
}

TStmtP TCompiler::StmtNode(const TAstStmt& s) {
  switch (s.Kind) {
    // An empty statement has no node, so whoever stores the result of Stmt must expect null.
    case TStmtKind::Empty: return nullptr;
    case TStmtKind::Block: return List(s.Body, s.Pos);
    case TStmtKind::Assign: return Assign(*s.Target, *s.Value, s.Pos);
    case TStmtKind::Call: return CallStmt(*s.Value);
    case TStmtKind::If: {
      auto n = New<TIf>();
      n->Cond = Condition(*s.Value);
      if (s.Then) n->Then = Stmt(*s.Then);
      if (s.ElseStmt) n->Else = Stmt(*s.ElseStmt);
      return n;
    }
    case TStmtKind::While: {
      // CountingLoop inspects only the syntax tree until it is certain of a match, so when it
      // returns null no nodes or slots have been created and the loop can be compiled here from
      // scratch.
      if (TStmtP counting = CountingLoop(s)) return counting;
      auto n = New<TWhile>();
      n->Cond = Condition(*s.Value);
      FLoops++;
      if (s.Then) n->Body.Set(Stmt(*s.Then));
      FLoops--;
      // The step is compiled after FLoops has dropped, so a Break or Continue in it does not count
      // as being inside this loop.
      if (!s.Else.empty()) n->Step = List(s.Else, s.Pos);
      return n;
    }
    case TStmtKind::Repeat: {
      auto n = New<TRepeat>();
      FLoops++;
      n->Body = List(s.Body, s.Pos);
      FLoops--;
      n->Cond = Condition(*s.Value);
      return n;
    }
    case TStmtKind::For: return For(s);
    case TStmtKind::Case: return Case(s);
    case TStmtKind::Break:
    case TStmtKind::Continue:
      // Break is accepted in a loop or a breakable case, Continue only in a loop. With FLoops at 0
      // and FSwitches at 1, Break passes and Continue fails.
      if (!FLoops && !(s.Kind == TStmtKind::Break && FSwitches))
        Fail(s.Kind == TStmtKind::Break ? "BREAK outside a loop" : "CONTINUE outside a loop", s.Pos);
      return Flow(s.Kind == TStmtKind::Break ? TFlow::Break : TFlow::Continue);
    case TStmtKind::Exit: {
      if (!s.Value) return Flow(TFlow::Exit);
      TSym* res = nullptr;
      // Stops at the nearest scope that belongs to a routine, passing over the scopes of exception
      // handlers, which have none. Ending there keeps a procedure nested in a function from
      // setting the outer function's result.
      for (TScope* sc = FCur; sc; sc = sc->Up)
        if (sc->Routine) {
          if (sc->Routine->IsFunction) res = &sc->At("RESULT");
          break;
        }
      if (!res) Fail("Exit with a value outside a function", s.Pos);
      auto r = New<TReturn>();
      r->Assign = MakeAssign(VarNode(*res, s.Pos), Expr(*s.Value), s.Value->Pos);
      // This inner assignment does not go through Stmt, so it needs its position set here.
      r->Assign->Pos = s.Pos;
      return r;
    }
    case TStmtKind::TryFinally: {
      auto n = New<TTryFinally>();
      n->Body = List(s.Body, s.Pos);
      n->Final = List(s.Else, s.Pos);
      return n;
    }
    case TStmtKind::TryExcept: return TryExcept(s);
    case TStmtKind::Raise: {
      auto n = New<TRaise>();
      if (s.Value) {
        n->Value = Expr(*s.Value);
        // An exception object, a string or a Variant can be raised; other types are refused at
        // compile time. Without a value the statement repeats the current exception, which makes
        // sense only while FExcept is above zero.
        if (n->Value->Type != FExc && !IsString(n->Value->Type) && n->Value->Type->Kind != TTypeKind::Variant)
          Fail("Exception object expected", s.Value->Pos);
      } else if (!FExcept) {
        Fail("Re-raising an exception only allowed in exception handler", s.Pos);
      }
      return n;
    }
    case TStmtKind::With: return With(s);
  }
  return nullptr;
}

// A Variant is let through because its actual type is not known until the script runs. Numbers are
// refused: there is no conversion to Boolean here.
TExprP TCompiler::Condition(const TAstExpr& e) {
  TExprP c = Expr(e);
  if (c->Type->Kind != TTypeKind::Bool && c->Type->Kind != TTypeKind::Variant)
    Fail("Type of expression must be BOOLEAN", e.Pos);
  return c;
}

TStmtP TCompiler::CallStmt(const TAstExpr& e) {
  if (e.Kind == TExprKind::Call && e.Left->Kind == TExprKind::Name) {
    std::string u = UpperCase(e.Left->Text);
    // Inc and Dec get their own node only when neither the script nor the host defines something
    // of that name, so a script's own Inc is called as usual.
    if ((u == "INC" || u == "DEC") && !FindSym(u).Sym && !FindFunction(u)) return IncDec(e, u == "DEC");
  }
  // Other expressions, such as a + 1, have no use as a statement and are rejected before being
  // compiled.
  if (e.Kind != TExprKind::Name && e.Kind != TExprKind::Call && e.Kind != TExprKind::Member)
    Fail("Statement expected", e.Pos);
  auto n = New<TExprStmt>();
  n->E = Expr(e);
  return n;
}

TStmtP TCompiler::IncDec(const TAstExpr& e, bool dec) {
  if (e.Args.empty() || e.Args.size() > 2)
    Fail(e.Args.empty() ? "Not enough actual parameters" : "Too many actual parameters", e.Pos);
  auto n = New<TIncDec>();
  n->Target = Expr(*e.Args[0]);
  if (!IsLValue(*n->Target)) Fail("Variable required", e.Args[0]->Pos);
  n->T = n->Target->Type;
  if (n->T->Kind != TTypeKind::Int && n->T->Kind != TTypeKind::Variant) Fail("Ordinal type required", e.Args[0]->Pos);
  // Delta stays unset when only the variable is given. When given, it must be assignable to Int64
  // whatever the size of the variable.
  if (e.Args.size() == 2) {
    n->Delta = Expr(*e.Args[1]);
    CheckAssign(FInt64, n->Delta->Type, e.Args[1]->Pos);
  }
  n->Dec = dec;
  return n;
}

// The Result variable when name is a function being compiled (assignment
// to the function's name).
TSym* TCompiler::FunctionResult(const std::string& u) {
  // The search goes outwards, so a nested routine can set the result of a function around it. A
  // scope that declares the name itself is skipped, because there the name means that local
  // symbol. At finds RESULT since RoutineBody declares it before the nested bodies are compiled.
  for (TScope* s = FCur; s; s = s->Up)
    if (s->Routine && s->Routine->IsFunction && UpperCase(s->Routine->Name) == u && !s->Find(u))
      return &s->At("RESULT");
  return nullptr;
}

// Works by the form of the target: a name, a call with parentheses used as an index, a member, or
// an index. Each branch either returns a node or fails, and a target of another form reaches the
// failure at the end.
TStmtP TCompiler::Assign(const TAstExpr& target, const TAstExpr& value, const TSrcPos& pos) {
  if (target.Kind == TExprKind::Name) {
    std::string u = UpperCase(target.Text);
    // Open with objects come before the scopes, innermost first: with two on the stack i is 1,
    // then 0. Name lookup must keep the same precedence for reads, or a name could be read from
    // one place and written to another.
    for (size_t i = FWith.size(); i-- > 0;) {
      if (HasMember(FWith[i].Type, u)) return PropSet(WithObject(FWith[i], target.Pos), target, u, value, pos);
    }
    TFound f = FindSym(u);
    // Assigning to a function's name sets its result, which is possible only from inside that
    // function.
    if (f.Sym && f.Sym->Kind == TSymKind::Routine) {
      TSym* res = FunctionResult(u);
      if (!res) Fail("Left side cannot be assigned to", target.Pos);
      return MakeAssign(VarNode(*res, target.Pos), Expr(value), value.Pos);
    }
    if (!f.Sym || f.Sym->Kind != TSymKind::Var) {
      if (!f.Sym) Name(target, nullptr, target.Pos);  // reports an undeclared name
      Fail("Left side cannot be assigned to", target.Pos);
    }
    return MakeAssign(VarNode(*f.Sym, target.Pos), Typed(value, f.Sym->Type), value.Pos);
  }
  if (target.Kind == TExprKind::Call && target.ParenIndex) {
    // Basic's a(i) = v, Obj.Items(i) = v: an element or an index property.
    const TAstExpr& callee = *target.Left;
    // When the parentheses mean indexing, the target is rewritten as an index expression and
    // assigned through the Index branch below.
    if (!target.Args.empty() && ParenIndexes(callee)) return Assign(AsIndex(target), value, pos);
    if (callee.Kind == TExprKind::Member) {
      TExprP obj = Expr(*callee.Left);
      // Members of a Variant are looked up when the script runs, so the store keeps the upper-case
      // name, the arguments and the value. Checking the value against Variant is the only type
      // check possible here.
      if (obj->Type->Kind == TTypeKind::Variant) {
        auto st = New<TLateStore>();
        st->M = LateMember(std::move(obj), UpperCase(callee.Text), callee.Pos, &target.Args);
        st->M->Value = Expr(value);
        CheckAssign(FVariant, st->M->Value->Type, value.Pos);
        return st;
      }
    }
    Fail("Left side cannot be assigned to", target.Pos);
  }
  if (target.Kind == TExprKind::Member) {
    TExprP obj = Expr(*target.Left);
    if (obj->Type->Kind == TTypeKind::Record) {
      TExprP field = Field(std::move(obj), target.Text, target.Pos);
      if (!IsLValue(*field)) Fail("Left side cannot be assigned to", target.Pos);
      // Read before the call, because the order in which arguments are evaluated is not fixed and
      // field may already have been moved from.
      const TType* ft = field->Type;
      return MakeAssign(std::move(field), Typed(value, ft), value.Pos);
    }
    if (obj->Type->Kind == TTypeKind::Variant) {
      auto st = New<TLateStore>();
      st->M = LateMember(std::move(obj), UpperCase(target.Text), target.Pos, nullptr);
      st->M->Value = Expr(value);
      CheckAssign(FVariant, st->M->Value->Type, value.Pos);
      return st;
    }
    // The exception type is a class too, but its members cannot be assigned, so it is turned away
    // along with types that have no members.
    if (obj->Type->Kind != TTypeKind::Class || obj->Type == FExc) Fail("Left side cannot be assigned to", target.Pos);
    return PropSet(std::move(obj), target, UpperCase(target.Text), value, pos);
  }
  if (target.Kind == TExprKind::Index) {
    TExprP obj;
    // Three outcomes: a property found in p; no property but an object in obj, which means a
    // late-bound store; neither, which means an ordinary array or string element handled further
    // down.
    const TScriptIndexProperty* p = IndexProp(*target.Left, obj);
    if (!p && obj) {
      auto st = New<TLateStore>();
      st->M = LateMember(std::move(obj), UpperCase(target.Left->Text), target.Left->Pos, &target.Args, true);
      st->M->Value = Expr(value);
      CheckAssign(FVariant, st->M->Value->Type, value.Pos);
      return st;
    }
    if (p) {
      if (p->ReadOnly) Fail("Cannot assign to a read-only property", target.Pos);
      if (target.Args.size() != 1) Fail("One index expected", target.Pos);
      auto n = New<TPropSet>();
      n->Obj = std::move(obj);
      // The node keeps pointers into the property's description instead of copies, so the library
      // must outlive the compiled program.
      n->Handler = &p->Handler;
      n->Name = &p->SetName;
      TExprP idx = Expr(*target.Args[0]);
      const TType* it = TypeByName(p->IndexTypeName, target.Pos);
      CheckAssign(it, idx->Type, target.Args[0]->Pos);
      TExprP v = Expr(value);
      const TType* vt = TypeByName(p->TypeName, target.Pos);
      CheckAssign(vt, v->Type, value.Pos);
      // The index goes first and the value last, and ArgTypes lists their types in the same order.
      // The two lists must stay in step.
      n->Args.push_back(std::move(idx));
      n->Args.push_back(std::move(v));
      n->ArgTypes = {it, vt};
      return n;
    }
    TExprP t = Index(target);
    // An element of a string is not a variable in its own right, so its string and index are taken
    // out of the node and put into a store that changes one character. The string itself must be
    // assignable, so a character of a computed string is refused.
    if (auto* si = dynamic_cast<TStrIndex*>(t.get())) {
      TTypeKind k = si->Str->Type->Kind;
      if (!IsLValue(*si->Str) || (k != TTypeKind::Str && k != TTypeKind::Variant))
        Fail("Left side cannot be assigned to", target.Pos);
      auto n = New<TStrCharSet>();
      n->Target = std::move(si->Str);
      n->Index = std::move(si->Index);
      n->Value = Expr(value);
      CheckAssign(FChar, n->Value->Type, value.Pos);
      return n;
    }
    if (!IsLValue(*t)) Fail("Left side cannot be assigned to", target.Pos);
    // Taken before t is moved, for the same reason as with a record field.
    const TType* et = t->Type;
    return MakeAssign(std::move(t), Typed(value, et), value.Pos);
  }
  Fail("Left side cannot be assigned to", target.Pos);
}

// Serves both Obj.Name and a bare name found through a with; obj must be of a class type. A name
// that exists as a method or an index property gets a different message from one that does not
// exist at all.
TStmtP TCompiler::PropSet(TExprP obj, const TAstExpr& target, const std::string& u, const TAstExpr& value,
                          const TSrcPos&) {
  if (obj->Type == FExc) Fail("Left side cannot be assigned to", target.Pos);
  auto* p = FindProp(obj->Type->Class, u);
  if (!p) {
    if (FindMethod(obj->Type->Class, u) || FindIndexProp(obj->Type->Class, u))
      Fail("Left side cannot be assigned to", target.Pos);
    FailUndeclared(target.Text, target.Pos);
  }
  if (!p->Setter) Fail("Cannot assign to a read-only property", target.Pos);
  auto n = New<TPropSet>();
  n->Obj = std::move(obj);
  n->Handler = &p->Setter;
  n->Name = &p->UpperName;
  TExprP v = Expr(value);
  const TType* vt = TypeByName(p->TypeName, target.Pos);
  CheckAssign(vt, v->Type, value.Pos);
  n->Args.push_back(std::move(v));
  n->ArgTypes.push_back(vt);
  return n;
}

// Checks the types once, then picks the most specific node, so the order of the tests matters: an
// integer in a local slot also satisfies the general integer test after it. Whatever matches
// nothing special ends in TAssign.
TStmtP TCompiler::MakeAssign(TExprP target, TExprP value, const TSrcPos& vpos) {
  const TType* t = target->Type;
  CheckAssign(t, value->Type, vpos);
  if (t->Kind == TTypeKind::Int && value->Type->Kind == TTypeKind::Int && dynamic_cast<TLocalVar*>(target.get())) {
    int slot = static_cast<TLocalVar*>(target.get())->Slot;
    // When this returns null the value is still needed for the plain store below, so
    // AssignLocalBin may take it over only on success.
    if (TStmtP bin = AssignLocalBin(value, slot, t)) return bin;
    auto n = New<TAssignLocalInt>();
    n->Slot = static_cast<TLocalVar*>(target.get())->Slot;
    n->Value = std::move(value);
    n->T = t;
    return n;
  }
  if (t->Kind == TTypeKind::Int && value->Type->Kind == TTypeKind::Int) {
    auto n = New<TAssignInt>();
    n->Target = std::move(target);
    n->Value = std::move(value);
    n->T = t;
    return n;
  }
  if (t->Kind == TTypeKind::Float && IsNumeric(value->Type)) {
    auto n = New<TAssignFloat>();
    n->Target = std::move(target);
    n->Value = std::move(value);
    n->T = t;
    return n;
  }
  if (t->Kind == TTypeKind::Str) {
    auto* cat = dynamic_cast<TConcat*>(value.get());
    auto* tv = dynamic_cast<TVarNode*>(target.get());
    auto* lv = cat ? dynamic_cast<TVarNode*>(cat->L.get()) : nullptr;
    // For s := s + x only x is kept and appended to s. The left operand must be the very variable
    // being assigned, and x must not be a concatenation itself; otherwise the general assignment
    // is used.
    if (tv && lv && tv->Same(*lv) && !dynamic_cast<TConcat*>(cat->R.get())) {
      auto n = New<TAppendStr>();
      n->Target = std::move(target);
      n->Tail = std::move(cat->R);
      return n;
    }
  }
  auto n = New<TAssign>();
  n->Target = std::move(target);
  n->Value = std::move(value);
  n->T = t;
  return n;
}

TStmtP TCompiler::For(const TAstStmt& s) {
  auto n = New<TFor>();
  n->Var = Expr(*s.Target);
  // Being assignable is not enough: an array element or a record field is refused, and the counter
  // must be a variable node.
  if (!IsLValue(*n->Var) || !dynamic_cast<TVarNode*>(n->Var.get())) Fail("Variable required", s.Target->Pos);
  n->T = n->Var->Type;
  if (n->T->Kind != TTypeKind::Int && n->T->Kind != TTypeKind::Variant) Fail("Ordinal type required", s.Target->Pos);
  n->From = Expr(*s.Value);
  CheckAssign(FInt64, n->From->Type, s.Value->Pos);
  n->To = Expr(*s.Limit);
  CheckAssign(FInt64, n->To->Type, s.Limit->Pos);
  n->Down = s.Down;
  FLoops++;
  if (s.Then) n->Body.Set(Stmt(*s.Then));
  FLoops--;
  return n;
}

TStmtP TCompiler::Case(const TAstStmt& s) {
  auto n = New<TCase>();
  n->Sel = Expr(*s.Value);
  const TType* st = n->Sel->Type;
  if (st->Kind != TTypeKind::Int && !IsString(st) && st->Kind != TTypeKind::Variant && st->Kind != TTypeKind::Bool)
    Fail("Ordinal type required", s.Value->Pos);
  n->IntSel = st->Kind == TTypeKind::Int;
  n->Breakable = s.Breakable;
  n->FallThrough = s.FallThrough;
  // Adds 1 for a breakable case and 0 for others; the matching subtraction comes after the Else
  // part, so Break is accepted there too.
  FSwitches += s.Breakable;
  for (auto& b : s.Branches) {
    TCase::TBranch br;
    // Set before the branch is added, so it is the index the branch is about to get: 2 for the
    // third one.
    if (b.IsDefault) n->Default = static_cast<int>(n->Branches.size());
    for (auto& label : b.Labels) {
      // "Is >= x" (Basic): a comparison with the selector.
      bool test = label->Kind == TExprKind::Binary && !label->Left;
      // A single label becomes a range with equal ends, so 5 is stored as 5 to 5 and 1..3 as 1 to
      // 3. Both ends must be constants.
      const TAstExpr& lo = label->Kind == TExprKind::Range ? *label->Left : test ? *label->Right : *label;
      const TAstExpr& hi = label->Kind == TExprKind::Range ? *label->Right : lo;
      const TType *lt, *ht;
      TValue a = ConstValue(lo, &lt), z = ConstValue(hi, &ht);
      // Both ends are checked, since a range may mix types. A Variant selector accepts any label;
      // the others need labels of their own family.
      for (const TType* t : {lt, ht}) {
        bool ok = st->Kind == TTypeKind::Variant || (st->Kind == TTypeKind::Int && t->Kind == TTypeKind::Int) ||
                  (IsString(st) && IsString(t)) || (st->Kind == TTypeKind::Bool && t->Kind == TTypeKind::Bool);
        if (!ok) FailIncompatible(TypeName(st), TypeName(t), lo.Pos);
      }
      if (test)
        br.Tests.push_back({label->Op, std::move(a)});
      else
        br.Ranges.push_back({std::move(a), std::move(z)});
    }
    if (b.Body) br.Body = Stmt(*b.Body);
    n->Branches.push_back(std::move(br));
  }
  if (!s.Else.empty()) n->Else = List(s.Else, s.Pos);
  FSwitches -= s.Breakable;
  return n;
}

TStmtP TCompiler::TryExcept(const TAstStmt& s) {
  auto n = New<TTryExcept>();
  n->Body = List(s.Body, s.Pos);
  n->ExcClass = &FP.ExceptionClass;
  // Raised only after the body is compiled: a bare Raise is legal in the handler, but in the
  // protected body only if an outer handler surrounds it.
  FExcept++;
  if (s.Handlers.empty()) {
    n->Handler = List(s.Else, s.Pos);
  } else {
    // Every script error is an Exception: the first handler takes it.
    const TAstHandler& h = s.Handlers[0];
    const TType* t = TypeByName(h.TypeName, h.Pos);
    if (t != FExc) Fail("Exception class expected", h.Pos);
    // The handler gets a scope for its variable's name, not a new frame: Level and Slots are those
    // of the surrounding code, so the value lives in the same storage. Routine is null so that
    // searches for the running routine pass over it.
    TScope scope;
    scope.Level = FCur->Level;
    scope.Routine = nullptr;
    scope.Slots = FCur->Slots;
    scope.Up = FCur;
    FCur = &scope;
    if (!h.VarName.empty()) {
      TSym sym;
      sym.Kind = TSymKind::Var;
      sym.Type = FExc;
      sym.Level = FCur->Level;
      sym.Slot = NewSlot(FExc);
      n->VarSlot = sym.Slot;
      Declare(h.VarName, std::move(sym), h.Pos);
    }
    if (h.Body) n->Handler = Stmt(*h.Body);
    FCur = scope.Up;
  }
  FExcept--;
  return n;
}

TStmtP TCompiler::With(const TAstStmt& s) {
  auto n = New<TWith>();
  size_t before = FWith.size();
  for (auto& o : s.Objects) {
    TExprP x = Expr(*o);
    if (x->Type->Kind != TTypeKind::Class) Fail("Object or class type required", o->Pos);
    // Each object is assigned a slot of its own in the current frame, where its members are
    // reached from the body.
    int slot = NewSlot(x->Type);
    // Pushed before the next object is compiled, so in "with A, B" the name B may be a member of
    // A.
    FWith.push_back({x->Type, FCur->Level, slot});
    n->Objects.push_back({slot, std::move(x)});
  }
  if (s.Then) n->Body = Stmt(*s.Then);
  FWith.resize(before);
  return n;
}

namespace {

// +1 or -1 when step is "v = v + 1" or "v = v - 1" (also v + -1), else 0.
int StepOf(const TAstStmt& step, const std::string& v) {
  if (step.Kind != TStmtKind::Assign || step.Target->Kind != TExprKind::Name || UpperCase(step.Target->Text) != v)
    return 0;
  const TAstExpr& e = *step.Value;
  if (e.Kind != TExprKind::Binary || (e.Op != TOp::Add && e.Op != TOp::Sub)) return 0;
  // The variable must be on the left, so v = 1 + v is not recognised.
  if (e.Left->Kind != TExprKind::Name || UpperCase(e.Left->Text) != v) return 0;
  const TAstExpr* d = e.Right.get();
  int sign = e.Op == TOp::Add ? 1 : -1;
  if (d->Kind == TExprKind::Unary && d->Op == TOp::Neg) {
    // A negated literal flips the direction: v - -1 starts at -1 and ends as +1, while v + -1
    // gives -1. A step of 2 gives 0.
    sign = -sign;
    d = d->Left.get();
  }
  return d->Kind == TExprKind::Int && d->IntVal == 1 ? sign : 0;
}

bool IsNumberLiteral(const TAstExpr& e) {
  if (e.Kind == TExprKind::Unary && (e.Op == TOp::Neg || e.Op == TOp::Plus)) return IsNumberLiteral(*e.Left);
  return e.Kind == TExprKind::Int || e.Kind == TExprKind::Float;
}

}  // namespace

// Whether e or s names one of names as a variable it may change: the target
// of an assignment or a for, or an argument of a call (a var parameter);
// with calls, also any call of a script routine.
bool TCompiler::MayChange(const TAstExpr& e, const std::vector<std::string>& names, bool calls) {
  // Matches only a bare name, and names must already be in upper case. An argument such as v + 1
  // passes a value and cannot change v.
  auto named = [&](const TAstExpr& x) {
    if (x.Kind != TExprKind::Name) return false;
    for (const std::string& n : names)
      if (UpperCase(x.Text) == n) return true;
    return false;
  };
  // A routine can be called by its name alone, so any mention of one counts as a call.
  if (e.Kind == TExprKind::Name && calls) {
    TFound f = FindSym(UpperCase(e.Text));
    if (f.Sym && f.Sym->Kind == TSymKind::Routine) return true;
  }
  if (e.Kind == TExprKind::Call) {
    // An argument may be changed through a var parameter: of a routine or a
    // host function when it has one there, of anything else always.
    const std::vector<TParamInfo>* routine = nullptr;
    const std::vector<TAstParam>* host = nullptr;
    bool indexes = false;
    if (e.Left->Kind == TExprKind::Name) {
      std::string u = UpperCase(e.Left->Text);
      TFound f = FindSym(u);
      if (f.Sym && f.Sym->Kind == TSymKind::Routine) {
        routine = &f.Sym->Routine->Params;
      } else if (f.Sym) {
        // Basic's a(i): indexes.
        indexes = true;
      } else if (IntrinsicOf(u) == TIntrinsic::None) {
        if (auto* fn = FindFunction(u)) host = &fn->Decl->Params;
      }
    }
    auto byRef = [&](size_t i) {
      if (indexes) return false;
      // An argument beyond the declared parameters is taken as changeable. So is any argument when
      // no parameter list was found, which covers Inc(v) when it is the built-in form.
      if (routine) return i >= routine->size() || (*routine)[i].Mode == TParamMode::Var;
      if (host) return i >= host->size() || (*host)[i].Mode == TParamMode::Var;
      return true;
    };
    for (size_t i = 0; i < e.Args.size(); i++)
      if (named(*e.Args[i]) && byRef(i)) return true;
  }
  for (const TAstExpr* x : {e.Left.get(), e.Right.get()})
    if (x && MayChange(*x, names, calls)) return true;
  for (auto& a : e.Args)
    if (MayChange(*a, names, calls)) return true;
  return false;
}

// Has to look into every part of a statement that can hold code. A new child added to TAstStmt
// must be visited here as well, or CountingLoop could accept a body that changes its variable or
// its limit.
bool TCompiler::MayChange(const TAstStmt& s, const std::vector<std::string>& names, bool calls) {
  if ((s.Kind == TStmtKind::Assign || s.Kind == TStmtKind::For) && s.Target->Kind == TExprKind::Name)
    for (const std::string& n : names)
      if (UpperCase(s.Target->Text) == n) return true;
  for (const TAstExpr* x : {s.Target.get(), s.Value.get(), s.Limit.get()})
    if (x && MayChange(*x, names, calls)) return true;
  for (auto* list : {&s.Body, &s.Else})
    for (auto& b : *list)
      if (MayChange(*b, names, calls)) return true;
  for (const TAstStmt* x : {s.Then.get(), s.ElseStmt.get()})
    if (x && MayChange(*x, names, calls)) return true;
  for (auto& b : s.Branches) {
    for (auto& l : b.Labels)
      if (MayChange(*l, names, calls)) return true;
    if (b.Body && MayChange(*b.Body, names, calls)) return true;
  }
  for (auto& h : s.Handlers)
    if (h.Body && MayChange(*h.Body, names, calls)) return true;
  for (auto& o : s.Objects)
    if (MayChange(*o, names, calls)) return true;
  return false;
}

// A loop "while (v < limit) { body; v = v + 1 }" (C's for, Basic's For) as a
// counting loop, when nothing but the step changes v and nothing changes the
// limit: v an integer variable, the limit a number, a constant or a
// variable. Routines cannot reach a variable of the running routine; the
// script's variables need a body without calls of script routines.
TStmtP TCompiler::CountingLoop(const TAstStmt& s) {
  if (s.Else.size() != 1 || !s.Then) return nullptr;
  const TAstExpr* c = s.Value.get();
  // The condition may be wrapped in a truth test; the comparison is inside it.
  if (c->Kind == TExprKind::Unary && c->Op == TOp::Truth) c = c->Left.get();
  if (c->Kind != TExprKind::Binary || !c->Left || c->Left->Kind != TExprKind::Name) return nullptr;
  const std::string v = UpperCase(c->Left->Text);
  int delta = StepOf(*s.Else[0], v);
  TOp op = c->Op;
  // The comparison must agree with the direction: i < 10 with i + 1 qualifies, i > 10 with i + 1
  // does not, and a step of 0 is refused.
  if (delta > 0 ? op != TOp::Lt && op != TOp::Le : delta < 0 ? op != TOp::Gt && op != TOp::Ge : true) return nullptr;
  // If an open with object has a member of this name, the name means that member and not the
  // variable found below.
  for (const TWithItem& w : FWith)
    if (HasMember(w.Type, v)) return nullptr;
  TFound fv = FindSym(v);
  if (!fv.Sym || fv.Sym->Kind != TSymKind::Var || fv.Sym->Type->Kind != TTypeKind::Int) return nullptr;
  // Local means declared at the current level inside a routine and not passed by reference. A
  // reference may stand for a variable that other routines can reach.
  auto local = [this](const TSym& sym) { return sym.Level == FCur->Level && FCur->Level > 0 && !sym.ByRef; };
  bool calls = !local(*fv.Sym);
  std::vector<std::string> names{v};
  const TAstExpr& lim = *c->Right;
  if (lim.Kind == TExprKind::Name) {
    std::string u = UpperCase(lim.Text);
    for (const TWithItem& w : FWith)
      if (HasMember(w.Type, u)) return nullptr;
    TFound fl = FindSym(u);
    if (!fl.Sym || (fl.Sym->Kind != TSymKind::Var && fl.Sym->Kind != TSymKind::Const)) return nullptr;
    TTypeKind k = fl.Sym->Type->Kind;
    if (k != TTypeKind::Int && k != TTypeKind::Float && k != TTypeKind::Variant) return nullptr;
    if (fl.Sym->Kind == TSymKind::Var) {
      names.push_back(u);
      // One non-local variable, counter or limit, is enough to forbid calls of script routines in
      // the body. A constant limit needs no watching.
      calls = calls || !local(*fl.Sym);
    }
  } else if (!IsNumberLiteral(lim)) {
    return nullptr;
  }
  if (MayChange(*s.Then, names, calls)) return nullptr;
  auto n = New<TFor>();
  n->Pos = s.Pos;
  n->Var = VarNode(*fv.Sym, c->Left->Pos);
  // A while loop has no starting value of its own, so the count starts from what the variable
  // holds on entry.
  n->From = VarNode(*fv.Sym, c->Left->Pos);
  n->T = fv.Sym->Type;
  auto to = New<TCountLimit>();
  to->Pos = c->Pos;
  to->Type = FInt64;
  // The comparison travels with the limit, so < and <= stay distinct; Down tells only the
  // direction.
  to->Op = op;
  to->Limit = Expr(lim);
  n->To = std::move(to);
  n->Down = delta < 0;
  n->Past = true;
  FLoops++;
  // Only the body is compiled. The step statement is left out because the TFor node does the
  // counting; compiling it too would advance the variable twice.
  n->Body.Set(Stmt(*s.Then));
  FLoops--;
  return n;
}

}  // namespace script
