// The generic Modbus register reader MDBS through the driver rig, against the
// simulated Modbus slave: behind a converter unit on the bus and on the
// device's own line, in RTU and ASCII framing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/line/nyl_device.h"
#include "sim/bus/units/nyl_unit.h"
#include "sim/line/modbus_slave.h"
#include "tests/support/driver_rig.h"
#include "tests/support/hex_text.h"

namespace {

struct TWay {
  const char* Name;
  TRigPort Port;
  bool Ascii;
};

const TWay kWays[] = {
    {"bus RTU", TRigPort::Bus, false},
    {"bus ASCII", TRigPort::Bus, true},
    {"own line RTU", TRigPort::Direct, false},
    {"own line ASCII", TRigPort::Direct, true},
};
const TWay kOwnRTU = kWays[2];

// An MDBS device with a slave on its line holding 1234h, FFFFh, 0 in holding
// registers 0 .. 2, 7 in input register 20 and discrete inputs 0 .. 2 on,
// off, on.
struct TMDBS {
  explicit TMDBS(const TWay& W, bool WithLine = true) : Way(W), Rig("MDBS", {.Port = W.Port}) {
    Slave.SetASCII(W.Ascii);
    Slave.SetHolding(0, {0x1234, 0xFFFF, 0});
    Slave.SetInput(20, {7});
    Slave.SetDiscrete(0, {true, false, true});
    if (WithLine) Rig.Line(Slave);
    Rig.Param("DEBUG", 1);
    if (W.Ascii) Rig.Param("USEASCII", true);
  }
  // The Modbus requests since the last call: RTU frames as hex, ASCII as text.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const TSimBytes& r : Slave.TakeRequests()) out.push_back(Way.Ascii ? std::string(r.begin(), r.end()) : Hex(r));
    return out;
  }
  // A request of the way's framing for a PDU.
  std::string Request(const TSimBytes& Pdu) {
    TSimBytes f = Slave.Frame(Pdu);
    return Way.Ascii ? std::string(f.begin(), f.end()) : Hex(f);
  }
  double PeriodSeconds() { return Rig.Device().Period * 86400.0; }

  TWay Way;
  TSimModbusSlave Slave;  // outlives the rig, which borrows it
  TDriverRig Rig;
};

TEST(MDBS, ReadsEveryListedRegisterInListOrder) {
  for (const TWay& way : kWays) {
    SCOPED_TRACE(way.Name);
    TMDBS d(way);
    d.Rig.Param("REG0", 40002).Param("REG1", 30021).Param("REG2", "40001").Param("REG3", 10003);
    d.Rig.Poll();
    const std::vector<std::string> requests = {
        d.Request({0x01, 0x03, 0x00, 0x01, 0x00, 0x01}),
        d.Request({0x01, 0x04, 0x00, 0x14, 0x00, 0x01}),
        d.Request({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}),
        d.Request({0x01, 0x02, 0x00, 0x02, 0x00, 0x01}),
    };
    ASSERT_EQ(d.Requests(), requests);
    if (!way.Ascii) {
      EXPECT_EQ(requests[0], "01 03 00 01 00 01 D5 CA");
      EXPECT_EQ(requests[3], "01 02 00 02 00 01 18 0A");
    } else {
      EXPECT_EQ(requests[1], ":010400140001E6\r\n");
    }
    EXPECT_EQ(d.Rig.State(), stOk);
    EXPECT_EQ(d.Rig.LoggedCount("data read successfully"), 1u);
    EXPECT_DOUBLE_EQ(d.PeriodSeconds(), 600);

    // FFFFh is 65535 for every type, never negative.
    EXPECT_EQ(Hex(d.Rig.Value(dtWord, 0)), "FF FF");
    EXPECT_EQ(Hex(d.Rig.Value(dtLong, 0)), "FF FF 00 00");
    EXPECT_EQ(Hex(d.Rig.Value(dtFloat, 0)), "00 FF 7F 47");
    EXPECT_EQ(Hex(d.Rig.Value(dtDouble, 0)), "00 00 00 00 E0 FF EF 40");
    for (uint8_t dtype : {dtLong, dtFloat, dtWord, dtDouble}) {
      SCOPED_TRACE(int(dtype));
      EXPECT_EQ(d.Rig.Number(dtype, 1), 7);
      EXPECT_EQ(d.Rig.Number(dtype, 2), 0x1234);
      EXPECT_EQ(d.Rig.Number(dtype, 3), 1);  // a discrete input that is on
      EXPECT_EQ(d.Rig.Number(dtype, 4), 0);  // beyond the list
      EXPECT_EQ(d.Rig.ChannelState(dtype, 2), stOk);
    }
    for (uint8_t dtype : {dtBit, dtByte, dtShort, dtInt, dtString, dtTemperature}) {
      EXPECT_TRUE(d.Rig.Value(dtype, 0).empty()) << int(dtype);
    }

    // The line mode is set at the first poll only.
    d.Slave.SetHolding(0, {0x0102});
    d.Rig.Poll();
    EXPECT_EQ(d.Requests(), requests);
    EXPECT_EQ(d.Slave.LineEvents(), std::vector<std::string>{"9600 8N1"});
    EXPECT_EQ(d.Rig.Number(dtWord, 2), 0x0102);
  }
}

