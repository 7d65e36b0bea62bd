// The radio metering device DAVR through the driver rig on a ZIK-E receiver
// model with simulated radio blocks: receiver set-up and measurements, frames
// accepted and refused, decoded counters, temperatures and flags as channels,
// the answers to service, calibration and OK frames byte for byte, the valve
// command, the room files, the receiver and room tables.
#include "drivers/metering/davr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/checksums.h"
#include "platform/rtl/date_format.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "platform/rtl/win1251.h"
#include "sim/bus/units/radio_block.h"
#include "sim/bus/units/zike_unit.h"
#include "tests/support/driver_rig.h"
#include "tests/support/fake_archive_store.h"
#include "tests/support/hex_text.h"
#include "tests/support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;
using TBytes = std::vector<uint8_t>;

const TDriverRigOptions kPlainBus = {.Framed = false, .Front = TFront::InProcStream};

constexpr uint32_t kID1 = 12 * 65536 + 34567;  // SERNUM 1234567
constexpr uint32_t kID2 = 5;                   // SERNUM 5
constexpr uint32_t kStranger = 99 * 65536 + 1;

// A device at bus address 1 with one receiver there and two rooms: 1234567
// (a type 1 block) and 5 (its block's type given per test).
struct TRadioRig {
  explicit TRadioRig(TDriverRigOptions Options = {}) : Rig("DAVR", Options), Rx(Rig.Model<TSimZikeUnit>()) {
    Rig.Param("DEBUG", 1).Param("SERNUM0", 1234567).Param("SERNUM1", 5);
    Rx.Blocks = {&Block1, &Block2, &Stranger};
  }
  // The first poll sets the receiver up; wire and log are forgotten.
  void Settle() {
    Rig.Poll();
    Rig.Requests();
    Rig.Log.Clear();
  }
  // One poll a second later.
  void Cycle() {
    Rig.Advance(1000);
    Rig.Poll();
  }
  Lines Debug() {
    Lines out;
    for (const TLogLine& l : Rig.Log.Lines())
      if (l.Priority == LOG_DEBUG) out.push_back(l.Text);
    Rig.Log.Clear();
    return out;
  }
  TDAVRDevice& Dev() { return dynamic_cast<TDAVRDevice&>(Rig.Device()); }
  // The frames the receiver sent on the air since the last call, as hex.
  Lines Air() {
    Lines out;
    for (const TBytes& b : Rx.Sent) out.push_back(Hex(b));
    Rx.Sent.clear();
    return out;
  }

  TDriverRig Rig;
  TSimZikeUnit& Rx;
  TSimRadioBlock Block1{1, kID1};
  TSimRadioBlock Block2{2, kID2};
  TSimRadioBlock Stranger{1, kStranger};
};

struct Radio : ::testing::Test, TRadioRig {};

const std::string P = "DAVR[1] 0[1]";  // the debug prefix of the receiver

}  // namespace

TEST_F(Radio, FirstPollSetsTheReceiverUpAndMeasuresEverySixteenthPass) {
  EXPECT_EQ(Rig.Device().DeviceID, "DAVR");
  EXPECT_EQ(Rig.Device().Period, 1.0 / 86400.0);
  Rx.Version = 0x0203;
  Rig.Poll();
  EXPECT_EQ(Rig.Requests(),
            (Lines{"01 00 F8", "01 00 2F", "01 00 23", "01 00 27", "01 00 D2", "01 01 D2", "01 00 29"}));
  EXPECT_TRUE(Rx.TransceiverOn);
  EXPECT_TRUE(Rx.FloorMode);
  EXPECT_EQ(Debug(), (Lines{"DAVR[1] ZIK-E number 1: address=1, ZAMIndex=0", P + "try initialize TRC101",
                            P + "version: 2.3", "DAVR[1] end of exchange, total of devices:1"}));
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(Rig.Device().InformItems.at(0)->Value, "+");
  TDeviceObject& r = *Dev().ReceiverByIndex(0);
  EXPECT_EQ(r.GetColumnText(2), "2.3");
  EXPECT_EQ(r.GetColumnText(4), "13.4");   // 60h / 8.4 + 2
  EXPECT_EQ(r.GetColumnText(7), "-79.9");  // level 2000h >> 7 = 64: (64 - 34) * 45 / 79 - 97
  EXPECT_EQ(r.Noise.Last, 64);
  // passes 2 .. 16 read only the status; pass 17 measures again
  for (int i = 2; i <= 16; ++i) Cycle();
  EXPECT_EQ(Rig.Requests(), Lines(15, "01 00 29"));
  Rx.VccByte = 0xFF;
  Rx.Unanswered = {0xD2};
  Cycle();
  EXPECT_EQ(Rig.Requests(), (Lines{"01 00 D2", "01 00 D2", "01 00 D2", "01 00 D2", "01 01 D2", "01 01 D2", "01 01 D2",
                                   "01 01 D2", "01 00 29"}));
  EXPECT_EQ(r.GetColumnText(4), "n/a");
  EXPECT_EQ(r.GetColumnText(5), "17/0");
  EXPECT_EQ(r.Noise.Count, 1);
}

