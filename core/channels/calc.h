// The channel formula calculator: + - * / and parentheses over decimal
// numbers and one named variable, evaluated left to right as the text is
// read. A formula is compiled once into the steps of that evaluation
// (TCalcProgram) and then evaluated from them for every value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Reads the text of a formula's number (digits, a ".", digits) as a double;
// false when it does not read.
bool ReadCalcNumber(const std::string& Text, double& Value);

// A formula compiled for one variable name. Evaluating it gives exactly
// what reading the text gives: the same result bits, the same error and the
// same position where reading stopped, whatever the variable's value.
class TCalcProgram {
 public:
  // Compiles Expr (cut to 255 characters) for the variable VarName (the
  // name is compared exactly: case counts).
  void Compile(const std::string& Expr, const std::string& VarName);
  // True once compiled.
  bool Compiled() const { return !FSteps.empty(); }
  void Clear() { FSteps.clear(); }
  // Evaluates with the variable's value: the error code (ceNone on
  // success), the result in Result and, when Pos is given, the 1-based
  // position of the next unread character.
  int32_t Run(double Var, double& Result, int32_t* Pos = nullptr) const;

 private:
  friend class TCalcCompiler;
  struct TStep {
    uint8_t Op;
    uint8_t Error;  // the error of a stop on an error
    int32_t Pos;    // where reading stopped: at the end, at an error, at a division
    double Value;   // the constant of a constant or of an operation on one
  };
  std::vector<TStep> FSteps;
};

class TCalc {
 public:
  TCalc() = default;

  // The one variable; the name is compared exactly (case counts).
  void SetVariable(const std::string& Name, double Value);
  // A new expression (cut to 255 characters); clears the error and the token.
  void SetExpression(const std::string& S);
  // Evaluates the whole expression into the result. Text after a complete
  // expression is not examined. The expression is compiled at the first
  // evaluation after it or the variable's name was set.
  void Calculate();

  int32_t GetError() const { return FError; }
  double GetResult() const { return FResult; }
  // 1-based position of the next unread character: after an error, where
  // reading stopped (for a bad character, the character itself).
  int32_t GetPos() const { return FPos; }
  const std::string& GetExpression() const { return FExpr; }
  // The compiled expression of the last Calculate.
  const TCalcProgram& Program() const { return FProgram; }

 private:
  std::string FExpr;
  int32_t FPos = 1;
  int32_t FError = ceNone;
  std::string FVarName = "A";
  double FVarValue = 1.0;
  double FResult = 0.0;
  TCalcProgram FProgram;
  std::string FProgramVar;  // the variable name FProgram was compiled for
};
