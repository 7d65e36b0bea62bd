// The VKT-7 heat computer driver (model key "VKT7") against simulated
// instruments on one line, in-process on the rig's fake clock (15 March 2023
// 12:00): the requests on the wire, the configuration read from the version
// block, properties and active-element list, values and states of the
// channels, the instrument list with its periods and information item, the
// phase retries and line faults, and the hour and day records (a missing day
// built from hour records, report-day totals) that reach an archive database
// in memory.
#include "sim/line/vkt7.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/support/number_helpers.h"
#include "framework/archive/archive_device.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/win1251.h"
#include "tests/support/fake_archive_store.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

using TChannels = std::vector<std::pair<uint8_t, uint16_t>>;
using TLines = std::vector<std::string>;

constexpr uint8_t kA = 5, kB = 6, kC = 7;

// An item of an element list as the driver sends it.
TSimBytes Item(uint8_t E, uint8_t Len) { return {E, 0x00, 0x00, 0x40, Len, 0x00}; }

TSimBytes Items(const std::vector<std::pair<uint8_t, uint8_t>>& List) {
  TSimBytes out;
  for (auto [e, len] : List) {
    const TSimBytes i = Item(e, len);
    out.insert(out.end(), i.begin(), i.end());
  }
  return out;
}

std::string Write(uint8_t A, uint16_t Reg, uint8_t Count, const TSimBytes& Data) {
  return Hex(TSimVKT7Line::WriteFrame(A, Reg, Count, Data));
}
std::string Read(uint8_t A, uint16_t Reg) { return Hex(TSimVKT7Line::ReadFrame(A, Reg)); }
std::string SelectType(uint8_t A, uint8_t Type) { return Write(A, 0x3FFD, 2, {Type, 0x00}); }
std::string WriteList(uint8_t A, const TSimBytes& List) {
  return Write(A, 0x3FFF, static_cast<uint8_t>(List.size()), List);
}
std::string Connect(uint8_t A) { return Write(A, 0x3FFF, 0xCC, {0x80, 0x00, 0x00, 0x00}); }

TDateTime At(int Year, int Month, int Day, int Hour = 0) { return EncodeDateTime(Year, Month, Day, Hour, 0, 0, 0); }

// A [DIRECT] device on a simulated line of its own, DEBUG=1 and the
// archive database in memory.
using TVKT7Rig = TMeterRig<TSimVKT7Line>;

const TRigParams kOneMeter = {{"ADDR0", Variant(int32_t{kA})}};

// The channels the description file configures.
void Want(TVKT7Rig& R, const TChannels& Channels) {
  for (const auto& [dtype, addr] : Channels) R.Rig.Channel(dtype, addr);
}
size_t Count(const TLines& Lines, const std::string& Text) {
  return static_cast<size_t>(std::count(Lines.begin(), Lines.end(), Text));
}
// The next N answers come as they are (the faults queued after them hit
// the answer after those).
void Pass(TSimVKT7Line& Line, int N) {
  for (int k = 0; k < N; ++k) Line.Inject(TSimFault{TSimFaultKind::Delay, 0, 0, 1, 0});
}

TEST(VKT7, FirstVisitReadsTheConfigurationThenEveryVisitTheWantedValues) {
  TSimVKT7Meter m = TSimVKT7Meter::Standard(kA);
  m.Set(m.Current, 0, 7150);           // 2 decimals: 71.5
  m.Set(m.CurrentTotals, 3, 1234567);  // 12345.67
  TVKT7Rig r("VKT7", kOneMeter);
  Want(r, {{dtFloat, ChannelAddr(0, 0)}, {dtDouble, ChannelAddr(0, 3)}, {dtDouble, ChannelAddr(0, 44)}});
  r.Line.AddMeter(m);
  EXPECT_EQ(r.Rig.Device().DeviceID, "VKT7");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400.0, 10.0);
  r.Rig.Start();
  EXPECT_EQ(r.Debug(), (TLines{"count of retry requests: 3", "found configuration for 1 VKT7 device[s] (RS485)"}));
  // not visited yet: the channels are off
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stOff);
  r.Rig.Poll();
  EXPECT_EQ(r.Line.LineEvents(), (TLines{"19200 8N1", "DTR/RTS on"}));
  TSimBytes dots;
  for (uint8_t e : {57, 59, 60, 61, 62, 63, 64, 65, 66, 67, 69, 70, 71, 72, 73, 74, 75, 76}) {
    const TSimBytes i = Item(e, 1);
    dots.insert(dots.end(), i.begin(), i.end());
  }
  EXPECT_EQ(r.Wire(), (TLines{
                          "FF FF 05 10 3F FF 00 00 CC 80 00 00 00 75 98",                    // session start
                          "FF FF 05 03 3F F9 00 00 98 6B",                                   // version block
                          "FF FF 05 10 3F FD 00 00 02 06 00 4C 22",                          // properties
                          Write(kA, 0x3FFF, 108, dots), Read(kA, 0x3FFE), Read(kA, 0x3FFC),  // active elements
                          SelectType(kA, 4),                                                 // current values
                          WriteList(kA, Item(0, 2)), Read(kA, 0x3FFE), SelectType(kA, 5),    // current totals
                          WriteList(kA, Item(3, 4)), Read(kA, 0x3FFE), Read(kA, 0x3FF6),     // clock
                      }));
  EXPECT_EQ(r.Debug(), (TLines{
                           "adr=5 connecting, attempt 0",
                           "adr=5 read version, attempt 0",
                           "adr=5 read properties, attempt 0",
                           "reading list of the active elements, attempt 0",
                           "adr=5 version=1.7 model=1 ID=12345 sch_tv1=1 sch_tv2=2 report=1 active_elements=42",
                           "adr=5 reading current data type 4, attempt 0",
                           "write list of elements for reading",
                           "reading values of the elements",
                           "adr=5 reading current data type 5, attempt 0",
                           "write list of elements for reading",
                           "reading values of the elements",
                           "adr=5 reading current date and time, attempt 0",
                           "adr=5 BeginHourArchive=15-03-2023 12:00:00 BeginDayArchive=15-03-2023 12:00:00",
                           "adr=5 data read successfully, IntDateTime=15-03-2023 12:00:00",
                       }));
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("vkt7"), "+");
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 0)), 71.5f);
  EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 3)), 12345.67);
  EXPECT_EQ(DateTimeToMs(r.Rig.Number(dtDouble, ChannelAddr(0, 44))), DateTimeToMs(At(2023, 3, 15, 12)));
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stOk);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 44)), stOk);
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 1440.0, 10.0);  // one instrument: the round is done

  r.Line.Edit(kA, [](TSimVKT7Meter& m) { m.Set(m.Current, 0, 7200); });
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), (TLines{Connect(kA), SelectType(kA, 4), WriteList(kA, Item(0, 2)), Read(kA, 0x3FFE),
                              SelectType(kA, 5), WriteList(kA, Item(3, 4)), Read(kA, 0x3FFE), Read(kA, 0x3FF6)}));
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 0)), 72.0f);
  EXPECT_EQ(r.Line.LineEvents().size(), 3u);  // the mode is set once
}

