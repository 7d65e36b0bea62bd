// The simulated Wehrle and WOP-G4 lines on their own, against frames written
// out by hand: whole answers with their check bytes, silence for damaged
// requests and unknown addresses, counters running on the fake clock, the
// clock setting, discovery and the line's echo.
#include "sim/line/wehr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/datetime.h"
#include "sim/line/wop4.h"
#include "tests/support/hex_text.h"
#include "tests/support/peer_ask.h"

namespace {

std::string Zeros(int N) {
  std::string s;
  for (int i = 0; i < N; ++i) s += "00 ";
  return s;
}

// A Wehrle answer with its four bytes of the unit's own (1 to 4) and its sum
// byte shown as "..", after checking that none of the four is the request's
// command or address byte in its place and that the sum covers them.
std::string Answer(const TSimBytes& Request, const std::string& HexAnswer) {
  const TSimBytes a = Bytes(HexAnswer);
  if (a.size() < 8) return HexAnswer;
  size_t p = 0;  // where 0xAA stands
  while (p < Request.size() && Request[p] == 0) ++p;
  for (size_t i = 1; i < 5; ++i) EXPECT_NE(a[i], Request[p + i]) << "byte " << i << " of " << HexAnswer;
  uint8_t sum = 1;
  for (size_t i = 0; i + 2 < a.size(); ++i) sum = static_cast<uint8_t>(sum + a[i]);
  EXPECT_EQ(sum, a[a.size() - 2]) << HexAnswer;
  return Hex(TSimBytes(a.begin(), a.begin() + 1)) + " .. .. .. .. " + Hex(TSimBytes(a.begin() + 5, a.end() - 2)) +
         " .. " + Hex(TSimBytes(a.end() - 1, a.end()));
}
std::string Ask(TSimWehrleLine& Line, const std::string& HexRequest) {
  return Answer(Bytes(HexRequest), AskFrame(Line, HexRequest));
}

TEST(WehrleLine, AnswersItsOwnAddressAndSetsItsClock) {
  TFakeClock clock;  // 15.03.2023 12:00
  TClockGuard guard{&clock};
  TSimWehrleLine line;
  TSimWehrleMeter m;
  m.Address = 123456;
  m.Counts[0] = 100;
  m.PulsesPerHour[0] = 10;
  m.Since = clock.Now();
  line.AddMeter(m);
  EXPECT_EQ(Ask(line, Zeros(23) + "AA 05 40 E2 01 00 D3 E5"), "55 .. .. .. .. 01 01 .. E5");
  EXPECT_EQ(Ask(line, "AA 05 40 E2 01 00 D3 E5"), "55 .. .. .. .. 01 01 .. E5");  // fewer zeros
  EXPECT_EQ(Ask(line, Zeros(23) + "AA 02 40 E2 01 00 D0 E5"), "55 .. .. .. .. 05 17 03 0F 0C 00 .. E5");
  // the unit's own bytes change from answer to answer
  EXPECT_NE(AskFrame(line, "AA 05 40 E2 01 00 D3 E5"), AskFrame(line, "AA 05 40 E2 01 00 D3 E5"));
  // damaged requests and unknown addresses: silence
  EXPECT_EQ(AskFrame(line, Zeros(23) + "AA 05 40 E2 01 00 D4 E5"), "");
  EXPECT_EQ(AskFrame(line, Zeros(23) + "AA 05 40 E2 01 00 D3 E4"), "");
  EXPECT_EQ(AskFrame(line, Hex(TSimWehrleLine::RequestFrame(123457, 5))), "");
  // the counters run on the clock
  clock.Advance(3600 * 1000);
  const std::vector<uint8_t> counters = Bytes(AskFrame(line, Hex(TSimWehrleLine::RequestFrame(123456, 3))));
  ASSERT_EQ(counters.size(), 8u + 73u);
  EXPECT_EQ(counters[5], 73);
  EXPECT_EQ(Hex(std::vector<uint8_t>(counters.begin() + 7, counters.begin() + 11)), "6E 00 00 00");  // 110
  // the five bytes of the unit's own behind each count are not the same in every record
  EXPECT_NE(Hex(std::vector<uint8_t>(counters.begin() + 11, counters.begin() + 16)),
            Hex(std::vector<uint8_t>(counters.begin() + 20, counters.begin() + 25)));
  // set to 15.03.2023 13:30
  EXPECT_EQ(Ask(line, Zeros(23) + "AA 81 40 E2 01 05 17 03 0F 0D 1E A8 E5"), "55 .. .. .. .. 00 .. E5");
  ASSERT_EQ(line.ClockSettings(123456).size(), 1u);
  EXPECT_EQ(Hex(line.ClockSettings(123456)[0]), "17 03 0F 0D 1E");
  EXPECT_EQ(DateTimeToMs(line.MeterClock(123456)), DateTimeToMs(EncodeDateTime(2023, 3, 15, 13, 30, 0, 0)));
}

// A unit whose counters move at every reading, beside one whose answers all
// carry a wrong sum byte; an address with no unit stays silent.
TEST(WehrleLine, CountersThatMoveAtEveryReadingAndAUnitWithAWrongSum) {
  TFakeClock clock;
  TClockGuard guard{&clock};
  TSimWehrleLine line;
  TSimWehrleMeter m;
  m.Address = 123456;
  m.Counts[0] = 100;
  m.Counts[7] = 0xFFFFFFFF;
  m.PulsesPerReading = {3, 0, 0, 0, 0, 0, 0, 2};
  line.AddMeter(m);
  TSimWehrleMeter w;
  w.Address = 78;
  w.BadSum = true;
  line.AddMeter(w);
  const std::string counters = Zeros(23) + "AA 03 40 E2 01 00 D1 E5";
  for (const char* want : {"64 00 00 00", "67 00 00 00", "6A 00 00 00"}) {
    const TSimBytes a = Bytes(AskFrame(line, counters));
    ASSERT_EQ(a.size(), 8u + 73u);
    EXPECT_EQ(Hex(TSimBytes(a.begin() + 7, a.begin() + 11)), want);  // input 0
  }
  EXPECT_EQ(line.Meter(123456).Counts[7], 5u);  // wrapped past the largest count
  // the class of unit 78: its sum byte one more than the sum of the bytes before it plus 1
  const TSimBytes a = Bytes(AskFrame(line, Hex(TSimWehrleLine::RequestFrame(78, 5))));
  ASSERT_EQ(a.size(), 9u);
  uint8_t sum = 1;
  for (size_t i = 0; i < 7; ++i) sum = static_cast<uint8_t>(sum + a[i]);
  EXPECT_EQ(a[7], static_cast<uint8_t>(sum + 1));
  EXPECT_EQ(a[8], 0xE5);
  EXPECT_EQ(AskFrame(line, Hex(TSimWehrleLine::RequestFrame(77, 5))), "");
}

TEST(WopLine, ValuesDiscoveryAndEcho) {
  TSimWopLine line;
  line.AddMeter({.Address = 7, .Reading = 12345678, .Second = -2, .Half = true});
  const std::string values = "11 FF 07 00 00 00 78 56 34 12 00 FE 80 00 00 00 57";
  EXPECT_EQ(AskFrame(line, "07 53 07 00 00 00 9F"), values);
  EXPECT_EQ(AskFrame(line, "07 4E 00 00 00 00 AB"), "0C FF 00 00 00 00 00 07 00 00 00 EE");
  EXPECT_EQ(AskFrame(line, "07 53 07 00 00 00 9E"), "");  // bad check byte
  EXPECT_EQ(AskFrame(line, "07 53 08 00 00 00 9E"), "");  // no such meter
  line.SetLineEcho(true);
  EXPECT_EQ(AskFrame(line, "07 53 07 00 00 00 9F"), "07 53 07 00 00 00 9F " + values);
  // two meters answer the discovery at once: nothing whole comes back
  line.SetLineEcho(false);
  line.AddMeter({.Address = 8});
  EXPECT_EQ(AskFrame(line, "07 4E 00 00 00 00 AB"), "");
}

}  // namespace
