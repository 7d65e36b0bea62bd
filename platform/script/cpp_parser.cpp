/*
 * Turns the lines of a C-like script into the syntax tree that the resolver compiles. The lexer
 * drops blanks and comments and hands out tokens; the parser works on the current token and looks
 * one further ahead, which is enough to tell a declaration from an expression. C forms are
 * rewritten into simpler nodes on the way: ++ and += become assignments, for becomes a while loop,
 * do becomes a repeat loop. Declarations do not stay in their block but are stored through FDecls,
 * which points at the script's declarations or, while a function body is read, at that function's.
 */
#include "platform/script/cpp_parser.h"

#include <cctype>
#include <iterator>

#include "platform/rtl/str_utils.h"
#include "platform/script/parse_base.h"

namespace script {
namespace {

class TCppLexer : TLexerBase {
 public:
  explicit TCppLexer(const std::vector<std::string>& lines) : TLexerBase(lines) {}

  TToken Next() {
    SkipBlanks();
    if (AtEnd()) return EndToken();
    TToken t;
    t.Pos = Here();
    // Longer symbols stand before their own prefixes (<<= before <<, << before <), so a search
    // that takes the first match still reads the longest symbol. Keep that order when adding one.
    static const char* const kSyms[] = {"<<=", ">>=", "==", "!=", "<=", ">=", "&&", "||", "<<", ">>", "+=", "-=",
                                        "*=",  "/=",  "%=", "&=", "|=", "^=", "++", "--", "+",  "-",  "*",  "/",
                                        "%",   "!",   "&",  "|",  "^",  "<",  ">",  "=",  "(",  ")",  "{",  "}",
                                        "[",   "]",   ",",  ";",  ".",  ":",  "#",  "?"};
    // Both kinds of quote give the same kind of token, so 'c' and "c" are not told apart here.
    if (Ch() == '"' || Ch() == '\'')
      Quoted(t, Ch());
    else
      Scan(t, "0x", kSyms, std::size(kSyms));
    return t;
  }

 private:
  // Stops at the end of the text or on the first character of a token. A line comment is handled
  // like the end of a line: both go to column 0 of the next line.
  void SkipBlanks() {
    while (!AtEnd()) {
      char c = Ch();
      if (FCol >= static_cast<int>(Line().size()) || (c == '/' && Ch(1) == '/')) {
        FLine++;
        // The cast keeps bytes above 127 from counting as blanks where char is signed.
        FCol = 0;
      } else if (static_cast<unsigned char>(c) <= ' ') {
        FCol++;
      } else if (c == '/' && Ch(1) == '*') {
        SkipUntil("*/", 2);
      } else {
        return;
      }
    }
  }

  // "text" or 'c' with C escapes.
  void Quoted(TToken& t, char quote) {
    t.Kind = TTok::Str;
    FCol++;
    for (;;) {
      char c = Ch();
      // A string has to end on its own line; the error points at its opening quote.
      if (FCol >= static_cast<int>(Line().size())) throw ECompile{"Unterminated string", t.Pos};
      FCol++;
      if (c == quote) return;
      if (c != '\\') {
        t.Text += c;
        continue;
      }
      // FCol counts from 0 and has already passed the backslash, so it now equals the backslash's
      // column counted from 1: index 4 is reported as column 5.
      TSrcPos p{FLine + 1, FCol};
      char e = Ch();
      FCol++;
      static const char kEscapes[][2] = {{'n', '\n'},  {'r', '\r'},  {'t', '\t'}, {'0', '\0'},
                                         {'\\', '\\'}, {'\'', '\''}, {'"', '"'}};
      bool found = false;
      for (auto& x : kEscapes) {
        if (e == x[0]) {
          t.Text += x[1];
          found = true;
        }
      }
      if (found) continue;
      if (e != 'x') throw ECompile{"Invalid escape sequence", p};
      int v = 0, n = 0;
      // Takes one or two hex digits and no more: \x41B is the character 65 (4 * 16 + 1) followed
      // by a plain B. Likewise \0 stands alone, so \012 is a zero byte and the text 12.
      while (n < 2 && std::isxdigit(static_cast<unsigned char>(Ch()))) {
        v = v * 16 + DigitValue(Line()[FCol++]);
        n++;
      }
      if (n == 0) throw ECompile{"Invalid escape sequence", p};
      t.Text += static_cast<char>(v);
    }
  }
};

// The C names on the left are in upper case; long is the 64-bit integer here whatever a C compiler
// of the platform makes of it, and float is Single.
const std::pair<const char*, const char*> kTypeNames[] = {
    {"INT", "Integer"}, {"LONG", "Int64"}, {"FLOAT", "Single"}, {"BOOL", "Boolean"}};

class TCppParser : public TParserBase {
 public:
  // Reads the first token. This has to happen here rather than in the base constructor, because
  // Advance needs the Lex of this class and a finished FLex.
  explicit TCppParser(const std::vector<std::string>& lines) : FLex(lines) { Advance(); }

