// Frame checksums every transport and driver shares. No state, no lock:
// callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- checksums ----------------------------------------------------------

// The table of the Dallas/Maxim 1-Wire CRC-8 (reflected polynomial 0x8C).
extern const uint8_t CRC8Table[256];

// 1-Wire CRC-8, initial value 0, no final XOR: crc := table[crc xor byte].
uint8_t CRC8(const uint8_t* Buf, uint16_t Len);
// Reflected polynomial 0xA001, bit by bit, no final XOR; Init 0xFFFF gives the
// Modbus CRC. A length of 0 or below gives Init.
uint16_t CRC16(const uint8_t* Buf, int32_t Len, uint16_t Init);
// How many frames lie one behind the other from the start of Buf (Len
// bytes): each begins with the HeadLen bytes of Head and ends where the
// Modbus CRC over it first comes out 0, Shortest to Longest bytes long.
size_t CRC16Frames(const uint8_t* Buf, size_t Len, const uint8_t* Head, size_t HeadLen, size_t Shortest,
                   size_t Longest);
// Sum of all bytes modulo 256.
uint8_t Sum8(const uint8_t* Buf, uint16_t Len);
// XOR of all bytes.
uint8_t Xor8(const uint8_t* Buf, uint16_t Len);

