// The resolver that turns a syntax tree into the compiled tree: its
// scopes and symbols and the compiler class, whose parts are spread over
// compile_scopes.cpp (the tables: types, scopes, declarations),
// compiler.cpp (types as written, constants, type checks, variables and
// members), compile_exprs.cpp (operators),
// compile_calls.cpp (names, calls, members, indexes), compile_intrinsics.cpp
// (Length, Copy, ...) and compile_stmts.cpp (statements).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/script/intrinsic_nodes.h"
#include "platform/script/runtime.h"

// The host library's members (library.h); the compiler's units that look
// them up include it.
struct TScriptProperty;
struct TScriptIndexProperty;
struct TScriptRoutine;

namespace script {

struct TLateMember;

// A node being built: owns it until it is handed on as a TExprP or TStmtP.
// The compiler builds many kinds of node; this owner costs a kind far less
// to compile than a std::unique_ptr of its own.
template <typename N>
class TNew {
 public:
  template <typename... A>
  explicit TNew(A&&... a) : FP(new N(std::forward<A>(a)...)) {}
  TNew(TNew&& o) noexcept : FP(o.FP) { o.FP = nullptr; }
  TNew(const TNew&) = delete;
  TNew& operator=(const TNew&) = delete;
  ~TNew() { delete FP; }
  N* operator->() const { return FP; }
  N* get() const { return FP; }
  template <typename B>
  operator std::unique_ptr<B>() && {
    N* p = FP;
    FP = nullptr;
    return std::unique_ptr<B>(p);
  }

 private:
  N* FP;
};

template <typename N, typename... A>
TNew<N> New(A&&... a) {
  return TNew<N>(std::forward<A>(a)...);
}

[[noreturn]] inline void Fail(const std::string& msg, const TSrcPos& pos) { throw ECompile{msg, pos}; }
// Fails with "Incompatible types: 'a' and 'b'".
[[noreturn]] void FailIncompatible(const std::string& a, const std::string& b, const TSrcPos& pos);
// Fails with "Undeclared identifier: 'name'".
[[noreturn]] void FailUndeclared(const std::string& name, const TSrcPos& pos);

enum class TSymKind : uint8_t { Var, Const, Routine, Type };

struct TSym {
  TSymKind Kind;
  const TType* Type = nullptr;
  int Level = 0;
  int Slot = 0;
  bool ByRef = false;
  TValue Value;
  TRoutine* Routine = nullptr;
};

// The names of a routine, of the script level or of an except part. Its
// members are built in compile_scopes.cpp only.
struct TScope {
  TScope();
  ~TScope();
  TScope(const TScope&) = delete;
  TScope& operator=(const TScope&) = delete;
  // The symbol of an upper-case name, nullptr when it is not declared here.
  TSym* Find(const std::string& u);
  // The symbol of a name declared here.
  TSym& At(const std::string& u);
  std::map<std::string, TSym> Names;
  int Level = 0;
  TRoutine* Routine = nullptr;  // none for the script level
  std::vector<const TType*>* Slots = nullptr;
  TScope* Up = nullptr;
};

struct TWithItem {
  const TType* Type;
  int Level;
  int Slot;
};

enum class TIntrinsic : uint8_t {
  None,
  Length,
  Copy,
  Ord,
  Chr,
  High,
  Low,
  Inc,
  Dec,
  SetLength,
  Assigned,
  UBound,
  LBound
};

class TCompiler {
 public:
  TCompiler(const TScriptLibrary& names, TProgram& prog, const TScriptLibrary* dialect)
      : FNames(names), FDialect(dialect), FP(prog) {
    MakeBuiltins();
  }
  void Program(const TAstProgram& ast);

 private:
  // ---- types ----
  const TType* NewType(TTypeKind kind, const char* name, uint8_t bits = 64, bool sign = true);
  void MakeBuiltins();
  const TType* ClassType(const TScriptClass* cls);
  // A type the language has built in (Integer, String, ...) by its
  // upper-case name; nullptr when there is none.
  const TType* BuiltinType(const std::string& u) const;
  const TType* TypeByName(const std::string& name, const TSrcPos& pos);
  TType& AddType(TTypeKind kind, const std::string& name);
  // The type as written; name names an enumeration or record of a type
  // section (whose values it declares).
  const TType* Type(const TAstType* t, const std::string& name = std::string());

  // ---- constants ----
  TValue ConstValue(const TAstExpr& e, const TType** type = nullptr);
  int64_t ConstInt(const TAstExpr& e);
  TExprP MakeConst(TValue v, const TType* t, const TSrcPos& pos);
  // The constant node of an integer of type t.
  TExprP IntConst(int64_t v, const TType* t, const TSrcPos& pos);