  std::unique_ptr<TAstProgram> Program() {
    auto prog = std::make_unique<TAstProgram>();
    // From here on constants, variables and functions land in the script's declarations. The main
    // block does not change FDecls, which is what makes its variables the script's.
    FDecls = &prog->Decls;
    while (FTok.Kind != TTok::End) {
      if (IsSym("#")) {
        Directive();
      } else if (IsSym(";")) {
        Advance();
      } else if (IsSym("{")) {
        // The main block: its variables are the script's.
        if (prog->Main) throw ECompile{"The main block is given twice", FTok.Pos};
        prog->Main = Block();
      } else if (IsWord("CONST")) {
        ConstDecl();
      } else {
        TopDeclaration();
      }
    }
    return prog;
  }

 private:
  TToken Lex() override { return FLex.Next(); }
  // Expects the upper-case form of a word. Type names such as int are not reserved; they are
  // recognised by their place before another name.
  bool IsReserved(const std::string& u) const override {
    static const char* const kWords[] = {"BREAK",  "CASE",    "CATCH", "CONST", "CONTINUE", "DEFAULT", "DO",
                                         "ELSE",   "FINALLY", "FOR",   "IF",    "NIL",      "NULL",    "RETURN",
                                         "SWITCH", "THROW",   "TRY",   "VOID",  "WHILE"};
    return OneOf(u, kWords);
  }

  // --- declarations ---
  void Directive() {
    TSrcPos pos = FTok.Pos;
    Advance();
    if (IsWord("INCLUDE")) throw ECompile{"units are not supported", pos};
    if (!IsWord("DEFINE")) Fail("'define'");
    Advance();
    TAstConst c;
    c.Pos = FTok.Pos;
    c.Name = ExpectIdent();
    c.Value = Expr();
    // The value is an expression, not replacement text, and has to end with its line: after
    // "#define A 1 2" the 2 is still on the line of the # and is refused.
    if (FTok.Kind != TTok::End && FTok.Pos.Line == pos.Line) Fail("End of line");
    FDecls->Consts.push_back(std::move(c));
  }

  void ConstDecl() {
    Advance();
    TAstConst c;
    // Two names in a row mean that the first is a type: "const int N = 5" is typed, "const N = 5"
    // takes its type from the value.
    if (IsName() && Peek().Kind == TTok::Ident) c.Type = TypeName();
    c.Pos = FTok.Pos;
    c.Name = ExpectIdent();
    Expect("=");
    c.Value = Expr();
    Expect(";");
    FDecls->Consts.push_back(std::move(c));
  }

  TAstTypeP TypeName() {
    TSrcPos pos = FTok.Pos;
    return NamedType(EngineTypeName(ExpectIdent(), kTypeNames), pos);
  }

  // [n][m] after a declared name: an array of that many elements. The
  // first count may be left out ([]) when the initial value gives the
  // elements: *open is then set and the count is filled in by Variables.
  TAstTypeP ArraySuffix(TAstTypeP elem, bool* open = nullptr) {
    if (!IsSym("[")) return elem;
    std::vector<TAstExprP> counts;
    while (IsSym("[")) {
      TSrcPos pos = FTok.Pos;
      Advance();
      // Just the first count can be left out, as it is the one that the number of outer elements
      // gives. The 0 is a placeholder. Param passes no open and so does not have this form.
      if (open && counts.empty() && IsSym("]")) {
        *open = true;
        counts.push_back(IntExpr(0, pos));
      } else {
        counts.push_back(Expr());
      }
      Expect("]");
    }
    return ZeroBasedArray(std::move(elem), std::move(counts));
  }

