#include "core/channels/channel_value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/hex_text.h"

namespace {

struct TCase {
  uint8_t DType;
  int32_t I;
  double Value;
  const char* Bytes;  // the first bytes of the field after the write
  double Back;        // what reads back
};

const TCase kCases[] = {
    {dtBit, 0, 1, "01 00", 1},
    {dtByte, 0, 300, "2C 00", 44},  // wrapped to the byte
    {dtShort, 0, -5, "FB 00", -5},
    {dtTemperature, 0, -54, "CA 00", -54},
    {dtInt, 0, -2, "FE FF 00", -2},
    {dtWord, 0, 65535, "FF FF 00", 65535},
    {dtLong, 0, -7.9, "F9 FF FF FF 00", -7},  // truncated toward zero
    {dtVORNEK, 0, 4000000000.0, "00 28 6B EE 00", 4000000000.0},
    {dtFloat, 0, 21.5, "00 00 AC 41 00", 21.5},
    {dtDouble, 0, 1.0, "00 00 00 00 00 00 F0 3F 00", 1.0},
    {dtOD, 3, 7, "00 00 00 07 00", 7},  // values of dtOD are bytes in a row
    {dtLong, 0, NAN, "00 00 00 00 00", 0},
};

TEST(ChannelValue, OneEncodingForEveryType) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.DType) << " value " << c.Value);
    uint8_t buf[ChannelValueSize] = {};
    PutChannelValue(buf, c.DType, c.Value, c.I);
    const std::string want = c.Bytes;
    EXPECT_EQ(Hex(std::vector<uint8_t>(buf, buf + (want.size() + 1) / 3)), want);
    EXPECT_EQ(GetChannelValue(buf, c.DType, c.I), c.Back);
  }
}

TEST(ChannelValue, ValuesATypeLacksAreNeitherWrittenNorRead) {
  uint8_t buf[ChannelValueSize] = {};
  PutChannelValue(buf, dtLong, 5, 1);
  PutChannelValue(buf, 0, 5);
  PutChannelValue(buf, 27, 5);
  for (uint8_t b : buf) EXPECT_EQ(b, 0);
  // value 2 of dtGD exists only while byte 1 is 1
  PutChannelValue(buf, dtGD, 2.5, 2);
  for (uint8_t b : buf) EXPECT_EQ(b, 0);
  buf[1] = 1;
  PutChannelValue(buf, dtGD, 2.5, 2);
  EXPECT_EQ(Hex(std::vector<uint8_t>(buf, buf + 4)), "00 00 20 40");
}

}  // namespace