  // Evaluates a node whose operands are all constant.
  TExprP Fold(TExprP e);
  static bool IsConstNode(const TExprP& e) { return e && e->IsConst; }

  // ---- declarations ----
  void Declare(const std::string& name, TSym sym, const TSrcPos& pos);
  int NewSlot(const TType* t);
  void Decls(const TAstDecls& d, std::vector<std::pair<int, TValue>>* inits);
  // A type of a type section (declared once, when first used).
  void DeclareType(const TAstTypeDecl& t);
  // The constant value of an initial value or typed constant of type want.
  TValue Initial(const TAstExpr& e, const TType* want);
  void Params(const TAstRoutine& r, std::vector<TParamInfo>& out);
  void Bodies(const TAstDecls& d);
  void RoutineBody(const TAstRoutine& ast, TRoutine* rt);

  // ---- type checks ----
  void CheckAssign(const TType* dst, const TType* src, const TSrcPos& pos);
  bool IsDescendant(const TScriptClass* c, const TScriptClass* base);

  // ---- names ----
  struct TFound {
    TSym* Sym = nullptr;
    TScope* Scope = nullptr;
  };
  TFound FindSym(const std::string& u);
  TExprP VarNode(const TSym& s, const TSrcPos& pos);
  TExprP WithObject(const TWithItem& w, const TSrcPos& pos);
  const TScriptProperty* FindProp(const TScriptClass* c, const std::string& u);
  const TScriptRoutine* FindMethod(const TScriptClass* c, const std::string& u);
  const TScriptIndexProperty* FindIndexProp(const TScriptClass* c, const std::string& u);
  const TScriptClass* Parent(const TScriptClass* c);
  bool HasMember(const TType* t, const std::string& u);

  // A name, with the arguments of a call when args is given.
  TExprP Name(const TAstExpr& e, const std::vector<TAstExprP>* args, const TSrcPos& callPos);
  TExprP CallRoutine(TRoutine* r, const std::vector<TAstExprP>* args, const TSrcPos& pos);
  bool IsLValue(TExpr& x);
  // A call of a host function or method (obj: its object).
  TExprP HostCall(TExprP obj, const TScriptRoutine& routine, const std::vector<TAstExprP>* args, const TSrcPos& pos);

  // [a, b, ...] for an "array of const" parameter.
  TExprP OpenArray(const TAstExpr& e);

  // obj.Name, with the arguments of a call when args is given.
  TExprP Member(TExprP obj, const std::string& name, const TSrcPos& pos, const std::vector<TAstExprP>* args,
                const TSrcPos& callPos);
  // obj.Name, obj.Name(args) or, with index, obj.Name[args] on a Variant.
  std::unique_ptr<TLateMember> LateMember(TExprP obj, const std::string& u, const TSrcPos& pos,
                                          const std::vector<TAstExprP>* args, bool index = false);

  // The object and index property of obj.Name[...] or of a bare Name inside
  // "with"; nullptr when the expression is no index property (obj is then
  // set only when it is a Variant, whose members are bound at run time).
  const TScriptIndexProperty* IndexProp(const TAstExpr& e, TExprP& obj);
  TExprP Index(const TAstExpr& e);
  TExprP Call(const TAstExpr& e);
  // The field of a record.
  TExprP Field(TExprP rec, const std::string& name, const TSrcPos& pos);
  // Whether the arguments of callee(...) are indexes (Basic's a(i), m(1, 2),
  // Obj.Items(i)): callee is a variable, a constant, an index property or a
  // field, not a routine.
  bool ParenIndexes(const TAstExpr& callee);
  // call as an index: callee[args].
  const TAstExpr& AsIndex(const TAstExpr& call);

  // ---- intrinsics ----
  TIntrinsic IntrinsicOf(const std::string& u);
  std::vector<TExprP> Args(const TAstExpr& e, const std::vector<TAstExprP>* args, size_t min, size_t max);

  // The node of an intrinsic, folded when all its operands are constant.
  TExprP IntrinsicNode(const TType* t, const TSrcPos& pos, std::vector<TExprP> args, TIntrinsicFn fn);
  void NeedType(const TExprP& x, bool ok, const char* what);
  TExprP Intrinsic(TIntrinsic in, const TAstExpr& e, const std::vector<TAstExprP>* args);
  // The upper or lower bound of dimension dim (from 1) of an array at run time.
  TExprP Bound(TExprP arr, int dim, bool upper, const TSrcPos& pos);
  TExprP SetArrayLength(std::vector<TExprP> a, const TSrcPos& pos);

  // ---- expressions ----
  TExprP Expr(const TAstExpr& e);

