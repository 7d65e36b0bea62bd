// The TERM-02 (old firmware) driver through the meter rig, against simulated
// meters on an in-process line, on the rig's fake clock (15 March 2023,
// 12:00): the meter list, the read-mode requests on the wire, the current
// block and its three-byte floats, the retries with their error count, the
// not-connected values, the meter clock and its midnight snapshot, and the
// day archive with its slot dates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/channels/channel_value.h"
#include "framework/archive/archive_device.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/win1251.h"
#include "sim/line/t02old.h"
#include "tests/support/fake_store_rows.h"
#include "tests/support/flaky_line.h"
#include "tests/support/late_answers.h"
#include "tests/support/meter_rig.h"

namespace {

using TT02Rig = TMeterRig<TSimT02Line>;

const TRigParams kMeterAF = {{"ADDR0", Variant(int32_t{0xAF})}};
// Read mode for meter 00AFh: "09 08 30 30 3A 3F" in one frame, which the
// simulated line takes as a cancel (09) and the selection (08 and digits).
const std::vector<std::string> kSelectAF = {"09", "08 30 30 3A 3F"};

std::vector<std::string> Plus(std::vector<std::string> A, const std::vector<std::string>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// The requests of one configuration byte, of a clock register.
std::vector<std::string> Config(const char* Digits) { return {"1B 03", Digits}; }
std::vector<std::string> Clock(const char* Digits) { return {"1B 01", Digits}; }

std::vector<std::string> ConfigRead() {
  std::vector<std::string> w = Plus({"B1 00"}, kSelectAF);
  for (const char* a : {"30 30", "37 3B", "30 31", "30 32", "36 35", "36 36", "36 37"}) w = Plus(w, Config(a));
  w.push_back("1B 00");
  return w;
}
std::vector<std::string> ClockRead() {
  std::vector<std::string> w = Plus({"B1 00"}, kSelectAF);
  w = Plus(w, Config("30 31"));
  for (const char* a : {"30 32", "30 33", "30 34", "30 35", "30 36"}) w = Plus(w, Clock(a));
  w.push_back("1B 00");
  return w;
}
const std::vector<std::string> kBlockRead = {"B1 00", "09", "08 30 30 3A 3F", "1B 0B", "08", "1B 00"};

size_t Count(const std::vector<std::string>& Lines, const std::string& Line) {
  return static_cast<size_t>(std::count(Lines.begin(), Lines.end(), Line));
}

TArchiveDevice& Archive(TT02Rig& R) { return dynamic_cast<TArchiveDevice&>(R.Rig.Device()); }

TEST(T02OLD, FirstPollReadsConfigurationClockAndValues) {
  TT02Rig r("T02OLD", kMeterAF);
  TSimT02Meter m = TSimT02Meter::Typical(0xAF);
  m.Values[0] = 1.0;   // 41 80 00
  m.Values[1] = -1.0;  // C1 80 00
  r.Line.AddMeter(m);
  r.WantAll(0, 16);
  r.Rig.Start();
  EXPECT_EQ(r.Debug(), std::vector<std::string>{Win1251("Обнаружена конфигурация для 1 устройств(а) ТЕРМ-02-old.")});
  EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), Plus(Plus(ConfigRead(), ClockRead()), kBlockRead));
  EXPECT_EQ(r.Line.LineEvents(), std::vector<std::string>{"9600 8N1"});
  const std::pair<int, double> want[] = {{0, 1.0}, {1, -1.0}, {2, 20.5}, {7, 70.5}, {15, 150.5}};
  for (const auto& [v, value] : want) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, v)));
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, v)), stOk);
    EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(0, v)), value);
  }
  EXPECT_EQ(r.Rig.Device().GetDataSize(dtFloat), 0);
  EXPECT_EQ(r.Info("ErrCnt"), "(none)");
  const std::vector<std::string> d = r.Debug();
  for (const std::string& line :
       {Win1251("Запрос конфигурации устройства"), std::string("Going to get device time"), std::string("Success!"),
        std::string("midnight_date=16-3-23"), std::string("midnight=16-3-23 00:00:00"),
        std::string("midnight_set=true"),
        Win1251("Текущие данные для архивов не прочитаны: midnight_set=true, midnight_date=16-3-23, "
                "midnight=16-3-23 00:00:00"),
        Win1251("Текущие данные прочитаны успешно.")})
    EXPECT_EQ(Count(d, line), 1u) << line;

  // the configuration and the clock once; then the block alone
  r.Rig.Poll();
  EXPECT_EQ(r.Wire(), kBlockRead);
}

// With PACKETDEBUG every frame goes to the debug log as it was sent and
// received: read mode is B1 00, then 09 08 and the address digits in one
// frame, answered by 06.
TEST(T02OLD, PacketDebugShowsTheFrames) {
  TT02Rig r("T02OLD", {{"ADDR0", Variant(int32_t{0xAF})}, {"PACKETDEBUG", Variant(true)}});
  r.Line.AddMeter(TSimT02Meter::Typical(0xAF));
  r.Rig.Poll();
  const std::vector<std::string> d = r.Debug();
  ASSERT_GE(d.size(), 4u);  // after the meter list's line
  EXPECT_EQ(d[1], "OUT[2]: B1 00 ");
  EXPECT_EQ(d[2], "OUT[6]: 09 08 30 30 3A 3F ");
  EXPECT_EQ(d[3], "IN[1]: 06 ");
  EXPECT_EQ(Count(d, "OUT[2]: 1B 0B "), 1u);
  EXPECT_EQ(Count(d, "OUT[2]: 1B 03 "), 7u + 1u);  // the configuration, the clock's year
}

