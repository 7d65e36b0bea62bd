// The counter units DAV2 and JOR8 through the driver rig on the unit model:
// the version and serial number of the first cycle, what each cycle asks,
// counters, rates, contacts, supply and battery, channel states with the
// cover and NAMUR, failures, the periods, and the day archive of DAV2 read
// into an in-memory archive database (the rig's clock starts on 15 March
// 2023 at 12:00, so yesterday is 14 March).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/archive/archive_device.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/win1251.h"
#include "sim/bus/units/dav2.h"
#include "tests/support/driver_rig.h"
#include "tests/support/fake_archive_store.h"

namespace {

using Lines = std::vector<std::string>;

// Takes A by value, so the left side is copied and extended and shared constants such as kSerial
// stay unchanged when they stand on the left.
Lines operator+(Lines A, const Lines& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// One request per byte of Unit.Serial. A request reads as bus address, data byte, command, so
// these ask 20h to 23h with command 64h.
const Lines kSerial = {"01 20 64", "01 21 64", "01 22 64", "01 23 64"};
// What every cycle asks first: supply, battery, status.
const Lines kEveryCycle = {"01 00 0A", "01 4A 0A", "01 00 04"};
// Shares command 01h with the low part of the counters and differs only in its data byte 68h. A
// unit that leaves 01h unanswered therefore fails here only when no counter was asked for before.
const Lines kNamur = {"01 68 01"};

// A DAV2 (or JOR8) at bus address 1 on the unit model with serial number
// 12h 34h 56h (and 64h for the sum), debug lines on.
struct Dav2 {
  // The three bytes and 64h add up to 100h, whose low byte is 0, which is what makes the serial
  // number count as present. The expected 202068 equals 18 * 10000 + 22068, with 12h = 18 and
  // 5634h = 22068.
  explicit Dav2(const char* Key = "DAV2") : Rig(Key) {
    Rig.Param("DEBUG", 1);
    Unit.SetSerial(0x12, 0x34, 0x56);
  }
  // The requests to the unit since the last call (the box's check-mode set-up left out).
  Lines Unit1() {
    Lines out;
    // rfind with position 0 can match only at the start, so this tests the prefix. Reading the
    // requests also uses them up, which is why some tests call Unit1 and drop the result.
    for (const std::string& r : Rig.Requests())
      if (r.rfind("01 ", 0) == 0) out.push_back(r);
    return out;
  }
  // The cast to a reference throws if the device is no TArchiveDevice. JOR8 must pass it too, as
  // the period test counts its readers.
  TArchiveDevice& Device() { return dynamic_cast<TArchiveDevice&>(Rig.Device()); }

  // Must stay declared before Unit, whose initializer calls into it.
  TDriverRig Rig;
  TSimDAV2Unit& Unit = Rig.Model<TSimDAV2Unit>();
};

// Two version limits are tested from both sides: 1.2 has no serial number while 1.4 has one, and
// 1.4 has no NAMUR request while 1.5 has it. A sum that is not 0 gives serial number 0 and a
// warning, but the device state stays stOk.
TEST(Dav2Unit, FirstCycleReadsVersionAndSerialNumber) {
  struct TCase {
    const char* Name;
    uint16_t Version;
    // 65h instead of 64h makes the sum 101h, low byte 1, so the number is rejected.
    uint8_t Byte3;  // 64h makes the sum 0
    Lines First;    // the first cycle's requests before the supply
    Lines Last;     // after the status
    std::string Version_, Inform;
    Lines Debug;
  };
  const TCase cases[] = {
      {"serial number",
       0x0105,
       0x64,
       Lines{"01 FF F8"} + kSerial,
       kNamur,
       "1.5",
       "Vbat=3.92 cover=close",
       {"DAV2[1] detected: Version=1.5 SerialNumber=202068", "DAV2[1] data read successfully"}},
      {"sum not 0",
       0x0105,
       0x65,
       Lines{"01 FF F8"} + kSerial,
       kNamur,
       "1.5",
       "SN=none Vbat=3.92 cover=close",
       {"DAV2[1] warning: serial number not present, archive disable !", "DAV2[1] detected: Version=1.5 SerialNumber=0",
        "DAV2[1] data read successfully"}},
      {"no NAMUR before 1.5",
       0x0104,
       0x64,
       Lines{"01 FF F8"} + kSerial,
       {},
       "1.4",
       "Vbat=3.92 cover=close",
       {"DAV2[1] detected: Version=1.4 SerialNumber=202068", "DAV2[1] data read successfully"}},
      {"no serial number before 1.3",
       0x0102,
       0x64,
       {"01 FF F8"},
       {},
       "1.2",
       "SN=none Vbat=3.92 cover=close",
       {"DAV2[1] warning: serial number not present, archive disable !", "DAV2[1] detected: Version=1.2 SerialNumber=0",
        "DAV2[1] data read successfully"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Dav2 d;
    d.Unit.Version = c.Version;
    // Set after the constructor, whose SetSerial call would otherwise have the last word on the
    // serial bytes.
    d.Unit.Serial[3] = c.Byte3;
    d.Rig.Poll();
    EXPECT_EQ(d.Unit1(), c.First + kEveryCycle + c.Last);
    EXPECT_EQ(d.Rig.State(), stOk);
    EXPECT_EQ(d.Rig.Device().HUXVersion, c.Version_);
    EXPECT_EQ(d.Rig.Device().GetInformText(), c.Inform);
    EXPECT_EQ(d.Rig.TakeDebug(), c.Debug);
    // the identity is read once
    d.Rig.Poll();
    // Holds for a rejected serial number as well: an answer with a bad sum is final, unlike a
    // request that got no answer.
    EXPECT_EQ(d.Unit1(), kEveryCycle + c.Last);
    EXPECT_EQ(d.Rig.Device().ProtocolID, "HUX(CRC)");
  }
}

// Addresses 0 to 7 are counters and 8 to 15 the rates of the same inputs, so address 9 is the rate
// of input 1. The dtKD channel is what brings in the contacts request.
TEST(Dav2Unit, ChannelsAskForWhatTheyNeed) {
  Dav2 d;
  d.Rig.Channel(dtLong, 0).Channel(dtFloat, 0).Channel(dtDouble, 5).Channel(dtFloat, 9).Channel(dtKD, 3);
  d.Rig.Poll();
  // Drops the first cycle with its version and serial number requests, so that the next comparison
  // sees a plain cycle.
  d.Unit1();
  d.Rig.Poll();
  // Contacts first, then low and high part of each counter: the low part of counter n is at 4 * n,
  // so counter 5 is at 14h. Counter 0 is read once although two channels use it. The first period
  // of input n is at 20h + 2 * n, here 22h.
  const Lines counters = {"01 00 05", "01 00 01", "01 00 02", "01 14 01", "01 00 02", "01 22 01"};
  EXPECT_EQ(d.Unit1(), kEveryCycle + counters + kNamur);
  // a first period of 0 is no pulse: the second is not asked for
  d.Unit.FirstPeriods[1] = 100;
  d.Rig.Poll();
  // The second period sits at 30h + 2 * n, so input 1 gives 32h, and it follows the first period
  // directly.
  EXPECT_EQ(d.Unit1(), kEveryCycle + counters + Lines{"01 32 01"} + kNamur);
}

TEST(Dav2Unit, CountersRatesAndMeasurements) {
  struct TCase {
    const char* Name;
    void (*Set)(TSimDAV2Unit&);
    // Scales input 2 only, both its counter at address 2 and its rate at address 10; dtLong
    // ignores it.
    double K;  // K2
    uint8_t DType;
    uint16_t Addr;
    // A dtLong shows the counter's 32 bits as a signed number: 81020304h is 2164392708, less 2^32
    // gives -2130574588. Four bytes FFh count as 0, not as -1.
    double Want;
  };
  const TCase cases[] = {
      {"counter", [](TSimDAV2Unit& u) { u.Counters[2] = 0x81020304; }, 1, dtLong, 2, -2130574588.0},
      {"counter times K", [](TSimDAV2Unit& u) { u.Counters[2] = 0x01020304; }, 0.5, dtFloat, 2, 8454530},
      {"counter times K, double", [](TSimDAV2Unit& u) { u.Counters[2] = 1000001; }, 0.01, dtDouble, 2, 10000.01},
      {"dtLong is not times K", [](TSimDAV2Unit& u) { u.Counters[2] = 1000; }, 0.5, dtLong, 2, 1000},
      {"four bytes FFh", [](TSimDAV2Unit& u) { u.Counters[2] = 0xFFFFFFFF; }, 1, dtLong, 2, 0},
      {"no pulse", [](TSimDAV2Unit& u) { u.SecondPeriods[2] = 100; }, 1, dtFloat, 10, 0},
      {"the longer period",
       [](TSimDAV2Unit& u) {
         // The rate comes from the longer of the two periods: 92160 / 200 = 460.8, where 100 would
         // give 921.6. The expected value is cast from a float because the rate carries single
         // precision.
         u.FirstPeriods[2] = 100;
         u.SecondPeriods[2] = 200;
       },
       1, dtFloat, 10, static_cast<double>(460.8f)},
      {"first period longer",
       [](TSimDAV2Unit& u) {
         // With K2 = 2 the longer period gives 92160 / 200 * 2 = 921.6. The dtDouble channel has
         // single precision here too, so a plain 921.6 would not compare equal.
         u.FirstPeriods[2] = 200;
         u.SecondPeriods[2] = 100;
       },
       2, dtDouble, 10, static_cast<double>(921.6f)},
      {"period FFFFh", [](TSimDAV2Unit& u) { u.FirstPeriods[2] = 0xFFFF; }, 1, dtFloat, 10, 0},
      {"beyond the periods", [](TSimDAV2Unit& u) { u.Counters[0] = 5; }, 1, dtFloat, 16, 0},
      {"dtLong beyond the counters", [](TSimDAV2Unit& u) { u.Counters[0] = 5; }, 1, dtLong, 8, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Dav2 d;
    d.Rig.Param("K2", c.K);
    // The channel has to exist before the poll, since counters and periods are requested only for
    // channels that need them.
    d.Rig.Channel(c.DType, c.Addr);
    c.Set(d.Unit);
    d.Rig.Poll();
    EXPECT_EQ(d.Rig.State(), stOk);
    EXPECT_EQ(d.Rig.Value(c.DType, c.Addr).size(), c.DType == dtDouble ? 8u : 4u);
    EXPECT_DOUBLE_EQ(d.Rig.Number(c.DType, c.Addr), c.Want);
  }
}

// Supply byte s stands for (30 * s + 180) / 256 volts, so 94 gives 3000 / 256. HUXVcc is in
// hundredths of a volt with the last digit dropped: 30.59 V becomes 3050. The battery byte spans 0
// to 5 V: 128 * 5 / 255 = 2.51.
TEST(Dav2Unit, SupplyAndBattery) {
  struct TCase {
    uint8_t Supply, Battery;
    uint16_t Vcc;
    std::string Vbat;
  };
  const TCase cases[] = {
      {94, 255, 1170, "5.00"},  // 3000 / 256 = 11.72 V
      {0, 0, 60, "0.00"},       // 180 / 256 = 0.70 V
      {255, 51, 3050, "1.00"},  // 7830 / 256 = 30.59 V
      {2, 128, 90, "2.51"},     // 240 / 256 = 0.94 V
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Supply);
    Dav2 d;
    d.Unit.Supply = c.Supply;
    d.Unit.Battery = c.Battery;
    d.Rig.Poll();
    EXPECT_EQ(d.Rig.Device().HUXVcc, c.Vcc);
    EXPECT_EQ(d.Rig.Device().GetInformText(), "Vbat=" + c.Vbat + " cover=close");
  }
}

// The low four bits of the address choose the bit: 0 to 7 a contact, 8 to 15 a status bit, which
// is shown inverted. Adding 8000h inverts the result once more. Address 11 is status bit 3, set in
// 09h, so it reads 0 and 800Bh reads 1; 13h picks contact 3 like address 3.
TEST(Dav2Unit, BitChannelsReadContactsAndInvertedStatus) {
  struct TCase {
    uint8_t DType;
    uint16_t Addr;
    uint8_t Want;
  };
  // contacts 08h; status 09h: cover closed and bit 3 set
  const TCase cases[] = {
      {dtBit, 3, 1},  {dtBit, 0x8003, 0}, {dtBit, 2, 0},  {dtBit, 0x8002, 1}, {dtKD, 0x13, 1},
      {dtBit, 11, 0}, {dtBit, 0x800B, 1}, {dtBit, 10, 1}, {dtGD, 8, 0},       {dtTYB, 0x8008, 1},
      {dtKD, 15, 1},  {dtTYB, 0x1B, 0},   {dtOD, 3, 1},   {dtOD, 11, 0},
  };
  Dav2 d;
  d.Unit.Contacts = 0x08;
  d.Unit.Status = 0x09;
  // One bit channel is enough to have the contacts read; the table's other types and addresses are
  // then served from the same bytes.
  d.Rig.Channel(dtTYB, 0);
  d.Rig.Poll();
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.DType) + " " + std::to_string(c.Addr));
    // dtOD values are two bytes long, low byte first; the other types in the table take one byte.
    const std::vector<uint8_t> want = c.DType == dtOD ? std::vector<uint8_t>{c.Want, 0} : std::vector<uint8_t>{c.Want};
    EXPECT_EQ(d.Rig.Value(c.DType, c.Addr), want);
    EXPECT_EQ(d.Rig.ChannelState(c.DType, c.Addr), stOk);
  }
  // Types that are neither bits nor numbers of this unit give an empty value, not a zero.
  EXPECT_TRUE(d.Rig.Value(dtByte, 3).empty());
  EXPECT_TRUE(d.Rig.Value(dtString, 3).empty());
}

// An open cover (status bit 0 clear) marks the scaled counter and the rate, addresses 3 and 11. A
// NAMUR fault marks only the scaled counter of its own input: 08h is bit 3, input 3. dtLong and
// bit channels stay stOk, and so does the device.
TEST(Dav2Unit, CoverAndNamurMarkOnlyTheValueChannels) {
  struct TCase {
    const char* Name;
    uint16_t Version;
    uint8_t Status, Namur;
    std::vector<std::pair<std::string, int32_t>> Params;
    uint8_t Float3, Double3, Long3, Float11, Bit3;
  };
  const TCase cases[] = {
      {"cover open", 0x0105, 0x00, 0x00, {}, stWrong, stWrong, stOk, stWrong, stOk},
      {"cover open, not checked", 0x0105, 0x00, 0x00, {{"CHECKTAMPER", 0}}, stOk, stOk, stOk, stOk, stOk},
      {"NAMUR fault of input 3", 0x0105, 0x01, 0x08, {}, stWrong, stWrong, stOk, stOk, stOk},
      {"NAMUR fault of another input", 0x0105, 0x01, 0x04, {}, stOk, stOk, stOk, stOk, stOk},
      {"NAMUR not checked", 0x0105, 0x01, 0x08, {{"CHECKNAMUR", 0}}, stOk, stOk, stOk, stOk, stOk},
      {"NAMUR not read before 1.5", 0x0104, 0x01, 0x08, {}, stOk, stOk, stOk, stOk, stOk},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Dav2 d;
    for (const auto& [name, value] : c.Params) d.Rig.Param(name, value);
    d.Rig.Channel(dtFloat, 3).Channel(dtLong, 3);
    d.Unit.Version = c.Version;
    d.Unit.Status = c.Status;
    d.Unit.Namur = c.Namur;
    d.Rig.Poll();
    EXPECT_EQ(d.Rig.State(), stOk);
    EXPECT_EQ(d.Rig.ChannelState(dtFloat, 3), c.Float3);
    EXPECT_EQ(d.Rig.ChannelState(dtDouble, 3), c.Double3);
    EXPECT_EQ(d.Rig.ChannelState(dtLong, 3), c.Long3);
    EXPECT_EQ(d.Rig.ChannelState(dtFloat, 11), c.Float11);
    EXPECT_EQ(d.Rig.ChannelState(dtBit, 3), c.Bit3);
  }
}

// The first unanswered request stops the cycle and puts all checked channels in error, even the
// bit channel when its contacts had already been read.
TEST(Dav2Unit, AFailedRequestEndsTheCycleWithAnError) {
  struct TCase {
    uint8_t Cmd;  // the command the unit leaves unanswered
    // False leaves the counter channels out, so the first use of command 01h in the cycle is the
    // NAMUR request.
    bool Counters;
    std::string Debug;
  };
  const TCase cases[] = {
      {0xF8, true, "DAV2[1] can't read version"},
      {0x64, true, "DAV2[1] can't read serial number"},
      {0x0A, true, "DAV2[1] can't read Vcc"},
      {0x04, true, "DAV2[1] can't read status"},
      {0x05, true, "DAV2[1] can't read contacts data"},
      {0x01, true, "DAV2[1] can't read lo part of counters"},
      {0x02, true, "DAV2[1] can't read hi part of counters"},
      {0x01, false, "DAV2[1] can't read NAMUR status"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Debug);
    Dav2 d;
    d.Rig.Channel(dtBit, 0);
    if (c.Counters) d.Rig.Channel(dtLong, 1).Channel(dtFloat, 1);
    d.Unit.Unanswered = {c.Cmd};
    d.Rig.Poll();
    EXPECT_EQ(d.Rig.State(), stError);
    EXPECT_EQ(d.Rig.ChannelState(dtFloat, 1), stError);
    EXPECT_EQ(d.Rig.ChannelState(dtBit, 0), stError);
    Lines debug = d.Rig.TakeDebug();
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.back(), c.Debug);
    // the unit answers again: the cycle runs through, the version is asked
    // again only when it was not read
    d.Unit.Unanswered.clear();
    // Drops the requests of the failed cycle, so that wire.front() below is the first request
    // after the recovery.
    d.Unit1();
    d.Rig.Poll();
    EXPECT_EQ(d.Rig.State(), stOk);
    const Lines wire = d.Unit1();
    ASSERT_FALSE(wire.empty());
    // Version and serial number are read as one step: a failed serial number has the version asked
    // again as well.
    EXPECT_EQ(wire.front() == "01 FF F8", c.Cmd == 0xF8 || c.Cmd == 0x64);
  }
}