TEST(VKT7, OnlyTheKindsOfValueTheChannelsAskForAreRead) {
  struct TCase {
    const char* Name;
    TChannels Channels;
    std::vector<std::string> Requests;  // after the session start
  };
  const TCase cases[] = {
      {"none", {}, {Read(kA, 0x3FF6)}},
      {"clock only", {{dtDouble, ChannelAddr(0, 44)}}, {Read(kA, 0x3FF6)}},
      {"element 37 has no kind", {{dtDouble, ChannelAddr(0, 37)}}, {Read(kA, 0x3FF6)}},
      {"a total of TV2",
       {{dtDouble, ChannelAddr(0, 39)}},
       {SelectType(kA, 5), WriteList(kA, Item(39, 4)), Read(kA, 0x3FFE), Read(kA, 0x3FF6)}},
      // current values in the order of the instrument's list; element 3
      // is a total and is not asked among the current values
      {"current values",
       {{dtFloat, ChannelAddr(0, 20)}, {dtFloat, ChannelAddr(0, 9)}, {dtFloat, ChannelAddr(0, 15)}},
       {SelectType(kA, 4), WriteList(kA, Items({{9, 2}, {15, 2}, {20, 4}})), Read(kA, 0x3FFE), Read(kA, 0x3FF6)}},
      // the element is not active: type selected, nothing else
      {"inactive", {{dtFloat, ChannelAddr(0, 41)}}, {SelectType(kA, 4), Read(kA, 0x3FF6)}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVKT7Rig r("VKT7", kOneMeter);
    Want(r, c.Channels);
    r.Line.AddMeter(TSimVKT7Meter::Standard(kA, std::string(c.Name) != "inactive"));
    r.Rig.Poll();
    r.Wire();
    r.Rig.Poll();
    std::vector<std::string> want = {Connect(kA)};
    want.insert(want.end(), c.Requests.begin(), c.Requests.end());
    EXPECT_EQ(r.Wire(), want);
  }
}

TEST(VKT7, ValuesAreDecodedByElementTypeLengthAndDecimalPoint) {
  struct TCase {
    uint8_t Element;
    uint16_t Length;
    bool Float;
    double Raw;
    uint8_t Dots;  // of the element's decimal-point index
    size_t DotIndex;
    double Value;
  };
  const TCase cases[] = {
      {0, 1, false, 200, 1, 0, 20.0},      // one unsigned byte
      {0, 2, false, -1234, 2, 0, -12.34},  // signed 16 bits
      {3, 4, false, -70000, 3, 1, -70.0},  // signed 32 bits
      {33, 4, false, 123456, 0, 16, 123456.0},
      {36, 2, false, 250, 1, 13, 25.0},
      {17, 4, false, 777, 2, 0, 777.0},  // no decimal point
      {19, 4, true, 1.5, 2, 0, 1.5},     // a float
      {0, 3, false, 5, 0, 0, 0.0},       // a length the type has not: unchanged
      {20, 2, true, 5, 0, 0, 0.0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Element));
    TSimVKT7Meter m = TSimVKT7Meter::Standard(kA);
    for (auto& a : m.Active)
      if (a.Number == c.Element) a = {c.Element, c.Length, c.Float};
    m.Dots[c.DotIndex] = c.Dots;
    m.Set(c.Element == 3 || c.Element == 33 || c.Element == 17 ? m.CurrentTotals : m.Current, c.Element, c.Raw);
    TVKT7Rig r("VKT7", kOneMeter);
    Want(r, {{dtDouble, ChannelAddr(0, c.Element)}});
    r.Line.AddMeter(m);
    r.Rig.Poll();
    EXPECT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, c.Element)), c.Value);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, c.Element)), stOk);
  }
}

TEST(VKT7, ChannelStatesFollowTheQualityTheInstrumentAndTheLine) {
  TSimVKT7Meter m = TSimVKT7Meter::Standard(kA);
  m.Set(m.Current, 0, 100, 0xC0);
  m.Set(m.Current, 1, 100, 0x50);  // only C0h counts as good
  m.Set(m.Current, 2, 100, 0x00);
  TVKT7Rig r("VKT7", {{"ADDR0", Variant(int32_t{kA})}, {"ADDR1", Variant(int32_t{kB})}});
  Want(r, {{dtFloat, ChannelAddr(0, 0)},
           {dtFloat, ChannelAddr(0, 1)},
           {dtFloat, ChannelAddr(0, 2)},
           {dtFloat, ChannelAddr(0, 9)}});
  TFlakyLine& flaky = r.FailingLine();
  r.Line.AddMeter(m);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stOk);
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 1)), stWrong);
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 2)), stWrong);
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 9)), stWrong);  // the instrument did not send it
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 1)), 1.0);            // the value is still given
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 44)), stOk);
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 45)), stOk);  // beyond the elements: the device's state
  // the second instrument is not visited yet
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(1, 0)), stOff);
  EXPECT_EQ(r.Info("vkt7"), "+?");
  // beyond the list, beyond the clock, and types without a value
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(2, 0)), 0.1f);
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 45)), 0.1);
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(2, 0)), stOk);
  EXPECT_TRUE(r.Rig.Value(dtLong, ChannelAddr(0, 0)).empty());
  EXPECT_TRUE(r.Rig.Value(dtByte, ChannelAddr(0, 0)).empty());
  EXPECT_EQ(r.Rig.Value(dtDouble, ChannelAddr(0, 0)).size(), 8u);
  // B does not answer: its channels fail, the device stays good
  r.Rig.Poll();
  EXPECT_EQ(r.Info("vkt7"), "+-");
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(1, 0)), stFailure);
  // the line is down: everything is in error
  flaky.SendFails = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Info("vkt7"), "**");
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stError);
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(5, 0)), stError);
}

TEST(VKT7, TheVersionBlockGivesIdentityAndTheStatusCharacter) {
  struct TCase {
    const char* Name;
    std::string Serial;
    const char* SNum;  // nullptr: no SNUM0
    uint8_t Version;
    size_t BlockSize;
    std::vector<uint16_t> Extra;  // more active elements
    bool TV2;
    std::string Line;  // the configuration line
    const char* Inform;
    double Clock;  // the clock channel
  };
  const double now = At(2023, 3, 15, 12);
  const TCase cases[] = {
      {"plain",
       "00012345",
       nullptr,
       0x17,
       16,
       {},
       true,
       "version=1.7 model=1 ID=12345 sch_tv1=1 sch_tv2=2 report=1 active_elements=42",
       "+",
       now},
      {"zeros with SNUM",
       "00000000",
       "6543219",
       0x17,
       16,
       {},
       true,
       "version=1.7 model=1 ID=SN654321 sch_tv1=1 sch_tv2=2 report=1 active_elements=42",
       "+",
       now},
      {"zeros",
       "00000000",
       nullptr,
       0x17,
       16,
       {},
       true,
       "version=1.7 model=1 ID=0 sch_tv1=1 sch_tv2=2 report=1 active_elements=42",
       "S",
       now},
      {"one TV, M, P",
       "AB000001",
       nullptr,
       0x21,
       16,
       {79, 82},
       false,
       "version=2.1M model=1 ID=AB000001 sch_tv1=1 sch_tv2=no_use report=1 active_elements=25",
       "+",
       now},
      {"old firmware",
       "00012345",
       nullptr,
       0x16,
       16,
       {},
       true,
       "version=1.6 model=1 ID=12345 sch_tv1=1 sch_tv2=2 report=1 active_elements=42",
       "V",
       0},
      {"short block",
       "00012345",
       nullptr,
       0x17,
       15,
       {},
       true,
       "version=1.4 model=0 ID= sch_tv1=0 sch_tv2=0 report=0 active_elements=42",
       "V",
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSimVKT7Meter m = TSimVKT7Meter::Standard(kA, c.TV2);
    m.Serial = c.Serial;
    m.Version = c.Version;
    m.VersionBlockSize = c.BlockSize;
    for (uint16_t e : c.Extra) m.Active.push_back({e, 1, false});
    TRigParams params = kOneMeter;
    if (c.SNum) params.push_back({"SNUM0", Variant(c.SNum)});
    TVKT7Rig r("VKT7", params);
    Want(r, {{dtDouble, ChannelAddr(0, 44)}});
    r.Line.AddMeter(m);
    r.Rig.Poll();
    const TLines debug = r.Debug();
    EXPECT_EQ(Count(debug, "adr=5 " + c.Line), 1u);
    EXPECT_EQ(r.Info("vkt7"), c.Inform);
    EXPECT_EQ(DateTimeToMs(r.Rig.Number(dtDouble, ChannelAddr(0, 44))), DateTimeToMs(c.Clock));
    EXPECT_EQ(Count(debug, "adr=5 old version FW, reading DateTime unsupported"), c.Clock == 0 ? 1u : 0u);
    const std::vector<std::string> sent = r.Wire();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), Read(kA, 0x3FF6)), c.Clock == 0 ? 0 : 1);
  }
}