TEST(T02OLD, MeterList) {
  struct TCase {
    const char* Name;
    TRigParams Params;
    std::vector<std::string> Selects;  // the selection of the first polls, one per poll
    const char* Warning = "";          // the warning line of a value out of range
  } cases[] = {
      {"no ADDR0: address 0", {}, {"08 30 30 30 30", "08 30 30 30 30"}},
      {"ADDR0 = 0", {{"ADDR0", Variant(int32_t{0})}, {"ADDR1", Variant(int32_t{5})}}, {"08 30 30 30 30"}},
      {"the low 16 bits",
       {{"ADDR0", Variant(int32_t{70000})}},
       {"08 31 31 37 30"},
       "ADDR0 70000 is out of range, 4464 used"},
      {"a wide address among others: every meter is polled",
       {{"ADDR0", Variant(int32_t{5})}, {"ADDR1", Variant(int32_t{113886})}, {"ADDR2", Variant(int32_t{3})}},
       {"08 30 30 30 35", "08 3B 3C 3D 3E", "08 30 30 30 33", "08 30 30 30 35"},
       "ADDR1 113886 is out of range, 48350 used"},
      {"0 is taken and ends",
       {{"ADDR0", Variant(int32_t{0xABCD})}, {"ADDR1", Variant(int32_t{0})}, {"ADDR2", Variant(int32_t{3})}},
       {"08 3A 3B 3C 3D", "08 30 30 30 30", "08 3A 3B 3C 3D"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TT02Rig r("T02OLD", c.Params);  // no meter answers: each poll makes four attempts
    for (const std::string& select : c.Selects) {
      r.Rig.Poll();
      const std::vector<std::string> w = r.Wire();
      ASSERT_GE(w.size(), 3u);
      EXPECT_EQ(w[2], select);
    }
    EXPECT_EQ(r.Rig.OutOfRangeLines(), *c.Warning ? std::vector<std::string>{c.Warning} : std::vector<std::string>{});
  }
  // at most 15 meters
  TRigParams many;
  for (int n = 0; n < 17; ++n) many.emplace_back("ADDR" + std::to_string(n), Variant(int32_t{n + 1}));
  TT02Rig r("T02OLD", many);
  r.Rig.Start();
  EXPECT_EQ(r.Debug(), std::vector<std::string>{Win1251("Обнаружена конфигурация для 15 устройств(а) ТЕРМ-02-old.")});
}

// A block answer one byte short fails the attempt after a 09; four attempts,
// the message after the last, and each failed attempt counted.
TEST(T02OLD, AShortBlockFailsEveryAttempt) {
  TT02Rig r("T02OLD", kMeterAF);
  r.Line.AddMeter(TSimT02Meter::Typical(0xAF));
  TSimBytes shortBlock(130, 0x30);
  shortBlock[0] = 0x06;
  r.Line.Expect({0x1B, 0x0B}, shortBlock);
  r.Rig.Channel(dtDouble, ChannelAddr(0, 0));
  r.Rig.Poll();
  const std::vector<std::string> w = r.Wire();
  EXPECT_EQ(Count(w, "1B 0B"), 4u);
  for (size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == "1B 0B") {
      EXPECT_EQ(w[i + 1], "09");
    }
  EXPECT_EQ(w.back(), "09");
  EXPECT_EQ(Count(w, "08"), 0u);
  const std::vector<std::string> d = r.Debug();
  const std::string message = Win1251("Ошибка обмена: пришли неверные данные.");
  EXPECT_EQ(Count(d, message), 1u);
  EXPECT_EQ(d.back(), message);
  EXPECT_EQ(r.Info("ErrCnt"), "4");
  EXPECT_TRUE(r.Rig.Ready(dtDouble, ChannelAddr(0, 0)));
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stFailure);
  r.Rig.Poll();
  EXPECT_EQ(r.Info("ErrCnt"), "8");
}

TEST(T02OLD, ReadModeErrorsAndTransportErrors) {
  struct TCase {
    const char* Name;
    TSimBytes SelectAnswer;  // none: the meter's own
    bool SendFails;
    std::string Message;
    uint8_t State;
  } cases[] = {
      {"no answer",
       {},
       false,
       "Ошибка обмена при переводе устройства в режим чтения: пришло неверное количество байтов: 0 (ожидалось 1)",
       stFailure},
      {"a wrong byte",
       {0x15},
       false,
       "Ошибка обмена при переводе устройства в режим чтения: пришли неверные данные: 21 (ожидалось 6)",
       stFailure},
      {"nothing can be sent", {}, true, "Ошибка при передаче данных. ", stError},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TT02Rig r("T02OLD", kMeterAF);
    // without an answer of its own the meter is elsewhere
    r.Line.AddMeter(TSimT02Meter::Typical(c.SelectAnswer.empty() && !c.SendFails ? 0xB0 : 0xAF));
    if (!c.SelectAnswer.empty()) r.Line.Expect({0x08, 0x30, 0x30, 0x3A, 0x3F}, c.SelectAnswer);
    if (c.SendFails) r.FailingLine().SendFails = true;
    r.Rig.Poll();
    const std::vector<std::string> d = r.Debug();
    EXPECT_EQ(Count(d, Win1251(c.Message)), 1u);
    EXPECT_EQ(r.Info("ErrCnt"), "4");
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), c.State);
    EXPECT_EQ(r.Rig.State(), c.State);  // the only meter
  }
}

