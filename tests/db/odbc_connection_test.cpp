// The ODBC back end against the test server through unixODBC and the
// PostgreSQL ODBC driver: column types, nulls, failures.
#include "services/db/odbc_connection.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/rtl/datetime.h"
#include "tests/db/db_test_env.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kDSN = "KELVA_TEST_ODBC_DSN";

class ODBCConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_TEST_ENV(kDSN); }
};

TEST_F(ODBCConnectionTest, ColumnTypes) {
  TODBCDBConnection c(TestEnv(kDSN), 5, 5);
  c.Connect();
  ASSERT_TRUE(c.Connected());
  c.Open("SELECT t, vc, bp, i2, i4, f4, f8, ts, c FROM kinds WHERE id = ?", {"1"});
  ASSERT_EQ(c.FieldCount(), 9);
  struct {
    TDBFieldKind Kind;
    const char* Text;
  } expect[] = {
      {TDBFieldKind::String, "text value"},  {TDBFieldKind::String, "varchar value"},
      {TDBFieldKind::String, "ab   "},       {TDBFieldKind::SmallInt, "-12345"},
      {TDBFieldKind::Integer, "2147483647"}, {TDBFieldKind::Single, "1.5"},
      {TDBFieldKind::Double, "-2.25E-10"},   {TDBFieldKind::DateTime, "2009-03-01 13:05:07"},
      {TDBFieldKind::String, "k"},
  };
  for (size_t i = 0; i < std::size(expect); ++i) {
    EXPECT_EQ(c.Fields(static_cast<int>(i)).Kind(), expect[i].Kind) << i;
    EXPECT_EQ(c.Fields(static_cast<int>(i)).AsString(), expect[i].Text) << i;
  }
  // The fraction of the timestamp (.5) is dropped: whole seconds.
  EXPECT_EQ(DateTimeToMs(c.Fields(7).AsFloat()), DateTimeToMs(EncodeDateTime(2009, 3, 1, 13, 5, 7, 0)));
  c.Next();
  EXPECT_TRUE(c.Eof());
  c.Close();
  EXPECT_FALSE(c.HasStatement());
}

