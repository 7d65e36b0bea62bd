// The VKT-5 heat computer driver (model key "VKT5") against simulated
// instruments on one line, in-process on the rig's fake clock (15 March 2023
// 12:00): the requests on the wire, the configuration read on the first
// visit (version, identity, archive dates, pipes), the values, totals,
// additional temperatures and clock written to the debug log, the answer
// checks and exception answers, the instrument list with its states,
// periods and information item, and the channels' values and states.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/line/nyl_device.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/win1251.h"
#include "sim/line/vkt5.h"
#include "tests/support/flaky_line.h"
#include "tests/support/hex_text.h"
#include "tests/support/meter_rig.h"

namespace {

using TLines = std::vector<std::string>;
using TVKT5Rig = TMeterRig<TSimVKT5Line>;

constexpr uint8_t kA = 5, kB = 6, kC = 7;

const TRigParams kOneMeter = {{"ADDR0", Variant(int32_t{kA})}};
// Every request once: the failures show at once.
const TRigParams kOneMeterNoRetry = {{"ADDR0", Variant(int32_t{kA})}, {"RETRY", Variant(int32_t{0})}};

std::string Read(uint8_t A, uint16_t Reg, uint16_t Count = 0) { return Hex(TSimVKT5Line::ReadFrame(A, Reg, Count)); }

bool Has(const TLines& Lines, const std::string& Text) {
  return std::find(Lines.begin(), Lines.end(), Text) != Lines.end();
}
size_t Count(const TLines& Lines, const std::string& Text) {
  return static_cast<size_t>(std::count(Lines.begin(), Lines.end(), Text));
}
std::string A5(const std::string& Text) { return "adr=5 " + Text; }

// The requests of a visit of the standard instrument after its first.
TLines ValueRequests(uint8_t A) {
  return {Read(A, 28), Read(A, 0x8000 + 28), Read(A, 56), Read(A, 0x8000 + 56), Read(A, 0x0300), Read(A, 0x0B00)};
}

TEST(VKT5, FirstVisitReadsTheConfigurationThenEveryVisitTheValues) {
  TVKT5Rig r("VKT5", kOneMeter);
  r.Line.AddMeter(TSimVKT5Meter::Standard(kA));
  r.Rig.Channel(dtFloat, ChannelAddr(0, 0)).Channel(dtDouble, ChannelAddr(0, 1)).Channel(dtLong, ChannelAddr(0, 2));
  EXPECT_EQ(r.Rig.Device().DeviceID, "VKT5");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400.0, 10.0);
  r.Rig.Start();
  EXPECT_EQ(r.Debug(), (TLines{"count of retry requests: 3", "found configuration for 1 VKT5 device[s] (RS485)"}));
  EXPECT_EQ(r.Info("vkt5"), "(none)");

