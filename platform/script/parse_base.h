// What the front ends of the script languages share: tokens, the scanning
// of identifiers and numbers, and the parser's token handling, nesting
// limit, operator precedence levels and designators (a.b, a[i], f(x)).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/str_utils.h"
#include "platform/script/ast.h"

namespace script {

enum class TTok : uint8_t { Ident, Int, Float, Str, Sym, End };

struct TToken {
  TTok Kind = TTok::End;
  TSrcPos Pos;
  std::string Text;   // identifier as written, symbol, or string value
  std::string Upper;  // identifier in upper case
  int64_t IntVal = 0;
  double FloatVal = 0;
};

// Nesting of statements and expressions, operator chains included (a long
// a + b + c builds a deep tree that the compiler and the interpreter walk
// recursively).
const int kMaxNesting = 500;

bool IsIdentStart(char c);
bool IsIdentChar(char c);
// The value of a decimal or hexadecimal digit.
int DigitValue(char c);

// Whether upper is one of the words.
template <size_t N>
bool OneOf(const std::string& upper, const char* const (&words)[N]) {
  for (const char* w : words)
    if (upper == w) return true;
  return false;
}

// The engine's name for a type name of a language (pairs of the language's
// name in upper case and the engine's); other names are the engine's or
// the host's own (Byte, Int64, TDevice...).
template <size_t N>
std::string EngineTypeName(const std::string& name, const std::pair<const char*, const char*> (&names)[N]) {
  std::string u = UpperCase(name);
  for (auto& n : names)
    if (u == n.first) return n.second;
  return name;
}

// The token as an error message shows it.
std::string Describe(const TToken& t);

TAstTypeP CloneType(const TAstType& t);
TAstExprP CloneExpr(const TAstExpr& e);

// Tree pieces the front ends build.
TAstExprP NameExpr(const std::string& name, const TSrcPos& pos);
TAstExprP IntExpr(int64_t v, const TSrcPos& pos);
TAstExprP BinaryExpr(TOp op, TAstExprP l, TAstExprP r, const TSrcPos& pos);
TAstStmtP AssignStmt(TAstExprP target, TAstExprP value, const TSrcPos& pos);
// A type by name.
TAstTypeP NamedType(const std::string& name, const TSrcPos& pos);
// An array of elem with the given element counts, indexed from 0.
TAstTypeP ZeroBasedArray(TAstTypeP elem, std::vector<TAstExprP> counts);
// Declares a variable of a routine (or of the script) wherever the text
// declares it: a name declared again with the same simple type is the same
// variable, any other repeat is left to the compiler to refuse.
void DeclareVar(TAstDecls& d, const std::string& name, const TSrcPos& pos, TAstTypeP type);

// Reads the script text line by line; FLine and FCol count from 0.
class TLexerBase {
 protected:
  explicit TLexerBase(const std::vector<std::string>& lines) : FLines(lines) {}

  bool AtEnd() const { return FLine >= static_cast<int>(FLines.size()); }
  const std::string& Line() const { return FLines[FLine]; }
  // The character ahead of the current one on this line, '\0' past its end.
  char Ch(int ahead = 0) const {
    size_t i = static_cast<size_t>(FCol + ahead);
    return i < Line().size() ? Line()[i] : '\0';
  }
  bool At(const char* text) const { return Line().compare(FCol, std::string(text).size(), text) == 0; }
  TSrcPos Here() const { return {FLine + 1, FCol + 1}; }
  // The end of the text is placed just after its last line.
  TToken EndToken() const;
  // An identifier at the current place.
  void Ident(TToken& t);
  // A decimal integer or float at the current place.
  void Number(TToken& t);
  // Hexadecimal digits after a prefix of prefixLen characters.
  void HexNumber(TToken& t, int prefixLen);
  // The longest of the symbols at the current place; false when none is.
  bool Symbol(TToken& t, const char* const* syms, size_t count);
  // An identifier, a number (decimal, or hexadecimal after hexPrefix in any
  // letter case) or the longest of the symbols at the current place, where
  // t is placed. A prefix that is also a symbol is the symbol unless a
  // hexadecimal digit follows. Raises ECompile for a character that starts
  // none.
  void Scan(TToken& t, const char* hexPrefix, const char* const* syms, size_t count);
  // Skips a comment from its opening (openLen characters) to close, which
  // may lie on a later line.
  void SkipUntil(const char* close, int openLen);