TEST(RadioReceivers, ParametersGiveReceiversAndRooms) {
  TDriverRig rig("DAVR", {.Address = 9});
  rig.Param("DEBUG", 1).Param("DEVICECOUNT", -3);
  rig.Param("SERNUM0", 1234567).Param("SERNUM1", 1234567).Param("PASSWORD1", "secret").Param("SNUM1", "x");
  rig.Param("SERNUM2", 5).Param("SNUM2", "Flat 12").Param("DATAPERIOD", 7).Param("SERVICEWTIME", 300);
  rig.Param("SERNUM4", 7);  // after a gap: not read
  rig.Start();
  auto& d = dynamic_cast<TDAVRDevice&>(rig.Device());
  ASSERT_EQ(d.ReceiverCount(), 1);
  EXPECT_EQ(d.ReceiverByIndex(0)->Address, 9);
  ASSERT_EQ(d.Rooms.Items.size(), 2u);
  EXPECT_EQ(d.Rooms.Items[0]->IDText(), "1234567");
  EXPECT_EQ(d.Rooms.Items[0]->ID, static_cast<int32_t>(kID1));
  EXPECT_EQ(d.Rooms.Items[1]->ID, 5);
  EXPECT_EQ(d.Rooms.Items[1]->IDText(), "0000005");
  EXPECT_EQ(d.Rooms.Items[1]->Name, "Flat 12");
  EXPECT_EQ(d.DataPeriod, 3);
  EXPECT_EQ(d.ServiceWaitTime, 300);
  EXPECT_EQ(d.RetryAttempt, -1);
  EXPECT_EQ(d.Readers.size(), 8u);
  EXPECT_EQ(d.Rooms.Items[0]->Counters[3]->Scale, 0.01);
  // the duplicate's own keys are left alone (and the key is never logged)
  EXPECT_FALSE(d.FindParameter("PASSWORD1")->Used);
  EXPECT_FALSE(d.FindParameter("SNUM1")->Used);
  Lines debug;
  for (const TLogLine& l : rig.Log.Lines()) debug.push_back(l.Text);
  EXPECT_EQ(debug, (Lines{"DAVR[9] ZIK-E number 1: address=9, ZAMIndex=0",
                          "DAVR[9] WARNING: duplicated value SERNUM: 1234567, ignored"}));

  // receivers behind other bus ports; counter serial texts with USEATTR
  TDriverRig two("DAVR");
  two.Param("DEVICECOUNT", 2).Param("ADDR1", 131089).Param("USEATTR", true).Param("KCNT", 0.5);
  two.Param("SERNUM0", 1).Param("SNUM0.0", "A-1").Param("TYPE0.0", "cold").Param("SNUM0.1", "A-1");
  two.Param("TYPE0.1", "hot");
  two.Start();
  auto& d2 = dynamic_cast<TDAVRDevice&>(two.Device());
  ASSERT_EQ(d2.ReceiverCount(), 2);
  TDeviceObject& r1 = *d2.ReceiverByIndex(1);
  EXPECT_EQ(r1.GetColumnText(0), "2");
  EXPECT_EQ(r1.GetColumnText(1), "2[17]");
  EXPECT_EQ(d2.ReceiverByIndex(0)->GetColumnText(1), "1");
  const TRoomObject& room = *d2.Rooms.Items[0];
  EXPECT_EQ(room.Counters[0]->SerialText, "A-1");
  EXPECT_EQ(room.Counters[0]->TypeText, "cold");
  EXPECT_EQ(room.Counters[1]->SerialText, "");
  EXPECT_EQ(room.Counters[1]->TypeText, "");
  EXPECT_EQ(room.Counters[1]->Scale, 0.5);
  // a receiver that has not been polled
  const Lines columns = {"2", "2[17]", "0.0", "Waiting", "n/a", "0/0", "0/0/0", "-97.0", "0x00", ""};
  for (int c = 0; c < 10; ++c) EXPECT_EQ(r1.GetColumnText(c), columns[c]) << c;
  EXPECT_EQ(d2.SubDeviceHeadings, (Lines{Win1251("№"), Win1251("Адрес"), Win1251("Версия"), Win1251("Состояние"), "Vcc",
                                         Win1251("Обменов/ошибок"), Win1251("Пакетов: всего/ошибок CRC/переполнений"),
                                         Win1251("Шум (dB)"), "RF_Status"}));
}