TEST_F(ODBCConnectionTest, NullsLongTextsAndRows) {
  TODBCDBConnection c(TestEnv(kDSN), 5, 5);
  c.Connect();
  // Row 1 has values, row 2 nulls: a null is never the previous row's value.
  c.Open("SELECT i4, t, ts, f8 FROM kinds WHERE id IN (1, 2) ORDER BY id", {});
  ASSERT_FALSE(c.Eof());
  EXPECT_EQ(c.Fields(0).AsInteger(), 2147483647);
  c.Next();
  ASSERT_EQ(c.FieldCount(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(c.Fields(i).IsNull()) << i;
  c.Next();
  EXPECT_TRUE(c.Eof());
  c.Close();

  c.Open("SELECT t FROM kinds WHERE id = 3", {});
  EXPECT_EQ(c.Fields(0).AsString(), std::string(255, 'x'));
  c.Close();

  // No columns: nothing to read, counted as a success.
  int successes = c.Successes();
  c.Open("UPDATE kinds SET id = id WHERE id = 0", {});
  EXPECT_TRUE(c.Eof());
  EXPECT_EQ(c.FieldCount(), 0);
  EXPECT_EQ(c.Successes(), successes + 1);
  c.Close();
  EXPECT_FALSE(c.HasStatement());
}

TEST_F(ODBCConnectionTest, ColumnTypesOutsideTheTable) {
  TODBCDBConnection c(TestEnv(kDSN), 5, 5);
  c.Connect();
  struct {
    const char* Sql;
    const char* Error;
  } cases[] = {
      {"SELECT num FROM kinds WHERE id = 1", "unknown type of SQL request: 2"},
      {"SELECT i8 FROM kinds WHERE id = 1", "unknown type of SQL request: -5"},
      {"SELECT d FROM kinds WHERE id = 1", "unknown type of SQL request: 91"},
  };
  for (const auto& k : cases) {
    int successes = c.Successes();
    EXPECT_EQ(DBErrorOf([&] { c.Open(k.Sql, {}); }), k.Error) << k.Sql;
    EXPECT_FALSE(c.HasStatement()) << k.Sql;
    EXPECT_EQ(c.Successes(), successes);
  }
  c.Open("SELECT 1", {});  // still usable
  EXPECT_EQ(c.Fields(0).AsInteger(), 1);
  c.Close();
}

// The statement outlasts its time-out by far, so the bound (the time-out and
// room for a loaded machine) still tells a cancelled statement from one
// that ran to its end.
TEST_F(ODBCConnectionTest, QueryTimeout) {
  constexpr int32_t kRunTimeout = 1;
  TODBCDBConnection c(TestEnv(kDSN), 5, kRunTimeout);
  c.Connect();
  std::string error;
  double took = SecondsOf([&] { error = DBErrorOf([&] { c.ExecSQL("SELECT pg_sleep(30)", {}); }); });
  EXPECT_EQ(error,
            "[57014]ERROR: canceling statement due to statement timeout; Error while executing the query, ncode=1");
  EXPECT_LT(took, kRunTimeout + kLoadedMachineSlackS);
  EXPECT_FALSE(c.HasStatement());
}

TEST_F(ODBCConnectionTest, UnknownDataSource) {
  TODBCDBConnection c("kelva_no_such_dsn", 5, 5);
  EXPECT_EQ(DBErrorOf([&] { c.Connect(); }),
            "[IM002][unixODBC][Driver Manager]Data source name not found and no default driver "
            "specified, ncode=0");
  EXPECT_FALSE(c.Connected());
}

// A data source whose server accepts and never answers: the login time-out
// handed to the driver ends the connect. libpq below it counts that time-out
// in whole seconds of the wall clock and waits at least 2 s, so the end may
// come up to a second late; the statement time-out is far longer, so it is
// not what ends the wait.
TEST_F(ODBCConnectionTest, SilentServerFailsWithinConnectTimeout) {
  REQUIRE_TEST_ENV("ODBCSYSINI");
  constexpr int32_t kConTimeout = 2;
  TTestProxy silent(0);
  // A user data source of our own, beside the test configuration's, in a
  // directory of this test (tests of other checkouts run beside it).
  TTempDir dir;
  std::string ini = dir.Write(
      "odbc.ini", "[kelvasilent]\nDriver=KelvaPostgreSQL\nServername=127.0.0.1\nPort=" + std::to_string(silent.Port()) +
                      "\nDatabase=kelvatest\nUsername=postgres\n");
  std::string oldIni = TestEnv("ODBCINI");
  setenv("ODBCINI", ini.c_str(), 1);
  TODBCDBConnection c("kelvasilent", kConTimeout, 60);
  std::string error;
  double took = SecondsOf([&] { error = DBErrorOf([&] { c.Connect(); }); });
  setenv("ODBCINI", oldIni.c_str(), 1);
  EXPECT_EQ(error, "[08001][unixODBC]connection to server at \"127.0.0.1\", port " + std::to_string(silent.Port()) +
                       " failed: timeout expired, ncode=101");
  EXPECT_LT(took, kConTimeout + 1 + kLoadedMachineSlackS);
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(silent.Accepted(), 1);
}

TEST_F(ODBCConnectionTest, ReconnectOnTheSameHandles) {
  TODBCDBConnection c(TestEnv(kDSN), 5, 5);
  for (int i = 0; i < 2; ++i) {
    c.Connect();
    c.Open("SELECT ?", {"x"});
    EXPECT_EQ(c.Fields(0).AsString(), "x");
    c.Disconnect();  // without Close: the statement goes with the connection
    EXPECT_FALSE(c.Connected());
    EXPECT_FALSE(c.HasStatement());
  }
}

}  // namespace