TEST(VKT7, InstrumentListComesFromNumberedKeys) {
  struct TCase {
    const char* Name;
    TRigParams Params;
    std::vector<uint8_t> Addresses;  // visited in order
    const char* Line;
    const char* Unused;  // a key that is not read
  };
  TRigParams seventeen;
  for (int n = 0; n <= 16; ++n) seventeen.push_back({"ADDR" + std::to_string(n), Variant(int32_t{0x100 + 10 + n})});
  const TCase cases[] = {
      {"RS232", {}, {0}, "parameter[s] ADDRx not found, use address 0 (RS232)", nullptr},
      {"a zero ends the list",
       {{"ADDR0", Variant(int32_t{5})}, {"ADDR1", Variant(int32_t{0})}, {"ADDR2", Variant(int32_t{7})}},
       {5, 0},
       "found configuration for 2 VKT7 device[s] (RS485)",
       "ADDR2"},
      {"a gap ends the list",
       {{"ADDR0", Variant(int32_t{5})}, {"ADDR2", Variant(int32_t{7})}},
       {5},
       "found configuration for 1 VKT7 device[s] (RS485)",
       "ADDR2"},
      {"sixteen at most", seventeen, {10, 11, 12}, "found configuration for 16 VKT7 device[s] (RS485)", "ADDR16"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVKT7Rig r("VKT7", c.Params);
    r.Rig.Start();
    EXPECT_EQ(r.Debug(), (TLines{"count of retry requests: 3", c.Line}));
    if (c.Unused) {
      EXPECT_FALSE(r.Rig.Device().FindParameter(c.Unused)->Used);
    }
    for (uint8_t a : c.Addresses) {
      r.Rig.Poll();
      const std::vector<TSimBytes> sent = r.Line.TakeRequests();
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent[0][2], a);
    }
    EXPECT_EQ(r.Info("vkt7").size(), c.Name == std::string("sixteen at most") ? 16u : c.Addresses.size());
  }
}

TEST(VKT7, OneInstrumentPerPollAndThePeriodSpreadsTheRound) {
  TVKT7Rig r("VKT7", {{"ADDR0", Variant(int32_t{kA})},
                      {"ADDR1", Variant(int32_t{kB})},
                      {"ADDR2", Variant(int32_t{kC})},
                      {"PERIOD", Variant(6.0)}});
  for (uint8_t a : {kA, kB, kC}) r.Line.AddMeter(TSimVKT7Meter::Standard(a));
  const char* informs[] = {"+??", "++?", "+++"};
  const uint8_t addresses[] = {kA, kB, kC};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400.0, 10.0);
    EXPECT_TRUE(r.Rig.Poll(false));
    for (const TSimBytes& f : r.Line.TakeRequests()) EXPECT_EQ(f[2], addresses[i]);
    EXPECT_EQ(r.Info("vkt7"), informs[i]);
    r.Rig.Advance(10001);
  }
  // after the round: 6 minutes over three instruments
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 1440.0, 2.0);
  r.Rig.Poll();
  r.Line.TakeRequests();
  r.Rig.Advance(110000);
  EXPECT_FALSE(r.Rig.Poll(false));
  r.Rig.Advance(10500);
  ASSERT_TRUE(r.Rig.Poll(false));
  EXPECT_EQ(r.Line.TakeRequests()[0][2], kB);
}

TEST(VKT7, SpeedAndRetryParameters) {
  struct TCase {
    double Speed;  // 0: not given
    const char* Mode;
    bool Refused;
  };
  const TCase cases[] = {{0, "19200 8N1", false},
                         {1200, "1200 8N1", false},
                         {2400, "2400 8N1", false},
                         {4800, "4800 8N1", false},
                         {9600, "9600 8N1", false},
                         {19200, "19200 8N1", false},
                         {38400, "19200 8N1", true},
                         {600, "19200 8N1", true},
                         // the unsigned SPEED: a negative one and from 2^31 up are none the line has
                         {-1, "19200 8N1", true},
                         {2147483648.0, "19200 8N1", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Speed);
    TRigParams params = {{"ADDR0", Variant(int32_t{kA})}, {"RETRY", Variant(int32_t{7})}};
    if (c.Speed) params.push_back({"SPEED", Variant(c.Speed)});
    TVKT7Rig r("VKT7", params);
    r.Line.AddMeter(TSimVKT7Meter::Standard(kA));
    r.Rig.Start();
    EXPECT_EQ(
        r.Rig.OutOfRangeLines(),
        c.Refused ? TLines{"SPEED " + Variant(c.Speed).AsString() + " is out of range, default 19200 used"} : TLines{});
    const TLines debug = r.Debug();
    EXPECT_EQ(Count(debug, "count of retry requests: 7"), 1u);
    EXPECT_EQ(Count(debug, "ERROR: Not supported transfer rate"), c.Refused ? 1u : 0u);
    r.Rig.Poll();
    EXPECT_EQ(r.Line.LineEvents()[0], c.Mode);
  }
}

// ---- faults ----

struct TFaultCase {
  const char* Name;
  TSimFault Fault;
  int32_t Retry;  // -1: the default (3)
  size_t Attempts;
  std::string Line;  // the error of each attempt
};

