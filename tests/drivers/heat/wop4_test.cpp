// The WOP-G4 meter driver (model key "WOP4") against simulated meters on one
// line, in-process on the rig's fake clock (15 March 2023 12:00): the line
// mode, the requests on the wire with and without the line's echo, value
// decoding, address discovery, the answer checks with their repeats and the
// states they leave, and the day records that reach an archive database in
// memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/support/number_helpers.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "sim/line/wop4.h"
#include "tests/support/fake_archive_store.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/meter_rig.h"

namespace {

using TWopRig = TMeterRig<TSimWopLine>;
// Address 7 is what the expected request bytes and the "adr=7" lines below are built on, so
// changing it means changing those texts too.
const TRigParams kOneMeter = {{"ADDR0", Variant(uint32_t{7})}};

// Reading 1234.5678 (BCD 78 56 34 12 00), second value -1.5 (FE, 80).
TSimWopMeter Meter(uint32_t Address) { return {.Address = Address, .Reading = 12345678, .Second = -2, .Half = true}; }

// Counts whole lines equal to Text, not lines containing it: the final "trys is completed" line,
// which ends in the same words as the attempts before it, is left out.
size_t Count(const std::vector<std::string>& Lines, const std::string& Text) {
  return static_cast<size_t>(std::count(Lines.begin(), Lines.end(), Text));
}

// The same expectations run with and without echo, so the echoed request must be neither taken for
// the answer nor reported as a fault.
TEST(WOP4, ReadsTheCounterAndTheSecondValueWithAndWithoutTheLinesEcho) {
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo);
    TWopRig r("WOP4", kOneMeter);
    r.Line.AddMeter(Meter(7));
    r.Line.SetLineEcho(echo);
    EXPECT_EQ(r.Rig.Device().DeviceID, "WOP4");
    // Period is in days, so this is one second: the first poll is due at once, and only afterwards
    // does the normal interval apply.
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400.0, 1.0);
    r.Rig.Start();
    EXPECT_EQ(r.Debug(), std::vector<std::string>{"found configuration for 1 WOP-G4 device[s]"});
    EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
    r.Rig.Poll();
    // DTR on, then RTS off
    EXPECT_EQ(r.Line.LineEvents(), (std::vector<std::string>{"300 8N2", "DTR/RTS on", "DTR/RTS off"}));
    // The first byte is the frame's length of 7, the address follows low byte first, and the last
    // byte brings the sum to zero modulo 256: 07 + 53 + 07 = 61 hex, and 100 - 61 = 9F.
    EXPECT_EQ(r.Wire(), std::vector<std::string>{"07 53 07 00 00 00 9F"});
    EXPECT_EQ(r.Debug(), std::vector<std::string>{"adr=7 data read successfully"});
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Info("wop"), "+");
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
    // The reading counts ten-thousandths: 12345678 / 10000 = 1234.5678.
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 1234.5678);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 1)), -1.5);
    // An instrument has two values, at channels 0 and 1; a channel past them gives 0.
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 2)), 0.0);
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 1440.0, 10.0);
  }
}

TEST(WOP4, SecondValueAndChannelTypes) {
  struct TCase {
    int8_t Second;
    bool Half;
    double Value;
  };
  // The half is added to the signed whole number and does not extend it away from zero: -2 with
  // the half is -2 + 0.5 = -1.5, not -2.5.
  for (const TCase& c : {TCase{-2, true, -1.5}, TCase{-2, false, -2.0}, TCase{21, true, 21.5}, TCase{0, false, 0}}) {
    SCOPED_TRACE(c.Value);
    TWopRig r("WOP4", kOneMeter);
    // Ten nines fill all five BCD bytes, the largest reading there is, and exceed 32 bits; with
    // four decimals they give 999999.9999.
    r.Line.AddMeter({.Address = 7, .Reading = 9999999999, .Second = c.Second, .Half = c.Half});
    r.Rig.Poll();
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 0)), 999999.9999);
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 1)), c.Value);
  }
  TWopRig r("WOP4", kOneMeter);
  r.Line.AddMeter(Meter(7));
  r.Rig.Poll();
  EXPECT_EQ(Hex(r.Rig.Value(dtKey, ChannelAddr(0, 0))), "00");  // one byte, nothing written
  EXPECT_TRUE(r.Rig.Value(dtFloat, ChannelAddr(0, 0)).empty());
  EXPECT_EQ(Hex(r.Rig.Value(dtDouble, ChannelAddr(1, 0))), "00 00 00 00 00 00 00 00");  // no instrument
  // The state is stOk although no second instrument is configured, so neither state nor value
  // tells this channel from a real zero.
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(1, 0)), stOk);
}