TEST(T02OLD, Values7And8ExistOnlyWhenTheMeterSaysSo) {
  for (uint8_t flag : {uint8_t{0xAA}, uint8_t{0x00}, uint8_t{0xAB}}) {
    SCOPED_TRACE(static_cast<int>(flag));
    TT02Rig r("T02OLD", kMeterAF);
    TSimT02Meter m = TSimT02Meter::Typical(0xAF);
    m.Area3[0x7B] = flag;
    r.Line.AddMeter(m);
    r.Rig.Poll();
    const uint8_t want = flag == 0xAA ? stOk : stNotConnected;
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 6)), stOk);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 7)), want);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 8)), want);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 9)), stOk);
    EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(1, 0)), r.Rig.State());
    EXPECT_FALSE(r.Rig.Ready(dtDouble, ChannelAddr(1, 0)));
  }
}

// The meter's clock: the year from area-3 byte 01h and the two bits of the
// day register; an impossible clock raises.
TEST(T02OLD, MeterClock) {
  TT02Rig r("T02OLD", kMeterAF);
  TSimT02Meter m = TSimT02Meter::Typical(0xAF, 0x0314);                 // base year 20
  m.ClockBytes = std::array<uint8_t, 5>{0x56, 0x34, 0x12, 0xD4, 0x02};  // 14th, year bits 3, February
  r.Line.AddMeter(m);
  r.Rig.Start();
  EXPECT_EQ(Archive(r).GetDeviceClock(0), EncodeDateTime(2023, 2, 14, 12, 34, 56, 0));
  r.Line.Edit(0xAF, [](TSimT02Meter& x) { x.ClockBytes = std::array<uint8_t, 5>{0x00, 0x00, 0x00, 0x32, 0x03}; });
  EXPECT_ANY_THROW(Archive(r).GetDeviceClock(0));  // the 32nd
  // no answer: eight attempts, then 0
  r.Line.Inject(TSimFaultKind::Silence, 0, 0, -1);
  r.Debug();
  EXPECT_EQ(Archive(r).GetDeviceClock(0), 0.0);
  EXPECT_EQ(Count(r.Debug(), "Too many failures."), 1u);
}

// The month register holds two BCD digits: October to December have a tens
// digit; a month that does not exist raises.
TEST(T02OLD, MeterClockMonthsOfTwoDigits) {
  const struct {
    uint8_t Register;
    int Month;  // 0: raises
  } cases[] = {{0x09, 9}, {0x10, 10}, {0x11, 11}, {0x12, 12}, {0x13, 0}, {0x00, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Register));
    TT02Rig r("T02OLD", kMeterAF);
    TSimT02Meter m = TSimT02Meter::Typical(0xAF, 0x0314);                       // base year 20
    m.ClockBytes = std::array<uint8_t, 5>{0x56, 0x34, 0x12, 0xD4, c.Register};  // 14th, year bits 3
    r.Line.AddMeter(m);
    r.Rig.Start();
    if (c.Month == 0) {
      EXPECT_ANY_THROW(Archive(r).GetDeviceClock(0));
    } else {
      EXPECT_EQ(Archive(r).GetDeviceClock(0), EncodeDateTime(2023, c.Month, 14, 12, 34, 56, 0));
    }
  }
  // a meter whose clock is in October is read
  TT02Rig r("T02OLD", kMeterAF);
  TSimT02Meter m = TSimT02Meter::Typical(0xAF, 0x0314);
  m.ClockBytes = std::array<uint8_t, 5>{0x56, 0x34, 0x12, 0xD4, 0x10};
  r.Line.AddMeter(m);
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
  EXPECT_EQ(r.Info("ErrCnt"), "(none)");
}

// The line notes, whenever a frame is sent, how long ago the last byte came
// in (when one came since the frame before).
class TGapLine : public TFlakyLine {
 public:
  using TFlakyLine::TFlakyLine;
  bool ReceiveByte(uint8_t& B) override {
    if (!TFlakyLine::ReceiveByte(B)) return false;
    FLast = MonoMs();
    FFresh = true;
    return true;
  }
  bool Send(const uint8_t* Buf, uint16_t Len) override {
    if (FFresh) Gaps.push_back(MonoMs() - FLast);
    FFresh = false;
    return TFlakyLine::Send(Buf, Len);
  }
  std::vector<uint64_t> Gaps;

 private:
  uint64_t FLast = 0;
  bool FFresh = false;
};

// An old meter gets 50 ms after its answer before the next command.
TEST(T02OLD, TheMeterRestsAfterEachAnswer) {
  TT02Rig r("T02OLD", kMeterAF);
  r.Line.AddMeter(TSimT02Meter::Typical(0xAF));
  TGapLine& line = r.FailingLine<TGapLine>();
  r.Rig.Poll();
  ASSERT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(0, 0)), stOk);
  ASSERT_FALSE(line.Gaps.empty());
  EXPECT_GE(*std::min_element(line.Gaps.begin(), line.Gaps.end()), 50u);
}

// ---- the day archive ----

