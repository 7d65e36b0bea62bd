#include "core/checksums.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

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

// Longest prefix of S that Pascal's decimal conversion accepts; returns the
// 1-based position of the first character that does not belong to the number
// (0 when the whole text is a number). Start/End give the number's bytes.
int ScanFloat(const std::string& S, size_t& Start, size_t& End) {
  size_t i = 0, n = S.size();
  while (i < n && (S[i] == ' ' || S[i] == '\t')) ++i;
  Start = i;
  if (i < n && (S[i] == '+' || S[i] == '-')) ++i;
  bool digits = false;
  while (i < n && S[i] >= '0' && S[i] <= '9') ++i, digits = true;
  if (i < n && S[i] == '.') {
    ++i;
    while (i < n && S[i] >= '0' && S[i] <= '9') ++i, digits = true;
  }
  if (!digits) return static_cast<int>(i) + 1;
  if (i < n && (S[i] == 'e' || S[i] == 'E')) {
    ++i;
    if (i < n && (S[i] == '+' || S[i] == '-')) ++i;
    if (i >= n || S[i] < '0' || S[i] > '9') return static_cast<int>(i) + 1;
    while (i < n && S[i] >= '0' && S[i] <= '9') ++i;
  }
  End = i;
  return i < n ? static_cast<int>(i) + 1 : 0;
}

double ParseScanned(const std::string& S, size_t Start, size_t End) {
  const char* b = S.data() + Start;
  const char* e = S.data() + End;
  bool neg = false;
  if (b < e && (*b == '+' || *b == '-')) neg = *b++ == '-';
  // from_chars takes neither '+' nor a leading '.', so give it a clean text.
  std::string t = (b < e && *b == '.') ? "0" + std::string(b, e) : std::string(b, e);
  double r = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), r);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, as the run-time library does.
    size_t ep = t.find_first_of("eE");
    bool negExp = ep != std::string::npos && ep + 1 < t.size() && t[ep + 1] == '-';
    r = negExp ? 0.0 : HUGE_VAL;
  }
  return neg ? -r : r;
}

}  // namespace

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
  std::memcpy(&f, &u, 4);
  return f;
}

uint32_t BufToLongWord(const uint8_t* Buf) {
  return static_cast<uint32_t>(Buf[0]) | (static_cast<uint32_t>(Buf[1]) << 8) |
         (static_cast<uint32_t>(Buf[2]) << 16) | (static_cast<uint32_t>(Buf[3]) << 24);
}

int32_t BufToLongInt(const uint8_t* Buf) { return static_cast<int32_t>(BufToLongWord(Buf)); }
uint16_t BufToWord(const uint8_t* Buf) { return static_cast<uint16_t>(Buf[0] | (Buf[1] << 8)); }
int16_t BufToSmallInt(const uint8_t* Buf) { return static_cast<int16_t>(BufToWord(Buf)); }

int32_t IfThenInt(bool Cond, int32_t A, int32_t B) { return Cond ? A : B; }
std::string IfThenStr(bool Cond, const std::string& A, const std::string& B) { return Cond ? A : B; }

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
  if (len > 0 && S[len - 1] == 'H') --len;
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) v = v * 16 + HexDigit(S[i]);
  return static_cast<int64_t>(v);
}

double StrToFloatChecked(const std::string& S) {
  size_t start = 0, end = 0;
  int pos = ScanFloat(S, start, end);
  if (pos != 0) {
    char buf[320];
    std::snprintf(buf, sizeof buf, "can't convert to float:'%s' pos:%d", S.c_str(), pos);
    throw EConvertError(buf);
  }
  return ParseScanned(S, start, end);
}

double StrToFloatDef(const std::string& S, double Default) {
  try {
    return StrToFloatChecked(S);
  } catch (...) {
    return Default;
  }
}

std::string FloatToShortStr(double X) {
  if (std::isnan(X)) return "Nan";
  if (std::isinf(X)) return X > 0 ? "+Inf" : "-Inf";
  if (X == 0) return "0";
  // 15 significant digits, then the shortest of fixed and scientific form as
  // the run-time library's general format chooses them.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.14E", X);
  std::string s(buf);
  size_t ePos = s.find('E');
  int exp10 = std::atoi(s.c_str() + ePos + 1);
  bool neg = s[0] == '-';
  std::string digits;
  for (size_t i = neg ? 1 : 0; i < ePos; ++i)
    if (s[i] != '.') digits += s[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string r = neg ? "-" : "";
  if (exp10 >= 15 || exp10 < -5) {
    r += digits[0];
    if (digits.size() > 1) r += "." + digits.substr(1);
    r += "E" + std::to_string(exp10);
  } else if (exp10 < 0) {
    r += "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
  } else {
    size_t intLen = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= intLen) {
      r += digits + std::string(intLen - digits.size(), '0');
    } else {
      r += digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  }
  return r;
}

bool IsNaNSingle(const float& X) {
  uint32_t u;
  std::memcpy(&u, &X, 4);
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
  if (n > 20) n = 20;
  // In extended precision, as the run-time library computes exp and ln, so
  // that whole powers come out exact (10^3 is 1000, not 1000.0000000000007).
  return static_cast<double>(std::exp(static_cast<long double>(n) * std::log(10.0L)));
}

double Power2(int32_t n) { return static_cast<double>(std::exp(static_cast<long double>(n) * std::log(2.0L))); }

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
