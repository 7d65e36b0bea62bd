// Helpers every transport and driver shares: frame checksums, bits in byte
// arrays, BCD digits, numbers out of receive buffers, text to number
// conversions with the daemon's own error texts, non-finite float tests and
// powers. No state, no lock: callable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/exception.h"

// ---- checksums ----------------------------------------------------------

// The table of the Dallas/Maxim 1-Wire CRC-8 (reflected polynomial 0x8C).
extern const uint8_t CRC8Table[256];

// 1-Wire CRC-8, initial value 0, no final XOR: crc := table[crc xor byte].
uint8_t CRC8(const uint8_t* Buf, uint16_t Len);
// Reflected polynomial 0xA001, bit by bit, no final XOR; Init 0xFFFF gives the
// Modbus CRC. A length of 0 or below gives Init.
uint16_t CRC16(const uint8_t* Buf, int32_t Len, uint16_t Init);
// Sum of all bytes modulo 256.
uint8_t Sum8(const uint8_t* Buf, uint16_t Len);
// XOR of all bytes.
uint8_t Xor8(const uint8_t* Buf, uint16_t Len);

// ---- bits ---------------------------------------------------------------

// Bit n is bit (n mod 8) of byte (n div 8), bit 0 the least significant.
// The caller guarantees that byte n div 8 exists.
bool GetBit(const uint8_t* Buf, uint16_t n);
void SetBit(uint8_t* Buf, uint16_t n, bool v);

// ---- BCD and words ------------------------------------------------------

// ((b div 10) shl 4) + (b mod 10), kept to 8 bits (meant for 0..99).
uint8_t ByteToBCD(uint8_t b);
// (b shr 4) * 10 + (b and 0x0F), no validity check (0xFF gives 165).
uint8_t BCDToByte(uint8_t b);
uint16_t HiWordOf(uint32_t x);
uint16_t LoWordOf(uint32_t x);

// ---- buffer readers (host = little-endian order) ------------------------

float BufToSingle(const uint8_t* Buf);
uint32_t BufToLongWord(const uint8_t* Buf);
int32_t BufToLongInt(const uint8_t* Buf);
uint16_t BufToWord(const uint8_t* Buf);
int16_t BufToSmallInt(const uint8_t* Buf);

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

// ---- code page ----------------------------------------------------------

// DOS Cyrillic (866) to Windows-1251; byte 0 becomes '.'.
char DosToWin(char Ch);
std::string DosToWinStr(const std::string& S);
