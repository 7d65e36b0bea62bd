// The ping device on a scripted pinger and the fake clock.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/pinger.h"
#include "platform/rtl/win1251.h"
#include "tests/support/driver_rig.h"

namespace {

// Answers each ping from a script (a reply time >= 0, or an error kind as
// -(kind + 1)); an empty script times out. Records the hosts it was asked.
struct TScript {
  std::deque<int32_t> Results;
  std::vector<std::string> Hosts;
  // Stays -1 until the device calls SetDataSize, so a device that never sets the size cannot pass
  // the size checks.
  int32_t DataSize = -1;
};

// Keeps its state in the caller's TScript and not in itself, because the device owns the pinger
// while the test must still fill the script and read the hosts. The script has to outlive the
// pinger.
class TFakePinger : public IPinger {
 public:
  explicit TFakePinger(TScript& S) : FScript(S) {}
  void SetDataSize(int32_t Size) override { FScript.DataSize = Size; }
  int32_t DataSize() const override { return FScript.DataSize; }
  int32_t TTL() const override { return 128; }
  void SetTimeout(int32_t) override {}
  TPingResult Ping(const std::string& Host) override {
    FScript.Hosts.push_back(Host);
    TPingResult r;
    // The default is also the timeout code, which is how an empty script times out.
    int32_t v = -1;
    if (!FScript.Results.empty()) {
      v = FScript.Results.front();
      FScript.Results.pop_front();
    }
    if (v >= 0) {
      r.Replied = true;
      r.TimeMs = v;
    } else {
      // Undoes the script's encoding: -1 becomes error kind 0 and -2 becomes kind 1. The offset of
      // one keeps kind 0 apart from a reply time of 0 ms.
      r.Error = static_cast<TPingError>(-v - 1);
      r.ErrorText = "scripted";
    }
    return r;
  }