  // {a, b, ...}: the elements of an array; an element in braces is an array
  // of the next dimension.
  TAstExprP Elements() {
    TNest nest(*this);
    auto e = std::make_unique<TAstExpr>(TExprKind::ArrayLit, FTok.Pos);
    Expect("{");
    // {{1, 2}, {3, 4}} becomes a literal of two arguments, each of them a literal of two numbers.
    Commas("}", [&] { e->Args.push_back(IsSym("{") ? Elements() : Expr()); });
    return e;
  }

  // A declaration outside any block: variables or a function.
  void TopDeclaration() {
    TSrcPos typePos = FTok.Pos;
    bool isVoid = IsWord("VOID");
    TAstTypeP type;
    if (isVoid)
      Advance();
    else
      type = TypeName();
    TSrcPos namePos = FTok.Pos;
    std::string name = ExpectIdent();
    // Variables and functions begin alike; the parenthesis after the name decides. A void result
    // leaves type null, which Function takes as "returns nothing".
    if (IsSym("(")) {
      Function(std::move(type), name, namePos);
      return;
    }
    if (isVoid) throw ECompile{"Variable of type void", typePos};
    Variables(std::move(type), name, namePos, nullptr);
  }

  // name [dims] [= init] {, name [dims] [= init]} ;  The first name is read.
  // Inside a block the initial values become assignments added to list.
  void Variables(TAstTypeP type, std::string name, TSrcPos namePos, std::vector<TAstStmtP>* list) {
    for (;;) {
      bool open = false;
      // Each name gets its own copy of the type, since the dimensions belong to the name: in "int
      // a[3], b" a is an array and b a plain integer.
      TAstTypeP t = ArraySuffix(CloneType(*type), &open);
      TAstExprP init;
      TSrcPos eqPos = FTok.Pos;
      if (IsSym("=")) {
        Advance();
        init = IsSym("{") ? Elements() : Expr();
      }
      if (open) {
        // int a[] = {...}: as many elements as given.
        if (!init || init->Kind != TExprKind::ArrayLit) Fail("'{'");
        // The upper bound is an expression with the count as its left operand, so the placeholder
        // is replaced in place. For int a[][2] = {{1, 2}, {3, 4}, {5, 6}} it becomes 3, the number
        // of outer elements.
        TAstExpr& count = *t->Dims[0].second->Left;
        count.IntVal = static_cast<int64_t>(init->Args.size());
      }
      // Without a list the initial value stays with the variable. With one, the variable is still
      // declared for the whole routine or script, and its value is assigned where the declaration
      // stands, each time that place is reached.
      if (!list) {
        TAstVar v;
        v.Pos = namePos;
        v.Name = name;
        v.Type = std::move(t);
        v.Init = std::move(init);
        FDecls->Vars.push_back(std::move(v));
      } else {
        DeclareVar(*FDecls, name, namePos, std::move(t));
        if (init) list->push_back(AssignStmt(NameExpr(name, namePos), std::move(init), eqPos));
      }
      if (!IsSym(",")) break;
      Advance();
      namePos = FTok.Pos;
      name = ExpectIdent();
    }
    Expect(";");
  }

