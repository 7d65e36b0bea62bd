// The radio metering device DAVR: receiver set-up and measurements, frames
// accepted and refused, the answers to service, calibration and OK frames
// byte for byte, receiver failures and byte-wise transfers.
#include "tests/drivers/metering/davr_rig.h"

TEST_F(Radio, FirstPollSetsTheReceiverUpAndMeasuresEverySixteenthPass) {
  EXPECT_EQ(Rig.Device().DeviceID, "DAVR");
  EXPECT_EQ(Rig.Device().Period, 1.0 / 86400.0);
  Rx.Version = 0x0203;
  Rig.Poll();
  EXPECT_EQ(Rig.Requests(),
            (Lines{"01 00 F8", "01 00 2F", "01 00 23", "01 00 27", "01 00 D2", "01 01 D2", "01 00 29"}));
  EXPECT_TRUE(Rx.TransceiverOn);
  EXPECT_TRUE(Rx.FloorMode);
  EXPECT_EQ(Rig.TakeDebug(), (Lines{"DAVR[1] ZIK-E number 1: address=1, ZAMIndex=0", P + "try initialize TRC101",
                                    P + "version: 2.3", "DAVR[1] end of exchange, total of devices:1"}));
  EXPECT_EQ(Rig.State(), stOk);
  EXPECT_EQ(Rig.Device().InformItems.at(0)->Value, "+");
  TDeviceObject& r = *Dev().ReceiverByIndex(0);
  EXPECT_EQ(r.GetColumnText(2), "2.3");
  EXPECT_EQ(r.GetColumnText(4), "13.4");   // 60h / 8.4 + 2
  EXPECT_EQ(r.GetColumnText(7), "-79.9");  // level 2000h >> 7 = 64: (64 - 34) * 45 / 79 - 97
  EXPECT_EQ(r.Noise.Last, 64);
  // passes 2 .. 16 read only the status; pass 17 measures again
  for (int i = 2; i <= 16; ++i) Rig.PollAfter(1000);
  EXPECT_EQ(Rig.Requests(), Lines(15, "01 00 29"));
  Rx.VccByte = 0xFF;
  Rx.Unanswered = {0xD2};
  Rig.PollAfter(1000);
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
  EXPECT_EQ(d.ServiceWaitTime, 300);  // kept as written; the block gets its low byte
  EXPECT_EQ(d.RetryAttempt, -1);
  EXPECT_EQ(d.Readers.size(), 8u);
  EXPECT_EQ(d.Rooms.Items[0]->Counters[3]->Scale, 0.01);
  // the duplicate's own keys are left alone (and the key is never logged)
  EXPECT_FALSE(d.FindParameter("PASSWORD1")->Used);
  EXPECT_FALSE(d.FindParameter("SNUM1")->Used);
  EXPECT_EQ(rig.Log.Texts(), (Lines{"DAVR[9] DEVICECOUNT -3 is out of range, default 1 used",
                                    "DAVR[9] ZIK-E number 1: address=9, ZAMIndex=0",
                                    "DAVR[9] WARNING: duplicated value SERNUM: 1234567, ignored",
                                    "DAVR[9] SERVICEWTIME 300 is out of range, 44 used"}));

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

  // every present SERNUMn is a room: a serial number whose last five digits
  // pass a word gives the ID cut to 24 bits, with the warning line
  TDriverRig wide("DAVR", {.Address = 9});
  wide.Param("SERNUM0", 1234567).Param("SERNUM1", 1270000).Param("SERNUM2", 1234568);
  wide.Start();
  auto& dw = dynamic_cast<TDAVRDevice&>(wide.Device());
  ASSERT_EQ(dw.Rooms.Items.size(), 3u);
  EXPECT_EQ(dw.Rooms.Items[1]->ID, (12 * 65536 + 70000) & 0xFFFFFF);
  EXPECT_EQ(dw.Rooms.Items[1]->IDText(), "1304464");
  EXPECT_EQ(dw.Rooms.Items[2]->IDText(), "1234568");
  EXPECT_EQ(dw.Readers.size(), 12u);
  EXPECT_EQ(wide.OutOfRangeLines(), (Lines{"SERNUM1 1270000 is out of range, 1304464 used"}));

  // more receivers than a bus carries: 256; a receiver address is a byte on
  // a port numbered by a byte, the low byte of each half of ADDRn
  TDriverRig many("DAVR", {.Address = 9});
  many.Param("DEBUG", 1).Param("DEVICECOUNT", 300).Param("ADDR0", 0x00010105);
  many.Start();
  auto& d3 = dynamic_cast<TDAVRDevice&>(many.Device());
  ASSERT_EQ(d3.ReceiverCount(), 256);
  EXPECT_EQ(d3.ReceiverByIndex(0)->GetColumnText(1), "1[5]");
  EXPECT_EQ(d3.ReceiverByIndex(255)->GetColumnText(1), "8");  // 9 + 255 on the thread's own port
  const Lines texts = many.Log.Texts();
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(Lines(texts.begin(), texts.begin() + 3), (Lines{"DAVR[9] DEVICECOUNT 300 is out of range, 256 used",
                                                            "DAVR[9] ADDR0 65797 is out of range, 65541 used",
                                                            "DAVR[9] ZIK-E number 1: address=261, ZAMIndex=1"}));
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
    r.Rig.PollAfter(1000);
    Lines debug = r.Rig.TakeDebug();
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

TEST_F(Radio, ServiceFramesAreAnsweredWithEndOrConfiguration) {
  Settle();
  Rx.Hear(Block1, 'S');
  Rig.PollAfter(1000);
  const std::string end1 = "06 FF 07 87 0C " + Hex(TBytes{CRC8(Bytes("06 FF 07 87 0C").data(), 5)});
  EXPECT_EQ(Air(), Lines{end1});
  EXPECT_EQ(Block1.Ends, 1);
  EXPECT_EQ(Rig.TakeDebug(), (Lines{P + "receive service packet: id:1234567 rx_power:-48.0dB",
                                    P + "send END packet to 1234567", "DAVR[1] end of exchange, total of devices:1"}));
  // within 10 s the next one is ignored, after them answered again
  Rig.Advance(9000);
  Rx.Hear(Block1, 'S');
  Rig.Poll();
  EXPECT_EQ(Rig.TakeDebug()[1], P + "service packet ignored");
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
      {"SERVICEWTIME -212", {{"SERVICEWTIME", -212}}, "2C 03 3C C3 00 FF 09 18", "2c"},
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
    r.Rig.PollAfter(1000);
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
    const Lines debug = r.Rig.TakeDebug();
    EXPECT_EQ(debug[1], P + "send EPROM packet to 1234567: Adr=25 Len=8 Data=" + c.DataText);
    EXPECT_EQ(debug[2], P + "receive OK packet: ID:1234567 rx_power:-48.0dB");
    EXPECT_EQ(debug[3], P + "send END packet to 1234567");
  }
}

