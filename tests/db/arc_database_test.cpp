// The archive database on the test server through both back ends: versions
// and their gates, records, empty records, event logs, attributes and
// registrations, with values that would change a statement if they were
// pasted into it, and a backlog read while the server goes away or ends the
// connection of a pass.
#include "services/arc_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/support/logger.h"
#include "framework/archive/archive_device.h"
#include "framework/archive/archive_reader.h"
#include "platform/rtl/datetime.h"
#include "services/db/pg_connection.h"
#include "tests/db/db_test_env.h"
#include "tests/e2e/process.h"

namespace {

TDateTime At(int Y, int M, int D, int h = 0, int n = 0, int s = 0) { return EncodeDateTime(Y, M, D, h, n, s, 0); }

struct TArcBackEnd {
  const char* Name;
  const char* EnvVar;
  int32_t Kind;
};

const TArcBackEnd kBackEnds[] = {{"PostgreSQL", "KELVA_TEST_PG", 2}, {"ODBC", "KELVA_TEST_ODBC_DSN", 1}};

// A text that would change a statement pasted into it.
const std::string kOdd = "it's 100% $1 ? '--";

class ArcDatabase : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    REQUIRE_TEST_ENV(B().EnvVar);
    REQUIRE_TEST_ENV("KELVA_TEST_PG");
    Admin = std::make_unique<TPQDBConnection>(TestEnv("KELVA_TEST_PG"), 5, 5);
    Admin->Connect();
    // Short enough that a source identity (at most 50 characters) keeps it.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Prefix = std::string(B().Kind == 2 ? "pq/" : "od/") + test.substr(0, std::min<size_t>(test.find('/'), 20)) + "/";
    for (const char* schema : {"arc30", "arc40", "arc48", "arcbad", "arcdown", "arcnokey"})
      for (const char* table : {"data", "datalog", "archrecs", "attrs", "devices", "hdevices", "vdevices"}) {
        const std::string column = std::string(table) == "hdevices"   ? "hdevid"
                                   : std::string(table) == "vdevices" ? "vdevid"
                                                                      : "devid";
        Admin->ExecSQL(
            "DELETE FROM " + std::string(schema) + "." + table + " WHERE left(" + column + ", length(?)) = ?",
            {Prefix, Prefix});
      }
  }
  void TearDown() override {
    if (Admin) Admin->Disconnect();
  }
  const TArcBackEnd& B() const { return kBackEnds[GetParam()]; }
  // The connection text of a back end for a login role of the test schema.
  std::string ConnFor(const std::string& Role) const {
    if (B().Kind == 2) return TestEnv("KELVA_TEST_PG") + " user=" + Role;
    return TestEnv("KELVA_TEST_ODBC_DSN") + "_" + Role;
  }
  std::unique_ptr<TARCDataBase> Open(const std::string& Role) {
    auto db = std::make_unique<TARCDataBase>(ConnFor(Role), B().Kind, 5, 5);
    EXPECT_TRUE(db->GetDBVersion()) << db->LastError();
    return db;
  }
  std::string Dev(const std::string& Name) const { return Prefix + Name; }
  // One integer of a query of the admin connection.
  int32_t Count(const std::string& Sql, const TDBValues& Values) {
    Admin->Open(Sql, Values);
    int32_t n = Admin->Fields(0).AsInteger();
    Admin->Close();
    return n;
  }
  // The rows of a query, each as its fields' texts joined by "|".
  std::vector<std::string> Rows(const std::string& Sql, const TDBValues& Values) {
    std::vector<std::string> r;
    Admin->Open(Sql, Values);
    for (; !Admin->Eof(); Admin->Next()) {
      std::string line;
      for (int32_t i = 0; i < Admin->FieldCount(); ++i) {
        if (i) line += '|';
        line += Admin->Fields(i).AsString();
      }
      r.push_back(line);
    }
    Admin->Close();
    return r;
  }
  // Every hour record of dev from From to To stored once, one value each.
  static std::vector<std::string> HoursOnce(TDateTime From, TDateTime To) {
    std::vector<std::string> want;
    for (TDateTime t = From; DateTimeToMs(t) <= DateTimeToMs(To); t = NextArchiveTime(atHour, t))
      want.push_back(DateTimeToSQL(t) + "|1");
    return want;
  }
  static TARCRecord Record(std::vector<std::pair<int32_t, double>> Fields) {
    TARCRecord r;
    for (auto [id, v] : Fields) r.Add(std::make_unique<TARCRecordField>(id, v));
    return r;
  }

  std::unique_ptr<TPQDBConnection> Admin;
  std::string Prefix;
};

