#include "core/channels/calc.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/rtl/float_text.h"

namespace {

constexpr size_t kMaxText = 255;
// Every value waiting on the stack stands for at least two characters of
// the text ("1+", "(1*"), so 255 characters never need more.
constexpr int kMaxStack = 256;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The steps of a compiled formula. The operations come in three forms: on
// the two topmost values, on the topmost value and a constant, on the
// topmost value and the variable (the last two spare a push for the common
// VALUE*0.1).
enum : uint8_t {
  opConst,  // push the constant
  opVar,    // push the variable
  opAdd, opSub, opMul, opDiv,
  opAddC, opSubC, opMulC, opDivC,
  opAddV, opSubV, opMulV, opDivV,
  opEnd,    // the result is the value on the stack
  opError,  // reading stopped on an error
};
constexpr uint8_t kConstForm = opAddC - opAdd;
constexpr uint8_t kVarForm = opAddV - opAdd;

}  // namespace

bool ReadCalcNumber(const std::string& Text, double& Value) {
  errno = 0;
  char* end = nullptr;
  double v = StrToDoubleC(Text.c_str(), &end);
  if (end == Text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  Value = v;
  return true;
}

// Reads a formula as the evaluation does (tokens, then
// Expression = Term {("+"|"-") Term}, Term = Factor {("*"|"/") Factor},
// Factor = value | "(" Expression ")") and writes down each step at the
// moment the evaluation would take it. The first error stops reading, as
// it stops the evaluation; a division by zero can only be seen at run time
// and stops there.
class TCalcCompiler {
 public:
  TCalcCompiler(const std::string& Expr, const std::string& Var, std::vector<TCalcProgram::TStep>& Out)
      : FExpr(Expr), FVar(Var), FOut(Out) {}

  void Run() {
    NextToken();
    if (FError == ceNone) Expression();
    if (FError != ceNone)
      Emit(opError, 0.0).Error = static_cast<uint8_t>(FError);
    else
      Emit(opEnd, 0.0);
  }

 private:
  enum : int32_t { tkValue = 0, tkPlus, tkMinus, tkMul, tkDiv, tkOpen, tkClose, tkEnd };

  TCalcProgram::TStep& Emit(uint8_t Op, double Value) {
    FOut.push_back(TCalcProgram::TStep{Op, 0, FPos, Value});
    return FOut.back();
  }

  // The arithmetic of an operator token, once both operands are on the
  // stack. A right operand that is a single value becomes part of the step.
  void Operation(int32_t Token) {
    const uint8_t base = Token == tkPlus ? opAdd : Token == tkMinus ? opSub : Token == tkMul ? opMul : opDiv;
    TCalcProgram::TStep& last = FOut.back();
    if (last.Op == opConst) {
      last.Op = static_cast<uint8_t>(base + kConstForm);
      last.Pos = FPos;
    } else if (last.Op == opVar) {
      last.Op = static_cast<uint8_t>(base + kVarForm);
      last.Pos = FPos;
    } else {
      Emit(base, 0.0);
    }
  }

  void NextToken() {
    const int32_t len = static_cast<int32_t>(FExpr.size());
    while (FPos <= len && (FExpr[FPos - 1] == ' ' || FExpr[FPos - 1] == '\t')) FPos++;
    if (FPos > len) {
      FToken = tkEnd;
      return;
    }
    const char c = FExpr[FPos - 1];
    switch (c) {
      case '(': FToken = tkOpen; FPos++; return;
      case ')': FToken = tkClose; FPos++; return;
      case '*': FToken = tkMul; FPos++; return;
      case '+': FToken = tkPlus; FPos++; return;
      case '-': FToken = tkMinus; FPos++; return;
      case '/': FToken = tkDiv; FPos++; return;
      default: break;
    }
    if (IsDigit(c)) {
      FTokenText.clear();
      while (FPos <= len && IsDigit(FExpr[FPos - 1])) FTokenText += FExpr[FPos++ - 1];
      if (FPos <= len && FExpr[FPos - 1] == '.') {
        FTokenText += '.';
        FPos++;
        while (FPos <= len && IsDigit(FExpr[FPos - 1])) FTokenText += FExpr[FPos++ - 1];
      } else {
        FTokenText += ".0";
      }
      if (!ReadCalcNumber(FTokenText, FNumValue)) {
        FError = ceBadNumber;
        return;
      }
      FIsVar = false;
      FToken = tkValue;
      return;
    }
    if (IsLetter(c)) {
      FTokenText.clear();
      while (FPos <= len && IsLetter(FExpr[FPos - 1])) FTokenText += FExpr[FPos++ - 1];
      if (FTokenText == FVar) {
        FIsVar = true;
        FToken = tkValue;
      } else {
        FError = ceUnknownName;
      }
      return;
    }
    FError = ceBadChar;
  }

  void Factor() {
    if (FToken == tkValue) {
      if (FIsVar)
        Emit(opVar, 0.0);
      else
        Emit(opConst, FNumValue);
      NextToken();
      return;
    }
    if (FToken == tkOpen) {
      NextToken();
      if (FError != ceNone) return;
      Expression();
      if (FError != ceNone) return;
      if (FToken != tkClose) {
        FError = ceCloseExpected;
        return;
      }
      NextToken();
      return;
    }
    FError = ceOperandExpected;
  }

  void Term() {
    Factor();
    while (FError == ceNone && (FToken == tkMul || FToken == tkDiv)) {
      const int32_t op = FToken;
      NextToken();
      if (FError != ceNone) break;
      Factor();
      if (FError != ceNone) break;
      Operation(op);
    }
  }

  void Expression() {
    Term();
    while (FError == ceNone && (FToken == tkPlus || FToken == tkMinus)) {
      const int32_t op = FToken;
      NextToken();
      if (FError != ceNone) break;
      Term();
      if (FError != ceNone) break;
      Operation(op);
    }
  }

  const std::string& FExpr;
  const std::string& FVar;
  std::vector<TCalcProgram::TStep>& FOut;
  int32_t FToken = tkEnd;
  int32_t FPos = 1;
  int32_t FError = ceNone;
  bool FIsVar = false;
  double FNumValue = 0.0;
  std::string FTokenText;
};

void TCalcProgram::Compile(const std::string& Expr, const std::string& VarName) {
  FSteps.clear();
  if (Expr.size() > kMaxText) {
    const std::string cut = Expr.substr(0, kMaxText);
    TCalcCompiler(cut, VarName, FSteps).Run();
  } else {
    TCalcCompiler(Expr, VarName, FSteps).Run();
  }
}

namespace {

int32_t Stop(int32_t Error, double Value, int32_t At, double& Result, int32_t* Pos) {
  Result = Value;
  if (Pos) *Pos = At;
  return Error;
}

}  // namespace

// The values on the stack are the operands the evaluation holds at that
// moment, outermost first. When an error stops it, each level of the text
// hands back the operand it holds, so the result is the first value on the
// stack (0 when there is none), the left operand of a division by zero
// included.
int32_t TCalcProgram::Run(double Var, double& Result, int32_t* Pos) const {
  if (FSteps.empty()) return Stop(ceOperandExpected, 0.0, 1, Result, Pos);
  double stack[kMaxStack];
  double* sp = stack;  // the next free slot
  for (const TStep* s = FSteps.data();; ++s) {
    switch (s->Op) {
      case opConst: *sp++ = s->Value; break;
      case opVar: *sp++ = Var; break;
      case opAdd: --sp; sp[-1] = sp[-1] + sp[0]; break;
      case opSub: --sp; sp[-1] = sp[-1] - sp[0]; break;
      case opMul: --sp; sp[-1] = sp[-1] * sp[0]; break;
      case opDiv:
        --sp;
        if (sp[0] == 0.0) return Stop(ceDivByZero, stack[0], s->Pos, Result, Pos);
        sp[-1] = sp[-1] / sp[0];
        break;
      case opAddC: sp[-1] = sp[-1] + s->Value; break;
      case opSubC: sp[-1] = sp[-1] - s->Value; break;
      case opMulC: sp[-1] = sp[-1] * s->Value; break;
      case opDivC:
        if (s->Value == 0.0) return Stop(ceDivByZero, stack[0], s->Pos, Result, Pos);
        sp[-1] = sp[-1] / s->Value;
        break;
      case opAddV: sp[-1] = sp[-1] + Var; break;
      case opSubV: sp[-1] = sp[-1] - Var; break;
      case opMulV: sp[-1] = sp[-1] * Var; break;
      case opDivV:
        if (Var == 0.0) return Stop(ceDivByZero, stack[0], s->Pos, Result, Pos);
        sp[-1] = sp[-1] / Var;
        break;
      case opEnd: return Stop(ceNone, stack[0], s->Pos, Result, Pos);
      default: return Stop(s->Error, sp > stack ? stack[0] : 0.0, s->Pos, Result, Pos);  // opError
    }
  }
}

void TCalc::SetVariable(const std::string& Name, double Value) {
  FVarName.assign(Name, 0, kMaxText);  // reuses the buffer: no allocation per value
  FVarValue = Value;
}

void TCalc::SetExpression(const std::string& S) {
  FExpr.assign(S, 0, kMaxText);
  FError = ceNone;
  FPos = 1;
  FProgram.Clear();
}

void TCalc::Calculate() {
  if (!FProgram.Compiled() || FProgramVar != FVarName) {
    FProgram.Compile(FExpr, FVarName);
    FProgramVar = FVarName;
  }
  FError = FProgram.Run(FVarValue, FResult, &FPos);
}
