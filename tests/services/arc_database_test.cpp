// The archive database's own rules that need no server; the statements run
// against the test server in tests/db.
#include "services/arc_database.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/support/logger.h"
#include "platform/rtl/datetime.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ArcDatabase, VersionTexts) {
  struct {
    const char* Text;
    // The major number times 256 plus the minor: "4.8" is 4 * 256 + 8 = 1032. The minor part is a
    // whole number, so "4.10" gives 1034 and ranks above "4.8". Malformed texts give 0.
    uint16_t Want;
  } const cases[] = {
      {"4.8", 1032}, {"3.0", 768}, {"4.10", 1034}, {"2.5", 517}, {"48", 0},
      {"4.x", 0},    {"a.8", 0},   {"", 0},        {".", 0},     {"4.8.1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDBVersion(c.Text), c.Want) << c.Text;
}

TEST(ArcDatabase, AttributeNames) {
  EXPECT_EQ(AttributeName(0), "ADDR");
  EXPECT_EQ(AttributeName(8), "IPAD");
  EXPECT_EQ(AttributeName(9), "PVER");
  EXPECT_EQ(AttributeName(14), "DVAD");
  EXPECT_EQ(AttributeName(20), "LMCH");
  EXPECT_EQ(AttributeName(24), "TMHV");
  // Names exist for 0 to 24; an index on either side of that range gives an empty text.
  EXPECT_EQ(AttributeName(25), "");
  EXPECT_EQ(AttributeName(-1), "");
}

TEST(ArcDatabase, TimesGoAsSecondsAfterMillisecondRounding) {
  // Adding 7/1440 of a day can land a hair below 10:07:00, and cutting to seconds at once would
  // then print 10:06:59.
  EXPECT_EQ(DateTimeToSQL(EncodeDateTime(2009, 3, 1, 10, 0, 0, 0) + 7.0 / 1440.0), "2009-03-01 10:07:00");
  // The added 0.6 ms rounds up to the next millisecond, which is midnight, so the date moves on
  // too.
  EXPECT_EQ(DateTimeToSQL(EncodeDateTime(2009, 3, 1, 23, 59, 59, 999) + 0.6 / 86400000.0), "2009-03-02 00:00:00");
  // Once rounded to milliseconds, the rest of the second is dropped: 9.7 s stays 09.
  EXPECT_EQ(DateTimeToSQL(EncodeDateTime(2009, 3, 1, 8, 5, 9, 700)), "2009-03-01 08:05:09");
}

// The names of one load of a site: the line's, under the run's, under the
// daemon's; the same daemon part at every load and run of one site, another
// for another configuration file or another machine (its machine-id); the
// path stays hidden.
TEST(ArcDatabase, SessionNames) {
  TKelvaRoot root;
  root.Dir().Write("etc/machine-id", "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
  const std::string run = NewArchiveRun();
  ASSERT_EQ(run.size(), 12u);
  EXPECT_EQ(run.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(run, NewArchiveRun());
  const TSessionNames a1 = ArchiveSessionNames("/etc/kelva/kelva.conf", run, 1);
  const std::string daemon = ArchiveSessionPrefix("/etc/kelva/kelva.conf");
  EXPECT_EQ(a1.Daemon, daemon);
  EXPECT_EQ(a1.Run, daemon + run + " ");
  EXPECT_EQ(a1.Name, daemon + run + " line 1");
  EXPECT_EQ(daemon.substr(0, 7), "kelvad ");
  // "kelvad " takes 7 characters, then come 16 that identify the site and a closing space.
  EXPECT_EQ(daemon.size(), 7u + 16 + 1);
  // Two spellings of one path must give the same prefix, so the path is normalized before it is
  // used.
  EXPECT_EQ(daemon, ArchiveSessionPrefix("/etc/kelva/../kelva/kelva.conf"));
  EXPECT_NE(daemon, ArchiveSessionPrefix("/etc/kelva/other.conf"));
  EXPECT_EQ(ArchiveSessionNames("/etc/kelva/kelva.conf", run, 2).Name, daemon + run + " line 2");
  EXPECT_EQ(a1.Name.find("kelva.conf"), std::string::npos);
  EXPECT_LE(ArchiveSessionNames(std::string(300, 'x'), run, 8).Name.size(), 63u);
  // Another machine installed from the same image; a machine without an identity.
  root.Dir().Write("etc/machine-id", "00000000000000000000000000000001\n");
  const std::string other = ArchiveSessionPrefix("/etc/kelva/kelva.conf");
  EXPECT_NE(other, daemon);
  std::filesystem::remove(root.Path() + "/etc/machine-id");
  EXPECT_NE(ArchiveSessionPrefix("/etc/kelva/kelva.conf"), daemon);
  EXPECT_NE(ArchiveSessionPrefix("/etc/kelva/kelva.conf"), other);
  root.Dir().Write("etc/machine-id", "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
  // Restoring the identity restores the prefix, so it depends on the current inputs and on nothing
  // random or remembered.
  EXPECT_EQ(ArchiveSessionPrefix("/etc/kelva/kelva.conf"), daemon);
}

TEST(ArcDatabase, AttributeListsNeedNoServerWhenMissingOrEmpty) {
  TLogCapture log;
  TARCDataBase db("host=127.0.0.1 port=1", 2, 5, 5);
  EXPECT_TRUE(db.VersionUnknown);
  EXPECT_EQ(db.DBVersion, 0);
  // A missing list is an error, while the empty one below succeeds with nothing to send.
  EXPECT_FALSE(db.WriteAttribute("D", nullptr));
  EXPECT_EQ(db.LastError(), "internal error: AttrRecord not aasigned");
  EXPECT_TRUE(log.Contains(LOG_ERR, "internal error: AttrRecord not aasigned"));
  TAttrRecord empty;
  EXPECT_TRUE(db.WriteAttribute("D", &empty));
  // The later success clears the error text left by the call before it.
  EXPECT_EQ(db.LastError(), "");
  EXPECT_TRUE(db.WriteLogRecord("D", TLogRecords()));
  // None of the three calls counted a request, so none got as far as a statement.
  EXPECT_EQ(db.RequestCount(), 0);
}

TEST(ArcDatabase, AnUnknownKindFailsEveryOperation) {
  TLogCapture log;
  TARCDataBase db("x", 3, 5, 5);
  // An unknown kind leaves a null Connection behind, so each operation has to check for it before
  // use.
  EXPECT_EQ(db.Connection, nullptr);
  EXPECT_FALSE(db.GetDBVersion());
  EXPECT_EQ(db.LastError(), "unknown kind of database connection");
  TDateTime t;
  int32_t n;
  EXPECT_FALSE(db.GetTimeLastDBRecord("D", 1, t, n));
  EXPECT_FALSE(db.UsesDeviceModel());
  EXPECT_EQ(db.RequestCount(), 0);
  TDatabaseStatus s = db.DatabaseStatus();
  EXPECT_EQ(s.LastError, "unknown kind of database connection");
}

TEST(ArcDatabase, AServerThatIsNotThereFailsTheWriteBeforeItsStatements) {
  TLogCapture log;
  // The timeout bounds the wait if the port does not refuse at once.
  TARCDataBase db("host=127.0.0.1 port=1 connect_timeout=5", 2, 5, 5);
  TARCRecord r;
  // The record needs a field so that the write has something to send and really tries to connect.
  r.Add(std::make_unique<TARCRecordField>(1, 2.0));
  EXPECT_FALSE(db.WriteDBRecord("D", 1, 40000.0, r));
  EXPECT_FALSE(db.RecordWritten());
  EXPECT_FALSE(db.LastError().empty());
  // The caller's error text and the log carry the same message.
  EXPECT_TRUE(log.Contains(LOG_ERR, db.LastError()));
}

}  // namespace