// Period is held in days, hence the factor 86400. PERIOD is in minutes, so "0.5" gives 30 s, and
// JOR8 ignores it and stays at 1 s.
TEST(Dav2Unit, PeriodsOfBothModels) {
  struct TCase {
    const char* Key;
    const char* Period;  // parameter PERIOD, nullptr: none
    double Seconds;
    size_t Readers;
  };
  const TCase cases[] = {
      {"DAV2", nullptr, 600, 8}, {"DAV2", "5", 300, 8}, {"DAV2", "0.5", 30, 8},
      {"JOR8", nullptr, 1, 0},   {"JOR8", "5", 1, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Key) + " " + (c.Period ? c.Period : "-"));
    Dav2 d(c.Key);
    EXPECT_DOUBLE_EQ(d.Rig.Device().Period * 86400.0, 1.0);  // before the parameters
    if (c.Period) d.Rig.Param("PERIOD", Variant(std::string(c.Period)));
    d.Rig.Start();
    EXPECT_EQ(d.Rig.Device().DeviceID, c.Key);
    EXPECT_NEAR(d.Rig.Device().Period * 86400.0, c.Seconds, 1e-6);
    EXPECT_EQ(d.Device().Readers.size(), c.Readers);
    EXPECT_TRUE(d.Rig.Poll(false));
    // One millisecond short of the period, 599999 ms for 600 s, must not be due; the 2 ms added
    // next pass the limit. Staying off the exact limit keeps rounding of the fraction of a day out
    // of the result.
    d.Rig.Advance(static_cast<int64_t>(c.Seconds * 1000) - 1);
    EXPECT_FALSE(d.Rig.Poll(false));
    d.Rig.Advance(2);
    EXPECT_TRUE(d.Rig.Poll(false));
    EXPECT_EQ(d.Rig.State(), stOk);
  }
}

