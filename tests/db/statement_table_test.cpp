// One table of statements run on both back ends against the test server:
// parameters, results, transactions, counters and the error texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "core/support/logger.h"
#include "platform/rtl/datetime.h"
#include "services/db/odbc_connection.h"
#include "services/db/pg_connection.h"
#include "tests/db/db_test_env.h"

namespace {

struct TBackEnd {
  const char* Name;
  const char* EnvVar;
  int IdBase;  // each back end writes its own rows, so both may run at once
  std::function<std::unique_ptr<TDBConnection>(const std::string&)> Make;
  // The error text of a duplicate key in notes, the key given as %d.
  const char* DuplicateError;
  // The error text of a statement without a connection.
  const char* NotConnectedError;
};

std::vector<TBackEnd> BackEnds() {
  return {
      {"PostgreSQL", "KELVA_TEST_PG", 1000,
       [](const std::string& s) { return std::make_unique<TPQDBConnection>(s, 5, 5); },
       "[23505] duplicate key value violates unique constraint \"notes_pkey\"", "connection pointer is NULL"},
      {"ODBC", "KELVA_TEST_ODBC_DSN", 2000,
       [](const std::string& s) { return std::make_unique<TODBCDBConnection>(s, 5, 5); },
       "[23505]ERROR: duplicate key value violates unique constraint \"notes_pkey\" DETAIL: Key (id)=(%d) already "
       "exists.; Error while executing the query, ncode=1",
       "can't allocate statement handle"},
  };
}

class StatementTable : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    REQUIRE_TEST_ENV(B().EnvVar);
    C = B().Make(TestEnv(B().EnvVar));
    C->Connect();
  }
  // Each test writes only rows of its own id range, so that all may run at once.
  void UseRange(int Range) {
    FBase = B().IdBase + Range * 200;
    C->ExecSQL("DELETE FROM notes WHERE id >= ? AND id < ?", {Id(0), Id(200)});
  }
  void TearDown() override {
    if (C) C->Disconnect();
  }
  const TBackEnd& B() const {
    static const std::vector<TBackEnd> all = BackEnds();
    return all[GetParam()];
  }
  std::string Id(int n) const { return std::to_string(FBase + n); }
  // The number of notes rows of this back end with the given text.
  int CountText(const std::string& Text) {
    C->Open("SELECT count(*)::integer FROM notes WHERE id >= ? AND id < ? AND txt = ?", {Id(0), Id(200), Text});
    int n = C->Fields(0).AsInteger();
    C->Close();
    return n;
  }
  std::unique_ptr<TDBConnection> C;
  int FBase = 0;
};

// Values that would change the statement if they were pasted into it.
const char* const kValues[] = {
    "it's",
    "100% sure",
    "what?",
    "$1",
    "'); DELETE FROM notes; --",
    "? $2 '?' %s %d",
    "\xcf\xf0\xe8\xe2\xe5\xf2",  // a Windows-1251 text
    "",
};

