/*
 * Checks the time arithmetic of the archives and the containers that carry records, attributes and
 * log entries. A table drives the step functions forward, back and to the start of a period, and
 * longer runs show that repeated steps do not drift. The container tests fill small lists by hand
 * and check order, lookup and copying. No device, database or clock is involved, so each test
 * stands alone.
 */
#include "framework/archive/archive_records.h"

#include <gtest/gtest.h>

#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"

namespace {

TDateTime At(int Y, int M, int D, int h = 0, int n = 0, int s = 0, int ms = 0) {
  return EncodeDateTime(Y, M, D, h, n, s, ms);
}

std::string Text(TDateTime T) { return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", T); }

struct TStepCase {
  const char* Name;
  // A pointer to the function under test lets one table cover the steps forward, the steps back
  // and the start of a period.
  TDateTime (*Step)(int32_t, TDateTime);
  int32_t Type;
  TDateTime From;
  TDateTime Want;
};

class ArchiveTimeSteps : public ::testing::TestWithParam<TStepCase> {};

TEST_P(ArchiveTimeSteps, GiveTheStampOfTheNeighbourRecord) {
  const TStepCase& c = GetParam();
  // The text makes a failure readable, and the comparison in milliseconds below checks the same
  // result as a number.
  EXPECT_EQ(Text(c.Step(c.Type, c.From)), Text(c.Want));
  EXPECT_EQ(DateTimeToMs(c.Step(c.Type, c.From)), DateTimeToMs(c.Want));
}

// Types run from 0 for minutes to 7 for the event log. Minutes and hours are cut to their start
// before the step, so 10:59:59 leads to 11:00, while five minutes and half hours keep their offset
// and 10:07 leads to 10:12. The month step goes from 31 January to 1 February without skipping a
// month.
const TStepCase kSteps[] = {
    {"MinuteDropsSeconds", NextArchiveTime, 0, At(2009, 3, 1, 10, 7, 31, 500), At(2009, 3, 1, 10, 8)},
    {"FiveMinutesDoNotRealign", NextArchiveTime, 1, At(2009, 3, 1, 10, 7), At(2009, 3, 1, 10, 12)},
    {"HalfHour", NextArchiveTime, 2, At(2009, 3, 1, 23, 45), At(2009, 3, 2, 0, 15)},
    {"HourFromItsStart", NextArchiveTime, 3, At(2009, 3, 1, 10, 59, 59), At(2009, 3, 1, 11)},
    {"HourBack", PrevArchiveTime, 3, At(2009, 3, 1, 11), At(2009, 3, 1, 10)},
    {"DayOverMonthEnd", NextArchiveTime, 4, At(2009, 2, 28, 13, 30), At(2009, 3, 1)},
    {"MonthFromTheLastDay", NextArchiveTime, 5, At(2009, 1, 31, 13), At(2009, 2, 1)},
    {"MonthBack", PrevArchiveTime, 5, At(2009, 3, 1), At(2009, 2, 1)},
    {"MonthBackOverYear", PrevArchiveTime, 5, At(2009, 1, 15), At(2008, 12, 1)},
    {"Year", NextArchiveTime, 6, At(2008, 6, 15), At(2009, 1, 1)},
    {"YearBack", PrevArchiveTime, 6, At(2008, 6, 15, 12), At(2007, 1, 1)},
    {"EventLogKeepsTheTime", NextArchiveTime, 7, At(2009, 3, 1, 10, 7, 31), At(2009, 3, 1, 10, 7, 31)},
    {"UnknownTypeKeepsTheTime", PrevArchiveTime, 9, At(2009, 3, 1, 10, 7, 31), At(2009, 3, 1, 10, 7, 31)},
    {"StartOfHour", ArchiveStartToTime, 3, At(2009, 5, 12, 14, 30), At(2009, 5, 12, 14)},
    {"StartOfDay", ArchiveStartToTime, 4, At(2009, 5, 12, 14, 30), At(2009, 5, 12)},
    {"StartOfMonth", ArchiveStartToTime, 5, At(2009, 5, 12, 14, 30), At(2009, 5, 1)},
    {"StartOfYear", ArchiveStartToTime, 6, At(2009, 5, 12, 14, 30), At(2009, 1, 1)},
    {"MinuteStartUnchanged", ArchiveStartToTime, 1, At(2009, 5, 12, 10, 7, 31), At(2009, 5, 12, 10, 7, 31)},
    {"NearZeroIsUnknown", ArchiveStartToTime, 4, 0.0001 / 86400000.0, 0.0},
};

INSTANTIATE_TEST_SUITE_P(Table, ArchiveTimeSteps, ::testing::ValuesIn(kSteps),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ArchiveTimes, AThousandFiveMinuteStepsStayOnTheMinute) {
  TDateTime t = At(2009, 3, 1, 10, 0);
  // Five minutes are 1/288 of a day, which a binary double cannot hold exactly, so plain repeated
  // addition could drift off the minute. The 5000 minutes are 3 days, 11 hours and 20 minutes,
  // hence 4 March 21:20.
  for (int i = 0; i < 1000; ++i) t = NextArchiveTime(1, t);
  EXPECT_EQ(DateTimeToMs(t), DateTimeToMs(At(2009, 3, 1, 10) + 5000.0 / 1440.0));
  EXPECT_EQ(Text(t), "2009-03-04 21:20:00.000");
  for (int i = 0; i < 1000; ++i) t = PrevArchiveTime(1, t);
  EXPECT_EQ(Text(t), "2009-03-01 10:00:00.000");
  // A day of hour steps lands on midnight exactly.
  t = At(2009, 3, 1);
  for (int i = 0; i < 24 * 400; ++i) t = NextArchiveTime(3, t);
  EXPECT_EQ(Text(t), "2010-04-05 00:00:00.000");
}

TEST(ArchiveTimes, RecordTypeIdsAreTheDatabaseNumbering) {
  // Hours to years map to 1 to 4, and the five and thirty minute archives to 5 and 6. The event
  // log has no record type and gives -1, just like a type out of range.
  const int32_t want[] = {0, 5, 6, 1, 2, 3, 4, -1};
  for (int32_t type = 0; type < kArchiveTypeCount; ++type) EXPECT_EQ(RecTypeID(type), want[type]) << type;
  EXPECT_EQ(RecTypeID(8), -1);
  EXPECT_EQ(RecTypeID(-1), -1);
}

TEST(ArchiveRecords, FieldsKeepKindAndOrder) {
  TARCRecord r;
  r.Add(std::make_unique<TARCRecordField>(3, 1.5));
  r.Add(TARCRecordField::CreateInt(-7, 4));
  // Parameter 3 is added twice on purpose: both fields stay in the record, and a lookup finds the
  // earlier one.
  r.Add(std::make_unique<TARCRecordField>(3, 9.0));
  ASSERT_EQ(r.Count(), 3u);
  EXPECT_EQ(r[0].Kind, 5);
  EXPECT_EQ(r[1].Kind, 3);
  EXPECT_EQ(r[1].ParamID, 4);
  EXPECT_EQ(r[1].AsDouble(), -7.0);
  EXPECT_EQ(r.FindValue(3), 1.5);  // the first field with that number
  EXPECT_EQ(r.FindValue(4), -7.0);
  try {
    r.FindValue(5);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "tag not found");
  }

  TARCRecord copy;
  copy.Add(std::make_unique<TARCRecordField>(1, 0.5));
  // Copying appends to what the target already holds, so its own field stays first and the three
  // copied ones follow.
  CopyArcRecord(r, copy);
  ASSERT_EQ(copy.Count(), 4u);
  EXPECT_EQ(copy[2].Kind, 5);  // integers become doubles
  EXPECT_EQ(copy[2].ParamID, 4);
  EXPECT_EQ(copy[2].AsDouble(), -7.0);
  EXPECT_EQ(copy[3].AsDouble(), 9.0);
}

TEST(ArchiveRecords, AttributesAndTheirPlainTags) {
  TAttrRecord a;
  a.Add(0, "HUX:5");
  a.Add(14, "dvad");
  // A text of 300 characters is cut to 255 without an error.
  a.Add(20, std::string(300, 'x'));
  EXPECT_TRUE(a[0].IsPlain());
  EXPECT_TRUE(a[1].IsPlain());
  EXPECT_FALSE(a[2].IsPlain());
  EXPECT_EQ(a[2].Text.size(), 255u);
  TAttrRecord b;
  CopyAttrField(a[1], b);
  ASSERT_EQ(b.Count(), 1u);
  EXPECT_EQ(b[0].Tag, 14);
  EXPECT_EQ(b[0].Text, "dvad");
}

TEST(ArchiveRecords, LogBatchLastNumberIsTheLastInListOrder) {
  TLogRecords l;
  const TDateTime start = At(2009, 3, 1);
  // An empty batch gives number 0 and hands back the start time unchanged.
  EXPECT_EQ(l.LastNumber(), 0);
  EXPECT_EQ(l.LastTime(start), start);
  l.Add(std::make_unique<TLogRecordField>(1, 0, 7, At(2009, 3, 2)));
  l.Add(std::make_unique<TLogRecordField>(2, 0, 9, At(2009, 3, 4)));
  l.Add(std::make_unique<TLogRecordField>(3, 0, 8, At(2009, 3, 3)));
  // The number follows the list order and the time is the latest one, so they can come from
  // different entries: here 8 from the third and 4 March from the second.
  EXPECT_EQ(l.LastNumber(), 8);
  EXPECT_EQ(l.LastTime(start), At(2009, 3, 4));
  EXPECT_EQ(l.LastTime(At(2009, 4, 1)), At(2009, 4, 1));  // no entry later than the start
}

}  // namespace
