// The PostgreSQL back end against the test server: column types, failures,
// the connect and statement time-outs with a peer that stays silent.
#include "services/db/pg_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "core/support/logger.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "tests/db/db_test_env.h"
#include "tests/support/refusing_port.h"

namespace {

constexpr const char* kPG = "KELVA_TEST_PG";

class PQConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_TEST_ENV(kPG); }
  static uint16_t ServerPort() { return static_cast<uint16_t>(std::stoi(TestEnv("KELVA_TEST_PG_PORT"))); }
};

TEST_F(PQConnectionTest, ColumnTypes) {
  TPQDBConnection c(TestEnv(kPG), 5, 5);
  c.Connect();
  ASSERT_TRUE(c.Connected());
  c.Open("SELECT b, c, t, vc, bp, nm, x, i2, i4, i8, o, f4, f8, num, d, tm, ts FROM kinds WHERE id = $1", {"1"});
  ASSERT_EQ(c.FieldCount(), 17);
  struct {
    TDBFieldKind Kind;
    const char* Text;
  } expect[] = {
      {TDBFieldKind::Boolean, "True"},
      {TDBFieldKind::Char, "k"},
      {TDBFieldKind::String, "text value"},
      {TDBFieldKind::String, "varchar value"},
      {TDBFieldKind::String, "ab   "},
      {TDBFieldKind::String, "a_name"},
      {TDBFieldKind::String, "<a>1</a>"},
      {TDBFieldKind::Integer, "-12345"},
      {TDBFieldKind::Integer, "2147483647"},
      {TDBFieldKind::Integer, "2147483647"},
      {TDBFieldKind::Integer, "4000000"},
      {TDBFieldKind::Double, "1.5"},
      {TDBFieldKind::Double, "-2.25E-10"},
      {TDBFieldKind::Double, "12345.678"},
      {TDBFieldKind::DateTime, "2009-03-01 00:00:00"},
  };
  for (size_t i = 0; i < std::size(expect); ++i) {
    EXPECT_EQ(c.Fields(static_cast<int>(i)).Kind(), expect[i].Kind) << i;
    EXPECT_EQ(c.Fields(static_cast<int>(i)).AsString(), expect[i].Text) << i;
  }
  EXPECT_EQ(DateTimeToMs(c.Fields(15).AsFloat()), DateTimeToMs(EncodeTime(13, 5, 7, 123)));
  EXPECT_EQ(DateTimeToMs(c.Fields(16).AsFloat()), DateTimeToMs(EncodeDateTime(2009, 3, 1, 13, 5, 7, 500)));
  c.Next();
  EXPECT_TRUE(c.Eof());
  c.Close();

  // Nulls of every type, also of the types that would not convert.
  c.Open("SELECT * FROM kinds WHERE id = 2", {});
  ASSERT_EQ(c.FieldCount(), 19);
  EXPECT_EQ(c.Fields(0).AsInteger(), 2);
  for (int i = 1; i < 19; ++i) EXPECT_TRUE(c.Fields(i).IsNull()) << i;
  c.Close();

  c.Open("SELECT c, bp, i2, i4, f4, d, tm, ts FROM kinds WHERE id = 3", {});
  EXPECT_EQ(c.Fields(0).AsString(), "z");
  EXPECT_EQ(c.Fields(1).AsString(), "abcde");
  EXPECT_EQ(c.Fields(2).AsInteger(), 32767);
  EXPECT_EQ(c.Fields(3).AsInteger(), -2147483647 - 1);
  EXPECT_EQ(c.Fields(4).AsFloat(), -0.5);
  EXPECT_EQ(c.Fields(5).AsFloat(), 0.0);
  EXPECT_EQ(c.Fields(6).AsFloat(), 0.0);
  EXPECT_EQ(c.Fields(7).AsFloat(), 25569.0);
  c.Close();
  c.Disconnect();
  EXPECT_FALSE(c.Connected());
}

TEST_F(PQConnectionTest, ValuesThatDoNotConvert) {
  TPQDBConnection c(TestEnv(kPG), 5, 5);
  c.Connect();
  struct {
    const char* Sql;
    const char* Error;
  } cases[] = {
      {"SELECT i8 FROM kinds WHERE id = 3", "bad integer value:2147483648"},
      {"SELECT f8 FROM kinds WHERE id = 3", "bad float value:NaN"},
      {"SELECT num FROM kinds WHERE id = 3", "bad float value:NaN"},
      {"SELECT 'Infinity'::float8", "bad float value:Infinity"},
      {"SELECT tstz FROM kinds WHERE id = 1", "unsupported data type fetched, oid=1184"},
      {"SELECT t FROM kinds WHERE id = 3", "data size more then 255 byte not supported"},
      {"SELECT * FROM nosuch", "[42P01] relation \"nosuch\" does not exist"},
      {"SELECT 1/0", "[22012] division by zero"},
      {"", "[] "},
  };
  int requests = c.Requests();
  int successes = c.Successes();
  for (const auto& k : cases) {
    EXPECT_EQ(DBErrorOf([&] { c.Open(k.Sql, {}); }), k.Error) << k.Sql;
    c.Close();
  }
  // Conversion errors come after the statement itself succeeded.
  EXPECT_EQ(c.Requests(), requests + 9);
  EXPECT_EQ(c.Successes(), successes + 6);
  // The connection is still usable.
  c.Open("SELECT 7 WHERE $1 = 'x'", {"x"});
  EXPECT_EQ(c.Fields(0).AsInteger(), 7);
  c.Close();
}

