/*
 * Evaluates a formula by recursive descent, computing as it reads and building no tree. Calculate
 * loads the first token, then Expression calls Term and Term calls Factor, so * and / bind tighter
 * than + and -. They share FToken, always one token ahead, and FError, which stops every loop once
 * set.
 */
#include "core/calc.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/rtl/float_text.h"

namespace {

constexpr size_t kMaxText = 255;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

void TCalc::SetVariable(const std::string& Name, double Value) {
  FVarName.assign(Name, 0, kMaxText);  // reuses the buffer: no allocation per value
  FVarValue = Value;
}

void TCalc::SetExpression(const std::string& S) {
  FExpr.assign(S, 0, kMaxText);
  FError = ceNone;
  FPos = 1;
  FToken = tkEnd;
  FNumValue = 0.0;
  FTokenText.clear();
}

// On an error FToken keeps its old value, so callers must test FError before they trust the token.
void TCalc::NextToken() {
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
    errno = 0;
    char* end = nullptr;
    double v = StrToDoubleC(FTokenText.c_str(), &end);
    if (end == FTokenText.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
      FError = ceBadNumber;
      return;
    }
    FNumValue = v;
    FToken = tkValue;
    return;
  }
  if (IsLetter(c)) {
    FTokenText.clear();
    while (FPos <= len && IsLetter(FExpr[FPos - 1])) FTokenText += FExpr[FPos++ - 1];
    // The whole run of letters must match: with the variable A, "AB" is an unknown name.
    if (FTokenText == FVarName) {
      FNumValue = FVarValue;
      FToken = tkValue;
    } else {
      FError = ceUnknownName;
    }
    return;
  }
  FError = ceBadChar;
}

double TCalc::Factor() {
  if (FToken == tkValue) {
    double v = FNumValue;
    NextToken();
    return v;
  }
  if (FToken == tkOpen) {
    NextToken();
    if (FError != ceNone) return 0.0;
    double v = Expression();
    if (FError != ceNone) return v;
    if (FToken != tkClose) {
      FError = ceCloseExpected;
      return v;
    }
    NextToken();
    return v;
  }
  // A leading sign ends here too, as does empty text: "-1" is an error, "0-1" is not.
  FError = ceOperandExpected;
  return 0.0;
}

double TCalc::Term() {
  double v = Factor();
  while (FError == ceNone && (FToken == tkMul || FToken == tkDiv)) {
    const int32_t op = FToken;
    NextToken();
    // FToken is still the operator after a failed read; without this check Factor would replace
    // the real error with ceOperandExpected.
    if (FError != ceNone) break;
    double r = Factor();
    if (FError != ceNone) break;
    if (op == tkMul) {
      v *= r;
    } else if (r == 0.0) {
      FError = ceDivByZero;
    } else {
      v /= r;
    }
  }
  return v;
}

double TCalc::Expression() {
  double v = Term();
  while (FError == ceNone && (FToken == tkPlus || FToken == tkMinus)) {
    const int32_t op = FToken;
    NextToken();
    if (FError != ceNone) break;
    double r = Term();
    if (FError != ceNone) break;
    // Folding to the left makes 10-4-3 equal (10-4)-3 = 3.
    v = op == tkPlus ? v + r : v - r;
  }
  return v;
}

void TCalc::Calculate() {
  // Resetting here lets the same expression be evaluated again after SetVariable alone.
  FError = ceNone;
  FPos = 1;
  NextToken();
  if (FError != ceNone) {
    FResult = 0.0;
    return;
  }
  // After a later error this holds a partial value: "6/0" leaves 6 with ceDivByZero, so check
  // GetError first.
  FResult = Expression();
}
