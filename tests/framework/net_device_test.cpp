// The network device base against the simulated network unit over real UDP
// on 127.0.0.0/8: frames, PORT aiming and broadcast, synchronous exchanges
// with their refusals, asynchronous requests and the answers that are purged.
#include "framework/net/net_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/support/logger.h"
#include "platform/rtl/format.h"
#include "sim/fronts.h"
#include "sim/net/net_unit.h"
#include "tests/support/hex_text.h"

namespace {

class TTestNetDevice : public TNetDevice {
 public:
  // The socket is made here, so a test device can take part in an exchange as soon as PORT has
  // been read. DeviceID supplies the "NET" that Line() expects at the head of every log text.
  TTestNetDevice() : TNetDevice(7) {
    DeviceID = "NET";
    CreateSocket();
  }
};

// A bound for the polling loops and WaitForRequests, not a fixed delay: they go on as soon as the
// awaited thing has happened.
constexpr int kWaitMs = 3000;

struct NetDevice : ::testing::Test {
  // Port 0 lets the system choose a free port, so tests have to ask Front.Port() for the real one,
  // as AimAtUnit() does.
  void SetUp() override { Front.Start("127.0.0.5", 0); }
  // The broadcast target is set through a free function, outside the fixture, so it would carry
  // over into later tests if it were not reset here.
  void TearDown() override { ResetNetBroadcastTarget(); }

  // Aims the device with PORT (none: no PORT parameter).
  void Aim(const std::string& Port) {
    Dev.AddParameter("DEBUG", 2);
    if (!Port.empty()) Dev.AddParameter("PORT", Port);
    Dev.ReadParameters();
    // A synchronous attempt on a silent unit lasts for this timeout, and the retry test sits
    // through four of them, so the value is kept small.
    Dev.SetTimeout(100);
  }
  void AimAtUnit() { Aim("127.0.0.5:" + std::to_string(Front.Port())); }
  std::string Line(const std::string& Msg) { return "NET[" + Dev.GetAddressText() + "] " + Msg; }
  // Polls the answers until Id is no longer pending (bounded).
  int32_t WaitAnswer(uint8_t Id, std::vector<uint8_t>& Buf) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    int32_t r;
    // Only -2, still pending, keeps the loop going. An answer taken (0) or an unknown identifier
    // (-1) returns at once, and when the time runs out the caller gets the -2 itself.
    while ((r = Dev.TakeAnswer(Id, Buf)) == -2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return r;
  }
  bool WaitLog(const std::string& Msg) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!Log.Contains(Line(Msg)) && std::chrono::steady_clock::now() < end) {
      // Purge messages are logged when the device reads its socket, so the wait has to poll it;
      // sleeping alone would never bring the line.
      Dev.PollAsnc();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Looked up once more because the last poll may have logged the line just as the time ran out.
    return Log.Contains(Line(Msg));
  }

  // The order of members matters: Front holds a reference to Unit, and destruction runs backwards,
  // so the device goes first, then the front, the unit and finally the log capture.
  TLogCapture Log;
  TSimNetUnit Unit;
  TSimUdpFront Front{Unit};
  TTestNetDevice Dev;
};

