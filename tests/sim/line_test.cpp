/*
 * Drives the in-process line against the test model without sockets or real waiting. A request
 * given to Send reaches the model at once, and its answer is queued with the time each piece is
 * due; reads then advance the fake clock up to their wait, so elapsed times are compared exactly.
 * Faults are injected before the Send whose answer they shape. Datagram mode keeps piece
 * boundaries, while stream mode joins pieces and also opens and closes a connection on the model.
 */
#include "sim/line.h"

#include <gtest/gtest.h>

#include "platform/rtl/clock.h"
#include "tests/sim/test_model.h"
#include "tests/support/hex_text.h"

namespace {

const TSimBytes Req = TTestModel::Request(0x07, 0x10, 0x01);  // answer AA 07 10 42 59

// The in-process front runs on the clock seam: every wait is on fake time.
struct LineTest : ::testing::Test {
  TFakeClock Fake;
  // Declared after Fake because it takes its address: members are built in this order and
  // destroyed in reverse.
  TClockGuard Guard{&Fake};
  TTestModel Model;
  uint64_t Elapsed(uint64_t From) { return MonoMs() - From; }
};

std::string Datagram(TSimLine& L, int WaitMs) {
  uint8_t buf[64];
  int n = L.ReceiveDatagram(buf, sizeof buf, WaitMs);
  // Zero is a real, empty datagram and gives "", so a timeout needs its own word.
  return n < 0 ? "none" : Hex(TSimBytes(buf, buf + n));
}

std::string Stream(TSimLine& L, int Len, int GapMs, bool* Marked = nullptr) {
  uint8_t buf[64];
  return L.Read(buf, Len, GapMs, Marked) ? Hex(TSimBytes(buf, buf + Len)) : "gap";
}

}  // namespace

TEST_F(LineTest, DatagramPiecesArriveOnFakeTime) {
  TSimLine line(Model, true);
  EXPECT_TRUE(line.IsDatagram());
  Model.Inject(TSimFaultKind::Delay, 300);
  ASSERT_TRUE(line.Send(Req.data(), Req.size()));
  uint64_t t0 = MonoMs();
  EXPECT_EQ(Datagram(line, 200), "none");
  EXPECT_EQ(Elapsed(t0), 200u);
  // The first wait used up 200 of the 300 ms, so this one ends after 100 more.
  EXPECT_EQ(Datagram(line, 200), "AA 07 10 42 59");
  EXPECT_EQ(Elapsed(t0), 300u);

  // each piece is one datagram; one cut to nothing is an empty datagram
  Model.Inject(TSimFaultKind::Split, 2, 10);
  line.Send(Req.data(), Req.size());
  Model.Inject(TSimFaultKind::Truncate, 0);
  line.Send(Req.data(), Req.size());
  EXPECT_EQ(Datagram(line, 0), "AA 07");
  EXPECT_EQ(Datagram(line, 10), "10 42 59");
  // The empty datagram was queued behind the split answer and is readable as soon as the clock has
  // moved the 10 ms to the second piece.
  EXPECT_EQ(Datagram(line, 0), "");
  EXPECT_EQ(Datagram(line, 0), "none");
}

TEST_F(LineTest, PurgeDropsOnlyWhatHasArrived) {
  TSimLine line(Model, true);
  line.Send(Req.data(), Req.size());
  Model.Inject(TSimFaultKind::Delay, 50);
  line.Send(Req.data(), Req.size());
  // Pending counts the answer still 50 ms away as well as the one already due.
  EXPECT_EQ(line.Pending(), 2u);
  line.Purge();
  EXPECT_EQ(line.Pending(), 1u);
  EXPECT_EQ(Datagram(line, 100), "AA 07 10 42 59");
}

