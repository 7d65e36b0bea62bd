#include "framework/radio/zike.h"

#include <gtest/gtest.h>

#include <array>

#include "core/support/logger.h"
#include "sim/bus/units/zike_unit.h"
#include "tests/support/bus_rig.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t Own = 13;       // the device's own bus address
constexpr uint8_t Receiver = 21;  // the receiver the transfers go to

// The least a radio driver adds: one receiver and its four phases (index 0
// byte-wise, 1 fast), all true after a reset.
class TTestZike : public TZIKE {
 public:
  using TZIKE::TZIKE;
  uint8_t GetTransferAddress() override {
    ++AddressAsked;
    return Receiver;
  }
  bool GetWritePhase(bool Fast) override { return WritePhase[Fast]; }
  void NextWritePhase(bool Fast) override { WritePhase[Fast] = !WritePhase[Fast]; }
  bool GetReadPhase(bool Fast) override { return ReadPhase[Fast]; }
  void NextReadPhase(bool Fast) override { ReadPhase[Fast] = !ReadPhase[Fast]; }
  void ResetPhases() override {
    WritePhase = ReadPhase = {true, true};
    ++Resets;
  }
  std::array<bool, 2> WritePhase{true, true}, ReadPhase{true, true};
  int Resets = 0;
  int AddressAsked = 0;
};

class TStopped : public IPollingThread {
 public:
  bool Terminated() const override { return true; }
};

// A receiver model behind a simulated box on fake time: a plain box for
// byte-wise transfers, a framed one for fast blocks.
struct ZikeRig : TBusRig {
  explicit ZikeRig(bool Fast)
      : TBusRig(Fast ? TFront::InProcDatagram : TFront::InProcStream, Fast),
        Unit(Box.AddModel<TSimZikeUnit>(Receiver)),
        Dev(Port.get(), Own, 1) {
    Dev.ReadParameters();
  }
  // The requests as (address, data, command) for exchanges and as
  // (address, command, data...) for fast blocks.
  std::vector<Bytes> Sent() const {
    std::vector<Bytes> out;
    for (const Bytes& f : Box.Requests()) {
      if (!Box.Framed())
        out.push_back(f);
      else if (f[1] == 0x03)
        out.push_back({f[3], f[5], f[4]});
      else {
        Bytes b{f[3], f[4]};
        b.insert(b.end(), f.begin() + 6, f.end() - 1);
        out.push_back(b);
      }
    }
    return out;
  }
  TSimZikeUnit& Unit;
  TTestZike Dev;
};

}  // namespace

TEST(ZIKE, Parameters) {
  for (bool framed : {false, true}) {
    ZikeRig r(framed);
    EXPECT_EQ(r.Dev.UseFast, framed);
    EXPECT_EQ(r.Dev.UseFastHUX(), framed);
    EXPECT_TRUE(r.Dev.AlwaysCRC());
  }
  ZikeRig r(true);
  r.Dev.AddParameter("USEFASTHUX", Variant(false));
  r.Dev.AddParameter("USEARCHIVES", Variant(true));
  r.Dev.ReadParameters();
  EXPECT_FALSE(r.Dev.UseFast);
  EXPECT_TRUE(r.Dev.UseArchives);
}

TEST(ZIKE, ByteWriteBlockAlternatesThePhase) {
  ZikeRig r(false);
  const Bytes block{0x11, 0x22, 0x33};
  ASSERT_TRUE(r.Dev.WriteBlock(block.data(), 3));
  EXPECT_EQ(r.Sent(),
            (std::vector<Bytes>{
                {Receiver, 0x11, 0x2C}, {Receiver, 0x22, 0x2D}, {Receiver, 0x33, 0x2C}, {Receiver, 0, 0x24}}));
  EXPECT_FALSE(r.Dev.WritePhase[0]);
  EXPECT_TRUE(r.Dev.WritePhase[1]);
  EXPECT_EQ(r.Unit.Sent, std::vector<Bytes>{block});
  EXPECT_EQ(r.Dev.AddressAsked, 4);  // once per exchange

  // the next block goes on with the phase where the last one left it
  r.Box.ClearRequests();
  ASSERT_TRUE(r.Dev.WriteBlock(block.data(), 1));
  EXPECT_EQ(r.Sent(), (std::vector<Bytes>{{Receiver, 0x11, 0x2D}, {Receiver, 0, 0x24}}));

  // the first byte that is not taken ends the block without 24h (a plain
  // box that hears nothing is taken as not connected: one attempt)
  r.Box.ClearRequests();
  r.Unit.Unanswered = {0x2D};
  EXPECT_FALSE(r.Dev.WriteBlock(block.data(), 3));
  EXPECT_EQ(r.Sent(), (std::vector<Bytes>{{Receiver, 0x11, 0x2C}, {Receiver, 0x22, 0x2D}}));
  EXPECT_FALSE(r.Dev.WritePhase[0]);  // flipped for the first byte only

  // an empty block is only its end; an unanswered end fails the block
  r.Box.ClearRequests();
  r.Unit.Unanswered = {0x24};
  EXPECT_FALSE(r.Dev.WriteBlock(block.data(), 0));
  EXPECT_EQ(r.Sent(), (std::vector<Bytes>{{Receiver, 0, 0x24}}));
}