TEST_F(Radio, FramesAreCheckedBeforeTheyAreFiled) {
  Settle();
  Block1.Counters = {1000, 2000, 0, 0};
  const TBytes good = Block1.Frame('1');
  TBytes badCrc = good;
  badCrc[10] ^= 1;
  TSimRadioBlock forged(1, kID1, {'1', '1', '1', '1', '1', '1', '1', '1'});
  TBytes shortFrame = TSimRadioBlock::Seal(TBytes(good.begin(), good.begin() + 12));
  struct TCase {
    const char* Name;
    TBytes Frame;
    std::string Debug;  // after "receive data packet: ..."
    uint32_t Counter0;
    int Packets;    // counted by the receiver
    int Reception;  // frames in the room's statistics
  };
  const std::string heard = P + "receive data packet: id:1234567 ib:'1' rx_power:-48.0dB";
  const TCase cases[] = {
      {"good", good, "", 1000, 1, 1},
      {"bad CRC", badCrc, P + "received packet with wrong CRC value", 0, 0, 0},
      {"bad authentication word", forged.Frame('1'), P + "incorrect result of packet check", 0, 1, 1},
      {"too short", shortFrame, P + "received packet is too short", 0, 1, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRadioRig r;
    r.Settle();
    r.Rx.Hear(c.Frame, 120);
    r.Rx.Hear(r.Block1, 'T');  // the next frame is still read
    r.Cycle();
    Lines debug = r.Debug();
    ASSERT_GE(debug.size(), 2u);
    if (c.Debug.empty())
      EXPECT_EQ(debug[0], heard);
    else if (c.Name == std::string("bad authentication word"))
      EXPECT_EQ((Lines{debug[0], debug[1]}), (Lines{heard, c.Debug}));
    else
      EXPECT_EQ(debug[0], c.Debug);
    TDAVRDevice& d = r.Dev();
    EXPECT_EQ(d.Rooms.Items[0]->Counters[0]->Value, c.Counter0);
    EXPECT_EQ(d.ReceiverByIndex(0)->PacketCount, static_cast<uint32_t>(c.Packets + 1));
    EXPECT_EQ(d.Rooms.Items[0]->Reception.Count, c.Reception + 1);
    EXPECT_TRUE(r.Rx.Reception.empty());
  }
}

TEST_F(Radio, UnknownBlocksAndTrashAreListed) {
  Settle();
  Rx.Hear(Stranger, '3');
  Stranger.Level = 90;
  Rx.Hear(Stranger, 'T');
  Rx.Hear(Block1, 'T');
  Cycle();
  EXPECT_EQ(Debug(), (Lines{P + "receive data packet: id:9900001 ib:'3' rx_power:-48.0dB", P + "unknown apartament",
                            P + "receive data packet: id:9900001 ib:'T' rx_power:-65.1dB", P + "unknown apartament",
                            P + "receive data packet: id:1234567 ib:'T' rx_power:-48.0dB",
                            "DAVR[1] end of exchange, total of devices:1"}));
  TDAVRDevice& d = Dev();
  ASSERT_EQ(d.UnknownRooms.Items.size(), 1u);
  EXPECT_EQ(d.UnknownRooms.Items[0]->BlockType, 1);
  EXPECT_EQ(d.UnknownRooms.Items[0]->Reception.Count, 2);
  EXPECT_TRUE(d.UnknownRooms.Changed);

  // a block whose size byte disagrees with the frame's length byte: the
  // buffer is cleared and the reception ends for this poll
  TBytes frame = Block1.Frame('1');
  Rx.Receive({static_cast<uint8_t>(frame.size() + 3), 120});
  Rx.Receive(frame);
  Rx.Receive({0});
  Rx.Hear(Block1, 'T');
  Rig.Requests();
  Cycle();
  EXPECT_EQ(Debug(), (Lines{P + "receive trash packet, clearing reception buffer",
                            "DAVR[1] end of exchange, total of devices:1"}));
  EXPECT_TRUE(Rx.Reception.empty());
  const Lines wire = Rig.Requests();
  EXPECT_EQ(wire.back(), "01 00 28");
  EXPECT_EQ(Rig.State(), stOk);
}

TEST_F(Radio, DecodedFramesBecomeChannels) {
  Rig.Param("SERNUM2", 7);
  TSimRadioBlock block3(3, 7);
  Rx.Blocks.push_back(&block3);
  Settle();
  // nothing heard yet: counters fail, the valve and temperatures too
  EXPECT_EQ(Rig.ChannelState(dtLong, 0x0000), stFailure);
  EXPECT_EQ(Rig.ChannelState(dtTemperature, 0), stFailure);
  EXPECT_EQ(Rig.ChannelState(dtKey, 0), stFailure);
  EXPECT_EQ(Rig.ChannelState(dtLong, 0x0003), stNotConnected);  // no room 3
  EXPECT_EQ(Rig.ChannelState(dtOD, 0x0005), stNotConnected);
  EXPECT_EQ(Rig.Value(dtLong, 0x0003), TBytes(4, 0));  // left as it was

  Block1.Counters = {123456, 7, 0xFFFFFFF0u, 42};
  Block1.T1 = 0xC4;  // -60
  Block1.T2 = 21;
  Block1.Status = 0x02 | 0x10 | 0x80;  // NAMUR of counter 1, bits 4 and 7
  Block1.Valve = true;
  Rx.Hear(Block1, '3');
  Rx.Hear(Block1, '4');
  Block2.Version = 3;
  Block2.Counters[0] = 98765;
  Block2.T1 = 0xFF;
  Block2.HalfDegree = true;
  Block2.Tenths = 37;
  Block2.Extra1 = 0x123456;
  Block2.Extra2 = 7;
  Block2.Status = 0x01 | 0x20;
  Rx.Hear(Block2, 'G');
  block3.Counters[0] = 1234567891;
  block3.Tenths = 4;
  Rx.Hear(block3, '5');
  Rx.StatusBits = 0x05;
  Cycle();

  struct TCase {
    uint8_t DType;
    uint16_t Addr;
    double Value;
    uint8_t State;
  };
  const TCase cases[] = {
      {dtLong, 0x0000, 123456, stOk},
      {dtLong, 0x0100, 7, stWrong},  // NAMUR with CHECKNAMUR
      {dtLong, 0x0200, -16, stOk},   // counts as a signed 32-bit integer
      {dtLong, 0x0300, 42, stOk},
      {dtDouble, 0x0000, 1234.56, stOk},
      {dtLong, 0x0700, -60, stWrong},
      {dtDouble, 0x0700, -60, stWrong},
      {dtTemperature, 0x0000, -60, stWrong},
      {dtTemperature, 0x0100, 21, stOk},  // odd addresses: T2
      {dtKD, 0x0100, 1, stOk},
      {dtKD, 0x0400, 1, stOk},
      {dtKD, 0x0500, 0, stOk},  // valve bit 5 clear: on
      {dtKD, 0x0700, 1, stOk},
      {dtKey, 0x0000, 1, stOk},
      {dtLong, 0x0800, 0, stNotConnected},
      // type 2: counter 0 in units of 0.0001, extras, tenths, half degree
      {dtLong, 0x0001, 98765, stOk},
      {dtDouble, 0x0001, 9.8765, stOk},
      {dtLong, 0x0401, 0x123456, stOk},
      {dtDouble, 0x0501, 7, stOk},
      {dtLong, 0x0601, 37, stOk},
      {dtDouble, 0x0601, 3.7, stOk},
      {dtDouble, 0x0701, -0.5, stOk},
      {dtLong, 0x0701, -1, stOk},
      {dtKD, 0x0A01, 1, stOk},             // bit 0 of the other layout
      {dtKD, 0x0801, 1, stOk},             // bit 5 of the other layout
      {dtKey, 0x0001, 0, stNotConnected},  // FlagB
      {dtLong, 0x0101, 0, stFailure},      // never reported
      // type 3: BCD reading in 0.001
      {dtLong, 0x0002, 1234567891, stOk},
      {dtDouble, 0x0002, 1234567.891, stOk},
      {dtKD, 0x0902, 0, stOk},
      // the receiver's status bits 01h and 04h
      {dtOD, 0x0000, 1, stOk},
      {dtOD, 0x0100, 1, stOk},
      {dtOD, 0x0200, 0, stOk},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.DType) << " " << std::hex << c.Addr);
    EXPECT_DOUBLE_EQ(Rig.Number(c.DType, c.Addr), c.Value);
    EXPECT_EQ(Rig.ChannelState(c.DType, c.Addr), c.State);
  }
  EXPECT_EQ(Rig.Value(dtOD, 0x0000), (TBytes{1, 0}));

  // a reading never goes back; its time is refreshed; no reading in type 3
  Block1.Counters[0] = 1000;
  Rx.Hear(Block1, '1');
  block3.HasReading = false;
  Rx.Hear(block3, '5');
  Rx.StatusBits = 0;
  Rig.Advance(3 * 3600 * 1000);
  Rig.Poll();
  EXPECT_EQ(Rig.Number(dtLong, 0x0000), 123456);
  EXPECT_EQ(Rig.ChannelState(dtLong, 0x0000), stOk);
  EXPECT_EQ(Rig.ChannelState(dtLong, 0x0300), stFailure);  // 3 hours without a reading
  EXPECT_EQ(Rig.ChannelState(dtTemperature, 0x0000), stFailure);
  EXPECT_EQ(Rig.Number(dtKD, 0x0902), 1);
  EXPECT_EQ(Rig.Number(dtLong, 0x0002), 1234567891);
  EXPECT_EQ(Rig.Number(dtOD, 0x0000), 0);
}

