// The radio key-fob receiver HOLVEX on a ZIK-E receiver model: the receiver's
// set-up and its restart after a failure, frames taken and refused, blocks
// that are no frame, the bound of one poll, both transfer kinds and one run
// over UDP.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/channels/device_types.h"
#include "sim/bus/units/keyfob.h"
#include "sim/bus/units/radio_block.h"
#include "sim/bus/units/zike_unit.h"
#include "tests/support/driver_rig.h"
#include "tests/support/hex_text.h"

namespace {

using Lines = std::vector<std::string>;
using TBytes = std::vector<uint8_t>;

constexpr uint8_t kRateRegister = 0x2D;

// A block as the receiver files it: size 9, level 50h, the frame of fob
// 01020304 with button 2.
const char kBlock[] = "09 50 07 3A 04 03 02 01 99";

// The CRC byte that completes a frame given as hex.
std::string CrcOf(const std::string& Frame) {
  const TBytes f = Bytes(Frame);
  return Hex(TBytes{TSimRadioBlock::Crc(f.data(), f.size())});
}

struct TFobRig {
  explicit TFobRig(TDriverRigOptions Options = {}) : Rig("HOLVEX", Options), Rx(Rig.Model<TSimZikeUnit>()) {
    Rig.Param("DEBUG", 1);
  }
  // A receiver set up before: the data rate set, the transceiver on.
  void SetUpBefore() {
    Rx.Registers[kRateRegister] = 0x5A;
    Rx.TransceiverOn = true;
  }
  // The first poll sets the receiver up; wire and log are forgotten.
  void Settle() {
    Rig.Poll();
    Rig.Requests();
    Rig.Log.Clear();
  }
  int32_t Long(uint16_t Addr) { return static_cast<int32_t>(Rig.Number(dtLong, Addr)); }
  int32_t Bit(uint16_t Addr) { return static_cast<int32_t>(Rig.Number(dtKD, Addr)); }
  // The read commands (2Ah .. 35h) the framed box carried since the last call.
  std::vector<int> ReadCommands() {
    std::vector<int> out;
    for (const TBytes& f : Rig.Box().TakeRequests())
      if (f.size() > 4 && f[3] == 1 && (f[4] == 0x2A || f[4] == 0x2B || f[4] == 0x34 || f[4] == 0x35))
        out.push_back(f[4]);
    return out;
  }

  TDriverRig Rig;
  TSimZikeUnit& Rx;
};

struct Fob : ::testing::Test, TFobRig {};

// Stops the polling thread once the box has carried a number of requests.
class TStopAfter : public IPollingThread {
 public:
  TStopAfter(TSimBusBox& ABox, size_t ACount) : Box(ABox), Count(ACount) {}
  bool Terminated() const override { return Box.Requests().size() >= Count; }
  TSimBusBox& Box;
  size_t Count;
};

}  // namespace

