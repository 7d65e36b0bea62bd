// The pump, fan and gas units KUVK through the driver rig: the units' model on
// the device's own line in-process on fake time, behind the converter unit on
// the bus, and behind the converter box over UDP on 127.0.0.51.
#include "sim/line/kuvk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/rtl/format.h"
#include "platform/rtl/win1251.h"
#include "sim/bus/units/nyl_unit.h"
#include "sim/fronts.h"
#include "sim/line/nyld_udp_box.h"
#include "tests/support/driver_rig.h"
#include "tests/support/hex_text.h"

namespace {

using TTexts = std::vector<std::string>;
using TOutputs = TSimKUVKUnits::TOutputs;

// A device on its own line with units 5 and 7 on it (its address text is
// "sim"); parameters go in before the first poll.
struct KUVK : ::testing::Test {
  KUVK() {
    Units.AddUnit(5);
    Units.AddUnit(7);
    Rig.Param("DEBUG", 1);
    Rig.Line(Units);
  }
  TSubDevice& Item(size_t N) { return *Rig.Device().SubDevices.at(N); }
  // Exactly these signal bits of a unit are set.
  void Signals(uint8_t Addr, const std::vector<uint16_t>& Bits) {
    for (uint16_t b = 0; b < 256; ++b) Units.SetSignal(Addr, b, false);
    for (uint16_t b : Bits) Units.SetSignal(Addr, b, true);
  }