  void Function(TAstTypeP result, const std::string& name, const TSrcPos& pos) {
    auto r = std::make_unique<TAstRoutine>();
    r->Pos = pos;
    r->Name = name;
    r->IsFunction = result != nullptr;
    r->Result = std::move(result);
    Expect("(");
    // "(void)" is an empty parameter list. The look ahead is needed because void has to be
    // directly followed by the closing parenthesis to mean this.
    if (IsWord("VOID") && Peek().Kind == TTok::Sym && Peek().Text == ")") Advance();
    Commas(")", [&] { Param(*r); });
    if (IsSym(";")) {
      // A prototype: every function is known before any body is compiled.
      Advance();
      return;
    }
    if (!IsSym("{")) Fail("'{'");
    // Local constants and variables go to the function's own declarations while its body is read.
    // The old target has to be back before the last line, as the function itself belongs to the
    // outer list.
    TAstDecls* saved = FDecls;
    FDecls = &r->Decls;
    r->Body = Block();
    FDecls = saved;
    FDecls->Routines.push_back(std::move(r));
  }

  // [const] type [&] name [dims] [= default] or [const] name [= default];
  // arrays are passed by reference.
  void Param(TAstRoutine& r) {
    TAstParam p;
    if (IsWord("CONST")) {
      p.Mode = TParamMode::Const;
      Advance();
    }
    // A comma, parenthesis or equals sign after the name shows that no type was written. In "f(a,
    // int b)" a takes this path and b does not. Type stays null, which the resolver reads as
    // Variant.
    if (IsName() && Peek().Kind == TTok::Sym && (Peek().Text == "," || Peek().Text == ")" || Peek().Text == "=")) {
      // A name alone: an untyped (Variant) parameter.
      p.Pos = FTok.Pos;
      p.Name = ExpectIdent();
      if (IsSym("=")) {
        Advance();
        p.Default = Expr();
      }
      r.Params.push_back(std::move(p));
      return;
    }
    TAstTypeP t = TypeName();
    if (IsSym("&")) {
      p.Mode = TParamMode::Var;
      Advance();
    }
    p.Pos = FTok.Pos;
    p.Name = ExpectIdent();
    // Comes after the other modes on purpose: an array is passed by reference even when const was
    // written.
    if (IsSym("[")) p.Mode = TParamMode::Var;
    p.Type = ArraySuffix(std::move(t));
    if (IsSym("=")) {
      Advance();
      p.Default = Expr();
    }
    r.Params.push_back(std::move(p));
  }

  // --- statements ---
  TAstStmtP Block() {
    auto b = std::make_unique<TAstStmt>(TStmtKind::Block, FTok.Pos);
    Expect("{");
    while (!IsSym("}")) {
      // Reports the missing brace at the end of the text instead of asking Stmt for a statement
      // that is not there.
      if (FTok.Kind == TTok::End) Fail("'}'");
      b->Body.push_back(Stmt());
    }
    Advance();
    return b;
  }

  // A declaration starts with two names: a type and a variable.
  bool AtDeclaration() { return IsName() && Peek().Kind == TTok::Ident && !IsReserved(Peek().Upper); }

  // The block returned holds just the assignments of initial values; "int x;" gives an empty one.
  // It is no scope of its own, since the variables were stored through FDecls.
  TAstStmtP Declaration() {
    auto b = std::make_unique<TAstStmt>(TStmtKind::Block, FTok.Pos);
    TAstTypeP type = TypeName();
    TSrcPos namePos = FTok.Pos;
    std::string name = ExpectIdent();
    Variables(std::move(type), name, namePos, &b->Body);
    return b;
  }