TEST_F(Fob, SetUpAsTheReceiverSeesIt) {
  EXPECT_EQ(Rig.Device().DeviceID, "HOLVEX");
  EXPECT_EQ(Rig.Device().Period, 1.0 / 86400.0);
  struct TCase {
    const char* Name;
    uint8_t Rate;
    bool TransceiverOn;
    Lines Wire;
    Lines Debug;
  };
  const TCase cases[] = {
      {"nothing set",
       0x00,
       false,
       {"01 FF F8", "01 00 2F", "01 2D 64", "01 2D 64", "01 5A 65", "01 00 27", "01 00 23", "01 00 29"},
       {"try set 38400 RF datarate mode", "RF datarate set successfully", "exchange successfully"}},
      {"rate set, transceiver off",
       0x5A,
       false,
       {"01 FF F8", "01 00 2F", "01 2D 64", "01 00 23", "01 00 27", "01 00 29"},
       {"try initialize TRC101", "exchange successfully"}},
      {"both set", 0x5A, true, {"01 FF F8", "01 00 2F", "01 2D 64", "01 00 23", "01 00 29"}, {"exchange successfully"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFobRig r;
    r.Rx.Registers[kRateRegister] = c.Rate;
    r.Rx.TransceiverOn = c.TransceiverOn;
    r.Rx.Version = 0x0203;
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.Requests(), c.Wire);
    EXPECT_EQ(r.Rig.TakeDeviceLines(), c.Debug);
    EXPECT_EQ(r.Rig.State(), stOk);
    EXPECT_EQ(r.Rig.Device().HUXVersion, "515");
    EXPECT_EQ(r.Rx.Registers[kRateRegister], 0x5A);
    EXPECT_TRUE(r.Rx.TransceiverOn);
    EXPECT_TRUE(r.Rx.FloorMode);
    // set up once: later polls only empty the buffer
    r.Rig.PollAfter(1000);
    EXPECT_EQ(r.Rig.Requests(), Lines{"01 00 29"});
  }
}

TEST_F(Fob, AFailedSetUpStartsAgainFromTheVersion) {
  struct TCase {
    uint8_t Silent;  // the command the receiver does not answer
    const char* Error;
    bool AgainFromVersion;
  };
  const TCase cases[] = {
      {0xF8, "can't read version", true},         {0x2F, "can't set mode of floor device", true},
      {100, "can't read RF datarate mode", true}, {101, "can't set 38400 RF datarate mode", true},
      {39, "can't initialize TRC101", true},      {0x23, "can't set even order", true},
      {0x29, "can't read RF_STATUS", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Error);
    TFobRig r;
    r.Rx.Unanswered = {c.Silent};
    r.Rig.Poll();
    EXPECT_EQ(r.Rig.State(), stError);
    EXPECT_TRUE(r.Rig.Logged(c.Error));
    EXPECT_FALSE(r.Rig.Logged("exchange successfully"));
    r.Rx.Unanswered.clear();
    r.Rig.Requests();
    r.Rig.PollAfter(1000);
    EXPECT_EQ(r.Rig.Requests().front(), c.AgainFromVersion ? "01 FF F8" : "01 00 29");
    EXPECT_EQ(r.Rig.State(), stOk);
  }
}

TEST_F(Fob, FramesGiveTheLastFob) {
  SetUpBefore();
  Settle();
  Rx.Receive(Bytes(kBlock));
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.TakeDeviceLines(),
            (Lines{"receive packet: flen:9 len:7 Ib:0x3a Id:16909060 rx_power:80", "exchange successfully"}));
  EXPECT_EQ(Rig.State(), stOk);
  // LastID, Level, Code, Value1..3, PacketCount, RepeatCount, beyond
  const int32_t first[] = {16909060, 80, 2, 0, 0, 0, 1, 1, 0};
  for (uint16_t a = 0; a <= 8; ++a) EXPECT_EQ(Long(a), first[a]) << a;
  EXPECT_EQ(Bit(0), 0);
  EXPECT_EQ(Bit(1), 1);
  EXPECT_EQ(Bit(2), 0);
  EXPECT_EQ(Rig.Value(dtLong, 0), (TBytes{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(Rig.Value(dtKD, 1), TBytes{1});
  EXPECT_TRUE(Rig.Value(dtFloat, 0).empty());

  // a 10-byte frame brings three signed values; a 7-byte one keeps them
  TSimKeyFob other(0x80000001, 35);
  Rx.Receive(Bytes("0C 51 0A 3A 04 03 02 01 FF 10 80 4F"));
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.TakeDeviceLines()[0], "receive packet: flen:12 len:10 Ib:0x3a Id:16909060 rx_power:81");
  EXPECT_EQ((std::vector<int32_t>{Long(3), Long(4), Long(5)}), (std::vector<int32_t>{-1, 16, -128}));
  other.Press(Rx, 1);
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.TakeDeviceLines()[0], "receive packet: flen:9 len:7 Ib:0x39 Id:-2147483647 rx_power:35");
  const int32_t later[] = {static_cast<int32_t>(0x80000001), 35, 1, -1, 16, -128, 3, 1};
  for (uint16_t a = 0; a < 8; ++a) EXPECT_EQ(Long(a), later[a]) << a;
  EXPECT_EQ(Bit(0), 1);
  EXPECT_EQ(Bit(1), 0);
  // a poll without frames changes nothing but the state
  Rig.PollAfter(1000);
  EXPECT_EQ(Long(6), 3);
}

TEST_F(Fob, RepeatsCountFramesOfOneFobInARow) {
  SetUpBefore();
  Settle();
  const TSimKeyFob a(7), b(0x01020304, 99);
  a.Press(Rx, 0);
  for (int i = 0; i < 3; ++i) b.Press(Rx, 2);
  Rig.PollAfter(1000);
  EXPECT_EQ(Long(7), 3);  // RepeatCount
  EXPECT_EQ(Long(2), 2);  // Code
  EXPECT_EQ(Long(0), 0x01020304);
  EXPECT_EQ(Long(6), 4);
  EXPECT_EQ(Bit(0), 0);
  EXPECT_EQ(Bit(1), 1);
  a.Press(Rx, 3, TSimKeyFob::TValues{1, 2, 3});
  Rig.PollAfter(1000);
  EXPECT_EQ(Long(7), 1);
  EXPECT_EQ(Long(3), 1);
}

TEST_F(Fob, BadFramesAndBlocksThatAreNoFrame) {
  struct TCase {
    const char* Name;
    std::string Block;
    bool Fast;
    Lines Debug;
    uint8_t State;
    bool Cleared;  // the receiver was told to clear its buffer (command 40)
  };
  const std::string strange = "0A 50 08 3A 04 03 02 01 00 " + CrcOf("08 3A 04 03 02 01 00");
  // more than the driver's block buffer holds
  std::string tail;
  for (int i = 0; i < 300; ++i) tail += " AA";
  // size 61 with a matching length 59: more than a fast block carries
  TBytes longBlock(61, 0);
  longBlock[0] = 61;
  longBlock[2] = 59;
  const Lines trash = {"receive trash packet, clearing reception buffer", "exchange successfully"};
  const TCase cases[] = {
      {"length 8",
       strange,
       true,
       {"receive packet: flen:10 len:8 Ib:0x3a Id:16909060 rx_power:80", "strange size of received packet"},
       stError,
       false},
      {"bad CRC",
       "09 50 07 3A 04 03 02 01 98",
       true,
       {"receive packet: flen:9 len:7 Ib:0x3a Id:16909060 rx_power:80", "received packet with wrong CRC value"},
       stError,
       false},
      {"type 40h",
       "09 50 07 40 04 03 02 01 " + CrcOf("07 40 04 03 02 01"),
       true,
       {"receive packet: flen:9 len:7 Ib:0x40 Id:16909060 rx_power:80", "received unknown packet"},
       stError,
       false},
      {"size and length differ", "0A 50 07 3A 04 03 02 01 99 00", true, trash, stOk, true},
      {"size 0", "00 50 07 3A 04 03 02 01 99", true, trash, stOk, true},
      {"size 1", "01 50 07 3A 04 03 02 01 99", true, trash, stOk, true},
      {"size 2", "02 50 07 3A 04 03 02 01 99", true, trash, stOk, true},
      {"size 0, byte-wise, a long tail", "00" + tail, false, trash, stOk, true},
      {"size 61, fast", Hex(longBlock), true, trash, stOk, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFobRig r;
    r.Rig.Param("USEFASTHUX", c.Fast);
    r.SetUpBefore();
    r.Settle();
    r.Rx.Receive(Bytes(c.Block));
    r.Rx.Receive(Bytes(kBlock));  // a good frame after it
    r.Rig.PollAfter(1000);
    EXPECT_EQ(r.Rig.TakeDeviceLines(), c.Debug);
    EXPECT_EQ(r.Rig.State(), c.State);
    const Lines wire = r.Rig.Requests();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), "01 00 28"), c.Cleared ? 1 : 0);
    EXPECT_EQ(r.Long(6), 0);  // no frame taken
    // a refused frame leaves the rest for the next poll; a cleared buffer has none
    EXPECT_EQ(r.Rx.Reception.empty(), c.Cleared);
    r.Rig.PollAfter(1000);
    EXPECT_EQ(r.Long(6), c.Cleared ? 0 : 1);
    EXPECT_EQ(r.Rig.State(), stOk);
  }
}

