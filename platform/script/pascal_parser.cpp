/*
 * Turns the lines of a Pascal script into a syntax tree by recursive descent, leaving names and
 * types unresolved. The lexer moves a line and column cursor over the text and hands out tokens on
 * demand; the parser decides by the current token in FTok, sometimes with a look at the one after
 * it. A parsing method starts on the first token of its construct, leaves FTok just past it and
 * passes the finished node up as an owning pointer. The one meaning kept while parsing is the list
 * of array type names, because it decides how a typed constant is read. Errors leave as ECompile
 * with a source position.
 */
#include "platform/script/pascal_parser.h"

#include <cctype>
#include <iterator>

#include "platform/script/parse_base.h"

namespace script {
namespace {

class TLexer : TLexerBase {
 public:
  explicit TLexer(const std::vector<std::string>& lines) : TLexerBase(lines) {}

  TToken Next() {
    SkipBlanks();
    // Blanks and comments are gone by now, so text that ends in a comment still gives the end
    // token, and Here() below is the start of a real token.
    if (AtEnd()) return EndToken();
    TToken t;
    t.Pos = Here();
    // Longer symbols stand before their own prefixes, so that a search in list order reads ":=" as
    // one symbol and not as ":" and "=".
    static const char* const kSyms[] = {":=", "<=", ">=", "<>", "..", "+", "-", "*", "/", "=", "<", ">",
                                        "(",  ")",  "[",  "]",  ",",  ";", ":", ".", "^", "@"};
    if (Ch() == '\'' || Ch() == '#')
      String(t);
    else
      Scan(t, "$", kSyms, std::size(kSyms));
    return t;
  }

 private:
  // Stops on the first character that is neither blank nor comment, or with FLine equal to the
  // number of lines.
  void SkipBlanks() {
    while (FLine < static_cast<int>(FLines.size())) {
      // Fetched anew on each pass, because the cursor may have moved to another line.
      const std::string& s = FLines[FLine];
      // An empty line takes this branch at once, since column 0 is already its end.
      if (FCol >= static_cast<int>(s.size())) {
        FLine++;
        FCol = 0;
        continue;
      }
      char c = s[FCol];
      // The cast keeps bytes from 128 up out of the blanks: as a signed char they would be
      // negative and so below the space.
      if (static_cast<unsigned char>(c) <= ' ') {
        // A single "/" is no comment; it ends the skipping and is scanned as the division sign.
        FCol++;
      } else if (c == '/' && FCol + 1 < static_cast<int>(s.size()) && s[FCol + 1] == '/') {
        FLine++;
        FCol = 0;
      } else if (c == '{') {
        SkipUntil("}", 1);
      } else if (c == '(' && FCol + 1 < static_cast<int>(s.size()) && s[FCol + 1] == '*') {
        SkipUntil("*)", 2);
      } else {
        return;
      }
    }
  }

  // 'text' with '' inside, joined with #n and #$n character codes.
  void String(TToken& t) {
    // The line is bound once, so a string constant can't run on to the next line. Each pass of the
    // outer loop takes one quoted part or one character code: 'It''s'#13#10 gives It's followed by
    // the bytes 13 and 10.
    const std::string& s = FLines[FLine];
    t.Kind = TTok::Str;
    for (;;) {
      if (FCol < static_cast<int>(s.size()) && s[FCol] == '\'') {
        FCol++;
        for (;;) {
          // The error points at the start of the whole constant, not at the end of the line where
          // the quote was missed.
          if (FCol >= static_cast<int>(s.size())) throw ECompile{"Unterminated string", t.Pos};
          if (s[FCol] == '\'') {
            // Two quotes in a row stand for one and the text goes on; a single quote closes the
            // part. So '''' gives one quote character and '' an empty text.
            if (FCol + 1 < static_cast<int>(s.size()) && s[FCol + 1] == '\'') {
              t.Text += '\'';
              FCol += 2;
              continue;
            }
            FCol++;
            break;
          }
          t.Text += s[FCol++];
        }
      } else if (FCol < static_cast<int>(s.size()) && s[FCol] == '#') {
        // Position of this code, counted from 1 while the cursor counts from 0, so that an error
        // names the bad code inside a longer constant.
        TSrcPos p{FLine + 1, FCol + 1};
        FCol++;
        int base = 10;
        if (FCol < static_cast<int>(s.size()) && s[FCol] == '$') {
          base = 16;
          FCol++;
        }
        int v = 0, n = 0;
        while (FCol < static_cast<int>(s.size()) &&
               (base == 16 ? std::isxdigit(static_cast<unsigned char>(s[FCol]))
                           : std::isdigit(static_cast<unsigned char>(s[FCol])))) {
          char d = s[FCol++];
          // #$41 gives 4, then 4 * 16 + 1 = 65.
          v = v * base + DigitValue(d);
          // Tested after each digit, so v can't overflow however many digits follow: it is at most
          // 255 before a step and 4095 after it.
          if (v > 255) throw ECompile{"Invalid character code", p};
          n++;
        }
        // Counting digits tells #0, a valid zero byte, from a "#" with no number, which also
        // leaves v at 0.
        if (n == 0) throw ECompile{"Invalid character code", p};
        t.Text += static_cast<char>(v);
      } else {
        return;
      }
    }
  }
};

class TParser : public TParserBase {
 public:
  // The first token is read here and not in the base class, because Lex() is virtual and needs
  // FLex to be built.
  explicit TParser(const std::vector<std::string>& lines) : FLex(lines) { Advance(); }