// ---- the day archive ----

const TDateTime kYesterday = EncodeDateTime(2023, 3, 14, 0, 0, 0, 0);

// Deriving from Dav2 lets the test bodies use Rig and Unit directly. Input i starts at 1000 * (i +
// 1), so every stored value tells which input it came from.
struct Dav2Archive : ::testing::Test, Dav2 {
  Dav2Archive() {
    for (uint32_t i = 0; i < 8; ++i) Unit.Counters[i] = 1000 * (i + 1);
    Rig.Param("USEARCHIVES", 1);
  }
  // The day rows stored: "devid yyyy-mm-dd hh:nn paramid value".
  Lines Rows() const {
    // to_string writes a double with six decimals, so expected rows have to be built from doubles
    // too, as in "2000.000000".
    Lines out;
    for (const auto& r : Store.Data)
      out.push_back(r.DevID + " " + std::to_string(r.RecTypeID) + " " + FakeStoreTime(r.Time) + " " +
                    std::to_string(r.ParamID) + " " + (r.Val ? std::to_string(*r.Val) : "-"));
    return out;
  }

  TFakeArchiveStore& Store = Rig.Store();
};

// K3 shows that the archive stores scaled counters: input 3 gives 4000 * 0.5 = 2000.
TEST_F(Dav2Archive, OneDayRecordPerInputForYesterdayOnce) {
  Rig.Param("K3", 0.5);
  Rig.Poll();
  Lines want;
  for (int i = 0; i < 8; ++i)
    want.push_back("DAV2_VD" + std::to_string(i) + "_202068 2 2023-03-14 00:00 5 " +
                   std::to_string(1000.0 * (i + 1) * (i == 3 ? 0.5 : 1)));
  EXPECT_EQ(Rows(), want);
  // without counter channels the archive itself read each counter
  Lines wire = Unit1();
  // The low parts lie at 4 * i, from 00h to 1Ch. A count of exactly 1 shows that the archive does
  // not read a counter twice.
  for (int i = 0; i < 8; ++i) {
    char lo[16];
    std::snprintf(lo, sizeof lo, "01 %02X 01", 4 * i);
    EXPECT_EQ(std::count(wire.begin(), wire.end(), std::string(lo)), 1) << lo;
  }
  EXPECT_EQ(Store.CountCalls("Reg_Device DAV2_D_202068"), 1u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice DAV2_VD3_202068 DAV2_D_202068"), 1u);
  // Attribute 11 is the input number counted from 1, so input 3 gives 4.
  EXPECT_EQ(Store.CountCalls("WriteAttribute DAV2_VD3_202068 11=4 15=0 20="), 1u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice "), 8u);
  const Lines debug = Rig.TakeDebug();
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "DAV2[1] reading day archive for 14-03-2023 00:00:00"), 8);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "DAV2[1] archive record read succefully"), 8);
  // the next polls, the next day: nothing new until 16 March 00:30
  Store.Calls.clear();
  // Five steps of 10 minutes, the default period, take the clock to 12:50 on the same day. Counter
  // 0 grows meanwhile, so a record written again would show a different value.
  for (int i = 0; i < 5; ++i) {
    Rig.Advance(10 * 60 * 1000);
    Unit.Counters[0] += 7;
    Rig.Poll();
  }
  EXPECT_EQ(Rows(), want);
  EXPECT_EQ(Store.CountCalls("WriteDBRecord"), 0u);
}

