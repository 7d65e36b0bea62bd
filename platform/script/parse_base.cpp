/*
 * Turns script text into tokens and tokens into expression trees, for language front ends that
 * derive from the two base classes. The lexer half reads at FLine and FCol and moves past what it
 * takes; the caller places the token first, since errors report its Pos. The parser half keeps the
 * current token in FTok and at most one token ahead in FNext. Its parse methods start on the first
 * token of their construct and leave FTok just after the last, so Advance must have loaded a token
 * before the first of them runs. Recursion and operator chains share the count FNesting, and
 * errors leave as ECompile.
 */
#include "platform/script/parse_base.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/float_text.h"
#include "platform/rtl/str_utils.h"

namespace script {

// The cast matters: the ctype functions are undefined for negative values, which a plain char
// above 127 can have.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// The caller must have checked that c is a digit; 'f' becomes 'F' - 'A' + 10 = 15.
int DigitValue(char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10; }

std::string Describe(const TToken& t) {
  switch (t.Kind) {
    case TTok::End:
      return "end of file";
    case TTok::Str:
      return "'" + t.Text + "'";
    default:
      // A token whose text is a line break would split the message, so it is named in words.
      return t.Text == "\n" ? "end of line" : t.Text;
  }
}

// A deep copy that shares no nodes with t; array bounds go through CloneExpr. Fields are copied
// one by one, so a field added to TAstType must be added here as well.
TAstTypeP CloneType(const TAstType& t) {
  auto r = std::make_unique<TAstType>();
  r->Pos = t.Pos;
  r->Name = t.Name;
  for (auto& dim : t.Dims) r->Dims.push_back({CloneExpr(*dim.first), CloneExpr(*dim.second)});
  if (t.Elem) r->Elem = CloneType(*t.Elem);
  r->Dynamic = t.Dynamic;
  r->EnumNames = t.EnumNames;
  r->IsRecord = t.IsRecord;
  for (const TAstVar& f : t.Fields) {
    TAstVar c;
    c.Pos = f.Pos;
    c.Name = f.Name;
    // Unlike Elem, the type of a record field is not tested and must be present.
    c.Type = CloneType(*f.Type);
    r->Fields.push_back(std::move(c));
  }
  return r;
}

// Copies the whole subtree recursively, needed when one expression has to appear at two places of
// a tree whose nodes have a single owner.
TAstExprP CloneExpr(const TAstExpr& e) {
  auto r = std::make_unique<TAstExpr>(e.Kind, e.Pos);
  r->IntVal = e.IntVal;
  r->FloatVal = e.FloatVal;
  r->Text = e.Text;
  r->Op = e.Op;
  r->ParenIndex = e.ParenIndex;
  if (e.Left) r->Left = CloneExpr(*e.Left);
  if (e.Right) r->Right = CloneExpr(*e.Right);
  for (auto& a : e.Args) r->Args.push_back(CloneExpr(*a));
  return r;
}

TAstExprP NameExpr(const std::string& name, const TSrcPos& pos) {
  auto e = std::make_unique<TAstExpr>(TExprKind::Name, pos);
  e->Text = name;
  return e;
}

TAstExprP IntExpr(int64_t v, const TSrcPos& pos) {
  auto e = std::make_unique<TAstExpr>(TExprKind::Int, pos);
  e->IntVal = v;
  return e;
}

// Takes over both operands; the caller's pointers are empty afterwards.
TAstExprP BinaryExpr(TOp op, TAstExprP l, TAstExprP r, const TSrcPos& pos) {
  auto e = std::make_unique<TAstExpr>(TExprKind::Binary, pos);
  e->Op = op;
  e->Left = std::move(l);
  e->Right = std::move(r);
  return e;
}

TAstStmtP AssignStmt(TAstExprP target, TAstExprP value, const TSrcPos& pos) {
  auto s = std::make_unique<TAstStmt>(TStmtKind::Assign, pos);
  s->Target = std::move(target);
  s->Value = std::move(value);
  return s;
}

TAstTypeP NamedType(const std::string& name, const TSrcPos& pos) {
  auto t = std::make_unique<TAstType>();
  t->Pos = pos;
  t->Name = name;
  return t;
}

TAstTypeP ZeroBasedArray(TAstTypeP elem, std::vector<TAstExprP> counts) {
  auto t = std::make_unique<TAstType>();
  // At least one count is required, as the array takes its position from the first.
  t->Pos = counts.front()->Pos;
  for (auto& n : counts) {
    // The position is copied first because n is moved away in the next statement. A count of 10
    // becomes the bounds 0 and 10 - 1, left as an expression rather than computed here.
    TSrcPos p = n->Pos;
    t->Dims.push_back({IntExpr(0, p), BinaryExpr(TOp::Sub, std::move(n), IntExpr(1, p), p)});
  }
  t->Elem = std::move(elem);
  return t;
}

void DeclareVar(TAstDecls& d, const std::string& name, const TSrcPos& pos, TAstTypeP type) {
  for (auto& v : d.Vars) {
    // Names are compared without letter case: x and then X, both Integer, make one entry, while a
    // second x of type Double is added as another entry.
    if (UpperCase(v.Name) != UpperCase(name)) continue;
    bool simple = v.Type && type && v.Type->Dims.empty() && type->Dims.empty();
    if (simple && UpperCase(v.Type->Name) == UpperCase(type->Name)) return;
  }
  TAstVar v;
  v.Pos = pos;
  v.Name = name;
  v.Type = std::move(type);
  d.Vars.push_back(std::move(v));
}

// ---- TLexerBase ----

TToken TLexerBase::EndToken() const {
  TToken t;
  t.Pos = FLines.empty() ? TSrcPos{1, 1}
                         : TSrcPos{static_cast<int>(FLines.size()), static_cast<int>(FLines.back().size()) + 1};
  return t;
}

// The caller has already checked the first character with IsIdentStart. Text keeps the spelling
// for names and messages, Upper serves the comparison with words.
void TLexerBase::Ident(TToken& t) {
  const std::string& s = Line();
  size_t b = FCol;
  while (FCol < static_cast<int>(s.size()) && IsIdentChar(s[FCol])) FCol++;
  t.Kind = TTok::Ident;
  t.Text = s.substr(b, FCol - b);
  t.Upper = UpperCase(t.Text);
}

void TLexerBase::Number(TToken& t) {
  const std::string& s = Line();
  size_t b = FCol;
  auto digits = [&] {
    while (std::isdigit(static_cast<unsigned char>(Ch()))) FCol++;
  };
  digits();
  bool isFloat = false;
  // The point counts only with a digit after it, so 1..5 reads as 1 and leaves the two points for
  // the next tokens.
  if (Ch() == '.' && std::isdigit(static_cast<unsigned char>(Ch(1)))) {
    isFloat = true;
    FCol++;
    digits();
  }
  if (Ch() == 'e' || Ch() == 'E') {
    int save = FCol;
    FCol++;
    if (Ch() == '+' || Ch() == '-') FCol++;
    if (std::isdigit(static_cast<unsigned char>(Ch()))) {
      isFloat = true;
      digits();
    } else {
      // An e without digits after it is no exponent: 2em reads as 2, and the place goes back to
      // the e.
      FCol = save;
    }
  }
  t.Text = s.substr(b, FCol - b);
  if (isFloat) {
    t.Kind = TTok::Float;
    t.FloatVal = StrToDoubleC(t.Text.c_str(), nullptr);
    return;
  }
  t.Kind = TTok::Int;
  // INT64_MAX has 19 digits, and 19 digits always fit in uint64_t, so strtoull cannot overflow and
  // the exact limit is tested below.
  if (t.Text.size() > 19) throw ECompile{"Integer constant too large", t.Pos};
  uint64_t v = std::strtoull(t.Text.c_str(), nullptr, 10);
  if (v > static_cast<uint64_t>(INT64_MAX)) throw ECompile{"Integer constant too large", t.Pos};
  t.IntVal = static_cast<int64_t>(v);
}

void TLexerBase::HexNumber(TToken& t, int prefixLen) {
  size_t b = FCol;
  FCol += prefixLen;
  uint64_t v = 0;
  int digits = 0;
  while (std::isxdigit(static_cast<unsigned char>(Ch()))) {
    char d = Line()[FCol++];
    v = v * 16 + DigitValue(d);
    digits++;
  }
  // Sixteen digits fill all 64 bits, so FFFFFFFFFFFFFFFF is accepted and becomes -1. Leading zeros
  // count as digits.
  if (digits == 0 || digits > 16) throw ECompile{"Invalid number", t.Pos};
  t.Kind = TTok::Int;
  t.IntVal = static_cast<int64_t>(v);
  t.Text = Line().substr(b, FCol - b);
}

// All symbols are tried and the longest match wins, so the order of the table does not matter: <=
// is found even if < is listed first.
bool TLexerBase::Symbol(TToken& t, const char* const* syms, size_t count) {
  const char* best = nullptr;
  for (size_t i = 0; i < count; i++)
    if (At(syms[i]) && (!best || std::strlen(syms[i]) > std::strlen(best))) best = syms[i];
  if (!best) return false;
  FCol += static_cast<int>(std::strlen(best));
  t.Kind = TTok::Sym;
  t.Text = best;
  return true;
}

void TLexerBase::Scan(TToken& t, const char* hexPrefix, const char* const* syms, size_t count) {
  char c = Ch();
  if (IsIdentStart(c)) {
    Ident(t);
    return;
  }
  int n = static_cast<int>(std::strlen(hexPrefix));
  // The prefix is tested before decimal digits; otherwise 0x1F, with the prefix 0x, would read as
  // 0 followed by the name x1F instead of 31.
  if (UpperCase(Line().substr(FCol, n)) == UpperCase(hexPrefix)) {
    bool isSymbol = false;
    for (size_t i = 0; i < count; i++) isSymbol = isSymbol || At(syms[i]);
    // A prefix that is no symbol goes to HexNumber even without digits, which then raises "Invalid
    // number".
    if (!isSymbol || std::isxdigit(static_cast<unsigned char>(Ch(n)))) {
      HexNumber(t, n);
      return;
    }
  }
  if (std::isdigit(static_cast<unsigned char>(c))) {
    Number(t);
    return;
  }
  if (!Symbol(t, syms, count)) throw ECompile{std::string("Illegal character '") + c + "'", t.Pos};
}

void TLexerBase::SkipUntil(const char* close, int openLen) {
  // The opening is remembered because an unterminated comment is reported there, not at the end of
  // the text.
  TSrcPos start = Here();
  // The search starts after the opening, so its characters cannot serve as part of the closing.
  // The first close found ends the comment; nested openings are not counted.
  FCol += openLen;
  while (!AtEnd()) {
    size_t p = Line().find(close, FCol);
    if (p != std::string::npos) {
      FCol = static_cast<int>(p + std::strlen(close));
      return;
    }
    FLine++;
    FCol = 0;
  }
  throw ECompile{"Unterminated comment", start};
}

// ---- TParserBase ----

void TParserBase::Advance() {
  // A token already read by Peek is used up before Lex is called again, which keeps the tokens in
  // order.
  if (FHasNext) {
    FTok = std::move(FNext);
    FHasNext = false;
  } else {
    FTok = Lex();
  }
}

// FTok stays as it is, and repeated calls read nothing more. The reference is to FNext, whose
// content the next Advance moves away.
const TToken& TParserBase::Peek() {
  if (!FHasNext) {
    FNext = Lex();
    FHasNext = true;
  }
  return FNext;
}

void TParserBase::Fail(const std::string& expected) const {
  throw ECompile{expected + " expected but '" + Describe(FTok) + "' found", FTok.Pos};
}

void TParserBase::Expect(const char* sym) {
  if (!IsSym(sym)) Fail(std::string("'") + sym + "'");
  Advance();
}

void TParserBase::ExpectWord(const char* w) {
  if (!IsWord(w)) Fail(std::string("'") + w + "'");
  Advance();
}

std::string TParserBase::ExpectIdent() {
  if (!IsName()) Fail("Identifier");
  std::string s = FTok.Text;
  Advance();
  return s;
}

TParserBase::TNest::TNest(TParserBase& p) : P(p) {
  // Level 500 is still accepted, the next one raises.
  if (++P.FNesting > kMaxNesting) throw ECompile{"Nesting too deep", P.FTok.Pos};
}

void TParserBase::TNest::More() {
  // N is raised before the check, so the destructor gives back this level too when the check
  // throws.
  N++;
  if (++P.FNesting > kMaxNesting) throw ECompile{"Nesting too deep", P.FTok.Pos};
}

// Consumes the token only when it is a literal; on nullptr FTok is untouched and the caller can
// try other forms.
TAstExprP TParserBase::Literal() {
  TAstExprP e;
  switch (FTok.Kind) {
    case TTok::Int:
      e = std::make_unique<TAstExpr>(TExprKind::Int, FTok.Pos);
      e->IntVal = FTok.IntVal;
      break;
    case TTok::Float:
      e = std::make_unique<TAstExpr>(TExprKind::Float, FTok.Pos);
      e->FloatVal = FTok.FloatVal;
      break;
    case TTok::Str:
      e = std::make_unique<TAstExpr>(TExprKind::Str, FTok.Pos);
      e->Text = FTok.Text;
      break;
    default:
      return nullptr;
  }
  Advance();
  return e;
}

TAstExprP TParserBase::Unary(TOp op, TAstExprP operand, const TSrcPos& pos) {
  auto e = std::make_unique<TAstExpr>(TExprKind::Unary, pos);
  e->Op = op;
  e->Left = std::move(operand);
  return e;
}

TAstExprP TParserBase::Designator() {
  TSrcPos pos = FTok.Pos;
  if (!IsName()) Fail("Identifier");
  auto e = std::make_unique<TAstExpr>(TExprKind::Name, pos);
  e->Text = FTok.Text;
  Advance();
  return Postfix(std::move(e));
}

void TParserBase::ExprList(std::vector<TAstExprP>& out, const char* close) {
  Commas(close, [&] { out.push_back(Expr()); });
}

// Tries the forms in turn, each recognized by its first token. The nil words come before names, so
// they work whether or not the language reserves them.
TAstExprP TParserBase::Operand(const TOpLevel& prefix, const std::vector<const char*>& nilWords) {
  TNest nest(*this);
  TSrcPos pos = FTok.Pos;
  for (size_t i = 0; i < prefix.Count; i++) {
    const TOpToken& o = prefix.Ops[i];
    if (o.Word ? IsWord(o.Text) : IsSym(o.Text)) {
      Advance();
      // The operand is parsed by the same method, so prefixes can be stacked, and it includes its
      // postfixes: a minus before a.b negates the member, not a.
      return Unary(o.Op, Operand(prefix, nilWords), pos);
    }
  }
  // A literal returns at once, with no member, index or call accepted after it.
  if (TAstExprP e = Literal()) return e;
  if (IsSym("[")) {
    // [a, b, ...]: the open array a host function takes.
    auto e = std::make_unique<TAstExpr>(TExprKind::Set, pos);
    Advance();
    ExprList(e->Args, "]");
    return e;
  }
  for (const char* w : nilWords) {
    if (IsWord(w)) {
      Advance();
      return std::make_unique<TAstExpr>(TExprKind::Nil, pos);
    }
  }
  if (IsSym("(")) {
    Advance();
    TAstExprP e = Expr();
    Expect(")");
    return Postfix(std::move(e));
  }
  if (IsName()) return Designator();
  Fail("Expression");
}

// Each round wraps the tree so far as the Left of a new node: a.b(1)[2] becomes an Index over a
// Call over a Member over a.
TAstExprP TParserBase::Postfix(TAstExprP e) {
  TNest nest(*this);
  for (;;) {
    TSrcPos pos = FTok.Pos;
    // The loop itself does not recurse, but every round makes the tree one level deeper, so each
    // counts toward the nesting limit.
    if (IsSym(".") || IsSym("[") || IsSym("(")) nest.More();
    if (IsSym(".")) {
      Advance();
      // A member is placed at its name, after the point; an index or call is placed at its opening
      // bracket.
      auto m = std::make_unique<TAstExpr>(TExprKind::Member, FTok.Pos);
      m->Text = ExpectIdent();
      m->Left = std::move(e);
      e = std::move(m);
    } else if (IsSym("[")) {
      Advance();
      auto x = std::make_unique<TAstExpr>(TExprKind::Index, pos);
      x->Left = std::move(e);
      // ExprList accepts an empty list, which is right for f() but not for an index, so a[] is
      // refused here.
      if (IsSym("]")) Fail("Expression");
      ExprList(x->Args, "]");
      e = std::move(x);
    } else if (IsSym("(")) {
      Advance();
      auto c = std::make_unique<TAstExpr>(TExprKind::Call, pos);
      c->Left = std::move(e);
      // Copies the parser's setting to the node, so a later stage can tell that this call may be
      // an index.
      c->ParenIndex = FParenIndex;
      ExprList(c->Args, ")");
      e = std::move(c);
    } else {
      return e;
    }
  }
}

}  // namespace script
