// A door key read from a bus unit never reaches the log: not in the exchange
// lines of DEBUG 2 (hexadecimal), not in the bus port's line of an answer
// with a spoiled check byte (decimal). Each unit that reads keys over the
// bus, on the framed protocol.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/wire/checksums.h"
#include "platform/rtl/format.h"
#include "sim/bus/bus_box.h"
#include "sim/bus/units/heql.h"
#include "sim/bus/units/jors.h"
#include "tests/support/driver_rig.h"
#include "tests/support/temp_dir.h"

namespace {

// A valid key (its last byte the CRC-8 of the others) whose bytes are rare
// in the other lines of a cycle.
std::array<uint8_t, 8> RareKey() {
  std::array<uint8_t, 8> key = {0xA7, 0xB3, 0xC9, 0xD6, 0xE4, 0x9B, 0x8D, 0};
  key[7] = CRC8(key.data(), 7);
  return key;
}

// Every way a key byte could stand in a log line.
std::vector<std::string> Renderings(const std::array<uint8_t, 8>& Key) {
  std::vector<std::string> out;
  for (uint8_t b : Key) {
    out.push_back(StrFmt("%.2x", b));
    out.push_back(StrFmt("%.2X", b));
    out.push_back(StrFmt(" %u ", b));
  }
  return out;
}

TEST(KeyReadLog, TheKeyNeverReachesTheLog) {
  struct TCase {
    const char* Model;
    int StatusPolls;   // polls before the one that reads the key
    int Before;        // answers of that poll before the first key request
    bool SpoilCheck;   // the answers from the first key request on have a wrong check byte
    const char* Seen;  // a line that shows the key was read or tried
  };
  const TCase cases[] = {
      {"JORS", 1, 1, false, "receive: **,**"},
      {"JORS", 1, 1, true, "error CRC: Req:"},
      {"HEQL", 0, 2, false, "receive: **,**"},
      {"HEQL", 0, 2, true, "error CRC: Req:"},
  };
  const std::array<uint8_t, 8> key = RareKey();
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Model) + (c.SpoilCheck ? " spoiled check" : " DEBUG 2"));
    TKelvaRoot root;
    TDriverRig rig(c.Model);
    TSimBusUnit& unit = std::string(c.Model) == "JORS" ? static_cast<TSimBusUnit&>(rig.Model<TSimJORSUnit>())
                                                       : rig.Model<TSimHEQLUnit>();
    rig.Param("DEBUG", 2);
    for (int i = 0; i < 3; ++i) rig.PollAfter(1000);  // the first cycles' own requests
    ASSERT_TRUE(unit.PresentKey(key));
    for (int i = 0; i < c.StatusPolls; ++i) rig.PollAfter(1000);
    if (c.SpoilCheck) rig.Box().Inject({.Kind = TSimFaultKind::BadCheck, .Times = -1, .After = c.Before});
    rig.Log.Clear();
    rig.PollAfter(1000);
    const std::vector<std::string> lines = rig.Log.Texts();
    bool seen = false;
    for (const std::string& line : lines) {
      seen = seen || line.find(c.Seen) != std::string::npos;
      for (const std::string& r : Renderings(key)) EXPECT_EQ(line.find(r), std::string::npos) << r << " in " << line;
    }
    EXPECT_TRUE(seen) << ::testing::PrintToString(lines);
  }
}

}  // namespace