  TAstStmtP Stmt() {
    TNest nest(*this);
    TSrcPos pos = FTok.Pos;
    if (IsSym("{")) return Block();
    if (IsSym(";")) {
      Advance();
      return std::make_unique<TAstStmt>(TStmtKind::Empty, pos);
    }
    if (IsWord("IF")) {
      Advance();
      auto s = std::make_unique<TAstStmt>(TStmtKind::If, pos);
      s->Value = Condition();
      s->Then = Stmt();
      // An inner if has already taken its else by the time control is back here, so an else
      // belongs to the nearest if.
      if (IsWord("ELSE")) {
        Advance();
        s->ElseStmt = Stmt();
      }
      return s;
    }
    if (IsWord("WHILE")) {
      Advance();
      auto s = std::make_unique<TAstStmt>(TStmtKind::While, pos);
      s->Value = Condition();
      s->Then = Stmt();
      return s;
    }
    if (IsWord("DO")) {
      Advance();
      auto s = std::make_unique<TAstStmt>(TStmtKind::Repeat, pos);
      s->Body.push_back(Stmt());
      TSrcPos wp = FTok.Pos;
      ExpectWord("WHILE");
      // A repeat loop ends when its condition is true, a do loop when it is false, hence the Not.
      // Condition has already made a truth value of an integer, so "while (5)" is negated as true
      // and not bit by bit.
      s->Value = Unary(TOp::Not, Condition(), wp);
      Expect(";");
      return s;
    }
    if (IsWord("FOR")) return For();
    if (IsWord("SWITCH")) return Switch();
    if (IsWord("TRY")) return Try();
    if (IsWord("RETURN") || IsWord("THROW")) {
      // The word has to be tested before Advance, which replaces the current token. A missing
      // value leaves Value null for both statements.
      auto s = std::make_unique<TAstStmt>(IsWord("RETURN") ? TStmtKind::Exit : TStmtKind::Raise, pos);
      Advance();
      if (!IsSym(";")) s->Value = Expr();
      Expect(";");
      return s;
    }
    if (IsWord("BREAK") || IsWord("CONTINUE")) {
      bool brk = IsWord("BREAK");
      Advance();
      Expect(";");
      return std::make_unique<TAstStmt>(brk ? TStmtKind::Break : TStmtKind::Continue, pos);
    }
    if (IsWord("CONST")) {
      // The constant goes to the declarations of the routine or script, so nothing is left to run
      // at this place.
      ConstDecl();
      return std::make_unique<TAstStmt>(TStmtKind::Empty, pos);
    }
    // Has to come before Simple, which would take the type name for the start of an assignment or
    // call.
    if (AtDeclaration()) return Declaration();
    TAstStmtP s = Simple();
    Expect(";");
    return s;
  }

  TAstExprP Parenthesized() {
    Expect("(");
    TAstExprP e = Expr();
    Expect(")");
    return e;
  }

  // (c): an integer is true when not 0.
  TAstExprP Condition() { return Truth(Parenthesized()); }
  TAstExprP Truth(TAstExprP e) {
    // Copied first because e is moved away in the same call, and the order in which arguments are
    // evaluated is not fixed.
    TSrcPos pos = e->Pos;
    return Unary(TOp::Truth, std::move(e), pos);
  }

  // An assignment, ++/--, or a call.
  TAstStmtP Simple() {
    TSrcPos pos = FTok.Pos;
    if (IsSym("++") || IsSym("--")) {
      TOp op = IsSym("++") ? TOp::Add : TOp::Sub;
      Advance();
      // As a statement ++x yields no value, so it is built exactly like x++ further down.
      return Step(Designator(), op, pos);
    }
    if (!IsName()) Fail("Statement");
    TAstExprP target = Designator();
    static const std::pair<const char*, TOp> kCompound[] = {
        {"+=", TOp::Add}, {"-=", TOp::Sub}, {"*=", TOp::Mul},  {"/=", TOp::Div},  {"%=", TOp::Mod},
        {"&=", TOp::And}, {"|=", TOp::Or},  {"^=", TOp::Xor},  {"<<=", TOp::Shl}, {">>=", TOp::Shr}};
    if (IsSym("=")) {
      Advance();
      return AssignStmt(std::move(target), Expr(), pos);
    }
    for (auto& c : kCompound) {
      if (!IsSym(c.first)) continue;
      TSrcPos opPos = FTok.Pos;
      Advance();
      // The right side is read whole before the operation is built: with x = 2, "x *= 2 + 3" is x
      // * (2 + 3) and gives 10, not 7. The target is copied because the tree needs it twice, once
      // to read and once to assign.
      TAstExprP value = BinaryExpr(c.second, CloneExpr(*target), Expr(), opPos);
      return AssignStmt(std::move(target), std::move(value), pos);
    }
    if (IsSym("++") || IsSym("--")) {
      TOp op = IsSym("++") ? TOp::Add : TOp::Sub;
      Advance();
      return Step(std::move(target), op, pos);
    }
    // Whatever is not assigned to or stepped is taken as a call, with or without arguments.
    auto s = std::make_unique<TAstStmt>(TStmtKind::Call, pos);
    s->Value = std::move(target);
    return s;
  }

