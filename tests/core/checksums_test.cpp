/*
 * Pins the byte and number helpers to known results: checksums, bit access, BCD, little-endian
 * readers, hex and float text, powers and the DOS to Windows code page. Many tests are tables of
 * input and expected output run by one loop, which streams the input or a name into the failure
 * message so that the failing row can be told. The tests keep no state between them. The frame
 * test builds its input with CRC16 itself, so it relies on the check values tested for that
 * function first.
 */
#include "core/wire/bytes.h"
#include "core/wire/checksums.h"
#include "core/wire/code_page.h"
#include "core/support/number_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {
// Takes the characters up to the terminating zero and leaves the zero out, so the length equals
// that of the text.
std::vector<uint8_t> Bytes(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }
}  // namespace

TEST(Checksums, PublishedCheckValues) {
  auto check = Bytes("123456789");
  // Modbus CRC and 1-Wire CRC-8 check values of "123456789".
  EXPECT_EQ(CRC16(check.data(), 9, 0xFFFF), 0x4B37);
  EXPECT_EQ(CRC8(check.data(), 9), 0xA1);
  // The CRC starts at 0, so the CRC of a single byte is just its table entry: 0x01 must give
  // CRC8Table[1].
  uint8_t one = 0x01;
  EXPECT_EQ(CRC8(&one, 1), 0x5E);
  EXPECT_EQ(CRC8Table[1], 0x5E);
  // For 0x80, seven right shifts leave 1 and the eighth brings in the reflected polynomial, so
  // this entry is 0x8C itself.
  EXPECT_EQ(CRC8Table[0x80], 0x8C);
  // A Modbus request with its CRC appended checks to 0.
  uint8_t req[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0, 0};
  uint16_t crc = CRC16(req, 6, 0xFFFF);
  EXPECT_EQ(crc, 0xCDC5);  // sent as C5 CD
  // The low byte goes first. Only in this order does the CRC over message and checksum run down to
  // 0.
  req[6] = static_cast<uint8_t>(crc & 0xFF);
  req[7] = static_cast<uint8_t>(crc >> 8);
  EXPECT_EQ(CRC16(req, 8, 0xFFFF), 0);
  // A valid 1-Wire key code checks to 0 over all 8 bytes.
  uint8_t key[8] = {0x01, 0xB8, 0x1C, 0x02, 0x00, 0x00, 0x00, 0};
  // The last step of the check looks up the CRC xor itself, entry 0 of the table, which is why the
  // residue is 0.
  key[7] = CRC8(key, 7);
  EXPECT_EQ(CRC8(key, 8), 0);
}

TEST(Checksums, EmptyAndNegativeLengths) {
  uint8_t b[2] = {0xFF, 0xFF};
  EXPECT_EQ(CRC8(b, 0), 0);
  // With no bytes to process the start value comes back unchanged; a negative length counts as
  // empty, too.
  EXPECT_EQ(CRC16(b, 0, 0x1234), 0x1234);
  EXPECT_EQ(CRC16(b, -5, 0xFFFF), 0xFFFF);
  EXPECT_EQ(Sum8(b, 0), 0);
  EXPECT_EQ(Xor8(b, 0), 0);
}

TEST(Checksums, SumAndXorWrapTo8Bits) {
  uint8_t b[4] = {0xF0, 0x20, 0x01, 0x0F};
  EXPECT_EQ(Sum8(b, 4), 0x20);  // 0x120 mod 256
  // F0 xor 20 is D0, xor 01 is D1, xor 0F is DE.
  EXPECT_EQ(Xor8(b, 4), 0xDE);
  std::vector<uint8_t> big(300, 1);
  EXPECT_EQ(Sum8(big.data(), 300), 300 % 256);
}