  // The heading and the main block are both optional. Without a main block Main stays null, and
  // the declarations must then reach the end of the text.
  std::unique_ptr<TAstProgram> Program() {
    auto prog = std::make_unique<TAstProgram>();
    if (IsWord("PROGRAM")) {
      Advance();
      // The program's name is required after the keyword but not kept.
      ExpectIdent();
      Expect(";");
    }
    // Gives a clear message; otherwise the word would be reported below as a missing 'BEGIN'.
    if (IsWord("USES")) throw ECompile{"units are not supported", FTok.Pos};
    Decls(prog->Decls);
    if (IsWord("BEGIN")) {
      prog->Main = Block();
      Expect(".");
    } else if (FTok.Kind != TTok::End) {
      Fail("'BEGIN'");
    }
    if (FTok.Kind != TTok::End && !(FTok.Kind == TTok::Sym && FTok.Text == ".")) {
      // Text after the final "end." is ignored as in Pascal.
    }
    return prog;
  }

  // Accepts the heading with or without its semicolon, but nothing after it.
  std::unique_ptr<TAstRoutine> Heading() {
    auto r = RoutineHeading();
    if (IsSym(";")) Advance();
    if (FTok.Kind != TTok::End) Fail("end of file");
    return r;
  }

 private:
  TToken Lex() override { return FLex.Next(); }
  bool IsReserved(const std::string& u) const override {
    // Compared with upper-case text. TYPE, RECORD, PACKED, FORWARD, OUT and ON are left out on
    // purpose of this test: they pass it as names, and the methods below recognize them by their
    // place.
    static const char* kWords[] = {"AND", "ARRAY", "BEGIN", "CASE", "CONST", "DIV", "DO", "DOWNTO", "ELSE",
                                   "END", "EXCEPT", "FINALLY", "FOR", "FUNCTION", "IF", "IN", "IS", "MOD",
                                   "NIL", "NOT", "OF", "OR", "PROCEDURE", "PROGRAM", "RAISE", "REPEAT",
                                   "SHL", "SHR", "THEN", "TO", "TRY", "UNTIL", "USES", "VAR", "WHILE",
                                   "WITH", "XOR"};
    for (const char* w : kWords)
      if (u == w) return true;
    return false;
  }
  // --- declarations ---
  void Decls(TAstDecls& d) {
    // Sections may come in any order and repeat. The loop ends on the first token that opens no
    // section, and the caller decides whether that token may stand there.
    for (;;) {
      if (IsWord("VAR")) {
        Advance();
        // The first declaration is parsed before InSection is asked, so a section keyword needs at
        // least one declaration after it.
        do VarDecl(d); while (InSection());
      } else if (IsWord("CONST")) {
        Advance();
        do ConstDecl(d); while (InSection());
      } else if (IsWord("TYPE") && Peek().Kind == TTok::Ident) {
        Advance();
        do TypeDecl(d); while (InSection());
      } else if (IsWord("PROCEDURE") || IsWord("FUNCTION")) {
        // A forward declaration returns nullptr and leaves no entry.
        if (auto r = Routine()) d.Routines.push_back(std::move(r));
      } else {
        return;
      }
    }
  }