TEST_F(Fob, OnePollReadsAtMost128Blocks) {
  SetUpBefore();
  Settle();
  // a receiver that keeps its frame-waiting bit set
  Rx.StatusBits = 0x08;
  const TSimKeyFob a(7);
  for (int i = 0; i < 130; ++i) a.Press(Rx, 1);
  Rig.PollAfter(1000);
  const Lines lines = Rig.TakeDeviceLines();
  ASSERT_EQ(lines.size(), 130u);
  EXPECT_EQ(lines[128], "WARNING: more than 128 packets in one pass, the rest is read at the next poll");
  EXPECT_EQ(lines[129], "exchange successfully");
  EXPECT_EQ(Long(6), 128);
  EXPECT_EQ(Rig.State(), stOk);
  Rx.StatusBits = 0;
  Rig.PollAfter(1000);
  EXPECT_EQ(Long(6), 130);
  EXPECT_EQ(Long(7), 130);

  // overflow: told, and the frames are read as usual
  Rig.Log.Clear();
  Rx.StatusBits = 0x80;
  a.Press(Rx, 0);
  Rig.PollAfter(1000);
  EXPECT_EQ(Rig.TakeDeviceLines(),
            (Lines{"WARNING: overflow buffer of receiver !", "receive packet: flen:9 len:7 Ib:0x38 Id:7 rx_power:80",
                   "WARNING: overflow buffer of receiver !", "exchange successfully"}));
}

