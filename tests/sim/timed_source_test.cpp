// The instrument that transmits by itself, on the fake clock through its
// in-process line: when blocks arrive, a line joined mid-block, and the
// faults of the peer's queue as gaps and spoilt blocks; and the transmitting
// models of kelva-sim on real time over TCP on 127.0.0.1 (bounded waits).
#include "sim/line/timed_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/socket.h"
#include "platform/rtl/clock.h"
#include "sim/fronts.h"
#include "sim/models.h"

namespace {

using K = TSimFaultKind;
using Bytes = std::vector<uint8_t>;

// Blocks of 10 bytes: a running number, then 1 .. 9.
class TCounting final : public TSimTimedSource {
 public:
  TSimBytes NextBlock() override {
    TSimBytes b = {FNext++};
    for (uint8_t i = 1; i < 10; ++i) b.push_back(i);
    return b;
  }

 private:
  uint8_t FNext = 0;
};

struct TTimedRig {
  TFakeClock Fake;
  TClockGuard Guard{&Fake};
  TCounting Source;
  TSimTimedLine Line{Source};

  int32_t Waiting() {
    int32_t n = -1;
    EXPECT_TRUE(Line.WaitingData(n));
    return n;
  }
  Bytes Take(uint16_t Len, uint32_t LimitMs) {
    Bytes b(Len);
    if (!Line.ReceiveBlock(b.data(), Len, LimitMs)) b.clear();
    return b;
  }
};

TEST(TimedSource, ABlockArrivesWholeEveryPeriod) {
  TTimedRig r;
  r.Source.StartTransmitting(1000);
  r.Fake.Advance(999);
  EXPECT_EQ(r.Waiting(), 0);
  r.Fake.Advance(1);
  EXPECT_EQ(r.Waiting(), 10);
  r.Fake.Advance(2000);
  EXPECT_EQ(r.Waiting(), 30);
  EXPECT_EQ(r.Source.Ticks(), 3);
  ASSERT_TRUE(r.Line.Purge());
  // a receive waits on the clock for the block still to come
  const uint64_t start = r.Fake.MonoMs();
  EXPECT_EQ(r.Take(10, 5000), (Bytes{3, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(r.Fake.MonoMs() - start, 1000u);
  EXPECT_TRUE(r.Take(10, 999).empty());
  // the daemon's bytes are recorded beside the ticks, never answered
  const uint8_t hello[2] = {0x41, 0x42};
  r.Line.Send(hello, 2);
  const std::vector<TSimBytes> seen = r.Source.TakeRequests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (TSimBytes{0x41, 0x42}));
  r.Source.StopTransmitting();
  r.Line.Purge();
  r.Fake.Advance(10000);
  EXPECT_EQ(r.Waiting(), 0);
  EXPECT_EQ(r.Source.NextDueIn(), -1);
}

TEST(TimedSource, JoinedMidBlockTheFirstBlockIsCut) {
  TTimedRig r;
  r.Source.StartTransmitting(1000, 4);
  EXPECT_EQ(r.Take(16, 5000), (Bytes{4, 5, 6, 7, 8, 9, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(TimedSource, FaultsGiveGapsAndSpoiltBlocks) {
  TTimedRig r;
  r.Source.Inject(K::Silence);
  r.Source.Inject(K::BadCheck);
  r.Source.Inject(K::Truncate, 3);
  r.Source.Inject(K::Delay, 500);
  r.Source.StartTransmitting(1000);
  r.Fake.Advance(1000);
  EXPECT_EQ(r.Waiting(), 0);  // a gap: no block in the first period
  r.Fake.Advance(1000);
  EXPECT_EQ(r.Take(10, 0), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 10}));  // the last byte one off
  r.Fake.Advance(1000);
  EXPECT_EQ(r.Take(3, 0), (Bytes{1, 1, 2}));
  EXPECT_EQ(r.Waiting(), 0);
  r.Fake.Advance(1000);
  EXPECT_EQ(r.Waiting(), 0);  // the next block comes 500 ms late
  r.Fake.Advance(500);
  EXPECT_EQ(r.Take(10, 0), (Bytes{2, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Served by kelva-sim, a model sends whole blocks on real time to the client
// that connects.
TEST(TimedSource, KelvaSimModelsTransmitOnRealTime) {
  struct TCase {
    const char* Model;
    size_t Len;
    size_t At;  // a byte the block has
    uint8_t Byte;
  } cases[] = {{"tem05", 344, 206, 0x58}, {"qo20", 90, 0, 0x59}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Model);
    const TSimModelInfo* info = FindSimModel(c.Model);
    ASSERT_NE(info, nullptr);
    auto peer = info->Create();
    auto front = StartSimFront(info->Front, *peer, "127.0.0.1", 0);
    ASSERT_NE(front, nullptr);
    TTcpClient client;
    client.Connect("127.0.0.1", static_cast<TSimTcpFront&>(*front).Port(), 5000);
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < 2 * c.Len && std::chrono::steady_clock::now() < end) {
      uint8_t buf[512];
      const int n = client.Receive(buf, sizeof buf, 50);
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    ASSERT_GE(got.size(), 2 * c.Len);
    EXPECT_EQ(got[c.At], c.Byte);
    EXPECT_EQ(
        Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.Len)),
        Bytes(got.begin() + static_cast<std::ptrdiff_t>(c.Len), got.begin() + static_cast<std::ptrdiff_t>(2 * c.Len)));
    front->Stop();
  }
}

}  // namespace