  // Another declaration of the section follows: a name that starts no other
  // section ("type" does when a name follows it).
  bool InSection() {
    if (FTok.Kind != TTok::Ident || IsReserved(FTok.Upper)) return false;
    // After "var a: Integer;" the text "type: Integer;" declares a variable called type, while
    // "type T = Integer;" opens a new section.
    return !(IsWord("TYPE") && Peek().Kind == TTok::Ident);
  }

  void VarDecl(TAstDecls& d) {
    std::vector<std::pair<std::string, TSrcPos>> names;
    do {
      // On the first pass there is no comma to step over.
      if (!names.empty()) Advance();
      TSrcPos p = FTok.Pos;
      names.push_back({ExpectIdent(), p});
    } while (IsSym(","));
    Expect(":");
    TAstTypeP type = Type();
    TAstExprP init;
    if (IsSym("=")) {
      // "a, b: Integer = 1" is refused; "a: Integer = 1" is accepted.
      if (names.size() > 1) throw ECompile{"Only one variable can be initialized", FTok.Pos};
      Advance();
      init = Expr();
    }
    Expect(";");
    for (size_t i = 0; i < names.size(); i++) {
      TAstVar v;
      v.Pos = names[i].second;
      v.Name = names[i].first;
      // Each variable owns its type node. For a, b, c the first two take clones and the last takes
      // the original; moving it any earlier would leave nothing to clone.
      v.Type = i + 1 == names.size() ? std::move(type) : CloneType(*type);
      if (i + 1 == names.size()) v.Init = std::move(init);
      d.Vars.push_back(std::move(v));
    }
  }

  void ConstDecl(TAstDecls& d) {
    TAstConst c;
    c.Pos = FTok.Pos;
    c.Name = ExpectIdent();
    if (IsSym(":")) {
      Advance();
      c.Type = Type();
    }
    Expect("=");
    // An opening parenthesis starts an element list only for an array type: (1, 2) for an array of
    // two, but (1 + 2) * 3 for an Integer is an ordinary expression. An untyped constant has a
    // null Type, so that is tested before it is dereferenced.
    c.Value = c.Type && IsArrayType(*c.Type) && IsSym("(") ? ConstList() : Expr();
    Expect(";");
    d.Consts.push_back(std::move(c));
  }

  // Name = type;  An array or record type is remembered for the typed
  // constants that give its elements.
  void TypeDecl(TAstDecls& d) {
    TAstTypeDecl t;
    t.Pos = FTok.Pos;
    t.Name = ExpectIdent();
    Expect("=");
    t.Type = Type();
    Expect(";");
    // Only types declared before a constant are known when it is parsed. An alias counts too:
    // after A is recorded, "B = A" finds A by name and records B.
    if (IsArrayType(*t.Type)) FArrayTypes.push_back(UpperCase(t.Name));
    d.Types.push_back(std::move(t));
  }

  bool IsArrayType(const TAstType& t) const {
    // Dims marks a static array and Dynamic a dynamic one; any other type must match a recorded
    // name, without regard to case.
    if (!t.Dims.empty() || t.Dynamic) return true;
    for (const std::string& n : FArrayTypes)
      if (n == UpperCase(t.Name)) return true;
    return false;
  }

  // (a, b, ...): the elements of a typed constant array; an element in
  // parentheses is an array of the next dimension.
  TAstExprP ConstList() {
    TNest nest(*this);
    auto e = std::make_unique<TAstExpr>(TExprKind::ArrayLit, FTok.Pos);
    Expect("(");
    // ((1, 2), (3, 4)) gives an outer literal with two inner literals of two values each.
    Commas(")", [&] { e->Args.push_back(IsSym("(") ? ConstList() : Expr()); });
    return e;
  }