TEST_P(ArcDatabase, VersionsAndTheirGates) {
  struct TCase {
    const char* Role;
    uint16_t Version;
    std::vector<std::string> Lines;
  };
  const TCase cases[] = {
      {"arc48",
       1032,
       {"version of database: 4.8", "using registration of archive record", "using hardware and virtual device model",
        "using fast fill of empty records"}},
      {"arc40",
       1024,
       {"version of database: 4.0", "using registration of archive record", "using hardware and virtual device model"}},
      {"arc30", 768, {"version of database: 3.0", "using registration of archive record"}},
      {"arcbad", 0, {"version of database: 0.0"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Role);
    TLogCapture log;
    TARCDataBase db(ConnFor(c.Role), B().Kind, 5, 5);
    ASSERT_TRUE(db.GetDBVersion()) << db.LastError();
    EXPECT_EQ(db.DBVersion, c.Version);
    EXPECT_FALSE(db.VersionUnknown);
    std::vector<std::string> lines;
    for (const TLogLine& l : log.Lines()) {
      EXPECT_EQ(l.Priority, LOG_INFO) << l.Text;
      lines.push_back(l.Text);
    }
    EXPECT_EQ(lines, c.Lines);
    EXPECT_EQ(db.UsesArchiveRegistration(), c.Version >= 768);
    EXPECT_EQ(db.UsesDeviceModel(), c.Version >= 1024);
    EXPECT_EQ(db.UsesFastFill(), c.Version >= 1032);
    // Known once: never read again.
    const int32_t requests = db.RequestCount();
    EXPECT_TRUE(db.GetDBVersion());
    EXPECT_EQ(db.RequestCount(), requests);
    EXPECT_EQ(db.SuccessCount(), requests);
  }

  TLogCapture log;
  TARCDataBase db(ConnFor("arcnover"), B().Kind, 5, 5);
  EXPECT_FALSE(db.GetDBVersion());
  EXPECT_EQ(db.LastError(), "can't read version of database");
  EXPECT_TRUE(log.Contains(LOG_ERR, "can't read version of database"));
  EXPECT_TRUE(db.VersionUnknown);
  EXPECT_FALSE(db.UsesArchiveRegistration());
  EXPECT_EQ(db.RequestCount(), 2);  // the gate tried again
  TDatabaseStatus s = db.DatabaseStatus();
  EXPECT_EQ(s.Requests, 2);
  EXPECT_EQ(s.Successes, 2);  // the query ran; it found no row
  EXPECT_EQ(s.LastError, "can't read version of database");
}

TEST_P(ArcDatabase, RecordsWithBadValuesAndEmptyRecords) {
  auto db = Open("arc48");
  TLogCapture log;
  const std::string dev = Dev("meter");
  TDateTime t;
  int32_t n;
  ASSERT_TRUE(db->GetTimeLastDBRecord(dev, 1, t, n)) << db->LastError();  // the server answers null
  EXPECT_EQ(t, 0.0);
  EXPECT_EQ(n, -1);

  TARCRecord r = Record({{1, std::nan("")}, {2, 1.23456789}, {3, HUGE_VAL}});
  r.Add(TARCRecordField::CreateInt(-5, 4));
  const TDateTime stamp = At(2009, 3, 1, 10) + 7.0 / 1440.0;
  ASSERT_TRUE(db->WriteDBRecord(dev, 1, stamp, r)) << db->LastError();
  EXPECT_EQ(db->LastError(), "");
  EXPECT_EQ(log.Count(dev + ": try insert bad double value"), 2u);
  EXPECT_TRUE(log.Contains(LOG_WARNING, dev + ": try insert bad double value"));
  EXPECT_EQ(Rows("SELECT dt, paramid, val FROM arc48.data WHERE devid = ? ORDER BY paramid", {dev}),
            (std::vector<std::string>{"2009-03-01 10:07:00|2|1.23456789", "2009-03-01 10:07:00|4|-5"}));
  EXPECT_EQ(Count("SELECT count(*)::integer FROM arc48.archrecs WHERE devid = ? AND rectypeid = 1", {dev}), 1);

  ASSERT_TRUE(db->WriteDBRecord(dev, 1, At(2009, 3, 1, 11), TARCRecord())) << db->LastError();
  EXPECT_EQ(
      Rows("SELECT paramid, val IS NULL FROM arc48.data WHERE devid = ? AND dt = ?", {dev, "2009-03-01 11:00:00"}),
      std::vector<std::string>{"0|True"});

  ASSERT_TRUE(db->GetTimeLastDBRecord(dev, 1, t, n));
  EXPECT_EQ(DateTimeToMs(t), DateTimeToMs(At(2009, 3, 1, 11)));
  EXPECT_EQ(n, -1);
  ASSERT_TRUE(db->GetTimeLastDBRecord(dev, 2, t, n));
  EXPECT_EQ(t, 0.0);

  // Below 3.0 nothing is registered.
  auto old = Open("arcbad");
  ASSERT_TRUE(old->WriteDBRecord(dev, 2, At(2009, 3, 1), Record({{1, 1.0}}))) << old->LastError();
  EXPECT_EQ(Count("SELECT count(*)::integer FROM arcbad.data WHERE devid = ?", {dev}), 1);
  EXPECT_EQ(Count("SELECT count(*)::integer FROM arcbad.archrecs WHERE devid = ?", {dev}), 0);
}

TEST_P(ArcDatabase, AStoredKeyCountsAsWrittenAtTheInsertAndAtTheCommit) {
  for (const char* role : {"arc48", "arc40"}) {  // arc40 checks the key only at the commit
    SCOPED_TRACE(role);
    auto db = Open(role);
    TLogCapture log;
    const std::string dev = Dev("dup");
    ASSERT_TRUE(db->WriteDBRecord(dev, 1, At(2009, 3, 1, 10), Record({{1, 1.0}})));
    EXPECT_TRUE(db->RecordWritten());
    EXPECT_FALSE(db->WriteDBRecord(dev, 1, At(2009, 3, 1, 10), Record({{2, 5.0}, {1, 2.0}})));
    EXPECT_TRUE(db->RecordWritten());
    EXPECT_EQ(db->LastError().substr(0, 7), "[23505]");
    EXPECT_TRUE(log.Contains(LOG_ERR, db->LastError()));
    // Nothing of the failed record stays.
    EXPECT_EQ(Rows("SELECT paramid, val FROM " + std::string(role) + ".data WHERE devid = ?", {dev}),
              std::vector<std::string>{"1|1"});
  }
  // A record that fails before its statements ran is not written.
  TARCDataBase gone(B().Kind == 2 ? "host=127.0.0.1 port=1 connect_timeout=5" : "kelvanosuchdsn", B().Kind, 5, 5);
  EXPECT_FALSE(gone.WriteDBRecord(Dev("dup"), 1, At(2009, 3, 1, 11), Record({{1, 1.0}})));
  EXPECT_FALSE(gone.RecordWritten());
}

TEST_P(ArcDatabase, Attributes) {
  auto db = Open("arc48");
  TLogCapture log;
  const std::string dev = Dev(kOdd);
  TAttrRecord a;
  a.Add(0, "HUX:5");
  a.Add(20, kOdd);
  a.Add(24, "");
  ASSERT_TRUE(db->WriteAttribute(dev, &a)) << db->LastError();
  EXPECT_EQ(Rows("SELECT name, val FROM arc48.attrs WHERE devid = ? ORDER BY name", {dev}),
            (std::vector<std::string>{"ADDR|HUX:5", "LMCH|" + kOdd, "TMHV|"}));

  TAttrRecord bad;
  bad.Add(10, "syst");
  bad.Add(25, "x");
  EXPECT_FALSE(db->WriteAttribute(Dev("bad"), &bad));
  EXPECT_EQ(db->LastError(), "invalid value of AttrID");
  EXPECT_TRUE(log.Contains(LOG_ERR, "invalid value of AttrID"));
  EXPECT_EQ(Count("SELECT count(*)::integer FROM arc48.attrs WHERE devid = ?", {Dev("bad")}), 0);
}

TEST_P(ArcDatabase, EmptyRecordsRowByRowBelowFourEight) {
  auto db = Open("arc40");
  const std::string dev = Dev("gap");
  TDateTime last = 0;
  ASSERT_TRUE(db->FillEmptyDBRecords(dev, atDay, At(2009, 3, 2), At(2009, 3, 2), last)) << db->LastError();
  EXPECT_EQ(last, At(2009, 3, 2));
  EXPECT_EQ(Count("SELECT count(*)::integer FROM arc40.data WHERE devid = ? AND rectypeid = 2 AND paramid = 0 AND "
                  "val IS NULL",
                  {dev}),
            1);

  // A gap of 1000 hours: 201 records per call.
  TDateTime from = At(2009, 1, 1);
  const TDateTime to = At(2009, 1, 1) + 999.0 / 24.0;
  std::vector<int32_t> perCall;
  for (int call = 0; call < 10 && DateTimeToMs(from) <= DateTimeToMs(to); ++call) {
    const int32_t before = Count("SELECT count(*)::integer FROM arc40.data WHERE devid = ? AND rectypeid = 1", {dev});
    ASSERT_TRUE(db->FillEmptyDBRecords(dev, atHour, from, to, last)) << db->LastError();
    perCall.push_back(Count("SELECT count(*)::integer FROM arc40.data WHERE devid = ? AND rectypeid = 1", {dev}) -
                      before);
    if (call == 0) {
      EXPECT_EQ(DateTimeToMs(last), DateTimeToMs(At(2009, 1, 1) + 200.0 / 24.0));
    }
    from = NextArchiveTime(atHour, last);
  }
  EXPECT_EQ(perCall, (std::vector<int32_t>{201, 201, 201, 201, 196}));
  EXPECT_EQ(DateTimeToMs(last), DateTimeToMs(to));
  EXPECT_EQ(Count("SELECT count(*)::integer FROM arc40.archrecs WHERE devid = ? AND rectypeid = 1", {dev}), 1000);
}

TEST_P(ArcDatabase, EmptyRecordsInOneCallFromFourEight) {
  auto db = Open("arc48");
  const std::string dev = Dev("gap");
  ASSERT_TRUE(db->WriteDBRecord(dev, 1, At(2009, 1, 1), Record({{1, 1.0}})));
  const int32_t requests = db->RequestCount();
  TDateTime last = 0;
  ASSERT_TRUE(db->FillEmptyDBRecords(dev, atHour, At(2009, 1, 1, 1), At(2009, 2, 11, 16), last)) << db->LastError();
  EXPECT_EQ(db->RequestCount(), requests + 1);
  EXPECT_EQ(last, At(2009, 2, 11, 16));
  EXPECT_EQ(Count("SELECT count(*)::integer FROM arc48.data WHERE devid = ? AND paramid = 0", {dev}), 1000);
}

TEST_P(ArcDatabase, EventLog) {
  auto db = Open("arc48");
  const std::string dev = Dev("log");
  TDateTime t;
  int32_t n;
  ASSERT_TRUE(db->GetTimeLastDBRecord(dev, -1, t, n)) << db->LastError();
  EXPECT_EQ(t, 0.0);
  EXPECT_EQ(n, -1);
  TLogRecords l;
  l.Add(std::make_unique<TLogRecordField>(5, 1, 7, At(2009, 3, 1, 9)));
  l.Add(std::make_unique<TLogRecordField>(6, -2, 9, At(2009, 3, 1, 10)));
  l.Add(std::make_unique<TLogRecordField>(7, 3, 8, At(2009, 3, 1, 8, 30)));
  const int32_t requests = db->RequestCount();
  ASSERT_TRUE(db->WriteLogRecord(dev, l)) << db->LastError();
  EXPECT_EQ(db->RequestCount(), requests + 5);  // start, three rows, commit
  EXPECT_EQ(Rows("SELECT dt, code, addinfo, number FROM arc48.datalog WHERE devid = ? ORDER BY datalogid", {dev}),
            (std::vector<std::string>{"2009-03-01 09:00:00|5|1|7", "2009-03-01 10:00:00|6|-2|9",
                                      "2009-03-01 08:30:00|7|3|8"}));
  // The newest entry is the one written last.
  ASSERT_TRUE(db->GetTimeLastDBRecord(dev, -1, t, n));
  EXPECT_EQ(DateTimeToMs(t), DateTimeToMs(At(2009, 3, 1, 8, 30)));
  EXPECT_EQ(n, 8);
}

TEST_P(ArcDatabase, RegistrationsKeepTheirTextsUnchanged) {
  auto db = Open("arc48");
  const std::string dev = Dev(kOdd);
  ASSERT_TRUE(db->RegisterArchive(dev, 2, kOdd, "%s%d", "$2", "")) << db->LastError();
  EXPECT_EQ(Rows("SELECT devclassid, typename, sernum, version, description IS NULL FROM arc48.devices WHERE devid = ?",
                 {dev}),
            std::vector<std::string>{"2|" + kOdd + "|%s%d|$2|True"});
  ASSERT_TRUE(db->RegisterArchive(dev, 2, "T", "S", "V", "IP:127.0.0.1 " + kOdd));
  EXPECT_EQ(Rows("SELECT description FROM arc48.devices WHERE devid = ?", {dev}),
            std::vector<std::string>{"IP:127.0.0.1 " + kOdd});

  const std::string hw = Dev("?_D_'");
  ASSERT_TRUE(db->Reg_Device(hw, 1, "?", "'", "%", "$1")) << db->LastError();
  EXPECT_EQ(Rows("SELECT devclassid, devcatid, typename, sernum, version FROM arc48.hdevices WHERE hdevid = ?", {hw}),
            std::vector<std::string>{"1|?|'|%|$1"});
  ASSERT_TRUE(db->Reg_VDevice(dev, hw)) << db->LastError();
  EXPECT_EQ(Rows("SELECT hdevid FROM arc48.vdevices WHERE vdevid = ?", {dev}), std::vector<std::string>{hw});

  ASSERT_TRUE(db->WriteDBRecord(dev, 1, At(2009, 3, 1), Record({{1, 2.5}})));
  TLogRecords l;
  l.Add(std::make_unique<TLogRecordField>(1, 2, 3, At(2009, 3, 1)));
  ASSERT_TRUE(db->WriteLogRecord(dev, l));
  EXPECT_EQ(Count("SELECT count(*)::integer FROM arc48.data WHERE devid = ?", {dev}), 1);
  EXPECT_EQ(Count("SELECT count(*)::integer FROM arc48.datalog WHERE devid = ?", {dev}), 1);
  TDateTime t;
  int32_t n;
  ASSERT_TRUE(db->GetTimeLastDBRecord(dev, 1, t, n));
  EXPECT_EQ(t, At(2009, 3, 1));
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, ArcDatabase, ::testing::Values(size_t{0}, size_t{1}),
                         [](const auto& info) { return std::string(kBackEnds[info.param].Name); });

// ---- a backlog read while the server goes away ------------------------------

// An hour archive whose every record holds one value; the device's clock is
// set by the test.
class THourMeter : public TArchiveDevice {
 public:
  explicit THourMeter(std::string AID) : TArchiveDevice(nullptr, 1, 1), FID(std::move(AID)) { UseArchives = true; }
  TArchiveIdentity GetArchiveIdentity(int32_t) override {
    TArchiveIdentity id;
    id.DevID = FID;
    id.TypeSet = 1u << atHour;
    id.DevClassID = 1;
    id.TypeName = "METER";
    id.SerNum = "1";
    id.Version = "1";
    id.HDevNumber = 1;
    return id;
  }
  bool HasArchive(int32_t) override { return true; }
  TDateTime GetDeviceClock(int32_t) override { return Time; }
  bool GetArchiveRecord(int32_t, int32_t, TDateTime T, TARCRecord& Rec) override {
    if (OnRecord) OnRecord();
    Rec.Add(MakeArcFieldDouble(1, T));
    return true;
  }
  TDateTime Time = 0;
  std::function<void()> OnRecord;

 private:
  std::string FID;
};

// Only the tests of this suite log in as arcdown; they run one after the other.
class ArcOutage : public ArcDatabase {
 protected:
  void SetLogin(bool On) { Admin->ExecSQL(std::string("ALTER ROLE arcdown ") + (On ? "LOGIN" : "NOLOGIN"), {}); }
  void TearDown() override {
    if (Admin) SetLogin(true);
    ArcDatabase::TearDown();
  }
  // The server processes serving arcdown, once there are Count of them (the
  // process of a closed connection ends a moment later); at most 10 s.
  std::vector<std::string> Backends(size_t Count) {
    std::vector<std::string> pids;
    for (int i = 0; i < 1000; ++i) {
      pids = Rows("SELECT pid FROM pg_stat_activity WHERE usename = 'arcdown' ORDER BY pid", {});
      if (pids.size() == Count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pids;
  }
  // Ends the server processes of arcdown's connections; how many.
  int32_t EndConnections() {
    return Count("SELECT count(pg_terminate_backend(pid))::integer FROM pg_stat_activity WHERE usename = ?",
                 {"arcdown"});
  }
  std::unique_ptr<TARCDataBase> Make() {
    return std::make_unique<TARCDataBase>(ConnFor("arcdown"), B().Kind, 5, 5);
  }
};

TEST_P(ArcOutage, OneConnectionServesAPassAndAFailedOperationClosesIt) {
  ASSERT_TRUE(Backends(0).empty());
  const std::string dev = Dev("meter");
  auto db = Make();
  ASSERT_TRUE(db->GetDBVersion()) << db->LastError();
  ASSERT_TRUE(db->WriteDBRecord(dev, 1, At(2009, 3, 1, 10), Record({{1, 1.0}, {2, 2.0}}))) << db->LastError();
  TDateTime t;
  int32_t n;
  ASSERT_TRUE(db->GetTimeLastDBRecord(dev, 1, t, n));
  EXPECT_TRUE(db->Connection->Connected());
  const std::vector<std::string> first = Backends(1);
  ASSERT_EQ(first.size(), 1u);

  // A failed operation closes the connection; the next one opens another.
  TLogCapture log;
  EXPECT_FALSE(db->WriteDBRecord(dev, 1, At(2009, 3, 1, 10), Record({{1, 1.0}})));
  EXPECT_TRUE(db->RecordWritten());
  EXPECT_EQ(db->LastError().substr(0, 7), "[23505]");
  EXPECT_TRUE(log.Contains(LOG_ERR, db->LastError()));
  EXPECT_FALSE(db->Connection->Connected());
  ASSERT_TRUE(db->WriteDBRecord(dev, 1, At(2009, 3, 1, 11), Record({{1, 1.0}}))) << db->LastError();
  EXPECT_EQ(db->LastError(), "");
  const std::vector<std::string> second = Backends(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);

  // The end of the pass closes it.
  db->PassEnded();
  EXPECT_FALSE(db->Connection->Connected());
  EXPECT_TRUE(Backends(0).empty());
  EXPECT_EQ(Rows("SELECT dt, count(*)::integer FROM arcdown.data WHERE devid = ? GROUP BY dt ORDER BY dt", {dev}),
            (std::vector<std::string>{"2009-03-01 10:00:00|2", "2009-03-01 11:00:00|1"}));
}

TEST_P(ArcOutage, ConnectionsEndedInThePassLoseNoRecordAndStoreNoneTwice) {
  ASSERT_TRUE(Backends(0).empty());
  const std::string dev = Dev("meter");
  auto db = Make();
  ASSERT_TRUE(db->WriteDBRecord(dev, 1, At(2009, 3, 10, 12), Record({{1, 0}})));
  auto meter = std::make_unique<THourMeter>(dev);
  meter->SetResource(db.get());
  meter->CreateReaders(1);
  // The server ends the connection in the middle of a pass, again and again:
  // before the third record of every five the reader asks for.
  int records = 0, ended = 0;
  meter->OnRecord = [&] {
    if (++records % 5 == 3) ended += EndConnections();
  };
  const TDateTime start = At(2009, 3, 12, 10, 20);  // due: 10 March 13:00 .. 12 March 09:00
  for (int poll = 0; poll < 40; ++poll) {
    meter->Time = start + poll * 5 / 86400.0;
    meter->AfterIO();
    db->PassEnded();
  }
  EXPECT_GT(ended, 3);
  EXPECT_EQ(Rows("SELECT dt, count(*)::integer FROM arcdown.data WHERE devid = ? GROUP BY dt ORDER BY dt", {dev}),
            HoursOnce(At(2009, 3, 10, 12), At(2009, 3, 12, 9)));
}

TEST_P(ArcOutage, EveryHourOnceAfterTheServerWasAwayForAMinute) {
  const std::string dev = Dev("meter");
  auto db = std::make_unique<TARCDataBase>(ConnFor("arcdown"), B().Kind, 5, 5);
  ASSERT_TRUE(db->WriteDBRecord(dev, 1, At(2009, 3, 10, 12), Record({{1, 0}})));
  const TDateTime start = At(2009, 3, 12, 10, 20);  // due: 10 March 13:00 .. 12 March 09:00
  auto meter = std::make_unique<THourMeter>(dev);
  meter->SetResource(db.get());
  meter->CreateReaders(1);
  int records = 0;
  bool away = false;
  TLogCapture log;
  for (int poll = 0; poll < 30; ++poll) {
    SCOPED_TRACE(poll);
    const int recordsBefore = records;
    const size_t linesBefore = log.Lines().size();
    if (poll == 5) {
      // The server goes away in the middle of a pass, after its second record.
      meter->OnRecord = [&] {
        if (++records == 2) {
          SetLogin(false);
          away = true;
        }
      };
    }
    if (away && poll == 17) {
      SetLogin(true);  // back after a minute
      away = false;
    }
    if (poll == 19) {
      // A restart in the middle of the backlog.
      meter = std::make_unique<THourMeter>(dev);
      db = std::make_unique<TARCDataBase>(ConnFor("arcdown"), B().Kind, 5, 5);
      meter->SetResource(db.get());
      meter->CreateReaders(1);
    }
    meter->Time = start + poll * 5 / 86400.0;  // a poll every 5 seconds
    const bool wasAway = away;
    meter->AfterIO();
    db->PassEnded();
    if (wasAway) {
      // One record asked for at most, one failure logged.
      EXPECT_LE(records - recordsBefore, 1);
      EXPECT_EQ(log.Lines().size(), linesBefore + 1);
      EXPECT_EQ(log.Lines().back().Priority, LOG_ERR);
    }
  }
  EXPECT_FALSE(away);
  EXPECT_EQ(Rows("SELECT dt, count(*)::integer FROM arcdown.data WHERE devid = ? GROUP BY dt ORDER BY dt", {dev}),
            HoursOnce(At(2009, 3, 10, 12), At(2009, 3, 12, 9)));
}

// While the server is away, the line's pass logs one error, however many
// sources ask the database in it; each reader's debug line names what
// failed, with the database's message.
TEST_P(ArcOutage, WhileTheServerIsAwayAPassLogsOneErrorAndEachReaderItsLine) {
  auto db = Make();
  std::vector<std::unique_ptr<THourMeter>> meters;
  for (const char* name : {"away1", "away2"}) {
    const std::string dev = Dev(name);
    ASSERT_TRUE(db->WriteDBRecord(dev, 1, At(2009, 3, 12, 5), Record({{1, 0}})));
    meters.push_back(std::make_unique<THourMeter>(dev));
    meters.back()->DeviceID = "HOUR";
    meters.back()->Debug = 1;
    meters.back()->SetResource(db.get());
    meters.back()->CreateReaders(1);
  }
  TDateTime now = At(2009, 3, 12, 8, 20);  // due: 06:00 and 07:00
  auto pass = [&] {
    for (auto& m : meters) {
      m->Time = now;
      m->AfterIO();
    }
    db->PassEnded();
    now += 5.0 / 86400.0;
  };
  pass();
  SetLogin(false);
  now += 3600.0 / 86400.0;  // 08:00 is due
  TLogCapture log;
  for (const char* failed : {"ERROR:can't put record to database:", "ERROR: can't read LastDateTime from database: ",
                             "ERROR: can't read LastDateTime from database: "}) {
    SCOPED_TRACE(failed);
    log.Clear();
    pass();
    size_t errors = 0;
    for (const TLogLine& l : log.Lines()) errors += l.Priority <= LOG_ERR ? 1 : 0;
    EXPECT_EQ(errors, 1u);
    ASSERT_FALSE(db->LastError().empty());
    EXPECT_TRUE(log.Contains(LOG_ERR, db->LastError()));
    EXPECT_EQ(log.Count("HOUR[1] " + std::string(failed) + db->LastError()), 2u) << log.Texts().back();
  }
  SetLogin(true);
  log.Clear();
  pass();
  for (const TLogLine& l : log.Lines()) EXPECT_GT(l.Priority, LOG_ERR) << l.Text;
  for (const char* name : {"away1", "away2"})
    EXPECT_EQ(
        Rows("SELECT dt, count(*)::integer FROM arcdown.data WHERE devid = ? GROUP BY dt ORDER BY dt", {Dev(name)}),
        HoursOnce(At(2009, 3, 12, 5), At(2009, 3, 12, 8)));
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, ArcOutage, ::testing::Values(size_t{0}, size_t{1}),
                         [](const auto& info) { return std::string(kBackEnds[info.param].Name); });

// ---- a record whose write is left without an answer -------------------------

// The hour meter on arcnokey, whose data table has no unique key: a record
// stored twice shows as a second row. The statement time-out is 1 s.
class ArcUnanswered : public ArcDatabase {
 protected:
  static constexpr int32_t kRunTimeout = 1;
  std::unique_ptr<TARCDataBase> MakeOn(const std::string& Conn) {
    return std::make_unique<TARCDataBase>(Conn, B().Kind, kRunTimeout, 5);
  }
  // Records 12:00 .. 13:00 stored; the meter's clock at 20:20 (due: 13:00
  // .. 19:00), three records a pass.
  void Start(const std::string& Dev, TARCDataBase& DB) {
    ASSERT_TRUE(DB.WriteDBRecord(Dev, 1, At(2009, 3, 10, 12), Record({{1, 1}})));
    Meter = std::make_unique<THourMeter>(Dev);
    Meter->SetResource(&DB);
    Meter->CreateReaders(1);
    Meter->ArcPriority = 3;
    Meter->Time = At(2009, 3, 10, 20, 20);
  }
  // One poll of the meter a minute later, with the end of the line's pass.
  void Pass(TARCDataBase& DB) {
    Meter->Time += 60.0 / 86400.0;
    Meter->AfterIO();
    DB.PassEnded();
  }
  std::vector<std::string> Stored(const std::string& Dev) {
    return Rows("SELECT dt, count(*)::integer FROM arcnokey.data WHERE devid = ? GROUP BY dt ORDER BY dt", {Dev});
  }
  bool Gone(int32_t Pid) {
    return Count("SELECT count(*)::integer FROM pg_stat_activity WHERE pid = ?::integer", {std::to_string(Pid)}) == 0;
  }
  static std::string StillRunning(int32_t Pid) {
    return "earlier session still running (server process " + std::to_string(Pid) +
           "), its last statement may yet commit";
  }

  std::unique_ptr<THourMeter> Meter;
};

// The server process that has the write stops before it could act on it;
// the write is given up after twice the time-out, and no statement passes
// until that process is gone: whether it comes back after the reader went
// on (it is ended then, its record not committed) or before (it commits the
// record, which the reader then finds), the record is stored once.
TEST_P(ArcUnanswered, AWriteWhoseServerProcessStallsIsStoredOnce) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "back before the next pass" : "back after the reader went on");
    const std::string dev = Dev(early ? "stall1" : "stall2");
    auto db = MakeOn(ConnFor("arcnokey"));
    Start(dev, *db);
    TStoppedProcess stopped;
    int records = 0;
    Meter->OnRecord = [&] {
      if (++records == 2) {
        EXPECT_TRUE(stopped.Stop(db->Connection->ServerProcess()));
      }
    };
    TLogCapture log;
    Pass(*db);
    const int32_t pid = stopped.Pid();
    ASSERT_NE(pid, 0);
    EXPECT_TRUE(log.Contains(LOG_ERR, "timeout expired, can't cancel request")) << log.Texts().back();
    EXPECT_EQ(db->Connection->ProcessInDoubt(), pid);
    EXPECT_EQ(records, 2);  // the pass ended there
    if (early) {
      stopped.Resume();
      ASSERT_TRUE(WaitFor([&] { return Gone(pid); }, 10000));
    } else {
      Pass(*db);
      Pass(*db);
      EXPECT_EQ(log.Count(StillRunning(pid)), 2u);
      EXPECT_EQ(records, 2);
      EXPECT_EQ(Stored(dev), HoursOnce(At(2009, 3, 10, 12), At(2009, 3, 10, 13)));
      stopped.Resume();
    }
    for (int i = 0; i < 4; ++i) Pass(*db);
    EXPECT_EQ(db->Connection->ProcessInDoubt(), 0);
    EXPECT_EQ(Stored(dev), HoursOnce(At(2009, 3, 10, 12), At(2009, 3, 10, 19)));
  }
}