// The archive is switched on in each case, so its absence comes from the serial number alone. The
// store must see no call at all, not even a registration.
TEST(Dav2Unit, NoArchiveWithoutSerialNumberOrAnswer) {
  struct TCase {
    const char* Name;
    uint16_t Version;
    uint8_t Byte3;
    bool Silent;
  };
  const TCase cases[] = {
      {"sum not 0", 0x0105, 0x65, false},
      {"version 1.2", 0x0102, 0x64, false},
      {"unit silent", 0x0105, 0x64, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Dav2 d;
    TFakeArchiveStore& store = d.Rig.Store();
    d.Rig.Param("USEARCHIVES", 1);
    d.Unit.Version = c.Version;
    d.Unit.Serial[3] = c.Byte3;
    d.Unit.Silent = c.Silent;
    d.Rig.Poll();
    EXPECT_FALSE(d.Device().HasArchive(0));
    EXPECT_TRUE(store.Calls.empty());
  }
}

// A time without a record is a success with no fields; only a failed request returns false. The
// value is read from the unit at the time of the call: 7000 * 2.5 = 17500.
TEST_F(Dav2Archive, RecordOnlyForYesterdayMidnight) {
  struct TCase {
    const char* Name;
    TDateTime Time;
    bool Silent;
    bool Result;
    size_t Fields;
    std::string Debug;
  };
  const TCase cases[] = {
      {"yesterday", kYesterday, false, true, 1, "DAV2[1] archive record read succefully"},
      {"today", kYesterday + 1, false, true, 0, "DAV2[1] archive data not found"},
      {"the day before", kYesterday - 1, false, true, 0, "DAV2[1] archive data not found"},
      {"yesterday 00:01", kYesterday + 1.0 / 1440, false, true, 0, "DAV2[1] archive data not found"},
      {"unit silent", kYesterday, true, false, 0, "DAV2[1] can't read lo part of counters"},
  };
  Rig.Param("K6", 2.5);
  Rig.Poll();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The unit falls silent only after the first poll, so its serial number is known and the
    // counter read is what fails.
    Unit.Silent = c.Silent;
    // Drops the lines of the poll or the previous case, since the checks look at the first and
    // last line.
    Rig.TakeDebug();
    TARCRecord rec;
    EXPECT_EQ(Device().GetArchiveRecord(6, atDay, c.Time, rec), c.Result);
    ASSERT_EQ(rec.Count(), c.Fields);
    if (c.Fields) {
      EXPECT_EQ(rec[0].ParamID, 5);
      EXPECT_EQ(rec[0].Kind, TARCRecordField::KindDouble);
      EXPECT_EQ(rec[0].AsDouble(), 17500.0);
    }
    const Lines debug = Rig.TakeDebug();
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.front(), "DAV2[1] reading day archive for " + FormatDateTime("dd-mm-yyyy hh:nn:ss", c.Time));
    EXPECT_EQ(debug.back(), c.Debug);
  }
  TDateTime start = 0;
  // The last case leaves the unit silent, so this answer needs no reply from it.
  EXPECT_TRUE(Device().GetDateTimeFirstRecord(6, atDay, start));
  // Compared in whole milliseconds, because a TDateTime is a fraction of days and its last bits
  // may differ.
  EXPECT_EQ(DateTimeToMs(start), DateTimeToMs(kYesterday));
}