  // The node's filled fields tell its form: EnumNames, IsRecord with Fields, Dims with Elem,
  // Dynamic with Elem, or just a Name, which is kArrayOfConst for "array of const".
  TAstTypeP Type() {
    TNest nest(*this);
    auto t = std::make_unique<TAstType>();
    t->Pos = FTok.Pos;
    if (IsSym("(")) {
      // (a, b, c): an enumeration.
      Advance();
      Commas(")", [&] {
        TSrcPos p = FTok.Pos;
        t->EnumNames.push_back({ExpectIdent(), p});
      });
      return t;
    }
    // PACKED has no effect on the tree. The look ahead is needed because the word alone could be a
    // type's name.
    if (IsWord("PACKED") && Peek().Kind == TTok::Ident && (Peek().Upper == "RECORD" || Peek().Upper == "ARRAY"))
      Advance();
    if (IsWord("RECORD")) {
      Advance();
      t->IsRecord = true;
      // A record may be empty, and its last field may go without a semicolon.
      while (!IsWord("END")) {
        std::vector<std::pair<std::string, TSrcPos>> names;
        do {
          if (!names.empty()) Advance();
          TSrcPos p = FTok.Pos;
          names.push_back({ExpectIdent(), p});
        } while (IsSym(","));
        Expect(":");
        TAstTypeP ft = Type();
        for (auto& n : names) {
          TAstVar f;
          f.Pos = n.second;
          f.Name = n.first;
          // Fields declared together get separate type nodes, because each node has a single
          // owner.
          f.Type = CloneType(*ft);
          t->Fields.push_back(std::move(f));
        }
        if (!IsSym(";")) break;
        Advance();
      }
      ExpectWord("END");
      return t;
    }
    if (IsWord("ARRAY")) {
      Advance();
      if (IsWord("OF")) {
        // "array of const": the open array a host function takes as [a, b, ...];
        // "array of T": a dynamic array.
        Advance();
        if (IsWord("CONST")) {
          Advance();
          t->Name = kArrayOfConst;
          return t;
        }
        t->Dynamic = true;
        // The recursion makes "array of array of T" a dynamic array whose Elem is another one.
        t->Elem = Type();
        return t;
      }
      if (!IsSym("[")) Fail("'['");
      Advance();
      for (;;) {
        // Bounds are kept as expressions, and their order isn't checked here. "array[0..1, 1..3]
        // of T" gives two entries in Dims and one Elem.
        TAstExprP lo = Expr();
        Expect("..");
        TAstExprP hi = Expr();
        t->Dims.push_back({std::move(lo), std::move(hi)});
        if (!IsSym(",")) break;
        Advance();
      }
      Expect("]");
      ExpectWord("OF");
      t->Elem = Type();
      return t;
    }
    t->Name = ExpectIdent();
    return t;
  }

  // Shared by full routines and lone headings. The closing semicolon is left to the caller, since
  // one requires it and the other doesn't.
  std::unique_ptr<TAstRoutine> RoutineHeading() {
    auto r = std::make_unique<TAstRoutine>();
    r->Pos = FTok.Pos;
    if (IsWord("FUNCTION")) {
      r->IsFunction = true;
    } else if (!IsWord("PROCEDURE")) {
      Fail("'PROCEDURE'");
    }
    Advance();
    // The position moves from the keyword to the name.
    r->Pos = FTok.Pos;
    r->Name = ExpectIdent();
    if (IsSym("(")) {
      Advance();
      // An empty pair of parentheses is the same as none; after a semicolon, though, another group
      // must follow.
      if (!IsSym(")")) {
        for (;;) {
          Params(*r);
          if (!IsSym(";")) break;
          Advance();
        }
      }
      Expect(")");
    }
    if (r->IsFunction) {
      Expect(":");
      r->Result = Type();
    }
    return r;
  }

  // Parses one group, such as "var A, B: Integer"; the mode holds for all its names.
  void Params(TAstRoutine& r) {
    TParamMode mode = TParamMode::Value;
    if (IsWord("VAR") || IsWord("OUT")) {
      mode = TParamMode::Var;
      Advance();
    } else if (IsWord("CONST")) {
      mode = TParamMode::Const;
      Advance();
    }
    // Parameters of earlier groups are already in the list. In "A: Integer; B, C: string" the
    // second group starts at 1, so its type goes to entries 1 and 2 only.
    size_t first = r.Params.size();
    for (;;) {
      TAstParam p;
      p.Pos = FTok.Pos;
      p.Name = ExpectIdent();
      p.Mode = mode;
      r.Params.push_back(std::move(p));
      if (!IsSym(",")) break;
      Advance();
    }
    // Without a colon Type stays null, which marks an untyped parameter.
    if (IsSym(":")) {
      Advance();
      TAstTypeP t = Type();
      for (size_t i = first; i < r.Params.size(); i++) r.Params[i].Type = CloneType(*t);
    }
    if (IsSym("=")) {
      TSrcPos p = FTok.Pos;
      Advance();
      if (r.Params.size() - first != 1) throw ECompile{"Default value allowed for one parameter only", p};
      r.Params.back().Default = Expr();
    }
  }

