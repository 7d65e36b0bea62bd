/*
 * Drives TSerialLine over a pseudo-terminal, so no serial hardware is needed. TLinePair opens the
 * terminal and then the line on its slave path; bytes written at one end are read at the other.
 * Configure comes before any transfer, because a terminal in its default mode edits, echoes and
 * translates what passes through.
 */
#include "platform/serial/serial_line.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <thread>
#include <vector>

namespace {

struct TLinePair {
  TPty Pty;
  TSerialLine Line;
  // Pty must be open before its SlavePath can be used. Line is declared last and so is destroyed
  // first.
  TLinePair() {
    EXPECT_TRUE(Pty.Open());
    EXPECT_TRUE(Line.Open(Pty.SlavePath())) << Line.LastError();
  }
};

}  // namespace

TEST(SerialLine, StandardAndOtherSpeedsReadBack) {
  TLinePair p;
  // 250000 and 31250 have no termios speed constant, unlike the others.
  for (int baud : {50, 1800, 19200, 115200, 250000, 31250}) {
    TSerialParams sp;
    sp.Baud = baud;
    ASSERT_TRUE(p.Line.Configure(sp)) << baud << " " << p.Line.LastError();
    EXPECT_EQ(p.Line.GetSpeed(), baud);
  }
  EXPECT_TRUE(IsStandardSpeed(1800));
  EXPECT_FALSE(IsStandardSpeed(250000));
}

TEST(SerialLine, RawModeAndFrameSettings) {
  TLinePair p;
  TSerialParams sp;
  sp.Baud = 9600;
  sp.DataBits = 7;
  sp.StopBits = 2;
  sp.Parity = 'E';
  sp.InputCheck = true;
  ASSERT_TRUE(p.Line.Configure(sp));
  termios t{};
  // Asks the system for the settings in force instead of relying on what the line remembers.
  ASSERT_EQ(tcgetattr(p.Line.Handle(), &t), 0);
  // (a pseudo-terminal keeps 8 bits without parity whatever is asked)
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_TRUE(t.c_iflag & INPCK);
  // IXON would swallow 0x11 and 0x13, and ICRNL would turn 0x0D into 0x0A.
  EXPECT_FALSE(t.c_iflag & (IXON | ICRNL | PARMRK));
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(t.c_oflag & OPOST);
  // With these two values a read returns as soon as one byte is there.
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);

  // raw: control characters and CR/LF pass unchanged both ways
  sp.DataBits = 8;
  sp.Parity = 'N';
  ASSERT_TRUE(p.Line.Configure(sp));
  const uint8_t bytes[] = {0x03, 0x0D, 0x0A, 0x11, 0x13, 0x7F, 0x00, 0x1A};
  ASSERT_TRUE(p.Pty.Write(bytes, sizeof bytes));
  std::vector<uint8_t> got;
  // The bytes may arrive in several pieces.
  while (got.size() < sizeof bytes && p.Line.WaitReadable(1000)) {
    uint8_t b[16];
    int n = p.Line.ReadSome(b, sizeof b);
    ASSERT_GT(n, 0);
    got.insert(got.end(), b, b + n);
  }
  EXPECT_EQ(got, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
  ASSERT_TRUE(p.Line.WriteAll(bytes, sizeof bytes, 1000));
  uint8_t back[16];
  // Exactly eight bytes: echo left on would have put the earlier ones in front.
  ASSERT_EQ(p.Pty.Read(back, sizeof back, 1000), static_cast<int>(sizeof bytes));
  EXPECT_EQ(std::vector<uint8_t>(back, back + sizeof bytes), got);
}

TEST(SerialLine, LiteralFFIsDoubledInParityMarkingMode) {
  TLinePair p;
  TSerialParams sp;
  sp.ParityMark = true;
  sp.InputCheck = true;
  ASSERT_TRUE(p.Line.Configure(sp));
  // Marking uses 0xFF as its escape byte, so a real one arrives twice and two bytes become three.
  const uint8_t b[] = {0xFF, 0x41};
  p.Pty.Write(b, 2);
  ASSERT_TRUE(p.Line.WaitReadable(1000));
  uint8_t r[8];
  std::vector<uint8_t> got;
  while (got.size() < 3 && p.Line.WaitReadable(1000)) {
    int n = p.Line.ReadSome(r, sizeof r);
    got.insert(got.end(), r, r + n);
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{0xFF, 0xFF, 0x41}));
}

TEST(SerialLine, QueuesFlushAndCount) {
  TLinePair p;
  ASSERT_TRUE(p.Line.Configure(TSerialParams{}));
  const uint8_t b[] = {1, 2, 3, 4};
  p.Pty.Write(b, 4);
  ASSERT_TRUE(p.Line.WaitReadable(1000));
  // WaitReadable is satisfied by the first byte; this gives the other three time to arrive.
  for (int i = 0; i < 100 && p.Line.BytesAvailable() < 4; ++i) p.Line.WaitReadable(10);
  EXPECT_EQ(p.Line.BytesAvailable(), 4);
  EXPECT_TRUE(p.Line.Flush());
  EXPECT_EQ(p.Line.BytesAvailable(), 0);
  uint8_t r[4];
  EXPECT_EQ(p.Line.ReadSome(r, 4), 0);
  EXPECT_TRUE(p.Line.SendBreak(1));
}

TEST(SerialLine, OpenFailureKeepsTheSystemText) {
  TSerialLine l;
  EXPECT_FALSE(l.Open("/nonexistent/ttyX"));
  EXPECT_EQ(l.LastError(), "/nonexistent/ttyX: No such file or directory");
  EXPECT_FALSE(l.IsOpen());
  // A line that never opened refuses settings and reports an empty queue.
  EXPECT_FALSE(l.Configure(TSerialParams{}));
  EXPECT_EQ(l.BytesAvailable(), 0);
}
