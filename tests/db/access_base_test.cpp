// The access database against the test server, through both back ends:
// check_key answers and arguments, the access log, the superkeys and their
// refresh on fake time, failures that keep doors shut.
#include "services/access_base.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/wire/checksums.h"
#include "core/support/logger.h"
#include "framework/access/access_key.h"
#include "platform/rtl/clock.h"
#include "services/db/odbc_connection.h"
#include "services/db/pg_connection.h"
#include "sim/bus/units/jors.h"
#include "tests/db/db_test_env.h"
#include "tests/support/driver_rig.h"

namespace {

// One row for each back end the tests run on. Kind selects the class of the admin connection and
// is handed to TAccessBase as well.
struct TAccessBackEnd {
  const char* Name;
  const char* EnvVar;
  int32_t Kind;
  const char* Prefix;  // key codes of this back end start with it
};

const TAccessBackEnd kBackEnds[] = {
    {"PostgreSQL", "KELVA_TEST_PG", 2, "PQ"},
    {"ODBC", "KELVA_TEST_ODBC_DSN", 1, "OD"},
};

// Two connections meet here: Admin prepares the tables and reads back what was stored, while Base
// is the object under test. What Base did is thus judged from the tables and not from its own
// word.
class AccessBaseDb : public ::testing::TestWithParam<TAccessBackEnd> {
 protected:
  void SetUp() override {
    REQUIRE_TEST_ENV(GetParam().EnvVar);
    Conn = TestEnv(GetParam().EnvVar);
    if (GetParam().Kind == 2)
      Admin = std::make_unique<TPQDBConnection>(Conn, 5, 5);
    else
      Admin = std::make_unique<TODBCDBConnection>(Conn, 5, 5);
    Admin->Connect();
    // Only rows with this back end's prefix are deleted, so the runs of the two back ends leave
    // each other's rows alone.
    std::string like = std::string(GetParam().Prefix) + "%";
    Admin->ExecSQL("DELETE FROM check_answers WHERE code LIKE ?", {like});
    Admin->ExecSQL("DELETE FROM check_calls WHERE code LIKE ?", {like});
    Admin->ExecSQL("DELETE FROM log WHERE code LIKE ?", {like});
    // This table has no code column and is emptied whole. A row left by a run that broke off would
    // make the superkeys unreadable for the next test.
    Admin->ExecSQL("DELETE FROM access_faults", {});
    Base = std::make_unique<TAccessBase>(Conn, GetParam().Kind, 5, 5);
  }
  void TearDown() override {
    // TearDown runs even when SetUp ended early, and Admin is still null then.
    if (Admin) {
      Admin->ExecSQL("DELETE FROM access_faults", {});
      Admin->Disconnect();
    }
  }
  std::string Code(const std::string& Tail) const { return GetParam().Prefix + Tail; }
  // check_key answers Answer for Code ("" for a null answer).
  void Answer(const std::string& Code, const std::string& Answer) {
    if (Answer.empty())
      Admin->ExecSQL("INSERT INTO check_answers (code) VALUES (?)", {Code});
    else
      Admin->ExecSQL("INSERT INTO check_answers (code, answer) VALUES (?, ?)", {Code, Answer});
  }
  // The arguments of the last call of check_key with Code: "gate direction flag".
  std::string LastCall(const std::string& Code) {
    // The newest call comes first, so the first row is the wanted one and older rows of the same
    // code do no harm.
    Admin->Open("SELECT gate, direction, flag FROM check_calls WHERE code = ? ORDER BY id DESC", {Code});
    std::string s = Admin->Eof() ? "no call"
                                 : std::to_string(Admin->Fields(0).AsInteger()) + " " +
                                       std::to_string(Admin->Fields(1).AsInteger()) + " " +
                                       std::to_string(Admin->Fields(2).AsInteger());
    Admin->Close();
    return s;
  }