// A write that waits for a lock of another session is cancelled at its
// time-out: its outcome is known, nothing waits, and it is written again.
// (The other session registers the same record and keeps its transaction
// open: the write's registration waits for it.)
TEST_P(ArcUnanswered, AWriteHeldByALockIsCancelledAndStoredOnce) {
  const std::string dev = Dev("lock");
  auto db = MakeOn(ConnFor("arcnokey"));
  Start(dev, *db);
  int records = 0;
  Meter->OnRecord = [&] {
    if (++records != 2) return;
    Admin->StartTransaction();
    Admin->ExecSQL("INSERT INTO arcnokey.archrecs (devid, rectypeid, dt) VALUES (?, 1, ?)",
                   {dev, "2009-03-10 14:00:00"});
  };
  TLogCapture log;
  Pass(*db);
  Admin->Rollback();
  EXPECT_TRUE(log.Contains(LOG_ERR, "[57014] canceling statement due to user request"));
  EXPECT_EQ(db->Connection->ProcessInDoubt(), 0);
  for (int i = 0; i < 3; ++i) Pass(*db);
  EXPECT_FALSE(log.Contains("earlier session still running"));
  EXPECT_EQ(Stored(dev), HoursOnce(At(2009, 3, 10, 12), At(2009, 3, 10, 19)));
}