  TSimKUVKUnits Units;
  TDriverRig Rig{"KUVK", {.Port = TRigPort::Direct}};
};

TEST_F(KUVK, FramesOfACycle) {
  Units.SetGas(5, 0x03);
  Rig.Param("ADDR0", 5).Param("IMPORT0", "11111111").Param("EXPORT0", "11111111");
  EXPECT_DOUBLE_EQ(Rig.Device().Period * 86400.0, 5);
  EXPECT_EQ(Rig.Device().DeviceID, "KUVK");

  // the first cycle reads the outputs first; no gas is known yet
  Rig.Poll();
  EXPECT_EQ(Rig.LineWire(),
            (TTexts{"68 00 00 00 05 00 13 00 00 7C 16", "68 06 00 00 05 00 10 00 00 00 00 00 00 00 00 F8 16",
                    "68 00 00 00 05 00 13 00 00 7C 16"}));
  // then the gas byte of the last answer goes back, as the masks let it
  Rig.Poll();
  EXPECT_EQ(Rig.LineWire(),
            (TTexts{"68 06 00 00 05 00 10 00 00 03 00 00 00 00 00 A1 16", "68 00 00 00 05 00 13 00 00 7C 16"}));
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(Item(0).State, stOk);
  EXPECT_TRUE(Rig.Logged("adr=5 data read successfully"));
}

TEST(KUVKFrames, AnswerOfTheOutputsSetsTheirBits) {
  // the unit's exact bytes, without the model
  TSimInstrument unit;
  unit.Expect(Bytes("68 00 00 00 05 00 13 00 00 7C 16"), Bytes("68 05 00 00 05 00 13 00 00 20 00 00 00 00 BD"));
  unit.Expect(Bytes("68 06 00 00 05 00 10 00 00 00 20 00 00 00 00 00 16"),
              Bytes("68 22 00 00 05 00 10 00 00" + Z(34) + " 2A 16"));
  TDriverRig rig("KUVK", {.Port = TRigPort::Direct});
  rig.Line(unit);
  rig.Param("ADDR0", 5).Poll();
  EXPECT_EQ(unit.Requests().size(), 3u);
  EXPECT_EQ(rig.Device().SubDevices[0]->State, stOk);
  EXPECT_EQ(rig.Value(dtKey, 0x0500), std::vector<uint8_t>{0});  // set, as the unit has it
  EXPECT_EQ(rig.Value(dtKey, 0x0400), std::vector<uint8_t>{1});
  EXPECT_EQ(rig.Value(dtKey, 0x0600), std::vector<uint8_t>{1});
}

TEST_F(KUVK, AttemptNumbersCountToFour) {
  Units.Inject(TSimFaultKind::Silence, 0, 0, 5);
  Rig.Param("ADDR0", 5).Poll();
  EXPECT_EQ(Rig.LineWire(), (TTexts{"68 00 00 00 05 00 13 00 00 7C 16", "68 00 01 00 05 00 13 00 00 41 16",
                                    "68 00 02 00 05 00 13 00 00 06 16", "68 00 03 00 05 00 13 00 00 3B 16",
                                    "68 00 04 00 05 00 13 00 00 88 16"}));
  // the next request starts again at 0
  Rig.Poll();
  EXPECT_EQ(Rig.LineWire().front(), "68 00 00 00 05 00 13 00 00 7C 16");
}

TEST(KUVKCases, Parameters) {
  struct Case {
    const char* Name;
    std::vector<std::pair<std::string, Variant>> Params;
    std::vector<std::string> Columns;  // the address column of each unit
    TTexts Lines;                      // debug lines, in order
  } cases[] = {
      {"two units, the third missing",
       {{"ADDR0", 5}, {"ADDR1", 7}},
       {"5", "7"},
       {"device:0 descriptions:0 import:00 export:00", "device:1 descriptions:0 import:00 export:00",
        "found 2 KUVK device[s]"}},
      {"255 ends the list", {{"ADDR0", 255}, {"ADDR1", 7}}, {"255"}, {"found 1 KUVK device[s]"}},
      {"0 ends the list", {{"ADDR0", 7}, {"ADDR1", 0}, {"ADDR2", 9}}, {"7"}, {"found 1 KUVK device[s]"}},
      {"none", {}, {}, {"found 0 KUVK device[s]"}},
      {"the low byte is the address",
       {{"ADDR0", 0x105}, {"ADDR1", 7}},
       {"5", "7"},
       {"ADDR0 261 is out of range, 5 used", "found 2 KUVK device[s]"}},
      {"-1 is address 255 and the list goes on",
       {{"ADDR0", -1}, {"ADDR1", 7}},
       {"255", "7"},
       {"ADDR0 -1 is out of range, 255 used", "found 2 KUVK device[s]"}},
      {"masks filled up and cut",
       {{"ADDR0", 5}, {"IMPORT0", 101}, {"EXPORT0", "1111000011"}},
       {"5"},
       {"device:0 descriptions:0 import:A0 export:F0"}},
      {"any character but 0 is a set bit",
       {{"ADDR0", 5}, {"IMPORT0", "x0y"}, {"EXPORT0", ""}},
       {"5"},
       {"device:0 descriptions:0 import:A0 export:00"}},
      {"a number above 255",
       {{"ADDR0", 5}, {"PUMP0_3", "~10,12,300"}},
       {"5"},
       {"value of number signal more 255: 300", "device:0 descriptions:0 import:00 export:00"}},
      {"a number below 0", {{"ADDR0", 5}, {"FAN0_3", "4, -3"}}, {"5"}, {"value of number signal less 0:  -3"}},
      {"a bad text leaves the others of its signal unread",
       {{"ADDR0", 5}, {"PUMP0_4", "1,2"}, {"FAN0_4", "z"}, {"GAS0_4", "3"}, {"GAS0_5", " ~ 4 ,5 "}},
       {"5"},
       {"\"z\" is an invalid integer", "device:0 descriptions:2 import:00 export:00"}},
      {"each unit its own",
       {{"ADDR0", 5}, {"ADDR1", 7}, {"FAN1_0", "1"}, {"GAS1_255", "2"}, {"GAS0_256", "3"}},
       {"5", "7"},
       {"device:0 descriptions:0 import:00 export:00", "device:1 descriptions:2 import:00 export:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TDriverRig rig("KUVK", {.Port = TRigPort::Direct});
    rig.Param("DEBUG", 1);
    for (const auto& [name, value] : c.Params) rig.Param(name, value);
    rig.Start();
    std::vector<std::string> columns;
    for (auto& item : rig.Device().SubDevices) columns.push_back(item->GetColumnText(0));
    EXPECT_EQ(columns, c.Columns);
    size_t at = 0;
    TTexts log = rig.Log.Texts();
    for (const std::string& line : c.Lines) {
      auto it = std::find(log.begin() + static_cast<std::ptrdiff_t>(at), log.end(), rig.LogLine(line));
      ASSERT_NE(it, log.end()) << "missing or out of order: " << line;
      at = static_cast<size_t>(it - log.begin());
    }
  }
}

TEST_F(KUVK, SignalThatFailedToConvertKeepsItsDefault) {
  Rig.Param("ADDR0", 5).Param("PUMP0_3", "~10,12,300");
  for (auto [bits, pump] : std::vector<std::pair<std::vector<uint16_t>, int>>{{{3, 12}, 0}, {{10, 12}, 1}}) {
    Signals(5, bits);
    Rig.Poll();
    EXPECT_EQ(Rig.Number(dtPump, 0x0300), pump);
  }
}

TEST_F(KUVK, States) {
  Rig.Param("ADDR0", 5).Param("ADDR1", 7);
  Rig.Param("PUMP0_3", "10,11,12").Param("FAN0_1", "20,21").Param("FAN0_6", "~40, 41");
  Rig.Param("GAS0_2", "30,31,32").Param("GAS0_4", "33").Param("PUMP1_3", "50");
  struct Case {
    std::vector<uint16_t> Bits;  // of unit 5
    uint8_t DType;
    uint16_t Addr;
    std::vector<uint8_t> Value;
  } cases[] = {
      // PUMP0_3=10,11,12
      {{12}, dtPump, 0x0300, {3}},
      {{10, 11, 12}, dtPump, 0x0300, {3}},
      {{11}, dtPump, 0x0300, {4}},
      {{10, 11}, dtPump, 0x0300, {5}},
      {{}, dtPump, 0x0300, {1}},
      {{10}, dtPump, 0x0300, {0}},
      // without a description pump 9 is bit 9
      {{}, dtPump, 0x0900, {1}},
      {{9}, dtPump, 0x0900, {0}},
      // FAN0_1=20,21
      {{21}, dtFan, 0x0100, {2}},
      {{20, 21}, dtFan, 0x0100, {2}},
      {{}, dtFan, 0x0100, {1}},
      {{20}, dtFan, 0x0100, {0}},
      // FAN0_6=~40,41: entry 0 inverted
      {{40}, dtFan, 0x0600, {1}},
      {{}, dtFan, 0x0600, {0}},
      {{7}, dtFan, 0x0700, {0}},
      {{}, dtFan, 0x0700, {1}},
      // GAS0_2=30,31,32, a 16-bit value
      {{31}, dtGD, 0x0200, {5, 0}},
      {{32}, dtGD, 0x0200, {5, 0}},
      {{30}, dtGD, 0x0200, {1, 0}},
      {{}, dtGD, 0x0200, {0, 0}},
      // GAS0_4=33: one entry
      {{33}, dtGD, 0x0400, {1, 0}},
      {{4}, dtGD, 0x0400, {0, 0}},
      {{8}, dtGD, 0x0800, {1, 0}},
      // single bits
      {{255}, dtBit, 0xFF00, {1}},
      {{}, dtBit, 0xFF00, {0}},
      {{17}, dtKD, 0x1100, {1}},
      {{17}, dtFase, 0x1100, {1}},
      {{17}, dtFase, 0x1000, {0}},
      // the other unit's description and bits
      {{50}, dtPump, 0x0301, {0}},
      // no value of other types: the unit's state
      {{1}, dtByte, 0x0100, {}},
      {{1}, dtLong, 0x0100, {}},
  };
  Units.SetSignal(7, 50, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.DType) << " address " << std::hex << c.Addr);
    Signals(5, c.Bits);
    Rig.Poll();
    EXPECT_EQ(Rig.Value(c.DType, c.Addr), c.Value);
    EXPECT_EQ(Rig.ChannelState(c.DType, c.Addr), stOk);
    EXPECT_TRUE(Rig.Ready(c.DType, c.Addr));
  }
}

TEST(KUVKCases, GasRouting) {
  struct Case {
    const char* Name;
    const char* Import0;
    uint8_t First[3];   // gas bytes units 5, 7, 9 receive in the first cycle
    uint8_t Second[3];  // and in the next
  } cases[] = {
      // units before the receiver give this cycle's gas byte, the others the last one
      {"both export", "11111111", {0x00, 0x01, 0x00}, {0x03, 0x01, 0x00}},
      {"the first keeps its gas", "00000000", {0x00, 0x00, 0x00}, {0x02, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TSimKUVKUnits units;
    units.SetGas(5, 0x01);
    units.SetGas(7, 0x02);
    units.SetGas(9, 0x00);
    TDriverRig rig("KUVK", {.Port = TRigPort::Direct});
    rig.Line(units);
    rig.Param("ADDR0", 5).Param("IMPORT0", c.Import0).Param("EXPORT0", "00000011");
    rig.Param("ADDR1", 7).Param("IMPORT1", "11111111").Param("EXPORT1", "00000001");
    rig.Param("ADDR2", 9).Param("IMPORT2", "11111111");
    for (const uint8_t* want : {c.First, c.Second}) {
      rig.Poll();
      EXPECT_EQ(units.GasReceived(5), want[0]);
      EXPECT_EQ(units.GasReceived(7), want[1]);
      EXPECT_EQ(units.GasReceived(9), want[2]);
    }
    EXPECT_EQ(units.Exchanges(9), 2);
    EXPECT_EQ(rig.Device().SubDevices[1]->GetColumnText(3), "02");
  }
}

TEST_F(KUVK, Controls) {
  Units.SetOutputs(5, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  Rig.Param("ADDR0", 5).Param("ADDR1", 7);
  Rig.Poll();
  Units.TakeRequests();
  ASSERT_EQ(Rig.Number(dtKey, 0x0500), 0);
  struct Case {
    uint16_t Addr;
    uint8_t Data;
    bool Follow;          // the unit takes the outputs it is sent
    bool Immediate;       // the control asks for an exchange at once
    int Before, After;    // output 5 of unit 0 before and after the next cycle
    const char* Outputs;  // the outputs sent to unit 5
  } cases[] = {
      {0x0500, 1, false, true, 3, 3, "DF FF FF FF FF"},  // cleared; the unit holds its output
      {0x0500, 7, true, false, 3, 1, "DF FF FF FF FF"},  // nothing changes, the unit follows now
      {0x0500, 0, true, true, 2, 0, "FF FF FF FF FF"},
      {0x0500, 3, true, true, 3, 1, "DF FF FF FF FF"},
      {0x0500, 2, true, true, 2, 0, "FF FF FF FF FF"},
      {0x2800, 1, true, false, 0, 0, "FF FF FF FF FF"},  // output 40 is none
      {0x0502, 1, true, false, 0, 0, "FF FF FF FF FF"},  // unit 2 is none
      {0x2701, 0, true, true, 0, 0, "FF FF FF FF FF"},   // output 39 of unit 7
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.Addr << " data " << int(c.Data));
    Units.SetFollow(5, c.Follow);
    Rig.Put(dtKey, c.Addr, {c.Data});
    EXPECT_TRUE(Rig.Logged(StrFmt("receive control, DevN=%d ParamN=%d Data=%d", c.Addr & 0xFF, c.Addr >> 8, c.Data)));
    EXPECT_EQ(Rig.Device().Immediate, c.Immediate);
    EXPECT_EQ(Rig.Number(dtKey, 0x0500), c.Before);
    Rig.Poll();
    TTexts frames = Rig.LineWire();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], Hex(TSimKUVKUnits::Frame(0, 5, 0x10, Bytes("00 " + std::string(c.Outputs)))));
    EXPECT_EQ(Rig.Number(dtKey, 0x0500), c.After);
    EXPECT_EQ(Rig.Device().Immediate, false);
  }
  EXPECT_EQ(Units.Outputs(7), (TOutputs{0, 0, 0, 0, 0x80}));
  EXPECT_EQ(Rig.Number(dtKey, 0x2701), 0);
  EXPECT_EQ(Rig.Number(dtKey, 0x2601), 1);
  EXPECT_EQ(Rig.Number(dtKey, 0x2800), 0);
  // other types control nothing
  Rig.Put(dtBit, 0x0500, {1});
  Rig.Put(dtKey, 0x0500, {});
  EXPECT_FALSE(Rig.Device().Immediate);
}

TEST_F(KUVK, AControlWaitsForTheUnitBeforeReadingTheOutputs) {
  Rig.Param("ADDR0", 5).Poll();
  auto cycle = [&] {
    uint64_t t = MonoMs();
    Rig.Poll();
    return MonoMs() - t;
  };
  const uint64_t plain = cycle();
  Rig.Put(dtKey, 0x0000, {0});
  EXPECT_EQ(cycle(), plain + 200);
  EXPECT_EQ(cycle(), plain);
}

TEST(KUVKCases, AnswerFaults) {
  struct Case {
    const char* Name;
    TSimFault Fault;
    uint8_t State;       // of the unit after the cycle
    const char* Error;   // each failed attempt's line
    int Errors;          // failed attempts
    const char* Counts;  // requests/errors
  } cases[] = {
      // (a request answered after a failed attempt is asked once more: its
      // answer came while the failed one's might still come)
      {"bad CRC once", {TSimFaultKind::BadCheck}, stOk, "bad CRC", 1, "5/1"},
      {"bad CRC five times", {TSimFaultKind::BadCheck, 0, 0, 5}, stFailure, "bad CRC", 5, "5/5"},
      {"silence", {TSimFaultKind::Silence, 0, 0, 5}, stFailure, "can't receive start flag", 5, "5/5"},
      {"header cut", {TSimFaultKind::Truncate, 5, 0, 5}, stFailure, "can't receive HEADER", 5, "5/5"},
      {"data cut", {TSimFaultKind::Truncate, 12, 0, 5}, stFailure, "can't receive DATA", 5, "5/5"},
      {"late", {TSimFaultKind::Delay, 200, 0, 1}, stOk, "can't receive start flag", 1, "5/1"},
      // a length byte beyond the 5 output bytes
      {"length 6", {TSimFaultKind::Model, 6, 0, 1, TSimKUVKUnits::kLength}, stOk, "bad length", 1, "5/1"},
      {"length 200", {TSimFaultKind::Model, 200, 0, 5, TSimKUVKUnits::kLength}, stFailure, "bad length", 5, "5/5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TSimKUVKUnits units;
    TDriverRig rig("KUVK", {.Port = TRigPort::Direct});
    rig.Line(units);
    rig.Param("DEBUG", 1).Param("ADDR0", 5).Param("ADDR1", 7);
    units.AddUnit(5);
    units.AddUnit(7);
    units.Inject(c.Fault);
    rig.Poll();
    TSubDevice& unit = *rig.Device().SubDevices[0];
    EXPECT_EQ(unit.State, c.State);
    EXPECT_EQ(rig.LoggedCount(std::string("adr=5 ") + c.Error), static_cast<size_t>(c.Errors));
    EXPECT_EQ(rig.Logged(std::string("adr=5 trys is completed: ") + c.Error), c.State == stFailure);
    EXPECT_EQ(unit.GetColumnText(2), c.Counts);
    // the other unit goes on; the device stays Ok
    EXPECT_EQ(rig.Device().SubDevices[1]->State, stOk);
    EXPECT_EQ(rig.State(), stOk);
    EXPECT_EQ(rig.ChannelState(dtBit, 0), c.State);
    EXPECT_TRUE(rig.Ready(dtBit, 0));
    EXPECT_EQ(rig.Device().GetInformText(), c.State == stOk ? "kuvk=++" : "kuvk=-+");
  }
}

TEST_F(KUVK, LengthAboveTheDataAnswerIsRefused) {
  Rig.Param("ADDR0", 5).Poll();
  Signals(5, {0, 255});
  for (int n : {35, 255}) {
    Units.Inject({TSimFaultKind::Model, n, 0, 1, TSimKUVKUnits::kLength});
    Rig.Poll();
    EXPECT_EQ(Rig.LoggedCount("adr=5 bad length"), 1u) << n;
    EXPECT_EQ(Item(0).State, stOk);
    EXPECT_EQ(Rig.Number(dtBit, 0xFF00), 1);
    Rig.Log.Clear();
  }
}

TEST_F(KUVK, UnknownUnitNumberIsAFailureAndNeverReady) {
  Rig.Param("ADDR0", 5).Start();
  EXPECT_FALSE(Rig.Ready(dtPump, 0x0300));  // waiting for the first cycle
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Rig.ChannelState(dtPump, 0x0301), stFailure);
    EXPECT_FALSE(Rig.Ready(dtPump, 0x0301));
    EXPECT_EQ(Rig.Value(dtPump, 0x0301), std::vector<uint8_t>{0});  // nothing written
    Rig.Poll();
  }
  EXPECT_TRUE(Rig.Ready(dtPump, 0x0300));
}