  TAstStmtP Step(TAstExprP target, TOp op, const TSrcPos& pos) {
    // The copy is made in a statement of its own, before target is moved into the assignment.
    TAstExprP value = BinaryExpr(op, CloneExpr(*target), IntExpr(1, pos), pos);
    return AssignStmt(std::move(target), std::move(value), pos);
  }

  // for (init; cond; step) body: the init, then a loop that runs the step
  // after each round.
  TAstStmtP For() {
    TSrcPos pos = FTok.Pos;
    Advance();
    Expect("(");
    // "for (int i = 0; i < 3; i++) f(i);" becomes a block with i = 0 and a while loop on i < 3,
    // whose Then is the call and whose Else holds i = i + 1.
    auto outer = std::make_unique<TAstStmt>(TStmtKind::Block, pos);
    if (AtDeclaration()) {
      outer->Body.push_back(Declaration());
    } else {
      SimpleList(outer->Body, ";");
    }
    auto loop = std::make_unique<TAstStmt>(TStmtKind::While, pos);
    // A condition left out makes the loop endless, so the name True stands in for it.
    loop->Value = IsSym(";") ? NameExpr("True", FTok.Pos) : Truth(Expr());
    Expect(";");
    SimpleList(loop->Else, ")");
    loop->Then = Stmt();
    outer->Body.push_back(std::move(loop));
    return outer;
  }

  // "i++, j--" gives two statements in the order written.
  void SimpleList(std::vector<TAstStmtP>& list, const char* close) {
    Commas(close, [&] { list.push_back(Simple()); });
  }

  // switch (x) { case a: case b: ... default: ... }: the statements from the
  // case found (or default) run on through the following cases until a
  // break, which leaves the switch.
  TAstStmtP Switch() {
    auto s = std::make_unique<TAstStmt>(TStmtKind::Case, FTok.Pos);
    s->Breakable = true;
    s->FallThrough = true;
    Advance();
    s->Value = Parenthesized();
    Expect("{");
    bool hasDefault = false;
    while (!IsSym("}")) {
      if (!IsWord("CASE") && !IsWord("DEFAULT")) Fail("'case'");
      TAstCaseBranch b;
      // Labels that follow each other share one branch: "case 1: case 2:" gives the labels 1 and 2
      // with one body. A default among them marks the same branch and keeps its labels.
      while (IsWord("CASE") || IsWord("DEFAULT")) {
        if (IsWord("DEFAULT")) {
          if (hasDefault) throw ECompile{"Default given twice", FTok.Pos};
          hasDefault = b.IsDefault = true;
          Advance();
        } else {
          Advance();
          b.Labels.push_back(Expr());
        }
        Expect(":");
      }
      auto body = std::make_unique<TAstStmt>(TStmtKind::Block, FTok.Pos);
      CaseBody(body->Body);
      b.Body = std::move(body);
      s->Branches.push_back(std::move(b));
    }
    Advance();
    return s;
  }

  void CaseBody(std::vector<TAstStmtP>& list) {
    // Stops in front of the next label or the closing brace and leaves that token for Switch.
    while (!IsWord("CASE") && !IsWord("DEFAULT") && !IsSym("}")) {
      if (FTok.Kind == TTok::End) Fail("'}'");
      list.push_back(Stmt());
    }
  }

