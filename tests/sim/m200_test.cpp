// The simulated line of Mercury 200 meters against frames written out by
// hand from the protocol (four-byte address, command, data, CRC-16 of the
// Modbus polynomial low byte first): every command, the clock setting and
// the requests that get no answer.
#include "sim/line/m200.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "tests/support/hex_text.h"
#include "tests/support/peer_ask.h"

namespace {

struct Mercury200Line : ::testing::Test {
  Mercury200Line() {
    TSimMercury200Meter m = TSimMercury200Meter::Typical(234567);
    m.MonthEnergy[3] = {1050000, 502000, 5, 0};
    Line.AddMeter(m);
  }
  TFakeClock Fake{EncodeDateTime(2023, 3, 15, 12, 34, 56, 0)};  // a Wednesday
  TClockGuard Guard{&Fake};
  TSimMercury200 Line;
};

TEST_F(Mercury200Line, AConversation) {
  const std::pair<const char*, const char*> steps[] = {
      {"00 00 00 00 28 24 1E", ""},                                           // no meter at address 0
      {"00 03 94 47 28 56 46", "00 03 94 47 A8 07 05 00 00 00 00 C9 86"},     // version 7.05
      {"00 03 94 47 2E D6 44", "00 03 94 47 AE 04 A5 9D"},                    // four tariffs
      {"00 03 94 47 2D 96 45", "00 03 94 47 AD 04 A5 6D"},                    // model byte 4
      {"00 03 94 47 63 16 71", "00 03 94 47 E3 23 01 05 12 00 11 78 A3 59"},  // 230.1 V 5.12 A 1178 W
      {"00 03 94 47 29 97 86", "00 03 94 47 A9 03 12 6E 87"},                 // 3.12 V
      {"00 03 94 47 27 16 42", "00 03 94 47 A7 01 23 45 67 00 76 54 32 00 00 00 10 00 00 00 00 3B 23"},
      {"00 03 94 47 32 03 8D 5F",  // April
       "00 03 94 47 B2 01 05 00 00 00 50 20 00 00 00 00 05 00 00 00 00 FB DB"},
      {"00 03 94 47 32 0C CD 5B", ""},                                        // month 12 does not exist
      {"00 03 94 47 21 96 40", "00 03 94 47 A1 03 12 34 56 15 03 23 30 7A"},  // Wed 15.03.23 12:34:56
      {"00 03 94 47 28 56 47", ""},                                           // bad CRC
      {"00 03 94 47 0A D6 5F", ""},                                           // unknown command
      // set to 13:00:00, then the clock reads so
      {"00 03 94 47 02 03 13 00 00 15 03 23 DB 8A", "00 03 94 47 82 D6 39"},
      {"00 03 94 47 21 96 40", "00 03 94 47 A1 03 13 00 00 15 03 23 91 E7"},
  };
  for (const auto& [request, answer] : steps) EXPECT_EQ(Ask(Line, request), answer) << request;
  EXPECT_EQ(Line.ClockSettings(234567).size(), 1u);
}

TEST_F(Mercury200Line, FaultsAndPieces) {
  EXPECT_EQ(Ask(Line, "00 03 94 47"), "");
  EXPECT_EQ(Ask(Line, "29 97 86 00 03"), "00 03 94 47 A9 03 12 6E 87");
  Line.Inject(TSimFaultKind::BadCheck);
  EXPECT_EQ(Ask(Line, "94 47 29 97 86"), "00 03 94 47 A9 03 12 6E 88");
  Line.Inject(TSimFaultKind::WrongAddress, 0x48);
  EXPECT_EQ(Ask(Line, "00 03 94 47 29 97 86"), "00 03 94 48 A9 03 12 6D 93");
}

}  // namespace
