/*
 * Turns the lines of a Basic script into the syntax tree shared by the script languages.
 * TBasicParser draws tokens from TBasicLexer and descends from statements to expressions, with the
 * token being looked at in FTok. Statements outside routines gather in the main block, while
 * declarations go to the list FDecls points at, which Routine switches for the length of a body.
 * Forms the tree does not have are rewritten on the way: For becomes a While, ReDim becomes
 * length-setting calls and New becomes a call of Create. A ReDim can also change the type and the
 * Dim statement of an array read earlier.
 */
#include "platform/script/basic_parser.h"

#include <cctype>
#include <iterator>
#include <map>
#include <utility>

#include "platform/rtl/str_utils.h"
#include "platform/script/parse_base.h"

namespace script {
namespace {

// Statements end at the line end: the lexer gives a "\n" symbol there.
class TBasicLexer : TLexerBase {
 public:
  explicit TBasicLexer(const std::vector<std::string>& lines) : TLexerBase(lines) {}

  TToken Next() {
    if (AtEnd()) return EndToken();
    while (FCol < static_cast<int>(Line().size()) && static_cast<unsigned char>(Ch()) <= ' ') FCol++;
    TToken t;
    t.Pos = Here();
    char c = Ch();
    // A blank line, the blanks after a statement and an apostrophe comment all end up here, so the
    // parser sees the same line-end symbol for each.
    if (FCol >= static_cast<int>(Line().size()) || c == '\'') return LineEnd(t);
    static const char* const kSyms[] = {"<>", "<=", ">=", "+", "-", "*", "/", "\\", "&", "=",
                                        "<",  ">",  "(",  ")", "[", "]", ",", ".",  ":", "^"};
    if (c == '"') {
      String(t);
    } else {
      Scan(t, "&H", kSyms, std::size(kSyms));
      // The word is compared after it has been scanned whole, so a name that merely begins with
      // REM stays a name.
      if (t.Kind == TTok::Ident && t.Upper == "REM") return LineEnd(t);
    }
    return t;
  }

 private:
  TToken LineEnd(TToken& t) {
    // The position is one column past the last character, counted from 1, and must be taken before
    // FLine moves on: a line of 10 characters gives column 11.
    t.Pos = {FLine + 1, static_cast<int>(Line().size()) + 1};
    t.Kind = TTok::Sym;
    t.Text = "\n";
    FLine++;
    FCol = 0;
    return t;
  }

  // "text" with "" inside.
  void String(TToken& t) {
    t.Kind = TTok::Str;
    FCol++;
    for (;;) {
      // The limit is the current line, so a text cannot run on into the next one; the error points
      // at the opening quote.
      if (FCol >= static_cast<int>(Line().size())) throw ECompile{"Unterminated string", t.Pos};
      char c = Line()[FCol++];
      if (c == '"') {
        // The character after a quote decides: a second quote makes a pair that adds one quote to
        // the text, anything else means the text has ended. So "a""b" is read as a"b.
        if (Ch() != '"') return;
        FCol++;
      }
      t.Text += c;
    }
  }
};

const std::pair<const char*, const char*> kTypeNames[] = {{"LONG", "Int64"}, {"OBJECT", "Variant"}};

class TBasicParser : public TParserBase {
 public:
  explicit TBasicParser(const std::vector<std::string>& lines) : FLex(lines) {
    FParenIndex = true;
    // The first token is fetched here and not in the base class, whose constructor could reach
    // neither this class's Lex nor FLex. Program relies on FTok being filled.
    Advance();
  }

  std::unique_ptr<TAstProgram> Program() {
    auto prog = std::make_unique<TAstProgram>();
    prog->Main = std::make_unique<TAstStmt>(TStmtKind::Block, TSrcPos{1, 1});
    // Both start at the script's declarations. FDecls is moved by Routine, while FProgDecls stays,
    // so that a routine can still look up the script's variables.
    FDecls = FProgDecls = &prog->Decls;
    for (;;) {
      SkipLineEnds();
      if (FTok.Kind == TTok::End) break;
      if (IsWord("IMPORTS")) throw ECompile{"units are not supported", FTok.Pos};
      if (IsWord("SUB") || IsWord("FUNCTION")) {
        Routine();
      } else {
        prog->Main->Body.push_back(Stmt());
      }
      // Needed after a routine as well as after a statement: whatever follows must be parted from
      // it by a line end or a colon.
      EndOfStatement();
    }
    return prog;
  }

 private:
  TToken Lex() override { return FLex.Next(); }
  bool IsReserved(const std::string& u) const override {
    // REDIM, PRESERVE, WEND, SET, CALL, IS and NEW are not in this list. Stmt and Primary
    // therefore look at the token after REDIM, SET, CALL or NEW before they treat it as a keyword,
    // so that "set = 1" can still assign to a variable.
    static const char* const kWords[] = {"AND",      "AS",  "BYREF",   "BYVAL",  "CASE", "CATCH", "CONST",   "CONTINUE",
                                         "DIM",      "DO",  "ELSE",    "ELSEIF", "END",  "EXIT",  "FINALLY", "FOR",
                                         "FUNCTION", "IF",  "IMPORTS", "LOOP",   "MOD",  "NEXT",  "NIL",     "NOT",
                                         "NOTHING",  "OR",  "RETURN",  "SELECT", "STEP", "SUB",   "THEN",    "THROW",
                                         "TO",       "TRY", "UNTIL",   "WHILE",  "XOR"};
    return OneOf(u, kWords);
  }