TEST(Bits, GetAndSetAddressByteAndBit) {
  uint8_t b[3] = {0x00, 0x02, 0xFF};
  // The index splits into byte index / 8 and bit index % 8, counted from the lowest bit; 23 is
  // thus the top bit of byte 2.
  EXPECT_TRUE(GetBit(b, 9));  // bit 1 of byte 1
  EXPECT_FALSE(GetBit(b, 8));
  EXPECT_FALSE(GetBit(b, 0));
  EXPECT_TRUE(GetBit(b, 23));
  SetBit(b, 9, false);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(b[2], 0xFF);
  SetBit(b, 7, true);
  // Setting a bit twice must leave it set; a toggle would clear it here.
  SetBit(b, 7, true);
  EXPECT_EQ(b[0], 0x80);
  SetBit(b, 16, false);
  EXPECT_EQ(b[2], 0xFE);
  EXPECT_EQ(b[1], 0x00);
}

TEST(Bcd, ConversionsAndWords) {
  struct {
    uint8_t bin, bcd;
  } const cases[] = {{0, 0x00}, {9, 0x09}, {10, 0x10}, {59, 0x59}, {99, 0x99}};
  for (auto& c : cases) {
    EXPECT_EQ(ByteToBCD(c.bin), c.bcd) << int(c.bin);
    EXPECT_EQ(BCDToByte(c.bcd), c.bin) << int(c.bcd);
  }
  // Values above 99 are not refused: 100 / 10 = 10 becomes the high digit A, and the rest 0 the
  // low one.
  EXPECT_EQ(ByteToBCD(100), 0xA0);
  EXPECT_EQ(ByteToBCD(255), 0x95);  // (25 shl 4) + 5 kept to 8 bits
  // Nor are digits above 9: 15 * 10 + 15 = 165.
  EXPECT_EQ(BCDToByte(0xFF), 165);
  EXPECT_EQ(HiWordOf(0x12345678u), 0x1234);
  EXPECT_EQ(LoWordOf(0x12345678u), 0x5678);
}

TEST(BufferReaders, LittleEndian) {
  // Read from the last byte down this is 0xBFC00000: sign bit set, exponent 127, fraction one
  // half, which makes -1.5.
  const uint8_t b[4] = {0x00, 0x00, 0xC0, 0xBF};
  EXPECT_EQ(BufToLongWord(b), 0xBFC00000u);
  EXPECT_EQ(BufToLongInt(b), static_cast<int32_t>(0xBFC00000u));
  EXPECT_EQ(BufToSingle(b), -1.5f);
  const uint8_t w[2] = {0xFE, 0xFF};
  EXPECT_EQ(BufToWord(w), 0xFFFE);
  EXPECT_EQ(BufToSmallInt(w), -2);
}

TEST(Choosers, IfThenAndTolerance) {
  EXPECT_EQ(IfThenInt(true, 1, 2), 1);
  EXPECT_EQ(IfThenInt(false, 1, 2), 2);
  EXPECT_EQ(IfThenStr(true, "a", "b"), "a");
  EXPECT_EQ(IfThenStr(false, "a", "b"), "b");
  EXPECT_EQ(PickWithinTolerance(1.0f, 1.5f, 0.5f), 1.5f);  // equal to the tolerance: b
  // The first value is kept while the difference is strictly below the tolerance, whichever of the
  // two is larger: 0.5 < 0.6 here and in the next line.
  EXPECT_EQ(PickWithinTolerance(1.0f, 1.5f, 0.6f), 1.0f);
  EXPECT_EQ(PickWithinTolerance(2.0f, 1.5f, 0.6f), 2.0f);
}

TEST(Hex, DigitsAndDefault) {
  EXPECT_EQ(HexDigit('0'), 0);
  EXPECT_EQ(HexDigit('9'), 9);
  EXPECT_EQ(HexDigit('A'), 10);
  EXPECT_EQ(HexDigit('f'), 15);
  try {
    HexDigit('G');
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "can't convert hex char");
  }
  EXPECT_EQ(HexDigitDef('g', -1), -1);
  EXPECT_EQ(HexDigitDef('c', -1), 12);
}