TEST(VKT7, APhaseIsRepeatedUntilItsAttemptsAreUsedUpThenTheInstrumentFails) {
  using K = TSimFaultKind;
  auto every = [](K Kind, int Param = 0) { return TSimFault{Kind, Param, 0, -1, 0}; };
  const TFaultCase cases[] = {
      {"silent", every(K::Silence), -1, 4, "not answer at SRWrite()"},
      {"silent once", TSimFault{K::Silence, 0, 0, 1, 0}, -1, 1, "not answer at SRWrite()"},
      {"bad check", every(K::BadCheck), -1, 4, "incorrect check sum"},
      {"cut short", every(K::Truncate, 5), -1, 4, "incomlete answer"},
      {"exception", every(K::ErrorAnswer, 4), 0, 1, "answer with exception is accepted, code:4"},
      {"exception, retry 5", every(K::ErrorAnswer, 4), 5, 6, "answer with exception is accepted, code:4"},
      // a late answer on the shared line names another instrument or register
      {"another instrument", TSimFault{K::Model, 0, 0, -1, TSimVKT7Line::OtherAddress}, -1, 4,
       "answer of instrument 6"},
      {"another register", TSimFault{K::Model, 0, 0, -1, TSimVKT7Line::OtherRegister}, -1, 4,
       "answer for register 3F00"},
  };
  for (const TFaultCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSimVKT7Meter m = TSimVKT7Meter::Standard(kA);
    m.Set(m.Current, 0, 100);
    TRigParams params = kOneMeter;
    if (c.Retry >= 0) params.push_back({"RETRY", Variant(c.Retry)});
    TVKT7Rig r("VKT7", params);
    Want(r, {{dtFloat, ChannelAddr(0, 0)}});
    r.Line.AddMeter(m);
    r.Line.Inject(c.Fault);
    r.Rig.Poll();
    const TLines debug = r.Debug();
    EXPECT_EQ(Count(debug, "adr=5 " + c.Line), c.Attempts);
    const bool failed = c.Fault.Times < 0;
    for (size_t n = 0; n < c.Attempts; ++n)
      EXPECT_EQ(Count(debug, "adr=5 connecting, attempt " + std::to_string(n)), 1u);
    EXPECT_EQ(Count(debug, "adr=5 attempts is completed, can't read data:" + c.Line), failed ? 1u : 0u);
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Info("vkt7"), failed ? "-" : "+");
    EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), failed ? stFailure : stOk);
    // the instrument answers again: its next visit reads it
    r.Line.ClearFaults();
    r.Rig.Poll();
    EXPECT_EQ(r.Info("vkt7"), "+");
    EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 0)), 1.0f);
  }
}

TEST(VKT7, AFailedCurrentReadRepeatsBothKindsAndKeepsWhatWasDecoded) {
  TSimVKT7Meter m = TSimVKT7Meter::Standard(kA);
  m.Set(m.Current, 0, 100);
  m.Set(m.CurrentTotals, 3, 500);
  TVKT7Rig r("VKT7", {{"ADDR0", Variant(int32_t{kA})}, {"RETRY", Variant(int32_t{1})}});
  Want(r, {{dtFloat, ChannelAddr(0, 0)}, {dtFloat, ChannelAddr(0, 3)}});
  r.Line.AddMeter(m);
  r.Rig.Poll();
  r.Wire();
  r.Debug();
  r.Line.Edit(kA, [](TSimVKT7Meter& m) {
    m.Set(m.Current, 0, 200);
    m.Set(m.CurrentTotals, 3, 600);
  });
  // the visit: session, type 4, list, values, type 5, list, values (not
  // answered); again type 4, list, values (twice: the values answer given up
  // may still come, and two readings must agree), type 5, list, values (not
  // answered)
  Pass(r.Line, 6);
  r.Line.Inject(TSimFaultKind::Silence);
  Pass(r.Line, 8);
  r.Line.Inject(TSimFaultKind::Silence);
  r.Rig.Poll();
  const TLines debug = r.Debug();
  EXPECT_EQ(Count(debug, "adr=5 reading current data type 4, attempt 0"), 1u);
  EXPECT_EQ(Count(debug, "adr=5 reading current data type 4, attempt 1"), 1u);
  EXPECT_EQ(Count(debug, "adr=5 reading current data type 5, attempt 1"), 1u);
  EXPECT_EQ(Count(debug, "adr=5 attempts is completed, can't read data:not answer at SRRead()"), 1u);
  EXPECT_EQ(r.Info("vkt7"), "-");
  // the current values were decoded and are kept; the channels fail
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 0)), 2.0f);
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 3)), 5.0f);
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stFailure);
}

// The type selection of the current values is given up (its answer held
// past the 300 ms wait) and its answer comes before the phase's repeat sends
// anything: while the line settles, or in the instrument's pause after it.
// It answers no request of the repeat, whose values are read once and shown.
TEST(VKT7, ALateAnswerBeforeARepeatsFirstRequestIsNoneOfItsAnswers) {
  for (int late : {450, 750}) {
    SCOPED_TRACE(std::to_string(late) + " ms");
    TSimVKT7Meter m = TSimVKT7Meter::Standard(kA);
    m.Set(m.Current, 0, 100);
    TVKT7Rig r("VKT7", kOneMeter);
    Want(r, {{dtFloat, ChannelAddr(0, 0)}});
    r.Line.AddMeter(m);
    r.Rig.Poll();
    r.Debug();
    // the session, then the type selection held
    r.Line.Inject({TSimFaultKind::Delay, late, 0, 1, 0, 1, 0});
    r.Rig.Advance(1000);
    r.Rig.Poll();
    const TLines debug = r.Debug();
    EXPECT_EQ(Count(debug, "adr=5 not answer at SRWrite()"), 1u);
    EXPECT_EQ(Count(debug, "adr=5 reading current data type 4, attempt 1"), 1u);
    EXPECT_EQ(Count(debug, "reading values of the elements"), 1u);
    EXPECT_EQ(r.Info("vkt7"), "+");
    EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stOk);
  }
}

TEST(VKT7, AnAnswerTooShortForTheElementListIsRefusedWhole) {
  TSimVKT7Meter m = TSimVKT7Meter::Standard(kA);
  m.Set(m.Current, 0, 7000);
  m.Set(m.Current, 1, 5000);
  TVKT7Rig r("VKT7", {{"ADDR0", Variant(int32_t{kA})}, {"RETRY", Variant(int32_t{0})}});
  Want(r, {{dtFloat, ChannelAddr(0, 0)}, {dtFloat, ChannelAddr(0, 1)}});
  r.Line.AddMeter(m);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 0)), 70.0f);
  r.Debug();
  r.Line.Edit(kA, [](TSimVKT7Meter& m) {
    m.Set(m.Current, 0, 7100);
    m.Set(m.Current, 1, 5100);
  });
  // session, type, list; the values lack element 1's last bytes
  Pass(r.Line, 3);
  r.Line.Inject(TSimFault{TSimFaultKind::Model, 0, 0, 1, TSimVKT7Line::ShortData});
  r.Rig.Poll();
  const TLines debug = r.Debug();
  EXPECT_EQ(Count(debug, "adr=5 attempts is completed, can't read data:strange length of answer (read values)"), 1u);
  EXPECT_EQ(r.Info("vkt7"), "-");
  // element 0's bytes were there, but nothing is taken from such an answer
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 0)), 70.0f);
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 1)), 50.0f);
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stFailure);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.Number(dtFloat, ChannelAddr(0, 1)), 51.0f);
}

TEST(VKT7, LineFaultsPutTheDeviceInError) {
  struct TCase {
    const char* Name;
    void (*Break)(TFlakyLine&);
    const char* Line;
    bool Advances;  // the next poll visits the next instrument
  };
  const TCase cases[] = {
      {"mode", [](TFlakyLine& l) { l.ModeFails = true; }, "can't set NYLD mode", false},
      {"send", [](TFlakyLine& l) { l.SendFails = true; },
       "adr=5 attempts is completed, can't read data:can't send request", true},
      {"purge", [](TFlakyLine& l) { l.PurgeFails = true; },
       "adr=5 attempts is completed, can't read data:can't reset buffer", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVKT7Rig r("VKT7", {{"ADDR0", Variant(int32_t{kA})}, {"ADDR1", Variant(int32_t{kB})}});
    Want(r, {{dtFloat, ChannelAddr(0, 0)}});
    TFlakyLine& flaky = r.FailingLine();
    r.Line.AddMeter(TSimVKT7Meter::Standard(kA));
    r.Line.AddMeter(TSimVKT7Meter::Standard(kB));
    c.Break(flaky);
    r.Rig.Poll();
    EXPECT_EQ(Count(r.Debug(), c.Line), 1u);
    EXPECT_EQ(r.Rig.State(), stError);
    EXPECT_EQ(r.Info("vkt7"), "**");
    EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stError);
    flaky.ModeFails = flaky.SendFails = flaky.PurgeFails = false;
    r.Line.TakeRequests();
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stOk);
    const std::vector<TSimBytes> sent = r.Line.TakeRequests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0][2], c.Advances ? kB : kA);
    EXPECT_EQ(r.Info("vkt7"), c.Advances ? "?+" : "+?");
  }
}

