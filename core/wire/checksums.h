// Frame checksums every transport and driver shares. No state, no lock:
// callable from any thread.
#pragma once

#include <cstdint>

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