class T02Archive : public ::testing::Test {
 protected:
  static TDateTime March(int Day) { return EncodeDate(2023, 3, Day); }
  // The fields of a record as "paramid=value".
  static std::vector<std::string> Fields(const TARCRecord& Rec) {
    std::vector<std::string> out;
    for (const auto& f : Rec) out.push_back(std::to_string(f->ParamID) + "=" + std::to_string(f->AsDouble()));
    return out;
  }
  void SetUp() override {
    TSimT02Meter m = TSimT02Meter::Typical(0xAF);
    m.SetDay(0, 2023, 3, 15, 7, {1, 2, 3, 4, 4, 6});
    m.SetDay(1, 2023, 3, 16, 8, {1, 2, 3, 4, 8, 6});
    m.SetDay(2, 2023, 0, 0, 9, {1, 2, 3, 4, 0, 6});  // month and day 0: 1 January
    R.Line.AddMeter(m);
  }
  TT02Rig R{"T02OLD", kMeterAF};
};

TEST_F(T02Archive, RecordsAndTheMidnightSnapshot) {
  // the fields of the record of 16 March (energy / 4.1868)
  const std::vector<std::string> day16 = {"27=1.000000", "28=2.000000", "1=3.000000",  "2=4.000000",
                                          "30=1.910767", "32=6.000000", "16=2.500000", "29=8.000000"};
  R.Rig.Poll();
  EXPECT_TRUE(Archive(R).HasArchive(0));
  TARCRecord before;
  ASSERT_TRUE(Archive(R).GetArchiveRecord(0, atDay, March(16) + 0.5, before));
  EXPECT_EQ(Fields(before), day16);
  const std::vector<std::string> d = R.Debug();
  EXPECT_EQ(Count(d, "Reading archive dates:"), 1u);
  EXPECT_EQ(Count(d, "0: 15-3-23"), 1u);
  EXPECT_EQ(Count(d, "2: 1-1-23"), 1u);
  EXPECT_EQ(Count(d, "Archive requested for 16-3-23: success"), 1u);
  EXPECT_EQ(Count(d, "Adding current values to archives: failed. midnight_set=true, midnight_date=16-3-23, DT=16-3-23"),
            1u);

  // the first poll after the meter's midnight takes the snapshot; the
  // record of the new day carries it, the one before does not
  R.Rig.Advance((12 * 3600 + 60) * 1000);
  R.Rig.Poll();
  EXPECT_EQ(Count(R.Debug(), Win1251("Текущие данные для архивов прочитаны успешно для 16-3-23")), 1u);
  TARCRecord rec16;
  ASSERT_TRUE(Archive(R).GetArchiveRecord(0, atDay, March(16), rec16));
  EXPECT_EQ(Fields(rec16), Plus(day16, {"9=66051.000000", "8=140.500000", "5=100.500000", "6=110.500000"}));
  EXPECT_EQ(Count(R.Debug(), "Adding current values to archives: success."), 1u);
  TARCRecord rec15;
  ASSERT_TRUE(Archive(R).GetArchiveRecord(0, atDay, March(15), rec15));
  EXPECT_EQ(Fields(rec15)[4], "30=0.955384");
  EXPECT_EQ(rec15.Count(), 8u);
  // the dates are not read again within 0.1 day
  EXPECT_EQ(Count(R.Debug(), "Reading archive dates:"), 0u);

  TARCRecord jan;
  ASSERT_TRUE(Archive(R).GetArchiveRecord(0, atDay, EncodeDate(2023, 1, 1), jan));
  EXPECT_EQ(jan.Count(), 8u);
  TARCRecord none;
  ASSERT_TRUE(Archive(R).GetArchiveRecord(0, atDay, March(14), none));
  EXPECT_EQ(none.Count(), 0u);
  EXPECT_EQ(Count(R.Debug(), "Archive requested for 14-3-23: not found"), 1u);
}

// Through the archive pass: every meter is a hardware device of its own,
// and a day without a slot is stored as an empty record.
TEST(T02OLD, ArchivePassRegistersEveryMeter) {
  TT02Rig r("T02OLD",
            {{"ADDR0", Variant(int32_t{0xAF})}, {"ADDR1", Variant(int32_t{0xB0})}, {"USEARCHIVES", Variant(true)}});
  TSimT02Meter a = TSimT02Meter::Typical(0xAF, 0x0314), b = TSimT02Meter::Typical(0xB0, 0x0414);
  a.SetDay(0, 2023, 3, 14, 1, {1, 2, 3, 4, 5, 6});
  r.Line.AddMeter(a);
  r.Line.AddMeter(b);
  r.Store().Store("TERM02_VD1_788", 2, EncodeDate(2023, 3, 13));
  r.Store().Store("TERM02_VD1_1044", 2, EncodeDate(2023, 3, 13));
  r.Rig.Poll();
  r.Rig.Poll();
  EXPECT_EQ(r.Store().CountCalls("Reg_Device TERM02_D_788"), 1u);
  EXPECT_EQ(r.Store().CountCalls("Reg_Device TERM02_D_1044"), 1u);
  EXPECT_EQ(r.Store().CountCalls("WriteAttribute TERM02_VD1_788 11=1 14=175 10=" + Win1251("Открытая") + " 15=2-0"),
            1u);
  auto rows = [&](const std::string& Dev) {
    std::vector<std::optional<double>> out;
    for (const auto& row : r.Store().Data)
      if (row.DevID == Dev && DateTimeToMs(row.Time) == DateTimeToMs(EncodeDate(2023, 3, 14))) out.push_back(row.Val);
    return out;
  };
  EXPECT_EQ(rows("TERM02_VD1_788").size(), 8u);
  EXPECT_EQ(rows("TERM02_VD1_1044"), std::vector<std::optional<double>>{std::nullopt});
}