  bool AtLineEnd() const { return IsSym("\n") || FTok.Kind == TTok::End; }
  bool AtStatementEnd() const { return AtLineEnd() || IsSym(":"); }
  void SkipLineEnds() {
    while (IsSym("\n") || IsSym(":")) Advance();
  }
  void EndOfStatement() {
    if (!AtStatementEnd()) Fail("End of line");
    // The end token is left in place, because the loops that read statements test for it to stop.
    if (FTok.Kind != TTok::End) Advance();
  }

  // Statements up to one that ends the list (END, ELSE, LOOP...); stop
  // tells which.
  template <typename F>
  void Statements(std::vector<TAstStmtP>& list, F stop) {
    for (;;) {
      SkipLineEnds();
      // The word that stops the list stays in FTok for the caller to check. END stops here
      // whatever the caller's test says, and so does the end of the script; a block left open is
      // then reported by the caller's ExpectEnd or ExpectWord.
      if (FTok.Kind == TTok::End || IsWord("END") || stop()) return;
      list.push_back(Stmt());
      EndOfStatement();
    }
  }
  void StatementsToEnd(std::vector<TAstStmtP>& list) {
    Statements(list, [] { return false; });
  }
  TAstStmtP BlockOf(const TSrcPos& pos, std::vector<TAstStmtP> list) {
    auto b = std::make_unique<TAstStmt>(TStmtKind::Block, pos);
    b->Body = std::move(list);
    return b;
  }
  void ExpectEnd(const char* what) {
    ExpectWord("END");
    ExpectWord(what);
  }

  // --- declarations ---
  TAstTypeP AsType() {
    // A declaration without AS is a Variant. This holds for variables, parameters and function
    // results alike, as they all come through here.
    if (!IsWord("AS")) return NamedType("Variant", FTok.Pos);
    Advance();
    TSrcPos pos = FTok.Pos;
    return NamedType(EngineTypeName(ExpectIdent(), kTypeNames), pos);
  }

  // name[n, m] [as Type]: an array of n x m elements; name(n, m) [as Type]:
  // a dynamic array with the upper bounds n and m (bounds holds them, an
  // empty list for name()).
  TAstTypeP DeclaredType(std::vector<TAstExprP>* bounds = nullptr) {
    std::vector<TAstExprP> counts;
    if (IsSym("[")) {
      Advance();
      ExprList(counts, "]");
    }
    std::vector<TAstExprP> upper;
    size_t dims = 0;
    // Parentheses are read just for a caller that can take the bounds, and not after brackets. For
    // "a(3, 4) as Long", upper gets 3 and 4, dims is 2 and the type is a dynamic array of dynamic
    // arrays of Int64.
    if (bounds && counts.empty() && IsSym("(")) {
      Advance();
      if (IsSym(")")) {
        Advance();
        // Empty parentheses still mean one dimension, with no bound to give it a length.
        dims = 1;
      } else {
        ExprList(upper, ")");
        dims = upper.size();
      }
    }
    TAstTypeP t = DynamicArrayOf(AsType(), dims);
    if (bounds) *bounds = std::move(upper);
    return counts.empty() ? std::move(t) : ZeroBasedArray(std::move(t), std::move(counts));
  }

  // Dims nested dynamic arrays of Elem (Elem itself for 0).
  static TAstTypeP DynamicArrayOf(TAstTypeP elem, size_t dims) {
    // Builds from the inside out: the array made in one round is the element type of the next. The
    // position is copied before elem is moved away.
    for (size_t i = 0; i < dims; i++) {
      auto a = std::make_unique<TAstType>();
      a->Pos = elem->Pos;
      a->Dynamic = true;
      a->Elem = std::move(elem);
      elem = std::move(a);
    }
    return elem;
  }

  // SetLength of name to the upper bounds + 1 (a hidden name a script
  // cannot take for itself).
  TAstStmtP Resize(const std::string& name, const TSrcPos& pos, std::vector<TAstExprP> bounds) {
    auto call = std::make_unique<TAstExpr>(TExprKind::Call, pos);
    call->Left = NameExpr(" SETLENGTH", pos);
    call->Args.push_back(NameExpr(name, pos));
    for (auto& b : bounds) {
      TSrcPos p = b->Pos;
      // Arrays start at 0, so an upper bound of 10 means 11 elements. The addition goes into the
      // tree because the bound may be an expression whose value is known at run time.
      call->Args.push_back(BinaryExpr(TOp::Add, std::move(b), IntExpr(1, p), p));
    }
    auto s = std::make_unique<TAstStmt>(TStmtKind::Call, pos);
    s->Value = std::move(call);
    return s;
  }

