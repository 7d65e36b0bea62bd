// The driver of power supplies with the Q1 status line through the driver
// rig, against the simulated supply on an in-process line (and once behind
// the converter unit on the bus), on the rig's fake clock: the request, the
// values and the status word as channels, the dead band and its control,
// short and broken lines, the faults with the device state, and the period.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sim/line/upsm.h"
#include "tests/support/driver_rig.h"

namespace {

// The seven numbers stand in the order of value channels 0 to 6, and the last field is the status
// bits, highest first: 10010001 is 0x91, or 145. The simulated supply must build exactly this text
// in AStatusLine, which ties the model's format to the lines that other tests write out by hand.
constexpr const char* kExample = "(230.0 190.0 228.0 015 50.0 2.27 25.0 10010001";

// Copies the raw bytes of the number in the host's order, the form in which a control value is put
// on a channel.
std::vector<uint8_t> DoubleBytes(double V) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &V, 8);
  return b;
}

std::vector<uint8_t> SingleBytes(float V) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &V, 4);
  return b;
}

// A UPSM device with the simulated supply on its line (at 2400 baud only).
struct TUPSM {
  // The supply is limited to 2400 baud so that a driver that leaves the line at another speed gets
  // no answer and fails the test, rather than passing unnoticed.
  explicit TUPSM(TRigPort Port = TRigPort::Direct) : Rig("UPSM", {.Port = Port}) {
    Ups.AnswerOnlyAt(2400);
    Rig.Line(Ups);
    Rig.Param("DEBUG", 1);
  }
  // The number of "Q1" CR requests since the last call (any other request
  // fails the test).
  size_t Requests() {
    const std::vector<TSimBytes> r = Ups.TakeRequests();
    for (const TSimBytes& b : r) EXPECT_EQ(std::string(b.begin(), b.end()), "Q1\r");
    return r.size();
  }
  // The seven values as dtDouble channels.
  std::vector<double> Values() {
    std::vector<double> v;
    for (uint16_t a = 0; a < 7; ++a) v.push_back(Rig.Number(dtDouble, a));
    return v;
  }

  TSimQ1Ups Ups;  // outlives the rig, which borrows it
  TDriverRig Rig;
};

// Widens singles for an exact comparison with Values(). The driver's readings have single
// precision, so 2.27 comes back as 2.27f widened to double, which differs from the double 2.27;
// plain double literals would fail there.
std::vector<double> Singles(std::vector<float> V) { return std::vector<double>(V.begin(), V.end()); }

TEST(UPSM, AStatusLine) {
  TUPSM d;
  d.Ups.SetValue(2, 228.0);
  d.Ups.SetStatusBits(0x91);
  ASSERT_EQ(d.Ups.StatusLine(), kExample);
  EXPECT_DOUBLE_EQ(d.Rig.Device().Period, 0);  // until the parameters are read
  // Starting reads the parameters. The log is cleared afterwards because the test later compares
  // the whole log with the two lines of one poll, and anything logged at start would break that.
  d.Rig.Start();
  d.Rig.Log.Clear();
  d.Rig.Poll();
  EXPECT_EQ(d.Requests(), 1u);
  EXPECT_EQ(d.Ups.LineEvents(), std::vector<std::string>{"2400 8N1"});
  EXPECT_EQ(d.Rig.State(), stOk);
  // The field "015" must give 15: a leading zero does not make the number octal.
  EXPECT_EQ(d.Values(), Singles({230.0f, 190.0f, 228.0f, 15.0f, 50.0f, 2.27f, 25.0f}));
  for (uint16_t a = 0; a < 7; ++a) {
    EXPECT_EQ(d.Rig.Number(dtFloat, a), d.Rig.Number(dtDouble, a)) << a;
    EXPECT_EQ(d.Rig.ChannelState(dtFloat, a), stOk);
  }
  // the dead band at address 7, nothing beyond
  EXPECT_EQ(d.Rig.Number(dtDouble, 7), 0.02);
  // The band is held as a double, so the dtFloat channel shows it rounded to single, and the two
  // expected numbers differ slightly.
  EXPECT_EQ(d.Rig.Number(dtFloat, 7), static_cast<double>(0.02f));
  EXPECT_EQ(d.Rig.Number(dtDouble, 8), 0);
  EXPECT_EQ(d.Rig.Number(dtFloat, 65535), 0);
  // the status word on any dtLong address
  for (uint16_t a : {0, 7, 1000}) EXPECT_EQ(d.Rig.Number(dtLong, a), 9) << a;
  for (uint8_t dtype : {dtBit, dtByte, dtInt, dtString, dtWord}) EXPECT_TRUE(d.Rig.Value(dtype, 0).empty());
  EXPECT_EQ(d.Rig.Log.Texts(), (std::vector<std::string>{d.Rig.LogLine("Recive UPS answer: " + std::string(kExample)),
                                                         d.Rig.LogLine("UPSState: 145 status: 9")}));
  // the line mode is set once
  d.Rig.Poll();
  EXPECT_EQ(d.Requests(), 1u);
  // The line events are not cleared between the polls, so a count still at 1 shows that the second
  // poll did not set the mode again.
  EXPECT_EQ(d.Ups.LineEvents().size(), 1u);
}