TEST(MDBS, SpeedSlaveAddressAndPeriod) {
  struct Case {
    const char* Name;
    std::vector<std::pair<const char*, Variant>> Params;
    const char* Mode;
    std::string Request;
    double Period;  // s after a good poll
  } cases[] = {
      {"defaults", {}, "9600 8N1", "01 03 00 00 00 01 84 0A", 600},
      {"19200 baud", {{"SPEED", 19200}}, "19200 8N1", "01 03 00 00 00 01 84 0A", 600},
      {"a speed the line has no code for", {{"SPEED", 14400}}, "9600 8N1", "01 03 00 00 00 01 84 0A", 600},
      {"SPEED 1000", {{"SPEED", 1000}}, "9600 8N1", "01 03 00 00 00 01 84 0A", 600},
      // any other number runs at 9600 without a word, as the speeds without a code do
      {"SPEED -1", {{"SPEED", -1.0}}, "9600 8N1", "01 03 00 00 00 01 84 0A", 600},
      {"SPEED 2^31", {{"SPEED", 2147483648.0}}, "9600 8N1", "01 03 00 00 00 01 84 0A", 600},
      {"19200 plus 2^32", {{"SPEED", 4294986496.0}}, "9600 8N1", "01 03 00 00 00 01 84 0A", 600},
      {"the fastest", {{"SPEED", 230400}}, "230400 8N1", "01 03 00 00 00 01 84 0A", 600},
      {"the slowest", {{"SPEED", 300}}, "300 8N1", "01 03 00 00 00 01 84 0A", 600},
      {"slave 7", {{"ADDR", 7}}, "9600 8N1", "07 03 00 00 00 01 84 6C", 600},
      {"half a minute", {{"PERIOD", 0.5}}, "9600 8N1", "01 03 00 00 00 01 84 0A", 30},
      {"two hours", {{"PERIOD", "120"}}, "9600 8N1", "01 03 00 00 00 01 84 0A", 7200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TMDBS d(kOwnRTU);
    d.Slave.SetAddress(c.Request[1] == '7' ? 7 : 1);
    for (const auto& [name, value] : c.Params) d.Rig.Param(name, value);
    d.Rig.Param("REG0", 40001);
    EXPECT_DOUBLE_EQ(d.PeriodSeconds(), 1);  // at creation
    d.Rig.Poll();
    EXPECT_EQ(d.Slave.LineEvents(), std::vector<std::string>{c.Mode});
    EXPECT_EQ(d.Requests(), std::vector<std::string>{c.Request});
    EXPECT_EQ(d.Rig.State(), stOk);
    EXPECT_EQ(d.Rig.Number(dtWord, 0), 0x1234);
    EXPECT_DOUBLE_EQ(d.PeriodSeconds(), c.Period);
    EXPECT_EQ(d.Rig.OutOfRangeLines(), std::vector<std::string>{});  // a speed without a code too
  }
}

// A slave that fails every attempt: RETRY attempts per poll, the values kept,
// stFailure and 20 s to the next poll; a good answer then brings back PERIOD.
TEST(MDBS, AnswerFaults) {
  struct Case {
    const char* Name;
    TSimFaultKind Fault;
    int Param;
    int Retry;              // 0: RETRY not given (3)
    const char* Line;       // the base's line per attempt, "" none
    std::vector<int> Ways;  // indexes into kWays
  } cases[] = {
      {"silent slave", TSimFaultKind::Silence, 0, 0, "", {0, 1, 2, 3}},
      {"silent slave, one attempt", TSimFaultKind::Silence, 0, 1, "", {2}},
      {"exception answer", TSimFaultKind::ErrorAnswer, 2, 0, "answer with error code:2", {0, 2}},
      {"exception answer", TSimFaultKind::ErrorAnswer, 2, 0, "", {1, 3}},
      {"bad check", TSimFaultKind::BadCheck, 0, 0, "bad check sum", {0, 2}},
      {"bad check", TSimFaultKind::BadCheck, 0, 2, "", {1, 3}},
      {"answer cut short", TSimFaultKind::Truncate, 5, 0, "", {2, 3}},
  };
  for (const Case& c : cases)
    for (int w : c.Ways) {
      const TWay& way = kWays[w];
      SCOPED_TRACE(std::string(c.Name) + ", " + way.Name);
      TMDBS d(way);
      d.Rig.Param("REG0", 40001).Param("REG1", 40002);
      if (c.Retry) d.Rig.Param("RETRY", c.Retry);
      d.Rig.Poll();
      ASSERT_EQ(d.Rig.State(), stOk);
      d.Requests();

      d.Slave.SetHolding(0, {1, 2});
      d.Slave.Inject(c.Fault, c.Param, 0, -1);
      d.Rig.Poll();
      const size_t attempts = c.Retry ? c.Retry : 3;
      EXPECT_EQ(d.Requests(), std::vector<std::string>(attempts, d.Request({0x01, 0x03, 0x00, 0x00, 0x00, 0x01})));
      EXPECT_EQ(d.Rig.State(), stFailure);
      EXPECT_EQ(d.Rig.ChannelState(dtWord, 0), stFailure);
      EXPECT_EQ(d.Rig.Number(dtWord, 0), 0x1234);
      EXPECT_EQ(d.Rig.Number(dtWord, 1), 0xFFFF);
      EXPECT_EQ(d.Rig.LoggedCount("device not answer"), 1u);
      if (*c.Line) {
        EXPECT_EQ(d.Rig.LoggedCount(c.Line), attempts);
      }
      EXPECT_DOUBLE_EQ(d.PeriodSeconds(), 20);

      // Not due before 20 s; then read again and back to PERIOD.
      d.Slave.ClearFaults();
      d.Rig.Advance(19000);
      EXPECT_FALSE(d.Rig.Poll(false));
      d.Rig.Advance(1000);
      EXPECT_TRUE(d.Rig.Poll(false));
      EXPECT_EQ(d.Rig.State(), stOk);
      EXPECT_EQ(d.Rig.Number(dtWord, 0), 1);
      EXPECT_EQ(d.Rig.Number(dtWord, 1), 2);
      EXPECT_DOUBLE_EQ(d.PeriodSeconds(), 600);
    }
}

// The first failure ends the poll: the registers before it have their new
// values, it and the ones after keep their old ones.
TEST(MDBS, AFailedRegisterEndsThePoll) {
  for (const TWay& way : {kWays[0], kWays[3]}) {
    SCOPED_TRACE(way.Name);
    TMDBS d(way);
    d.Rig.Param("REG0", 40001).Param("REG1", 40002).Param("REG2", 40003);
    d.Rig.Poll();
    ASSERT_EQ(d.Rig.State(), stOk);
    d.Requests();

    d.Slave.SetHolding(0, {1, 2, 3});
    const TSimBytes second = {0x01, 0x03, 0x00, 0x01, 0x00, 0x01};
    d.Slave.Expect(d.Slave.Frame(second), d.Slave.Frame({0x01, 0x83, 0x04}));
    d.Rig.Poll();
    const std::string first = d.Request({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(d.Requests(), (std::vector<std::string>{first, d.Request(second), d.Request(second), d.Request(second)}));
    EXPECT_EQ(d.Rig.State(), stFailure);
    EXPECT_EQ(d.Rig.Number(dtLong, 0), 1);
    EXPECT_EQ(d.Rig.Number(dtLong, 1), 0xFFFF);
    EXPECT_EQ(d.Rig.Number(dtLong, 2), 0);
    EXPECT_DOUBLE_EQ(d.PeriodSeconds(), 20);
  }
}

// What is never sent is a path failure: stError.
TEST(MDBS, RequestsThatAreNotSent) {
  // A reference whose first digit names no register table.
  TMDBS d(kOwnRTU);
  d.Rig.Param("REG0", 40001).Param("REG1", 20001).Param("REG2", 40002);
  d.Rig.Poll();
  EXPECT_EQ(d.Requests(), std::vector<std::string>{"01 03 00 00 00 01 84 0A"});
  EXPECT_EQ(d.Rig.State(), stError);
  EXPECT_EQ(d.Rig.ChannelState(dtWord, 0), stError);
  EXPECT_EQ(d.Rig.Number(dtWord, 0), 0x1234);
  EXPECT_EQ(d.Rig.Number(dtWord, 2), 0);
  EXPECT_EQ(d.Rig.LoggedCount("bad register reference: 20001"), 1u);
  EXPECT_EQ(d.Rig.LoggedCount("device not answer"), 1u);
  EXPECT_DOUBLE_EQ(d.PeriodSeconds(), 20);

  // An own line without PORT.
  TMDBS none(kOwnRTU, false);
  none.Rig.Param("REG0", 40001);
  none.Rig.Poll();
  EXPECT_EQ(none.Rig.LoggedCount("obligatory parameter PORT not present"), 2u);  // debug line and warning
  EXPECT_EQ(none.Rig.LoggedCount("device not answer"), 1u);
  EXPECT_EQ(none.Rig.State(), stError);
  EXPECT_DOUBLE_EQ(none.PeriodSeconds(), 20);
}

// A converter unit that does not take the line mode: stError, no request,
// and the mode is tried again at the next poll.
TEST(MDBS, TheLineModeIsTriedAgainUntilSet) {
  TMDBS d(kWays[0], false);
  TNYLUnit& unit = d.Rig.Model<TNYLUnit>(d.Slave);
  unit.Unanswered = {TNYLDevice::cmdMode};
  d.Rig.Param("REG0", 30021).Param("SPEED", 19200);
  d.Rig.Poll();
  EXPECT_EQ(d.Rig.State(), stError);
  EXPECT_EQ(d.Rig.LoggedCount("can't set serial mode"), 1u);
  EXPECT_TRUE(d.Requests().empty());
  EXPECT_TRUE(d.Slave.LineEvents().empty());
  EXPECT_DOUBLE_EQ(d.PeriodSeconds(), 20);

  unit.Unanswered.clear();
  d.Rig.Poll();
  EXPECT_EQ(d.Slave.LineEvents().back(), "19200 8N1");
  EXPECT_EQ(d.Requests(), std::vector<std::string>{"01 04 00 14 00 01 71 CE"});
  EXPECT_EQ(d.Rig.State(), stOk);
  EXPECT_EQ(d.Rig.Number(dtFloat, 0), 7);
  d.Rig.Wire();
  d.Rig.Poll();
  for (const std::string& r : d.Rig.Requests()) EXPECT_NE(r.substr(6), "0A") << "mode set again: " << r;
}

TEST(MDBS, TheRegisterList) {
  struct Case {
    const char* Name;
    std::vector<std::pair<const char*, Variant>> Params;
    size_t Requests;
    const char* Line;  // "" none
  } cases[] = {
      // REG3 without REG2 is never used
      {"a gap", {{"REG0", 40001}, {"REG1", 40002}, {"REG3", 40003}}, 2, ""},
      // a number no register can be ends the list; the registers before it stay
      {"out of range",
       {{"REG0", 40002}, {"REG1", 99999999999.0}, {"REG2", 40003}},
       1,
       "REG1 99999999999 is out of range, the key is taken as absent"},
      // so does a value that is no number, its message in the debug log
      {"no number", {{"REG0", 40002}, {"REG1", "abc"}, {"REG2", 40003}}, 1, "Invalid variant type cast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TMDBS d(kOwnRTU);
    for (const auto& [name, value] : c.Params) d.Rig.Param(name, value);
    d.Rig.Poll();
    EXPECT_EQ(d.Requests().size(), c.Requests);
    EXPECT_EQ(d.Rig.State(), stOk);
    EXPECT_NE(d.Rig.Number(dtWord, 0), 0);
    EXPECT_EQ(d.Rig.Number(dtWord, 2), 0);
    EXPECT_EQ(d.Rig.Number(dtWord, 5), 0);
    if (*c.Line) {
      EXPECT_EQ(d.Rig.LoggedCount(c.Line), 1u);
    }
  }
  // the parameters are read: the device stays in the poll
  TMDBS d(kOwnRTU);
  d.Rig.Param("REG0", 40002).Param("REG1", "forty");
  ReadDeviceParameters(d.Rig.List());
  EXPECT_FALSE(d.Rig.Device().ParametersFailed);
  EXPECT_EQ(d.Rig.Log.Count("ERROR reading parameters, device:MDBS[255] Invalid variant type cast (REG1=forty)"), 0u);
  EXPECT_TRUE(d.Rig.List().Poll());
  EXPECT_EQ(d.Requests(), std::vector<std::string>{"01 03 00 01 00 01 D5 CA"});
  EXPECT_EQ(d.Rig.State(), stOk);
}

// Without registers every poll is empty: stFailure, nothing asked, and the
// period of creation stays.
TEST(MDBS, WithoutRegisters) {
  TMDBS d(kOwnRTU);
  d.Rig.PollFor(3, 1000);
  EXPECT_TRUE(d.Requests().empty());
  EXPECT_EQ(d.Rig.State(), stFailure);
  EXPECT_EQ(d.Slave.LineEvents(), std::vector<std::string>{"9600 8N1"});
  EXPECT_DOUBLE_EQ(d.PeriodSeconds(), 1);
  EXPECT_EQ(Hex(d.Rig.Value(dtDouble, 0)), "00 00 00 00 00 00 00 00");
  EXPECT_EQ(d.Rig.LoggedCount("data read successfully"), 0u);
}

}  // namespace