  TAstStmtP Dim() {
    auto b = std::make_unique<TAstStmt>(TStmtKind::Block, FTok.Pos);
    Advance();
    for (;;) {
      TSrcPos pos = FTok.Pos;
      std::string name = ExpectIdent();
      std::vector<TAstExprP> bounds;
      TAstTypeP t = DeclaredType(&bounds);
      if (!t->Dims.empty()) {
        // The place where a ReDim further on sets the array's first length.
        b->Body.push_back(std::make_unique<TAstStmt>(TStmtKind::Block, pos));
        // The key holds the declaration list as well as the name, so a local array and a script
        // array of the same name stay apart. The stored pointer is to the statement itself, which
        // stays where it is when the body's vector grows or the block is moved into another list.
        FBracketDims[{FDecls, UpperCase(name)}] = b->Body.back().get();
      }
      DeclareVar(*FDecls, name, pos, std::move(t));
      // The length is set where the Dim stands, and before the initial value below is assigned.
      if (!bounds.empty()) b->Body.push_back(Resize(name, pos, std::move(bounds)));
      if (IsSym("=")) {
        TSrcPos eq = FTok.Pos;
        Advance();
        // An initial value becomes an ordinary assignment in the body and not the declaration's
        // Init, so it is carried out whenever the Dim statement is reached.
        b->Body.push_back(AssignStmt(NameExpr(name, pos), Expr(), eq));
      }
      if (!IsSym(",")) return b;
      Advance();
    }
  }

  // ReDim [Preserve] name(n, m) [as Type], ...: new upper bounds;
  // name[n, m] [as Type]: new element counts, as Dim takes them. Without
  // Preserve the elements start empty. A name not declared yet is declared;
  // an array of a bracket Dim becomes a dynamic array that Dim gives its
  // first length.
  TAstStmtP ReDim() {
    auto b = std::make_unique<TAstStmt>(TStmtKind::Block, FTok.Pos);
    Advance();
    bool preserve = IsWord("PRESERVE");
    if (preserve) Advance();
    for (;;) {
      TSrcPos pos = FTok.Pos;
      std::string name = ExpectIdent();
      std::vector<TAstExprP> bounds;
      TAstTypeP t;
      if (IsSym("[")) {
        Advance();
        std::vector<TAstExprP> counts;
        ExprList(counts, "]");
        for (auto& n : counts) {
          TSrcPos p = n->Pos;
          // Brackets give counts but Resize expects upper bounds and adds 1 again: a[5] goes in as
          // 5 - 1 and comes out as 5 elements.
          bounds.push_back(BinaryExpr(TOp::Sub, std::move(n), IntExpr(1, p), p));
        }
        t = DynamicArrayOf(AsType(), bounds.size());
      } else {
        if (!IsSym("(")) Fail("'('");
        t = DeclaredType(&bounds);
        // ReDim has to state a length, so the empty parentheses that Dim accepts are refused.
        if (bounds.empty()) Fail("Expression");
      }
      // The type written in the ReDim is used just for a new name. An array already declared keeps
      // its element type, and t is dropped.
      if (!Declared(name))
        DeclareVar(*FDecls, name, pos, std::move(t));
      else
        MakeResizable(name);
      if (!preserve) {
        std::vector<TAstExprP> none;
        // An upper bound of -1 makes the length 0. This first call drops the old elements, so the
        // second one, with the real bounds, has nothing to carry over.
        none.push_back(IntExpr(-1, pos));
        b->Body.push_back(Resize(name, pos, std::move(none)));
      }
      b->Body.push_back(Resize(name, pos, std::move(bounds)));
      if (!IsSym(",")) return b;
      Advance();
    }
  }

  void Const() {
    Advance();
    for (;;) {
      TAstConst c;
      c.Pos = FTok.Pos;
      c.Name = ExpectIdent();
      if (IsWord("AS")) c.Type = AsType();
      Expect("=");
      c.Value = Expr();
      // A constant goes to the declarations alone; Stmt returns an empty statement in its place,
      // as its callers expect one.
      FDecls->Consts.push_back(std::move(c));
      if (!IsSym(",")) return;
      Advance();
    }
  }

  // sub Name[(params)] ... end sub, function Name[(params)] [as Type] ... end function
  void Routine() {
    bool isFunction = IsWord("FUNCTION");
    Advance();
    auto r = std::make_unique<TAstRoutine>();
    r->Pos = FTok.Pos;
    r->Name = ExpectIdent();
    r->IsFunction = isFunction;
    if (IsSym("(")) {
      Advance();
      Commas(")", [&] { Param(*r); });
    }
    if (isFunction) r->Result = AsType();
    TAstDecls* saved = FDecls;
    // From here on Dim, Const and the hidden loop variables declare into the routine. FRoutine
    // makes its parameters visible to Declared and MakeResizable.
    FDecls = &r->Decls;
    FRoutine = r.get();
    auto body = std::make_unique<TAstStmt>(TStmtKind::Block, FTok.Pos);
    StatementsToEnd(body->Body);
    ExpectEnd(isFunction ? "FUNCTION" : "SUB");
    r->Body = std::move(body);
    // Restored before the routine is stored, since the line that stores it goes through FDecls and
    // would otherwise put the routine into its own declarations. FRoutine can simply become null:
    // Routine is called from Program alone, so routines do not nest.
    FDecls = saved;
    FRoutine = nullptr;
    FDecls->Routines.push_back(std::move(r));
  }