// The meter writes the slot of a day at its midnight. Slot dates read an
// hour before that midnight lack the day; when the reader asks for it half
// an hour after midnight, within 0.1 day of that read, the dates are read
// again and the day is stored with its values.
TEST(T02OLD, ADayThatEndedAfterTheDatesWereReadIsStoredWithItsValues) {
  TT02Rig r("T02OLD", {{"ADDR0", Variant(int32_t{0xAF})}, {"USEARCHIVES", Variant(true)}});
  TSimT02Meter m = TSimT02Meter::Typical(0xAF, 0x0314);
  m.SetDay(0, 2023, 3, 14, 1, {1, 2, 3, 4, 5, 6});
  r.Line.AddMeter(m);
  const std::string dev = "TERM02_VD1_788";
  r.Store().Store(dev, 2, EncodeDate(2023, 3, 13));
  r.Rig.Advance(11 * 3600 * 1000);  // 15 March 23:00: 14 March is read, with the slot dates
  r.Rig.Poll();
  ASSERT_EQ(r.Store().RowsPerTime(dev, 2)[DateTimeToMs(EncodeDate(2023, 3, 14))], 8);
  r.Line.Edit(0xAF, [](TSimT02Meter& x) { x.SetDay(1, 2023, 3, 15, 2, {7, 8, 9, 10, 11, 12}); });
  r.Debug();
  r.Rig.PollAfter(91 * 60 * 1000);  // 16 March 00:31: 15 March is due
  const std::vector<std::string> d = r.Debug();
  EXPECT_EQ(Count(d, "Reading archive dates:"), 1u);
  EXPECT_EQ(Count(d, "Archive requested for 15-3-23: success"), 1u);
  EXPECT_EQ(r.Store().RowsPerTime(dev, 2)[DateTimeToMs(EncodeDate(2023, 3, 15))], 8);

  // Dates read after the meter's midnight are trusted: a day not among them
  // is an empty record without another read.
  r.Line.Edit(0xAF, [](TSimT02Meter& x) { x.SetDay(1, 2023, 3, 1, 2, {7, 8, 9, 10, 11, 12}); });
  r.Rig.PollAfter(24 * 3600 * 1000);  // 17 March 00:31: 16 March
  const std::vector<std::string> e = r.Debug();
  EXPECT_EQ(Count(e, "Reading archive dates:"), 1u);
  EXPECT_EQ(Count(e, "Archive requested for 16-3-23: not found"), 1u);
  EXPECT_EQ(r.Store().RowsPerTime(dev, 2)[DateTimeToMs(EncodeDate(2023, 3, 16))], 1);
}

// The meter's clock judges whether its dates could hold a day. Dates read
// at 23:58:50 of 15 March (meter and host alike); past midnight the meter's
// clock is set half an hour forward, and 15 March is asked for at the
// meter's 00:31, two minutes of host time after the dates were read: the
// dates are read again and the day is stored with its values.
TEST(T02OLD, ADayIsJudgedByTheMetersClockThatWasSetForward) {
  TT02Rig r("T02OLD", {{"ADDR0", Variant(int32_t{0xAF})}, {"USEARCHIVES", Variant(true)}});
  TSimT02Meter m = TSimT02Meter::Typical(0xAF, 0x0314);
  m.SetDay(0, 2023, 3, 14, 1, {1, 2, 3, 4, 5, 6});
  r.Line.AddMeter(m);
  const std::string dev = "TERM02_VD1_788";
  r.Store().Store(dev, 2, EncodeDate(2023, 3, 13));
  r.Rig.Advance((11 * 3600 + 58 * 60 + 50) * 1000);  // 15 March 23:58:50
  r.Rig.Poll();
  ASSERT_EQ(r.Store().RowsPerTime(dev, 2)[DateTimeToMs(EncodeDate(2023, 3, 14))], 8);
  r.Line.Edit(0xAF, [](TSimT02Meter& x) {
    x.SetDay(1, 2023, 3, 15, 2, {7, 8, 9, 10, 11, 12});
    x.ClockOffset = 30.0 / 1440.0;
  });
  r.Debug();
  r.Rig.PollAfter(140 * 1000);  // host 16 March 00:01:10, meter 00:31:10
  const std::vector<std::string> d = r.Debug();
  EXPECT_EQ(Count(d, "Reading archive dates:"), 1u);
  EXPECT_EQ(Count(d, "Archive requested for 15-3-23: success"), 1u);
  EXPECT_EQ(r.Store().RowsPerTime(dev, 2)[DateTimeToMs(EncodeDate(2023, 3, 15))], 8);
}