TEST_F(Radio, OkFramesMustMatchTheCommandSent) {
  Rig.Param("RETRYATTEMPT", 9);
  Settle();
  Rx.Blocks.clear();  // the block stays silent: the daemon waits for its OK
  Rx.Hear(Block1, 'S');
  Rig.PollAfter(1000);
  ASSERT_EQ(Air().size(), 1u);
  Rig.Log.Clear();
  Rx.Hear(Block1.Ok(2), Block1.Level);  // another sequence number
  Rig.PollAfter(1000);
  EXPECT_TRUE(Air().empty());
  Rig.Log.Clear();
  Rx.Hear(Block1, 'S');  // still waiting
  Rig.PollAfter(1000);
  EXPECT_TRUE(Air().empty());
  EXPECT_EQ(Rig.TakeDebug()[1], P + "service packet ignored");
  Rig.Advance(10000);  // the wait has ended: a late OK changes nothing
  Rx.Hear(Block1.Ok(1), Block1.Level);
  Rig.Poll();
  EXPECT_TRUE(Air().empty());
  // the next service frame is answered again, with the next sequence number
  Rx.Hear(Block1, 'S');
  Rig.PollAfter(1000);
  const Lines air = Air();
  ASSERT_EQ(air.size(), 1u);
  EXPECT_EQ(air[0].substr(0, 17), "15 45 07 87 0C 02");
  Rx.Hear(Block1.Ok(2), Block1.Level);
  Rig.PollAfter(1000);
  EXPECT_EQ(Air(), Lines{"06 FF 07 87 0C " + Hex(TBytes{CRC8(Bytes("06 FF 07 87 0C").data(), 5)})});
}

