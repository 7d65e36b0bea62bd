// Several Modbus slaves on one simulated line and the register maps of the
// TSRV-020 and Taran models, against frames written out by hand: only the
// addressed slave answers, 32-bit values go high word first on the
// TSRV-020, the Taran's numbers lowest byte first in ASCII framing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "sim/line/modbus_slave.h"
#include "sim/line/tarn.h"
#include "sim/line/ts20.h"
#include "tests/support/hex_text.h"
#include "tests/support/peer_ask.h"

namespace {

struct ModbusLine : ::testing::Test {
  ModbusLine() {
    Line.Add(std::make_unique<TSimTSRV020>(3));
    Line.Add(std::make_unique<TSimTSRV020>(5)).SetChannel(1, 0, 1.0f);
  }
  TFakeClock Fake{EncodeDateTime(2023, 3, 15, 12, 0, 0, 0)};
  TClockGuard Guard{&Fake};
  TSimModbusLine Line;
};

// (An answer's slave address is the request's XOR 5Ah, its function's low
// seven bits XOR 40h, a register answer's byte count XOR 5Ah: they echo
// nothing of the request.)
TEST_F(ModbusLine, OnlyTheAddressedSlaveAnswers) {
  EXPECT_EQ(Ask(Line, "05 04 C0 1A 00 02 6D 88"), "5F 44 5E 3F 80 00 00 1F 70");
  EXPECT_EQ(Ask(Line, "03 04 C0 1A 00 02 6D EE"), "59 44 5E 00 00 00 00 74 8C");
  EXPECT_EQ(Ask(Line, "07 04 C0 1A 00 02 6C 6A"), "");  // no slave 7
  EXPECT_EQ(Ask(Line, "05 04 C0 1A 00 02 6D 89"), "");  // bad CRC
  EXPECT_EQ(Line.Requests().size(), 4u);
  // The clock, Unix seconds of the host's time, high word first.
  EXPECT_EQ(Ask(Line, "05 03 80 02 00 02 4D 8F"), "5F 43 5E 64 11 B3 40 28 CE");
}

TEST_F(ModbusLine, FaultsGoToTheAddressedSlave) {
  Line.Inject(TSimFaultKind::ErrorAnswer, 2);
  EXPECT_EQ(Ask(Line, "05 04 C0 1A 00 02 6D 88"), "5F C4 02 92 D3");
  Line.Inject(TSimFaultKind::BadCheck);
  EXPECT_EQ(Ask(Line, "05 04 C0 1A 00 02 6D 88"), "5F 44 5E 3F 80 00 00 1F 71");
  // a fault of slave 5 leaves slave 3's answers as they are and waits for 5's
  Line.Inject({.Kind = TSimFaultKind::BadCheck, .Times = 1, .Unit = 5});
  EXPECT_EQ(Ask(Line, "03 04 C0 1A 00 02 6D EE"), "59 44 5E 00 00 00 00 74 8C");
  EXPECT_EQ(Ask(Line, "05 04 C0 1A 00 02 6D 88"), "5F 44 5E 3F 80 00 00 1F 71");
  EXPECT_EQ(Ask(Line, "05 04 C0 1A 00 02 6D 88"), "5F 44 5E 3F 80 00 00 1F 70");
}

TEST(TaranMap, NumbersGoLowestByteFirstInASCII) {
  TSimTaran taran;
  taran.SetClockCount(0x01020304);
  EXPECT_EQ(AskText(taran, ":C003006E0002CD\r\n"), ":9A435E04030201BB\r\n");
  taran.SetValue(0, 1.0);                                // single 3F800000h
  EXPECT_EQ(AskText(taran, ":C003000000023C\r\n"), "");  // a bad LRC
  EXPECT_EQ(AskText(taran, ":C003000000023B\r\n"), ":9A435E0000803F06\r\n");
  taran.SetValue(18, 1.0);  // double 3FF0000000000000h at register 120
  EXPECT_EQ(AskText(taran, ":C00300780004C1\r\n"), ":9A4352000000000000F03FA2\r\n");
  EXPECT_EQ(AskText(taran, ":010300000002FA\r\n"), "");  // another slave
}

}  // namespace