class ArcBrokenLink : public ArcUnanswered {};

// The link breaks while a write of the pass waits for its answer, its
// server process stopped: the next passes wait for that process, and once
// it is gone the record is written, once. Over both back ends (ODBC through
// a data source of its own that goes through the proxy).
TEST_P(ArcBrokenLink, AWriteWhoseLinkBreaksIsStoredOnce) {
  TTestProxy proxy(static_cast<uint16_t>(std::stoi(TestEnv("KELVA_TEST_PG_PORT"))));
  std::string conn = proxy.ConnStr("kelvatest") + " user=arcnokey";
  std::unique_ptr<TScopedOdbcSource> source;
  if (B().Kind == 1) {
    source = std::make_unique<TScopedOdbcSource>(proxy.Port(), "arcnokey");
    conn = source->Name();
  }
  const std::string dev = Dev("cut");
  auto db = MakeOn(conn);
  Start(dev, *db);
  TStoppedProcess stopped;
  int records = 0;
  Meter->OnRecord = [&] {
    if (++records != 2) return;
    EXPECT_TRUE(stopped.Stop(db->Connection->ServerProcess()));
    proxy.CutAfterNextRequest();
  };
  TLogCapture log;
  Pass(*db);
  const int32_t pid = stopped.Pid();
  ASSERT_NE(pid, 0);
  EXPECT_EQ(db->Connection->ProcessInDoubt(), pid);
  Pass(*db);
  EXPECT_EQ(log.Count(StillRunning(pid)), 1u);
  EXPECT_EQ(Stored(dev), HoursOnce(At(2009, 3, 10, 12), At(2009, 3, 10, 13)));
  stopped.Resume();
  for (int i = 0; i < 4; ++i) Pass(*db);
  EXPECT_EQ(db->Connection->ProcessInDoubt(), 0);
  EXPECT_EQ(Stored(dev), HoursOnce(At(2009, 3, 10, 12), At(2009, 3, 10, 19)));
}