TEST_F(Radio, CalibrationFrames) {
  Settle();
  Block2.Counters[0] = 5000;
  Block2.T1 = 20;
  Rx.Hear(Block2, 'g');
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.TakeDebug(), (Lines{P + "receive calibrating packet: id:0000005 ib:'g' rx_power:-48.0dB",
                                    P + "data from calibrating packet ignored", P + "send END packet to 0000005",
                                    "DAVR[1] end of exchange, total of devices:1"}));
  EXPECT_EQ(Rig.ChannelState(dtLong, 0x0001), stFailure);  // kind 2, but no reading yet
  EXPECT_EQ(Rig.Number(dtTemperature, 0x0001), 20);
  EXPECT_EQ(Air().size(), 1u);
  Rx.Hear(Block2, 'G');
  Rig.PollAfter(11000);
  Block2.Counters[0] = 5123;
  Rx.Hear(Block2, 'g');
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.Number(dtLong, 0x0001), 5123);
}

TEST_F(Radio, ReceiverFailuresShowPerReceiver) {
  Rig.Param("DEVICECOUNT", 2);
  auto& second = Rig.Box().AddModel<TSimZikeUnit>(2);
  Rx.Silent = true;
  Rig.Poll();
  EXPECT_EQ(Rig.TakeDebug(),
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
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.State(), stError);
  EXPECT_EQ(Rig.Device().InformItems.at(0)->Value, "--");
  // the receiver comes back: set up from the start
  Rx.Silent = false;
  Rig.Requests();
  Rig.PollAfter(1000);
  const Lines wire = Rig.Requests();
  EXPECT_EQ(wire.at(0), "01 00 F8");
  EXPECT_EQ(Rig.State(), stOk);

  // overflow and accepted bad CRC: counted, the buffer cleared
  Rx.StatusBits = 0xA0;
  Rig.PollAfter(1000);
  EXPECT_EQ(Dev().ReceiverByIndex(0)->GetColumnText(6), "0/1/1");
  EXPECT_EQ(Rx.StatusBits, 0);
}

TEST_F(Radio, ByteWiseTransfersOnAPlainBus) {
  // the same conversation without fast blocks
  TRadioRig r(kPlainBus);
  r.Settle();
  r.Rx.Hear(r.Block1, 'S');
  r.Rig.PollAfter(1000);
  EXPECT_EQ(r.Air().size(), 1u);
  const Lines wire = r.Rig.Requests();
  // status, size and 22 bytes of body read byte by byte, the END frame written
  EXPECT_EQ(wire.front(), "01 00 29");
  EXPECT_EQ(wire[1], "01 00 2A");
  EXPECT_EQ(wire[2], "01 00 2B");
  EXPECT_EQ(std::count(wire.begin(), wire.end(), "01 00 24"), 1);
  EXPECT_EQ(r.Block1.Ends, 1);
}

TEST_F(Radio, AFullBufferIsEmptiedOverSeveralPolls) {
  Settle();
  for (int i = 0; i < TDAVRDevice::MaxFramesPerPass + 2; ++i) Rx.Hear(Block1, 'T');
  Rig.PollAfter(1000);
  const Lines debug = Rig.TakeDebug();
  EXPECT_EQ(debug.at(debug.size() - 2),
            P + "WARNING: more than 128 packets in one pass, the rest is read at the next poll");
  EXPECT_EQ(Dev().Rooms.Items[0]->Reception.Count, TDAVRDevice::MaxFramesPerPass);
  EXPECT_FALSE(Rx.Reception.empty());
  Rig.PollAfter(1000);
  EXPECT_EQ(Dev().Rooms.Items[0]->Reception.Count, TDAVRDevice::MaxFramesPerPass + 2);
  EXPECT_TRUE(Rx.Reception.empty());
  EXPECT_EQ(Rig.State(), stOk);
}
