/*
 * Turns 8-byte keys into hex text and back and checks them; ReadKeyCode runs the check before the
 * conversion, so a failing key yields only the no-key text.
 */
#include "framework/access/access_key.h"

#include <algorithm>

#include "core/wire/checksums.h"
#include "core/support/number_helpers.h"
#include "platform/rtl/exception.h"

std::string KeyToHex(const TAccessKey& Key) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(Key.size() * 2);
  // The test comes before the decrement, so the unsigned index stops after byte 0 without
  // wrapping.
  for (size_t i = Key.size(); i-- > 0;) {
    s += kDigits[Key[i] >> 4];
    s += kDigits[Key[i] & 0x0F];
  }
  return s;
}

void HexToKey(const std::string& S, TAccessKey& Key) {
  if (S.size() != Key.size() * 2) throw EConvertError("bad length key string");
  // Digits "A1" at j = 0 give 10 * 16 + 1 = 161 in byte 7.
  for (size_t j = 0; j < Key.size(); ++j)
    Key[Key.size() - 1 - j] = static_cast<uint8_t>(HexDigit(S[2 * j]) * 16 + HexDigit(S[2 * j + 1]));
}

bool IsKeyValid(const TAccessKey& Key) {
  bool allZero = true;
  for (uint8_t b : Key)
    if (b != 0) allZero = false;
  // Eight zero bytes also have CRC 0, hence the separate test.
  return !allZero && CRC8(Key.data(), static_cast<uint16_t>(Key.size())) == 0;
}

bool ReadKeyCode(const uint8_t* Bytes, std::string& Code) {
  TAccessKey key;
  std::copy(Bytes, Bytes + key.size(), key.begin());
  if (!IsKeyValid(key)) {
    Code = NoKeyCode();
    return false;
  }
  Code = KeyToHex(key);
  return true;
}