// ---- archives ----

// The parameters of a device with USEARCHIVES and instrument A after Params.
TRigParams ArchiveParams(TRigParams Params = {}) {
  Params.push_back({"USEARCHIVES", Variant(true)});
  Params.push_back({"ADDR0", Variant(int32_t{kA})});
  return Params;
}
// The rows of a record: "paramid=value" (or "empty"), in order.
std::vector<std::string> Rows(TVKT7Rig& R, const std::string& DevID, int32_t RecTypeID, TDateTime T) {
  return RecordRows(R.Store(), DevID, RecTypeID, T);
}
TArchiveDevice& Archive(TVKT7Rig& R) { return dynamic_cast<TArchiveDevice&>(R.Rig.Device()); }

// A record of both thermal systems: temperatures 70.00 / 50.00 (t1, t2
// of TV1) and 60.00 / 40.00 (TV2), volume 12.34, mass 5.67.
TSimVKT7Meter::TValues Record(double Base = 0) {
  TSimVKT7Meter::TValues r;
  r[0] = {7000 + Base, 0xC0};
  r[1] = {5000 + Base, 0x50};
  r[3] = {1234 + Base, 0xC0};
  r[6] = {567, 0x00};  // not good: no field
  r[22] = {6000, 0xC0};
  r[23] = {4000, 0xC0};
  r[77] = {0x2A, 0xC0};
  r[78] = {0x20, 0xC0};
  return r;
}

TEST(VKT7Archive, EachThermalSystemIsASource) {
  TSimVKT7Meter m = TSimVKT7Meter::Standard(kA);
  m.Model = 2;
  m.Schema = {3, 4};
  m.ReportDay = 25;
  m.Active.back() = {82, 2, false};  // in place of 81: a list holds 42 items
  TVKT7Rig r("VKT7", ArchiveParams());
  r.Line.AddMeter(m);
  r.Rig.Poll();
  EXPECT_EQ(r.Store().CountCalls("Reg_Device VKT7_D_12345"), 1u);
  EXPECT_EQ(r.Store().CountCalls("Reg_VDevice VKT7_VD0_12345 VKT7_D_12345"), 1u);
  EXPECT_EQ(r.Store().CountCalls("Reg_VDevice VKT7_VD1_12345 VKT7_D_12345"), 1u);
  EXPECT_EQ(r.Store().CountCalls("WriteAttribute VKT7_VD0_12345 11=1 12=25 14=5 15=3 20="), 1u);
  EXPECT_EQ(r.Store().CountCalls("WriteAttribute VKT7_VD1_12345 11=2 12=25 14=5 15=4 20="), 1u);
  EXPECT_EQ(Count(r.Debug(), "register hardware device: HDevID:VKT7_D_12345 DevClassID:1 DevCatID:VKT7 TypeName:'" +
                                 Win1251("ВКТ-7-02P") + "' SerNum:12345 Version:'1.7'"),
            1u);
  // the description of the old database form
  const TArchiveIdentity id = Archive(r).GetArchiveIdentity(1);
  EXPECT_EQ(id.Description, Win1251("Схема:4 TV2"));
  EXPECT_EQ(id.TypeSet, 1u << atDay);
  EXPECT_EQ(id.HDevNumber, 1);
  EXPECT_EQ(Archive(r).GetArchiveIdentity(2).DevID, "");
}

TEST(VKT7Archive, WhichSourcesHaveAnArchive) {
  struct TCase {
    const char* Name;
    std::string Serial;
    uint8_t Version;
    bool TV2;
    bool Silent;
    const char* Sources;  // of TV1 and TV2
  };
  const TCase cases[] = {
      {"both", "00012345", 0x17, true, false, "11"},
      {"one thermal system", "00012345", 0x17, false, false, "10"},
      {"serial of one character", "00000000", 0x17, true, false, "00"},
      {"old firmware", "00012345", 0x16, true, false, "00"},
      {"not answering", "00012345", 0x17, true, true, "00"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSimVKT7Meter m = TSimVKT7Meter::Standard(kA, c.TV2);
    m.Serial = c.Serial;
    m.Version = c.Version;
    TVKT7Rig r("VKT7", ArchiveParams());
    r.Line.AddMeter(m);
    if (c.Silent) r.Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
    r.Rig.Poll();
    std::string sources;
    for (int i = 0; i < 2; ++i) sources += Archive(r).HasArchive(i) ? '1' : '0';
    EXPECT_EQ(sources, c.Sources);
    EXPECT_FALSE(Archive(r).HasArchive(2));
    EXPECT_EQ(r.Store().CountCalls("Reg_VDevice"),
              static_cast<size_t>(std::count(sources.begin(), sources.end(), '1')));
  }
}

TEST(VKT7Archive, FirstRecordTimesAreLimitedToWhatTheInstrumentKeeps) {
  struct TCase {
    int32_t Type;
    TDateTime Begin;
    TDateTime Start;
  };
  const TDateTime clock = At(2023, 3, 15, 12);
  const TCase cases[] = {
      {atHour, clock - 2000 / 24.0, clock - 1151 / 24.0},
      {atHour, clock - 1151 / 24.0, clock - 1151 / 24.0},
      {atHour, At(2023, 3, 1, 5), At(2023, 3, 1, 5)},
      {atDay, clock - 200, clock - 127},
      {atDay, At(2023, 1, 2), At(2023, 1, 2)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type);
    TSimVKT7Meter m = TSimVKT7Meter::Standard(kA);
    (c.Type == atHour ? m.BeginHour : m.BeginDay) = c.Begin;
    TVKT7Rig r("VKT7", kOneMeter);
    r.Line.AddMeter(m);
    r.Rig.Poll();
    TDateTime start = 0;
    EXPECT_TRUE(Archive(r).GetDateTimeFirstRecord(0, c.Type, start));
    EXPECT_EQ(DateTimeToMs(start), DateTimeToMs(c.Start));
    EXPECT_EQ(DateTimeToMs(Archive(r).GetDeviceClock(1)), DateTimeToMs(clock));
    EXPECT_FALSE(Archive(r).GetDateTimeFirstRecord(0, atMonth, start));
    EXPECT_FALSE(Archive(r).GetDateTimeFirstRecord(2, c.Type, start));
    EXPECT_EQ(Archive(r).GetDeviceClock(2), 0.0);
  }
}

TEST(VKT7Archive, HourAndDayRecordsOfEachThermalSystem) {
  TSimVKT7Meter m = TSimVKT7Meter::Standard(kA);
  m.Hours[TSimVKT7Line::Key(At(2023, 3, 15, 10))] = Record();
  m.Days[TSimVKT7Line::Key(At(2023, 3, 14))] = Record(100);
  m.Days[TSimVKT7Line::Key(At(2023, 3, 13))] = Record(200);
  TVKT7Rig r("VKT7", ArchiveParams({{"HOURARC", Variant(true)}}));
  r.Line.AddMeter(m);
  r.Store().Store("VKT7_VD0_12345", 1, At(2023, 3, 15, 9));
  r.Store().Store("VKT7_VD1_12345", 1, At(2023, 3, 15, 9));
  r.Store().Store("VKT7_VD0_12345", 2, At(2023, 3, 12));
  r.Store().Store("VKT7_VD1_12345", 2, At(2023, 3, 12));
  r.Rig.Poll();
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 1, At(2023, 3, 15, 10)), (TLines{"1=70", "2=50", "27=12.34", "55=1"}));
  EXPECT_EQ(Rows(r, "VKT7_VD1_12345", 1, At(2023, 3, 15, 10)), (TLines{"1=60", "2=40", "55=0"}));
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 2, At(2023, 3, 13)), (TLines{"1=72", "2=52", "27=14.34", "55=1"}));
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 2, At(2023, 3, 14)), (TLines{"1=71", "2=51", "27=13.34", "55=1"}));
  EXPECT_EQ(Rows(r, "VKT7_VD1_12345", 2, At(2023, 3, 14)), (TLines{"1=60", "2=40", "55=0"}));
  const TLines debug = r.Debug();
  EXPECT_EQ(Count(debug, "adr=5 reading hour archive TV0 for 15-03-2023 10:00:00"), 1u);
  EXPECT_EQ(Count(debug, "adr=5 reading day archive TV1 for 14-03-2023 00:00:00"), 1u);
  EXPECT_EQ(Count(debug, "adr=5 archive record read successfully, field[s] count: 4"), 3u);

  // the requests of one record: every archived element of the system
  r.Line.Edit(kA, [](TSimVKT7Meter& m) { m.Hours[TSimVKT7Line::Key(At(2023, 3, 15, 11))] = Record(); });
  r.Wire();
  r.Rig.Advance(3600 * 1000);
  r.Rig.Poll();
  const std::vector<std::string> sent = r.Wire();
  const std::vector<std::string> tv2 = {
      SelectType(kA, 0),
      WriteList(kA, Items({{15, 2}, {16, 2}, {22, 2}, {23, 2}, {24, 2}, {25, 4}, {26, 4}, {27, 4}, {28, 4}, {29, 4},
                           {30, 4}, {31, 2}, {32, 2}, {33, 4}, {34, 4}, {35, 4}, {36, 2}, {39, 4}, {40, 4}, {78, 1}})),
      Write(kA, 0x3FFB, 4, {15, 3, 23, 11}),
      Read(kA, 0x3FFE),
  };
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(sent.end() - 4, sent.end()), tv2);
  EXPECT_EQ(Rows(r, "VKT7_VD1_12345", 1, At(2023, 3, 15, 11)).size(), 3u);
}

