// The day archive of the counter unit DAV2 through the driver rig into the
// archive database on the test server: one record per input for yesterday
// 00:00 under "DAV2_VD<input>_<serial number>", registered under one
// hardware device, and nothing more in the next polls (the rig's clock
// starts on 15 March 2023 at 12:00).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "services/arc_database.h"
#include "services/db/pg_connection.h"
#include "sim/bus/units/dav2.h"
#include "tests/db/db_test_env.h"
#include "tests/support/driver_rig.h"

namespace {

// Serial number bytes 77h 11h 22h: 77h * 10000 + 22h * 256 + 11h.
const std::string kSerial = "1198721";

class Dav2Database : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_ENV("KELVA_TEST_PG");
    Admin = std::make_unique<TPQDBConnection>(TestEnv("KELVA_TEST_PG"), 5, 5);
    Admin->Connect();
    for (const char* table : {"data", "archrecs", "attrs", "vdevices"}) {
      const std::string column = std::string(table) == "vdevices" ? "vdevid" : "devid";
      Admin->ExecSQL("DELETE FROM arc48." + std::string(table) + " WHERE " + column + " LIKE ?",
                     {"DAV2\\_VD_\\_" + kSerial});
    }
    Admin->ExecSQL("DELETE FROM arc48.attrs WHERE devid = ?", {"DAV2_D_" + kSerial});
    Admin->ExecSQL("DELETE FROM arc48.hdevices WHERE hdevid = ?", {"DAV2_D_" + kSerial});
  }
  void TearDown() override {
    if (Admin) Admin->Disconnect();
  }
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

  std::unique_ptr<TPQDBConnection> Admin;
};

TEST_F(Dav2Database, OneDayRecordPerInputUnderItsIdentity) {
  TARCDataBase db(TestEnv("KELVA_TEST_PG") + " user=arc48", 2, 5, 5);
  TDriverRig rig("DAV2");
  auto& unit = rig.Model<TSimDAV2Unit>();
  unit.SetSerial(0x77, 0x11, 0x22);
  for (uint32_t i = 0; i < 8; ++i) unit.Counters[i] = 100 * (i + 1);
  rig.Param("USEARCHIVES", 1);
  rig.Param("K7", 0.25);
  rig.List().SetResource(&db);
  rig.Poll();
  for (int i = 0; i < 3; ++i) rig.PollAfter(10 * 60 * 1000);
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i)
    want.push_back("DAV2_VD" + std::to_string(i) + "_" + kSerial + "|2|2023-03-14 00:00:00|5|" +
                   (i == 7 ? "200" : std::to_string(100 * (i + 1))));
  EXPECT_EQ(Rows("SELECT devid, rectypeid, dt, paramid, val FROM arc48.data WHERE devid LIKE ? ORDER BY devid",
                 {"DAV2\\_VD_\\_" + kSerial}),
            want);
  EXPECT_EQ(Rows("SELECT vdevid, hdevid FROM arc48.vdevices WHERE vdevid = ?", {"DAV2_VD3_" + kSerial}),
            std::vector<std::string>{"DAV2_VD3_" + kSerial + "|DAV2_D_" + kSerial});
  EXPECT_EQ(Rows("SELECT typename, sernum, version FROM arc48.hdevices WHERE hdevid = ?", {"DAV2_D_" + kSerial}),
            std::vector<std::string>{"\xC4\xC0\xC2-2|" + kSerial + "|1.5"});
}

}  // namespace