TEST_F(KUVK, FailedSendIsADeviceError) {
  Rig.Param("ADDR0", 5).Param("ADDR1", 7);
  Rig.Poll();
  ASSERT_EQ(Rig.State(), stOk);
  // a line that cannot send any more
  Units.Inject(TSimFaultKind::Refuse);
  Rig.Line(Units);
  Rig.Poll();
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_EQ(Item(0).State, stError);
  EXPECT_EQ(Item(1).State, stError);
  for (const char* adr : {"adr=5 ", "adr=7 "}) {
    EXPECT_EQ(Rig.LoggedCount(adr + std::string("can't send request")), 5u);
    EXPECT_TRUE(Rig.Logged(adr + std::string("trys is completed: can't send request")));
  }
  EXPECT_EQ(Rig.ChannelState(dtBit, 0x0001), stError);
  EXPECT_EQ(Rig.ChannelState(dtBit, 0x0009), stError);  // an unknown unit too
  EXPECT_TRUE(Rig.Ready(dtBit, 0x0009));
  EXPECT_EQ(Rig.Device().GetInformText(), "kuvk=--");
}

TEST_F(KUVK, LineModeIsSetOnce) {
  // a line whose mode cannot be set the first time
  struct TModeFails : TFlakyLine {
    using TFlakyLine::TFlakyLine;
    bool SetMode(uint8_t Mode, uint8_t Bits, uint8_t Stop) override {
      return Fails-- <= 0 && TFlakyLine::SetMode(Mode, Bits, Stop);
    }
    int Fails = 1;
  };
  Rig.FailingLine<TModeFails>();
  Rig.Param("ADDR0", 5);
  Rig.Poll();
  EXPECT_TRUE(Rig.Logged("can't set serial mode"));
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_EQ(Item(0).State, stError);
  EXPECT_TRUE(Rig.Ready(dtBit, 0));
  EXPECT_TRUE(Rig.LineWire().empty());
  EXPECT_EQ(Rig.Device().GetInformText(), "kuvk=-");
  for (int i = 0; i < 3; ++i) Rig.Poll();
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(Units.LineEvents(), TTexts{"38400 8N1"});
  EXPECT_EQ(Rig.LoggedCount("can't set serial mode"), 1u);
}

