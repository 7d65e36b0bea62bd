// The supply measurement unit XEB through the driver rig.
#include <gtest/gtest.h>

#include "tests/support/driver_rig.h"

namespace {

using TWire = std::vector<std::string>;

// The first two measurements are divided by 8 (100 gives 12.5), the next two are (raw - 128) * 20
// (133 gives 100, 100 gives -560), and the last is divided by 3 (93 gives 31). HUXVcc is the
// voltage of the input in use times 100, or 0 when con is 0, and the text shows the voltage of an
// input not in use.
TEST(XEB, ReadsTheInputInUseAndTheMeasurements) {
  const struct {
    uint8_t Con;
    std::vector<uint8_t> V;
    std::vector<float> Values;
    uint16_t Vcc;
    const char* Inform;
  } cases[] = {
      {2, {100, 96, 133, 100, 93}, {12.5f, 12, 100, -560, 31}, 1200, "con=2 U1=12.5 220=on"},
      {1, {100, 96, 128, 0, 90}, {12.5f, 12, 0, -2560, 30}, 1250, "con=1 U2=12.0 220=off"},
      {0, {3, 255, 255, 1, 91}, {0.375f, 31.875f, 2540, -2540, 91.0f / 3}, 0, "con=0 U1=0.4 U2=31.9 220=on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "con " << int(c.Con));
    TDriverRig rig("XEB");
    rig.Unit().Set(0, 1, c.Con, 0);
    for (uint8_t i = 0; i < 5; ++i) rig.Unit().Set(i, 10, 0, c.V[i]);
    rig.Poll();
    EXPECT_EQ(rig.State(), stOk);
    for (uint16_t a = 0; a < 5; ++a) {
      EXPECT_FLOAT_EQ(rig.Number(dtFloat, a), c.Values[a]) << a;
      EXPECT_DOUBLE_EQ(rig.Number(dtDouble, a), c.Values[a]) << a;
    }
    // Addresses above 4 read the last measurement.
    EXPECT_FLOAT_EQ(rig.Number(dtFloat, 5), c.Values[4]);
    EXPECT_FLOAT_EQ(rig.Number(dtDouble, 1000), c.Values[4]);
    EXPECT_EQ(rig.Device().HUXVcc, c.Vcc);
    EXPECT_EQ(rig.Device().GetInformText(), c.Inform);
  }
}

TEST(XEB, RequestsAndFailures) {
  // the version until it is read
  TDriverRig rig("XEB");
  rig.Unit().Set(0, 1, 2, 0);
  for (uint8_t i = 0; i < 5; ++i) rig.Unit().Set(i, 10, 0, 100);
  rig.Poll();
  TWire measures = {"01 00 0A", "01 01 0A", "01 02 0A", "01 03 0A", "01 04 0A"};
  // The version request gets four attempts without an answer, and the poll still goes on to its
  // other requests.
  TWire first = {"01 FF F8", "01 FF F8", "01 FF F8", "01 FF F8", "01 00 01"};
  first.insert(first.end(), measures.begin(), measures.end());
  EXPECT_EQ(rig.Requests(), first);
  // The second answer byte is the high one: 1 * 256 + 2 = 258. Once read, the version is not
  // requested again.
  rig.Unit().Set(0xFF, 0xF8, 0x02, 0x01);
  rig.Poll();
  EXPECT_EQ(rig.Requests().front(), "01 FF F8");
  EXPECT_EQ(rig.Device().HUXVersion, "258");
  rig.Poll();
  TWire later = {"01 00 01"};
  later.insert(later.end(), measures.begin(), measures.end());
  EXPECT_EQ(rig.Requests(), later);
  EXPECT_DOUBLE_EQ(rig.Number(dtFloat, 2), -560);

  // a failed measurement keeps its value and fails nothing
  rig.Unit().OnRequest = [](uint8_t Data, uint8_t Cmd, uint8_t& A1, uint8_t& A2) {
    A1 = 1;
    A2 = 200;
    return !(Cmd == 10 && Data == 2);
  };
  rig.Poll();
  EXPECT_EQ(rig.State(), stOk);
  EXPECT_DOUBLE_EQ(rig.Number(dtFloat, 2), -560);
  EXPECT_DOUBLE_EQ(rig.Number(dtFloat, 3), 1440);
  EXPECT_EQ(rig.Device().HUXVcc, 2500);

  // a silent command 1 fails the poll before any measurement
  rig.Requests();
  rig.Unit().OnRequest = nullptr;
  rig.Unit().Silent = true;
  rig.Poll();
  EXPECT_EQ(rig.Requests(), TWire(4, "01 00 01"));
  EXPECT_EQ(rig.State(), stError);
  EXPECT_EQ(rig.ChannelState(dtFloat, 0), stError);
}

}  // namespace