  // try { } catch [(Exception e)] { } [finally { }], or try { } finally { }.
  TAstStmtP Try() {
    TSrcPos pos = FTok.Pos;
    Advance();
    TAstStmtP body = Block();
    if (IsWord("CATCH")) {
      auto s = std::make_unique<TAstStmt>(TStmtKind::TryExcept, pos);
      s->Body.push_back(std::move(body));
      TAstHandler h;
      h.Pos = FTok.Pos;
      Advance();
      if (IsSym("(")) {
        Advance();
        h.Pos = FTok.Pos;
        std::string first = ExpectIdent();
        h.TypeName = "Exception";
        // With two names the first is the type and the second the variable; a single name is the
        // variable, and the type stays Exception.
        if (IsName()) {
          h.TypeName = first;
          h.VarName = ExpectIdent();
        } else {
          h.VarName = first;
        }
        Expect(")");
        h.Body = Block();
        s->Handlers.push_back(std::move(h));
      } else {
        // A catch without parentheses names no type, so its block is stored in Else rather than as
        // a handler.
        s->Else.push_back(Block());
      }
      if (!IsWord("FINALLY")) return s;
      // With both parts the whole try and catch becomes the body of the finally statement, so the
      // finally part also covers the catch block.
      body = std::move(s);
    } else if (!IsWord("FINALLY")) {
      Fail("'catch'");
    }
    Advance();
    auto f = std::make_unique<TAstStmt>(TStmtKind::TryFinally, pos);
    f->Body.push_back(std::move(body));
    f->Else.push_back(Block());
    return f;
  }

  // --- expressions ---
  static constexpr TOpToken kOr[] = {{"||", false, TOp::LOr}};
  static constexpr TOpToken kAnd[] = {{"&&", false, TOp::LAnd}};
  static constexpr TOpToken kBitOr[] = {{"|", false, TOp::Or}};
  static constexpr TOpToken kBitXor[] = {{"^", false, TOp::Xor}};
  static constexpr TOpToken kBitAnd[] = {{"&", false, TOp::And}};
  static constexpr TOpToken kEquality[] = {{"==", false, TOp::Eq}, {"!=", false, TOp::Ne}};
  static constexpr TOpToken kRelational[] = {
      {"<", false, TOp::Lt}, {">", false, TOp::Gt}, {"<=", false, TOp::Le}, {">=", false, TOp::Ge}};
  static constexpr TOpToken kShift[] = {{"<<", false, TOp::Shl}, {">>", false, TOp::Shr}};
  static constexpr TOpToken kAdding[] = {{"+", false, TOp::Add}, {"-", false, TOp::Sub}};
  static constexpr TOpToken kMultiplying[] = {{"*", false, TOp::Mul}, {"/", false, TOp::Div}, {"%", false, TOp::Mod}};

  // c ? a : b binds loosest, to the right.
  TAstExprP Expr() override {
    // Runs from the loosest level to the tightest, as in C: "a & b == c" is a & (b == c), because
    // equality stands after the bitwise and. Assignment and ++ are in no level, so they are
    // statements and cannot occur inside an expression.
    static constexpr TOpLevel kLevels[] = {Ops(kOr),     Ops(kAnd),        Ops(kBitOr),      Ops(kBitXor),
                                           Ops(kBitAnd), Ops(kEquality),   Ops(kRelational), Ops(kShift),
                                           Ops(kAdding), Ops(kMultiplying)};
    TNest nest(*this);
    TAstExprP c = Binaries(kLevels, std::size(kLevels), &TCppParser::Factor);
    if (!IsSym("?")) return c;
    auto e = std::make_unique<TAstExpr>(TExprKind::Cond, FTok.Pos);
    Advance();
    e->Left = Truth(std::move(c));
    e->Args.push_back(Expr());
    Expect(":");
    // Reading a full expression here makes the operator group to the right: "a ? b : c ? d : e" is
    // a ? b : (c ? d : e). The first argument is the value for true, the second the one for false.
    e->Args.push_back(Expr());
    return e;
  }

  TAstExprP Factor() {
    static constexpr TOpToken kPrefix[] = {{"!", false, TOp::LNot}, {"-", false, TOp::Neg}, {"+", false, TOp::Plus}};
    return Operand(Ops(kPrefix), {"NULL", "NIL"});
  }

  TCppLexer FLex;
  // Not owned; points into the tree being built and is null until Program sets it.
  TAstDecls* FDecls = nullptr;
};

}  // namespace

// A syntax error leaves by exception, so a caller does not get half a tree. Main is null when the
// script has no main block.
std::unique_ptr<TAstProgram> ParseCpp(const std::vector<std::string>& lines) {
  TCppParser p(lines);
  return p.Program();
}

}  // namespace script