TEST(WOP4, FailedAnswersFailTheInstrumentWithTheirTexts) {
  struct TCase {
    TSimFault Fault;
    const char* Text;
  };
  auto model = [](int Code) { return TSimFault{TSimFaultKind::Model, 0, 0, 1, Code}; };
  // An answer cut short gives the same text as none at all. The other cases each break one field
  // of a complete answer, and the text names the received value before the expected one.
  const TCase cases[] = {
      {{TSimFaultKind::Silence}, "device not answer"},
      {{TSimFaultKind::Truncate, 9}, "device not answer"},
      {model(TSimWopLine::BadLength), "wrong value of len field: 18, expecting: 17"},
      {model(TSimWopLine::BadCommand), "wrong value of cmd field: 254, expecting: 255"},
      {{TSimFaultKind::WrongAddress, 9}, "receive answer from other device: 9, expecting: 7"},
      {{TSimFaultKind::BadCheck}, "incorrect check sum"},
  };
  for (bool echo : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.Text << " echo " << echo);
      // With RETRY 0 there is a single attempt, so the log holds exactly two lines: the reason,
      // then the giving up with the same reason.
      TWopRig r("WOP4", {{"ADDR0", Variant(uint32_t{7})}, {"RETRY", Variant(0)}});
      r.Line.AddMeter(Meter(7));
      r.Line.SetLineEcho(echo);
      r.Rig.Start();
      r.Debug();
      r.Line.Inject(c.Fault);
      r.Rig.Poll();
      EXPECT_EQ(r.Debug(),
                (std::vector<std::string>{"adr=7 " + std::string(c.Text),
                                          std::string("adr=7 trys is completed, can't read data:") + c.Text}));
      // A bad answer fails the instrument, not the device; stError is kept for a line that cannot
      // be set up or cannot send.
      EXPECT_EQ(r.Rig.State(), stOk);
      EXPECT_EQ(r.Info("wop"), "-");
      EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stFailure);
      EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 2)), stOk);
      // Ready turns true after a failed poll as well, so the failure state can be passed on
      // instead of the channel waiting for a value.
      EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
      // The fault was used up by the first answer, so this poll shows that a failed instrument
      // recovers without a restart.
      r.Rig.Poll();
      EXPECT_EQ(r.Info("wop"), "+");
    }
  }
}

// RETRY is not given, so the default of four repeats applies: five waits of 3000 ms and four quiet
// gaps of 3000 ms make 27 seconds on the fake clock.
TEST(WOP4, ASilentInstrumentIsAskedRetryPlusOneTimesEachOnAQuietLine) {
  TWopRig r("WOP4", {{"ADDR0", Variant(uint32_t{7})}, {"ADDR1", Variant(uint32_t{8})}});
  r.Line.AddMeter(Meter(8));
  const TDateTime start = Now();
  r.Rig.Poll();
  EXPECT_EQ(r.Wire().size(), 5u);
  // TIMEOUT each; each repeat once the line has been quiet as long
  EXPECT_EQ(DateTimeToMs(Now()) - DateTimeToMs(start), (5 + 4) * 3000);
  EXPECT_EQ(Count(r.Debug(), "adr=7 device not answer"), 5u);
  // One poll serves one instrument, repeats included; the question mark is the second one, whose
  // turn has not come.
  EXPECT_EQ(r.Info("wop"), "-?");
  r.Rig.Poll();
  EXPECT_EQ(r.Info("wop"), "-+");
  // The ten minutes of a single instrument are divided by the number of instruments, so each is
  // still read every ten minutes.
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 1440.0, 5.0);
}

TEST(WOP4, AnInstrumentAtAddressZeroIsFoundByDiscovery) {
  TWopRig r("WOP4");
  r.Line.AddMeter(Meter(7));
  r.Rig.Start();
  EXPECT_EQ(r.Debug(), std::vector<std::string>{"parameter[s] ADDRx not found, use address 0"});
  r.Rig.Poll();
  // Discovery (4E, sent to address 0) and the reading (53, sent to the address just learnt) happen
  // within one poll.
  EXPECT_EQ(r.Wire(), (std::vector<std::string>{"07 4E 00 00 00 00 AB", "07 53 07 00 00 00 9F"}));
  EXPECT_EQ(r.Debug(), (std::vector<std::string>{"adr=7 address WOP is received:7", "adr=7 data read successfully"}));
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), std::vector<std::string>{"07 53 07 00 00 00 9F"});  // the address is kept
  // two instruments on the line garble the discovery
  TWopRig two("WOP4", {{"ADDR0", Variant(uint32_t{0})}, {"RETRY", Variant(0)}});
  two.Line.AddMeter(Meter(7));
  two.Line.AddMeter(Meter(8));
  two.Rig.Poll();
  // The failed discovery leaves the address at 0, as the adr=0 in the text shows, and no reading
  // request follows from it.
  EXPECT_TRUE(two.Rig.Logged("adr=0 trys is completed, can't read data:device not answer"));
  EXPECT_EQ(two.Info("wop"), "-");
}

