// The syntax tree every script language is parsed into. It carries no
// meaning of its own: the compiler binds its names and types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace script {

struct TSrcPos {
  int Line = 0;
  int Col = 0;
};

// A compile error with its place.
struct ECompile {
  std::string Message;
  TSrcPos Pos;
};

enum class TOp : uint8_t {
  Add, Sub, Mul, FDiv, IDiv, Mod, And, Or, Xor, Shl, Shr,
  Eq, Ne, Lt, Gt, Le, Ge, In, Is, Not, Neg, Plus,
  Div,     // integer division of integers, else float division (C's /)
  Concat,  // both operands as text, joined (Basic's &)
  LNot, LAnd, LOr,  // NOT, AND, OR taking an integer operand as its truth, not 0 (C's !, &&, ||)
  Truth,            // an integer as its truth, other values as they are (C's conditions)
  Pow               // the power as a float (Basic's ^)
};

struct TAstExpr;
struct TAstStmt;
struct TAstType;
using TAstExprP = std::unique_ptr<TAstExpr>;
using TAstStmtP = std::unique_ptr<TAstStmt>;
using TAstTypeP = std::unique_ptr<TAstType>;

// The type name an "array of const" parameter carries: the open array of
// values a host function takes, written [a, b, ...] in the call.
inline constexpr const char kArrayOfConst[] = "array of const";

struct TAstVar;

// A type as written: a name, an array with its bounds per dimension, a
// dynamic array (no bounds), an enumeration or a record.
struct TAstType {
  TSrcPos Pos;
  std::string Name;  // empty for the other forms
  std::vector<std::pair<TAstExprP, TAstExprP>> Dims;
  TAstTypeP Elem;  // arrays
  bool Dynamic = false;  // an array without bounds: its length is set at run time
  std::vector<std::pair<std::string, TSrcPos>> EnumNames;  // an enumeration's values, from 0
  bool IsRecord = false;
  std::vector<TAstVar> Fields;  // a record's fields
};

enum class TExprKind : uint8_t {
  Int, Float, Str, Nil, Name, Member, Index, Call, Binary, Unary, Set, Range,
  ArrayLit,  // the elements of an array in Args: (1, 2, 3) of a typed constant, {1, 2, 3} of C
  Cond       // Left ? Args[0] : Args[1]
};

struct TAstExpr {
  TExprKind Kind;
  TSrcPos Pos;
  int64_t IntVal = 0;
  double FloatVal = 0;
  std::string Text;  // string value, identifier or member name
  TOp Op = TOp::Add;
  TAstExprP Left, Right;  // operands; object of Member/Index; callee of Call; Range bounds
                          // (a case label "Is >= x" is a Binary without Left)
  std::vector<TAstExprP> Args;  // Index and Call arguments, Set and ArrayLit elements
  bool ParenIndex = false;      // Call: the arguments may also be indexes, a(i) (Basic)
  TAstExpr(TExprKind kind, TSrcPos pos) : Kind(kind), Pos(pos) {}
};

enum class TStmtKind : uint8_t {
  Empty, Block, Assign, Call, If, Case, For, While, Repeat, Break, Continue, Exit,
  TryExcept, TryFinally, Raise, With
};

struct TAstCaseBranch {
  std::vector<TAstExprP> Labels;  // values, Range, or Binary without Left ("Is >= 10")
  TAstStmtP Body;
  bool IsDefault = false;  // the default branch in its place among the others (FallThrough)
};

struct TAstHandler {
  TSrcPos Pos;
  std::string VarName;   // may be empty
  std::string TypeName;
  TAstStmtP Body;
};

struct TAstStmt {
  TStmtKind Kind;
  TSrcPos Pos;
  TAstExprP Target;  // Assign target, For variable
  TAstExprP Value;   // Assign value, Call, conditions, For start, Case selector, Raise/Exit value
  TAstExprP Limit;   // For end
  bool Down = false;
  std::vector<TAstStmtP> Body;  // Block, Repeat, try part
  std::vector<TAstStmtP> Else;  // except part without handlers, finally part, case else, handlers' else,
                                // While: the step run after each round, also after CONTINUE
  bool Breakable = false;       // Case: BREAK leaves the case (C's switch)
  bool FallThrough = false;     // Case: a branch goes on into the next one (C's switch)
  TAstStmtP Then, ElseStmt;     // If; Then is also the body of For, While, With
  std::vector<TAstCaseBranch> Branches;
  std::vector<TAstHandler> Handlers;
  std::vector<TAstExprP> Objects;  // With
  TAstStmt(TStmtKind kind, TSrcPos pos) : Kind(kind), Pos(pos) {}
};

enum class TParamMode : uint8_t { Value, Var, Const };

struct TAstParam {
  TSrcPos Pos;
  std::string Name;
  TAstTypeP Type;  // none: untyped (Variant)
  TParamMode Mode = TParamMode::Value;
  TAstExprP Default;
};

struct TAstVar {
  TSrcPos Pos;
  std::string Name;
  TAstTypeP Type;
  TAstExprP Init;
};

struct TAstConst {
  TSrcPos Pos;
  std::string Name;
  TAstTypeP Type;  // optional
  TAstExprP Value;
};

struct TAstRoutine;

struct TAstTypeDecl {
  TSrcPos Pos;
  std::string Name;
  TAstTypeP Type;
};

struct TAstDecls {
  std::vector<TAstTypeDecl> Types;
  std::vector<TAstConst> Consts;
  std::vector<TAstVar> Vars;
  std::vector<std::unique_ptr<TAstRoutine>> Routines;
};

struct TAstRoutine {
  TSrcPos Pos;
  std::string Name;
  bool IsFunction = false;
  std::vector<TAstParam> Params;
  TAstTypeP Result;
  TAstDecls Decls;
  TAstStmtP Body;  // none for a declaration alone
};

struct TAstProgram {
  TAstDecls Decls;
  TAstStmtP Main;  // none when the script has no main block
};

}  // namespace script
