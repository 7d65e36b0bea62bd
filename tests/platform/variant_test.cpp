/*
 * Checks how Variant converts between its kinds and how it fails. The table test builds a variant
 * from each row's tag, runs four conversions through Try and compares the texts, so values and
 * failures share the same columns. The other tests pin down error messages, overflow, 32-bit
 * wrapping and object pointers.
 */
#include "platform/rtl/variant.h"
#include "platform/rtl/float_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/platform/golden_file.h"

namespace {

// A tag is a kind letter, one separator and a payload from index 2; a bare letter has an empty
// payload. An unknown kind fails the test but still returns an empty variant, so the row's checks
// go on.
Variant FromTag(const std::string& tag) {
  char kind = tag[0];
  std::string rest = tag.size() > 2 ? tag.substr(2) : "";
  switch (kind) {
    case 'E':
      return Variant();
    case 'N':
      return Variant::Null();
    case 'B':
      return Variant(rest == "1");
    case 'I':
      return Variant(static_cast<int64_t>(std::stoll(rest)));
    case 'F':
      return Variant(DoubleFromHex(rest));
    case 'S':
      return Variant(rest);
  }
  ADD_FAILURE() << "bad tag " << tag;
  return Variant();
}

// Only EVariantError becomes "!"; another exception escapes and fails the test.
template <typename F>
std::string Try(F f) {
  try {
    return f();
  } catch (const EVariantError&) {
    return "!";
  }
}

TEST(VariantTest, ConversionsMatchPascalTable) {
  int rows = 0;
  for (const std::string& line : ReadGoldenLines("variant.txt")) {
    std::vector<std::string> f = SplitTabs(line);
    ASSERT_EQ(f.size(), 5u) << line;
    Variant v = FromTag(f[0]);
    EXPECT_EQ(Try([&] { return std::to_string(v.AsInt64()); }), f[1]) << "AsInt64 of " << f[0];
    EXPECT_EQ(Try([&] { return FloatToStr(v.AsFloat()); }), f[2]) << "AsFloat of " << f[0];
    EXPECT_EQ(Try([&] { return std::string(v.AsBoolean() ? "True" : "False"); }), f[3]) << "AsBoolean of " << f[0];
    EXPECT_EQ(Try([&] { return v.AsString(); }), f[4]) << "AsString of " << f[0];
    rows++;
  }
  EXPECT_GT(rows, 50);
}

TEST(VariantTest, FailedConversionsRaiseWithPascalTexts) {
  try {
    Variant("abc").AsInteger();
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.Message(), "Invalid variant type cast");
  }
  try {
    // A null names both types in its message, while text that is no number gives the general cast
    // message above.
    Variant::Null().AsInteger();
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.Message(), "Could not convert variant of type (Null) into type (Integer)");
  }
  try {
    Variant::Null().AsString();
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.Message(), "Could not convert variant of type (Null) into type (String)");
  }
}

// Where we deliberately differ from the Free Pascal run-time library: it drops
// "," as a thousands separator ("1,5" reads as 15), which would store a wrong
// value silently; and a float beyond the integer range fails as a cast.
TEST(VariantTest, ThousandsSeparatorAndOverflowAreCastErrors) {
  EXPECT_THROW(Variant("1,5").AsFloat(), EVariantError);
  EXPECT_THROW(Variant("1,000.5").AsFloat(), EVariantError);
  EXPECT_THROW(Variant(1e20).AsInt64(), EVariantError);
  EXPECT_THROW(Variant(std::nan("")).AsInt64(), EVariantError);
  EXPECT_THROW(Variant("1e400").AsFloat(), EVariantError);
}

TEST(VariantTest, AsIntegerWrapsTo32Bits) {
  // AsInteger keeps the low 32 bits: 2147483648 sets just the sign bit and gives the smallest int,
  // and 0x1FFFFFFFF leaves 32 ones, which is -1. The minimum is written as a subtraction because
  // its positive literal does not fit an int.
  EXPECT_EQ(Variant(int64_t{2147483648}).AsInteger(), -2147483647 - 1);
  EXPECT_EQ(Variant(int64_t{0x1FFFFFFFF}).AsInteger(), -1);
  EXPECT_EQ(Variant("$FFFFFFFF").AsInteger(), -1);
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  // Truncation and rounding to even both give 2 here, so this case does not tell them apart.
  EXPECT_EQ(Variant(2.5).AsInteger(), 2);
}

TEST(VariantTest, ObjectsAndKinds) {
  int target = 0;
  Variant o = Variant::FromObject(&target);
  EXPECT_EQ(o.Type(), TVarType::Object);
  EXPECT_EQ(o.AsObject(), &target);
  // Null pointers and zero stand for each other in both directions, and an empty variant also
  // reads as a null object.
  EXPECT_EQ(Variant::FromObject(nullptr).AsInt64(), 0);
  EXPECT_EQ(Variant(0).AsObject(), nullptr);
  EXPECT_EQ(Variant().AsObject(), nullptr);
  EXPECT_THROW(o.AsString(), EVariantError);
  EXPECT_THROW(o.AsFloat(), EVariantError);
  EXPECT_THROW(Variant("x").AsObject(), EVariantError);

  EXPECT_TRUE(Variant().IsEmpty());
  EXPECT_TRUE(Variant::Null().IsNull());
  EXPECT_TRUE(Variant(1.5).IsNumeric());
  EXPECT_TRUE(Variant(uint32_t{7}).IsNumeric());
  // An unsigned value above the int32 range must stay positive when widened.
  EXPECT_EQ(Variant(uint32_t{4294967295u}).AsInt64(), 4294967295);
  EXPECT_FALSE(Variant("1").IsNumeric());
}

}  // namespace