// Reading the dates of the 60 slots takes some 18 s. A read that begins at
// the meter's 23:59:50 reads the slot of the ending day before the meter
// writes it at midnight, and ends after that midnight; when the reader asks
// for the day at 00:31, within 0.1 day of that read, the dates are read
// again and the day is stored with its values.
TEST(T02OLD, ADayThatEndsWhileTheDatesAreReadIsStoredWithItsValues) {
  TT02Rig r("T02OLD", {{"ADDR0", Variant(int32_t{0xAF})}, {"USEARCHIVES", Variant(true)}});
  TSimT02Meter m = TSimT02Meter::Typical(0xAF, 0x0314);
  m.SetDay(0, 2023, 3, 14, 1, {1, 2, 3, 4, 5, 6});
  m.EndDay(1, 2023, 3, 15, 2, {7, 8, 9, 10, 11, 12});
  r.Line.AddMeter(m);
  const std::string dev = "TERM02_VD1_788";
  r.Store().Store(dev, 2, EncodeDate(2023, 3, 13));
  r.Rig.Advance((11 * 3600 + 59 * 60 + 48) * 1000);  // 15 March 23:59:48: the poll, then 14 March
  r.Rig.Poll();
  ASSERT_EQ(r.Store().RowsPerTime(dev, 2)[DateTimeToMs(EncodeDate(2023, 3, 14))], 8);
  const std::vector<std::string> d = r.Debug();
  ASSERT_EQ(Count(d, "Reading archive dates:"), 1u);
  ASSERT_EQ(Count(d, "1: 15-3-23"), 0u);  // read before the midnight
  r.Rig.PollAfter(31 * 60 * 1000);        // 16 March 00:31: 15 March is due
  const std::vector<std::string> e = r.Debug();
  EXPECT_EQ(Count(e, "Reading archive dates:"), 1u);
  EXPECT_EQ(Count(e, "1: 15-3-23"), 1u);
  EXPECT_EQ(Count(e, "Archive requested for 15-3-23: success"), 1u);
  EXPECT_EQ(r.Store().RowsPerTime(dev, 2)[DateTimeToMs(EncodeDate(2023, 3, 15))], 8);
}

// Erased memory (FF FF FF) is no value: the field is left out of the
// record with a debug line, and the next day is read as usual.
TEST_F(T02Archive, AnErasedValueIsLeftOut) {
  R.Line.Edit(0xAF, [](TSimT02Meter& x) {
    for (uint16_t a : {0x6DB0 + 26 + 8, 0x6DB0 + 26 + 9, 0x6DB0 + 26 + 10}) x.Area6[a] = 0xFF;  // 16 March, field 28
    for (uint16_t a : {0x65, 0x66, 0x67}) x.Area3[a] = 0xFF;
  });
  R.Rig.Poll();
  TARCRecord rec;
  ASSERT_TRUE(Archive(R).GetArchiveRecord(0, atDay, March(16), rec));
  EXPECT_EQ(Fields(rec), (std::vector<std::string>{"27=1.000000", "1=3.000000", "2=4.000000", "30=1.910767",
                                                   "32=6.000000", "29=8.000000"}));
  const std::vector<std::string> d = R.Debug();
  EXPECT_EQ(Count(d, "erased value of parameter 28 left out"), 1u);
  EXPECT_EQ(Count(d, "erased value of parameter 16 left out"), 1u);
  TARCRecord next;
  ASSERT_TRUE(Archive(R).GetArchiveRecord(0, atDay, March(15), next));
  EXPECT_EQ(next.Count(), 11u);  // without 16, with the snapshot of its midnight
}

// A line that sets the wall clock back whenever it is asked for waiting
// bytes: the receive limits run on the monotonic clock, so a silent meter
// still ends its attempts.
class TClockStepLine : public TFlakyLine {
 public:
  using TFlakyLine::TFlakyLine;
  bool WaitingData(int32_t& Count) override {
    if (++Asked > 100000) return false;
    Clock->SetNow(Clock->Now() - 1.0 / 86400.0);
    return TFlakyLine::WaitingData(Count);
  }
  TFakeClock* Clock = nullptr;
  int Asked = 0;
};

TEST(T02OLD, ReceiveLimitsSurviveAClockSetBack) {
  TT02Rig r("T02OLD", kMeterAF);  // no meter answers
  TClockStepLine& line = r.FailingLine<TClockStepLine>();
  line.Clock = &r.Clock();
  r.Rig.Poll();
  EXPECT_LT(line.Asked, 1000);
  EXPECT_EQ(r.Info("ErrCnt"), "4");
}

// Two meters on one line whose values, configuration and days all differ
// (a byte of memory, or the block, of either meter looks like the other's),
// with their day archives and a day of each stored before; and the channels
// of their sixteen values.
struct TTwoMeters {
  TTwoMeters()
      : R("T02OLD",
          {{"ADDR0", Variant(int32_t{0xAF})}, {"ADDR1", Variant(int32_t{0xB0})}, {"USEARCHIVES", Variant(true)}}) {
    for (int i = 0; i < 2; ++i) {
      TSimT02Meter m =
          TSimT02Meter::Typical(static_cast<uint16_t>(0xAF + i), static_cast<uint16_t>(0x0314 + 0x100 * i));
      for (size_t k = 0; k < m.Values.size(); ++k) m.Values[k] = 100.0 * (i + 1) + 10.0 * static_cast<double>(k) + 0.5;
      const auto c = TSimT02Meter::FloatBytes(2.5 + i);
      std::copy(c.begin(), c.end(), m.Area3.begin() + 0x65);
      for (size_t d = 0; d < 3; ++d) {
        const double f = 10.0 * (i + 1) + static_cast<double>(d);
        m.SetDay(d, 2023, 3, static_cast<int>(12 + d), static_cast<uint8_t>(i + 1),
                 {f, f + 1, f + 2, f + 3, f + 4, f + 5});
      }
      R.Line.AddMeter(m);
      R.Store().Store("TERM02_VD1_" + std::to_string(0x0314 + 0x100 * i), 2, EncodeDate(2023, 3, 11));
    }
    for (uint16_t meter = 0; meter < 2; ++meter)
      for (uint16_t v = 0; v < 16; ++v) Channels.push_back({dtDouble, static_cast<uint16_t>(v << 8 | meter), 0});
    for (const TShownValue& c : Channels) R.Rig.Channel(c.DType, c.Addr);
  }
  // A line without faults: the values shown after two polls.
  void ShowClean() {
    R.Rig.Poll();
    R.Rig.Poll();
    Channels = ShownValues(R.Rig, Channels);
  }
  TT02Rig R;
  std::vector<TShownValue> Channels;
};