TEST_F(PQConnectionTest, ConnectRefusedGivesLibpqMessage) {
  TRefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  std::string port = std::to_string(refusing.Port());
  TPQDBConnection c("host=127.0.0.1 port=" + port + " dbname=kelvatest user=postgres", 5, 5);
  EXPECT_EQ(DBErrorOf([&] { c.Connect(); }),
            "connection to server at \"127.0.0.1\", port " + port +
                " failed: Connection refused Is the server running on that host and accepting "
                "TCP/IP connections?");  // libpq's two lines made one
  EXPECT_FALSE(c.Connected());
}

TEST_F(PQConnectionTest, SilentListenerFailsWithinConnectTimeout) {
  TTestProxy silent(0);
  TPQDBConnection c(silent.ConnStr("kelvatest"), 1, 5);
  std::string error;
  double took = SecondsOf([&] { error = DBErrorOf([&] { c.Connect(); }); });
  EXPECT_EQ(error, "can't connect to database, PGRES_POLLING_READING timeout expired");
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 1.5);  // the time-out plus at most one poll step
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(silent.Accepted(), 1);
}

// The peer answers part of a message half-way through the time-out, then
// stays silent: the wait after that takes only the time left.
TEST_F(PQConnectionTest, ConnectWaitsOnlyForTheTimeLeft) {
  TTestProxy slow(0);
  slow.GreetSilent("R", 1000);  // the first byte of an authentication request
  TPQDBConnection c(slow.ConnStr("kelvatest") + " sslmode=disable gssencmode=disable", 2, 5);
  std::string error;
  double took = SecondsOf([&] { error = DBErrorOf([&] { c.Connect(); }); });
  EXPECT_EQ(error, "can't connect to database, PGRES_POLLING_READING timeout expired");
  EXPECT_GE(took, 1.95);
  EXPECT_LT(took, 2.5);  // a full second wait after the byte would end at 3 s
  EXPECT_FALSE(c.Connected());
}

TEST_F(PQConnectionTest, LongStatementIsCancelled) {
  TPQDBConnection c(TestEnv(kPG), 5, 1);
  c.Connect();
  std::string error;
  double took = SecondsOf([&] { error = DBErrorOf([&] { c.ExecSQL("SELECT pg_sleep(4)", {}); }); });
  EXPECT_EQ(error, "[57014] canceling statement due to user request");
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 2.5);
  EXPECT_EQ(c.Requests(), 1);
  EXPECT_EQ(c.Successes(), 0);
  // The connection stays open and usable.
  ASSERT_TRUE(c.Connected());
  c.Open("SELECT 1", {});
  EXPECT_EQ(c.Fields(0).AsInteger(), 1);
  c.Close();
}

// The server's answer never comes back; either the server cancels and its
// answer is lost too (the second expiry ends the wait), or the peer takes the
// cancel request and never closes it (libpq's cancel would wait for ever; the
// wait for it is bounded by the statement time-out).
TEST_F(PQConnectionTest, NoAnswerAfterCancelIsBounded) {
  for (bool silentCancelPeer : {false, true}) {
    TTestProxy proxy(ServerPort());
    TPQDBConnection c(proxy.ConnStr("kelvatest"), 5, 1);
    c.Connect();
    proxy.MuteExisting();
    proxy.SilentNew = silentCancelPeer;
    std::string error;
    double took = SecondsOf([&] { error = DBErrorOf([&] { c.ExecSQL("SELECT pg_sleep(4)", {}); }); });
    EXPECT_EQ(error, "timeout expired, can't cancel request") << silentCancelPeer;
    EXPECT_GE(took, 1.9) << silentCancelPeer;
    EXPECT_LT(took, 3.0) << silentCancelPeer;
    EXPECT_EQ(proxy.Accepted(), 2);  // the connection and one cancel request
    c.Disconnect();
  }
}