  r.Rig.Poll();
  EXPECT_EQ(r.Line.LineEvents(), (TLines{"19200 8N1", "DTR/RTS on"}));
  TLines want = {"05 03 0E 00 00 01 87 66", Read(kA, 0x0F00), Read(kA, 0x1400), Read(kA, 0x0A00)};
  for (const std::string& v : ValueRequests(kA)) want.push_back(v);
  EXPECT_EQ(r.Wire(), want);
  TLines debug = {
      A5("date started of archive: 01-01-2023 00:00:00"), A5("date the end of archive: 15-03-2023 00:00:00"),
      A5("date reset of archive:   01-06-2022 00:00:00"), A5("thermal_system #1: " + Win1251("подача+обратка")),
      A5("thermal_system #2: " + Win1251("ГВС")),
  };
  for (int s = 3; s <= 8; ++s)
    debug.push_back(A5("thermal_system #" + std::to_string(s) + ": " + Win1251("не используется")));
  TLines values = {
      A5("-- thermal system=1 M=1.25 W=0.50 W1=0.25 W2=0.75"),
      A5("Pipe=1 T=70.50 P=6.00 M=1.25"),
      A5("Pipe=2 T=45.25 P=4.00 M=1.00"),
      A5("-- itog thermal system=1 M=1000.00 W=250.50 W1=200.00 W2=50.50"),
      A5("itog Pipe=1 T=0.00 P=0.00 M=1000.00"),
      A5("itog Pipe=2 T=0.00 P=0.00 M=990.00"),
      A5("-- thermal system=2 M=0.50 W=0.00 W1=0.00 W2=0.00"),
      A5("Pipe=1 T=55.00 P=3.50 M=0.50"),
      A5("-- itog thermal system=2 M=300.00 W=12.00 W1=0.00 W2=0.00"),
      A5("itog Pipe=1 T=0.00 P=0.00 M=300.00"),
  };
  for (int s = 3; s <= 8; ++s) values.push_back(A5("-- thermal system " + std::to_string(s) + " not used"));
  values.insert(values.end(), {A5("add temperature0 =5.50"), A5("add temperature1 =-2.25"),
                               A5("data read successfully, IntDateTime=15-03-2023 12:00:00")});
  debug.push_back(A5("version=1.02 model=3 ID=12345"));
  debug.insert(debug.end(), values.begin(), values.end());
  EXPECT_EQ(r.Debug(), debug);
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("vkt5"), "+");
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 1440.0, 10.0);  // one instrument: the round is done
  // The values are only logged: no channel is ever ready (its value would
  // be a made-up 0); each has the device's state.
  EXPECT_EQ(r.Rig.Value(dtFloat, ChannelAddr(0, 0)), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(r.Rig.Value(dtDouble, ChannelAddr(0, 1)), std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(r.Rig.Value(dtLong, ChannelAddr(0, 2)).empty());
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(3, 0)), stOk);
  EXPECT_FALSE(r.Rig.Ready(dtFloat, ChannelAddr(0, 0)));
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 1)));

  r.Line.Edit(kA, [](TSimVKT5Meter& m) { m.AddTemps = {1, 2, 3, 4, 5, 6, 7}; });  // the seventh is not kept
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), ValueRequests(kA));
  values.resize(values.size() - 3);
  for (int i = 0; i < 6; ++i)
    values.push_back(A5("add temperature" + std::to_string(i) + " =" + std::to_string(i + 1) + ".00"));
  values.push_back(A5("data read successfully, IntDateTime=15-03-2023 12:00:00"));
  EXPECT_EQ(r.Debug(), values);
  EXPECT_EQ(r.Line.LineEvents().size(), 3u);  // the mode is set once
}

TEST(VKT5, WithoutAddressesOneInstrumentOnRS232AtAddress255) {
  TVKT5Rig r("VKT5");
  r.Line.AddMeter(TSimVKT5Meter::Standard(255));
  r.Rig.Start();
  EXPECT_EQ(r.Debug(), (TLines{"count of retry requests: 3", "parameter[s] ADDRx not found, use address 255 (RS232)"}));
  r.Rig.Poll();
  EXPECT_EQ(r.Wire().front(), "FF 03 0E 00 00 01 93 3C");
  EXPECT_EQ(r.Info("vkt5"), "+");
}