TEST(VKT7Archive, MissingRecordsBusyAnswersAndFailures) {
  TSimVKT7Meter m = TSimVKT7Meter::Standard(kA, false);
  m.BeginHour = At(2023, 3, 15);
  m.Hours[TSimVKT7Line::Key(At(2023, 3, 15, 10))] = Record();
  TVKT7Rig r("VKT7", ArchiveParams({{"HOURARC", Variant(true)}, {"DAYARC", Variant(false)}}));
  r.Line.AddMeter(m);
  r.Store().Store("VKT7_VD0_12345", 1, At(2023, 3, 15, 8));
  r.Rig.Poll();
  // 09:00 is not in the instrument: an empty record; 10:00 is read
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 1, At(2023, 3, 15, 9)), (TLines{"empty"}));
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 1, At(2023, 3, 15, 10)).size(), 4u);
  EXPECT_EQ(Count(r.Debug(), "adr=5 hour archive record not found"), 1u);

  // busy once: read again; busy twice: the record waits for the next pass
  r.Line.Edit(kA, [](TSimVKT7Meter& m) { m.Hours[TSimVKT7Line::Key(At(2023, 3, 15, 11))] = Record(); });
  r.Rig.Advance(3600 * 1000);
  Pass(r.Line, 5);  // session, clock; type, list, date
  r.Line.Inject(TSimFaultKind::ErrorAnswer, 5, 0, 1);
  r.Rig.Poll();
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 1, At(2023, 3, 15, 11)).size(), 4u);
  EXPECT_EQ(Count(r.Debug(), "adr=5 answer with exception is accepted, code:5"), 0u);
  r.Line.ClearFaults();

  r.Line.Edit(kA, [](TSimVKT7Meter& m) { m.Hours[TSimVKT7Line::Key(At(2023, 3, 15, 12))] = Record(); });
  r.Rig.Advance(3600 * 1000);
  Pass(r.Line, 5);
  r.Line.Inject(TSimFaultKind::ErrorAnswer, 5, 0, 2);
  r.Rig.Poll();
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 1, At(2023, 3, 15, 12)).size(), 0u);
  EXPECT_EQ(Count(r.Debug(), "adr=5 answer with exception is accepted, code:5"), 1u);
  r.Line.ClearFaults();
  r.Rig.Advance(1000);
  r.Rig.Poll();
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 1, At(2023, 3, 15, 12)).size(), 4u);
}

TEST(VKT7Archive, AMissingDayIsBuiltFromItsHourRecords) {
  TSimVKT7Meter m = TSimVKT7Meter::Standard(kA, false);
  m.BeginHour = At(2023, 3, 13);
  m.BeginDay = At(2023, 3, 1);
  m.Dots[3] = 2;  // pressures
  // 14 March: no day record; hour records 0 .. 2 and 4 (3 is missing)
  const double t1[] = {7000, 7100, 7300, 0, 7400};
  const double v1[] = {100, 200, 0, 0, 300};  // weights of t1
  const double p1[] = {100, 200, 200, 0, 0};
  for (int h : {0, 1, 2, 4}) {
    TSimVKT7Meter::TValues r;
    r[0] = {t1[h], 0xC0};
    r[1] = {5000, 0xC0};
    r[3] = {v1[h], 0xC0};
    r[4] = {90, 0xC0};
    if (h < 3) r[9] = {p1[h], 0xC0};
    r[77] = {static_cast<double>(h == 2 ? 0x2A : 0x20), 0xC0};
    m.Hours[TSimVKT7Line::Key(At(2023, 3, 14, h))] = r;
  }
  TVKT7Rig r("VKT7", ArchiveParams());
  r.Line.AddMeter(m);
  r.Store().Store("VKT7_VD0_12345", 2, At(2023, 3, 13));
  r.Rig.Poll();
  // t1: (70 x 1 + 71 x 2 + 74 x 3) / 6 = 72.33; t2: 50; V: 6; p1: (1 + 2 + 2) / 3
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 2, At(2023, 3, 14)),
            (TLines{"1=72.33", "2=50", "27=6", "28=3.6", "10=1.67", "49=22.33", "55=1"}));
  const TLines debug = r.Debug();
  EXPECT_EQ(Count(debug, "adr=5 day archive record not found, try read hour records"), 1u);
  EXPECT_EQ(Count(debug, "adr=5 date/time of hour archive record write successfully, hour: 0"), 1u);
  EXPECT_EQ(Count(debug, "adr=5 hour archive record not found for hour: 3"), 1u);
  EXPECT_EQ(Count(debug, "adr=5 hour archive record not found for hour: 23"), 1u);
  EXPECT_EQ(Count(debug, "adr=5 archive record read successfully, field[s] count: 7"), 1u);
  const std::vector<std::string> sent = r.Wire();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), Write(kA, 0x3FFB, 4, {14, 3, 23, 4})), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), Write(kA, 0x3FFB, 4, {14, 3, 23, 23})), 1);
}

