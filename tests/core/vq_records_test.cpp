/*
 * Pins the byte layout of the VQ records by comparing encoded records with hex text and by
 * decoding hex text back into fields. Numbers of several bytes go low byte first, and texts sit in
 * fields of fixed width, filled up with zeros. The expected texts are composed of pieces, so a
 * changed offset or width shows as a mismatch. The decoders are also given junk in the bytes they
 * must ignore and buffers too short to hold a record.
 */
#include "core/upstream/vq_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/device/tc_error.h"
#include "tests/support/hex_text.h"

namespace {

// 45000.5 and 46005.25 as little-endian doubles.
const std::string T45000_5 = "00 00 00 00 10 F9 E5 40";
const std::string T46005_25 = "00 00 00 00 A8 76 E6 40";

}  // namespace

// The last byte of a field is kept for the closing NUL: a field of 5 holds 4 characters, and a
// field of 1 holds only the NUL.
TEST(VQRecords, PutFixedTextCutsPadsAndIgnoresNoField) {
  struct Case {
    std::string text;
    int size;
    std::string hex;
  } cases[] = {
      {"ab", 5, "61 62 00 00 00"},
      {"abcd", 5, "61 62 63 64 00"},
      {"abcdef", 5, "61 62 63 64 00"},
      {"", 3, "00 00 00"},
      {"x", 1, "00"},
  };
  for (const auto& c : cases) {
    // The 0xEE filling shows that the rest of the field is really written with zeros and not just
    // left alone.
    std::vector<uint8_t> field(static_cast<size_t>(c.size), 0xEE);
    PutFixedText(c.text, field.data(), c.size);
    EXPECT_EQ(Hex(field), c.hex) << c.text << "/" << c.size;
  }
  uint8_t untouched[2] = {0xEE, 0xEE};
  // A size of zero or less, or a null field, makes the call do nothing.
  PutFixedText("abc", untouched, 0);
  PutFixedText("abc", untouched, -1);
  PutFixedText("abc", nullptr, 2);
  EXPECT_EQ(Hex(untouched), "EE EE");
  // A text is at most 255 characters even in a wider field.
  std::vector<uint8_t> wide(300, 0xEE);
  PutFixedText(std::string(280, 'a'), wide.data(), 300);
  // Of the 280 characters, 255 are kept at 0 to 254, and zeros fill 255 to 299.
  EXPECT_EQ(wide[254], 'a');
  EXPECT_EQ(wide[255], 0);
  EXPECT_EQ(wide[299], 0);
}

TEST(VQRecords, VersionBytesFromText) {
  // Starting from 9 shows that both outputs are set every time: a part that is missing or no
  // number becomes 0 instead of keeping the old value.
  uint8_t ma = 9, mi = 9;
  VersionBytes("2.90", ma, mi);
  EXPECT_EQ(ma, 2);
  EXPECT_EQ(mi, 90);
  VersionBytes("x.5", ma, mi);
  EXPECT_EQ(ma, 0);
  EXPECT_EQ(mi, 5);
  VersionBytes("3", ma, mi);
  EXPECT_EQ(ma, 3);
  EXPECT_EQ(mi, 0);
}

TEST(VQRecords, LoginGolden) {
  auto b = EncodeVQLogin("op", "pw", 2, 90);
  // The login field takes bytes 2 to 41, the password 42 to 61, and the version bytes 62 and 63,
  // where 5A is 90.
  EXPECT_EQ(Hex(b), "2A 02 6F 70" + Z(38) + " 70 77" + Z(18) + " 02 5A" + Z(8));
  // 39 characters fill bytes 2..40, NUL at 41; 40 and more are cut to 39.
  auto full = EncodeVQLogin(std::string(39, 'L'), "", 2, 90);
  EXPECT_EQ(full[40], 'L');
  EXPECT_EQ(full[41], 0);
  auto cut = EncodeVQLogin(std::string(45, 'L'), std::string(25, 'P'), 2, 90);
  EXPECT_EQ(Hex(cut), Hex(EncodeVQLogin(std::string(39, 'L'), std::string(19, 'P'), 2, 90)));
  // The password field is 20 bytes wide, so 25 characters are cut to 19, the last at byte 60 and
  // the NUL at 61.
  EXPECT_EQ(cut[60], 'P');
  EXPECT_EQ(cut[61], 0);
  EXPECT_EQ(Hex(std::vector<uint8_t>(full.begin() + 42, full.begin() + 62)), Hex(std::vector<uint8_t>(20, 0)));
}

