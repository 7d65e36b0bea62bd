// The archive device base and its readers on an in-memory archive database
// and a scripted device, on fake time.
#include "framework/archive/archive_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/channels/channel.h"
#include "core/support/logger.h"
#include "framework/archive/archive_device.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "tests/support/fake_archive_store.h"

namespace {

TDateTime At(int Y, int M, int D, int h = 0, int n = 0, int s = 0) { return EncodeDateTime(Y, M, D, h, n, s, 0); }

// TypeSet is a bit mask indexed by archive type, so atHour, which is type 3, gives the value 8 and
// several types are joined with |.
constexpr uint32_t Bit(int32_t Type) { return 1u << Type; }

// A device whose archive operations answer from what the test sets and
// record what the reader asked.
class TScriptedDevice : public TArchiveDevice {
 public:
  // The 5 passed here and the DeviceID together make the prefix SCRIPT[5] that the log checks
  // expect, and the 5 returns in the attribute text HUX:5. UseArchives is set directly because the
  // fixture does not run ReadParameters.
  TScriptedDevice() : TArchiveDevice(nullptr, 5, 100) {
    DeviceID = "SCRIPT";
    Debug = 1;
    UseArchives = true;
  }

  // Source 0 carries DevID unchanged and later sources get their index as a suffix, so two readers
  // on ABC identify as ABC and ABC_1. The call counter lets tests prove that a reader which has
  // finished registering does not ask for its identity again.
  TArchiveIdentity GetArchiveIdentity(int32_t Index) override {
    ++IdentityCalls;
    TArchiveIdentity id;
    id.DevID = Index == 0 ? DevID : DevID + "_" + std::to_string(Index);
    id.TypeSet = TypeSet;
    id.DevClassID = 1;
    id.TypeName = "SCRIPTED";
    id.SerNum = "000001";
    id.Version = Version;
    id.Description = Description;
    for (const auto& a : ExtraAttrs) id.Attrs.Add(a.first, a.second);
    id.HDevNumber = HDevNumber;
    return id;
  }
  bool HasArchive(int32_t) override { return Has; }
  // A type whose First entry the test leaves alone reports 0.0 together with a true result. Gap
  // filling therefore comes into play just in tests that give First a real date.
  bool GetDateTimeFirstRecord(int32_t, int32_t Type, TDateTime& Start) override {
    Start = First[Type];
    return FirstKnown;
  }
  // Without a Clock function the device follows the fake host clock, so host and device agree
  // unless a test separates them.
  TDateTime GetDeviceClock(int32_t) override { return Clock ? Clock() : Now(); }
  // Each available record has two fields, parameter 1 with 1.5 and parameter 2 with 7; the integer
  // maker takes the value first and the parameter second. Row counts in the tests build on this: a
  // time read from the device has 2 rows, while a time seeded through Store.Store or filled as
  // empty has 1.
  bool GetArchiveRecord(int32_t Index, int32_t Type, TDateTime Time, TARCRecord& Rec) override {
    // The request is noted before the hook and the availability check, so requests that throw or
    // are refused still show up in Asked.
    Requests.push_back({Index, Type, Time});
    if (OnRecord) OnRecord(Type, Time);
    if (Available && !Available(Type, Time)) return false;
    Rec.Add(MakeArcFieldDouble(1, 1.5));
    Rec.Add(MakeArcFieldInt(7, 2));
    return true;
  }
  // Pending entries are handed out once and then dropped, as from a device with nothing new. The
  // result comes from LogAnswer alone, which lets a test report a failed read whether or not
  // entries were waiting.
  bool ReadLogRecords(int32_t, int32_t LastNumber, TDateTime FromTime, TLogRecords& Recs) override {
    LogReads.push_back({LastNumber, FromTime});
    for (const auto& e : PendingLog) Recs.Add(MakeLogField(e.Code, e.AddInfo, e.Number, e.Time));
    PendingLog.clear();
    return LogAnswer;
  }
  // An ArchiveTime of 0.0 means the test sets no limit, and the answer of the base class is used.
  TDateTime GetArchiveTime(int32_t Index) override {
    return ArchiveTime != 0.0 ? ArchiveTime : TArchiveDevice::GetArchiveTime(Index);
  }
  bool StopArchiveRead(TDateTime) override { return Stop; }

  struct TRequest {
    int32_t Index;
    int32_t Type;
    TDateTime Time;
  };
  struct TLogRead {
    int32_t LastNumber;
    TDateTime From;
  };
  // The times of the requests of one type, as "yyyy-mm-dd hh:nn".
  std::vector<std::string> Asked(int32_t Type) const {
    std::vector<std::string> r;
    for (const TRequest& q : Requests)
      if (q.Type == Type) r.push_back(FakeStoreTime(q.Time));
    return r;
  }

  std::string DevID = "ABC_VD3_R12";
  uint32_t TypeSet = Bit(atHour);
  std::string Version = "1.0";
  std::string Description = "meter";
  int32_t HDevNumber = 0;
  std::vector<std::pair<int32_t, std::string>> ExtraAttrs;
  bool Has = true;
  bool FirstKnown = true;
  // Indexed by archive type, oldest record held for each; the initializer sets all of them to 0.0.
  TDateTime First[kArchiveTypeCount] = {};
  std::function<TDateTime()> Clock;
  std::function<bool(int32_t, TDateTime)> Available;
  std::function<void(int32_t, TDateTime)> OnRecord;
  std::vector<TLogRecordField> PendingLog;
  bool LogAnswer = true;
  TDateTime ArchiveTime = 0.0;
  bool Stop = false;
  int IdentityCalls = 0;
  std::vector<TRequest> Requests;
  std::vector<TLogRead> LogReads;
};

class ArchiveReader : public ::testing::Test {
 protected:
  // The device is built in the constructor body, when Store already exists, because NewDevice
  // hands out its address.
  ArchiveReader() { Dev = NewDevice(); }