TEST_F(KUVK, WithoutUnitsACycleOnlySetsTheMode) {
  Rig.Poll();
  EXPECT_EQ(Units.LineEvents(), TTexts{"38400 8N1"});
  EXPECT_TRUE(Rig.LineWire().empty());
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(Rig.Device().GetInformText(), "");
}

TEST_F(KUVK, SubDeviceTable) {
  Units.SetGas(5, 0xA7);
  Rig.Param("ADDR0", 5).Param("ADDR1", 7).Param("ADDR2", 9);
  EXPECT_EQ(Rig.Device().SubDeviceHeadings,
            (TTexts{Win1251("Адрес"), Win1251("Состояние"), Win1251("Обменов/ошибок"), Win1251("Газ")}));
  Rig.Start();
  EXPECT_EQ(Item(0).GetColumnText(1), "Waiting");
  Rig.Poll();
  TTexts rows;
  for (size_t u = 0; u < 3; ++u) {
    std::string row;
    for (int col = 0; col < 5; ++col) row += Item(u).GetColumnText(col) + "|";
    rows.push_back(row);
  }
  EXPECT_EQ(rows, (TTexts{"5|Ok|3/0|A7||", "7|Ok|3/0|00||", "9|Failure|5/5|00||"}));
  EXPECT_EQ(Rig.Device().GetInformText(), "kuvk=++-");
}