TEST(VQRecords, LoginAnswerGolden) {
  // Client ID 0x01020304, server time 45000.5, version 3.17; bytes 5 and 16..24 carry junk.
  auto buf = Bytes("2B 04 03 02 01 77 " + T45000_5 + " 03 11 AA BB CC DD EE FF 11 22 33");
  ASSERT_EQ(buf.size(), VQ_LOGIN_ANSWER_SIZE);
  TVQLoginAnswer a = DecodeVQLoginAnswer(buf);
  EXPECT_EQ(a.StructID, VQ_LOGIN_ANSWER);
  EXPECT_EQ(a.ClientID, 0x01020304);
  EXPECT_EQ(a.ServerTime, 45000.5);
  // The major version is the high byte: 3 and 17 give 0x0311.
  EXPECT_EQ(a.ServerVersion(), 0x0311);
  // The client ID is signed, so four FF bytes read as -1, the mark of a refused login.
  auto refused = Bytes("2B FF FF FF FF" + Z(20));
  EXPECT_EQ(DecodeVQLoginAnswer(refused).ClientID, -1);
}

TEST(VQRecords, DataGolden) {
  TVQData d;
  d.ClientID = 7;
  d.Time = 45000.5;
  d.A1 = 1;
  d.A2 = 0x0203;
  d.A3 = 3;
  d.A4 = 0xFFFF;
  d.DType = 6;
  d.State = 4;
  d.Value = {0x00, 0x00, 0xAC, 0x41, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto b = EncodeVQData(d);
  const std::string golden = "14 07 00 00 00 " + T45000_5 +
                             " 01 00 03 02 03 00 FF FF 06 04 00 00 AC 41 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 00 00";
  EXPECT_EQ(Hex(b), golden);
  TVQData back = DecodeVQData(Bytes(golden));
  EXPECT_EQ(back.ClientID, 7);
  EXPECT_EQ(back.Time, 45000.5);
  EXPECT_EQ(back.A2, 0x0203);
  EXPECT_EQ(back.A4, 0xFFFF);
  EXPECT_EQ(back.DType, 6);
  EXPECT_EQ(back.State, 4);
  EXPECT_EQ(back.Value, d.Value);
  // a record cut short is an exchange error, never a read past its end
  std::vector<uint8_t> cut = Bytes(golden);
  // Each of the three buffers is one byte short of its record: 40 of 41, 38 of 39 and 14 of 15.
  cut.pop_back();
  EXPECT_THROW(DecodeVQData(cut), ETCError);
  EXPECT_THROW(DecodeVQControl(std::vector<uint8_t>(38)), ETCError);
  EXPECT_THROW(DecodeVQTime(std::vector<uint8_t>(14)), ETCError);
  // A time stamp left to the server is eight zero bytes.
  TVQData z;
  EXPECT_EQ(Hex(EncodeVQData(z)), "14" + Z(40));
}

TEST(VQRecords, DeviceStatGolden) {
  auto b = EncodeDeviceStat(3, 0x0102, "Version 2.90 [linux x86]");
  std::string text = "56 65 72 73 69 6F 6E 20 32 2E 39 30 20 5B 6C 69 6E 75 78 20 78 38 36 5D";  // 24 characters
  // The text starts at byte 17 in a field of 300 bytes; 0x0102 stands before it as 02 01.
  EXPECT_EQ(Hex(b), "29 03 00 02 01" + Z(12) + " " + text + Z(300 - 24));
  // The version text is at most 299 characters.
  auto cut = EncodeDeviceStat(1, 1, std::string(255, 'v'));
  // All 255 characters are kept, in bytes 17 to 271, with the zero at 272.
  EXPECT_EQ(cut[17 + 254], 'v');
  EXPECT_EQ(cut[17 + 255], 0);
}

TEST(VQRecords, CheckAndElementCheckGolden) {
  EXPECT_EQ(VQ_CHECK, 0x12);
  EXPECT_EQ(VQ_CHECK_SIZE, 1u);
  EXPECT_EQ(Hex(EncodeVQElementCheck(1, 0x0203, 3, 0)), "19 01 00 03 02 03 00 00 00 00");
  // Bytes 3 to 12 are FF here and the answer still means yes, so they must not count.
  auto yes = Bytes("64 00 00 FF FF FF FF FF FF FF FF FF FF");
  auto no = Bytes("00 01 00" + Z(10));
  auto no2 = Bytes("00 00 80" + Z(10));
  EXPECT_TRUE(ElementExists(yes.data()));
  EXPECT_FALSE(ElementExists(no.data()));
  EXPECT_FALSE(ElementExists(no2.data()));
}

// Zero words at the end of the address are left out, and the first byte grows with the words that
// remain, from 07 for one to 0A for four. The argument 9 is written only with four words, between
// address and name.
TEST(VQRecords, ElementLevelsGolden) {
  uint8_t name[VQ_ELEMENT_NAME_SIZE];
  PutFixedText("Lift", name, VQ_ELEMENT_NAME_SIZE);
  const std::string nameHex = "4C 69 66 74" + Z(46);
  struct Case {
    uint16_t a1, a2, a3, a4;
    std::string hex;
  } cases[] = {
      {5, 0, 0, 0, "07 05 00 " + nameHex},
      {5, 0x102, 0, 0, "08 05 00 02 01 " + nameHex},
      {5, 6, 7, 0, "09 05 00 06 00 07 00 " + nameHex},
      {5, 6, 7, 8, "0A 05 00 06 00 07 00 08 00 09 " + nameHex},
  };
  for (const auto& c : cases) {
    auto b = EncodeVQElement(c.a1, c.a2, c.a3, c.a4, 9, name);
    EXPECT_EQ(Hex(b), c.hex);
  }
  // 1 + 4 * 2 + 1 + 50 = 60 bytes with four words, 1 + 2 + 50 = 53 with one.
  EXPECT_EQ(EncodeVQElement(5, 6, 7, 8, 9, name).size(), 60u);
  EXPECT_EQ(EncodeVQElement(5, 0, 0, 0, 9, name).size(), 53u);
  // With no address word there is no level, and the result is an empty buffer, not a record.
  EXPECT_TRUE(EncodeVQElement(0, 0, 0, 0, 9, name).empty());
  EXPECT_EQ(VQElementLevel(0, 0, 0, 0), 0);
}

// The name is the last nonzero word in decimal digits: 300 is 2C 01 in the address and "300" (33
// 30 30) in the name.
TEST(VQRecords, ParentElementNamedByDeepestWord) {
  EXPECT_EQ(Hex(EncodeVQParentElement(3, 12, 0)), "08 03 00 0C 00 31 32" + Z(48));
  EXPECT_EQ(Hex(EncodeVQParentElement(65535, 0, 0)), "07 FF FF 36 35 35 33 35" + Z(45));
  EXPECT_EQ(Hex(EncodeVQParentElement(1, 2, 300)), "09 01 00 02 00 2C 01 33 30 30" + Z(47));
}

TEST(VQRecords, ControlReadsAddressAndDataOnly) {
  const std::string addr = "01 00 02 00 03 00 04 01";
  const std::string data = "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0";
  auto clean = Bytes("15" + Z(12) + " " + addr + " 00 " + data);
  // Junk in bytes 1 to 12 and in byte 21, between address and data, must give the same result as
  // zeros.
  auto junk = Bytes("15 FF FF FF FF FF FF FF FF FF FF FF FF " + addr + " 77 " + data);
  ASSERT_EQ(clean.size(), VQ_CONTROL_SIZE);
  for (const auto* buf : {&clean, &junk}) {
    TVQControl c = DecodeVQControl(*buf);
    EXPECT_EQ(c.StructID, VQ_CONTROL);
    EXPECT_EQ(c.A1, 1);
    EXPECT_EQ(c.A2, 2);
    EXPECT_EQ(c.A3, 3);
    EXPECT_EQ(c.A4, 0x104);
    EXPECT_EQ(Hex(c.Data), data);
  }
}

TEST(VQRecords, TimeNoticeAndCheckAnswerSizes) {
  auto t = Bytes("16 " + T46005_25 + " 01 02 03 04 05 06");
  ASSERT_EQ(t.size(), VQ_TIME_SIZE);
  // The time is read from bytes 1 to 8; the six bytes after it do not affect the result.
  EXPECT_EQ(DecodeVQTime(t), 46005.25);
  EXPECT_EQ(VQ_NOTICE, 0x28);
  EXPECT_EQ(VQ_NOTICE_SIZE, 20u);
  EXPECT_EQ(VQ_CHECK_ANSWER, 0x64);
  EXPECT_EQ(VQ_CHECK_ANSWER_SIZE, 13u);
}
