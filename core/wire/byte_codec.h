// Bounded reading and writing of wire frames. A reader walks a frame that
// was received; every read checks the length first, and a frame that ends
// too early raises the exchange error (code: the answer failed) instead of
// reading past its end. A writer builds a request byte by byte. Multi-byte
// values are little-endian unless the name says BE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class TByteReader {
 public:
  explicit TByteReader(std::span<const uint8_t> Data) : FData(Data) {}
  TByteReader(const uint8_t* Data, size_t Len) : FData(Data, Len) {}
  // The reader borrows the bytes: never from a temporary container.
  TByteReader(std::vector<uint8_t>&&) = delete;

  uint8_t U8();
  int8_t S8() { return static_cast<int8_t>(U8()); }
  uint16_t U16();
  uint16_t U16BE();
  int16_t S16() { return static_cast<int16_t>(U16()); }
  int16_t S16BE() { return static_cast<int16_t>(U16BE()); }
  uint32_t U24();
  uint32_t U32();
  uint32_t U32BE();
  int32_t S32() { return static_cast<int32_t>(U32()); }
  int32_t S32BE() { return static_cast<int32_t>(U32BE()); }
  float F32();
  float F32BE();
  double F64();
  // The meters' three-byte float: b0 the sign (bit 7) and the exponent to
  // base 2 biased by 64 (bits 0-6), b1 b2 the mantissa as a fraction of 65536.
  double ShortFloat();
  // One packed BCD byte (two decimal digits) as a number; a nibble above 9
  // raises the exchange error.
  uint8_t BCD();
  // Count packed BCD bytes, most significant first, as one number.
  uint64_t BCDBE(size_t Count);
  // Count raw bytes.
  std::span<const uint8_t> Bytes(size_t Count);
  // Count bytes as text (Windows-1251, taken as they are).
  std::string Text(size_t Count);
  void Skip(size_t Count);
  // Moves to an absolute position within the frame.
  void Seek(size_t Pos);

  size_t Position() const { return FPos; }
  size_t Remaining() const { return FData.size() - FPos; }
  size_t Size() const { return FData.size(); }
  bool AtEnd() const { return FPos == FData.size(); }

 private:
  // The next Count bytes, or the exchange error when fewer are left.
  const uint8_t* Take(size_t Count);
  std::span<const uint8_t> FData;
  size_t FPos = 0;
};

class TByteWriter {
 public:
  TByteWriter& U8(uint8_t V);
  TByteWriter& U16(uint16_t V);
  TByteWriter& U16BE(uint16_t V);
  TByteWriter& U32(uint32_t V);
  TByteWriter& U32BE(uint32_t V);
  TByteWriter& F32(float V);
  TByteWriter& F64(double V);
  TByteWriter& BCD(uint8_t V);  // 0 .. 99
  TByteWriter& Bytes(std::span<const uint8_t> V);
  // The text's bytes, cut or padded with Pad to Width (Width 0: as it is).
  TByteWriter& Text(const std::string& V, size_t Width = 0, uint8_t Pad = 0);
  TByteWriter& Fill(size_t Count, uint8_t V = 0);

  const std::vector<uint8_t>& Data() const { return FData; }
  std::vector<uint8_t>& Data() { return FData; }
  size_t Size() const { return FData.size(); }

 private:
  std::vector<uint8_t> FData;
};
