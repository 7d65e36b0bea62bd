// The simulated line of Mercury 230 meters against frames written out by
// hand from the protocol (CRC-16 of the Modbus polynomial, low byte first):
// the data channel and its password, the byte orders of the values, the
// status answers and the requests that get none. The bytes no one reads
// (the status of a check, the clock's weekday and season, the rest of the
// serial number's answer and of the tariff flags) are A5h; the open
// request's status says whether the password opened the channel.
#include "sim/line/merc.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "tests/support/hex_text.h"
#include "tests/support/peer_ask.h"

namespace {

struct Mercury230Line : ::testing::Test {
  Mercury230Line() {
    Line.AddMeter(TSimMercuryMeter::ThreePhase(0x11));
    Line.AddMeter(TSimMercuryMeter::SinglePhaseNoClock(0x12));
  }
  TFakeClock Fake{EncodeDateTime(2023, 3, 15, 12, 34, 56, 0)};
  TClockGuard Guard{&Fake};
  TSimMercury230 Line;
};

TEST_F(Mercury230Line, AConversation) {
  const std::pair<const char*, const char*> steps[] = {
      {"00 00 01 B0", ""},                                  // no meter at address 0
      {"11 00 0D E0", "11 A5 CD 9B"},                       // check: a status no one reads
      {"11 08 11 11 48 86", "11 05 CD E3"},                 // the data channel is not open
      {"11 01 01 01 02 03 04 05 06 A1 6A", "11 03 4D E1"},  // another password: access denied
      {"11 01 02 B7 E2 D9 4A 0C 61 15 5F", "11 03 4D E1"},  // the password at level 2
      {"11 08 11 11 48 86", "11 05 CD E3"},                 // still closed
      {"11 01 01 B7 E2 D9 4A 0C 61 26 5F", "11 00 0D E0"},  // open
      {"11 08 11 11 48 86", "11 00 E7 59 8E D2"},           // 230.15 V: 00 E7 59
      {"11 08 11 04 89 49", "11 40 3A 52 97 91"},           // -210.50 var: direction flag
      {"11 05 00 00 15 19",                                 // 12345678, 0, 2345678, 1234
       "11 BC 00 4E 61 00 00 00 00 23 00 CE CA 00 00 D2 04 06 AB"},
      {"11 08 00 26 05", "11 01 17 2D 11 A5 A5 A5 91 1E"},     // serial 01 23 45 17
      {"11 08 02 A7 C4", "11 00 01 00 28 89 DD"},              // Ku 1, Ki 40
      {"11 08 12 A6 08", "11 B4 80 42 15 00 00 05 D7"},        // variant
      {"11 08 17 66 0B", "11 A5 A4 5B 2E"},                    // four tariffs: bit 0 clear
      {"11 04 00 23 05", "11 56 34 12 A5 15 03 23 A5 58 59"},  // 15.03.23 12:34:56
      {"11 05 3D 00 05 89", "11 01 CC 20"},                    // month 13
      {"11 0A 01 E6 A5", "11 01 CC 20"},                       // a command the meter lacks
      {"11 08 11 11 48 87", ""},                               // bad CRC
      {"20 00 18 70", ""},                                     // no meter there
      // the single-phase meter without clock
      {"12 01 01 B7 E2 D9 4A 0C 61 32 AF", "12 00 0D 10"},
      {"12 08 11 12 08 C3", "12 01 CC D0"},  // no phase 2
      {"12 04 00 D3 05", "12 01 CC D0"},     // no clock
      {"12 05 40 00 24 9D", "12 01 CC D0"},  // no day arrays
  };
  for (const auto& [request, answer] : steps) EXPECT_EQ(Ask(Line, request), answer) << request;
  EXPECT_TRUE(Line.ChannelOpen(0x11));
  EXPECT_EQ(Line.Requests().size(), std::size(steps));
}

TEST_F(Mercury230Line, RequestsArriveInPieces) {
  EXPECT_EQ(Ask(Line, "11 01 01 B7"), "");
  EXPECT_EQ(Ask(Line, "E2 D9 4A 0C 61 26"), "");
  EXPECT_EQ(Ask(Line, "5F 11 08"), "11 00 0D E0");
  EXPECT_EQ(Ask(Line, "11 11 48 86 11 00 0D E0"), "11 00 E7 59 8E D2 11 A5 CD 9B");
}

TEST_F(Mercury230Line, FaultsOfTheAnswer) {
  Ask(Line, "11 01 01 B7 E2 D9 4A 0C 61 26 5F");
  Line.Inject(TSimFaultKind::BadCheck);
  EXPECT_EQ(Ask(Line, "11 00 0D E0"), "11 A5 CD 9C");
  Line.Inject(TSimFaultKind::WrongAddress, 0x12);
  EXPECT_EQ(Ask(Line, "11 00 0D E0"), "12 A5 CD 6B");
  Line.Inject(TSimFaultKind::ErrorAnswer, 3);
  EXPECT_EQ(Ask(Line, "11 08 11 11 48 86"), "11 03 4D E1");
  Line.Inject(TSimFaultKind::ErrorAnswer, 3);
  EXPECT_EQ(Ask(Line, "20 00 18 70"), "");
}

}  // namespace