TEST(VKT5, ParametersGiveTheListAndTheLineSpeed) {
  struct TCase {
    const char* Name;
    TRigParams Params;
    std::string Found;  // the list's debug line
    std::string Info;   // before the first visit
    std::string Mode;
  };
  TRigParams many;
  for (int n = 0; n < 18; ++n) many.push_back({"ADDR" + std::to_string(n), Variant(int32_t{n + 1})});
  const TCase cases[] = {
      {"zero is taken and ends",
       {{"ADDR0", Variant(int32_t{1})}, {"ADDR1", Variant(int32_t{0})}, {"ADDR2", Variant(int32_t{3})}},
       "found configuration for 2 VKT5 device[s] (RS485)",
       "??",
       "19200 8N1"},
      {"a gap ends",
       {{"ADDR0", Variant(int32_t{1})}, {"ADDR2", Variant(int32_t{3})}},
       "found configuration for 1 VKT5 device[s] (RS485)",
       "?",
       "19200 8N1"},
      {"at most 16", many, "found configuration for 16 VKT5 device[s] (RS485)", std::string(16, '?'), "19200 8N1"},
      {"300 baud",
       {{"SPEED", Variant(int32_t{300})}},
       "parameter[s] ADDRx not found, use address 255 (RS232)",
       "?",
       "300 8N1"},
      {"9600 baud",
       {{"SPEED", Variant(int32_t{9600})}},
       "parameter[s] ADDRx not found, use address 255 (RS232)",
       "?",
       "9600 8N1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVKT5Rig r("VKT5", c.Params);
    r.Rig.Start();
    EXPECT_EQ(r.Debug(), (TLines{"count of retry requests: 3", c.Found}));
    r.Rig.Poll();  // nobody answers
    EXPECT_EQ(r.Line.LineEvents().front(), c.Mode);
    EXPECT_EQ(r.Info("vkt5"), std::string(c.Info).replace(0, 1, 1, '-'));
  }
  // speeds not supported, a negative one and one from 2^31 up among them
  for (const double speed : {14400.0, -1.0, 3000000000.0}) {
    SCOPED_TRACE(speed);
    TVKT5Rig r("VKT5", {{"SPEED", Variant(speed)}, {"ADDR0", Variant(int32_t{0x100 + kA})}});
    r.Line.AddMeter(TSimVKT5Meter::Standard(kA));
    r.Rig.Start();
    EXPECT_EQ(r.Rig.OutOfRangeLines(),
              (TLines{"SPEED " + Variant(speed).AsString() + " is out of range, default 19200 used",
                      "ADDR0 261 is out of range, 5 used"}));
    EXPECT_EQ(r.Debug(), (TLines{"count of retry requests: 3", "ERROR: Not supported transfer rate",
                                 "found configuration for 1 VKT5 device[s] (RS485)"}));
    r.Rig.Poll();
    EXPECT_EQ(r.Line.LineEvents().front(), "19200 8N1");
    EXPECT_EQ(r.Wire().front(), Read(kA, 0x0E00, 1));  // the low byte of the address
  }
}

// One visit of an instrument whose answer to the version request is Answer
// (scripted), with RETRY=0: the debug line of the failure.
TEST(VKT5, AnswersAreCheckedAndAFailedVisitFailsTheInstrumentOnly) {
  struct TCase {
    const char* Name;
    TSimFault Fault;
    std::string Line;
  };
  const TCase cases[] = {
      {"silent", {TSimFaultKind::Silence}, "not answer SRRead()"},
      {"other address", {TSimFaultKind::WrongAddress, 9}, "answer from other device: 9"},
      {"bad check sum", {TSimFaultKind::BadCheck}, "incorrect check sum"},
      {"cut short", {TSimFaultKind::Truncate, 5}, "incomlete answer"},
      {"exception 0", {TSimFaultKind::ErrorAnswer, 0}, Win1251("выбранный тепловой ввод не используется") + "1"},
      {"exception 7", {TSimFaultKind::ErrorAnswer, 7}, Win1251("прибор не поддерживает данный запрос") + "8"},
      {"exception 9", {TSimFaultKind::ErrorAnswer, 9}, Win1251("доступ к записи настроек закрыт") + "10"},
      {"exception 10", {TSimFaultKind::ErrorAnswer, 10}, Win1251("неопределенная ошибка прибора") + "11"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // the first instrument is read, the second fails: the device stays 0
    TVKT5Rig r("VKT5",
               {{"ADDR0", Variant(int32_t{kB})}, {"ADDR1", Variant(int32_t{kA})}, {"RETRY", Variant(int32_t{0})}});
    r.Line.AddMeter(TSimVKT5Meter::Standard(kA));
    r.Line.AddMeter(TSimVKT5Meter::Standard(kB));
    r.Rig.Poll();
    r.Debug();
    r.Wire();
    r.Line.Inject(c.Fault);
    r.Rig.Poll();
    EXPECT_EQ(r.Wire(), (TLines{Read(kA, 0x0E00, 1)}));
    EXPECT_EQ(r.Debug(), (TLines{A5(c.Line)}));
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Info("vkt5"), "+-");
  }
  // a function byte that is neither 03h nor 83h
  TVKT5Rig r("VKT5", kOneMeterNoRetry);
  r.Line.Expect(Bytes(Read(kA, 0x0E00, 1)), {kA, 0x04, 0x02, 0x00, 0x12, 0x00, 0x00});
  r.Rig.Poll();
  EXPECT_TRUE(Has(r.Debug(), A5("strange function number: 4")));
  EXPECT_EQ(r.Info("vkt5"), "-");
}

TEST(VKT5, RequestsAreRepeatedSilentlyRetryTimes) {
  TVKT5Rig r("VKT5", {{"ADDR0", Variant(int32_t{kA})}, {"RETRY", Variant(int32_t{2})}});
  r.Line.AddMeter(TSimVKT5Meter::Standard(kA));
  r.Rig.Start();
  r.Debug();
  r.Line.Inject(TSimFaultKind::Silence, 0, 0, 2);
  r.Rig.Poll();
  TLines wire = r.Wire();
  EXPECT_EQ(Count(wire, Read(kA, 0x0E00, 1)), 3u);
  EXPECT_FALSE(Has(r.Debug(), A5("not answer SRRead()")));
  EXPECT_EQ(r.Info("vkt5"), "+");

  r.Line.Inject(TSimFaultKind::Silence, 0, 0, 3);
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), (TLines{Read(kA, 28), Read(kA, 28), Read(kA, 28)}));
  EXPECT_EQ(r.Debug(), (TLines{A5("not answer SRRead()")}));
  EXPECT_EQ(r.Info("vkt5"), "-");
}