TEST(WOP4, TheInstrumentList) {
  struct TCase {
    TRigParams Params;
    const char* Line;
    size_t Count;
  };
  TRigParams many;
  // The bound is inclusive: 41 keys, ADDR0 to ADDR40, one more than the 40 instruments the driver
  // takes.
  for (uint32_t m = 0; m <= 40; ++m) many.push_back({"ADDR" + std::to_string(m), Variant(100 + m)});
  // A missing key ends the list, so ADDR2 without ADDR1 is not counted. The lists with a zero
  // address come out one shorter than their keys.
  const TCase cases[] = {
      {{{"ADDR0", Variant(uint32_t{0})}, {"ADDR1", Variant(uint32_t{7})}},
       "found configuration for 1 WOP-G4 device[s]",
       1},
      {{{"ADDR0", Variant(uint32_t{7})}, {"ADDR2", Variant(uint32_t{8})}},
       "found configuration for 1 WOP-G4 device[s]",
       1},
      {{{"ADDR0", Variant(uint32_t{7})}, {"ADDR1", Variant(uint32_t{0})}, {"ADDR2", Variant(uint32_t{8})}},
       "found configuration for 2 WOP-G4 device[s]",
       2},
      {many, "found configuration for 40 WOP-G4 device[s]", 40},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    TWopRig r("WOP4", c.Params);
    r.Rig.Start();
    EXPECT_EQ(r.Debug(), std::vector<std::string>{c.Line});
    // No meter is on the line, so each poll fails one instrument; after Count polls a leftover
    // question mark or a wrong length would show a miscounted list.
    for (size_t i = 0; i < c.Count; ++i) r.Rig.Poll();
    EXPECT_EQ(r.Info("wop"), std::string(c.Count, '-'));
  }
}

TEST(WOP4, AModeFailureRetriesInAMinuteAndALineFailureShowsEveryInstrumentFailed) {
  TWopRig r("WOP4", {{"ADDR0", Variant(uint32_t{7})}, {"ADDR1", Variant(uint32_t{8})}});
  TFlakyLine& flaky = r.FailingLine();
  r.Line.AddMeter(Meter(7));
  r.Line.AddMeter(Meter(8));
  r.Rig.Start();
  r.Debug();
  flaky.ModeFails = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Debug(), std::vector<std::string>{"can't set serial mode"});
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Info("wop"), "--");
  // A failed mode shortens the interval to one minute, instead of the five that two instruments
  // would have.
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 1440.0, 1.0);
  flaky.ModeFails = false;
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), std::vector<std::string>{"07 53 07 00 00 00 9F"});  // the same instrument
  // The second instrument was shown failed only because the device was; with the line working
  // again it is back to not yet read.
  EXPECT_EQ(r.Info("wop"), "+?");
  r.Debug();
  flaky.SendFails = true;
  r.Rig.Poll();
  const std::vector<std::string> debug = r.Debug();
  EXPECT_EQ(Count(debug, "adr=8 can't send request"), 5u);
  EXPECT_EQ(debug.back(), "adr=8 trys is completed, can't read data:can't send request");
  EXPECT_EQ(r.Rig.State(), stError);
  // The first instrument's good reading does not help: while the device is in error, all its
  // instruments show as failed, with stError rather than stFailure.
  EXPECT_EQ(r.Info("wop"), "--");
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stError);
  EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
}

// ---- archives ----

TEST(WOP4Archive, EveryInstrumentIsAHardwareDeviceWithYesterdaysReading) {
  TWopRig r("WOP4", {{"ADDR0", Variant(uint32_t{7})}, {"ADDR1", Variant(uint32_t{8})}, {"USEARCHIVES", Variant(true)}});
  r.Line.AddMeter(Meter(7));
  r.Line.AddMeter({.Address = 8, .Reading = 5000000});
  // An existing row for 12 March makes the driver fill the gap: the 13th is written empty and the
  // 14th gets the reading. WOP_8 has no earlier row, so it starts at the 14th.
  r.Store().Store("WOP_7", 2, EncodeDate(2023, 3, 12), 1.0, 5);
  // Two polls, because each reads one instrument and its archive record.
  r.Rig.Poll();
  r.Rig.Poll();
  EXPECT_EQ(r.Store().CountCalls("Reg_Device WOP_D_7"), 1u);
  EXPECT_EQ(r.Store().CountCalls("Reg_Device WOP_D_8"), 1u);
  EXPECT_EQ(r.Store().CountCalls("Reg_VDevice WOP_7 WOP_D_7"), 1u);
  EXPECT_EQ(r.Store().CountCalls("Reg_VDevice WOP_8 WOP_D_8"), 1u);
  EXPECT_EQ(r.Store().CountCalls("WriteAttribute WOP_7 11=1 15=0 20="), 1u);
  EXPECT_EQ(DayRows(r.Store(), "WOP_7"),
            (std::vector<std::string>{"2023-03-12 5=1", "2023-03-13 empty", "2023-03-14 5=1234.5678"}));
  // The current reading, 5000000 / 10000 = 500, is stored under yesterday's date, as the rig's
  // clock stands at 15 March.
  EXPECT_EQ(DayRows(r.Store(), "WOP_8"), std::vector<std::string>{"2023-03-14 5=500"});
  EXPECT_TRUE(r.Rig.Logged("adr=7 reading day archive for 14-03-2023 00:00:00"));
  EXPECT_TRUE(r.Rig.Logged("adr=7 archive record read succefully"));
}

}  // namespace