// Bits 0x80, 0x40 and 0x10 add 1, 2 and 8 to the status word, and the others add nothing: 0xD0
// gives 1 + 2 + 8 = 11, 0x2F gives 0. The broken rows show that the field is read from its right
// end: "1O010011" yields 10011, which is 19, before the letter stops it, while a bad last
// character leaves 0.
TEST(UPSM, StatusWordFromTheStatusBits) {
  struct TCase {
    const char* Bits;
    int Byte, Status;
    bool Error;
  } cases[] = {
      {"10000000", 0x80, 1, false},  {"01000000", 0x40, 2, false}, {"00010000", 0x10, 8, false},
      {"11010000", 0xD0, 11, false}, {"00101111", 0x2F, 0, false}, {"", 0, 0, false},
      {"110010001", 0x91, 9, false},  // a ninth bit weighs nothing
      {"1O010011", 19, 8, true},      // parsed up to the letter O
      {"1001000x", 0, 0, true},      {"10010001 ", 0, 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Bits);
    TUPSM d;
    d.Ups.SetLine("(230.0 190.0 228.0 015 50.0 2.27 25.0 " + std::string(c.Bits));
    d.Rig.Poll();
    // A bad status field does not spoil the answer: the state stays Ok, no request is repeated and
    // the numbers of the line are still taken.
    EXPECT_EQ(d.Rig.State(), stOk);
    EXPECT_EQ(d.Requests(), 1u);
    EXPECT_EQ(d.Rig.Number(dtLong, 0), c.Status);
    EXPECT_TRUE(d.Rig.Logged("UPSState: " + std::to_string(c.Byte) + " status: " + std::to_string(c.Status)));
    EXPECT_EQ(d.Rig.Logged("Error parsing UPS state: " + std::string(c.Bits)), c.Error);
    EXPECT_EQ(d.Rig.Number(dtDouble, 0), 230.0);
  }
}