  std::unique_ptr<TAstRoutine> Routine() {
    TNest nest(*this);
    auto r = RoutineHeading();
    Expect(";");
    if (IsWord("FORWARD")) {
      // Every routine of a block is known before any body is compiled, so a
      // forward declaration adds nothing: its definition follows.
      Advance();
      Expect(";");
      return nullptr;
    }
    // Local declarations may hold further routines, so nested routines come from this recursion.
    Decls(r->Decls);
    if (!IsWord("BEGIN")) Fail("'BEGIN'");
    r->Body = Block();
    Expect(";");
    return r;
  }

  // --- statements ---
  TAstStmtP Block() {
    auto b = std::make_unique<TAstStmt>(TStmtKind::Block, FTok.Pos);
    ExpectWord("BEGIN");
    StmtList(b->Body, "END");
    ExpectWord("END");
    return b;
  }

  // Leaves the closing word as the current token for the caller to consume or choose by. A second
  // end word is accepted but not named in the error message.
  void StmtList(std::vector<TAstStmtP>& list, const char* end1, const char* end2 = nullptr) {
    for (;;) {
      TAstStmtP s = Stmt();
      // Empty statements are dropped: "begin a; ; b; end" calls Stmt four times and keeps two
      // nodes.
      if (s->Kind != TStmtKind::Empty) list.push_back(std::move(s));
      if (IsSym(";")) {
        Advance();
        continue;
      }
      if (IsWord(end1) || (end2 && IsWord(end2))) return;
      Fail(std::string("'") + end1 + "'");
    }
  }

  TAstStmtP Stmt() {
    TNest nest(*this);
    TSrcPos pos = FTok.Pos;
    if (FTok.Kind == TTok::Ident) {
      // A copy, because Advance replaces FTok and the word is still compared after that for BREAK
      // and CONTINUE.
      const std::string u = FTok.Upper;
      if (u == "BEGIN") return Block();
      if (u == "IF") {
        Advance();
        auto s = std::make_unique<TAstStmt>(TStmtKind::If, pos);
        s->Value = Expr();
        ExpectWord("THEN");
        s->Then = Stmt();
        // The inner statement has already taken any ELSE that follows it, so in "if a then if b
        // then x else y" the ELSE belongs to the second IF.
        if (IsWord("ELSE")) {
          Advance();
          s->ElseStmt = Stmt();
        }
        return s;
      }
      if (u == "WHILE") {
        Advance();
        auto s = std::make_unique<TAstStmt>(TStmtKind::While, pos);
        s->Value = Expr();
        ExpectWord("DO");
        s->Then = Stmt();
        return s;
      }
      if (u == "REPEAT") {
        Advance();
        auto s = std::make_unique<TAstStmt>(TStmtKind::Repeat, pos);
        // REPEAT holds a whole list without BEGIN, and Value is the condition that ends the loop,
        // not one that keeps it going.
        StmtList(s->Body, "UNTIL");
        ExpectWord("UNTIL");
        s->Value = Expr();
        return s;
      }
      if (u == "FOR") {
        Advance();
        auto s = std::make_unique<TAstStmt>(TStmtKind::For, pos);
        TSrcPos vp = FTok.Pos;
        // The loop variable is a plain name; a field or an array element isn't accepted.
        s->Target = std::make_unique<TAstExpr>(TExprKind::Name, vp);
        s->Target->Text = ExpectIdent();
        Expect(":=");
        s->Value = Expr();
        if (IsWord("DOWNTO")) {
          s->Down = true;
        } else if (!IsWord("TO")) {
          Fail("'TO'");
        }
        // Steps over TO or DOWNTO, whichever was found.
        Advance();
        s->Limit = Expr();
        ExpectWord("DO");
        s->Then = Stmt();
        return s;
      }
      if (u == "CASE") return Case();
      if (u == "TRY") return Try();
      if (u == "BREAK" || u == "CONTINUE") {
        Advance();
        return std::make_unique<TAstStmt>(u == "BREAK" ? TStmtKind::Break : TStmtKind::Continue, pos);
      }
      if (u == "EXIT") {
        Advance();
        auto s = std::make_unique<TAstStmt>(TStmtKind::Exit, pos);
        if (IsSym("(")) {
          Advance();
          if (!IsSym(")")) s->Value = Expr();
          Expect(")");
        }
        return s;
      }
      if (u == "RAISE") {
        Advance();
        auto s = std::make_unique<TAstStmt>(TStmtKind::Raise, pos);
        // A bare "raise" is told by a token that can end the statement; Value then stays null.
        if (!IsSym(";") && !IsWord("END") && !IsWord("ELSE") && !IsWord("UNTIL") && !IsWord("EXCEPT") &&
            !IsWord("FINALLY"))
          s->Value = Expr();
        return s;
      }
      if (u == "WITH") {
        Advance();
        auto s = std::make_unique<TAstStmt>(TStmtKind::With, pos);
        // "with a, b do" makes one node with both objects in source order, not two nested ones.
        for (;;) {
          s->Objects.push_back(Expr());
          if (!IsSym(",")) break;
          Advance();
        }
        ExpectWord("DO");
        s->Then = Stmt();
        return s;
      }
      // Words such as END, ELSE and UNTIL aren't consumed: the statement before them is empty and
      // the caller judges the word. This is what permits "if a then else b".
      if (IsReserved(u)) return std::make_unique<TAstStmt>(TStmtKind::Empty, pos);
      // Assignment and call both start with a designator, so the choice waits until the token
      // after it is seen.
      TAstExprP target = Designator();
      if (IsSym(":=")) {
        auto s = std::make_unique<TAstStmt>(TStmtKind::Assign, pos);
        Advance();
        s->Target = std::move(target);
        s->Value = Expr();
        return s;
      }
      auto s = std::make_unique<TAstStmt>(TStmtKind::Call, pos);
      s->Value = std::move(target);
      return s;
    }
    // The end of the text also counts as an empty statement, so the enclosing construct reports
    // the word it misses.
    if (IsSym(";") || FTok.Kind == TTok::End) return std::make_unique<TAstStmt>(TStmtKind::Empty, pos);
    Fail("Statement");
  }