constexpr int kByteWaitMs = 3000;  // the meter's wait for a byte of memory

// Polled with their day archives while every N-th answer comes late: no
// value is shown and no record stored that a line without faults does not
// give, and values and records still come. Each of the meter's reads starts
// over after any failure (its configuration is fifteen answers in one
// attempt, the slot dates some 360 answers with eight failures allowed):
// once its answers were seen to come late, they are waited for that long.
// Every 7th answer held, the counts against the line without faults are
// reported (TLateCounts).
TEST(T02OLD, LateAnswersNeverLandInAnotherRequest) {
  std::vector<TShownValue> channels;
  std::map<std::string, std::vector<std::string>> clean;
  std::vector<std::pair<int, TLateRun>> runs = {{0, {0, false, "no faults"}}};
  for (int every : {31, 307, kCountEvery})
    for (const TLateRun& run : kLateRuns) runs.push_back({every, run});
  TLateCounts counts("T02OLD");
  for (const auto& [every, run] : runs) {
    SCOPED_TRACE(std::string(run.Name) + ", every " + std::to_string(every));
    TTwoMeters t;
    TT02Rig& r = t.R;
    if (every == 0) {
      t.ShowClean();
      channels = t.Channels;
    } else {
      HoldEveryNth(r.Line, every, kByteWaitMs, run);
    }
    const TDateTime start = r.Clock().Now();
    int ok = 0;
    const std::vector<std::string> wrong =
        counts.Poll(r.Rig, every == 0, 30, 1000, channels, &ok, [&] { return StoredRecords(r.Store()).size(); });
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    if (every == 0 || every == kCountEvery) counts.Add(run.Name, 2);
    EXPECT_GT(ok, 0);
    if (every == 0) clean = StoredRecords(r.Store());
    const std::vector<std::string> unlike = RecordsNotIn(r.Store(), clean);
    const size_t stored = StoredRecords(r.Store()).size();
    EXPECT_TRUE(unlike.empty()) << unlike.size() << " records unlike, first: " << unlike.front();
    EXPECT_GT(stored, 2u);
    std::printf("T02OLD every %d, %s: %zu records stored, %d values shown in 30 polls (%.0f s)\n", every, run.Name,
                stored, ok, (r.Clock().Now() - start) * 86400.0);
  }
  EXPECT_EQ(clean.size(), 8u);  // 12 to 14 March of each meter, and the two days stored before
  counts.Report();
}

// The first answers held on a fresh line come before any was seen late: a
// byte of memory is given up at the meter's wait, and the held answer comes
// in a later request of the same shape, where it is refused as come before
// that request's own could. That request's own answer, held as well, is
// outstanding then (a chain of such requests, each taking the one before's
// answer, outlives the first answer given up): else, once the first has
// passed, it was taken for a byte of the other meter's configuration (its
// serial number, its configuration value, a slot date) and the day records
// were stored wrong or under another meter's name. Every N-th answer held, N
// = 3 to 13, for the first polls.
TEST(T02OLD, TheFirstHeldAnswersLandInNoOtherRequest) {
  std::vector<TShownValue> channels;
  std::map<std::string, std::vector<std::string>> clean;
  {
    TTwoMeters t;
    t.ShowClean();
    channels = t.Channels;
    WrongValuesShown(t.R.Rig, 8, 1000, channels);
    clean = StoredRecords(t.R.Store());
  }
  for (int every = 3; every <= 13; ++every)
    for (const TLateRun& run : kLateRuns) {
      SCOPED_TRACE(std::string(run.Name) + ", every " + std::to_string(every));
      TTwoMeters t;
      HoldEveryNth(t.R.Line, every, kByteWaitMs, run);
      const std::vector<std::string> wrong = WrongValuesShown(t.R.Rig, 8, 1000, channels);
      EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
      const std::vector<std::string> unlike = RecordsNotIn(t.R.Store(), clean);
      EXPECT_TRUE(unlike.empty()) << unlike.size() << " records unlike, first: " << unlike.front();
    }
}

