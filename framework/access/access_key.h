// Access keys of the door and key-reader units: 8-byte 1-Wire key codes as
// the readers give them. Outside the units a key is a text of 16 upper-case
// hexadecimal digits, the last key byte first.
#pragma once

#include <array>
#include <cstdint>
#include <string>

using TAccessKey = std::array<uint8_t, 8>;

// Two upper-case hexadecimal digits per byte, byte 7 first, byte 0 last.
std::string KeyToHex(const TAccessKey& Key);
// The reverse: digits 1-2 give byte 7, ... digits 15-16 byte 0. A text whose
// length is not 16 raises EConvertError "bad length key string" (Key is left
// as it was); a character that is no hexadecimal digit raises EConvertError
// "can't convert hex char", the bytes before it already written.
void HexToKey(const std::string& S, TAccessKey& Key);
// Not all bytes zero, and the 1-Wire CRC-8 over all 8 bytes is 0 (the last
// byte is the CRC-8 of the first seven).
bool IsKeyValid(const TAccessKey& Key);
// The key in the 8 bytes at Bytes: its text (KeyToHex) in Code and true when
// it is valid; sixteen "0" (the text of no key) and false otherwise.
bool ReadKeyCode(const uint8_t* Bytes, std::string& Code);
// A door key (or any secret) as it may stand in the log: one '*' per
// character, so its length shows and its value does not.
inline std::string MaskedKey(const std::string& Code) { return std::string(Code.size(), '*'); }
inline std::string MaskedKey(const TAccessKey& Key) { return std::string(Key.size() * 2, '*'); }
// The text of no key.
inline std::string NoKeyCode() { return std::string(16, '0'); }
