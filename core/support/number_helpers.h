// Choosers, text to number conversions with the daemon's own error texts,
// non-finite float tests and powers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/exception.h"

// ---- choosers -----------------------------------------------------------

int32_t IfThenInt(bool Cond, int32_t A, int32_t B);
std::string IfThenStr(bool Cond, const std::string& A, const std::string& B);
// A when |A - B| < Tolerance, else B.
float PickWithinTolerance(float A, float B, float Tolerance);

// ---- text and numbers ---------------------------------------------------

// '0'..'9', 'A'..'F', 'a'..'f'; anything else raises EConvertError
// "can't convert hex char".
uint8_t HexDigit(char Ch);
// HexDigit, or Default when the character is no hexadecimal digit.
int32_t HexDigitDef(char Ch, int32_t Default);
// "" gives 0; a trailing upper-case 'H' is dropped; low 64 bits are kept.
int64_t HexToInt64(const std::string& S);
// Decimal conversion ('.' decimal point); on a bad character raises
// EConvertError "can't convert to float:'<s>' pos:<1-based position>".
double StrToFloatChecked(const std::string& S);
// StrToFloatChecked, or Default on any failure.
double StrToFloatDef(const std::string& S, double Default);
// Shortest general form, up to 15 significant digits, '.' as decimal point.
std::string FloatToShortStr(double X);

// ---- non-finite values --------------------------------------------------

bool IsNaNSingle(const float& X);
bool IsNaNDouble(double X);
bool IsInfDouble(double X);
bool IsBadFloat(double X);

// ---- powers -------------------------------------------------------------

// 10^n as exp(n ln 10); n is capped at 20 (no lower cap).
double Power10(int32_t n);
// 2^n as exp(n ln 2), no cap.
double Power2(int32_t n);