// The units behind the converter unit on the bus: every line byte is one bus exchange.
TEST(KUVKOnTheBus, ThroughTheConverterUnit) {
  TSimKUVKUnits units;
  units.SetSignal(5, 12, true);
  units.SetOutputs(5, {0x01, 0, 0, 0, 0});
  TDriverRig rig("KUVK");
  rig.Model<TNYLUnit>(units);
  rig.Param("ADDR0", 5).Param("PUMP0_3", "10,11,12");
  rig.Poll();
  EXPECT_EQ(rig.State(), stOk);
  EXPECT_EQ(units.LineEvents(), TTexts{"38400 8N1"});
  EXPECT_EQ(rig.Device().SubDevices[0]->State, stOk);
  EXPECT_EQ(rig.Number(dtPump, 0x0300), 3);
  EXPECT_EQ(rig.Number(dtKey, 0x0000), 0);
  EXPECT_EQ(rig.Number(dtKey, 0x0100), 1);
  EXPECT_EQ(units.Exchanges(5), 1);
}

// Over the converter box on UDP, on real time.
TEST(KUVKOverUDP, ACycleOfTwoUnits) {
  TSimKUVKUnits units;
  units.SetGas(5, 0x01);
  units.SetGas(7, 0x02);
  units.SetSignal(5, 12, true);
  units.SetSignal(7, 21, true);
  units.SetSignal(7, 0, true);
  TSimNYLDUdpBox box(units);
  TSimUdpFront front(box);
  front.Start("127.0.0.51", 0);
  TDriverRig rig("KUVK", {.Port = TRigPort::Direct, .Front = TFront::Udp});
  rig.Param("PORT", "UDP:127.0.0.51:" + std::to_string(front.Port())).Param("DEBUG", 1);
  rig.Param("ADDR0", 5).Param("IMPORT0", "11111111").Param("EXPORT0", "11111111");
  rig.Param("ADDR1", 7).Param("IMPORT1", "11111111").Param("EXPORT1", "00000001");
  rig.Param("PUMP0_3", "10,11,12").Param("FAN1_1", "20,21");
  rig.Poll();
  rig.Poll();
  EXPECT_EQ(rig.Device().ProtocolID, "UDP");
  EXPECT_EQ(rig.State(), stOk);
  EXPECT_EQ(rig.Device().GetInformText(), "kuvk=++");
  EXPECT_EQ(units.LineEvents(), TTexts{"38580 8N1"});  // 38400 through the box's divisor 161
  EXPECT_EQ(units.GasReceived(5), 0x03);
  EXPECT_EQ(units.GasReceived(7), 0x01);
  EXPECT_EQ(rig.Number(dtPump, 0x0300), 3);
  EXPECT_EQ(rig.Number(dtFan, 0x0101), 2);
  EXPECT_EQ(rig.Number(dtGD, 0x0001), 1);
  EXPECT_EQ(rig.Device().SubDevices[1]->GetColumnText(2), "5/0");
}

