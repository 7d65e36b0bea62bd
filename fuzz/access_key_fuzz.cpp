// Access keys: any text either reads as a key that prints back the same
// (upper-cased) or raises the conversion error.
#include <cstdlib>

#include "framework/access/access_key.h"
#include "fuzz/harness.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/str_utils.h"

void FuzzOne(std::span<const uint8_t> Data) {
  std::string text = FuzzText(Data);
  TAccessKey key{};
  try {
    HexToKey(text, key);
  } catch (const EConvertError&) {
    return;
  }
  if (KeyToHex(key) != UpperCase(text)) std::abort();
  (void)IsKeyValid(key);
}