TEST_F(Fob, AStopRequestEndsThePollWithinOneExchange) {
  SetUpBefore();
  Settle();
  Rx.StatusBits = 0x08;
  const TSimKeyFob a(7);
  for (int i = 0; i < 50; ++i) a.Press(Rx, 1);
  for (size_t stopAt : {1u, 2u, 3u, 5u, 8u}) {
    SCOPED_TRACE(stopAt);
    Rig.Box().ClearRequests();
    TStopAfter stop(Rig.Box(), stopAt);
    Rig.Device().SetThread(&stop);
    Rig.Poll();
    EXPECT_LE(Rig.Box().Requests().size(), stopAt + 1);
    EXPECT_EQ(Rig.State(), stOk);
  }
  Rig.Device().SetThread(nullptr);
}

TEST_F(Fob, ByteWiseAndFastTransfers) {
  struct TCase {
    const char* Name;
    int UseFast;  // -1: the port's default
    std::vector<int> Reads;
  };
  // two blocks of 9 bytes: the size byte-wise, the rest of each block
  const std::vector<int> byteWise = {0x2A, 0x2B, 0x2A, 0x2B, 0x2A, 0x2B, 0x2A, 0x2B, 0x2A,
                                     0x2B, 0x2A, 0x2B, 0x2A, 0x2B, 0x2A, 0x2B, 0x2A, 0x2B};
  const TCase cases[] = {
      {"framed port: fast by default", -1, {0x2A, 0x34, 0x2B, 0x35}},
      {"USEFASTHUX=1", 1, {0x2A, 0x34, 0x2B, 0x35}},
      {"USEFASTHUX=0", 0, byteWise},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFobRig r;
    if (c.UseFast >= 0) r.Rig.Param("USEFASTHUX", c.UseFast);
    // set up before: no command 39, so the phases start true only because
    // the set-up ends by resetting them
    r.SetUpBefore();
    r.Settle();
    r.ReadCommands();
    const TSimKeyFob a(7), b(8);
    a.Press(r.Rx, 0);
    b.Press(r.Rx, 1);
    r.Rig.PollAfter(1000);
    EXPECT_EQ(r.ReadCommands(), c.Reads);
    EXPECT_EQ(r.Long(0), 8);
    EXPECT_EQ(r.Long(6), 2);
  }
  // the plain bus reads byte by byte
  TFobRig plain({.Framed = false, .Front = TFront::InProcStream});
  plain.Settle();
  TSimKeyFob(0x01020304).Press(plain.Rx, 3, TSimKeyFob::TValues{-5, 0, 5});
  plain.Rig.PollAfter(1000);
  const Lines wire = plain.Rig.Requests();
  EXPECT_EQ(std::count(wire.begin(), wire.end(), "01 00 2A") + std::count(wire.begin(), wire.end(), "01 00 2B"), 12);
  EXPECT_EQ(plain.Long(0), 0x01020304);
  EXPECT_EQ(plain.Long(3), -5);
  EXPECT_EQ(plain.Long(2), 3);
}

TEST(FobOverUdp, ThroughTheRealBusPort) {
  TFobRig r({.Front = TFront::Udp});
  r.Rx.Registers[kRateRegister] = 0x11;
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Rx.Registers[kRateRegister], 0x5A);
  r.Rx.Receive(Bytes(kBlock));
  r.Rig.Poll();
  EXPECT_EQ(r.Rig.State(), stOk);
  EXPECT_EQ(r.Long(0), 16909060);
  EXPECT_EQ(r.Long(2), 2);
  EXPECT_TRUE(r.Rx.Reception.empty());
}
