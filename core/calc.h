// The channel formula calculator: + - * / and parentheses over decimal
// numbers and one named variable, evaluated while the text is read.
#pragma once

#include <cstdint>
#include <string>

// Error codes of TCalc.
enum TCalcError : int32_t {
  ceNone = 0,
  ceBadChar = 1,          // a character that starts no token
  ceBadNumber = 2,        // digits that do not read as a number
  ceCloseExpected = 3,    // ")" missing
  ceOperandExpected = 4,  // a value or "(" was expected
  ceUnknownName = 5,      // a name other than the variable
  ceDivByZero = 6,        // right operand of "/" is 0
};

class TCalc {
 public:
  TCalc() = default;

  // The one variable; the name is compared exactly (case counts).
  void SetVariable(const std::string& Name, double Value);
  // A new expression (cut to 255 characters); clears the error and the token.
  void SetExpression(const std::string& S);
  // Evaluates the whole expression into the result. Text after a complete
  // expression is not examined.
  void Calculate();

  int32_t GetError() const { return FError; }
  double GetResult() const { return FResult; }
  // 1-based position of the next unread character: after an error, where
  // reading stopped (for a bad character, the character itself).
  int32_t GetPos() const { return FPos; }
  const std::string& GetExpression() const { return FExpr; }

 private:
  enum : int32_t { tkValue = 0, tkPlus, tkMinus, tkMul, tkDiv, tkOpen, tkClose, tkEnd };

  void NextToken();
  double Expression();
  double Term();
  double Factor();

  std::string FExpr;
  int32_t FToken = tkEnd;
  double FNumValue = 0.0;
  std::string FTokenText;
  int32_t FPos = 1;
  int32_t FError = ceNone;
  std::string FVarName = "A";
  double FVarValue = 1.0;
  double FResult = 0.0;
};