TEST(UPSM, DeadBandOfTheFirstValue) {
  struct TCase {
    const char* Name;
    double Precision;                                // percent; < 0: the default
    std::vector<std::pair<double, float>> Sequence;  // input voltage sent, value after it
  } cases[] = {
      {"2 % of 230.0 is 4.6", -1, {{230.0, 230.0f}, {233.0, 230.0f}, {226.0, 230.0f}, {235.0, 235.0f}}},
      {"the band stays that of the first value", -1, {{230.0, 230.0f}, {100.0, 100.0f}, {104.0, 100.0f}}},
      {"a first value of 0 leaves no band", -1, {{0.0, 0.0f}, {0.1, 0.1f}, {0.2, 0.2f}}},
      {"10 %", 10, {{230.0, 230.0f}, {252.0, 230.0f}, {254.0, 254.0f}}},
      {"the first value is taken whatever the band", 150, {{230.0, 230.0f}, {500.0, 230.0f}, {600.0, 600.0f}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TUPSM d;
    // A negative entry leaves the parameter unset, which tests the driver's default of 2 %.
    if (c.Precision >= 0) d.Rig.Param("PRECISION", c.Precision);
    for (const auto& [sent, want] : c.Sequence) {
      SCOPED_TRACE(sent);
      d.Ups.SetValue(0, sent);
      d.Rig.Poll();
      EXPECT_EQ(d.Rig.Number(dtFloat, 0), static_cast<double>(want));
    }
  }
}

TEST(UPSM, DeadBandByControl) {
  TUPSM d;
  d.Rig.Poll();
  // The channel takes a fraction while the PRECISION parameter is in percent: 0.05 here means 5 %.
  // The new share applies to the first reading already taken, 230.0, so the band becomes 11.5;
  // 241.0 is held and 242.0, 12.0 away, is shown.
  d.Rig.Put(dtDouble, 7, DoubleBytes(0.05));
  EXPECT_EQ(d.Rig.Number(dtDouble, 7), 0.05);
  d.Ups.SetValue(0, 241.0);  // 11.0 is not above 5 % of 230.0
  d.Rig.Poll();
  EXPECT_EQ(d.Rig.Number(dtDouble, 0), 230.0);
  d.Ups.SetValue(0, 242.0);
  d.Rig.Poll();
  EXPECT_EQ(d.Rig.Number(dtDouble, 0), 242.0);

  struct TCase {
    const char* Name;
    uint8_t DType;
    uint16_t Addr;
    std::vector<uint8_t> Bytes;
    double Precision;  // after it
  } cases[] = {
      {"a Single", dtFloat, 7, SingleBytes(0.25f), static_cast<double>(0.25f)},
      {"a Double", dtDouble, 7, DoubleBytes(0.1), 0.1},
      {"another address", dtDouble, 6, DoubleBytes(0.3), 0.02},
      {"another type", dtLong, 7, {1, 0, 0, 0}, 0.02},
      {"a Single too short", dtFloat, 7, {0, 0, 0x80}, 0.02},
      {"a Double too short", dtDouble, 7, SingleBytes(0.5f), 0.02},
      {"not a number", dtDouble, 7, DoubleBytes(std::numeric_limits<double>::quiet_NaN()), 0.02},
      {"infinite", dtFloat, 7, SingleBytes(std::numeric_limits<float>::infinity()), 0.02},
  };
  // Each case gets its own device, since an accepted band would carry over into the next. A
  // refused control leaves the default 0.02.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TUPSM e;
    e.Rig.Start();
    e.Rig.Put(c.DType, c.Addr, c.Bytes);
    EXPECT_EQ(e.Rig.Number(dtDouble, 7), c.Precision);
    // Only values that are not finite are reported; a wrong address, type or length is ignored
    // without this message.
    EXPECT_EQ(e.Rig.Logged("Bad precision value"),
              std::string(c.Name) == "not a number" || std::string(c.Name) == "infinite");
  }
}

// Lines after a first full one (every value 1 at first, no dead band).
TEST(UPSM, ShortAndBrokenLines) {
  // The first poll fills every value with 1.0 and the status with 9, so whatever a later line
  // fails to replace can be recognised. With five numbers the last two values stay 1.0, and a
  // rejected line leaves all seven and the 9. "(230.0" has no blank to end a number, so its text
  // is taken as the status field.
  const std::vector<double> kFirst(7, 1.0);
  struct TCase {
    const char* Name;
    std::string Line;
    uint8_t State;
    size_t Requests;
    std::vector<double> Values;
    int Status;
    const char* Log;  // one line of the second poll, logged once per request
  } cases[] = {
      {"five numbers: the rest is the status field",
       "(231.0 191.0 229.0 020 49.9 10000000",
       stOk,
       1,
       {231.0, 191.0, 229.0, 20.0, static_cast<double>(49.9f), 1.0, 1.0},
       1,
       "UPSState: 128 status: 1"},
      {"decimal commas", "(230,5 190 228,25 15 50,0 2,27 25 00000000", stOk, 1,
       Singles({230.5f, 190.0f, 228.25f, 15.0f, 50.0f, 2.27f, 25.0f}), 0, "UPSState: 0 status: 0"},
      {"one number and no blank: no field", "(230.0", stOk, 1, kFirst, 0, "Error parsing UPS state: 230.0"},
      {"only the bracket", "(", stFailure, 3, kFirst, 9, "Strange UPS answer: ("},
      {"no bracket", "230.0 190.0 228.0 015 50.0 2.27 25.0 10010001", stFailure, 3, kFirst, 9,
       "Strange UPS answer: 230.0 190.0 228.0 015 50.0 2.27 25.0 10010001"},
      {"an empty line", "", stFailure, 3, kFirst, 9, "Strange UPS answer: "},
      {"a number with a letter: nothing of the line is taken", "(231.0 19O.0 228.0 015 50.0 2.27 25.0 10000000",
       stFailure, 3, kFirst, 9, "Error parsing UPS answer: (231.0 19O.0 228.0 015 50.0 2.27 25.0 10000000"},
      {"two blanks in a row", "(231.0  228.0 015 50.0 2.27 25.0 10000000", stFailure, 3, kFirst, 9,
       "Error parsing UPS answer: (231.0  228.0 015 50.0 2.27 25.0 10000000"},
      {"not a number", "(NaN 190.0 228.0 015 50.0 2.27 25.0 10000000", stFailure, 3, kFirst, 9,
       "Error parsing UPS answer: (NaN 190.0 228.0 015 50.0 2.27 25.0 10000000"},
      {"a line longer than a line can be", "(" + std::string(200, '1'), stFailure, 3, kFirst, 9, "UPS not answer"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TUPSM d;
    // With no band, a value still at 1.0 means that the line did not supply it, not that the
    // change was too small to show.
    d.Rig.Param("PRECISION", 0);
    d.Ups.SetLine("(1 1 1 1 1 1 1 10010001");
    d.Rig.Poll();
    ASSERT_EQ(d.Values(), kFirst);
    // Discards the first poll's request count, so that the later count covers the second poll
    // alone.
    d.Requests();
    d.Rig.Log.Clear();
    d.Ups.SetLine(c.Line);
    EXPECT_NO_THROW(d.Rig.Poll());
    EXPECT_EQ(d.Rig.State(), c.State);
    EXPECT_EQ(d.Requests(), c.Requests);
    EXPECT_EQ(d.Values(), c.Values);
    EXPECT_EQ(d.Rig.Number(dtLong, 0), c.Status);
    // A rejected line is asked for again, up to three requests in one poll, and each attempt logs
    // its own message.
    EXPECT_EQ(d.Rig.LoggedCount(c.Log), c.State == stOk ? 1u : 3u);
  }
}

// Up to three attempts are made in a poll, and one good answer among them gives Ok. A missing
// answer ends in stFailure, a request that cannot be sent in stError. In the last case no request
// reaches the supply, yet three failures are logged.
TEST(UPSM, FaultsAndStates) {
  struct TCase {
    const char* Name;
    void (*Make)(TUPSM&);
    size_t Requests;
    uint8_t State;
    const char* Log;
    size_t Times;
  } cases[] = {
      {"silent supply", [](TUPSM& d) { d.Ups.Inject(TSimFaultKind::Silence, 0, 0, -1); }, 3, stFailure,
       "UPS not answer", 3},
      {"the line cut short", [](TUPSM& d) { d.Ups.Inject(TSimFaultKind::Truncate, 20, 0, -1); }, 3, stFailure,
       "UPS not answer", 3},
      {"answered too late", [](TUPSM& d) { d.Ups.Inject(TSimFaultKind::Delay, 1000, 0, -1); }, 3, stFailure,
       "UPS not answer", 3},
      {"silent once", [](TUPSM& d) { d.Ups.Inject(TSimFaultKind::Silence); }, 2, stOk, "UPS not answer", 1},
      {"silent twice", [](TUPSM& d) { d.Ups.Inject(TSimFaultKind::Silence, 0, 0, 2); }, 3, stOk, "UPS not answer", 2},
      {"nothing can be sent", [](TUPSM& d) { d.Rig.FailingLine().SendFails = true; }, 0, stError, "Can't send request",
       3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TUPSM d;
    d.Rig.Poll();
    d.Requests();
    // 240.0 is 10.0 from the first reading, beyond the default band of 4.6, so 230.0 after a fault
    // proves that nothing was read, not that the band held it back.
    d.Ups.SetValue(0, 240.0);
    c.Make(d);
    EXPECT_NO_THROW(d.Rig.Poll());
    EXPECT_EQ(d.Requests(), c.Requests);
    EXPECT_EQ(d.Rig.State(), c.State);
    EXPECT_EQ(d.Rig.ChannelState(dtDouble, 0), c.State);
    EXPECT_EQ(d.Rig.LoggedCount(c.Log), c.Times);
    EXPECT_EQ(d.Rig.Number(dtDouble, 0), c.State == stOk ? 240.0 : 230.0);
  }
}

// A failed mode setting must not count as done: the poll sends no request, and the next one sets
// the mode before asking.
TEST(UPSM, LineModeNotSetIsTriedAgain) {
  TUPSM d;
  TFlakyLine& line = d.Rig.FailingLine();
  line.ModeFails = true;
  d.Rig.Poll();
  EXPECT_EQ(d.Requests(), 0u);
  EXPECT_EQ(d.Rig.State(), stError);
  EXPECT_TRUE(d.Rig.Logged("Can't set mode"));
  line.ModeFails = false;
  d.Rig.Poll();
  EXPECT_EQ(d.Requests(), 1u);
  EXPECT_EQ(d.Rig.State(), stOk);
  EXPECT_EQ(d.Ups.LineEvents(), std::vector<std::string>{"2400 8N1"});
}

TEST(UPSM, PeriodInSeconds) {
  TUPSM d;
  d.Rig.Start();
  // Period is held in days, hence the factor of 86400 seconds; without a PERIOD parameter it is
  // one second.
  EXPECT_DOUBLE_EQ(d.Rig.Device().Period * 86400, 1);
  TUPSM e;
  e.Rig.Param("PERIOD", 60);
  e.Rig.Poll();
  EXPECT_DOUBLE_EQ(e.Rig.Device().Period * 86400, 60);
  // After 59 s the device is not yet due and the poll reports false; one more second completes the
  // 60.
  e.Rig.Advance(59000);
  EXPECT_FALSE(e.Rig.Poll(false));
  e.Rig.Advance(1000);
  EXPECT_TRUE(e.Rig.Poll(false));
}

TEST(UPSM, BehindTheConverterUnitOnTheBus) {
  TUPSM d(TRigPort::Bus);
  // The supply now writes decimal commas, so the bus path is tested together with them. The values
  // must equal those sent with points, while the logged answer keeps the commas as received.
  d.Ups.SetComma(true);
  d.Ups.SetStatusBits(0x40);
  d.Rig.Poll();
  EXPECT_EQ(d.Requests(), 1u);
  EXPECT_EQ(d.Rig.State(), stOk);
  EXPECT_EQ(d.Values(), Singles({230.0f, 190.0f, 230.0f, 15.0f, 50.0f, 2.27f, 25.0f}));
  EXPECT_EQ(d.Rig.Number(dtLong, 0), 2);
  EXPECT_TRUE(d.Rig.Logged("Recive UPS answer: (230,0 190,0 230,0 015 50,0 2,27 25,0 01000000"));
}

}  // namespace