TEST(Hex, HexToInt64) {
  struct {
    const char* s;
    int64_t v;
  } const cases[] = {
      {"", 0},
      {"1FH", 31},
      {"1F", 31},
      {"ff", 255},
      {"H", 0},
      {"7FFFFFFFFFFFFFFF", std::numeric_limits<int64_t>::max()},
      {"FFFFFFFFFFFFFFFF", -1},
      {"10000000000000001", 1},  // low 64 bits kept
  };
  // Each digit shifts the result by 4 bits, so sixteen F fill all 64 bits and read as -1, and the
  // leading 1 of seventeen digits drops out at the top.
  for (auto& c : cases) EXPECT_EQ(HexToInt64(c.s), c.v) << c.s;
  // Only a capital H at the end is dropped as a suffix. A small h is taken for a digit and raises,
  // as do the blank, the x and the minus sign.
  for (const char* bad : {"1fh", "12 ", "0x10", "-1"}) {
    try {
      HexToInt64(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "can't convert hex char") << bad;
    }
  }
}

TEST(Float, StrToFloatCheckedAcceptsPascalNumbers) {
  struct {
    const char* s;
    double v;
  } const cases[] = {{"1.5", 1.5},   {"-2", -2},     {"+3.25", 3.25}, {" 1.5", 1.5},
                     {".5", 0.5},    {"5.", 5},      {"1e3", 1000},   {"1.5E-2", 0.015},
                     {"-1.5e+3", -1500}, {"0", 0}};
  for (auto& c : cases) EXPECT_DOUBLE_EQ(StrToFloatChecked(c.s), c.v) << c.s;
}

TEST(Float, StrToFloatCheckedNamesTextAndPosition) {
  // The position counts from 1 and names the first character that does not fit. Where the text
  // ends too early or the value overflows it is one past the end: "1e" has 2 characters and gives
  // 3. Leading blanks are accepted, trailing ones are not.
  struct {
    const char* s;
    const char* msg;
  } const cases[] = {
      {"1,5", "can't convert to float:'1,5' pos:2"},
      {"", "can't convert to float:'' pos:1"},
      {"abc", "can't convert to float:'abc' pos:1"},
      {"1.5 ", "can't convert to float:'1.5 ' pos:4"},
      {"1e", "can't convert to float:'1e' pos:3"},
      {"1e5x", "can't convert to float:'1e5x' pos:4"},
      {"-", "can't convert to float:'-' pos:2"},
      {"0x10", "can't convert to float:'0x10' pos:2"},
      {"1e400", "can't convert to float:'1e400' pos:6"},  // overflow
  };
  for (auto& c : cases) {
    try {
      StrToFloatChecked(c.s);
      ADD_FAILURE() << c.s;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.msg);
    }
  }
  EXPECT_EQ(StrToFloatDef("1,5", -7.0), -7.0);
  EXPECT_EQ(StrToFloatDef("2.5", -7.0), 2.5);
}

TEST(Float, FloatToShortStrGeneralForm) {
  // Up to 15 significant digits are kept. 1e14 has 15 digits before the point and stays plain,
  // 1e15 would need 16 and takes the exponent form; on the small side 0.00001 is still plain and
  // 1.5e-6 is not.
  struct {
    double v;
    const char* s;
  } const cases[] = {
      {0, "0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.333333333333333"},
      {1e14, "100000000000000"},
      {1e15, "1E15"},
      {1e20, "1E20"},
      {123456789012345678.0, "1.23456789012346E17"},
      {0.00001, "0.00001"},
      {1.5e-6, "1.5E-6"},
      {123.456, "123.456"},
  };
  for (auto& c : cases) EXPECT_EQ(FloatToShortStr(c.v), c.s) << c.s;
}

TEST(Float, NonFiniteTests) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(IsNaNDouble(nan));
  EXPECT_FALSE(IsNaNDouble(inf));
  EXPECT_TRUE(IsInfDouble(inf));
  EXPECT_TRUE(IsInfDouble(-inf));
  EXPECT_FALSE(IsInfDouble(nan));
  EXPECT_TRUE(IsBadFloat(nan));
  EXPECT_TRUE(IsBadFloat(-inf));
  EXPECT_FALSE(IsBadFloat(1e308));
  EXPECT_FALSE(IsBadFloat(0.0));
  float fn = std::numeric_limits<float>::quiet_NaN();
  float fi = std::numeric_limits<float>::infinity();
  float ff = 3.5f;
  EXPECT_TRUE(IsNaNSingle(fn));
  EXPECT_FALSE(IsNaNSingle(fi));
  EXPECT_FALSE(IsNaNSingle(ff));
  // A NaN bit pattern arriving from a meter.
  const uint8_t raw[4] = {0x01, 0x00, 0x80, 0x7F};
  // The bytes make 0x7F800001: all exponent bits set and a fraction that is not 0. Without that
  // last bit it would be infinity.
  float f = BufToSingle(raw);
  EXPECT_TRUE(IsNaNSingle(f));
}