TEST_F(Radio, ServiceFramesAreAnsweredWithEndOrConfiguration) {
  Settle();
  Rx.Hear(Block1, 'S');
  Cycle();
  const std::string end1 = "06 FF 07 87 0C " + Hex(TBytes{CRC8(Bytes("06 FF 07 87 0C").data(), 5)});
  EXPECT_EQ(Air(), Lines{end1});
  EXPECT_EQ(Block1.Ends, 1);
  EXPECT_EQ(Debug(), (Lines{P + "receive service packet: id:1234567 rx_power:-48.0dB", P + "send END packet to 1234567",
                            "DAVR[1] end of exchange, total of devices:1"}));
  // within 10 s the next one is ignored, after them answered again
  Rig.Advance(9000);
  Rx.Hear(Block1, 'S');
  Rig.Poll();
  EXPECT_EQ(Debug()[1], P + "service packet ignored");
  EXPECT_TRUE(Air().empty());
  Rig.Advance(1100);
  Rx.Hear(Block1, 'S');
  Rig.Poll();
  EXPECT_EQ(Air(), Lines{end1});

  // wanted settings that differ are written into the block's memory
  struct TCase {
    const char* Name;
    std::vector<std::pair<const char*, int>> Params;
    std::string Config;  // the 8 data bytes of the EPROM frame
    std::string DataText;
  };
  const TCase cases[] = {
      {"SERVICEWTIME 300", {{"SERVICEWTIME", 300}}, "2C 03 3C C3 00 FF 09 18", "2c"},
      {"DATAPERIOD 7", {{"DATAPERIOD", 7}}, "1E 03 03 FC 00 FF 09 18", "1e"},
      {"all four",
       {{"SERVICEWTIME", 10}, {"RETRYATTEMPT", 5}, {"DATAPERIOD", 1000}, {"SERVICEPERIOD", 12}},
       "0A 05 F4 0B 01 FE 09 0C",
       "0a"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRadioRig r;
    for (const auto& [k, v] : c.Params) r.Rig.Param(k, v);
    r.Block1.Kept = 9;
    r.Settle();
    r.Rx.Hear(r.Block1, 'S');
    r.Cycle();
    const Lines air = r.Air();
    ASSERT_EQ(air.size(), 2u);  // the EPROM frame, then the END after the block's OK
    const TBytes f = Bytes(air[0]);
    ASSERT_EQ(f.size(), 21u);
    // length, type, ID, sequence 1; random; word; address 19h, 8 bytes
    EXPECT_EQ(Hex(TBytes(f.begin(), f.begin() + 6)), "15 45 07 87 0C 01");
    EXPECT_EQ(Hex(TBytes(f.begin() + 10, f.end() - 1)), "19 08 " + c.Config);
    EXPECT_EQ(TSimRadioBlock::Check(TSimRadioBlock::DefaultKey, f, 19), f[8] | f[9] << 8);
    EXPECT_EQ(CRC8(f.data(), 21), 0);
    ASSERT_EQ(r.Block1.Eproms.size(), 1u);
    EXPECT_EQ(air[1], end1);
    const Lines debug = r.Debug();
    EXPECT_EQ(debug[1], P + "send EPROM packet to 1234567: Adr=25 Len=8 Data=" + c.DataText);
    EXPECT_EQ(debug[2], P + "receive OK packet: ID:1234567 rx_power:-48.0dB");
    EXPECT_EQ(debug[3], P + "send END packet to 1234567");
  }
}

TEST_F(Radio, ValveCommandsWaitForTheBlock) {
  Settle();
  Block1.Valve = false;
  Rx.Hear(Block1, '1');
  Cycle();
  EXPECT_EQ(Rig.Number(dtKey, 0), 0);
  Rig.Log.Clear();
  // controls for no room are logged and dropped; 1 and 3 switch on
  Rig.Put(dtKey, 0x0209, {1});
  Rig.Put(dtKey, 0x0000, {3});
  EXPECT_EQ(Debug(), (Lines{"DAVR[1] receive control, DevNum=9 ChnNum=2 Data=1",
                            "DAVR[1] receive control, DevNum=0 ChnNum=0 Data=3"}));
  EXPECT_EQ(Rig.Number(dtKey, 0), 2);  // off, not yet confirmed
  // a data frame changes nothing; the service frame carries the command
  Rx.Hear(Block1, '1');
  Cycle();
  EXPECT_TRUE(Air().empty());
  Rig.Log.Clear();
  Rx.Hear(Block1, 'S');
  Cycle();
  const Lines air = Air();
  ASSERT_EQ(air.size(), 2u);
  const TBytes f = Bytes(air[0]);
  EXPECT_EQ(Hex(TBytes(f.begin(), f.begin() + 6)), "0E 45 07 87 0C 01");
  EXPECT_EQ(Hex(TBytes(f.begin() + 10, f.end() - 1)), "0F 01 00");
  EXPECT_TRUE(Block1.Valve);
  EXPECT_EQ(Rig.Number(dtKey, 0), 1);
  EXPECT_EQ(Debug()[1], P + "send EPROM packet to 1234567: Adr=15 Len=1 Data=00");

  // switched off again; the block reports the new state before any OK
  Rig.Put(dtKey, 0, {2});
  EXPECT_EQ(Rig.Number(dtKey, 0), 3);
  Block1.Valve = false;
  Rx.Hear(Block1, 'T');
  Cycle();
  EXPECT_EQ(Rig.Number(dtKey, 0), 0);
}

TEST_F(Radio, OkFramesMustMatchTheCommandSent) {
  Rig.Param("RETRYATTEMPT", 9);
  Settle();
  Rx.Blocks.clear();  // the block stays silent: the daemon waits for its OK
  Rx.Hear(Block1, 'S');
  Cycle();
  ASSERT_EQ(Air().size(), 1u);
  Rig.Log.Clear();
  Rx.Hear(Block1.Ok(2), Block1.Level);  // another sequence number
  Cycle();
  EXPECT_TRUE(Air().empty());
  Rig.Log.Clear();
  Rx.Hear(Block1, 'S');  // still waiting
  Cycle();
  EXPECT_TRUE(Air().empty());
  EXPECT_EQ(Debug()[1], P + "service packet ignored");
  Rig.Advance(10000);  // the wait has ended: a late OK changes nothing
  Rx.Hear(Block1.Ok(1), Block1.Level);
  Rig.Poll();
  EXPECT_TRUE(Air().empty());
  // the next service frame is answered again, with the next sequence number
  Rx.Hear(Block1, 'S');
  Cycle();
  const Lines air = Air();
  ASSERT_EQ(air.size(), 1u);
  EXPECT_EQ(air[0].substr(0, 17), "15 45 07 87 0C 02");
  Rx.Hear(Block1.Ok(2), Block1.Level);
  Cycle();
  EXPECT_EQ(Air(), Lines{"06 FF 07 87 0C " + Hex(TBytes{CRC8(Bytes("06 FF 07 87 0C").data(), 5)})});
}

TEST_F(Radio, CalibrationFrames) {
  Settle();
  Block2.Counters[0] = 5000;
  Block2.T1 = 20;
  Rx.Hear(Block2, 'g');
  Cycle();
  EXPECT_EQ(Debug(), (Lines{P + "receive calibrating packet: id:0000005 ib:'g' rx_power:-48.0dB",
                            P + "data from calibrating packet ignored", P + "send END packet to 0000005",
                            "DAVR[1] end of exchange, total of devices:1"}));
  EXPECT_EQ(Rig.ChannelState(dtLong, 0x0001), stFailure);  // kind 2, but no reading yet
  EXPECT_EQ(Rig.Number(dtTemperature, 0x0001), 20);
  EXPECT_EQ(Air().size(), 1u);
  Rx.Hear(Block2, 'G');
  Rig.Advance(11000);
  Rig.Poll();
  Block2.Counters[0] = 5123;
  Rx.Hear(Block2, 'g');
  Cycle();
  EXPECT_EQ(Rig.Number(dtLong, 0x0001), 5123);
}

TEST_F(Radio, ReceiverFailuresShowPerReceiver) {
  Rig.Param("DEVICECOUNT", 2);
  auto& second = Rig.Box().AddModel<TSimZikeUnit>(2);
  Rx.Silent = true;
  Rig.Poll();
  EXPECT_EQ(Debug(),
            (Lines{"DAVR[1] ZIK-E number 1: address=1, ZAMIndex=0", "DAVR[1] ZIK-E number 2: address=2, ZAMIndex=0",
                   P + "can't read version", "DAVR[1] 0[2]try initialize TRC101", "DAVR[1] 0[2]version: 1.0",
                   "DAVR[1] end of exchange, total of devices:2"}));
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(Rig.Device().InformItems.at(0)->Value, "-+");
  EXPECT_EQ(Rig.ChannelState(dtOD, 0), stError);
  EXPECT_EQ(Rig.ChannelState(dtOD, 1), stOk);
  EXPECT_EQ(Dev().ReceiverByIndex(0)->GetColumnText(5), "1/1");
  EXPECT_TRUE(second.TransceiverOn);
  // every receiver silent: the device fails
  second.Silent = true;
  Cycle();
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_EQ(Rig.Device().InformItems.at(0)->Value, "--");
  // the receiver comes back: set up from the start
  Rx.Silent = false;
  Rig.Requests();
  Cycle();
  const Lines wire = Rig.Requests();
  EXPECT_EQ(wire.at(0), "01 00 F8");
  EXPECT_EQ(Rig.State(), stOk);

  // overflow and accepted bad CRC: counted, the buffer cleared
  Rx.StatusBits = 0xA0;
  Cycle();
  EXPECT_EQ(Dev().ReceiverByIndex(0)->GetColumnText(6), "0/1/1");
  EXPECT_EQ(Rx.StatusBits, 0);
}

TEST_F(Radio, ByteWiseTransfersOnAPlainBus) {
  // the same conversation without fast blocks
  TRadioRig r(kPlainBus);
  r.Settle();
  r.Rx.Hear(r.Block1, 'S');
  r.Cycle();
  EXPECT_EQ(r.Air().size(), 1u);
  const Lines wire = r.Rig.Requests();
  // status, size and 22 bytes of body read byte by byte, the END frame written
  EXPECT_EQ(wire.front(), "01 00 29");
  EXPECT_EQ(wire[1], "01 00 2A");
  EXPECT_EQ(wire[2], "01 00 2B");
  EXPECT_EQ(std::count(wire.begin(), wire.end(), "01 00 24"), 1);
  EXPECT_EQ(r.Block1.Ends, 1);
}

TEST_F(Radio, RoomFilesAndTables) {
  TKelvaRoot root;
  Rig.Param("SAVEUROOM", true);
  Settle();
  EXPECT_FALSE(std::ifstream(root.Path() + "/var/kelva/room0_1.txt").good());  // nothing heard yet
  Rx.Hear(Block1, '1');
  Block1.Level = 100;
  Rx.Hear(Block1, '1');
  Rx.Hear(Stranger, 'T');
  Cycle();
  auto read = [&](const std::string& Name) {
    std::ifstream f(root.Path() + "/var/kelva/" + Name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  const std::string heading = "Serial         Type    Max    Min    Med BestReceiver LastDT        TotalCnt\n";
  const std::string when = FormatDateTime("dd-mm-yyyy hh:nn:ss", Now());
  EXPECT_EQ(read("room0_1.txt"),
            heading + "1234567 " + Win1251("      ДАВ-Р") + " -48.01 -59.41 -49.15      0 " + when + " 2\n0000005 \n");
  EXPECT_EQ(read("unknroom0_1.txt"),
            heading + "9900001 " + Win1251("      ДАВ-Р") + " -48.01 -48.01 -48.01      0 " + when + " 1\n");
  EXPECT_FALSE(Dev().UnknownRooms.Changed);
  EXPECT_FALSE(Dev().RoomsChanged);

  int32_t cols, rows;
  std::string caption;
  Rig.Device().GetSubTableInfo(0, cols, rows, caption);
  EXPECT_EQ((std::vector<int32_t>{cols, rows}), (std::vector<int32_t>{7, 3}));
  EXPECT_EQ(caption, Win1251("Информация радиоблоков"));
  Rig.Device().GetSubTableInfo(1, cols, rows, caption);
  EXPECT_EQ((std::vector<int32_t>{cols, rows}), (std::vector<int32_t>{7, 2}));
  EXPECT_EQ(caption, Win1251("Неизвестные радиоблоки"));
  Rig.Device().GetSubTableInfo(2, cols, rows, caption);
  EXPECT_EQ((std::vector<int32_t>{cols, rows}), (std::vector<int32_t>{0, 0}));
  auto row = [&](int Table, int Row) {
    Lines out;
    for (int c = 0; c < 8; ++c) out.push_back(Rig.Device().GetSubTableCell(Table, c, Row));
    return out;
  };
  EXPECT_EQ(row(0, 0), (Lines{Win1251("Номер"), Win1251("Тип"), "Max/Avg/Min/Last (dB)", Win1251("Лучший приемник"),
                              "SNR (dB)", Win1251("Последний прием"), Win1251("Всего принято"), ""}));
  // the receiver's noise is -79.9 dBm
  EXPECT_EQ(row(0, 1), (Lines{"1234567", Win1251("ДАВ-Р"), "-48.0/-49.2/-59.4/-59.4", "1", "30.8", when, "2", ""}));
  EXPECT_EQ(row(0, 2), (Lines{"0000005", "-", "-", "-", "-", "-", "0", ""}));
  EXPECT_EQ(row(0, 3), Lines(8, ""));
  EXPECT_EQ(row(1, 1), (Lines{"9900001", Win1251("ДАВ-Р"), "-48.0/-48.0/-48.0/-48.0", "1", "31.9", when, "1", ""}));
  EXPECT_EQ(row(2, 1), Lines(8, ""));

  // a file that cannot be written is logged and tried again
  std::filesystem::remove_all(root.Path() + "/var/kelva");
  Rx.Hear(Block1, '1');
  Cycle();
  EXPECT_TRUE(Dev().RoomsChanged);
  bool logged = false;
  for (const TLogLine& l : Rig.Log.Lines()) logged |= l.Priority == LOG_ERR;
  EXPECT_TRUE(logged);
  std::filesystem::create_directories(root.Path() + "/var/kelva");
  Cycle();
  EXPECT_FALSE(Dev().RoomsChanged);
  EXPECT_NE(read("room0_1.txt"), "");
}

TEST_F(Radio, AFullBufferIsEmptiedOverSeveralPolls) {
  Settle();
  for (int i = 0; i < TDAVRDevice::MaxFramesPerPass + 2; ++i) Rx.Hear(Block1, 'T');
  Cycle();
  const Lines debug = Debug();
  EXPECT_EQ(debug.at(debug.size() - 2),
            P + "WARNING: more than 128 packets in one pass, the rest is read at the next poll");
  EXPECT_EQ(Dev().Rooms.Items[0]->Reception.Count, TDAVRDevice::MaxFramesPerPass);
  EXPECT_FALSE(Rx.Reception.empty());
  Cycle();
  EXPECT_EQ(Dev().Rooms.Items[0]->Reception.Count, TDAVRDevice::MaxFramesPerPass + 2);
  EXPECT_TRUE(Rx.Reception.empty());
  EXPECT_EQ(Rig.State(), stOk);
}

// ---- hour archives ----

namespace {

// The device with USEARCHIVES and the archive database in memory; the rig's
// clock starts on 15 March 2023 at 12:00. Room 1 is named "Flat 5".
struct RadioArchive : Radio {
  RadioArchive() {
    Rig.Param("USEARCHIVES", 1).Param("SNUM1", "Flat 5");
    Rig.List().SetResource(&Store);
  }
  static TDateTime At(int H, int M, int S = 0) { return EncodeDateTime(2023, 3, 15, H, M, S, 0); }
  // One poll with the clock moved forward to T.
  void PollAt(TDateTime T) {
    Rig.Advance(DateTimeToMs(T) - DateTimeToMs(Now()));
    Rig.Poll();
  }
  // The hour records stored, one line per record: "devid hh:nn" and its
  // fields "paramid=value" (or "empty"); only those of DevID when given.
  Lines Rows(const std::string& DevID = "") const {
    Lines out;
    std::string last;
    for (const auto& r : Store.Data) {
      if (!DevID.empty() && r.DevID != DevID) continue;
      const std::string key = r.DevID + " " + FormatDateTime("hh:nn", r.Time);
      const std::string field = r.Val ? StrFmt("%d=%.10g", r.ParamID, *r.Val) : "empty";
      if (key == last)
        out.back() += " " + field;
      else
        out.push_back(key + " " + field);
      last = key;
    }
    return out;
  }
  size_t Count(const Lines& L, const std::string& Text) {
    return static_cast<size_t>(std::count(L.begin(), L.end(), Text));
  }

  TFakeArchiveStore Store;
};

const std::string kVD0 = "DAV2_VD0_R1234567";

}  // namespace

TEST_F(RadioArchive, EachCounterBecomesASourceWithItsFirstReading) {
  Settle();
  EXPECT_TRUE(Store.Calls.empty());  // nothing heard: no source
  Block1.Counters = {1000, 2000, 0, 0};
  Block2.Version = 3;
  Block2.Counters[0] = 98765;
  Block2.Extra1 = 0x123456;
  Block2.Extra2 = 7;
  Block2.Status = 0x01 | 0x02 | 0x20;  // bit 0, NAMUR, bit 5
  Rx.Hear(Block1, '1');
  Rx.Hear(Block2, 'G');
  Debug();
  PollAt(At(12, 20));
  // the hour before the current one, at once, with the reading of now
  EXPECT_EQ(Rows(), (Lines{"DAV2_VD0_R1234567 11:00 5=10", "DAV2_VD1_R1234567 11:00 5=20",
                           "LUVEM_VD0_0000005 11:00 5=9.8765 9=1193046 53=7 39=7"}));
  // the counters of a room share its hardware device; the others have none
  EXPECT_EQ(Store.CountCalls("Reg_Device "), 2u);
  EXPECT_EQ(Store.CountCalls("Reg_Device DAV2_D_R1234567"), 1u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice "), 3u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice DAV2_VD1_R1234567 DAV2_D_R1234567"), 1u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice LUVEM_VD0_0000005 LUVEM_D_0000005"), 1u);
  EXPECT_EQ(Store.CountCalls("WriteAttribute DAV2_VD1_R1234567 11=1 15=0 20="), 1u);
  EXPECT_EQ(Store.CountCalls("WriteAttribute LUVEM_VD0_0000005 11=0 15=0 20="), 1u);
  const Lines debug = Debug();
  EXPECT_EQ(Count(debug,
                  "DAVR[1] register hardware device: HDevID:DAV2_D_R1234567 DevClassID:1 DevCatID:DAV2 "
                  "TypeName:'" +
                      Win1251("ДАВ-Р") + "' SerNum:R1234567 Version:'2'"),
            1u);
  EXPECT_EQ(Count(debug,
                  "DAVR[1] register hardware device: HDevID:LUVEM_D_0000005 DevClassID:3 DevCatID:LUVEM "
                  "TypeName:'" +
                      Win1251("Лувем-ЭК") + "' SerNum:Flat 5 Version:'3'"),
            1u);
  EXPECT_EQ(Count(debug, "DAVR[1] reading hour archive SubDevID:4 RoomID:'0000005' Channel:0 for 15-03-2023 11:00:00"),
            1u);
  EXPECT_EQ(Count(debug, "DAVR[1] archive record read succefully"), 3u);

  // counters 2 and 3 of room 0 report later: their sources join the room's
  // hardware device
  Block1.Counters[2] = 5;
  Rx.Hear(Block1, '2');
  PollAt(At(12, 21));
  EXPECT_EQ(Rows("DAV2_VD2_R1234567"), Lines{"DAV2_VD2_R1234567 11:00 5=0.05"});
  EXPECT_EQ(Rows("DAV2_VD3_R1234567"), Lines{"DAV2_VD3_R1234567 11:00 5=0"});
  EXPECT_EQ(Store.CountCalls("Reg_Device "), 2u);
  EXPECT_EQ(Store.CountCalls("Reg_VDevice "), 5u);
}

TEST_F(RadioArchive, EachHourHoldsTheReadingTakenWhenItIsAsked) {
  Settle();
  Block1.Counters[0] = 1000;
  Rx.Hear(Block1, '1');
  PollAt(At(12, 20));
  struct TStep {
    int H, M, S;
    uint32_t Reading;  // heard before the poll
    Lines Rows;        // of counter 0 after it
  };
  const TStep steps[] = {
      {13, 0, 0, 1100, {"11:00 5=10"}},
      {13, 9, 59, 1150, {"11:00 5=10"}},  // the hour is not asked before 10 minutes past the next
      {13, 10, 1, 1200, {"11:00 5=10", "12:00 5=12"}},
      {13, 59, 0, 1300, {"11:00 5=10", "12:00 5=12"}},
      {14, 10, 1, 1400, {"11:00 5=10", "12:00 5=12", "13:00 5=14"}},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(testing::Message() << s.H << ":" << s.M);
    Block1.Counters[0] = s.Reading;
    Rx.Hear(Block1, '1');
    PollAt(At(s.H, s.M, s.S));
    Lines want;
    for (const std::string& r : s.Rows) want.push_back(kVD0 + " " + r);
    EXPECT_EQ(Rows(kVD0), want);
  }
  EXPECT_EQ(Store.CountCalls("Reg_VDevice " + kVD0), 1u);
}

TEST_F(RadioArchive, HoursMissedWhileTheDaemonWasStoppedAreStoredEmpty) {
  // stopped from 08:00 to 11:30: the database holds records up to 07:00
  Rig.Bus()->Fake.SetNow(At(11, 30));
  Store.Store(kVD0, RecTypeID(atHour), At(7, 0));
  Block1.Counters[0] = 1000;
  Rx.Hear(Block1, '1');
  Rig.Poll();
  EXPECT_EQ(Store.CountCalls("Fill " + kVD0 + " 3 2023-03-15 08:00 2023-03-15 09:00"), 1u);
  EXPECT_EQ(Rows(kVD0),
            (Lines{kVD0 + " 07:00 1=1", kVD0 + " 08:00 empty", kVD0 + " 09:00 empty", kVD0 + " 10:00 5=10"}));
  // a source new to the database starts at the hour before the current one
  EXPECT_EQ(Rows("DAV2_VD1_R1234567"), Lines{"DAV2_VD1_R1234567 10:00 5=0"});
}

TEST_F(RadioArchive, ASilentCounterGivesEmptyRecordsUntilItIsHeardAgain) {
  Rig.Param("SILENCETIME", 1.0);
  Settle();
  Block1.Counters[0] = 1000;
  Rx.Hear(Block1, '1');
  PollAt(At(12, 20));
  PollAt(At(13, 10, 1));
  PollAt(At(14, 10, 1));  // one whole hour since the reading: still fresh
  Debug();
  PollAt(At(15, 10, 1));                                                               // two: more than SILENCETIME
  EXPECT_EQ(Count(Debug(), "DAVR[1] archive data not found: only ancient data"), 2u);  // both counters
  Block1.Counters[0] = 1500;
  Rx.Hear(Block1, '1');
  PollAt(At(15, 30));
  PollAt(At(16, 10, 1));
  EXPECT_EQ(Rows(kVD0), (Lines{kVD0 + " 11:00 5=10", kVD0 + " 12:00 5=10", kVD0 + " 13:00 5=10", kVD0 + " 14:00 empty",
                               kVD0 + " 15:00 5=15"}));
}

TEST_F(RadioArchive, ClockStepsOfTheHost) {
  Settle();
  Block1.Counters[0] = 1000;
  Rx.Hear(Block1, '1');
  PollAt(At(12, 20));
  // five hours forward: the hours between are stored empty (ArcPriority of
  // them per pass), the hour before the new current one holds the reading
  Rig.Bus()->Fake.SetNow(At(17, 20));
  Block1.Counters[0] = 1500;
  Rx.Hear(Block1, '1');
  Rig.Poll();
  EXPECT_EQ(Rows(kVD0).size(), 5u);
  Rig.Advance(1000);
  Rig.Poll();
  EXPECT_EQ(Rows(kVD0), (Lines{kVD0 + " 11:00 5=10", kVD0 + " 12:00 empty", kVD0 + " 13:00 empty",
                               kVD0 + " 14:00 empty", kVD0 + " 15:00 empty", kVD0 + " 16:00 5=15"}));
  // back to 09:00: nothing is asked until the hour after the last stored is due
  Rig.Bus()->Fake.SetNow(At(9, 0));
  Rx.Hear(Block1, '1');
  const size_t writes = Store.CountCalls("WriteDBRecord");
  Rig.Poll();
  PollAt(At(18, 9, 59));
  EXPECT_EQ(Store.CountCalls("WriteDBRecord"), writes);
  Rx.Hear(Block1, '1');
  PollAt(At(18, 10, 1));
  EXPECT_EQ(Rows(kVD0).back(), kVD0 + " 17:00 5=15");
}

TEST_F(RadioArchive, RecordFieldsByBlockTypeAndOnlyForTheLastHour) {
  Rig.Param("SERNUM2", 7);
  TSimRadioBlock block3(3, 7);
  Rx.Blocks.push_back(&block3);
  Settle();
  Block1.Counters = {1000, 2000, 0, 0};
  Block1.Status = 0x01;  // NAMUR of counter 0: not in the records of type 1
  Block2.Version = 3;
  Block2.Counters[0] = 98765;
  Block2.Extra1 = 0x123456;
  Block2.Extra2 = 7;
  Block2.Status = 0x02;  // NAMUR
  block3.Counters[0] = 1234567891;
  block3.Status = 0x01 | 0x20;  // bit 0 and bit 5
  Rx.Hear(Block1, '1');
  Rx.Hear(Block2, 'G');
  Rx.Hear(block3, '5');
  Cycle();
  struct TCase {
    const char* Name;
    int32_t Index;
    int32_t Type;
    TDateTime Time;
    std::string Fields;
    std::string Debug;  // the last debug line
  };
  const TDateTime last = At(11, 0);
  const TCase cases[] = {
      {"type 1", 0, atHour, last, "5=10", "archive record read succefully"},
      {"type 1, counter 1", 1, atHour, last, "5=20", "archive record read succefully"},
      {"type 2", 4, atHour, last, "5=9.8765 9=1193046 53=7 39=2", "archive record read succefully"},
      {"type 3", 8, atHour, last, "5=1234567.891 39=5", "archive record read succefully"},
      {"the current hour", 0, atHour, At(12, 0), "", "archive data not found"},
      {"two hours ago", 0, atHour, At(10, 0), "", "archive data not found"},
      {"a minute off", 0, atHour, At(11, 1), "", "archive data not found"},
      {"a day record", 0, atDay, last, "", "archive data not found"},
      {"a counter never read", 3, atHour, last, "", "archive data not found: only ancient data"},
      {"no such room", 12, atHour, last, "", "archive data not found"},
  };
  auto fields = [](const TARCRecord& Rec) {
    std::string out;
    for (const auto& f : Rec) out += (out.empty() ? "" : " ") + StrFmt("%d=%.10g", f->ParamID, f->AsDouble());
    return out;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Debug();
    TARCRecord rec;
    EXPECT_TRUE(Dev().GetArchiveRecord(c.Index, c.Type, c.Time, rec));
    EXPECT_EQ(fields(rec), c.Fields);
    const Lines debug = Debug();
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug.back(), "DAVR[1] " + c.Debug);
  }
  Debug();
  TARCRecord rec;
  Dev().GetArchiveRecord(9, atHour, last, rec);
  EXPECT_EQ(Debug().front(),
            "DAVR[1] reading hour archive SubDevID:9 RoomID:'0000007' Channel:1 for 15-03-2023 11:00:00");

  // a type 3 block that sent no reading: bit 3 of the status sum
  block3.HasReading = false;
  Rx.Hear(block3, '5');
  Cycle();
  TARCRecord noReading;
  EXPECT_TRUE(Dev().GetArchiveRecord(8, atHour, last, noReading));
  EXPECT_EQ(fields(noReading), "5=1234567.891 39=13");

  TDateTime start = 0;
  EXPECT_TRUE(Dev().GetDateTimeFirstRecord(0, atHour, start));
  EXPECT_EQ(DateTimeToMs(start), DateTimeToMs(last));
  EXPECT_EQ(DateTimeToMs(Dev().GetDeviceClock(0)), DateTimeToMs(Now()));
  EXPECT_EQ(Dev().GetArchiveChannel(3), 0);
  EXPECT_EQ(Dev().GetArchiveChannel(9), 2);
}

TEST_F(RadioArchive, ARecordThatCannotBeBuiltIsAskedAgain) {
  Rig.Param("KCNT", std::nan(""));
  Settle();
  Rx.Hear(Block1, '1');
  Rx.Hear(Block2, 'G');  // its own scale
  Debug();
  PollAt(At(12, 20));
  EXPECT_EQ(Rows(), Lines{"LUVEM_VD0_0000005 11:00 5=0 9=0 53=0 39=0"});
  EXPECT_EQ(Count(Debug(), "DAVR[1] try add NAN to archive record"), 2u);
  PollAt(At(12, 21));
  EXPECT_EQ(Store.CountCalls("WriteDBRecord " + kVD0), 0u);
  EXPECT_EQ(
      Count(Debug(), "DAVR[1] reading hour archive SubDevID:0 RoomID:'1234567' Channel:0 for 15-03-2023 11:00:00"), 1u);
  TARCRecord rec;
  EXPECT_FALSE(Dev().GetArchiveRecord(0, atHour, At(11, 0), rec));
  EXPECT_TRUE(rec.Empty());
}

TEST(RadioArchiveIdentity, SourcesByBlockTypeAndAttributes) {
  struct TCase {
    const char* Name;
    bool UseAttr;
    const char* Frames;  // of room 0, in this order
    int32_t Index;
    bool Has;
    std::string DevID;
    int32_t DevClass;
    std::string TypeName, SerNum, Version;
    int32_t HDev;
    std::string Attrs;
  };
  const TCase cases[] = {
      {"type 1", false, "21", 1, true, "DAV2_VD1_R1234567", 1, "ДАВ-Р", "R1234567", "2", 1, "11=1 15=0"},
      // the block type shows before counter 0 reports
      {"type 1, only counters 2 and 3 heard", false, "2", 2, true, "DAV2_VD2_R1234567", 1, "ДАВ-Р", "R1234567", "2", 1,
       "11=2 15=0"},
      {"type 1 with its SNUM0.1", true, "21", 1, true, "DAV2_VD1_R1234567", 1, "ДАВ-Р", "R1234567", "2", 1,
       "18=W-17 19=cold 11=1 15=0"},
      {"type 1 without SNUM0.2", true, "21", 2, false, "", 0, "", "", "", -1, ""},
      {"type 1 counter 0 not heard", false, "2", 0, false, "", 0, "", "", "", -1, ""},
      {"type 2 needs none", true, "21", 4, true, "LUVEM_VD0_0000005", 3, "Лувем-ЭК", "Flat 5", "4", 2, "11=0 15=0"},
      {"type 3", false, "21", 8, true, "PIRL_VD0_0000007", 3, "ЖМДК 047-05", "", "2", 3, "11=0 15=0"},
      {"never heard", false, "21", 5, false, "", 0, "", "", "", -1, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRadioRig r;
    TSimRadioBlock block3(3, 7);
    r.Rx.Blocks.push_back(&block3);
    r.Rig.Param("SERNUM2", 7).Param("SNUM1", "Flat 5").Param("USEATTR", c.UseAttr);
    r.Rig.Param("SNUM0.1", "W-17").Param("TYPE0.1", "cold");
    r.Settle();
    r.Block2.Version = 4;
    for (const char* f = c.Frames; *f != 0; ++f) r.Rx.Hear(r.Block1, *f);
    r.Rx.Hear(r.Block2, 'G');
    r.Rx.Hear(block3, '5');
    r.Cycle();
    EXPECT_EQ(r.Dev().HasArchive(c.Index), c.Has);
    if (!c.Has) continue;
    std::string devID, typeName, serNum, version, description = "x";
    uint32_t typeSet = 0;
    int32_t classID = 0, hdev = -1;
    TAttrRecord attrs;
    r.Dev().GetArchiveIdentity(c.Index, devID, typeSet, classID, typeName, serNum, version, description, attrs, hdev);
    EXPECT_EQ(devID, c.DevID);
    EXPECT_EQ(typeSet, 1u << atHour);
    EXPECT_EQ(classID, c.DevClass);
    EXPECT_EQ(typeName, Win1251(c.TypeName));
    EXPECT_EQ(serNum, c.SerNum);
    EXPECT_EQ(version, c.Version);
    EXPECT_EQ(description, "");
    EXPECT_EQ(hdev, c.HDev);
    std::string text;
    for (const auto& a : attrs) text += (text.empty() ? "" : " ") + std::to_string(a->Tag) + "=" + a->Text;
    EXPECT_EQ(text, c.Attrs);
  }
}