 private:
  TScript& FScript;
};

// The factory captures this, so it must be installed before the device starts and the object must
// not be copied or moved. Script is declared before Rig and is therefore destroyed after it, which
// keeps the pinger's reference valid. The factory is set globally, so the tests keep one PingRig
// alive at a time.
struct PingRig {
  explicit PingRig(std::initializer_list<std::pair<const char*, const char*>> Params) {
    SetPingerFactory([this] { return std::make_unique<TFakePinger>(Script); });
    Rig = std::make_unique<TDriverRig>("PING", TDriverRigOptions{.Port = TRigPort::Direct});
    Rig->Param("DEBUG", Variant(int32_t{1}));
    for (const auto& [name, value] : Params) Rig->Param(name, Variant(std::string(value)));
    Rig->Start();
  }
  ~PingRig() { SetPingerFactory(nullptr); }
  TScript Script;
  std::unique_ptr<TDriverRig> Rig;
};

// HOST2 is missing, so HOST3 is not read and two hosts remain. The sizes fit SIZE less 4 with a
// floor of 28: 64 gives 60, 32 gives 28, and smaller or negative values also give 28 without an
// out-of-range line.
TEST(PingDevice, HostsUpToTheFirstMissingOneAndTheDataSize) {
  struct {
    const char* Size;
    int32_t DataSize;
  } sizes[] = {{"4", 28}, {"64", 60}, {"32", 28}, {"1", 28}, {"0", 28}, {"-5", 28}};
  for (const auto& c : sizes) {
    PingRig p({{"HOST0", "127.0.0.1"}, {"HOST1", "127.0.0.2"}, {"HOST3", "127.0.0.4"}, {"SIZE", c.Size}});
    EXPECT_EQ(p.Rig->Device().SubDevices.size(), 2u);
    EXPECT_EQ(p.Script.DataSize, c.DataSize) << "SIZE=" << c.Size;
    EXPECT_EQ(p.Rig->OutOfRangeLines(), std::vector<std::string>{}) << "SIZE=" << c.Size;
  }
  PingRig p({{"HOST0", "127.0.0.1"}});
  EXPECT_EQ(p.Rig->Device().DeviceID, "PING");
  EXPECT_EQ(p.Rig->Device().ProtocolID, "ICMP");
  EXPECT_EQ(p.Rig->Device().GetAddressText(), "n\\a");
  EXPECT_EQ(p.Rig->Device().SubDeviceHeadings,
            (std::vector<std::string>{"Host", Win1251("Состояние"), Win1251("Отклик")}));
}

// TRYCOUNT counts the repeats after the first ping, so 0 allows one ping and 2 allows three. The 5
// and the 9 in the table lie just past that limit and must stay unused. An error other than a
// timeout, -2 here, is repeated too.
TEST(PingDevice, TriesUpToTryCountPlusOneAndStopsAtAReply) {
  struct {
    const char* TryCount;
    std::deque<int32_t> Results;
    size_t Pings;
    double Value;
  } cases[] = {
      {"0", {-1, 5}, 1, -1},
      {"2", {-1, -1, 7}, 3, 7},
      {"2", {-1, -1, -1, 9}, 3, -1},
      {"2", {-2, 4}, 2, 4},
  };
  for (const auto& c : cases) {
    PingRig p({{"HOST0", "127.0.0.1"}, {"TRYCOUNT", c.TryCount}});
    // Filling the script after the start is early enough, since no host is pinged before the first
    // poll.
    p.Script.Results = c.Results;
    p.Rig->Poll();
    EXPECT_EQ(p.Script.Hosts.size(), c.Pings) << "TRYCOUNT=" << c.TryCount;
    EXPECT_EQ(p.Rig->Number(dtLong, 0), c.Value);
  }
}

// PERIOD is the time in minutes for a round over all hosts, so 6 over three hosts leaves 2 minutes
// between pings once the first sweep is done. The fourth ping returns to the first host, whose
// value goes from 1 to 4 while the third keeps its 3.
TEST(PingDevice, OneHostPerCycleThenPeriodOverHosts) {
  PingRig p({{"HOST0", "127.0.0.1"}, {"HOST1", "127.0.0.2"}, {"HOST2", "127.0.0.3"}, {"PERIOD", "6"}});
  p.Script.Results = {1, 2, 3, 4};
  EXPECT_FALSE(p.Rig->Ready(dtLong, 0));
  for (int i = 0; i < 3; ++i) {
    p.Rig->Advance(1000);
    EXPECT_TRUE(p.Rig->Poll(false)) << "first sweep, one host a second";
  }
  EXPECT_EQ(p.Script.Hosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  EXPECT_DOUBLE_EQ(p.Rig->Device().Period * 1440.0, 2.0);
  // One second short of the 2 minutes nothing is due; the next 1001 ms bring the total to 120001
  // ms, just past it.
  p.Rig->Advance(119000);
  EXPECT_FALSE(p.Rig->Poll(false));
  p.Rig->Advance(1001);
  EXPECT_TRUE(p.Rig->Poll(false));
  EXPECT_EQ(p.Script.Hosts.back(), "127.0.0.1");
  EXPECT_EQ(p.Rig->Number(dtDouble, 0), 4);
  EXPECT_EQ(p.Rig->Number(dtFloat, 2), 3);
}

TEST(PingDevice, ResultsRowTextsAndDebugLines) {
  const std::string texts[] = {"время ожидания истекло", "неопределенная ошибка", "превышено время жизни",
                               "ошибка маршрутизации",   "маршрут не найден",     "нет прав",
                               "адрес не найден",        "порт не найден"};
  for (int32_t code = -1; code >= -8; --code) {
    PingRig p({{"HOST0", "127.0.0.9"}, {"TRYCOUNT", "0"}});
    p.Script.Results = {code};
    p.Rig->Poll();
    TSubDevice& row = *p.Rig->Device().SubDevices[0];
    // A failed ping leaves its negative code as the channel value, and the channel still becomes
    // ready.
    EXPECT_EQ(p.Rig->Number(dtLong, 0), code);
    EXPECT_EQ(row.State, stFailure);
    EXPECT_EQ(row.GetColumnText(0), "127.0.0.9");
    EXPECT_EQ(row.GetColumnText(1), "Failure");
    EXPECT_EQ(row.GetColumnText(2), Win1251(texts[-code - 1])) << code;
    EXPECT_TRUE(p.Rig->Ready(dtLong, 0));
    EXPECT_EQ(p.Rig->ChannelState(dtLong, 0), stOk) << "the device keeps its state";
    // A timeout has its own fixed text in the log; for the other codes the line carries the
    // pinger's ErrorText.
    const std::string line =
        code == -1 ? "PING[n\\a] host 127.0.0.9: Request timed out" : "PING[n\\a] host 127.0.0.9: scripted";
    EXPECT_TRUE(p.Rig->Log.Contains(line)) << code;
  }
  PingRig p({{"HOST0", "127.0.0.1"}});
  // A reply in 0 ms is a success: the column shows 0, while the log writes time<1ms.
  p.Script.Results = {0, 12};
  p.Rig->Poll();
  EXPECT_EQ(p.Rig->Number(dtLong, 0), 0);
  EXPECT_EQ(p.Rig->Device().SubDevices[0]->GetColumnText(2), "0");
  EXPECT_TRUE(p.Rig->Log.Contains("PING[n\\a] reply from 127.0.0.1: bytes=28 time<1ms TTL=128"));
  p.Rig->Poll();
  EXPECT_TRUE(p.Rig->Log.Contains("PING[n\\a] reply from 127.0.0.1: bytes=28 time=12ms TTL=128"));
  // an address beyond the last host reads -1 and is never ready
  EXPECT_EQ(p.Rig->Number(dtLong, 1), -1);
  EXPECT_FALSE(p.Rig->Ready(dtLong, 1));
  EXPECT_EQ(p.Rig->Value(dtByte, 0).size(), 0u);
}

// Does without PingRig, whose constructor would install a working factory. The throwing one must
// stay in place until the first poll, which starts the device, and is removed before the checks.
TEST(PingDevice, WithoutAPingerTheDeviceIsInErrorAndReadsNoHosts) {
  SetPingerFactory([]() -> std::unique_ptr<IPinger> { throw std::runtime_error("no ICMP"); });
  TDriverRig rig("PING", {.Port = TRigPort::Direct});
  rig.Param("HOST0", Variant(std::string("127.0.0.1")));
  rig.Poll();
  SetPingerFactory(nullptr);
  EXPECT_EQ(rig.State(), stError);
  EXPECT_TRUE(rig.Device().SubDevices.empty());
  EXPECT_EQ(rig.Number(dtLong, 0), -1);
}

}  // namespace