  std::string Conn;
  std::unique_ptr<TDBConnection> Admin;
  std::unique_ptr<TAccessBase> Base;
};

// Codes with quotes, "?", "%s" and "$1" must arrive as plain values. If one were pasted into the
// statement, it would break it or change it, and LastCall would not find the code.
TEST_P(AccessBaseDb, CheckKeyAnswersAndArguments) {
  struct {
    std::string Tail;
    const char* SetAnswer;  // nullptr: no row; "": null
    int32_t Gate;
    int32_t Expected;  // -99: raises
  } const cases[] = {
      {"0F07060504030201", "1", 3, 1},         {"A200000001B81C02", "7", 12, 7},
      {"0E07060504030201", "0", -5, 0},        {"1111111111111111", nullptr, 4, 0},  // no row: denied
      {"2222222222222222", "", 4, -99},                                              // null: raises
      {"x'); DELETE FROM log; --", "1", 9, 1}, {"it's %s ? $1", nullptr, 2, 0},
  };
  for (const auto& c : cases) {
    std::string code = Code(c.Tail);
    if (c.SetAnswer) Answer(code, c.SetAnswer);
    // A fresh capture for each case lets a successful check demand that nothing at all was logged.
    TLogCapture log;
    if (c.Expected == -99) {
      // A null answer must not turn into a number that a caller could take for a decision, so it
      // raises and is logged. The function was still called, as the check after the branches
      // shows.
      EXPECT_THROW(Base->CheckKey(code, c.Gate, 1, 1), EVariantError) << code;
      EXPECT_TRUE(
          log.Contains(LOG_ERR, "can't check key: Could not convert variant of type (Null) into type (Integer)"))
          << code;
    } else {
      EXPECT_EQ(Base->CheckKey(code, c.Gate, 1, 1), c.Expected) << code;
      EXPECT_EQ(log.Lines().size(), 0u) << code;
    }
    // The code reached the function unchanged, with the numbers in place.
    EXPECT_EQ(LastCall(code), std::to_string(c.Gate) + " 1 1") << code;
  }
}

TEST_P(AccessBaseDb, WriteLogStoresOneRowInColumnOrder) {
  std::string code = Code("it's 0F07060504030201");
  Base->WriteLog(code, 17, 2, 1);
  Base->WriteLog(code, 17, 1, 0);
  Admin->Open("SELECT direction, gate_id, result FROM log WHERE code = ? ORDER BY id", {code});
  std::vector<std::string> rows;
  for (; !Admin->Eof(); Admin->Next())
    rows.push_back(Admin->Fields(0).AsString() + " " + Admin->Fields(1).AsString() + " " + Admin->Fields(2).AsString());
  Admin->Close();
  // WriteLog takes gate, direction and result, while the query reads direction first: the call
  // with 17, 2, 1 gives "2 17 1".
  EXPECT_EQ(rows, (std::vector<std::string>{"2 17 1", "1 17 0"}));
}

TEST_P(AccessBaseDb, SuperKeysLoadOnceInTenMinutes) {
  TFakeClock clock;
  TClockGuard guard(&clock);
  TLogCapture log;

  // The first refresh loads at once: the first 1000 of the 1500 enabled superkeys.
  EXPECT_TRUE(Base->RefreshSuperKeys());
  const std::vector<std::string> first = Base->SuperKeys();
  ASSERT_EQ(first.size(), 1000u);
  std::set<std::string> distinct(first.begin(), first.end());
  // A set of the same size as the list shows that no key was read twice.
  EXPECT_EQ(distinct.size(), 1000u);
  for (const std::string& k : first) {
    ASSERT_EQ(k.size(), 16u) << k;
    EXPECT_NE(k.substr(0, 2), "DD") << k;  // disabled
    EXPECT_NE(k.substr(0, 2), "EE") << k;  // not a superkey
  }
  EXPECT_TRUE(log.Contains(LOG_INFO, "successfully read 1000 superkey[s]"));
  const TDateTime loaded = Base->SuperKeysLoaded();
  // The fake clock stands still during the load, so the times can be compared exactly.
  EXPECT_EQ(loaded, clock.Now());

  // Within 10 minutes nothing is read.
  int32_t requests = Base->RequestCount();
  // 599 s is one second short of the ten minutes. The call still returns true, and the unchanged
  // request count shows that the database was not asked.
  clock.Advance(599000);
  EXPECT_TRUE(Base->RefreshSuperKeys());
  EXPECT_EQ(Base->RequestCount(), requests);
  EXPECT_EQ(log.Count("successfully read 1000 superkey[s]"), 1u);

  // After 10 minutes a failing read keeps the list and the load time; the
  // next call tries again at once.
  Admin->ExecSQL("INSERT INTO access_faults VALUES ('keys')", {});
  // Now 601 s have passed since the load, so the list is due again.
  clock.Advance(2000);
  log.Clear();
  EXPECT_FALSE(Base->RefreshSuperKeys());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].Priority, LOG_ERR);
  EXPECT_EQ(log.Lines()[0].Text.rfind("can't read superkeys: ", 0), 0u) << log.Lines()[0].Text;
  EXPECT_NE(log.Lines()[0].Text.find("keys are switched off"), std::string::npos) << log.Lines()[0].Text;
  EXPECT_EQ(Base->SuperKeys(), first);
  EXPECT_EQ(Base->SuperKeysLoaded(), loaded);
  requests = Base->RequestCount();
  // The failed read left the load time alone, so the list is still overdue. The clock has not
  // moved, yet the request count grows: there is no pause after a failure.
  EXPECT_FALSE(Base->RefreshSuperKeys());
  EXPECT_GT(Base->RequestCount(), requests);

  // Readable again: reloaded.
  Admin->ExecSQL("DELETE FROM access_faults", {});
  log.Clear();
  EXPECT_TRUE(Base->RefreshSuperKeys());
  // The same 1000 keys in the same order: a reload replaces the list and does not add to it.
  EXPECT_EQ(Base->SuperKeys(), first);
  EXPECT_TRUE(log.Contains(LOG_INFO, "successfully read 1000 superkey[s]"));
  EXPECT_EQ(Base->SuperKeysLoaded(), clock.Now());
}

