// The rooms of the radio metering device DAVR: unknown blocks, decoded
// counters, temperatures and flags as channels, the valve command, the room
// files and the room tables.
#include "tests/drivers/metering/davr_rig.h"

namespace {

struct RadioRooms : Radio {};

}  // namespace

TEST_F(RadioRooms, UnknownBlocksAndTrashAreListed) {
  Settle();
  Rx.Hear(Stranger, '3');
  Stranger.Level = 90;
  Rx.Hear(Stranger, 'T');
  Rx.Hear(Block1, 'T');
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.TakeDebug(),
            (Lines{P + "receive data packet: id:9900001 ib:'3' rx_power:-48.0dB", P + "unknown apartament",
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
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.TakeDebug(), (Lines{P + "receive trash packet, clearing reception buffer",
                                    "DAVR[1] end of exchange, total of devices:1"}));
  EXPECT_TRUE(Rx.Reception.empty());
  const Lines wire = Rig.Requests();
  EXPECT_EQ(wire.back(), "01 00 28");
  EXPECT_EQ(Rig.State(), stOk);
}

TEST_F(RadioRooms, DecodedFramesBecomeChannels) {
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
  Rig.PollAfter(1000);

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
      {dtOD, 0x0200, 0, stNotConnected},  // no such bit: as a receiver that is not there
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
  Rig.PollAfter(3 * 3600 * 1000);
  EXPECT_EQ(Rig.Number(dtLong, 0x0000), 123456);
  EXPECT_EQ(Rig.ChannelState(dtLong, 0x0000), stOk);
  EXPECT_EQ(Rig.ChannelState(dtLong, 0x0300), stFailure);  // 3 hours without a reading
  EXPECT_EQ(Rig.ChannelState(dtTemperature, 0x0000), stFailure);
  EXPECT_EQ(Rig.Number(dtKD, 0x0902), 1);
  EXPECT_EQ(Rig.Number(dtLong, 0x0002), 1234567891);
  EXPECT_EQ(Rig.Number(dtOD, 0x0000), 0);
}

TEST_F(RadioRooms, ValveCommandsWaitForTheBlock) {
  Settle();
  Block1.Valve = false;
  Rx.Hear(Block1, '1');
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.Number(dtKey, 0), 0);
  Rig.Log.Clear();
  // controls for no room are logged and dropped; 1 and 3 switch on
  Rig.Put(dtKey, 0x0209, {1});
  Rig.Put(dtKey, 0x0000, {3});
  EXPECT_EQ(Rig.TakeDebug(), (Lines{"DAVR[1] receive control, DevNum=9 ChnNum=2 Data=1",
                                    "DAVR[1] receive control, DevNum=0 ChnNum=0 Data=3"}));
  EXPECT_EQ(Rig.Number(dtKey, 0), 2);  // off, not yet confirmed
  // a data frame changes nothing; the service frame carries the command
  Rx.Hear(Block1, '1');
  Rig.PollAfter(1000);
  EXPECT_TRUE(Air().empty());
  Rig.Log.Clear();
  Rx.Hear(Block1, 'S');
  Rig.PollAfter(1000);
  const Lines air = Air();
  ASSERT_EQ(air.size(), 2u);
  const TBytes f = Bytes(air[0]);
  EXPECT_EQ(Hex(TBytes(f.begin(), f.begin() + 6)), "0E 45 07 87 0C 01");
  EXPECT_EQ(Hex(TBytes(f.begin() + 10, f.end() - 1)), "0F 01 00");
  EXPECT_TRUE(Block1.Valve);
  EXPECT_EQ(Rig.Number(dtKey, 0), 1);
  EXPECT_EQ(Rig.TakeDebug()[1], P + "send EPROM packet to 1234567: Adr=15 Len=1 Data=00");

  // switched off again; the block reports the new state before any OK
  Rig.Put(dtKey, 0, {2});
  EXPECT_EQ(Rig.Number(dtKey, 0), 3);
  Block1.Valve = false;
  Rx.Hear(Block1, 'T');
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.Number(dtKey, 0), 0);
}

TEST_F(RadioRooms, RoomFilesAndTables) {
  TKelvaRoot root;
  Rig.Param("SAVEUROOM", true);
  Settle();
  EXPECT_FALSE(std::ifstream(root.Path() + "/var/kelva/room0_1.txt").good());  // nothing heard yet
  Rx.Hear(Block1, '1');
  Block1.Level = 100;
  Rx.Hear(Block1, '1');
  Rx.Hear(Stranger, 'T');
  Rig.PollAfter(1000);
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
  Rig.PollAfter(1000);
  EXPECT_TRUE(Dev().RoomsChanged);
  bool logged = false;
  for (const TLogLine& l : Rig.Log.Lines()) logged |= l.Priority == LOG_ERR;
  EXPECT_TRUE(logged);
  std::filesystem::create_directories(root.Path() + "/var/kelva");
  Rig.PollAfter(1000);
  EXPECT_FALSE(Dev().RoomsChanged);
  EXPECT_NE(read("room0_1.txt"), "");
}