TEST(ZIKE, ReadByte) {
  ZikeRig r(false);
  uint8_t b = 0x77;
  // an empty reception buffer: Ans2 02h, the phase is kept
  EXPECT_FALSE(r.Dev.ReadByte(b));
  EXPECT_EQ(b, 0x77);
  EXPECT_TRUE(r.Dev.ReadPhase[0]);
  r.Unit.Receive({0x41, 0x42});
  ASSERT_TRUE(r.Dev.ReadByte(b));
  EXPECT_EQ(b, 0x41);
  EXPECT_FALSE(r.Dev.ReadPhase[0]);
  ASSERT_TRUE(r.Dev.ReadByte(b));
  EXPECT_EQ(b, 0x42);
  EXPECT_TRUE(r.Dev.ReadPhase[0]);
  EXPECT_EQ(r.Sent(), (std::vector<Bytes>{{Receiver, 0, 0x2A}, {Receiver, 0, 0x2A}, {Receiver, 0, 0x2B}}));

  // only bit 02h of Ans2 means "no byte"
  r.Box.AddUnit(Receiver).Set(0, 0x2A, 0x55, 0xFD);
  ASSERT_TRUE(r.Dev.ReadByte(b));
  EXPECT_EQ(b, 0x55);
  r.Box.AddUnit(Receiver).Set(0, 0x2B, 0x55, 0x02);
  EXPECT_FALSE(r.Dev.ReadByte(b));
  EXPECT_FALSE(r.Dev.ReadPhase[0]);
  r.Box.AddUnit(Receiver).Silent = true;
  EXPECT_FALSE(r.Dev.ReadByte(b));
  EXPECT_FALSE(r.Dev.ReadPhase[0]);
}

TEST(ZIKE, ByteReadBlock) {
  ZikeRig r(false);
  r.Unit.Receive({1, 2, 3, 4});
  uint8_t buf[4] = {};
  ASSERT_TRUE(r.Dev.ReadBlock(buf, 3, 100));
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{1, 2, 3, 0}));
  EXPECT_EQ(r.Sent(), (std::vector<Bytes>{{Receiver, 0, 0x2A}, {Receiver, 0, 0x2B}, {Receiver, 0, 0x2A}}));
  EXPECT_EQ(r.Fake.Sleeps(), 0);
  EXPECT_EQ(r.Unit.Reception.size(), 1u);

  // Count 0 asks nothing
  r.Box.ClearRequests();
  EXPECT_TRUE(r.Dev.ReadBlock(buf, 0, 1000));
  EXPECT_TRUE(r.Sent().empty());
}

TEST(ZIKE, ByteReadBlockWaitsForTheBytes) {
  // the receiver gets one byte while the daemon pauses
  ZikeRig r(false);
  int asked = 0;
  r.Box.AddUnit(Receiver).OnRequest = [&](uint8_t, uint8_t, uint8_t& A1, uint8_t& A2) {
    ++asked;
    A1 = static_cast<uint8_t>(asked);
    A2 = asked % 2 == 0 ? 0 : 0x02;
    return true;
  };
  uint8_t buf[3] = {};
  const uint64_t start = r.Fake.MonoMs();
  ASSERT_TRUE(r.Dev.ReadBlock(buf, 3, 1000));
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{2, 4, 6}));
  EXPECT_EQ(r.Fake.Sleeps(), 3);
  EXPECT_EQ(r.Fake.MonoMs() - start, 60u);
}

