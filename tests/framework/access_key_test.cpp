/*
 * Checks the conversion of an eight-byte access key to hex text and back, and the validity test on
 * the key. One table takes good and bad keys through all three functions; a second lists texts
 * that must raise EConvertError.
 */
#include "framework/access/access_key.h"

#include <gtest/gtest.h>

#include "platform/rtl/exception.h"

namespace {

struct TKeyCase {
  TAccessKey Key;
  // Byte 7 comes first in the text: 01 02 .. 07 0F reads 0F07060504030201.
  const char* Text;
  bool Valid;
};

const TKeyCase kKeys[] = {
    {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0F}, "0F07060504030201", true},
    {{0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2}, "A200000001B81C02", true},
    {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0E}, "0E07060504030201", false},  // CRC off by one
    {{0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x01, 0xA2}, "A201000001B81C02", false},  // a data byte changed
    {{0, 0, 0, 0, 0, 0, 0, 0}, "0000000000000000", false},                          // CRC 0, but all zero
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "FFFFFFFFFFFFFFFF", false},
};

TEST(AccessKey, TextFormValidityAndBack) {
  for (const TKeyCase& c : kKeys) {
    EXPECT_EQ(KeyToHex(c.Key), c.Text);
    EXPECT_EQ(IsKeyValid(c.Key), c.Valid) << c.Text;
    // Invalid keys must convert back too: HexToKey does not judge the CRC, IsKeyValid does.
    TAccessKey back{};
    HexToKey(c.Text, back);
    EXPECT_EQ(back, c.Key) << c.Text;
  }
  TAccessKey lower{};
  HexToKey("a200000001b81c02", lower);
  // Tied to the second row of kKeys, so keep its place when adding rows.
  EXPECT_EQ(lower, kKeys[1].Key);
}

TEST(AccessKey, BadTextsRaiseConversionErrors) {
  struct {
    const char* Text;
    // The last two texts have sixteen characters, so they pass the length check and fail on the G
    // and the blank.
    const char* Error;
  } const cases[] = {
      {"0F0706050403020", "bad length key string"},
      {"0F070605040302011", "bad length key string"},
      {"", "bad length key string"},
      {"0F070605040302G1", "can't convert hex char"},
      {"0F07 60504030201", "can't convert hex char"},
  };
  for (const auto& c : cases) {
    TAccessKey key{9, 9, 9, 9, 9, 9, 9, 9};
    try {
      HexToKey(c.Text, key);
      ADD_FAILURE() << c.Text << " was taken";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.Error) << c.Text;
    }
  }
  // A wrong length leaves the key alone.
  TAccessKey key{9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_THROW(HexToKey("123", key), EConvertError);
  EXPECT_EQ(key, (TAccessKey{9, 9, 9, 9, 9, 9, 9, 9}));
}

}  // namespace