TEST_P(StatementTable, ValuesTravelAsParameters) {
  UseRange(0);
  int n = 0;
  for (const char* v : kValues) {
    ++n;
    C->ExecSQL("INSERT INTO notes (id, txt, n, x, dt) VALUES (?, ?, ?, ?, ?)",
               {Id(n), v, std::to_string(-n), "1.25e2", "2009-03-01 13:05:07"});
  }
  n = 0;
  for (const char* v : kValues) {
    ++n;
    C->Open("SELECT id, txt, n, x, dt FROM notes WHERE txt = ? AND id = ?", {v, Id(n)});
    ASSERT_FALSE(C->Eof()) << v;
    ASSERT_EQ(C->FieldCount(), 5);
    EXPECT_EQ(C->Fields(0).AsInteger(), FBase + n);
    EXPECT_EQ(C->Fields(1).AsString(), v);
    EXPECT_EQ(C->Fields(2).AsInteger(), -n);
    EXPECT_EQ(C->Fields(3).AsFloat(), 125.0);
    EXPECT_EQ(DateTimeToMs(C->Fields(4).AsFloat()), DateTimeToMs(EncodeDateTime(2009, 3, 1, 13, 5, 7, 0)));
    C->Next();
    EXPECT_TRUE(C->Eof());
    C->Close();
  }
  EXPECT_EQ(CountText("'); DELETE FROM notes; --"), 1);

  // Several rows in order, then a row of nulls.
  C->ExecSQL("INSERT INTO notes (id) VALUES (?)", {Id(100)});
  C->Open("SELECT id, txt, n, x, dt FROM notes WHERE id >= ? AND id <= ? ORDER BY id", {Id(1), Id(100)});
  int rows = 0;
  for (; !C->Eof(); C->Next()) ++rows;
  EXPECT_EQ(rows, static_cast<int>(std::size(kValues)) + 1);
  C->Close();
  C->Open("SELECT id, txt, n, x, dt FROM notes WHERE id = ?", {Id(100)});
  ASSERT_EQ(C->FieldCount(), 5);
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(C->Fields(i).IsNull()) << i;
  EXPECT_EQ(C->Fields(1).AsString(), "");
  EXPECT_THROW(C->Fields(2).AsInteger(), EVariantError);
  C->Close();

  // A query without rows.
  int successes = C->Successes();
  C->Open("SELECT id FROM notes WHERE txt = ?", {"no such text"});
  EXPECT_TRUE(C->Eof());
  EXPECT_EQ(C->FieldCount(), 0);
  EXPECT_EQ(C->Successes(), successes + 1);
  C->Close();
}

TEST_P(StatementTable, TransactionsAndCounters) {
  UseRange(1);
  TLogCapture log;
  int requests = C->Requests();
  int successes = C->Successes();

  C->StartTransaction();
  C->ExecSQL("INSERT INTO notes (id, txt) VALUES (?, ?)", {Id(1), "rolled back"});
  C->Rollback();
  EXPECT_EQ(CountText("rolled back"), 0);

  C->StartTransaction();
  C->StartTransaction();  // warned; the server only warns too
  EXPECT_TRUE(C->InTransaction());
  C->ExecSQL("INSERT INTO notes (id, txt) VALUES (?, ?)", {Id(2), "committed"});
  C->Commit();
  EXPECT_FALSE(C->InTransaction());
  C->Commit();  // without a transaction: warned, sent all the same
  EXPECT_EQ(CountText("committed"), 1);

  EXPECT_EQ(log.Count("there is already a transaction in progress"), 1u);
  EXPECT_EQ(log.Count("there is no transaction in progress"), 1u);
  EXPECT_TRUE(log.Contains(LOG_WARNING, "there is no transaction in progress"));
  // 8 statements and the two counting queries.
  EXPECT_EQ(C->Requests(), requests + 10);
  EXPECT_EQ(C->Successes(), successes + 10);

  // A failing statement counts as a request only; the connection stays open.
  char want[512];
  std::snprintf(want, sizeof want, B().DuplicateError, FBase + 2);
  EXPECT_EQ(DBErrorOf([&] { C->ExecSQL("INSERT INTO notes (id) VALUES (?)", {Id(2)}); }), want);
  EXPECT_EQ(C->Requests(), requests + 11);
  EXPECT_EQ(C->Successes(), successes + 10);
  EXPECT_TRUE(C->Connected());

  // A transaction open at disconnect is gone on both sides.
  C->StartTransaction();
  C->ExecSQL("INSERT INTO notes (id, txt) VALUES (?, ?)", {Id(3), "never committed"});
  C->Disconnect();
  EXPECT_FALSE(C->InTransaction());
  C->Connect();
  EXPECT_EQ(CountText("never committed"), 0);
}