  // [byval|byref] name[[n]] [as Type] [= default]; name() [as Type] is an
  // array, passed by reference.
  void Param(TAstRoutine& r) {
    TAstParam p;
    if (IsWord("BYREF")) {
      p.Mode = TParamMode::Var;
      Advance();
    } else if (IsWord("BYVAL")) {
      Advance();
    }
    p.Pos = FTok.Pos;
    p.Name = ExpectIdent();
    std::vector<TAstExprP> bounds;
    TSrcPos paren = FTok.Pos;
    // Has to be noted before DeclaredType consumes the parenthesis, because afterwards name() can
    // no longer be told from a plain name by the bounds.
    bool array = IsSym("(");
    p.Type = DeclaredType(&bounds);
    if (!bounds.empty()) throw ECompile{"An array parameter has no bounds", paren};
    // Overrides the mode read above, so an array parameter is by reference even after BYVAL.
    if (array) p.Mode = TParamMode::Var;
    if (IsSym("=")) {
      Advance();
      p.Default = Expr();
    }
    r.Params.push_back(std::move(p));
  }

  // --- statements ---
  TAstStmtP Stmt() {
    TNest nest(*this);
    TSrcPos pos = FTok.Pos;
    if (IsWord("DIM")) return Dim();
    if (IsWord("REDIM") && Peek().Kind == TTok::Ident) return ReDim();
    if (IsWord("CONST")) {
      Const();
      return std::make_unique<TAstStmt>(TStmtKind::Empty, pos);
    }
    if (IsWord("IF")) {
      Advance();
      return If(pos);
    }
    if (IsWord("FOR")) return For();
    if (IsWord("DO")) return Do();
    if (IsWord("WHILE")) {
      // while c ... end while, or while c ... wend
      Advance();
      auto s = std::make_unique<TAstStmt>(TStmtKind::While, pos);
      s->Value = Expr();
      std::vector<TAstStmtP> body;
      // END WHILE needs no test here, as Statements stops at END by itself.
      Statements(body, [this] { return IsWord("WEND"); });
      if (IsWord("WEND"))
        Advance();
      else
        ExpectEnd("WHILE");
      s->Then = BlockOf(pos, std::move(body));
      return s;
    }
    if (IsWord("SELECT")) return Select();
    if (IsWord("TRY")) return Try();
    if (IsWord("RETURN") || IsWord("THROW")) {
      auto s = std::make_unique<TAstStmt>(IsWord("RETURN") ? TStmtKind::Exit : TStmtKind::Raise, pos);
      Advance();
      // The value is optional. The test for ELSE serves the one-line form "if a then return else b
      // = 1", where ELSE would otherwise be read as the value.
      if (!AtStatementEnd() && !IsWord("ELSE")) s->Value = Expr();
      return s;
    }
    if (IsWord("EXIT") || IsWord("CONTINUE")) {
      bool exit = IsWord("EXIT");
      Advance();
      if (exit && (IsWord("SUB") || IsWord("FUNCTION"))) {
        Advance();
        // Gives the same statement as a RETURN without a value.
        return std::make_unique<TAstStmt>(TStmtKind::Exit, pos);
      }
      if (!IsWord("FOR") && !IsWord("DO") && !IsWord("WHILE")) Fail(exit ? "'SUB'" : "'FOR'");
      Advance();
      return std::make_unique<TAstStmt>(exit ? TStmtKind::Break : TStmtKind::Continue, pos);
    }
    // Set x = ... assigns as x = ... does; Call P(a) calls as P(a) does.
    bool call = false;
    if ((IsWord("SET") || IsWord("CALL")) && Peek().Kind == TTok::Ident) {
      call = IsWord("CALL");
      Advance();
    }
    if (!IsName()) Fail("Statement");
    TAstExprP target = Designator();
    if (IsSym("=") && !call) {
      Advance();
      return AssignStmt(std::move(target), Expr(), pos);
    }
    auto s = std::make_unique<TAstStmt>(TStmtKind::Call, pos);
    // Designator has already turned "P (a)" into a call, so after a call just a comma means that
    // more arguments follow. After a bare name anything up to the end of the statement or ELSE is
    // an argument: "P 1, 2" gets here with FTok at 1. A statement begun with CALL takes no
    // arguments without parentheses.
    bool args = target->Kind == TExprKind::Call ? IsSym(",") : !AtStatementEnd() && !IsWord("ELSE");
    if (!call && args) target = Arguments(std::move(target));
    s->Value = std::move(target);
    return s;
  }

  // A Sub called without parentheses: P a, b. An argument in parentheses
  // first, P (a), b, is read as P(a) and the rest follows it.
  TAstExprP Arguments(TAstExprP callee) {
    auto c = std::make_unique<TAstExpr>(TExprKind::Call, FTok.Pos);
    // For "P (a), b" the call already read holds a. Its callee and arguments move into the new
    // call and the loop adds b, which gives P(a, b) and not a call on the result of P(a).
    if (callee->Kind == TExprKind::Call && IsSym(",")) {
      c->Pos = callee->Pos;
      c->Args = std::move(callee->Args);
      c->Left = std::move(callee->Left);
      Advance();
    } else {
      c->Left = std::move(callee);
    }
    for (;;) {
      c->Args.push_back(Expr());
      if (!IsSym(",")) break;
      Advance();
    }
    return c;
  }