  const std::vector<std::string>& FLines;
  int FLine = 0;
  int FCol = 0;
};

// Operators of one precedence level.
struct TOpToken {
  const char* Text;
  bool Word;  // a reserved word, else a symbol
  TOp Op;
};
struct TOpLevel {
  const TOpToken* Ops;
  size_t Count;
};
template <size_t N>
constexpr TOpLevel Ops(const TOpToken (&ops)[N]) {
  return {ops, N};
}

class TParserBase {
 public:
  virtual ~TParserBase() = default;

 protected:
  virtual TToken Lex() = 0;
  virtual bool IsReserved(const std::string& upper) const = 0;

  void Advance();
  // The token after the current one.
  const TToken& Peek();
  bool IsSym(const char* s) const { return FTok.Kind == TTok::Sym && FTok.Text == s; }
  bool IsWord(const char* w) const { return FTok.Kind == TTok::Ident && FTok.Upper == w; }
  bool IsName() const { return FTok.Kind == TTok::Ident && !IsReserved(FTok.Upper); }
  [[noreturn]] void Fail(const std::string& expected) const;
  void Expect(const char* sym);
  void ExpectWord(const char* w);
  std::string ExpectIdent();

  struct TNest {
    TParserBase& P;
    int N = 1;
    explicit TNest(TParserBase& p);
    // One more level for the next operator of a chain.
    void More();
    ~TNest() { P.FNesting -= N; }
  };

  // Operands joined by the operators of levels[0] (lowest precedence) down
  // to levels[count - 1]; the operands themselves are parsed by operand.
  template <class P>
  TAstExprP Binaries(const TOpLevel* levels, size_t count, TAstExprP (P::*operand)()) {
    if (count == 0) return (static_cast<P*>(this)->*operand)();
    TNest nest(*this);
    TAstExprP left = Binaries(levels + 1, count - 1, operand);
    for (;;) {
      const TOpToken* found = nullptr;
      for (size_t i = 0; i < levels->Count; i++) {
        const TOpToken& o = levels->Ops[i];
        if (o.Word ? IsWord(o.Text) : IsSym(o.Text)) found = &o;
      }
      if (!found) return left;
      nest.More();
      auto e = std::make_unique<TAstExpr>(TExprKind::Binary, FTok.Pos);
      Advance();
      e->Op = found->Op;
      e->Left = std::move(left);
      e->Right = Binaries(levels + 1, count - 1, operand);
      left = std::move(e);
    }
  }

  // Items read by item, separated by commas, up to close (consumed).
  template <typename F>
  void Commas(const char* close, F item) {
    if (!IsSym(close)) {
      for (;;) {
        item();
        if (!IsSym(",")) break;
        Advance();
      }
    }
    Expect(close);
  }

  // A literal number or string token as an expression, nullptr otherwise.
  TAstExprP Literal();
  // A prefix operator of the language with its operand, a literal, an
  // array constructor [a, b, ...], nil under one of the language's names,
  // (expr) or a designator.
  TAstExprP Operand(const TOpLevel& prefix, const std::vector<const char*>& nilWords);
  TAstExprP Unary(TOp op, TAstExprP operand, const TSrcPos& pos);
  // A name with its members, indexes and call arguments.
  TAstExprP Designator();
  // Members, indexes and call arguments after e; index lists are written
  // open ... close, e.g. "[" "]".
  TAstExprP Postfix(TAstExprP e);
  // A comma-separated expression list up to close (consumed).
  void ExprList(std::vector<TAstExprP>& out, const char* close);
  virtual TAstExprP Expr() = 0;

  TToken FTok;
  TToken FNext;
  bool FHasNext = false;
  int FNesting = 0;
  bool FParenIndex = false;  // f(x) may also be an index (Basic): marks the calls
};

}  // namespace script