TEST_P(StatementTable, ServerErrorsKeepTheConnection) {
  UseRange(2);
  std::string m = DBErrorOf([&] { C->Open("SELECT nosuchcolumn FROM notes", {}); });
  EXPECT_NE(m.find("42703"), std::string::npos) << m;
  EXPECT_NE(m.find("column \"nosuchcolumn\" does not exist"), std::string::npos) << m;
  C->Open("SELECT count(*)::integer FROM notes WHERE id = ?", {Id(999)});
  EXPECT_EQ(C->Fields(0).AsInteger(), 0);
  C->Close();

  // Without a connection a statement fails and is counted as a request.
  C->Disconnect();
  int requests = C->Requests();
  EXPECT_EQ(DBErrorOf([&] { C->ExecSQL("SELECT 1", {}); }), B().NotConnectedError);
  EXPECT_EQ(DBErrorOf([&] { C->Open("SELECT ?", {"1"}); }), B().NotConnectedError);
  EXPECT_EQ(C->Requests(), requests + 2);
  EXPECT_TRUE(C->Eof());
}

// A batch goes out at once on PostgreSQL and one statement after the other
// on ODBC; what it leaves is the same on both: rows, counters, the
// transaction flag and the error of the first failed statement, after which
// nothing runs.
TEST_P(StatementTable, BatchesEndAsStatementsRunOneByOne) {
  UseRange(3);
  TLogCapture log;
  const std::string insert = "INSERT INTO notes (id, txt) VALUES (?, ?)";
  auto batch = [&](const std::vector<std::string>& Ids, const std::string& Text) {
    TDBBatch b(*C);
    C->StartTransaction();
    for (const std::string& id : Ids) C->ExecSQL(insert, {id, Text});
    C->Commit();
    b.End();
  };
  int requests = C->Requests();
  int successes = C->Successes();
  batch({Id(1), Id(2)}, "batch");
  EXPECT_FALSE(C->InTransaction());
  EXPECT_EQ(C->Requests(), requests + 4);
  EXPECT_EQ(C->Successes(), successes + 4);
  EXPECT_EQ(CountText("batch"), 2);

  // A stored key in the middle: the rows after it and the commit do not run.
  requests = C->Requests();
  successes = C->Successes();
  char want[512];
  std::snprintf(want, sizeof want, B().DuplicateError, FBase + 2);
  EXPECT_EQ(DBErrorOf([&] { batch({Id(3), Id(2), Id(4)}, "failed batch"); }), want);
  EXPECT_TRUE(C->InTransaction());
  EXPECT_EQ(C->Requests(), requests + 3);
  EXPECT_EQ(C->Successes(), successes + 2);
  C->Rollback();
  EXPECT_EQ(CountText("failed batch"), 0);

  // A statement the server cannot take, then the same statements again.
  requests = C->Requests();
  std::string m = DBErrorOf([&] {
    TDBBatch b(*C);
    C->ExecSQL("INSERT INTO nosuchtable (id) VALUES (?)", {Id(5)});
    C->ExecSQL(insert, {Id(5), "after the failure"});
    b.End();
  });
  EXPECT_NE(m.find("42P01"), std::string::npos) << m;
  EXPECT_NE(m.find("relation \"nosuchtable\" does not exist"), std::string::npos) << m;
  EXPECT_EQ(C->Requests(), requests + 1);
  batch({Id(6)}, "again");
  EXPECT_EQ(CountText("again"), 1);
  EXPECT_EQ(CountText("after the failure"), 0);

  // A batch left by an exception: what went out before it ran, and the
  // connection takes the next statement as usual.
  EXPECT_THROW(
      {
        TDBBatch b(*C);
        C->ExecSQL(insert, {Id(7), "before the exception"});
        throw Exception("stop");
      },
      Exception);
  EXPECT_EQ(CountText("before the exception"), 1);
  EXPECT_EQ(log.Count("there is no transaction in progress"), 0u);
  EXPECT_TRUE(C->Connected());
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, StatementTable, ::testing::Values(size_t{0}, size_t{1}),
                         [](const auto& info) { return std::string(BackEnds()[info.param].Name); });

}  // namespace