  // After IF or ELSEIF: the block form ends with END IF, the one-line form
  // at the line end.
  TAstStmtP If(const TSrcPos& pos) {
    auto s = std::make_unique<TAstStmt>(TStmtKind::If, pos);
    s->Value = Expr();
    ExpectWord("THEN");
    // Anything on the line after THEN selects the one-line form, which has no END IF and leaves
    // the line end for the caller's EndOfStatement.
    if (!AtLineEnd()) {
      std::vector<TAstStmtP> then;
      OneLine(then);
      s->Then = BlockOf(pos, std::move(then));
      // In "if a then if b then x else y" the inner If is read by OneLine first and takes the
      // ELSE, so an ELSE belongs to the nearest If.
      if (IsWord("ELSE")) s->ElseStmt = ElsePart([this](std::vector<TAstStmtP>& l) { OneLine(l); });
      return s;
    }
    auto stop = [this] { return IsWord("ELSE") || IsWord("ELSEIF"); };
    std::vector<TAstStmtP> then;
    Statements(then, stop);
    s->Then = BlockOf(pos, std::move(then));
    if (IsWord("ELSEIF")) {
      TSrcPos ep = FTok.Pos;
      Advance();
      // The rest of the chain is read as a nested If in the else part. The innermost one consumes
      // the single END IF, which is why this level returns without expecting another.
      s->ElseStmt = If(ep);
      return s;
    }
    if (IsWord("ELSE")) s->ElseStmt = ElsePart([this](std::vector<TAstStmtP>& l) { StatementsToEnd(l); });
    ExpectEnd("IF");
    return s;
  }

  // ELSE and the statements read by list.
  template <typename F>
  TAstStmtP ElsePart(F list) {
    TSrcPos pos = FTok.Pos;
    Advance();
    std::vector<TAstStmtP> other;
    list(other);
    return BlockOf(pos, std::move(other));
  }

  // Statements joined by ':' up to ELSE or the line end.
  void OneLine(std::vector<TAstStmtP>& list) {
    for (;;) {
      list.push_back(Stmt());
      if (!IsSym(":")) return;
      Advance();
      // A colon may be the last thing before ELSE or the line end; without this test Stmt would be
      // asked for a statement that is not there.
      if (AtLineEnd() || IsWord("ELSE")) return;
    }
  }

  // for v = a to b [step s] ... next [v]: a loop that adds the step after
  // each round; a limit or step other than a literal is taken once, before
  // the first round.
  TAstStmtP For() {
    TSrcPos pos = FTok.Pos;
    Advance();
    auto outer = std::make_unique<TAstStmt>(TStmtKind::Block, pos);
    TSrcPos vpos = FTok.Pos;
    std::string var = ExpectIdent();
    TSrcPos eq = FTok.Pos;
    Expect("=");
    // The start value is assigned ahead of the limit and step, so a limit that mentions the loop
    // variable sees its new value. "for i = 1 to n step 2" becomes i = 1, a hidden limit = n, then
    // a While on i <= limit with i = i + 2 after each round.
    outer->Body.push_back(AssignStmt(NameExpr(var, vpos), Expr(), eq));
    ExpectWord("TO");
    TAstExprP limit = Once(Expr(), outer->Body, "limit");
    int sign = 1;
    TAstExprP step;
    if (IsWord("STEP")) {
      Advance();
      step = Expr();
      // The sign must be read before Once, which replaces a step that is not a literal by a
      // variable name.
      sign = LiteralSign(*step);
      step = Once(std::move(step), outer->Body, "step");
    } else {
      step = IntExpr(1, pos);
    }
    auto loop = std::make_unique<TAstStmt>(TStmtKind::While, pos);
    // The limit is cloned because a node has one owner and the test below may need it twice.
    auto within = [&](TOp op) { return BinaryExpr(op, NameExpr(var, vpos), CloneExpr(*limit), pos); };
    if (sign > 0) {
      loop->Value = within(TOp::Le);
    } else if (sign < 0) {
      loop->Value = within(TOp::Ge);
    } else {
      // With the direction unknown until run time, the condition tests both: (step >= 0 and v <=
      // limit) or (step < 0 and v >= limit). A step variable holding -2 makes the first half false
      // and leaves v >= limit to decide.
      auto up = BinaryExpr(TOp::And, BinaryExpr(TOp::Ge, CloneExpr(*step), IntExpr(0, pos), pos), within(TOp::Le), pos);
      auto down =
          BinaryExpr(TOp::And, BinaryExpr(TOp::Lt, CloneExpr(*step), IntExpr(0, pos), pos), within(TOp::Ge), pos);
      loop->Value = BinaryExpr(TOp::Or, std::move(up), std::move(down), pos);
    }
    // The addition goes into Else, which a While also runs after CONTINUE; at the end of the body
    // it would be skipped. step is moved here, so its clones have to be made above.
    loop->Else.push_back(
        AssignStmt(NameExpr(var, vpos), BinaryExpr(TOp::Add, NameExpr(var, vpos), std::move(step), pos), pos));
    std::vector<TAstStmtP> body;
    Statements(body, [this] { return IsWord("NEXT"); });
    ExpectWord("NEXT");
    if (IsName()) Advance();
    loop->Then = BlockOf(pos, std::move(body));
    outer->Body.push_back(std::move(loop));
    return outer;
  }