TEST(VKT7Archive, DayRulesRoundAveragesOfSeveralHoursOnly) {
  struct TCase {
    std::vector<double> Pressures;  // of hours 0, 1, ...
    uint8_t Dots;
    const char* Row;
  };
  const TCase cases[] = {
      {{100, 200, 200}, 2, "10=1.67"},
      {{12345}, 4, "10=1.2345"},
      {{12345, 12345}, 4, "10=1.23"},
      {{100, 300}, 2, "10=2"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Row);
    TSimVKT7Meter m = TSimVKT7Meter::Standard(kA, false);
    m.Dots[3] = c.Dots;
    m.BeginHour = At(2023, 3, 13);
    m.BeginDay = At(2023, 3, 1);
    for (size_t h = 0; h < c.Pressures.size(); ++h)
      m.Hours[TSimVKT7Line::Key(At(2023, 3, 14, static_cast<int>(h)))][9] = {c.Pressures[h], 0xC0};
    TVKT7Rig r("VKT7", ArchiveParams());
    r.Line.AddMeter(m);
    r.Store().Store("VKT7_VD0_12345", 2, At(2023, 3, 13));
    r.Rig.Poll();
    EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 2, At(2023, 3, 14)), (TLines{c.Row}));
  }
}

TEST(VKT7Archive, ADayBeforeTheFirstHourRecordStaysEmpty) {
  TSimVKT7Meter m = TSimVKT7Meter::Standard(kA, false);
  m.BeginHour = At(2023, 3, 13, 12);
  m.BeginDay = At(2023, 3, 1);
  TVKT7Rig r("VKT7", ArchiveParams());
  r.Line.AddMeter(m);
  r.Store().Store("VKT7_VD0_12345", 2, At(2023, 3, 12));
  r.Rig.Poll();
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 2, At(2023, 3, 13)), (TLines{"empty"}));
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 2, At(2023, 3, 14)), (TLines{"empty"}));
  const TLines debug = r.Debug();
  EXPECT_EQ(Count(debug, "adr=5 hour archive record not found, first hour record DT=13-03-2023 12:00:00"), 1u);
  // the 14th is later than the first hour record: its hours are asked
  EXPECT_EQ(Count(debug, "adr=5 hour archive record not found for hour: 0"), 1u);
}

TEST(VKT7Archive, ReportDaysCarryTheArchivedTotals) {
  struct TCase {
    const char* Name;
    uint8_t ReportDay;
    int Month, Day;  // the day record read (2022)
    bool Totals;
  };
  const TCase cases[] = {
      {"report day", 20, 11, 20, true},           {"another day", 20, 11, 21, false},
      {"31 in a 30-day month", 31, 11, 30, true}, {"31 in a 31-day month", 31, 12, 30, false},
      {"31 on the 31st", 31, 12, 31, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSimVKT7Meter m = TSimVKT7Meter::Standard(kA, false);
    m.ReportDay = c.ReportDay;
    const TDateTime day = At(2022, c.Month, c.Day);
    m.Days[TSimVKT7Line::Key(day)] = Record();
    m.Totals[TSimVKT7Line::Key(day)] = {{3, {123456, 0xC0}}, {4, {100, 0x50}}, {6, {7, 0x00}}, {0, {1, 0xC0}}};
    TVKT7Rig r("VKT7", ArchiveParams({{"ARCPRIORITY", Variant(int32_t{1})}}));
    r.Line.AddMeter(m);
    r.Store().Store("VKT7_VD0_12345", 2, day - 1);
    r.Rig.Poll();
    TLines want = {"1=70", "2=50", "27=12.34", "55=1"};
    if (c.Totals) want.insert(want.end(), {"5=1234.56", "6=1"});
    EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 2, day), want);
    EXPECT_EQ(Count(r.Debug(), "adr=5 report day: read archive of summators"), c.Totals ? 1u : 0u);
  }
}

TEST(VKT7Archive, TheLastHourOfAReportDayCarriesTheTotalsToo) {
  TSimVKT7Meter m = TSimVKT7Meter::Standard(kA, false);
  m.ReportDay = 14;
  m.Hours[TSimVKT7Line::Key(At(2023, 3, 14, 22))] = Record();
  m.Hours[TSimVKT7Line::Key(At(2023, 3, 14, 23))] = Record();
  m.Totals[TSimVKT7Line::Key(At(2023, 3, 14))] = {{3, {500, 0xC0}}};
  {
    TVKT7Rig r("VKT7", ArchiveParams({{"HOURARC", Variant(true)}, {"DAYARC", Variant(false)}}));
    r.Line.AddMeter(m);
    r.Store().Store("VKT7_VD0_12345", 1, At(2023, 3, 14, 21));
    r.Rig.Poll();
    EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 1, At(2023, 3, 14, 22)), (TLines{"1=70", "2=50", "27=12.34", "55=1"}));
    EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 1, At(2023, 3, 14, 23)), (TLines{"1=70", "2=50", "27=12.34", "55=1", "5=5"}));
  }
  // a report day without archived totals keeps the record's other fields
  m.Totals.clear();
  TVKT7Rig r("VKT7", ArchiveParams({{"HOURARC", Variant(true)}, {"DAYARC", Variant(false)}}));
  r.Line.AddMeter(m);
  r.Store().Store("VKT7_VD0_12345", 1, At(2023, 3, 14, 22));
  r.Rig.Poll();
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 1, At(2023, 3, 14, 23)), (TLines{"1=70", "2=50", "27=12.34", "55=1"}));
  EXPECT_EQ(Count(r.Debug(), "adr=5 archive itog record not found"), 1u);
}

TEST(VKT7Archive, AFailedRecordIsAskedAgainInTheNextPass) {
  TSimVKT7Meter m = TSimVKT7Meter::Standard(kA, false);
  m.Hours[TSimVKT7Line::Key(At(2023, 3, 15, 10))] = Record();
  TVKT7Rig r("VKT7", ArchiveParams({{"HOURARC", Variant(true)}, {"DAYARC", Variant(false)}}));
  r.Line.AddMeter(m);
  r.Store().Store("VKT7_VD0_12345", 1, At(2023, 3, 15, 9));
  // the first visit's seven requests and the record's type, list and date
  // pass; the record's values come with a bad check sum
  Pass(r.Line, 10);
  r.Line.Inject(TSimFaultKind::BadCheck);
  r.Rig.Poll();
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 1, At(2023, 3, 15, 10)).size(), 0u);
  EXPECT_EQ(Count(r.Debug(), "adr=5 incorrect check sum"), 1u);
  r.Rig.Advance(1000);
  r.Rig.Poll();
  EXPECT_EQ(Rows(r, "VKT7_VD0_12345", 1, At(2023, 3, 15, 10)).size(), 4u);
}