  // Gives a device whose readers know nothing yet while the database keeps its rows, so calling it
  // again in mid-test acts as a restart of the program. ArcPriority stays at its default of 4
  // until a test changes it.
  std::unique_ptr<TScriptedDevice> NewDevice() {
    auto d = std::make_unique<TScriptedDevice>();
    d->SetResource(&Store);
    d->CreateReaders(1);
    return d;
  }
  void Poll() { Dev->AfterIO(); }
  TArchiveReader& Reader() { return *Dev->Readers[0]; }
  // Device DEBUG lines carry the device prefix.
  size_t Logged(const std::string& Text) const { return Log.Count("SCRIPT[5] " + Text); }

  // The order of these members matters. They are destroyed in reverse, so the device goes before
  // the store it points to, and the clock guard before the clock.
  TFakeClock Clock{At(2009, 3, 12, 10, 20)};
  TClockGuard Guard{&Clock};
  TLogCapture Log;
  TFakeArchiveStore Store;
  std::unique_ptr<TScriptedDevice> Dev;
};

TEST_F(ArchiveReader, ANewSourceStartsThirtyFiveDaysOfHoursAndFiftyNineDaysOfDaysBack) {
  Dev->TypeSet = Bit(atHour) | Bit(atDay);
  Dev->ArcPriority = 1;
  Poll();
  // The start position counts as already read, so the first request is one step after it: 35 days
  // before 12 March is 5 February 10:00, and the first hour asked is 11:00. For days the position
  // is 11 January and the first request 12 January.
  EXPECT_EQ(Dev->Asked(atHour), std::vector<std::string>{"2009-02-05 11:00"});
  EXPECT_EQ(Dev->Asked(atDay), std::vector<std::string>{"2009-01-12 00:00"});
  // The database numbers record types differently from the reader: hours are 1 and days are 2
  // here, while the reader's own types are 3 and 4.
  EXPECT_EQ(Store.RowsPerTime("ABC_VD3_R12", 1).size(), 1u);
  EXPECT_EQ(Store.Data[0].ParamID, 1);
  EXPECT_EQ(Store.Data[1].ParamID, 2);
  EXPECT_EQ(*Store.Data[1].Val, 7.0);
}

TEST_F(ArchiveReader, DefaultStartsOfEveryType) {
  const TDateTime now = At(2009, 3, 12, 10, 23, 45);
  // Listed by archive type from 0 to 7. Each value is the position before the first record to ask,
  // aligned to the period: from 10:23:45 the minute archive goes back five hours to 05:23, the day
  // archive 60 days to 11 January and the event log 120 days to 12 November.
  const char* want[] = {"2009-03-12 05:23", "2009-03-11 10:15", "2009-03-11 09:30", "2009-02-05 10:00",
                        "2009-01-11 00:00", "2008-02-01 00:00", "2004-01-01 00:00", "2008-11-12 00:00"};
  for (int32_t type = 0; type < kArchiveTypeCount; ++type)
    EXPECT_EQ(FakeStoreTime(TArchiveReader::DefaultStart(type, now)), want[type]) << type;
  // Type 8 lies just past the last archive type and gives 0.0, the value for an unknown time.
  EXPECT_EQ(TArchiveReader::DefaultStart(8, now), 0.0);
}

TEST_F(ArchiveReader, AGapTheDeviceNoLongerHoldsIsFilledWithEmptyRecords) {
  Dev->TypeSet = Bit(atDay);
  Store.Version = 0x0400;  // the fill writes row by row
  Store.Store("ABC_VD3_R12", 2, At(2009, 3, 1));
  // The oldest record held is stamped 05:30, but the reader works with the start of that day. The
  // fill therefore ends on 9 March, one step before 10 March, and reading begins at 10 March.
  Dev->First[atDay] = At(2009, 3, 10, 5, 30);
  Poll();
  EXPECT_EQ(Store.CountCalls("Fill ABC_VD3_R12 4 2009-03-02 00:00 2009-03-09 00:00"), 1u);
  // 12 March is not asked because that day has not ended yet.
  EXPECT_EQ(Dev->Asked(atDay), (std::vector<std::string>{"2009-03-10 00:00", "2009-03-11 00:00"}));
  auto rows = Store.RowsPerTime("ABC_VD3_R12", 2);
  ASSERT_EQ(rows.size(), 11u);  // 1 March, 8 empty days, 10 and 11 March
  for (int day = 2; day <= 9; ++day) EXPECT_EQ(rows[DateTimeToMs(At(2009, 3, day))], 1) << day;
  EXPECT_EQ(Logged("filling empty records for 'ABC_VD3_R12' from 02-03-2009 00:00 to 09-03-2009 00:00 is executed "
                   "successfully"),
            1u);
}

TEST_F(ArchiveReader, AtMostArcPriorityRecordsPerTypeAndPass) {
  Store.Store("ABC_VD3_R12", 1, At(2009, 3, 11, 23));  // 00:00 .. 09:00 are due: 10 records
  // With the default of 4 the ten due hours take passes of 4, 4 and 2 records; the fourth poll
  // finds nothing due, so the last request stays 09:00. The 09:00 hour is due because it ended at
  // 10:00 and its ten minute margin ran out at 10:10, before the clock's 10:20.
  Poll();
  EXPECT_EQ(Dev->Asked(atHour),
            (std::vector<std::string>{"2009-03-12 00:00", "2009-03-12 01:00", "2009-03-12 02:00", "2009-03-12 03:00"}));
  Dev->Requests.clear();
  Poll();
  EXPECT_EQ(Dev->Asked(atHour).front(), "2009-03-12 04:00");
  Poll();
  Poll();
  EXPECT_EQ(Dev->Asked(atHour).back(), "2009-03-12 09:00");
  EXPECT_EQ(Store.RowsPerTime("ABC_VD3_R12", 1).size(), 11u);
}

TEST_F(ArchiveReader, ARecordIsAskedOnlyOnceItsPeriodEndedWithTheMargin) {
  struct TCase {
    int32_t Type;
    TDateTime Stored;
    TDateTime DueAfter;  // not due at this time, due one millisecond later
  };
  // DueAfter is the end of the record after Stored plus a margin that depends on the type. For
  // minutes, 09:01 ends at 09:02 and 12 seconds are added; for five minutes, 09:05 ends at 09:10
  // and one minute is added. Half hours and hours add ten minutes, and for months February ends on
  // 1 March and three days are added.
  const TCase cases[] = {
      {atMinute, At(2009, 3, 12, 9, 0), At(2009, 3, 12, 9, 2, 12)},
      {atMinute5, At(2009, 3, 12, 9, 0), At(2009, 3, 12, 9, 11)},
      {atMinute30, At(2009, 3, 12, 9, 0), At(2009, 3, 12, 10, 10)},
      {atHour, At(2009, 3, 12, 9, 0), At(2009, 3, 12, 11, 10)},
      {atDay, At(2009, 3, 10), At(2009, 3, 12, 0, 30)},  // day D = 11 March: D + 1 day + 30 minutes
      {atMonth, At(2009, 1, 1), At(2009, 3, 4)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type);
    // Each case has its own store and device because the clock also moves backwards between cases,
    // and a position kept from an earlier case would disturb the next.
    TFakeArchiveStore store;
    store.Store("ABC_VD3_R12", RecTypeID(c.Type), c.Stored);
    Clock.SetNow(c.DueAfter);
    TScriptedDevice d;
    d.TypeSet = Bit(c.Type);
    d.SetResource(&store);
    d.CreateReaders(1);
    d.AfterIO();
    // At exactly DueAfter nothing is asked, which pins the comparison as strictly later; one
    // millisecond more makes the record due.
    EXPECT_TRUE(d.Requests.empty());
    Clock.Advance(1);
    d.AfterIO();
    ASSERT_EQ(d.Requests.size(), 1u);
    EXPECT_EQ(DateTimeToMs(d.Requests[0].Time), DateTimeToMs(NextArchiveTime(c.Type, c.Stored)));
  }
}

TEST_F(ArchiveReader, ARecordNotAvailableStopsOnlyItsType) {
  Dev->TypeSet = Bit(atHour) | Bit(atDay);
  // The hours are refused while the days are delivered, so the day archive still gets its full
  // four records in the same pass.
  Dev->Available = [](int32_t Type, TDateTime) { return Type != atHour; };
  Poll();
  EXPECT_EQ(Dev->Asked(atHour).size(), 1u);
  EXPECT_EQ(Dev->Asked(atDay).size(), 4u);
  Dev->Requests.clear();
  Poll();
  EXPECT_EQ(Dev->Asked(atHour), std::vector<std::string>{"2009-02-05 11:00"});  // the same time again
}

// A failed write ends the pass, whether it failed at the commit or before
// it, and the next pass takes the position from the database; the reader
// adds no line of its own to the one the database logs.
TEST_F(ArchiveReader, AFailedWriteEndsThePassAndTheNextStartsWhereTheDatabaseSays) {
  Dev->TypeSet = Bit(atHour) | Bit(atDay);
  Store.Store("ABC_VD3_R12", 1, At(2009, 3, 11, 23));
  Store.Store("ABC_VD3_R12", 2, At(2009, 3, 9));
  // A limit of 0 lets the first poll register the source and look up the positions without asking
  // for a record, so the failures below strike a reader that is already running.
  Dev->ArcPriority = 0;
  Poll();  // registered and positioned
  Dev->ArcPriority = 4;
  for (int32_t* failure : {&Store.FailCommits, &Store.FailWrites}) {
    // Each counter is set to 1 and used up by one failure, so the following poll writes normally
    // again.
    SCOPED_TRACE(failure == &Store.FailCommits ? "at the commit" : "before the commit");
    Clock.Advance(86400000);  // a day record is due too
    *failure = 1;
    Dev->Requests.clear();
    Log.Clear();
    // The trailing 1 is the database number of the hour archive. Counting this lookup shows that
    // the position really came from the database again and not from the reader's memory.
    const size_t positions = Store.CountCalls("GetTimeLastDBRecord ABC_VD3_R12 1");
    Poll();
    ASSERT_EQ(Dev->Asked(atHour).size(), 1u);
    EXPECT_TRUE(Dev->Asked(atDay).empty());  // the pass ended
    // The failed write marks the hour position as unknown. That flag is what makes the next pass
    // look it up, so the record that was not stored is asked again and leaves no gap.
    EXPECT_TRUE(Reader().NeedInit[atHour]);
    std::vector<std::string> lines = {"SCRIPT[5] ERROR:can't put record to database:insert failed"};
    // A failure at the commit adds a second line, since the row may have collided with one already
    // stored; a failure before the commit leaves just the first line.
    if (failure == &Store.FailCommits)
      lines = {"SCRIPT[5] ERROR:can't put record to database:commit failed",
               "SCRIPT[5] suspicion on 'duplication key error', attempt of repeated request of time of last record"};
    EXPECT_EQ(Log.Texts(), lines);
    const std::string failed = Dev->Asked(atHour).front();
    Dev->Requests.clear();
    Poll();
    EXPECT_EQ(Store.CountCalls("GetTimeLastDBRecord ABC_VD3_R12 1"), positions + 1);
    ASSERT_EQ(Dev->Asked(atHour).size(), 4u);
    EXPECT_EQ(Dev->Asked(atHour).front(), failed);
    EXPECT_FALSE(Dev->Asked(atDay).empty());
  }
}

// While the database is away each pass asks the device for one record at
// most and tries one operation of the database.
TEST_F(ArchiveReader, WhileTheDatabaseIsAwayAPassTriesOneOperation) {
  Dev->TypeSet = Bit(atHour) | Bit(atDay) | Bit(atLog);
  Store.Store("ABC_VD3_R12", 1, At(2009, 3, 11, 1));
  Store.Store("ABC_VD3_R12", 2, At(2009, 3, 9));
  Dev->ArcPriority = 0;
  Poll();  // positioned
  // A limit of 100 is far above the backlog, so the passes below end because of the failing
  // database and not because of the limit.
  Dev->ArcPriority = 100;
  Store.Down = true;
  for (int pass = 0; pass < 12; ++pass) {
    SCOPED_TRACE(pass);
    const size_t calls = Store.Calls.size();
    Dev->Requests.clear();
    Poll();
    // The bound is not an equality because a pass that fails while looking up a position ends
    // before it has asked the device for anything.
    EXPECT_LE(Dev->Requests.size(), 1u);
    EXPECT_EQ(Store.Calls.size(), calls + 1);
    Clock.Advance(5000);
  }
  Store.Down = false;
  Dev->Requests.clear();
  Poll();
  EXPECT_EQ(Dev->Asked(atHour).front(), "2009-03-11 02:00");
  // From 11 March 02:00 to 23:00 are 22 hours and from 12 March 00:00 to 09:00 another 10, which
  // makes 32.
  EXPECT_EQ(Dev->Asked(atHour).size(), 32u);  // up to 12 March 09:00
  EXPECT_EQ(Dev->Asked(atDay), (std::vector<std::string>{"2009-03-10 00:00", "2009-03-11 00:00"}));
  auto rows = Store.RowsPerTime("ABC_VD3_R12", 1);
  // Two rows per hour mean that nothing was stored twice during the outage; the hour of 01:00 has
  // the single row seeded by the test.
  for (const auto& [ms, count] : rows) EXPECT_EQ(count, ms == DateTimeToMs(At(2009, 3, 11, 1)) ? 1 : 2);
}

// Each failed operation of the database names itself in the device's debug
// log with the database's message, and the pass ends there.
TEST_F(ArchiveReader, AFailedOperationIsLoggedWithTheDatabasesMessage) {
  const struct {
    const char* Call;  // the operation that fails
    uint16_t Version;
    std::vector<std::string> Lines;
    const char* NotAfter;  // an operation the pass no longer reaches ("": none)
  } cases[] = {
      {"Reg_Device", 0x0408, {"ERROR: can't registered hdevice in database: server is down"}, "Reg_VDevice"},
      {"WriteAttribute ABC_D_R12", 0x0408, {"can't write hdevice attributes"}, ""},
      {"Reg_VDevice", 0x0408, {"ERROR: can't registered vdevice in database: server is down"}, "WriteAttribute ABC_VD"},
      {"WriteAttribute ABC_VD3_R12", 0x0408, {"can't write attributes"}, ""},
      {"RegisterArchive", 0x0300, {"ERROR: can't registered in database: server is down"}, "WriteAttribute"},
      {"GetTimeLastDBRecord ABC_VD3_R12 1",
       0x0408,
       {"ERROR: can't read LastDateTime from database: server is down"},
       "GetTimeLastDBRecord ABC_VD3_R12 -1"},
      {"Fill", 0x0408, {"ERROR: can't fill empty records: server is down"}, "WriteDBRecord"},
      {"WriteDBRecord", 0x0408, {"ERROR:can't put record to database:server is down"}, "WriteLogRecord"},
      {"WriteLogRecord", 0x0408, {"ERROR: can't insert log records to database: server is down"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Call);
    // The assignment keeps the address of Store, so the device still alive at this point points to
    // a valid object until it is replaced below.
    Store = TFakeArchiveStore();
    Store.Version = c.Version;
    Store.DownFor = c.Call;
    Store.Store("ABC_VD3_R12", 1, At(2009, 3, 12, 1));
    Dev = NewDevice();
    Dev->TypeSet = Bit(atHour) | Bit(atLog);
    Dev->First[atHour] = At(2009, 3, 12, 5);  // 02:00 .. 04:00 are filled
    Dev->PendingLog = {TLogRecordField(1, 0, 1, At(2009, 3, 12, 3))};
    Log.Clear();
    Poll();
    for (const std::string& line : c.Lines) EXPECT_EQ(Logged(line), 1u) << line;
    // Even lines that speak of an error are written at debug priority, so a database outage does
    // not raise the level of the device's log.
    for (const TLogLine& line : Log.Lines())
      if (line.Text.find("ERROR") != std::string::npos || line.Text.find("can't") != std::string::npos) {
        EXPECT_EQ(line.Priority, LOG_DEBUG) << line.Text;
      }
    if (*c.NotAfter) {
      EXPECT_EQ(Store.CountCalls(c.NotAfter), 0u);
    }
  }
}

TEST_F(ArchiveReader, ARecordStoredAlreadyRepositionsInsteadOfAskingForever) {
  // Another writer stored 00:00 and 01:00 after this reader took its position.
  Store.Store("ABC_VD3_R12", 1, At(2009, 3, 11, 23));
  // The reader takes 11 March 23:00 as its position and reads nothing, so it does not notice the
  // two rows stored next.
  Dev->ArcPriority = 0;
  Poll();  // positioned, nothing read
  Store.Store("ABC_VD3_R12", 1, At(2009, 3, 12, 0));
  Store.Store("ABC_VD3_R12", 1, At(2009, 3, 12, 1));
  Dev->ArcPriority = 4;
  Poll();
  // The write of 00:00 meets the row that is already there, which ends the pass. The next pass
  // reads the position again, finds 01:00 and goes on with 02:00.
  EXPECT_EQ(Dev->Asked(atHour), std::vector<std::string>{"2009-03-12 00:00"});
  Dev->Requests.clear();
  Poll();
  EXPECT_EQ(Dev->Asked(atHour).front(), "2009-03-12 02:00");
  auto rows = Store.RowsPerTime("ABC_VD3_R12", 1);
  // One row means that the other writer's record was left as it was; a second write would have
  // added the device's two fields.
  EXPECT_EQ(rows[DateTimeToMs(At(2009, 3, 12, 0))], 1);
  EXPECT_EQ(rows[DateTimeToMs(At(2009, 3, 12, 1))], 1);
  EXPECT_EQ(rows[DateTimeToMs(At(2009, 3, 12, 2))], 2);
}

TEST_F(ArchiveReader, AFailedFillEndsThePass) {
  Dev->TypeSet = Bit(atDay) | Bit(atMonth);
  Store.Store("ABC_VD3_R12", 2, At(2009, 3, 1));
  Dev->First[atDay] = At(2009, 3, 10);
  // The count is high so that a second attempt in the same pass would fail as well. The single
  // Fill call below shows that there is no such attempt.
  Store.FailFills = 100;
  Poll();
  EXPECT_EQ(Store.CountCalls("Fill ABC_VD3_R12 4"), 1u);
  EXPECT_TRUE(Dev->Asked(atDay).empty());
  // Months are handled after days, so an empty list shows that the whole pass ended and not just
  // the day archive. Reading the days without the fill would have left a hole that the advanced
  // position hides.
  EXPECT_TRUE(Dev->Asked(atMonth).empty());
  EXPECT_TRUE(Reader().NeedInit[atDay]);
  Store.FailFills = 0;
  Poll();
  EXPECT_EQ(Store.CountCalls("Fill ABC_VD3_R12 4"), 2u);
  EXPECT_EQ(Dev->Asked(atDay).front(), "2009-03-10 00:00");
  EXPECT_FALSE(Dev->Asked(atMonth).empty());
}

TEST_F(ArchiveReader, ARingBufferThatOvertookTheReaderIsFollowed) {
  // The device held records from 1 March when the reader took its position;
  // then its ring buffer moved on to 5 March.
  Store.Store("ABC_VD3_R12", 1, At(2009, 3, 1));
  Dev->First[atHour] = At(2009, 3, 1);
  TDateTime held = At(2009, 3, 1);
  // The lambda holds a reference to the variable, so assigning a new value to it later moves the
  // ring buffer on.
  Dev->Available = [&](int32_t, TDateTime T) { return DateTimeToMs(T) >= DateTimeToMs(held); };
  Dev->ArcPriority = 0;
  Poll();
  held = At(2009, 3, 5);
  Dev->First[atHour] = held;
  Dev->ArcPriority = 4;
  // A refused record is simply asked again on the next poll. After three refusals in a row the
  // reader gives up its position, and the fourth poll then sees the new oldest record, fills the
  // hours up to 4 March 23:00 and reads from 5 March 00:00.
  for (int i = 0; i < 3; ++i) Poll();
  EXPECT_EQ(Dev->Asked(atHour), (std::vector<std::string>{"2009-03-01 01:00", "2009-03-01 01:00", "2009-03-01 01:00"}));
  EXPECT_EQ(Logged("record 01-03-2009 01:00 not available, position of archive is read again"), 1u);
  Dev->Requests.clear();
  Poll();
  EXPECT_EQ(Store.CountCalls("Fill ABC_VD3_R12 3 2009-03-01 01:00 2009-03-04 23:00"), 1u);
  EXPECT_EQ(Dev->Asked(atHour).front(), "2009-03-05 00:00");
}

TEST_F(ArchiveReader, AnEmptyEventLogIsLookedAtAgainHalfAnHourLater) {
  Dev->TypeSet = Bit(atLog);
  Poll();
  ASSERT_EQ(Dev->LogReads.size(), 1u);
  // With no entry stored the last number is -1 and the search starts at the default position, 120
  // days back.
  EXPECT_EQ(Dev->LogReads[0].LastNumber, -1);
  EXPECT_EQ(FakeStoreTime(Dev->LogReads[0].From), "2008-11-12 00:00");
  // After exactly 30 minutes the log is still left alone; the extra millisecond below starts the
  // second look.
  Clock.Advance(30 * 60000);
  Poll();
  EXPECT_EQ(Dev->LogReads.size(), 1u);
  Clock.Advance(1);
  // The numbers come in the order 7, 9, 8 on purpose: the reader keeps the number of the last
  // entry in the list, 8, and not the highest.
  Dev->PendingLog = {{5, 1, 7, At(2009, 3, 12, 9)}, {6, 2, 9, At(2009, 3, 12, 10)}, {7, 3, 8, At(2009, 3, 12, 8)}};
  Poll();
  ASSERT_EQ(Dev->LogReads.size(), 2u);
  ASSERT_EQ(Store.DataLog.size(), 3u);
  EXPECT_EQ(Store.DataLog[1].Code, 6);
  EXPECT_EQ(Reader().LastLogNumber, 8);
  // The time of the look that found them is the floor.
  EXPECT_EQ(FakeStoreTime(Reader().LastTime[atLog]), "2009-03-12 10:20");

  // A new reader takes the number and time of the newest entry stored; a
  // log that was not read moves nothing.
  Dev = NewDevice();
  Dev->TypeSet = Bit(atLog);
  Dev->LogAnswer = false;
  Clock.Advance(31 * 60000);
  Poll();
  ASSERT_EQ(Dev->LogReads.size(), 1u);
  // The entry written last counts as the newest, which is number 8 at 08:00, although number 9 at
  // 10:00 has both a higher number and a later time.
  EXPECT_EQ(Dev->LogReads[0].LastNumber, 8);
  EXPECT_EQ(FakeStoreTime(Dev->LogReads[0].From), "2009-03-12 08:00");
  EXPECT_EQ(Reader().LastLogNumber, 8);
  EXPECT_EQ(FakeStoreTime(Reader().LastTime[atLog]), "2009-03-12 08:00");
}

TEST_F(ArchiveReader, HardwareAndVirtualDevicesAreRegisteredOnce) {
  // The category is the part before the first underscore, and the hardware name joins it to the
  // last part with _D_, dropping the middle. A name without underscores has an empty category and
  // is itself the last part, hence _D_ABC.
  EXPECT_EQ(TArchiveReader::CategoryOf("ABC_VD3_R12"), "ABC");
  EXPECT_EQ(TArchiveReader::HardwareIDOf("ABC_VD3_R12"), "ABC_D_R12");
  EXPECT_EQ(TArchiveReader::CategoryOf("ABC"), "");
  EXPECT_EQ(TArchiveReader::HardwareIDOf("ABC"), "_D_ABC");

  Dev->DevID = "ABC";
  Dev->ExtraAttrs = {{14, "dvad"}, {10, "syst"}};
  TChannel channel;
  channel.A1 = 9, channel.A2 = 1, channel.A3 = 2, channel.A4 = 3;
  channel.Addr = 0x100;  // the low byte 0 names source 0
  Dev->Channels.push_back(&channel);
  // Both readers report hardware number 0, so the second finds that number in HardwareDevices and
  // registers just its virtual device.
  Dev->CreateReaders(2);  // two sources on one instrument
  Poll();
  EXPECT_EQ(Store.Calls[0], "GetDBVersion");
  EXPECT_EQ(Store.CountCalls("Reg_Device "), 1u);
  EXPECT_EQ(Store.CountCalls("Reg_Device _D_ABC"), 1u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice ABC _D_ABC"), 1u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice ABC_1 ABC_D_1"), 1u);
  // Of the two extra attributes, tag 14 is written for the hardware device as well as the virtual
  // ones, while tag 10 goes to the virtual devices alone.
  EXPECT_EQ(Store.CountCalls("WriteAttribute _D_ABC 8=127.0.0.1 9=2.90 0=HUX:5 14=dvad"), 1u);
  EXPECT_EQ(Store.CountCalls("WriteAttribute ABC 14=dvad 10=syst 20=9.1.2.3"), 1u);
  // No channel has 1 as the low byte of its address, so attribute 20 of the second source is
  // written with an empty text.
  EXPECT_EQ(Store.CountCalls("WriteAttribute ABC_1 14=dvad 10=syst 20="), 1u);
  EXPECT_EQ(Dev->HardwareDevices, std::vector<int32_t>{0});
  EXPECT_EQ(Logged("register hardware device: HDevID:_D_ABC DevClassID:1 DevCatID: TypeName:'SCRIPTED' "
                   "SerNum:000001 Version:'1.0'"),
            1u);
  EXPECT_EQ(Logged("register virtual device: VDevID:ABC HDevID:_D_ABC"), 1u);
  EXPECT_EQ(Logged("attributes writen successfully"), 2u);
  EXPECT_EQ(Logged("hdevice attributes writen successfully"), 1u);
  // The attributes are released once they are written.
  EXPECT_EQ(Reader().Attrs, nullptr);

  const size_t calls = Store.Calls.size();
  Poll();
  EXPECT_EQ(Store.CountCalls("Reg_"), 3u);
  // One identity call per reader over two polls shows that registration is not repeated, while the
  // growing call list shows that reading goes on.
  EXPECT_EQ(Dev->IdentityCalls, 2);
  EXPECT_GT(Store.Calls.size(), calls);
}

TEST_F(ArchiveReader, TheChannelThatNamesTheSource) {
  TChannel a, b;
  a.A1 = 1, a.A2 = 2, a.A3 = 3, a.A4 = 4, a.Addr = 7;
  b.A1 = 5, b.A2 = 6, b.A3 = 7, b.A4 = 8, b.Addr = 0;
  Dev->Channels = {&a, &b};
  Poll();
  EXPECT_EQ(Store.CountCalls("WriteAttribute ABC_VD3_R12 20=5.6.7.8"), 1u);

  // A device that names its sources by the first channel.
  struct TFirstChannel : TScriptedDevice {
    // Returning false turns off the search by address, and the first channel of the list names the
    // source, here 1.2.3.4.
    bool FindArchiveChannel() override { return false; }
  } d;
  d.Channels = {&a, &b};
  d.SetResource(&Store);
  d.CreateReaders(1);
  d.AfterIO();
  EXPECT_EQ(Store.CountCalls("WriteAttribute ABC_VD3_R12 20=1.2.3.4"), 1u);
}

TEST_F(ArchiveReader, WithoutAHardwareNumberNothingIsReadAndEveryPollWarns) {
  Dev->HDevNumber = -1;
  for (int i = 0; i < 3; ++i) Poll();
  EXPECT_EQ(Logged("WARNING: HDDevNumber not assigned, read archive not possible"), 3u);
  // The identity is asked again on every poll, so a device that learns its hardware number later
  // is not locked out by the first answer.
  EXPECT_EQ(Dev->IdentityCalls, 3);
  EXPECT_EQ(Store.CountCalls("Reg_"), 0u);
  EXPECT_TRUE(Dev->Requests.empty());
}

TEST_F(ArchiveReader, TheOldModelRegistersTheSourceWithHostAndAddress) {
  Store.Version = 0x0300;
  Dev->Description = "a meter with a rather long description text";
  Dev->Version = "1.2.3.4.5.6.7.8.9.10";
  Dev->HDevNumber = -1;  // not needed by the old model
  Poll();
  EXPECT_EQ(Store.CountCalls("RegisterArchive ABC_VD3_R12 IP:127.0.0.1 HUX:5 a meter with a rather long desc"), 1u);
  // The version is cut to 16 characters, which here ends just after the eighth dot.
  EXPECT_EQ(Reader().Version, "1.2.3.4.5.6.7.8.");
  // The old model has no hardware device to carry host and address, so all attributes go to the
  // source in one write; 20 is empty because there is no channel.
  EXPECT_EQ(Store.CountCalls("WriteAttribute ABC_VD3_R12 20= 8=127.0.0.1 9=2.90 0=HUX:5"), 1u);
  EXPECT_EQ(Logged("register source: DevID:ABC_VD3_R12 DevClassID:1 TypeName:'SCRIPTED' SerNum:000001 "
                   "Version:'1.2.3.4.5.6.7.8.'"),
            1u);
  EXPECT_EQ(Store.CountCalls("Reg_"), 0u);
  EXPECT_FALSE(Dev->Requests.empty());
}

TEST_F(ArchiveReader, OneTimeStepsRunUntilTheySucceed) {
  Store.Down = true;
  Poll();
  // Without a database version the pass ends before the device is asked for its identity, which is
  // why the count after the next poll is 1.
  EXPECT_EQ(Store.Calls, std::vector<std::string>{"GetDBVersion"});
  Store.Down = false;
  Dev->DevID = "";  // not identified yet
  Poll();
  EXPECT_EQ(Dev->IdentityCalls, 1);
  EXPECT_EQ(Store.CountCalls("Reg_"), 0u);
  Dev->DevID = "ABC";
  Store.Down = true;
  Poll();
  EXPECT_EQ(Store.Calls.back(), "Reg_Device _D_ABC");
  Store.Down = false;
  Poll();
  // The failed registration keeps the identity already obtained: Reg_Device is tried a second
  // time, but the device is not asked a third.
  EXPECT_EQ(Dev->IdentityCalls, 2);
  EXPECT_EQ(Store.CountCalls("Reg_Device"), 2u);
  EXPECT_FALSE(Dev->Requests.empty());

  // A clock of 0 ends the pass before any type.
  Dev->Requests.clear();
  Dev->Clock = [] { return 0.0; };
  Clock.Advance(3600000);
  Poll();
  EXPECT_TRUE(Dev->Requests.empty());
}

TEST_F(ArchiveReader, TheDeviceClockDecidesWhatIsDue) {
  // The device runs two hours behind the host.
  Dev->Clock = [] { return Now() - 2.0 / 24.0; };
  Store.Store("ABC_VD3_R12", 1, At(2009, 3, 11, 23));
  Dev->ArcPriority = 20;
  Poll();
  EXPECT_EQ(Dev->Asked(atHour).back(), "2009-03-12 07:00");
  EXPECT_EQ(FakeStoreTime(Dev->GetReaderTime(0)), "2009-03-12 08:20");
  // An index outside the readers gives 0.0 instead of failing.
  EXPECT_EQ(Dev->GetReaderTime(1), 0.0);
  EXPECT_EQ(Dev->GetReaderTime(-1), 0.0);
}

// A device clock more than a day after the host's time reads nothing of any
// type (not even the event log) and says so once per pass; a day ahead is
// still read.
TEST_F(ArchiveReader, ADeviceClockMoreThanADayAheadReadsNothing) {
  struct TCase {
    TDateTime Ahead;
    const char* Line;  // "": read
  } cases[] = {
      {1.0, ""},
      {1.0 + 1.0 / 1440, "device clock ahead of host time: 13-03-2009 10:21:00, archive not read"},
      {At(2020, 3, 12) - At(2009, 3, 12), "device clock ahead of host time: 12-03-2020 10:20:00, archive not read"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    Store = TFakeArchiveStore();
    Log.Clear();
    Dev = NewDevice();
    Dev->TypeSet = Bit(atHour) | Bit(atDay) | Bit(atLog);
    Dev->Clock = [&] { return Now() + c.Ahead; };
    Poll();
    Poll();
    if (*c.Line == 0) {
      EXPECT_FALSE(Dev->Requests.empty());
      continue;
    }
    EXPECT_EQ(Logged(c.Line), 2u);
    EXPECT_TRUE(Dev->Requests.empty());
    EXPECT_TRUE(Dev->LogReads.empty());
    EXPECT_EQ(Store.CountCalls("Fill"), 0u);
    // Nothing is stored under a false clock, since one record or fill in the future would push the
    // position ahead and the real records before it would be skipped.
    EXPECT_TRUE(Store.Data.empty());
    // back at the right time, it is read from where it would have started
    Dev->Clock = nullptr;
    Poll();
    EXPECT_EQ(Dev->Asked(atHour).front(), "2009-02-05 11:00");
    EXPECT_EQ(Dev->LogReads.size(), 1u);
  }
}

// A device whose oldest record lies in times to come (its clock was ahead
// when it wrote them) gets the gap before it filled up to the host's time
// and a day, no further.
TEST_F(ArchiveReader, AGapIsFilledNoFurtherThanADayAfterTheHostsTime) {
  Dev->TypeSet = Bit(atDay);
  Store.Version = 0x0400;
  Store.Store("ABC_VD3_R12", 2, At(2009, 3, 1));
  Dev->First[atDay] = At(2020, 3, 10);
  Poll();
  // The fill ends at the host's time plus one day, 13 March 10:20, and is not aligned to a day.
  // The last row that fits is 13 March 00:00, and the next day, 14 March, has not ended, so
  // nothing is asked and nothing more is filled.
  EXPECT_EQ(Store.CountCalls("Fill ABC_VD3_R12 4 2009-03-02 00:00 2009-03-13 10:20"), 1u);
  EXPECT_EQ(FakeStoreTime(MsToDateTime(Store.RowsPerTime("ABC_VD3_R12", 2).rbegin()->first)), "2009-03-13 00:00");
  EXPECT_TRUE(Dev->Requests.empty());
  Poll();
  EXPECT_EQ(Store.CountCalls("Fill"), 1u);
  EXPECT_TRUE(Dev->Requests.empty());
}

TEST_F(ArchiveReader, WithAnEventLogRecordsAreAskedOnlyUpToTheArchiveTime) {
  Dev->TypeSet = Bit(atHour) | Bit(atLog);
  Store.Store("ABC_VD3_R12", 1, At(2009, 3, 11, 23));
  Dev->ArchiveTime = At(2009, 3, 12, 3);  // complete up to 03:00
  // The limit lies above the number of due hours, so the stop at 02:00 comes from the archive time
  // alone.
  Dev->ArcPriority = 20;
  Poll();
  // 02:00 is asked while the record after it (03:00) is not later than 03:00.
  EXPECT_EQ(Dev->Asked(atHour).back(), "2009-03-12 02:00");
  EXPECT_EQ(Dev->LogReads.size(), 1u);
}

TEST_F(ArchiveReader, StopArchiveReadAndArcPriorityZeroReadNoRecordButTheLog) {
  Dev->TypeSet = Bit(atHour) | Bit(atLog);
  Dev->Stop = true;
  Poll();
  EXPECT_TRUE(Dev->Requests.empty());
  EXPECT_EQ(Dev->LogReads.size(), 1u);

  auto d = NewDevice();
  d->TypeSet = Bit(atDay) | Bit(atLog);
  // A limit of 0 is taken as given and not replaced by the default of 4.
  d->AddParameter("ARCPRIORITY", Variant(int32_t{0}));
  d->AddParameter("USEARCHIVES", Variant(int32_t{1}));
  d->ReadParameters();
  EXPECT_EQ(d->ArcPriority, 0);
  d->First[atDay] = At(2009, 3, 10);
  Store.Store("ABC_VD3_R12", 2, At(2009, 3, 1));  // a gap that would be filled
  d->AfterIO();
  EXPECT_TRUE(d->Requests.empty());
  EXPECT_EQ(Store.CountCalls("Fill"), 0u);
  EXPECT_EQ(d->LogReads.size(), 1u);
}

TEST_F(ArchiveReader, AnExceptionOfTheDeviceEndsThePassAndKeepsThePosition) {
  Store.Store("ABC_VD3_R12", 1, At(2009, 3, 11, 23));
  // A second reader is added so that the test can see whether the exception, which leaves AfterIO,
  // also keeps the readers after the first from running.
  Dev->CreateReaders(2);
  Dev->OnRecord = [](int32_t, TDateTime T) {
    if (FakeStoreTime(T) == "2009-03-12 01:00") throw Exception("exchange failed");
  };
  try {
    Poll();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "exchange failed");
  }
  EXPECT_EQ(Dev->Asked(atHour), (std::vector<std::string>{"2009-03-12 00:00", "2009-03-12 01:00"}));
  EXPECT_EQ(Store.CountCalls("Reg_VDevice ABC_VD3_R12_1"), 0u);  // the second reader was not run
  Dev->OnRecord = nullptr;
  Dev->Requests.clear();
  Poll();
  // The record of 00:00 was stored before the exception, so the position had moved past it and
  // reading goes on at the one that failed.
  EXPECT_EQ(Dev->Asked(atHour).front(), "2009-03-12 01:00");
}

// Many polls with restarts of the daemon and failures of the database: every
// hour of the backlog is stored once, none is missing.
TEST_F(ArchiveReader, RestartsAndFailuresDuringABacklogLeaveNoGapAndNoDuplicate) {
  // From 5 February 11:00 to 12 March 16:00 there are 846 hours, and at 7 per pass they need 121
  // undisturbed passes. The 400 polls leave ample room for those lost to failures.
  Dev->ArcPriority = 7;
  for (int poll = 1; poll <= 400; ++poll) {
    if (poll % 37 == 0) Dev = NewDevice();  // a restart: new readers over the same database
    if (poll % 11 == 0) Store.FailWrites = 2;
    if (poll % 13 == 0) Store.FailCommits = 1;
    Store.Down = poll % 50 >= 45;  // the server is away for five polls now and then
    // Set again on every poll because a restarted device comes back with the default of 4.
    Dev->ArcPriority = 7;
    Poll();
    Clock.Advance(60000);
  }
  Store.Down = false;
  for (int poll = 0; poll < 20; ++poll) {
    Poll();
    Clock.Advance(60000);
  }
  auto rows = Store.RowsPerTime("ABC_VD3_R12", 1);
  TDateTime t = At(2009, 2, 5, 11);
  // The rows are ordered by time and compared with a running hour: a missing hour shows as a wrong
  // time, and a record stored twice as four rows instead of two.
  for (const auto& [ms, count] : rows) {
    EXPECT_EQ(ms, DateTimeToMs(t)) << FakeStoreTime(MsToDateTime(ms));
    EXPECT_EQ(count, 2) << FakeStoreTime(MsToDateTime(ms));  // two fields per record
    t = NextArchiveTime(atHour, t);
  }
  // Up to the last hour that is due: the last poll ran at 17:19.
  EXPECT_EQ(FakeStoreTime(MsToDateTime(rows.rbegin()->first)), "2009-03-12 16:00");
}

// ---- the device base ---------------------------------------------------------

TEST(ArchiveDevice, ADeviceThatOverridesNothingReadsNoArchive) {
  TFakeClock clock{At(2009, 3, 12, 10)};
  TClockGuard guard{&clock};
  TFakeArchiveStore store;
  // The plain base class offers no archive, so even with USEARCHIVES on and a database attached
  // the store is not called, not even for its version.
  TArchiveDevice d(nullptr, 1, 1);
  d.AddParameter("USEARCHIVES", Variant(int32_t{1}));
  d.ReadParameters();
  EXPECT_TRUE(d.UseArchives);
  EXPECT_EQ(d.ArcPriority, 4);
  d.CreateReaders(1);
  d.AfterIO();  // no database yet
  // The time of the exchange is noted although no database is attached.
  EXPECT_EQ(d.LastExchange, Now());
  d.SetResource(&store);
  EXPECT_EQ(d.ArcDataBase, &store);
  d.AfterIO();
  EXPECT_TRUE(store.Calls.empty());
}

TEST(ArchiveDevice, WithoutUseArchivesOrDatabaseNothingIsRead) {
  TFakeClock clock{At(2009, 3, 12, 10)};
  TClockGuard guard{&clock};
  TFakeArchiveStore store;
  TScriptedDevice d;
  // The readers are created before the database is attached, and the last poll shows that they
  // pick it up once it is there.
  d.CreateReaders(1);
  d.AfterIO();  // no database
  EXPECT_TRUE(d.Requests.empty());
  d.SetResource(&store);
  d.UseArchives = false;
  d.AfterIO();
  EXPECT_TRUE(store.Calls.empty());
  d.UseArchives = true;
  d.AfterIO();
  EXPECT_FALSE(d.Requests.empty());
}

TEST(ArchiveDevice, CreateReadersReplacesTheReaders) {
  TArchiveDevice d(nullptr, 1, 1);
  d.CreateReaders(3);
  // The second call replaces the three readers instead of adding to them, and the new ones count
  // from index 0 again.
  d.CreateReaders(2);
  ASSERT_EQ(d.Readers.size(), 2u);
  EXPECT_EQ(d.Readers[0]->Index, 0);
  EXPECT_EQ(d.Readers[1]->Index, 1);
  EXPECT_EQ(d.Readers[1]->Device, &d);
  d.CreateReaders(0);
  EXPECT_TRUE(d.Readers.empty());
}

TEST(ArchiveDevice, FieldMakers) {
  try {
    TArchiveDevice::MakeArcFieldDouble(1, std::nan(""));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "try add NAN to archive record");
  }
  EXPECT_THROW(TArchiveDevice::MakeArcFieldSingle(1, std::numeric_limits<float>::quiet_NaN()), Exception);
  // Infinity is accepted as a value; it is not-a-number that is refused.
  auto inf = TArchiveDevice::MakeArcFieldDouble(2, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isinf(inf->AsDouble()));
  auto single = TArchiveDevice::MakeArcFieldSingle(3, 0.1f);
  // The single is widened as it stands, so the field holds the double nearest to nothing but the
  // float 0.1f, which differs slightly from 0.1.
  EXPECT_EQ(single->AsDouble(), static_cast<double>(0.1f));
  EXPECT_EQ(single->Kind, 5);
  // The value comes first and the parameter second, the reverse of the double and single makers.
  auto i = TArchiveDevice::MakeArcFieldInt(42, 9);
  EXPECT_EQ(i->ParamID, 9);
  EXPECT_EQ(i->Kind, 3);
  EXPECT_EQ(i->AsDouble(), 42.0);
  auto l = TArchiveDevice::MakeLogField(1, 2, 3, 4.5);
  EXPECT_EQ(l->Code, 1);
  EXPECT_EQ(l->AddInfo, 2);
  EXPECT_EQ(l->Number, 3);
  EXPECT_EQ(l->Time, 4.5);
}

}  // namespace
