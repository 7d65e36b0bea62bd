/*
 * Computes frame checksums, picks bits and little-endian numbers out of byte buffers, converts
 * text to numbers and tests floats for NaN and infinity. The functions work on their arguments
 * alone; the only shared data is the constant CRC-8 table. The signed and float readers build on
 * the unsigned ones, and the conversions with a default wrap the throwing ones and catch their
 * exception. The buffer readers check no size, so the caller must supply enough bytes.
 */
#include "core/checksums.h"

#include <cmath>
#include <cstring>

#include "platform/rtl/float_text.h"
#include "platform/rtl/format.h"

namespace {

// Entry i is the CRC-8 of the single byte i: eight rounds shift right and XOR 0x8C whenever the
// bit shifted out is 1. Entry 1, for instance, comes out as 0x5E.
struct TCRC8Table {
  uint8_t v[256];
  constexpr TCRC8Table() : v() {
    for (int i = 0; i < 256; ++i) {
      uint8_t crc = static_cast<uint8_t>(i);
      for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
      v[i] = crc;
    }
  }
};
constexpr TCRC8Table kCRC8{};

}  // namespace

// The macros spell out the 256 initialisers, R64 covering 64 consecutive entries. They are
// constant expressions, so the table is filled before any code runs and static constructors
// elsewhere may use it.
const uint8_t CRC8Table[256] = {
#define R(i) kCRC8.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

uint8_t CRC8(const uint8_t* Buf, uint16_t Len) {
  uint8_t crc = 0;
  for (uint16_t i = 0; i < Len; ++i) crc = CRC8Table[crc ^ Buf[i]];
  return crc;
}

uint16_t CRC16(const uint8_t* Buf, int32_t Len, uint16_t Init) {
  uint16_t crc = Init;
  for (int32_t i = 0; i < Len; ++i) {
    // The byte enters at the low end because the polynomial is reflected; the eight rounds below
    // then push it out bit by bit.
    crc ^= Buf[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

uint8_t Sum8(const uint8_t* Buf, uint16_t Len) {
  uint8_t s = 0;
  for (uint16_t i = 0; i < Len; ++i) s = static_cast<uint8_t>(s + Buf[i]);
  return s;
}

uint8_t Xor8(const uint8_t* Buf, uint16_t Len) {
  uint8_t s = 0;
  for (uint16_t i = 0; i < Len; ++i) s ^= Buf[i];
  return s;
}

bool GetBit(const uint8_t* Buf, uint16_t n) { return (Buf[n / 8] >> (n % 8)) & 1; }

void SetBit(uint8_t* Buf, uint16_t n, bool v) {
  // For n = 10 the byte index is 1 and the mask 0x04. The bit is cleared first, so v = false needs
  // no further step.
  uint8_t mask = static_cast<uint8_t>(1u << (n % 8));
  Buf[n / 8] = static_cast<uint8_t>(Buf[n / 8] & ~mask);
  if (v) Buf[n / 8] = static_cast<uint8_t>(Buf[n / 8] | mask);
}

uint8_t ByteToBCD(uint8_t b) { return static_cast<uint8_t>(((b / 10) << 4) + (b % 10)); }
uint8_t BCDToByte(uint8_t b) { return static_cast<uint8_t>((b >> 4) * 10 + (b & 0x0F)); }
uint16_t HiWordOf(uint32_t x) { return static_cast<uint16_t>(x >> 16); }
uint16_t LoWordOf(uint32_t x) { return static_cast<uint16_t>(x & 0xFFFF); }

float BufToSingle(const uint8_t* Buf) {
  uint32_t u = BufToLongWord(Buf);
  float f;
  // The bits are copied rather than the pointer cast, which keeps clear of alignment and aliasing
  // rules.
  std::memcpy(&f, &u, 4);
  return f;
}

uint32_t BufToLongWord(const uint8_t* Buf) {
  return static_cast<uint32_t>(Buf[0]) | (static_cast<uint32_t>(Buf[1]) << 8) |
         (static_cast<uint32_t>(Buf[2]) << 16) | (static_cast<uint32_t>(Buf[3]) << 24);
}

int32_t BufToLongInt(const uint8_t* Buf) { return static_cast<int32_t>(BufToLongWord(Buf)); }
uint16_t BufToWord(const uint8_t* Buf) { return static_cast<uint16_t>(Buf[0] | (Buf[1] << 8)); }
// Bit 15 becomes the sign: the bytes FE FF read as 0xFFFE, which is -2.
int16_t BufToSmallInt(const uint8_t* Buf) { return static_cast<int16_t>(BufToWord(Buf)); }

int32_t IfThenInt(bool Cond, int32_t A, int32_t B) { return Cond ? A : B; }
std::string IfThenStr(bool Cond, const std::string& A, const std::string& B) { return Cond ? A : B; }

// If A, B or the tolerance is NaN the comparison is false and B is returned.
float PickWithinTolerance(float A, float B, float Tolerance) { return std::fabs(A - B) < Tolerance ? A : B; }

uint8_t HexDigit(char Ch) {
  if (Ch >= '0' && Ch <= '9') return static_cast<uint8_t>(Ch - '0');
  if (Ch >= 'A' && Ch <= 'F') return static_cast<uint8_t>(Ch - 'A' + 10);
  if (Ch >= 'a' && Ch <= 'f') return static_cast<uint8_t>(Ch - 'a' + 10);
  throw EConvertError("can't convert hex char");
}

int32_t HexDigitDef(char Ch, int32_t Default) {
  try {
    return HexDigit(Ch);
  } catch (const EConvertError&) {
    return Default;
  }
}

int64_t HexToInt64(const std::string& S) {
  size_t len = S.size();
  // Only one 'H' goes, so "1FH" gives 31, while a lower-case 'h' reaches HexDigit and raises.
  if (len > 0 && S[len - 1] == 'H') --len;
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) v = v * 16 + HexDigit(S[i]);
  return static_cast<int64_t>(v);
}

double StrToFloatChecked(const std::string& S) {
  double v = 0;
  int code = 0;
  // Val sets code to 0 on success and otherwise to the position of the bad character, which goes
  // into the message.
  Val(S, v, code);
  if (code != 0) throw EConvertError(StrFmt("can't convert to float:'%s' pos:%d", S.c_str(), code));
  return v;
}

double StrToFloatDef(const std::string& S, double Default) {
  try {
    return StrToFloatChecked(S);
  } catch (...) {
    return Default;
  }
}

std::string FloatToShortStr(double X) { return FloatToStr(X); }

bool IsNaNSingle(const float& X) {
  uint32_t u;
  std::memcpy(&u, &X, 4);
  // NaN has all exponent bits set and a non-zero mantissa; with a zero mantissa the value would be
  // infinite.
  return (u & 0x7F800000u) == 0x7F800000u && (u & 0x007FFFFFu) != 0;
}

bool IsNaNDouble(double X) {
  uint64_t u;
  std::memcpy(&u, &X, 8);
  return (u & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (u & 0x000FFFFFFFFFFFFFull) != 0;
}

bool IsInfDouble(double X) {
  uint64_t u;
  std::memcpy(&u, &X, 8);
  return (u & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (u & 0x000FFFFFFFFFFFFFull) == 0;
}

bool IsBadFloat(double X) { return IsNaNDouble(X) || IsInfDouble(X); }

double Power10(int32_t n) {
  // Any larger n gives 10^20; a negative n passes through, so -3 gives 0.001.
  if (n > 20) n = 20;
  // In extended precision, as the run-time library computes exp and ln, so
  // that whole powers come out exact (10^3 is 1000, not 1000.0000000000007).
  return static_cast<double>(std::exp(static_cast<long double>(n) * std::log(10.0L)));
}

double Power2(int32_t n) { return static_cast<double>(std::exp(static_cast<long double>(n) * std::log(2.0L))); }

// Bytes 0x80..0xAF move up by 0x40 (0x80 to 0xC0) and 0xE0..0xEF by 0x10 (0xE0 to 0xF0), because
// code page 866 splits the lower-case letters around its box-drawing characters. 0xF0 and 0xF1 are
// mapped singly; the other bytes from 0x80 up stay as they are.
char DosToWin(char Ch) {
  uint8_t b = static_cast<uint8_t>(Ch);
  if (b == 0) return '.';
  if (b < 0x80) return Ch;
  if (b <= 0xAF) return static_cast<char>(b + 0x40);
  if (b >= 0xE0 && b <= 0xEF) return static_cast<char>(b + 0x10);
  if (b == 0xF0) return static_cast<char>(0xA8);
  if (b == 0xF1) return static_cast<char>(0xB8);
  return Ch;
}

std::string DosToWinStr(const std::string& S) {
  std::string r(S);
  for (char& c : r) c = DosToWin(c);
  return r;
}