// Every 13th answer (a visit asks eight, a record four or eight, a day built
// from its hours fifty: the held one moves from request to request pass by
// pass) comes 2, 5 and 10 times the wait for it after its request, the
// answers behind it queued or overtaking it, for many passes; and every 11th
// 10 times the wait, overtaken, where a late answer comes in the answer time
// of a request whose own answer is held too. A read's answer names neither
// the register nor the data type and date selected, and here the current
// values, the current totals and the clock are all 12 bytes long: no value is
// shown and no record stored that a line without faults does not give, and
// records are still stored: every 7th answer held, at least half as many as
// without faults (TLateCounts).
TEST(VKT7Archive, LateAnswersNeverLandInAnotherRequest) {
  constexpr int kWaitMs = 450;  // TIMEOUT
  std::vector<TShownValue> channels;
  for (int e : {0, 1, 9, 3, 4, 44}) channels.push_back({dtDouble, ChannelAddr(0, e), 0});
  // hour and day records whose values tell them apart
  auto record = [](double Base) {
    TSimVKT7Meter::TValues v;
    v[0] = {7000 + Base, 0xC0};
    v[1] = {5000 + Base, 0xC0};
    v[3] = {100 + Base, 0xC0};
    v[22] = {6000 + Base, 0xC0};
    v[25] = {200 + Base, 0xC0};
    v[77] = {0x20, 0xC0};
    return v;
  };
  struct TCase {
    TLateRun Run;
    int Every;
  };
  std::vector<TCase> cases;
  for (const TLateRun& run : LateRunsAfterAClean()) cases.push_back({run, 13});
  cases.push_back({{10, true, "every 11th 10x the wait, overtaken"}, 11});
  for (const TLateRun& run : kLateRuns) cases.push_back({run, kCountEvery});
  std::map<std::string, std::vector<std::string>> clean;
  TLateCounts counts("VKT7");
  for (const auto& [run, every] : cases) {
    SCOPED_TRACE(run.Name);
    TSimVKT7Meter m = TSimVKT7Meter::Standard(kA);
    m.ReportDay = 13;
    m.BeginHour = At(2023, 3, 13);
    m.BeginDay = At(2023, 3, 1);
    m.Set(m.Current, 0, 7150);
    m.Set(m.Current, 1, 5120);
    m.Set(m.Current, 9, 612);
    m.Set(m.CurrentTotals, 3, 1234567);
    m.Set(m.CurrentTotals, 4, 7654321);
    // 15 March: hours 8, 10 and 11 (9 is missing); 14 March: no day record,
    // hours 0 .. 5 of it; 13 March a report day with its totals
    for (int h : {8, 10, 11}) m.Hours[TSimVKT7Line::Key(At(2023, 3, 15, h))] = record(h);
    for (int h = 0; h < 6; ++h) m.Hours[TSimVKT7Line::Key(At(2023, 3, 14, h))] = record(50 + 3 * h);
    m.Days[TSimVKT7Line::Key(At(2023, 3, 13))] = record(300);
    m.Totals[TSimVKT7Line::Key(At(2023, 3, 13))] = {{3, {123456, 0xC0}}, {25, {654321, 0xC0}}};
    TVKT7Rig r("VKT7", ArchiveParams({{"HOURARC", Variant(true)}, {"TIMEOUT", Variant(kWaitMs)}}));
    r.Line.AddMeter(m);
    for (const char* source : {"VKT7_VD0_12345", "VKT7_VD1_12345"}) {
      r.Store().Store(source, 1, At(2023, 3, 15, 7));
      r.Store().Store(source, 2, At(2023, 3, 12));
    }
    Want(r, {{dtDouble, ChannelAddr(0, 0)},
             {dtDouble, ChannelAddr(0, 1)},
             {dtDouble, ChannelAddr(0, 9)},
             {dtDouble, ChannelAddr(0, 3)},
             {dtDouble, ChannelAddr(0, 4)},
             {dtDouble, ChannelAddr(0, 44)}});
    if (run.Times == 0) {
      r.Rig.Poll();
      channels = ShownValues(r.Rig, channels);
    } else {
      HoldEveryNth(r.Line, every, kWaitMs, run);
    }
    int ok = 0;
    const std::vector<std::string> wrong =
        counts.Poll(r.Rig, run.Times == 0, 30, 1000, channels, &ok, [&] { return StoredRecords(r.Store()).size(); });
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    if (run.Times == 0 || every == kCountEvery)
      counts.Add(std::string(run.Name) + ", every " + std::to_string(every), 4);
    EXPECT_GT(ok, 0);
    if (run.Times == 0) clean = StoredRecords(r.Store());
    const std::vector<std::string> unlike = RecordsNotIn(r.Store(), clean);
    const size_t stored = StoredRecords(r.Store()).size();
    EXPECT_TRUE(unlike.empty()) << unlike.size() << " records unlike, first: " << unlike.front();
    EXPECT_GT(stored, 4u);  // more than the store had
    std::printf("VKT7 every %d, %s: %zu records stored, %d values shown\n", every, run.Name, stored, ok);
  }
  counts.Report();
  // hours 8 .. 10 and days 13, 14 of both thermal systems, and the four the store had
  EXPECT_EQ(clean.size(), 14u);
  // the 14th built from its hours
  EXPECT_EQ(clean["VKT7_VD0_12345 2 2023-03-14 00:00"], (std::vector<std::string>{"1=70.58", "27=9.45", "55=0"}));
}

// The report day's archived totals (type 3) and the current totals (type
// 5) are asked with the same element list, so their answers have one shape,
// and the report day's are 98.5 % of the current ones (a month's
// consumption). The report-day answer is held from the wait to 6 s late
// (20 ms steps), and the answer to the second reading of the current totals
// in the visit after (taken while the held answer may come) is held a
// minute: for some lateness the report-day answer comes in that reading's
// answer time, nothing behind it. The current totals are never shown as
// the report day's; they are shown.
TEST(VKT7Archive, TheReportDaysTotalsComingLateAreNeverShownAsTheCurrentTotals) {
  const std::vector<uint16_t> totals = {3, 4, 5, 6, 7, 8, 11, 12, 13, 17, 18};  // TV1's total elements
  int shown = 0;
  for (int late = 300; late <= 6000; late += 20) {
    SCOPED_TRACE(std::to_string(late) + " ms");
    TSimVKT7Meter m = TSimVKT7Meter::Standard(kA, false);
    m.ReportDay = 13;
    m.BeginDay = At(2023, 3, 1);
    m.Days[TSimVKT7Line::Key(At(2023, 3, 13))] = Record();
    TSimVKT7Meter::TValues reportDay;
    for (uint16_t e : totals) {
      m.Set(m.CurrentTotals, e, 1003000 + e);  // 10030.03 for element 3
      reportDay[e] = {987955.0 + e, 0xC0};     // 9879.58
    }
    m.Totals[TSimVKT7Line::Key(At(2023, 3, 13))] = reportDay;
    TVKT7Rig r("VKT7", ArchiveParams());
    r.Line.AddMeter(m);
    r.Store().Store("VKT7_VD0_12345", 2, At(2023, 3, 12));
    for (uint16_t e : totals) r.Rig.Channel(dtDouble, ChannelAddr(0, e));
    // the first visit asks ten, the day record four, the report day's
    // totals four (the 18th answer held); the next visit the session, then
    // type, list and values twice (the 25th answer held)
    r.Line.Inject({TSimFaultKind::Delay, late, 1, 1, 0, 17, 0});
    r.Line.Inject({TSimFaultKind::Delay, 60000, 1, 1, 0, 24, 0});
    for (int poll = 0; poll < 3; ++poll) {
      r.Rig.Advance(1000);
      r.Rig.Poll();
      if (r.Rig.ChannelState(dtDouble, ChannelAddr(0, 3)) != stOk) continue;
      ++shown;
      ASSERT_DOUBLE_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, 3)), 10030.03) << "poll " << poll;
    }
  }
  EXPECT_GT(shown, 0);
}

}  // namespace
