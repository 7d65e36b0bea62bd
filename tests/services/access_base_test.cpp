// The access database on a scripted connection: what each operation sends,
// that the query is closed and the link dropped on every path, answers that
// must not open a door, the refresh rule on fake time and the status counts.
#include "services/access_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/support/logger.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/exception.h"

namespace {

// Records the calls in Trace; Open answers Rows; a step named in FailAt
// raises EDBError "<step> failed" (steps: connect, open, next).
class TScriptedConnection : public TDBConnection {
 public:
  TScriptedConnection() : TDBConnection("dsn", 15, 15) {}
  // The call is traced before it can fail, and FOpen is set only after it succeeded. A failed
  // connect therefore shows as a lone "connect".
  void Connect() override {
    Trace.push_back("connect");
    Fail("connect");
    FOpen = true;
  }
  void Disconnect() override {
    TDBConnection::Disconnect();
    Trace.push_back("disconnect");
    FOpen = false;
  }
  bool Connected() override { return FOpen; }
  void ExecSQL(const std::string& Statement, const TDBValues& Values) override {
    TDBConnection::ExecSQL(Statement, Values);
    Trace.push_back("exec " + Text(Statement, Values));
    // "exec" works as a step name as well. Failing before CountSuccess keeps a failed statement
    // out of the success count.
    Fail("exec");
    CountSuccess();
  }
  // Opening already loads the first row, so Next is needed only from the second row on. A failure
  // comes after the trace entry but before the row position is reset.
  void Open(const std::string& Statement, const TDBValues& Values) override {
    TDBConnection::Open(Statement, Values);
    Trace.push_back("open " + Text(Statement, Values));
    Fail("open");
    CountSuccess();
    FNext = 0;
    Load();
  }
  // Not traced, so the expected traces stay the same for any number of rows.
  void Next() override {
    Fail("next");
    Load();
  }
  void Close() override {
    TDBConnection::Close();
    Trace.push_back("close");
  }

  std::vector<TDBField> Rows;  // one field per row
  std::string FailAt;
  int FailAfterRows = 0;  // "next" fails once this many rows were read
  std::vector<std::string> Trace;

