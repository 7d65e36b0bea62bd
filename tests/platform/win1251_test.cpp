#include "platform/rtl/win1251.h"

#include <gtest/gtest.h>

#include "tests/support/hex_text.h"

namespace {

TEST(Win1251, RussianTextsBecomeTheirCodePageBytes) {
  struct {
    const char* Utf8;
    const char* Bytes;
  } cases[] = {
      {"Host", "48 6F 73 74"},
      {"Состояние", "D1 EE F1 F2 EE FF ED E8 E5"},
      {"Ёё№«»", "A8 B8 B9 AB BB"},
      {"АЯая", "C0 DF E0 FF"},
      {"ä€", "3F 88"},  // a letter the code page lacks, the euro sign it has
      {"\xD0", "3F"},   // a cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Win1251(c.Utf8)), c.Bytes) << c.Utf8;
}

}  // namespace