TEST(VKT5, PipeConfigurationGivesTheThermalSystems) {
  struct TCase {
    const char* Name;
    std::vector<std::pair<uint8_t, uint8_t>> Pipes;  // pipes 1 .. as (system, type)
    TLines Lines;                                    // among the debug lines
    TLines Requests;                                 // values and totals read
  };
  const std::string used = Win1251("не используется");
  const TCase cases[] = {
      {"two supply pipes in system 1",
       {{1, 0}, {1, 0}, {1, 1}},
       {A5("unsupported configuration: more than one pipe of an identical type !!!"),
        A5("thermal_system #1: " + Win1251("подача+обратка")), A5("thermal_system #2: " + used)},
       {Read(kA, 28), Read(kA, 0x8000 + 28)}},
      {"system 9 and type 6",
       {{9, 0}, {3, 6}, {3, 5}},
       {A5("incorrect number of thermal system !!!"), A5("incorrect type of pipe !!!"),
        A5("thermal_system #3: " + Win1251("ХВС"))},
       {Read(kA, 84), Read(kA, 0x8000 + 84)}},
      {"every type in system 8",
       {{8, 5}, {8, 4}, {8, 3}, {8, 2}, {8, 1}, {8, 0}},
       {A5("thermal_system #8: " + Win1251("подача+обратка+ГВС+подпитка+СЭЭ+ХВС")), A5("thermal_system #1: " + used)},
       {Read(kA, 224), Read(kA, 0x8000 + 224)}},
      {"no pipes", {}, {A5("thermal_system #1: " + used), A5("-- thermal system 1 not used")}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSimVKT5Meter m = TSimVKT5Meter::Standard(kA);
    m.Pipes = {};
    for (size_t i = 0; i < c.Pipes.size(); ++i) m.Pipes[i] = {c.Pipes[i].first, c.Pipes[i].second};
    TVKT5Rig r("VKT5", kOneMeter);
    r.Line.AddMeter(m);
    r.Rig.Start();
    r.Debug();
    r.Rig.Poll();
    const TLines debug = r.Debug();
    for (const std::string& l : c.Lines) EXPECT_EQ(Count(debug, l), 1u) << l;
    TLines want = {Read(kA, 0x0E00, 1), Read(kA, 0x0F00), Read(kA, 0x1400), Read(kA, 0x0A00)};
    want.insert(want.end(), c.Requests.begin(), c.Requests.end());
    want.insert(want.end(), {Read(kA, 0x0300), Read(kA, 0x0B00)});
    EXPECT_EQ(r.Wire(), want);
    EXPECT_EQ(r.Info("vkt5"), "+");
  }
}

TEST(VKT5, IdentityAndVersion) {
  struct TCase {
    std::string Identity;
    uint8_t Version, Model;
    std::string Line;
  };
  const TCase cases[] = {
      {"0000000000000", 0x21, 7, "version=2.01 model=7 ID="},  // all '0': empty
      {"000A\x01"
       "0B0123456",
       0x1F, 0, "version=1.15 model=0 ID=A0B012345"},  // control bytes dropped
      {"1000000000000", 0x10, 255, "version=1.00 model=255 ID=1000000000000"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    TSimVKT5Meter m = TSimVKT5Meter::Standard(kA);
    m.Identity = c.Identity;
    m.Version = c.Version;
    m.Model = c.Model;
    TVKT5Rig r("VKT5", kOneMeter);
    r.Line.AddMeter(m);
    r.Rig.Poll();
    EXPECT_TRUE(Has(r.Debug(), A5(c.Line)));
  }
}

TEST(VKT5, ArchiveDates) {
  // empty: exception 5, its value 6; the request is repeated like any other
  TSimVKT5Meter m = TSimVKT5Meter::Standard(kA);
  m.ArchiveEmpty = true;
  TVKT5Rig r("VKT5", kOneMeter);
  r.Line.AddMeter(m);
  r.Rig.Start();
  r.Debug();
  r.Rig.Poll();
  EXPECT_EQ(Count(r.Wire(), Read(kA, 0x1400)), 4u);
  TLines debug = r.Debug();
  ASSERT_GE(debug.size(), 2u);
  EXPECT_EQ(debug.front(), A5("archive in the device is empty"));
  EXPECT_EQ(debug[1], A5("thermal_system #1: " + Win1251("подача+обратка")));
  EXPECT_EQ(r.Info("vkt5"), "+");

  // the same text on another request fails the visit
  m.ArchiveEmpty = false;
  m.Errors[0x0F00] = 5;
  TVKT5Rig e("VKT5", kOneMeterNoRetry);
  e.Line.AddMeter(m);
  e.Rig.Poll();
  EXPECT_TRUE(Has(e.Debug(), A5(Win1251("архив в приборе пуст") + "6")));
  EXPECT_EQ(e.Info("vkt5"), "-");

  // 20 bytes: no reset date; a date that is none is 0
  m = TSimVKT5Meter::Standard(kA);
  m.ArcReset.reset();
  m.ArcStart = 0;
  TVKT5Rig s("VKT5", kOneMeter);
  s.Line.AddMeter(m);
  s.Rig.Start();
  s.Debug();
  s.Rig.Poll();
  debug = s.Debug();
  ASSERT_GE(debug.size(), 3u);
  EXPECT_EQ(TLines(debug.begin(), debug.begin() + 3), (TLines{A5("date started of archive: 30-12-1899 00:00:00"),
                                                              A5("date the end of archive: 15-03-2023 00:00:00"),
                                                              A5("date reset of archive:   30-12-1899 00:00:00")}));
}

// An exception answer is read whole, its check bytes too, before the next
// request: an empty archive whose answer comes in two pieces leaves the
// pipe request its own answer. A check that does not match, or check bytes
// that never come, fail the request like any answer.
TEST(VKT5, AnExceptionAnswerIsReadWithItsCheck) {
  TSimVKT5Meter m = TSimVKT5Meter::Standard(kA);
  m.ArchiveEmpty = true;
  TVKT5Rig r("VKT5", kOneMeterNoRetry);
  r.Line.AddMeter(m);
  TSimFault split;
  split.Kind = TSimFaultKind::Split;
  split.Param = 3;
  split.Param2 = 5;
  split.After = 2;  // the third answer: the archive dates
  r.Line.Inject(split);
  r.Rig.Poll();
  TLines want = {Read(kA, 0x0E00, 1), Read(kA, 0x0F00), Read(kA, 0x1400), Read(kA, 0x0A00)};
  for (const std::string& v : ValueRequests(kA)) want.push_back(v);
  EXPECT_EQ(r.Wire(), want);
  EXPECT_TRUE(Has(r.Debug(), A5("archive in the device is empty")));
  EXPECT_EQ(r.Info("vkt5"), "+");

  const struct {
    const char* Name;
    std::vector<uint8_t> Answer;
    const char* Line;
  } cases[] = {
      {"check spoilt", {kA, 0x83, 0x02, 0x00, 0x00}, "incorrect check sum"},
      {"check missing", {kA, 0x83, 0x02}, "incomlete answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TVKT5Rig e("VKT5", kOneMeterNoRetry);
    e.Line.Expect(Bytes(Read(kA, 0x0E00, 1)), c.Answer);
    e.Rig.Poll();
    EXPECT_TRUE(Has(e.Debug(), A5(c.Line)));
    EXPECT_EQ(e.Info("vkt5"), "-");
  }
}

TEST(VKT5, ValuesAnswersWithAndWithoutPipeBlocks) {
  TSimVKT5Meter m = TSimVKT5Meter::Standard(kA);
  m.Values[1].Pipes.clear();  // 16 bytes: the system values only
  m.Values[1].Values = {2.5f, 3.75f, -1.5f, 100.0f};
  m.Totals[2].Pipes.push_back({1.0f, 2.0f, 3.0f});  // 40 bytes: two blocks
  TVKT5Rig r("VKT5", kOneMeter);
  r.Line.AddMeter(m);
  r.Rig.Poll();
  const TLines debug = r.Debug();
  auto at = std::find(debug.begin(), debug.end(), A5("-- thermal system=1 M=2.50 W=3.75 W1=-1.50 W2=100.00"));
  ASSERT_TRUE(at != debug.end() && at + 1 != debug.end());
  EXPECT_EQ(*(at + 1), A5("-- itog thermal system=1 M=1000.00 W=250.50 W1=200.00 W2=50.50"));
  EXPECT_FALSE(Has(debug, A5("Pipe=1 T=70.50 P=6.00 M=1.25")));
  EXPECT_TRUE(Has(debug, A5("itog Pipe=1 T=0.00 P=0.00 M=300.00")));
  EXPECT_TRUE(Has(debug, A5("itog Pipe=2 T=1.00 P=2.00 M=3.00")));
}

TEST(VKT5, ShortAnswersFailAsIncompleteWithoutReadingPastThem) {
  struct TCase {
    uint16_t Reg;
    size_t Size;
  };
  const TCase cases[] = {{0x0E00, 1}, {0x0F00, 16}, {0x1400, 19}, {0x0A00, 55}, {28, 15}, {0x8000 + 56, 15}, {28, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Reg);
    TSimVKT5Meter m = TSimVKT5Meter::Standard(kA);
    m.Sizes[c.Reg] = c.Size;
    TVKT5Rig r("VKT5", kOneMeterNoRetry);
    r.Line.AddMeter(m);
    r.Rig.Poll();
    EXPECT_EQ(r.Wire().back(), Read(kA, c.Reg, c.Reg == 0x0E00 ? 1 : 0));
    EXPECT_EQ(r.Debug().back(), A5("incomlete answer"));
    EXPECT_EQ(r.Info("vkt5"), "-");
  }
}

TEST(VKT5, TheClockAnswerHasTenBytes) {
  TSimVKT5Meter m = TSimVKT5Meter::Standard(kA);
  m.ClockOffset = 1.5 / 24;
  TVKT5Rig r("VKT5", kOneMeter);
  r.Line.AddMeter(m);
  r.Rig.Poll();
  EXPECT_EQ(r.Debug().back(), A5("data read successfully, IntDateTime=15-03-2023 13:30:00"));
  r.Line.Edit(kA, [](TSimVKT5Meter& m) { m.ClockBytes = std::vector<uint8_t>{0x07, 0xE7, 0, 3, 0, 15, 0, 13, 0}; });
  r.Rig.Poll();
  EXPECT_EQ(r.Debug().back(), A5("wrong size of answer datetime"));
  EXPECT_EQ(r.Info("vkt5"), "-");
  EXPECT_EQ(r.Rig.State(), stOk);
}

// A clock answer refused for its size while the first asking's answer is
// held (RETRY 1: asked twice) may be that answer, come late: the second
// asking is given up as well, and both answers stay outstanding, either of
// which may still come. On a line with nothing outstanding a refused answer
// is the asking's own, damaged, and nothing stays (the test above).
TEST(VKT5, AClockAnswerRefusedWhileTheFirstAskingIsHeldLeavesBothOutstanding) {
  TSimVKT5Meter m = TSimVKT5Meter::Standard(kA);
  m.ClockBytes = std::vector<uint8_t>{0x07, 0xE7, 0, 3, 0, 15, 0, 13, 0};
  TVKT5Rig r("VKT5", {{"ADDR0", Variant(int32_t{kA})}, {"RETRY", Variant(int32_t{1})}});
  r.Line.AddMeter(m);
  const TSimBytes clock = TSimVKT5Line::ReadFrame(kA, 0x0B00);
  bool held = false;
  r.Line.SetAnswerPlan([&](const TSimBytes& R, int64_t, TSimFault& F) {
    if (held || R != clock) return false;
    held = true;
    F.Kind = TSimFaultKind::Delay;
    F.Param = 60000;  // past the poll
    F.Param2 = 1;     // the repeat's answer overtakes it
    return true;
  });
  r.Rig.Poll();
  ASSERT_TRUE(held);
  EXPECT_EQ(r.Debug().back(), A5("wrong size of answer datetime"));
  EXPECT_EQ(dynamic_cast<TNYLDevice&>(r.Rig.Device()).AnswersOutstanding(), 2u);
}

TEST(VKT5, LineFailuresPutTheDeviceInError) {
  TVKT5Rig r("VKT5", {{"ADDR0", Variant(int32_t{kA})}, {"ADDR1", Variant(int32_t{kB})}});
  r.Line.AddMeter(TSimVKT5Meter::Standard(kA));
  r.Line.AddMeter(TSimVKT5Meter::Standard(kB));
  TFlakyLine& line = r.FailingLine();
  r.Rig.Start();
  r.Debug();
  // the mode cannot be set: the instrument stays the current one
  line.ModeFails = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Debug(), (TLines{"can't set NYLD mode"}));
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Info("vkt5"), "**");
  EXPECT_EQ(r.Rig.ChannelState(dtFloat, ChannelAddr(0, 0)), stError);
  line.ModeFails = false;
  r.Rig.Poll();
  EXPECT_EQ(r.Wire().front(), Read(kA, 0x0E00, 1));
  EXPECT_EQ(r.Info("vkt5"), "+?");
  // sending fails, then the purge: the device is in error, the visit moves on
  r.Debug();
  line.SendFails = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Debug(), (TLines{"adr=6 can't send request"}));
  EXPECT_EQ(r.Rig.State(), stError);
  EXPECT_EQ(r.Info("vkt5"), "**");
  line.SendFails = false;
  line.PurgeFails = true;
  r.Rig.Poll();
  EXPECT_EQ(r.Debug(), (TLines{A5("can't reset buffer")}));
  line.PurgeFails = false;
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Info("vkt5"), "++");
}

TEST(VKT5, ARoundSpreadsThePeriodOverTheInstruments) {
  TVKT5Rig r("VKT5", {{"ADDR0", Variant(int32_t{kA})},
                      {"ADDR1", Variant(int32_t{kB})},
                      {"ADDR2", Variant(int32_t{kC})},
                      {"PERIOD", Variant(6.0)}});
  for (uint8_t a : {kA, kB, kC}) r.Line.AddMeter(TSimVKT5Meter::Standard(a));
  for (int i = 0; i < 2; ++i) {
    r.Rig.Poll();
    EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 86400.0, 10.0);
  }
  r.Rig.Poll();
  EXPECT_DOUBLE_EQ(r.Rig.Device().Period * 1440.0, 2.0);
  EXPECT_EQ(r.Info("vkt5"), "+++");
  r.Wire();
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), ValueRequests(kA));  // back to the first, configured already
}

}  // namespace