TEST(ZIKE, ByteReadBlockGivesUp) {
  ZikeRig r(false);
  uint8_t buf[2] = {};
  const uint64_t start = r.Fake.MonoMs();
  EXPECT_FALSE(r.Dev.ReadBlock(buf, 2, 1000));
  EXPECT_EQ(r.Sent().size(), 50u);  // 50 passes
  EXPECT_EQ(r.Fake.Sleeps(), 49);   // a pause between two passes, none after the last
  EXPECT_EQ(r.Fake.MonoMs() - start, 980u);

  // too short a time-out for one pass, and a thread being stopped
  r.Box.ClearRequests();
  r.Unit.Receive({9, 9});
  EXPECT_FALSE(r.Dev.ReadBlock(buf, 2, 19));
  TStopped stopped;
  r.Dev.SetThread(&stopped);
  EXPECT_FALSE(r.Dev.ReadBlock(buf, 2, 1000));
  EXPECT_TRUE(r.Sent().empty());
}

TEST(ZIKE, ExchangeAttempts) {
  ZikeRig r(true);
  uint8_t a1, a2;
  // a silent receiver: 4 counted attempts, whatever the retry count
  r.Dev.SetRetryCount(1);
  r.Unit.Silent = true;
  EXPECT_FALSE(r.Dev.Exchange(0, 0x29, a1, a2));
  EXPECT_EQ(r.Sent(), std::vector<Bytes>(4, Bytes{Receiver, 0, 0x29}));
  EXPECT_EQ(r.Dev.HUXExchangeCount, 4);
  EXPECT_EQ(r.Dev.HUXNotAnswerCount, 4);
  EXPECT_EQ(r.Dev.WindowFailures, 4);
  EXPECT_EQ(r.Dev.AddressAsked, 1);
  uint8_t ans[59], len = 9;
  EXPECT_FALSE(r.Dev.ExchangeFast(0x34, 1, ans, ans, len));
  EXPECT_EQ(r.Box.Requests().size(), 8u);
  EXPECT_EQ(r.Dev.HUXExchangeCount, 8);

  // a box that is not connected: one attempt
  r.Box.ClearRequests();
  r.Box.Inject(TSimFaultKind::Silence, 0, 0, -1);
  EXPECT_FALSE(r.Dev.Exchange(0, 0x29, a1, a2));
  EXPECT_EQ(r.Box.Requests().size(), 1u);
  EXPECT_FALSE(r.Dev.ExchangeFast(0x34, 1, ans, ans, len));
  EXPECT_EQ(r.Box.Requests().size(), 2u);
  EXPECT_EQ(r.Dev.HUXExchangeCount, 10);
  EXPECT_EQ(r.Dev.HUXNotAnswerCount, 10);
  r.Box.ClearFaults();

  // an answer on the second attempt
  r.Box.ClearRequests();
  r.Unit.Silent = false;
  r.Unit.StatusBits = 0x81;
  r.Box.Inject(TSimFaultKind::BadCheck);
  ASSERT_TRUE(r.Dev.Exchange(0, 0x29, a1, a2));
  EXPECT_EQ(a1, 0x81);
  EXPECT_EQ(r.Box.Requests().size(), 2u);
  EXPECT_EQ(r.Dev.HUXExchangeCount, 12);
  EXPECT_EQ(r.Dev.HUXNotAnswerCount, 11);
}

TEST(ZIKE, TransferMode) {
  ZikeRig r(false);
  r.Unit.Receive({1, 2});
  r.Unit.StatusBits = TSimZikeUnit::Overflow;
  r.Dev.WritePhase = r.Dev.ReadPhase = {false, false};
  ASSERT_TRUE(r.Dev.SetTransferMode(true));
  EXPECT_EQ(r.Dev.Resets, 1);
  EXPECT_EQ(r.Dev.ReadPhase, (std::array<bool, 2>{true, true}));
  EXPECT_TRUE(r.Unit.TransceiverOn);
  ASSERT_TRUE(r.Dev.SetTransferMode(false));
  EXPECT_EQ(r.Dev.Resets, 2);
  EXPECT_TRUE(r.Unit.Reception.empty());
  EXPECT_EQ(r.Unit.StatusBits, 0);
  EXPECT_EQ(r.Sent(), (std::vector<Bytes>{{Receiver, 0, 39}, {Receiver, 0, 40}}));

  r.Unit.Silent = true;
  EXPECT_FALSE(r.Dev.SetTransferMode(true));
  EXPECT_EQ(r.Dev.Resets, 2);
}