  // 1 or -1 for a literal number of that sign, 0 when not known.
  static int LiteralSign(const TAstExpr& e) {
    // A literal zero counts as 1, which keeps 0 free to mean "not a literal", as Once needs it.
    if (e.Kind == TExprKind::Int) return e.IntVal < 0 ? -1 : 1;
    if (e.Kind == TExprKind::Float) return e.FloatVal < 0 ? -1 : 1;
    // The parser reads -2 as a negation of 2, so this gives -1. An operand that is no literal
    // stays 0 when negated.
    if (e.Kind == TExprKind::Unary && e.Op == TOp::Neg) return -LiteralSign(*e.Left);
    if (e.Kind == TExprKind::Unary && e.Op == TOp::Plus) return LiteralSign(*e.Left);
    return 0;
  }

  // The value itself when it is a literal, else a hidden variable holding it.
  TAstExprP Once(TAstExprP e, std::vector<TAstStmtP>& list, const char* what) {
    if (LiteralSign(*e) != 0) return e;
    TSrcPos pos = e->Pos;
    // The leading blank keeps the name out of a script's reach, and the running number keeps
    // nested loops apart: a first loop with both values hidden uses " limit1" and " step2".
    std::string name = " " + std::string(what) + std::to_string(++FHidden);
    // Variant, because the type of the expression is not known while parsing.
    DeclareVar(*FDecls, name, pos, NamedType("Variant", pos));
    list.push_back(AssignStmt(NameExpr(name, pos), std::move(e), pos));
    return NameExpr(name, pos);
  }

  // do [while|until c] ... loop [while|until c]
  TAstStmtP Do() {
    TSrcPos pos = FTok.Pos;
    Advance();
    // The head asks for the condition to go on and the foot for the condition to stop, matching
    // the While and Repeat statements built from them.
    TAstExprP pre = LoopCondition(false);
    std::vector<TAstStmtP> body;
    Statements(body, [this] { return IsWord("LOOP"); });
    ExpectWord("LOOP");
    TSrcPos footPos = FTok.Pos;
    TAstExprP post = LoopCondition(true);
    if (pre && post) throw ECompile{"Loop condition given twice", footPos};
    if (post) {
      auto s = std::make_unique<TAstStmt>(TStmtKind::Repeat, pos);
      s->Body = std::move(body);
      s->Value = std::move(post);
      return s;
    }
    auto s = std::make_unique<TAstStmt>(TStmtKind::While, pos);
    // A loop without a condition gets True, so it runs until something in the body leaves it.
    s->Value = pre ? std::move(pre) : NameExpr("True", pos);
    s->Then = BlockOf(pos, std::move(body));
    return s;
  }

  // WHILE c or UNTIL c (nullptr when neither follows) as the condition to
  // stop the loop (stop) or to go on with it.
  TAstExprP LoopCondition(bool stop) {
    if (!IsWord("WHILE") && !IsWord("UNTIL")) return nullptr;
    bool isWhile = IsWord("WHILE");
    TSrcPos pos = FTok.Pos;
    Advance();
    TAstExprP c = Expr();
    // The condition is negated when the word and the wanted sense disagree: "do until x" goes on
    // while not x, and "loop while x" stops at not x. "do while x" and "loop until x" are taken as
    // written.
    return isWhile == stop ? Unary(TOp::Not, std::move(c), pos) : std::move(c);
  }

  TAstStmtP Select() {
    TSrcPos pos = FTok.Pos;
    Advance();
    ExpectWord("CASE");
    auto s = std::make_unique<TAstStmt>(TStmtKind::Case, pos);
    s->Value = Expr();
    SkipLineEnds();
    auto nextCase = [this] { return IsWord("CASE"); };
    while (IsWord("CASE")) {
      TSrcPos cp = FTok.Pos;
      Advance();
      if (IsWord("ELSE")) {
        Advance();
        // The statements of CASE ELSE go to the statement's Else list and not among the branches.
        Statements(s->Else, nextCase);
        continue;
      }
      TAstCaseBranch b;
      for (;;) {
        // A comparison is tried first, since an expression cannot begin with a sign such as ">=".
        // "case 1 to 5, is >= 10, 20" gives a Range, a Binary without Left and a plain value.
        if (TAstExprP test = CaseTest()) {
          b.Labels.push_back(std::move(test));
          if (!IsSym(",")) break;
          Advance();
          continue;
        }
        TAstExprP lo = Expr();
        if (IsWord("TO")) {
          auto r = std::make_unique<TAstExpr>(TExprKind::Range, lo->Pos);
          Advance();
          r->Left = std::move(lo);
          r->Right = Expr();
          lo = std::move(r);
        }
        b.Labels.push_back(std::move(lo));
        if (!IsSym(",")) break;
        Advance();
      }
      std::vector<TAstStmtP> body;
      Statements(body, nextCase);
      b.Body = BlockOf(cp, std::move(body));
      s->Branches.push_back(std::move(b));
    }
    ExpectEnd("SELECT");
    return s;
  }

