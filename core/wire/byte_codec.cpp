/*
 * Decodes received frames through a moving position and builds requests by appending to a vector.
 * Sized reads get their bytes from Take, which checks the length before it moves the position, so
 * a read refused for length leaves the reader where it was. Multi-byte values are put together by
 * shifts, so the result does not hang on the host's byte order. The writer's methods return the
 * writer itself, so chained calls append in wire order.
 */
#include "core/wire/byte_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/device/tc_error.h"
#include "platform/rtl/format.h"

const uint8_t* TByteReader::Take(size_t Count) {
  // Compared with what is left instead of adding Count to FPos, so a huge Count cannot wrap round
  // and pass.
  if (Count > Remaining())
    throw ETCError(
        StrFmt("short answer: %d of %d bytes", static_cast<int>(FData.size()), static_cast<int>(FPos + Count)),
        ETCError::AnswerFailed);
  const uint8_t* p = FData.data() + FPos;
  FPos += Count;
  return p;
}

uint8_t TByteReader::U8() { return *Take(1); }

uint16_t TByteReader::U16() {
  const uint8_t* p = Take(2);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint16_t TByteReader::U16BE() {
  const uint8_t* p = Take(2);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t TByteReader::U24() {
  const uint8_t* p = Take(3);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}

uint32_t TByteReader::U32() {
  const uint8_t* p = Take(4);
  // Widened before the shift: a top byte of 0x80 or more would otherwise move into the sign bit of
  // an int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t TByteReader::U32BE() {
  const uint8_t* p = Take(4);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

float TByteReader::F32() {
  const uint32_t u = U32();
  float f;
  // Copies the bit pattern; a cast would convert the integer's numeric value instead.
  std::memcpy(&f, &u, sizeof f);
  return f;
}

float TByteReader::F32BE() {
  const uint32_t u = U32BE();
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

double TByteReader::ShortFloat() {
  const uint8_t* p = Take(3);
  // 41 80 00 gives 0x8000 / 65536 = 0.5 times 2^(65 - 64), so 1.0; C1 80 00 gives -1.0.
  const double v = std::ldexp((p[1] * 256.0 + p[2]) / 65536.0, (p[0] & 0x7F) - 64);
  return (p[0] & 0x80) ? -v : v;
}

double TByteReader::F64() {
  const uint8_t* p = Take(8);
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

uint8_t TByteReader::BCD() {
  const uint8_t b = U8();
  if ((b >> 4) > 9 || (b & 0x0F) > 9)
    throw ETCError(StrFmt("bad BCD byte %.2x", static_cast<int>(b)), ETCError::AnswerFailed);
  return static_cast<uint8_t>((b >> 4) * 10 + (b & 0x0F));
}

uint64_t TByteReader::BCDBE(size_t Count) {
  Take(Count);  // the length check before any digit is read
  // Steps back because BCD takes the same bytes again, one at a time.
  FPos -= Count;
  uint64_t v = 0;
  // Bytes 12 34 give 12 * 100 + 34 = 1234. Up to nine bytes fit; ten can exceed 64 bits and wrap.
  for (size_t i = 0; i < Count; ++i) v = v * 100 + BCD();
  return v;
}

std::span<const uint8_t> TByteReader::Bytes(size_t Count) { return {Take(Count), Count}; }

std::string TByteReader::Text(size_t Count) {
  const uint8_t* p = Take(Count);
  return std::string(reinterpret_cast<const char*>(p), Count);
}

void TByteReader::Skip(size_t Count) { Take(Count); }

void TByteReader::Seek(size_t Pos) {
  // A position equal to the size is allowed and leaves the reader at the end.
  if (Pos > FData.size())
    throw ETCError(StrFmt("short answer: %d of %d bytes", static_cast<int>(FData.size()), static_cast<int>(Pos)),
                   ETCError::AnswerFailed);
  FPos = Pos;
}

TByteWriter& TByteWriter::U8(uint8_t V) {
  FData.push_back(V);
  return *this;
}

TByteWriter& TByteWriter::U16(uint16_t V) { return U8(static_cast<uint8_t>(V)).U8(static_cast<uint8_t>(V >> 8)); }

TByteWriter& TByteWriter::U16BE(uint16_t V) { return U8(static_cast<uint8_t>(V >> 8)).U8(static_cast<uint8_t>(V)); }

TByteWriter& TByteWriter::U32(uint32_t V) {
  for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(V >> (8 * i)));
  return *this;
}

TByteWriter& TByteWriter::U32BE(uint32_t V) {
  for (int i = 3; i >= 0; --i) U8(static_cast<uint8_t>(V >> (8 * i)));
  return *this;
}

TByteWriter& TByteWriter::F32(float V) {
  uint32_t u;
  std::memcpy(&u, &V, sizeof u);
  return U32(u);
}

TByteWriter& TByteWriter::F64(double V) {
  uint64_t u;
  std::memcpy(&u, &V, sizeof u);
  for (int i = 0; i < 8; ++i) U8(static_cast<uint8_t>(u >> (8 * i)));
  return *this;
}

// 47 becomes 0x47; the second % 10 drops hundreds, so 123 becomes 0x23.
TByteWriter& TByteWriter::BCD(uint8_t V) { return U8(static_cast<uint8_t>(((V / 10) % 10) << 4 | (V % 10))); }

TByteWriter& TByteWriter::Bytes(std::span<const uint8_t> V) {
  FData.insert(FData.end(), V.begin(), V.end());
  return *this;
}

TByteWriter& TByteWriter::Text(const std::string& V, size_t Width, uint8_t Pad) {
  // "AB" with Width 4 gives 41 42 and two Pad bytes; a text that fills Width gets no terminator.
  const size_t n = Width == 0 ? V.size() : std::min(V.size(), Width);
  FData.insert(FData.end(), V.begin(), V.begin() + static_cast<std::ptrdiff_t>(n));
  if (Width > n) FData.insert(FData.end(), Width - n, Pad);
  return *this;
}

TByteWriter& TByteWriter::Fill(size_t Count, uint8_t V) {
  FData.insert(FData.end(), Count, V);
  return *this;
}