TEST(CRC16Frames, CountsTheWholeFramesOfOneHeadBehindEachOther) {
  // A frame: the head byte 7, its data and the Modbus CRC, low byte first.
  auto frame = [](std::vector<uint8_t> F) {
    const uint16_t crc = CRC16(F.data(), static_cast<int32_t>(F.size()), 0xFFFF);
    F.push_back(static_cast<uint8_t>(crc & 0xFF));
    F.push_back(static_cast<uint8_t>(crc >> 8));
    return F;
  };
  auto join = [](std::initializer_list<std::vector<uint8_t>> Parts) {
    std::vector<uint8_t> all;
    for (const auto& p : Parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // With two CRC bytes a has 4 bytes and b has 6, both within the lengths 4 to 7 passed below. The
  // frame with head 8 has a valid CRC, so only its head can end the count.
  const std::vector<uint8_t> a = frame({7, 1}), b = frame({7, 2, 3, 4}), other = frame({8, 1});
  std::vector<uint8_t> cut = b;
  // Leaves 5 bytes, still an allowed length, so the CRC and not the length has to reject it.
  cut.pop_back();
  const uint8_t head = 7;
  struct {
    const char* Name;
    std::vector<uint8_t> Bytes;
    size_t Frames;
  } const cases[] = {
      {"two of different lengths", join({a, b}), 2},
      {"another head ends the count", join({a, other, b}), 1},
      {"a frame cut short is not whole", join({a, cut}), 1},
      {"nothing", {}, 0},
      {"longer than the longest", frame({7, 1, 2, 3, 4, 5, 6}), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CRC16Frames(c.Bytes.data(), c.Bytes.size(), &head, 1, 4, 7), c.Frames) << c.Name;
}

TEST(Powers, CapAndNegative) {
  // Exponents above 20 are cut to 20, so both sides are 1e20.
  EXPECT_EQ(Power10(25), Power10(20));
  // Whole powers are exact: meter values scaled by them must not drift.
  struct {
    int32_t n;
    double v;
  } const tens[] = {{20, 1e20}, {-2, 0.01}, {0, 1.0}, {3, 1000.0}, {6, 1e6}, {-3, 0.001}, {-9, 1e-9}};
  // Compared exactly, not with EXPECT_DOUBLE_EQ, so a result off by the last bit fails.
  for (auto& c : tens) EXPECT_EQ(Power10(c.n), c.v) << c.n;
  EXPECT_EQ(Power2(10), 1024.0);
  EXPECT_EQ(Power2(-1), 0.5);
  EXPECT_EQ(Power2(70), std::ldexp(1.0, 70));  // no cap
}

TEST(CodePage, DosToWin) {
  struct {
    uint8_t dos, win;
  } const cases[] = {{0x00, '.'},  {'A', 'A'},   {0x7F, 0x7F}, {0x80, 0xC0}, {0xAF, 0xEF},
                     {0xB0, 0xB0}, {0xDF, 0xDF}, {0xE0, 0xF0}, {0xEF, 0xFF}, {0xF0, 0xA8},
                     {0xF1, 0xB8}, {0xF2, 0xF2}, {0xFF, 0xFF}};
  // The casts go through uint8_t because char may be signed, and 0xC0 would then compare as a
  // negative number.
  for (auto& c : cases)
    EXPECT_EQ(static_cast<uint8_t>(DosToWin(static_cast<char>(c.dos))), c.win) << int(c.dos);
  // The length 4 keeps the zero byte in the string, where it turns into a dot. The others move by
  // 0x40, 0x10 and 0x40: 8F to CF, E0 to F0, A8 to E8.
  EXPECT_EQ(DosToWinStr(std::string("\x8F\xE0\xA8\x00", 4)), "\xCF\xF0\xE8.");
}