// A silent first meter (ADDR0 70000: address 4464) beside an answering one:
// the answering meter's values are shown within 44 s of the start (the time
// its own four attempts at the silent meter cost; its configuration reads
// waited for the silent meter's selections given up to pass, 96 s), and
// again at the next round.
TEST(T02OLD, ASilentMeterCostsTheOthersOnlyItsOwnAttempts) {
  TT02Rig r("T02OLD", {{"ADDR0", Variant(int32_t{70000})}, {"ADDR1", Variant(int32_t{175})}});
  r.Line.AddMeter(TSimT02Meter::Typical(175, 0x0314));
  r.WantAll(1, 16);
  const TDateTime start = r.Clock().Now();
  auto seconds = [&] { return (r.Clock().Now() - start) * 86400.0; };
  auto shown = [&] {
    return r.Rig.Ready(dtDouble, ChannelAddr(1, 0)) && r.Rig.ChannelState(dtDouble, ChannelAddr(1, 0)) == stOk;
  };
  while (!shown() && seconds() < 300) r.Rig.PollFor(1, 100);
  EXPECT_TRUE(shown());
  EXPECT_LE(seconds(), 44.2);
  std::printf("T02OLD silent first meter: the second meter shown at %.1f s\n", seconds());
  EXPECT_EQ(r.Rig.Number(dtDouble, ChannelAddr(1, 0)), TSimT02Meter::Typical(175, 0x0314).Values[0]);
  // the next round: the silent meter, then the other read again
  int polls = 0;
  for (int step = 0; polls < 2 && step < 900; ++step) {
    r.Rig.Advance(1000);
    if (r.Rig.Poll(false)) ++polls;
  }
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(r.Rig.ChannelState(dtDouble, ChannelAddr(1, 0)), stOk);
}

// One meter's block of current values held on the line, at every lateness
// within the time it stays outstanding (the meter's poll reads it again and
// ends while it may still come), and the other meter's block held too (the
// requests' bytes are the same for both meters, and so is the answer's
// shape): the second meter never takes the first one's block, and no value
// shown is the other meter's; the serial numbers, which name the archive
// sources, are each meter's own.
TEST(T02OLD, AMetersReadNeverTakesAnotherMetersLateAnswer) {
  auto rig = [] {
    auto r = std::make_unique<TT02Rig>(
        "T02OLD", TRigParams{{"ADDR0", Variant(int32_t{0xAF})}, {"ADDR1", Variant(int32_t{0xB0})}});
    for (int i = 0; i < 2; ++i) {
      TSimT02Meter m =
          TSimT02Meter::Typical(static_cast<uint16_t>(0xAF + i), static_cast<uint16_t>(0x0314 + 0x100 * i));
      for (size_t k = 0; k < m.Values.size(); ++k) m.Values[k] = 100.0 * (i + 1) + 10.0 * static_cast<double>(k) + 0.5;
      r->Line.AddMeter(m);
    }
    r->WantAll(0, 16);
    r->WantAll(1, 16);
    return r;
  };
  std::vector<TShownValue> channels;
  for (int meter = 0; meter < 2; ++meter)
    for (int v = 0; v < 16; ++v) channels.push_back({dtDouble, ChannelAddr(meter, v), 0});
  {
    auto r = rig();
    r->Rig.Poll();
    r->Rig.Poll();
    channels = ShownValues(r->Rig, channels);
  }
  int serialsRead = 0, runs = 0;
  for (int late = 6100; late <= 59000; late += 500) {
    for (bool overtake : {true, false}) {
      SCOPED_TRACE(std::to_string(late) + " ms" + (overtake ? ", overtaken" : ", in order"));
      auto r = rig();
      // the first block of each meter
      std::map<int64_t, bool> held;
      r->Line.SetAnswerPlan([&](const TSimBytes& R, int64_t Unit, TSimFault& F) {
        if (R != TSimBytes{0x1B, 0x0B} || held[Unit]) return false;
        held[Unit] = true;
        F.Kind = TSimFaultKind::Delay;
        F.Param = Unit == 0xAF ? late : 40000;
        F.Param2 = overtake ? 1 : 0;
        return true;
      });
      const std::vector<std::string> wrong = WrongValuesShown(r->Rig, 6, 1000, channels);
      EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
      for (int meter = 0; meter < 2; ++meter) {
        const TArchiveIdentity id = Archive(*r).GetArchiveIdentity(meter);
        if (id.SerNum == "0") continue;  // not read yet
        EXPECT_EQ(id.SerNum, std::to_string(0x0314 + 0x100 * meter)) << "meter " << meter;
        ++serialsRead;
      }
      ++runs;
    }
  }
  EXPECT_GE(serialsRead, runs);
}

// However late the answers come (every other answer held, each read in
// doubt read again, each attempt and clock try asked anew), a poll of a meter
// ends in bounded time: it begins no read mode and no exchange that awaits an
// answer once it has run two minutes, and what is under way then ends within
// its wait, a settle and the doubt's wait. (It took over half an hour.)
TEST(T02OLD, APollEndsInBoundedTimeHoweverLateTheAnswersCome) {
  constexpr uint64_t kBoundMs = 180000;
  for (const TLateRun& run : kLateRuns) {
    SCOPED_TRACE(run.Name);
    TT02Rig r("T02OLD", {{"ADDR0", Variant(int32_t{0xAF})}, {"ADDR1", Variant(int32_t{0xB0})}});
    r.Line.AddMeter(TSimT02Meter::Typical(0xAF, 0x0314));
    r.Line.AddMeter(TSimT02Meter::Typical(0xB0, 0x0414));
    HoldEveryNth(r.Line, 2, kByteWaitMs, run);
    uint64_t longest = 0;
    for (int poll = 0; poll < 8; ++poll) {
      const uint64_t from = MonoMs();
      r.Rig.Poll(true);
      longest = std::max<uint64_t>(longest, MonoMs() - from);
      r.Rig.Advance(1000);
    }
    EXPECT_LE(longest, kBoundMs);
    std::printf("T02OLD every 2nd held, %s: longest poll %llu ms\n", run.Name,
                static_cast<unsigned long long>(longest));
  }
}

}  // namespace