  // Is >= x (or >= x): a comparison of the selector, nullptr when none follows.
  TAstExprP CaseTest() {
    static const std::pair<const char*, TOp> kTests[] = {{"=", TOp::Eq}, {"<>", TOp::Ne}, {"<", TOp::Lt},
                                                         {">", TOp::Gt}, {"<=", TOp::Le}, {">=", TOp::Ge}};
    TSrcPos pos = FTok.Pos;
    bool is = IsWord("IS");
    if (is) Advance();
    for (auto& t : kTests) {
      if (!IsSym(t.first)) continue;
      auto e = std::make_unique<TAstExpr>(TExprKind::Binary, pos);
      e->Op = t.second;
      Advance();
      e->Right = Expr();
      return e;
    }
    // After IS a comparison has to follow, as the word is already consumed. Without IS nothing has
    // been consumed, so nullptr lets Select read the same tokens as an expression.
    if (is) Fail("'>='");
    return nullptr;
  }

  // try ... catch [e [as Exception]] ... finally ... end try
  TAstStmtP Try() {
    TSrcPos pos = FTok.Pos;
    Advance();
    auto stop = [this] { return IsWord("CATCH") || IsWord("FINALLY"); };
    std::vector<TAstStmtP> body;
    Statements(body, stop);
    if (IsWord("CATCH")) {
      auto s = std::make_unique<TAstStmt>(TStmtKind::TryExcept, pos);
      s->Body = std::move(body);
      TAstHandler h;
      h.Pos = FTok.Pos;
      Advance();
      std::vector<TAstStmtP> handler;
      if (IsName()) {
        h.Pos = FTok.Pos;
        h.VarName = ExpectIdent();
        // A named variable without AS catches the general Exception type. A bare CATCH has no
        // handler entry at all, and its statements become the Else list below.
        h.TypeName = "Exception";
        if (IsWord("AS")) {
          Advance();
          h.TypeName = ExpectIdent();
        }
      }
      Statements(handler, [this] { return IsWord("FINALLY"); });
      if (h.VarName.empty()) {
        s->Else = std::move(handler);
      } else {
        h.Body = BlockOf(h.Pos, std::move(handler));
        s->Handlers.push_back(std::move(h));
      }
      // body was moved from, so it is cleared before reuse. It now holds the whole try-except as
      // one statement, which a FINALLY then wraps: "try A catch B finally C" becomes a TryFinally
      // around a TryExcept of A and B, so C also covers the handler.
      body.clear();
      body.push_back(std::move(s));
      if (!IsWord("FINALLY")) {
        ExpectEnd("TRY");
        return std::move(body.front());
      }
    } else if (!IsWord("FINALLY")) {
      Fail("'CATCH'");
    }
    // Both ways to this point have FTok at FINALLY.
    Advance();
    auto f = std::make_unique<TAstStmt>(TStmtKind::TryFinally, pos);
    f->Body = std::move(body);
    StatementsToEnd(f->Else);
    ExpectEnd("TRY");
    return f;
  }

  // --- expressions ---
  static constexpr TOpToken kXor[] = {{"XOR", true, TOp::Xor}};
  static constexpr TOpToken kOr[] = {{"OR", true, TOp::Or}, {"ORELSE", true, TOp::LOr}};
  static constexpr TOpToken kAnd[] = {{"AND", true, TOp::And}, {"ANDALSO", true, TOp::LAnd}};
  static constexpr TOpToken kRelational[] = {{"=", false, TOp::Eq}, {"<>", false, TOp::Ne}, {"<", false, TOp::Lt},
                                             {">", false, TOp::Gt}, {"<=", false, TOp::Le}, {">=", false, TOp::Ge}};
  static constexpr TOpToken kConcat[] = {{"&", false, TOp::Concat}};
  static constexpr TOpToken kAdding[] = {{"+", false, TOp::Add}, {"-", false, TOp::Sub}};
  static constexpr TOpToken kMod[] = {{"MOD", true, TOp::Mod}};
  static constexpr TOpToken kIntDiv[] = {{"\\", false, TOp::IDiv}};
  static constexpr TOpToken kMultiplying[] = {{"*", false, TOp::Mul}, {"/", false, TOp::FDiv}};

  TAstExprP Expr() override {
    // Levels run from the loosest to the tightest, so "a or b and c" is a or (b and c). Their
    // operands come from Negation, which puts NOT between these words and the comparisons.
    static constexpr TOpLevel kLogical[] = {Ops(kXor), Ops(kOr), Ops(kAnd)};
    return Binaries(kLogical, std::size(kLogical), &TBasicParser::Negation);
  }

  // NOT binds looser than the comparisons: not a = b is not (a = b).
  TAstExprP Negation() {
    TNest nest(*this);
    if (IsWord("NOT")) {
      TSrcPos pos = FTok.Pos;
      Advance();
      // Calls itself for the operand, so "not not a" is accepted.
      return Unary(TOp::Not, Negation(), pos);
    }
    static constexpr TOpLevel kLevels[] = {Ops(kRelational), Ops(kConcat), Ops(kAdding),
                                           Ops(kMod),        Ops(kIntDiv), Ops(kMultiplying)};
    return Binaries(kLevels, std::size(kLevels), &TBasicParser::Factor);
  }

