/*
 * Checks the exact text of a file line and of a hex dump, without starting a logger or opening a
 * log file.
 */
#include "core/support/logger.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/rtl/datetime.h"

TEST(Logger, FileLineHasIdentityTimeAndLevelWord) {
  double t = EncodeDateTime(2026, 3, 7, 9, 5, 4, 321);
  EXPECT_EQ(TSystemLogger::FileLine("kelva", 1234, t, LOG_INFO, "logger started, Version 2.90 [linux x86]"),
            "kelva[1234]:07-03-26 09:05:04.321>Info: logger started, Version 2.90 [linux x86]");
  EXPECT_EQ(TSystemLogger::FileLine("kelva", 1, t, 9, "x"), "kelva[1]:07-03-26 09:05:04.321>x");
  std::string longMsg(300, 'a');
  // The limit of 255 takes in the level word: "Error: " uses 7 characters, which leaves room for
  // 248 of the 300.
  std::string line = TSystemLogger::FileLine("kelva", 1, t, LOG_ERR, longMsg);
  EXPECT_EQ(line.size(), std::string("kelva[1]:07-03-26 09:05:04.321>").size() + 255);
}

TEST(Logger, HexDumpSplitsAfter21Bytes) {
  TLogCapture cap;
  uint8_t buf[22];
  for (int i = 0; i < 22; ++i) buf[i] = static_cast<uint8_t>(i);
  // A dump line holds 21 bytes, here 00 to 14 in hex. The 22nd byte, 15 in hex, opens a line
  // DUMP[1].
  LogHexDump(LOG_DEBUG, buf, 21);
  auto lines = cap.Texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DUMP[0] 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 ");
  cap.Clear();
  LogHexDump(LOG_DEBUG, buf, 22);
  lines = cap.Texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "DUMP[1] 15 ");
  cap.Clear();
  LogHexDump(LOG_DEBUG, buf, 0);
  EXPECT_TRUE(cap.Texts().empty());
}