// SNUM6 has 22 characters and is cut to 19 in attribute 18. Attributes 18 and 19 appear only with
// USEATTR.
TEST_F(Dav2Archive, IdentityOfASource) {
  struct TCase {
    const char* Name;
    bool UseAttr;
    std::string Attrs;
  };
  const TCase cases[] = {
      {"plain", false, "11=7 15=0"},
      {"with attributes", true, "11=7 15=0 18=0123456789012345678 19=WATER"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh unit per case instead of the fixture's own, so no parameter or identity carries
    // over. USEARCHIVES is not set here, yet HasArchive is true: it does not depend on that
    // setting.
    Dav2 d;
    d.Rig.Param("USEATTR", c.UseAttr ? 1 : 0);
    d.Rig.Param("SNUM6", Variant(std::string("0123456789012345678901")));
    d.Rig.Param("TYPE6", Variant(std::string("WATER")));
    d.Unit.Version = 0x0107;
    d.Rig.Poll();
    const TArchiveIdentity id = d.Device().GetArchiveIdentity(6);
    EXPECT_EQ(id.DevID, "DAV2_VD6_202068");
    EXPECT_EQ(id.TypeSet, 1u << atDay);
    EXPECT_EQ(id.DevClassID, 1);
    EXPECT_EQ(id.TypeName, Win1251("ДАВ-2"));
    // Checks the conversion helper against the literal Windows-1251 bytes.
    EXPECT_EQ(id.TypeName, "\xC4\xC0\xC2-2");
    EXPECT_EQ(id.SerNum, "202068");
    EXPECT_EQ(id.Version, "1.7");
    EXPECT_EQ(id.Description, "");
    EXPECT_EQ(id.HDevNumber, 1);
    std::string text;
    for (const auto& a : id.Attrs) {
      if (!text.empty()) text += ' ';
      text += std::to_string(a->Tag) + "=" + a->Text;
    }
    EXPECT_EQ(text, c.Attrs);
    EXPECT_TRUE(d.Device().HasArchive(6));
  }
}

// Status 10h has bit 0 clear, so the cover reads open, and bit 4 set. Address 800Ch is status bit
// 4 inverted twice, hence 1. The serial number is found, so it is the model that keeps the store
// untouched.
TEST(Jor8Unit, HasNoArchiveButAnswersLikeDAV2) {
  Dav2 d("JOR8");
  TFakeArchiveStore& store = d.Rig.Store();
  d.Rig.Param("USEARCHIVES", 1);
  d.Rig.Channel(dtLong, 4).Channel(dtBit, 0x800C);
  d.Unit.Counters[4] = 77;
  d.Unit.Status = 0x10;
  d.Rig.Poll();
  EXPECT_EQ(d.Rig.State(), stOk);
  EXPECT_EQ(d.Rig.Number(dtLong, 4), 77);
  EXPECT_EQ(d.Rig.Value(dtBit, 0x800C), std::vector<uint8_t>{1});
  EXPECT_EQ(d.Rig.Device().GetInformText(), "Vbat=3.92 cover=open");
  EXPECT_EQ(d.Rig.TakeDebug().front(), "JOR8[1] detected: Version=1.5 SerialNumber=202068");
  EXPECT_TRUE(store.Calls.empty());
}

}  // namespace