  // A sign binds looser than ^: -2 ^ 2 is -(2 ^ 2); ^ goes left to right.
  TAstExprP Factor() {
    TNest nest(*this);
    TSrcPos pos = FTok.Pos;
    if (IsSym("-") || IsSym("+")) {
      TOp op = IsSym("-") ? TOp::Neg : TOp::Plus;
      Advance();
      return Unary(op, Factor(), pos);
    }
    TAstExprP e = Primary();
    while (IsSym("^")) {
      nest.More();
      TSrcPos p = FTok.Pos;
      Advance();
      // Folding into e makes the chain go left to right: 2 ^ 3 ^ 2 is (2 ^ 3) ^ 2, which is 64.
      e = BinaryExpr(TOp::Pow, std::move(e), Exponent(), p);
    }
    return e;
  }

  TAstExprP Exponent() {
    TNest nest(*this);
    TSrcPos pos = FTok.Pos;
    if (IsSym("-") || IsSym("+")) {
      TOp op = IsSym("-") ? TOp::Neg : TOp::Plus;
      Advance();
      return Unary(op, Exponent(), pos);
    }
    // Returns to Primary and not to Factor, which would take a following ^ for itself. So 2 ^ -3 ^
    // 2 is (2 ^ -3) ^ 2.
    return Primary();
  }

  // An operand; New T(args) is T.Create(args).
  TAstExprP Primary() {
    // C++ has no arrays of length 0, so this holds one entry that the count of 0 below leaves out.
    // No prefix operators are passed on because Factor handles the signs and Negation handles NOT.
    static constexpr TOpToken kNone[] = {{"", false, TOp::Plus}};
    if (IsWord("NEW") && Peek().Kind == TTok::Ident) {
      Advance();
      TAstExprP e = Designator();
      // The parentheses are required even without arguments, and the class must be a plain name.
      if (e->Kind != TExprKind::Call || e->Left->Kind != TExprKind::Name) Fail("'('");
      auto create = std::make_unique<TAstExpr>(TExprKind::Member, e->Left->Pos);
      create->Text = "Create";
      // The class name has to move under the new member node before that node takes its place as
      // the callee.
      create->Left = std::move(e->Left);
      e->Left = std::move(create);
      // The arguments belong to a constructor, so they cannot be meant as array indexes.
      e->ParenIndex = false;
      return e;
    }
    return Operand(TOpLevel{kNone, 0}, {"NIL", "NOTHING"});
  }

  TBasicLexer FLex;
  // The list being declared into: the script's, or the routine's while its body is read.
  TAstDecls* FDecls = nullptr;
  TAstDecls* FProgDecls = nullptr;
  const TAstRoutine* FRoutine = nullptr;  // the routine being read
  // The arrays of bracket Dims by their declarations and upper-case names,
  // with the empty statement of their Dim.
  std::map<std::pair<const TAstDecls*, std::string>, TAstStmt*> FBracketDims;

  // An array of a bracket Dim (of the routine being read, or of the script
  // when the routine has no name of its own like it) becomes a dynamic array
  // of as many dimensions, its Dim setting the lengths it declared.
  void MakeResizable(const std::string& name) {
    const std::string u = UpperCase(name);
    auto named = [&](const TAstDecls* d) {
      for (auto& v : d->Vars)
        if (UpperCase(v.Name) == u) return true;
      return false;
    };
    TAstDecls* d = FDecls;
    if (!named(d)) {
      // A parameter hides a script array of the same name, so that array must be left as it is.
      if (FRoutine)
        for (auto& p : FRoutine->Params)
          if (UpperCase(p.Name) == u) return;
      d = FProgDecls;
    }
    auto at = FBracketDims.find({d, u});
    // Nothing is recorded for an array declared with parentheses, which is dynamic already, nor
    // for one that an earlier ReDim has converted.
    if (at == FBracketDims.end()) return;
    for (auto& v : d->Vars) {
      if (UpperCase(v.Name) != u || v.Type->Dims.empty()) continue;
      std::vector<TAstExprP> upper;
      // The upper bounds move out of the fixed type and become the arguments of the length call,
      // where Resize adds 1 to each.
      for (auto& dim : v.Type->Dims) upper.push_back(std::move(dim.second));
      const size_t dims = upper.size();
      v.Type = DynamicArrayOf(std::move(v.Type->Elem), dims);
      // Fills the empty block that Dim left, so the array has its declared length from that point
      // on. Statements between the Dim and this ReDim are already parsed but name the array by its
      // text, so they need no change.
      at->second->Body.push_back(Resize(v.Name, at->second->Pos, std::move(upper)));
      break;
    }
    // Once converted, the entry has to go, or a later ReDim would search for a fixed array that no
    // longer exists.
    FBracketDims.erase(at);
  }

  // A variable or parameter of the routine being read, or of the script.
  bool Declared(const std::string& name) const {
    const std::string u = UpperCase(name);
    // Outside a routine both pointers are the same list, which is then searched twice to no
    // effect. Names are compared in upper case because case does not count.
    for (const TAstDecls* d : {FDecls, FProgDecls})
      for (auto& v : d->Vars)
        if (UpperCase(v.Name) == u) return true;
    if (FRoutine)
      for (auto& p : FRoutine->Params)
        if (UpperCase(p.Name) == u) return true;
    return false;
  }
  int FHidden = 0;
};

}  // namespace

std::unique_ptr<TAstProgram> ParseBasic(const std::vector<std::string>& lines) {
  TBasicParser p(lines);
  return p.Program();
}

}  // namespace script
