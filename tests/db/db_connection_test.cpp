// The connection base: transactions and counters on a recording back end,
// the field conversions, the ISO date and time readers and the parameter
// marks of the PostgreSQL back end. No server needed.
#include "services/db/db_connection.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/support/logger.h"
#include "platform/rtl/datetime.h"
#include "services/db/pg_connection.h"

namespace {

// Records the statements; fails those listed in Fail.
class TRecordingConnection : public TDBConnection {
 public:
  TRecordingConnection() : TDBConnection("dsn", 15, 15) {}
  void Connect() override { FOpen = true; }
  void Disconnect() override {
    TDBConnection::Disconnect();
    FOpen = false;
  }
  bool Connected() override { return FOpen; }
  void ExecSQL(const std::string& Statement, const TDBValues& Values) override {
    TDBConnection::ExecSQL(Statement, Values);
    Sent.push_back(Statement);
    if (Statement == Fail) throw EDBError("[25P01] failed");
    CountSuccess();
  }
  std::vector<std::string> Sent;
  std::string Fail;

 private:
  bool FOpen = false;
};

TEST(DBConnectionTransactions, WarningsFlagAndCounters) {
  TLogCapture log;
  TRecordingConnection c;
  c.Connect();

  c.StartTransaction();
  EXPECT_TRUE(c.InTransaction());
  EXPECT_EQ(log.Lines().size(), 0u);
  c.StartTransaction();  // a second start: warned, sent all the same
  EXPECT_TRUE(c.InTransaction());
  EXPECT_EQ(log.Count("there is already a transaction in progress"), 1u);
  EXPECT_TRUE(log.Contains(LOG_WARNING, "there is already a transaction in progress"));
  c.Commit();
  EXPECT_FALSE(c.InTransaction());
  EXPECT_EQ(log.Count("there is no transaction in progress"), 0u);

  c.Commit();  // without a transaction
  EXPECT_TRUE(log.Contains(LOG_WARNING, "there is no transaction in progress"));
  EXPECT_FALSE(c.InTransaction());
  c.Rollback();
  EXPECT_EQ(log.Count("there is no transaction in progress"), 2u);

  EXPECT_EQ(c.Sent,
            (std::vector<std::string>{"START TRANSACTION;", "START TRANSACTION;", "COMMIT;", "COMMIT;", "ROLLBACK;"}));
  EXPECT_EQ(c.Requests(), 5);
  EXPECT_EQ(c.Successes(), 5);
}

TEST(DBConnectionTransactions, FailingStatementsLeaveTheFlag) {
  TLogCapture log;
  TRecordingConnection c;
  c.Fail = "START TRANSACTION;";
  EXPECT_THROW(c.StartTransaction(), EDBError);
  EXPECT_FALSE(c.InTransaction());
  EXPECT_EQ(c.Requests(), 1);
  EXPECT_EQ(c.Successes(), 0);

  c.Fail = "COMMIT;";
  c.StartTransaction();
  EXPECT_THROW(c.Commit(), EDBError);
  EXPECT_TRUE(c.InTransaction());
  EXPECT_EQ(c.Requests(), 3);
  EXPECT_EQ(c.Successes(), 1);

  // Disconnect ends the transaction on our side; a later rollback warns.
  c.Disconnect();
  EXPECT_FALSE(c.InTransaction());
  c.Rollback();
  EXPECT_EQ(log.Count("there is no transaction in progress"), 1u);
}

TEST(DBField, Conversions) {
  TDBField null;
  EXPECT_TRUE(null.IsNull());
  EXPECT_TRUE(null.Value().IsNull());
  EXPECT_EQ(null.AsString(), "");
  EXPECT_THROW(null.AsInteger(), EVariantError);
  EXPECT_THROW(null.AsFloat(), EVariantError);

  EXPECT_EQ(TDBField::String(std::string(300, 'a')).AsString(), std::string(255, 'a'));
  EXPECT_EQ(TDBField::String("42").AsInteger(), 42);
  EXPECT_DOUBLE_EQ(TDBField::String("1.5e3").AsFloat(), 1500.0);
  EXPECT_THROW(TDBField::String("abc").AsFloat(), EVariantError);
  EXPECT_EQ(TDBField::Double(2.5).AsInteger(), 2);  // halves to even
  EXPECT_EQ(TDBField::Single(0.1f).AsString(), "0.1");
  EXPECT_EQ(TDBField::Double(-2.25e-10).AsString(), "-2.25E-10");
  EXPECT_EQ(TDBField::SmallInt(-7).AsInteger(), -7);
  TDateTime t = EncodeDateTime(2009, 3, 1, 13, 5, 7, 0);
  EXPECT_EQ(TDBField::DateTime(t).AsFloat(), t);
  EXPECT_EQ(TDBField::DateTime(t).AsString(), "2009-03-01 13:05:07");
  EXPECT_EQ(TDBField::Boolean(true).AsInteger(), -1);
  EXPECT_EQ(TDBField::Char('k').AsString(), "k");
}

TEST(DBConnection, FieldsOutsideTheRowRaise) {
  TRecordingConnection c;
  EXPECT_TRUE(c.Eof());
  EXPECT_EQ(c.FieldCount(), 0);
  EXPECT_THROW(c.Fields(0), EDBError);
}

struct TTimeCase {
  const char* Text;
  int H, M, S, MS;
};

TEST(ParsePQ, Times) {
  const TTimeCase cases[] = {
      {"12:00:00", 12, 0, 0, 0},          {"12:00:00.5", 12, 0, 0, 500},     {"12:00:00.05", 12, 0, 0, 50},
      {"12:00:00.123456", 12, 0, 0, 123}, {"23:59:59.999", 23, 59, 59, 999}, {"00:00:00", 0, 0, 0, 0},
      {"12:00:00.", 12, 0, 0, 0},         {"12:00:00.4x", 12, 0, 0, 0},
  };
  for (const TTimeCase& c : cases)
    EXPECT_EQ(DateTimeToMs(ParsePQTime(c.Text)), ((c.H * 60 + c.M) * 60 + c.S) * 1000 + c.MS) << c.Text;
  EXPECT_EQ(ParsePQTime("12:00:00"), 0.5);
}

TEST(ParsePQ, DatesAndTimestamps) {
  EXPECT_EQ(ParsePQDate("2009-03-01"), EncodeDate(2009, 3, 1));
  EXPECT_EQ(ParsePQDate("1899-12-30"), 0.0);
  EXPECT_EQ(DateTimeToMs(ParsePQTimestamp("2009-03-01 13:05:07")),
            DateTimeToMs(EncodeDateTime(2009, 3, 1, 13, 5, 7, 0)));
  EXPECT_EQ(DateTimeToMs(ParsePQTimestamp("2009-03-01 13:05:07.25")),
            DateTimeToMs(EncodeDateTime(2009, 3, 1, 13, 5, 7, 250)));
  for (const char* bad : {"2009-13-01", "2009-02-29", "20x9-03-01", "infinity", ""})
    EXPECT_THROW(ParsePQDate(bad), EConvertError) << bad;
  for (const char* bad : {"24:00:00", "12:60:00", "1a:00:00", ""}) EXPECT_THROW(ParsePQTime(bad), EConvertError) << bad;
}

TEST(PQNumberParams, MarksOnlyOutsideQuotes) {
  struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"INSERT INTO t VALUES (?, ?, ?)", "INSERT INTO t VALUES ($1, $2, $3)"},
      {"SELECT '?', \"a?\", ? -- ?\n, ?", "SELECT '?', \"a?\", $1 -- ?\n, $2"},
      {"SELECT 'it''s ?', ? /* ? */", "SELECT 'it''s ?', $1 /* ? */"},
      {"SELECT E'\\'?', ?", "SELECT E'\\'?', $1"},
      {"SELECT $$ ? $$, $q$ ? $q$, ?", "SELECT $$ ? $$, $q$ ? $q$, $1"},
      {"SELECT $1, $2", "SELECT $1, $2"},
      {"SELECT 'open ?", "SELECT 'open ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(PQNumberParams(c.In), c.Out) << c.In;
}

}  // namespace