TEST_F(LineTest, StreamReadsBytesWithinTheGap) {
  TSimLine line(Model, false);
  EXPECT_FALSE(line.IsDatagram());
  Model.Inject(TSimFaultKind::Split, 2, 40);
  // the request may come in pieces too
  line.Send(Req.data(), 3);
  line.Send(Req.data() + 3, 2);
  uint64_t t0 = MonoMs();
  EXPECT_EQ(Stream(line, 5, 25), "gap");  // the rest comes 40 ms later
  EXPECT_EQ(Elapsed(t0), 25u);
  // The failed read consumed AA 07, so only the second piece is left; it is due 15 ms from now,
  // inside the 25 ms gap.
  EXPECT_EQ(Stream(line, 3, 25), "10 42 59");

  Model.Inject(TSimFaultKind::Split, 2, 40);
  line.Send(Req.data(), Req.size());
  EXPECT_EQ(Stream(line, 5, 50), "AA 07 10 42 59");

  Model.Inject(TSimFaultKind::Marked);
  line.Send(Req.data(), Req.size());
  line.Send(Req.data(), Req.size());
  bool marked = false;
  EXPECT_EQ(Stream(line, 2, 25, &marked), "AA 07");
  EXPECT_TRUE(marked);
  EXPECT_EQ(Stream(line, 3, 25, &marked), "10 42 59");
  EXPECT_TRUE(marked);
  // The fault marked one answer only, and a read clears the flag left true by the previous one.
  EXPECT_EQ(Stream(line, 5, 25, &marked), "AA 07 10 42 59");
  EXPECT_FALSE(marked);
}

TEST_F(LineTest, StreamLineIsAConnection) {
  Model.Hello = "hi";
  {
    TSimLine line(Model, false);
    EXPECT_TRUE(Model.Connected());
    EXPECT_EQ(Stream(line, 2, 25), "68 69");
    // bytes of the peer's own arrive at once
    EXPECT_TRUE(Model.Send({0x01, 0x02}));
    EXPECT_EQ(Stream(line, 2, 25), "01 02");
    // an answer that ends the connection closes the line after it
    const TSimBytes bye = TTestModel::Request(0x07, 0x11, 0x02);
    EXPECT_TRUE(line.Send(bye.data(), bye.size()));
    EXPECT_FALSE(line.IsOpen());
    EXPECT_FALSE(line.Send(Req.data(), Req.size()));
    // Closing stops further sends, but bytes already queued can still be read.
    EXPECT_EQ(Stream(line, 5, 25), "AA 07 11 42 5A");
  }
  EXPECT_FALSE(Model.Connected());
  EXPECT_EQ(Model.Disconnects, 1);
  EXPECT_FALSE(Model.Send({0x01}));

  Model.Inject(TSimFaultKind::Refuse);
  TSimLine refused(Model, false);
  EXPECT_FALSE(refused.IsOpen());
  EXPECT_EQ(Stream(refused, 1, 25), "gap");
  // The refused attempt counts as a connection too.
  EXPECT_EQ(Model.Connections(), 2);
}

// Every 3rd answer comes 100 ms late: on one line the answers after it come
// behind it; an overtakable one lets them pass.
TEST_F(LineTest, EveryNthAnswerLateInOrderOrOvertaken) {
  for (bool overtakable : {false, true}) {
    SCOPED_TRACE(overtakable ? "overtakable" : "in order");
    TSimLine line(Model, false);
    TSimFault f;
    f.Kind = TSimFaultKind::Delay;
    f.Param = 100;
    f.Param2 = overtakable ? 1 : 0;
    f.Times = -1;
    // The first two answers are spared and the third is hit; the next would be the sixth, so of
    // four only 03 is late.
    f.After = 2;
    f.Every = 3;
    Model.Inject(f);
    for (uint8_t seq = 1; seq <= 4; ++seq) {
      const TSimBytes r = TTestModel::Request(0x07, seq, 0x01);
      ASSERT_TRUE(line.Send(r.data(), r.size()));
    }
    const uint64_t t0 = MonoMs();
    std::string seqs;
    // Characters 6 and 7 are the answer's third byte, which repeats the request's sequence number.
    for (int i = 0; i < 4; ++i) seqs += Stream(line, 5, 200).substr(6, 2) + " ";
    EXPECT_EQ(seqs, overtakable ? "01 02 04 03 " : "01 02 03 04 ");
    EXPECT_EQ(Elapsed(t0), 100u);
    // The model outlives the pass, so its fault must not carry over into the next.
    Model.ClearFaults();
  }
}