TEST_P(AccessBaseDb, AnUnreachableDatabaseKeepsDoorsShut) {
  // In a libpq connection string the later dbname overrides an earlier one, so the server is
  // reached but the database does not exist. For ODBC the data source name itself is unknown.
  std::string conn = GetParam().Kind == 2 ? Conn + " dbname=kelva_no_such_db" : "kelva_no_such_dsn";
  TAccessBase base(conn, GetParam().Kind, 2, 2);
  TLogCapture log;
  // CheckKey has no answer to give here, so it throws instead of returning a number; WriteLog
  // throws too, so a lost log entry does not pass unnoticed.
  EXPECT_THROW(base.CheckKey(Code("0F07060504030201"), 1, 1, 1), EDBError);
  EXPECT_THROW(base.WriteLog(Code("0F07060504030201"), 1, 1, 0), EDBError);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0].Priority, LOG_ERR);
  EXPECT_EQ(log.Lines()[0].Text.rfind("can't check key: ", 0), 0u) << log.Lines()[0].Text;
  EXPECT_EQ(log.Lines()[1].Text.rfind("can't write access log: ", 0), 0u) << log.Lines()[1].Text;
  // The refresh reports failure by its result and does not throw. With no earlier list to keep,
  // the keys stay empty and the load time stays 0.
  EXPECT_FALSE(base.RefreshSuperKeys());
  EXPECT_TRUE(base.SuperKeys().empty());
  EXPECT_EQ(base.SuperKeysLoaded(), 0.0);
}

// A door unit on the bus checks the keys it reads with the line's database.
TEST_P(AccessBaseDb, ADoorUnitChecksItsKeysWithTheServer) {
  struct {
    uint8_t Byte1;
    const char* SetAnswer;  // nullptr: no row; "": null
    std::vector<std::string> Debug;
  } const cases[] = {
      {0x01, "1", {"access is allowed"}},
      {0x02, nullptr, {"access denied"}},
      {0x03, "", {"Could not convert variant of type (Null) into type (Integer)"}},
  };
  for (const auto& c : cases) {
    // a valid key of this back end: the last byte is the CRC-8 of the others
    TAccessKey key = {static_cast<uint8_t>(GetParam().Kind), c.Byte1, 0x22, 0x33, 0x44, 0x55, 0x66, 0};
    key[7] = CRC8(key.data(), 7);
    const std::string code = KeyToHex(key);
    SCOPED_TRACE(code);
    // These codes are hex digits and do not start with "PQ" or "OD", so the cleaning in SetUp
    // misses them. An answer left from an earlier run would spoil the case that needs no row.
    Admin->ExecSQL("DELETE FROM check_answers WHERE code = ?", {code});
    if (c.SetAnswer) Answer(code, c.SetAnswer);

    TDriverRig rig("JORS");
    TSimJORSUnit& unit = rig.Model<TSimJORSUnit>();
    rig.Param("DEBUG", 1.0).Param("DOORID", 12.0);
    // The unit's driver gets the same Base as the other tests, so its check goes through the real
    // server.
    rig.List().SetResource(Base.get());
    unit.Status = 0x40;
    unit.Key = key;
    rig.Poll();  // the status tells of the key
    // Lines of the first poll are dropped; only those of the second, which handles the key, are
    // compared below.
    rig.Log.Clear();
    rig.Advance(1000);
    rig.Poll();
    std::vector<std::string> debug;
    for (const TLogLine& l : rig.Log.Lines())
      if (l.Priority == LOG_DEBUG) debug.push_back(l.Text.substr(l.Text.find("] ") + 2));
    // The key code appears in the log as asterisks, one for each character, so a line that showed
    // the code itself would fail the test.
    std::vector<std::string> expected = {"receive TM code: " + std::string(code.size(), '*')};
    expected.insert(expected.end(), c.Debug.begin(), c.Debug.end());
    EXPECT_EQ(debug, expected);
    // The DOORID parameter, 12, arrives as the gate, followed by direction 1 and flag 1.
    EXPECT_EQ(LastCall(code), "12 1 1");
    // The key is cleared once in all three cases, denied and failed checks included, and a
    // database error does not change the state of the unit.
    EXPECT_EQ(unit.KeyClears, 1);
    EXPECT_EQ(rig.State(), stOk);
  }
}

// Every test runs once for each back end. The names become part of the test names, where gtest
// accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BackEnds, AccessBaseDb, ::testing::ValuesIn(kBackEnds),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