  // A value or lo..hi, in case labels and set constructors.
  TAstExprP ValueOrRange() {
    TAstExprP lo = Expr();
    if (!IsSym("..")) return lo;
    // The position must be read before lo is moved away below. A single value is returned as it
    // is, without a Range node.
    auto r = std::make_unique<TAstExpr>(TExprKind::Range, lo->Pos);
    Advance();
    r->Left = std::move(lo);
    r->Right = Expr();
    return r;
  }

  TAstStmtP Case() {
    auto s = std::make_unique<TAstStmt>(TStmtKind::Case, FTok.Pos);
    Advance();
    s->Value = Expr();
    ExpectWord("OF");
    while (!IsWord("ELSE") && !IsWord("END")) {
      TAstCaseBranch b;
      for (;;) {
        b.Labels.push_back(ValueOrRange());
        if (!IsSym(",")) break;
        Advance();
      }
      Expect(":");
      // An empty body is kept here as an Empty node, unlike in a statement list, so that "1: ;"
      // still claims its label.
      b.Body = Stmt();
      s->Branches.push_back(std::move(b));
      if (IsSym(";")) {
        // The semicolon is optional before ELSE and END but required between two branches.
        Advance();
      } else if (!IsWord("ELSE") && !IsWord("END")) {
        Fail("'END'");
      }
    }
    if (IsWord("ELSE")) {
      Advance();
      // The ELSE part takes a list of statements, whereas a branch takes a single one.
      StmtList(s->Else, "END");
    }
    ExpectWord("END");
    return s;
  }