 private:
  static std::string Text(const std::string& Statement, const TDBValues& Values) {
    std::string s = Statement;
    for (const std::string& v : Values) s += " [" + v + "]";
    return s;
  }
  void Fail(const char* Step) {
    // The row limit applies to "next" alone; other steps fail on their first call. With
    // FailAfterRows at 2, Open loads row one, the first Next passes and loads row two, and the
    // second Next throws.
    if (FailAt == Step && (FailAt != "next" || FNext >= static_cast<size_t>(FailAfterRows)))
      throw EDBError(std::string(Step) + " failed");
  }
  // The row is cleared first, so past the last entry of Rows the current row has no fields.
  void Load() {
    ClearRow();
    if (FNext < Rows.size()) AddField(Rows[FNext++]);
  }
  // Counts the rows loaded since Open and is also the index of the next one.
  size_t FNext = 0;
  bool FOpen = false;
};

class AccessBase : public ::testing::Test {
 protected:
  AccessBase() {
    auto c = std::make_unique<TScriptedConnection>();
    // The raw pointer is taken before the move; afterwards Base owns the connection, and C must
    // not be used once Base is gone.
    C = c.get();
    Base = std::make_unique<TAccessBase>(std::move(c));
  }
  TScriptedConnection* C;
  std::unique_ptr<TAccessBase> Base;
};

// The quote in the key arrives unchanged because values travel apart from the statement; the
// brackets are added by Text.
const char* const kCheck = "open SELECT check_key(?, ?, ?, ?) [it's] [12] [1] [1]";

TEST_F(AccessBase, CheckKeyAnswersOnlyWhatTheServerSaid) {
  // Only the first row answers: "one" gives 1 and ignores the 5. No row at all is a plain 0, while
  // a null raises. 4294967297 is 2^32 + 1, which cut to 32 bits would read as 1, so it has to fail
  // as out of range rather than pass for that answer.
  struct {
    const char* Name;
    std::vector<TDBField> Rows;
    const char* FailAt;
    int32_t Answer;     // when no error
    const char* Error;  // the log line's text after "can't check key: "
    // A failed statement is still closed and disconnected; after a failed connect there is nothing
    // to undo.
    std::vector<std::string> Trace;
  } const cases[] = {
      {"one", {TDBField::Integer(1), TDBField::Integer(5)}, "", 1, nullptr, {"connect", kCheck, "close", "disconnect"}},
      {"other", {TDBField::Integer(-3)}, "", -3, nullptr, {"connect", kCheck, "close", "disconnect"}},
      {"text", {TDBField::String("1")}, "", 1, nullptr, {"connect", kCheck, "close", "disconnect"}},
      {"no row", {}, "", 0, nullptr, {"connect", kCheck, "close", "disconnect"}},
      {"null",
       {TDBField()},
       "",
       0,
       "Could not convert variant of type (Null) into type (Integer)",
       {"connect", kCheck, "close", "disconnect"}},
      {"wraps to 1",
       {TDBField::String("4294967297")},
       "",
       0,
       "check_key answer out of range: 4294967297",
       {"connect", kCheck, "close", "disconnect"}},
      {"no number",
       {TDBField::String("yes")},
       "",
       0,
       "Invalid variant type cast",
       {"connect", kCheck, "close", "disconnect"}},
      {"statement fails", {}, "open", 0, "open failed", {"connect", kCheck, "close", "disconnect"}},
      {"connect fails", {}, "connect", 0, "connect failed", {"connect"}},
  };
  for (const auto& c : cases) {
    C->Rows = c.Rows;
    C->FailAt = c.FailAt;
    // All cases share one connection, so its script and trace are set anew each time; the log
    // capture is new for each case as well.
    C->Trace.clear();
    TLogCapture log;
    if (!c.Error) {
      EXPECT_EQ(Base->CheckKey("it's", 12, 1, 1), c.Answer) << c.Name;
      EXPECT_TRUE(log.Lines().empty()) << c.Name;
    } else {
      // The base class is named because the cases raise both cast errors and database errors.
      EXPECT_THROW(Base->CheckKey("it's", 12, 1, 1), Exception) << c.Name;
      ASSERT_EQ(log.Lines().size(), 1u) << c.Name;
      EXPECT_EQ(log.Lines()[0].Priority, LOG_ERR) << c.Name;
      EXPECT_EQ(log.Lines()[0].Text, std::string("can't check key: ") + c.Error) << c.Name;
    }
    EXPECT_EQ(C->Trace, c.Trace) << c.Name;
  }
}

TEST_F(AccessBase, WriteLogSendsTheColumnsInOrder) {
  // The arguments are code, gate, direction and result, but the statement lists direction before
  // gate, so 12 and 2 change places.
  Base->WriteLog("it's", 12, 2, 0);
  EXPECT_EQ(C->Trace,
            (std::vector<std::string>{"connect",
                                      "exec INSERT INTO log (code, direction, gate_id, result) VALUES (?, ?, ?, ?) "
                                      "[it's] [2] [12] [0]",
                                      "disconnect"}));
  C->FailAt = "exec";
  C->Trace.clear();
  TLogCapture log;
  EXPECT_THROW(Base->WriteLog("k", 1, 1, 1), EDBError);
  // The link is dropped even though the insert threw.
  EXPECT_EQ(C->Trace.back(), "disconnect");
  EXPECT_TRUE(log.Contains(LOG_ERR, "can't write access log: exec failed"));
}

TEST_F(AccessBase, ACodeIsCutTo255Bytes) {
  Base->CheckKey(std::string(300, 'A'), 1, 1, 1);
  // Entry 0 is "connect", so the statement is entry 1.
  EXPECT_EQ(C->Trace[1], "open SELECT check_key(?, ?, ?, ?) [" + std::string(255, 'A') + "] [1] [1] [1]");
}

TEST_F(AccessBase, SuperKeysAreRefreshedEveryTenMinutesEitherWay) {
  TFakeClock clock;
  TClockGuard guard(&clock);
  const std::string query = "open SELECT code FROM keys WHERE superkey AND enabled LIMIT 1000";
  C->Rows = {TDBField::String("K1"), TDBField::String("K2")};
  TLogCapture log;
  EXPECT_TRUE(Base->RefreshSuperKeys());
  EXPECT_EQ(Base->SuperKeys(), (std::vector<std::string>{"K1", "K2"}));
  EXPECT_EQ(C->Trace, (std::vector<std::string>{"connect", query, "close", "disconnect"}));
  EXPECT_TRUE(log.Contains(LOG_INFO, "successfully read 2 superkey[s]"));

  // Not older than 10 minutes, forward or back: nothing is read.
  const TDateTime loaded = clock.Now();
  // TDateTime counts days, so one second is 1/86400.
  const TDateTime second = 1.0 / 86400.0;
  C->Trace.clear();
  // One second inside the 600-second limit; the distance from the last load counts, whichever way
  // the clock moved.
  clock.SetNow(loaded + 599 * second);
  EXPECT_TRUE(Base->RefreshSuperKeys());
  clock.SetNow(loaded - 599 * second);
  EXPECT_TRUE(Base->RefreshSuperKeys());
  EXPECT_TRUE(C->Trace.empty());
  // The clock put back by more than 10 minutes: read again.
  clock.SetNow(loaded - 601 * second);
  EXPECT_TRUE(Base->RefreshSuperKeys());
  // Four entries make one full read: connect, query, close and disconnect.
  EXPECT_EQ(C->Trace.size(), 4u);

  // A failure while rows are read leaves those read so far; the refresh
  // reports it and tries again on the next call.
  clock.Advance(700000);
  C->Rows = {TDBField::String("N1"), TDBField::String("N2"), TDBField::String("N3")};
  C->FailAt = "next";
  C->FailAfterRows = 2;
  C->Trace.clear();
  log.Clear();
  EXPECT_FALSE(Base->RefreshSuperKeys());
  EXPECT_EQ(Base->SuperKeys(), (std::vector<std::string>{"N1", "N2"}));
  EXPECT_EQ(C->Trace, (std::vector<std::string>{"connect", query, "close", "disconnect"}));
  // A partial read logs the error alone, without the line that reports the number of keys read.
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"can't read superkeys: next failed"}));
  EXPECT_TRUE(log.Contains(LOG_ERR, "can't read superkeys: next failed"));
  // A query that fails keeps the list.
  C->FailAt = "open";
  // The clock has not moved since the failed read. A failure must not count as a load, or this
  // call would return true without asking the server.
  EXPECT_FALSE(Base->RefreshSuperKeys());
  EXPECT_EQ(Base->SuperKeys(), (std::vector<std::string>{"N1", "N2"}));
  C->FailAt = "";
  EXPECT_TRUE(Base->RefreshSuperKeys());
  // FailAfterRows is still 2 but has no effect once FailAt is empty, so all three rows arrive.
  EXPECT_EQ(Base->SuperKeys(), (std::vector<std::string>{"N1", "N2", "N3"}));
}