TEST(ZIKE, Registers) {
  ZikeRig r(false);
  r.Unit.Registers[0x2D] = 0x5A;
  uint8_t v = 0;
  ASSERT_TRUE(r.Dev.ReadRegister(0x2D, v));
  EXPECT_EQ(v, 0x5A);  // the second answer byte; the first echoes the register

  r.Box.ClearRequests();
  ASSERT_TRUE(r.Dev.WriteRegister(5, 7));
  EXPECT_EQ(r.Sent(), (std::vector<Bytes>{{Receiver, 5, 100}, {Receiver, 7, 101}}));
  EXPECT_EQ(r.Unit.Registers[5], 7);

  // no write when the register could not be selected
  r.Box.ClearRequests();
  r.Unit.Unanswered = {100};
  EXPECT_FALSE(r.Dev.WriteRegister(5, 8));
  EXPECT_EQ(r.Sent(), (std::vector<Bytes>{{Receiver, 5, 100}}));
  r.Unit.Unanswered = {101};
  EXPECT_FALSE(r.Dev.WriteRegister(5, 8));
}

TEST(ZIKE, FastWriteBlock) {
  ZikeRig r(true);
  ASSERT_TRUE(r.Dev.UseFast);
  const Bytes block{0x11, 0x22, 0x33};
  ASSERT_TRUE(r.Dev.WriteBlock(block.data(), 3));
  ASSERT_TRUE(r.Dev.WriteBlock(block.data(), 1));
  EXPECT_EQ(r.Sent(),
            (std::vector<Bytes>{
                {Receiver, 0x36, 0x11, 0x22, 0x33}, {Receiver, 0, 0x24}, {Receiver, 0x37, 0x11}, {Receiver, 0, 0x24}}));
  EXPECT_EQ(r.Unit.Sent, (std::vector<Bytes>{block, {0x11}}));
  EXPECT_TRUE(r.Dev.WritePhase[1]);
  EXPECT_TRUE(r.Dev.WritePhase[0]);

  // a receiver that took nothing (first answer byte 0) keeps the phase
  r.Box.ClearRequests();
  TSimBusUnit& scripted = r.Box.AddUnit(Receiver);
  scripted.OnFast = [](uint8_t, const Bytes&, Bytes& Reply) {
    Reply = {0};
    return true;
  };
  scripted.Set(0, 0x24, 0, 0);
  ASSERT_TRUE(r.Dev.WriteBlock(block.data(), 3));
  EXPECT_TRUE(r.Dev.WritePhase[1]);

  // a failed block sends no end
  r.Box.ClearRequests();
  r.Box.AddUnit(Receiver).Silent = true;
  EXPECT_FALSE(r.Dev.WriteBlock(block.data(), 3));
  EXPECT_EQ(r.Sent(), std::vector<Bytes>(4, (Bytes{Receiver, 0x36, 0x11, 0x22, 0x33})));
}

TEST(ZIKE, FastWriteBlockLongerThanAFrameIsRefused) {
  ZikeRig r(true);
  Bytes block(60);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  TLogCapture log;
  EXPECT_FALSE(r.Dev.WriteBlock(block.data(), 60));
  EXPECT_TRUE(r.Box.Requests().empty());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].Priority, LOG_ERR);
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{"NONE [13] WriteBlock(): 60 bytes do not fit a fast block of 59, not sent"});
  EXPECT_TRUE(r.Dev.WritePhase[1]);
  ASSERT_TRUE(r.Dev.WriteBlock(block.data(), 59));
  EXPECT_EQ(r.Unit.Sent, std::vector<Bytes>{Bytes(block.begin(), block.begin() + 59)});
}