TEST_F(PQConnectionTest, RefusedCancelRequest) {
  TTestProxy proxy(ServerPort());
  TPQDBConnection c(proxy.ConnStr("kelvatest"), 5, 1);
  c.Connect();
  proxy.MuteExisting();
  proxy.StopListening();
  std::string error;
  double took = SecondsOf([&] { error = DBErrorOf([&] { c.ExecSQL("SELECT pg_sleep(4)", {}); }); });
  EXPECT_EQ(
      error,
      "timeout expired, can't cancel request:PQcancel() -- connect() failed: error 111");  // ECONNREFUSED, in libpq's
                                                                                           // signal-safe form
  EXPECT_LT(took, 2.0);
  c.Disconnect();
}

TEST_F(PQConnectionTest, RefusedClientEncodingClosesTheConnection) {
  REQUIRE_TEST_ENV("KELVA_TEST_PG_NOWIN1251");
  TPQDBConnection c(TestEnv("KELVA_TEST_PG_NOWIN1251"), 5, 5);
  EXPECT_EQ(DBErrorOf([&] { c.Connect(); }), "[0A000] invalid value for parameter \"client_encoding\": \"WIN1251\"");
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.Requests(), 0);  // the settings are not counted
}

// A login role that may not read pg_stat_activity goes by the site's lock
// (the archive's sessions of one site: kelvad, a digest and a run). Who
// holds it is named from pg_locks: a session of an earlier run of the
// site's daemon (which holds a lock of its own as well), or another
// program's session; a connect of a run already settled whose wait for the
// lock is cancelled says what it waited for.
TEST_F(PQConnectionTest, ARoleThatMayNotReadItsSessionsNamesWhoHoldsTheSitesLock) {
  const std::string unread = TestEnv(kPG) + " user=arcnoread";
  const std::string daemon = StrFmt("kelvad %08x%08x ", static_cast<unsigned>(getpid()),
                                    static_cast<unsigned>(MonoMs() & 0xFFFFFFFF));  // this test's own site
  auto line = [&](const char* Run) {
    auto c = std::make_unique<TPQDBConnection>(unread, 5, 1);
    c->SetSessionNames({daemon + Run + " line 1", daemon, daemon + Run + " "});
    return c;
  };
  auto pidOf = [](TPQDBConnection& C) {
    C.Open("SELECT pg_backend_pid()", {});
    const std::string pid = C.Fields(0).AsString();
    C.Close();
    return pid;
  };
  TLogMute quiet;

  // A session of an earlier run holds the lock shared.
  auto earlier = line("000000000001");
  ASSERT_EQ(DBErrorOf([&] { earlier->Connect(); }), "no error");
  const std::string earlierPid = pidOf(*earlier);
  auto later = line("000000000002");
  EXPECT_EQ(DBErrorOf([&] { later->Connect(); }),
            "earlier session still running (the site's lock '" + daemon + "...' is held by server process " +
                earlierPid +
                " (a session of this site's kelvad, its name not shown to the role, shared)), its last statement "
                "may yet commit");
  earlier->Disconnect();

  // Another program holds it exclusively.
  TPQDBConnection other(TestEnv(kPG) + " application_name=other", 5, 5);
  other.Connect();
  const std::string otherPid = pidOf(other);
  auto lock = [&](const char* Fn) {
    other.Open(std::string("SELECT ") + Fn + "(hashtext(?::text), 0)::text", {daemon});
    other.Close();
  };
  lock("pg_advisory_lock");
  const std::string held =
      "server process " + otherPid + " (a session of another program, its name not shown to the role, exclusive)";
  auto third = line("000000000003");
  EXPECT_EQ(DBErrorOf([&] { third->Connect(); }),
            "the site's lock '" + daemon + "...' is held by " + held + ": the line's archive waits until it is free");

  // A run that has settled takes the lock shared at each connect: held
  // exclusively, the wait is cancelled at the statement time-out.
  lock("pg_advisory_unlock");
  auto fourth = line("000000000004");
  ASSERT_EQ(DBErrorOf([&] { fourth->Connect(); }), "no error");
  fourth->Disconnect();
  lock("pg_advisory_lock");
  EXPECT_EQ(DBErrorOf([&] { fourth->Connect(); }),
            "[57014] canceling statement due to user request (waiting for the "
            "site's lock '" +
                daemon + "...', held by " + held + ")");
  EXPECT_FALSE(fourth->Connected());
  lock("pg_advisory_unlock");
  EXPECT_EQ(DBErrorOf([&] { fourth->Connect(); }), "no error");
}

TEST_F(PQConnectionTest, BadConnectionString) {
  TPQDBConnection c("host=127.0.0.1 nosuchkey=1", 5, 5);
  EXPECT_EQ(DBErrorOf([&] { c.Connect(); }), "invalid connection option \"nosuchkey\"");
  EXPECT_FALSE(c.Connected());
}

}  // namespace
