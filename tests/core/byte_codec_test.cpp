/*
 * Checks the byte reader and writer against frames given as hex text. Each read starts where the
 * last one ended, so the expected values hold only in this order of calls; names ending in BE take
 * the high byte first. The writer's calls append and chain, and the whole result is compared as
 * hex.
 */
#include "core/wire/byte_codec.h"

#include <gtest/gtest.h>

#include "core/device/tc_error.h"
#include "tests/support/hex_text.h"

namespace {

TEST(ByteReader, ReadsEveryWidthInBothOrders) {
  const std::vector<uint8_t> frame = Bytes("01 02 03 04 05 06 07 08 00 00 AC 41 41 AC 00 00 12 34 99 61 62 63");
  TByteReader in(frame);
  EXPECT_EQ(in.U8(), 0x01);
  EXPECT_EQ(in.U16(), 0x0302);
  EXPECT_EQ(in.U16BE(), 0x0405);
  EXPECT_EQ(in.U24(), 0x080706u);
  EXPECT_EQ(in.F32(), 21.5f);
  EXPECT_EQ(in.F32BE(), 21.5f);
  EXPECT_EQ(in.BCDBE(2), 1234u);
  EXPECT_EQ(in.BCD(), 99);
  EXPECT_EQ(in.Text(3), "abc");
  EXPECT_TRUE(in.AtEnd());
  // Seek counts from the start of the frame, so a reader that stood at the end can go back to the
  // byte 05.
  in.Seek(4);
  EXPECT_EQ(in.U32BE(), 0x05060708u);
  in.Seek(0);
  EXPECT_EQ(in.U32(), 0x04030201u);
  EXPECT_EQ(in.S16(), 0x0605);
}

// The meters' three-byte float.
TEST(ByteReader, ShortFloat) {
  const std::vector<uint8_t> frame = Bytes("41 80 00 C1 80 00 40 80 00 40 00 00 43 C0 00");
  TByteReader in(frame);
  // The values fit a sign bit, an exponent biased by 64 and a 16-bit fraction: 43 C0 00 is 0.75 *
  // 2^3 = 6.
  EXPECT_EQ(in.ShortFloat(), 1.0);
  EXPECT_EQ(in.ShortFloat(), -1.0);
  EXPECT_EQ(in.ShortFloat(), 0.5);
  EXPECT_EQ(in.ShortFloat(), 0.0);
  EXPECT_EQ(in.ShortFloat(), 6.0);
  // Five values use up the 15 bytes, so the sixth read must throw.
  EXPECT_THROW(in.ShortFloat(), ETCError);
}

// A frame that ends early raises the exchange error with the answer code and
// leaves the position where it was; nothing past the end is read.
TEST(ByteReader, ShortFrameRaisesTheExchangeError) {
  const std::vector<uint8_t> frame = Bytes("01 02 03");
  struct TCase {
    const char* Name;
    void (*Read)(TByteReader&);
  } cases[] = {
      {"U32", [](TByteReader& r) { r.U32(); }},     {"F64", [](TByteReader& r) { r.F64(); }},
      {"Skip", [](TByteReader& r) { r.Skip(4); }},  {"Bytes", [](TByteReader& r) { r.Bytes(5); }},
      {"BCDBE", [](TByteReader& r) { r.BCDBE(4); }}, {"Seek", [](TByteReader& r) { r.Seek(4); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TByteReader in(frame);
    try {
      c.Read(in);
      ADD_FAILURE() << "no error";
    } catch (const ETCError& e) {
      EXPECT_EQ(e.Code, ETCError::AnswerFailed);
      // A prefix match, because the number after "of" differs with the read.
      EXPECT_EQ(std::string(e.what()).rfind("short answer: 3 of ", 0), 0u) << e.what();
    }
    EXPECT_EQ(in.Position(), 0u);
  }
  // The byte is there, but its low half A is no decimal digit.
  const std::vector<uint8_t> nibble = Bytes("1A");
  TByteReader bcd(nibble);
  EXPECT_THROW(bcd.BCD(), ETCError);
}

TEST(ByteWriter, BuildsRequestsByteByByte) {
  TByteWriter w;
  w.U8(0x68).U16(0x0102).U16BE(0x0102).U32(0x01020304).U32BE(0x01020304).F32(21.5f).BCD(42).Text("ab", 4, ' ').Fill(2);
  EXPECT_EQ(Hex(w.Data()), "68 02 01 01 02 04 03 02 01 01 02 03 04 00 00 AC 41 42 61 62 20 20 00 00");
  TByteWriter t;
  // Text longer than its width is cut, not refused.
  t.Text("abcdef", 3).F64(1.0);
  EXPECT_EQ(Hex(t.Data()), "61 62 63 00 00 00 00 00 00 F0 3F");
}

}  // namespace