  TAstStmtP Try() {
    TSrcPos pos = FTok.Pos;
    Advance();
    // Collected first, because the kind of the node is known only at EXCEPT or FINALLY.
    std::vector<TAstStmtP> body;
    StmtList(body, "EXCEPT", "FINALLY");
    if (IsWord("FINALLY")) {
      Advance();
      auto s = std::make_unique<TAstStmt>(TStmtKind::TryFinally, pos);
      s->Body = std::move(body);
      // Else carries the FINALLY statements here. In a TryExcept node it carries the statements
      // after ELSE, or the whole EXCEPT part when there are no ON handlers.
      StmtList(s->Else, "END");
      ExpectWord("END");
      return s;
    }
    Advance();
    auto s = std::make_unique<TAstStmt>(TStmtKind::TryExcept, pos);
    s->Body = std::move(body);
    if (IsWord("ON")) {
      while (IsWord("ON")) {
        TAstHandler h;
        h.Pos = FTok.Pos;
        Advance();
        // This name is the variable in "on E: EError do" but the type in "on EError do"; only the
        // colon tells which.
        std::string first = ExpectIdent();
        if (IsSym(":")) {
          Advance();
          h.VarName = first;
          h.TypeName = ExpectIdent();
        } else {
          h.TypeName = first;
        }
        ExpectWord("DO");
        h.Body = Stmt();
        s->Handlers.push_back(std::move(h));
        if (IsSym(";")) Advance();
      }
      if (IsWord("ELSE")) {
        Advance();
        StmtList(s->Else, "END");
      }
    } else {
      StmtList(s->Else, "END");
    }
    ExpectWord("END");
    return s;
  }

  // --- expressions ---
  static constexpr TOpToken kRelational[] = {{"=", false, TOp::Eq},  {"<>", false, TOp::Ne}, {"<", false, TOp::Lt},
                                             {">", false, TOp::Gt},  {"<=", false, TOp::Le}, {">=", false, TOp::Ge},
                                             {"IN", true, TOp::In},  {"IS", true, TOp::Is}};
  static constexpr TOpToken kAdding[] = {
      {"+", false, TOp::Add}, {"-", false, TOp::Sub}, {"OR", true, TOp::Or}, {"XOR", true, TOp::Xor}};
  // AND is on the level of "*", so "a = 1 and b" groups as a = (1 and b), and comparisons joined
  // by AND need parentheses.
  static constexpr TOpToken kMultiplying[] = {{"*", false, TOp::Mul},   {"/", false, TOp::FDiv}, {"DIV", true, TOp::IDiv},
                                              {"MOD", true, TOp::Mod},  {"AND", true, TOp::And}, {"SHL", true, TOp::Shl},
                                              {"SHR", true, TOp::Shr}};

  TAstExprP Expr() override {
    static constexpr TOpLevel kLevels[] = {Ops(kRelational), Ops(kAdding), Ops(kMultiplying)};
    return Binaries(kLevels, std::size(kLevels), &TParser::Factor);
  }

  TAstExprP Factor() {
    TNest nest(*this);
    TSrcPos pos = FTok.Pos;
    if (IsWord("NOT") || IsSym("-") || IsSym("+")) {
      auto e = std::make_unique<TAstExpr>(TExprKind::Unary, pos);
      // The operator must be taken before Advance replaces the token.
      e->Op = IsWord("NOT") ? TOp::Not : IsSym("-") ? TOp::Neg : TOp::Plus;
      Advance();
      // The operand is a factor, not an expression, so "-a * b" is (-a) * b and "not a = b" is
      // (not a) = b. The recursion also takes chains such as "not not a".
      e->Left = Factor();
      return e;
    }
    if (TAstExprP e = Literal()) return e;
    switch (FTok.Kind) {
      case TTok::Ident:
        if (IsWord("NIL")) {
          Advance();
          return std::make_unique<TAstExpr>(TExprKind::Nil, pos);
        }
        return Designator();
      case TTok::Sym:
        if (IsSym("(")) {
          Advance();
          TAstExprP e = Expr();
          Expect(")");
          return Postfix(std::move(e));
        }
        if (IsSym("[")) {
          auto e = std::make_unique<TAstExpr>(TExprKind::Set, pos);
          Advance();
          // "[]" gives a Set node without Args; "[1, 3..5]" gives two, the second a Range.
          if (!IsSym("]")) {
            for (;;) {
              e->Args.push_back(ValueOrRange());
              if (!IsSym(",")) break;
              Advance();
            }
          }
          Expect("]");
          return e;
        }
        // Symbols that start no operand go on to the error below.
        break;
      default:
        break;
    }
    Fail("Expression");
  }

  TLexer FLex;
  std::vector<std::string> FArrayTypes;  // array types of the type sections, upper case
};

}  // namespace

std::unique_ptr<TAstProgram> ParsePascal(const std::vector<std::string>& lines) {
  TParser p(lines);
  return p.Program();
}

std::unique_ptr<TAstRoutine> ParsePascalHeading(const std::string& text) {
  std::vector<std::string> lines{text};
  TParser p(lines);
  return p.Heading();
}

}  // namespace script