// A server process stopped or held by a lock blocks only libpq's waits: the
// ODBC driver of the tests waits for the server without a bound.
INSTANTIATE_TEST_SUITE_P(PostgreSQL, ArcUnanswered, ::testing::Values(size_t{0}),
                         [](const auto& info) { return std::string(kBackEnds[info.param].Name); });
INSTANTIATE_TEST_SUITE_P(BothBackEnds, ArcBrokenLink, ::testing::Values(size_t{0}, size_t{1}),
                         [](const auto& info) { return std::string(kBackEnds[info.param].Name); });

// ---- statements that do not end ---------------------------------------------

// A polling thread asked to stop AfterMs from its creation (real time).
class TStoppingThread : public IPollingThread {
 public:
  explicit TStoppingThread(int AfterMs) : FAt(MonoMs() + static_cast<uint64_t>(AfterMs)) {}
  bool Terminated() const override { return MonoMs() >= FAt; }
  bool SleepUnlessStopped(int32_t Ms) override {
    for (uint64_t until = MonoMs() + static_cast<uint64_t>(Ms); !Terminated() && MonoMs() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Terminated();
  }

 private:
  uint64_t FAt;
};

class ArcNoAnswer : public ArcUnanswered {
 protected:
  static TLogRecords Events(int Count) {
    TLogRecords events;
    for (int i = 1; i <= Count; ++i) events.Add(std::make_unique<TLogRecordField>(i, 0, i, At(2009, 3, 10, 12, i)));
    return events;
  }
  int32_t Entries(const std::string& Dev) {
    return Count("SELECT count(*)::integer FROM arcnokey.datalog WHERE devid = ?", {Dev});
  }
};

// An event-log write whose server process stops: over both back ends the
// write is given up after about twice the statement time-out with the
// time-out's text (the rollback after it does not replace the text), its
// server process is in doubt, and once that process is gone the entries are
// written, once.
TEST_P(ArcNoAnswer, AHeldEventLogWriteIsGivenUpWithTheTimeOutsText) {
  const std::string dev = Dev("log");
  auto db = MakeOn(ConnFor("arcnokey"));
  ASSERT_TRUE(db->GetDBVersion()) << db->LastError();
  TStoppedProcess stopped;
  ASSERT_TRUE(stopped.Stop(db->Connection->ServerProcess()));
  TLogCapture log;
  bool written = true;
  const double took = SecondsOf([&] { written = db->WriteLogRecord(dev, Events(5)); });
  EXPECT_FALSE(written);
  EXPECT_EQ(db->LastError(), "timeout expired, can't cancel request");
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"timeout expired, can't cancel request"});
  EXPECT_GE(took, 2.0 * kRunTimeout);
  EXPECT_LT(took, 2.0 * kRunTimeout + 1 + kLoadedMachineSlackS);
  EXPECT_EQ(db->Connection->ProcessInDoubt(), stopped.Pid());
  db->PassEnded();
  stopped.Resume();
  EXPECT_TRUE(db->WriteLogRecord(dev, Events(5))) << db->LastError();
  EXPECT_EQ(db->Connection->ProcessInDoubt(), 0);
  EXPECT_EQ(Entries(dev), 5);
}

