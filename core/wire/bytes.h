// Bits in byte arrays, BCD digits, words and numbers out of receive buffers.
// New decoders read frames with the bounded reader of core/wire/byte_codec.h.
#pragma once

#include <cstdint>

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