TEST_F(AccessBase, StatusShowsTheConnectionCounts) {
  Base->CheckKey("k", 1, 1, 1);
  C->FailAt = "open";
  EXPECT_THROW(Base->CheckKey("k", 1, 1, 1), EDBError);
  // Both checks count as requests, but the second throws before it can count as a success.
  EXPECT_EQ(Base->RequestCount(), 2);
  EXPECT_EQ(Base->SuccessCount(), 1);
  const TResource* r = Base.get();
  // The status is reached from a plain TResource pointer by a cast across to the interface, so the
  // class has to implement both.
  auto* source = dynamic_cast<const IDatabaseStatusSource*>(r);
  ASSERT_NE(source, nullptr);
  TDatabaseStatus s = source->DatabaseStatus();
  EXPECT_EQ(s.Requests, 2);
  EXPECT_EQ(s.Successes, 1);
  // The failed check reached its caller as an exception and leaves no text here.
  EXPECT_EQ(s.LastError, "");
  EXPECT_NE(dynamic_cast<const IAccessDB*>(r), nullptr);
}

TEST(AccessBaseKinds, OnlyODBCAndPostgreSQL) {
  EXPECT_NO_THROW(TAccessBase("dsn", 1, 15, 15));
  EXPECT_NO_THROW(TAccessBase("host=127.0.0.1", 2, 15, 15));
  // The constructor itself refuses an unknown kind, whereas TARCDataBase accepts one and fails its
  // operations later.
  EXPECT_THROW(TAccessBase("x", 3, 15, 15), EDBError);
}

}  // namespace