// A statement that waits for a lock while the statement time-out is long
// ends at the stop of the polling thread: it is cancelled and its link
// closed, at once; the rollback after it keeps the stop's text. The server
// process goes on to the next statement it is sent: none, so the entries
// are not stored, and a later write stores them once.
TEST_P(ArcNoAnswer, AWriteWaitingForALockEndsAtTheStop) {
  const std::string dev = Dev("stop");
  auto db = std::make_unique<TARCDataBase>(ConnFor("arcnokey"), B().Kind, 60, 5);
  ASSERT_TRUE(db->GetDBVersion()) << db->LastError();
  Admin->StartTransaction();
  Admin->ExecSQL("LOCK TABLE arcnokey.datalog IN SHARE MODE", {});
  TStoppingThread thread(500);
  db->AttachThread(&thread);
  TLogCapture log;
  bool written = true;
  const double took = SecondsOf([&] { written = db->WriteLogRecord(dev, Events(3)); });
  Admin->Commit();
  EXPECT_FALSE(written);
  EXPECT_EQ(db->LastError(), "stopped while waiting for the answer of a statement");
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"stopped while waiting for the answer of a statement"});
  EXPECT_LT(took, 0.5 + kLoadedMachineSlackS);
  db->AttachThread(nullptr);
  db->PassEnded();
  EXPECT_TRUE(db->WriteLogRecord(dev, Events(3))) << db->LastError();
  EXPECT_EQ(Entries(dev), 3);
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, ArcNoAnswer, ::testing::Values(size_t{0}, size_t{1}),
                         [](const auto& info) { return std::string(kBackEnds[info.param].Name); });

}  // namespace