TEST(ZIKE, FastReadBlock) {
  ZikeRig r(true);
  r.Unit.Receive({1, 2, 3, 4, 5, 6, 7});
  uint8_t buf[8] = {};
  ASSERT_TRUE(r.Dev.ReadBlock(buf, 5, 0));
  EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{1, 2, 3, 4, 5, 0}));
  EXPECT_FALSE(r.Dev.ReadPhase[1]);
  EXPECT_TRUE(r.Dev.ReadPhase[0]);
  // fewer bytes than asked: false, the bytes that came are kept, the phase flips
  EXPECT_FALSE(r.Dev.ReadBlock(buf, 3, 0));
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{6, 7, 3}));
  EXPECT_TRUE(r.Dev.ReadPhase[1]);
  // nothing came: false, the phase stays
  EXPECT_FALSE(r.Dev.ReadBlock(buf, 1, 0));
  EXPECT_TRUE(r.Dev.ReadPhase[1]);
  EXPECT_EQ(r.Sent(),
            (std::vector<Bytes>{{Receiver, 0x34, 5, 0, 0, 0, 0}, {Receiver, 0x35, 3, 0, 0}, {Receiver, 0x34, 1}}));
  EXPECT_EQ(r.Fake.Sleeps(), 0);
}

TEST(ZIKE, FastReadBlockCopiesAtMostCount) {
  ZikeRig r(true);
  r.Box.AddUnit(Receiver).OnFast = [](uint8_t, const Bytes&, Bytes& Reply) {
    Reply.assign(59, 0xAB);
    return true;
  };
  uint8_t buf[8] = {0, 0, 0, 0, 0x5C, 0x5C, 0x5C, 0x5C};
  EXPECT_FALSE(r.Dev.ReadBlock(buf, 4, 0));
  EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0xAB, 0xAB, 0xAB, 0xAB, 0x5C, 0x5C, 0x5C, 0x5C}));
  EXPECT_FALSE(r.Dev.ReadPhase[1]);
}

TEST(ZIKE, ReceiverModelTakesARepeatOnce) {
  // a transfer whose answer was lost comes again with the same phase
  TSimZikeUnit u;
  u.Receive({0x10, 0x20});
  uint8_t a1, a2;
  ASSERT_TRUE(u.Answer(0, 0x2A, a1, a2));
  ASSERT_TRUE(u.Answer(0, 0x2A, a1, a2));
  EXPECT_EQ(a1, 0x10);
  ASSERT_TRUE(u.Answer(0, 0x2B, a1, a2));
  EXPECT_EQ(a1, 0x20);
  ASSERT_TRUE(u.Answer(0x31, 0x2C, a1, a2));
  ASSERT_TRUE(u.Answer(0x31, 0x2C, a1, a2));
  Bytes reply;
  ASSERT_TRUE(u.AnswerFast(0x36, {0x32, 0x33}, reply));
  ASSERT_TRUE(u.AnswerFast(0x36, {0x32, 0x33}, reply));
  EXPECT_EQ(reply, Bytes{2});
  ASSERT_TRUE(u.Answer(0, 0x24, a1, a2));
  EXPECT_EQ(u.Sent, (std::vector<Bytes>{{0x31, 0x32, 0x33}}));
  // a new transfer mode forgets the phases
  u.Receive({0x30});
  ASSERT_TRUE(u.Answer(0, 39, a1, a2));
  ASSERT_TRUE(u.Answer(0, 0x2B, a1, a2));
  EXPECT_EQ(a1, 0x30);
  ASSERT_TRUE(u.Answer(0, 0x29, a1, a2));
  EXPECT_EQ(a1, 0);
}

TEST(ZIKE, FormatSerialNumber) {
  struct Case {
    int32_t N;
    const char* Text;
  } cases[] = {
      {(12 << 16) + 4660, "1204660"},
      {0, "0000000"},
      {(255 << 16) + 65535, "25565535"},
      {static_cast<int32_t>(0xAB03000Au), "0300010"},  // bits 24 .. 31 ignored
      {-1, "25565535"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSerialNumber(c.N), c.Text) << c.N;
}

TEST(ZIKE, RadioLevelToDbm) {
  struct Case {
    uint8_t Level;
    float Dbm;
  } cases[] = {{0, -97.0f},        {34, -97.0f},  {35, -97.0f + 45.0f / 79.0f},
               {110, -53.708862f}, {113, -52.0f}, {255, -97.0f + 221.0f * 45.0f / 79.0f}};
  for (const Case& c : cases) EXPECT_NEAR(RadioLevelToDbm(c.Level), c.Dbm, 1e-4) << int(c.Level);
  EXPECT_EQ(RadioLevelToDbm(113), -52.0f);
}