// The last byte brings the sum of the frame to 0 modulo 256. In the first request the bytes before
// it add up to 153h, so it is ADh. After the command and the six MAC bytes come the identifier,
// the address with its low byte first (0102h goes out as 02 01), the length and the data. An
// answer has neither MAC nor address: command, identifier, length, data, checksum.
TEST(NetFrames, RequestAndAnswerFramesCarryTheirChecksum) {
  const uint8_t data[] = {0x00, 0x28};
  EXPECT_EQ(Hex(TNetDevice::BuildFrame('S', {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 1, 0, nullptr, 0)),
            "53 00 11 22 33 44 55 01 00 00 00 AD");
  EXPECT_EQ(Hex(TNetDevice::BuildFrame('N', {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 2, 0x0102, data, 2)),
            "4E FF FF FF FF FF FF 02 02 01 02 00 28 89");
  EXPECT_EQ(Hex(TSimNetUnit::AnswerFrame('N', 2, {0x00, 0x00})), "4E 02 02 00 00 AE");
}

TEST_F(NetDevice, ExchangesWithTheUnitByItsMACAndSequence) {
  AimAtUnit();
  Unit.SetAnswerLen(2);
  Unit.SetAnswerData({0x12, 0x34});
  Dev.SetMAC({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  // The sequence is advanced before it is used, so a request made after Seq = 1 carries identifier
  // 2, both in the frame and in the log line below.
  Dev.Seq = 1;
  const uint8_t data[] = {0x02, 0x28};
  uint8_t ans[2] = {};
  ASSERT_TRUE(Dev.ExecCommand('N', 0, data, 2, ans, 2));
  EXPECT_EQ(Hex(ans), "12 34");
  ASSERT_EQ(Unit.Requests().size(), 1u);
  EXPECT_EQ(Hex(Unit.Requests()[0]), "4E 00 11 22 33 44 55 02 00 00 02 02 28 85");
  // The log gives the command in decimal: 'N' is 4Eh, which is 78.
  EXPECT_TRUE(Log.Contains(Line("send: cmd:78 ID:2 Adr:0 Len:2  recv: cmd:78 ID:2 Len:2")));
  EXPECT_EQ(Dev.HUXExchangeCount, 1);
  EXPECT_EQ(Dev.HUXNotAnswerCount, 0);
  EXPECT_EQ(Dev.ProtocolID, "UDP");
  EXPECT_EQ(Dev.HUXAddress, 255);
}

struct TPortCase {
  std::string Port;  // "%u" stands for the unit's port
  std::string Address;
};

TEST_F(NetDevice, PortAimsAtHostAndPort) {
  const TPortCase cases[] = {{"127.0.0.5", "127.0.0.5:1030"}, {"127.0.0.5:2000", "127.0.0.5:2000"}};
  for (const auto& c : cases) {
    // A fresh device for each case, so that no PORT value is left from the one before. The first
    // case names no port and gets 1030.
    TTestNetDevice d;
    d.AddParameter("DEBUG", 1);
    d.AddParameter("PORT", c.Port);
    d.ReadParameters();
    EXPECT_EQ(d.GetAddressText(), c.Address);
    EXPECT_FALSE(d.Broadcast);
    const std::string port = c.Address.substr(c.Address.find(':') + 1);
    EXPECT_TRUE(Log.Contains("NET[" + c.Address + "] use IP:127.0.0.5 port:" + port));
  }
}

TEST_F(NetDevice, WithoutPortEveryRequestFailsAndCounts) {
  Aim("");
  // in the debug log, and always as a warning
  EXPECT_TRUE(Log.Contains(LOG_DEBUG, Line("ERROR: parameter PORT not assigned")));
  EXPECT_TRUE(Log.Contains(LOG_WARNING, Line("ERROR: parameter PORT not assigned")));
  EXPECT_FALSE(Dev.ExecCommandRetry('S', 0, nullptr, 0, nullptr, 0));
  EXPECT_EQ(Dev.ExecCommandAsnc('S', 0, nullptr, 0, 62), -1);
  // Four attempts by ExecCommandRetry and one by ExecCommandAsnc. Each counts as an exchange and
  // as a failure although nothing reaches the unit.
  EXPECT_EQ(Dev.HUXExchangeCount, 5);
  EXPECT_EQ(Dev.HUXNotAnswerCount, 5);
  EXPECT_TRUE(Unit.Requests().empty());
}

TEST_F(NetDevice, RetriesASilentUnitWithNewIdentifiers) {
  AimAtUnit();
  Unit.Inject(TSimFaultKind::Silence, 0, 0, -1);
  // Starts just below the wrap of the one-byte identifier: the four attempts use 255, 0, 1 and 2.
  // A new identifier for each attempt keeps a late answer to an earlier one from passing for the
  // current answer.
  Dev.Seq = 254;
  EXPECT_FALSE(Dev.ExecCommandRetry('S', 0, nullptr, 0, nullptr, 62));
  ASSERT_TRUE(Unit.WaitForRequests(4, kWaitMs));
  std::vector<std::string> ids;
  // Byte 7 is the identifier, after one command byte and six MAC bytes.
  for (const auto& r : Unit.Requests()) ids.push_back(Hex(std::vector<uint8_t>{r[7]}));
  EXPECT_EQ(ids, (std::vector<std::string>{"FF", "00", "01", "02"}));
  EXPECT_EQ(Dev.HUXExchangeCount, 4);
  EXPECT_EQ(Dev.HUXNotAnswerCount, 4);
  EXPECT_EQ(Dev.WindowFailures, 4);
  EXPECT_TRUE(Log.Contains(Line("ExecCommand():Connection timed out")));
}

struct TRefusal {
  TSimFault Fault;  // Times 0: none
  uint8_t UnitLen;
  std::string Message;
};

TEST_F(NetDevice, RefusesAnswersThatDoNotFit) {
  AimAtUnit();
  // The order of the cases matters: each exchange uses up one identifier, and the third case
  // expects 3 in its message. The truncated answer has no message of its own; the exchange ends as
  // a timeout.
  const TRefusal cases[] = {
      {{TSimFaultKind::Silence, 0, 0, 0}, 5, "ExecCommand():unexpected value Len: 5, must been: 4"},
      {{TSimFaultKind::BadCheck}, 4, "ExecCommand():invalid checksum"},
      {{TSimFaultKind::WrongSequence, 9}, 4, "ExecCommand():incorrect value ID: 9, must been: 3"},
      {{TSimFaultKind::Truncate, 5}, 4, "ExecCommand():Connection timed out"},
  };
  for (const auto& c : cases) {
    Log.Clear();
    Unit.SetAnswerLen(c.UnitLen);
    if (c.Fault.Times != 0) Unit.Inject(c.Fault);
    // A pattern that none of the refusals may disturb: the caller's buffer is written only when an
    // answer is accepted.
    uint8_t ans[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_FALSE(Dev.ExecCommand('S', 0, nullptr, 0, ans, 4)) << c.Message;
    EXPECT_TRUE(Log.Contains(Line(c.Message))) << c.Message;
    EXPECT_EQ(Hex(ans), "AA AA AA AA");
  }
  EXPECT_EQ(Dev.HUXNotAnswerCount, 4);
}

TEST_F(NetDevice, TakesAnswersOfAsynchronousRequestsInAnyOrder) {
  AimAtUnit();
  Unit.SetAnswerLen(2);
  std::vector<uint8_t> buf(2);
  EXPECT_EQ(Dev.TakeAnswer(77, buf), -1);
  // With the answers held back, the first request is certain to be pending when it is asked for
  // below, even though the unit has already received it.
  Unit.HoldAnswers(3);
  const int32_t a = Dev.ExecCommandAsnc('S', 0, nullptr, 0, 2);
  ASSERT_TRUE(Unit.WaitForRequests(1, kWaitMs));
  EXPECT_EQ(Dev.TakeAnswer(static_cast<uint8_t>(a), buf), -2);
  const int32_t b = Dev.ExecCommandAsnc('N', 1, nullptr, 0, 2);
  const int32_t c = Dev.ExecCommandAsnc('O', 2, nullptr, 0, 2);
  EXPECT_EQ(Dev.Requests.Items.size(), 3u);
  for (int32_t id : {a, b, c}) EXPECT_EQ(WaitAnswer(static_cast<uint8_t>(id), buf), 0) << id;
  // Taking an answer does not use it up: the request stays in the list and answers again until
  // RemoveRequest() drops it, after which its identifier is unknown (-1).
  EXPECT_EQ(Dev.TakeAnswer(static_cast<uint8_t>(a), buf), 0);
  Dev.RemoveRequest(static_cast<uint8_t>(a));
  EXPECT_EQ(Dev.TakeAnswer(static_cast<uint8_t>(a), buf), -1);
  EXPECT_EQ(Dev.Requests.Items.size(), 2u);
  EXPECT_TRUE(Log.Contains(Line(StrFmt("send: cmd:79 ID:%d Adr:2 Len:0", c))));
}

TEST_F(NetDevice, PurgesAStrangeAnswerAndKeepsTheRequestPending) {
  AimAtUnit();
  Unit.SetAnswerLen(2);
  TSimFault f;
  f.Kind = TSimFaultKind::Model;
  f.Code = TSimNetUnit::kStrangeHeader;
  Unit.Inject(f);
  const int32_t id = Dev.ExecCommandAsnc('S', 0, nullptr, 0, 2);
  ASSERT_TRUE(WaitLog("receive strange packet, purged"));
  std::vector<uint8_t> buf(2);
  EXPECT_EQ(Dev.TakeAnswer(static_cast<uint8_t>(id), buf), -2);
  // The packet is logged before it is judged. Its command (83, 'S') and identifier are those of
  // the request, yet its length field reads 68 where 2 was asked for, so a matching identifier
  // alone does not complete a request.
  EXPECT_TRUE(Log.Contains(Line(StrFmt("asnc_recv: cmd:83 ID:%d Len:68", id))));
}

TEST_F(NetDevice, KeepsTheFirstOfTwoAnswers) {
  AimAtUnit();
  Unit.SetAnswerLen(2);
  Unit.SetAnswerData({0x01, 0x02});
  const int32_t id = Dev.ExecCommandAsnc('S', 0, nullptr, 0, 2);
  std::vector<uint8_t> buf(2);
  ASSERT_EQ(WaitAnswer(static_cast<uint8_t>(id), buf), 0);
  // This second answer is valid in every field and differs only in its data, so the 01 02 read at
  // the end proves that the stored answer was not overwritten. The request is still listed after
  // being taken, which is why the message is not the one for a wrong ID.
  ASSERT_TRUE(Unit.Send(TSimNetUnit::AnswerFrame('S', static_cast<uint8_t>(id), {0x09, 0x09})));
  ASSERT_TRUE(WaitLog("packet already received, purged"));
  EXPECT_EQ(Dev.TakeAnswer(static_cast<uint8_t>(id), buf), 0);
  EXPECT_EQ(Hex(buf), "01 02");
}

struct TAsyncPurge {
  TSimBytes Answer;  // "id" replaced by the request's identifier at [1]
  std::string Message;
};

TEST_F(NetDevice, PurgesAnswersThatMatchNoRequest) {
  AimAtUnit();
  // The unit stays silent for good (-1), so the only answers to arrive are those the test sends by
  // hand.
  Unit.Inject(TSimFaultKind::Silence, 0, 0, -1);
  const int32_t id = Dev.ExecCommandAsnc('S', 0, nullptr, 0, 2);
  ASSERT_TRUE(Unit.WaitForRequests(1, kWaitMs));
  const uint8_t u = static_cast<uint8_t>(id);
  TSimBytes badSum = TSimNetUnit::AnswerFrame('S', u, {1, 2});
  ++badSum.back();
  // Each case spoils one thing: the identifier, the length (3 for 2), the checksum, or the command
  // ('s' for 'S'). The messages all differ, so WaitLog() cannot be satisfied by the line of an
  // earlier case, although the log is not cleared.
  const TAsyncPurge cases[] = {
      {TSimNetUnit::AnswerFrame('S', static_cast<uint8_t>(u + 1), {1, 2}),
       "receive packet with wrong ID (may be loss?), purged"},
      {TSimNetUnit::AnswerFrame('S', u, {1, 2, 3}), "receive packet with wrong Len, purged"},
      {badSum, "receive packet with wrong checksum, purged"},
      {TSimNetUnit::AnswerFrame('s', u, {1, 2}), "receive strange packet, purged"},
  };
  std::vector<uint8_t> buf(2);
  for (const auto& c : cases) {
    ASSERT_TRUE(Unit.Send(c.Answer));
    EXPECT_TRUE(WaitLog(c.Message)) << c.Message;
    EXPECT_EQ(Dev.TakeAnswer(u, buf), -2) << c.Message;
  }
}

// Answers are taken only from the configured unit: a datagram from another
// local address that fits the pending request is dropped.
TEST_F(NetDevice, DropsADatagramFromAnotherAddress) {
  AimAtUnit();
  Unit.Inject(TSimFaultKind::Silence, 0, 0, -1);
  const int32_t id = Dev.ExecCommandAsnc('S', 0, nullptr, 0, 2);
  ASSERT_TRUE(Unit.WaitForRequests(1, kWaitMs));
  TUdpSocket forger;
  // Bound to the unit's own port number, so that the sender's IP address is the only thing wrong
  // with the datagram.
  forger.Bind("127.0.0.6", Front.Port());
  const TSimBytes forged = TSimNetUnit::AnswerFrame('S', static_cast<uint8_t>(id), {0x01, 0x01});
  TSockAddr to = ResolveAddress("127.0.0.1", Dev.LocalAddress().Port);
  forger.SendTo(to, forged.data(), forged.size());
  ASSERT_TRUE(WaitLog("receive strange packet, purged"));
  std::vector<uint8_t> buf(2);
  EXPECT_EQ(Dev.TakeAnswer(static_cast<uint8_t>(id), buf), -2);

  // the same in a synchronous exchange: the forged answer is not taken
  Unit.ClearFaults();
  Unit.SetAnswerLen(2);
  Unit.SetAnswerData({0x05, 0x06});
  uint8_t ans[2] = {};
  ASSERT_TRUE(Dev.ExecCommand('S', 0, nullptr, 0, ans, 2));
  EXPECT_EQ(Hex(ans), "05 06");
}

TEST_F(NetDevice, BroadcastReachesTheInjectedTargetAndThenOnlyTheFoundUnitCounts) {
  SetNetBroadcastTarget(ResolveAddress("127.0.0.5", Front.Port()));
  Aim("255.255.255.255");
  EXPECT_TRUE(Dev.Broadcast);
  // The address text keeps the configured broadcast address and the default port; the injected
  // target changes only where the datagrams go.
  EXPECT_EQ(Dev.GetAddressText(), "255.255.255.255:1030");
  Unit.SetAnswerLen(1);
  Unit.SetAnswerData({0x42});
  uint8_t ans[1] = {};
  ASSERT_TRUE(Dev.ExecCommand('S', 0, nullptr, 0, ans, 1));
  EXPECT_EQ(ans[0], 0x42);
  const int32_t id = Dev.ExecCommandAsnc('S', 0, nullptr, 0, 1);
  std::vector<uint8_t> buf(1);
  EXPECT_EQ(WaitAnswer(static_cast<uint8_t>(id), buf), 0);
  EXPECT_EQ(Unit.Requests().size(), 2u);

  // a unit found at another address: this one's answers are strange now
  Dev.SetUnitAddress(ResolveAddress("127.0.0.8", kNetUnitPort));
  EXPECT_FALSE(Dev.ExecCommand('S', 0, nullptr, 0, ans, 1));
  EXPECT_TRUE(Log.Contains(Line("receive strange packet, purged")));
}

}  // namespace
