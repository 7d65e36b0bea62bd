// The bus box ZAM as a device through the driver rig, on the simulated box's
// own register model: the set-up of its registers, its identity, the
// measurements, the line status, the statistics sub-table and the port's
// time-out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/driver_rig.h"

namespace {

using Lines = std::vector<std::string>;

// The device and the simulated box must share this address, so the expected requests begin with
// "09". A test that moves the box elsewhere makes it fall silent for the device.
constexpr uint8_t kBox = 9;
const TDriverRigOptions kPlain = {.Framed = false, .Front = TFront::InProcStream, .Address = kBox};
// Framing and front are left at the rig's defaults, which the port cases below call a framed
// datagram line.
const TDriverRigOptions kFramed = {.Address = kBox};

// What the box sees of the set-up with MODE 12h, WIDTH 34h and RETRY 56h.
const Lines kSetup = {"09 05 64", "09 12 65", "09 06 64", "09 ED 65", "09 03 64", "09 34 65", "09 04 64",
                      "09 FF 64", "09 CB 65", "09 01 64", "09 56 65", "09 02 64", "09 A9 65"};
// The order matters to the fault tests, which count answers to hit one reading: register 0 is the
// supply, register 3 the bus current.
const Lines kMeasures = {"09 00 0A", "09 03 0A", "09 01 0A"};

Lines operator+(Lines A, const Lines& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// A ZAM device at the box's bus address; the check-mode set-up of the base
// is left out of the requests.
struct Zam {
  explicit Zam(TDriverRigOptions Options = kPlain) : Rig("ZAM", Options) { Rig.Box().SetBoxAddress(kBox); }
  // Taking the requests also empties the rig's log, so a bare call drops what earlier polls sent
  // and the next call shows only newer traffic.
  Lines Requests() {
    Lines out;
    for (const std::string& r : Rig.Requests())
      if (r.rfind("00 ", 0) != 0) out.push_back(r);
    return out;
  }
  TDriverRig Rig;
};

TEST(ZAM, PlainPortSetUpWritesEachSettingAndItsComplement) {
  Zam z;
  z.Rig.Param("MODE", 0x12).Param("WIDTH", 0x34).Param("RETRY", 0x56);
  TDataSource& d = z.Rig.Device();
  EXPECT_EQ(d.DeviceID, "ZAM");
  EXPECT_EQ(d.ProtocolID, "RS232");
  EXPECT_EQ(z.Rig.State(), stError);
  z.Rig.Poll();
  // The 13 set-up requests are a select (64h) and a write (65h) for each of six values, plus one
  // select of register 4 that no write follows. The status read 09 00 FF comes after them and
  // decides the model name.
  EXPECT_EQ(z.Requests(), Lines{"09 FF F8"} + kSetup + Lines{"09 00 FF"} + kMeasures + Lines{"09 00 02"});
  // the complement of WIDTH lands in register 255, register 4 stays as it was
  TSimBusBox& box = z.Rig.Box();
  const uint8_t regs[] = {1, 2, 3, 4, 5, 6, 255};
  const uint8_t values[] = {0x56, 0xA9, 0x34, 0x00, 0x12, 0xED, 0xCB};
  // Each complement is the setting with all bits flipped: 12h gives EDh, 34h gives CBh, 56h gives
  // A9h. The cast prints the register as a number, since a uint8_t would print as a character.
  for (size_t i = 0; i < std::size(regs); ++i) EXPECT_EQ(box.Register(regs[i]), values[i]) << int(regs[i]);
  EXPECT_EQ(box.Level(), -1);
  EXPECT_EQ(d.DeviceID, "ZAM2");
  EXPECT_EQ(d.HUXVersion, "3.2");
  // Periods are kept in days, so 30 seconds is 30 / 86400.
  EXPECT_EQ(d.Period, 30.0 / 86400.0);
  EXPECT_EQ(z.Rig.State(), stOk);
  // once only
  z.Rig.Poll();
  EXPECT_EQ(z.Requests(), Lines{"09 FF F8"} + kMeasures + Lines{"09 00 02"});
}

TEST(ZAM, LevelGoesOutOnceAfterTheSetUp) {
  Zam z;
  z.Rig.Param("LEVEL", 6.5);
  z.Rig.Poll();
  const Lines seen = z.Requests();
  // In order: version, 13 set-up requests, status, level, three measurements, line status. That
  // puts the level at index 15, and the assertion guards the indexing below.
  ASSERT_EQ(seen.size(), 1 + 13 + 1 + 1 + 3 + 1u);
  EXPECT_EQ(seen[0], "09 FF F8");
  EXPECT_EQ(seen[1], "09 05 64");
  EXPECT_EQ(seen[2], "09 02 65");   // MODE defaults to 2
  EXPECT_EQ(seen[15], "09 06 05");  // rounded half to even
  EXPECT_EQ(z.Rig.Box().Level(), 6);
  z.Rig.Poll();
  // Neither the settings nor the level are repeated once a set-up has gone through.
  EXPECT_EQ(z.Requests(), Lines{"09 FF F8"} + kMeasures + Lines{"09 00 02"});
}

TEST(ZAM, LostVersionReadArmsTheSetUpAgain) {
  Zam z;
  z.Rig.Poll();
  z.Requests();
  z.Rig.Box().SetBoxAddress(0);  // the box no longer answers at its address
  z.Rig.Poll();
  EXPECT_EQ(z.Requests(), Lines{"09 FF F8"});  // the box is gone: no retries
  EXPECT_EQ(z.Rig.State(), stError);
  // After a failure the period drops from 30 seconds to 1, so the next attempt comes soon.
  EXPECT_EQ(z.Rig.Device().Period, 1.0 / 86400.0);
  EXPECT_EQ(z.Rig.Device().DeviceID, "ZAM2");  // kept until a new set-up
  z.Rig.Box().SetBoxAddress(kBox);
  z.Rig.Poll();
  // One lost version read is enough to send everything again: version, 13 settings, status, three
  // measurements and line status, 19 in all. No LEVEL is given here, so no level request is among
  // them.
  EXPECT_EQ(z.Requests().size(), 1 + 13 + 1 + 3 + 1u);
  EXPECT_EQ(z.Rig.State(), stOk);
  EXPECT_EQ(z.Rig.Device().Period, 30.0 / 86400.0);
}

TEST(ZAM, FailedRegisterWriteEndsThePollQuietly) {
  Zam z;
  // the box answers the check-mode set-up, the version and the first
  // select, then falls silent
  z.Rig.Box().Inject(TSimFaultKind::Delay, 0, 0, 4);
  z.Rig.Box().Inject(TSimFaultKind::Silence);
  z.Rig.Poll();
  // The outer parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(z.Requests(), (Lines{"09 FF F8", "09 05 64", "09 02 65"}));
  EXPECT_EQ(z.Rig.State(), stError);
  EXPECT_EQ(z.Rig.Device().Period, 1.0 / 86400.0);
  z.Rig.Poll();
  // The set-up starts over from the version read instead of going on from the write that failed.
  EXPECT_EQ(z.Requests().size(), 1 + 13 + 1 + 3 + 1u);
  EXPECT_EQ(z.Rig.State(), stOk);
}

TEST(ZAM, EchoingBoxGetsNoSettingsUnlessAsked) {
  for (bool noCheck : {false, true}) {
    SCOPED_TRACE(noCheck);
    Zam z;
    if (noCheck) z.Rig.Param("NOCHECKVERSION", 1);
    // The version travels low byte first, so F8FFh arrives as FFh F8h. The driver takes this as
    // version 0.0 and not as a failure, so the state is still stOk.
    z.Rig.Box().SetVersion(0xF8FF);  // answers FFh F8h: the request itself
    z.Rig.Poll();
    // With no parameters MODE is 2 and WIDTH and RETRY are 0, hence the complements FDh, FFh and
    // FFh.
    const Lines setup = {"09 05 64", "09 02 65", "09 06 64", "09 FD 65", "09 03 64", "09 00 65", "09 04 64",
                         "09 FF 64", "09 FF 65", "09 01 64", "09 00 65", "09 02 64", "09 FF 65", "09 00 FF"};
    // no measurements and no line status below version 2
    EXPECT_EQ(z.Requests(), Lines{"09 FF F8"} + (noCheck ? setup : Lines{}));
    EXPECT_EQ(z.Rig.Device().HUXVersion, "0.0");
    EXPECT_EQ(z.Rig.Device().DeviceID, noCheck ? "ZAM2" : "ZAM");
    EXPECT_EQ(z.Rig.State(), stOk);
  }
}

TEST(ZAM, ModelFollowsThePort) {
  const struct {
    const char* Name;
    TDriverRigOptions Options;
    uint8_t BoxStatus;
    const char* DeviceID;
    const char* ProtocolID;
    Lines Requests;
  } cases[] = {
      {"framed UDP, direct",
       {.Front = TFront::Udp, .Address = kBox},
       1,
       "ZAMme",
       "UDP",
       Lines{"09 FF F8", "09 00 FF"} + kMeasures + Lines{"09 00 02"}},
      {"framed datagram line", kFramed, 1, "ZAMm", "UDP",
       Lines{"09 FF F8", "09 00 FF"} + kMeasures + Lines{"09 00 02"}},
      {"framed serial",
       {.Front = TFront::InProcStream, .Address = kBox},
       0,
       "ZAMm",
       "RS232",
       Lines{"09 FF F8", "09 00 FF"} + kMeasures + Lines{"09 00 02"}},
      {"plain, box status 0", kPlain, 0, "ZAM", "RS232", Lines{"09 FF F8"} + Lines(13, "") + Lines{"09 00 FF"}},
      {"plain, box status 3", kPlain, 3, "ZAM2", "RS232",
       Lines{"09 FF F8"} + Lines(13, "") + Lines{"09 00 FF"} + kMeasures + Lines{"09 00 02"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Zam z(c.Options);
    // The status has to be in place before the first poll, which reads it once to choose the
    // model. On a plain port status 0 also stops the measurements and the line status; on a framed
    // port it does not.
    z.Rig.Box().SetBoxStatus(c.BoxStatus);
    z.Rig.Poll();
    EXPECT_EQ(z.Rig.Device().DeviceID, c.DeviceID);
    EXPECT_EQ(z.Rig.Device().ProtocolID, c.ProtocolID);
    Lines seen = z.Requests();
    ASSERT_EQ(seen.size(), c.Requests.size());
    // An empty expected string matches any request. It stands for the 13 settings, whose content
    // another test checks, so here only their number counts.
    for (size_t i = 0; i < seen.size(); ++i)
      if (!c.Requests[i].empty()) {
        EXPECT_EQ(seen[i], c.Requests[i]) << i;
      }
  }
}

TEST(ZAM, LineStatusNeedsTheVersion) {
  // The limit depends on the framing: a plain port compares with 110, a framed one with 0302h,
  // which is 770. Each pair of rows sits just at and just below its limit.
  const struct {
    TDriverRigOptions Options;
    uint16_t Version;
    bool Read;
  } cases[] = {
      {kPlain, 110, true},
      {kPlain, 109, false},
      {kFramed, 0x0302, true},
      {kFramed, 0x0301, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Options.Framed << " " << c.Version);
    Zam z(c.Options);
    z.Rig.Box().SetVersion(c.Version);
    z.Rig.Box().SetLineStatus(0x02);
    z.Rig.Poll();
    // The first poll's requests are dropped so that the check looks at a poll without set-up.
    z.Requests();
    z.Rig.Poll();
    const Lines seen = z.Requests();
    // The line status is the last request of a poll that reads it, so the last entry alone tells
    // whether it was read.
    EXPECT_EQ(seen.back() == "09 00 02", c.Read);
    // The value 02h has only bit 1 set. It shows as dtBit 1 and as dtKD 9, while dtKD 8 stays 0
    // either way.
    EXPECT_EQ(z.Rig.Number(dtKD, 9), c.Read ? 1 : 0);
    EXPECT_EQ(z.Rig.Number(dtBit, 1), c.Read ? 1 : 0);
    EXPECT_EQ(z.Rig.Number(dtKD, 8), 0);
  }
}

TEST(ZAM, MeasurementsChangeBeyondTheirTolerance) {
  Zam z(kFramed);
  TSimBusBox& box = z.Rig.Box();
  TDataSource& d = z.Rig.Device();
  box.SetMeasure(0, 100);
  // The current rises as the reading falls: (255 - 204) * 5 / 255 = 1.0, and 203 gives 52 * 5 /
  // 255 = 1.0196.
  box.SetMeasure(3, 204);  // 1 A
  box.SetMeasure(1, 20);   // 31.82
  z.Rig.Poll();
  EXPECT_EQ(d.HUXVcc, 1204);
  EXPECT_FLOAT_EQ(z.Rig.Number(dtFloat, 0), 12.04f);
  // The double channel carries the float widened, which differs slightly from the double 12.04.
  EXPECT_DOUBLE_EQ(z.Rig.Number(dtDouble, 0), double(12.04f));
  EXPECT_FLOAT_EQ(z.Rig.Number(dtFloat, 1), 1.0f);
  EXPECT_FLOAT_EQ(z.Rig.Number(dtFloat, 2), 20 * 1.591f);
  EXPECT_EQ(z.Rig.Number(dtFloat, 3), 0);
  EXPECT_EQ(z.Rig.Number(dtFloat, 4), 0);
  EXPECT_EQ(d.GetInformText(), "Ihux=1.000");

  box.SetMeasure(0, 101);  // 12.16: within 0.2
  box.SetMeasure(3, 203);  // 1.0196: within 0.02
  box.SetMeasure(1, 21);   // 33.41: within 2
  z.Rig.Poll();
  // HUXVcc follows every reading, while the channels hold their value until the tolerance is
  // passed.
  EXPECT_EQ(d.HUXVcc, 1216);
  EXPECT_FLOAT_EQ(z.Rig.Number(dtFloat, 0), 12.04f);
  EXPECT_FLOAT_EQ(z.Rig.Number(dtFloat, 1), 1.0f);
  EXPECT_FLOAT_EQ(z.Rig.Number(dtFloat, 2), 20 * 1.591f);

  // The tolerance is measured from the value last shown, not the last reading: 12.28 is only 0.12
  // above 12.16 but 0.24 above the shown 12.04, so it goes out. The same holds for 35.0 against
  // 31.82.
  box.SetMeasure(0, 102);  // 12.28
  box.SetMeasure(3, 200);  // 1.078
  box.SetMeasure(1, 22);   // 35.0
  z.Rig.Poll();
  EXPECT_EQ(d.HUXVcc, 1228);
  EXPECT_FLOAT_EQ(z.Rig.Number(dtFloat, 0), 12.28f);
  EXPECT_FLOAT_EQ(z.Rig.Number(dtFloat, 1), 55 * 5 / 255.0f);
  EXPECT_FLOAT_EQ(z.Rig.Number(dtFloat, 2), 22 * 1.591f);
  EXPECT_EQ(d.GetInformText(), "Ihux=1.078");

  // the bus current fails: "n/a", the others go on; the state stays
  z.Requests();
  // Two answers pass, the version and the supply, so the silence falls on register 3. With one
  // answer passed, as further down, it falls on the supply.
  box.Inject(TSimFaultKind::Delay, 0, 0, 2);
  box.Inject(TSimFaultKind::Silence);
  z.Rig.Poll();
  EXPECT_EQ(z.Requests(), Lines{"09 FF F8"} + kMeasures + Lines{"09 00 02"});
  EXPECT_EQ(d.GetInformText(), "Ihux=n/a");
  EXPECT_EQ(z.Rig.State(), stOk);
  // the supply fails: 0
  box.Inject(TSimFaultKind::Delay, 0, 0, 1);
  box.Inject(TSimFaultKind::Silence);
  z.Rig.Poll();
  EXPECT_EQ(d.HUXVcc, 0);
  EXPECT_EQ(z.Rig.Number(dtFloat, 0), 0);
  EXPECT_EQ(d.GetInformText(), "Ihux=1.078");
  EXPECT_EQ(z.Rig.State(), stOk);
}

TEST(ZAM, StatisticsSubTableShowsThePortCounters) {
  Zam z(kFramed);
  TDataSource& d = z.Rig.Device();
  int32_t cols = 0, rows = 0;
  std::string caption;
  d.GetSubTableInfo(0, cols, rows, caption);
  EXPECT_EQ(cols, 2);
  EXPECT_EQ(rows, 13);
  EXPECT_EQ(caption, "\xD1\xF2\xE0\xF2\xE8\xF1\xF2\xE8\xEA\xE0 \xEE\xE1\xEC\xE5\xED\xEE\xE2");
  d.GetSubTableInfo(1, cols, rows, caption);
  EXPECT_EQ(rows, 0);

  z.Rig.Poll();  // 6 good exchanges
  z.Rig.Box().Inject(TSimFaultKind::Silence);
  z.Rig.Poll();  // the version read gets no answer
  z.Rig.Box().Inject(TSimFaultKind::BadCheck);
  z.Rig.Poll();  // one bad check, then 7 good ones (version, measurements, line status)
  z.Rig.Bus()->Port->SetTimeout(750);
  const Lines names = {"Type of error/Parameter",
                       "Ok",
                       "ZAM not answer",
                       "Device not answer",
                       "Wrong CRC",
                       "Error frame",
                       "Invalid request",
                       "Invalid ID",
                       "Send error",
                       "Host not found",
                       "Wrong answer",
                       "Later answer",
                       "Timeout value"};
  // Row 0 is the heading. The silent poll counts in row 2 and the bad check in row 4, while row 12
  // is the port's present time-out and not a counter.
  const Lines values = {"Value", "12", "1", "0", "1", "0", "0", "0", "0", "0", "0", "0", "750"};
  for (int32_t r = 0; r < 13; ++r) {
    EXPECT_EQ(d.GetSubTableCell(0, 0, r), names[r]) << r;
    EXPECT_EQ(d.GetSubTableCell(0, 1, r), values[r]) << r;
  }
  EXPECT_EQ(d.GetSubTableCell(0, 0, 13), "");
  // Past the last row the two columns differ: the name is empty, but the value column still gives
  // the time-out.
  EXPECT_EQ(d.GetSubTableCell(0, 1, 13), "750");
  EXPECT_EQ(d.GetSubTableCell(0, 1, -1), "");
  EXPECT_EQ(d.GetSubTableCell(0, 2, 1), "");
  EXPECT_EQ(d.GetSubTableCell(1, 0, 0), "");

  // without a bus port
  TDriverRig direct("ZAM", {.Port = TRigPort::Direct});
  TDataSource& n = direct.Device();
  EXPECT_EQ(n.GetSubTableCell(0, 1, 0), "Value");
  EXPECT_EQ(n.GetSubTableCell(0, 0, 2), "ZAM not answer");
  // Without a bus port there are no counters to read, so the values become "-" while headings and
  // names stay.
  EXPECT_EQ(n.GetSubTableCell(0, 1, 2), "-");
  EXPECT_EQ(n.GetSubTableCell(0, 1, 12), "-");
}

TEST(ZAM, TimeoutIsTheWholePorts) {
  Zam z(kFramed);
  TZAMPort& port = *z.Rig.Bus()->Port;
  port.SetTimeout(300);
  // Starting is enough to apply the parameters; no poll is needed.
  z.Rig.Start();
  EXPECT_EQ(port.Timeout(), 300);  // not given: the port keeps what it has

  // A second rig has a port of its own, so the 500 can only come from the parameter and not from
  // the 300 set above.
  Zam t(kFramed);
  t.Rig.Param("TIMEOUT", 500);
  t.Rig.Start();
  EXPECT_EQ(t.Rig.Bus()->Port->Timeout(), 500);
}

}  // namespace