// An answer names neither its unit nor its command. Unit 5's data answer is
// held at every lateness from 100 ms to 1 s (its request is asked again
// meanwhile), and unit 7's data answer of the same cycle a minute: for some
// lateness unit 5's answer comes in unit 7's answer time, nothing behind it.
// Unit 7 never shows unit 5's signal bits; it shows its own.
TEST(KUVKCases, AUnitsLateAnswerIsNeverTakenForAnothers) {
  int shown = 0;
  for (int late = 100; late <= 1000; late += 10) {
    SCOPED_TRACE(std::to_string(late) + " ms");
    TSimKUVKUnits units;
    units.AddUnit(5);
    units.AddUnit(7);
    TDriverRig rig("KUVK", {.Port = TRigPort::Direct});
    rig.Line(units);
    rig.Param("ADDR0", 5).Param("ADDR1", 7);
    for (uint16_t k = 0; k < 8; ++k) {
      units.SetSignal(5, k, true);
      rig.Channel(dtBit, static_cast<uint16_t>(k << 8 | 1));
    }
    // the first cycle's six answers, then unit 5's data answer; the 10th:
    // unit 7's data answer (after unit 5's data twice and its outputs)
    units.Inject({TSimFaultKind::Delay, late, 1, 1, 0, 6, 0});
    units.Inject({TSimFaultKind::Delay, 60000, 1, 1, 0, 9, 0});
    for (int poll = 0; poll < 3; ++poll) {
      rig.Advance(5000);
      rig.Poll();
      if (rig.ChannelState(dtBit, 0x0001) != stOk) continue;
      ++shown;
      for (uint16_t k = 0; k < 8; ++k) ASSERT_EQ(rig.Number(dtBit, static_cast<uint16_t>(k << 8 | 1)), 0) << k;
    }
  }
  EXPECT_GT(shown, 0);
}

}  // namespace