  template <template <TOp> class N, TOp OP>
  TExprP Make2(TExprP l, TExprP r, const TType* t, const TSrcPos& pos) {
    auto n = New<N<OP>>();
    n->Pos = pos;
    n->Type = t;
    n->L = std::move(l);
    n->R = std::move(r);
    return n;
  }

  template <template <TOp> class N, TOp OP>
  TExprP MakeInt(TExprP l, TExprP r, const TType* t, const TSrcPos& pos) {
    auto n = New<N<OP>>();
    n->Pos = pos;
    n->Type = t;
    n->L = std::move(l);
    n->R = std::move(r);
    n->SetConstRight();
    return n;
  }

  template <template <TOp> class N>
  TExprP Cmp(TOp op, TExprP l, TExprP r, const TSrcPos& pos) {
    switch (op) {
      case TOp::Eq: return Make2<N, TOp::Eq>(std::move(l), std::move(r), FBool, pos);
      case TOp::Ne: return Make2<N, TOp::Ne>(std::move(l), std::move(r), FBool, pos);
      case TOp::Lt: return Make2<N, TOp::Lt>(std::move(l), std::move(r), FBool, pos);
      case TOp::Gt: return Make2<N, TOp::Gt>(std::move(l), std::move(r), FBool, pos);
      case TOp::Le: return Make2<N, TOp::Le>(std::move(l), std::move(r), FBool, pos);
      default: return Make2<N, TOp::Ge>(std::move(l), std::move(r), FBool, pos);
    }
  }
  TExprP CmpInt(TOp op, TExprP l, TExprP r, const TSrcPos& pos);
  TExprP IntOp(TOp op, TExprP l, TExprP r, const TSrcPos& pos);
  TExprP Binary(const TAstExpr& e);

  // An integer as the truth of C's logical operators (not 0); other values
  // stay as they are.
  TExprP Truth(TExprP x);

  // The value as text; strings stay as they are.
  TExprP AsString(TExprP x);
  TExprP BinaryNode(TOp op, TExprP l, TExprP r, const TSrcPos& pos);
  TExprP Unary(const TAstExpr& e);
  TExprP InSet(const TAstExpr& e);
  // e, or for want the elements of an array the text gives, (1, 2) or {1, 2}.
  TExprP Typed(const TAstExpr& e, const TType* want);
  TExprP ArrayLiteral(const TAstExpr& e, const TType* want);
  TExprP Conditional(const TAstExpr& e);
  TExprP IsOp(const TAstExpr& e);

  // ---- statements ----
  TStmtP Stmt(const TAstStmt& s);
  TStmtP List(const std::vector<TAstStmtP>& list, const TSrcPos& pos);
  TStmtP Flow(TFlow fl);
  TStmtP StmtNode(const TAstStmt& s);
  TExprP Condition(const TAstExpr& e);
  TStmtP CallStmt(const TAstExpr& e);
  TStmtP IncDec(const TAstExpr& e, bool dec);

  // The Result variable when name is a function being compiled (assignment
  // to the function's name).
  TSym* FunctionResult(const std::string& u);
  TStmtP Assign(const TAstExpr& target, const TAstExpr& value, const TSrcPos& pos);
  TStmtP PropSet(TExprP obj, const TAstExpr& target, const std::string& u, const TAstExpr& value, const TSrcPos&);
  TStmtP MakeAssign(TExprP target, TExprP value, const TSrcPos& vpos);
  TStmtP For(const TAstStmt& s);
  TStmtP CountingLoop(const TAstStmt& s);
  bool MayChange(const TAstExpr& e, const std::vector<std::string>& names, bool calls);
  bool MayChange(const TAstStmt& s, const std::vector<std::string>& names, bool calls);
  TStmtP Case(const TAstStmt& s);
  TStmtP TryExcept(const TAstStmt& s);
  TStmtP With(const TAstStmt& s);

  // A host function of the script's names or of its language's.
  const TScriptRoutine* FindFunction(const std::string& u) const;

  const TScriptLibrary& FNames;
  const TScriptLibrary* FDialect;
  TProgram& FP;
  std::map<std::string, const TType*> FTypes;
  std::map<const TScriptClass*, const TType*> FClassTypes;
  const TType *FInteger, *FInt64, *FBool, *FDouble, *FStr, *FChar, *FVariant, *FVoid, *FNil, *FExc;
  TScope* FCur = nullptr;
  std::map<std::string, const TAstTypeDecl*> FPendingTypes;  // of the declarations being compiled
  std::vector<TAstExprP> FMadeAst;                           // syntax the compiler made (AsIndex)
  std::vector<TWithItem> FWith;
  int FLoops = 0;
  int FSwitches = 0;  // enclosing cases that BREAK leaves
  int FExcept = 0;
};

}  // namespace script
